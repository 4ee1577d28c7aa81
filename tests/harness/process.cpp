/*
 * Starts a child process with a chosen environment, directory and output files, and follows it
 * through a pidfd. The constructor prepares everything, forks and opens the pidfd; running() and
 * wait_exit() poll that descriptor. wait_exit() reaps the child once and keeps the result in
 * exit_, and from then on running() is false and kill() does nothing. The destructor kills and
 * reaps a child that has not been reaped yet.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace lumora::test {

std::ostream &operator<<(std::ostream &out, const Exit &exit)
{
    if (exit.exited) {
        return out << "exit status " << exit.status;
    }
    return out << "signal " << exit.signal << " (" << strsignal(exit.signal) << ")";
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Process::Process(const Launch &launch)
{
    // Everything the child needs is built before fork, so that the child
    // only calls async-signal-safe functions.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // These changes come after the copy of the inherited variables, so they win. An optional
    // holding "" sets an empty variable; only nullopt removes one.
    for (const auto &[name, value] : launch.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto &[name, value] : vars) {
        env_strings.push_back(name + "=" + value);
    }
    // The pointers lead into the strings' own buffers, so env_strings must be complete by now: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char *> envp;
    for (auto &s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{launch.program};
    arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    for (auto &s : arg_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the new program. The copies that dup2 makes do not
    // inherit the flag, so only the standard streams survive the exec.
    int out = open(launch.stdout_path.empty() ? "/dev/null" : launch.stdout_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(launch.stderr_path.empty() ? "/dev/null" : launch.stderr_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        throw std::runtime_error("cannot open the output files of " + launch.program);
    }

    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid_ == 0) {
        // A process group of its own, so that the test can end it and
        // anything it started.
        setpgid(0, 0);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        // Clearing the close-on-exec flag here affects only the child's descriptor table, so the
        // parent's descriptor keeps its flag.
        for (int fd : launch.keep_fds) {
            fcntl(fd, F_SETFD, 0);
        }
        // Status 126 marks a failed chdir and 127 a failed exec. _exit skips the exit handlers and
        // the buffered output that the child copied from the test process.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
            _exit(126);
        }
        // A bare name is looked up on PATH, as a shell would.
        if (std::strchr(argv[0], '/') != nullptr) {
            // The directory has already changed, so a relative path with a slash is resolved
            // against launch.cwd.
            execve(argv[0], argv.data(), envp.data());
        } else {
            execvpe(argv[0], argv.data(), envp.data());
        }
        _exit(127);
    }
    close(out);
    close(err);
    // The child cannot have been reaped yet, so its pid still names it even if it has already
    // ended.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        throw std::runtime_error(std::string("pidfd_open: ") + strerror(errno));
    }
}

Process::~Process()
{
    // This kill also reaps, and its wait polls pidfd_, so the descriptor must stay open until
    // afterwards.
    if (!exit_) {
        kill(SIGKILL);
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

bool Process::running() const
{
    if (exit_) {
        return false;
    }
    // A zero timeout makes poll return at once: 0 means that the process still runs, 1 that it has
    // ended.
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

testing::AssertionResult Process::wait_exit(Exit &exit, Duration timeout)
{
    if (!exit_) {
        pollfd p{pidfd_, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // On a timeout `exit` is left untouched and the process runs on, so the caller may wait
        // again.
        if (ready == 0) {
            return testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for process "
                   << pid_ << " to end; last seen: still running";
        }
        // The pidfd is readable, so the child has ended and wait4 does not block. It also delivers
        // the resource usage that max_rss_kib comes from.
        int status = 0;
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // An exit with status 3 gives exited true, status 3, signal 0; a death by SIGKILL gives
        // exited false, status -1, signal 9.
        Exit ended;
        ended.exited = WIFEXITED(status);
        ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        ended.max_rss_kib = usage.ru_maxrss;
        exit_ = ended;
    }
    exit = *exit_;
    return testing::AssertionSuccess();
}

testing::AssertionResult Process::pause()
{
    ::kill(pid_, SIGSTOP);
    std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    return wait_until("process " + std::to_string(pid_) + " to stop", [&](std::string &last) {
        // The state follows the parenthesised command name.
        std::string stat = read_file(stat_path);
        // The command name may itself hold a parenthesis, so the last one counts: in "12 (a) b) T
        // 1" two characters past it stands T.
        size_t name_end = stat.rfind(')');
        last = name_end != std::string::npos && name_end + 2 < stat.size()
                   ? std::string("state ") + stat[name_end + 2]
                   : "no state";
        return last == "state T";
    });
}

void Process::resume()
{
    ::kill(pid_, SIGCONT);
}

void Process::kill(int signal)
{
    // Once the process is reaped, its pid may belong to another process, which must not get the
    // signal.
    if (exit_) {
        return;
    }
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
    // SIGKILL cannot be caught, so the wait ends soon. After other signals the reaping is left to
    // wait_exit() or the destructor.
    if (signal == SIGKILL) {
        Exit ignored;
        (void)wait_exit(ignored);
    }
}

} // namespace lumora::test
