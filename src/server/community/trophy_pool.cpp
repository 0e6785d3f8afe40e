/*
 * Joins an account's trophy data into one list by kill id. rows_by_kill_id turns each domain into
 * a map and placement_index does the same for the lodge slots; trophy_details_index then matches
 * the maps and has trophy_details_block build one block per kill, to which project_trophy_pool
 * adds the id and placement. Data that is merely incomplete drops that kill, while a malformed row
 * throws TrophyPoolError and ends the whole call. The functions share no state beyond constant
 * tables.
 */
#include "server/community/trophy_pool.hpp"

#include <array>
#include <utility>

#include "server/state/trophy_lodge_domain.hpp"

namespace brackmoor::server::community {

namespace {

using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw TrophyPoolError(message); }

// A key that is present with a null value passes; only an absent key or a row that is not an
// object is refused. Type checks are left to the caller.
const Value& member(const Value& row, std::string_view key) {
    const Value* v = row.is_object() ? row.find(key) : nullptr;
    if (v == nullptr) refuse("trophy pool input is invalid");
    return *v;
}

// Block key -> trophy detail key, for the keys the trophy detail supplies.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> DETAIL_SOURCES{{
    {"antlers_score_percentage", "antlersScorePercentage"},
    {"antlers_seed", "antlersSeed"},
    {"base_texture", "baseTexture"},
    {"fur_texture", "furTexture"},
    {"gender", "gender"},
    {"holed", "holed"},
    {"reserve_id", "reserveId"},
    {"scale", "scale"},
    {"species", "species"},
    {"texture_id", "textureId"},
    {"weight", "weight"},
}};

}  // namespace

// Rows are copied whole, and a later row with the same kill id replaces the earlier one. Empty
// records give an empty map, not an error.
RowsByKillId rows_by_kill_id(const Value& domain) {
    const Value* records = domain.is_object() ? domain.find("records") : nullptr;
    if (records == nullptr || !records->is_array()) refuse("trophy pool domain is invalid");
    RowsByKillId out;
    for (const Value& row : records->as_array()) {
        const Value& kill = member(row, "killId");
        if (!kill.is_int64()) refuse("trophy pool input is invalid");
        out.insert_or_assign(kill.as_int64(), row);
    }
    return out;
}

Value trophy_details_block(const Value& trophy_detail, const Value& score, const Value& score_type, bool is_skull,
                           const std::string& timestamp, const std::string& species_define) {
    if (!score_type.is_null() && !score_type.is_string()) refuse("trophy pool input is invalid");
    Object block;
    block.reserve(state::TROPHY_DETAIL_KEYS.size());
    // The shared key list decides which keys are filled and in what order. A key matched by
    // neither a branch nor DETAIL_SOURCES is left out without an error, so a key added to that
    // list needs a source here too.
    for (std::string_view key : state::TROPHY_DETAIL_KEYS) {
        if (key == "is_skull") {
            block.insert_or_assign(key, is_skull);
        } else if (key == "score") {
            block.insert_or_assign(key, score);
        } else if (key == "score_type") {
            block.insert_or_assign(key, score_type.is_null() ? Value("") : score_type);
        } else if (key == "species_define") {
            block.insert_or_assign(key, species_define);
        } else if (key == "timestamp") {
            block.insert_or_assign(key, timestamp);
        } else {
            for (const auto& [block_key, source] : DETAIL_SOURCES) {
                if (block_key == key) block.insert_or_assign(key, member(trophy_detail, source));
            }
        }
    }
    return Value(std::move(block));
}

std::map<std::int64_t, Value> trophy_details_index(const RowsByKillId& trophy_details,
                                                   const RowsByKillId& harvest_scores, const RowsByKillId& taxidermy,
                                                   const SpeciesDefines& species_defines) {
    std::map<std::int64_t, Value> out;
    for (const auto& [kill_id, taxidermy_row] : taxidermy) {
        const auto detail = trophy_details.find(kill_id);
        const auto score = harvest_scores.find(kill_id);
        // This skip comes before the field checks, so a kill lacking a detail or a score cannot
        // make the join throw, whatever its other rows hold.
        if (detail == trophy_details.end() || score == harvest_scores.end()) continue;
        const Value& species = member(detail->second, "species");
        // A species that is not an integer is treated like one without a define: the kill is
        // skipped, not refused.
        const auto define = species.is_int64() ? species_defines.find(species.as_int64()) : species_defines.end();
        if (define == species_defines.end()) continue;
        // Rows migrated from the first taxidermy schema have no time; none is made up.
        const Value& timestamp = member(taxidermy_row, "timestamp");
        if (!timestamp.is_string()) continue;
        // An absent isSkull reads as false, but a null one is refused.
        const Value* skull = taxidermy_row.find("isSkull");
        if (skull != nullptr && !skull->is_bool()) refuse("trophy pool input is invalid");
        out.emplace(kill_id, trophy_details_block(detail->second, member(score->second, "rawScore"),
                                                  member(score->second, "scoreType"),
                                                  skull != nullptr && skull->as_bool(), timestamp.as_string(),
                                                  define->second));
    }
    return out;
}

Array project_trophy_pool(const RowsByKillId& trophy_details, const RowsByKillId& harvest_scores,
                          const RowsByKillId& taxidermy, const SpeciesDefines& species_defines,
                          const PlacementIndex& placements) {
    Array pool;
    // The index is a temporary that lives until the loop ends, and the binding is not const, so
    // each block can be moved out instead of copied.
    for (auto& [kill_id, block] : trophy_details_index(trophy_details, harvest_scores, taxidermy, species_defines)) {
        Object element = std::move(block.as_object());
        element.insert_or_assign("id", kill_id);
        element.insert_or_assign("hidden", false);
        if (const auto placed = placements.find(kill_id); placed != placements.end()) {
            for (const auto& [key, value] : placed->second.as_object()) element.insert_or_assign(key, value);
        }
        pool.emplace_back(std::move(element));
    }
    return pool;
}

PlacementIndex placement_index(const Value& lodges) {
    PlacementIndex out;
    if (lodges.is_null()) return out;
    if (!lodges.is_array()) refuse("trophy pool lodges are invalid");
    for (const Value& lodge : lodges.as_array()) {
        if (!lodge.is_object()) refuse("trophy pool lodges are invalid");
        const Value* slots = lodge.find("animal_slots");
        // A lodge without slots is passed over before its id is read, so the id is required only
        // once there is a slot to place.
        if (slots == nullptr || slots->is_null()) continue;
        if (!slots->is_array()) refuse("trophy pool lodges are invalid");
        for (const Value& slot : slots->as_array()) {
            const Value& trophy = member(slot, "trophy_id");
            if (!trophy.is_int64()) refuse("trophy pool lodges are invalid");
            Object placement;
            placement.insert_or_assign("lodge_id", member(lodge, "id"));
            placement.insert_or_assign("slot_id", member(slot, "slot_id"));
            if (const Value* pose = slot.find("pose_id")) placement.insert_or_assign("pose_id", *pose);
            // The placement is replaced whole, not merged. If trophy 7 hangs in lodge 1, slot 2
            // with pose 3 and is met again in lodge 4, slot 5 without a pose, the result is lodge
            // 4, slot 5 and no pose_id.
            out.insert_or_assign(trophy.as_int64(), Value(std::move(placement)));
        }
    }
    return out;
}

}  // namespace brackmoor::server::community
