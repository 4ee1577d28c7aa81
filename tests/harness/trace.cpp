/*
 * Follows a growing trace file and turns its lines into calls. TraceFile::read() goes on from
 * where the last read stopped, appends each finished line to calls_ and keeps an unfinished one in
 * pending_; wait_for() calls it on every probe.
 */
#include "trace.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace lumora::test {

std::string Call::text() const
{
    return details.empty() ? name : name + " " + details;
}

const Trace &TraceFile::read()
{
    std::ifstream in(path_, std::ios::binary);
    // A file that does not exist yet is no error: the calls known so far are returned, and a later
    // read tries again.
    if (!in) {
        return calls_;
    }
    in.seekg(offset_);
    std::ostringstream added;
    added << in.rdbuf();
    std::string text = added.str();
    // The offset counts the bytes of an unfinished line too, as pending_ now holds them. After "1
    // 2 a\n3 4" there is one call, the offset is 9 and pending_ is "3 4".
    offset_ += static_cast<long long>(text.size());
    pending_ += text;
    size_t at = 0;
    for (size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1) {
        std::istringstream line(pending_.substr(at, end - at));
        Call call;
        line >> call.start >> call.end >> call.name;
        // A line with nothing after the name leaves the details empty.
        std::getline(line >> std::ws, call.details);
        calls_.push_back(call);
    }
    pending_.erase(0, at);
    return calls_;
}

testing::AssertionResult TraceFile::wait_for(const std::string &what,
                                             const std::function<bool(const Trace &)> &done,
                                             Duration timeout)
{
    return wait_until(
        what,
        [&](std::string &last) {
            const Trace &trace = read();
            last = describe(trace, 8);
            return done(trace);
        },
        timeout);
}

std::vector<std::string> texts(const Trace &trace)
{
    std::vector<std::string> out;
    for (const Call &call : trace) {
        out.push_back(call.text());
    }
    return out;
}

int count(const Trace &trace, const std::string &name)
{
    return static_cast<int>(std::count_if(trace.begin(), trace.end(),
                                          [&](const Call &call) { return call.name == name; }));
}

std::string describe(const Trace &trace, size_t last_lines)
{
    std::ostringstream out;
    size_t from = trace.size() > last_lines ? trace.size() - last_lines : 0;
    out << trace.size() << " calls";
    if (from > 0) {
        out << ", the last " << last_lines;
    }
    out << ":";
    for (size_t i = from; i < trace.size(); ++i) {
        out << "\n  " << trace[i].text();
    }
    return out.str();
}

} // namespace lumora::test
