/*
 * Checks how an event 7 weight in grams becomes a binary32 score in pounds, kilograms or grams,
 * with a Python script repeating the arithmetic as a second source. The event7 builder makes the
 * input, the fixture supplies the provenance registry, and the animal class is passed as a
 * separate argument. Refusals are compared by exact text through failure, and the last test pins
 * the mapping from species to class.
 */
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/progression/direct_raw_score.hpp"
#include "server/progression/scoring_fixture.hpp"

namespace {

namespace json = brackmoor::json;
namespace numbers = brackmoor::numbers;
using json::Value;
using namespace brackmoor::server::progression;

// The text goes through the JSON reader, so both numbers arrive as parsed integers. Values the
// scorer refuses can be passed too, as the refusal cases do with 0 grams.
Value event7(std::int64_t species, std::int64_t grams) {
    return json::parse(R"({"x":1,"y":2,"z":3,"event":7,"gender":0,"special":0,"species":)" + std::to_string(species) +
                       R"(,"texture":1,"individual":5,"population":0,"weight_grams":)" + std::to_string(grams) + "}");
}

class DirectRawScore : public ::testing::Test {
protected:
    const ScoringProvenanceRegistry registry{brackmoor::testing::synthetic_pins()};
};

TEST_F(DirectRawScore, BinaryStepsAgainstPythonStruct) {
    struct Case {
        std::int64_t species;
        std::int64_t animal_class;
        std::int64_t grams;
        DirectRawScoreUnit unit;
        double expected;
    };
    // Each row names its class explicitly: species 21 and 50 get class 4 here, although
    // projected_runtime_animal_class maps both to 0. 16777217 is 2^24 + 1, which binary32 cannot
    // hold, so it becomes 16777216 before the division. An expected value of 0 means the row has
    // no literal and relies on Python alone.
    const std::vector<Case> cases = {
        {4, 0, 1000, DirectRawScoreUnit::pounds, 2.204622507095337},
        {4, 0, 90718, DirectRawScoreUnit::pounds, 199.9989471435547},
        {21, 4, 54321, DirectRawScoreUnit::kilograms, 54.32099914550781},
        {17, 0, 1234, DirectRawScoreUnit::grams, 1234.0},
        {4, 0, 16777217, DirectRawScoreUnit::pounds, 36987.4296875},
        {15, 4, 500, DirectRawScoreUnit::grams, 500.0},
        {50, 4, 2147483647, DirectRawScoreUnit::pounds, 0},
        {57, 0, 3, DirectRawScoreUnit::grams, 3.0},
        {23, 0, 77777, DirectRawScoreUnit::pounds, 0},
    };
    // One line per case in table order, so output line i belongs to cases[i].
    std::string input;
    for (const auto& c : cases) input += std::to_string(c.grams) + " " + unit_name(c.unit) + "\n";
    // f rounds to binary32 by packing and unpacking, and it is applied after each operation
    // because a single rounding at the end could differ in the last bits. For 1000 grams kg is
    // 1.0, so the score is the rounded factor itself, 2.204622507095337.
    const auto expected = brackmoor::testing::run_python(R"PY(
import sys, struct
f = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]
bits = lambda x: struct.pack('>f', x).hex().upper()
for line in open(sys.argv[1]):
    grams, unit = line.split()
    g = f(float(int(grams)))
    kg = f(g / f(1000.0))
    raw = g if unit == 'grams' else kg if unit == 'kilograms' else f(kg * f(2.2046226218487757))
    print(repr(raw), bits(raw), repr(kg))
)PY", input);
    // Must stop on a mismatch, because the loop indexes expected by case number.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto r = reconstruct_event7_direct_raw_score(event7(c.species, c.grams), c.animal_class, registry);
        const std::string got = numbers::python_repr(r.raw_score()) + " " +
                                numbers::binary32_to_hex(static_cast<float>(r.raw_score()));
        // The script prints score, bits and kilograms; cutting at the last space drops the
        // kilograms.
        EXPECT_EQ(got, expected[i].substr(0, expected[i].rfind(' '))) << i;
        if (c.expected != 0) {
            EXPECT_EQ(r.raw_score(), c.expected) << i;
        }
        EXPECT_EQ(r.unit(), c.unit) << i;
        EXPECT_EQ(r.wire_weight_grams(), c.grams);
        EXPECT_EQ(r.animal_class(), c.animal_class);
        EXPECT_EQ(r.base_species_id(), c.species);
        EXPECT_EQ(r.provenance().scorer_family(), std::string("weight_") + unit_name(c.unit));
        EXPECT_EQ(r.provenance(), registry.score_projection_provenance(std::string("weight_") + unit_name(c.unit)));
    }
    // The bits are the eight characters after the first space. At one kilogram they equal those of
    // the pounds factor.
    EXPECT_EQ(expected[0].substr(expected[0].find(' ') + 1, 8), "400D1889");
    EXPECT_EQ(expected[1].substr(expected[1].rfind(' ') + 1), "90.71800231933594");
    EXPECT_EQ(numbers::binary32_to_hex(POUNDS_PER_KILOGRAM), "400D1889");
    EXPECT_EQ(numbers::binary32_to_hex(GRAMS_PER_KILOGRAM), "447A0000");
}

// The prefix keeps the two exception types apart in the compared text. An exception of another
// type passes through and fails the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const UnsupportedDirectRawScorerError& e) {
        return std::string("unsupported: ") + e.what();
    } catch (const DirectRawScoreError& e) {
        return e.what();
    }
    return "(none)";
}

TEST_F(DirectRawScore, RefusalsAndMarkers) {
    // Species 15 with class 4 scores in grams in the table above, so class 0 is what causes this
    // refusal.
    EXPECT_EQ(failure([&] { reconstruct_event7_direct_raw_score(event7(15, 500), 0, registry); }),
              "unsupported: event 7 does not select a verified direct-weight scorer");
    EXPECT_EQ(failure([&] { reconstruct_event7_direct_raw_score(event7(15, 0), -1, registry); }),
              "animal class is invalid");  // before the event
    // One above the largest signed 32-bit value.
    EXPECT_EQ(failure([&] { reconstruct_event7_direct_raw_score(event7(15, 500), 2147483648LL, registry); }),
              "animal class is invalid");
    EXPECT_EQ(failure([&] { reconstruct_event7_direct_raw_score(event7(15, 0), 4, registry); }),
              "event 7 is invalid for score reconstruction");
    EXPECT_EQ(failure([&] { reconstruct_event7_direct_raw_score(Value("event"), 4, registry); }),
              "event 7 is invalid for score reconstruction");
    // The extra feature key is accepted and leaves the score unchanged.
    Value with_feature = event7(4, 1000);
    with_feature.as_object().insert_or_assign("feature", 12345);
    EXPECT_EQ(reconstruct_event7_direct_raw_score(with_feature, 0, registry).raw_score(), 2.204622507095337);

    const auto r = reconstruct_event7_direct_raw_score(event7(4, 1000), 0, registry);
    EXPECT_TRUE(r.quantized());
    EXPECT_FALSE(r.authoritative());
    EXPECT_FALSE(r.reward_eligible());
    EXPECT_STREQ(r.source_field(), "event7.weight_grams");
    const std::string text = r.to_string();
    // The text form must reveal neither score nor weight, yet still name the unit.
    EXPECT_EQ(text.find("2.2046"), std::string::npos);
    EXPECT_EQ(text.find("1000"), std::string::npos);
    EXPECT_NE(text.find("pounds"), std::string::npos);
}

TEST_F(DirectRawScore, AnimalClassMapping) {
    for (std::int64_t id = 0; id <= 58; ++id) {
        const bool class_four = id == 15 || id == 16 || id == 27 || id == 28 || id == 29 || id == 47 || id == 51;
        EXPECT_EQ(projected_runtime_animal_class(id), class_four ? 4 : 0) << id;
    }
    for (std::int64_t bad : {59LL, -1LL, 100LL}) {
        try {
            projected_runtime_animal_class(bad);
            // Reached only when the call returns, so a missing exception counts as a failure.
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "base species ID is invalid");
        }
    }
}

}  // namespace
