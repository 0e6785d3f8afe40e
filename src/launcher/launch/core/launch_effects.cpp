#include "launcher/launch/core/launch_effects.hpp"

#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/remote_route.hpp"

extern char** environ;

namespace brackmoor::launcher {

void UnavailableRemoteRoute::attest(const LauncherConfig&, const RemoteRelayEndpoint&) {
    throw LauncherError(std::string(REMOTE_LAUNCH_FAILED));
}

std::shared_ptr<GameProcess> UnavailableRemoteRoute::start(const LauncherConfig&, const RemoteRelayEndpoint&,
                                                           const LaunchSession&) {
    throw LauncherError(std::string(REMOTE_LAUNCH_FAILED));
}

void LaunchCauseNote::note(std::string cause) noexcept {
    std::lock_guard lock(mutex_);
    cause_ = std::move(cause);
}

void LaunchCauseNote::clear() noexcept {
    std::lock_guard lock(mutex_);
    cause_.reset();
}

std::optional<std::string> LaunchCauseNote::cause() const {
    std::lock_guard lock(mutex_);
    return cause_;
}

LaunchEffects default_launch_effects(std::optional<std::filesystem::path> drive_root) {
    LaunchEffects effects;
    effects.environment = std::make_shared<platform::ProcessEnvironment>();
    effects.drives = std::make_shared<platform::DriveMapper>(std::move(drive_root));
    effects.hosts = FirstPartyHosts::defaults();
    effects.layout = [] { return current_runtime_layout(); };
    effects.opener = private_opener();
    effects.process_environment = [] {
        std::vector<std::string> entries;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
        return entries;
    };
    effects.start_process = [](const std::vector<std::string>& argv, const platform::SpawnOptions& options) {
        return platform::SpawnedProcess::start(argv, options);
    };
    effects.run_process = [](const std::vector<std::string>& argv, const platform::RunOptions& options) {
        return platform::run_process(argv, options);
    };
    effects.query_live_process = [](pid_t pid) { return platform::query_live_process(pid); };
    effects.scan_processes = [](std::string_view name) { return platform::any_process_named(name); };
    effects.clock = &default_clock();
    effects.sleeper = &default_sleeper();
    effects.windows = platform::system_window_services();
    effects.threads = non_daemon_threads();
    effects.daemons = daemon_threads();
    effects.remote = std::make_shared<AttestedRemoteRoute>(effects, default_remote_route_seams(effects));
    return effects;
}

}  // namespace brackmoor::launcher
