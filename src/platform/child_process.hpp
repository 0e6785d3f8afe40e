// A started child process held by a pidfd, so a signal can only ever reach
// the process that was started, never a later process that reused its pid.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brackmoor::platform {

class ChildProcessError : public std::runtime_error {
public:
    explicit ChildProcessError(const char* sentence) : std::runtime_error(sentence) {}
};

struct ChildSpawnOptions {
    std::filesystem::path working_directory{};
    // Become the child's standard input, output and error (it keeps its own
    // copies); -1 gives /dev/null.
    int standard_input = -1;
    int standard_output = -1;
    int standard_error = -1;
    // The child's whole environment ("NAME=value" entries); nothing passes
    // this process's own.
    std::optional<std::vector<std::string>> environment{};
    // The child leads a new session of its own (no controlling terminal,
    // not in the parent's process group).
    bool new_session = false;
    // The child leads a new process group of its own, so that kill_group
    // reaches whatever it starts in that group.
    bool new_process_group = false;
    // When set, this open file is what runs (execveat with AT_EMPTY_PATH);
    // argv[0] is then only the program's name as it sees it. The file is
    // never opened again by path, so it cannot be swapped in between.
    // Standard output and error then stay on /dev/null, and nothing is
    // inherited.
    int executable_fd = -1;
    // Handed over as descriptors 3, 4, ... in this order (the child keeps its
    // own copies); nothing else above standard error is inherited.
    std::vector<int> inherited{};
};

class PidfdProcess {
public:
    // Starts argv[0] (an absolute path, never searched in PATH) without a
    // shell. Throws ChildProcessError("child process could not be started").
    static PidfdProcess spawn(const std::vector<std::string>& argv, const ChildSpawnOptions& options);

    PidfdProcess(PidfdProcess&&) noexcept;
    PidfdProcess& operator=(PidfdProcess&&) noexcept;
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;
    // Reaps the child when it has exited; a running child is left running.
    ~PidfdProcess();

    pid_t pid() const noexcept { return pid_; }
    // The exit code (128 + signal for a signalled end), or nothing while it runs.
    std::optional<int> poll();
    // SIGTERM / SIGKILL through the pidfd; nothing once the child was reaped.
    // Throws ChildProcessError("child process could not be signalled").
    void terminate();
    void kill();
    // SIGKILL to the child's whole process group (it must lead one) and to
    // the child itself; only while the child is not yet reaped, so that the
    // group id is still its own.
    void kill_group();
    // The exit code once the child has ended within `timeout`, else nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // A second descriptor of the pidfd (close-on-exec) that a waiter can
    // poll without holding this object; -1 once the child was reaped.
    // Throws ChildProcessError("child process could not be waited for").
    int duplicate_handle() const;

private:
    // Takes a handle on a child this process has just started and not reaped.
    static PidfdProcess adopt(pid_t pid);
    PidfdProcess(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
    void signal(int number);
    void close_handle() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_{};
};

}  // namespace brackmoor::platform
