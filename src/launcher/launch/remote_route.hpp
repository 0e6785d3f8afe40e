// The remote route: the live relay attestation before a session is minted,
// and the attested start of the exact game (held, routed for its identity,
// attested, supervised, then released), with the cleanup monitor that ends
// the game on a routing failure and stops the routing after it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/remote_relay_control.hpp"
#include "launcher/launch/windows_suspended_process.hpp"
#include "platform/elevation.hpp"

namespace brackmoor::launcher {

inline constexpr double REMOTE_MONITOR_RELEASE_TIMEOUT_SECONDS = 30;
inline constexpr double REMOTE_MONITOR_STATUS_INTERVAL_SECONDS = 5;
inline constexpr double REMOTE_MONITOR_POLL_SECONDS = 0.5;
inline constexpr double REMOTE_MONITOR_ABORT_WAIT_SECONDS = 30;

struct RemoteMonitorTimings {
    double release_timeout_seconds = REMOTE_MONITOR_RELEASE_TIMEOUT_SECONDS;
    double status_interval_seconds = REMOTE_MONITOR_STATUS_INTERVAL_SECONDS;
    double poll_interval_seconds = REMOTE_MONITOR_POLL_SECONDS;
    double abort_wait_seconds = REMOTE_MONITOR_ABORT_WAIT_SECONDS;
};

// Whether the exit of that exact process was proven (then it is closed).
bool terminate_exact_process(SuspendedWindowsProcess& process) noexcept;

class RemoteCleanupMonitor {
public:
    enum class Gate { pending, armed, aborted, timed_out, failed };

    // Starts the non-daemon thread "brackmoor-remote-routing-cleanup" at once.
    RemoteCleanupMonitor(std::shared_ptr<SuspendedWindowsProcess> process, std::function<void()> status_check,
                         std::function<bool()> cleanup, const ThreadFactory& threads,
                         RemoteMonitorTimings timings = {});

    bool completed() const;
    // Waits for the thread to finish (nothing: no limit); whether it did.
    bool wait(std::optional<double> timeout_seconds = std::nullopt) const;
    void arm_after_resume();
    void request_abort();
    void abort_before_resume() { request_abort(); }
    Gate gate() const;
    // Read after completed().
    std::optional<bool> termination_confirmed() const;
    std::optional<bool> cleanup_succeeded() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Both seams the launcher cannot provide itself in a test: the install
// boundary (real: the protected installed layout) and the routing runtime
// check of the resource root.
struct RemoteRouteSeams {
    std::shared_ptr<const platform::TokenQuery> token;
    std::function<void(const LauncherConfig&)> verify_install_boundary;
    std::function<void(const std::filesystem::path&)> verify_routing_runtime;
    std::optional<std::filesystem::path> powershell;
    ElevatedRunner elevated_runner;
    std::function<std::shared_ptr<SuspendedWindowsProcess>(const std::filesystem::path&, const std::vector<std::string>&,
                                                           const std::filesystem::path&,
                                                           const std::map<std::string, std::string>&)>
        create_suspended;
    RemoteMonitorTimings timings{};
};

// The production seams for `effects` (system token, installed boundary,
// packaged routing runtime, run_elevated_command, held creation).
RemoteRouteSeams default_remote_route_seams(const LaunchEffects& effects);

void attest_remote_relay_runtime(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                 const LaunchEffects& effects, const RemoteRouteSeams& seams);
std::shared_ptr<SuspendedWindowsProcess> start_attested_remote_game_process(const LauncherConfig& config,
                                                                            const RemoteRelayEndpoint& endpoint,
                                                                            const LaunchSession& session,
                                                                            const LaunchEffects& effects,
                                                                            const RemoteRouteSeams& seams);

class AttestedRemoteRoute final : public RemoteRouteOps {
public:
    // `effects` is this route's copy (its own `remote` member unused).
    AttestedRemoteRoute(LaunchEffects effects, RemoteRouteSeams seams);
    void attest(const LauncherConfig& config, const RemoteRelayEndpoint& relay) override;
    std::shared_ptr<GameProcess> start(const LauncherConfig& config, const RemoteRelayEndpoint& relay,
                                       const LaunchSession& session) override;

private:
    LaunchEffects effects_;
    RemoteRouteSeams seams_;
};

}  // namespace brackmoor::launcher
