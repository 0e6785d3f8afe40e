/*
 * Turns one harvest report into a stored kill and the credits that follow from it. process_harvest
 * computes the result, records it or finds the earlier record, and goes on only when the record is
 * new. An accepted harvest gets its hunt and trophy details, achievements and statistics, a
 * verified one its score row, and the reward policy is asked last. Weapon, ammunition and distance
 * come from the session's telemetry, not from the harvest. Statistics are written before the
 * species achievement, which reads its count from them.
 */
#include "server/gameplay/harvest_processing.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "server/gameplay/credit_guard.hpp"
#include "server/gameplay/event_fields.hpp"
#include "server/gameplay/harvest_result.hpp"
#include "server/gameplay/hunt_credits.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "server/progression/harvest_score_presentation.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/state/gameplay_ids.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Value;
namespace ids = state::gameplay_ids;

// An absent member becomes a default Value, so the reward policy can be handed the result without
// a check at the call.
Value extended_species_of(const Value& harvest) {
    const Value* extended = harvest.is_object() ? harvest.find("extended_species") : nullptr;
    return extended != nullptr ? *extended : Value();
}

// The error type matters: contain_refusal absorbs invalid_argument, so a missing member inside a
// guarded credit drops that credit alone. Outside a guard the error goes on to the caller.
std::int64_t required_int(const Value& object, std::string_view key) {
    const auto value = int_member(object, key);
    if (!value) throw std::invalid_argument("harvest detail member is missing");
    return *value;
}

// Accepts an integer as well as a fraction, so a scale sent as 1 reads as 1.0. A string, a boolean
// or a missing member throws.
double required_number(const Value& object, std::string_view key) {
    const Value* value = object.is_object() ? object.find(key) : nullptr;
    if (value != nullptr && value->is_int64()) return static_cast<double>(value->as_int64());
    if (value != nullptr && value->is_double()) return value->as_double();
    throw std::invalid_argument("harvest detail member is missing");
}

// An empty string passes; only a missing member or one that is not a string throws.
std::string required_text(const Value& object, std::string_view key) {
    const Value* value = object.is_object() ? object.find(key) : nullptr;
    if (value == nullptr || !value->is_string()) throw std::invalid_argument("harvest detail member is missing");
    return value->as_string();
}

// The animal's telemetry, none on any failure of the read.
std::optional<Value> telemetry_snapshot(const GameplayServices& services, const std::string& session_id,
                                        const Value& harvest) {
    // Telemetry is looked up by session and individual, so a harvest without an integer
    // `individual` has none to find.
    const auto individual = int_member(harvest, "individual");
    if (services.telemetry == nullptr || !individual) return std::nullopt;
    try {
        // Only HarvestTelemetryError turns into "no telemetry"; another kind of exception goes on
        // to the caller.
        return services.telemetry->snapshot(session_id, *individual);
    } catch (const progression::HarvestTelemetryError&) {
        return std::nullopt;
    }
}

// Copies the `event1` array out, because callers pass a temporary snapshot that is gone once their
// statement ends. No snapshot, no such member and a member that is not an array all give an empty
// list, so callers' loops simply do not run.
std::vector<Value> shots_of(const std::optional<Value>& snapshot) {
    if (!snapshot) return {};
    const Value* shots = snapshot->find("event1");
    if (shots == nullptr || !shots->is_array()) return {};
    return shots->as_array();
}

// The harvest supplies only the individual's id here; the species comes from what the session
// observed of that animal.
std::optional<std::int64_t> observed_species(const GameplayServices& services, const std::string& session_id,
                                             const Value& harvest) {
    const auto individual = int_member(harvest, "individual");
    if (!individual) return std::nullopt;
    return observed_individual_species(services, session_id, *individual);
}

// Two separately guarded credits, so a refusal of the general one does not stop the weapon one.
// Each has its own operation id derived from the kill id, which lets both land for the same kill.
void credit_achievements(const GameplayServices& services, CreditState& state, const std::string& session_id,
                         const Value& harvest, std::int64_t kill_id, std::int64_t now) {
    const auto& all = progression::ANIMAL_ALL_UNLOCK_PARAMS;
    contain_refusal(services, "achievements.harvest", [&] {
        state.record_ethical_harvest_and_unlock(ids::harvest_operation_id(kill_id), all.thresholds(),
                                                progression::ACHIEVEMENT_HUNTERSCORE_REWARD, now, all.ids());
    });
    if (const auto weapon = resolve_weapon_unlock_params(services, session_id, harvest)) {
        contain_refusal(services, "achievements.harvest_weapon", [&] {
            // Passes no reached count, unlike the species credit in process_harvest, which hands
            // over the kill count read from the statistics.
            state.record_symbol_ethical_harvest_and_unlock(ids::harvest_weapon_operation_id(kill_id),
                                                           weapon->thresholds(),
                                                           progression::ACHIEVEMENT_HUNTERSCORE_REWARD, now,
                                                           weapon->ids(), std::nullopt);
        });
    }
}

// The kill and the weapon row are independent: a kill without a complete shot still counts for its
// species, and a shot still counts when no species was observed.
void credit_statistics(const GameplayServices& services, CreditState& state, const std::string& session_id,
                       const Value& harvest, std::int64_t kill_id) {
    if (const auto species = observed_species(services, session_id, harvest)) {
        contain_refusal(services, "statistics.harvest_kill", [&] {
            state.record_harvest_statistics_kill(ids::harvest_stat_operation_id(kill_id), *species);
        });
    }
    if (const auto shot = resolve_weapon_matrix_attribution(services, session_id, harvest)) {
        contain_refusal(services, "statistics.harvest_weapon", [&] {
            state.record_harvest_statistics_weapon(ids::harvest_wstat_operation_id(kill_id), shot->weapon_id,
                                                   shot->ammunition_id, shot->distance_cms);
        });
    }
}

// The durable trophy score and the shot range; refusals are silent.
void record_trophy_score(const GameplayServices& services, CreditState& state, const std::string& session_id,
                         const Value& harvest, const Value& stored, std::int64_t kill_id, std::int64_t now) {
    const Value& score = stored.at("score");
    // Tests the stored score, not a figure from the harvest report. Without a scoring
    // configuration no score row or range is written.
    if (services.scoring == nullptr || !is_trophy_bearing_score(score)) return;
    // Both the score row and the range below are filed under this base species, so a harvest
    // without a configured one leaves neither.
    const auto base = configured_base_species(services, harvest);
    if (!base) return;
    const double raw = score.is_int64() ? static_cast<double>(score.as_int64()) : score.as_double();
    std::optional<std::string> type;
    // A score above 0 takes its type from the presentation catalogue and ignores the stored one. A
    // score of 0 keeps the stored type if that is text, and otherwise the row's default stays.
    if (raw > 0) {
        type = presentation_catalog(services).real_wire_score_type(*base);
    } else if (stored.at("score_type").is_string()) {
        type = stored.at("score_type").as_string();
    }
    const std::string text = stored.at("score_text").is_string() ? stored.at("score_text").as_string() : "";
    const Value& css = stored.at("css");
    state::HarvestScore row;
    row.kill_id = kill_id;
    // This read is outside the guard, but process_harvest has already made the same read of the
    // same harvest, so a missing member does not get this far.
    row.individual = required_int(harvest, "individual");
    row.base_species_id = *base;
    row.raw_score = raw;
    // A css that is not a number is stored as 0.0 rather than dropping the row.
    row.css = css.is_int64() ? static_cast<double>(css.as_int64()) : css.is_double() ? css.as_double() : 0.0;
    if (type) row.score_type = *type;
    row.score_text = text;
    row.at = now;
    contain_refusal(services, "", [&] { state.record_harvest_score(ids::harvest_score_operation_id(kill_id), row); });
    // The guard's result above is not consulted, so the range is still offered when the score row
    // was refused.
    if (const auto shot = resolve_weapon_matrix_attribution(services, session_id, harvest)) {
        contain_refusal(services, "", [&] {
            state.record_leaderboard_range(ids::leaderboard_range_operation_id(kill_id), kill_id, *base,
                                           shot->distance_cms, now);
        });
    }
}

}  // namespace

// Zero counts as trophy-bearing: 0 and 12.5 pass, while -1 and text do not. The finite check is
// needed because infinity would pass the comparison with 0.
bool is_trophy_bearing_score(const json::Value& score) noexcept {
    if (score.is_int64()) return score.as_int64() >= 0;
    if (score.is_double()) return std::isfinite(score.as_double()) && score.as_double() >= 0;
    return false;
}

// `reserve_id` is read only when `reserveId` is absent; a `reserveId` of the wrong type gives 0
// without trying the other. Ids must fit a non-negative 32-bit integer, so 2147483647 is kept,
// while 2147483648 and -3 become 0.
std::int64_t reserve_id_for(const CreditState& state) {
    const Value grant = state.testing_grant_snapshot();
    if (!grant.is_object()) return 0;
    const Value* reserve = grant.find("reserveId");
    if (reserve == nullptr) reserve = grant.find("reserve_id");
    if (reserve == nullptr || !reserve->is_int64()) return 0;
    const std::int64_t id = reserve->as_int64();
    return id >= 0 && id <= std::numeric_limits<std::int32_t>::max() ? id : 0;
}

// Accepted is the weaker answer and verified needs a permitted ammunition verdict as well. A
// stored score of 5 with a permitted verdict gives both; the same score with a verdict that is not
// permitted, for a reason other than the two excluded ones, is accepted but not verified. A stored
// integer score of -1 gives neither, whatever the verdict.
HarvestCreditDecision harvest_credit_decision(const GameplayServices& services, const std::string& session_id,
                                              const json::Value& harvest, const json::Value& stored, bool report) {
    const AmmunitionVerdict verdict = harvest_ammunition_verdict_detail(services, session_id, harvest);
    const Value* score = stored.is_object() ? stored.find("score") : nullptr;
    const bool disqualified_score = score != nullptr && score->is_int64() && score->as_int64() == -1;
    const bool accepted = !disqualified_score && verdict.reason != HARVEST_QUARANTINED_REASON &&
                          verdict.reason != "suppressed_species";
    // Diagnostics follow the ammunition verdict alone: a harvest refused only for its score of -1
    // leaves no note here. Verdicts other than disqualified are filed as unverifiable.
    if (report && verdict.verdict != HARVEST_CREDIT_PERMITTED) {
        note_reason(services,
                    verdict.verdict == HARVEST_CREDIT_DISQUALIFIED ? "harvest.disqualified" : "harvest.unverifiable",
                    verdict.reason);
    }
    return {accepted, accepted && verdict.verdict == HARVEST_CREDIT_PERMITTED};
}

bool ethical_harvest_credit_is_verified(const GameplayServices& services, const std::string& session_id,
                                        const json::Value& harvest, const json::Value& stored) {
    // Passes false for `report`, so asking again about a harvest does not add another diagnostic.
    return harvest_credit_decision(services, session_id, harvest, stored, false).verified;
}

// Walks the shots from the last listed and takes the first with all three members as integers, so
// the values always belong to one shot. With a complete shot A followed by a shot B that lacks
// `distance_cms`, the answer is A.
std::optional<WeaponMatrixAttribution> resolve_weapon_matrix_attribution(const GameplayServices& services,
                                                                         const std::string& session_id,
                                                                         const json::Value& harvest) {
    const auto shots = shots_of(telemetry_snapshot(services, session_id, harvest));
    for (auto shot = shots.rbegin(); shot != shots.rend(); ++shot) {
        const auto weapon = int_member(*shot, "weapon_id");
        const auto ammunition = int_member(*shot, "ammunition_id");
        const auto distance = int_member(*shot, "distance_cms");
        if (weapon && ammunition && distance) return WeaponMatrixAttribution{*weapon, *ammunition, *distance};
    }
    return std::nullopt;
}

// The last listed shot with an integer `weapon_id` decides alone; whatever the table gives for it
// is returned without trying earlier shots. This can differ from
// resolve_weapon_matrix_attribution: if the last shot has a weapon but no distance, the
// achievement follows that shot and the statistics an earlier complete one.
std::optional<progression::AchievementUnlockParams> resolve_weapon_unlock_params(const GameplayServices& services,
                                                                                const std::string& session_id,
                                                                                const json::Value& harvest) {
    if (services.weapon_achievements == nullptr) return std::nullopt;
    const auto shots = shots_of(telemetry_snapshot(services, session_id, harvest));
    for (auto shot = shots.rbegin(); shot != shots.rend(); ++shot) {
        if (const auto weapon = int_member(*shot, "weapon_id"))
            return services.weapon_achievements->weapon_unlock_params_for_item_id(*weapon);
    }
    return std::nullopt;
}

std::optional<progression::AchievementUnlockParams> resolve_species_unlock_params(const GameplayServices& services,
                                                                                 const std::string& session_id,
                                                                                 const json::Value& harvest) {
    // Without the symbol table there are no unlock parameters, and process_harvest then skips the
    // species achievement.
    if (services.species_symbols == nullptr) return std::nullopt;
    // Only the observed species counts, never the harvest's own claim.
    const auto species = observed_species(services, session_id, harvest);
    if (!species) return std::nullopt;
    return progression::species_unlock_params_for_id(*services.species_symbols, *species);
}

// Reads the count as the statistics stand at the call, so process_harvest calls it after
// credit_statistics. None means "not known" and is kept apart from a count of 0.
std::optional<std::int64_t> species_ethical_kills(const GameplayServices& services, const CreditState& state,
                                                  const std::string& session_id, const json::Value& harvest) {
    if (!services.switches.statistics_enabled) return std::nullopt;
    const auto species = observed_species(services, session_id, harvest);
    if (!species) return std::nullopt;
    Value statistics;
    try {
        statistics = state.statistics_snapshot();
    } catch (const std::exception&) {
        // A failed snapshot only costs the count; the species credit is still attempted without
        // it.
        return std::nullopt;
    }
    const Value* animal = statistics.is_object() ? statistics.find("animal") : nullptr;
    // Rows are keyed by the species id as decimal text, so species 12 is found under "12". A
    // missing row gives none, not 0.
    const Value* row = animal != nullptr && animal->is_object() ? animal->find(std::to_string(*species)) : nullptr;
    const auto kills = row != nullptr ? int_member(*row, "ethical_kills") : std::nullopt;
    if (!kills || *kills < 0) return std::nullopt;
    return kills;
}

void record_trophy_detail(const GameplayServices& services, CreditState& state, const std::string& session_id,
                          const json::Value& harvest, const json::Value& stored) {
    // A kill without an observation gets no record rather than placeholders.
    const auto snapshot = telemetry_snapshot(services, session_id, harvest);
    // `event7` is the observation of the animal, and the fields below marked `observation` are
    // read from it instead of from the harvest.
    if (!snapshot || !snapshot->at("event7").is_object()) return;
    const Value& observation = snapshot->at("event7");
    contain_refusal(services, "trophy_detail.record", [&] {
        // The record is filled completely before the write, so one missing or mistyped member
        // skips the whole trophy detail and leaves nothing half stored.
        state::TrophyDetailRecord record;
        record.kill_id = required_int(stored, "kill_id");
        record.antlers_score_percentage = required_number(harvest, "antlers_score_percentage");
        record.antlers_seed = required_int(harvest, "antlers_seed");
        record.base_texture = required_text(harvest, "base_texture");
        record.fur_texture = required_text(harvest, "fur_texture");
        record.gender = required_int(observation, "gender");
        record.holed = 0;
        // This is 0 when the state's grant names no usable reserve, which does not stop the
        // record.
        record.reserve_id = reserve_id_for(state);
        record.scale = required_number(harvest, "scale");
        record.species = required_int(observation, "species");
        record.texture_id = required_int(observation, "texture");
        record.weight = required_int(observation, "weight_grams");
        state.record_trophy_detail(ids::trophy_detail_operation_id(record.kill_id), record);
    });
}

void record_hunt_detail(const GameplayServices& services, CreditState& state, const std::string& session_id,
                        const json::Value& harvest, const json::Value& stored, std::int64_t now) {
    // The guard covers the reads as well as the write. A missing `harvest_value`,
    // `trophy_integrity` or `wound_time` therefore skips this record, and process_harvest carries
    // on with the other credits.
    contain_refusal(services, "hunt_detail.record", [&] {
        state::HuntDetailRecord record;
        record.kill_id = required_int(stored, "kill_id");
        record.confirmed_at = now;
        record.harvest_value = required_number(harvest, "harvest_value");
        record.trophy_integrity = required_number(harvest, "trophy_integrity");
        record.wound_time = required_number(harvest, "wound_time");
        for (const Value& shot : shots_of(telemetry_snapshot(services, session_id, harvest))) {
            const auto distance = int_member(shot, "distance_cms");
            const auto weapon = int_member(shot, "weapon_id");
            const auto organ = int_member(shot, "organ1");
            const auto ammunition = int_member(shot, "ammunition_id");
            // An incomplete shot is left out by itself, in contrast to the required members above.
            // Of three shots with the second lacking `organ1`, the first and third are kept in
            // that order.
            if (!distance || !weapon || !organ || !ammunition) continue;
            record.hits.push_back({*distance, *weapon, *organ, *ammunition});
        }
        state.record_hunt_detail(ids::hunt_detail_operation_id(record.kill_id), record);
    });
}

HarvestProcessingOutcome process_harvest(const GameplayServices& services, CreditState& state,
                                         const std::string& session_id, bool session_is_issued,
                                         const json::Value& harvest, std::int64_t now) {
    // Checked before anything is computed or stored, so a session that was not issued leaves no
    // record.
    if (!session_is_issued) throw HarvestRejected("harvest_session");
    HarvestResultAndProjection computed;
    try {
        computed = harvest_result_and_projection(services, session_id, harvest);
    } catch (const std::invalid_argument&) {
        // Only invalid_argument means a refused harvest; other exceptions pass through unchanged.
        throw HarvestRejected("harvest_result");
    }
    const std::int64_t individual = required_int(harvest, "individual");
    state::HarvestRecordOutcome record;
    try {
        record = state.record_or_replay_harvest(session_id, individual, computed.result, individual <= 0);
    } catch (const state::GameplayStateTooLargeError&) {
        // Kept apart from InvalidValueError, as in contain_refusal: a document that cannot take
        // the record is a write failure for the caller, not a rejected harvest.
        throw;
    } catch (const state::InvalidValueError&) {
        throw HarvestRejected("harvest_persistence");
    }
    // The answer carries the record's result, not the one just computed, so a resend is answered
    // from the record. reward_credited starts false and stays so on a resend.
    HarvestProcessingOutcome outcome{record.result, record.created, false};
    // A resend finds its credits landed with the record: deciding again from
    // whatever telemetry is left (none after a restart) could credit a
    // harvest the first report refused.
    if (!record.created) return outcome;

    const Value& stored = outcome.stored;
    // The operation ids of the credits below are built from this stored kill id, which ties each
    // of them to this one kill.
    const std::int64_t kill_id = stored.at("kill_id").as_int64();
    const HarvestCreditDecision decision = harvest_credit_decision(services, session_id, harvest, stored);
    if (decision.accepted) {
        record_hunt_detail(services, state, session_id, harvest, stored, now);
        record_trophy_detail(services, state, session_id, harvest, stored);
        if (services.switches.achievements_enabled)
            credit_achievements(services, state, session_id, harvest, kill_id, now);
        // Must stay ahead of the species achievement below, which reads the kill count these
        // statistics hold. That is why the achievements switch is tested a second time instead of
        // joining both blocks.
        if (services.switches.statistics_enabled) credit_statistics(services, state, session_id, harvest, kill_id);
        if (services.switches.achievements_enabled) {
            if (const auto species = resolve_species_unlock_params(services, session_id, harvest)) {
                // None when statistics are switched off or unreadable; the species credit is
                // recorded all the same, without a count.
                const auto reached = species_ethical_kills(services, state, session_id, harvest);
                contain_refusal(services, "achievements.harvest_species", [&] {
                    state.record_symbol_ethical_harvest_and_unlock(ids::harvest_species_operation_id(kill_id),
                                                                   species->thresholds(),
                                                                   progression::ACHIEVEMENT_HUNTERSCORE_REWARD, now,
                                                                   species->ids(), reached);
                });
            }
        }
    }
    // Every verified trophy-bearing harvest keeps its score row, with or
    // without the authoritative presentation: taxidermy and the lodges read it.
    if (decision.verified) record_trophy_score(services, state, session_id, harvest, stored, kill_id, now);
    // This stands outside the accepted block: the policy is asked for unverified harvests too and
    // is told so through `decision.verified`. No css from it means no reward.
    if (services.reward_policy != nullptr && computed.projection) {
        const auto css = services.reward_policy->authorized_css(&*computed.projection, decision.verified,
                                                                extended_species_of(harvest), stored);
        if (css) {
            contain_refusal(services, "", [&] {
                // Assigned only if the write returns, so a refused reward leaves the flag false
                // and the harvest still succeeds.
                outcome.reward_credited =
                    state.record_harvest_reward(ids::harvest_reward_operation_id(kill_id), kill_id, *css);
            });
        }
    }
    return outcome;
}

}  // namespace brackmoor::server::gameplay
