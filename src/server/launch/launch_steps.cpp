/*
 * Checks that a launcher catalogue and its variant stores fit together, then edits a connect
 * document for one selection. The checks establish that each connect variant the catalogue
 * requires is held by one of the two variant stores and by no more than one, which the later store
 * lookup relies on. The edits are made in place, one step after another, without rollback, so a
 * document whose launch threw must be discarded.
 */
#include "server/launch/launch_steps.hpp"

#include <map>
#include <set>
#include <string>

#include "shared/launch_catalog/checks.hpp"

namespace brackmoor::server::launch {

namespace {

// An empty body counts as missing. A true result also means the optional may be dereferenced.
bool has_body(const std::optional<std::string_view>& body) { return body.has_value() && !body->empty(); }

void apply_connect_variant(const FixedLaunchSelection& selection, const LaunchStores& stores,
                           json::Value& connect_payload) {
    // The base variant leaves the document as captured and needs no store.
    if (selection.connect_variant == BASE_CONNECT_VARIANT) return;
    // The captured store is asked first, but the order does not decide the outcome once
    // validate_launch_binding has refused ids held by both stores.
    if (stores.expedition_variants != nullptr && stores.expedition_variants->contains(selection.connect_variant)) {
        stores.expedition_variants->apply(selection.connect_variant, connect_payload);
        return;
    }
    if (stores.community_reserve_policy != nullptr &&
        stores.community_reserve_policy->contains(selection.connect_variant)) {
        stores.community_reserve_policy->apply(selection.connect_variant, connect_payload);
        return;
    }
    throw ExpeditionVariantError("expedition variant is unavailable");
}

// Projects the binding's position and direction again and accepts the stored spawn position only
// if it matches exactly on all three axes. The caller must have checked that spawn_position is
// present, because it is dereferenced here.
void apply_tent_spawn(const CatalogWorldItemSpawn& binding, json::Value& connect_payload) {
    const CatalogVector& p = binding.position;
    const CatalogVector& d = binding.direction;
    const TentSpawnProjection projection = project_tent_spawn({p.x, p.y, p.z}, {d.x, d.y, d.z});
    const CatalogVector& stored = *binding.spawn_position;
    if (projection.position != std::array<std::int32_t, 3>{stored.x, stored.y, stored.z}) {
        throw ConnectLaunchStepError("tent spawn position is stale");
    }
    json::Value* expedition = connect_payload.is_object() ? connect_payload.find("expedition") : nullptr;
    // All the members are required before the first write, so this step either changes the five
    // coordinates together or changes nothing. lodge must be present but is left as it is.
    if (expedition == nullptr || !detail::has_members(*expedition, {"x", "y", "z", "dir_x", "dir_z", "lodge"})) {
        throw ConnectLaunchStepError("connect expedition cannot take a tent spawn");
    }
    json::Object& object = expedition->as_object();
    object.insert_or_assign("x", projection.position[0]);
    object.insert_or_assign("y", projection.position[1]);
    object.insert_or_assign("z", projection.position[2]);
    object.insert_or_assign("dir_x", projection.direction[0]);
    // The projected direction has only two components used here, and the second goes to dir_z.
    object.insert_or_assign("dir_z", projection.direction[1]);
}

void apply_hunt_time(int start_minute, json::Value& connect_payload) {
    json::Value* expedition = connect_payload.is_object() ? connect_payload.find("expedition") : nullptr;
    json::Value* start = expedition != nullptr && expedition->is_object() ? expedition->find("start_time") : nullptr;
    json::Value* end = expedition != nullptr && expedition->is_object() ? expedition->find("end_time") : nullptr;
    // Both times must already exist as integers, so this step replaces values and does not add
    // members. The end is the same constant whatever the start minute.
    if (start == nullptr || end == nullptr || !start->is_integer() || !end->is_integer()) {
        throw ConnectLaunchStepError("connect expedition hunt time is incompatible");
    }
    *start = start_minute;
    *end = HUNT_END_TIME;
}

}  // namespace

void validate_launch_binding(const LaunchBindingInputs& inputs) {
    const LauncherCatalog* catalog = inputs.launcher_catalog;
    const ExpeditionVariantStore* captured = inputs.stores.expedition_variants;
    const CapturedReservePopulationStore* populations = inputs.stores.captured_reserve_populations;
    const CommunityReservePolicyStore* community = inputs.stores.community_reserve_policy;

    // These three tests come first because the code below dereferences the catalogue whenever the
    // community or population store is present, without testing it again.
    if (captured != nullptr && catalog == nullptr) {
        throw ExpeditionVariantError("expedition variants require a launcher catalog");
    }
    if (community != nullptr && catalog == nullptr) {
        throw CommunityReservePolicyError("community reserve policy requires a launcher catalog");
    }
    if (populations != nullptr && catalog == nullptr) {
        throw CapturedReservePopulationError("captured reserve populations require a launcher catalog");
    }

    // Connect variants (captured and community).
    if (captured != nullptr && community != nullptr) {
        // An id held by both stores would make the choice of store depend on lookup order, so it
        // is refused.
        for (const std::string& id : captured->variant_ids()) {
            if (community->contains(id))
                throw ExpeditionVariantError("captured and community expedition variants overlap");
        }
    }
    // Splits the catalogue's required variants by the store that holds them, so that each store
    // validates only its own share. An id found in neither is refused, which also happens when
    // both stores are null and the catalogue requires any variant.
    std::set<std::string> required_captured;
    std::set<std::string> required_community;
    if (catalog != nullptr) {
        for (const std::string& id : catalog->required_connect_variants()) {
            if (captured != nullptr && captured->contains(id)) {
                required_captured.insert(id);
            } else if (community != nullptr && community->contains(id)) {
                required_community.insert(id);
            } else {
                throw ExpeditionVariantError("launcher catalog references an unavailable expedition variant");
            }
        }
    }
    // Guards both dereferences of connect_body below. With neither store present, a missing body
    // is accepted.
    if ((captured != nullptr || community != nullptr) && !has_body(inputs.connect_body)) {
        throw ExpeditionVariantError("base connect contract is unavailable");
    }
    if (captured != nullptr) {
        captured->validate_binding(inputs.subject_fingerprint, *inputs.connect_body, required_captured);
    }

    // Community reserve policy.
    if (community != nullptr) {
        if (!has_body(inputs.application_body))
            throw CommunityReservePolicyError("application contract is unavailable");
        std::map<std::string, std::int64_t> catalog_world_reserves;
        for (const CatalogExpedition& expedition : catalog->expeditions()) {
            // Expeditions on base or captured variants are skipped, so they need no world reserve
            // id for this check.
            if (!community->contains(expedition.connect_variant)) continue;
            if (!expedition.world_reserve_id ||
                !catalog_world_reserves.emplace(expedition.connect_variant, *expedition.world_reserve_id).second) {
                throw CommunityReservePolicyError("community reserve launcher binding is invalid");
            }
        }
        community->validate_binding(inputs.subject_fingerprint, *inputs.connect_body, *inputs.application_body,
                                    required_community, catalog_world_reserves);
    }

    // Captured reserve populations.
    if (populations != nullptr) {
        // Unlike the community check, this one needs a reserve id on every expedition in the
        // catalogue. Several expeditions may share a world, and the set then keeps it once.
        std::set<std::int64_t> worlds;
        for (const CatalogExpedition& expedition : catalog->expeditions()) {
            if (!expedition.world_reserve_id) {
                throw CapturedReservePopulationError("captured reserve population launcher binding is incomplete");
            }
            worlds.insert(*expedition.world_reserve_id);
        }
        populations->validate_binding(worlds);
    }
}

void apply_launch_selection(const FixedLaunchSelection& selection, const LaunchStores& stores,
                            json::Value& connect_payload) {
    // The order matters where steps touch the same members: the spawn coordinates and then the
    // hunt time are written last, so they win over whatever the variant or population step put
    // there.
    apply_connect_variant(selection, stores, connect_payload);
    if (stores.captured_reserve_populations != nullptr) {
        // Once a population store is present, a selection without a reserve id is refused, even on
        // the base variant.
        if (!selection.world_reserve_id) throw CapturedReservePopulationError("captured reserve ID is invalid");
        stores.captured_reserve_populations->apply(*selection.world_reserve_id, connect_payload);
    }
    // Both levels are optional; testing spawn_position here is what allows apply_tent_spawn to
    // dereference it. A selection without one keeps the position left by the earlier steps.
    if (selection.world_item_spawn && selection.world_item_spawn->spawn_position) {
        apply_tent_spawn(*selection.world_item_spawn, connect_payload);
    }
    if (const std::optional<int> minute = selection.start_time()) apply_hunt_time(*minute, connect_payload);
}

}  // namespace brackmoor::server::launch
