// Demo data of the progression subsystem: an invented weapon achievement
// table and an invented set of achievement evidence files (a 174-rule
// definitions document and three evaluator stand-ins) of the exact lengths
// the rule catalogue expects, with the rule projection pin.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_parts.hpp"
#include "shared/achievements_skills/achievement_rules.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"

namespace brackmoor::devdata {

namespace {

namespace json = brackmoor::json;
namespace progression = brackmoor::server::progression;
using json::Array;
using json::Object;
using json::Value;

// This must equal the number of known family ids minus the number of weapon achievements, here 133
// - 117 = 16. If either catalogue changes size, weapon_rows throws until this number follows.
constexpr std::size_t SKIPPED_VARIANTS = 16;  // 133 family ids, 117 achievements
// Groups are numbered upwards from here in row order, so 117 rows take the groups 10 to 126.
constexpr std::int64_t FIRST_WEAPON_GROUP = 10;

// The same rows feed both the weapon table and the definitions document, which keeps symbol,
// achievement id and group id equal in the two files.
struct WeaponRow {
    std::string symbol;
    std::int64_t achievement_id;
    std::int64_t group_id;
    std::int64_t item_id;
};

// Every family id but the last variant of the first sixteen families that
// have variants, so some cosmetic variants have no achievement of their own.
std::vector<WeaponRow> weapon_rows() {
    // Being a set, it counts an id once however often it is inserted, so the limit applies to
    // distinct ids.
    std::set<std::int64_t> skipped;
    for (const auto& family : progression::weapon_families()) {
        // A family of one is passed over, because dropping its last id would leave it with no row
        // at all. Once the set holds 16 ids, later families add nothing.
        if (family.size() > 1 && skipped.size() < SKIPPED_VARIANTS) skipped.insert(family.back());
    }
    std::vector<std::int64_t> achievement_ids;
    for (std::int64_t id = progression::WEAPON_ACHIEVEMENT_MIN_ID; id <= progression::WEAPON_ACHIEVEMENT_MAX_ID; ++id) {
        // Species achievements can have ids inside the weapon range, so those are left out to keep
        // an id from being given to two definitions. Both ends of the range are included.
        if (!progression::SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.contains(id)) achievement_ids.push_back(id);
    }
    std::vector<WeaponRow> rows;
    // The order of the known ids decides which achievement and group each weapon gets. A new id in
    // the middle shifts the numbers of all rows after it.
    for (const std::int64_t item : progression::known_weapon_ids()) {
        if (skipped.contains(item)) continue;
        const auto n = static_cast<std::int64_t>(rows.size());
        // The current row count is the index of the next free achievement id, so the first row
        // takes the first free id and group 10, the second row the second free id and group 11.
        // at() throws if the free ids run out before the weapons do.
        rows.push_back(
            {"DEMO_WEAPON_" + std::to_string(item), achievement_ids.at(rows.size()), FIRST_WEAPON_GROUP + n, item});
    }
    // The count has to match exactly; a surplus stops the run just as a shortfall does.
    if (rows.size() != progression::WEAPON_ACHIEVEMENT_COUNT) throw std::logic_error("demo weapon table is short");
    return rows;
}

// Turns the rows into the table document. The item catalogue digest is taken over a fixed text and
// not over a real catalogue, so it stays the same on every run.
std::string weapon_table(const std::vector<WeaponRow>& rows) {
    Array out;
    for (const WeaponRow& row : rows) {
        out.emplace_back(Object{{"symbol", row.symbol},
                                {"achievement_id", row.achievement_id},
                                {"group_id", row.group_id},
                                {"item_id", row.item_id}});
    }
    return json::to_document_json(Value(Object{
        {"schema", std::string(progression::WEAPON_ACHIEVEMENT_TABLE_SCHEMA)},
        {"item_catalogue",
         Value(Object{{"name", std::string(progression::WEAPON_TABLE_ITEM_CATALOGUE_NAME)},
                      {"length", static_cast<std::int64_t>(progression::WEAPON_TABLE_ITEM_CATALOGUE_LENGTH)},
                      {"sha256", crypto::sha256_hex("brackmoor demo item catalogue v1", crypto::HexCase::upper)}})},
        {"rows", Value(std::move(out))},
    }));
}

// Taking a span lets callers pass plain arrays as well as library containers without a copy. An
// empty span gives an empty JSON array.
Value ints(std::span<const std::int64_t> values) {
    Array out;
    for (const std::int64_t v : values) out.emplace_back(v);
    return Value(std::move(out));
}

// Builds one rule with every field present, using null for those the demo leaves unset. The full
// trigger list goes into "triggers", but at most three titles and a single Steam trigger are
// derived from it.
Value definition(std::int64_t id, std::int64_t category, std::int64_t group, const std::string& selector,
                 std::span<const std::int64_t> triggers, const std::string& name) {
    Array titles;
    // A rule with the triggers 1, 10, 100 and 1000 still gets only three titles, such as "Demo
    // distance 1" to "Demo distance 3". With fewer triggers there is one title for each.
    for (std::size_t i = 0; i < triggers.size() && i < 3; ++i) {
        titles.emplace_back(name + " " + std::to_string(i + 1));
    }
    Array steam;
    // Only the lowest step is used, as the trigger lists written out below ascend. The span must
    // not be empty, because front() on an empty span is undefined.
    steam.emplace_back(triggers.front());
    return Value(Object{
        {"id", id},
        {"type", "incremental"},
        {"group", group},
        {"title", name},
        {"value", selector},
        {"hidden", nullptr},
        {"titles", Value(std::move(titles))},
        {"category", category},
        {"icon_url", "demo/achievements/" + std::to_string(id) + ".png"},
        {"triggers", ints(triggers)},
        {"conditions", nullptr},
        {"difficulty", nullptr},
        {"description", "Invented demo achievement " + std::to_string(id) + "."},
        {"group_title", "Demo group " + std::to_string(group)},
        {"steam_prefix", "DEMO_ACH_" + std::to_string(id)},
        {"category_title", "Demo category " + std::to_string(category)},
        {"steam_triggers", Value(std::move(steam))},
    });
}

// Fills up with spaces and makes the last byte a newline: a text of 10 bytes brought to 16 gets 5
// spaces and then the newline. White space after the closing bracket leaves a JSON document valid,
// so the definitions can be padded in this way too.
std::string padded(std::string text, std::size_t length) {
    if (text.size() > length) throw std::logic_error("demo evidence is longer than its expected length");
    text.append(length - text.size() - 1, ' ');
    text.push_back('\n');
    return text;
}

// Lists the rules in a fixed order: one for all animals, one for each species row, one for each
// weapon row and five general ones. Reordering them or changing a text changes the bytes of the
// file, though its length stays the same.
std::string definitions_document(const std::vector<WeaponRow>& weapons) {
    Array out;
    out.push_back(definition(0, 0, 0, "animal.*.ethical_kills", progression::ANIMAL_ALL_UNLOCK_PARAMS.thresholds(),
                             "Demo all animals"));
    for (const auto& row : progression::species_achievement_rows()) {
        // at() throws if a species row has no unlock parameters, so a gap between the two species
        // catalogues stops the run here.
        const auto& params = progression::SPECIES_UNLOCK_PARAMS_BY_SYMBOL.at(std::string(row.define));
        out.push_back(definition(row.achievement_id, progression::SPECIES_ACHIEVEMENT_CATEGORY_ID, row.group_id,
                                 "animal." + std::string(row.define) + ".ethical_kills", params.thresholds(),
                                 "Demo species " + std::to_string(row.achievement_id)));
    }
    // Ids, groups and symbols are copied from the rows, so each selector names a symbol that the
    // weapon table also contains.
    for (const WeaponRow& row : weapons) {
        out.push_back(definition(row.achievement_id, progression::WEAPON_ACHIEVEMENT_CATEGORY_ID, row.group_id,
                                 "weapon." + row.symbol + ".*.ethical_kills",
                                 progression::WEAPON_ACHIEVEMENT_THRESHOLDS,
                                 "Demo weapon " + std::to_string(row.achievement_id)));
    }
    const std::int64_t distance[] = {1, 10, 100, 1000};
    const std::int64_t duration[] = {1, 10, 100, 500};
    const std::int64_t days[] = {1, 7, 30};
    // The category and group pairs are set by hand here: distance and duration share category 2,
    // the three daily mission rules share category 3, and groups count from 0 within each.
    out.push_back(definition(190, 2, 0, "distance", distance, "Demo distance"));
    out.push_back(definition(191, 2, 1, "duration", duration, "Demo duration"));
    out.push_back(definition(192, 3, 0, "daily_missions.EASY.days", days, "Demo easy days"));
    out.push_back(definition(193, 3, 1, "daily_missions.MEDIUM.days", days, "Demo medium days"));
    out.push_back(definition(194, 3, 2, "daily_missions.HARD.days", days, "Demo hard days"));
    // One definition a line, then white space up to the expected length.
    std::string text = "[\n";
    for (std::size_t i = 0; i < out.size(); ++i) {
        text += json::to_answer_json(out[i]);
        // The comma goes after every rule but the last, since JSON allows none before the closing
        // bracket.
        text += i + 1 < out.size() ? ",\n" : "\n";
    }
    text += "]\n";
    return padded(std::move(text), progression::DEFINITIONS_EVIDENCE_LENGTH);
}

// Makes filler text of an exact length. Numbered lines take up most of it and padded fills the
// rest with spaces, so the same role and length give the same bytes each time.
std::string evaluator_source(const std::string& role, std::size_t length) {
    std::string text = "# Invented stand-in for the game client's " + role +
                       ".\n# Only its length and digest matter: the achievement rule catalogue\n"
                       "# refuses evidence of any other bytes.\n";
    // A filler line is 13 bytes plus the digits of its number, so at most 23 for an int. Adding
    // one only while more than 64 bytes remain means that the loop can't overshoot the length, and
    // room is left for the final newline.
    for (int line = 1; text.size() + 64 < length; ++line) {
        text += "# demo line " + std::to_string(line) + "\n";
    }
    return padded(std::move(text), length);
}

}  // namespace

void add_progression_flows(CorpusWriter& /*writer*/, DemoContext& /*context*/) {}

// The weapon rows are built once and passed to both documents, so the table and the definitions
// can't drift apart. An exception from the row or length checks ends the run before the file
// concerned is written.
void write_progression_catalogues(DemoContext& context) {
    const std::vector<WeaponRow> weapons = weapon_rows();
    write_catalogue_file(context, "weapon-achievement-table.json", weapon_table(weapons));

    // This one string is both written to disk and parsed for the rule projection pin further down.
    // Building it separately for each use would let the pin and the file differ.
    const std::string definitions = definitions_document(weapons);
    const std::string folder = "achievement-evidence/";
    write_catalogue_file(context, folder + std::string(progression::DEFINITIONS_EVIDENCE_NAME), definitions);
    write_catalogue_file(context, folder + std::string(progression::ACHIEVEMENT_SOURCE_EVIDENCE_NAME),
                         evaluator_source("achievement module", progression::ACHIEVEMENT_SOURCE_EVIDENCE_LENGTH));
    write_catalogue_file(context, folder + std::string(progression::CONDITION_SOURCE_EVIDENCE_NAME),
                         evaluator_source("condition module", progression::CONDITION_SOURCE_EVIDENCE_LENGTH));
    write_catalogue_file(
        context, folder + std::string(progression::HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME),
        evaluator_source("hunter-constants module", progression::HUNTER_CONSTANTS_SOURCE_EVIDENCE_LENGTH));
    // The executable these belong to is the supported client build the
    // scoring demo pins.
    context.pins["achievement-rule-projection"] =
        progression::achievement_rule_projection_sha256(progression::parse_achievement_rule_document(definitions));
}

}  // namespace brackmoor::devdata
