// The persisted world-item overlay projected onto per-request copies of the
// connect and Me/me documents. Every record is validated before the copy
// changes, so a refused overlay leaves the copy as it was given.
#include <unordered_map>
#include <unordered_set>

#include "server/store/world_items.hpp"
#include "server/store/world_items_support.hpp"

namespace brackmoor::server::store {

using json::Array;
using json::Object;
using json::Value;

namespace wi = world_items_detail;

// Two passes over the overlay records: the first resolves each record to its catalogue item and
// its inventory row and runs the checks, the second writes. Keep new checks in the first pass,
// since a throw from the second could leave some rows changed and others not.
void apply_world_items_to_connect(Value& payload, const Value& persisted, const WorldItemCatalog& catalog) {
    const std::vector<detail::OverlayRecord> records = detail::persisted_items(persisted);
    Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array()) wi::fail("connect inventory is unavailable");
    // The pointers lead into the payload's own rows. They stay valid because the items array is
    // not resized here; the second pass edits members inside a row.
    std::unordered_map<std::int64_t, Object*> by_guid;
    for (Value& row : items->as_array()) {
        if (!row.is_object()) wi::fail("connect inventory item is invalid");
        const Value* guid = row.find("guid");
        // A row without a guid is passed on as a null value, which parse_guid refuses like
        // malformed text.
        if (!by_guid.emplace(parse_guid(guid == nullptr ? Value() : *guid), &row.as_object()).second) {
            wi::fail("connect inventory contains duplicate GUIDs");
        }
    }
    std::vector<Object*> targets;
    targets.reserve(records.size());
    for (const detail::OverlayRecord& r : records) {
        const OwnedItem& item = catalog.item(r.guid);
        detail::validate_overlay_record(*r.record, item, catalog.placeable_catalogue().get(),
                                        catalog.is_purchased_broadcast_feeder(r.guid));
        const auto found = by_guid.find(r.guid);
        if (found == by_guid.end()) wi::fail("persisted item is absent from connect");
        // The merge in the second pass reads the row's metadata and writes into a copy of it as an
        // object, so the row must already hold one.
        if (r.record->contains("metadata")) {
            const Value* metadata = found->second->find("metadata");
            if (metadata == nullptr || !metadata->is_object()) wi::fail("connect item metadata is invalid");
        }
        targets.push_back(found->second);
    }
    // The first pass pushed one target per record in the same order, so index i names a record and
    // its row.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Object& record = *records[i].record;
        Object& row = *targets[i];
        const wi::EffectiveRecord e = wi::effective(record, catalog.item(records[i].guid));
        if (const Value* slot = record.find("slot")) row.insert_or_assign("slot", *slot);
        // The effective slot decides, not the record's own field. A metadata-only record for an
        // item captured in the world slot lands here and leaves the row's position and direction
        // as they were.
        if (e.slot == WORLD_ITEM_SLOT) {
            if (record.contains("position")) {
                row.insert_or_assign("position", record.at("position"));
                row.insert_or_assign("direction", record.at("direction"));
            }
        } else {
            // Outside the world slot both vectors go, even when the record still carries a
            // position.
            row.erase("position");
            row.erase("direction");
        }
        if (const Value* metadata = record.find("metadata")) {
            row.insert_or_assign("metadata", wi::merged_metadata(row.at("metadata"), &metadata->as_object()));
        }
    }
}

namespace {

Value position_value(const WorldVector& position) {
    // Thousandths of the unit become a floating number (1234 -> 1.234).
    return Value(Object{{"x", static_cast<double>(position.x) / 1000.0},
                        {"y", static_cast<double>(position.y) / 1000.0},
                        {"z", static_cast<double>(position.z) / 1000.0}});
}

}  // namespace

// Builds a new worlditems array and assigns it last, so a failure on the way leaves the payload as
// it was. Captured rows keep their order, a placed item with a record gets a rebuilt row in its
// old place, an item moved out of the world slot loses its row, and newly placed items follow at
// the end in record order.
void apply_world_items_to_me(Value& payload, const Value& persisted, const WorldItemCatalog& catalog) {
    const std::vector<detail::OverlayRecord> records = detail::persisted_items(persisted);
    Value* rows = payload.is_object() ? payload.find("worlditems") : nullptr;
    if (rows == nullptr || !rows->is_array()) wi::fail("Me/me worlditems are unavailable");
    std::unordered_map<std::int64_t, std::size_t> by_id;
    const Array& captured = rows->as_array();
    for (std::size_t i = 0; i < captured.size(); ++i) {
        if (!captured[i].is_object()) wi::fail("Me/me world item is invalid");
        // IDs are integers here, while the connect inventory writes the same number as text.
        const Value* id = captured[i].find("id");
        if (!wi::int_in(id, 1, WORLD_ITEM_GUID_MAX)) wi::fail("world item ID is invalid");
        if (!by_id.emplace(id->as_int64(), i).second) wi::fail("Me/me contains duplicate world items");
    }
    wi::validate_all(records, catalog);

    // Slots of the new order: a captured row by index, or a built row.
    std::vector<std::optional<Value>> replaced(captured.size());
    std::vector<bool> removed(captured.size(), false);
    std::vector<Value> appended;
    std::unordered_map<std::int64_t, std::size_t> appended_index;
    for (const detail::OverlayRecord& r : records) {
        const OwnedItem& item = catalog.item(r.guid);
        const wi::EffectiveRecord e = wi::effective(*r.record, item);
        const auto found = by_id.find(r.guid);
        if (e.slot != WORLD_ITEM_SLOT) {
            if (found != by_id.end()) removed[found->second] = true;
            // A null marks the row as withdrawn without shifting the indices held in
            // appended_index; the last loop skips nulls.
            if (const auto a = appended_index.find(r.guid); a != appended_index.end()) appended[a->second] = Value();
            continue;
        }
        if (!e.position || !e.direction) wi::fail("persisted world item has no orientation");
        if (!e.reserve) wi::fail("persisted world item has no reserve");
        const Value* metadata = r.record->find("metadata");
        // The row comes from the catalogue, not from the captured row. The define text fills both
        // define and type, the same equality that from_payloads demands of captured rows.
        Value row(Object{
            {"define", item.define},
            {"description", item.description},
            {"id", item.guid},
            {"item_id", item.item_id},
            {"metadata", wi::merged_metadata(item.captured_metadata, metadata != nullptr ? &metadata->as_object() : nullptr)},
            {"name", item.name},
            {"pos", position_value(*e.position)},
            {"reserve", *e.reserve},
            {"type", item.define},
        });
        if (found != by_id.end()) {
            replaced[found->second] = std::move(row);
            removed[found->second] = false;
        } else {
            appended_index.emplace(r.guid, appended.size());
            appended.push_back(std::move(row));
        }
    }
    Array out;
    out.reserve(captured.size() + appended.size());
    for (std::size_t i = 0; i < captured.size(); ++i) {
        if (removed[i]) continue;
        // An untouched row is copied, not moved, because captured still refers to the array inside
        // the payload.
        out.push_back(replaced[i] ? std::move(*replaced[i]) : captured[i]);
    }
    for (Value& row : appended) {
        if (!row.is_null()) out.push_back(std::move(row));
    }
    *rows = Value(std::move(out));
}

}  // namespace brackmoor::server::store
