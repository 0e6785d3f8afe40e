// The trophy pool: which of an account's harvests are taxidermised trophies
// and where each placed one hangs. A pure join over the trophy details,
// harvest scores, taxidermy and lodge domains and the species defines; its
// per-trophy block is also the `trophy_details` of every placed lodge slot,
// so the pool and the lodge reads cannot disagree.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::community {

inline constexpr std::string_view TROPHY_POOL_CONTENT_TYPE =
    "application/vnd.game.user.trophy_lodge.harvest+json; type=collection";

// A malformed domain row; the whole projection fails.
class TrophyPoolError : public std::invalid_argument {
public:
    explicit TrophyPoolError(const char* message) : std::invalid_argument(message) {}
};

// Domain rows keyed by their `killId`, passed through unchanged.
using RowsByKillId = std::map<std::int64_t, json::Value>;
using SpeciesDefines = std::map<std::int64_t, std::string>;
// Kill id -> {lodge_id, slot_id[, pose_id]}.
using PlacementIndex = std::map<std::int64_t, json::Value>;

// The `records` of a domain ({"schemaVersion", "records"}) by kill id.
RowsByKillId rows_by_kill_id(const json::Value& domain);

// The 16-key block. A null score type reads as "".
json::Value trophy_details_block(const json::Value& trophy_detail, const json::Value& score,
                                 const json::Value& score_type, bool is_skull, const std::string& timestamp,
                                 const std::string& species_define);

// Every taxidermised kill with a trophy detail, a harvest score, a species
// define and a taxidermy time, in ascending kill id.
std::map<std::int64_t, json::Value> trophy_details_index(const RowsByKillId& trophy_details,
                                                         const RowsByKillId& harvest_scores,
                                                         const RowsByKillId& taxidermy,
                                                         const SpeciesDefines& species_defines);

// The pool elements in ascending kill id: the block, `id`, `hidden` false
// and the placement keys of a placed trophy.
json::Array project_trophy_pool(const RowsByKillId& trophy_details, const RowsByKillId& harvest_scores,
                                const RowsByKillId& taxidermy, const SpeciesDefines& species_defines,
                                const PlacementIndex& placements);

// From the lodge list (null or absent lodges contribute nothing); a trophy
// met again later replaces the earlier placement.
PlacementIndex placement_index(const json::Value& lodges);

}  // namespace brackmoor::server::community
