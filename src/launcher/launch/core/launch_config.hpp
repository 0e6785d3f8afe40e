// The launch configuration with its defaults, validation and derived paths;
// the rule that launcher-owned state never overlaps the game directory; the
// hunt URI; and the install, binary and health checks run before a start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/graphics_settings.hpp"
#include "launcher/launch/private_api/records.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view DEFAULT_GAME_DIRECTORY = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Brackmoor\\game";
inline constexpr std::int64_t DEFAULT_PORT = 18080;
inline constexpr std::string_view DEFAULT_LANGUAGE = "en_US";
inline constexpr std::size_t MAX_LAUNCHER_PATH_CHARS = 32'767;
inline constexpr std::size_t MAX_HEALTH_BODY_BYTES = 65'536;

struct LauncherConfigFields {
    // Host path of the launcher's resource root.
    std::filesystem::path repository_root{};
    // Windows path of the stock game's install directory.
    std::string game_directory{DEFAULT_GAME_DIRECTORY};
    std::int64_t compatibility_server_port = DEFAULT_PORT;
    std::string language{DEFAULT_LANGUAGE};
    // Windows path of the per-user base; none means LOCALAPPDATA.
    std::optional<std::string> local_app_data{};
    std::optional<GraphicsSettings> graphics{};
    bool packaged_resources = false;
};

class LauncherConfig {
public:
    explicit LauncherConfig(LauncherConfigFields fields) : fields_(std::move(fields)) {}
    // This run's configuration: the resource root and packaged flag of the
    // runtime layout ("The launcher resource directory is unavailable.").
    static LauncherConfig default_config(const LaunchEffects& effects);

    const LauncherConfigFields& fields() const noexcept { return fields_; }
    const std::filesystem::path& repository_root() const noexcept { return fields_.repository_root; }
    const std::string& game_directory() const noexcept { return fields_.game_directory; }
    std::int64_t compatibility_server_port() const noexcept { return fields_.compatibility_server_port; }
    const std::string& language() const noexcept { return fields_.language; }
    const std::optional<GraphicsSettings>& graphics() const noexcept { return fields_.graphics; }
    bool packaged_resources() const noexcept { return fields_.packaged_resources; }

    // Windows path of <game_directory>\Brackmoor.exe.
    std::string game_executable() const;
    std::filesystem::path launch_helper() const;
    std::string health_url() const;
    std::string expected_upstream() const;
    // Host paths under the state root; both run the user-data boundary test first.
    std::filesystem::path routing_state_file(const LaunchEffects& effects) const;
    std::filesystem::path game_launch_guard_file(const LaunchEffects& effects) const;
    // Host path of the resolved local app data base.
    std::filesystem::path local_app_data_base(const LaunchEffects& effects) const;
    // Host path of the game directory.
    std::filesystem::path game_directory_host(const LaunchEffects& effects) const;

    void validate(const LaunchEffects& effects) const;
    void validate_user_data_boundary(const LaunchEffects& effects) const;

    LauncherConfig with(LauncherConfigFields fields) const { return LauncherConfig(std::move(fields)); }

private:
    LauncherConfigFields fields_;
};

// Both host paths; refuses any overlap (inside, containing or equal), as
// given and with links resolved, compared by Windows rules.
void ensure_launcher_owned_path_outside_game(const std::filesystem::path& launcher_owned_path,
                                             const std::filesystem::path& game_directory);

std::string build_hunt_uri(const LaunchSession& session, std::string_view language, const FirstPartyHosts& hosts);

void verify_supported_install_fast(const LauncherConfig& config, const LaunchEffects& effects);
void verify_game_binary(const LauncherConfig& config, const LaunchEffects& effects);
void check_server_health(const LauncherConfig& config, const LaunchEffects& effects);

bool is_language_code(std::string_view text) noexcept;

}  // namespace brackmoor::launcher
