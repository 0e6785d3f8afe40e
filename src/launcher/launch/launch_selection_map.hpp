// Maps a Play selection of the web site (a reserve and a lodge, or a placed
// world item) onto the six-key launch request, through static seed tables
// and the catalogue's spawn id conventions. Pure: no state, no input or
// output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "launcher/launch/hunt_times.hpp"

namespace brackmoor::launcher {

class SelectionMappingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Well formed, but not offered by the catalogue now.
class SelectionUnavailableError : public SelectionMappingError {
public:
    using SelectionMappingError::SelectionMappingError;
};

inline constexpr std::string_view ACCOUNT_TENT_SPAWN_PREFIX = "spawn.account-tent.";
inline constexpr std::int64_t MAX_WORLD_ITEM_GUID = 2'147'483'647;

const std::map<std::string, std::int64_t, std::less<>>& reserve_shortname_to_world_id();
const std::map<std::int64_t, std::string>& world_id_to_reserve_shortname();
const std::map<std::int64_t, std::int64_t>& lodge_location_to_world_id();
// Spawn ids that offer a lodge without carrying its number.
const std::map<std::string, std::int64_t, std::less<>>& well_known_spawn_aliases();

struct CompatLaunchSelection {
    std::string client_build;
    std::string reserve_id;
    std::string spawn_id;
    std::string loadout_id;
    std::string time_id;
    std::string language;

    // The body of POST /vessaline/v1/launch, keys in field order.
    json::Value request_payload() const;
    bool operator==(const CompatLaunchSelection&) const = default;
};

// (codename, lodge number) of a web selection.
std::pair<std::string, std::int64_t> normalize_web_selection(const json::Value& reserve, const json::Value& lodge);

CompatLaunchSelection resolve_compat_selection(const json::Value& reserve_shortname, const json::Value& lodge_id,
                                               const json::Value& catalog, std::string_view language = "en_US",
                                               const json::Value& start_time = json::Value(DEFAULT_HUNT_START_TIME));

// (guid, define) of a placed world item; the define is never an error.
std::pair<std::int64_t, std::optional<std::string>> normalize_web_world_item(const json::Value& value);

CompatLaunchSelection resolve_world_item_selection(const json::Value& spawn_id, const json::Value& catalog,
                                                   std::string_view language = "en_US",
                                                   const json::Value& start_time =
                                                       json::Value(DEFAULT_HUNT_START_TIME));

// Lodge number -> (reserve option id, spawn option id).
std::map<std::int64_t, std::pair<std::string, std::string>> available_lodges(const json::Value& catalog);
// World-item spawn id -> reserve option id.
std::map<std::string, std::string> account_world_item_spawns(const json::Value& catalog);

// The minute value of an allowed start time; SelectionMappingError otherwise.
std::int64_t normalize_web_start_time(const json::Value& value);

}  // namespace brackmoor::launcher
