/*
 * Turns a launcher selection into the fixed numeric values needed to host it, and checks the lobby
 * settings that a host or a joiner supplies. A constant table of rows links catalogue ids to
 * reserve and start numbers, and the set of join keys is derived from it during static
 * initialisation. A lookup validates the selection against its catalogue, finds its row without
 * regard to time, then returns a copy carrying the chosen time. The settings classes validate in
 * their constructors, so an instance exists only if its values passed.
 */
#include "launcher/accounts/multiplayer_api/host_selection.hpp"

#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/hunt_times.hpp"
#include "launcher/accounts/multiplayer_api/records.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* SETTINGS_INVALID = "The multiplayer lobby settings are invalid.";

// Fills in what the rows share, so a table entry states only its ids and numbers. The time id and
// the minutes form a pair: time.0900 goes with 540, which is 9 * 60.
StaticHostSelector row(const char* reserve_id, const char* spawn_id, std::int64_t reserve, std::int64_t start) {
    return StaticHostSelector(StaticHostSelectorFields{std::string(PRODUCTION_CLIENT_BUILD), reserve_id, spawn_id,
                                                       "loadout.last-used", "time.0900", "en_US", reserve, start,
                                                       "LODGE", 540, 0});
}

}  // namespace

// Includes the time id, so a selector returned for another hour has a different launcher key from
// the table row it came from.
StaticHostSelector::LauncherKey StaticHostSelector::launcher_key() const {
    const auto& f = fields_;
    return {f.client_build, f.reserve_id, f.spawn_id, f.launcher_loadout_id, f.launcher_time_id, f.language};
}

// Leaves the time id out. Rows hold only time.0900, so a lookup that compared time would reject
// every other hour.
StaticHostSelector::SpatialKey StaticHostSelector::launcher_spatial_key() const {
    const auto& f = fields_;
    return {f.client_build, f.reserve_id, f.spawn_id, f.launcher_loadout_id, f.language};
}

// Both tables are defined in this one file, in this order, so the set is
// built from the finished rows.
const std::array<StaticHostSelector, 23> STATIC_HOST_SELECTORS = {
        row("reserve.community-base", "spawn.main-lodge", 2, 100),
        row("reserve.community-test.01", "spawn.community-test.lodge.0", 1, 0),
        row("reserve.community-test.01", "spawn.community-test.lodge.1", 1, 1),
        row("reserve.community-base", "spawn.community-test.lodge.101", 2, 101),
        row("reserve.community-test.03", "spawn.community-test.lodge.200", 3, 200),
        row("reserve.community-test.03", "spawn.community-test.lodge.201", 3, 201),
        row("reserve.community-test.04", "spawn.community-test.lodge.300", 4, 300),
        row("reserve.community-test.04", "spawn.community-test.lodge.303", 4, 303),
        row("reserve.community-test.05", "spawn.community-test.lodge.400", 5, 400),
        row("reserve.community-test.05", "spawn.community-test.lodge.401", 5, 401),
        row("reserve.community-test.06", "spawn.community-test.lodge.500", 6, 500),
        row("reserve.community-test.06", "spawn.community-test.lodge.501", 6, 501),
        row("reserve.community-test.07", "spawn.community-test.lodge.600", 7, 600),
        row("reserve.community-test.07", "spawn.community-test.lodge.601", 7, 601),
        row("reserve.community-test.08", "spawn.community-test.lodge.700", 8, 700),
        row("reserve.community-test.08", "spawn.community-test.lodge.701", 8, 701),
        row("reserve.community-test.09", "spawn.community-test.lodge.800", 9, 800),
        row("reserve.community-test.09", "spawn.community-test.lodge.801", 9, 801),
        row("reserve.community-alternate", "spawn.community-test.lodge.900", 10, 900),
        row("reserve.community-alternate", "spawn.community-test.lodge.901", 10, 901),
        row("reserve.community-test.11", "spawn.captured.morvenvale.lodge.1000", 11, 1000),
        row("reserve.community-test.11", "spawn.community-test.lodge.1001", 11, 1001),
        row("reserve.community-test.12", "spawn.community-test.lodge.1100", 12, 1100),
};

const std::set<StaticJoinKey> SUPPORTED_STATIC_JOIN_KEYS = [] {
    std::set<StaticJoinKey> all;
    for (const auto& selector : STATIC_HOST_SELECTORS) {
        const auto& f = selector.fields();
        // Time is not part of the key, and a repeated triple would merge silently. The start
        // numbers in the table all differ, so each row yields its own key.
        all.emplace(f.reserve, f.start, f.loctype);
    }
    return all;
}();

StaticHostSelector static_host_selector(const LaunchCatalog& catalog, const LaunchSelection& selection) {
    selection.validate_against(catalog);
    const std::optional<std::int64_t> minutes = hunt_time_minutes(selection.time_id);
    if (!minutes) throw LauncherError("That multiplayer start time is not supported.");
    if (catalog.client_build() != PRODUCTION_CLIENT_BUILD) {
        throw LauncherError("This server catalog is not supported for multiplayer hosting.");
    }
    // The fields must follow the order used in launcher_spatial_key(), because they are all
    // strings and a swap would still compile.
    const StaticHostSelector::SpatialKey key{catalog.client_build(), selection.reserve_id, selection.spawn_id,
                                             selection.loadout_id, selection.language};
    const StaticHostSelector* found = nullptr;
    std::size_t matches = 0;
    for (const auto& selector : STATIC_HOST_SELECTORS) {
        if (selector.launcher_spatial_key() == key) {
            ++matches;
            found = &selector;
        }
    }
    // The loop counts matches instead of stopping at the first, so an ambiguous table is refused
    // just like an unknown spawn. Past this check found is not null.
    if (matches != 1) {
        throw LauncherError("That spawn is not available for multiplayer hosting. Choose a supported lodge; dynamic "
                            "tents are still available when joining.");
    }
    // Works on a copy because the table is constant. The time id and the minutes are replaced
    // together so that they keep describing the same hour.
    StaticHostSelectorFields fields = found->fields();
    fields.launcher_time_id = selection.time_id;
    fields.time = *minutes;
    return StaticHostSelector(std::move(fields));
}

// The checks read fields_, since the parameter has already been moved from. A throw here means no
// object is created.
HostLobbySettings::HostLobbySettings(HostLobbySettingsFields fields) : fields_(std::move(fields)) {
    const auto& f = fields_;
    if (!is_wire_text(f.name, 1, 25)) throw LauncherError("The multiplayer game name is invalid.");
    if (!is_wire_text(f.description, 0, 255)) throw LauncherError("The multiplayer description is invalid.");
    // An absent bound is skipped; a present one must lie in 0..99'999'999, both ends included.
    for (const auto& bound : {f.hs_min, f.hs_max}) {
        if (bound && (*bound < 0 || *bound > 99'999'999)) throw LauncherError(SETTINGS_INVALID);
    }
    // Order matters only when both bounds are set: 500 to 200 is refused, while 500 to 500 or 500
    // alone passes.
    if (f.hs_min && f.hs_max && *f.hs_min > *f.hs_max) {
        throw LauncherError("The multiplayer Dedazi Rivud range is invalid.");
    }
    check_lobby_password(f.password);
    if (f.max_players < 2 || f.max_players > 8) throw LauncherError(SETTINGS_INVALID);
}

// The password stays out of the text, as do the other fields covered by the redacted mark.
std::string HostLobbySettings::to_string() const {
    return "HostLobbySettings(name=" + fields_.name + ", max_players=" + std::to_string(fields_.max_players) +
           ", public_game=" + (fields_.public_game ? "true" : "false") + ", <redacted>)";
}

// Checks the member, not the parameter, which is moved from by then.
JoinLobbySettings::JoinLobbySettings(std::string password) : password_(std::move(password)) {
    check_lobby_password(password_);
}

// Shared by the host and join settings, so both sides accept exactly the same passwords.
void check_lobby_password(std::string_view password) {
    if (!is_wire_text(password, 0, 20)) throw LauncherError("The multiplayer password is invalid.");
}

}  // namespace brackmoor::launcher
