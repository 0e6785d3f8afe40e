/*
 * Exercises three ways of projecting a harvest onto a community score: natively from the animal
 * and rack events, from a trophy measurement percentage, and from the animal's weight. Each yields
 * a raw score that is placed in the configured species range and turned into a bounded css value.
 * The fixture loads configuration, weight bounds and provenance pins once for the suite, and thin
 * wrappers pass them to the projectors. The tests recompute the numbers in Python decimal, inspect
 * the recorded fields, follow the fallback order and compare each refusal with its error kind and
 * text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/progression/community_score_projection.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"

namespace {

namespace json = brackmoor::json;
namespace numbers = brackmoor::numbers;
using json::Value;
using namespace brackmoor::server::progression;
using brackmoor::testing::DemoScoringFiles;
using brackmoor::testing::Event22Spec;
using brackmoor::testing::event22;
using brackmoor::testing::event7;

// The percentage is a Value and not a double so that cases can pass an integer or a boolean as
// well; a boolean has to be refused as a signal.
Value event3(std::int64_t individual, std::int64_t extended, Value percentage) {
    return Value(json::Object{{"event", 3},
                              {"individual", individual},
                              {"extended_species", extended},
                              {"antlers_score_percentage", std::move(percentage)}});
}

using brackmoor::testing::moose_rack;

// Leaves the individual at the spec's default, which goes with the default of event7; the native
// projector refuses a rack that does not correlate with the animal. The abnormal points go on the
// left antler alone.
Value deer_rack(bool abnormal) {
    Event22Spec s;
    s.left.points = {{0, 500}, {1, 200}};
    s.right.points = {{0, 480}, {1, 210}};
    for (auto* a : {&s.left, &s.right}) a->h[0] = 100, a->h[1] = 90, a->h[2] = 80, a->h[3] = 70;
    if (abnormal) s.left.abnormals = std::vector<std::int64_t>{150, 40};
    s.inside_spread = 400;
    return event22(s);
}

using Projection = brackmoor::server::progression::CommunityScoreProjection;

// The trailing underscore keeps the fixture apart from the projection type of the same name. The
// alias after the class gives TEST_F the plain name and hides the type from then on, so code below
// refers to the type as Projection.
class CommunityScoreProjection_ : public ::testing::Test {
protected:
    // The wrappers dereference these three pointers without a test, so they have to be set before
    // a test body runs.
    static void SetUpTestSuite() {
        const auto& demo = DemoScoringFiles::get();
        config = new StaticScoringConfig(load_static_scoring_config(demo.config_path()));
        bounds = new StaticAnimalScoringBounds(load_static_animal_scoring_bounds(demo.bounds_path()));
        registry = new ScoringProvenanceRegistry(demo.pins());
    }
    static void TearDownTestSuite() {
        delete config;
        delete bounds;
        delete registry;
    }
    static inline StaticScoringConfig* config = nullptr;
    static inline StaticAnimalScoringBounds* bounds = nullptr;
    static inline ScoringProvenanceRegistry* registry = nullptr;

    // A null e22 means that no rack event was recorded. The species id is the harvest's extended
    // one, which can differ from the species in event 7: 100 goes with base 0.
    Projection native(std::int64_t ext, const Value& e7, const Value* e22 = nullptr) const {
        return project_community_harvest_score(*config, ext, e7, e22, *registry);
    }
    // Takes the expected individual separately, because the projector compares it with both
    // events.
    Projection measurement(std::int64_t ext, std::int64_t individual, const Value& e3,
                                         const Value& e7) const {
        return project_vessaline_measurement_score(*config, *bounds, ext, individual, e3, e7, *registry);
    }
    Projection weight(std::int64_t ext, std::int64_t individual, const Value& e7) const {
        return project_vessaline_weight_score(*config, *bounds, ext, individual, e7, *registry);
    }
    // The heartbeat's order: native, measurement, weight; "No score" stops.
    std::string chain(std::int64_t ext, const Value& e3, const Value& e7, const Value* e22 = nullptr) const {
        // The first handler returns, so a native score that is not positive ends the chain. The
        // second is empty on purpose: every other projection refusal falls through to the next
        // projector.
        try {
            return "native " + std::string(scorer_family_value(native(ext, e7, e22).family()));
        } catch (const NoCommunityScoreProjectionError& e) {
            return "No score";
        } catch (const CommunityScoreProjectionError&) {
        }
        try {
            // The individual is fixed at 5, so event 3 in the chain cases has to carry 5 as well.
            // The Python form of the number shows every significant digit, which makes the
            // comparison exact.
            return "measurement " + numbers::python_repr(measurement(ext, 5, e3, e7).raw_score());
        } catch (const CommunityScoreProjectionError&) {
        }
        try {
            return "weight " + numbers::python_repr(weight(ext, 5, e7).raw_score());
        } catch (const CommunityScoreProjectionError&) {
        }
        return "none";
    }
};
using CommunityScoreProjection = CommunityScoreProjection_;

// Prefixes the message with the error kind, so a case fails if the right text arrives under the
// wrong type. The projection itself is dropped, and an exception of another type escapes and fails
// the test.
std::string outcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const NoCommunityScoreProjectionError& e) {
        return std::string("no score: ") + e.what();
    } catch (const InvalidCommunityScoreEvidenceError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const UnsupportedCommunityScoreProjectionError& e) {
        return std::string("unsupported: ") + e.what();
    }
}

// Each projection's numbers recomputed with decimal from the configured row.
constexpr const char* ORACLE = R"PY(
import sys, json
from decimal import Decimal, ROUND_HALF_UP
def css(raw, row):
    lo, hi, mult = (Decimal(row[k]) for k in ('min', 'max', 'mult'))
    return float((((raw - lo) / (hi - lo)) * 100 * mult).quantize(Decimal('0.1'), rounding=ROUND_HALF_UP))
for line in open(sys.argv[1]):
    c = json.loads(line)
    row = c['row']
    lo, hi = Decimal(row['min']), Decimal(row['max'])
    if c['kind'] == 'native':
        raw = Decimal(repr(c['raw']))
    else:
        if c['kind'] == 'measurement':
            q = min(Decimal(repr(c['pct'])), Decimal(1))
        else:
            low, high = Decimal(c['low']), Decimal(c['high'])
            w = min(max(Decimal(c['grams']) / 1000, low), high)
            q = min(max((w - low) / (high - low), Decimal(0)), Decimal(1))
        raw = lo + q * (hi - lo)
    maximum = float(Decimal(100) * Decimal(row['mult']))
    score = float(raw)
    r = {'individual': c['individual'], 'trophy_shot': 1, 'score_text': 'Local score: %.4f' % score,
         'update': 6, 'score_type': None, 'score': score, 'css': min(max(css(raw, row), 0.0), maximum)}
    print(repr(maximum), json.dumps(r, separators=(",", ":")))
)PY";

// Extra data for a weight case: the script needs the grams, and the loop uses the sex to choose
// which bounds to send along.
Value weighed(std::int64_t grams, bool male) { return Value(json::Object{{"grams", grams}, {"male", male}}); }

TEST_F(CommunityScoreProjection, NumbersAndWireResultAgainstDecimal) {
    // The run closure delays the projection until the loop. Extra stays null for native cases,
    // which need nothing beyond the projection's own raw score.
    struct Case {
        const char* kind;
        std::function<Projection()> run;
        Value extra;
    };
    // Both racks have to outlive the cases, since the closures capture by reference and pass their
    // addresses.
    const Value e22_moose = moose_rack();
    const Value e22_deer = deer_rack(true);
    const std::vector<Case> cases = {
        {"native", [&] { return native(30, event7(30, 0, 90000, 196612000)); }, nullptr},  // CSS below 0
        {"native", [&] { return native(8, event7(8, 0, 400000), &e22_moose); }, nullptr},
        {"native", [&] { return native(100, event7(0, 0, 90000), &e22_deer); }, nullptr},
        {"native", [&] { return native(51, event7(51, 1, 2500)); }, nullptr},           // above max_score
        {"native", [&] { return native(4, event7(4, 0, 31000)); }, nullptr},
        {"measurement", [&] { return measurement(8, 5, event3(5, 8, 0.5), event7(8, 0, 1000)); },
         Value(json::Object{{"pct", 0.5}})},
        {"measurement", [&] { return measurement(100, 5, event3(5, 100, 1.25e-3), event7(0, 0, 1000, 12)); },
         Value(json::Object{{"pct", 1.25e-3}})},
        {"measurement", [&] { return measurement(2, 5, event3(5, 2, 1), event7(2, 1, 1000)); },
         Value(json::Object{{"pct", 1}})},
        {"weight", [&] { return weight(8, 5, event7(8, 0, 17777)); }, weighed(17777, true)},
        {"weight", [&] { return weight(51, 5, event7(51, 1, 60000)); }, weighed(60000, false)},
        {"weight", [&] { return weight(8, 5, event7(8, 0, 9999)); }, weighed(9999, true)},  // 1 g under, clamped
    };
    std::string input;
    std::vector<Projection> got;
    for (const auto& c : cases) {
        got.push_back(c.run());
        const auto& p = got.back();
        // Looked up by the configured species, not the base: a non-typical deer is scored by row
        // 100 although its animal event says 0.
        const auto& row = config->rule(p.configured_species_id());
        // The row's decimals travel as strings so that the script works from the exact configured
        // values. It reads raw for native lines alone; for the other kinds it derives the raw
        // score itself from the percentage or the weight.
        json::Object line{{"kind", c.kind},
                          {"individual", p.individual()},
                          {"raw", p.raw_score()},
                          {"row", json::Object{{"min", row.min_score.to_string()},
                                               {"max", row.max_score.to_string()},
                                               {"mult", row.css_multiplier.to_string()}}}};
        if (std::string(c.kind) == "measurement") line.insert_or_assign("pct", c.extra.at("pct"));
        if (std::string(c.kind) == "weight") {
            // Weight bounds belong to the base species, unlike the scoring row above.
            const auto& b = bounds->bounds(p.base_species_id());
            const bool male = c.extra.at("male").as_bool();
            line.insert_or_assign("grams", c.extra.at("grams"));
            line.insert_or_assign("low", (male ? b.min_weight_male_kg : b.min_weight_female_kg).to_string());
            // The deviation widens the upper bound but not the lower one. For a male of base 8 the
            // range is 10 to 30.25 kg, so 17777 g lies at 7.777 / 20.25, about 0.384 of the way
            // up.
            line.insert_or_assign("high", (male ? b.max_weight_male_kg + b.max_weight_deviation_male_kg
                                                : b.max_weight_female_kg + b.max_weight_deviation_female_kg)
                                              .to_string());
        }
        input += json::to_compact_json(Value(std::move(line))) + "\n";
    }
    // The script scales (raw - min) / (max - min) by 100 and the multiplier, rounds half up to one
    // decimal, and then limits the result to between 0 and 100 times the multiplier. Output lines
    // come back in case order.
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& p = got[i];
        // Compares text, so key order, number formatting and the null score_type have to agree
        // too, not just the values.
        EXPECT_EQ(numbers::python_repr(p.maximum_css()) + " " + json::to_compact_json(p.as_wire_result()), expected[i])
            << i;
        EXPECT_GE(p.css(), 0.0);
        EXPECT_LE(p.css(), p.maximum_css());
    }
    // Clamped at both ends.
    EXPECT_EQ(got[0].css(), 0.0);
    // Case 3 has a raw score above the row's maximum, so its css stops at the ceiling.
    EXPECT_EQ(got[3].css(), got[3].maximum_css());
    EXPECT_EQ(got[10].css(), 0.0);
    // 9999 g is raised to the 10 kg lower bound, which puts it at fraction 0 of the range and so
    // at the row's minimum of 18.
    EXPECT_EQ(got[10].raw_score(), 18.0);
    // The first 47 characters end just inside the score text, which pins the leading keys and
    // their order without relying on the script.
    EXPECT_EQ(json::to_compact_json(got[1].as_wire_result()).substr(0, 47),
              R"({"individual":5,"trophy_shot":1,"score_text":"L)");
}

TEST_F(CommunityScoreProjection, RecordFieldsAndProvenance) {
    const Value e22 = deer_rack(true);
    // Event 7 reports base species 0 while the harvest says 100, so the record has to keep the two
    // ids apart.
    const auto deer = native(100, event7(0, 0, 90000), &e22);
    EXPECT_EQ(deer.base_species_id(), 0);
    EXPECT_EQ(deer.configured_species_id(), 100);
    // The family is a variant over the native and percentile families. std::get throws if it holds
    // the other kind, so this also proves which projector made the record.
    EXPECT_EQ(std::get<LifecycleRawScoreFamily>(deer.family()), LifecycleRawScoreFamily::GENERIC_DEER_NON_TYPICAL_RACK);
    EXPECT_EQ(deer.animal_class_mapping_sha256(), registry->pins().animal_class_mapping_artifact_sha256);
    EXPECT_EQ(deer.provenance(), registry->score_projection_provenance("generic_deer_non_typical_rack"));
    EXPECT_EQ(deer.score_text(), "Local score: " + numbers::fixed_text(deer.raw_score(), 4));
    EXPECT_EQ(deer.runtime_animal_class(), 0);

    const auto goose = native(51, event7(51, 1, 2500));
    // The goose gets class 4 along with the mapping's hash, while the moose rack below records no
    // hash at all.
    EXPECT_EQ(goose.runtime_animal_class(), 4);
    EXPECT_TRUE(goose.animal_class_mapping_sha256().has_value());
    const Value moose = moose_rack();
    EXPECT_FALSE(native(8, event7(8, 0, 400000), &moose).animal_class_mapping_sha256().has_value());

    const auto w = weight(8, 5, event7(8, 0, 17777));
    EXPECT_EQ(std::get<VessalineScoreFamily>(w.family()), VessalineScoreFamily::WEIGHT_PERCENTILE);
    // A weight projection takes its animal class from the bounds table.
    EXPECT_EQ(w.runtime_animal_class(), bounds->bounds(8).runtime_animal_class);
    EXPECT_EQ(w.provenance().scorer_family(), "vessaline_weight_percentile");
    EXPECT_EQ(w.source_fields().size(), 10U);
    const auto m = measurement(8, 5, event3(5, 8, 0.5), event7(8, 0, 1000));
    EXPECT_STREQ(scorer_family_value(m.family()), "vessaline_trophy_measurement_percentile");
    EXPECT_EQ(m.runtime_animal_class(), 0);
    EXPECT_EQ(m.source_fields().front(), "event3.individual");

    // The printable form carries the score text but leaves out css, the raw score and the
    // provenance, so those do not end up wherever the record is printed.
    const std::string text = deer.to_string();
    EXPECT_NE(text.find("Local score"), std::string::npos);
    EXPECT_EQ(text.find("css="), std::string::npos);
    EXPECT_EQ(text.find("raw_score"), std::string::npos);
    EXPECT_EQ(text.find("provenance"), std::string::npos);
}

TEST_F(CommunityScoreProjection, ContractOrderAcrossTheThreeProjectors) {
    // The cases hold pointers to these racks, so they have to stay alive until the loop is done.
    const Value moose = moose_rack();
    const Value deer = deer_rack(true);
    struct Case {
        const char* name;
        std::int64_t ext;
        Value e3;
        Value e7;
        const Value* e22;
        std::string expected;
    };
    // Species 8 scores from 18 to 144.5. A signal of 0.5 gives 18 + 0.5 * 126.5 = 81.25. With no
    // signal, 17777 g gives 18 + 0.38405 * 126.5, about 66.58. Species 100 can fall back to a
    // measurement but not to weight, as the weight projector refuses extended species. The female
    // moose is refused by all three.
    const std::vector<Case> cases = {
        // A zero native score stops the chain, though the weight would score.
        {"turkey hen", 2, event3(5, 2, 0.0), event7(2, 1, 5000), nullptr, "No score"},
        {"bear without size", 30, event3(5, 30, 0.0), event7(30, 0, 90000, 0), nullptr, "No score"},
        {"rack without event 22", 8, event3(5, 8, 0.5), event7(8, 0, 17777), nullptr, "measurement 81.25"},
        {"rack without a signal", 8, event3(5, 8, 0.0), event7(8, 0, 17777), nullptr, "weight 66.58224691358025"},
        {"rack with event 22", 8, event3(5, 8, 0.0), event7(8, 0, 17777), &moose, "native moose_rack"},
        {"non-typical natively", 100, event3(5, 100, 0.5), event7(0, 0, 90000), &deer,
         "native generic_deer_non_typical_rack"},
        {"non-typical with feature", 100, event3(5, 100, 0.5), event7(0, 0, 90000, 7), &deer, "measurement 85.25"},
        {"non-typical never by weight", 100, event3(5, 100, 0.0), event7(0, 0, 90000, 7), &deer, "none"},
        {"female of a male-only base", 8, event3(5, 8, 0.5), event7(8, 1, 17777), nullptr, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(chain(c.ext, c.e3, c.e7, c.e22), c.expected) << c.name;
}

TEST_F(CommunityScoreProjection, Refusals) {
    const Value moose = moose_rack();
    // Differs from the first rack by its argument of 6, which is enough for the native projector
    // to treat it as belonging to another animal.
    const Value other = moose_rack(6);
    Value bad7 = event7(8, 0, 1000);
    // Without one of its keys event 7 is invalid as a whole, and both projectors given it have to
    // say so.
    bad7.as_object().erase("texture");
    // Male bounds of base 8: 10..30 kg, deviation 0.25, span 20: the largest
    // percentage is 1.0125 with a tolerance of 0.00005.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // The order of the tests inside the projectors shows here: species 200 and 77 also disagree
    // with event 7, yet the missing configuration is reported first. The signal limit is 20.25 /
    // 20 = 1.0125 plus the tolerance, so 1.01254 passes and 1.01256 does not. Weights get 1 g of
    // slack at each end: 9998 g and 30252 g are refused, 30251 g is accepted.
    const std::vector<Case> cases = {
        {"native: species id", [&] { native(-1, event7(8, 0, 1000)); }, "invalid: species evidence is invalid"},
        {"native: species id", [&] { native(2147483648LL, event7(8, 0, 1000)); },
         "invalid: species evidence is invalid"},
        {"native: event 7", [&] { native(8, bad7); }, "invalid: animal observation evidence is invalid"},
        {"native: unknown species", [&] { native(200, event7(8, 0, 1000)); },
         "unsupported: species scoring configuration is unavailable"},
        {"native: species mismatch", [&] { native(8, event7(7, 0, 1000)); },
         "invalid: animal observation and harvest species do not match"},
        {"native: selector of another base", [&] { native(101, event7(0, 0, 1000)); },
         "invalid: animal observation and harvest species do not match"},
        {"native: uncorrelated rack", [&] { native(8, event7(8, 0, 1000), &other); },
         "invalid: correlated lifecycle score evidence is invalid"},
        {"native: unprojected rack", [&] { native(1, event7(1, 0, 1000), &moose); },
         "unsupported: complete bounded score evidence is unavailable"},
        {"native: zero", [&] { native(9, event7(9, 0, 1000, 0)); },
         "no score: the bounded score projection is not positive"},
        {"measurement: individual", [&] { measurement(8, 0, event3(0, 8, 0.5), event7(8, 0, 1000)); },
         "invalid: individual evidence is invalid"},
        {"measurement: species id", [&] { measurement(-1, 5, event3(5, 8, 0.5), event7(8, 0, 1000)); },
         "invalid: species evidence is invalid"},
        {"measurement: event 3", [&] { measurement(8, 5, Value(json::Array{}), event7(8, 0, 1000)); },
         "invalid: harvest evidence is invalid"},
        {"measurement: event 7", [&] { measurement(8, 5, event3(5, 8, 0.5), bad7); },
         "invalid: animal observation evidence is invalid"},
        {"measurement: unknown species", [&] { measurement(77, 5, event3(5, 77, 0.5), event7(8, 0, 1000)); },
         "unsupported: species vessaline scoring configuration is unavailable"},
        {"measurement: bear", [&] { measurement(9, 5, event3(5, 9, 0.5), event7(9, 0, 1000, 1)); },
         "unsupported: species does not use an inferred trophy measurement"},
        {"measurement: harvest individual", [&] { measurement(8, 5, event3(6, 8, 0.5), event7(8, 0, 1000)); },
         "invalid: animal observation and harvest identity do not match"},
        {"measurement: harvest species", [&] { measurement(8, 5, event3(5, 100, 0.5), event7(8, 0, 1000)); },
         "invalid: animal observation and harvest identity do not match"},
        {"measurement: animal individual", [&] { measurement(8, 5, event3(5, 8, 0.5), event7(8, 0, 1000, {}, 6)); },
         "invalid: animal observation and harvest identity do not match"},
        {"measurement: female", [&] { measurement(8, 5, event3(5, 8, 0.5), event7(8, 1, 1000)); },
         "unsupported: this vessaline score branch is male-only"},
        {"measurement: boolean signal", [&] { measurement(8, 5, event3(5, 8, true), event7(8, 0, 1000)); },
         "unsupported: trophy measurement signal is unavailable"},
        {"measurement: zero signal", [&] { measurement(8, 5, event3(5, 8, 0.0), event7(8, 0, 1000)); },
         "unsupported: trophy measurement signal is unavailable"},
        {"measurement: within the tolerance", [&] { measurement(8, 5, event3(5, 8, 1.01254), event7(8, 0, 1000)); },
         "ok"},
        {"measurement: past the tolerance", [&] { measurement(8, 5, event3(5, 8, 1.01256), event7(8, 0, 1000)); },
         "unsupported: trophy measurement signal is unavailable"},
        {"weight: extended", [&] { weight(100, 5, event7(0, 0, 10000)); },
         "unsupported: extended-species vessaline scoring is unavailable"},
        {"weight: identity", [&] { weight(8, 5, event7(7, 0, 10000)); },
         "invalid: animal observation and harvest identity do not match"},
        {"weight: female", [&] { weight(8, 5, event7(8, 1, 10000)); },
         "unsupported: this vessaline score branch is male-only"},
        {"weight: 2 g under", [&] { weight(8, 5, event7(8, 0, 9998)); },
         "invalid: animal weight is outside the shipped species bounds"},
        {"weight: 1 g over", [&] { weight(8, 5, event7(8, 0, 30251)); }, "ok"},
        {"weight: 2 g over", [&] { weight(8, 5, event7(8, 0, 30252)); },
         "invalid: animal weight is outside the shipped species bounds"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
    // An accepted signal above 1 is capped at 1, so the raw score lands exactly on the maximum of
    // 144.5. Uncapped it would be 18 + 1.01254 * 126.5, about 146.09.
    EXPECT_EQ(measurement(8, 5, event3(5, 8, 1.01254), event7(8, 0, 1000)).raw_score(),
              config->rule(8).max_score.to_double());
}

}  // namespace
