// The web settings bridge: the page's index object for the settings view,
// its mapping to GraphicsSettings, the store that rewrites the graphics of
// the preferences file, and the page scripts the render gate serves.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/launch/graphics_settings.hpp"

namespace brackmoor::launcher {

class WebSettingsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Something the reset leaves where it is stands at the preferences path
// (preferences_entry_is_blocked): only a person can move it.
class WebSettingsBlockedError : public WebSettingsError {
public:
    using WebSettingsError::WebSettingsError;
};

inline constexpr std::string_view SETTINGS_CURRENT_PATH = "/_settings/current";
inline constexpr std::string_view SETTINGS_ACTION_HEADER = "X-Brackmoor-Settings-Action";
inline constexpr std::string_view SETTINGS_ACTION_VALUE = "save-graphics-v1";
inline constexpr std::size_t MAX_WEB_SETTINGS_BYTES = 2048;
// The reset: the same header with its own value, and a body of exactly "{}".
inline constexpr std::string_view SETTINGS_RESET_PATH = "/_settings/reset";
inline constexpr std::string_view SETTINGS_RESET_ACTION_VALUE = "reset-graphics-v1";
inline constexpr std::string_view SETTINGS_RESET_BODY = "{}";

// The three empty methods of the stock page bootstrap that the methods
// fragment replaces.
inline constexpr std::string_view RECOVERED_EMPTY_SETTINGS_METHODS =
    "    getSettings: function () { return {}; },\n"
    "    getCurrentSettings: function () { return {}; },\n"
    "    setCurrentSettings: function () {},\n";

// The page methods fragment (WEB_SETTINGS_METHODS), the same bytes on every
// call.
std::string_view settings_methods_javascript() noexcept;
// The borderless checkbox script (BORDERLESS_SETTINGS_JAVASCRIPT).
std::string_view borderless_settings_javascript() noexcept;

// The page's eleven-key object for stored graphics; WebSettingsError when
// the page cannot represent them.
json::Value graphics_to_web_settings(const GraphicsSettings& settings, bool contextual_help = true,
                                     bool ext_audio_mem = false);
GraphicsSettings graphics_from_web_settings(const json::Value& payload);
// The validated object from request bytes.
json::Value decode_web_settings(std::string_view data);

class WebSettingsStore {
public:
    explicit WebSettingsStore(std::filesystem::path path);
    const std::filesystem::path& path() const noexcept { return path_; }

    GraphicsSettings load_graphics() const;
    json::Value current_payload() const;
    // Validates the bytes, stores their graphics (keeping every other
    // preference) and gives them back.
    // A present but invalid (or unreadable) file is never overwritten, nor
    // is another user's file.
    GraphicsSettings save_payload(std::string_view data);
    // The default graphics saved: readable preferences keep every other
    // field; unreadable ones are set aside (set_aside_preferences) and the
    // default preferences saved in their place. Gives the defaults;
    // WebSettingsError "launcher graphics preferences could not be reset"
    // when either step fails; WebSettingsBlockedError, nothing changed,
    // while another user's entry or a folder, FIFO, socket or device stands
    // at the path.
    GraphicsSettings reset_graphics();
    // Whether such an entry stands at the path now (false when that cannot
    // be told).
    bool blocked() const;

private:
    std::filesystem::path path_;
    mutable std::mutex lock_;
};

}  // namespace brackmoor::launcher
