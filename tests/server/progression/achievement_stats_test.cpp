// Achievement statistics rows from the progression domain with and without
// statistics, the species and weapon lookups of a harvest credit, and the
// operator's weapon achievement table under its pin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "read_model_fixture.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::progression {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::DemoProgressionFiles;
using brackmoor::testing::message_of;
using brackmoor::testing::J;
using brackmoor::testing::slurp;
using brackmoor::testing::spill;
using json::Value;

// Writes one unlock record as JSON text. The threshold is the step that was reached, and the value
// is the count recorded with it, which may be higher: one test records 75 for threshold 50. The
// reward is fixed at 100, the figure ACHIEVEMENT_HUNTERSCORE_REWARD is checked against below.
std::string unlock(std::int64_t id, std::int64_t category, std::int64_t group, std::int64_t threshold,
                   std::int64_t value, std::int64_t at) {
    return R"({"id":)" + std::to_string(id) + R"(,"category_id":)" + std::to_string(category) + R"(,"group_id":)" +
           std::to_string(group) + R"(,"threshold":)" + std::to_string(threshold) + R"(,"value":)" +
           std::to_string(value) + R"(,"at":)" + std::to_string(at) + R"(,"reward":100})";
}

Value progression(std::int64_t harvest_count, const std::vector<std::string>& unlocks,
                  const std::string& symbol_counts = "") {
    // Assembles a progression domain snapshot from a harvest count and ready-made unlock texts.
    // harvestCount is the fallback value for the all-animals achievement, and symbolCounts, keyed
    // by achievement id, is the fallback for the others.
    std::string text =
        R"({"schemaVersion":1,"harvestCount":)" + std::to_string(harvest_count) + R"(,"operations":[],"unlocks":[)";
    for (std::size_t i = 0; i < unlocks.size(); ++i) text += (i ? "," : "") + unlocks[i];
    text += "]";
    // The member is left out entirely when no counts are given, so the tests also cover a snapshot
    // without it.
    if (!symbol_counts.empty()) text += R"(,"symbolCounts":)" + symbol_counts;
    return J(text + "}");
}

// Gives both kill counters the same number, so a test using this row cannot tell which of them was
// read.
std::string animal_row(std::int64_t ethical) {
    return R"({"kills":)" + std::to_string(ethical) + R"(,"ethical_kills":)" + std::to_string(ethical) +
           R"(,"spots":0,"tracks":0})";
}

// Loads the pinned demo table on first use and keeps it for the whole run, so references to its
// rows stay valid across tests.
const WeaponAchievementTable& demo_table() {
    static const WeaponAchievementTable table =
        load_weapon_achievement_table(DemoProgressionFiles::get().weapon_table_path(),
                                      DemoProgressionFiles::get().pin("weapon-achievement-table.json"));
    return table;
}

// With no unlocks the projection is an empty list, and applying it replaces the old list instead
// of merging: the entry with id 3 disappears while first_time is kept. A user_stats member that is
// not an object is refused.
TEST(AchievementStats, NoUnlocksRendersAnEmptyListAndReplacesConnectsList) {
    const Value empty = state::empty_progression_domain();
    EXPECT_EQ(json::to_answer_json(project_achievement_stats_read(empty)), "[]");
    Value connect = J(R"({"user_stats":{"achievement_stats":[{"id":3}],"first_time":true}})");
    apply_achievements_to_connect(connect, empty);
    EXPECT_EQ(json::to_answer_json(connect), R"({"user_stats":{"achievement_stats":[],"first_time":true}})");
    Value no_stats = J(R"({"user_stats":1})");
    EXPECT_EQ(message_of<AchievementOverlayError>([&] { apply_achievements_to_connect(no_stats, empty); }),
              "connect user_stats are unavailable");
}

TEST(AchievementStats, AllAnimalsCountsEveryRowAndASpeciesOnlyItsOwn) {
    // The two unlocks of achievement 0 stand on either side of the one for 11. They still become
    // one row, placed where the achievement first appears, with each threshold mapped to its time.
    const Value domain = progression(
        260, {unlock(0, 0, 0, 50, 50, 1000), unlock(11, 0, 11, 1, 1, 1100), unlock(0, 0, 0, 250, 250, 2000)},
        R"({"11":2})");
    const Value statistics = J(R"({"animal":{"0":)" + animal_row(120) + R"(,"7":)" + animal_row(180) + "}}");
    const SpeciesSymbolTable species = species_symbol_table(J(R"([{"define":"WHITETAIL_DEER","id":7}])"));
    // Achievement 0 adds all animal rows, 120 + 180 = 300. Achievement 11 is resolved through
    // WHITETAIL_DEER to animal 7 and gets that row's 180, not its recorded count of 2. The options
    // hold pointers, so the statistics and the species table must outlive the call.
    const Value rows = build_achievement_stats(domain, {.statistics_state = &statistics, .species_table = &species});
    EXPECT_EQ(json::to_answer_json(rows),
              R"([{"triggers":{"50":1000,"250":2000},"category_id":0,"group_id":0,"value":300,"id":0},)"
              R"({"triggers":{"1":1100},"category_id":0,"group_id":11,"value":180,"id":11}])");
    // Without statistics: the domain's own counters.
    EXPECT_EQ(json::to_answer_json(build_achievement_stats(domain)),
              R"([{"triggers":{"50":1000,"250":2000},"category_id":0,"group_id":0,"value":260,"id":0},)"
              R"({"triggers":{"1":1100},"category_id":0,"group_id":11,"value":2,"id":11}])");
    // Without a species table the species achievement keeps its counter.
    EXPECT_EQ(build_achievement_stats(domain, {.statistics_state = &statistics}).at(std::size_t{1}).at("value"),
              Value(2));
}

TEST(AchievementStats, StatisticsThatResolveLowNeverLowerARecordedUnlock) {
    const auto& table = demo_table();
    const WeaponAchievementRow& weapon = table.rows().front();
    const std::string weapon_id = std::to_string(weapon.achievement_id);
    // The numbers all differ so that a result shows where it came from: 400 is the harvest count,
    // 75 and 30 are the values recorded with the unlocks, and 31 is the weapon's own counter.
    const Value domain =
        progression(400, {unlock(0, 0, 0, 50, 75, 1), unlock(weapon.achievement_id, 1, weapon.group_id, 25, 30, 2)},
                    R"({")" + weapon_id + R"(":31})");
    // Builds the rows and picks out one value. Row 0 is the all-animals achievement and row 1 the
    // weapon, following the order of the unlocks above. The lambda returns a copy, so the result
    // outlives the temporary rows.
    const auto value_of = [&](const Value& statistics, std::size_t row) {
        return build_achievement_stats(domain, {.statistics_state = &statistics, .weapon_table = &table})
            .at(row)
            .at("value");
    };
    // An empty animal map resolves achievement 0 to 0: the recorded 75, not
    // the harvest count.
    EXPECT_EQ(value_of(J(R"({"animal":{},"weapon":{}})"), 0), Value(75));
    // The weapon's entry with no ammunition rows resolves to 0.
    const std::string item = std::to_string(weapon.item_id);
    // An entry that exists but is empty counts as an answer of 0, which is then raised to the
    // recorded 30. The counter of 31 is used only when the weapon has no entry at all, as the next
    // check shows.
    EXPECT_EQ(value_of(J(R"({"animal":{},"weapon":{")" + item + R"(":{}}})"), 1), Value(30));
    // No entry: the domain's per-achievement counter.
    EXPECT_EQ(value_of(J(R"({"animal":{},"weapon":{}})"), 1), Value(31));
    // Ammunition rows sum.
    EXPECT_EQ(
        value_of(J(R"({"animal":{},"weapon":{")" + item + R"(":{"1":{"ethical_kills":40},"2":{"ethical_kills":9}}}})"),
                 1),
        Value(49));
    // Without the weapon table the weapon achievement is never read.
    const Value statistics = J(R"({"animal":{},"weapon":{")" + item + R"(":{"1":{"ethical_kills":40}}}})");
    EXPECT_EQ(build_achievement_stats(domain, {.statistics_state = &statistics}).at(std::size_t{1}).at("value"),
              Value(31));
    // Statistics of the wrong shape fall back, never fail.
    for (const char* odd : {R"("text")", R"({"animal":[]})", R"({"animal":{"1":{"ethical_kills":-1}}})",
                            R"({"animal":{"1":{"ethical_kills":true}}})", R"({"animal":{"1":5}})"}) {
        EXPECT_EQ(value_of(J(odd), 0), Value(400)) << odd;
    }
}

TEST(AchievementStats, SumsBeyondSixtyFourBitsAreWrittenExactly) {
    const Value domain = progression(1, {unlock(0, 0, 0, 50, 50, 1)});
    const std::string max = "9223372036854775807";
    // Twice 9223372036854775807 plus 2 is 18446744073709551616, one more than an unsigned 64-bit
    // integer can hold, so the total has to be carried in something wider.
    // evaluate_achievement_value refuses such a sum, while this path writes it out.
    const Value statistics = J(R"({"animal":{"1":{"ethical_kills":)" + max + R"(},"2":{"ethical_kills":)" + max +
                               R"(},"3":{"ethical_kills":2}}})");
    const Value rows = build_achievement_stats(domain, {.statistics_state = &statistics});
    EXPECT_EQ(json::to_answer_json(rows.at(std::size_t{0}).at("value")), "18446744073709551616");
}

TEST(AchievementStats, ABadProgressionSnapshotCarriesTheDomainSentence) {
    const Value bad = J(R"({"schemaVersion":1,"harvestCount":-1,"operations":[],"unlocks":[]})");
    // Takes the sentence from the domain's own check instead of writing it out here, so the
    // overlay is held to passing on whatever the domain says.
    const std::string message =
        message_of<state::ProgressionDomainError>([&] { state::normalize_progression_domain(bad); });
    ASSERT_NE(message, "<none>");
    EXPECT_EQ(message_of<AchievementOverlayError>([&] { project_achievement_stats_read(bad); }), message);
    Value connect = J(R"({"user_stats":{"achievement_stats":[]}})");
    // The copy is taken before the failing call, to show that a refused snapshot leaves the
    // connect answer exactly as it was.
    const Value before = connect;
    EXPECT_EQ(message_of<AchievementOverlayError>([&] { apply_achievements_to_connect(connect, bad); }), message);
    EXPECT_EQ(connect, before);
}

TEST(AchievementStats, BuiltInUnlockParameters) {
    EXPECT_EQ(ANIMAL_ALL_UNLOCK_PARAMS,
              AchievementUnlockParams(0, 0, 0, {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000}));
    EXPECT_EQ(ACHIEVEMENT_HUNTERSCORE_REWARD, 100);
    EXPECT_EQ(species_achievement_rows().size(), SPECIES_ACHIEVEMENT_COUNT);
    EXPECT_EQ(SPECIES_UNLOCK_PARAMS_BY_SYMBOL.size(), SPECIES_ACHIEVEMENT_COUNT);
    EXPECT_EQ(SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.size(), SPECIES_ACHIEVEMENT_COUNT);
    EXPECT_EQ(SPECIES_UNLOCK_PARAMS_BY_SYMBOL.at("SNOW_GOOSE"),
              AchievementUnlockParams(164, 0, 122, {1, 25, 100, 250, 500, 1000, 2000, 4000}));
    EXPECT_EQ(SPECIES_SYMBOL_BY_ACHIEVEMENT_ID.at(178), "WOOD_GROUSE");
    // Two rows share a symbol but have different ids. The maps are keyed by symbol, so the second
    // row could not be kept beside the first and is refused.
    const SpeciesAchievementRow twice[] = {{"MOOSE", 7, 7, false}, {"MOOSE", 8, 8, false}};
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>([&] { detail::species_achievement_maps(twice); }),
              "species achievement table has a duplicate symbol");
    // Equal neighbours are refused, so thresholds have to rise strictly.
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>([] {
                  AchievementUnlockParams(0, 0, 0, {5, 5});
              }),
              "achievement unlock parameters are invalid");
}

TEST(AchievementStats, SpeciesTableAndSpeciesLookups) {
    // Unusable rows are skipped without an error: a boolean id, an empty define and an element
    // that is not an object. For a repeated define the first usable row wins, so deer stays 0 and
    // not 5, while MALLARD takes 16 because its earlier row was unusable. Four names remain.
    const SpeciesSymbolTable table = species_symbol_table(
        J(R"([{"define":"WHITETAIL_DEER","id":0},{"define":"WHITETAIL_DEER","id":5},{"define":"MALLARD","id":true},)"
          R"({"define":"","id":3},"row",{"define":"MALLARD","id":16},{"define":"DEMO_CRITTER","id":4},)"
          R"({"define":"MOOSE","id":4}])"));
    ASSERT_EQ(table.entries().size(), 4U);
    EXPECT_EQ(table.id_of("WHITETAIL_DEER"), 0);
    EXPECT_EQ(table.id_of("MALLARD"), 16);
    // A document that is not an array gives an empty table and no exception.
    EXPECT_TRUE(species_symbol_table(J(R"({"define":"MOOSE","id":1})")).empty());

    // Id 0 is a real species, so a lookup must not treat zero as missing. The JSON number 0
    // further down finds the same achievement, while the JSON value true finds nothing.
    EXPECT_EQ(species_unlock_params_for_id(table, 0), AchievementUnlockParams(11, 0, 11, {1, 25, 100, 250, 500, 1000}));
    EXPECT_EQ(species_unlock_params_for_id(table, 16)->thresholds().size(), 8U);
    // The first define holding id 4 has no achievement: nothing, even though
    // a later define with that id has one.
    EXPECT_EQ(species_unlock_params_for_id(table, 4), std::nullopt);
    EXPECT_EQ(species_unlock_params_for_id(table, 99), std::nullopt);
    EXPECT_EQ(species_unlock_params_for_id(table, J("true")), std::nullopt);
    EXPECT_EQ(species_unlock_params_for_id(table, J("0"))->achievement_id(), 11);
}

TEST(WeaponAchievementTable, TheDemoTableLoadsAndLooksUpExactItemIds) {
    const auto& table = demo_table();
    ASSERT_EQ(table.rows().size(), WEAPON_ACHIEVEMENT_COUNT);
    EXPECT_EQ(table.unlock_params_by_symbol().size(), WEAPON_ACHIEVEMENT_COUNT);
    EXPECT_EQ(table.item_catalogue().name, "json_items_locale.json");
    const WeaponAchievementRow& row = table.rows().at(3);
    EXPECT_EQ(table.weapon_symbol_for_item_id(row.item_id), row.symbol);
    // The id is passed as a JSON number here and as a plain integer elsewhere, and both forms find
    // the row. Weapon achievements have category 1 and share one ladder of seven thresholds.
    EXPECT_EQ(table.weapon_unlock_params_for_item_id(J(std::to_string(row.item_id))),
              AchievementUnlockParams(row.achievement_id, 1, row.group_id, {1, 25, 50, 100, 250, 500, 1000}));
    EXPECT_EQ(table.item_id_by_achievement_id().at(row.achievement_id), row.item_id);
    // A family member without a row of its own has no achievement: the
    // fan-out plays no part here.
    std::int64_t variant = -1;
    // Looks for a known weapon id that the table does not list. The loop has no break, so it ends
    // with the last such id.
    for (const std::int64_t id : known_weapon_ids()) {
        if (!table.symbol_by_item_id().contains(id)) variant = id;
    }
    // If -1 were left, the lookups below would pass on an id that belongs to no weapon and prove
    // nothing about family members.
    ASSERT_NE(variant, -1);
    EXPECT_EQ(table.weapon_symbol_for_item_id(variant), std::nullopt);
    EXPECT_EQ(table.weapon_unlock_params_for_item_id(variant), std::nullopt);
    EXPECT_EQ(table.weapon_symbol_for_item_id(999999), std::nullopt);
    EXPECT_EQ(table.weapon_symbol_for_item_id(J("true")), std::nullopt);
    // The row's own id written with ".0" is not found: the lookup wants an integer and does not
    // convert a fraction of equal value.
    EXPECT_EQ(table.weapon_symbol_for_item_id(J(std::to_string(row.item_id) + ".0")), std::nullopt);
}

TEST(WeaponAchievementTable, RefusedTables) {
    brackmoor::testing::TempDir dir;
    const Value demo = J(slurp(DemoProgressionFiles::get().weapon_table_path()));
    // Finds the first known weapon id without a row, for the one case that has to be accepted. The
    // fallback of -1 is not a weapon id, so that case would fail if no such id existed.
    const std::int64_t unused_item = [&] {
        for (const std::int64_t id : known_weapon_ids()) {
            if (!demo_table().symbol_by_item_id().contains(id)) return id;
        }
        return std::int64_t{-1};
    }();
    struct Case {
        const char* what;
        std::function<void(json::Array&)> change;
        const char* message;
    };
    // Each change touches one field of one row, or removes the last row. Most faults share a
    // sentence, but a repeated item id and a repeated symbol have their own. The final case
    // expects no error: an item id may be swapped for another known one that is not in use.
    const Case cases[] = {
        {"116 rows", [](json::Array& rows) { rows.pop_back(); }, "weapon achievement table is invalid"},
        {"repeated item id", [](json::Array& rows) { rows[1].at("item_id") = rows[0].at("item_id"); },
         "weapon achievement table has a duplicate item id"},
        {"repeated symbol", [](json::Array& rows) { rows[1].at("symbol") = rows[0].at("symbol"); },
         "weapon achievement table has a duplicate symbol"},
        {"item outside the families", [](json::Array& rows) { rows[5].at("item_id") = Value(999); },
         "weapon achievement table is invalid"},
        {"species achievement id", [](json::Array& rows) { rows[5].at("achievement_id") = Value(28); },
         "weapon achievement table is invalid"},
        {"repeated achievement id",
         [](json::Array& rows) { rows[1].at("achievement_id") = rows[0].at("achievement_id"); },
         "weapon achievement table is invalid"},
        {"group id above 146", [](json::Array& rows) { rows[2].at("group_id") = Value(147); },
         "weapon achievement table is invalid"},
        {"lower-case symbol", [](json::Array& rows) { rows[2].at("symbol") = Value("demo_rifle"); },
         "weapon achievement table is invalid"},
        {"boolean item id", [](json::Array& rows) { rows[2].at("item_id") = Value(true); },
         "weapon achievement table is invalid"},
        {"unused family id is fine", [&](json::Array& rows) { rows[2].at("item_id") = Value(unused_item); }, "<none>"},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copy of the demo document, so changes do not pile up.
        Value doc = demo;
        c.change(doc.at("rows").as_array());
        const std::string bytes = json::to_document_json(doc);
        const fs::path path = dir / "table.json";
        spill(path, bytes);
        // The pin is computed from the changed bytes. The digest check therefore passes, and the
        // refusal has to come from the content of the table.
        const std::string pin = crypto::sha256_hex(bytes, crypto::HexCase::upper);
        EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(path, pin); }), c.message)
            << c.what;
    }

    const fs::path demo_path = DemoProgressionFiles::get().weapon_table_path();
    const std::string pin = DemoProgressionFiles::get().pin("weapon-achievement-table.json");
    // The same digest in lower case is refused as malformed before any comparison with the file.
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    std::string lower = pin;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(demo_path, lower); }),
              "weapon achievement table expected digest is invalid");
    std::string changed = slurp(demo_path);
    // One flipped bit in the middle, with the pin left unchanged, reaches the digest comparison.
    changed[changed.size() / 2] ^= 0x01;
    spill(dir / "changed.json", changed);
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(dir / "changed.json", pin); }),
              "weapon achievement table hash does not match the pin");
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(dir / "missing.json", pin); }),
              "weapon achievement table is unavailable");
    // The link leads to the good table and the pin is right, yet it is refused, so the path itself
    // must be a regular file.
    fs::create_symlink(demo_path, dir / "link.json");
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(dir / "link.json", pin); }),
              "weapon achievement table is unavailable");
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The loader has
    // to refuse it without blocking, or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] { load_weapon_achievement_table(dir / "fifo.json", pin); }),
              "weapon achievement table is unavailable");
    // One byte over the limit, with a matching pin. The sentence is the one for an unavailable
    // file, so the size decides before the content is judged.
    const std::string big(WEAPON_ACHIEVEMENT_TABLE_MAX_BYTES + 1, ' ');
    spill(dir / "big.json", big);
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] {
                  load_weapon_achievement_table(dir / "big.json", crypto::sha256_hex(big, crypto::HexCase::upper));
              }),
              "weapon achievement table is unavailable");
    // The pin matches here too, so the refusal comes from parsing: a repeated key is an error, and
    // neither value is chosen.
    const std::string dup = R"({"schema":"x","schema":"y"})";
    spill(dir / "dup.json", dup);
    EXPECT_EQ(message_of<WeaponAchievementTableError>([&] {
                  load_weapon_achievement_table(dir / "dup.json", crypto::sha256_hex(dup, crypto::HexCase::upper));
              }),
              "weapon achievement table is invalid");
}

}  // namespace
}  // namespace brackmoor::server::progression
