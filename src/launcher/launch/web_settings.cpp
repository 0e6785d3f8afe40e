#include "launcher/launch/web_settings.hpp"

#include <algorithm>
#include <array>

#include "common/json/reader.hpp"
#include "launcher/launch/core/local_app_data.hpp"
#include "launcher/launcher_settings_scripts.hpp"
#include "launcher/launch/preferences.hpp"

namespace brackmoor::launcher {

namespace {

struct DisplayChoice {
    std::int64_t width;
    std::int64_t height;
    std::int64_t refresh_rate_hz;
};

constexpr std::array<DisplayChoice, 3> DISPLAY_TABLE = {{{640, 480, 60}, {1024, 768, 60}, {1920, 1080, 60}}};
constexpr std::array<std::int64_t, 4> MSAA_TABLE = {0, 2, 4, 8};
constexpr std::array<std::string_view, 5> FLAG_KEYS = {"borderless", "fullscreen", "vsync", "contextual_help",
                                                       "ext_audio_mem"};
struct IndexKey {
    std::string_view key;
    std::int64_t size;
};
constexpr std::array<IndexKey, 6> INDEX_KEYS = {{{"display_mode", 3},
                                                 {"scene_complexity", 4},
                                                 {"texture_quality", 3},
                                                 {"shadow_quality", 3},
                                                 {"msaa", 4},
                                                 {"anisotropic_filtering", 6}}};

constexpr const char* INVALID_OBJECT = "invalid web settings object";

[[noreturn]] void refuse(const std::string& sentence) { throw WebSettingsError(sentence); }

}  // namespace

std::string_view settings_methods_javascript() noexcept {
    return {generated::WEB_SETTINGS_METHODS_BYTES, sizeof generated::WEB_SETTINGS_METHODS_BYTES};
}

std::string_view borderless_settings_javascript() noexcept {
    return {generated::BORDERLESS_SETTINGS_BYTES, sizeof generated::BORDERLESS_SETTINGS_BYTES};
}

json::Value graphics_to_web_settings(const GraphicsSettings& settings, bool contextual_help, bool ext_audio_mem) {
    const auto display = std::find_if(DISPLAY_TABLE.begin(), DISPLAY_TABLE.end(), [&](const DisplayChoice& d) {
        return d.width == settings.width() && d.height == settings.height() &&
               d.refresh_rate_hz == settings.refresh_rate_hz();
    });
    const auto msaa = std::find(MSAA_TABLE.begin(), MSAA_TABLE.end(), settings.msaa_samples());
    if (display == DISPLAY_TABLE.end() || msaa == MSAA_TABLE.end()) {
        refuse("graphics settings are not representable by the recovered view");
    }
    return json::Object{{"borderless", settings.display_mode() == DisplayMode::BORDERLESS},
                        {"fullscreen", settings.display_mode() == DisplayMode::FULLSCREEN},
                        {"vsync", settings.vsync()},
                        {"display_mode", static_cast<std::int64_t>(display - DISPLAY_TABLE.begin())},
                        {"scene_complexity", settings.scene_complexity()},
                        {"texture_quality", settings.texture_quality()},
                        {"shadow_quality", settings.shadow_quality()},
                        {"msaa", static_cast<std::int64_t>(msaa - MSAA_TABLE.begin())},
                        {"anisotropic_filtering", settings.anisotropic()},
                        {"contextual_help", contextual_help},
                        {"ext_audio_mem", ext_audio_mem}};
}

GraphicsSettings graphics_from_web_settings(const json::Value& payload) {
    if (!payload.is_object() || payload.as_object().size() != FLAG_KEYS.size() + INDEX_KEYS.size()) {
        refuse(INVALID_OBJECT);
    }
    const json::Object& object = payload.as_object();
    for (const std::string_view key : FLAG_KEYS) {
        if (!object.contains(key)) refuse(INVALID_OBJECT);
    }
    for (const IndexKey& index : INDEX_KEYS) {
        if (!object.contains(index.key)) refuse(INVALID_OBJECT);
    }
    for (const std::string_view key : FLAG_KEYS) {
        if (!object.at(key).is_bool()) refuse("invalid web setting: " + std::string(key));
    }
    for (const IndexKey& index : INDEX_KEYS) {
        const json::Value& value = object.at(index.key);
        if (!value.is_int64() || value.as_int64() < 0 || value.as_int64() >= index.size) {
            refuse("invalid web setting: " + std::string(index.key));
        }
    }
    const bool borderless = object.at("borderless").as_bool();
    const bool fullscreen = object.at("fullscreen").as_bool();
    if (borderless && fullscreen) refuse(INVALID_OBJECT);
    GraphicsSettingsFields fields;
    fields.display_mode = borderless ? DisplayMode::BORDERLESS : fullscreen ? DisplayMode::FULLSCREEN : DisplayMode::WINDOWED;
    const DisplayChoice& display = DISPLAY_TABLE[static_cast<std::size_t>(object.at("display_mode").as_int64())];
    fields.width = display.width;
    fields.height = display.height;
    fields.refresh_rate_hz = display.refresh_rate_hz;
    fields.vsync = object.at("vsync").as_bool();
    fields.msaa_samples = MSAA_TABLE[static_cast<std::size_t>(object.at("msaa").as_int64())];
    fields.scene_complexity = object.at("scene_complexity").as_int64();
    fields.texture_quality = object.at("texture_quality").as_int64();
    fields.shadow_quality = object.at("shadow_quality").as_int64();
    fields.anisotropic = object.at("anisotropic_filtering").as_int64();
    try {
        return GraphicsSettings(fields);
    } catch (const std::invalid_argument&) {
        refuse(INVALID_OBJECT);
    }
}

json::Value decode_web_settings(std::string_view data) {
    if (data.empty() || data.size() > MAX_WEB_SETTINGS_BYTES) refuse("web settings document has an invalid size");
    json::Value document;
    try {
        document = json::parse(data);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) refuse("duplicate web settings key");
        if (error.kind() == json::ParseErrorKind::constant) refuse("invalid JSON constant: " + error.constant());
        refuse("web settings document is not valid JSON");
    }
    graphics_from_web_settings(document);
    return document;
}

WebSettingsStore::WebSettingsStore(std::filesystem::path path) : path_(std::move(path)) {
    if (!names_a_file(path_)) refuse("path must name a preferences file");
}

GraphicsSettings WebSettingsStore::load_graphics() const {
    const std::lock_guard<std::mutex> guard(lock_);
    try {
        return load_preferences(path_).graphics();
    } catch (const std::exception&) {
        refuse("launcher graphics preferences could not be read");
    }
}

json::Value WebSettingsStore::current_payload() const { return graphics_to_web_settings(load_graphics()); }

GraphicsSettings WebSettingsStore::save_payload(std::string_view data) {
    const GraphicsSettings graphics = graphics_from_web_settings(decode_web_settings(data));
    const std::lock_guard<std::mutex> guard(lock_);
    try {
        const LauncherPreferences kept = load_preferences(path_);
        if (preferences_entry_is_foreign(path_)) refuse("launcher graphics preferences could not be saved");
        save_preferences(path_, kept.with_graphics(graphics));
    } catch (const std::exception&) {
        refuse("launcher graphics preferences could not be saved");
    }
    return graphics;
}

bool WebSettingsStore::blocked() const {
    try {
        return preferences_entry_is_blocked(path_);
    } catch (const std::exception&) {
        return false;
    }
}

GraphicsSettings WebSettingsStore::reset_graphics() {
    const GraphicsSettings defaults = default_graphics_settings();
    const std::lock_guard<std::mutex> guard(lock_);
    if (blocked()) throw WebSettingsBlockedError("launcher graphics preferences are blocked");
    try {
        std::optional<LauncherPreferences> kept;
        try {
            kept = load_preferences(path_);
        } catch (const PreferencesError&) {
            set_aside_preferences(path_);
        }
        save_preferences(path_, kept.value_or(default_preferences()).with_graphics(defaults));
    } catch (const std::invalid_argument&) {
        refuse("launcher graphics preferences could not be reset");
    }
    return defaults;
}

}  // namespace brackmoor::launcher
