// Child processes: the programs under test and the servers they talk to.
#pragma once

#include "wait.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora::test {

struct Launch {
    std::string program;
    std::vector<std::string> args;
    // The working directory; empty keeps the test's own.
    std::string cwd;
    // Changes to the test's environment: a value sets a variable, nullopt
    // removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Where standard output and standard error go; empty discards them.
    std::string stdout_path;
    std::string stderr_path;
    // Extra descriptors kept open in the child, at the same numbers.
    std::vector<int> keep_fds;
};

struct Exit {
    bool exited = false; // false: ended by a signal
    int status = -1;
    int signal = 0;
    long max_rss_kib = 0; // the largest resident set the process had
};

std::ostream &operator<<(std::ostream &out, const Exit &exit);

class Process {
public:
    explicit Process(const Launch &launch);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // When the process was started: just before the fork.
    Clock::time_point started() const { return started_; }

    // Waits for the process to end and reaps it.
    testing::AssertionResult wait_exit(Exit &exit, Duration timeout = kDeadline);

    // True while the process has not ended; does not reap it.
    bool running() const;

    // A descriptor that becomes readable when the process ends, for a poll
    // that waits on other things too.
    int exit_descriptor() const { return pidfd_; }

    // Sends `signal`, then, for SIGKILL, reaps the process.
    void kill(int signal);

    // Stops the process, and waits until it is stopped; resume() lets it go
    // on. Input sent in between waits for it, as for a busy program.
    testing::AssertionResult pause();
    void resume();


private:
    pid_t pid_ = -1;
    Clock::time_point started_;
    int pidfd_ = -1;
    std::optional<Exit> exit_;
};

std::string read_file(const std::string &path);

} // namespace lumora::test
