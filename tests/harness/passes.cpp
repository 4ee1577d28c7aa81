/*
 * Turns a flat list of traced calls into loop passes, then checks those passes against the last
 * key held. split_passes walks the calls once from the bitmap load to its destruction, taking
 * three calls per pass, or five when the poll took a resize, and fails at the first call that does
 * not fit. decided_by_last_key sees only the resulting passes, so it needs a successful split
 * first. Both use is_key_event, so they agree on which events carry a key code.
 */
#include "passes.h"

#include <allegro5/events.h>
#include <allegro5/keycodes.h>

#include <algorithm>
#include <sstream>

namespace lumora::test {

bool is_key_event(int type)
{
    return type == ALLEGRO_EVENT_KEY_DOWN || type == ALLEGRO_EVENT_KEY_CHAR ||
           type == ALLEGRO_EVENT_KEY_UP;
}

testing::AssertionResult split_passes(const Trace &calls, std::vector<Pass> &passes)
{
    auto loaded = std::find_if(calls.begin(), calls.end(),
                               [](const Call &c) { return c.name == "al_load_bitmap"; });
    if (loaded == calls.end()) {
        return testing::AssertionFailure() << "no al_load_bitmap in " << describe(calls);
    }
    passes.clear();
    for (auto at = loaded + 1; at != calls.end() && at->name != "al_destroy_bitmap";) {
        if (at->name != "al_get_next_event") {
            return testing::AssertionFailure()
                   << "pass " << passes.size() << " starts with " << at->text();
        }
        Pass pass;
        // Details such as "= 1 type=10 keycode=75" give took true, type 10 and key code 75. The
        // key code is parsed only for key events.
        std::istringstream polled(at->details);
        std::string equals;
        std::string type;
        std::string keycode;
        polled >> equals >> pass.took >> type >> keycode;
        if (pass.took) {
            pass.type = std::stoi(type.substr(type.find('=') + 1));
            if (is_key_event(pass.type)) {
                pass.keycode = std::stoi(keycode.substr(keycode.find('=') + 1));
            }
        }
        pass.resized = pass.took && pass.type == ALLEGRO_EVENT_DISPLAY_RESIZE;
        // Checking the length first keeps every look ahead, up to `drawn + 1`, inside the calls. A
        // resize poll with four calls left ends the loop, since 4 < 5.
        const long length = pass.resized ? 5 : 3;
        if (calls.end() - at < length) {
            break;
        }
        auto drawn = at + 1;
        if (pass.resized) {
            if ((at + 1)->name != "al_acknowledge_resize" ||
                (at + 2)->text() != "al_clear_to_color 1 1 1 1") {
                return testing::AssertionFailure()
                       << "pass " << passes.size() << " took a resize, then " << (at + 1)->text()
                       << " and " << (at + 2)->text();
            }
            drawn = at + 3;
        }
        if (drawn->text() == "al_draw_bitmap ok 10 10 0") {
            pass.drew = true;
        } else if (drawn->text() != "al_clear_to_color 1 1 1 1") {
            return testing::AssertionFailure()
                   << "pass " << passes.size() << " draws with " << drawn->text();
        }
        if ((drawn + 1)->name != "al_flip_display") {
            return testing::AssertionFailure()
                   << "pass " << passes.size() << " ends with " << (drawn + 1)->text();
        }
        passes.push_back(pass);
        at += length;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult decided_by_last_key(const std::vector<Pass> &passes, bool ended)
{
    // Until the first key event this stays 0, so those passes must clear. A key-up counts as much
    // as a key-down: releasing Space leaves Space held.
    int held = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
        const Pass &pass = passes[i];
        if (pass.took && is_key_event(pass.type)) {
            held = pass.keycode;
        }
        if (pass.drew != (held == ALLEGRO_KEY_SPACE)) {
            return testing::AssertionFailure()
                   << "pass " << i << " (took "
                   << (pass.took ? "type " + std::to_string(pass.type) : "nothing")
                   << ", held key code " << held << ") "
                   << (pass.drew ? "drew the picture" : "cleared");
        }
        // The pass that takes Escape must be the last: with four passes, Escape taken in pass 2
        // gives 3 != 4 and fails.
        if (held == ALLEGRO_KEY_ESCAPE && i + 1 != passes.size()) {
            return testing::AssertionFailure() << "the loop went on after Escape in pass " << i;
        }
    }
    // With no passes at all, held is still 0, so an ended loop fails here.
    if (ended && held != ALLEGRO_KEY_ESCAPE) {
        return testing::AssertionFailure() << "the loop ended with key code " << held << " held";
    }
    return testing::AssertionSuccess();
}

} // namespace lumora::test
