/*
 * Checks how a harvest score becomes text and how recorded scores reach the player's records. The
 * first tests cover the two small steps, decoding a one-letter score type and formatting a number.
 * The projector tests then join a validated event lifecycle with a raw score reconstruction and
 * break one input at a time to see which check refuses it. The last ones build a harvest-score
 * domain row by row, summarize it per species and overlay the best scores on a payload.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "server/progression/harvest_score_overlay.hpp"
#include "server/progression/harvest_score_presentation.hpp"
#include "server/progression/score_presentation.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/state/harvest_score_domain.hpp"

namespace {

namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
namespace t = brackmoor::testing;
using json::Value;
using namespace brackmoor::server::progression;

// Turns a call into one string, so a table row can check the result, the exception type and its
// message together. Invalid and unsupported are kept apart by prefix; any other exception escapes
// and fails the test.
template <class Call>
std::string outcome(Call&& call) {
    try {
        return "ok " + std::string(call());
    } catch (const InvalidScorePresentationError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const UnsupportedScorePresentationError& e) {
        return std::string("unsupported: ") + e.what();
    }
}

TEST(ScorePresentation, DecodesTheClientScoreTypes) {
    struct Case {
        Value wire;
        std::int64_t base;
        std::string expected;
    };
    // A null type means regular. An unknown single letter is unsupported, while a longer, empty or
    // non-string value is invalid. "S" depends on the species as well: it decodes for 30 and is
    // refused for 8. The last two rows lie just outside the accepted ids, as 2147483648 is one
    // more than the largest signed 32-bit integer.
    const std::vector<Case> cases = {
        {Value(), 8, "ok regular"},
        {Value("A"), 51, "ok air"},
        {Value("W"), 4, "ok weight"},
        {Value("T"), 5, "ok tusk"},
        {Value("G"), 2, "ok ground"},
        {Value("S"), 30, "ok polar_bear_special"},
        {Value("S"), 8, "unsupported: the special score type is guarded to Polar Bear by the client"},
        {Value("X"), 8, "unsupported: score type is not supported"},
        {Value("AA"), 8, "invalid: score type is invalid"},
        {Value(""), 8, "invalid: score type is invalid"},
        {Value(1), 8, "invalid: score type is invalid"},
        {Value(), -1, "invalid: base species ID is invalid"},
        {Value(), 2147483648LL, "invalid: base species ID is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return wire_name(decode_client_score_type(c.wire, c.base)); }), c.expected)
            << json::to_compact_json(c.wire) << " " << c.base;
    }
}

TEST(ScorePresentation, FormatsNarrowedNumbersWithTheClientsSeparator) {
    struct Case {
        Value prefix;
        Value number;
        std::string separator;
        std::string expected;
    };
    // Numbers are narrowed to float and then printed with four decimals: the float nearest
    // 3438.2992 is 3438.29931640625, hence 3438.2993. 1e39 is beyond the float range and is
    // refused, as are booleans and numeric strings, while the integer 12 is accepted. The
    // separator must be one character, counted as a character and not in bytes, since the two-byte
    // middle dot passes; digits, signs and whitespace are refused. A prefix may have 128
    // characters but not 129, and no line break.
    const std::vector<Case> cases = {
        {Value(""), Value(126.3386), ".", "ok 126.3386"},
        {Value("Score: "), Value(126.3386), ",", "ok Score: 126,3386"},
        {Value(""), Value(3438.2992), ".", "ok 3438.2993"},  // narrowed first
        {Value(""), Value(12), "\u00B7", "ok 12\u00B70000"},
        {Value(""), Value(126.3386), "7", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "-", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "+", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), " ", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "\u00B2", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "\u0663", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "\t", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "", "invalid: decimal separator is invalid"},
        {Value(""), Value(126.3386), "..", "invalid: decimal separator is invalid"},
        {Value(""), Value(true), ".", "invalid: score presentation number is invalid"},
        {Value(""), Value("1"), ".", "invalid: score presentation number is invalid"},
        {Value(""), Value(1e39), ".", "invalid: score presentation number is invalid"},
        {Value(std::string(128, 'p')), Value(1.5), ".", "ok " + std::string(128, 'p') + "1.5000"},
        {Value(std::string(129, 'p')), Value(1.5), ".", "invalid: localized score prefix is invalid"},
        {Value("Score\n"), Value(1.5), ".", "invalid: localized score prefix is invalid"},
        {Value(3), Value(1.5), ".", "invalid: localized score prefix is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return format_native_trophy_score(c.prefix, c.number, c.separator); }), c.expected)
            << c.separator << " " << json::to_compact_json(c.number);
    }
    // The suffix keeps one decimal and applies the separator to the number alone; the points in ".
    // CSS: " stay as they are.
    EXPECT_EQ(format_confirm_kill_css_suffix(Value(32.4), "."), ". CSS: 32.4");
    EXPECT_EQ(format_confirm_kill_css_suffix(Value(0.25), ","), ". CSS: 0,2");  // 0.25 is a tie: to even
    // The plain formatter does not narrow to float, so it keeps the 3438.2992 that became
    // 3438.2993 in the table above.
    EXPECT_EQ(brackmoor::numbers::fixed_text(3438.2992, 4), "3438.2992");
}

class ScorePresentationProjector : public ::testing::Test {
protected:
    // Built anew for each test of the fixture, and used both for reconstructing a raw score and
    // for projecting it.
    const ScoringProvenanceRegistry registry{t::synthetic_pins()};

    // Builds the event list in a fixed order: event 7, 4, 1, the optional 22, then 2. A null e22
    // leaves that event out, as for the goose. Events 1 and 2 carry the same 5 that the tests pass
    // to event3.
    static json::Array kill(const Value& e7, const Value* e22) {
        json::Array h{e7, t::event4(1), t::event1(5, 1)};
        if (e22 != nullptr) h.push_back(*e22);
        h.push_back(t::event2(5));
        return h;
    }
};

TEST_F(ScorePresentationProjector, CorrelatedMooseAndSnowGoosePassAndMismatchesDoNot) {
    const Value rack = t::moose_rack();
    const Value moose7 = t::event7(8, 0, 400000);
    // The lifecycle and the raw score are built from the same event 7 and the same rack. The
    // projector compares the two, so a valid pair needs matching sources.
    const auto moose_life = validate_scoring_lifecycle(Value(kill(moose7, &rack)), t::event3(5, 8));
    const auto moose_raw = reconstruct_lifecycle_raw_score(moose7, 0, &rack, 8, registry);
    // The score text is passed through unchanged and the CSS suffix appended to it: "Score:
    // 102.3701" and 32.4 give "Score: 102.3701. CSS: 32.4".
    const auto moose = project_supported_base_score_presentation(moose_life, moose_raw, Value("Score: 102.3701"),
                                                                 Value(), Value(32.4), ".", registry);
    EXPECT_EQ(moose.display_text(), "Score: 102.3701. CSS: 32.4");
    EXPECT_EQ(moose.css_text(), "32.4");
    EXPECT_EQ(moose.client_score_type(), ClientScoreType::REGULAR);
    EXPECT_EQ(moose.provenance(),
              registry.score_projection_provenance("moose_rack", CONFIRM_KILL_PRESENTATION_POLICY_VERSION));
    EXPECT_FALSE(moose.reward_eligible());
    EXPECT_STREQ(moose.source(), "opaque_update6_score_text");

    const Value goose7 = t::event7(51, 0, 2600, 9);
    const auto goose_life = validate_scoring_lifecycle(Value(kill(goose7, nullptr)), t::event3(5, 51));
    const auto goose_raw = reconstruct_lifecycle_raw_score(goose7, 4, nullptr, 51, registry);
    // The comma affects the CSS number alone: the supplied text keeps its point in 2600.0000 while
    // 57.5 becomes 57,5.
    const auto goose = project_supported_base_score_presentation(goose_life, goose_raw, Value("Score: 2600.0000 A"),
                                                                 Value("A"), Value(57.5), ",", registry);
    EXPECT_EQ(goose.display_text(), "Score: 2600.0000 A. CSS: 57,5");
    EXPECT_EQ(goose.client_score_type(), ClientScoreType::AIR);

    // Returns the CSS text, so a success with the fixed 1.0 reads "ok 1.0" and a refusal shows its
    // kind and message.
    const auto project = [&](const ScoringLifecycleCorrelation& life, const LifecycleRawScoreReconstruction& raw,
                             Value text, Value type) {
        return outcome([&] {
            return project_supported_base_score_presentation(life, raw, text, type, Value(1.0), ".", registry)
                .css_text();
        });
    };
    // Each copy below changes one field of a valid lifecycle, so the expected message points to
    // the check that field trips.
    auto non_typical = moose_life;
    non_typical.selector_branch = Event3ScoringBranch::NON_TYPICAL;
    auto wrong_ids = moose_life;
    // Leaves 22 out of the required ids. This is a different error from no_22, where the ids still
    // stand but the event is marked as absent.
    wrong_ids.required_event_ids = {1, 2, 3, 4, 7};
    auto no_22 = moose_life;
    no_22.event22_present = false;
    auto no_hits = moose_life;
    no_hits.animal_hit_count = 0;
    auto other_species = goose_life;
    other_species.base_species_id = 15;
    // A consistent lifecycle and reconstruction for species 2. It is refused as unsupported, not
    // invalid, because the evidence agrees but no presentation policy covers it.
    const auto female_turkey = reconstruct_lifecycle_raw_score(t::event7(2, 1, 5000), 0, nullptr, 2, registry);
    const auto turkey_life =
        validate_scoring_lifecycle(Value(kill(t::event7(2, 1, 5000), nullptr)), t::event3(5, 2));
    EXPECT_EQ(project(non_typical, moose_raw, Value("s"), Value()), "invalid: score lifecycle evidence is inconsistent");
    EXPECT_EQ(project(goose_life, moose_raw, Value("s"), Value("A")),
              "invalid: score lifecycle and raw reconstruction do not match");
    EXPECT_EQ(project(wrong_ids, moose_raw, Value("s"), Value()), "invalid: required scoring events are inconsistent");
    EXPECT_EQ(project(no_22, moose_raw, Value("s"), Value()), "invalid: required event 22 is missing");
    EXPECT_EQ(project(no_hits, moose_raw, Value("s"), Value()), "invalid: scoring event counts are invalid");
    EXPECT_EQ(project(moose_life, moose_raw, Value(""), Value()), "invalid: score text is invalid");
    EXPECT_EQ(project(moose_life, moose_raw, Value(std::string(257, 's')), Value()), "invalid: score text is invalid");
    // 256 characters is the longest accepted text; the line above fails with 257, and an empty
    // text fails too.
    EXPECT_EQ(project(moose_life, moose_raw, Value(std::string(256, 's')), Value()), "ok 1.0");
    // "A" is a valid type in itself, but the policy ties the type to the species: the moose needs
    // null and the goose needs "A", so swapping them is unsupported.
    EXPECT_EQ(project(moose_life, moose_raw, Value("s"), Value("A")),
              "unsupported: score type and text policy is not proven for this base lifecycle");
    EXPECT_EQ(project(goose_life, goose_raw, Value("s"), Value()),
              "unsupported: score type and text policy is not proven for this base lifecycle");
    EXPECT_EQ(project(turkey_life, female_turkey, Value("s"), Value()),
              "unsupported: score type and text policy is not proven for this base lifecycle");
    EXPECT_EQ(project(other_species, goose_raw, Value("s"), Value("A")),
              "invalid: score lifecycle and raw reconstruction do not match");
}

TEST(ScorePresentation, CatalogueKnowsTheTwoEvidencedSpecies) {
    const HarvestScorePresentationCatalog catalog;
    EXPECT_EQ(catalog.presentation_evidenced_species(), (std::set<std::int64_t>{8, 51}));
    EXPECT_EQ(catalog.real_wire_score_type(51), std::optional<std::string>("A"));
    // No wire type has two meanings here: species 8 is evidenced but regular, which has no letter,
    // while 30 has no evidence at all. Ask is_presentation_evidenced to tell them apart.
    EXPECT_EQ(catalog.real_wire_score_type(8), std::nullopt);
    EXPECT_EQ(catalog.real_wire_score_type(30), std::nullopt);
    EXPECT_TRUE(catalog.is_presentation_evidenced(8));
    EXPECT_FALSE(catalog.is_presentation_evidenced(9));
    const auto goose = catalog.presentation(51);
    EXPECT_TRUE(goose.presentation_evidenced);
    EXPECT_EQ(goose.client_score_type, ClientScoreType::AIR);
    // An id in range without evidence gives a row marked false with empty types. An exception is
    // kept for ids out of range, as below.
    EXPECT_EQ(catalog.presentation(7), (HarvestScorePresentation{7, false, std::nullopt, std::nullopt}));
    for (std::int64_t bad : {-1LL, 2147483648LL}) {
        try {
            catalog.presentation(bad);
            ADD_FAILURE() << bad;
        } catch (const HarvestScorePresentationError& e) {
            EXPECT_STREQ(e.what(), "base species id is invalid");
        }
    }
    // The same support row given twice must be refused at construction, so a species cannot end up
    // with two competing entries.
    const std::array<BaseScorePresentationSupport, 2> twice = {BASE_SCORE_PRESENTATION_SUPPORT[0],
                                                               BASE_SCORE_PRESENTATION_SUPPORT[0]};
    try {
        HarvestScorePresentationCatalog duplicate(twice);
        ADD_FAILURE();
    } catch (const HarvestScorePresentationError& e) {
        EXPECT_STREQ(e.what(), "duplicate presentation evidence for a base species");
    }
}

// Rows as the heartbeat records them.
Value scores(const std::vector<state::HarvestScore>& rows) {
    // Each record call returns a new domain that feeds the next. The operation id comes from the
    // kill id, so rows for one domain need distinct kill ids.
    Value domain = state::empty_harvest_score_domain();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        domain = state::harvest_score_domain_with_record(domain, "harvest-score:" + std::to_string(rows[i].kill_id),
                                                         rows[i])
                     .domain;
    }
    return domain;
}

TEST(HarvestScoreOverlay, BestRawScorePerSpeciesIntoMeRecords) {
    // Kill 2 is recorded after kill 4 with an equal score and still wins, so the tie is not
    // settled by arrival. The last row has a raw score of 0 and must not count as scored.
    const Value domain = scores({
        {4, 11, 8, 126.33860015869141, 32.4, std::nullopt, "Score: 126.3386", 1},
        {2, 12, 8, 126.33860015869141, 32.4, std::nullopt, "Score: 126.3386", 2},  // tie: lower kill id wins
        {3, 13, 51, 126.33860015869141, 10.5, "A", "Score: 126.3386 A", 3},
        {5, 14, 8, 90.5, 20.0, std::nullopt, "Score: 90.5000", 4},
        {6, 15, 30, 0.0, 0.0, "A", "No score", 5},
    });
    const Value summary = summarize_harvest_scores(domain);
    // Four of five rows count: 3 x 126.3386001586914 + 90.5 = 469.5158004760742. The CSS 32.4
    // comes back as the nearest float, 32.400001525878906, while 10.5 is exact. Species 8 stands
    // before 51, in numeric and not string order.
    EXPECT_EQ(json::to_compact_json(summary),
              R"({"scoredHarvests":4,"totalRawScore":469.5158004760742,"bestPerSpecies":{)"
              R"("8":{"killId":2,"individual":12,"rawScore":126.3386001586914,"css":32.400001525878906,)"
              R"("scoreType":null,"scoreText":"Score: 126.3386"},)"
              R"("51":{"killId":3,"individual":13,"rawScore":126.3386001586914,"css":10.5,)"
              R"("scoreType":"A","scoreText":"Score: 126.3386 A"}}})");
    // An existing record for another species stays in place, and the best raw scores are added
    // after it under their species ids.
    Value me = json::parse(R"({"records":{"7":3.5},"ems":1.0})");
    apply_harvest_scores_to_me(me, domain);
    EXPECT_EQ(json::to_compact_json(me.at("records")), R"({"7":3.5,"8":126.3386001586914,"51":126.3386001586914})");

    // Also checks that a refused overlay leaves the payload as it was. With a clash on 51, species
    // 8 must not have been written either, so the overlay has to finish its checks before it
    // changes anything.
    const auto message = [](const char* body, const Value& snapshot) {
        Value payload = json::parse(body);
        const Value before = payload;
        try {
            apply_harvest_scores_to_me(payload, snapshot);
            return std::string("(applied)");
        } catch (const HarvestScoreOverlayError& e) {
            EXPECT_EQ(payload, before);
            return std::string(e.what());
        }
    };
    EXPECT_EQ(message(R"({"records":{"51":1.0}})", domain), "Me/me records already contain a harvest-score key");
    EXPECT_EQ(message(R"({"records":[]})", domain), "Me/me records are unavailable");
    EXPECT_EQ(message(R"({})", domain), "Me/me records are unavailable");
    EXPECT_EQ(message(R"({"records":{}})", Value("broken")), "harvest score state has an unsupported shape");

    // With nothing but a zero score the summary is empty and the overlay adds no key, so species
    // 30 does not appear with a record of 0.
    const Value no_scores = scores({{6, 15, 30, 0.0, 0.0, "A", "No score", 5}});
    EXPECT_EQ(json::to_compact_json(summarize_harvest_scores(no_scores)),
              R"({"scoredHarvests":0,"totalRawScore":0.0,"bestPerSpecies":{}})");
    Value untouched = json::parse(R"({"records":{}})");
    apply_harvest_scores_to_me(untouched, no_scores);
    EXPECT_EQ(json::to_compact_json(untouched), R"({"records":{}})");
}

}  // namespace
