/*
 * Checks a set of graphics choices and turns it into a JSON payload or game arguments.
 * GraphicsSettings is built through a validating constructor, whether the fields come from
 * from_payload, from graphics_preset or straight from a caller, so to_payload and to_argv write
 * the values without checking them again. The limits sit in one group of ranges that the
 * constructor and from_payload share, which keeps their messages the same. The only shared state
 * is the default settings object, built on first use.
 */
#include "launcher/launch/graphics_settings.hpp"

#include <algorithm>
#include <array>

namespace brackmoor::launcher {

namespace {

// Both bounds are allowed values. name is the payload key and opens the refusal text, as in
// "scene_complexity must be from 0 through 3".
struct Range {
    const char* name;
    std::int64_t min;
    std::int64_t max;
};

constexpr Range WIDTH{"width", MIN_WIDTH, MAX_WIDTH};
constexpr Range HEIGHT{"height", MIN_HEIGHT, MAX_HEIGHT};
constexpr Range REFRESH{"refresh_rate_hz", MIN_REFRESH_RATE_HZ, MAX_REFRESH_RATE_HZ};
constexpr Range SCENE{"scene_complexity", 0, 3};
constexpr Range TEXTURE{"texture_quality", 0, 2};
constexpr Range SHADOW{"shadow_quality", 0, 2};
constexpr Range ANISOTROPIC{"anisotropic", 0, 5};

void check_range(const Range& range, std::int64_t value) {
    if (value < range.min || value > range.max) {
        throw GraphicsSettingsError(std::string(range.name) + " must be from " + std::to_string(range.min) +
                                    " through " + std::to_string(range.max));
    }
}

// A set, not a range: 3 lies between two allowed counts and is still refused. The message spells
// the counts out, so it has to change together with SUPPORTED_MSAA_SAMPLES.
void check_msaa(std::int64_t value) {
    if (std::find(std::begin(SUPPORTED_MSAA_SAMPLES), std::end(SUPPORTED_MSAA_SAMPLES), value) ==
        std::end(SUPPORTED_MSAA_SAMPLES)) {
        throw GraphicsSettingsError("msaa_samples must be one of 0, 2, 4, or 8");
    }
}

// A JSON integer, else the kind refusal; a too-large integer is out of range.
std::int64_t integer_of(const json::Value& value, const char* name) {
    if (value.is_int64()) return value.as_int64();
    if (value.is_big_integer()) {
        // For example 99999999999999999999 becomes INT64_MAX, so scene_complexity reports its
        // range 0 through 3 and not a wrong kind. A leading minus sign picks the other end.
        return value.as_big_integer().digits.front() == '-' ? INT64_MIN : INT64_MAX;
    }
    throw GraphicsSettingsTypeError(std::string(name) + " must be an integer");
}

std::int64_t ranged(const json::Value& value, const Range& range) {
    const std::int64_t number = integer_of(value, range.name);
    check_range(range, number);
    return number;
}

// from_payload compares the number of keys with this list and then looks for each, so an object
// with a missing, extra or misspelled key is refused. A new setting needs its key here, in
// to_payload and in from_payload.
constexpr std::array<std::string_view, 10> PAYLOAD_KEYS = {
    "display_mode", "width", "height", "refresh_rate_hz", "vsync", "msaa_samples",
    "scene_complexity", "texture_quality", "shadow_quality", "anisotropic"};

}  // namespace

// These are the words from_payload accepts, so a mode written by to_payload reads back as the same
// mode. The last return serves only a value outside the enumerators.
std::string_view to_string(DisplayMode mode) noexcept {
    switch (mode) {
        case DisplayMode::BORDERLESS: return "borderless";
        case DisplayMode::FULLSCREEN: return "fullscreen";
        case DisplayMode::WINDOWED: return "windowed";
    }
    return "windowed";
}

std::string_view to_string(GraphicsPreset preset) noexcept {
    switch (preset) {
        case GraphicsPreset::LOW: return "low";
        case GraphicsPreset::DEFAULT: return "default";
        case GraphicsPreset::HIGH: return "high";
    }
    return "default";
}

// An enum variable can hold a number that matches no enumerator, hence the default case. vsync has
// no check because both bool values are valid. The first failing field in this order decides the
// error.
GraphicsSettings::GraphicsSettings(const GraphicsSettingsFields& fields) : fields_(fields) {
    switch (fields_.display_mode) {
        case DisplayMode::BORDERLESS:
        case DisplayMode::FULLSCREEN:
        case DisplayMode::WINDOWED: break;
        default: throw GraphicsSettingsTypeError("display_mode must be DisplayMode");
    }
    check_range(WIDTH, fields_.width);
    check_range(HEIGHT, fields_.height);
    check_range(REFRESH, fields_.refresh_rate_hz);
    check_msaa(fields_.msaa_samples);
    check_range(SCENE, fields_.scene_complexity);
    check_range(TEXTURE, fields_.texture_quality);
    check_range(SHADOW, fields_.shadow_quality);
    check_range(ANISOTROPIC, fields_.anisotropic);
}

// A value of the wrong kind raises GraphicsSettingsTypeError, while a wrong set of keys, an
// unknown mode word or a number outside its limits raises GraphicsSettingsError.
GraphicsSettings GraphicsSettings::from_payload(const json::Value& payload) {
    if (!payload.is_object() || payload.as_object().size() != PAYLOAD_KEYS.size() ||
        !std::all_of(PAYLOAD_KEYS.begin(), PAYLOAD_KEYS.end(),
                     [&](std::string_view key) { return payload.as_object().contains(key); })) {
        throw GraphicsSettingsError("invalid graphics settings object");
    }
    const json::Value& mode = payload.at("display_mode");
    if (!mode.is_string()) throw GraphicsSettingsTypeError("display_mode must be text");
    GraphicsSettingsFields fields;
    if (mode.as_string() == "borderless") fields.display_mode = DisplayMode::BORDERLESS;
    else if (mode.as_string() == "fullscreen") fields.display_mode = DisplayMode::FULLSCREEN;
    else if (mode.as_string() == "windowed") fields.display_mode = DisplayMode::WINDOWED;
    else throw GraphicsSettingsError("unsupported display_mode");
    // Kind and range in the constructor's order, so the first failure is
    // the same one the constructor would report.
    fields.width = ranged(payload.at("width"), WIDTH);
    fields.height = ranged(payload.at("height"), HEIGHT);
    fields.refresh_rate_hz = ranged(payload.at("refresh_rate_hz"), REFRESH);
    const json::Value& vsync = payload.at("vsync");
    if (!vsync.is_bool()) throw GraphicsSettingsTypeError("vsync must be bool");
    fields.vsync = vsync.as_bool();
    fields.msaa_samples = integer_of(payload.at("msaa_samples"), "msaa_samples");
    check_msaa(fields.msaa_samples);
    fields.scene_complexity = ranged(payload.at("scene_complexity"), SCENE);
    fields.texture_quality = ranged(payload.at("texture_quality"), TEXTURE);
    fields.shadow_quality = ranged(payload.at("shadow_quality"), SHADOW);
    fields.anisotropic = ranged(payload.at("anisotropic"), ANISOTROPIC);
    return GraphicsSettings(fields);
}

// Writes exactly the keys in PAYLOAD_KEYS, so from_payload accepts the result.
json::Value GraphicsSettings::to_payload() const {
    return json::Object{{"display_mode", std::string(to_string(fields_.display_mode))},
                        {"width", fields_.width},
                        {"height", fields_.height},
                        {"refresh_rate_hz", fields_.refresh_rate_hz},
                        {"vsync", fields_.vsync},
                        {"msaa_samples", fields_.msaa_samples},
                        {"scene_complexity", fields_.scene_complexity},
                        {"texture_quality", fields_.texture_quality},
                        {"shadow_quality", fields_.shadow_quality},
                        {"anisotropic", fields_.anisotropic}};
}

std::vector<std::string> GraphicsSettings::to_argv() const {
    std::vector<std::string> argv;
    argv.emplace_back(fields_.display_mode == DisplayMode::FULLSCREEN ? "/fullscreen" : "/windowed");
    argv.push_back("/width=" + std::to_string(fields_.width));
    argv.push_back("/height=" + std::to_string(fields_.height));
    argv.push_back("/refreshrate=" + std::to_string(fields_.refresh_rate_hz));
    argv.emplace_back(fields_.vsync ? "/vsync=1" : "/vsync=0");
    argv.push_back("/msaa=" + std::to_string(fields_.msaa_samples));
    argv.push_back("/scenecomplexity=" + std::to_string(fields_.scene_complexity));
    argv.push_back("/texturequality=" + std::to_string(fields_.texture_quality));
    argv.push_back("/shadowquality=" + std::to_string(fields_.shadow_quality));
    argv.push_back("/anisotropic=" + std::to_string(fields_.anisotropic));
    // Scene complexity 0 leaves the argument out, 1 gives 1, and both 2 and 3 give 2.
    if (fields_.scene_complexity > 0) {
        argv.push_back("/animal_spawn_dist=" + std::to_string(std::min<std::int64_t>(fields_.scene_complexity, 2)));
    }
    return argv;
}

// Compares field by field, so a field added to GraphicsSettingsFields counts only once it is
// listed here too.
bool GraphicsSettings::operator==(const GraphicsSettings& other) const noexcept {
    const GraphicsSettingsFields& a = fields_;
    const GraphicsSettingsFields& b = other.fields_;
    return a.display_mode == b.display_mode && a.width == b.width && a.height == b.height &&
           a.refresh_rate_hz == b.refresh_rate_hz && a.vsync == b.vsync && a.msaa_samples == b.msaa_samples &&
           a.scene_complexity == b.scene_complexity && a.texture_quality == b.texture_quality &&
           a.shadow_quality == b.shadow_quality && a.anisotropic == b.anisotropic;
}

// Each preset sets the size and three quality fields; refresh rate, vsync, msaa_samples and
// anisotropic keep the defaults of GraphicsSettingsFields. LOW, for instance, ends up as
// /width=640, /height=480 and /animal_spawn_dist=1 in to_argv.
GraphicsSettings graphics_preset(GraphicsPreset preset, DisplayMode display_mode) {
    GraphicsSettingsFields fields;
    fields.display_mode = display_mode;
    switch (preset) {
        case GraphicsPreset::LOW:
            fields.width = 640, fields.height = 480, fields.scene_complexity = 1, fields.texture_quality = 0,
            fields.shadow_quality = 0;
            break;
        case GraphicsPreset::DEFAULT:
            fields.width = 1024, fields.height = 768, fields.scene_complexity = 2, fields.texture_quality = 2,
            fields.shadow_quality = 1;
            break;
        case GraphicsPreset::HIGH:
            fields.width = 1920, fields.height = 1080, fields.scene_complexity = 3, fields.texture_quality = 2,
            fields.shadow_quality = 2;
            break;
        default: throw GraphicsSettingsTypeError("preset must be GraphicsPreset");
    }
    return GraphicsSettings(fields);
}

// Built on the first call, once even if several threads call together; the reference stays valid
// until static objects are destroyed at exit.
const GraphicsSettings& default_graphics_settings() {
    static const GraphicsSettings settings = graphics_preset(GraphicsPreset::DEFAULT, DisplayMode::WINDOWED);
    return settings;
}

}  // namespace brackmoor::launcher
