/*
 * Applies a batch of world-item patches to an account's stored world items and, when asked, to its
 * inventory. A batch is first checked and normalised without stored state, which also yields its
 * counts and audit fact. The commit then loops: it takes a snapshot, computes the target from it,
 * and asks the repository to execute a plan bound to that snapshot's revision. A lost race or an
 * unavailable store costs one attempt and starts again from a new snapshot. Callers see three
 * kinds of failure: validation for bad input, conflict for a batch that clashes with stored
 * placements, and storage for the rest.
 */
#include "server/store/world_item_placement.hpp"

#include <set>
#include <string>
#include <vector>

#include "server/state/inventory_domain.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::store {

using json::Array;
using json::Object;
using json::Value;
using state::GameplayDomain;

namespace {

// Upper limit for each audit count and also for the sum of the two main counts.
constexpr std::int64_t MAX_COUNT = 20000;
const char* const ABSOLUTE_INVALID = "world-item absolute placement batch is invalid";
const char* const PROFILED_INVALID = "world-item profiled placement batch is invalid";

[[noreturn]] void storage(const char* sentence) { throw WorldItemPlacementStorageError(sentence); }

// Equal size plus presence of each key means exactly these keys, provided the list itself has no
// repeats.
bool has_keys(const Object& o, std::initializer_list<std::string_view> keys) {
    return o.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return o.contains(key); });
}

// Takes a pointer that may be null, so the result of find() can be passed in directly; both bounds
// are inclusive.
bool int_in(const Value* v, std::int64_t low, std::int64_t high) noexcept {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

// With world false this asks for an integer slot other than the world slot. A missing or
// non-integer slot fails both ways, so the two modes are not opposites.
bool slot_is(const Object& patch, bool world) {
    const Value* slot = patch.find("slot");
    return slot != nullptr && slot->is_int64() && (slot->as_int64() == WORLD_ITEM_SLOT) == world;
}

// The shapes a batch may hold: absolute setters only. Movements out of the
// world (a pick-up) stand alone or beside placements; in a profiled batch a
// movement may carry the dismantle sentinel.
bool accepted_shape(const Object& p, bool profiled) {
    // No slot key: the patch turns or shifts an item already in the world. Whether it really is
    // there is checked later, in apply_batch.
    if (has_keys(p, {"guid", "position", "direction", "reserveId"})) return true;
    if (has_keys(p, {"guid", "slot", "position", "direction", "reserveId"})) return slot_is(p, true);
    if (has_keys(p, {"guid", "slot"})) return slot_is(p, false);
    if (!profiled) return false;
    // A placement with metadata states its reserve twice, and the two must agree: reserveId 7
    // needs a metadata reserve of 7.
    if (has_keys(p, {"guid", "slot", "position", "direction", "reserveId", "metadata"})) {
        const Value& m = p.at("metadata");
        return slot_is(p, true) && m.is_object() && has_keys(m.as_object(), {"bait_attractiveness", "reserve"}) &&
               int_in(m.find("bait_attractiveness"), 0, 100) && m.at("reserve").is_int64() &&
               p.at("reserveId").is_int64() && m.at("reserve").as_int64() == p.at("reserveId").as_int64();
    }
    if (has_keys(p, {"guid", "slot", "metadata"})) {
        const Value& m = p.at("metadata");
        // Low and high are both -1, so that is the single value accepted.
        return slot_is(p, false) && m.is_object() && has_keys(m.as_object(), {"reserve"}) &&
               int_in(m.find("reserve"), -1, -1);
    }
    return false;
}

// Turns the normaliser's error into this unit's validation error; other exceptions pass through
// unchanged.
Value normal_domain(const Value& domain) {
    try {
        return state::normalize_world_items_domain(domain);
    } catch (const state::InvalidValueError&) {
        throw WorldItemPlacementValidationError("world-item placement domain is invalid");
    }
}

// The third key is present just for profiled batches. check_counts relies on the resulting size,
// and commit uses the key to tell the two kinds apart.
Value counts_value(std::int64_t slot_set, std::int64_t orientation_only, std::optional<std::int64_t> profiled) {
    Object o{{"slot_set_count", slot_set}, {"orientation_only_count", orientation_only}};
    if (profiled) o.insert_or_assign("profiled_metadata_count", *profiled);
    return Value(std::move(o));
}

void check_counts(const state::GameplayAuditFact& fact, std::string_view action, bool profiled, const char* message) {
    const Value& data = fact.data_view();
    const Value* slot_set = data.find("slot_set_count");
    const Value* orientation_only = data.find("orientation_only_count");
    const Value* metadata = data.find("profiled_metadata_count");
    // The exact size rules out unknown keys. In the profiled case a wrong third key leaves the
    // metadata pointer null, which the last check refuses.
    const bool shape = fact.action() == action && data.as_object().size() == (profiled ? 3U : 2U) &&
                       int_in(slot_set, 0, MAX_COUNT) && int_in(orientation_only, 0, MAX_COUNT);
    if (!shape) throw WorldItemPlacementValidationError(message);
    // Each count is already within its limit, so the sum cannot overflow. It has its own limit:
    // 15000 and 6000 pass singly, but 21000 is refused.
    const std::int64_t sum = slot_set->as_int64() + orientation_only->as_int64();
    if (sum < 1 || sum > MAX_COUNT) throw WorldItemPlacementValidationError(message);
    // Each accepted shape with metadata also has a slot, so metadata can never outnumber slot
    // patches. With no slot patches the range is 1 to 0, which nothing satisfies.
    if (profiled && !int_in(metadata, 1, slot_set->as_int64())) throw WorldItemPlacementValidationError(message);
}

}  // namespace

// Validates the fact it has just built, so counts out of range throw instead of reaching the audit
// record.
state::GameplayAuditFact world_item_placement_audit_fact(std::int64_t slot_set, std::int64_t orientation_only) {
    state::GameplayAuditFact fact(std::string(WORLD_ITEM_PLACEMENT_AUDIT_ACTION),
                                  counts_value(slot_set, orientation_only, std::nullopt));
    validate_world_item_placement_audit_fact(fact);
    return fact;
}

state::GameplayAuditFact world_item_profiled_placement_audit_fact(std::int64_t slot_set, std::int64_t orientation_only,
                                                                  std::int64_t profiled_metadata) {
    state::GameplayAuditFact fact(std::string(WORLD_ITEM_PROFILED_PLACEMENT_AUDIT_ACTION),
                                  counts_value(slot_set, orientation_only, profiled_metadata));
    validate_world_item_profiled_placement_audit_fact(fact);
    return fact;
}

void validate_world_item_placement_audit_fact(const state::GameplayAuditFact& fact) {
    check_counts(fact, WORLD_ITEM_PLACEMENT_AUDIT_ACTION, false, "world-item placement audit fact is invalid");
}

void validate_world_item_profiled_placement_audit_fact(const state::GameplayAuditFact& fact) {
    check_counts(fact, WORLD_ITEM_PROFILED_PLACEMENT_AUDIT_ACTION, true,
                 "world-item profiled placement audit fact is invalid");
}

// A normalised batch: the patches (guid and normalised record), the counts
// and the fact.
struct detail::WorldItemPlacementBatch {
    Value patches;
    // Handed to the repository with the plan and compared with the outcome that comes back from
    // the commit.
    Value outcome;
    state::GameplayAuditFact fact;
};

namespace {

// Does all the work that needs no stored state, so it runs once, before the retry loop, and a
// malformed batch is refused without touching the repository.
detail::WorldItemPlacementBatch normalise_batch(const Value& patches, bool profiled) {
    const char* message = profiled ? PROFILED_INVALID : ABSOLUTE_INVALID;
    auto invalid = [&] { throw WorldItemPlacementValidationError(message); };
    if (!patches.is_array() || patches.as_array().empty() ||
        patches.as_array().size() > state::WORLD_ITEM_PATCHES_MAX_ITEMS) {
        invalid();
    }
    std::int64_t slot_set = 0;
    std::int64_t metadata = 0;
    for (const Value& patch : patches.as_array()) {
        if (!patch.is_object() || !accepted_shape(patch.as_object(), profiled)) invalid();
        // Counts pick-ups as well as placements, since both carry a slot. One placement, one
        // pick-up and two turns give 2 here and 4 - 2 = 2 for orientation.
        slot_set += patch.as_object().contains("slot") ? 1 : 0;
        metadata += patch.as_object().contains("metadata") ? 1 : 0;
    }
    // A profiled batch without any metadata is refused; it belongs to the absolute setter.
    if (profiled && metadata == 0) invalid();
    Value applied;
    try {
        // Applying the patches to an empty domain makes the state layer validate them and yields
        // the normalised records read back below.
        applied = state::world_items_domain_with_patches(state::empty_world_items_domain(), patches);
    } catch (const state::InvalidValueError&) {
        invalid();
    }
    Array normalised;
    normalised.reserve(patches.as_array().size());
    const Object& items = applied.at("items").as_object();
    // Walks the input rather than the resulting domain, so the patches keep the caller's order.
    // Records are keyed by the guid's decimal text.
    for (const Value& patch : patches.as_array()) {
        const Value& guid = patch.at("guid");
        Object rebuilt{{"guid", guid}};
        for (const auto& [key, value] : items.at(guid.integer_text()).as_object()) rebuilt.insert_or_assign(key, value);
        normalised.emplace_back(std::move(rebuilt));
    }
    const auto count = static_cast<std::int64_t>(patches.as_array().size());
    state::GameplayAuditFact fact =
        profiled ? world_item_profiled_placement_audit_fact(slot_set, count - slot_set, metadata)
                 : world_item_placement_audit_fact(slot_set, count - slot_set);
    // The outcome is the fact's counts.
    Value outcome = fact.data();
    return detail::WorldItemPlacementBatch{Value(std::move(normalised)), std::move(outcome), std::move(fact)};
}

// The target domain: conflicts with the stored placements refuse the batch.
Value apply_batch(const Value& normal_current, const Value& patches, bool profiled) {
    // Checks run against the domain as stored, not as changed by earlier patches in the same
    // batch.
    const Object& items = normal_current.at("items").as_object();
    for (const Value& patch : patches.as_array()) {
        const Value* recorded = items.find(patch.at("guid").integer_text());
        const Value* recorded_slot = recorded != nullptr ? recorded->find("slot") : nullptr;
        // An item recorded without a slot, or with a slot outside the world, counts as not placed.
        const bool recorded_placed = recorded_slot != nullptr && recorded_slot->as_int64() == WORLD_ITEM_SLOT;
        const Value* slot = patch.find("slot");
        if (slot == nullptr && !recorded_placed) {
            throw WorldItemPlacementConflictError("world-item orientation requires an existing placement");
        }
        // An item already in the world keeps its reserve: if 7 is stored, a patch with 7 may move
        // it and one with 8 is a conflict. Pick-ups skip this test, and an item not yet placed may
        // take any reserve. The shapes that get here all carry reserveId, so at() finds it.
        if ((slot == nullptr || slot->as_int64() == WORLD_ITEM_SLOT) && recorded_placed) {
            const Value* reserve = recorded->find("reserveId");
            if (reserve == nullptr || !(*reserve == patch.at("reserveId"))) {
                throw WorldItemPlacementConflictError("world-item placement conflicts with its current reserve");
            }
        }
    }
    try {
        // The current domain and the batch are in normal form already; the
        // commit normalises the result once more.
        return state::detail::world_items_with_patches_applied(normal_current, patches);
    } catch (const state::InvalidValueError&) {
        throw WorldItemPlacementValidationError(profiled ? PROFILED_INVALID : ABSOLUTE_INVALID);
    }
}

}  // namespace

// The null test looks at the member because the parameter has been moved from. At least one
// attempt is required, or commit would fail without trying.
WorldItemPlacementUnitOfWork::WorldItemPlacementUnitOfWork(std::shared_ptr<state::GameplayUnitOfWorkRepository> repository,
                                                           int max_attempts)
    : repository_(std::move(repository)), max_attempts_(max_attempts) {
    if (!repository_) throw std::invalid_argument("gameplay unit-of-work repository is invalid");
    if (max_attempts_ < 1 || max_attempts_ > WORLD_ITEM_PLACEMENT_MAX_ATTEMPTS) {
        throw std::invalid_argument("world-item placement retry bound is invalid");
    }
}

// Reads without writing. The flag is true when the result comes from the stored domain and false
// when it comes from the caller's legacy value.
std::pair<Value, bool> WorldItemPlacementUnitOfWork::project(std::string_view account_id,
                                                             const Value& legacy_world_items) const {
    // An optional lets the snapshot be created inside the try block and used after it.
    std::optional<state::GameplaySnapshot> snapshot;
    try {
        snapshot.emplace(repository_->snapshot(account_id));
    } catch (...) {
        storage("world-item placement storage is unavailable");
    }
    if (snapshot->has_domain(GameplayDomain::WORLD_ITEMS)) {
        return {normal_domain(snapshot->domain(GameplayDomain::WORLD_ITEMS)), true};
    }
    return {normal_domain(legacy_world_items), false};
}

// Passing a legacy inventory makes the inventory follow the slot changes in the same commit;
// without one it is left alone.
void WorldItemPlacementUnitOfWork::set_absolute_placements(std::string_view account_id, const Value& legacy_world_items,
                                                           const Value& patches,
                                                           const std::optional<Value>& legacy_inventory) const {
    commit(account_id, legacy_world_items, normalise_batch(patches, false), legacy_inventory);
}

void WorldItemPlacementUnitOfWork::set_profiled_placements(std::string_view account_id, const Value& legacy_world_items,
                                                           const Value& patches) const {
    commit(account_id, legacy_world_items, normalise_batch(patches, true), std::nullopt);
}

// Returns normally once the target is stored. Conflict and validation errors from apply_batch
// leave at once, since they are not retried.
void WorldItemPlacementUnitOfWork::commit(std::string_view account_id, const Value& legacy_world_items,
                                          const detail::WorldItemPlacementBatch& batch, const std::optional<Value>& legacy_inventory) const {
    const bool profiled = batch.outcome.as_object().contains("profiled_metadata_count");
    // Normalised at most once and reused by later attempts, and not at all while the account has a
    // stored domain.
    std::optional<Value> legacy_normal;
    for (int attempt = 0; attempt < max_attempts_; ++attempt) {
        std::optional<state::GameplaySnapshot> preflight;
        try {
            preflight.emplace(repository_->snapshot(account_id));
        } catch (const state::GameplayStorageUnavailableError&) {
            // Uses up one attempt; the next follows without a pause.
            continue;
        } catch (...) {
            storage("world-item placement storage is unavailable");
        }
        const bool stored = preflight->has_domain(GameplayDomain::WORLD_ITEMS);
        Value current;
        if (stored) {
            try {
                current = state::normalize_world_items_domain(preflight->domain(GameplayDomain::WORLD_ITEMS));
            } catch (const state::InvalidValueError&) {
                // Stored data that fails to normalise is a storage fault, whereas bad legacy data
                // below is reported as the caller's validation error.
                storage("world-item placement storage is unavailable");
            }
        } else {
            if (!legacy_normal) legacy_normal = normal_domain(legacy_world_items);
            current = *legacy_normal;
        }
        // Recomputed on each attempt, because a competing commit may have changed the placements
        // the conflict checks depend on.
        const Value target = apply_batch(current, batch.patches, profiled);

        const bool inventory_stored = preflight->has_domain(GameplayDomain::INVENTORY);
        const Value inventory_raw = inventory_stored ? preflight->domain(GameplayDomain::INVENTORY) : Value();
        std::optional<Value> target_inventory;
        if (legacy_inventory) {
            try {
                // A stored inventory takes precedence; the legacy one is the starting point when
                // none is stored.
                const Value current_inventory =
                    state::normalize_inventory_domain(inventory_stored ? inventory_raw : *legacy_inventory);
                Value next = state::inventory_domain_with_world_item_slots(current_inventory, batch.patches);
                // An unchanged inventory stays out of the plan, so it adds no audit fact and is
                // not expected among the changed domains.
                if (!state::json_values_equal(next, current_inventory)) target_inventory = std::move(next);
            } catch (const state::InvalidValueError&) {
                storage("world-item placement storage is unavailable");
            }
        }

        std::vector<state::GameplayAuditFact> facts{batch.fact};
        if (target_inventory) {
            facts.push_back(state::inventory_mapping_audit_fact(
                static_cast<std::int64_t>(target_inventory->at("mapping").as_array().size()),
                static_cast<std::int64_t>(target_inventory->at("clonedItems").as_array().size())));
        }
        // The planner sees the snapshot under the repository's lock. Every
        // commit moves the revision on, so the preflight's revision with the
        // same domains present means the domains the target was computed
        // from; comparing a large domain again would only cost time.
        const std::int64_t planned_revision = preflight->revision();
        // Captures this attempt's locals by reference, so it must not be called after the attempt
        // ends.
        const state::GameplayPlanner planner = [&](const state::GameplaySnapshot& snapshot) {
            if (snapshot.revision() != planned_revision || snapshot.has_domain(GameplayDomain::WORLD_ITEMS) != stored) {
                storage("world-item placement snapshot changed");
            }
            if (legacy_inventory && snapshot.has_domain(GameplayDomain::INVENTORY) != inventory_stored) {
                storage("inventory mapping snapshot changed");
            }
            state::GameplayDomainMap changes;
            changes.emplace(GameplayDomain::WORLD_ITEMS, target);
            if (target_inventory) changes.emplace(GameplayDomain::INVENTORY, *target_inventory);
            return state::GameplayPlan(changes, batch.outcome, facts);
        };

        std::optional<state::GameplayCommit> result;
        try {
            result.emplace(repository_->execute(account_id, state::GameplayCommand(preflight->revision()), planner));
        } catch (const state::GameplayRevisionConflictError&) {
            // Another commit came first; the next attempt starts from a new snapshot.
            continue;
        } catch (const state::GameplayStorageUnavailableError&) {
            continue;
        } catch (const state::GameplayCommitAmbiguousError&) {
            // The commit may or may not have landed, so the state is read back. Finding the target
            // there counts as success; otherwise the batch is tried again.
            std::optional<state::GameplaySnapshot> fresh;
            try {
                fresh.emplace(repository_->snapshot(account_id));
            } catch (...) {
                storage("world-item placement storage is unavailable");
            }
            if (!fresh->has_domain(GameplayDomain::WORLD_ITEMS)) continue;
            Value stored_now;
            try {
                stored_now = state::normalize_world_items_domain(fresh->domain(GameplayDomain::WORLD_ITEMS));
            } catch (const state::InvalidValueError&) {
                storage("world-item placement storage is unavailable");
            }
            // If an inventory change was planned it must be there too, since matching world items
            // alone would not show that the whole plan landed.
            const bool inventory_done = !target_inventory || (fresh->has_domain(GameplayDomain::INVENTORY) &&
                                                              state::json_values_equal(fresh->domain(GameplayDomain::INVENTORY),
                                                                                       *target_inventory));
            if (state::json_values_equal(stored_now, target) && inventory_done) return;
            continue;
        } catch (...) {
            storage("world-item placement storage is unavailable");
        }

        // Vector comparison depends on order, so the inventory has to be listed before the world
        // items.
        std::vector<GameplayDomain> expected;
        if (target_inventory) expected.push_back(GameplayDomain::INVENTORY);
        expected.push_back(GameplayDomain::WORLD_ITEMS);
        // Checks that the repository did what was planned: a new commit, exactly one revision on
        // (41 must become 42), with the expected domains and the same counts.
        if (result->replayed() || result->revision() != preflight->revision() + 1 || result->changed_domains() != expected ||
            !state::json_values_equal(result->outcome_snapshot(), batch.outcome)) {
            storage("world-item placement commit result is invalid");
        }
        return;
    }
    // Reached when every attempt ended in a retry, whatever mix of causes there was.
    storage("world-item placement storage retry limit was reached");
}

}  // namespace brackmoor::server::store
