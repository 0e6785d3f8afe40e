// The launcher's per-user preferences file preferences-v2.json: the last
// launch selection, the graphics settings and the two service origins.
// Closed key sets; no credential or session value is ever written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/launch/graphics_settings.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class PreferencesError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t PREFERENCES_VERSION = 2;
inline constexpr std::size_t MAX_PREFERENCES_BYTES = 16'384;
inline constexpr std::string_view PREFERENCES_RELATIVE_PATH =
    "BrackmoorVeltaneVessaline\\launcher\\preferences-v2.json";

class StableSelectionIds {
public:
    // Each id 1..128 of letters, digits, ".", "_", ":" and "-";
    // PreferencesError "invalid <name>" otherwise.
    StableSelectionIds(std::string reserve_id, std::string spawn_id, std::string loadout_id, std::string time_id);
    static StableSelectionIds from_payload(const json::Value& payload);
    json::Value to_payload() const;

    const std::string& reserve_id() const noexcept { return reserve_id_; }
    const std::string& spawn_id() const noexcept { return spawn_id_; }
    const std::string& loadout_id() const noexcept { return loadout_id_; }
    const std::string& time_id() const noexcept { return time_id_; }
    bool operator==(const StableSelectionIds&) const = default;

private:
    std::string reserve_id_;
    std::string spawn_id_;
    std::string loadout_id_;
    std::string time_id_;
};

class LauncherPreferences {
public:
    // The defaults: no last selection, the default graphics, the default
    // account and relay origins.
    LauncherPreferences();
    LauncherPreferences(std::int64_t version, std::optional<StableSelectionIds> last_selection,
                        GraphicsSettings graphics, std::string account_origin,
                        std::optional<std::string> relay_origin);
    static LauncherPreferences from_payload(const json::Value& payload);
    json::Value to_payload() const;

    std::int64_t version() const noexcept { return version_; }
    const std::optional<StableSelectionIds>& last_selection() const noexcept { return last_selection_; }
    const GraphicsSettings& graphics() const noexcept { return graphics_; }
    const std::string& account_origin() const noexcept { return account_origin_; }
    const std::optional<std::string>& relay_origin() const noexcept { return relay_origin_; }
    // The same record with other graphics.
    LauncherPreferences with_graphics(const GraphicsSettings& graphics) const;

    bool operator==(const LauncherPreferences&) const = default;

private:
    std::int64_t version_;
    std::optional<StableSelectionIds> last_selection_;
    GraphicsSettings graphics_;
    std::string account_origin_;
    std::optional<std::string> relay_origin_;
};

const LauncherPreferences& default_preferences();

std::string encode_preferences(const LauncherPreferences& preferences);
LauncherPreferences decode_preferences(std::string_view data);

std::filesystem::path default_preferences_path(const platform::Environment& environment,
                                               const platform::DriveMapper& drives,
                                               const std::optional<std::string>& local_app_data = std::nullopt);

// The defaults only when the file does not exist; an invalid file is an
// error, never replaced.
LauncherPreferences load_preferences(const std::filesystem::path& path);
void save_preferences(const std::filesystem::path& path, const LauncherPreferences& preferences);

// What stands at the preferences path moves aside, kept beside it as
// "<file name>.unreadable-<n>", n one above every kept copy (an earlier kept
// copy is never replaced). The entry itself moves, never what a link names,
// and only the effective user's own entry that is a file or a link; of the
// user's kept copies the newest MAX_UNREADABLE_PREFERENCES_COPIES stay (the
// oldest goes). PreferencesError "preferences could not be set aside"
// otherwise, or on any other failure. Gives the kept name; nothing when the
// path names nothing.
inline constexpr std::string_view UNREADABLE_PREFERENCES_SUFFIX = ".unreadable-";
inline constexpr std::size_t MAX_UNREADABLE_PREFERENCES_COPIES = 5;
std::optional<std::filesystem::path> set_aside_preferences(const std::filesystem::path& path);
// Whether the path names an entry of another user (a link's own owner
// counts); a failure to look is PreferencesError "preferences could not be
// read".
bool preferences_entry_is_foreign(const std::filesystem::path& path);
// Whether the path names an entry that set_aside_preferences leaves where it
// is: another user's entry, or a folder, FIFO, socket or device of this
// user's. The same failure to look.
bool preferences_entry_is_blocked(const std::filesystem::path& path);

}  // namespace brackmoor::launcher
