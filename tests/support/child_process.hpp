// Forked children for tests that need a second process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::testing {

// Starts a program with its standard output (and, with `errors_too`, its
// standard error) on `stdout_fd`, or both discarded when it is negative;
// the child's id, or -1.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& arguments, int stdout_fd,
                           bool errors_too = false) {
    std::vector<std::string> text{program};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (stdout_fd >= 0 && errors_too) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs `body` in a forked child (limits set there stay there) and gives the
// code it exits with: what `body` returns, 99 when it throws, or -1 when the
// child did not exit normally.
inline int exit_code_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Forks a child that runs `body` and exits 0, or 1 when `body` throws; the
// child's id, or -1 when fork fails.
template <class Body>
pid_t fork_child(Body&& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    return child;
}

// Waits for the child; whether it exited with status 0.
inline bool exited_cleanly(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Forks a child that runs `body` and reports readiness through a pipe when
// `body` calls the given callback; the parent returns once it is ready.
template <class Body>
pid_t start_child(Body body) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        try {
            body([fd = ready[1]] {
                const char c = 1;
                if (::write(fd, &c, 1) != 1) ::_exit(4);
            });
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!ok) throw std::runtime_error("child failed before it was ready");
    return pid;
}

// True when the child was still running and died of the SIGKILL.
inline bool kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace brackmoor::testing
