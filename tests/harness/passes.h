// Lumora2's loop as its trace shows it: one pass after another, each a poll,
// a draw or a clear, and a flip.
#pragma once

#include "trace.h"

#include <vector>

namespace lumora::test {

struct Pass {
    bool took = false; // an event was taken out of the queue
    int type = 0;
    int keycode = 0;      // for key events
    bool resized = false; // the pass acknowledged a resize and painted white
    bool drew = false;    // the picture at (10, 10); otherwise a clear to white
};

bool is_key_event(int type);

// Splits the calls between set-up and tear-down into passes. A pass is a
// poll, a draw or a clear, and a flip; a pass that takes a resize also
// acknowledges it and clears to white right after the poll. A pass still
// being traced at the end is left out.
testing::AssertionResult split_passes(const Trace &calls, std::vector<Pass> &passes);

// Every pass draws by the key code of the last key event taken, window events
// change nothing, and the loop ends after the first pass that holds Escape;
// with `ended`, the loop has ended.
testing::AssertionResult decided_by_last_key(const std::vector<Pass> &passes, bool ended);

} // namespace lumora::test
