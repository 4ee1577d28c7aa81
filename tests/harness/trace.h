// Reading the call trace that the preloaded trace layer writes.
#pragma once

#include "wait.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::test {

struct Call {
    long long start = 0; // CLOCK_MONOTONIC nanoseconds
    long long end = 0;
    std::string name;    // such as "al_create_display"
    std::string details; // the arguments and result, such as "640 480 = ok"

    // "name details", as the trace line reads without its times.
    std::string text() const;
};

using Trace = std::vector<Call>;

// A trace file that a running program appends to.
class TraceFile {
public:
    explicit TraceFile(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }

    // All whole lines written so far; a line still being written is left
    // for the next read.
    const Trace &read();

    // Reads the trace until `done` holds for it or the time runs out.
    testing::AssertionResult wait_for(const std::string &what,
                                      const std::function<bool(const Trace &)> &done,
                                      Duration timeout = kDeadline);

private:
    std::string path_;
    std::string pending_;
    long long offset_ = 0;
    Trace calls_;
};

// The text of each call, one per element.
std::vector<std::string> texts(const Trace &trace);
int count(const Trace &trace, const std::string &name);

// The calls of the trace as lines, for failure messages.
std::string describe(const Trace &trace, size_t last_lines = 40);

} // namespace lumora::test
