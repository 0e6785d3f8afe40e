/*
 * Keeps a two-way lookup between allowed start minutes and option ids. The forward table is built
 * from ALLOWED_HUNT_START_TIMES and the reverse table from the forward one, so the two cannot
 * drift apart; the lookup functions only search them and return nullopt on a miss.
 */
#include "launcher/launch/hunt_times.hpp"

namespace brackmoor::launcher {

const std::map<std::int64_t, std::string>& hunt_time_id_by_minutes() {
    static const std::map<std::int64_t, std::string> table = [] {
        std::map<std::int64_t, std::string> built;
        for (const std::int64_t minutes : ALLOWED_HUNT_START_TIMES) {
            // Relies on whole hours: 540 / 60 = 9 gives "time.0900" and 1080 gives "time.1800". A
            // value such as 570 would also become "time.0900" and lose its place in the reverse
            // table.
            const std::int64_t hour = minutes / 60;
            built.emplace(minutes, std::string("time.") + (hour < 10 ? "0" : "") + std::to_string(hour) + "00");
        }
        return built;
    }();
    return table;
}

const std::map<std::string, std::int64_t, std::less<>>& hunt_time_minutes_by_id() {
    static const std::map<std::string, std::int64_t, std::less<>> table = [] {
        std::map<std::string, std::int64_t, std::less<>> built;
        for (const auto& [minutes, id] : hunt_time_id_by_minutes()) built.emplace(id, minutes);
        return built;
    }();
    return table;
}

std::optional<std::string> hunt_time_id(std::int64_t minutes) {
    const auto& table = hunt_time_id_by_minutes();
    const auto found = table.find(minutes);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> hunt_time_id(const json::Value& minutes) {
    if (!minutes.is_int64()) return std::nullopt;
    return hunt_time_id(minutes.as_int64());
}

std::optional<std::int64_t> hunt_time_minutes(std::string_view option_id) {
    const auto& table = hunt_time_minutes_by_id();
    // std::less<> lets find compare the string_view directly, without building a std::string.
    const auto found = table.find(option_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> hunt_time_minutes(const json::Value& option_id) {
    if (!option_id.is_string()) return std::nullopt;
    return hunt_time_minutes(option_id.as_string());
}

}  // namespace brackmoor::launcher
