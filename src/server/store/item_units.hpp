// Counted items: one account's instances with the unit counts its connect
// document shows, and an advisory simulation of one heartbeat's unit events
// (event 6 uses units, event 33 moves them). Delivery is at-least-once and
// carries no event identity, so nothing durable is derived from a plan; the
// lenient planner only names what it could not model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::store {

class ItemUnitContractError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t ITEM_USE_EVENT = 6;
inline constexpr std::int64_t ITEM_MOVE_USES_EVENT = 33;
inline constexpr std::size_t ITEM_UNIT_MAX_ITEMS = 20'000;
inline constexpr std::size_t ITEM_UNIT_MAX_EVENTS = 1024;
inline constexpr std::int64_t ITEM_UNIT_MAX = 2'147'483'647;
inline constexpr std::size_t ITEM_UNIT_MAX_REASONS = 8;
inline constexpr std::string_view UNKNOWN_SKIP_REASON = "unmodelled";

// Contract message -> reason slug.
extern const std::map<std::string_view, std::string_view> ITEM_UNIT_SKIP_REASONS;

struct CountedItem {
    std::int64_t guid = 0;
    std::optional<std::int64_t> captured_units;
    std::optional<std::int64_t> item_id;
    bool counted() const noexcept { return captured_units.has_value(); }
};

struct UnitMutation {
    std::int64_t event = 0;
    std::int64_t guid = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
    bool removed_locally = false;
    bool operator==(const UnitMutation&) const = default;
};

struct UnitPlan {
    std::vector<UnitMutation> mutations;
    std::map<std::int64_t, std::int64_t> final_units;
    std::set<std::int64_t> zero_sources;
};

// GUID -> units replacing the captured counts; JSON integers as keys would
// be text, so overrides come as (guid, units) values to check.
using UnitOverrides = std::vector<std::pair<json::Value, json::Value>>;

class ItemUnitCatalog {
public:
    explicit ItemUnitCatalog(std::vector<CountedItem> items);
    static ItemUnitCatalog from_connect(const json::Value& payload);

    const CountedItem& item(std::int64_t guid) const;
    const CountedItem* find(std::int64_t guid) const noexcept;
    // Ascending GUID.
    std::vector<CountedItem> items() const;
    ItemUnitCatalog with_items(const std::vector<CountedItem>& additions) const;
    std::map<std::int64_t, std::int64_t> effective_units(const std::optional<UnitOverrides>& overrides = std::nullopt) const;

private:
    std::map<std::int64_t, CountedItem> items_;
};

// Fails on the first event it cannot model.
UnitPlan plan_unit_events(const json::Value& events, const ItemUnitCatalog* catalog,
                          const std::optional<UnitOverrides>& overrides = std::nullopt);
// The plan of the events it could model and the slugs of the others.
std::pair<UnitPlan, std::vector<std::string>> plan_unit_events_lenient(
    const json::Value& events, const ItemUnitCatalog* catalog, const std::optional<UnitOverrides>& overrides = std::nullopt);
std::string_view item_unit_skip_reason(const ItemUnitContractError& error);

}  // namespace brackmoor::server::store
