#include "launcher/launch/remote_relay_control.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "common/crypto.hpp"
#include "common/ascii.hpp"
#include "common/text.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/windows_elevation.hpp"

namespace fs = std::filesystem;

namespace brackmoor::launcher {

namespace {

constexpr const char* SOURCE_MISSING = "A pinned remote-relay source file is missing.";
constexpr const char* SOURCE_CHANGED = "A pinned remote-relay source file has changed.";
constexpr const char* SOURCE_UNREADABLE = "A pinned remote-relay source file is unreadable.";
constexpr const char* POWERSHELL_INVALID = "The PowerShell executable is invalid.";
constexpr const char* POWERSHELL_UNAVAILABLE = "The trusted Windows PowerShell executable is unavailable.";
constexpr const char* LAUNCHER_SID_UNAVAILABLE = "The initiating Windows launcher user SID is unavailable.";
constexpr const char* SID_MISSING = "The initiating launcher user SID is unavailable.";
constexpr const char* ELEVATION_FAILED = "Remote relay elevation failed.";

struct PhraseMessage {
    std::string_view phrase;
    std::string_view message;
};

constexpr std::array<PhraseMessage, 11> PREFLIGHT_PHRASES = {{
    {"A loopback-routing state is active.",
     "An older local-routing session must be cleaned up before Zazezadud Adoz."},
    {"An HTTPS capture state is active.", "An HTTPS capture session must be stopped before Zazezadud Adoz."},
    {"Close existing mitmdump processes before remote relay preflight.",
     "Another local routing process must be stopped before Zazezadud Adoz."},
    {"Close existing Windows redirector processes before remote relay preflight.",
     "Another Windows routing process must be stopped before Zazezadud Adoz."},
    {"Pre-existing global WinDivert service or EventLog state is not owned",
     "Another WinDivert routing session must be cleaned up before Zazezadud Adoz."},
    {"Close Brackmoor.exe before remote relay preflight.",
     "Close the currently running game before starting another hunt."},
    {"A remote-routing state already exists; attest or stop it first.",
     "A previous Zazezadud Adoz routing session must finish cleanup first."},
    {"A durable remote-routing recovery marker already exists.",
     "A previous Zazezadud Adoz routing session still needs cleanup."},
    {"The controller caller does not match the initiating launcher user SID.",
     "The launcher and its routing controller must run as the same Windows user."},
    {"The remote-routing controller source identity is invalid.",
     "The installed routing controller failed its integrity check."},
    {"The pinned transparent-routing executable identity is invalid.",
     "The installed routing runtime failed its integrity check."},
}};

constexpr std::string_view PREFLIGHT_FALLBACK =
    "Zazezadud Adoz could not complete its routing check. Close the game and any routing tools, confirm the "
    "internet connection is working, then reopen the launcher and try again.";

std::string_view action_name(ControllerAction action) {
    switch (action) {
        case ControllerAction::preflight: return "Preflight";
        case ControllerAction::uninstall_cleanup: return "UninstallCleanup";
        case ControllerAction::start: return "Start";
        case ControllerAction::status: return "Status";
        case ControllerAction::stop: return "Stop";
    }
    return "";
}

// Upper-case SHA-256 of a regular file read in fixed blocks; nothing when the
// path is not an existing regular file (links followed).
std::optional<std::string> source_digest(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) {
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            throw LauncherError(SOURCE_UNREADABLE);
        }
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw LauncherError(SOURCE_UNREADABLE);
    crypto::Sha256 hash;
    std::string block(REMOTE_SOURCE_HASH_BLOCK_BYTES, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw LauncherError(SOURCE_UNREADABLE);
        }
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return crypto::hex_encode(hash.finish(), crypto::HexCase::upper);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace

RemoteRelayPins RemoteRelayPins::from(const LaunchPins& pins) {
    return RemoteRelayPins{pins.remote_policy_sha256, pins.remote_addon_sha256, pins.remote_controller_sha256,
                           pins.expected_game_sha256};
}

RemoteRelayPlan build_remote_relay_plan(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                        const LaunchEffects& effects) {
    config.validate(effects);
    const fs::path tools = config.repository_root() / "tools";
    RemoteRelayPlan plan;
    plan.origin = endpoint.origin();
    plan.process_mode = "local:<launched-process-pid>";
    for (const HostRole role : {HostRole::api, HostRole::engine_api, HostRole::photo, HostRole::static_content,
                                HostRole::game_server}) {
        plan.routed_hosts.insert(effects.hosts.host(role));
    }
    plan.policy_path = tools / "remote_route_policy.py";
    plan.addon_path = tools / "mitm_remote_route.py";
    plan.controller_path = tools / "remote-routing-controller.ps1";
    return plan;
}

RemoteRelayReadiness assess_remote_relay(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                         const LaunchEffects& effects) {
    RemoteRelayReadiness readiness{build_remote_relay_plan(config, endpoint, effects), {}};
    const RemoteRelayPins pins = RemoteRelayPins::from(effects.pins);
    const std::pair<const fs::path*, const std::string*> sources[] = {
        {&readiness.plan.policy_path, &pins.policy_sha256},
        {&readiness.plan.addon_path, &pins.addon_sha256},
        {&readiness.plan.controller_path, &pins.controller_sha256},
    };
    for (const auto& [path, pin] : sources) {
        const std::optional<std::string> digest = source_digest(*path);
        if (!digest) {
            readiness.problems.emplace_back(SOURCE_MISSING);
            break;
        }
        // An empty pin (a build given no such input) matches no file.
        if (pin->empty() || *digest != *pin) {
            readiness.problems.emplace_back(SOURCE_CHANGED);
            break;
        }
    }
    return readiness;
}

fs::path validated_powershell_executable(const std::optional<fs::path>& value, const LaunchEffects& effects) {
    fs::path candidate;
    if (value) {
        candidate = *value;
    } else {
        try {
            candidate = system_powershell_executable(*effects.drives);
        } catch (const platform::DriveMappingError&) {
            throw LauncherError(POWERSHELL_UNAVAILABLE);
        }
    }
    if (candidate.empty() || !candidate.is_absolute() || candidate.native().find('\0') != std::string::npos) {
        throw LauncherError(POWERSHELL_INVALID);
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(candidate, error);
    if (error || !fs::is_regular_file(resolved, error) || error ||
        ascii::to_lower(resolved.filename().string()) != "powershell.exe") {
        throw LauncherError(POWERSHELL_UNAVAILABLE);
    }
    return resolved;
}

std::string current_launcher_user_sid(const platform::TokenQuery& token) {
    try {
        return current_windows_user_sid(token);
    } catch (const ElevationError&) {
        throw LauncherError(LAUNCHER_SID_UNAVAILABLE);
    }
}

std::vector<std::string> controller_command(const RemoteRelayPlan& plan, const RemoteRelayPins& pins,
                                            const fs::path& powershell, ControllerAction action,
                                            const std::optional<std::string>& launcher_user_sid,
                                            const std::optional<RemoteProcessIdentity>& identity) {
    std::vector<std::string> command = {powershell.string(), "-NoProfile",       "-NonInteractive",
                                        "-ExecutionPolicy",  "Bypass",           "-File",
                                        plan.controller_path.string(), "-Action", std::string(action_name(action))};
    if (action != ControllerAction::stop && action != ControllerAction::uninstall_cleanup) {
        command.insert(command.end(), {"-Origin", plan.origin});
    }
    if (action == ControllerAction::start || action == ControllerAction::status ||
        action == ControllerAction::preflight) {
        if (!launcher_user_sid || launcher_user_sid->empty()) throw LauncherError(SID_MISSING);
        command.insert(command.end(), {"-LauncherUserSid", *launcher_user_sid});
    }
    command.insert(command.end(), {"-ControllerSha256", pins.controller_sha256});
    if (identity) {
        command.insert(command.end(), {"-GameProcessId", std::to_string(identity->game_process_id),
                                       "-GameProcessStartUtcTicks", std::to_string(identity->game_process_start_ticks),
                                       "-GameExecutablePath", identity->game_executable_path,
                                       "-GameExecutableSha256", pins.game_sha256});
    }
    return command;
}

std::vector<std::string> build_remote_attestation_command(const LauncherConfig& config,
                                                          const RemoteRelayEndpoint& endpoint,
                                                          const LaunchEffects& effects,
                                                          const platform::TokenQuery& token,
                                                          const std::optional<fs::path>& powershell) {
    const RemoteRelayPlan plan = build_remote_relay_plan(config, endpoint, effects);
    const fs::path shell = validated_powershell_executable(powershell, effects);
    return controller_command(plan, RemoteRelayPins::from(effects.pins), shell, ControllerAction::preflight,
                              current_launcher_user_sid(token), std::nullopt);
}

std::vector<std::string> build_remote_recovery_command(const LauncherConfig& config,
                                                       const RemoteRelayEndpoint& endpoint,
                                                       const LaunchEffects& effects,
                                                       const std::optional<fs::path>& powershell) {
    const RemoteRelayPlan plan = build_remote_relay_plan(config, endpoint, effects);
    const fs::path shell = validated_powershell_executable(powershell, effects);
    return controller_command(plan, RemoteRelayPins::from(effects.pins), shell, ControllerAction::uninstall_cleanup,
                              std::nullopt, std::nullopt);
}

bool controller_run_succeeded(const platform::RunResult& result, std::optional<std::string_view> marker) {
    if (result.exit_code != 0) return false;
    if (!marker) return true;
    for (const std::string& line : split_lines(result.standard_output)) {
        if (line == *marker) return true;
    }
    return false;
}

void run_controller(const std::vector<std::string>& command, const LauncherConfig& config,
                    const ControllerRunner& runner, std::optional<std::string_view> success_marker,
                    double timeout_seconds) {
    platform::RunOptions options;
    options.working_directory = config.repository_root();
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_seconds * 1000.0)));
    platform::RunResult result;
    try {
        result = runner(command, options);
    } catch (const std::exception&) {
        throw LauncherError(std::string(REMOTE_CONTROL_FAILED));
    }
    if (!controller_run_succeeded(result, success_marker)) throw LauncherError(std::string(REMOTE_CONTROL_FAILED));
}

void run_elevated_controller(const std::vector<std::string>& command, const ElevatedRunner& elevated_runner,
                             double timeout_seconds) {
    int code = 0;
    try {
        code = elevated_runner(command, timeout_seconds);
    } catch (const ElevationError&) {
        throw LauncherError(ELEVATION_FAILED);
    } catch (const std::system_error&) {
        throw LauncherError(ELEVATION_FAILED);
    } catch (const platform::ChildProcessError&) {
        throw LauncherError(ELEVATION_FAILED);
    }
    if (code != 0) throw LauncherError(std::string(REMOTE_CONTROL_FAILED));
}

bool stop_remote_routing_bounded(const RemoteRelayPlan& plan, const RemoteRelayPins& pins, const fs::path& powershell,
                                 const RemoteProcessIdentity& identity, const ElevatedRunner& elevated_runner,
                                 Sleeper& sleeper, int attempts, double retry_seconds) noexcept {
    try {
        const std::vector<std::string> command =
            controller_command(plan, pins, powershell, ControllerAction::stop, std::nullopt, identity);
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            try {
                run_elevated_controller(command, elevated_runner, REMOTE_CONTROLLER_STOP_TIMEOUT_SECONDS);
                return true;
            } catch (const std::exception&) {
            }
            if (attempt < attempts) {
                sleeper.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(retry_seconds)));
            }
        }
    } catch (...) {
    }
    return false;
}

std::string remote_preflight_failure_message(std::string_view standard_output, std::string_view standard_error) {
    std::string joined(standard_output);
    joined += '\n';
    joined += standard_error;
    for (const PhraseMessage& entry : PREFLIGHT_PHRASES) {
        if (joined.find(entry.phrase) != std::string::npos) return std::string(entry.message);
    }
    return std::string(PREFLIGHT_FALLBACK);
}

}  // namespace brackmoor::launcher
