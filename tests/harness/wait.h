// Waiting with a deadline on something that can be observed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace lumora::test {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Generous enough for a loaded two-core machine; a wait that reaches it
// means the awaited thing is not going to happen.
inline constexpr Duration kDeadline{20000};

// Probes `seen` until it returns true or `timeout` runs out. The probe
// describes what it saw in `last`, which the failure message reports.
testing::AssertionResult wait_until(const std::string &what,
                                    const std::function<bool(std::string &last)> &seen,
                                    Duration timeout = kDeadline);

} // namespace lumora::test
