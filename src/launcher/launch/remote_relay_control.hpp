// The relay boundary of the remote route (its plan and the readiness of its
// three pinned sources) and the routing controller's command lines and runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/remote_relay.hpp"
#include "platform/elevation.hpp"
#include "platform/spawned_process.hpp"

namespace brackmoor::launcher {

class LauncherConfig;

inline constexpr double REMOTE_CONTROLLER_START_TIMEOUT_SECONDS = 180;
inline constexpr double REMOTE_CONTROLLER_STATUS_TIMEOUT_SECONDS = 30;
inline constexpr double REMOTE_CONTROLLER_STOP_TIMEOUT_SECONDS = 120;
inline constexpr double REMOTE_CONTROLLER_CLEANUP_TIMEOUT_SECONDS = 120;
inline constexpr double REMOTE_CONTROLLER_PREFLIGHT_TIMEOUT_SECONDS = 30;
inline constexpr int REMOTE_CLEANUP_STOP_ATTEMPTS = 2;
inline constexpr double REMOTE_CLEANUP_RETRY_SECONDS = 0.25;
inline constexpr std::size_t REMOTE_SOURCE_HASH_BLOCK_BYTES = 131'072;

inline constexpr std::string_view REMOTE_PREFLIGHT_MARKER = "REMOTE RELAY LIVE PREFLIGHT PASSED";
inline constexpr std::string_view REMOTE_STATUS_MARKER = "REMOTE ROUTING ATTESTED";
inline constexpr std::string_view REMOTE_CONTROL_FAILED = "Remote relay lifecycle control failed.";

struct RemoteRelayPlan {
    std::string origin;
    std::string process_mode;
    std::set<std::string> routed_hosts;
    std::filesystem::path policy_path;
    std::filesystem::path addon_path;
    std::filesystem::path controller_path;
    bool normal_upstream_tls = true;
    bool lazy_connections = true;
    bool traffic_flow_output = false;
};

struct RemoteRelayReadiness {
    RemoteRelayPlan plan;
    std::vector<std::string> problems;
    bool ready() const noexcept { return problems.empty(); }
};

// The three sources' pins and the game's, as the controller is told them.
struct RemoteRelayPins {
    std::string policy_sha256;
    std::string addon_sha256;
    std::string controller_sha256;
    std::string game_sha256;
    static RemoteRelayPins from(const LaunchPins& pins);
};

// The exact game a Start, Status or Stop acts for.
struct RemoteProcessIdentity {
    std::uint32_t game_process_id = 0;
    std::int64_t game_process_start_ticks = 0;
    std::string game_executable_path;
};

enum class ControllerAction { preflight, uninstall_cleanup, start, status, stop };

// A plain run: the launcher's own runner (argv, working directory, time-out).
using ControllerRunner = std::function<platform::RunResult(const std::vector<std::string>&, const platform::RunOptions&)>;
// An elevated run: exit code of the vector run within the time-out (seconds).
using ElevatedRunner = std::function<int(const std::vector<std::string>&, double)>;

RemoteRelayPlan build_remote_relay_plan(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                        const LaunchEffects& effects);
RemoteRelayReadiness assess_remote_relay(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                         const LaunchEffects& effects);

// The checked, resolved PowerShell path; the system one when none is given.
std::filesystem::path validated_powershell_executable(const std::optional<std::filesystem::path>& value,
                                                      const LaunchEffects& effects);
std::string current_launcher_user_sid(const platform::TokenQuery& token);

std::vector<std::string> controller_command(const RemoteRelayPlan& plan, const RemoteRelayPins& pins,
                                            const std::filesystem::path& powershell, ControllerAction action,
                                            const std::optional<std::string>& launcher_user_sid,
                                            const std::optional<RemoteProcessIdentity>& identity);
std::vector<std::string> build_remote_attestation_command(const LauncherConfig& config,
                                                          const RemoteRelayEndpoint& endpoint,
                                                          const LaunchEffects& effects,
                                                          const platform::TokenQuery& token,
                                                          const std::optional<std::filesystem::path>& powershell);
std::vector<std::string> build_remote_recovery_command(const LauncherConfig& config,
                                                       const RemoteRelayEndpoint& endpoint,
                                                       const LaunchEffects& effects,
                                                       const std::optional<std::filesystem::path>& powershell);

// Whether a plain run ended with status 0 and, when a marker is asked for,
// printed it as one whole line.
bool controller_run_succeeded(const platform::RunResult& result, std::optional<std::string_view> marker);
// A plain run in the resource root; any failure is REMOTE_CONTROL_FAILED.
void run_controller(const std::vector<std::string>& command, const LauncherConfig& config,
                    const ControllerRunner& runner, std::optional<std::string_view> success_marker,
                    double timeout_seconds);
void run_elevated_controller(const std::vector<std::string>& command, const ElevatedRunner& elevated_runner,
                             double timeout_seconds);
// Up to `attempts` elevated Stops; true at the first that succeeds.
bool stop_remote_routing_bounded(const RemoteRelayPlan& plan, const RemoteRelayPins& pins,
                                 const std::filesystem::path& powershell, const RemoteProcessIdentity& identity,
                                 const ElevatedRunner& elevated_runner, Sleeper& sleeper,
                                 int attempts = REMOTE_CLEANUP_STOP_ATTEMPTS,
                                 double retry_seconds = REMOTE_CLEANUP_RETRY_SECONDS) noexcept;

std::string remote_preflight_failure_message(std::string_view standard_output, std::string_view standard_error);

}  // namespace brackmoor::launcher
