// The closed set of hunt start times (every hour from 05:00 through 18:00)
// and their catalogue option ids.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

inline constexpr std::int64_t DEFAULT_HUNT_START_TIME = 540;
inline constexpr std::array<std::int64_t, 14> ALLOWED_HUNT_START_TIMES = {
    300, 360, 420, 480, 540, 600, 660, 720, 780, 840, 900, 960, 1020, 1080};
inline constexpr std::string_view DEFAULT_HUNT_TIME_ID = "time.0900";

const std::map<std::int64_t, std::string>& hunt_time_id_by_minutes();
const std::map<std::string, std::int64_t, std::less<>>& hunt_time_minutes_by_id();

// The option id of an allowed minute value; none for anything else.
std::optional<std::string> hunt_time_id(std::int64_t minutes);
// Only a JSON integer counts (a boolean, 540.0 or "540" give none).
std::optional<std::string> hunt_time_id(const json::Value& minutes);
// The minute value of one of the 14 ids (exact match); none otherwise.
std::optional<std::int64_t> hunt_time_minutes(std::string_view option_id);
inline std::optional<std::int64_t> hunt_time_minutes(const std::string& option_id) {
    return hunt_time_minutes(std::string_view(option_id));
}
inline std::optional<std::int64_t> hunt_time_minutes(const char* option_id) {
    return hunt_time_minutes(std::string_view(option_id));
}
// Only JSON text counts.
std::optional<std::int64_t> hunt_time_minutes(const json::Value& option_id);

}  // namespace brackmoor::launcher
