// The supported stock host bindings of launcher catalogue selections, and
// the lobby settings a host or a joiner sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "launcher/launch/private_api/records.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view PRODUCTION_CLIENT_BUILD = "preserved-build-1";
inline constexpr std::int64_t PRODUCTION_JOIN_LOADOUT_ID = 0;
inline constexpr std::string_view MULTIPLAYER_SELECTOR_PROJECTION_SCHEMA =
    "brackmoor-veltane-static-host-selectors-v1";

struct StaticHostSelectorFields {
    std::string client_build;
    std::string reserve_id;
    std::string spawn_id;
    std::string launcher_loadout_id;
    std::string launcher_time_id;
    std::string language;
    std::int64_t reserve = 0;
    std::int64_t start = 0;
    std::string loctype;
    std::int64_t time = 0;
    std::int64_t loadout_id = 0;
    bool operator==(const StaticHostSelectorFields&) const = default;
};

class StaticHostSelector {
public:
    using LauncherKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
    using SpatialKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

    explicit StaticHostSelector(StaticHostSelectorFields fields) : fields_(std::move(fields)) {}
    const StaticHostSelectorFields& fields() const noexcept { return fields_; }
    LauncherKey launcher_key() const;
    SpatialKey launcher_spatial_key() const;
    // "StaticHostSelector(<validated>)"
    std::string to_string() const { return "StaticHostSelector(<validated>)"; }
    bool operator==(const StaticHostSelector&) const = default;

private:
    StaticHostSelectorFields fields_;
};

// The 23 supported host bindings, in table order.
extern const std::array<StaticHostSelector, 23> STATIC_HOST_SELECTORS;

// (reserve, start, loctype) of every table row: the fixed join locations
// the game supports.
using StaticJoinKey = std::tuple<std::int64_t, std::int64_t, std::string>;
extern const std::set<StaticJoinKey> SUPPORTED_STATIC_JOIN_KEYS;

// The one table row matching the selection, carrying the selection's time.
StaticHostSelector static_host_selector(const LaunchCatalog& catalog, const LaunchSelection& selection);

struct HostLobbySettingsFields {
    std::string name;
    std::string description{};
    bool public_game = true;
    bool free_players = false;
    std::optional<std::int64_t> hs_min{};
    std::optional<std::int64_t> hs_max{};
    std::string password{};
    std::int64_t max_players = 8;
};

class HostLobbySettings {
public:
    // Validates; LauncherError with the first broken rule.
    explicit HostLobbySettings(HostLobbySettingsFields fields);
    const HostLobbySettingsFields& fields() const noexcept { return fields_; }
    // Name, player limit and public flag only.
    std::string to_string() const;

private:
    HostLobbySettingsFields fields_;
};

class JoinLobbySettings {
public:
    explicit JoinLobbySettings(std::string password = {});
    const std::string& password() const noexcept { return password_; }
    std::string to_string() const { return "JoinLobbySettings(<redacted>)"; }

private:
    std::string password_;
};

// A lobby password as sent: wire text of 0..20 characters.
void check_lobby_password(std::string_view password);

}  // namespace brackmoor::launcher
