// The stock game created held before its first instruction, tied to the
// launcher's lifetime, with a thread-safe handle on that one process: a
// one-shot resume, poll, wait, proven terminate and close, and a slot for
// the outcome of the launcher's post-exit routing cleanup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/launch/core/game_process.hpp"
#include "platform/held_process.hpp"

namespace brackmoor::launcher {

class SuspendedProcessError : public std::runtime_error {
public:
    // `cause`: what the platform said of the failure (a fixed text), if anything.
    explicit SuspendedProcessError(const char* sentence, std::string cause = {})
        : std::runtime_error(sentence), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

// A wait that ran out; carries the redacted argument list and the time-out.
class ProcessWaitTimeout : public std::runtime_error {
public:
    ProcessWaitTimeout(std::vector<std::string> args, double timeout_seconds);
    const std::vector<std::string>& args() const noexcept { return args_; }
    double timeout_seconds() const noexcept { return timeout_seconds_; }

private:
    std::vector<std::string> args_;
    double timeout_seconds_;
};

inline constexpr std::string_view REDACTED_ARGUMENT = "<redacted>";
// 1601-01-01 to 0001-01-01 in 100-nanosecond ticks.
inline constexpr std::int64_t FILE_TIME_EPOCH_TICKS = 504'911'232'000'000'000;

// The child's environment records, "key=value", sorted by case-folded key.
// SuspendedProcessError for an invalid or ambiguous map.
std::vector<std::string> suspended_environment_block(const std::map<std::string, std::string>& environment);

// "local:<pid>" for a pid from 1 to 4294967295.
std::string exact_pid_process_mode(std::int64_t process_id);

class SuspendedWindowsProcess final : public GameProcess {
public:
    ~SuspendedWindowsProcess() override;

    std::uint32_t process_id() const noexcept { return pid_; }
    std::int64_t creation_time_utc_ticks() const noexcept { return creation_ticks_; }
    const std::filesystem::path& image_path() const noexcept { return image_path_; }
    const std::vector<std::string>& args() const noexcept { return args_; }

    bool resumed() const;
    void resume();
    void bind_launcher_cleanup_waiter(std::function<bool()> waiter);
    bool wait_for_launcher_cleanup() override;
    bool offers_launcher_cleanup() const override { return true; }

    std::int64_t pid() const override { return pid_; }
    std::optional<int> poll() override;
    int wait() override { return wait_for(std::nullopt); }
    // Seconds (nothing: no limit); std::invalid_argument for a negative or
    // non-finite value, ProcessWaitTimeout when it runs out.
    int wait_for(std::optional<double> timeout_seconds);
    int terminate();
    void close();

    // The guard stays in the holder's untracked list.
    bool hold_guard(std::shared_ptr<GameLaunchGuard>) override { return false; }
    void drop_guard(const GameLaunchGuard*) override {}

private:
    friend std::shared_ptr<SuspendedWindowsProcess> create_suspended_windows_process(
        const std::filesystem::path&, const std::vector<std::string>&, const std::filesystem::path&,
        const std::map<std::string, std::string>&);
    SuspendedWindowsProcess() = default;

    std::uint32_t pid_ = 0;
    std::int64_t creation_ticks_ = 0;
    std::filesystem::path image_path_{};
    std::vector<std::string> args_{};

    mutable std::mutex mutex_;
    std::unique_ptr<platform::HeldProcess> process_;
    bool resumed_ = false;
    bool closed_ = false;
    std::function<bool()> waiter_{};
    std::optional<int> returncode_{};
};

// Creates `executable` held with `arguments` (program name excluded), in
// `cwd`, with exactly `environment`. SuspendedProcessError; nothing left
// running on failure.
std::shared_ptr<SuspendedWindowsProcess> create_suspended_windows_process(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::filesystem::path& cwd, const std::map<std::string, std::string>& environment);

}  // namespace brackmoor::launcher
