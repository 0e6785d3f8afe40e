/*
 * Exercises the collectable catalogue binding and the parsing of find events 24 and 36 into
 * pickups. A fixture loads the demo scoring files once, binds the shared catalogue payload for
 * each test and hands both to the parser. Event 24 names a catalogue type and carries a scale that
 * becomes the displayed measurement. Event 36 describes a shed antler, whose score comes from its
 * rack measurements or, failing that, from a percentage of the species' score range. Displays are
 * compared with Python, scores with a separate computation, and malformed events with their exact
 * error text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/lifecycle_raw_score.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"

namespace {

namespace json = brackmoor::json;
namespace t = brackmoor::testing;
using json::Value;
using namespace brackmoor::server::progression;

// Parsed once and kept for the whole run, so its address can be handed to the binder. The boolean
// id, the empty define and the bare strings are noise the binder has to pass over: the lists still
// bind, to 12 collectables.
const Value& payload() {
    static const Value p = json::parse(R"({
      "species":[{"id":3,"define":"RED_DEER"},{"id":8,"define":"MOOSE"},{"id":100,"define":"DEER_NT"},
                 {"id":true,"define":"BAD"},{"id":9,"define":""},"row",{"id":31,"define":"SASQUATCH"}],
      "collectables":[
        {"id":1,"cat":"ANTLER","name":"Stag Shed","species_define":"RED_DEER"},
        {"id":2,"cat":"MUSHROOM","name":"Chanterelle"},
        {"id":3,"cat":"PUMPKIN","name":"Pumpkin"},
        {"id":4,"cat":"FEATHER","name":"Golden Feather"},
        {"id":5,"cat":"OLD_FOSSIL","name":"Ammonite"},
        {"id":6,"cat":"ARTIFACT","name":"Old Coin"},
        {"id":7,"cat":"RECENT_FOSSIL","name":"Bone"},
        {"id":8,"cat":"TROPHY_PIN","name":"Pin"},
        {"id":9,"cat":"ANTLER","name":"Second Stag Shed","species_define":"RED_DEER"},
        {"id":10,"cat":"ANTLER","name":"Moose Shed","species_define":"MOOSE"},
        {"id":11,"cat":"ANTLER","name":"Sasquatch Shed","species_define":"SASQUATCH"},
        {"id":12,"cat":"SKULL","name":"Skull"},
        "not a row"]})");
    return p;
}

class CollectablesProtocol : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, which matters because the definitions member
    // reads config in its initializer.
    static void SetUpTestSuite() {
        const auto& demo = t::DemoScoringFiles::get();
        config = new StaticScoringConfig(load_static_scoring_config(demo.config_path()));
        registry = new ScoringProvenanceRegistry(demo.pins());
    }
    static void TearDownTestSuite() {
        delete config;
        delete registry;
    }
    static inline StaticScoringConfig* config = nullptr;
    static inline ScoringProvenanceRegistry* registry = nullptr;
    // Bound anew for each test, since gtest builds a fresh fixture object per test.
    const CollectableDefinitions definitions = collectable_definitions(&payload(), config);

    std::optional<CollectablePickup> parse(const Value& event) const {
        return parse_collectable_event(event, definitions, config, registry);
    }
    // Folds the three possible results into one string: the compact update, (none) for an event
    // that is not a collectable find, or the error text. An exception of another type escapes and
    // fails the test.
    std::string outcome(const Value& event) const {
        try {
            const auto pickup = parse(event);
            return pickup ? json::to_compact_json(pickup->update()) : "(none)";
        } catch (const CollectablesProtocolError& e) {
            return e.what();
        }
    }
};

// Builds the seven keys of an ordinary find. The parser wants exactly this set, so Refusals can
// break it by adding or erasing a single key. The spawn id comes back as collectable_id in the
// update.
Value find24(std::int64_t type, std::int64_t scale, std::int64_t spawn = 77) {
    return Value(json::Object{
        {"x", 1}, {"y", -2}, {"z", 3}, {"type", type}, {"event", 24}, {"scale", scale}, {"collectable_id", spawn}});
}

// Starts from the rack measurements and lays the event 36 keys over them. The percentage defaults
// to zero, so a score must then come from the rack itself.
Value shed(std::int64_t species, bool pair, double percentage = 0.0, std::int64_t crown_points = 0) {
    t::Event22Spec s;
    s.left.points = {{0, 500}, {1, 200}};
    s.right.points = {{0, 480}, {1, 210}};
    // The commas chain four assignments into one loop body, so both antlers get the same h values.
    for (auto* a : {&s.left, &s.right}) a->h[0] = 100, a->h[1] = 90, a->h[2] = 80, a->h[3] = 70;
    s.inside_spread = 400;
    json::Object e = t::trophy_measurements(s);
    // With zero the crown_points entry stays as trophy_measurements made it. A positive count
    // replaces it on the left antler alone, which is why the count errors name the left side.
    if (crown_points > 0) {
        json::Array points;
        for (std::int64_t i = 0; i < crown_points; ++i) points.push_back(json::Object{{"length", 10 + i}});
        e.at("left_antler").as_object().insert_or_assign("crown_points", std::move(points));
    }
    for (auto& [k, v] : json::Object{{"x", 4},
                                     {"y", 5},
                                     {"z", 6},
                                     {"event", 36},
                                     {"species_id", species},
                                     {"antlers_seed", 99},
                                     {"double_antler", pair},
                                     {"collectable_id", 12},
                                     {"antlers_score_percentage", percentage}}) {
        e.insert_or_assign(k, v);
    }
    return Value(std::move(e));
}

TEST_F(CollectablesProtocol, BindsTheCatalogueRows) {
    ASSERT_EQ(definitions.rows().size(), 12U);
    // RED_DEER is looked up in the species list and gives 3, which is the species id and the base
    // species id alike, hence the two threes.
    EXPECT_EQ(definitions.rows().front(), (CollectableDefinition{1, "ANTLER", "Stag Shed", 3, 3}));
    EXPECT_EQ(definitions.find(2)->category, "MUSHROOM");
    EXPECT_FALSE(definitions.find(2)->species_id.has_value());
    // A shed event carries a species but no catalogue type, so this lookup picks its row. Types 1
    // and 9 both name RED_DEER, and catalogue order decides.
    EXPECT_EQ(definitions.antler_for_species(3)->type_id, 1);  // the first of two
    // Binding works without a scoring configuration too; the moose then has its own id 8 as its
    // base.
    EXPECT_EQ(collectable_definitions(&payload(), nullptr).find(10)->base_species_id, 8);

    const auto message = [&](const std::string& body, const StaticScoringConfig* c = nullptr) {
        try {
            const Value v = json::parse(body);
            collectable_definitions(&v, c);
            return std::string("(bound)");
        } catch (const CollectablesProtocolError& e) {
            return std::string(e.what());
        }
    };
    // The message helper always parses a body and so cannot pass a null payload. ADD_FAILURE
    // catches the case where the call returns instead of throwing.
    try {
        collectable_definitions(nullptr, config);
        ADD_FAILURE();
    } catch (const CollectablesProtocolError& e) {
        EXPECT_STREQ(e.what(), "collectable catalogue is unavailable");
    }
    EXPECT_EQ(message("[]"), "collectable catalogue is unavailable");
    EXPECT_EQ(message("{}"), "collectable catalogue is empty");
    // Rows that are not objects are skipped, not refused, so a list holding just a string ends up
    // as empty as a missing one.
    EXPECT_EQ(message(R"({"collectables":["x"]})"), "collectable catalogue is empty");
    // A repeated id refuses the whole catalogue, even though each row would be valid alone.
    EXPECT_EQ(message(R"({"collectables":[{"id":1,"cat":"X","name":"a"},{"id":1,"cat":"Y","name":"b"}]})"),
              "collectable catalogue row is invalid");
    EXPECT_EQ(message(R"({"collectables":[{"id":1,"cat":"","name":"a"}]})"), "collectable catalogue row is invalid");
    EXPECT_EQ(message(R"({"collectables":[{"id":-1,"cat":"X","name":"a"}]})"), "collectable catalogue row is invalid");
    EXPECT_EQ(message(R"({"collectables":[{"id":1,"cat":"X"}]})"), "collectable catalogue row is invalid");
    // An antler row must resolve its define to a species, and this payload has no species list to
    // resolve it from.
    EXPECT_EQ(message(R"({"collectables":[{"id":1,"cat":"ANTLER","name":"a","species_define":"NONE"}]})"),
              "antler collectable species binding is invalid");
    // The largest signed 32-bit id is still a valid species id, and binding with a scoring
    // configuration present must not refuse it.
    EXPECT_EQ(message(R"({"species":[{"id":2147483647,"define":"HUGE"}],)"
                      R"("collectables":[{"id":1,"cat":"ANTLER","name":"a","species_define":"HUGE"}]})",
                      config),
              "(bound)");
}

TEST_F(CollectablesProtocol, OrdinaryFindDisplaysAgainstPython) {
    struct Case {
        std::int64_t type;
        std::int64_t scale;
    };
    // The counted types 3 and 12 probe rounding to even: 2500 and 1500 both give 2 points, 3500
    // gives 4, and 500 gives 0. A scale of 1000 gives the singular "1 point".
    std::vector<Case> cases = {{3, 2500}, {3, 1500}, {3, 1000}, {3, 0}, {3, 3500}, {12, 499}, {12, 500},
                               {2, 12345}, {2, 0},  {4, 1},    {5, 2147483647}, {6, 1005}, {7, 999999}, {8, 2},
                               {2, 1234567}};
    std::string input;
    // One line per case, in case order, because the results are matched by index. The script
    // splits on whitespace, which works as the categories contain none.
    for (const auto& c : cases) input += definitions.find(c.type)->category + " " + std::to_string(c.scale) + "\n";
    const auto expected = t::run_python(R"PY(
import sys
units = {'MUSHROOM': ' g', 'FEATHER': ' mm', 'OLD_FOSSIL': ' million years', 'ARTIFACT': ' years',
         'RECENT_FOSSIL': ' years'}
counted = {'SKULL', 'PANCAKE', 'PRESENT', 'PUMPKIN', 'TREASURE', 'EASTER_EGG'}
for line in open(sys.argv[1]):
    cat, scale = line.split()
    m = int(scale) / 1000
    if cat in counted:
        n = round(m)
        print('%d %s' % (n, 'point' if n == 1 else 'points'))
    else:
        print('%.3f%s' % (m, units.get(cat, '')))
)PY", input);
    // Must be an ASSERT, as the loop below indexes expected by case.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto pickup = parse(find24(cases[i].type, cases[i].scale));
        ASSERT_TRUE(pickup.has_value());
        EXPECT_EQ(pickup->display(), expected[i]) << cases[i].type << " " << cases[i].scale;
        // The measurement keeps the unrounded quotient even where the display is a whole count: a
        // scale of 2500 measures 2.5 but shows 2 points.
        EXPECT_EQ(pickup->measurement(), static_cast<double>(cases[i].scale) / 1000.0);
        EXPECT_FALSE(pickup->double_antler().has_value());
    }
    // Literal values pin the format independently of the script. Here 2500 / 1000 = 2.5 goes to
    // the even neighbour 2.
    EXPECT_EQ(expected[0], "2 points");
    EXPECT_EQ(expected[7], "12.345 g");
    EXPECT_EQ(json::to_compact_json(parse(find24(2, 12345))->update()),
              R"({"update":7,"score":"12.345 g","collectable_id":77})");
}

TEST_F(CollectablesProtocol, ShedAntlers) {
    const auto pair = parse(shed(3, true));
    const auto single = parse(shed(3, false));
    ASSERT_TRUE(pair && single);
    EXPECT_EQ(pair->double_antler(), true);
    EXPECT_EQ(single->double_antler(), false);
    EXPECT_EQ(pair->definition().type_id, 1);
    // The reconstruction of the normal-only deer, rounded to six decimals.
    Value e22 = t::event22([] {
        // Repeats the points and spread used by shed(), so both describe the same rack. Individual
        // 1 has to agree with the last argument of event7 below, or the two events would not
        // correlate.
        t::Event22Spec s;
        s.individual = 1;
        s.left.points = {{0, 500}, {1, 200}};
        s.right.points = {{0, 480}, {1, 210}};
        for (auto* a : {&s.left, &s.right}) a->h[0] = 100, a->h[1] = 90, a->h[2] = 80, a->h[3] = 70;
        s.inside_spread = 400;
        return s;
    }());
    const double raw = reconstruct_lifecycle_raw_score(t::event7(3, 0, 1, std::nullopt, 1), 0, &e22, 3, *registry)
                           .raw_score();
    EXPECT_EQ(pair->measurement(), brackmoor::numbers::round_to_six_decimals(raw));
    // A single antler scores half the rack. The halving comes before the rounding, so half of an
    // already rounded value could differ in the last decimal.
    EXPECT_EQ(single->measurement(), brackmoor::numbers::round_to_six_decimals(raw / 2));
    EXPECT_EQ(pair->display(), brackmoor::numbers::fixed_text(pair->measurement(), 3));
    EXPECT_EQ(json::to_compact_json(single->update()),
              R"({"update":7,"score":")" + single->display() + R"(","collectable_id":12})");
    // 128 crown points is the largest accepted count; Refusals shows 129 being turned away.
    EXPECT_TRUE(parse(shed(3, true, 0.0, 128)).has_value());

    // No reconstruction for the sasquatch: the percentage decides.
    const auto sasquatch = parse(shed(31, true, 0.5));
    const auto& row = config->rule(31);
    // Half way between the row's minimum and maximum, worked out in decimal and converted to
    // double at the end. The event is a pair, so nothing is halved.
    const double by_percentage =
        (row.min_score + brackmoor::decimal::Decimal28::from_double(0.5) * (row.max_score - row.min_score)).to_double();
    ASSERT_TRUE(sasquatch.has_value());
    EXPECT_EQ(sasquatch->measurement(), brackmoor::numbers::round_to_six_decimals(by_percentage));
}

TEST_F(CollectablesProtocol, Refusals) {
    // Takes the event by value, so each case edits its own copy of a valid event and differs from
    // it in one respect.
    const auto with = [](Value e, const char* key, Value v) {
        e.as_object().insert_or_assign(key, std::move(v));
        return e;
    };
    const auto without = [](Value e, const char* key) {
        e.as_object().erase(key);
        return e;
    };
    const auto side = [&](const char* key, Value v) {
        Value e = shed(3, true);
        e.at("left_antler").as_object().insert_or_assign(key, std::move(v));
        return e;
    };
    // The second key beside length is what breaks the crown point's shape; the right side is used
    // so that the message has to name it.
    Value odd_crown = shed(3, true);
    odd_crown.at("right_antler").as_object().insert_or_assign("crown_points",
                                                               json::Array{json::Object{{"length", 1}, {"x", 2}}});
    struct Case {
        const char* name;
        Value event;
        std::string expected;
    };
    // Some values sit just outside a limit: 2147483648 is one past the signed 32-bit range, and
    // 1.0 is a double where an integer is required. Type 1 exists but is an antler, which event 24
    // may not name. Species 100 is listed but has no antler row. The negative percentage is
    // refused even for the deer, whose rack could be scored without it.
    const std::vector<Case> cases = {
        {"other event", Value(json::Object{{"event", 3}}), "(none)"},
        {"boolean event", Value(json::Object{{"event", true}}), "(none)"},
        {"not an object", Value(24), "collectable event is not an object"},
        {"extra key", with(find24(2, 1), "extra", 1), "collectable event has an unsupported shape"},
        {"missing key", without(find24(2, 1), "z"), "collectable event has an unsupported shape"},
        {"spawn id", find24(2, 1, -1), "collectable spawn id is invalid"},
        {"type id", with(find24(2, 1), "type", 1.0), "collectable type id is invalid"},
        {"antler type", find24(1, 1000), "collectable type is unavailable"},
        {"unknown type", find24(99, 1000), "collectable type is unavailable"},
        {"coordinate", with(find24(2, 1), "y", 2147483648LL), "collectable y coordinate is invalid"},
        {"scale", find24(2, -1), "collectable scale is invalid"},
        {"shed extra key", with(shed(3, true), "extra", 1), "antler collectable has an unsupported shape"},
        {"shed species id", with(shed(3, true), "species_id", "3"), "collectable species id is invalid"},
        {"shed pair flag", with(shed(3, true), "double_antler", 1), "antler collectable type is invalid"},
        {"shed seed", with(shed(3, true), "antlers_seed", -4), "collectable antler seed is invalid"},
        {"shed species", shed(100, true), "antler collectable species is unavailable"},
        {"side not an object", with(shed(3, true), "left_antler", 1), "left antler is invalid"},
        {"side extra key", side("extra", 1), "left antler has an unsupported shape"},
        {"crown points not a list", side("crown_points", 1), "left antler crown points are invalid"},
        {"129 crown points", shed(3, true, 0.0, 129), "left antler crown points are invalid"},
        {"crown point shape", odd_crown, "right antler crown point has an unsupported shape"},
        {"crown point length", side("crown_points", json::Array{json::Object{{"length", -1}}}),
         "collectable crown point length is invalid"},
        {"measurements", with(shed(3, true), "tail", -1), "antler measurements are invalid"},
        {"percentage text", with(shed(3, true), "antlers_score_percentage", "1"),
         "collectable antler score percentage is invalid"},
        {"negative percentage", shed(3, true, -0.5), "antler score percentage is invalid"},
        {"no reconstruction, zero percentage", shed(31, true, 0.0), "antler score cannot be reconstructed"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.event), c.expected) << c.name;
    // Without a scoring configuration the percentage cannot score.
    EXPECT_THROW(parse_collectable_event(shed(31, true, 0.5), definitions, nullptr, registry),
                 CollectablesProtocolError);
}

}  // namespace
