// What the lodge engine documents tell about slots: each (engine, animal
// slot) pair's mount type, whether that type is a full-body mount and can
// rotate, and each engine's weapon slots and rack unlock rule. Built once
// from the captured engine documents; lodge writes never consult it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::community {

class LodgeEngineCatalogError : public std::invalid_argument {
public:
    explicit LodgeEngineCatalogError(const char* message) : std::invalid_argument(message) {}
};

struct MountType {
    std::int64_t type_id = 0;
    bool can_rotate = false;
    bool is_full_body = false;
    bool is_full_body_captured = false;
    bool operator==(const MountType&) const = default;
};

struct FullBodyValue {
    bool is_full_body = false;
    bool captured = false;
    bool operator==(const FullBodyValue&) const = default;
};

inline constexpr std::array<std::int64_t, 10> CATALOGUE_MOUNT_TYPE_IDS = {2, 3, 4, 6, 7, 8, 9, 10, 11, 12};
inline constexpr std::int64_t MAX_LODGE_ENGINE_ID = 2147483647;
inline constexpr std::size_t MAX_WEAPON_UNLOCK_DEFINE_CHARACTERS = 128;

// The fixed full-body value of a mount type, or none outside the table
// (including any value that is not an integer).
std::optional<FullBodyValue> mount_type_is_full_body(const json::Value& type_id);
std::optional<FullBodyValue> mount_type_is_full_body(std::int64_t type_id);

class LodgeSlotCatalog {
public:
    using SlotKey = std::pair<std::int64_t, std::int64_t>;  // (engine id, animal slot id)

    // Every mount type must be keyed by its own id and lie in the table.
    LodgeSlotCatalog(std::map<std::int64_t, MountType> mount_types, std::map<SlotKey, std::int64_t> slot_types,
                     std::map<std::int64_t, std::set<std::int64_t>> weapon_slots = {},
                     std::map<std::int64_t, std::optional<std::string>> weapon_unlock_defines = {});

    // Templates are read in the given order. LodgeEngineCatalogError on any
    // inconsistency.
    static LodgeSlotCatalog from_payloads(const json::Value& mount_types,
                                          const std::vector<std::pair<std::int64_t, json::Value>>& room_templates);

    // None when either id is not an integer, the slot is not declared or its
    // type is outside the catalogue.
    std::optional<MountType> mount(const json::Value& engine_id, const json::Value& slot_id) const;
    // Wall and cabinet weapon slots; empty for an unknown engine.
    std::set<std::int64_t> weapon_slot_ids(std::int64_t engine_id) const;
    bool has_weapon_unlock_rule(std::int64_t engine_id) const;
    // None for a rack declared free or an engine without a rule.
    std::optional<std::string> weapon_slots_item_define(std::int64_t engine_id) const;
    // Engines with at least one animal slot.
    std::set<std::int64_t> engine_ids() const;
    std::set<std::int64_t> mount_type_ids() const;

private:
    std::map<std::int64_t, MountType> mount_types_;
    std::map<SlotKey, std::int64_t> slot_types_;
    std::map<std::int64_t, std::set<std::int64_t>> weapon_slots_;
    std::map<std::int64_t, std::optional<std::string>> weapon_unlock_defines_;
};

}  // namespace brackmoor::server::community
