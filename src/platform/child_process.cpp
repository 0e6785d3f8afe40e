/*
 * Starts child processes and follows each through a pidfd, a descriptor that keeps naming the same
 * process. spawn checks its arguments, then takes one of two routes: fork and execveat for an
 * already open executable, posix_spawn for a path. Both end in adopt, which wraps the pid in a
 * handle. Signals and waits go through that handle until poll reaps the child and stores its exit
 * code; after that the stored code answers and no more signals are sent.
 */
#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brackmoor::platform {

namespace {

// Direct system calls: the C library's declarations lack C linkage here.
int pidfd_open(pid_t pid, unsigned int flags) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// Ties the file actions to a scope, so the throws in spawn release them too. Copying is deleted
// because two owners would destroy the same object twice.
class SpawnActions {
public:
    SpawnActions() {
        if (posix_spawn_file_actions_init(&actions_) != 0) {
            throw ChildProcessError("child process could not be started");
        }
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// A child ended by a signal gets 128 plus the signal number, as in shells: SIGKILL, 9, gives 137.
// A child that itself exits with 137 looks the same.
int exit_code_of(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    return 128 + info.si_status;
}

// fork + execveat: the child runs the given open file. Only async-signal-safe
// calls happen between fork and exec.
pid_t spawn_from_descriptor(char* const* args, char* const* env, const ChildSpawnOptions& options) {
    // Worked out before fork, so the child has only system calls left to make.
    const char* cwd = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    const pid_t pid = ::fork();
    // The parent leaves here with the pid, or with -1 when fork failed, which the caller checks.
    if (pid != 0) return pid;
    const int exe = options.executable_fd;
    // The descriptor to run goes to a number above the standard streams.
    const int moved = ::fcntl(exe, F_DUPFD_CLOEXEC, 3);
    int in = options.standard_input >= 0 ? ::dup(options.standard_input) : ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    // The child cannot throw to the parent, so setup failures on this route show up as a started
    // process with exit code 127. _exit skips the exit handlers and buffered output copied from
    // the parent.
    if (moved < 0 || in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(127);
    const int target = 3;
    // dup3 refuses two equal numbers, so its failure is accepted when the copy already landed on
    // 3. A copy on 7, say, is duplicated to 3, and 7 is closed by the next step.
    if (::dup3(moved, target, O_CLOEXEC) < 0 && moved != target) _exit(127);
    // Nothing else of the parent is inherited; the executable's own
    // descriptor is close-on-exec.
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) _exit(127);
    if (options.new_session && ::setsid() < 0) _exit(127);
    // A new session already puts the child in a group of its own, and setpgid fails for a session
    // leader, so it is skipped then.
    if (options.new_process_group && !options.new_session && ::setpgid(0, 0) < 0) _exit(127);
    if (cwd != nullptr && ::chdir(cwd) != 0) _exit(127);
    ::syscall(SYS_execveat, target, "", args, env, AT_EMPTY_PATH);
    // execveat returns only on failure.
    _exit(127);
}

}  // namespace

PidfdProcess PidfdProcess::spawn(const std::vector<std::string>& argv, const ChildSpawnOptions& options) {
    // The path must be absolute, so neither PATH nor the working directory plays a part. This
    // holds with executable_fd as well, where argv[0] is merely the name the program sees.
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        throw ChildProcessError("child process could not be started");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        // The system reads C strings, so an embedded NUL would silently cut the argument short.
        if (a.find('\0') != std::string::npos) {
            throw ChildProcessError("child process could not be started");
        }
        // The pointers refer to the caller's strings, which outlive the call; the cast only suits
        // the char* interface.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    std::vector<char*> env;
    // No environment means the child gets the parent's; one that is given but empty means the
    // child starts with no variables.
    if (options.environment) {
        env.reserve(options.environment->size() + 1);
        for (const auto& entry : *options.environment) {
            if (entry.find('\0') != std::string::npos || entry.find('=') == std::string::npos) {
                throw ChildProcessError("child process could not be started");
            }
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);
    }
    char* const* child_env = options.environment ? env.data() : environ;

    pid_t pid = -1;
    if (options.executable_fd >= 0) {
        // The descriptor route handles standard input only and sends both outputs to /dev/null, so
        // options it would ignore are refused.
        if (options.standard_output >= 0 || options.standard_error >= 0 || !options.inherited.empty()) {
            throw ChildProcessError("child process could not be started");
        }
        pid = spawn_from_descriptor(args.data(), child_env, options);
        if (pid < 0) throw ChildProcessError("child process could not be started");
        return adopt(pid);
    }

    SpawnActions actions;
    bool ok = true;
    // Every source is first copied (in this process) above every number the
    // child's descriptors go to, so that placing one never overwrites another.
    std::vector<int> moved;
    // Closes the parent's temporary copies on return and on throw. It is declared after moved, so
    // it is destroyed first, while the vector still exists.
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{moved};
    // With two inherited descriptors the targets are 0 to 4, so copies start at 5.
    const int first_free = 3 + static_cast<int>(options.inherited.size());
    // Example: inherited {4, 3} must become 3 and 4. Placing 4 on 3 directly would destroy the
    // second source; copies at 5 or above avoid that. The copies are close-on-exec, but the
    // duplicates dup2 makes in the child are not.
    const auto place = [&](int source, int target) {
        const int high = ::fcntl(source, F_DUPFD_CLOEXEC, first_free);
        if (high < 0) return false;
        moved.push_back(high);
        return posix_spawn_file_actions_adddup2(actions.get(), high, target) == 0;
    };
    const int given[3] = {options.standard_input, options.standard_output, options.standard_error};
    for (int target = 0; ok && target < 3; ++target) {
        ok = given[target] >= 0 ? place(given[target], target)
                                : posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                                   target == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    for (std::size_t i = 0; ok && i < options.inherited.size(); ++i) {
        ok = place(options.inherited[i], 3 + static_cast<int>(i));
    }
    // Actions run in the order they were added, so this must follow the placements: it closes the
    // high copies they read from.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free) == 0;
    if (!options.working_directory.empty()) {
        ok = ok && posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str()) == 0;
    }
    if (!ok) {
        throw ChildProcessError("child process could not be started");
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) throw ChildProcessError("child process could not be started");
    short flags = 0;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 asks for a group numbered after the child's own pid, the number kill_group aims at.
    // It takes effect only with the SETPGROUP flag.
    ok = posix_spawnattr_setpgroup(&attributes, 0) == 0 && posix_spawnattr_setflags(&attributes, flags) == 0;
    const int rc = ok ? posix_spawn(&pid, args.front(), actions.get(), &attributes, args.data(), child_env) : -1;
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw ChildProcessError("child process could not be started");
    return adopt(pid);
}

PidfdProcess PidfdProcess::adopt(pid_t pid) {
    // The child is not reaped before this handle exists, so the pid is still its own.
    const int pidfd = pidfd_open(pid, 0);
    // Without a handle nobody could reap this child later, so it is killed and waited for before
    // the error is thrown.
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        throw ChildProcessError("child process could not be started");
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return PidfdProcess(pid, pidfd);
}

PidfdProcess::PidfdProcess(PidfdProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exit_code_(other.exit_code_) {
    // Marks the source as empty, so its destructor neither polls nor closes the handle that now
    // belongs here.
    other.pidfd_ = -1;
}

PidfdProcess& PidfdProcess::operator=(PidfdProcess&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep its stale number.
    if (this != &other) {
        close_handle();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        exit_code_ = other.exit_code_;
        other.pidfd_ = -1;
    }
    return *this;
}

PidfdProcess::~PidfdProcess() {
    // One last check that does not block, so a child that has already ended is reaped. A running
    // child is neither stopped nor waited for.
    if (pidfd_ >= 0 && !exit_code_) {
        poll();
    }
    close_handle();
}

void PidfdProcess::close_handle() noexcept {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
}

// A child can be reaped only once, so the code is stored and later calls return it without asking
// the system again.
std::optional<int> PidfdProcess::poll() {
    if (exit_code_ || pidfd_ < 0) {
        return exit_code_;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // With WNOHANG, waitid also succeeds while the child is running; si_pid then stays 0, which is
    // why info starts out zeroed.
    if (rc == 0 && info.si_pid != 0) {
        exit_code_ = exit_code_of(info);
    }
    return exit_code_;
}

void PidfdProcess::signal(int number) {
    if (exit_code_ || pidfd_ < 0) {
        return;
    }
    // ESRCH means the process is already gone, which is no error for a caller that wants it
    // stopped.
    if (pidfd_send_signal(pidfd_, number, nullptr, 0) != 0 && errno != ESRCH) {
        throw ChildProcessError("child process could not be signalled");
    }
}

// The caller owns the returned descriptor and must close it; -1 means there is no running child to
// watch.
int PidfdProcess::duplicate_handle() const {
    if (exit_code_ || pidfd_ < 0) {
        return -1;
    }
    const int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw ChildProcessError("child process could not be waited for");
    }
    return copy;
}

void PidfdProcess::terminate() { signal(SIGTERM); }
void PidfdProcess::kill() { signal(SIGKILL); }

void PidfdProcess::kill_group() {
    // An unreaped child keeps its pid, and so its group id, from reuse.
    if (!exit_code_ && pidfd_ >= 0 && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
        throw ChildProcessError("child process could not be signalled");
    }
    // Also reaches a child that does not lead its own group, for which the group call found
    // nothing and gave ESRCH.
    signal(SIGKILL);
}

std::optional<int> PidfdProcess::wait_for(std::chrono::milliseconds timeout) {
    if (poll() || pidfd_ < 0) {
        return exit_code_;
    }
    // A fixed deadline on the steady clock keeps interrupted waits from extending the total time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd_, POLLIN, 0};
        // The pidfd becomes readable when the child exits. The lower bound of 0 matters because a
        // negative timeout would make the system call wait without end.
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        // Checked before the timeout, so a child that ends at the last moment is still reported
        // with its code.
        if (poll()) {
            return exit_code_;
        }
        if (rc == 0 || left.count() <= 0) {
            return std::nullopt;
        }
    }
}

}  // namespace brackmoor::platform
