// Each account's view of the operator's launcher catalogue: the configured
// expeditions it may use plus one for every tent it placed in a configured
// reserve, each tent spawn under an opaque account-bound id; and the checks
// that keep a launch selection honest at connect, at rehydration and when a
// multiplayer joiner starts from the lobby host's tent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/app/account_world.hpp"
#include "server/app/issued_sessions.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server {

namespace multiplayer {
class AccountLaunchPlane;
class AccountLaunchRuntime;
}  // namespace multiplayer
namespace state {
class AccountGameplayStateRegistry;
class GameplayState;
}  // namespace state

// "spawn.account-tent." and the lower hex SHA-256 of the selection tag, the
// account id and the decimal GUID; std::invalid_argument "dynamic tent
// selection identity is invalid" unless the account id is 32 lower-case hex
// digits and the GUID lies in 1..2^31-1.
std::string dynamic_tent_spawn_id(std::string_view account_id, std::int64_t guid);

// The first configured expedition of the placement's reserve whose binding
// has its GUID, item id and define; else one with its item id and define;
// else one without a binding; else nothing.
std::optional<launch::CatalogExpedition> dynamic_tent_expedition_template(const launch::LauncherCatalog& catalog,
                                                                          const store::PlacedWorldItem& placed);

// Every tent binding's spawn id becomes the account's id for its GUID.
// std::invalid_argument "account launcher catalog is ambiguous" when two
// (reserve, spawn) pairs then coincide.
launch::LauncherCatalog account_bound_launcher_catalog(const launch::LauncherCatalog& catalog,
                                                       std::string_view account_id);

// Equal in everything but spawn id and time id.
bool same_launch_selection_except_spawn(const launch::FixedLaunchSelection& first,
                                        const launch::FixedLaunchSelection& second);
bool account_bound_alias_of_configured_selection(const launch::LauncherCatalog& catalog,
                                                 const launch::FixedLaunchSelection& selection,
                                                 std::string_view account_id);
bool legacy_account_tent_selection_is_current(const launch::LauncherCatalog& configured_catalog,
                                              const launch::LauncherCatalog& account_catalog,
                                              const launch::FixedLaunchSelection& selection,
                                              std::string_view account_id);
// The state-free check of a restored selection; never fails.
bool catalog_supports_durable_selection(const launch::LauncherCatalog& catalog,
                                        const launch::FixedLaunchSelection& selection, std::string_view account_id);

struct AccountLauncherCatalogCollaborators {
    std::shared_ptr<const launch::LauncherCatalog> launcher_catalog;
    std::shared_ptr<state::AccountGameplayStateRegistry> account_state_registry;
    std::shared_ptr<const AccountWorld> account_world;
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<multiplayer::AccountLaunchPlane> multiplayer_plane;
    std::shared_ptr<multiplayer::AccountLaunchRuntime> multiplayer_runtime;
};

// Failures are detail::AccountStateUnavailable and detail::InvalidGameSession.
class AccountLauncherCatalog {
public:
    explicit AccountLauncherCatalog(AccountLauncherCatalogCollaborators collaborators);

    launch::LauncherCatalog account_launcher_catalog(const std::string& account_id) const;
    std::vector<launch::CatalogExpedition> account_catalog_expeditions(const std::string& account_id) const;
    std::vector<launch::CatalogExpedition> catalog_expeditions_for_state(
        state::GameplayState& state, const std::string& account_id,
        const store::WorldItemCatalog* world_catalog = nullptr,
        const std::optional<json::Value>& world_items_snapshot = std::nullopt) const;
    // The world-item domain read for a tent selection, nothing otherwise.
    std::optional<json::Value> require_selected_world_item_spawn(const launch::FixedLaunchSelection& selection,
                                                                 state::GameplayState& state,
                                                                 const std::optional<std::string>& account_id,
                                                                 const store::WorldItemCatalog* world_catalog) const;
    bool require_multiplayer_join_world_item_spawn(const launch::FixedLaunchSelection& selection,
                                                   const IssuedGameSession& record) const;

private:
    AccountLauncherCatalogCollaborators c_;
};

}  // namespace brackmoor::server
