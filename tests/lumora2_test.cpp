// Lumora2: a loop that shows the picture while Space is the last key seen,
// white otherwise, and ends at Escape.

#include "passes.h"
#include "program.h"

#include <allegro5/events.h>
#include <allegro5/keycodes.h>

#include <X11/keysym.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace lumora::test {
namespace {

// The index of the first call from `from` on whose text is `text`, or the
// trace's size when there is none.
size_t index_of(const Trace &calls, size_t from, const std::string &text)
{
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].text() == text) {
            return i;
        }
    }
    return calls.size();
}

class Lumora2 : public ProgramTest {
protected:
    // Starts Lumora2 and, with `space`, makes it show the picture.
    void start(bool space, ServerOptions options = {})
    {
        start_program(lumora2().path, picture_, window_, options);
        if (HasFatalFailure() || !space) {
            return;
        }
        tap_key(display(), XK_space);
        ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_SPACE));
        ASSERT_TRUE(shows_picture("after Space"));
    }

    // Waits until a pass has taken a key event of `type` for `keycode`,
    // then for `passes_after` more passes.
    testing::AssertionResult wait_for_taken(int type, int keycode, size_t passes_after = 3)
    {
        std::string taken = "al_get_next_event = 1 type=" + std::to_string(type) +
                            (is_key_event(type) ? " keycode=" + std::to_string(keycode) : "");
        return trace().wait_for(taken + " and " + std::to_string(passes_after) + " passes after",
                                [&](const Trace &calls) {
                                    size_t at = index_of(calls, seen_, taken);
                                    if (at == calls.size()) {
                                        return false;
                                    }
                                    size_t flips = 0;
                                    for (size_t i = at; i < calls.size(); ++i) {
                                        flips += calls[i].name == "al_flip_display" ? 1U : 0U;
                                    }
                                    if (flips < passes_after + 1) {
                                        return false;
                                    }
                                    seen_ = at + 1;
                                    return true;
                                });
    }

    // The window shows the picture at (10, 10) on white, or only white, at
    // whatever size it has.
    testing::AssertionResult shows_picture(const std::string &when)
    {
        return wait_for_frame(
            display(), window_,
            [&](int width, int height) { return expected_frame(width, height, picture_, 10, 10); },
            "the picture " + when);
    }

    testing::AssertionResult shows_white(const std::string &when)
    {
        return wait_for_frame(
            display(), window_, [](int width, int height) { return Image(width, height, kWhite); },
            "white " + when);
    }

    // Ends the run with Escape and checks the whole loop as the trace shows it.
    void end_with_escape()
    {
        tap_key(display(), XK_Escape);
        expect_exit(0, "");
        expect_whole_loop();
    }

    void expect_whole_loop()
    {
        const Trace &calls = trace().read();
        std::vector<Pass> passes;
        ASSERT_TRUE(split_passes(calls, passes));
        ASSERT_FALSE(passes.empty());
        EXPECT_TRUE(decided_by_last_key(passes, true));
        // The last frame flipped is white.
        EXPECT_FALSE(passes.back().drew);
        // Nothing in the run waits for an event or for time.
        for (const char *name : {"al_wait_for_event", "al_wait_for_event_timed",
                                 "al_wait_for_event_until", "al_rest", "al_wait_for_vsync",
                                 "al_create_timer"}) {
            EXPECT_EQ(count(calls, name), 0) << name;
        }
        auto destroyed = std::find_if(calls.begin(), calls.end(),
                                      [](const Call &c) { return c.name == "al_destroy_bitmap"; });
        EXPECT_EQ(texts(Trace(destroyed, calls.end())),
                  (std::vector<std::string>{"al_destroy_bitmap ok", "al_uninstall_keyboard",
                                            "al_uninstall_system"}));
    }

    Image picture_ = corner_picture(40, 30);
    Window window_ = None;
    size_t seen_ = 0;
};

TEST_F(Lumora2, ClearsAndFlipsWhiteBeforeAnyEvent)
{
    put_picture(picture_);
    start_server();
    launch(lumora2().path);
    // No focus and no key: nothing reaches the queue.
    ASSERT_TRUE(find_window(display(), process().pid(), window_));
    ASSERT_TRUE(wait_for_call("al_flip_display", 20));
    std::vector<Pass> passes;
    ASSERT_TRUE(split_passes(trace().read(), passes));
    ASSERT_GE(passes.size(), 10U);
    for (size_t i = 0; i < passes.size(); ++i) {
        EXPECT_FALSE(passes[i].took) << "pass " << i;
        EXPECT_FALSE(passes[i].drew) << "pass " << i;
    }
    EXPECT_TRUE(shows_white("before any key"));
    EXPECT_TRUE(process().running());
    focus(display(), window_);
    end_with_escape();
}

class Lumora2Keys : public Lumora2, public testing::WithParamInterface<WindowManager> {};

// Alone on the server, or tiled by i3, which resizes the window first.
TEST_P(Lumora2Keys, SpaceShowsOtherKeysClear)
{
    ServerOptions server;
    server.window_manager = GetParam();
    start(false, server);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(shows_white("at the start"));

    send_key(display(), XK_space, true);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_SPACE));
    EXPECT_TRUE(shows_picture("after Space is pressed"));
    // Held down for a while: passes that find no new event draw it again.
    ASSERT_TRUE(trace().wait_for("50 more passes", [&, flips = -1](const Trace &calls) mutable {
        int now = count(calls, "al_flip_display");
        flips = flips < 0 ? now : flips;
        return now >= flips + 50;
    }));
    EXPECT_TRUE(shows_picture("while Space is held"));

    send_key(display(), XK_space, false);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_SPACE));
    EXPECT_TRUE(shows_picture("after Space is released"));

    send_key(display(), XK_b, true);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_B));
    EXPECT_TRUE(shows_white("after another key is pressed"));
    send_key(display(), XK_b, false);

    tap_key(display(), XK_space);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_SPACE));
    EXPECT_TRUE(shows_picture("after Space again"));

    end_with_escape();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, Lumora2Keys,
                         testing::Values(WindowManager::none, WindowManager::i3),
                         [](const auto &p) {
                             return p.param == WindowManager::i3 ? std::string("tiled_by_i3")
                                                                 : std::string("alone");
                         });

TEST_F(Lumora2, EscapeEndsWithZeroAfterAWhiteFrame)
{
    start(true);
    if (HasFatalFailure()) {
        return;
    }
    send_key(display(), XK_Escape, true);
    expect_exit(0, "");
    send_key(display(), XK_Escape, false);

    const Trace &calls = trace().read();
    std::vector<Pass> passes;
    ASSERT_TRUE(split_passes(calls, passes));
    ASSERT_FALSE(passes.empty());
    const Pass &last = passes.back();
    EXPECT_TRUE(last.took && last.type == ALLEGRO_EVENT_KEY_DOWN &&
                last.keycode == ALLEGRO_KEY_ESCAPE)
        << "the last pass took type " << last.type << " key code " << last.keycode;
    EXPECT_FALSE(last.drew);
    expect_whole_loop();
}

TEST_F(Lumora2, CloseRequestChangesNothing)
{
    start(true);
    if (HasFatalFailure()) {
        return;
    }

    request_close(display(), window_);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_DISPLAY_CLOSE, 0, 20));
    EXPECT_TRUE(process().running());
    EXPECT_TRUE(shows_picture("after the close request"));

    end_with_escape();
}

TEST_F(Lumora2, FocusSwitchesUnderWindowManagerKeepThePicture)
{
    ServerOptions with_openbox;
    with_openbox.window_manager = WindowManager::openbox;
    start(true, with_openbox);
    if (HasFatalFailure()) {
        return;
    }

    Window other = None;
    ASSERT_TRUE(map_other_window(display(), other));
    focus(display(), other);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT, 0));
    focus(display(), window_);
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_DISPLAY_SWITCH_IN, 0));
    EXPECT_TRUE(shows_picture("after the focus came back"));

    end_with_escape();
    XDestroyWindow(display(), other);
}

// One key event sent, and what the window shows once the loop has taken it.
struct KeyStep {
    std::string what;
    unsigned long keysym;
    bool press;
    int keycode;
    bool picture;
};

struct Overlap {
    std::string name;
    std::vector<KeyStep> steps;
};

void PrintTo(const Overlap &overlap, std::ostream *out)
{
    *out << overlap.name;
}

class Lumora2Overlaps : public Lumora2, public testing::WithParamInterface<Overlap> {};

// With two keys down at once, a release carries another key code than the
// press before it: the last key event taken decides, whatever its kind.
TEST_P(Lumora2Overlaps, LastKeyEventTakenDecides)
{
    start(false);
    if (HasFatalFailure()) {
        return;
    }
    // A key held past the server's repeat delay would send events of its
    // own between the steps.
    XAutoRepeatOff(display());
    XSync(display(), False);
    for (const KeyStep &step : GetParam().steps) {
        send_key(display(), step.keysym, step.press);
        ASSERT_TRUE(wait_for_taken(step.press ? ALLEGRO_EVENT_KEY_DOWN : ALLEGRO_EVENT_KEY_UP,
                                   step.keycode));
        EXPECT_TRUE(step.picture ? shows_picture("after " + step.what)
                                 : shows_white("after " + step.what));
    }
    // Each pass drew by the last key event taken before it.
    end_with_escape();
}

INSTANTIATE_TEST_SUITE_P(
    TwoKeysDown, Lumora2Overlaps,
    testing::Values(
        Overlap{"space_first",
                {{"Space down", XK_space, true, ALLEGRO_KEY_SPACE, true},
                 {"A down while Space is held", XK_a, true, ALLEGRO_KEY_A, false},
                 {"Space up while A is held", XK_space, false, ALLEGRO_KEY_SPACE, true},
                 {"A up", XK_a, false, ALLEGRO_KEY_A, false}}},
        Overlap{"a_first",
                {{"A down", XK_a, true, ALLEGRO_KEY_A, false},
                 {"Space down while A is held", XK_space, true, ALLEGRO_KEY_SPACE, true},
                 {"A up while Space is held", XK_a, false, ALLEGRO_KEY_A, false},
                 {"Space up", XK_space, false, ALLEGRO_KEY_SPACE, true}}}),
    [](const auto &p) { return p.param.name; });

// Key events that queue up are taken one per pass, in order, and each
// decides the frame of the pass that takes it.
TEST_F(Lumora2, QueuedKeysDecideOneFrameEachInOrder)
{
    start(false);
    if (HasFatalFailure()) {
        return;
    }
    // No key comes twice in a row: the library reads a release and a press
    // of the same key that arrive together as the key repeating.
    const std::vector<std::pair<unsigned long, int>> keys = {
        {XK_space, ALLEGRO_KEY_SPACE}, {XK_c, ALLEGRO_KEY_C},         {XK_space, ALLEGRO_KEY_SPACE},
        {XK_Left, ALLEGRO_KEY_LEFT},   {XK_space, ALLEGRO_KEY_SPACE}, {XK_1, ALLEGRO_KEY_1},
        {XK_Return, ALLEGRO_KEY_ENTER}, {XK_space, ALLEGRO_KEY_SPACE},
    };
    std::vector<KeyEvent> burst;
    for (const auto &[keysym, keycode] : keys) {
        (void)keycode;
        burst.push_back({keysym, true});
        burst.push_back({keysym, false});
    }
    // While the program is stopped, the events pile up; once it goes on,
    // its queue holds several of them at a time.
    ASSERT_TRUE(process().pause());
    send_key_burst(display(), burst);
    process().resume();
    ASSERT_TRUE(wait_for_taken(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_SPACE, 3));
    end_with_escape();

    std::vector<Pass> passes;
    ASSERT_TRUE(split_passes(trace().read(), passes));
    // The key events taken, in order: each press gives a key-down, any
    // character events, and each release a key-up.
    std::vector<std::pair<int, int>> taken;
    for (const Pass &pass : passes) {
        if (pass.took && pass.type != ALLEGRO_EVENT_KEY_CHAR && is_key_event(pass.type)) {
            taken.emplace_back(pass.type, pass.keycode);
        }
    }
    std::vector<std::pair<int, int>> sent;
    for (const auto &[keysym, keycode] : keys) {
        (void)keysym;
        sent.emplace_back(ALLEGRO_EVENT_KEY_DOWN, keycode);
        sent.emplace_back(ALLEGRO_EVENT_KEY_UP, keycode);
    }
    sent.emplace_back(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(taken, sent);

    // How many passes in a row took an event: more than one shows events
    // that waited in the queue. Reported, not asserted: it depends on how
    // the library's event thread and the loop are scheduled.
    size_t run = 0;
    size_t longest = 0;
    for (const Pass &pass : passes) {
        run = pass.took ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    RecordProperty("longest_run_of_passes_taking_an_event", static_cast<int>(longest));
    std::cout << "longest run of passes taking an event: " << longest << "\n";
}

// The resident set of process `pid` in KiB, from /proc.
long resident_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A long run under a flood of keys: every event is taken, one per pass, and
// the memory stays flat.
class Lumora2Soak : public Lumora2 {};

TEST_F(Lumora2Soak, FloodOfKeysIsTakenInFullWithFlatMemory)
{
    start(false);
    if (HasFatalFailure()) {
        return;
    }
    // Keys go down four at a time and come up in the same order: 20,000
    // presses and releases in all, Space in every group. Only a release
    // followed by a press needs a pause before the press.
    const std::vector<std::vector<std::pair<unsigned long, int>>> groups = {
        {{XK_space, ALLEGRO_KEY_SPACE}, {XK_b, ALLEGRO_KEY_B}, {XK_Right, ALLEGRO_KEY_RIGHT}, {XK_7, ALLEGRO_KEY_7}},
        {{XK_Tab, ALLEGRO_KEY_TAB}, {XK_m, ALLEGRO_KEY_M}, {XK_space, ALLEGRO_KEY_SPACE}, {XK_Up, ALLEGRO_KEY_UP}},
        {{XK_z, ALLEGRO_KEY_Z}, {XK_space, ALLEGRO_KEY_SPACE}, {XK_q, ALLEGRO_KEY_Q}, {XK_2, ALLEGRO_KEY_2}},
    };
    const int batches = 250;
    const int groups_per_batch = 10;
    std::vector<std::pair<int, int>> sent;
    size_t taken = 0;
    size_t scanned = 0;
    long warm = 0;
    long peak = 0;
    size_t group_index = 0;
    const auto began = Clock::now();
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<KeyEvent> burst;
        for (int g = 0; g < groups_per_batch; ++g, ++group_index) {
            const auto &group = groups[group_index % groups.size()];
            for (bool press : {true, false}) {
                for (const auto &[keysym, keycode] : group) {
                    bool after_release = press && !burst.empty();
                    burst.push_back({keysym, press, after_release && &keysym == &group[0].first ? 4UL : 1UL});
                    sent.emplace_back(press ? ALLEGRO_EVENT_KEY_DOWN : ALLEGRO_EVENT_KEY_UP, keycode);
                }
            }
        }
        send_key_burst(display(), burst);
        // The next burst goes out once this one has been taken, so the
        // queue never holds more than one burst.
        ASSERT_TRUE(trace().wait_for(
            "the program to take " + std::to_string(sent.size()) + " key presses and releases",
            [&](const Trace &calls) {
                for (; scanned < calls.size(); ++scanned) {
                    const std::string &d = calls[scanned].details;
                    if (calls[scanned].name == "al_get_next_event" &&
                        (d.rfind("= 1 type=10 ", 0) == 0 || d.rfind("= 1 type=12 ", 0) == 0)) {
                        ++taken;
                    }
                }
                return taken >= sent.size();
            }));
        long now = resident_kib(process().pid());
        peak = std::max(peak, now);
        if (batch == batches / 10) {
            warm = now;
        }
    }
    long end = resident_kib(process().pid());
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    end_with_escape();

    std::vector<Pass> passes;
    ASSERT_TRUE(split_passes(trace().read(), passes));
    std::vector<std::pair<int, int>> taken_keys;
    for (const Pass &pass : passes) {
        if (pass.took && (pass.type == ALLEGRO_EVENT_KEY_DOWN || pass.type == ALLEGRO_EVENT_KEY_UP)) {
            taken_keys.emplace_back(pass.type, pass.keycode);
        }
    }
    sent.emplace_back(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE);
    EXPECT_TRUE(taken_keys == sent) << "took " << taken_keys.size() << " key presses and releases of "
                                    << sent.size() << " sent";

    std::cout << sent.size() << " key events in " << seconds << " s, " << passes.size()
              << " passes; resident set after warm-up " << warm << " KiB, at the end " << end
              << " KiB, peak " << peak << " KiB\n";
    RecordProperty("resident_growth_kib", static_cast<int>(end - warm));
    if (sanitized_build()) {
        // AddressSanitizer keeps freed blocks in quarantine, so the resident
        // set grows by design; its leak check at exit stands in for this one.
        return;
    }
    EXPECT_LE(end - warm, 1024) << "the resident set grew from " << warm << " KiB to " << end
                                << " KiB after warm-up";
}

} // namespace
} // namespace lumora::test
