// The Me/me `records` overlay: each species' best reconstructed raw score
// from the durable harvest scores of the account.
#pragma once

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::progression {

class HarvestScoreOverlayError : public state::InvalidValueError {
public:
    explicit HarvestScoreOverlayError(const char* message) : state::InvalidValueError(message) {}
};

// {scoredHarvests, totalRawScore, bestPerSpecies}: rows with a positive raw
// score only; the best of a species is the greatest raw score, the lowest
// kill id on a tie; species in ascending numeric order.
json::Value summarize_harvest_scores(const json::Value& snapshot);

// records[<species id>] = the best raw score of each scored species, in
// place; a key already present is refused.
void apply_harvest_scores_to_me(json::Value& payload, const json::Value& snapshot);

}  // namespace brackmoor::server::progression
