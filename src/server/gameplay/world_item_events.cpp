/*
 * Sorts a heartbeat's item events and turns them into persisted world-item patches. Purchase
 * grants yield both the owned dogs and the GUID bindings, and those bindings later decide whether
 * an event goes to the strict or the resilient lane. The strict lane builds its patches in one
 * call, so one fault throws, while the resilient lane builds them per GUID and turns faults into
 * skip reasons. Both sets are then joined and written together, either into the gameplay state or
 * through the account's unit of work. The feeder fill is planned separately here: its checks
 * produce a plan and write nothing.
 */
#include "server/gameplay/world_item_events.hpp"

#include <algorithm>
#include <set>

#include "server/gameplay/event_fields.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_item_placement.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Turns the contract error of a malformed GUID into an empty optional, so callers can choose
// between skipping, refusing and picking a lane without handling exceptions themselves.
std::optional<std::int64_t> guid_of(const Value& text) {
    try {
        return store::parse_guid(text);
    } catch (const store::WorldItemContractError&) {
        return std::nullopt;
    }
}

// Being noreturn, it lets callers dereference straight after a failed check, as with `grants` and
// the optional GUID below.
[[noreturn]] void refuse_dog(const char* message) { throw state::DogDomainError(message); }

// Both bounds are inclusive, and an absent value counts as out of range.
bool in_range(const std::optional<std::int64_t>& value, std::int64_t low, std::int64_t high) {
    return value && *value >= low && *value <= high;
}

// The owned item matches the binding's item id, placeable type and define.
bool owned_as_bound(const store::OwnedItem* item, const ResilientBinding& binding) {
    return item != nullptr && item->item_id == binding.item_id &&
           item->client_type == store::PLACEABLE_CLIENT_TYPE && item->define == binding.define;
}

// A feeder's metadata transition: `bait_attractiveness` 0..100 and the
// session's reserve.
bool is_feeder_profile_metadata(const Value& metadata, const std::optional<std::int64_t>& reserve) {
    // The presence checks on both reserves matter because two empty optionals compare equal:
    // without them a non-integer reserve would match a session that has none. With session reserve
    // 5, {"bait_attractiveness": 40, "reserve": 5} passes, while attractiveness 101 or reserve 6
    // fails.
    return has_exact_keys(metadata, {"bait_attractiveness", "reserve"}) &&
           in_range(int_member(metadata, "bait_attractiveness"), 0, 100) && int_member(metadata, "reserve") &&
           reserve && int_member(metadata, "reserve") == reserve;
}

}  // namespace

// This table is consulted twice: when grants become bindings, and again before patches are built,
// so a binding supplied from elsewhere must still agree with it.
const std::map<std::int64_t, std::string>& resilient_purchase_placeable_item_defines() {
    static const std::map<std::int64_t, std::string> table{{BROADCAST_FEEDER_ITEM_ID, std::string(BROADCAST_FEEDER_DEFINE)},
                                                           {268, "CANADA_GOOSE_DECOY_01"},
                                                           {269, "CANADA_GOOSE_DECOY_02"},
                                                           {270, "CANADA_GOOSE_DECOY_03"}};
    return table;
}

DogReportPartition purchased_dog_heartbeat_report(const json::Value& events, const json::Value& purchases_state,
                                                  const store::PurchaseCatalog* catalogue) {
    const Value* grants = purchases_state.is_object() ? purchases_state.find("grants") : nullptr;
    if (grants == nullptr || !grants->is_array()) refuse_dog("purchases state has no grant list");
    DogReportPartition out;
    std::map<std::int64_t, std::int64_t> dogs;  // GUID -> item id
    // Dogs and bindings are both collected from the grants before any event is looked at, since an
    // event 23 can only be classified by who owns its GUID.
    if (catalogue != nullptr) {
        const auto& table = resilient_purchase_placeable_item_defines();
        for (const Value& grant : grants->as_array()) {
            const auto guid = int_member(grant, "guid");
            const auto item_id = int_member(grant, "item_id");
            if (!guid || !item_id) refuse_dog("purchase grant is invalid");
            const store::PurchaseItem& item = catalogue->get(grant.at("item_id"));
            if (item.client_type == state::DOG_CLIENT_TYPE) {
                if (!dogs.emplace(*guid, *item_id).second) refuse_dog("purchased dog GUID is duplicated");
            }
            // A grant becomes a binding when id, client type and define all agree with the table.
            // For example, item 268 must be a placeable whose catalogue define is
            // CANADA_GOOSE_DECOY_01; otherwise the grant is passed over without an error and its
            // events take the strict lane.
            const auto listed = table.find(*item_id);
            if (listed != table.end() && item.client_type == store::PLACEABLE_CLIENT_TYPE &&
                item.define == listed->second) {
                if (!out.bindings.emplace(*guid, ResilientBinding{*item_id, item.define}).second)
                    refuse_dog("purchased placeable GUID is duplicated");
            }
        }
    }
    // Events that are not an array still return the bindings gathered above, with no report and an
    // empty event list.
    if (!events.is_array()) return out;
    Array& world = out.world_item_events.as_array();
    for (const Value& event : events.as_array()) {
        if (is_event(event, 8) || is_event(event, 25)) {
            world.push_back(event);
            continue;
        }
        // Numbers other than 8, 23 and 25 are left out of the world-item list.
        if (!is_event(event, 23)) continue;
        const Value* item = event.find("item");
        const Value* metadata = event.find("metadata");
        const bool dog_shaped = metadata != nullptr && state::is_dog_metadata_shape(*metadata);
        std::optional<std::int64_t> guid;
        // A GUID that fails to parse is not an error yet. It leaves `guid` empty, so the event is
        // treated as naming no owned dog and its metadata shape decides what happens next.
        try {
            if (item != nullptr) guid = state::parse_dog_guid(*item);
        } catch (const state::DogDomainError&) {
        }
        // Ownership is decided by GUID and not by shape: an event 23 for an owned dog goes to the
        // dog validator whatever its metadata looks like. An unowned one is refused if dog-shaped
        // and otherwise passed on as a world-item event.
        const auto owned = guid ? dogs.find(*guid) : dogs.end();
        if (owned == dogs.end()) {
            if (dog_shaped) refuse_dog("dog heartbeat does not identify an owned dog");
            world.push_back(event);
            continue;
        }
        // Checked before validation, so a second event for an owned dog is refused even when it
        // repeats the first.
        if (out.dog_report) refuse_dog("heartbeat carries more than one dog report");
        out.dog_report = PurchasedDogReport{state::validate_dog_heartbeat_event(event), owned->second};
    }
    return out;
}

// Works in two phases. Until the pair is recognised, a mismatch returns a default result, meaning
// this is not a feeder fill; after that, every failed check returns `failed`, which is recognised
// but has no plan. Callers need both fields to tell the cases apart.
FeederRefillPlanning plan_feeder_refill(const json::Value& events, const FeederRefillContext& context) {
    if (!events.is_array() || events.as_array().size() != 2) return {};
    const Value& use = events.as_array()[0];
    const Value& fill = events.as_array()[1];
    // Order counts: the use (6) must come first and the fill (23) second. The key check on `fill`
    // also has to precede `fill.at("metadata")`, which relies on that member being there.
    if (!use.is_object() || !is_event(use, 6) || !is_event(fill, 23) || !has_exact_keys(fill, {"item", "event", "metadata"}) ||
        !has_exact_keys(fill.at("metadata"), {"bait_amount"}))
        return {};
    const FeederRefillPlanning failed{true, std::nullopt};
    try {
        if (!has_exact_keys(use, {"item", "event", "quantity", "parent_item"})) return failed;
        const auto source_guid = guid_of(use.at("item"));
        const auto feeder_guid = guid_of(fill.at("item"));
        if (!source_guid || !feeder_guid) return failed;
        const Value& parent = use.at("parent_item");
        std::optional<std::int64_t> parent_guid;
        // An empty string means the source has no parent, and `parent_guid` stays empty. Any other
        // value must parse as a GUID.
        if (!(parent.is_string() && parent.as_string().empty())) {
            parent_guid = guid_of(parent);
            if (!parent_guid) return failed;
        }
        const auto quantity = int_member(use, "quantity");
        const auto amount = int_member(fill.at("metadata"), "bait_amount");
        // At least one unit must be used, but a reported bait amount of zero is accepted.
        if (!quantity || *quantity <= 0 || !amount || *amount < 0) return failed;
        if (context.item_units == nullptr || context.world_items == nullptr || context.purchases == nullptr)
            return failed;

        const store::CountedItem* source = context.item_units->find(*source_guid);
        if (source == nullptr) return failed;
        // A named parent must be another counted item: the source cannot be its own parent, and an
        // unknown GUID fails.
        if (parent_guid && (*parent_guid == *source_guid || context.item_units->find(*parent_guid) == nullptr))
            return failed;
        const store::OwnedItem* feeder = context.world_items->find(*feeder_guid);
        // Both optionals are dereferenced further down, for the catalogue lookup and the source
        // baseline, so a source lacking either one cannot be planned.
        if (feeder == nullptr || !source->item_id || !source->captured_units) return failed;

        const store::PurchaseItem& feeder_item = context.purchases->get(Value(feeder->item_id));
        const store::PurchaseItem& source_item = context.purchases->get(Value(*source->item_id));
        // The feeder's catalogue entry names the define of the bait it takes, so the source must
        // be that exact bait. Its `units` must be positive because it becomes the plan's capacity.
        if (feeder_item.client_type != store::PLACEABLE_CLIENT_TYPE || source_item.client_type != 4 ||
            feeder_item.bait_item_define != source_item.define || !source_item.units || *source_item.units <= 0)
            return failed;

        // Owning the feeder is not enough: it has to be standing in the persisted placements as
        // well.
        const auto placed = context.world_items->placed_items(context.persisted_world_items);
        const auto standing = std::find_if(placed.begin(), placed.end(),
                                           [&](const store::PlacedWorldItem& p) { return p.guid == *feeder_guid; });
        if (standing == placed.end()) return failed;
        // With a session, the feeder must stand in that session's reserve, and a session without a
        // reserve fails. Without a session the reserve is not compared.
        if (context.has_session && (!context.session_reserve || standing->reserve_id != *context.session_reserve))
            return failed;

        // A feeder with no captured `bait_amount` starts from 0. A captured value that is negative
        // or not an integer fails the fill instead of being taken as 0.
        std::int64_t baseline = 0;
        if (const Value* bait = feeder->captured_metadata.find("bait_amount")) {
            if (!bait->is_int64() || bait->as_int64() < 0) return failed;
            baseline = bait->as_int64();
        }
        // The plan carries both captured baselines beside the reported figures. For a feeder
        // captured at 10, a report of quantity 1 and bait_amount 60 with 50-unit bait gives
        // target_baseline 10, target_amount 60, quantity 1 and capacity 50; the sum itself is not
        // checked in this function.
        state::FeederRefill plan;
        plan.feeder_guid = *feeder_guid;
        plan.feeder_item_id = feeder->item_id;
        plan.source_guid = *source_guid;
        plan.source_item_id = *source->item_id;
        plan.source_baseline = *source->captured_units;
        plan.target_baseline = baseline;
        plan.target_amount = *amount;
        plan.quantity = *quantity;
        plan.capacity = *source_item.units;
        return {true, plan};
    } catch (const std::invalid_argument&) {
        return failed;  // a catalogue or contract error
    } catch (const std::out_of_range&) {
        return failed;
    }
}

// Groups events by GUID, checks each group against its binding and item profile, then builds
// patches for one group at a time. A fault costs the events or the GUID concerned and leaves a
// reason, while the other groups go on.
ResilientPatches resilient_purchase_world_item_patches(const json::Value& events,
                                                       const store::WorldItemCatalog& catalogue,
                                                       const json::Value& persisted, const json::Value& reserve_id,
                                                       const ResilientBindings& bindings) {
    std::set<std::string> reasons;
    // A vector with a linear search keeps the GUIDs in the order the client sent them, which a map
    // would replace with numeric order; the patches come out in that same order.
    std::vector<std::pair<std::int64_t, Array>> groups;  // in first-appearance order
    if (events.is_array()) {
        for (const Value& event : events.as_array()) {
            const Value* item = event.is_object() ? event.find("item") : nullptr;
            const auto guid = item != nullptr ? guid_of(*item) : std::nullopt;
            // Neither this skip nor the next arises through `apply_world_item_events`, which sends
            // this lane nothing but events whose GUID parsed and is bound. They cover direct
            // callers.
            if (!guid) {
                reasons.insert("identity_invalid");
                continue;
            }
            if (!bindings.contains(*guid)) {
                reasons.insert("ownership_mismatch");
                continue;
            }
            auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *guid; });
            if (group == groups.end()) group = groups.insert(groups.end(), {*guid, Array{}});
            group->second.push_back(event);
        }
    }
    const auto& table = resilient_purchase_placeable_item_defines();
    // A reserve id that is not an integer becomes empty, and then no feeder metadata can match its
    // profile.
    const std::optional<std::int64_t> reserve =
        reserve_id.is_int64() ? std::optional<std::int64_t>(reserve_id.as_int64()) : std::nullopt;
    ResilientPatches out;
    for (auto& [guid, group] : groups) {
        const ResilientBinding& binding = bindings.at(guid);
        const auto listed = table.find(binding.item_id);
        // The binding comes from purchases and the catalogue from owned items, so both have to
        // agree with each other and with the table before an event is used.
        if (!owned_as_bound(catalogue.find(guid), binding) || listed == table.end() ||
            listed->second != binding.define) {
            reasons.insert("catalog_mismatch");
            continue;
        }
        Array candidate;
        if (binding.item_id != BROADCAST_FEEDER_ITEM_ID) {
            // A decoy has no metadata of its own.
            for (Value& event : group) {
                // Only the metadata event is dropped; the decoy's moves and orientations from the
                // same heartbeat are still placed.
                if (is_event(event, 23)) {
                    reasons.insert("decoy_metadata_unprofiled");
                } else {
                    candidate.push_back(std::move(event));
                }
            }
            // A decoy that sent nothing but event 23 has nothing left to build, and its reason is
            // already recorded.
            if (candidate.empty()) continue;
        } else {
            // A feeder has to be seen as one complete placement, so the group is counted first and
            // judged afterwards.
            std::size_t orientations = 0, moves = 0, metadata_events = 0;
            bool move_to_world = false;
            bool metadata_profiled = false;
            for (const Value& event : group) {
                if (is_event(event, 25)) ++orientations;
                if (is_event(event, 8)) {
                    ++moves;
                    // Each move overwrites the flag, so it means something only together with the
                    // `moves != 1` test below, which rejects a group with several moves.
                    move_to_world = has_exact_keys(event, {"item", "slot", "event"}) && int_member(event, "slot") == 23;
                }
                if (is_event(event, 23)) {
                    ++metadata_events;
                    metadata_profiled = has_exact_keys(event, {"item", "event", "metadata"}) &&
                                        is_feeder_profile_metadata(event.at("metadata"), reserve);
                }
            }
            // Without exactly one orientation and one move to slot 23, the whole feeder group is
            // dropped, metadata included.
            if (orientations != 1 || moves != 1 || !move_to_world) {
                reasons.insert("feeder_spatial_transition_unprofiled");
                continue;
            }
            // Given one orientation and one move, a size of three with one metadata event means
            // the group is exactly 25, 8 and 23, in any order. With reserve 5 and metadata reserve
            // 5, all three are kept. If the metadata says reserve 6, or event 23 is missing, the
            // reason is noted and events 25 and 8 are still placed.
            if (group.size() == 3 && metadata_events == 1 && metadata_profiled) {
                candidate = std::move(group);
            } else {
                reasons.insert("feeder_metadata_unprofiled");
                for (Value& event : group)
                    if (is_event(event, 25) || is_event(event, 8)) candidate.push_back(std::move(event));
            }
        }
        try {
            // Each GUID has its own call, so a contract error discards that item's patches and
            // keeps those already appended.
            const Value patches = store::build_world_item_patches(Value(std::move(candidate)), catalogue, persisted,
                                                                  reserve_id);
            for (const Value& patch : patches.as_array()) out.patches.as_array().push_back(patch);
        } catch (const store::WorldItemContractError&) {
            reasons.insert("transition_invalid");
        }
    }
    out.skip_reasons.assign(reasons.begin(), reasons.end());
    return out;
}

bool strict_world_item_metadata_patches_are_exact_replays(const json::Value& patches, const json::Value& persisted) {
    const Value* items = persisted.is_object() ? persisted.find("items") : nullptr;
    // An empty patch list is not a replay, so the caller cannot mistake "nothing to do" for
    // "already stored".
    if (items == nullptr || !items->is_object() || !patches.is_array() || patches.as_array().empty()) return false;
    for (const Value& patch : patches.as_array()) {
        const auto guid = int_member(patch, "guid");
        // A patch without metadata ends the test with false, so a purely spatial change never
        // counts as a replay.
        const Value* metadata = patch.is_object() ? patch.find("metadata") : nullptr;
        if (!guid || metadata == nullptr || !metadata->is_object()) return false;
        // Stored records are keyed by the GUID in decimal text, while patches carry it as an
        // integer.
        const Value* record = items->find(std::to_string(*guid));
        const Value* stored = record != nullptr && record->is_object() ? record->find("metadata") : nullptr;
        if (stored == nullptr || !stored->is_object()) return false;
        // The comparison runs one way: each member of the patch must be stored with an equal
        // value, but the record may hold more. A patch of {"reserve": 5} matches stored
        // {"reserve": 5, "bait_attractiveness": 40}.
        for (const auto& [key, value] : metadata->as_object()) {
            const Value* kept = stored->find(key);
            if (kept == nullptr || !(*kept == value)) return false;
        }
        // The remaining members, such as slot or position, must match too; otherwise a moved item
        // with unchanged metadata would be taken for a replay. `guid` is the record's key and
        // `metadata` was compared above.
        for (const auto& [key, value] : patch.as_object()) {
            if (key == "guid" || key == "metadata") continue;
            const Value* kept = record->find(key);
            if (kept == nullptr || !(*kept == value)) return false;
        }
    }
    return true;
}

// Decides whether metadata patches may be written when the world-item catalogue has no placeable
// catalogue behind it. Every patch with metadata must be the broadcast feeder's first profile; one
// that differs refuses the whole list.
bool unbound_broadcast_feeder_profile_is_authorized(const store::WorldItemCatalog& catalogue,
                                                    const json::Value& patches, const ResilientBindings& bindings) {
    if (!patches.is_array()) return false;
    bool any = false;
    const ResilientBinding feeder{BROADCAST_FEEDER_ITEM_ID, std::string(BROADCAST_FEEDER_DEFINE)};
    for (const Value& patch : patches.as_array()) {
        // Patches without metadata need no authorisation here and do not count towards the result,
        // so a list made up of them returns false.
        if (!patch.is_object() || !patch.as_object().contains("metadata")) continue;
        any = true;
        const auto guid = int_member(patch, "guid");
        if (!guid) return false;
        const auto bound = bindings.find(*guid);
        // Other bound items do not qualify: a decoy binding, for example, fails here even if its
        // patch has the feeder's shape.
        if (bound == bindings.end() || !(bound->second == feeder)) return false;
        const store::OwnedItem* item = catalogue.find(*guid);
        if (!owned_as_bound(item, feeder)) return false;
        const Value& captured = item->captured_metadata;
        // The owned feeder must still hold exactly `bait_attractiveness` 0 as captured, so one
        // already captured with a different value or with further members is refused.
        if (!has_exact_keys(captured, {"bait_attractiveness"}) || int_member(captured, "bait_attractiveness") != 0)
            return false;
        if (!has_exact_keys(patch, {"guid", "slot", "metadata", "position", "direction", "reserveId"}) ||
            int_member(patch, "slot") != 23)
            return false;
        // The reserve inside the metadata is checked against the patch's own `reserveId`, so the
        // two cannot name different reserves.
        if (!is_feeder_profile_metadata(patch.at("metadata"), int_member(patch, "reserveId"))) return false;
    }
    return any;
}

namespace {

void note(progression::ProgressionDiagnostics* diagnostics, std::string_view reason) {
    if (diagnostics != nullptr) diagnostics->note_reason("heartbeat_world_items", reason);
}

// Expects an array, which the caller has checked. The number comes from the first event that has
// an integer one, not from the event at fault: a list starting with event 25 reports 25 even if a
// later event 8 is refused.
std::optional<std::int64_t> first_event_number(const Value& events) {
    for (const Value& event : events.as_array())
        if (const auto number = int_member(event, "event")) return number;
    return std::nullopt;
}

bool any_metadata(const Value& patches) {
    for (const Value& patch : patches.as_array())
        if (patch.is_object() && patch.as_object().contains("metadata")) return true;
    return false;
}

// The account's placements: the unit of work's committed domain, or the
// state's own.
Value effective_world_items(const WorldItemStageContext& stage, state::GameplayState& state) {
    Value legacy = state.world_items_snapshot();
    if (stage.unit_of_work == nullptr || !stage.account_id) return legacy;
    // Only the projection is used for building patches and testing replays; the state's own
    // snapshot is passed again to the unit of work when writing.
    return stage.unit_of_work->project(*stage.account_id, legacy).first;
}

}  // namespace

// Runs in a fixed order: lock, project, split into lanes, build patches, drop replays, check the
// session, persist. The checks before the write either throw or return an empty array, so a
// refusal there leaves nothing stored.
json::Value apply_world_item_events(const WorldItemStageContext& stage, state::GameplayState& state,
                                    const json::Value& world_item_events,
                                    progression::ProgressionDiagnostics* diagnostics) {
    if (!world_item_events.is_array() || world_item_events.as_array().empty()) return Value(Array{});
    if (stage.catalogue == nullptr) throw WorldItemStageUnavailable("contract_unavailable");
    const store::WorldItemCatalog& catalogue = *stage.catalogue;
    std::unique_lock<std::mutex> lock;
    // The lock is taken before the projection and held until return or throw, so the placements
    // that patches are built from cannot be changed by another holder before the write.
    if (stage.mutation_lock != nullptr) lock = std::unique_lock(*stage.mutation_lock);
    const Value effective = effective_world_items(stage, state);
    const auto event_number = first_event_number(world_item_events);

    Array strict_events;
    Array resilient_events;
    for (const Value& event : world_item_events.as_array()) {
        if (is_event(event, 8)) {
            try {
                // Plain inventory moves are not placements and leave the stage silently. A move
                // that cannot be judged is noted and dropped before lanes are chosen, so it does
                // not refuse the heartbeat even for an unbound item.
                if (store::is_advisory_general_inventory_move(event, catalogue)) continue;  // an inventory move
            } catch (const store::WorldItemContractError&) {
                note(diagnostics, "general_move_invalid");
                continue;
            }
        }
        // An event without a readable GUID goes to the strict lane, where it is not dropped as a
        // resilient fault would be.
        const Value* item = event.is_object() ? event.find("item") : nullptr;
        const auto guid = item != nullptr ? guid_of(*item) : std::nullopt;
        (guid && stage.bindings.contains(*guid) ? resilient_events : strict_events).push_back(event);
    }

    Value strict;
    try {
        // All strict events are built in one call, so a single contract error refuses the
        // heartbeat before anything is written.
        strict = store::build_world_item_patches(Value(std::move(strict_events)), catalogue, effective, stage.reserve_id);
    } catch (const store::WorldItemContractError&) {
        throw WorldItemStageRejected("world_item_event", event_number);
    }
    ResilientPatches resilient = resilient_purchase_world_item_patches(Value(std::move(resilient_events)), catalogue,
                                                                       effective, stage.reserve_id, stage.bindings);
    // The prefix marks resilient reasons in the diagnostics: "catalog_mismatch" is noted as
    // "purchased_catalog_mismatch".
    for (const std::string& reason : resilient.skip_reasons) note(diagnostics, "purchased_" + reason);

    // A mixed heartbeat that only restates stored metadata is a replay of
    // what landed before.
    if (!strict.as_array().empty() && stage.mixed &&
        strict_world_item_metadata_patches_are_exact_replays(strict, effective)) {
        // Clearing the strict patches here also stops them from triggering the session, reserve
        // and mixed-domain refusals below.
        note(diagnostics, "metadata_replay_mixed_domain");
        strict = Value(Array{});
    }
    const bool has_strict = !strict.as_array().empty();
    // Computed after the replay test, so a heartbeat whose strict part was a replay counts as
    // resilient-only. From here on this flag chooses between refusing the heartbeat and noting a
    // diagnostic.
    const bool resilient_only = !has_strict && !resilient.patches.as_array().empty();
    Value patches = strict;
    for (const Value& patch : resilient.patches.as_array()) patches.as_array().push_back(patch);
    if (patches.as_array().empty()) return patches;

    // Tested only once there are patches to write, so a heartbeat without any needs no issued
    // record.
    if (!stage.has_issued_record) {
        if (!resilient_only) throw WorldItemStageRejected("world_item_session", std::nullopt);
        note(diagnostics, "purchased_session_unavailable");
        return Value(Array{});
    }
    // The reserve is required only for a known account; without an account id a null reserve
    // passes this check.
    if (stage.account_id && stage.reserve_id.is_null()) {
        if (!resilient_only) throw WorldItemStageRejected("world_item_reserve", std::nullopt);
        note(diagnostics, "purchased_reserve_unavailable");
        return Value(Array{});
    }
    // In a mixed heartbeat, strict placements are accepted only if at least one strict patch
    // carries metadata. Resilient patches do not count, since `strict` is tested and not the
    // joined list.
    if (has_strict && stage.mixed && !any_metadata(strict))
        throw WorldItemStageRejected("world_item_mixed_domain", event_number);

    if (stage.unit_of_work == nullptr) {
        try {
            state.apply_world_item_patches_with_inventory_sync(patches);
        } catch (const state::GameplayStateTooLargeError&) {
            // Handlers are tried in order, so listing the size error first lets it leave
            // unchanged, whether or not it is also an InvalidValueError.
            throw;
        } catch (const state::InvalidValueError&) {
            if (!resilient_only) throw WorldItemStageUnavailable("contract_unavailable");
            note(diagnostics, "purchased_persistence_invalid");
        }
        // The patches are returned even when a resilient-only write was just noted as invalid, so
        // a non-empty result does not prove that the write landed.
        return patches;
    }
    // A unit of work stores placements per account, so it cannot be used without an account id.
    if (!stage.account_id) throw WorldItemStageUnavailable("state_unavailable");
    try {
        // One patch with metadata sends the whole joined list down the profiled path. The absolute
        // path serves purely spatial lists and also takes the inventory snapshot.
        if (any_metadata(patches)) {
            if (catalogue.placeable_catalogue() == nullptr &&
                !unbound_broadcast_feeder_profile_is_authorized(catalogue, patches, stage.bindings))
                throw store::WorldItemPlacementValidationError("world item metadata is not profiled");
            stage.unit_of_work->set_profiled_placements(*stage.account_id, state.world_items_snapshot(), patches);
        } else {
            stage.unit_of_work->set_absolute_placements(*stage.account_id, state.world_items_snapshot(), patches,
                                                        state.inventory_snapshot());
        }
    } catch (const store::WorldItemPlacementStorageError&) {
        throw WorldItemStageUnavailable("state_unavailable");
    } catch (const std::exception& error) {
        // Two separate exception types count as a refusal of the data; anything else is rethrown
        // untouched.
        const bool refusal = dynamic_cast<const store::WorldItemPlacementValidationError*>(&error) != nullptr ||
                             dynamic_cast<const store::WorldItemContractError*>(&error) != nullptr;
        if (!refusal) throw;
        // Both lanes were written in one call, so once strict patches are present any refusal
        // rejects the heartbeat, even if a resilient patch caused it.
        if (!resilient_only) throw WorldItemStageRejected("world_item_persistence", event_number);
        note(diagnostics, "purchased_persistence_conflict");
    }
    return patches;
}

}  // namespace brackmoor::server::gameplay
