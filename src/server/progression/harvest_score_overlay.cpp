/*
 * Reduces an account's harvest score ledger to totals and one best harvest per species, then
 * writes those best scores into the records of a Me/me payload. summarize_harvest_scores
 * normalises the ledger and does the selection; apply_harvest_scores_to_me builds on its result
 * and changes nothing but the payload's records object.
 */
#include "server/progression/harvest_score_overlay.hpp"

#include <map>
#include <string>

#include "server/state/harvest_score_domain.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

}  // namespace

Value summarize_harvest_scores(const Value& snapshot) {
    Value domain;
    try {
        domain = state::normalize_harvest_score_domain(snapshot);
    } catch (const state::InvalidValueError& e) {
        throw HarvestScoreOverlayError(e.what());
    }
    std::int64_t scored = 0;
    double total = 0.0;
    // The pointers refer to rows inside domain, which must stay alive and unchanged until the
    // result is built.
    std::map<std::int64_t, const Value*> best;
    for (const Value& row : domain.at("records").as_array()) {
        const double raw = row.at("rawScore").as_double();
        // Written as a negation so that a NaN score is skipped along with zero and negative ones.
        if (!(raw > 0.0)) continue;
        ++scored;
        total += raw;
        const std::int64_t species = row.at("baseSpeciesId").as_int64();
        const auto [it, added] = best.try_emplace(species, &row);
        if (added) continue;
        const Value& held = *it->second;
        const double held_raw = held.at("rawScore").as_double();
        // If kill 9 and then kill 4 both score 120.0 for one species, kill 4 replaces kill 9; the
        // outcome does not depend on row order.
        if (raw > held_raw || (raw == held_raw && row.at("killId").as_int64() < held.at("killId").as_int64())) {
            it->second = &row;
        }
    }
    Object per_species;
    for (const auto& [species, row] : best) {
        per_species.insert_or_assign(std::to_string(species), Object{{"killId", row->at("killId")},
                                                                      {"individual", row->at("individual")},
                                                                      {"rawScore", row->at("rawScore")},
                                                                      {"css", row->at("css")},
                                                                      {"scoreType", row->at("scoreType")},
                                                                      {"scoreText", row->at("scoreText")}});
    }
    return Value(Object{{"scoredHarvests", scored}, {"totalRawScore", total}, {"bestPerSpecies", std::move(per_species)}});
}

void apply_harvest_scores_to_me(Value& payload, const Value& snapshot) {
    const Value summary = summarize_harvest_scores(snapshot);
    Value* records = payload.is_object() ? payload.find("records") : nullptr;
    if (records == nullptr || !records->is_object()) throw HarvestScoreOverlayError("Me/me records are unavailable");
    const Object& best = summary.at("bestPerSpecies").as_object();
    // All keys are checked before the first write, so a refusal leaves the records untouched. It
    // also means that applying the same scores twice is refused, unless there were none.
    for (const auto& [species, row] : best) {
        if (records->as_object().contains(species)) {
            throw HarvestScoreOverlayError("Me/me records already contain a harvest-score key");
        }
    }
    for (const auto& [species, row] : best) records->as_object().insert_or_assign(species, row.at("rawScore"));
}

}  // namespace brackmoor::server::progression
