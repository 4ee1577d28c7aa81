// Lumora's benchmark: both programs, and feh as a peer, on a private X
// server, driven with XTest keys and watched through their pixels, their
// call traces and /proc. Prints one table of figures and asserts nothing.
//
//   lumora_bench [--runs N] [--presses N] [--cpu-seconds S]

#include "image.h"
#include "process.h"
#include "program.h"
#include "trace.h"
#include "xserver.h"

#include <allegro5/allegro.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace lumora::test;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Options ------------------------------------------------------------------

struct Options {
    int runs = 10;          // runs of each program, and of feh beside each
    int presses = 60;       // Lumora2's Space presses, and as many other keys
    double cpu_seconds = 5; // the window over which CPU use is measured
};

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            throw std::runtime_error(
                "usage: lumora_bench [--runs N] [--presses N] [--cpu-seconds S]");
        }
        std::string value = argv[++i];
        if (arg == "--runs") {
            options.runs = std::stoi(value);
        } else if (arg == "--presses") {
            options.presses = std::stoi(value);
        } else if (arg == "--cpu-seconds") {
            options.cpu_seconds = std::stod(value);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (options.runs < 1 || options.presses < 1 || options.cpu_seconds <= 0) {
        throw std::runtime_error("--runs, --presses and --cpu-seconds must be positive");
    }
    return options;
}

// Figures ------------------------------------------------------------------

struct Row {
    std::string name;
    int digits = 1;
    std::vector<double> values;
    bool heading = false;
};

class Table
{
public:
    void heading(const std::string &name) { rows_.push_back(Row{name, 0, {}, true}); }
    // Declares a figure in the table's order, with the digits to print.
    void declare(const std::string &name, int digits)
    {
        rows_.push_back(Row{name, digits, {}, false});
    }
    void add(const std::string &name, double value) { row(name).values.push_back(value); }
    void print(std::ostream &out) const;

private:
    Row &row(const std::string &name)
    {
        for (Row &r : rows_) {
            if (!r.heading && r.name == name) {
                return r;
            }
        }
        throw std::logic_error("no figure named " + name);
    }
    std::vector<Row> rows_;
};

// The value below which `share` of the sorted values lie (nearest rank).
double percentile(const std::vector<double> &sorted, double share)
{
    auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string number(double value, int digits)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

void Table::print(std::ostream &out) const
{
    out << "| Figure | n | min | median | p95 | max |\n";
    out << "|---|--:|--:|--:|--:|--:|\n";
    for (const Row &r : rows_) {
        if (r.heading) {
            out << "| **" << r.name << "** | | | | | |\n";
            continue;
        }
        if (r.values.empty()) {
            out << "| " << r.name << " | 0 | | | | |\n";
            continue;
        }
        std::vector<double> sorted = r.values;
        std::sort(sorted.begin(), sorted.end());
        out << "| " << r.name << " | " << sorted.size() << " | " << number(sorted.front(), r.digits)
            << " | " << number(percentile(sorted, 0.5), r.digits) << " | "
            << number(percentile(sorted, 0.95), r.digits) << " | "
            << number(sorted.back(), r.digits) << " |\n";
    }
}

// Time ---------------------------------------------------------------------

long long ns(Clock::time_point t)
{
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

double ms_between(long long from_ns, long long to_ns)
{
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

// Waits for the next X event on `display`, up to `deadline`; false when
// the deadline passed first.
bool next_event(Display *display, XEvent &event, Clock::time_point deadline)
{
    while (XPending(display) == 0) {
        auto left = duration_cast<Duration>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

// Processes ------------------------------------------------------------------

// User and system CPU time of the whole process, all threads, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    }
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) {
        field.push_back(f);
    }
    // After the name: state is field 3, utime field 14 and stime field 15.
    double ticks = std::stod(field.at(11)) + std::stod(field.at(12));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU use of each process over the same window, in percent of one core.
std::vector<double> cpu_percent(const std::vector<pid_t> &pids, double seconds)
{
    std::vector<double> before;
    for (pid_t pid : pids) {
        before.push_back(cpu_seconds(pid));
    }
    const auto start = Clock::now();
    // The measuring window itself: nothing is awaited here.
    std::this_thread::sleep_for(duration<double>(seconds));
    std::vector<double> after;
    for (pid_t pid : pids) {
        after.push_back(cpu_seconds(pid));
    }
    double elapsed = duration<double>(Clock::now() - start).count();
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i) {
        percent.push_back((after[i] - before[i]) / elapsed * 100);
    }
    return percent;
}

void expect_clean_exit(Process &process, const std::string &name, const std::string &dir,
                       Exit &exit)
{
    if (!process.wait_exit(exit)) {
        throw std::runtime_error(name + " did not end");
    }
    if (!exit.exited || exit.status != 0) {
        std::ostringstream message;
        message << name << " ended with " << exit << "; it wrote:\n"
                << read_file(dir + "/stdout") << read_file(dir + "/stderr");
        throw std::runtime_error(message.str());
    }
}

// Pixels -------------------------------------------------------------------

// A program that shows the picture, and how to see it there.
struct Viewer {
    // As the table names it, such as "Lumora1".
    std::string name;
    std::string program;
    std::vector<std::string> args;
    // Where the picture's top left corner lies in the window.
    int x = 0;
    int y = 0;
    // Whether transparent picture pixels show white; feh shows its own
    // checked background there, so only opaque pixels are compared.
    bool white_behind = true;
    // Lumora2 loops, and its first frame is white until Space is pressed.
    bool loops = false;
};

bool shows_picture(Display *display, Window window, const Image &picture, const Viewer &viewer)
{
    Image shot = capture(display, window, viewer.x, viewer.y, picture.width, picture.height);
    if (shot.width != picture.width || shot.height != picture.height) {
        return false;
    }
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        const Rgba &want = picture.pixels[i];
        const Rgba &got = shot.pixels[i];
        if (want.a == 255 && !(got.r == want.r && got.g == want.g && got.b == want.b)) {
            return false;
        }
        if (want.a == 0 && viewer.white_behind && !(got == kWhite)) {
            return false;
        }
    }
    return true;
}

// White over the picture's place and the margin around it.
bool shows_white(Display *display, Window window, const Image &picture, const Viewer &viewer)
{
    Image shot =
        capture(display, window, 0, 0, picture.width + 2 * viewer.x, picture.height + 2 * viewer.y);
    return !shot.pixels.empty() && std::all_of(shot.pixels.begin(), shot.pixels.end(),
                                               [](const Rgba &p) { return p == kWhite; });
}

// Runs -------------------------------------------------------------------

// The set-up calls whose times the launch breakdown shows one by one: the
// ones that take longer than a few microseconds. Lumora2's first frame is
// white, drawn without the picture.
std::vector<std::string> launch_calls(const std::string &program)
{
    std::vector<std::string> calls{"al_install_system", "al_install_keyboard", "al_create_display",
                                   "al_load_bitmap"};
    if (program == "Lumora1") {
        calls.push_back("al_draw_bitmap");
    }
    calls.push_back("al_flip_display");
    return calls;
}

// What one untraced run measured, for the ratios to feh.
struct UserFigures {
    double launch_ms = 0;
    double exit_ms = 0;
    double peak_mib = 0;
};

struct Run {
    std::unique_ptr<Process> process;
    Window window = None;
    // Reports drawing in the window, so that its pixels are read only when
    // they may have changed.
    Damage damage = None;
    std::string dir;
    std::string trace_path;
};

class Bench
{
public:
    Bench(const Options &options, XServer &server, std::string work_dir, Image picture)
        : options_(options), server_(server), work_dir_(std::move(work_dir)),
          picture_(std::move(picture))
    {
        int error_base = 0;
        if (XDamageQueryExtension(display(), &damage_event_, &error_base) == 0) {
            throw std::runtime_error("the X server has no DAMAGE extension");
        }
        // Windows mapped on the screen are reported to the benchmark.
        XSelectInput(display(), DefaultRootWindow(display()), SubstructureNotifyMask);
    }

    void declare();
    void run();
    void print(std::ostream &out) { table_.print(out); }

private:
    Display *display() { return server_.display(); }
    Run start(const Viewer &viewer, bool traced);
    Clock::time_point wait_shown(Run &run, const Viewer &viewer, bool picture);
    Clock::time_point press_and_wait_exit(Run &run, const Viewer &viewer, Exit &exit);

    UserFigures untraced(const Viewer &viewer);
    void traced_lumora1();
    void traced_lumora2();
    void launch_breakdown(const std::string &label, const Run &run, TraceFile &trace,
                          Clock::time_point shown);
    void exit_breakdown(const std::string &label, TraceFile &trace, const std::string &taken,
                        Clock::time_point key_sent, Clock::time_point ended);

    Options options_;
    XServer &server_;
    std::string work_dir_;
    Image picture_;
    Table table_;
    int run_number_ = 0;
    int damage_event_ = 0;

    Viewer lumora1_{"Lumora1", lumora1().path, {}, 10, 10, true, false};
    Viewer lumora2_{"Lumora2", lumora2().path, {}, 10, 10, true, true};
    // Without its own configuration, feh opens a window the size of the
    // picture and shows it at the top left corner.
    Viewer feh_{"feh", "feh", {"smajlik.png"}, 0, 0, false, false};
};

void Bench::declare()
{
    Table &t = table_;
    t.heading("Launch, as a user waits for it (alternating with feh)");
    t.declare("Lumora1: launch to picture (ms)", 1);
    t.declare("feh: launch to picture (ms)", 1);
    t.declare("Lumora2: launch to first white frame (ms)", 1);
    t.declare("Lumora1 ÷ feh, launch (×)", 2);
    t.declare("Lumora2 ÷ feh, launch (×)", 2);
    t.heading("Exit after a key: Escape (alternating with feh)");
    t.declare("Lumora1: key to exit (ms)", 1);
    t.declare("feh: key to exit (ms)", 1);
    t.declare("Lumora2: key to exit (ms)", 1);
    t.declare("Lumora1 ÷ feh, exit (×)", 2);
    t.declare("Lumora2 ÷ feh, exit (×)", 2);
    t.heading("CPU over the measuring window, % of one core");
    t.declare("Lumora1 waiting (%)", 1);
    t.declare("feh waiting (%)", 1);
    t.declare("Lumora2 looping (%)", 1);
    t.declare("Xvfb while Lumora2 loops (%)", 1);
    t.heading("Peak resident memory");
    t.declare("Lumora1 (MiB)", 1);
    t.declare("feh (MiB)", 1);
    t.declare("Lumora2 (MiB)", 1);
    t.declare("Lumora1 ÷ feh, memory (×)", 2);
    t.declare("Lumora2 ÷ feh, memory (×)", 2);
    t.heading("Lumora2 answering keys (traced)");
    t.declare("Space to picture visible (ms)", 2);
    t.declare("Space: sent to taken by the server (ms)", 2);
    t.declare("Space: press taken by the server to key queued by the library (ms)", 2);
    t.declare("Space: passes from the press to the picture drawn, counting the one under way", 0);
    t.declare("Space: passes from the key queued to the picture drawn, counting the one under way",
              0);
    t.declare("Space: key taken to picture flipped (ms)", 2);
    t.declare("Space: key taken to picture flipped, first press of a run (ms)", 2);
    t.declare("Space: key taken to picture flipped, later presses (ms)", 2);
    t.declare("Space: picture flipped to visible (ms)", 2);
    t.declare("other key to white (ms)", 2);
    t.declare("passes per second, idle", 0);
    for (const char *program : {"Lumora1", "Lumora2"}) {
        std::string p = program;
        t.heading(p + ": where launch time goes (traced)");
        t.declare(p + ": fork to main: exec and loading libraries (ms)", 1);
        t.declare(p + ": inside library calls up to the first frame (ms)", 1);
        for (const std::string &call : launch_calls(p)) {
            t.declare(p + ": " + call + " (ms)", 1);
        }
        t.declare(p + ": between calls, launch: the program's own code and the trace's writes (µs)",
                  1);
        t.declare(p + ": first frame flipped to visible (ms)", 1);
        t.declare(p + ": total, fork to visible (ms)", 1);
        t.declare(p + ": between calls ÷ inside library calls, launch (%)", 3);
        t.heading(p + ": where exit time goes (traced)");
        t.declare(p + ": key sent to key queued by the library (ms)", 2);
        t.declare(p + ": key queued to key taken by the program (ms)", 2);
        t.declare(p + ": inside library calls after the key (ms)", 1);
        t.declare(p + ": al_uninstall_system (ms)", 1);
        t.declare(p + ": between calls, exit: the program's own code and the trace's writes (µs)",
                  1);
        t.declare(p + ": last call to process gone (ms)", 1);
        t.declare(p + ": total, key to exit (ms)", 1);
        t.declare(p + ": between calls ÷ inside library calls, exit (%)", 3);
    }
}

Run Bench::start(const Viewer &viewer, bool traced)
{
    Run run;
    run.dir = work_dir_ + "/run-" + std::to_string(++run_number_);
    std::filesystem::create_directory(run.dir);
    std::filesystem::copy_file(work_dir_ + "/smajlik.png", run.dir + "/smajlik.png");
    Launch launch;
    launch.program = viewer.program;
    launch.args = viewer.args;
    launch.cwd = run.dir;
    // HOME in the run's directory keeps any user configuration of feh out.
    launch.env = {{"DISPLAY", server_.name()}, {"HOME", run.dir}};
    launch.stdout_path = run.dir + "/stdout";
    launch.stderr_path = run.dir + "/stderr";
    if (traced) {
        run.trace_path = run.dir + "/trace";
        launch.env["LD_PRELOAD"] = ALTRACE_PATH;
        launch.env["LUMORA_TRACE"] = run.trace_path;
        launch.env["LUMORA_TRACE_QUEUED"] = "1";
    }
    run.process = std::make_unique<Process>(launch);
    return run;
}

// Waits for the window to show the picture or, with `picture` false, white;
// returns when it was first seen. The window is looked up when the server
// reports a window mapped, and its pixels are read again each time the
// server reports drawing in it.
Clock::time_point Bench::wait_shown(Run &run, const Viewer &viewer, bool picture)
{
    std::string what = viewer.name + (picture ? " to show the picture" : " to show white");
    const auto deadline = Clock::now() + kDeadline;
    XEvent event;
    while (run.window == None) {
        run.window = viewable_window(display(), run.process->pid());
        if (run.window != None) {
            focus(display(), run.window);
            run.damage = XDamageCreate(display(), run.window, XDamageReportNonEmpty);
            XSync(display(), False);
        } else if (!next_event(display(), event, deadline)) {
            throw std::runtime_error("timed out waiting for a window of " + viewer.name +
                                     (run.process->running() ? "" : ", which has ended"));
        }
    }
    for (;;) {
        // Drawing from here on is reported again.
        XDamageSubtract(display(), run.damage, None, None);
        bool shown = picture ? shows_picture(display(), run.window, picture_, viewer)
                             : shows_white(display(), run.window, picture_, viewer);
        if (shown) {
            return Clock::now();
        }
        do {
            if (!next_event(display(), event, deadline)) {
                throw std::runtime_error("timed out waiting for " + what);
            }
        } while (event.type != damage_event_ + XDamageNotify);
    }
}

// Presses Escape and waits for the process to end; returns when it was
// seen gone. `exit` gets its status and peak memory.
Clock::time_point Bench::press_and_wait_exit(Run &run, const Viewer &viewer, Exit &exit)
{
    send_key(display(), XK_Escape, true);
    expect_clean_exit(*run.process, viewer.name, run.dir, exit);
    auto ended = Clock::now();
    send_key(display(), XK_Escape, false);
    return ended;
}

// One run as a user sees it: launch, the CPU window, Escape.
UserFigures Bench::untraced(const Viewer &viewer)
{
    const std::string &name = viewer.name;
    UserFigures figures;
    Run run = start(viewer, false);
    auto shown = wait_shown(run, viewer, !viewer.loops);
    figures.launch_ms = ms_between(ns(run.process->started()), ns(shown));
    table_.add(
        name + (viewer.loops ? ": launch to first white frame (ms)" : ": launch to picture (ms)"),
        figures.launch_ms);

    std::vector<double> cpu =
        cpu_percent({run.process->pid(), server_.pid()}, options_.cpu_seconds);
    table_.add(name + (viewer.loops ? " looping (%)" : " waiting (%)"), cpu[0]);
    if (viewer.loops) {
        table_.add("Xvfb while Lumora2 loops (%)", cpu[1]);
    }

    Exit exit;
    auto key_sent = Clock::now();
    auto ended = press_and_wait_exit(run, viewer, exit);
    figures.exit_ms = ms_between(ns(key_sent), ns(ended));
    figures.peak_mib = static_cast<double>(exit.max_rss_kib) / 1024;
    table_.add(name + ": key to exit (ms)", figures.exit_ms);
    table_.add(name + " (MiB)", figures.peak_mib);
    return figures;
}

// Whether `call` handed the program the event `taken` describes; if so,
// `queued` gets when the library made the event.
bool takes(const Call &call, const std::string &taken, long long &queued)
{
    const std::string text = call.text();
    const std::string mark = taken + " queued=";
    if (text.rfind(mark, 0) != 0) {
        return false;
    }
    queued = std::stoll(text.substr(mark.size()));
    return true;
}

void Bench::launch_breakdown(const std::string &label, const Run &run, TraceFile &trace,
                             Clock::time_point shown)
{
    if (!trace.wait_for("the first frame in the trace",
                        [](const Trace &t) { return count(t, "al_flip_display") >= 1; })) {
        throw std::runtime_error(label + ": no frame in the trace");
    }
    const Trace &calls = trace.read();
    double library = 0;
    std::map<std::string, double> spent_in;
    size_t last = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        double spent = ms_between(calls[i].start, calls[i].end);
        library += spent;
        spent_in[calls[i].name] += spent;
        if (calls[i].name == "al_flip_display") {
            last = i;
            break;
        }
    }
    long long started = ns(run.process->started());
    double span = ms_between(calls.front().start, calls[last].end);
    double own = span - library;
    table_.add(label + ": fork to main: exec and loading libraries (ms)",
               ms_between(started, calls.front().start));
    table_.add(label + ": inside library calls up to the first frame (ms)", library);
    for (const std::string &call : launch_calls(label)) {
        table_.add(label + ": " + call + " (ms)", spent_in[call]);
    }
    table_.add(label +
                   ": between calls, launch: the program's own code and the trace's writes (µs)",
               own * 1000);
    table_.add(label + ": first frame flipped to visible (ms)",
               ms_between(calls[last].end, ns(shown)));
    table_.add(label + ": total, fork to visible (ms)", ms_between(started, ns(shown)));
    table_.add(label + ": between calls ÷ inside library calls, launch (%)", own / library * 100);
}

// `taken` describes the call that handed the program the key.
void Bench::exit_breakdown(const std::string &label, TraceFile &trace, const std::string &taken,
                           Clock::time_point key_sent, Clock::time_point ended)
{
    const Trace &calls = trace.read();
    size_t first = calls.size();
    long long queued = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].end >= ns(key_sent) && takes(calls[i], taken, queued)) {
            first = i;
            break;
        }
    }
    if (first == calls.size()) {
        throw std::runtime_error(label + ": the key is not in the trace:\n" + describe(calls));
    }
    double library = 0;
    double uninstall = 0;
    for (size_t i = first + 1; i < calls.size(); ++i) {
        double spent = ms_between(calls[i].start, calls[i].end);
        library += spent;
        if (calls[i].name == "al_uninstall_system") {
            uninstall += spent;
        }
    }
    double own = ms_between(calls[first].end, calls.back().end) - library;
    table_.add(label + ": key sent to key queued by the library (ms)",
               ms_between(ns(key_sent), queued));
    table_.add(label + ": key queued to key taken by the program (ms)",
               ms_between(queued, calls[first].end));
    table_.add(label + ": inside library calls after the key (ms)", library);
    table_.add(label + ": al_uninstall_system (ms)", uninstall);
    table_.add(label + ": between calls, exit: the program's own code and the trace's writes (µs)",
               own * 1000);
    table_.add(label + ": last call to process gone (ms)", ms_between(calls.back().end, ns(ended)));
    table_.add(label + ": total, key to exit (ms)", ms_between(ns(key_sent), ns(ended)));
    table_.add(label + ": between calls ÷ inside library calls, exit (%)", own / library * 100);
}

// How the trace shows a key event handed over.
std::string key_event(ALLEGRO_EVENT_TYPE type, int keycode)
{
    return "type=" + std::to_string(type) + " keycode=" + std::to_string(keycode);
}

// A key event that Lumora2's poll took.
std::string polled(ALLEGRO_EVENT_TYPE type, int keycode)
{
    return "al_get_next_event = 1 " + key_event(type, keycode);
}

// Releases `keysym` and waits until Lumora2 has taken the release, so that
// the next press finds the queue empty, as after a person's key stroke.
void release_and_wait_taken(Display *display, TraceFile &trace, unsigned long keysym, int keycode)
{
    long long sent = ns(Clock::now());
    send_key(display, keysym, false);
    long long queued = 0;
    std::string released = polled(ALLEGRO_EVENT_KEY_UP, keycode);
    bool taken = trace.wait_for("the key's release taken", [&](const Trace &t) {
        return std::any_of(t.begin(), t.end(), [&](const Call &c) {
            return c.end >= sent && takes(c, released, queued);
        });
    });
    if (!taken) {
        throw std::runtime_error("Lumora2 did not take a key's release:\n" +
                                 describe(trace.read()));
    }
}

void Bench::traced_lumora1()
{
    Run run = start(lumora1_, true);
    TraceFile trace(run.trace_path);
    auto shown = wait_shown(run, lumora1_, true);
    launch_breakdown("Lumora1", run, trace, shown);

    Exit exit;
    auto key_sent = Clock::now();
    auto ended = press_and_wait_exit(run, lumora1_, exit);
    exit_breakdown("Lumora1", trace,
                   "al_wait_for_event " + key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE),
                   key_sent, ended);
}

void Bench::traced_lumora2()
{
    Run run = start(lumora2_, true);
    TraceFile trace(run.trace_path);
    auto shown = wait_shown(run, lumora2_, false);
    launch_breakdown("Lumora2", run, trace, shown);

    // Passes while nothing happens, counted from the trace over one second.
    long long from = ns(Clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long to = ns(Clock::now());
    if (!trace.wait_for("a pass after the idle second",
                        [&](const Trace &t) { return !t.empty() && t.back().start > to; })) {
        throw std::runtime_error("Lumora2 made no pass after the idle second");
    }
    int passes = 0;
    for (const Call &call : trace.read()) {
        passes += call.name == "al_flip_display" && call.start >= from && call.end <= to ? 1 : 0;
    }
    table_.add("passes per second, idle", passes / ms_between(from, to) * 1000);

    int presses = (options_.presses + options_.runs - 1) / options_.runs;
    std::string space_taken = polled(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_SPACE);
    for (int i = 0; i < presses; ++i) {
        auto space_sent = Clock::now();
        send_key(display(), XK_space, true);
        // The sync in send_key returns once the server has taken the press.
        long long pressed = ns(Clock::now());
        auto space_seen = wait_shown(run, lumora2_, true);
        table_.add("Space to picture visible (ms)", ms_between(ns(space_sent), ns(space_seen)));
        release_and_wait_taken(display(), trace, XK_space, ALLEGRO_KEY_SPACE);

        auto other_sent = Clock::now();
        send_key(display(), XK_b, true);
        auto white_seen = wait_shown(run, lumora2_, false);
        table_.add("other key to white (ms)", ms_between(ns(other_sent), ns(white_seen)));
        release_and_wait_taken(display(), trace, XK_b, ALLEGRO_KEY_B);

        // The pass under way when the server took the press, or when the
        // library queued the key, counts as the first; each pass begun after
        // it, up to the one that took Space and drew the picture, adds one.
        const Trace &calls = trace.read();
        long long queued = 0;
        auto taken = std::find_if(calls.begin(), calls.end(), [&](const Call &c) {
            return c.end >= ns(space_sent) && takes(c, space_taken, queued);
        });
        if (taken == calls.end()) {
            throw std::runtime_error("Lumora2's trace does not show Space taken:\n" +
                                     describe(calls));
        }
        int passes_to_picture = 1;
        int passes_from_queue = 1;
        for (auto call = calls.begin(); call <= taken; ++call) {
            if (call->name == "al_get_next_event") {
                passes_to_picture += call->start > pressed ? 1 : 0;
                passes_from_queue += call->start > queued ? 1 : 0;
            }
        }
        auto flipped = std::find_if(taken, calls.end(),
                                    [](const Call &c) { return c.name == "al_flip_display"; });
        if (flipped == calls.end()) {
            throw std::runtime_error("Lumora2's trace does not show the picture flipped");
        }
        table_.add("Space: sent to taken by the server (ms)", ms_between(ns(space_sent), pressed));
        table_.add("Space: press taken by the server to key queued by the library (ms)",
                   ms_between(pressed, queued));
        table_.add("Space: key taken to picture flipped (ms)",
                   ms_between(taken->end, flipped->end));
        table_.add(i == 0 ? "Space: key taken to picture flipped, first press of a run (ms)"
                          : "Space: key taken to picture flipped, later presses (ms)",
                   ms_between(taken->end, flipped->end));
        table_.add("Space: picture flipped to visible (ms)",
                   ms_between(flipped->end, ns(space_seen)));
        table_.add(
            "Space: passes from the key queued to the picture drawn, counting the one under way",
            passes_from_queue);
        table_.add("Space: passes from the press to the picture drawn, counting the one under way",
                   passes_to_picture);
    }

    Exit exit;
    auto key_sent = Clock::now();
    auto ended = press_and_wait_exit(run, lumora2_, exit);
    exit_breakdown("Lumora2", trace, polled(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE), key_sent,
                   ended);
}

// A program's run against the feh run beside it.
void add_ratios(Table &table, const std::string &program, const UserFigures &figures,
                const UserFigures &feh)
{
    table.add(program + " ÷ feh, launch (×)", figures.launch_ms / feh.launch_ms);
    table.add(program + " ÷ feh, exit (×)", figures.exit_ms / feh.exit_ms);
    table.add(program + " ÷ feh, memory (×)", figures.peak_mib / feh.peak_mib);
}

void Bench::run()
{
    declare();
    for (int i = 0; i < options_.runs; ++i) {
        std::cerr << "run " << i + 1 << " of " << options_.runs << ": Lumora1, feh, Lumora2, feh\n";
        UserFigures first = untraced(lumora1_);
        add_ratios(table_, "Lumora1", first, untraced(feh_));
        UserFigures second = untraced(lumora2_);
        add_ratios(table_, "Lumora2", second, untraced(feh_));
    }
    for (int i = 0; i < options_.runs; ++i) {
        std::cerr << "traced run " << i + 1 << " of " << options_.runs << ": Lumora1, Lumora2\n";
        traced_lumora1();
        traced_lumora2();
    }
}

// The machine, in one line.
std::string machine()
{
    std::string cpu = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    long memory_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
        if (name == "MemTotal:") {
            meminfo >> memory_kib;
            break;
        }
    }
    utsname system{};
    uname(&system);
    std::ostringstream line;
    // The kernel's version numbers, without the build's own suffix.
    std::string kernel = system.release;
    kernel = kernel.substr(0, kernel.find_first_not_of("0123456789."));
    // The cores this process may run on, as the programs it starts may.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    line << cpu << ", " << usable << " cores, " << (memory_kib + 512 * 1024) / (1024 * 1024)
         << " GiB; " << system.sysname << " " << kernel << "; Allegro " << ALLEGRO_VERSION_STR
         << "; Xvfb with Mesa's software OpenGL";
    return line.str();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Options options = parse(argc, argv);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumora-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory for the benchmark");
        }
        std::string work_dir = pattern;
        std::filesystem::copy_file(LUMORA_PICTURE, work_dir + "/smajlik.png");
        Image picture = read_png(LUMORA_PICTURE);

        int code = 0;
        try {
            XServer server;
            Bench bench(options, server, work_dir, picture);
            bench.run();
            std::cout << "Machine: " << machine() << "\n";
            std::cout << "Runs: " << options.runs << " of each; CPU over " << options.cpu_seconds
                      << " s; times from fork, or from the key sent through XTest, to the pixels "
                         "seen or the process gone\n\n";
            bench.print(std::cout);
        } catch (const std::exception &error) {
            std::cerr << "lumora_bench: " << error.what() << "\n";
            std::cerr << "the runs' outputs and traces are kept in " << work_dir << "\n";
            code = 1;
        }
        if (code == 0) {
            std::filesystem::remove_all(work_dir);
        }
        return code;
    } catch (const std::exception &error) {
        std::cerr << "lumora_bench: " << error.what() << "\n";
        return 1;
    }
}
