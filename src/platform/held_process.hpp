// A program started held: stopped at its exec before its first instruction,
// so its image, id and start time can be checked before it runs, then
// released once. The game is the first process of a PID namespace of its
// own (inside a user namespace of its own where this process may not make
// one directly) and leads its own process group; it dies with the keeper
// thread that started it (and so with this process, even when SIGKILLed),
// and the kernel ends every process of its tree with it. Where neither
// namespace can be made, it is not started, and its error says why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace brackmoor::platform {

enum class HeldFault {
    start_failed,    // the program could not be started or did not stop at its exec
    tree_unbound,    // no namespace could bind its whole tree to this process
    identity,        // its start time or image could not be read
    release_failed,  // not in its exec stop, a stop signal pending, or the detach failed
    signal_failed,
    wait_failed,
};

class HeldProcessError : public std::runtime_error {
public:
    explicit HeldProcessError(HeldFault fault);
    HeldFault fault() const noexcept { return fault_; }

private:
    HeldFault fault_;
};

class HeldProcess {
public:
    // Starts `executable` with `argv` (argv[0] included) in `working_directory`
    // with exactly `environment` ("NAME=value", in the order given),
    // descriptors 0-2 on /dev/null and no other inherited. Returns once it
    // is held at its exec. Nothing is left running on failure.
    static std::unique_ptr<HeldProcess> start(const std::filesystem::path& executable,
                                              const std::vector<std::string>& argv,
                                              const std::filesystem::path& working_directory,
                                              const std::vector<std::string>& environment);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Start time as 100-nanosecond ticks since 0001-01-01 UTC.
    std::int64_t creation_ticks() const noexcept { return creation_ticks_; }
    // The running image (/proc/<pid>/exe), and its device and inode.
    const std::filesystem::path& image_path() const noexcept { return image_path_; }
    dev_t image_device() const noexcept { return image_device_; }
    ino_t image_inode() const noexcept { return image_inode_; }

    // Lets the held program run. A program not in its exec stop, or with a
    // stop signal pending, is killed and HeldProcessError(release_failed) raised.
    void resume();
    // The exit code (128 + signal), or nothing while it runs.
    std::optional<int> poll();
    // A close-on-exec duplicate of the pidfd for a wait outside any lock
    // (-1 once the exit is known); HeldProcessError(wait_failed).
    int duplicate_handle() const;
    // Waits on `handle` (a duplicate) up to `timeout` (nothing: no limit);
    // true once it has exited. HeldProcessError(wait_failed).
    static bool wait_handle(int handle, std::optional<std::chrono::milliseconds> timeout);
    // SIGKILL to the program, its process group and its descendants, then
    // waits up to `proof` for its exit; whether the exit was seen.
    bool kill_tree(std::chrono::milliseconds proof);
    // Ends everything still running (kill_tree), then lets the keeper go.
    void close() noexcept;

private:
    HeldProcess() = default;
    void keeper_main(const std::filesystem::path& executable, const std::vector<std::string>& argv,
                     const std::filesystem::path& working_directory, const std::vector<std::string>& environment);
    void stop_keeper() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_{};
    std::int64_t creation_ticks_ = 0;
    std::filesystem::path image_path_{};
    dev_t image_device_ = 0;
    ino_t image_inode_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    enum class Request { none, resume, quit } request_ = Request::none;
    enum class Phase { starting, held, start_failed, tree_unbound, resumed, release_failed, gone } phase_ =
        Phase::starting;
    std::thread keeper_;
};

}  // namespace brackmoor::platform
