/*
 * Checks how a catalogue seed is compiled into rank rules and how those rules turn a statistics
 * body into rank rows and one score. from_seed resolves the names in each selector to numeric ids,
 * so a bad catalogue fails there, before any statistics are read. rank_rows and hunter_score then
 * evaluate a body against the compiled rules, and bad counters fail at that stage. Both stages
 * report through HunterScoreCatalogError, and the tests pin its exact text. Nearly every test
 * starts from the same small seed, changed in memory where a broken one is needed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/hunterscore.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::progression;

// Categories listed in descending id order, rank ids interleaved across
// them, so that global ordering is visible.
json::Value seed() {
    // The last four species rows are unusable on purpose: a boolean id, an id one above the signed
    // 32-bit maximum, a define with lower case and a space, and a plain string. Ranks come both as
    // an object (weapons) and as arrays, and some selectors have spaces around names, so both
    // forms must compile.
    return json::parse(R"({
      "species": [{"id": 3, "define": "MARSH_STAG"}, {"id": 7, "define": "RIDGE_BOAR"},
                  {"id": true, "define": "BOOL_ID"}, {"id": 2147483648, "define": "TOO_BIG"},
                  {"id": 9, "define": "bad define"}, "not a row"],
      "items": [{"id": 2101, "define": "RIFLE_A"}, {"id": 2102, "define": "RIFLE_B"}, {"id": 2103, "define": "RIFLE_C"}],
      "collectables": [{"id": 1, "define": "ANTLER_SHED"}],
      "ranks": {
        "weapons": {"id": 2, "ranks": {"x": {"id": 30, "value": "weapon.[RIFLE_A, RIFLE_C].*.ethical_kills"}}},
        "hunting": {"id": 1, "ranks": [{"id": 40, "value": "animal.MARSH_STAG.ethical_kills"},
                                        {"id": 10, "value": "animal.[ RIDGE_BOAR ,MARSH_STAG ].ethical_kills"}]},
        "collecting": {"id": 3, "ranks": [{"id": 20, "value": "collectable. ANTLER_SHED .collected"}]}
      }
    })");
}

// Compares rows as serialized text, which also pins field names and their order, something a
// comparison of RankRow values would not show.
std::string rows_text(const HunterScoreCatalog& catalog, const json::Value& body) {
    return json::to_answer_json(catalog.rank_rows_json(body));
}

TEST(HunterScore, AnEmptyAccountHasEveryRankAtZeroInRankIdOrder) {
    const HunterScoreCatalog catalog = HunterScoreCatalog::from_seed(seed());
    // Read in seed order the ids are 30, 40, 10, 20, so this result needs a sort across
    // categories.
    EXPECT_EQ(catalog.rank_ids(), (std::vector<std::int64_t>{10, 20, 30, 40}));
    // A missing data member, or an array where an object belongs, counts as no statistics and
    // gives zeros. It is not an error, unlike a malformed row further down.
    for (const char* body : {R"({"data": {}})", R"({})", R"({"data": []})", "[]", R"({"data": {"animal": []}})"}) {
        EXPECT_EQ(rows_text(catalog, json::parse(body)),
                  R"([{"category_id":1,"id":10,"value":0},{"category_id":3,"id":20,"value":0},)"
                  R"({"category_id":2,"id":30,"value":0},{"category_id":1,"id":40,"value":0}])")
            << body;
        EXPECT_EQ(catalog.hunter_score(json::parse(body)), 0);
    }
}

TEST(HunterScore, RankValuesAreUncappedWhileDedaziRivudCapsEachRank) {
    const HunterScoreCatalog catalog = HunterScoreCatalog::from_seed(seed());
    // 2,500 stag kills; the boar adds to rank 10; the weapon rank sums every
    // ammunition row of both listed rifles (RIFLE_C has no statistics); the
    // collectable rank reads data.collectables, never data.collectable.
    const json::Value body = json::parse(R"({"data": {
        "animal": {"3": {"ethical_kills": 2500}, "7": {"ethical_kills": 5, "kills": 9}},
        "weapon": {"2101": {"10": {"ethical_kills": 4}, "11": {"ethical_kills": 6}},
                   "2102": {"10": {"ethical_kills": 100}}},
        "collectables": {"1": {"collected": 12}},
        "collectable": {"1": {"collected": 500}}}})");
    const std::vector<RankRow> rows = catalog.rank_rows(body);
    ASSERT_EQ(rows.size(), 4U);
    // Rank 10 lists both animals: 2500 + 5 = 2505. The boar's "kills" of 9 is left out because the
    // selector names ethical_kills.
    EXPECT_EQ(rows[0], (RankRow{1, 10, 2505}));
    EXPECT_EQ(rows[1], (RankRow{3, 20, 12}));
    // RIFLE_A gives 4 + 6 = 10. The 100 under 2102 belongs to RIFLE_B, which the selector does not
    // list.
    EXPECT_EQ(rows[2], (RankRow{2, 30, 10}));
    EXPECT_EQ(rows[3], (RankRow{1, 40, 2500}));
    // Each rank is cut to 1000 before adding, so 2505 and 2500 count 1000 each and the score is
    // 2022. The stag kills count in both ranks.
    EXPECT_EQ(catalog.hunter_score(body), 1000 + 12 + 10 + 1000);
}

TEST(HunterScore, EvaluationRefusesRatherThanGuesses) {
    const HunterScoreCatalog catalog = HunterScoreCatalog::from_seed(seed());
    // An animal without a row counts as zero, but a row that lacks its counter is refused.
    // Counters must be non-negative JSON integers up to 9007199254740991, so 4.0 and true fail
    // although they could be converted. In the range case both counters are valid alone, and only
    // their sum in rank 10 goes one over.
    const struct {
        const char* data;
        const char* message;
    } cases[] = {
        {R"({"animal": {"3": {"kills": 4}}})", "Dedazi Rivud statistics counter is absent"},
        {R"({"animal": {"3": {"ethical_kills": 9007199254740992}}})", "Dedazi Rivud statistics counter is invalid"},
        {R"({"animal": {"3": {"ethical_kills": -1}}})", "Dedazi Rivud statistics counter is invalid"},
        {R"({"animal": {"3": {"ethical_kills": 4.0}}})", "Dedazi Rivud statistics counter is invalid"},
        {R"({"animal": {"3": {"ethical_kills": true}}})", "Dedazi Rivud statistics counter is invalid"},
        {R"({"animal": {"3": [1]}})", "Dedazi Rivud statistics row is invalid"},
        {R"({"animal": {"3": {"ethical_kills": 9007199254740991}, "7": {"ethical_kills": 1}}})",
         "Dedazi Rivud rank value exceeds the exact wire range"},
        {R"({"weapon": {"2101": 4}})", "Dedazi Rivud weapon statistics row is invalid"},
        {R"({"weapon": {"2101": {"10": 4}}})", "Dedazi Rivud ammunition statistics row is invalid"},
        {R"({"collectables": {"1": {"ethical_kills": 1}}})", "Dedazi Rivud statistics counter is absent"},
    };
    for (const auto& c : cases) {
        const json::Value body = json::Object{{"data", json::parse(c.data)}};
        try {
            catalog.hunter_score(body);
            // Reached only if no exception was thrown. Without it, a case that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << c.data;
        } catch (const HunterScoreCatalogError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.data;
        }
    }
    // Exactly at the wire limit a single rank is fine; the capped sum stays small.
    const json::Value at_limit = json::parse(R"({"data": {"animal": {"3": {"ethical_kills": 9007199254740991}}}})");
    // Index 3 is rank 40, which reads the stag alone.
    EXPECT_EQ(catalog.rank_rows(at_limit)[3].value, 9007199254740991);
    // Ranks 10 and 40 both hold the limit value, and each is capped at 1000 before the sum, hence
    // 2000.
    EXPECT_EQ(catalog.hunter_score(at_limit), 2000);
}

TEST(HunterScore, CompilingRefusesEachMalformedCatalogue) {
    using Edit = std::function<void(json::Value&)>;
    // Replaces the selector of the first hunting rank, id 40. The inner lambda keeps only the
    // pointer, which is fine for string literals since they live as long as the program.
    auto set_selector = [](const char* selector) {
        return Edit([selector](json::Value& s) {
            s.at("ranks").at("hunting").at("ranks").at(0).at("value") = selector;
        });
    };
    // "Unsupported" covers a selector whose overall shape or counter fits no known form, such as a
    // weapon without the "*" part. "Invalid" covers a bad name list: empty, repeated or with a
    // malformed define. Rank id 20 is already used by the collecting category, so rank ids must be
    // unique across categories. The item case shows that skipping bad rows is allowed, but ending
    // with no identities is not.
    const struct {
        Edit edit;
        const char* message;
    } cases[] = {
        {set_selector("animal.MARSH_STAG.kills"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("animal.MARSH_STAG.collected"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("collectable.ANTLER_SHED.ethical_kills"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("weapon.RIFLE_A.ethical_kills"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("animal.MARSH_STAG"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("animal.[MARSH_STAG.ethical_kills"), "Dedazi Rivud rank selector is unsupported"},
        {set_selector("animal.[MARSH_STAG, MARSH_STAG].ethical_kills"), "Dedazi Rivud rank selector is invalid"},
        {set_selector("animal.[].ethical_kills"), "Dedazi Rivud rank selector is invalid"},
        {set_selector("animal._STAG.ethical_kills"), "Dedazi Rivud rank selector is invalid"},
        {set_selector("animal.WOLF.ethical_kills"), "Dedazi Rivud selector references unknown animal identity"},
        {set_selector("weapon.MARSH_STAG.*.ethical_kills"), "Dedazi Rivud selector references unknown weapon identity"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks").at(0).at("value") = 5; },
         "Dedazi Rivud rank selector is absent"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks").at(0).at("id") = 20; },
         "Dedazi Rivud catalogue contains a duplicate rank id"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks").at(0).at("id") = -1; },
         "Dedazi Rivud rank id is invalid"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks").at(0) = 1; }, "Dedazi Rivud rank row is invalid"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("id") = 2; },
         "Dedazi Rivud catalogue contains a duplicate category id"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("id") = "1"; }, "Dedazi Rivud rank category id is invalid"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks") = "x"; },
         "Dedazi Rivud rank category rows are invalid"},
        {[](json::Value& s) { s.at("ranks").at("hunting") = json::Array{}; }, "Dedazi Rivud rank category is invalid"},
        {[](json::Value& s) { s.at("ranks") = json::Array{}; }, "Dedazi Rivud rank catalogue is absent"},
        {[](json::Value& s) { s.at("ranks") = json::Object{}; }, "Dedazi Rivud catalogue has no ranks"},
        {[](json::Value& s) { s.as_object().erase("species"); }, "Dedazi Rivud species catalogue is absent"},
        {[](json::Value& s) { s.at("items") = json::Array{json::Object{{"id", true}, {"define", "X"}}}; },
         "Dedazi Rivud item catalogue produced no identities"},
        {[](json::Value& s) { s.at("collectables").as_array().push_back(json::Object{{"id", 8}, {"define", "ANTLER_SHED"}}); },
         "Dedazi Rivud collectable catalogue contains a duplicate define"},
        {[](json::Value& s) { s.at("species").as_array().push_back(json::Object{{"id", 3}, {"define", "OTHER"}}); },
         "Dedazi Rivud species catalogue contains a duplicate id"},
        {[](json::Value& s) { s = json::Array{}; }, "Dedazi Rivud catalogue seed is invalid"},
    };
    for (const auto& c : cases) {
        // Every case edits a fresh seed, so one broken catalogue cannot affect the next.
        json::Value s = seed();
        c.edit(s);
        try {
            HunterScoreCatalog::from_seed(s);
            ADD_FAILURE() << c.message;
        } catch (const HunterScoreCatalogError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Building the catalogue directly from an empty rule list is refused too, so going around
    // from_seed does not yield a catalogue without ranks.
    EXPECT_THROW(HunterScoreCatalog(std::vector<RankRule>{}), HunterScoreCatalogError);
}

TEST(HunterScore, DefineMapsSkipUnusableRows) {
    const DefineMaps maps = build_define_maps(seed());
    // Whole-map equality proves that the four unusable species rows left no entry. They are
    // dropped silently, whereas a repeated id or define among usable rows raises an error.
    EXPECT_EQ(maps.animal, (std::map<std::string, std::int64_t>{{"MARSH_STAG", 3}, {"RIDGE_BOAR", 7}}));
    // The weapon map is filled from the seed's "items" list, which has three usable rows.
    EXPECT_EQ(maps.weapon.size(), 3U);
    EXPECT_EQ(maps.collectable.at("ANTLER_SHED"), 1);
}

}  // namespace
