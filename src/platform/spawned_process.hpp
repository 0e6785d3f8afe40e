// A started program shared between threads: one pidfd handle, waiters that
// block on a duplicate outside the lock, and an exit reaped once under it.
// Also the runner that captures a short-lived program's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/child_process.hpp"

namespace brackmoor::platform {

struct SpawnOptions {
    std::filesystem::path working_directory{};
    // The whole environment ("NAME=value"); nothing passes this process's own.
    std::optional<std::vector<std::string>> environment{};
};

class SpawnedProcess {
public:
    // Starts argv[0] (absolute, never searched in PATH) without a shell,
    // descriptors 0-2 on /dev/null and no other descriptor inherited. The
    // record keeps its own copy of argv. ChildProcessError on failure.
    static std::shared_ptr<SpawnedProcess> start(const std::vector<std::string>& argv, const SpawnOptions& options);

    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The exit code, or nothing while it runs. ChildProcessError when the
    // handle cannot be polled.
    std::optional<int> poll();
    // Blocks until the program has ended; its exit code (128 + signal).
    // ChildProcessError when the handle cannot be waited for.
    int wait();
    // As wait, giving up after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void terminate();
    void kill();

    // The record's copy of the argument list.
    std::vector<std::string> arguments() const;
    // Every argument after the program replaced by `placeholder` (at least one).
    void redact_arguments(const std::string& placeholder);

private:
    SpawnedProcess(PidfdProcess process, std::vector<std::string> argv);

    mutable std::mutex mutex_;
    pid_t pid_;
    PidfdProcess process_;
    std::vector<std::string> argv_;
};

// Standard argument placeholder of a credential-bearing command line.
void redact_argument_list(std::vector<std::string>& argv, const std::string& placeholder);

inline constexpr std::size_t MAX_CAPTURED_OUTPUT_BYTES = 1'048'576;

struct RunOptions {
    std::filesystem::path working_directory{};
    std::chrono::milliseconds timeout{30'000};
    std::optional<std::vector<std::string>> environment{};
};

struct RunResult {
    int exit_code = 0;
    std::string standard_output{};
    std::string standard_error{};
};

class ProcessTimeoutError : public ChildProcessError {
public:
    ProcessTimeoutError() : ChildProcessError("child process timed out") {}
};

// Runs argv to its end with standard input on /dev/null and both outputs
// captured, each kept to its first MAX_CAPTURED_OUTPUT_BYTES bytes (the
// rest is read and dropped). The program leads a process group of its own;
// past the time-out that whole group is killed and ProcessTimeoutError
// raised; a start failure is ChildProcessError.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace brackmoor::platform
