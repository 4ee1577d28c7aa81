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

    // The calls between set-up and tear-down: one draw at (10, 10), one flip,
    // then waits, all of them for focus switches but the last, which took
    // `ending`.
    void expect_one_frame_then_waits(const std::string &ending)
    {
        const Trace &calls = trace().read();
        auto loaded = std::find_if(calls.begin(), calls.end(),
                                   [](const Call &c) { return c.name == "al_load_bitmap"; });
        auto destroyed = std::find_if(calls.begin(), calls.end(),
                                      [](const Call &c) { return c.name == "al_destroy_bitmap"; });
        ASSERT_TRUE(loaded != calls.end() && destroyed != calls.end()) << describe(calls);
        std::vector<std::string> logic = texts(Trace(loaded + 1, destroyed));
        ASSERT_GE(logic.size(), 3U) << describe(calls);
        EXPECT_EQ(logic[0], "al_draw_bitmap ok 10 10 0");
        EXPECT_EQ(logic[1], "al_flip_display");
        EXPECT_EQ(logic.back(), "al_wait_for_event " + ending);
        for (size_t i = 2; i + 1 < logic.size(); ++i) {
            EXPECT_TRUE(logic[i] == "al_wait_for_event type=45" ||
                        logic[i] == "al_wait_for_event type=46")
                << "call " << i << " of the display logic: " << logic[i];
        }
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

class Lumora1Keys : public Lumora1, public testing::WithParamInterface<EndingKey> {};

TEST_P(Lumora1Keys, FirstKeyPressEndsTheRunWithZero)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    send_key(display(), GetParam().keysym, true);
    expect_exit(0, "");
    send_key(display(), GetParam().keysym, false);
    expect_one_frame_then_waits("type=10 keycode=" + std::to_string(GetParam().keycode));
}

INSTANTIATE_TEST_SUITE_P(Keys, Lumora1Keys,
                         testing::Values(EndingKey{"a", XK_a, ALLEGRO_KEY_A},
                                         EndingKey{"space", XK_space, ALLEGRO_KEY_SPACE},
                                         EndingKey{"escape", XK_Escape, ALLEGRO_KEY_ESCAPE},
                                         EndingKey{"return", XK_Return, ALLEGRO_KEY_ENTER},
                                         EndingKey{"left_shift", XK_Shift_L, ALLEGRO_KEY_LSHIFT}),
                         [](const auto &p) { return p.param.name; });

TEST_F(Lumora1, CloseRequestEndsTheRunWithZero)
{
    start();
    if (HasFatalFailure()) {
        return;
    }
    request_close(display(), window_);
    expect_exit(0, "");
    expect_one_frame_then_waits("type=42");
}

// A window manager moves the focus on its own; the picture stays up, with
// no redraw, until the user presses a key.
TEST_F(Lumora1, StaysUpThroughFocusSwitchesUnderWindowManager)
{
    ServerOptions with_openbox;
    with_openbox.window_manager = true;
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
    expect_one_frame_then_waits("type=10 keycode=" + std::to_string(ALLEGRO_KEY_A));
    XDestroyWindow(display(), other);
}

} // namespace
} // namespace lumora::test
