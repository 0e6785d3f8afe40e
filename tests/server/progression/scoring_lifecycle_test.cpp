/*
 * Checks how validate_scoring_lifecycle ties a harvest event to the telemetry that came before it.
 * A history is built by kill(), altered by inserting or erasing single events, and passed in with
 * a separate event 3. outcome() turns either the accepted result or the refusal into one string,
 * so that a table of cases can compare both kinds. The order of events inside a history is part of
 * what is tested, so the positions in the table depend on the layout kill() produces.
 */
#include <gtest/gtest.h>

#include <functional>

#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_lifecycle.hpp"

namespace {

namespace json = brackmoor::json;
using json::Value;
using namespace brackmoor::server::progression;
namespace t = brackmoor::testing;
using Family = LifecycleRawScoreFamily;

// A small rack with one point on each side, 400 long on the left and 380 on the right. With
// abnormal set, the right side also gets an "abnormals" list holding one length of 90; without it,
// the key is absent on both sides.
Value rack(std::int64_t individual, bool abnormal = false) {
    t::Event22Spec s;
    s.individual = individual;
    s.left.points = {{0, 400}};
    s.right.points = {{0, 380}};
    if (abnormal) s.right.abnormals = std::vector<std::int64_t>{90};
    return t::event22(s);
}

// A clean kill of individual 5: observed, registered, hit, measured, dead;
// one shot missed into the world and one never resolved.
json::Array kill(const Value& e7, const Value* e22) {
    // Event 7 comes before the hit, and each event 4 comes before the outcome of its shot; the
    // cases below show that breaking either order is refused. They also address these entries by
    // index, so a new or moved entry shifts them.
    json::Array h{e7, t::event4(1), t::event1(5, 1), t::event4(2), t::event21(2), t::event4(3)};
    // With a null pointer the measurement is left out, and event 2 moves from index 7 to index 6.
    if (e22 != nullptr) h.push_back(*e22);
    h.push_back(t::event2(5));
    return h;
}

// Puts the kind of refusal in front of its message, so a case fails when the right sentence
// arrives with the wrong exception type. An exception of a type not caught here leaves the
// function and fails the running test.
std::string outcome(const Value& history, const Value& harvest) {
    try {
        const auto c = validate_scoring_lifecycle(history, harvest);
        std::string out = std::string("ok ") + wire_name(c.family) + " " + wire_name(c.selector_branch) + " " +
                          wire_name(c.evidence_requirement);
        // The suffix appears only when a class was inferred. Species 51 with feature 12 ends in
        // "class 4", while species 17 with feature 4 has no suffix.
        if (c.inferred_animal_class) out += " class " + std::to_string(*c.inferred_animal_class);
        return out;
    } catch (const InvalidScoringLifecycleError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const MissingScoringLifecycleError& e) {
        return std::string("missing: ") + e.what();
    } catch (const UnresolvedScoringBranchError& e) {
        return std::string("unresolved: ") + e.what();
    } catch (const UnsupportedScoringLifecycleError& e) {
        return std::string("unsupported: ") + e.what();
    }
}

TEST(ScoringLifecycle, CorrelatesOneConsistentKill) {
    const Value e22 = rack(5);
    json::Array history = kill(t::event7(8, 0, 400000), &e22);
    // Index 3 is directly after the original event 1, which stands at index 2. The copy is
    // identical, so it must not raise animal_hit_count above 1.
    history.insert(history.begin() + 3, t::event1(5, 1));  // a client retry
    const auto c = validate_scoring_lifecycle(Value(history), t::event3(5, 8));
    EXPECT_EQ(c.base_species_id, 8);
    EXPECT_EQ(c.family, Family::MOOSE_RACK);
    EXPECT_EQ(c.selector_branch, Event3ScoringBranch::BASE);
    EXPECT_EQ(c.evidence_requirement, ScoringEvidenceRequirement::EVENT7_AND_EVENT22);
    // Event 21 is in the history but not in this list, so a world hit is not required evidence.
    // Event 3 is listed although it arrives as the separate harvest argument.
    EXPECT_EQ(c.required_event_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 7, 22}));
    EXPECT_FALSE(c.inferred_animal_class.has_value());
    // Shot 1 hit the animal, shot 2 hit the world, and shot 3 has a registration but no outcome,
    // so each count is 1.
    EXPECT_EQ(c.animal_hit_count, 1);
    EXPECT_EQ(c.world_hit_count, 1);
    EXPECT_EQ(c.pending_shot_count, 1);
    EXPECT_TRUE(c.event22_present);
    EXPECT_TRUE(c.lifecycle_correlated());
    // Even a fully correlated kill is neither authoritative for the score nor eligible for a
    // reward.
    EXPECT_FALSE(c.score_authoritative());
    EXPECT_FALSE(c.reward_eligible());

    // A turkey with gender 1 needs no measurement, so 22 drops out of the required events. The
    // table below shows that the same species with gender 0 does need it.
    const auto hen = validate_scoring_lifecycle(Value(kill(t::event7(2, 1, 5000), nullptr)), t::event3(5, 2));
    EXPECT_EQ(hen.required_event_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 7}));
    EXPECT_FALSE(hen.event22_present);
}

TEST(ScoringLifecycle, EdgesOfTheEvidence) {
    const Value e22 = rack(5);
    const Value e22_abnormal = rack(5, true);
    const Value moose7 = t::event7(8, 0, 400000);
    // Takes the history by value, so the shared moose history stays unchanged from case to case.
    // In nested calls the inner one runs first, and the outer index counts in the array it
    // returned: once index 1 is erased, the hit stands at index 1, and an insertion at 2 lands
    // right behind it.
    const auto with = [](json::Array h, std::size_t at, Value e) {
        h.insert(h.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        return h;
    };
    const auto without = [](json::Array h, std::size_t at) {
        h.erase(h.begin() + static_cast<std::ptrdiff_t>(at));
        return h;
    };
    const json::Array moose = kill(moose7, &e22);  // 0:e7 1:e4 2:e1 3:e4 4:e21 5:e4 6:e22 7:e2
    Value e7_other = moose7;
    // One gram more than moose7 for the same individual, which is enough to make the two sightings
    // conflict.
    e7_other.as_object().insert_or_assign("weight_grams", 400001);
    Value e4_other = t::event4(1);
    // Same shot id as the first registration but another hash, so it is a conflict and not a
    // retry.
    e4_other.as_object().insert_or_assign("hash", 9);
    Value e3_integer = t::event3(5, 8);
    e3_integer.as_object().insert_or_assign("antlers_score_percentage", 1);
    Value e3_extra = t::event3(5, 8);
    e3_extra.as_object().insert_or_assign("extra", 1);
    Value e3_tab = t::event3(5, 8);
    e3_tab.as_object().insert_or_assign("fur_texture", "fur\tone");
    Value e3_empty_base = t::event3(5, 8);
    e3_empty_base.as_object().insert_or_assign("base_texture", "");
    Value e3_long = t::event3(5, 8);
    // 2049 characters is one past the accepted length; e3_max below holds exactly 2048 and must
    // pass.
    e3_long.as_object().insert_or_assign("fur_texture", std::string(2049, 'f'));
    Value e3_max = t::event3(5, 8);
    e3_max.as_object().insert_or_assign("fur_texture", std::string(2048, 'f'));
    // Grows the 8 events to 2049 by adding 2041 copies of the registration of shot 1. They go in
    // at index 1, between event 7 and the hit, so the order of the evidence stays valid.
    json::Array long_history = moose;
    while (long_history.size() < 2049) long_history.insert(long_history.begin() + 1, t::event4(1));

    // One row of the table. The expected text is the complete string from outcome(), with its
    // prefix and any class suffix.
    struct Case {
        const char* name;
        json::Array history;
        Value harvest;
        std::string expected;
    };
    // The early rows each break one link in the moose history. The next ones vary species, gender,
    // feature and rack to reach the different score families, and the last ones test the shape of
    // the history and of event 3. For the extended ids, event 7 must carry the matching base:
    // harvest 100 goes with species 0, while harvest 101 needs species 1 and is refused with 0.
    const std::vector<Case> cases = {
        {"retry of event 1", with(moose, 3, t::event1(5, 1)), t::event3(5, 8),
         "ok moose_rack base event7_and_event22"},
        {"same shot, other distance", with(moose, 3, t::event1(5, 1, 4521)), t::event3(5, 8),
         "invalid: conflicting event 1 evidence"},
        {"conflicting event 4", with(moose, 2, e4_other), t::event3(5, 8), "invalid: conflicting event 4 evidence"},
        {"event 4 after its hit", with(without(moose, 1), 2, t::event4(1)), t::event3(5, 8),
         "invalid: event 1 precedes its event-4 registration"},
        {"event 1 without event 4", without(moose, 1), t::event3(5, 8),
         "missing: event 1 has no correlated prior event 4"},
        {"event 21 without event 4", without(moose, 3), t::event3(5, 8),
         "missing: event 21 has no correlated prior event 4"},
        {"hit and world hit", with(moose, 5, t::event21(1)), t::event3(5, 8),
         "invalid: one shot has both animal-hit and world-hit outcomes"},
        {"no hit of the animal", kill(moose7, &e22), t::event3(6, 8),
         "missing: event 3 has no correlated prior animal-hit event"},
        {"event 7 after the hit", with(without(moose, 0), 2, moose7), t::event3(5, 8),
         "invalid: event 7 does not precede the correlated animal hit"},
        {"no event 7", without(moose, 0), t::event3(5, 8), "missing: event 3 has no correlated prior event 7"},
        {"conflicting event 7", with(moose, 1, e7_other), t::event3(5, 8), "invalid: conflicting event 7 evidence"},
        {"no event 2", without(moose, 7), t::event3(5, 8), "missing: event 3 has no correlated prior event 2"},
        {"event 2 before a later hit", with(with(moose, 8, t::event4(9)), 9, t::event1(5, 9)), t::event3(5, 8),
         "invalid: event 2 does not follow every correlated animal hit"},
        {"conflicting event 22", with(moose, 6, rack(5, true)), t::event3(5, 8),
         "invalid: conflicting event 22 evidence"},
        {"moose without event 22", without(moose, 6), t::event3(5, 8),
         "missing: the selected score projection requires correlated event 22"},
        {"event 22 of another animal", with(without(moose, 6), 6, rack(6)), t::event3(5, 8),
         "missing: the selected score projection requires correlated event 22"},
        {"turkey hen", kill(t::event7(2, 1, 5000), nullptr), t::event3(5, 2), "ok turkey base event7_only"},
        {"turkey tom", kill(t::event7(2, 0, 9000), nullptr), t::event3(5, 2),
         "missing: the selected score projection requires correlated event 22"},
        {"waterfowl-like with feature", kill(t::event7(51, 0, 2000, 12), nullptr), t::event3(5, 51),
         "ok weight_grams base event7_only class 4"},
        {"waterfowl-like without feature", kill(t::event7(51, 0, 2000), nullptr), t::event3(5, 51),
         "unsupported: the client dispatch has no verified lifecycle score projection"},
        {"moose with feature keeps its rack", kill(t::event7(8, 0, 400000, 3), &e22), t::event3(5, 8),
         "ok moose_rack base event7_and_event22 class 4"},
        {"conditional feature missing", kill(t::event7(17, 0, 2000), nullptr), t::event3(5, 17),
         "invalid: event 7 omits the exact-build conditional feature field"},
        {"conditional feature present", kill(t::event7(17, 0, 2000, 4), nullptr), t::event3(5, 17),
         "ok weight_grams base event7_only"},
        {"bear without feature", kill(t::event7(30, 0, 2000), nullptr), t::event3(5, 30),
         "missing: event 7 omits the packed body-feature measurements"},
        {"hog sow", kill(t::event7(5, 1, 20000), nullptr), t::event3(5, 5), "ok hog_female_weight base event7_only"},
        {"non-typical", kill(t::event7(0, 0, 90000), &e22_abnormal), t::event3(5, 100),
         "ok generic_deer_non_typical_rack non_typical event7_and_event22"},
        {"non-typical with feature", kill(t::event7(0, 0, 90000, 1), &e22), t::event3(5, 100),
         "invalid: non-typical deer selector conflicts with event-7 shape"},
        {"selector of another base", kill(t::event7(0, 0, 90000), &e22), t::event3(5, 101),
         "invalid: event 3 and event 7 have incompatible species selectors"},
        {"base deer with abnormal points", kill(t::event7(0, 0, 90000), &e22_abnormal), t::event3(5, 0),
         "unresolved: generic deer with abnormal points requires the runtime variant selector"},
        {"normal-only deer", kill(t::event7(26, 0, 90000), &e22), t::event3(5, 26),
         "ok generic_deer_normal_only_zero_abnormal_rack base event7_and_event22"},
        {"unimplemented rack", kill(t::event7(1, 0, 90000), &e22), t::event3(5, 1),
         "unsupported: the selected rack projection is not implemented"},
        {"empty history", {}, t::event3(5, 8), "invalid: scoring lifecycle history is invalid"},
        {"2049 events", long_history, t::event3(5, 8), "invalid: scoring lifecycle history is invalid"},
        {"an event 3 in the history", with(moose, 1, t::event3(5, 8)), t::event3(5, 8),
         "invalid: scoring lifecycle history contains an unsupported event"},
        {"a malformed event 4", with(moose, 1, Value(json::Object{{"event", 4}})), t::event3(5, 8),
         "invalid: scoring lifecycle history contains an unsupported event"},
        {"integer percentage", moose, e3_integer, "invalid: event 3 is invalid for lifecycle correlation"},
        {"extra key", moose, e3_extra, "invalid: event 3 is invalid for lifecycle correlation"},
        {"tab in a texture", moose, e3_tab, "invalid: event 3 is invalid for lifecycle correlation"},
        {"empty base texture", moose, e3_empty_base, "invalid: event 3 is invalid for lifecycle correlation"},
        {"texture one past the limit", moose, e3_long, "invalid: event 3 is invalid for lifecycle correlation"},
        {"texture at the limit", moose, e3_max, "ok moose_rack base event7_and_event22"},
    };
    // The name is printed on failure because the loop gives every row the same source line. EXPECT
    // lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(outcome(Value(c.history), c.harvest), c.expected) << c.name;
    // A history that is not an array cannot be a table row, since Case stores a json::Array. It
    // gets the same sentence as an empty history.
    EXPECT_EQ(outcome(Value("history"), t::event3(5, 8)), "invalid: scoring lifecycle history is invalid");
}

}  // namespace
