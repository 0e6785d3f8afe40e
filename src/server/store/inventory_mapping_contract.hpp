// The saved equipment (a full replacement of every instance's slot) joined
// with the connect inventory the service projects for the account: the one
// authority on owned GUIDs, allowed slots and which items fit each other.
// A submitted mapping is normalised against it before it is stored, and a
// stored mapping is projected onto later connect documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::store {

inline constexpr std::size_t INVENTORY_AUTHORITY_MAX_ROWS = 20'000;

// The message, a reason code and counts only: never a GUID or an item id.
class InventoryMappingContractError : public state::InvalidValueError {
public:
    explicit InventoryMappingContractError(const char* message, std::string reason_code = "invalid",
                                           std::optional<std::int64_t> submitted_count = std::nullopt,
                                           std::optional<std::int64_t> authority_count = std::nullopt)
        : state::InvalidValueError(message),
          reason_code_(std::move(reason_code)),
          submitted_count_(submitted_count),
          authority_count_(authority_count) {}

    const std::string& reason_code() const noexcept { return reason_code_; }
    std::optional<std::int64_t> submitted_count() const noexcept { return submitted_count_; }
    std::optional<std::int64_t> authority_count() const noexcept { return authority_count_; }
    // (client type, count) pairs, sorted; these operations leave it empty.
    const std::vector<std::pair<std::int64_t, std::int64_t>>& missing_client_types() const noexcept {
        return missing_client_types_;
    }

private:
    std::string reason_code_;
    std::optional<std::int64_t> submitted_count_;
    std::optional<std::int64_t> authority_count_;
    std::vector<std::pair<std::int64_t, std::int64_t>> missing_client_types_;
};

// A new list of {"item_guid", "slot_id"} objects.
json::Value normalize_inventory_mapping(const json::Value& mapping, const json::Value& connect_payload);
// Changes the slots of `connect_payload`'s inventory rows in place.
void apply_inventory_mapping_to_connect(const json::Value& mapping, json::Value& connect_payload);

}  // namespace brackmoor::server::store
