// The trophy lodges of the engine API host: the caller's trophy pool, the
// public lodge list and lodge detail of any player (by legacy user id, no
// session), and the caller's room and settings writes.
//
// Durable state keeps only the placements a client wrote; every read joins
// them again with the account's trophy details, harvest scores, taxidermy
// records and the engine's mount types, so a slot that cannot be joined is
// left out of the answer (and noted once in the diagnostics) but never lost.
//
// Handlers raise detail::BadRequest (400 invalid_request) and
// detail::AccountStateUnavailable (503 state_unavailable) for the
// dispatcher, and answer 403 lodge_write_refused, 404 not_found and 503
// contract_unavailable themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/app/response.hpp"
#include "server/gameplay/lodge_routes_cache.hpp"

namespace brackmoor::server::accounts {
class AccountService;
}
namespace brackmoor::server::state {
class AccountGameplayStateRegistry;
class GameplayState;
}  // namespace brackmoor::server::state
namespace brackmoor::server::community {
class LodgeSlotCatalog;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}
namespace brackmoor::server::progression {
class ProgressionDiagnostics;
class StaticScoringConfig;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::gameplay {

inline constexpr std::size_t MAX_LODGE_BODY_BYTES = 262144;

struct LodgeCollaborators {
    // Both needed for the public reads; without them every user is unknown.
    accounts::AccountService* accounts = nullptr;
    state::AccountGameplayStateRegistry* registry = nullptr;
    // Optional: without mount types no slot can be read back.
    const community::LodgeSlotCatalog* engine = nullptr;
    // Optional: with the engine's rules it decides the weapon-rack unlock.
    const store::PurchaseCatalog* catalog = nullptr;
    // Optional: the species defines of the trophy join (none without it).
    const progression::StaticScoringConfig* scoring = nullptr;
    // Optional: where unjoinable trophies and refused writes are noted.
    progression::ProgressionDiagnostics* diagnostics = nullptr;
    // Encoded public details, checked against the account's revision on
    // every read; none keeps nothing.
    std::shared_ptr<LodgeDetailCache> detail_cache = std::make_shared<LodgeDetailCache>();
};

enum class LodgeRoute { trophy_pool, detail, collection, settings, write };

struct LodgeRouteMatch {
    LodgeRoute route = LodgeRoute::trophy_pool;
    std::string user_id;   // 1 to 19 digits; detail and collection
    std::string lodge_id;  // 1 to 19 digits; detail and both writes
};

// GET `/game/user/trophies`, `/game/user/{user_id}/lodges/{lodge_id}`,
// `/game/user/{user_id}/lodges`; PUT `/game/user/lodges/{lodge_id}/settings`,
// `/game/user/lodges/{lodge_id}`; on a lower-case dispatch route.
std::optional<LodgeRouteMatch> match_lodge_route(std::string_view method, std::string_view dispatch_route);

// The checks both writes make before authentication: at most
// MAX_LODGE_BODY_BYTES of strict UTF-8 JSON whose top level is an object;
// a room write's present slot lists are arrays, a settings write holds
// exactly `name`, `locked` and `style_id`. Returns the parsed body;
// detail::BadRequest otherwise.
json::Value check_lodge_write_body(LodgeRoute route, std::string_view body);

Response trophy_pool(const LodgeCollaborators& collaborators, const state::GameplayState& state);
Response lodge_collection(const LodgeCollaborators& collaborators, std::string_view user_id);
Response lodge_detail(const LodgeCollaborators& collaborators, std::string_view user_id, std::string_view lodge_id);
// `body` as check_lodge_write_body returned it; `state` the caller's own.
Response lodge_write(const LodgeCollaborators& collaborators, state::GameplayState& state, std::string_view lodge_id,
                     const json::Value& body);
Response lodge_settings(state::GameplayState& state, std::string_view lodge_id, const json::Value& body);

}  // namespace brackmoor::server::gameplay
