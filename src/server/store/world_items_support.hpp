// Helpers the world-item sources share: checks of numbers, vectors and
// text, and the effective values of one overlay record.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::store::world_items_detail {

[[noreturn]] void fail(const char* message);
bool is_int(const json::Value* value) noexcept;
bool int_in(const json::Value* value, std::int64_t low, std::int64_t high) noexcept;
std::int64_t int32_of(const json::Value* value, const char* message);
// "<label> is invalid" / "<label> is too long".
std::string text_of(const json::Value* value, std::size_t max_bytes, const std::string& label);
// Exact keys x, y, z of signed 32-bit integers; a direction also obeys the
// length rule. None otherwise.
std::optional<WorldVector> vector_of(const json::Value* value, bool direction);
// "item position is invalid" / "item direction is invalid".
WorldVector vector_or_fail(const json::Value* value, bool direction);
bool is_reserve_id(const json::Value* value) noexcept;
bool is_printable_overlay_text(const std::string& text) noexcept;
std::set<std::string> key_set(const json::Object& object);

// The record's value, else the captured one. The record must be validated.
struct EffectiveRecord {
    std::int64_t slot;
    std::optional<WorldVector> position;
    std::optional<WorldVector> direction;
    std::optional<std::int64_t> reserve;
};
EffectiveRecord effective(const json::Object& record, const OwnedItem& item);

// A copy of `captured` with every key of the record's metadata set.
json::Value merged_metadata(const json::Value& captured, const json::Object* record_metadata);

// Every record owned and valid for its item, before anything changes.
void validate_all(const std::vector<detail::OverlayRecord>& records, const WorldItemCatalog& catalog);

}  // namespace brackmoor::server::store::world_items_detail
