#include "platform/child_process.hpp"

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

int exit_code_of(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    return 128 + info.si_status;
}

}  // namespace

PidfdProcess PidfdProcess::spawn(const std::vector<std::string>& argv, const ChildSpawnOptions& options) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        throw ChildProcessError("child process could not be started");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) {
            throw ChildProcessError("child process could not be started");
        }
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    SpawnActions actions;
    bool ok = true;
    if (options.standard_input >= 0) {
        ok = ok && posix_spawn_file_actions_adddup2(actions.get(), options.standard_input, 0) == 0;
    } else {
        ok = ok && posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0;
    }
    ok = ok && posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) == 0;
    ok = ok && posix_spawn_file_actions_adddup2(actions.get(), 1, 2) == 0;
    // Sources are first moved above the numbers they go to, so that placing
    // one never overwrites another.
    std::vector<int> moved;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{moved};
    const int first_free = 3 + static_cast<int>(options.inherited.size());
    for (std::size_t i = 0; ok && i < options.inherited.size(); ++i) {
        const int high = fcntl(options.inherited[i], F_DUPFD_CLOEXEC, first_free);
        if (high < 0) {
            ok = false;
            break;
        }
        moved.push_back(high);
        ok = posix_spawn_file_actions_adddup2(actions.get(), high, 3 + static_cast<int>(i)) == 0;
    }
    ok = ok && posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free) == 0;
    if (!options.working_directory.empty()) {
        ok = ok && posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str()) == 0;
    }
    if (!ok) {
        throw ChildProcessError("child process could not be started");
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args.front(), actions.get(), nullptr, args.data(), environ) != 0) {
        throw ChildProcessError("child process could not be started");
    }
    // The child is not reaped before this handle exists, so the pid is still its own.
    const int pidfd = pidfd_open(pid, 0);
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
    other.pidfd_ = -1;
}

PidfdProcess& PidfdProcess::operator=(PidfdProcess&& other) noexcept {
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

std::optional<int> PidfdProcess::poll() {
    if (exit_code_ || pidfd_ < 0) {
        return exit_code_;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid != 0) {
        exit_code_ = exit_code_of(info);
    }
    return exit_code_;
}

void PidfdProcess::signal(int number) {
    if (exit_code_ || pidfd_ < 0) {
        return;
    }
    if (pidfd_send_signal(pidfd_, number, nullptr, 0) != 0 && errno != ESRCH) {
        throw ChildProcessError("child process could not be signalled");
    }
}

void PidfdProcess::terminate() { signal(SIGTERM); }
void PidfdProcess::kill() { signal(SIGKILL); }

std::optional<int> PidfdProcess::wait_for(std::chrono::milliseconds timeout) {
    if (poll() || pidfd_ < 0) {
        return exit_code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (poll()) {
            return exit_code_;
        }
        if (rc == 0 || left.count() <= 0) {
            return std::nullopt;
        }
    }
}

}  // namespace brackmoor::platform
