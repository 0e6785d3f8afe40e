// Everything one window session needs, gathered before any child process or
// window exists: the web payload, a fresh shutdown token, whether the account
// service answers, the protected game roots and the chosen game directory,
// the locked state tree, the signed pack and the render-gate command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launch/install_discovery.hpp"
#include "launcher/launch/private_api/transport.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "launcher/launch/service_origins.hpp"
#include "launcher/shell/web_launcher/fallback_page.hpp"
#include "launcher/shell/web_launcher/launch_plan.hpp"
#include "launcher/shell/windows_secure_directory.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr double SERVICE_HEALTH_TIMEOUT_SECONDS = 3.0;

using DiscoveryProvider = std::function<InstallDiscoveryResult()>;
using PackPinProvider = std::function<FallbackPagePin()>;
using RemotePayloadProvider =
    std::function<std::optional<remote_web_payload::RemoteWebPayload>(const std::filesystem::path& state_root)>;
using ServiceAvailableProvider = std::function<bool()>;

struct WebLaunchInputs {
    RuntimeLayout layout;
    // Where LocalAppData and every drive path of discovery live on this host.
    const platform::Environment& environ;
    const platform::DriveMapper& drives;
    std::optional<InstallDiscoveryResult> discovery{};
    DiscoveryProvider discovery_provider{};
    std::optional<SourceWebInputs> source_inputs{};
    PackPinProvider pack_pin_provider{};
    RemotePayloadProvider remote_payload_provider{};
    ServiceAvailableProvider service_available_provider{};
    std::filesystem::path executable{};
    // The account service the probe asks and the render gate is given.
    std::string account_origin = std::string(DEFAULT_ACCOUNT_ORIGIN);
    // The gameplay relay the render gate reads through.
    std::string relay_origin = std::string(DEFAULT_RELAY_ORIGIN);
};

// Raises WebLauncherError with a public text; nothing else.
WebLaunchPlan prepare_web_launch(const WebLaunchInputs& inputs);

SourceWebInputs default_source_web_inputs(const std::filesystem::path& resource_root);
WebPayload resolve_web_payload(const RuntimeLayout& layout, const std::optional<SourceWebInputs>& source_inputs,
                               const PackPinProvider& pack_pin_provider);

// True only when the account service's health answer is ready; the probe
// sends no credential and waits at most 3 s whatever the client asks.
bool vessaline_service_available(const PrivateOpener& opener = private_opener(),
                                 std::string_view account_origin = DEFAULT_ACCOUNT_ORIGIN);

std::string versioned_display_url(const WebPayload& payload);
std::vector<std::string> build_child_command(const RuntimeLayout& layout, const WebPayload& payload,
                                             const std::filesystem::path& game_directory,
                                             const std::filesystem::path& state_root,
                                             const std::filesystem::path& executable,
                                             std::string_view account_origin = DEFAULT_ACCOUNT_ORIGIN,
                                             std::string_view relay_origin = DEFAULT_RELAY_ORIGIN);

namespace detail {

// The resolved path of an exact resource: inside the root, no link anywhere
// along it, of the asked kind; else the resource error.
std::filesystem::path resolve_exact_resource(const std::filesystem::path& root, const std::filesystem::path& relative,
                                             bool directory);

// The protected game roots: every verified install's root, then each root
// that failed fast verification (a canonical directory) not yet listed.
std::vector<std::filesystem::path> protected_game_directories(const InstallDiscoveryResult& discovery,
                                                              const platform::DriveMapper& drives,
                                                              bool require_verified_install);
std::filesystem::path select_game_directory(const InstallDiscoveryResult& discovery);

// The state root and a short lease for the native update check: the roots
// are protected without requiring a verified install.
std::pair<std::filesystem::path, LockedDirectoryTree> prepare_native_update_state(
    const RuntimeLayout& layout, const InstallDiscoveryResult& discovery, const platform::Environment& environ,
    const platform::DriveMapper& drives);

}  // namespace detail

}  // namespace brackmoor::launcher
