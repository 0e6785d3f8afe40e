/*
 * Reads and replaces an account's inventory domain through a gameplay unit-of-work repository.
 * Reading prefers the stored domain and otherwise projects the legacy inventory it is given.
 * Replacing normalises the new value once, then repeats a cycle of snapshot, execute and commit
 * check until one attempt succeeds or the attempts run out. Stale revisions and unavailable
 * storage lead to another attempt, an ambiguous commit is settled by reading back, and other
 * repository failures become InventoryMappingStorageError.
 */
#include "server/state/unit_of_work/inventory_mapping.hpp"

#include <optional>
#include <string>

#include "server/state/inventory_domain.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

constexpr std::int64_t MAX_MAPPING_COUNT = 20000;
// Zero is the only count accepted, so a target that holds cloned items fails validation before
// storage is touched.
constexpr std::int64_t MAX_CLONED_ITEM_COUNT = 0;

[[noreturn]] void storage(const char* sentence) { throw InventoryMappingStorageError(sentence); }

Value stored_domain(const Value& value) {
    try {
        return normalize_inventory_domain(value);
    } catch (const InvalidValueError&) {
        throw InventoryMappingValidationError("inventory mapping domain is invalid");
    }
}

// Expects a normalised domain, as both arrays must be present. Three mapping entries and no cloned
// items give counts of 3 and 0.
Value counts_of(const Value& target) {
    return Value(Object{{"mapping_count", Value(static_cast<std::int64_t>(target.at("mapping").as_array().size()))},
                        {"cloned_item_count", Value(static_cast<std::int64_t>(target.at("clonedItems").as_array().size()))}});
}

// The same revision, the same presence of INVENTORY and an equal value.
bool same_inventory(const GameplaySnapshot& a, const GameplaySnapshot& b) {
    // Presence is compared on its own because an absent domain and a stored null both read as
    // null.
    if (a.revision() != b.revision() || a.has_domain(GameplayDomain::INVENTORY) != b.has_domain(GameplayDomain::INVENTORY)) {
        return false;
    }
    return !a.has_domain(GameplayDomain::INVENTORY) ||
           json_values_equal(a.domain(GameplayDomain::INVENTORY), b.domain(GameplayDomain::INVENTORY));
}

}  // namespace

GameplayAuditFact inventory_mapping_audit_fact(std::int64_t mapping_count, std::int64_t cloned_item_count) {
    if (mapping_count < 0 || mapping_count > MAX_MAPPING_COUNT || cloned_item_count < 0 ||
        cloned_item_count > MAX_CLONED_ITEM_COUNT) {
        throw InventoryMappingValidationError("inventory mapping audit fact is invalid");
    }
    GameplayAuditFact fact(
        std::string(INVENTORY_MAPPING_AUDIT_ACTION),
        Value(Object{{"mapping_count", Value(mapping_count)}, {"cloned_item_count", Value(cloned_item_count)}}));
    validate_inventory_mapping_audit_fact(fact);
    return fact;
}

void validate_inventory_mapping_audit_fact(const GameplayAuditFact& fact) {
    const Value& data = fact.data_view();
    // A missing member arrives as a null pointer and counts as out of range. Together with the
    // size check of two, this leaves no room for extra or misspelt members.
    const auto in = [](const Value* v, std::int64_t high) {
        return v != nullptr && v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= high;
    };
    if (fact.action() != INVENTORY_MAPPING_AUDIT_ACTION || data.as_object().size() != 2 ||
        !in(data.find("mapping_count"), MAX_MAPPING_COUNT) || !in(data.find("cloned_item_count"), MAX_CLONED_ITEM_COUNT)) {
        throw InventoryMappingValidationError("inventory mapping audit fact is invalid");
    }
}

InventoryMappingUnitOfWork::InventoryMappingUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository> repository, int max_attempts)
    : repository_(std::move(repository)), max_attempts_(max_attempts) {
    if (!repository_) throw std::invalid_argument("gameplay unit-of-work repository is invalid");
    // The bound counts the first try as well, so 1 means no retry.
    if (max_attempts_ < 1 || max_attempts_ > INVENTORY_MAPPING_MAX_ATTEMPTS) {
        throw InventoryMappingValidationError("inventory mapping retry bound is invalid");
    }
}

// The flag is true for the stored domain and false for the legacy one. The legacy value is used
// only when the snapshot succeeds and lacks the domain; a failed read or an invalid stored value
// throws instead of falling back to it.
std::pair<Value, bool> InventoryMappingUnitOfWork::project(std::string_view account_id, const Value& legacy_inventory) const {
    std::optional<GameplaySnapshot> snapshot;
    try {
        snapshot.emplace(repository_->snapshot(account_id));
    } catch (...) {
        storage("inventory mapping storage is unavailable");
    }
    if (snapshot->has_domain(GameplayDomain::INVENTORY))
        return {stored_domain(snapshot->domain(GameplayDomain::INVENTORY)), true};
    return {stored_domain(legacy_inventory), false};
}

void InventoryMappingUnitOfWork::replace_mapping(std::string_view account_id, const Value& mapping,
                                                 const Value& cloned_items) const {
    Value target;
    try {
        target = inventory_domain_from_replacement(mapping, cloned_items);
    } catch (const InvalidValueError&) {
        throw InventoryMappingValidationError("inventory mapping replacement is invalid");
    }
    // Computed once, outside the loop, so each attempt publishes the same value, outcome and audit
    // fact.
    const Value outcome = counts_of(target);
    const GameplayAuditFact fact =
        inventory_mapping_audit_fact(outcome.at("mapping_count").as_int64(), outcome.at("cloned_item_count").as_int64());

    for (int attempt = 0; attempt < max_attempts_; ++attempt) {
        std::optional<GameplaySnapshot> preflight;
        try {
            preflight.emplace(repository_->snapshot(account_id));
        } catch (const GameplayStorageUnavailableError&) {
            continue;
        } catch (...) {
            storage("inventory mapping storage is unavailable");
        }
        // Carries no operation identity, so the ledger cannot recognise a repeat. Repeating is
        // still harmless: the target replaces the whole domain and does not depend on what was
        // there, including what another writer published in between.
        const GameplayCommand command(preflight->revision());
        // Captures locals of this attempt by reference, so the repository must not keep the
        // planner after execute returns.
        const GameplayPlanner planner = [&](const GameplaySnapshot& snapshot) {
            // The plan is made only for the inventory seen in the preflight; a matching revision
            // alone is not taken as proof.
            if (!same_inventory(snapshot, *preflight)) storage("inventory mapping planner snapshot changed");
            // Called for its exception, with the result dropped: an invalid stored domain stops
            // the plan and is not overwritten.
            if (snapshot.has_domain(GameplayDomain::INVENTORY)) stored_domain(snapshot.domain(GameplayDomain::INVENTORY));
            GameplayDomainMap changes;
            changes.emplace(GameplayDomain::INVENTORY, target);
            return GameplayPlan(changes, outcome, {fact});
        };

        std::optional<GameplayCommit> commit;
        try {
            commit.emplace(repository_->execute(account_id, command, planner));
        } catch (const GameplayRevisionConflictError&) {
            continue;
        } catch (const GameplayStorageUnavailableError&) {
            continue;
        } catch (const GameplayCommitAmbiguousError&) {
            // Published or not: only a fresh snapshot holding the exact
            // target shows that the replacement is in force.
            std::optional<GameplaySnapshot> fresh;
            try {
                fresh.emplace(repository_->snapshot(account_id));
            } catch (...) {
                storage("inventory mapping storage is unavailable");
            }
            // No inventory means the replacement is not in force, so the next attempt starts from
            // a new snapshot.
            if (!fresh->has_domain(GameplayDomain::INVENTORY)) continue;
            Value stored;
            try {
                stored = normalize_inventory_domain(fresh->domain(GameplayDomain::INVENTORY));
            } catch (const InvalidValueError&) {
                storage("inventory mapping storage is unavailable");
            }
            // Only the value counts, not the revision: an equal inventory is a success whoever
            // wrote it, and a different one leads to another attempt.
            if (json_values_equal(stored, target)) return;
            continue;
        } catch (...) {
            storage("inventory mapping storage is unavailable");
        }

        // From a preflight at revision 7 the commit must report revision 8, not replayed, with
        // INVENTORY as the only changed domain and the same counts.
        if (!detail::is_expected_commit(*commit, preflight->revision(), GameplayDomain::INVENTORY, outcome)) {
            storage("inventory mapping commit result is invalid");
        }
        return;
    }
    // Reached only when the last attempt also ended in one of the continue branches.
    storage("inventory mapping storage retry limit was reached");
}

}  // namespace brackmoor::server::state
