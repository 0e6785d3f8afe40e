// The route-separated sequence of one launch: preflight, mint, start, and
// after the game exits the revoke (and on the local route the binding
// release), with the thread-safe record of its diagnostic stages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "launcher/launch/core/game_process.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/launch/private_api/endpoint.hpp"
#include "launcher/launch/private_api/records.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view GAME_NOT_STARTED = "The preserved game could not be started.";
inline constexpr double MAX_RECORDED_DURATION_SECONDS = 604'800.0;

class LaunchCleanupResult {
public:
    using Sink = std::function<void(const LaunchDiagnosticSnapshot&)>;
    using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
    // A failure of either clock gives an absent reading.
    using UtcClock = std::function<UtcTime()>;
    using Monotonic = std::function<double()>;

    explicit LaunchCleanupResult(Sink sink = {}, UtcClock utcnow = {}, Monotonic monotonic = {});

    bool completed() const;
    std::optional<bool> succeeded() const;
    bool process_exited() const;
    std::optional<LaunchDiagnosticSnapshot> diagnostic_snapshot() const;
    // Whether it completed within the time-out (none: waits for good).
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    bool session_received() const;
    void mark_session_received();
    void mark_process_started();
    // `return_value` none: not an integer.
    void mark_process_exited(std::optional<int> return_value);
    void complete(bool succeeded);

    // A cleanup that failed only at ending the game session (the service
    // unreachable as the game ended, an answer other than its end, or the
    // hunter's bearer refused) keeps that end to run again: `again` is
    // idempotent, `why` the failure it ended with. Set before complete(false).
    void keep_retry(std::function<void()> again, std::exception_ptr why = nullptr);
    // Whether a failed cleanup kept its end to run again.
    bool retriable() const;
    // Why the kept end has not ended the session yet, as its latest try
    // found: the service did not answer; it answered something else (its
    // sentence); or it refused the bearer the end was sent with.
    struct KeptEnd {
        enum class Reason { unanswered, answered, refused };
        Reason reason = Reason::unanswered;
        std::optional<std::string> cause{};
    };
    KeptEnd kept_end() const;
    // Runs the kept end again: when it succeeds the cleanup has succeeded
    // (and its record says so). True when it has; false without a kept end
    // or when it failed again (kept when a later try can mend it, and its
    // record says failed when none can). Never raises.
    bool retry();

private:
    std::optional<UtcTime> read_utc() const;
    std::optional<double> read_monotonic() const;
    std::optional<LaunchDiagnosticSnapshot> snapshot_locked() const;
    void publish(const std::optional<LaunchDiagnosticSnapshot>& snapshot) const;

    Sink sink_;
    UtcClock utcnow_;
    Monotonic monotonic_;
    mutable std::mutex mutex_;
    mutable std::condition_variable completed_cv_;
    bool completed_ = false;
    std::optional<bool> succeeded_{};
    std::function<void()> retry_{};
    KeptEnd kept_{};
    void note_kept(std::exception_ptr failure);  // under mutex_
    bool process_exited_ = false;
    bool session_received_ = false;
    bool process_started_ = false;
    std::optional<UtcTime> session_received_at_{};
    std::optional<UtcTime> process_started_at_{};
    std::optional<UtcTime> process_exited_at_{};
    std::optional<double> started_monotonic_{};
    LaunchDiagnosticFields fields_{};
};

struct CommunityLaunchCallbacks {
    std::function<void()> local_preflight;
    std::function<void()> remote_preflight;
    std::function<LaunchSession()> mint;
    std::function<std::shared_ptr<GameProcess>(const LaunchSession&)> local_start;
    std::function<std::shared_ptr<GameProcess>(const LaunchSession&)> remote_start;
    // At most one revoke form.
    std::function<void(const LaunchSession&)> revoke;
    std::function<void(const std::string&)> revoke_session_id;
    // Local route only, with revoke_session_id.
    std::function<void(const std::string&)> release_local_binding_session_id;
};

// The started game, or LauncherError. `sleeper` paces the revoke retries;
// `threads` starts the non-daemon cleanup monitor.
std::shared_ptr<GameProcess> orchestrate_community_launch(
    const PrivateServerEndpoint& endpoint, const std::optional<PrivateServerEndpoint>& expected_local_endpoint,
    const CommunityLaunchCallbacks& callbacks, const std::shared_ptr<LaunchCleanupResult>& cleanup_result = nullptr,
    Sleeper& sleeper = default_sleeper(), const ThreadFactory& threads = non_daemon_threads());

// At most three attempts, 0.1 s and 0.25 s apart; std::runtime_error
// "launch cleanup failed" after the third, carrying nothing of the callback's.
void retry_idempotent_cleanup(const std::function<void()>& callback, Sleeper& sleeper = default_sleeper());

// Starts the monitor thread "brackmoor-session-cleanup"; whether it started.
bool revoke_after_process_exit(const std::shared_ptr<GameProcess>& process, std::function<void()> cleanup,
                               const std::shared_ptr<LaunchCleanupResult>& cleanup_result,
                               const ThreadFactory& threads = non_daemon_threads());

}  // namespace brackmoor::launcher
