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
    // Becomes the child's standard input (it keeps its own copy); -1 gives
    // /dev/null. Standard output and error always go to /dev/null, and no
    // other descriptor is inherited.
    int standard_input = -1;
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
    // The exit code once the child has ended within `timeout`, else nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    PidfdProcess(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
    void signal(int number);
    void close_handle() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_{};
};

}  // namespace brackmoor::platform
