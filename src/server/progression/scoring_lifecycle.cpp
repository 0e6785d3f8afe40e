/*
 * Checks that a harvest event and the telemetry before it tell one consistent story, then picks
 * the score family and the events that family needs. Each event is validated alone first; shots
 * are then indexed by shot id, and the target animal's own events are gathered. Order and
 * conflicts are checked on those indexes, and the species, gender and shape of event 7 drive the
 * dispatch. Contradictions raise the invalid error and absent evidence the missing error, while
 * known gaps in the projections have errors of their own. The result is a summary of the evidence,
 * not a score.
 */
#include "server/progression/scoring_lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;
using Family = LifecycleRawScoreFamily;
using Requirement = ScoringEvidenceRequirement;

constexpr std::int64_t I32_MIN = -2147483648LL;
constexpr std::int64_t I32_MAX = 2147483647LL;

[[noreturn]] void invalid(const std::string& sentence) { throw InvalidScoringLifecycleError(sentence); }
[[noreturn]] void missing(const std::string& sentence) { throw MissingScoringLifecycleError(sentence); }

// A null pointer stands for an absent key and fails like a wrong type, so callers can pass the
// result of find() directly. Both bounds are inclusive.
bool int_in(const Value* v, std::int64_t low, std::int64_t high) {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

// Lengths are counted in code points, and text that cannot be counted or examined fails instead of
// throwing.
bool printable_text(const Value* v, std::size_t min_length, std::size_t max_length) {
    if (v == nullptr || !v->is_string()) return false;
    const auto count = utf8::code_point_count(v->as_string());
    if (!count || *count < min_length || *count > max_length) return false;
    try {
        return text::is_printable(v->as_string());
    } catch (const text::TextError&) {
        return false;
    }
}

constexpr std::array<std::string_view, 14> EVENT3_KEYS = {
    "event",       "antlers_score_percentage", "antlers_seed", "extended_species", "harvest_value",
    "trophy_integrity", "wound_time",          "individual",   "player_x",         "player_y",
    "player_z",    "scale",                    "base_texture", "fur_texture"};

void validate_strict_event3(const Value& e) {
    const auto refuse = [] { invalid("event 3 is invalid for lifecycle correlation"); };
    // Equal size here plus the presence of each listed key below means the object has exactly
    // these fourteen keys, with no extras. Later at() calls on the event depend on this.
    if (!e.is_object() || e.as_object().size() != EVENT3_KEYS.size()) refuse();
    for (std::string_view key : EVENT3_KEYS) {
        if (!e.as_object().contains(key)) refuse();
    }
    if (!int_in(e.find("event"), 3, 3)) refuse();
    const Value& percentage = e.at("antlers_score_percentage");
    // The percentage must be stored as a double, so an integer is refused, whereas the scale below
    // may be either.
    if (!percentage.is_double() || !std::isfinite(percentage.as_double())) refuse();
    for (const char* key : {"antlers_seed", "extended_species", "harvest_value", "trophy_integrity", "wound_time"}) {
        if (!int_in(e.find(key), 0, I32_MAX)) refuse();
    }
    if (!int_in(e.find("individual"), 1, I32_MAX)) refuse();
    for (const char* key : {"player_x", "player_y", "player_z"}) {
        if (!int_in(e.find(key), I32_MIN, I32_MAX)) refuse();
    }
    const Value& scale = e.at("scale");
    if (!(scale.is_integer() || (scale.is_double() && std::isfinite(scale.as_double())))) refuse();
    // The base texture needs at least one character, but the fur texture may be empty.
    if (!printable_text(e.find("base_texture"), 1, MAX_TEXTURE_LENGTH) ||
        !printable_text(e.find("fur_texture"), 0, MAX_TEXTURE_LENGTH)) {
        refuse();
    }
}

// Ties an event to its index in the history, which serves as its time. The pointer refers into the
// caller's array, so it is valid only while that history lives.
struct Positioned {
    std::size_t position;
    const Value* event;
};

// First position per shot id; a different repeat is a conflict.
void index_shot(std::map<std::int64_t, Positioned>& shots, std::size_t position, const Value& event,
                const char* label) {
    const std::int64_t shot = event.at("shot_id").as_int64();
    // try_emplace leaves an existing entry alone, so an identical repeat keeps the earliest
    // position: shot 5 at positions 2 and 6 stays at 2. A repeat that differs in any way is a
    // conflict.
    const auto [it, added] = shots.try_emplace(shot, Positioned{position, &event});
    if (!added && *it->second.event != event) invalid(std::string("conflicting ") + label + " evidence");
}

// The first of the individual's events of one kind; all must be identical.
const Positioned* first_identical(const std::vector<Positioned>& events, const char* label) {
    // Null leaves the decision to the caller: events 7 and 2 are always required, event 22 only
    // for some families. The returned pointer refers into the vector, which must not grow
    // afterwards.
    if (events.empty()) return nullptr;
    for (const auto& e : events) {
        if (*e.event != *events.front().event) invalid(std::string("conflicting ") + label + " evidence");
    }
    return &events.front();
}

template <std::size_t N>
bool among(const std::array<std::int64_t, N>& set, std::int64_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

// Species whose event 7 must carry the feature field without that implying class 4. All six are
// also in GRAMS, so they are scored by weight in grams.
constexpr std::array<std::int64_t, 6> CONDITIONAL_FEATURE = {17, 20, 25, 33, 34, 35};
constexpr std::array<std::int64_t, 5> BEAR = {9, 13, 30, 36, 37};
constexpr std::array<std::int64_t, 3> FELINE = {43, 49, 52};
constexpr std::array<std::int64_t, 8> GRAMS = {17, 20, 25, 33, 34, 35, 53, 57};

struct Dispatch {
    Family family;
    Requirement requirement;
};

// The order of the tests matters. class_four is consulted after the species above it, so species 8
// stays a moose rack even with a feature field, but it comes before the rack species below.
// Species 51 appears in no list: with a feature field it becomes class 4 and gets grams, without
// one it is unsupported.
Dispatch base_dispatch(std::int64_t base, std::int64_t gender, bool class_four) {
    constexpr auto both = Requirement::EVENT7_AND_EVENT22;
    constexpr auto only = Requirement::EVENT7_ONLY;
    if (base == 7) return {Family::PHEASANT_BODY_FEATURES, both};
    // Gender changes the evidence, not the family: gender 1 needs no event 22, any other value
    // does.
    if (base == 2) return {Family::TURKEY, gender == 1 ? only : both};
    if (among(BEAR, base)) return {Family::BEAR_BODY_FEATURES, only};
    if (base == 8) return {Family::MOOSE_RACK, both};
    if (base == 4 || base == 14 || base == 23 || base == 50) return {Family::WEIGHT_POUNDS, only};
    if (base == 58) return {Family::CONFIGURED_COYOTE_WEIGHT_POUNDS, only};
    if (base == 5 || base == 10) {
        // For these two species, gender changes both the family and the evidence, as tusks need
        // event 22 and weight does not.
        return gender == 0 ? Dispatch{Family::HOG_MALE_TUSKS, both} : Dispatch{Family::HOG_FEMALE_WEIGHT, only};
    }
    if (base == 21) return {Family::WEIGHT_KILOGRAMS, only};
    if (among(GRAMS, base) || class_four) return {Family::WEIGHT_GRAMS, only};
    if (among(FELINE, base)) return {Family::FELINE_BODY_FEATURES, only};
    if (base == 19 || base == 40) return {Family::ALPINE_IBEX_HORNS, both};
    if (base == 44 || base == 45 || base == 54) return {Family::SAFARI_DEER_RACK, both};
    if (base == 55) return {Family::FALLOW_DEER_RACK, both};
    if (base == 39 || base == 41) return {Family::BIGHORN_DALL_RACK, both};
    if (base == 24 || base == 42 || base == 46) return {Family::BISON_FAMILY_RACK, both};
    if (base == 18) return {Family::REINDEER_RACK, both};
    if (base == 0 || base == 6) return {Family::GENERIC_DEER_ZERO_ABNORMAL_RACK, both};
    if (base == 3 || base == 26 || base == 38) return {Family::GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK, both};
    // These species are recognised but refused. Species 1 can still be accepted through the
    // non-typical branch, which does not call this function.
    if (base == 1 || base == 11 || base == 12) {
        throw UnsupportedScoringLifecycleError("the selected rack projection is not implemented");
    }
    throw UnsupportedScoringLifecycleError("the client dispatch has no verified lifecycle score projection");
}

bool has_abnormals(const Value& event22) {
    for (const char* side : {"left_antler", "right_antler"}) {
        // The list may be absent on either side, which counts as having no abnormal points; one
        // non-empty side is enough.
        const Value* list = event22.at(side).find("abnormals");
        if (list != nullptr && !list->as_array().empty()) return true;
    }
    return false;
}

}  // namespace

const char* wire_name(Event3ScoringBranch branch) noexcept {
    return branch == Event3ScoringBranch::NON_TYPICAL ? "non_typical" : "base";
}

const char* wire_name(ScoringEvidenceRequirement requirement) noexcept {
    return requirement == Requirement::EVENT7_AND_EVENT22 ? "event7_and_event22" : "event7_only";
}

// Event 3 is listed although it is passed separately from the history. Event 21 is left out
// because a missed shot is not needed to score a harvest. The projector compares this list whole,
// so its order matters.
std::vector<std::int64_t> required_event_ids(ScoringEvidenceRequirement requirement) {
    if (requirement == Requirement::EVENT7_AND_EVENT22) return {1, 2, 3, 4, 7, 22};
    return {1, 2, 3, 4, 7};
}

// The history holds the events before the harvest, and event 3 itself is not accepted in it. The
// stages build on each other: later reads with at() rely on the validation done first, and the
// order checks rely on the indexes being complete.
ScoringLifecycleCorrelation validate_scoring_lifecycle(const Value& history, const Value& harvest_event) {
    validate_strict_event3(harvest_event);
    if (!history.is_array() || history.as_array().empty() || history.as_array().size() > MAX_HISTORY_EVENTS) {
        invalid("scoring lifecycle history is invalid");
    }
    const json::Array& events = history.as_array();
    for (const Value& e : events) {
        const Value* number = e.is_object() ? e.find("event") : nullptr;
        try {
            // Throwing the telemetry error locally sends a bad number, a non-object and a failed
            // validator to the same catch, so they share one message.
            if (!int_in(number, 1, 22)) throw TelemetryValidationError("");
            switch (number->as_int64()) {
                case 1: validate_event1(e); break;
                case 2: validate_event2(e); break;
                case 4: validate_event4(e); break;
                case 7: validate_event7(e); break;
                case 21: validate_event21(e); break;
                case 22: validate_event22(e); break;
                default: throw TelemetryValidationError("");
            }
        } catch (const TelemetryValidationError&) {
            invalid("scoring lifecycle history contains an unsupported event");
        }
    }

    const std::int64_t target = harvest_event.at("individual").as_int64();
    std::map<std::int64_t, Positioned> shots4;
    std::map<std::int64_t, Positioned> shots1;
    std::map<std::int64_t, Positioned> shots21;
    std::vector<Positioned> sevens;
    std::vector<Positioned> twos;
    std::vector<Positioned> twenty_twos;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Value& e = events[i];
        const std::int64_t number = e.at("event").as_int64();
        // Shot events are indexed for all animals, because a shot id must be consistent across the
        // whole history. Events 2, 7 and 22 are kept for the target alone, and validation has
        // already ruled out other numbers.
        if (number == 4) index_shot(shots4, i, e, "event 4");
        else if (number == 1) index_shot(shots1, i, e, "event 1");
        else if (number == 21) index_shot(shots21, i, e, "event 21");
        else if (e.at("individual").as_int64() == target) {
            (number == 7 ? sevens : number == 2 ? twos : twenty_twos).push_back({i, &e});
        }
    }
    for (const auto& [shot, hit] : shots1) {
        if (shots21.contains(shot)) invalid("one shot has both animal-hit and world-hit outcomes");
    }
    // Hits on other animals and on the world are held to the same rule as hits on the target: a
    // shot needs an event 4, and it must come first. Shot 5 registered at position 3 but hitting
    // at position 2 is invalid.
    for (const auto* outcome : {&shots1, &shots21}) {
        const std::string label = outcome == &shots1 ? "event 1" : "event 21";
        for (const auto& [shot, hit] : *outcome) {
            const auto registered = shots4.find(shot);
            if (registered == shots4.end()) missing(label + " has no correlated prior event 4");
            if (registered->second.position > hit.position) invalid(label + " precedes its event-4 registration");
        }
    }
    // A shot id has one entry in the index, so this holds one position per distinct shot that hit
    // the target, however often the event was repeated.
    std::vector<std::size_t> target_hits;
    for (const auto& [shot, hit] : shots1) {
        if (hit.event->at("individual").as_int64() == target) target_hits.push_back(hit.position);
    }
    if (target_hits.empty()) missing("event 3 has no correlated prior animal-hit event");
    const Positioned* seven = first_identical(sevens, "event 7");
    if (seven == nullptr) missing("event 3 has no correlated prior event 7");
    const Positioned* two = first_identical(twos, "event 2");
    if (two == nullptr) missing("event 3 has no correlated prior event 2");
    const Positioned* twenty_two = first_identical(twenty_twos, "event 22");
    // The list is known to be non-empty here, which dereferencing both iterators requires.
    const auto [first_hit, last_hit] = std::minmax_element(target_hits.begin(), target_hits.end());
    // Event 7 must come before the first hit and event 2 after the last. With hits at 3 and 5,
    // event 7 at 1 and event 2 at 6 pass, while event 2 at 4 fails. Repeats count by their first
    // position, so an early copy of event 2 fails even if another follows the last hit. Event 22
    // has no order rule.
    if (seven->position > *first_hit) invalid("event 7 does not precede the correlated animal hit");
    if (two->position < *last_hit) invalid("event 2 does not follow every correlated animal hit");

    const Value& e7 = *seven->event;
    const std::int64_t base = e7.at("species").as_int64();
    const std::int64_t extended = harvest_event.at("extended_species").as_int64();
    Event3ScoringBranch branch = Event3ScoringBranch::BASE;
    // Equal selectors mean the base branch. A different one is accepted only if it maps back to
    // the species in event 7.
    if (extended != base) {
        if (non_typical_base_species(extended) != base) {
            invalid("event 3 and event 7 have incompatible species selectors");
        }
        branch = Event3ScoringBranch::NON_TYPICAL;
    }

    const bool feature = e7.find("feature") != nullptr;
    if (among(CONDITIONAL_FEATURE, base) && !feature) invalid("event 7 omits the exact-build conditional feature field");
    // Bears and felines are scored from these measurements, so their absence is missing evidence,
    // whereas the conditional species above are treated as malformed.
    if ((among(BEAR, base) || among(FELINE, base)) && !feature) {
        missing("event 7 omits the packed body-feature measurements");
    }
    std::optional<std::int64_t> inferred;
    // Class 4 is not sent as such; it is deduced from a feature field on a species outside the
    // three lists that account for one.
    if (feature && !among(CONDITIONAL_FEATURE, base) && !among(BEAR, base) && !among(FELINE, base)) inferred = 4;

    // Starts with the non-typical result, which the base branch below replaces.
    Dispatch dispatch{Family::GENERIC_DEER_NON_TYPICAL_RACK, Requirement::EVENT7_AND_EVENT22};
    if (branch == Event3ScoringBranch::NON_TYPICAL) {
        if (feature) invalid("non-typical deer selector conflicts with event-7 shape");
        if (base != 0 && base != 1 && base != 6) invalid("non-typical deer selector has no exact base-species link");
    } else {
        dispatch = base_dispatch(base, e7.at("gender").as_int64(), inferred.has_value());
        const bool generic = dispatch.family == Family::GENERIC_DEER_ZERO_ABNORMAL_RACK ||
                             dispatch.family == Family::GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK;
        // Event 22 may still be null at this point because its presence is checked afterwards, so
        // the null test must stay. Both generic families require event 22, so a missing one is
        // reported just below.
        if (generic && twenty_two != nullptr && has_abnormals(*twenty_two->event)) {
            throw UnresolvedScoringBranchError(
                "generic deer with abnormal points requires the runtime variant selector");
        }
    }
    if (dispatch.requirement == Requirement::EVENT7_AND_EVENT22 && twenty_two == nullptr) {
        missing("the selected score projection requires correlated event 22");
    }

    ScoringLifecycleCorrelation out;
    out.base_species_id = base;
    out.family = dispatch.family;
    out.selector_branch = branch;
    out.evidence_requirement = dispatch.requirement;
    out.required_event_ids = required_event_ids(dispatch.requirement);
    out.inferred_animal_class = inferred;
    // Counts distinct shots that hit the target, while the world count covers the whole history.
    out.animal_hit_count = static_cast<std::int64_t>(target_hits.size());
    out.world_hit_count = static_cast<std::int64_t>(shots21.size());
    std::int64_t pending = 0;
    for (const auto& [shot, registration] : shots4) {
        // A shot with neither outcome is pending. With shots 1, 2 and 3 registered, 1 hitting an
        // animal and 2 the world, the result is 1. A hit on another animal also settles a shot,
        // though it is not in the target's hit count.
        if (!shots1.contains(shot) && !shots21.contains(shot)) ++pending;
    }
    out.pending_shot_count = pending;
    // Records presence even when the family does not need event 22.
    out.event22_present = twenty_two != nullptr;
    return out;
}

}  // namespace brackmoor::server::progression
