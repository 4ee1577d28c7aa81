// The benchmark's runs: each program and feh launched, watched and ended on
// private X servers, and the figures each run adds to the table.
#pragma once

#include "probes.h"
#include "table.h"

#include "process.h"
#include "xserver.h"

#include <X11/extensions/Xdamage.h>

#include <memory>
#include <string>
#include <vector>

namespace lumora::bench {

struct Options {
    int runs = 10;          // runs of each program, and of feh beside each
    int presses = 60;       // Lumora2's Space presses, and as many other keys
    double cpu_seconds = 5; // the window over which CPU use is measured
};

// An X server to run on, and how the table names what runs there.
struct SetUp {
    // Added to the program's name in the table: empty for the bare server,
    // such as " under openbox" for one with a window manager.
    std::string label;
    // How the table's headings name it, such as "no window manager".
    std::string title;
    test::XServer *server = nullptr;
    int damage_event = 0;
};

// One launch of a viewer.
struct Run {
    std::unique_ptr<test::Process> process;
    Display *display = nullptr;
    int damage_event = 0;
    Window window = None;
    // Reports drawing in the window, so that its pixels are read only when
    // they may have changed.
    Damage damage = None;
    std::string dir;
    std::string trace_path;
};

// What one untraced run measured, for the ratios to feh.
struct UserFigures {
    double launch_ms = 0;
    double exit_ms = 0;
    double peak_mib = 0;
};

// When a run was seen to end after its key.
struct Ending {
    Clock::time_point window_gone;
    Clock::time_point process_gone;
};

class Bench {
public:
    // The first set-up is the bare server: CPU, memory and the traced runs
    // are measured there; launch and exit on every set-up.
    Bench(const Options &options, std::vector<SetUp> set_ups, std::string work_dir,
          test::Image picture);

    void run();
    void print(std::ostream &out) const { table_.print(out); }

private:
    void declare();
    Run start(const Viewer &viewer, bool traced, const SetUp &set_up);
    Clock::time_point wait_shown(Run &run, const Viewer &viewer, bool picture);
    Ending press_and_wait_exit(Run &run, const Viewer &viewer, test::Exit &exit);

    UserFigures untraced(const Viewer &viewer, const SetUp &set_up);
    void traced_lumora1();
    void traced_lumora2();
    void launch_breakdown(const std::string &label, const Run &run, test::TraceFile &trace,
                          Clock::time_point shown);
    void exit_breakdown(const std::string &label, test::TraceFile &trace, const std::string &taken,
                        Clock::time_point key_sent, Clock::time_point ended);

    Options options_;
    std::vector<SetUp> set_ups_;
    std::string work_dir_;
    test::Image picture_;
    Table table_;
    int run_number_ = 0;

    Viewer lumora1_;
    Viewer lumora2_;
    Viewer feh_;
};

} // namespace lumora::bench
