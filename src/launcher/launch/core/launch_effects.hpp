// What a launch needs of the operating system and of its release inputs,
// injected as one record: the production one is default_launch_effects();
// tests replace single members.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/clock.hpp"
#include "common/first_party_hosts.hpp"
#include "launcher/launch/core/game_process.hpp"
#include "launcher/launcher_release_pins.hpp"
#include "launcher/launch/private_api/records.hpp"
#include "launcher/launch/private_api/transport.hpp"
#include "launcher/launch/remote_relay.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "platform/environment.hpp"
#include "platform/process_info.hpp"
#include "platform/spawned_process.hpp"
#include "platform/window_services.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class LauncherConfig;

// The two HMAC domain tags of the binding release, shared with the router.
inline constexpr std::string_view BINDING_RESET_REQUEST_TAG = "brackmoor-veltane-binding-reset-request/v1";
inline constexpr std::string_view BINDING_RESET_ACK_TAG = "brackmoor-veltane-binding-reset-ack/v1";
inline constexpr std::string_view ROUTER_EXECUTABLE_PATH = "C:\\Program Files\\mitmproxy\\bin\\mitmdump.exe";

struct LaunchPins {
    // Upper-case SHA-256 of the supported Brackmoor.exe (empty: none given).
    std::string expected_game_sha256{EXPECTED_GAME_SHA256};
    std::string install_manifest_sha256{BUNDLED_MANIFEST_SHA256};
    std::string package_payload_sha256{PACKAGE_PAYLOAD_MANIFEST_SHA256};
    std::string router_sha256{MITMDUMP_SHA256};
    std::string router_path{ROUTER_EXECUTABLE_PATH};
    std::string reset_request_tag{BINDING_RESET_REQUEST_TAG};
    std::string reset_ack_tag{BINDING_RESET_ACK_TAG};
    std::string remote_policy_sha256{REMOTE_POLICY_SHA256};
    std::string remote_addon_sha256{REMOTE_ADDON_SHA256};
    std::string remote_controller_sha256{REMOTE_CONTROLLER_SHA256};
};

// The remote route, built by its own module: the live relay attestation and
// the attested exact-process start.
class RemoteRouteOps {
public:
    virtual ~RemoteRouteOps() = default;
    virtual void attest(const LauncherConfig& config, const RemoteRelayEndpoint& relay) = 0;
    virtual std::shared_ptr<GameProcess> start(const LauncherConfig& config, const RemoteRelayEndpoint& relay,
                                               const LaunchSession& session) = 0;
};

// Until the remote route exists, every remote launch fails safely.
class UnavailableRemoteRoute final : public RemoteRouteOps {
public:
    void attest(const LauncherConfig& config, const RemoteRelayEndpoint& relay) override;
    std::shared_ptr<GameProcess> start(const LauncherConfig& config, const RemoteRelayEndpoint& relay,
                                       const LaunchSession& session) override;
};

inline constexpr std::string_view REMOTE_LAUNCH_FAILED = "The exact-PID remote game launch failed safely.";

// Why a launch failed, where the player's fixed sentence sums it up: the
// check that refused, or what the platform could not do. Only fixed
// sentences are noted (never a value, path or secret); the latest wins. The
// launch bridge shows it beside a failed launch's sentence and clears it
// when the next launch is claimed.
class LaunchCauseNote {
public:
    void note(std::string cause) noexcept;
    void clear() noexcept;
    std::optional<std::string> cause() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> cause_;
};

struct LaunchEffects {
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<const platform::DriveMapper> drives;
    FirstPartyHosts hosts = FirstPartyHosts::defaults();
    std::function<RuntimeLayout()> layout;
    PrivateOpener opener;
    LaunchPins pins{};
    // The launcher's own environment ("NAME=value"), copied into the game's.
    std::function<std::vector<std::string>()> process_environment;
    std::function<std::shared_ptr<platform::SpawnedProcess>(const std::vector<std::string>&,
                                                            const platform::SpawnOptions&)>
        start_process;
    std::function<platform::RunResult(const std::vector<std::string>&, const platform::RunOptions&)> run_process;
    std::function<platform::LiveProcessIdentity(pid_t)> query_live_process;
    // Whether a process of the image name runs; raises when the table is unreadable.
    std::function<bool(std::string_view)> scan_processes;
    const Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    std::shared_ptr<platform::WindowServices> windows;
    std::shared_ptr<RemoteRouteOps> remote;
    // Shared by every copy of these effects.
    std::shared_ptr<LaunchCauseNote> causes = std::make_shared<LaunchCauseNote>();
    // Runs the launch threads: non-daemon and daemon.
    ThreadFactory threads;
    ThreadFactory daemons;
};

// The production effects. `drive_root` places the Windows drive tree on
// this host (none: drive paths cannot be mapped).
LaunchEffects default_launch_effects(std::optional<std::filesystem::path> drive_root = std::nullopt);

}  // namespace brackmoor::launcher
