/*
 * Turns one harvest into the result the client shows, by way of an ammunition verdict and, where
 * the evidence allows, a projected score. The main path first validates the individual, then
 * judges the shots, then tries the projection, and falls back to a "No score" form. Verdict and
 * projection each read the animal's telemetry for themselves and share no state, so either can be
 * called alone. Missing evidence ends in an unverifiable verdict or an absent projection rather
 * than an exception, but a harvest without an integer individual throws std::invalid_argument once
 * the individual is needed.
 */
#include "server/gameplay/harvest_result.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "server/gameplay/event_fields.hpp"
#include "server/gameplay/hunt_credits.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/progression/harvest_score_presentation.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/static_scoring.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Object;
using json::Value;

// The verdict holds views, not copies, so both arguments must outlive it; callers here pass
// literals or namespace constants.
constexpr AmmunitionVerdict verdict(std::string_view kind, std::string_view reason) { return {kind, reason}; }

std::int64_t individual_of(const Value& harvest) {
    const auto individual = int_member(harvest, "individual");
    if (!individual) throw std::invalid_argument("harvest individual is invalid");
    return *individual;
}

// The telemetry of the harvested animal: a value, none, or the read's error.
struct TelemetryRead {
    // Empty both when there is no telemetry and when the read failed; `failed` tells the two
    // apart, and the verdict gives each its own reason.
    std::optional<Value> snapshot;
    bool failed = false;
};

// Contains HarvestTelemetryError alone; other exceptions reach the caller. `report` decides
// whether the refusal is noted: the verdict passes true and the projection false, so one harvest
// result does not note the same failed read twice.
TelemetryRead read_telemetry(const GameplayServices& services, const std::string& session_id,
                             std::int64_t individual, bool report) {
    if (services.telemetry == nullptr) return {};
    try {
        return {services.telemetry->snapshot(session_id, individual), false};
    } catch (const progression::HarvestTelemetryError& error) {
        if (report) note_refusal(services, "harvest.unverifiable_telemetry", error);
        return {std::nullopt, true};
    }
}

// Score 0 cannot be mistaken for a projected result, because a projection must score above 0 to be
// accepted. The form has the same seven keys as a projection.
Value no_score_form(std::int64_t individual) {
    return Value(Object{{"individual", individual},
                        {"trophy_shot", 1},
                        {"score_text", "No score"},
                        {"update", 6},
                        {"score_type", Value()},
                        {"score", 0},
                        {"css", 0.0}});
}

// Differs from the "No score" form in trophy_shot 0 and score -1, and it still carries a score
// type, which the caller chooses.
Value disqualified_form(std::int64_t individual, Value score_type) {
    return Value(Object{{"individual", individual},
                        {"trophy_shot", 0},
                        {"score_text", "Disqualified "},
                        {"update", 6},
                        {"score_type", std::move(score_type)},
                        {"score", -1},
                        {"css", 0.0}});
}

// Accepts integers and doubles, and gives none for other kinds, NaN and infinities, so callers can
// compare the number without further checks.
std::optional<double> finite_number(const Value& value) {
    double number = 0;
    if (value.is_int64()) {
        number = static_cast<double>(value.as_int64());
    } else if (value.is_double()) {
        number = value.as_double();
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Checks the text as the projection made it. Relabelling to "Score: ..." happens later and drops
// this prefix, so it must not be passed through here again. The length limit counts bytes.
bool is_presentation_text(const Value& text) {
    if (!text.is_string()) return false;
    const std::string& s = text.as_string();
    return !s.empty() && s.size() <= MAX_HARVEST_PRESENTATION_TEXT &&
           s.starts_with(progression::LOCAL_SCORE_PREFIX);
}

// The wire fields of a projection, when they are exactly what the client
// may be shown for this harvest.
bool projection_fields_are_sound(const Value& fields, std::int64_t individual) {
    // Seven members plus the presence of these seven distinct keys means no extra field can reach
    // the client. The at() calls below rely on the keys being there.
    if (!fields.is_object() || fields.as_object().size() != 7) return false;
    for (const char* key : {"css", "score", "update", "individual", "score_text", "score_type", "trophy_shot"})
        if (!fields.as_object().contains(key)) return false;
    const auto score = finite_number(fields.at("score"));
    const Value& css = fields.at("css");
    // An absent integer member compares unequal, so a missing or mistyped field fails as a wrong
    // one does. score must be above 0 while css may be 0, and css must be a double: an integer 0
    // is refused. score_type must still be null, since a type is filled in only by the later
    // relabelling.
    return int_member(fields, "individual") == individual && int_member(fields, "trophy_shot") == 1 &&
           int_member(fields, "update") == 6 && fields.at("score_type").is_null() && score && *score > 0 &&
           *score <= MAX_HARVEST_PRESENTATION_NUMBER && css.is_double() && std::isfinite(css.as_double()) &&
           css.as_double() >= 0 && css.as_double() <= MAX_HARVEST_PRESENTATION_NUMBER &&
           is_presentation_text(fields.at("score_text"));
}

// The score in fixed-point notation with exactly four decimals, correctly
// rounded from its binary64 value.
std::optional<std::string> four_decimals(const Value& score) {
    // Integers are written directly, without passing through a double, so large ones keep all
    // their digits: 250 gives "250.0000".
    if (score.is_int64()) return std::to_string(score.as_int64()) + ".0000";
    if (!score.is_double() || !std::isfinite(score.as_double())) return std::nullopt;
    // The largest finite double has 309 digits before the point; with a sign, the point and four
    // decimals that makes 315 characters, so 400 is enough.
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, score.as_double(), std::chars_format::fixed, 4);
    if (error != std::errc()) return std::nullopt;
    return std::string(buffer, end);
}

}  // namespace

const progression::HarvestScorePresentationCatalog& presentation_catalog(const GameplayServices& services) {
    // Built on first use and kept until the program ends, so the returned reference stays valid. A
    // catalogue from the services must outlive the caller's use of it.
    static const progression::HarvestScorePresentationCatalog built_in;
    return services.presentation != nullptr ? *services.presentation : built_in;
}

std::optional<std::int64_t> configured_base_species(const GameplayServices& services, const json::Value& harvest) {
    if (services.scoring == nullptr) return std::nullopt;
    const auto extended = int_member(harvest, "extended_species");
    if (!extended) return std::nullopt;
    const auto& config = *services.scoring;
    // The species may be known under its own id or as an extended id mapped to a base, and either
    // is enough. Ids in neither table stop here, before the lookup.
    if (!config.species_by_id().contains(*extended) && !config.base_species_by_extended().contains(*extended))
        return std::nullopt;
    try {
        return config.base_species_id(*extended);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tries three routes: the species the harvest names, the species observed for the individual, and
// the base of the named species. The first two work without a scoring configuration, so
// suppression still applies when none is loaded.
bool harvest_references_suppressed_species(const GameplayServices& services, const std::string& session_id,
                                           const json::Value& harvest) {
    const Value* extended = harvest.is_object() ? harvest.find("extended_species") : nullptr;
    if (extended != nullptr && launch::is_suppressed_species_id(*extended)) return true;
    if (const auto individual = int_member(harvest, "individual")) {
        // The observed species counts even when the harvest names a different one or names none.
        const auto observed = observed_individual_species(services, session_id, *individual);
        if (observed && launch::is_suppressed_species_id(*observed)) return true;
    }
    if (services.scoring == nullptr || extended == nullptr || !extended->is_int64()) return false;
    try {
        return launch::is_suppressed_species_id(services.scoring->base_species_id(extended->as_int64()));
    } catch (const std::exception&) {
        // A species the configuration cannot resolve is not suppressed by this route; the two
        // earlier routes have already been tried.
        return false;
    }
}

// Checks run from the harvest as a whole down to single shots. Disqualification needs positive
// evidence, a suppressed species or a nonpermitted shot; each gap in the evidence gives
// unverifiable with the reason of the first gap found.
AmmunitionVerdict harvest_ammunition_verdict_detail(const GameplayServices& services, const std::string& session_id,
                                                    const json::Value& harvest) {
    if (harvest_references_suppressed_species(services, session_id, harvest))
        return verdict(HARVEST_CREDIT_DISQUALIFIED, "suppressed_species");
    if (services.scoring == nullptr) return verdict(HARVEST_CREDIT_UNVERIFIABLE, "no_scoring_config");
    const TelemetryRead read = read_telemetry(services, session_id, individual_of(harvest), true);
    if (read.failed) return verdict(HARVEST_CREDIT_UNVERIFIABLE, HARVEST_QUARANTINED_REASON);
    if (!read.snapshot) return verdict(HARVEST_CREDIT_UNVERIFIABLE, "no_animal_telemetry");
    const Value* shots = read.snapshot->find("event1");
    if (shots == nullptr || !shots->is_array() || shots->as_array().empty())
        return verdict(HARVEST_CREDIT_UNVERIFIABLE, "no_shot_telemetry");
    // The species recorded in the telemetry takes precedence; the harvest's own claim is used when
    // event7 has no integer species.
    auto species = int_member(read.snapshot->at("event7"), "species");
    if (!species) species = int_member(harvest, "extended_species");
    if (!species) return verdict(HARVEST_CREDIT_UNVERIFIABLE, "unresolved_species");

    // Held back until the loop ends, because a later shot may still disqualify. With ammunition
    // ids 0 and then a nonpermitted one, the verdict is disqualified; with 0 and then a permitted
    // one, it is unverifiable with "no_ammunition_identity".
    std::optional<std::string_view> first_unverifiable;
    std::size_t verified = 0;
    for (const Value& shot : shots->as_array()) {
        std::optional<std::string_view> reason;
        if (!shot.is_object()) {
            reason = "malformed_shot";
        } else if (const auto ammunition = int_member(shot, "ammunition_id"); !ammunition) {
            reason = "shot_without_ammunition_id";
        } else if (*ammunition == ABSENT_AMMUNITION_ID) {
            // Id 0 means no ammunition was named, so it is kept from the table lookup, where it
            // could be judged as nonpermitted.
            reason = "no_ammunition_identity";
        } else {
            try {
                // One nonpermitted shot settles the verdict at once, whatever the other shots
                // were.
                if (!services.scoring->is_permitted_ammo(*species, *ammunition))
                    return verdict(HARVEST_CREDIT_DISQUALIFIED, "nonpermitted_ammunition");
                ++verified;
            } catch (const std::exception&) {
                // A failed lookup says nothing about the ammunition, so the shot counts as
                // unverifiable rather than nonpermitted.
                reason = "species_outside_permitted_table";
            }
        }
        if (reason && !first_unverifiable) first_unverifiable = reason;
    }
    if (first_unverifiable) return verdict(HARVEST_CREDIT_UNVERIFIABLE, *first_unverifiable);
    if (verified == 0) return verdict(HARVEST_CREDIT_UNVERIFIABLE, "no_checkable_shot");
    return verdict(HARVEST_CREDIT_PERMITTED, "permitted");
}

std::string_view harvest_ammunition_verdict(const GameplayServices& services, const std::string& session_id,
                                            const json::Value& harvest) {
    return harvest_ammunition_verdict_detail(services, session_id, harvest).verdict;
}

bool is_nonpermitted_ammo_disqualification(const GameplayServices& services, const std::string& session_id,
                                           const json::Value& harvest) {
    // False covers unverifiable as well as permitted, so it must not be read as approval of the
    // ammunition.
    return harvest_ammunition_verdict(services, session_id, harvest) == HARVEST_CREDIT_DISQUALIFIED;
}

std::optional<progression::CommunityScoreProjection> community_harvest_score_projection(
    const GameplayServices& services, const std::string& session_id, const json::Value& harvest) {
    // Repeated here although the verdict checks it too, because this function is also called
    // without a verdict.
    if (harvest_references_suppressed_species(services, session_id, harvest)) return std::nullopt;
    if (!services.switches.enable_community_score_projection || services.scoring == nullptr ||
        services.provenance == nullptr)
        return std::nullopt;
    const auto extended = int_member(harvest, "extended_species");
    // Read before the extended species is tested, so a bad individual throws even where a missing
    // species would merely give none.
    const std::int64_t individual = individual_of(harvest);
    if (!extended) return std::nullopt;
    const TelemetryRead read = read_telemetry(services, session_id, individual, false);
    if (!read.snapshot) return std::nullopt;
    const Value* quarantined = read.snapshot->find("quarantined");
    // The flag must be present and exactly false; a missing or non-boolean flag is treated like a
    // quarantined snapshot.
    if (quarantined == nullptr || !quarantined->is_bool() || quarantined->as_bool()) return std::nullopt;
    const Value& event7 = read.snapshot->at("event7");
    const Value* event22 = read.snapshot->find("event22");
    if (!event7.is_object()) return std::nullopt;
    // A null event22 is treated as absent and passed on as a null pointer; any other non-object
    // value refuses the projection.
    if (event22 != nullptr && event22->is_null()) event22 = nullptr;
    if (event22 != nullptr && !event22->is_object()) return std::nullopt;

    std::optional<progression::CommunityScoreProjection> projection;
    try {
        projection = progression::project_community_harvest_score(*services.scoring, *extended, event7, event22,
                                                                  *services.provenance);
    } catch (const progression::NoCommunityScoreProjectionError&) {
        // This error is a final answer and skips the fallbacks; other standard exceptions go on to
        // them. This handler must stay ahead of the general one.
        return std::nullopt;
    } catch (const std::exception&) {
        // The operator's fallbacks: the trophy-shape percentage, then the weight.
        if (services.scoring_bounds != nullptr) {
            // The fallbacks need scoring bounds; without them the projection stays empty and none
            // is returned below. The weight is tried only when the measurement throws.
            try {
                projection = progression::project_vessaline_measurement_score(
                    *services.scoring, *services.scoring_bounds, *extended, individual, harvest, event7,
                    *services.provenance);
            } catch (const std::exception&) {
                try {
                    projection = progression::project_vessaline_weight_score(
                        *services.scoring, *services.scoring_bounds, *extended, individual, event7,
                        *services.provenance);
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            }
        }
    }
    // Projections from all three sources pass the same check, so a fallback cannot bring in a
    // field or range the main projection may not.
    if (!projection || !projection_fields_are_sound(projection->as_wire_result(), individual)) return std::nullopt;
    return projection;
}

std::optional<json::Value> project_community_harvest_score(const GameplayServices& services,
                                                           const std::string& session_id,
                                                           const json::Value& harvest) {
    const auto projection = community_harvest_score_projection(services, session_id, harvest);
    if (!projection) return std::nullopt;
    // These are the fields as projected, before any relabelling.
    return projection->as_wire_result();
}

// Each unmet condition returns the projection untouched, so relabelling can fail without costing
// the player the score. Only the text and type change; score and css keep their values. A score of
// 187.25 with type T reads "Score: 187.2500 T", and without a type "Score: 187.2500" with a null
// score_type.
json::Value apply_authoritative_presentation(const GameplayServices& services, const json::Value& harvest,
                                             const json::Value& projected) {
    if (!services.switches.enable_authoritative_harvest_score || services.scoring == nullptr) return projected;
    const auto base = configured_base_species(services, harvest);
    const auto& catalog = presentation_catalog(services);
    if (!base || !catalog.is_presentation_evidenced(*base)) return projected;
    const Value* score = projected.is_object() ? projected.find("score") : nullptr;
    if (score == nullptr || !finite_number(*score)) return projected;
    const auto digits = four_decimals(*score);
    if (!digits) return projected;
    const auto type = catalog.real_wire_score_type(*base);
    std::string text = "Score: " + *digits;
    if (type) text += " " + *type;
    // The earlier length check covered the replaced text, so the new one is measured again.
    if (text.size() > MAX_HARVEST_PRESENTATION_TEXT) return projected;
    Value out = projected;
    out.at("score_text") = Value(std::move(text));
    out.at("score_type") = type ? Value(*type) : Value();
    return out;
}

// Gives "A" when the base species cannot be resolved, which includes having no scoring
// configuration; otherwise the catalogue's type, or null if it has none. Unlike relabelling, this
// depends on neither the presentation switch nor is_presentation_evidenced.
json::Value disqualified_score_type(const GameplayServices& services, const json::Value& harvest) {
    const auto base = configured_base_species(services, harvest);
    if (!base) return Value("A");
    const auto type = presentation_catalog(services).real_wire_score_type(*base);
    return type ? Value(*type) : Value();
}

HarvestResultAndProjection harvest_result_and_projection(const GameplayServices& services,
                                                         const std::string& session_id, const json::Value& harvest) {
    // Taken first so that an invalid individual throws before any verdict or projection work.
    const std::int64_t individual = individual_of(harvest);
    // Only disqualification stops here. An unverifiable harvest goes on and may still show a
    // projected score, so a shown score does not prove that the ammunition was permitted.
    if (harvest_ammunition_verdict(services, session_id, harvest) == HARVEST_CREDIT_DISQUALIFIED)
        return {disqualified_form(individual, disqualified_score_type(services, harvest)), std::nullopt};
    if (auto projection = community_harvest_score_projection(services, session_id, harvest)) {
        // The result is built before the projection is moved out. The returned projection keeps
        // its original fields, so its text can differ from the relabelled result.
        Value result = apply_authoritative_presentation(services, harvest, projection->as_wire_result());
        return {std::move(result), std::move(projection)};
    }
    return {no_score_form(individual), std::nullopt};
}

json::Value harvest_result(const GameplayServices& services, const std::string& session_id,
                           const json::Value& harvest) {
    return harvest_result_and_projection(services, session_id, harvest).result;
}

}  // namespace brackmoor::server::gameplay
