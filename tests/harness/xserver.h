// A private X server for one test, with an optional window manager.
#pragma once

#include "image.h"
#include "process.h"

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::test {

enum class WindowManager {
    none,
    // A stacking window manager that frames windows and moves the focus.
    openbox,
    // A tiling window manager that sizes every window to its tile, the
    // fixed-size ones too.
    i3,
};

// How a window manager shows in test messages.
void PrintTo(WindowManager window_manager, std::ostream *out);

struct ServerOptions {
    // The window manager that runs on the server, as on a desktop.
    WindowManager window_manager = WindowManager::none;
    // Offer GLX; without it the programs cannot create their display.
    bool glx = true;
};

class XServer {
public:
    // Starts Xvfb on a free display number, waits until it accepts
    // connections, connects, and, if asked, starts a window manager and
    // waits until it manages the screen.
    explicit XServer(ServerOptions options = {});
    // Ends the server. Its log is kept, in the artifact directory, only
    // when the test has failed.
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // The DISPLAY value of this server, such as ":5".
    const std::string &name() const { return name_; }
    // The test's own connection.
    Display *display() const { return display_; }
    // The server's process.
    pid_t pid() const { return server_->pid(); }

    // Ends the server at once, as a crash would: the test's connection is
    // closed first, so only the program sees the server go.
    void kill();

    std::string log() const;

private:
    void start_window_manager(WindowManager which);

    std::string dir_;
    std::string window_manager_name_;
    std::string name_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> window_manager_;
    Display *display_ = nullptr;
};

// A window of the program with process id `pid` that is mapped and
// viewable, as it stands now, or None.
Window viewable_window(Display *display, pid_t pid);

// Waits for a window of the program with process id `pid` that is mapped and viewable.
testing::AssertionResult find_window(Display *display, pid_t pid, Window &found,
                                     Duration timeout = kDeadline);

// Maps a plain black top-level window of the test's own, 100 x 100 at the
// top left unless told otherwise, and waits until it is viewable, so that
// the focus can move to it or it can cover another window.
testing::AssertionResult map_other_window(Display *display, Window &window, int x = 0, int y = 0,
                                          int width = 100, int height = 100);

// Gives the keyboard focus to `window`.
void focus(Display *display, Window window);

// Sends a key press or release through XTest and waits until the server has
// processed it.
void send_key(Display *display, unsigned long keysym, bool press);
// A press followed by a release.
void tap_key(Display *display, unsigned long keysym);

struct KeyEvent {
    unsigned long keysym;
    bool press;
    // How long the server waits before it takes the event, as quick typing
    // would: the library reads a release followed at once by a press as a
    // key repeating, and drops the release.
    unsigned long delay_ms = 3;
};

// Sends the events through XTest at once, with one sync after the last.
void send_key_burst(Display *display, const std::vector<KeyEvent> &events);

// Asks the window to close, as its close button would (WM_DELETE_WINDOW).
void request_close(Display *display, Window window);

// The window's size, without any frame.
void window_size(Display *display, Window window, int &width, int &height);

// The window's pixels as they stand on the screen.
Image capture(Display *display, Window window);
// The pixels of the window's area whose top left corner is (left, top).
Image capture(Display *display, Window window, int left, int top, int width, int height);

// Captures the window until it shows `expected` or the time runs out; on a
// failure, reports the first wrong pixel of the last capture and saves it.
testing::AssertionResult wait_for_frame(Display *display, Window window, const Image &expected,
                                        const std::string &name, Duration timeout = kDeadline);

// The same for a window whose size is not known beforehand: `expected`
// makes the frame for the size the window has at each capture.
testing::AssertionResult wait_for_frame(Display *display, Window window,
                                        const std::function<Image(int width, int height)> &expected,
                                        const std::string &name, Duration timeout = kDeadline);

} // namespace lumora::test
