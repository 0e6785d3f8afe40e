/*
 * Turns two achievement tables into lookup maps: the species rows compiled in here and the weapon
 * rows read from a pinned file. The species maps are built during static initialisation, and the
 * weapon table's constructor consults them to refuse a shared achievement id. A species id is
 * resolved to a define and then to unlock parameters; an item id is resolved to a symbol and then
 * to parameters. The loader checks hash, JSON and shape in that order and leaves ranges and
 * uniqueness to the constructor.
 */
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"

#include <array>
#include <set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;

// Upper bound for loaded integers whose real range is narrower and is tested later, by the table's
// constructor.
constexpr std::int64_t MAX_INT = 9'223'372'036'854'775'807;

// Columns are define, achievement id, group id and whether the longer ladder applies. Achievement
// ids have gaps and differ from group ids, as in MALLARD with 44 and 16. Change
// SPECIES_ACHIEVEMENT_COUNT together with the list: a row too many does not compile, but a row too
// few compiles and leaves a zeroed row with an empty define.
constexpr std::array<SpeciesAchievementRow, SPECIES_ACHIEVEMENT_COUNT> SPECIES_ROWS = {{
    {"BLACK_BEAR", 1, 1, false},
    {"BLACKTAIL_DEER", 2, 2, false},
    {"COYOTE", 3, 3, false},
    {"ROOSEVELT_ELK", 4, 4, false},
    {"FERAL_HOG", 5, 5, false},
    {"MULE_DEER", 6, 6, false},
    {"MOOSE", 7, 7, false},
    {"PHEASANT", 8, 8, false},
    {"ROE_DEER", 9, 9, false},
    {"TURKEY", 10, 10, false},
    {"WHITETAIL_DEER", 11, 11, false},
    {"WILD_BOAR", 12, 12, false},
    {"RED_DEER", 28, 13, false},
    {"BROWN_BEAR", 33, 14, false},
    {"RED_FOX", 34, 15, false},
    {"MALLARD", 44, 16, true},
    {"CANADA_GOOSE", 47, 17, true},
    {"COTTONTAIL_RABBIT", 52, 18, false},
    {"REINDEER", 58, 19, false},
    {"ALPINE_IBEX", 60, 20, false},
    {"EUROPEAN_RABBIT", 66, 21, false},
    {"RED_KANGAROO", 69, 22, false},
    {"ARCTIC_FOX", 75, 24, false},
    {"SNOWSHOE_HARE", 76, 25, false},
    {"BISON", 77, 26, false},
    {"SITKA_DEER", 78, 27, false},
    {"PINTAIL", 81, 28, true},
    {"GADWALL", 82, 29, true},
    {"AMERICAN_BLACK_DUCK", 83, 30, true},
    {"PTARMIGAN_WILLOW", 106, 31, false},
    {"PTARMIGAN_ROCK", 107, 32, false},
    {"POLAR_BEAR", 108, 33, false},
    {"PTARMIGAN_WHITE_TAILED", 109, 34, false},
    {"GRIZZLY_BEAR", 110, 35, false},
    {"BIGHORN_SHEEP", 111, 36, false},
    {"ROCKY_MOUNTAIN_ELK", 112, 37, false},
    {"WOLF", 113, 38, false},
    {"FERAL_GOAT", 120, 78, false},
    {"DALL_SHEEP", 122, 81, false},
    {"BOBCAT", 130, 87, false},
    {"WATER_BUFFALO", 134, 92, false},
    {"SAMBAR_DEER", 135, 93, false},
    {"RUSA_DEER", 136, 94, false},
    {"BANTENG", 137, 95, false},
    {"MAGPIE_GOOSE", 142, 100, true},
    {"LYNX_EURASIAN", 147, 105, false},
    {"SNOW_GOOSE", 164, 122, true},
    {"PUMA", 168, 123, false},
    {"AXIS_DEER", 175, 132, false},
    {"FALLOW_DEER", 176, 133, false},
    {"WOOD_GROUSE", 178, 135, false},
}};

std::vector<std::int64_t> ladder(std::span<const std::int64_t> values) { return {values.begin(), values.end()}; }

std::pair<UnlockParamsBySymbol, std::map<std::int64_t, std::string>> built_in_species_maps() {
    return detail::species_achievement_maps(SPECIES_ROWS);
}

// Must stay above the two public maps that copy from it, because objects in one source file are
// initialised in order of definition. A duplicate define throws here during start-up, where no
// caller can catch it, and so ends the program.
const auto SPECIES_MAPS = built_in_species_maps();

// Being noreturn lets the checks below use a value straight after a failed test would have left
// the function.
[[noreturn]] void invalid_table() { throw WeaponAchievementTableError("weapon achievement table is invalid"); }

// Equal size plus every key present means no member is missing and none is extra, provided the
// listed keys are distinct. An object with "schema", "rows" and "note" has the right size for the
// document but fails on "item_catalogue".
bool has_exact_keys(const Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object() || v.as_object().size() != keys.size()) return false;
    for (const std::string_view k : keys) {
        if (!v.as_object().contains(k)) return false;
    }
    return true;
}

// Call it only after has_exact_keys has shown the member to exist. Both bounds are inclusive, and
// a number that is not a 64-bit integer is refused.
std::int64_t int_member(const Value& row, const char* key, std::int64_t low, std::int64_t high) {
    const Value& v = row.at(key);
    if (!v.is_int64() || v.as_int64() < low || v.as_int64() > high) invalid_table();
    return v.as_int64();
}

}  // namespace

// Fills both directions in one pass. A repeated define throws, while for a repeated achievement id
// the reverse map keeps the first define.
std::pair<UnlockParamsBySymbol, std::map<std::int64_t, std::string>> detail::species_achievement_maps(
    std::span<const SpeciesAchievementRow> rows) {
    std::pair<UnlockParamsBySymbol, std::map<std::int64_t, std::string>> out;
    for (const SpeciesAchievementRow& row : rows) {
        // The flag picks the ladder: MALLARD climbs in eight steps to 4000, BLACK_BEAR in six
        // steps to 1000.
        AchievementUnlockParams params(
            row.achievement_id, SPECIES_ACHIEVEMENT_CATEGORY_ID, row.group_id,
            row.eight_step ? ladder(SPECIES_EIGHT_STEP_THRESHOLDS) : ladder(SPECIES_SIX_STEP_THRESHOLDS));
        if (!out.first.emplace(std::string(row.define), std::move(params)).second) {
            throw AchievementCatalogBridgeError("species achievement table has a duplicate symbol");
        }
        out.second.emplace(row.achievement_id, std::string(row.define));
    }
    return out;
}

const UnlockParamsBySymbol SPECIES_UNLOCK_PARAMS_BY_SYMBOL = SPECIES_MAPS.first;
const std::map<std::int64_t, std::string> SPECIES_SYMBOL_BY_ACHIEVEMENT_ID = SPECIES_MAPS.second;

std::span<const SpeciesAchievementRow> species_achievement_rows() { return SPECIES_ROWS; }

// ---- species table -----------------------------------------------------------

std::optional<std::int64_t> SpeciesSymbolTable::id_of(std::string_view define) const {
    // The index holds positions in entries_, not ids. Its transparent comparison lets a
    // string_view be looked up without building a string.
    const auto found = index_.find(define);
    if (found == index_.end()) return std::nullopt;
    return entries_[found->second].second;
}

// The order matters: the position is the size before the push, and the define is copied into the
// index before it is moved into the entry. Entries are never removed or reordered, so stored
// positions stay valid.
void SpeciesSymbolTable::add(std::string define, std::int64_t id) {
    if (index_.contains(define)) return;
    index_.emplace(define, entries_.size());
    entries_.emplace_back(std::move(define), id);
}

SpeciesSymbolTable species_symbol_table(const Value& seed_species) {
    SpeciesSymbolTable table;
    if (!seed_species.is_array()) return table;
    for (const Value& row : seed_species.as_array()) {
        if (!row.is_object()) continue;
        const Value* define = row.find("define");
        const Value* id = row.find("id");
        // An id beyond 64 bits names no species a harvest can carry.
        if (define == nullptr || !define->is_string() || define->as_string().empty() || id == nullptr ||
            !id->is_int64()) {
            continue;
        }
        table.add(define->as_string(), id->as_int64());
    }
    return table;
}

// Scans the entries because the index only leads from define to id. The first define with the id
// decides: if that one has no achievement the answer is nothing, even when a later define with the
// same id has one.
std::optional<AchievementUnlockParams> species_unlock_params_for_id(const SpeciesSymbolTable& table,
                                                                    std::int64_t species_id) {
    for (const auto& [define, id] : table.entries()) {
        if (id != species_id) continue;
        const auto found = SPECIES_UNLOCK_PARAMS_BY_SYMBOL.find(define);
        if (found == SPECIES_UNLOCK_PARAMS_BY_SYMBOL.end()) return std::nullopt;
        return found->second;
    }
    return std::nullopt;
}

std::optional<AchievementUnlockParams> species_unlock_params_for_id(const SpeciesSymbolTable& table,
                                                                    const Value& species_id) {
    if (!species_id.is_int64()) return std::nullopt;
    return species_unlock_params_for_id(table, species_id.as_int64());
}

// ---- weapon table ------------------------------------------------------------

WeaponAchievementTable::WeaponAchievementTable(std::vector<WeaponAchievementRow> rows,
                                               WeaponItemCatalogueRecord item_catalogue)
    : rows_(std::move(rows)), item_catalogue_(std::move(item_catalogue)) {
    // Any failure throws out of the constructor, so a partly filled table never reaches a caller.
    if (rows_.size() != WEAPON_ACHIEVEMENT_COUNT) invalid_table();
    // The catalogue record is tested for form alone: a name, a positive length and 64 upper-case
    // hex digits.
    if (item_catalogue_.name.empty() || item_catalogue_.length < 1 ||
        !crypto::is_hex(item_catalogue_.sha256, 64, crypto::HexCase::upper)) {
        invalid_table();
    }
    const std::set<std::int64_t>& family_ids = known_weapon_ids();
    // Group ids are collected only to find repeats; no lookup by group is kept.
    std::set<std::int64_t> groups;
    for (const WeaponAchievementRow& row : rows_) {
        // The id range alone does not keep weapons and species apart, since species ids such as 28
        // and 33 lie inside 13 to 189. The last test does, and the statistics lookup relies on it:
        // it tries species first, so a shared id would never be read as a weapon.
        if (!is_achievement_define(row.symbol) || row.achievement_id < WEAPON_ACHIEVEMENT_MIN_ID ||
            row.achievement_id > WEAPON_ACHIEVEMENT_MAX_ID || row.group_id < 0 ||
            row.group_id > WEAPON_ACHIEVEMENT_MAX_GROUP_ID || !family_ids.contains(row.item_id) ||
            SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.contains(row.achievement_id)) {
            invalid_table();
        }
        AchievementUnlockParams params(row.achievement_id, WEAPON_ACHIEVEMENT_CATEGORY_ID, row.group_id,
                                       ladder(WEAPON_ACHIEVEMENT_THRESHOLDS));
        // The order of the inserts decides the message: a row repeating both symbol and item id is
        // reported for its symbol. Repeated achievement or group ids get the general sentence
        // below.
        if (!unlock_params_by_symbol_.emplace(row.symbol, std::move(params)).second) {
            throw WeaponAchievementTableError("weapon achievement table has a duplicate symbol");
        }
        if (!symbol_by_item_id_.emplace(row.item_id, row.symbol).second) {
            throw WeaponAchievementTableError("weapon achievement table has a duplicate item id");
        }
        if (!item_id_by_achievement_id_.emplace(row.achievement_id, row.item_id).second ||
            !groups.insert(row.group_id).second) {
            invalid_table();
        }
    }
}

std::optional<std::string> WeaponAchievementTable::weapon_symbol_for_item_id(std::int64_t item_id) const {
    const auto found = symbol_by_item_id_.find(item_id);
    if (found == symbol_by_item_id_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> WeaponAchievementTable::weapon_symbol_for_item_id(const Value& item_id) const {
    if (!item_id.is_int64()) return std::nullopt;
    return weapon_symbol_for_item_id(item_id.as_int64());
}

std::optional<AchievementUnlockParams> WeaponAchievementTable::weapon_unlock_params_for_item_id(
    std::int64_t item_id) const {
    const auto symbol = weapon_symbol_for_item_id(item_id);
    if (!symbol) return std::nullopt;
    // Needs no end test: the constructor fills both maps from the same row, so a symbol found by
    // item id has parameters.
    return unlock_params_by_symbol_.find(*symbol)->second;
}

std::optional<AchievementUnlockParams> WeaponAchievementTable::weapon_unlock_params_for_item_id(
    const Value& item_id) const {
    if (!item_id.is_int64()) return std::nullopt;
    return weapon_unlock_params_for_item_id(item_id.as_int64());
}

WeaponAchievementTable load_weapon_achievement_table(const std::filesystem::path& path,
                                                     std::string_view expected_sha256) {
    // A lower-case pin could never equal the upper-case digest computed below, so it is refused
    // here with its own message instead of looking like a changed file.
    if (!crypto::is_hex(expected_sha256, 64, crypto::HexCase::upper)) {
        throw WeaponAchievementTableError("weapon achievement table expected digest is invalid");
    }
    std::string bytes;
    // Whatever the read throws as a standard exception becomes one sentence, and its cause is
    // dropped.
    try {
        bytes = files::read_guarded(path, {.max_bytes = WEAPON_ACHIEVEMENT_TABLE_MAX_BYTES}).bytes;
    } catch (const std::exception&) {
        throw WeaponAchievementTableError("weapon achievement table is unavailable");
    }
    if (bytes.empty()) throw WeaponAchievementTableError("weapon achievement table is unavailable");
    // The hash covers the raw bytes and is compared before parsing, so the parser only sees
    // content that matches the pin. Even a change of whitespace in the file needs a new pin.
    if (!crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), expected_sha256)) {
        throw WeaponAchievementTableError("weapon achievement table hash does not match the pin");
    }
    Value doc;
    try {
        doc = json::parse(bytes);
    } catch (const json::ParseError&) {
        invalid_table();
    }
    // The key tests come before every at() on the same object, so the members read below are known
    // to exist; an unknown extra member makes the file invalid.
    if (!has_exact_keys(doc, {"schema", "item_catalogue", "rows"})) invalid_table();
    const Value& schema = doc.at("schema");
    if (!schema.is_string() || schema.as_string() != WEAPON_ACHIEVEMENT_TABLE_SCHEMA) invalid_table();
    const Value& catalogue = doc.at("item_catalogue");
    if (!has_exact_keys(catalogue, {"name", "length", "sha256"}) || !catalogue.at("name").is_string() ||
        !catalogue.at("sha256").is_string()) {
        invalid_table();
    }
    WeaponItemCatalogueRecord record{catalogue.at("name").as_string(), int_member(catalogue, "length", 1, MAX_INT),
                                     catalogue.at("sha256").as_string()};
    const Value& rows = doc.at("rows");
    if (!rows.is_array()) invalid_table();
    std::vector<WeaponAchievementRow> out;
    out.reserve(rows.as_array().size());
    for (const Value& row : rows.as_array()) {
        if (!has_exact_keys(row, {"symbol", "achievement_id", "group_id", "item_id"}) ||
            !row.at("symbol").is_string()) {
            invalid_table();
        }
        // Only the type and the sign are settled here. An achievement id of 500 gets through this
        // step and is refused by the constructor with the same message.
        out.push_back({row.at("symbol").as_string(), int_member(row, "achievement_id", 0, MAX_INT),
                       int_member(row, "group_id", 0, MAX_INT), int_member(row, "item_id", 0, MAX_INT)});
    }
    return WeaponAchievementTable(std::move(out), std::move(record));
}

}  // namespace brackmoor::server::progression
