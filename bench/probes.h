// What the benchmark reads off the programs: the clock, X events, CPU time
// from /proc, the pixels of a window, and the times in a call trace.
#pragma once

#include "image.h"
#include "trace.h"
#include "wait.h"

#include <X11/Xlib.h>
#include <allegro5/events.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumora::bench {

using test::Clock;

// Time ---------------------------------------------------------------------

long long ns(Clock::time_point t);
double ms_between(long long from_ns, long long to_ns);

// Waits for the next X event on `display`, up to `deadline`; false when the
// deadline passed first.
bool next_event(Display *display, XEvent &event, Clock::time_point deadline);

// CPU ------------------------------------------------------------------------

// User and system CPU time of the whole process, all threads, in seconds.
double cpu_seconds(pid_t pid);

// The CPU use of each process over the same window of `seconds`, in percent
// of one core.
std::vector<double> cpu_percent(const std::vector<pid_t> &pids, double seconds);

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

bool shows_picture(Display *display, Window window, const test::Image &picture,
                   const Viewer &viewer);
// White over the picture's place and the margin around it.
bool shows_white(Display *display, Window window, const test::Image &picture,
                 const Viewer &viewer);

// Traces -------------------------------------------------------------------

// How the trace shows a key event handed over.
std::string key_event(ALLEGRO_EVENT_TYPE type, int keycode);
// A key event that Lumora2's poll took.
std::string polled(ALLEGRO_EVENT_TYPE type, int keycode);

// Whether `call` handed the program the event `taken` describes; if so,
// `queued` gets when the library made the event.
bool takes(const test::Call &call, const std::string &taken, long long &queued);

} // namespace lumora::bench
