// The inventory move as a pure set-to-value command over any gameplay
// unit-of-work repository: the validated mapping of item instances to slots
// replaces the account's INVENTORY domain in full. The document's inventory
// stays the read baseline until the first replacement is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::state {

inline constexpr std::string_view INVENTORY_MAPPING_AUDIT_ACTION = "inventory.mapping.replace";
inline constexpr int INVENTORY_MAPPING_MAX_ATTEMPTS = 8;

class InventoryMappingUnitOfWorkError {
public:
    virtual ~InventoryMappingUnitOfWorkError() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {
template <class Std>
class InventoryMappingErrorOver : public Std, public InventoryMappingUnitOfWorkError {
public:
    explicit InventoryMappingErrorOver(const char* sentence) : Std(sentence) {}
    const char* what() const noexcept override { return Std::what(); }
};
}  // namespace detail

// A replacement, a stored domain or an audit fact breaks the exact schema.
class InventoryMappingValidationError : public detail::InventoryMappingErrorOver<InvalidValueError> {
public:
    using InventoryMappingErrorOver::InventoryMappingErrorOver;
};

// The replacement could not be committed or reconciled.
class InventoryMappingStorageError : public detail::InventoryMappingErrorOver<std::runtime_error> {
public:
    using InventoryMappingErrorOver::InventoryMappingErrorOver;
};

// Counts only: no GUIDs, slots, account ids or request material.
GameplayAuditFact inventory_mapping_audit_fact(std::int64_t mapping_count, std::int64_t cloned_item_count);
void validate_inventory_mapping_audit_fact(const GameplayAuditFact& fact);

class InventoryMappingUnitOfWork {
public:
    // std::invalid_argument for a missing repository.
    explicit InventoryMappingUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository> repository,
                                        int max_attempts = INVENTORY_MAPPING_MAX_ATTEMPTS);
    // The retry bound is a count, never a flag.
    InventoryMappingUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository>, bool) = delete;

    // The committed INVENTORY domain (stored true), or the validated
    // document inventory (stored false).
    std::pair<json::Value, bool> project(std::string_view account_id, const json::Value& legacy_inventory) const;
    // Commits the full replacement or throws.
    void replace_mapping(std::string_view account_id, const json::Value& mapping, const json::Value& cloned_items) const;

private:
    std::shared_ptr<GameplayUnitOfWorkRepository> repository_;
    int max_attempts_;
};

}  // namespace brackmoor::server::state
