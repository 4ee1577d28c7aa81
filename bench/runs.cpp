#include "runs.h"

#include "program.h"

#include <allegro5/keycodes.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumora::bench {

using test::Call;
using test::Exit;
using test::Image;
using test::kDeadline;
using test::Trace;
using test::TraceFile;
using std::chrono::duration_cast;

namespace {

void expect_clean_exit(test::Process &process, const std::string &name, const std::string &dir,
                       Exit &exit)
{
    if (!process.wait_exit(exit)) {
        throw std::runtime_error(name + " did not end");
    }
    if (!exit.exited || exit.status != 0) {
        std::ostringstream message;
        message << name << " ended with " << exit << "; it wrote:\n"
                << test::read_file(dir + "/stdout") << test::read_file(dir + "/stderr");
        throw std::runtime_error(message.str());
    }
}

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

// Releases `keysym` and waits until Lumora2 has taken the release, so that
// the next press finds the queue empty, as after a person's key stroke.
void release_and_wait_taken(Display *display, TraceFile &trace, unsigned long keysym, int keycode)
{
    long long sent = ns(Clock::now());
    test::send_key(display, keysym, false);
    long long queued = 0;
    std::string released = polled(ALLEGRO_EVENT_KEY_UP, keycode);
    bool taken = trace.wait_for("the key's release taken", [&](const Trace &t) {
        return std::any_of(t.begin(), t.end(), [&](const Call &c) {
            return c.end >= sent && takes(c, released, queued);
        });
    });
    if (!taken) {
        throw std::runtime_error("Lumora2 did not take a key's release:\n" +
                                 test::describe(trace.read()));
    }
}

// A program's run against the feh run beside it.
void add_ratios(Table &table, const std::string &program, const SetUp &set_up,
                const UserFigures &figures, const UserFigures &feh, bool memory)
{
    std::string name = program + " ÷ feh" + set_up.label;
    table.add(name + ", launch (×)", figures.launch_ms / feh.launch_ms);
    table.add(name + ", exit (×)", figures.exit_ms / feh.exit_ms);
    if (memory) {
        table.add(name + ", memory (×)", figures.peak_mib / feh.peak_mib);
    }
}

} // namespace

Bench::Bench(const Options &options, std::vector<SetUp> set_ups, std::string work_dir,
             Image picture)
    : options_(options), set_ups_(std::move(set_ups)), work_dir_(std::move(work_dir)),
      picture_(std::move(picture)), lumora1_{"Lumora1", test::lumora1().path, {}, 10, 10, true, false},
      lumora2_{"Lumora2", test::lumora2().path, {}, 10, 10, true, true},
      // Without its own configuration, feh opens a window the size of the
      // picture and shows it at the top left corner.
      feh_{"feh", "feh", {"smajlik.png"}, 0, 0, false, false}
{
    for (SetUp &set_up : set_ups_) {
        Display *display = set_up.server->display();
        int error_base = 0;
        if (XDamageQueryExtension(display, &set_up.damage_event, &error_base) == 0) {
            throw std::runtime_error("the X server has no DAMAGE extension");
        }
        // Windows mapped on the screen are reported to the benchmark.
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    }
}

void Bench::declare()
{
    Table &t = table_;
    for (const SetUp &s : set_ups_) {
        const std::string &l = s.label;
        t.heading("Launch, " + s.title + ", as a user waits for it (alternating with feh)");
        t.declare("Lumora1" + l + ": launch to picture (ms)", 1);
        t.declare("feh" + l + ": launch to picture (ms)", 1);
        t.declare("Lumora2" + l + ": launch to first white frame (ms)", 1);
        t.declare("Lumora1 ÷ feh" + l + ", launch (×)", 2);
        t.declare("Lumora2 ÷ feh" + l + ", launch (×)", 2);
        t.heading("Exit after a key, " + s.title + ": Escape (alternating with feh)");
        for (const char *viewer : {"Lumora1", "feh", "Lumora2"}) {
            t.declare(viewer + l + ": key to window gone (ms)", 1);
            t.declare(viewer + l + ": key to process gone (ms)", 1);
        }
        t.declare("Lumora1 ÷ feh" + l + ", exit (×)", 2);
        t.declare("Lumora2 ÷ feh" + l + ", exit (×)", 2);
    }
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

Run Bench::start(const Viewer &viewer, bool traced, const SetUp &set_up)
{
    Run run;
    run.display = set_up.server->display();
    run.damage_event = set_up.damage_event;
    run.dir = work_dir_ + "/run-" + std::to_string(++run_number_);
    std::filesystem::create_directory(run.dir);
    std::filesystem::copy_file(work_dir_ + "/smajlik.png", run.dir + "/smajlik.png");
    test::Launch launch;
    launch.program = viewer.program;
    launch.args = viewer.args;
    launch.cwd = run.dir;
    // HOME in the run's directory keeps any user configuration of feh out.
    launch.env = {{"DISPLAY", set_up.server->name()}, {"HOME", run.dir}};
    launch.stdout_path = run.dir + "/stdout";
    launch.stderr_path = run.dir + "/stderr";
    if (traced) {
        run.trace_path = run.dir + "/trace";
        launch.env["LD_PRELOAD"] = ALTRACE_PATH;
        launch.env["LUMORA_TRACE"] = run.trace_path;
        launch.env["LUMORA_TRACE_QUEUED"] = "1";
    }
    run.process = std::make_unique<test::Process>(launch);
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
        run.window = test::viewable_window(run.display, run.process->pid());
        if (run.window != None) {
            test::focus(run.display, run.window);
            run.damage = XDamageCreate(run.display, run.window, XDamageReportNonEmpty);
            // The window's own unmapping and destruction are reported too,
            // inside a window manager's frame as well.
            XSelectInput(run.display, run.window, StructureNotifyMask);
            XSync(run.display, False);
        } else if (!next_event(run.display, event, deadline)) {
            throw std::runtime_error("timed out waiting for a window of " + viewer.name +
                                     (run.process->running() ? "" : ", which has ended"));
        }
    }
    for (;;) {
        // Drawing from here on is reported again.
        XDamageSubtract(run.display, run.damage, None, None);
        bool shown = picture ? shows_picture(run.display, run.window, picture_, viewer)
                             : shows_white(run.display, run.window, picture_, viewer);
        if (shown) {
            return Clock::now();
        }
        do {
            if (!next_event(run.display, event, deadline)) {
                throw std::runtime_error("timed out waiting for " + what);
            }
        } while (event.type != run.damage_event + XDamageNotify);
    }
}

// Presses Escape and waits, on the X connection and the process at once,
// for the window to go (unmapped or destroyed) and the process to end.
// `exit` gets its status and peak memory.
Ending Bench::press_and_wait_exit(Run &run, const Viewer &viewer, Exit &exit)
{
    test::send_key(run.display, XK_Escape, true);
    std::optional<Clock::time_point> window_gone;
    std::optional<Clock::time_point> process_gone;
    const auto deadline = Clock::now() + kDeadline;
    while (!window_gone || !process_gone) {
        while (!window_gone && XPending(run.display) > 0) {
            XEvent event;
            XNextEvent(run.display, &event);
            if ((event.type == UnmapNotify && event.xunmap.window == run.window) ||
                (event.type == DestroyNotify && event.xdestroywindow.window == run.window)) {
                window_gone = Clock::now();
            }
        }
        if (window_gone && process_gone) {
            break;
        }
        auto left = duration_cast<test::Duration>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error(viewer.name + (window_gone ? " did not end" : "'s window did not go"));
        }
        // A negative descriptor is left out of the poll.
        pollfd waits[2] = {{window_gone ? -1 : ConnectionNumber(run.display), POLLIN, 0},
                           {process_gone ? -1 : run.process->exit_descriptor(), POLLIN, 0}};
        poll(waits, 2, static_cast<int>(left) + 1);
        if (!process_gone && (waits[1].revents & POLLIN) != 0) {
            process_gone = Clock::now();
        }
    }
    expect_clean_exit(*run.process, viewer.name, run.dir, exit);
    test::send_key(run.display, XK_Escape, false);
    return Ending{*window_gone, *process_gone};
}

// One run as a user sees it: launch, on the bare server the CPU window,
// then Escape.
UserFigures Bench::untraced(const Viewer &viewer, const SetUp &set_up)
{
    const std::string name = viewer.name + set_up.label;
    const bool bare = &set_up == &set_ups_.front();
    UserFigures figures;
    Run run = start(viewer, false, set_up);
    auto shown = wait_shown(run, viewer, !viewer.loops);
    figures.launch_ms = ms_between(ns(run.process->started()), ns(shown));
    table_.add(
        name + (viewer.loops ? ": launch to first white frame (ms)" : ": launch to picture (ms)"),
        figures.launch_ms);

    if (bare) {
        std::vector<double> cpu =
            cpu_percent({run.process->pid(), set_up.server->pid()}, options_.cpu_seconds);
        table_.add(viewer.name + (viewer.loops ? " looping (%)" : " waiting (%)"), cpu[0]);
        if (viewer.loops) {
            table_.add("Xvfb while Lumora2 loops (%)", cpu[1]);
        }
    }

    Exit exit;
    auto key_sent = Clock::now();
    Ending ended = press_and_wait_exit(run, viewer, exit);
    figures.exit_ms = ms_between(ns(key_sent), ns(ended.process_gone));
    figures.peak_mib = static_cast<double>(exit.max_rss_kib) / 1024;
    table_.add(name + ": key to window gone (ms)", ms_between(ns(key_sent), ns(ended.window_gone)));
    table_.add(name + ": key to process gone (ms)", figures.exit_ms);
    if (bare) {
        table_.add(viewer.name + " (MiB)", figures.peak_mib);
    }
    return figures;
}

void Bench::launch_breakdown(const std::string &label, const Run &run, TraceFile &trace,
                             Clock::time_point shown)
{
    if (!trace.wait_for("the first frame in the trace",
                        [](const Trace &t) { return test::count(t, "al_flip_display") >= 1; })) {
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
        throw std::runtime_error(label + ": the key is not in the trace:\n" + test::describe(calls));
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

void Bench::traced_lumora1()
{
    Run run = start(lumora1_, true, set_ups_.front());
    TraceFile trace(run.trace_path);
    auto shown = wait_shown(run, lumora1_, true);
    launch_breakdown("Lumora1", run, trace, shown);

    Exit exit;
    auto key_sent = Clock::now();
    Ending ended = press_and_wait_exit(run, lumora1_, exit);
    exit_breakdown("Lumora1", trace,
                   "al_wait_for_event " + key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE),
                   key_sent, ended.process_gone);
}

void Bench::traced_lumora2()
{
    Run run = start(lumora2_, true, set_ups_.front());
    Display *display = run.display;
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
        test::send_key(display, XK_space, true);
        // The sync in send_key returns once the server has taken the press.
        long long pressed = ns(Clock::now());
        auto space_seen = wait_shown(run, lumora2_, true);
        table_.add("Space to picture visible (ms)", ms_between(ns(space_sent), ns(space_seen)));
        release_and_wait_taken(display, trace, XK_space, ALLEGRO_KEY_SPACE);

        auto other_sent = Clock::now();
        test::send_key(display, XK_b, true);
        auto white_seen = wait_shown(run, lumora2_, false);
        table_.add("other key to white (ms)", ms_between(ns(other_sent), ns(white_seen)));
        release_and_wait_taken(display, trace, XK_b, ALLEGRO_KEY_B);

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
                                     test::describe(calls));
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
    Ending ended = press_and_wait_exit(run, lumora2_, exit);
    exit_breakdown("Lumora2", trace, polled(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE), key_sent,
                   ended.process_gone);
}

void Bench::run()
{
    declare();
    for (int i = 0; i < options_.runs; ++i) {
        for (const SetUp &set_up : set_ups_) {
            const bool bare = &set_up == &set_ups_.front();
            std::cerr << "run " << i + 1 << " of " << options_.runs << ", " << set_up.title
                      << ": Lumora1, feh, Lumora2, feh\n";
            UserFigures first = untraced(lumora1_, set_up);
            add_ratios(table_, "Lumora1", set_up, first, untraced(feh_, set_up), bare);
            UserFigures second = untraced(lumora2_, set_up);
            add_ratios(table_, "Lumora2", set_up, second, untraced(feh_, set_up), bare);
        }
    }
    for (int i = 0; i < options_.runs; ++i) {
        std::cerr << "traced run " << i + 1 << " of " << options_.runs << ": Lumora1, Lumora2\n";
        traced_lumora1();
        traced_lumora2();
    }
}

} // namespace lumora::bench
