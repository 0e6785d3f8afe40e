/*
 * Works out which launch choices an account has and whether a given selection is still one of
 * them. The configured catalogue is the base: its tent entries stay only where the account's world
 * matches them, other placed tents get derived entries, and tent spawn ids are then rewritten to
 * be specific to the account. Selections are tested against that view, or, for a player joining
 * someone else's lobby, against the host's selection. Missing collaborators and failed reads end
 * as state unavailable, while a selection that does not hold ends as an invalid session.
 */
#include "server/app/account_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/crypto.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/app.hpp"
#include "server/launch/tent_spawn.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/placeable_catalogue.hpp"

namespace brackmoor::server {
namespace {

using launch::CatalogExpedition;
using launch::CatalogOption;
using launch::CatalogVector;
using launch::CatalogWorldItemSpawn;
using launch::FixedLaunchSelection;
using launch::LauncherCatalog;

// Both helpers are noreturn, so value-returning functions can end in a handler that calls them
// without a dummy return.
[[noreturn]] void unavailable() { throw detail::AccountStateUnavailable(); }
[[noreturn]] void invalid_session() { throw detail::InvalidGameSession(); }

bool same_vector(const CatalogVector& a, const store::WorldVector& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

CatalogVector catalog_vector(const store::WorldVector& v) {
    return CatalogVector{static_cast<std::int32_t>(v.x), static_cast<std::int32_t>(v.y), static_cast<std::int32_t>(v.z)};
}

// Accepts any time the catalogue offers, not just its default one.
bool is_hunt_time(const LauncherCatalog& catalog, std::string_view time_id) {
    for (const CatalogOption& option : catalog.time_options()) {
        if (option.option_id == time_id) return true;
    }
    return false;
}

// Item id and define must match as a pair, and the configured expeditions are the only source of
// tent definitions; an item they do not describe is never treated as a tent.
bool is_tent(const LauncherCatalog& catalog, std::int64_t item_id, const std::string& define) {
    return account_tent_definitions(catalog.expeditions()).count(launch::TentDefinition{item_id, define}) > 0;
}

}  // namespace

// Throws on a malformed account id or a guid outside 1 to 2147483647, so a guid of 0 is refused.
// The yes-or-no selection checks turn that into false; the catalogue builders turn it into a
// service error.
std::string dynamic_tent_spawn_id(std::string_view account_id, std::int64_t guid) {
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower) || guid < 1 || guid > 2'147'483'647) {
        throw std::invalid_argument("dynamic tent selection identity is invalid");
    }
    return launch::account_tent_spawn_id(account_id, guid);
}

// Picks the configured entry that a placed tent borrows its reserve and connect variant from. Only
// entries of the same world reserve count. Best is one bound to this very guid, then one bound to
// the same item, then one bound to no item. For guid 7 of item 40, an entry for item 40 with guid
// 5 wins over an unbound one, but loses to an entry with guid 7. Within each rank the first in
// catalogue order wins, and an entry bound to a different item is never used.
std::optional<CatalogExpedition> dynamic_tent_expedition_template(const LauncherCatalog& catalog,
                                                                  const store::PlacedWorldItem& placed) {
    const CatalogExpedition* same_guid = nullptr;
    const CatalogExpedition* same_item = nullptr;
    const CatalogExpedition* unbound = nullptr;
    for (const CatalogExpedition& e : catalog.expeditions()) {
        // An entry without a reserve id compares unequal to any value, so it is skipped here as
        // well.
        if (e.world_reserve_id != placed.reserve_id) continue;
        if (e.world_item_spawn) {
            const CatalogWorldItemSpawn& b = *e.world_item_spawn;
            if (b.item_id == placed.item_id && b.define == placed.define) {
                if (same_guid == nullptr && b.guid == placed.guid) same_guid = &e;
                if (same_item == nullptr) same_item = &e;
            }
        } else if (unbound == nullptr) {
            unbound = &e;
        }
    }
    const CatalogExpedition* chosen = same_guid ? same_guid : same_item ? same_item : unbound;
    if (chosen == nullptr) return std::nullopt;
    return *chosen;
}

LauncherCatalog account_bound_launcher_catalog(const LauncherCatalog& catalog, std::string_view account_id) {
    std::vector<CatalogExpedition> expeditions = catalog.expeditions();
    std::set<std::pair<std::string, std::string>> pairs;
    for (CatalogExpedition& e : expeditions) {
        // Only tent entries are rewritten; the others keep their configured spawn id.
        if (e.world_item_spawn) e.spawn.option_id = dynamic_tent_spawn_id(account_id, e.world_item_spawn->guid);
        // The new id depends on account and guid alone, so two entries of one reserve bound to the
        // same guid would end up identical. Such a catalogue is refused, since a selection could
        // no longer name one entry. The same spawn id under two different reserves is fine.
        if (!pairs.emplace(e.reserve.option_id, e.spawn.option_id).second) {
            throw std::invalid_argument("account launcher catalog is ambiguous");
        }
    }
    return LauncherCatalog(catalog.client_build(), catalog.language(), std::move(expeditions), catalog.loadout(),
                           catalog.time_option());
}

// The time is left out of the comparison as well as the spawn, so each caller has to settle it
// separately: one through is_hunt_time, the other by first requiring full equality with a
// configured selection.
bool same_launch_selection_except_spawn(const FixedLaunchSelection& a, const FixedLaunchSelection& b) {
    return a.client_build == b.client_build && a.reserve_id == b.reserve_id && a.loadout_id == b.loadout_id &&
           a.language == b.language && a.connect_variant == b.connect_variant &&
           a.world_reserve_id == b.world_reserve_id && a.world_item_spawn == b.world_item_spawn;
}

// Recognises a configured tent selection whose spawn id has been replaced by this account's own id
// for the same guid. It reads only the catalogue, so it says nothing about whether the tent still
// stands.
bool account_bound_alias_of_configured_selection(const LauncherCatalog& catalog, const FixedLaunchSelection& selection,
                                                 std::string_view account_id) {
    if (!selection.world_item_spawn || !is_hunt_time(catalog, selection.time_id)) return false;
    try {
        if (selection.spawn_id != dynamic_tent_spawn_id(account_id, selection.world_item_spawn->guid)) return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    for (const FixedLaunchSelection& configured : catalog.selections()) {
        if (configured.world_item_spawn && same_launch_selection_except_spawn(configured, selection)) return true;
    }
    return false;
}

// Accepts a selection that still carries the configured spawn id instead of the account's. It has
// to equal a configured selection in full, and the account's current view has to offer the same
// tent under the bound id. Once the tent is removed from the world, the view no longer has that
// entry and the answer is false.
bool legacy_account_tent_selection_is_current(const LauncherCatalog& configured_catalog,
                                              const LauncherCatalog& account_catalog,
                                              const FixedLaunchSelection& selection, std::string_view account_id) {
    if (!selection.world_item_spawn) return false;
    const std::vector<FixedLaunchSelection> configured = configured_catalog.selections();
    if (std::find(configured.begin(), configured.end(), selection) == configured.end()) return false;
    std::string bound_id;
    try {
        bound_id = dynamic_tent_spawn_id(account_id, selection.world_item_spawn->guid);
    } catch (const std::invalid_argument&) {
        return false;
    }
    for (const FixedLaunchSelection& offered : account_catalog.selections()) {
        if (offered.spawn_id == bound_id && same_launch_selection_except_spawn(offered, selection)) return true;
    }
    return false;
}

// Tries three forms in turn: a selection the catalogue holds as it is, a configured tent under the
// account's spawn id, and a tent entry derived from a placement. The answer is yes or no and never
// an exception. Account state is not read, so true means the selection fits the catalogue, not
// that the tent is still placed; require_selected_world_item_spawn tests that.
bool catalog_supports_durable_selection(const LauncherCatalog& catalog, const FixedLaunchSelection& selection,
                                        std::string_view account_id) {
    try {
        if (catalog.supports_selection(selection)) return true;
        if (!selection.world_item_spawn) return false;
        if (account_bound_alias_of_configured_selection(catalog, selection, account_id)) return true;
        const CatalogWorldItemSpawn& binding = *selection.world_item_spawn;
        // Entries derived from a placement are built with a projected spawn position, so a binding
        // without one cannot be of that form.
        if (!binding.spawn_position) return false;
        if (selection.client_build != catalog.client_build() || selection.language != catalog.language() ||
            selection.loadout_id != catalog.loadout().option_id || !is_hunt_time(catalog, selection.time_id) ||
            !selection.world_reserve_id || !is_tent(catalog, binding.item_id, binding.define)) {
            return false;
        }
        // Rebuilds the placement from the selection's own binding, so that the template search
        // makes the same choice as it did when the entry was derived.
        const store::PlacedWorldItem placed{binding.guid,
                                            binding.item_id,
                                            binding.define,
                                            *selection.world_reserve_id,
                                            {binding.position.x, binding.position.y, binding.position.z},
                                            {binding.direction.x, binding.direction.y, binding.direction.z}};
        std::optional<CatalogExpedition> tmpl = dynamic_tent_expedition_template(catalog, placed);
        if (!tmpl) return false;
        const std::string spawn_id = dynamic_tent_spawn_id(account_id, binding.guid);
        // The remaining fields must be the ones the template would have supplied; a selection that
        // mixes one tent with another entry's reserve or connect variant fails here.
        return selection.reserve_id == tmpl->reserve.option_id && selection.spawn_id == spawn_id &&
               selection.connect_variant == tmpl->connect_variant &&
               selection.world_reserve_id == tmpl->world_reserve_id;
    } catch (const std::exception&) {
        return false;
    }
}

AccountLauncherCatalog::AccountLauncherCatalog(AccountLauncherCatalogCollaborators collaborators)
    : c_(std::move(collaborators)) {}

// Builds the account's expeditions in three steps: index the placed items by guid, keep the
// configured entries that still hold, then derive entries for the tents left over. Spawn ids of
// kept tent entries are still the configured ones here; account_bound_launcher_catalog rewrites
// them afterwards.
std::vector<CatalogExpedition> AccountLauncherCatalog::catalog_expeditions_for_state(
    state::GameplayState& state, const std::string& account_id, const store::WorldItemCatalog* world_catalog,
    const std::optional<json::Value>& world_items_snapshot) const {
    // A catalogue passed in takes precedence, since it can be specific to the account; the shared
    // one is only a fallback.
    if (world_catalog == nullptr && c_.account_world && c_.account_world->collaborators().world_item_catalog) {
        world_catalog = c_.account_world->collaborators().world_item_catalog.get();
    }
    if (!c_.launcher_catalog || world_catalog == nullptr) unavailable();
    const LauncherCatalog& catalog = *c_.launcher_catalog;

    std::map<std::int64_t, store::PlacedWorldItem> placements;
    try {
        json::Value domain;
        // A snapshot from the caller is used as it is, so the caller can go on working with
        // exactly the data that was judged here. Otherwise the account world's projection is
        // preferred over the raw state.
        if (world_items_snapshot) {
            domain = *world_items_snapshot;
        } else if (c_.account_world) {
            domain = c_.account_world->world_items_projection(state, account_id);
        } else {
            domain = state.world_items_snapshot();
        }
        for (store::PlacedWorldItem& placed : world_catalog->placed_items(domain)) {
            const std::int64_t guid = placed.guid;
            // If a guid occurs twice, emplace keeps the first placement and ignores the later one.
            placements.emplace(guid, std::move(placed));
        }
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }

    std::vector<CatalogExpedition> kept;
    std::set<std::int64_t> covered;
    std::set<std::pair<std::string, std::string>> taken;
    for (const CatalogExpedition& e : catalog.expeditions()) {
        if (e.world_item_spawn) {
            const CatalogWorldItemSpawn& b = *e.world_item_spawn;
            auto found = placements.find(b.guid);
            if (found == placements.end() || !e.world_reserve_id) continue;
            const store::PlacedWorldItem& p = found->second;
            // A configured tent survives only if item, define, reserve, position and direction all
            // match. Say guid 7 is configured at (10, 0, 5) but placed at (12, 0, 5): it is
            // dropped here without being marked as covered, so the loop further down can offer it
            // again at its real position.
            if (p.item_id != b.item_id || p.define != b.define || p.reserve_id != *e.world_reserve_id ||
                !same_vector(b.position, p.position) || !same_vector(b.direction, p.direction)) {
                continue;
            }
            covered.insert(b.guid);
        }
        kept.push_back(e);
        taken.emplace(e.reserve.option_id, e.spawn.option_id);
    }

    // Ordinals of the owned tents, placed or not, by GUID.
    std::map<std::int64_t, std::int64_t> ordinals;
    std::vector<store::OwnedItem> owned = world_catalog->owned_items();
    // Ordinals follow the guid order of all owned tents. With tents 3, 8 and 15 owned and only 15
    // placed, that one is still "Owned Tent 3", so placing or packing up another tent does not
    // rename it.
    std::sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.guid < b.guid; });
    for (const store::OwnedItem& item : owned) {
        if (item.client_type == store::PLACEABLE_CLIENT_TYPE && is_tent(catalog, item.item_id, item.define)) {
            // The size is read before the insertion, so the first tent gets 1.
            ordinals.emplace(item.guid, static_cast<std::int64_t>(ordinals.size()) + 1);
        }
    }

    std::vector<CatalogExpedition> derived;
    for (const auto& [guid, p] : placements) {
        if (covered.count(guid)) continue;
        const store::OwnedItem* item = world_catalog->find(guid);
        // A placement whose guid is not owned, or that is not a placeable tent, offers no launch
        // choice; it is skipped, not treated as an error.
        if (item == nullptr || item->client_type != store::PLACEABLE_CLIENT_TYPE ||
            !is_tent(catalog, p.item_id, p.define)) {
            continue;
        }
        launch::TentSpawnProjection projection;
        try {
            projection = launch::project_tent_spawn(std::array<std::int64_t, 3>{p.position.x, p.position.y, p.position.z},
                                                    std::array<std::int64_t, 3>{p.direction.x, p.direction.y, p.direction.z});
        } catch (const std::exception&) {
            // A tent whose spawn point cannot be projected is left out by itself, and the rest of
            // the catalogue stays usable.
            continue;
        }
        std::optional<CatalogExpedition> tmpl = dynamic_tent_expedition_template(catalog, p);
        // Without a configured entry for this reserve there is nothing to take the connect variant
        // from, so the tent cannot be offered there.
        if (!tmpl) continue;
        CatalogOption spawn;
        // A configured tent that was only moved keeps its configured spawn option and label. Any
        // other tent gets the account's spawn id and an ordinal label.
        if (tmpl->world_item_spawn && tmpl->world_item_spawn->guid == guid && tmpl->world_reserve_id == p.reserve_id) {
            spawn = tmpl->spawn;
        } else {
            auto ordinal = ordinals.find(guid);
            // The ordinals are built from the owned item's id and define, the test above from the
            // placement's. A missing ordinal therefore means the two disagree, and the state is
            // refused rather than given a made-up label.
            if (ordinal == ordinals.end()) unavailable();
            try {
                spawn = CatalogOption{dynamic_tent_spawn_id(account_id, guid),
                                      "Owned Tent " + std::to_string(ordinal->second)};
            } catch (const std::invalid_argument&) {
                unavailable();
            }
        }
        // Covers the kept entries and the derived ones so far; a clash fails the whole build
        // instead of hiding one of the two choices.
        if (!taken.emplace(tmpl->reserve.option_id, spawn.option_id).second) unavailable();
        CatalogExpedition out;
        out.reserve = tmpl->reserve;
        out.spawn = std::move(spawn);
        out.connect_variant = tmpl->connect_variant;
        out.world_reserve_id = p.reserve_id;
        out.world_item_spawn = CatalogWorldItemSpawn{
            guid,         p.item_id, p.define, catalog_vector(p.position), catalog_vector(p.direction),
            CatalogVector{projection.position[0], projection.position[1], projection.position[2]}};
        derived.push_back(std::move(out));
    }
    // Configured entries come first, and derived ones follow in ascending guid order, because the
    // placements are a sorted map.
    kept.insert(kept.end(), std::make_move_iterator(derived.begin()), std::make_move_iterator(derived.end()));
    return kept;
}

std::vector<CatalogExpedition> AccountLauncherCatalog::account_catalog_expeditions(const std::string& account_id) const {
    if (!c_.launcher_catalog) unavailable();
    const auto& configured = c_.launcher_catalog->expeditions();
    const bool any_binding =
        std::any_of(configured.begin(), configured.end(), [](const auto& e) { return e.world_item_spawn.has_value(); });
    // With no tent entry configured, the placements are not consulted, so the account's state is
    // neither leased nor needed.
    if (!any_binding) return configured;
    if (!c_.account_state_registry || !c_.account_world) unavailable();
    try {
        auto lease = c_.account_state_registry->lease(account_id);
        AccountTestingCatalogs catalogs = c_.account_world->account_testing_catalogs(account_id, *lease);
        // The pointer refers into the local catalogs object, which outlives the call. When the
        // account has no catalogue of its own, null is passed and the shared one is used.
        return catalog_expeditions_for_state(*lease, account_id,
                                             catalogs.world_item_catalog ? &*catalogs.world_item_catalog : nullptr);
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
}

LauncherCatalog AccountLauncherCatalog::account_launcher_catalog(const std::string& account_id) const {
    if (!c_.launcher_catalog) unavailable();
    std::vector<CatalogExpedition> expeditions = account_catalog_expeditions(account_id);
    try {
        // The order matters: account_view takes the expeditions with their configured ids, and
        // binding comes last. An ambiguous result is reported as state unavailable, because no
        // selection by the player is involved yet.
        return account_bound_launcher_catalog(c_.launcher_catalog->account_view(expeditions), account_id);
    } catch (const std::exception&) {
        unavailable();
    }
}

// Returns nothing for a selection without a tent. Otherwise it returns the world-items data the
// selection was checked against, so the caller can continue from the same reading.
std::optional<json::Value> AccountLauncherCatalog::require_selected_world_item_spawn(
    const FixedLaunchSelection& selection, state::GameplayState& state, const std::optional<std::string>& account_id,
    const store::WorldItemCatalog* world_catalog) const {
    if (!selection.world_item_spawn) return std::nullopt;
    if (!account_id || !c_.launcher_catalog) invalid_session();
    // Read once and passed on, so the entries below are built from the very value that is
    // returned.
    json::Value domain = c_.account_world ? c_.account_world->world_items_projection(state, account_id)
                                          : state.world_items_snapshot();
    std::vector<CatalogExpedition> expeditions = catalog_expeditions_for_state(state, *account_id, world_catalog, domain);
    std::optional<LauncherCatalog> view;
    try {
        view = account_bound_launcher_catalog(c_.launcher_catalog->account_view(expeditions), *account_id);
    } catch (const std::exception&) {
        // Here a view that cannot be bound counts against the session, unlike in
        // account_launcher_catalog; failures while reading the placements still surface as state
        // unavailable.
        invalid_session();
    }
    // Both spellings of the spawn id are accepted: the account's own, and the configured one as
    // long as the same tent is still on offer.
    if (!view->supports_selection(selection) &&
        !legacy_account_tent_selection_is_current(*c_.launcher_catalog, *view, selection, *account_id)) {
        invalid_session();
    }
    return domain;
}

// Checks a joining player's tent against the lobby host instead of the joiner's own world. False
// means this check does not apply: no tent, no multiplayer record, or the player is the host. True
// means the host's tent was confirmed; a mismatch throws.
bool AccountLauncherCatalog::require_multiplayer_join_world_item_spawn(const FixedLaunchSelection& selection,
                                                                       const IssuedGameSession& record) const {
    if (!selection.world_item_spawn || !record.multiplayer || record.multiplayer->is_host()) return false;
    if (!c_.multiplayer_runtime || !c_.multiplayer_plane || !c_.account_service || !selection.world_reserve_id) {
        unavailable();
    }
    const std::int64_t network = record.multiplayer->network_id();
    const std::int64_t reserve = *selection.world_reserve_id;
    try {
        std::optional<multiplayer::LobbyHostAuthorization> host =
            c_.multiplayer_plane->lobby_host_authorization(network, reserve);
        if (!host) invalid_session();
        std::optional<accounts::ActiveAccountSession> host_session;
        try {
            // A failed account lookup proves nothing about the host, so it becomes state
            // unavailable, while a session that is gone or belongs to another account makes the
            // joiner's session invalid.
            host_session = c_.account_service->active_session_for_fingerprint(host->account_session_fingerprint);
        } catch (const accounts::AccountError&) {
            unavailable();
        }
        if (!host_session || !crypto::constant_time_equal(host_session->account().account_id(), host->account_id)) {
            invalid_session();
        }
        // The host must hold a selection for this very guid and define in the same lobby and
        // reserve, and it must agree spatially with the joiner's.
        std::optional<FixedLaunchSelection> hosted = c_.multiplayer_runtime->host_tent_selection(
            host->account_id, network, reserve, selection.world_item_spawn->guid, selection.world_item_spawn->define);
        if (!hosted || !launch::same_spatial_launch_selection(*hosted, selection)) invalid_session();
        // Asked last, because the lobby may have closed or changed host during the lookups above;
        // what they confirmed counts only if the same authorization is still active.
        if (!c_.multiplayer_plane->lobby_active_under(network, reserve, *host)) invalid_session();
    } catch (const multiplayer::MultiplayerAuthorityUnavailable&) {
        unavailable();
    }
    return true;
}

}  // namespace brackmoor::server
