#include "launcher/launch/remote_route.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "launcher/launch/game_launch_guard.hpp"
#include "launcher/launch/router_runtime.hpp"
#include "launcher/launch/windows_borderless.hpp"
#include "launcher/launch/windows_elevation.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "platform/child_process.hpp"
#include "platform/held_process.hpp"

namespace fs = std::filesystem;

namespace brackmoor::launcher {

namespace {

constexpr const char* SOURCE_ATTESTATION_FAILED = "Remote relay source attestation failed.";
constexpr const char* RUNTIME_UNAVAILABLE = "The pinned transparent-routing runtime is unavailable.";
constexpr const char* CLEANUP_UNSAFE =
    "A previous Zazezadud Adoz routing session could not be cleaned up safely. Restart Windows, reopen the "
    "launcher, and try again.";
constexpr const char* PREFLIGHT_INCOMPLETE = "Remote relay preflight could not be completed.";
constexpr const char* PROTECTED_LAUNCHER_REQUIRED = "Zazezadud Adoz elevation requires the protected installed launcher.";
constexpr const char* GUARD_BUSY = "Another preserved game launch is already active.";
constexpr const char* GUARD_UNAVAILABLE = "Exclusive game launch ownership could not be established.";
constexpr const char* GAME_RUNNING = "Another preserved game process is already running.";
constexpr const char* TABLE_UNREADABLE = "The launcher could not safely check for an existing game process.";
constexpr const char* SUPERVISION_UNAVAILABLE = "Independent remote-routing cleanup supervision could not start.";
constexpr const char* SUPERVISION_LOST = "Independent remote-routing cleanup supervision became unavailable.";
constexpr const char* GUARD_NOT_RETAINED = "Exclusive game launch ownership could not be retained.";
constexpr const char* MONITOR_STILL_ACTIVE =
    "Independent remote-routing cleanup is still active; routing recovery remains in control.";
constexpr const char* TERMINATION_UNCONFIRMED =
    "Exact game termination could not be confirmed; remote routing recovery remains active.";
constexpr const char* CLEANUP_UNCONFIRMED = "Remote relay cleanup could not be confirmed.";
constexpr const char* IMAGE_PATH_UNAVAILABLE = "The game process image path is unavailable.";

std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

platform::RunOptions run_options(const LauncherConfig& config, double timeout_seconds) {
    platform::RunOptions options;
    options.working_directory = config.repository_root();
    options.timeout = to_ms(timeout_seconds);
    return options;
}

void check_sources_and_runtime(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                               const LaunchEffects& effects, const RemoteRouteSeams& seams) {
    if (!assess_remote_relay(config, endpoint, effects).ready()) throw LauncherError(SOURCE_ATTESTATION_FAILED);
    try {
        seams.verify_routing_runtime(config.repository_root());
    } catch (...) {
        throw LauncherError(RUNTIME_UNAVAILABLE);
    }
}

// The launcher's own token may be elevated: nothing of the controller, nor
// the PowerShell that reads it, runs before this passes. The launch's cause
// names which check failed; the player gets the fixed sentence.
void verify_boundary(const std::function<void(const LauncherConfig&)>& verify, const LauncherConfig& config,
                     LaunchCauseNote& causes) {
    try {
        verify(config);
    } catch (const InstallBoundaryError& e) {
        causes.note(std::string("The remote route ran no routing controller action: ") + e.what());
        throw LauncherError(PROTECTED_LAUNCHER_REQUIRED);
    }
}

// The cause behind "failed safely": the fixed sentence of the error that
// failed the start (with what the platform said of it), or none for a
// launcher error, which is its own sentence.
std::optional<std::string> start_failure_cause(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SuspendedProcessError& e) {
        std::string cause = e.what();
        if (!e.cause().empty()) {
            if (cause.ends_with('.')) cause.pop_back();
            cause += ": " + e.cause() + ".";
        }
        return cause;
    } catch (const ElevationError& e) {
        return std::string(e.what());
    } catch (const platform::HeldProcessError&) {
        return std::string("The held game process failed.");
    } catch (const platform::ChildProcessError& e) {
        return std::string(e.what());
    } catch (const std::system_error&) {
        return std::string("An operating-system call of the remote route failed.");
    } catch (...) {
        return std::nullopt;
    }
}

void note_start_failure(std::exception_ptr error, LaunchCauseNote& causes) noexcept {
    try {
        if (std::optional<std::string> cause = start_failure_cause(error)) causes.note(std::move(*cause));
    } catch (...) {
    }
}

class GameView final : public BorderlessProcess {
public:
    explicit GameView(std::shared_ptr<SuspendedWindowsProcess> game) : game_(std::move(game)) {}
    std::int64_t pid() const override { return game_->pid(); }
    std::optional<int> poll() override { return game_->poll(); }

private:
    std::shared_ptr<SuspendedWindowsProcess> game_;
};

}  // namespace

// ---- Cleanup monitor -----------------------------------------------------------

struct RemoteCleanupMonitor::State {
    std::shared_ptr<SuspendedWindowsProcess> process;
    std::function<void()> status_check;
    std::function<bool()> cleanup;
    RemoteMonitorTimings timings;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool abort = false;
    bool gate_released = false;
    bool done = false;
    Gate gate = Gate::pending;
    std::optional<bool> termination_confirmed;
    std::optional<bool> cleanup_succeeded;

    void run();
    // Whether an abort came within `seconds`.
    bool aborted_within(double seconds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, to_ms(seconds), [&] { return abort; });
    }
};

void RemoteCleanupMonitor::State::run() {
    bool unsafe = false;
    try {
        Gate seen;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, to_ms(timings.release_timeout_seconds), [&] { return gate_released; });
            if (gate == Gate::pending) gate = Gate::timed_out;
            seen = gate;
        }
        if (seen != Gate::armed) {
            unsafe = true;
        } else {
            auto due = std::chrono::steady_clock::now() + to_ms(timings.status_interval_seconds);
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    if (abort) {
                        unsafe = true;
                        break;
                    }
                }
                try {
                    if (process->poll()) break;
                } catch (...) {
                    unsafe = true;
                    break;
                }
                if (std::chrono::steady_clock::now() >= due) {
                    try {
                        status_check();
                    } catch (...) {
                        unsafe = true;
                        break;
                    }
                    due = std::chrono::steady_clock::now() + to_ms(timings.status_interval_seconds);
                }
                aborted_within(timings.poll_interval_seconds);
            }
        }
    } catch (...) {
        unsafe = true;
    }
    const bool confirmed = unsafe ? terminate_exact_process(*process) : true;
    bool cleaned = false;
    if (confirmed) {
        try {
            cleaned = cleanup();
        } catch (...) {
            cleaned = false;
        }
    }
    // The game's waiter holds this state: letting go of the game here breaks
    // the cycle once supervision has ended.
    std::shared_ptr<SuspendedWindowsProcess> released = std::move(process);
    std::lock_guard lock(mutex);
    termination_confirmed = confirmed;
    cleanup_succeeded = cleaned;
    done = true;
    changed.notify_all();
}

RemoteCleanupMonitor::RemoteCleanupMonitor(std::shared_ptr<SuspendedWindowsProcess> process,
                                           std::function<void()> status_check, std::function<bool()> cleanup,
                                           const ThreadFactory& threads, RemoteMonitorTimings timings)
    : state_(std::make_shared<State>()) {
    state_->process = std::move(process);
    state_->status_check = std::move(status_check);
    state_->cleanup = std::move(cleanup);
    state_->timings = timings;
    try {
        std::shared_ptr<State> state = state_;
        threads("brackmoor-remote-routing-cleanup", [state] { state->run(); });
    } catch (...) {
        std::lock_guard lock(state_->mutex);
        state_->gate = Gate::failed;
        state_->gate_released = true;
        state_->changed.notify_all();
        throw LauncherError(SUPERVISION_UNAVAILABLE);
    }
}

bool RemoteCleanupMonitor::completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool RemoteCleanupMonitor::wait(std::optional<double> timeout_seconds) const {
    std::unique_lock lock(state_->mutex);
    if (!timeout_seconds) {
        state_->changed.wait(lock, [&] { return state_->done; });
        return true;
    }
    return state_->changed.wait_for(lock, to_ms(*timeout_seconds), [&] { return state_->done; });
}

void RemoteCleanupMonitor::arm_after_resume() {
    std::lock_guard lock(state_->mutex);
    if (state_->gate != Gate::pending) throw LauncherError(SUPERVISION_LOST);
    state_->gate = Gate::armed;
    state_->gate_released = true;
    state_->changed.notify_all();
}

void RemoteCleanupMonitor::request_abort() {
    std::lock_guard lock(state_->mutex);
    state_->abort = true;
    if (state_->gate == Gate::pending) {
        state_->gate = Gate::aborted;
        state_->gate_released = true;
    }
    state_->changed.notify_all();
}

RemoteCleanupMonitor::Gate RemoteCleanupMonitor::gate() const {
    std::lock_guard lock(state_->mutex);
    return state_->gate;
}

std::optional<bool> RemoteCleanupMonitor::termination_confirmed() const {
    std::lock_guard lock(state_->mutex);
    return state_->termination_confirmed;
}

std::optional<bool> RemoteCleanupMonitor::cleanup_succeeded() const {
    std::lock_guard lock(state_->mutex);
    return state_->cleanup_succeeded;
}

bool terminate_exact_process(SuspendedWindowsProcess& process) noexcept {
    try {
        process.terminate();
    } catch (...) {
        return false;
    }
    try {
        process.close();
    } catch (...) {
    }
    return true;
}

// ---- Preflight and start -----------------------------------------------------------

RemoteRouteSeams default_remote_route_seams(const LaunchEffects& effects) {
    RemoteRouteSeams seams;
    auto token = std::make_shared<platform::ProcessToken>();
    seams.token = token;
    auto drives = effects.drives;
    seams.verify_install_boundary = [token, drives](const LauncherConfig& config) {
        InstallBoundaryContext context;
        context.token = token;
        context.program_files = std::make_shared<platform::NativeProgramFiles>();
        context.drives = drives;
        verify_live_elevation_install_boundary(config, context);
    };
    seams.verify_routing_runtime = [drives](const fs::path& root) { verify_router_runtime(root, std::nullopt, *drives); };
    seams.elevated_runner = [token](const std::vector<std::string>& command, double timeout) {
        return run_elevated_command(command, timeout, *token);
    };
    seams.create_suspended = create_suspended_windows_process;
    return seams;
}

void attest_remote_relay_runtime(const LauncherConfig& config, const RemoteRelayEndpoint& endpoint,
                                 const LaunchEffects& effects, const RemoteRouteSeams& seams) {
    check_sources_and_runtime(config, endpoint, effects, seams);
    // Both runs below have the launcher's own rights, which on this route
    // are elevated.
    verify_boundary(seams.verify_install_boundary, config, *effects.causes);
    const std::vector<std::string> cleanup =
        build_remote_recovery_command(config, endpoint, effects, seams.powershell);
    try {
        const platform::RunResult result =
            effects.run_process(cleanup, run_options(config, REMOTE_CONTROLLER_CLEANUP_TIMEOUT_SECONDS));
        if (result.exit_code != 0) throw LauncherError(CLEANUP_UNSAFE);
    } catch (const LauncherError&) {
        throw;
    } catch (...) {
        throw LauncherError(CLEANUP_UNSAFE);
    }
    const std::vector<std::string> preflight =
        build_remote_attestation_command(config, endpoint, effects, *seams.token, seams.powershell);
    platform::RunResult result;
    try {
        result = effects.run_process(preflight, run_options(config, REMOTE_CONTROLLER_PREFLIGHT_TIMEOUT_SECONDS));
    } catch (...) {
        throw LauncherError(PREFLIGHT_INCOMPLETE);
    }
    if (!controller_run_succeeded(result, REMOTE_PREFLIGHT_MARKER)) {
        throw LauncherError(remote_preflight_failure_message(result.standard_output, result.standard_error));
    }
}

namespace {

std::shared_ptr<SuspendedWindowsProcess> start_held_and_routed(
    const LauncherConfig& config, const RemoteRelayEndpoint& endpoint, const LaunchSession& session,
    const LaunchEffects& effects, const RemoteRouteSeams& seams, const std::shared_ptr<GameLaunchGuard>& guard) {
    std::shared_ptr<SuspendedWindowsProcess> process;
    std::optional<RemoteProcessIdentity> identity;
    std::shared_ptr<RemoteCleanupMonitor> monitor;
    bool start_attempted = false;
    RemoteRelayPlan plan;
    const RemoteRelayPins pins = RemoteRelayPins::from(effects.pins);
    fs::path powershell;
    // Root runs nothing the install boundary has not just proven again:
    // before Start and before every Stop attempt.
    const ElevatedRunner elevated = [verify = seams.verify_install_boundary, inner = seams.elevated_runner, config,
                                     causes = effects.causes](const std::vector<std::string>& command, double timeout) {
        verify_boundary(verify, config, *causes);
        return inner(command, timeout);
    };
    try {
        plan = build_remote_relay_plan(config, endpoint, effects);
        powershell = validated_powershell_executable(seams.powershell, effects);
        bool running = false;
        try {
            running = is_game_process_running(effects.scan_processes);
        } catch (const GameLaunchGuardError&) {
            throw LauncherError(TABLE_UNREADABLE);
        }
        if (running) throw LauncherError(GAME_RUNNING);
        verify_supported_install_fast(config, effects);
        const std::string sid = current_launcher_user_sid(*seams.token);

        std::string uri = build_hunt_uri(session, config.language(), effects.hosts);
        std::vector<std::string> arguments{"/connect:" + uri};
        uri.assign(uri.size(), '\0');
        uri.clear();
        if (config.graphics()) {
            for (std::string& option : config.graphics()->to_argv()) arguments.push_back(std::move(option));
        }
        std::map<std::string, std::string> environment;
        for (const std::string& entry : effects.process_environment()) {
            const auto equals = entry.find('=');
            if (equals == std::string::npos || equals == 0) continue;
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) {
            environment[name] = std::string(GAME_STORE_APP_ID);
        }
        const fs::path game_directory = config.game_directory_host(effects);
        try {
            process = seams.create_suspended(game_directory / "Brackmoor.exe", arguments, game_directory, environment);
        } catch (...) {
            for (std::string& argument : arguments) argument.assign(std::string(REDACTED_ARGUMENT));
            throw;
        }
        for (std::string& argument : arguments) argument.assign(std::string(REDACTED_ARGUMENT));

        // The controller acts on the image path as Windows names it.
        const std::optional<std::string> image = effects.drives->to_windows(process->image_path());
        if (!image) throw SuspendedProcessError(IMAGE_PATH_UNAVAILABLE);
        identity = RemoteProcessIdentity{process->process_id(), process->creation_time_utc_ticks(), *image};
        const std::vector<std::string> status =
            controller_command(plan, pins, powershell, ControllerAction::status, sid, identity);
        start_attempted = true;
        run_elevated_controller(controller_command(plan, pins, powershell, ControllerAction::start, sid, identity),
                                elevated, REMOTE_CONTROLLER_START_TIMEOUT_SECONDS);
        run_controller(status, config, effects.run_process, REMOTE_STATUS_MARKER,
                       REMOTE_CONTROLLER_STATUS_TIMEOUT_SECONDS);

        const ControllerRunner runner = effects.run_process;
        Sleeper* sleeper = effects.sleeper;
        const RemoteProcessIdentity id = *identity;
        try {
            monitor = std::make_shared<RemoteCleanupMonitor>(
                process, [status, config, runner] {
                    run_controller(status, config, runner, REMOTE_STATUS_MARKER,
                                   REMOTE_CONTROLLER_STATUS_TIMEOUT_SECONDS);
                },
                [plan, pins, powershell, id, elevated, sleeper] {
                    return stop_remote_routing_bounded(plan, pins, powershell, id, elevated, *sleeper);
                },
                effects.threads, seams.timings);
        } catch (...) {
            throw LauncherError(SUPERVISION_UNAVAILABLE);
        }
        process->bind_launcher_cleanup_waiter([kept = monitor] {
            kept->wait();
            return kept->cleanup_succeeded() == true;
        });
        process->resume();
        monitor->arm_after_resume();
        if (config.graphics() && config.graphics()->display_mode() == DisplayMode::BORDERLESS) {
            try {
                start_borderless_window_monitor(std::make_shared<GameView>(process),
                                                std::make_shared<WindowServicesBorderlessBackend>(effects.windows),
                                                effects.daemons, *effects.clock, *effects.sleeper);
            } catch (...) {
            }
        }
        try {
            // False only means the guard stays held: no failed handover.
            hold_guard_until_process_exit(process, guard, effects.daemons);
        } catch (...) {
            throw LauncherError(GUARD_NOT_RETAINED);
        }
        return process;
    } catch (...) {
        // The start failed while the guard is ours: end what was created.
        std::exception_ptr cause = std::current_exception();
        note_start_failure(cause, *effects.causes);
        if (monitor) {
            monitor->request_abort();
            const bool finished = monitor->wait(seams.timings.abort_wait_seconds);
            const bool confirmed = finished && monitor->termination_confirmed() == true;
            if (confirmed) {
                try {
                    process->close();
                } catch (...) {
                }
                guard->close();
            } else {
                hold_guard_until_process_exit(process, guard, effects.daemons);
            }
            if (!finished) throw LauncherError(MONITOR_STILL_ACTIVE);
            if (!confirmed) throw LauncherError(TERMINATION_UNCONFIRMED);
            if (monitor->cleanup_succeeded() != true) throw LauncherError(CLEANUP_UNCONFIRMED);
            std::rethrow_exception(cause);
        }
        const bool confirmed = process ? terminate_exact_process(*process) : false;
        if (confirmed || !process) {
            guard->close();
        } else {
            hold_guard_until_process_exit(process, guard, effects.daemons);
        }
        if (start_attempted && !confirmed) throw LauncherError(TERMINATION_UNCONFIRMED);
        if (start_attempted && !stop_remote_routing_bounded(plan, pins, powershell, *identity, elevated,
                                                            *effects.sleeper)) {
            throw LauncherError(CLEANUP_UNCONFIRMED);
        }
        std::rethrow_exception(cause);
    }
}

}  // namespace

std::shared_ptr<SuspendedWindowsProcess> start_attested_remote_game_process(const LauncherConfig& config,
                                                                            const RemoteRelayEndpoint& endpoint,
                                                                            const LaunchSession& session,
                                                                            const LaunchEffects& effects,
                                                                            const RemoteRouteSeams& seams) {
    try {
        check_sources_and_runtime(config, endpoint, effects, seams);
        validated_powershell_executable(seams.powershell, effects);
        verify_boundary(seams.verify_install_boundary, config, *effects.causes);
        std::shared_ptr<GameLaunchGuard> guard;
        try {
            guard = acquire_game_launch_guard(config.game_launch_guard_file(effects), 0.0, *effects.clock,
                                              *effects.sleeper);
        } catch (const GameLaunchBusy&) {
            throw LauncherError(GUARD_BUSY);
        } catch (const GameLaunchGuardError&) {
            throw LauncherError(GUARD_UNAVAILABLE);
        }
        return start_held_and_routed(config, endpoint, session, effects, seams, guard);
    } catch (const LauncherError&) {
        throw;
    } catch (...) {
        // These fail safely; any other error passes through unchanged.
        const std::exception_ptr error = std::current_exception();
        if (!start_failure_cause(error)) throw;
        note_start_failure(error, *effects.causes);
        throw LauncherError(std::string(REMOTE_LAUNCH_FAILED));
    }
}

AttestedRemoteRoute::AttestedRemoteRoute(LaunchEffects effects, RemoteRouteSeams seams)
    : effects_(std::move(effects)), seams_(std::move(seams)) {
    effects_.remote.reset();
}

void AttestedRemoteRoute::attest(const LauncherConfig& config, const RemoteRelayEndpoint& relay) {
    attest_remote_relay_runtime(config, relay, effects_, seams_);
}

std::shared_ptr<GameProcess> AttestedRemoteRoute::start(const LauncherConfig& config, const RemoteRelayEndpoint& relay,
                                                        const LaunchSession& session) {
    return start_attested_remote_game_process(config, relay, session, effects_, seams_);
}

}  // namespace brackmoor::launcher
