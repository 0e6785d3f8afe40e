// The local route before and at the start of a game: the preflight of the
// local process router (what it publishes in routing-state.json and
// ready.json, its scripts and its live process), the guarded start of the
// game with its hunt URI, and the control readers the binding release reuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "launcher/launch/core/game_process.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/core/launch_effects.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_ROUTING_STATE_BYTES = 1'048'576;
inline constexpr std::size_t MAX_CONTROL_DOCUMENT_BYTES = 65'536;
inline constexpr std::size_t MAX_ROUTER_SCRIPT_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_ROUTER_EXECUTABLE_BYTES = 268'435'456;
inline constexpr std::string_view ROUTER_SCRIPT_EXTENSION = ".py";
inline constexpr std::string_view GAME_STORE_APP_ID = "618404";
inline constexpr std::string_view REDACTED_GAME_ARGUMENT = "{redacted credential-bearing game argument}";

struct AccountRoutingControl {
    std::filesystem::path request_path;
    std::filesystem::path ack_path;
    std::filesystem::path ready_path;
    bool binding_active = false;
    std::int64_t binding_generation = 0;
    std::string nonce_sha256;
    std::uint64_t directory_device = 0;
    std::uint64_t directory_inode = 0;
    std::filesystem::path session_directory;
};

void check_routing_state(const LauncherConfig& config, const LaunchEffects& effects,
                         bool require_account_state_binding = false);

// The control document (ready.json or the acknowledgement) as an object;
// nothing when the file is missing.
std::optional<json::Object> read_bounded_control_document(const std::filesystem::path& path);

AccountRoutingControl read_account_routing_control_from_state(const LauncherConfig& config,
                                                              const LaunchEffects& effects);

using ReadinessCheck = std::function<void()>;

std::shared_ptr<GameProcess> start_game_process(const LauncherConfig& config, const LaunchSession& session,
                                                const LaunchEffects& effects);
std::shared_ptr<GameProcess> start_game_process_with_readiness(const LauncherConfig& config,
                                                               const LaunchSession& session,
                                                               const ReadinessCheck& readiness,
                                                               const LaunchEffects& effects);

// SHA-256 (upper-case hex) of a file of 1..limit bytes, read in 64 KiB chunks;
// std::runtime_error otherwise.
std::string bounded_file_digest(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace brackmoor::launcher
