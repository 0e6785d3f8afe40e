// Heartbeat world-item patches committed as absolute setters through any
// gameplay unit-of-work repository, with bounded compare-and-swap retries
// and a postcondition check after an ambiguous commit. Every accepted field
// is an absolute value, so re-planning and re-applying are safe without an
// operation identity. The repository's world-item domain is authoritative
// from its first commit; until then the document's domain is the baseline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::store {

inline constexpr std::string_view WORLD_ITEM_PLACEMENT_AUDIT_ACTION = "world_items.absolute_placement.set";
inline constexpr std::string_view WORLD_ITEM_PROFILED_PLACEMENT_AUDIT_ACTION = "world_items.profiled_placement.set";
inline constexpr int WORLD_ITEM_PLACEMENT_MAX_ATTEMPTS = 8;

class WorldItemPlacementUnitOfWorkError {
public:
    virtual ~WorldItemPlacementUnitOfWorkError() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {
template <class Std>
class WorldItemPlacementErrorOver : public Std, public WorldItemPlacementUnitOfWorkError {
public:
    explicit WorldItemPlacementErrorOver(const char* sentence) : Std(sentence) {}
    const char* what() const noexcept override { return Std::what(); }
};
}  // namespace detail

// An invalid batch, audit fact or world-item domain.
class WorldItemPlacementValidationError : public detail::WorldItemPlacementErrorOver<state::InvalidValueError> {
public:
    using WorldItemPlacementErrorOver::WorldItemPlacementErrorOver;
};

// The batch conflicts with the stored placement.
class WorldItemPlacementConflictError : public WorldItemPlacementValidationError {
public:
    using WorldItemPlacementValidationError::WorldItemPlacementValidationError;
};

// Storage unavailable, an invalid commit result, or the retry limit.
class WorldItemPlacementStorageError : public detail::WorldItemPlacementErrorOver<std::runtime_error> {
public:
    using WorldItemPlacementErrorOver::WorldItemPlacementErrorOver;
};

// Counts only: never GUIDs, vectors or values.
state::GameplayAuditFact world_item_placement_audit_fact(std::int64_t slot_set_count, std::int64_t orientation_only_count);
state::GameplayAuditFact world_item_profiled_placement_audit_fact(std::int64_t slot_set_count,
                                                                  std::int64_t orientation_only_count,
                                                                  std::int64_t profiled_metadata_count);
void validate_world_item_placement_audit_fact(const state::GameplayAuditFact& fact);
void validate_world_item_profiled_placement_audit_fact(const state::GameplayAuditFact& fact);

namespace detail {
struct WorldItemPlacementBatch;
}

class WorldItemPlacementUnitOfWork {
public:
    // std::invalid_argument for a missing repository or a bound outside 1..8.
    explicit WorldItemPlacementUnitOfWork(std::shared_ptr<state::GameplayUnitOfWorkRepository> repository,
                                          int max_attempts = WORLD_ITEM_PLACEMENT_MAX_ATTEMPTS);
    WorldItemPlacementUnitOfWork(std::shared_ptr<state::GameplayUnitOfWorkRepository>, bool) = delete;

    // The committed domain (true) or the normalised legacy domain (false).
    std::pair<json::Value, bool> project(std::string_view account_id, const json::Value& legacy_world_items) const;
    // With a legacy inventory, a non-empty saved mapping follows the
    // batch's non-world slots.
    void set_absolute_placements(std::string_view account_id, const json::Value& legacy_world_items,
                                 const json::Value& patches,
                                 const std::optional<json::Value>& legacy_inventory = std::nullopt) const;
    void set_profiled_placements(std::string_view account_id, const json::Value& legacy_world_items,
                                 const json::Value& patches) const;

private:
    void commit(std::string_view account_id, const json::Value& legacy_world_items,
                const detail::WorldItemPlacementBatch& batch,
                const std::optional<json::Value>& legacy_inventory) const;

    std::shared_ptr<state::GameplayUnitOfWorkRepository> repository_;
    int max_attempts_;
};

}  // namespace brackmoor::server::store
