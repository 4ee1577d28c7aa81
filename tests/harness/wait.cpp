/*
 * Probes a condition, with a short sleep in between, until it holds or the time measured on a
 * steady clock has run out.
 */
#include "wait.h"

#include <thread>

namespace lumora::test {

testing::AssertionResult wait_until(const std::string &what,
                                    const std::function<bool(std::string &last)> &seen,
                                    Duration timeout)
{
    const auto start = Clock::now();
    std::string last = "(nothing yet)";
    for (;;) {
        if (seen(last)) {
            return testing::AssertionSuccess();
        }
        // The time is checked only after a failed probe, so even a zero timeout probes once, and a
        // probe that succeeds late still counts.
        if (Clock::now() - start > timeout) {
            return testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << what
                   << "; last seen: " << last;
        }
        // The interval between two probes of a polled condition.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace lumora::test
