/*
 * Runs a private Xvfb, with a window manager if asked, and drives it through Xlib: it finds and
 * focuses windows, sends keys and close requests, and captures frames. The XServer constructor
 * starts Xvfb, learns its display number through a pipe and connects; only then can it start the
 * window manager, whose readiness is read over that connection. The free functions work on such a
 * connection, and the waiting ones repeat their look through wait_until. The logs live in dir_,
 * which the destructor removes last.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace lumora::test {

namespace {

// A lost connection to the test's own server fails the test: Xlib would
// otherwise end the whole test process from inside any X call.
int on_io_error(Display * /*display*/)
{
    throw std::runtime_error("the test lost its connection to the X server");
}

// Windows come and go while the tests look at them, so a request about a
// window that has just gone is not an error of the test.
int on_error(Display * /*display*/, XErrorEvent * /*error*/)
{
    // Xlib ignores this value. A failed request shows in its own call's result instead, such as 0
    // from XGetWindowAttributes or a null image from XGetImage.
    return 0;
}

std::string make_dir()
{
    // mkdtemp replaces the X's in place, so afterwards `pattern` holds the name of the new
    // directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-x-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the X server");
    }
    return pattern;
}

// Reads the display number that Xvfb writes to -displayfd once it accepts
// connections.
std::string read_display_number(int fd, const Process &server, Duration timeout)
{
    std::string number;
    const auto start = Clock::now();
    // The number may arrive in pieces, so only the newline marks it as whole: "9" and then "9\n"
    // make 99.
    while (number.empty() || number.back() != '\n') {
        auto left = timeout - std::chrono::duration_cast<Duration>(Clock::now() - start);
        if (left.count() <= 0 || !server.running()) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left and the
        // server are checked again.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[16];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // Zero means end of file: no process holds the write end any more, so no number can
        // follow.
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<size_t>(got));
    }
    if (number.empty() || number.back() != '\n') {
        throw std::runtime_error("Xvfb did not report a display number; it wrote \"" + number +
                                 "\"");
    }
    number.pop_back();
    return number;
}

// A single 32-bit value of a window property of `type`, or `missing`.
unsigned long property_value(Display *display, Window window, Atom property, Atom type,
                             unsigned long missing)
{
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    unsigned long value = missing;
    // The length of 1 asks for one 32-bit unit. If the property has another type, the call still
    // succeeds but returns no items, so the checks below keep `missing`.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        if (actual == type && format == 32 && count == 1) {
            // Xlib hands out format 32 items as longs, even where a long has 64 bits, hence the
            // cast to unsigned long.
            value = *reinterpret_cast<unsigned long *>(data);
        }
        XFree(data);
    }
    return value;
}

// Searches the tree depth first and returns the first viewable window that carries the pid. It has
// to go below the root's children, because window managers often put a program's window inside a
// frame of their own. A window with the right pid that is not viewable is passed over, but its
// children are still searched.
Window search(Display *display, Window window, Atom pid_atom, pid_t pid)
{
    if (property_value(display, window, pid_atom, XA_CARDINAL, 0) == static_cast<unsigned long>(pid)) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            return window;
        }
    }
    Window root = None;
    Window parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    // The window may have gone since its parent listed it; this branch then counts as holding
    // nothing and the search goes on elsewhere.
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
        return None;
    }
    Window found = None;
    // The loop stops at the first hit without returning, so that the list of children is still
    // freed below.
    for (unsigned int i = 0; i < count && found == None; ++i) {
        found = search(display, children[i], pid_atom, pid);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

} // namespace

void PrintTo(WindowManager window_manager, std::ostream *out)
{
    switch (window_manager) {
    case WindowManager::none:
        *out << "no window manager";
        break;
    case WindowManager::openbox:
        *out << "openbox";
        break;
    case WindowManager::i3:
        *out << "i3";
        break;
    }
}

XServer::XServer(ServerOptions options) : dir_(make_dir())
{
    // Both handlers are global to the process, so they serve every Xlib connection the test
    // process makes.
    XSetIOErrorHandler(on_io_error);
    XSetErrorHandler(on_error);

    int ready[2];
    // Close-on-exec keeps both ends out of the children; keep_fds below lifts it for the write
    // end, in Xvfb alone.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe for Xvfb");
    }
    Launch xvfb;
    xvfb.program = "Xvfb";
    // With -displayfd the server picks a free display number itself, so servers can run side by
    // side. -noreset keeps it from resetting when its last client disconnects.
    xvfb.args = {"-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"};
    if (!options.glx) {
        xvfb.args.insert(xvfb.args.end(), {"-extension", "GLX"});
    }
    xvfb.stderr_path = dir_ + "/xvfb.log";
    xvfb.keep_fds = {ready[1]};
    server_ = std::make_unique<Process>(xvfb);
    // Xvfb must hold the only write end: if this copy stayed open, the pipe would give no end of
    // file when Xvfb dies.
    close(ready[1]);
    try {
        name_ = ":" + read_display_number(ready[0], *server_, kDeadline);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the pipe is closed by
        // hand. The server_ member is still destroyed, which ends Xvfb.
        close(ready[0]);
        std::cerr << "Xvfb log:\n" << log() << "\n";
        throw;
    }
    close(ready[0]);

    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot connect to the test's X server " + name_);
    }
    if (options.window_manager != WindowManager::none) {
        start_window_manager(options.window_manager);
    }
}

void XServer::start_window_manager(WindowManager which)
{
    Launch wm;
    if (which == WindowManager::openbox) {
        wm.program = "openbox";
        wm.args = {"--sm-disable"};
    } else {
        // A configuration of the test's own, with its control socket in the
        // server's directory, so that tests side by side stay apart.
        std::string config = dir_ + "/i3.conf";
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before i3 starts and reads it.
        std::ofstream(config) << "# i3 config file (v4)\n"
                                 "font pango:monospace 8\n"
                                 "ipc-socket "
                              << dir_ << "/i3.sock\n"
                                 "# Tile every window: i3 floats fixed-size ones otherwise.\n"
                                 "for_window [class=\".*\"] floating disable\n";
        wm.program = "i3";
        wm.args = {"-c", config};
    }
    window_manager_name_ = wm.program;
    // Only DISPLAY changes; the rest of the environment is the test's own.
    wm.env = {{"DISPLAY", name_}};
    wm.stdout_path = dir_ + "/wm.log";
    wm.stderr_path = dir_ + "/wm.err.log";
    window_manager_ = std::make_unique<Process>(wm);

    // A window manager that runs names a check window on the root window,
    // and that window names itself.
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Window root = DefaultRootWindow(display_);
    testing::AssertionResult managed = wait_until(
        window_manager_name_ + " to manage the screen (_NET_SUPPORTING_WM_CHECK)",
        [&](std::string &last) {
            Window checked = property_value(display_, root, check, XA_WINDOW, None);
            last = checked == None ? "no check window" : "check window " + std::to_string(checked);
            // Asking the named window as well rules out a root property left behind by a window
            // manager that has ended.
            return checked != None && property_value(display_, checked, check, XA_WINDOW, None) == checked;
        });
    if (!managed) {
        throw std::runtime_error(managed.message());
    }
}

XServer::~XServer()
{
    // The connection closes before its server is stopped, as a call on a lost connection would end
    // in on_io_error. After kill() it is already null and is not closed twice.
    if (display_ != nullptr) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    // The window manager goes first, while its server is still there. It is null when none was
    // asked for.
    for (auto *process : {window_manager_.get(), server_.get()}) {
        if (process != nullptr && process->running()) {
            // SIGTERM lets Xvfb remove its socket and lock file, which SIGKILL would not. A
            // process that is still there after five seconds is killed and reaped.
            process->kill(SIGTERM);
            Exit ended;
            if (!process->wait_exit(ended, Duration{5000})) {
                process->kill(SIGKILL);
            }
        }
    }
    // The log must be read before its directory is removed below.
    if (testing::Test::HasFailure()) {
        std::string file = artifact_path("xserver.log");
        std::ofstream(file) << log();
        std::cerr << "X server log kept as " << file << "\n";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void XServer::kill()
{
    // Dropping the test's own connection first means that Xlib never meets the dead server on it.
    // Afterwards display_ is null, so it must not be used for X calls.
    if (display_ != nullptr) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    server_->kill(SIGKILL);
}

std::string XServer::log() const
{
    std::string text = read_file(dir_ + "/xvfb.log");
    if (window_manager_) {
        text += "--- " + window_manager_name_ + " ---\n" + read_file(dir_ + "/wm.log") +
                read_file(dir_ + "/wm.err.log");
    }
    return text;
}

// Looks once, without waiting, and returns None if the process has no viewable window at this
// moment.
Window viewable_window(Display *display, pid_t pid)
{
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    return search(display, DefaultRootWindow(display), pid_atom, pid);
}

testing::AssertionResult find_window(Display *display, pid_t pid, Window &found, Duration timeout)
{
    // After a timeout `found` is None, whatever the caller passed in.
    found = None;
    return wait_until("a viewable window of process " + std::to_string(pid),
                      [&](std::string &last) {
                          found = viewable_window(display, pid);
                          last = found == None ? "none" : "window " + std::to_string(found);
                          return found != None;
                      },
                      timeout);
}

testing::AssertionResult map_other_window(Display *display, Window &window, int x, int y,
                                          int width, int height)
{
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0,
                                 0);
    // Xlib only queues this request; the first XGetWindowAttributes in the probe sends it, because
    // it needs a reply. With a window manager the mapping can take longer still, hence the wait.
    XMapWindow(display, window);
    return wait_until("the test's own window to be viewable", [&](std::string &last) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        last = "map state " + std::to_string(attributes.map_state);
        return attributes.map_state == IsViewable;
    });
}

// The window must be viewable, or the server refuses the request and on_error hides the refusal;
// find_window and map_other_window wait for that state. The XSync makes sure that the server has
// handled the request before a key is sent.
void focus(Display *display, Window window)
{
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

namespace {

// `delay` is the time in milliseconds that the server waits before the event; CurrentTime is 0, so
// the default is no wait. Only the key itself is sent, so a keysym that needs Shift comes without
// it.
void fake_key(Display *display, unsigned long keysym, bool press, unsigned long delay = CurrentTime)
{
    KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0) {
        throw std::runtime_error("the test server has no key for keysym " + std::to_string(keysym));
    }
    XTestFakeKeyEvent(display, code, press ? True : False, delay);
}

} // namespace

void send_key(Display *display, unsigned long keysym, bool press)
{
    fake_key(display, keysym, press);
    XSync(display, False);
}

void send_key_burst(Display *display, const std::vector<KeyEvent> &events)
{
    for (const KeyEvent &event : events) {
        fake_key(display, event.keysym, event.press, event.delay_ms);
    }
    // One sync after the whole burst lets the events follow each other without a round trip in
    // between. The server handles requests in order, so this returns only after the last event and
    // its delay.
    XSync(display, False);
}

void tap_key(Display *display, unsigned long keysym)
{
    send_key(display, keysym, true);
    send_key(display, keysym, false);
}

// Sends the message by which a window manager passes on a click on the close button. It closes
// nothing itself: the program that owns the window decides what to do.
void request_close(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

void window_size(Display *display, Window window, int &width, int &height)
{
    // The attributes start zeroed, so a window that has gone reports 0 x 0.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    width = attributes.width;
    height = attributes.height;
}

namespace {

// Brings one colour channel to the range 0 to 255 whatever its width. For mask 0xf800 and pixel
// 0x8000 the shift is 11 and `bits` is 31; the value 16 becomes 16 * 255 / 31 = 131. An eight-bit
// channel comes out unchanged.
std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    // __builtin_ctzl is undefined for 0, and the division below would be by 0.
    if (mask == 0) {
        return 0;
    }
    int shift = __builtin_ctzl(mask);
    unsigned long bits = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / bits);
}

} // namespace

Image capture(Display *display, Window window)
{
    int width = 0;
    int height = 0;
    // The window can shrink or go between this look and the image request; the request then fails
    // and the result is an empty image.
    window_size(display, window, width, height);
    return capture(display, window, 0, 0, width, height);
}

Image capture(Display *display, Window window, int left, int top, int width, int height)
{
    XImage *shot = XGetImage(display, window, left, top, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // The server refuses an area that is not wholly inside a viewable window. Callers see this as
    // a 0 x 0 image.
    if (shot == nullptr) {
        return Image{};
    }
    Image image(width, height, Rgba{});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(shot, x, y);
            image.at(x, y) = Rgba{channel(pixel, shot->red_mask), channel(pixel, shot->green_mask),
                                  channel(pixel, shot->blue_mask), 255};
        }
    }
    // This frees the pixel data along with the structure; by now `image` holds its own copy.
    XDestroyImage(shot);
    return image;
}

testing::AssertionResult wait_for_frame(Display *display, Window window, const Image &expected,
                                        const std::string &name, Duration timeout)
{
    // The callback ignores the size, so a window of any size other than that of `expected` counts
    // as a different frame.
    return wait_for_frame(
        display, window, [&](int, int) { return expected; }, name, timeout);
}

testing::AssertionResult wait_for_frame(Display *display, Window window,
                                        const std::function<Image(int width, int height)> &expected,
                                        const std::string &name, Duration timeout)
{
    Image last;
    Image wanted;
    testing::AssertionResult shown = wait_until(
        "the window to show " + name,
        [&](std::string &seen) {
            // Each probe asks for the frame that fits the size just captured, so a window that a
            // window manager resizes meanwhile is compared at its present size.
            last = capture(display, window);
            wanted = expected(last.width, last.height);
            // This plain comparison runs on each probe. same_frame, which saves PNG files on a
            // difference, runs only once, after the time is up, on the last pair.
            bool same = last.width == wanted.width && last.height == wanted.height &&
                        last.pixels == wanted.pixels;
            seen = same ? "the expected frame"
                        : "another frame, " + std::to_string(last.width) + " x " +
                              std::to_string(last.height);
            return same;
        },
        timeout);
    if (shown) {
        return shown;
    }
    return testing::AssertionFailure() << shown.message() << "\n"
                                       << same_frame(wanted, last, name).message();
}

} // namespace lumora::test
