// The operator's launcher catalogue: for one client build and one language,
// the expeditions (reserve and spawn pairs with their connect variant, world
// reserve and optional placed-tent binding), one loadout and the hunt-time
// policy; and the request-time operations on it (public payload, launch
// request validation, the test that a stored selection is still offered and
// the account view). Everything is an immutable value; the only input is the
// one file read by load_launcher_catalog.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

inline constexpr std::string_view SCHEMA = "brackmoor-veltane-fixed-launcher-catalog/v1";
inline constexpr std::string_view MULTI_SCHEMA = "brackmoor-veltane-launcher-catalog/v2";
inline constexpr std::string_view ACCOUNT_SCOPED_SCHEMA = "brackmoor-veltane-launcher-catalog/v3";
inline constexpr std::string_view BASE_CONNECT_VARIANT = "base";
inline constexpr int DEFAULT_HUNT_START_TIME = 540;
inline constexpr int HUNT_END_TIME = 0;
inline constexpr std::array<int, 14> ALLOWED_HUNT_START_TIMES = {300, 360, 420, 480, 540, 600,  660,
                                                                 720, 780, 840, 900, 960, 1020, 1080};
inline constexpr std::size_t MAX_LAUNCHER_CATALOG_BYTES = 262'144;
inline constexpr std::size_t MAX_CATALOG_EXPEDITIONS = 128;
inline constexpr std::string_view ACCOUNT_TENT_SPAWN_PREFIX = "spawn.account-tent.";
inline constexpr std::string_view ACCOUNT_TENT_SELECTION_TAG = "brackmoor-veltane-private-tent-selection-v1";

// The catalogue file is unavailable or invalid; also the value errors of the
// catalogue's own operations.
class LauncherCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A launch request breaks the wire shape.
class InvalidLaunchRequestError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A well-formed launch request asks for what the catalogue does not offer.
class UnsupportedLaunchRequestError : public std::invalid_argument {
public:
    // "unsupported_client_build", "unsupported_language" or
    // "unsupported_selection"; any other code is std::invalid_argument
    // "unsupported launch error code".
    explicit UnsupportedLaunchRequestError(std::string code);
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

struct CatalogOption {
    std::string option_id;
    std::string name;
    json::Value payload() const;
    auto operator<=>(const CatalogOption&) const = default;
};

struct CatalogVector {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    json::Value payload() const;
    auto operator<=>(const CatalogVector&) const = default;
};

// Private evidence: no public answer carries a binding.
struct CatalogWorldItemSpawn {
    std::int64_t guid = 0;     // 1 .. 2^31-1
    std::int64_t item_id = 0;  // 0 .. 2^31-1
    std::string define;
    CatalogVector position;                         // millimetres
    CatalogVector direction;                        // facing vector as the client stores it
    std::optional<CatalogVector> spawn_position{};  // whole metres; only on derived bindings
    json::Value payload() const;
    auto operator<=>(const CatalogWorldItemSpawn&) const = default;
};

struct CatalogExpedition {
    CatalogOption reserve;
    CatalogOption spawn;
    std::string connect_variant = std::string(BASE_CONNECT_VARIANT);
    std::optional<std::int64_t> world_reserve_id{};
    std::optional<CatalogWorldItemSpawn> world_item_spawn{};
    auto operator<=>(const CatalogExpedition&) const = default;
};

struct FixedLaunchSelection {
    std::string client_build;
    std::string reserve_id;
    std::string spawn_id;
    std::string loadout_id;
    std::string time_id;
    std::string language;
    std::string connect_variant = std::string(BASE_CONNECT_VARIANT);
    std::optional<std::int64_t> world_reserve_id{};
    std::optional<CatalogWorldItemSpawn> world_item_spawn{};

    // The minute of a canonical time id, else nothing.
    std::optional<int> start_time() const;
    int end_time() const noexcept { return HUNT_END_TIME; }
    auto operator<=>(const FixedLaunchSelection&) const = default;
};

struct TentDefinition {
    std::int64_t item_id = 0;
    std::string define;
    auto operator<=>(const TentDefinition&) const = default;
};

// The 19 stock tent definitions, (item id, define); there is no TENT13 to
// TENT17 and no TENT23.
inline constexpr std::pair<std::int64_t, std::string_view> ACCOUNT_TENT_VARIANT_DEFINITIONS[] = {
    {135, "TENT"},    {157, "TENT02"},  {172, "TENT03"},  {236, "TENT04"},  {362, "TENT05"},
    {367, "TENT06"},  {395, "TENT07"},  {409, "TENT08"},  {500, "TENT09"},  {600, "TENT10"},
    {604, "TENT11"},  {853, "TENT12"},  {1193, "TENT18"}, {1194, "TENT19"}, {1195, "TENT20"},
    {1200, "TENT21"}, {1201, "TENT22"}, {1224, "TENT24"}, {1225, "TENT25"},
};
// The stock set joined with the (item id, define) of every binding given.
std::set<TentDefinition> account_tent_definitions(std::span<const CatalogExpedition> expeditions);

// The canonical option of an allowed start minute; LauncherCatalogError
// "hunt start time is unsupported" otherwise.
CatalogOption hunt_time_option(std::int64_t minute);
// The same over a decoded value: only a plain integer is a minute.
CatalogOption hunt_time_option(const json::Value& minute);
// The minute of one of the 14 canonical ids, else nothing.
std::optional<int> hunt_time_minutes(std::string_view time_id);
// Nothing for anything but one of the canonical ids, other kinds included.
std::optional<int> hunt_time_minutes_of_value(const json::Value& time_id);
// The 14 canonical options of ALLOWED_HUNT_START_TIMES, ascending, as (id, name).
inline constexpr std::pair<std::string_view, std::string_view> HUNT_TIME_OPTIONS[] = {
    {"time.0500", "05:00"}, {"time.0600", "06:00"}, {"time.0700", "07:00"}, {"time.0800", "08:00"},
    {"time.0900", "09:00"}, {"time.1000", "10:00"}, {"time.1100", "11:00"}, {"time.1200", "12:00"},
    {"time.1300", "13:00"}, {"time.1400", "14:00"}, {"time.1500", "15:00"}, {"time.1600", "16:00"},
    {"time.1700", "17:00"}, {"time.1800", "18:00"},
};
// The same as options.
const std::vector<CatalogOption>& hunt_time_options();

// The selection at another canonical minute; nothing when its own time id is
// not canonical or the minute is not allowed.
std::optional<FixedLaunchSelection> selection_at_hunt_time(const FixedLaunchSelection& selection, std::int64_t minute);
// Equal in every field except the time id.
bool same_spatial_launch_selection(const FixedLaunchSelection& first, const FixedLaunchSelection& second);

// The account-bound spawn id of a tent: "spawn.account-tent." and the lower
// hex SHA-256 of the tag, NUL, the account id, NUL and the decimal GUID.
std::string account_tent_spawn_id(std::string_view account_id, std::int64_t guid);

// An optional expedition filter: nothing means every expedition.
using ExpeditionFilter = std::optional<std::span<const CatalogExpedition>>;

class LauncherCatalog {
public:
    // Validates nothing; the loader and account_view are the producers that
    // guarantee the invariants.
    LauncherCatalog(std::string client_build, std::string language, std::vector<CatalogExpedition> expeditions,
                    CatalogOption loadout, CatalogOption time_option);

    const std::string& client_build() const noexcept { return client_build_; }
    const std::string& language() const noexcept { return language_; }
    const std::vector<CatalogExpedition>& expeditions() const noexcept { return expeditions_; }
    const CatalogOption& loadout() const noexcept { return loadout_; }
    const CatalogOption& time_option() const noexcept { return time_option_; }

    const CatalogOption& reserve() const;
    const CatalogOption& spawn() const;
    FixedLaunchSelection fixed_selection() const;
    std::vector<CatalogOption> time_options() const;
    std::vector<FixedLaunchSelection> selections() const { return selections_for(std::nullopt); }
    std::vector<FixedLaunchSelection> selections_for(ExpeditionFilter expeditions) const;
    std::set<std::string> required_connect_variants() const;
    bool has_account_scoped_spawns() const noexcept;
    FixedLaunchSelection selection_for(const CatalogExpedition& expedition,
                                       const std::optional<CatalogOption>& time = std::nullopt) const;

    json::Value public_payload(ExpeditionFilter expeditions = std::nullopt) const;
    FixedLaunchSelection validate_launch_request(const json::Value& value,
                                                 ExpeditionFilter expeditions = std::nullopt) const;
    bool supports_selection(const FixedLaunchSelection& selection, ExpeditionFilter expeditions = std::nullopt) const;
    LauncherCatalog account_view(std::span<const CatalogExpedition> expeditions) const;

    bool operator==(const LauncherCatalog&) const = default;

private:
    std::vector<CatalogExpedition> available_expeditions(ExpeditionFilter expeditions) const;

    std::string client_build_;
    std::string language_;
    std::vector<CatalogExpedition> expeditions_;
    CatalogOption loadout_;
    CatalogOption time_option_;
};

LauncherCatalog load_launcher_catalog(const std::filesystem::path& path);

}  // namespace brackmoor::server::launch
