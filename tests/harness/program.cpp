#include "program.h"

#include <X11/keysym.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace lumora::test {

bool sanitized_build()
{
#ifdef ASAN_RUNTIME
    return true;
#else
    return false;
#endif
}

Subject lumora1()
{
    return Subject{"lumora1", "Lumora1", LUMORA1_PATH, false, XK_a, true};
}

Subject lumora2()
{
    return Subject{"lumora2", "Lumora2", LUMORA2_PATH, true, XK_Escape, false};
}

void PrintTo(const Subject &subject, std::ostream *out)
{
    *out << subject.title;
}

std::string subject_name(const testing::TestParamInfo<Subject> &info)
{
    return info.param.title;
}

void ProgramTest::SetUp()
{
    std::string base = (std::filesystem::temp_directory_path() / "lumora-run-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the test");
    }
    run_dir_ = base;
    // The program's working directory, apart from its outputs.
    work_dir_ = run_dir_ + "/work";
    std::filesystem::create_directory(work_dir_);
}

void ProgramTest::TearDown()
{
    process_.reset();
    if (HasFailure() && trace_ != nullptr) {
        for (const char *file : {"stdout", "stderr", "trace"}) {
            std::error_code ignored;
            std::string kept = artifact_path(file);
            std::filesystem::copy_file(run_dir_ + "/" + file, kept,
                                       std::filesystem::copy_options::overwrite_existing, ignored);
            std::cerr << "the run's " << file << " is kept as " << kept << "\n";
        }
    }
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(run_dir_, ignored);
}

void ProgramTest::put_picture(const Image &picture)
{
    write_png(work_dir_ + "/smajlik.png", picture);
}

XServer &ProgramTest::start_server(ServerOptions options)
{
    server_ = std::make_unique<XServer>(options);
    return *server_;
}

Process &ProgramTest::launch(const std::string &program, const RunOptions &options)
{
    Launch launch;
    launch.program = program;
    launch.args = options.args;
    launch.cwd = work_dir_;
    launch.stdout_path = run_dir_ + "/stdout";
    launch.stderr_path = run_dir_ + "/stderr";
#ifdef ASAN_RUNTIME
    launch.env["LD_PRELOAD"] = std::string(ASAN_RUNTIME) + ":" + ALTRACE_PATH;
    // A sanitizer report ends the run with a status of its own, apart from
    // 0, 1 and 2. Libraries stay loaded to the end, so that a leak report
    // names the library it comes from. The leak check at exit leaves out the
    // thread-local storage of libraries loaded at run time: this runtime's
    // bookkeeping of it can hold ranges that are no longer mapped, and its
    // scan then crashes ("Tracer caught signal 11"), about once in a suite
    // run under load.
    launch.env["ASAN_OPTIONS"] = "exitcode=86:detect_leaks=1:intercept_tls_get_addr=0";
    launch.env["LSAN_OPTIONS"] = std::string("suppressions=") + SANITIZER_DIR + "/lsan.supp";
    launch.env["UBSAN_OPTIONS"] = "halt_on_error=1:exitcode=87:print_stacktrace=1";
    launch.env["LUMORA_KEEP_LIBRARIES"] = "1";
#else
    launch.env["LD_PRELOAD"] = ALTRACE_PATH;
#endif
    launch.env["LUMORA_TRACE"] = run_dir_ + "/trace";
    launch.env["LUMORA_FAIL"] = options.fail;
    if (options.display && server_ != nullptr) {
        launch.env["DISPLAY"] = server_->name();
    } else {
        launch.env["DISPLAY"] = std::nullopt;
    }
    trace_ = std::make_unique<TraceFile>(run_dir_ + "/trace");
    process_ = std::make_unique<Process>(launch);
    return *process_;
}

std::string ProgramTest::out() const
{
    return read_file(run_dir_ + "/stdout");
}

std::string ProgramTest::err() const
{
    return read_file(run_dir_ + "/stderr");
}

void ProgramTest::start_program(const std::string &program, const Image &picture, Window &window,
                                ServerOptions server, const RunOptions &options)
{
    put_picture(picture);
    start_server(server);
    launch(program, options);
    ASSERT_TRUE(find_and_focus(window));
    ASSERT_TRUE(wait_for_call("al_flip_display"));
}

testing::AssertionResult ProgramTest::find_and_focus(Window &window)
{
    testing::AssertionResult found = find_window(display(), process_->pid(), window);
    if (found) {
        focus(display(), window);
    }
    return found;
}

testing::AssertionResult ProgramTest::wait_for_call(const std::string &name, int n)
{
    return trace_->wait_for(std::to_string(n) + " x " + name,
                            [&](const Trace &calls) { return count(calls, name) >= n; });
}

testing::AssertionResult ProgramTest::wait_exit(Exit &exit, Duration timeout)
{
    return process_->wait_exit(exit, timeout);
}

void ProgramTest::expect_exit(int status, const std::string &printed)
{
    Exit exit;
    ASSERT_TRUE(wait_exit(exit));
    EXPECT_TRUE(exit.exited && exit.status == status) << exit;
    EXPECT_EQ(out(), printed);
}

} // namespace lumora::test
