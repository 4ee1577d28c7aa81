// Lumora1: one frame, then a wait that the first key or window event ends.

#include "program.h"

#include <allegro5/keycodes.h>

#include <X11/keysym.h>

#include <algorithm>

namespace lumora::test {
namespace {

class Lumora1 : public ProgramTest {
protected:
    void start(ServerOptions options = {})
    {
        start_program(lumora1().path, picture_, window_, options);
    }

    // The calls between set-up and tear-down: one draw at (10, 10) and one
    // flip, then waits. A wait that took a focus switch is followed by
    // nothing; one that took an expose, by a whole frame painted again; one
    // that took a resize, by its acknowledgement and a whole frame. The last
    // wait took `ending`. `repaints` counts the frames painted again.
    testing::AssertionResult one_frame_then_waits(const std::string &ending, int *repaints = nullptr)
    {
        const Trace &calls = trace().read();
        auto loaded = std::find_if(calls.begin(), calls.end(),
                                   [](const Call &c) { return c.name == "al_load_bitmap"; });
        auto destroyed = std::find_if(calls.begin(), calls.end(),
                                      [](const Call &c) { return c.name == "al_destroy_bitmap"; });
        if (loaded == calls.end() || destroyed == calls.end()) {
            return testing::AssertionFailure() << "no whole run in " << describe(calls);
        }
        std::vector<std::string> logic = texts(Trace(loaded + 1, destroyed));
        const std::vector<std::string> frame = {"al_clear_to_color 1 1 1 1",
                                                "al_draw_bitmap ok 10 10 0", "al_flip_display"};
        auto fails = [&](size_t at, const std::string &what) {
            return testing::AssertionFailure()
                   << "call " << at << " of the display logic: " << what << " in "
                   << describe(Trace(loaded + 1, destroyed), 60);
        };
        auto follows = [&](size_t at, const std::vector<std::string> &expected) {
            return at + expected.size() <= logic.size() &&
                   std::equal(expected.begin(), expected.end(), logic.begin() + static_cast<long>(at));
        };
        if (!follows(0, {"al_draw_bitmap ok 10 10 0", "al_flip_display"})) {
            return fails(0, "not the first frame");
        }
        int painted = 0;
        size_t at = 2;
        for (; at + 1 < logic.size(); ++at) {
            const std::string &wait = logic[at];
            if (wait == "al_wait_for_event type=45" || wait == "al_wait_for_event type=46") {
                continue;
            }
            if (wait.rfind("al_wait_for_event type=41 ", 0) == 0) {
                if (at + 1 >= logic.size() || logic[at + 1].rfind("al_acknowledge_resize display = 1 ", 0) != 0) {
                    return fails(at, "a resize that was not acknowledged");
                }
                ++at;
            } else if (wait.rfind("al_wait_for_event type=40 ", 0) != 0) {
                return fails(at, "the wait went on after " + wait);
            }
            if (!follows(at + 1, frame)) {
                return fails(at, "no whole frame painted after " + wait);
            }
            at += frame.size();
            ++painted;
        }
        if (at + 1 != logic.size() || logic[at] != "al_wait_for_event " + ending) {
            return fails(at, "the run did not end at " + ending);
        }
        if (repaints != nullptr) {
            *repaints = painted;
        }
        return testing::AssertionSuccess();
    }

    Image frame(int width, int height) const
    {
        return expected_frame(width, height, picture_, 10, 10);
    }

    Image picture_ = corner_picture(40, 30);
    Window window_ = None;
};

struct EndingKey {
    std::string name;
    unsigned long keysym;
    int keycode;
};

void PrintTo(const EndingKey &key, std::ostream *out)
{
    *out << key.name;
}

class Lumora1Keys : public Lumora1,
                    public testing::WithParamInterface<std::tuple<EndingKey, WindowManager>> {};

// Alone on the server, or tiled by i3, which resizes the window first.
TEST_P(Lumora1Keys, FirstKeyPressEndsTheRunWithZero)
{
    const auto &[key, window_manager] = GetParam();
    ServerOptions server;
    server.window_manager = window_manager;
    start(server);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(wait_for_frame(display(), window_,
                               [&](int width, int height) { return frame(width, height); },
                               "the picture at (10, 10)"));
    send_key(display(), key.keysym, true);
    expect_exit(0, "");
    send_key(display(), key.keysym, false);
    EXPECT_TRUE(one_frame_then_waits("type=10 keycode=" + std::to_string(key.keycode)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Lumora1Keys,
    testing::Combine(testing::Values(EndingKey{"a", XK_a, ALLEGRO_KEY_A},
                                     EndingKey{"space", XK_space, ALLEGRO_KEY_SPACE},
                                     EndingKey{"escape", XK_Escape, ALLEGRO_KEY_ESCAPE},
                                     EndingKey{"return", XK_Return, ALLEGRO_KEY_ENTER},
                                     EndingKey{"left_shift", XK_Shift_L, ALLEGRO_KEY_LSHIFT}),
                     testing::Values(WindowManager::none, WindowManager::i3)),
    [](const auto &p) {
        return std::get<0>(p.param).name +
               (std::get<1>(p.param) == WindowManager::i3 ? "_tiled_by_i3" : "");
    });

TEST_F(Lumora1, CloseRequestEndsTheRunWithZero)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    request_close(display(), window_);
    expect_exit(0, "");
    EXPECT_TRUE(one_frame_then_waits("type=42"));
}

// A window manager moves the focus on its own; the picture stays up, with
// no redraw for a focus switch, until the user presses a key.
TEST_F(Lumora1, StaysUpThroughFocusSwitchesUnderWindowManager)
{
    ServerOptions with_openbox;
    with_openbox.window_manager = WindowManager::openbox;
    start(with_openbox);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(wait_for_frame(display(), window_, expected_frame(640, 480, picture_, 10, 10),
                               "the picture at (10, 10)"));

    Window other = None;
    ASSERT_TRUE(map_other_window(display(), other));
    focus(display(), other);
    ASSERT_TRUE(trace().wait_for("the wait to take the focus leaving (type 46)", [](const Trace &t) {
        return std::any_of(t.begin(), t.end(),
                           [](const Call &c) { return c.text() == "al_wait_for_event type=46"; });
    }));
    focus(display(), window_);
    ASSERT_TRUE(trace().wait_for("the wait to take the focus coming back (type 45)", [](const Trace &t) {
        auto out = std::find_if(t.begin(), t.end(), [](const Call &c) {
            return c.text() == "al_wait_for_event type=46";
        });
        return std::any_of(out, t.end(),
                           [](const Call &c) { return c.text() == "al_wait_for_event type=45"; });
    }));
    EXPECT_TRUE(process().running());
    EXPECT_TRUE(wait_for_frame(display(), window_, expected_frame(640, 480, picture_, 10, 10),
                               "the picture after the focus came back"));

    tap_key(display(), XK_a);
    expect_exit(0, "");
    EXPECT_TRUE(one_frame_then_waits("type=10 keycode=" + std::to_string(ALLEGRO_KEY_A)));
    XDestroyWindow(display(), other);
}

// Without a compositor, the X server keeps nothing of a covered window: what
// another window covered is painted again once it is uncovered.
TEST_F(Lumora1, CoveredPartIsPaintedAgainWhenUncovered)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(wait_for_frame(display(), window_, frame(640, 480), "the first frame"));

    // A black window over the top-left part of the window, the picture
    // included.
    int left = 0;
    int top = 0;
    Window child = None;
    XTranslateCoordinates(display(), window_, DefaultRootWindow(display()), 0, 0, &left, &top,
                          &child);
    Window cover = None;
    ASSERT_TRUE(map_other_window(display(), cover, left, top, 300, 200));
    ASSERT_TRUE(wait_until("the cover to show over the window", [&](std::string &last) {
        Image shot = capture(display(), window_, 0, 0, 1, 1);
        last = "(0, 0) is " + (shot.pixels.empty() ? std::string("unreadable")
                                                    : testing::PrintToString(shot.pixels[0]));
        return !shot.pixels.empty() && shot.pixels[0] == Rgba{0, 0, 0, 255};
    }));
    XUnmapWindow(display(), cover);
    XSync(display(), False);

    ASSERT_TRUE(trace().wait_for("a frame painted after an expose", [](const Trace &t) {
        auto exposed = std::find_if(t.begin(), t.end(), [](const Call &c) {
            return c.text().rfind("al_wait_for_event type=40 ", 0) == 0;
        });
        return std::any_of(exposed, t.end(), [](const Call &c) { return c.name == "al_flip_display"; });
    }));
    EXPECT_TRUE(wait_for_frame(display(), window_, frame(640, 480), "the frame after the cover went"));
    EXPECT_TRUE(process().running());

    tap_key(display(), XK_a);
    expect_exit(0, "");
    int repaints = 0;
    EXPECT_TRUE(one_frame_then_waits("type=10 keycode=" + std::to_string(ALLEGRO_KEY_A), &repaints));
    EXPECT_GE(repaints, 1);
    XDestroyWindow(display(), cover);
}

// A window manager may show a new window inside a 1 x 1 frame and grow the
// frame only after the program has drawn: the rest of the window is painted
// when it comes into view. Here the test is the window manager.
TEST_F(Lumora1, WindowShownInATinyFrameIsPaintedWhenTheFrameGrows)
{
    put_picture(picture_);
    start_server();
    Display *x = display();
    Window root = DefaultRootWindow(x);
    XSelectInput(x, root, SubstructureRedirectMask | SubstructureNotifyMask);
    Window frame_window = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    XSync(x, False);
    launch(lumora1().path);

    // Map requests put the program's window into the frame; size requests
    // are granted to the window, never to the frame.
    auto serve = [&] {
        while (XPending(x) > 0) {
            XEvent event{};
            XNextEvent(x, &event);
            if (event.type == MapRequest) {
                window_ = event.xmaprequest.window;
                XReparentWindow(x, window_, frame_window, 0, 0);
                XMapWindow(x, window_);
                XMapWindow(x, frame_window);
            } else if (event.type == ConfigureRequest) {
                const XConfigureRequestEvent &request = event.xconfigurerequest;
                XWindowChanges changes{};
                changes.width = request.width;
                changes.height = request.height;
                XConfigureWindow(x, request.window,
                                 static_cast<unsigned>(request.value_mask & (CWWidth | CWHeight)),
                                 &changes);
            }
        }
        XSync(x, False);
    };
    ASSERT_TRUE(trace().wait_for("the first flip, with the window in a 1 x 1 frame",
                                 [&](const Trace &calls) {
                                     serve();
                                     return count(calls, "al_flip_display") >= 1;
                                 }));
    ASSERT_NE(window_, None);

    XResizeWindow(x, frame_window, 640, 480);
    XSync(x, False);
    EXPECT_TRUE(wait_for_frame(x, window_, frame(640, 480), "the whole frame once the frame grew"));
    EXPECT_TRUE(process().running());

    focus(x, window_);
    tap_key(x, XK_a);
    expect_exit(0, "");
    int repaints = 0;
    EXPECT_TRUE(one_frame_then_waits("type=10 keycode=" + std::to_string(ALLEGRO_KEY_A), &repaints));
    EXPECT_GE(repaints, 1);
}

} // namespace
} // namespace lumora::test
