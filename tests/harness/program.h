// The fixture every end-to-end test builds on: a working directory of its
// own, a private X server, one run of a program with its call trace.
#pragma once

#include "image.h"
#include "process.h"
#include "trace.h"
#include "xserver.h"

#include <memory>
#include <string>
#include <vector>

namespace lumora::test {

// The installed name of a program, its path in the build tree, and how a
// user gets it to show the picture and to end.
struct Subject {
    std::string name;
    // As test names spell it, such as "Lumora1".
    std::string title;
    std::string path;
    // Lumora1 shows the picture at once; Lumora2 after Space.
    bool space_shows_picture = false;
    // The key that ends a run that shows the picture.
    unsigned long end_key = 0;
    // Lumora1 asks for expose events and paints its frame again for them;
    // Lumora2 paints every pass and has no need of them.
    bool paints_on_expose = false;
};

// Whether the programs and the harness are built with AddressSanitizer.
bool sanitized_build();

Subject lumora1();
Subject lumora2();

// How a subject shows in test names and messages.
void PrintTo(const Subject &subject, std::ostream *out);

// Names parametrised tests after their subject.
std::string subject_name(const testing::TestParamInfo<Subject> &info);

struct RunOptions {
    std::vector<std::string> args;
    // Allegro calls that the trace layer makes fail, separated by commas.
    std::string fail;
    // Whether DISPLAY names the test's server; false removes it.
    bool display = true;
};

class ProgramTest : public testing::Test {
protected:
    void SetUp() override;
    // Keeps the run's standard output, standard error and trace in the
    // artifact directory when the test has failed.
    void TearDown() override;

    const std::string &work_dir() const { return work_dir_; }
    // Writes `picture` as the working directory's smajlik.png.
    void put_picture(const Image &picture);

    XServer &start_server(ServerOptions options = {});
    XServer &server() { return *server_; }
    Display *display() { return server_->display(); }

    Process &launch(const std::string &program, const RunOptions &options = {});
    Process &process() { return *process_; }
    TraceFile &trace() { return *trace_; }
    std::string out() const;
    std::string err() const;

    // Puts `picture` in place, starts a server and `program`, waits for its
    // window, gives it the focus and waits for its first frame: keys sent
    // earlier could come before the program listens to the keyboard.
    void start_program(const std::string &program, const Image &picture, Window &window,
                       ServerOptions server = {}, const RunOptions &options = {});

    // Waits for the program's window and gives it the keyboard focus.
    testing::AssertionResult find_and_focus(Window &window);
    // Waits for the `n`th call named `name` in the trace.
    testing::AssertionResult wait_for_call(const std::string &name, int n = 1);
    // Waits for the program to end.
    testing::AssertionResult wait_exit(Exit &exit, Duration timeout = kDeadline);
    // Waits for the program to end, and expects it to have exited, not been
    // killed, with `status`, after printing exactly `printed`.
    void expect_exit(int status, const std::string &printed);

private:
    std::string work_dir_;
    std::string run_dir_;
    std::unique_ptr<XServer> server_;
    std::unique_ptr<Process> process_;
    std::unique_ptr<TraceFile> trace_;
};

} // namespace lumora::test
