// The game's graphics options: one bounded record, its game switches, its
// JSON form and three presets.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

enum class DisplayMode { BORDERLESS, FULLSCREEN, WINDOWED };
enum class GraphicsPreset { LOW, DEFAULT, HIGH };

std::string_view to_string(DisplayMode mode) noexcept;    // "borderless", "fullscreen", "windowed"
std::string_view to_string(GraphicsPreset preset) noexcept;  // "low", "default", "high"

// A value out of range, or an invalid JSON form.
class GraphicsSettingsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A JSON value of the wrong kind.
class GraphicsSettingsTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t MIN_WIDTH = 640;
inline constexpr std::int64_t MAX_WIDTH = 3840;
inline constexpr std::int64_t MIN_HEIGHT = 480;
inline constexpr std::int64_t MAX_HEIGHT = 2160;
inline constexpr std::int64_t MIN_REFRESH_RATE_HZ = 30;
inline constexpr std::int64_t MAX_REFRESH_RATE_HZ = 240;
inline constexpr std::int64_t SUPPORTED_MSAA_SAMPLES[] = {0, 2, 4, 8};

struct GraphicsSettingsFields {
    DisplayMode display_mode = DisplayMode::WINDOWED;
    std::int64_t width = 1024;
    std::int64_t height = 768;
    std::int64_t refresh_rate_hz = 60;
    bool vsync = true;
    std::int64_t msaa_samples = 0;
    std::int64_t scene_complexity = 2;
    std::int64_t texture_quality = 2;
    std::int64_t shadow_quality = 1;
    std::int64_t anisotropic = 0;
};

class GraphicsSettings {
public:
    GraphicsSettings() : GraphicsSettings(GraphicsSettingsFields{}) {}
    // Validates; GraphicsSettingsError with the first failing field's sentence.
    explicit GraphicsSettings(const GraphicsSettingsFields& fields);

    // An object with exactly the ten keys, values not converted.
    static GraphicsSettings from_payload(const json::Value& payload);
    json::Value to_payload() const;
    // The game switches, in their fixed order.
    std::vector<std::string> to_argv() const;

    const GraphicsSettingsFields& fields() const noexcept { return fields_; }
    DisplayMode display_mode() const noexcept { return fields_.display_mode; }
    std::int64_t width() const noexcept { return fields_.width; }
    std::int64_t height() const noexcept { return fields_.height; }
    std::int64_t refresh_rate_hz() const noexcept { return fields_.refresh_rate_hz; }
    bool vsync() const noexcept { return fields_.vsync; }
    std::int64_t msaa_samples() const noexcept { return fields_.msaa_samples; }
    std::int64_t scene_complexity() const noexcept { return fields_.scene_complexity; }
    std::int64_t texture_quality() const noexcept { return fields_.texture_quality; }
    std::int64_t shadow_quality() const noexcept { return fields_.shadow_quality; }
    std::int64_t anisotropic() const noexcept { return fields_.anisotropic; }

    bool operator==(const GraphicsSettings& other) const noexcept;

private:
    GraphicsSettingsFields fields_;
};

GraphicsSettings graphics_preset(GraphicsPreset preset, DisplayMode display_mode = DisplayMode::WINDOWED);

// The DEFAULT preset in windowed mode (the record's field defaults).
const GraphicsSettings& default_graphics_settings();

}  // namespace brackmoor::launcher
