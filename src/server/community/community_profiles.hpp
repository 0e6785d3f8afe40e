// The bodies of the game's community pages, projected from one account's
// gameplay state, its public identity, the purchase catalogue and, for
// photographs, the trophy photograph store: profile header, friend rows,
// profile decoration, dogs, hunt history, expedition pages, gallery and
// personal bests. Every function is pure over its inputs; the caller holds
// the subject's lease. No body carries an account id or credential.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::accounts {
class PublicAccountIdentity;
}
namespace brackmoor::server::state {
class GameplayState;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}

namespace brackmoor::server::community {

class TrophyMediaStore;

// A malformed domain or a refused page (value errors; 503 state_unavailable
// at the routes, which check the gallery page first).
class CommunityProfileError : public std::invalid_argument {
public:
    explicit CommunityProfileError(const char* message) : std::invalid_argument(message) {}
};

inline constexpr std::string_view TROPHY_MEDIA_IMAGE_ROUTE = "/trophy-media/v1/image/";
inline constexpr std::int64_t GALLERY_MAX_LIMIT = 1000;

// {avatar, handle, hostname, hunterscore, id, membership, online, rank, stats}.
json::Value public_hunter(const accounts::PublicAccountIdentity& identity, const state::GameplayState& state,
                          const store::PurchaseCatalog& catalog, std::int64_t rank = 0,
                          const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
// {avatar, handle, hostname, hunterscore, id, online, rank, title}.
json::Value friend_row(const accounts::PublicAccountIdentity& identity, const state::GameplayState& state,
                       const store::PurchaseCatalog& catalog, std::int64_t rank = 0,
                       const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
// {background, earned_achievements, hunterscore, ribbon}.
json::Value user_profile(const state::GameplayState& state, const store::PurchaseCatalog& catalog);
// {item id text: [dog rows]}; a malformed grant, mapping or dog metadata
// fails the whole projection.
json::Value dog_inventory(const state::GameplayState& state, const store::PurchaseCatalog& catalog);
// The stock expedition page of one hunt (the newest when no id is given);
// the empty shape with `expedition` null when there is no such hunt.
json::Value latest_expedition(const state::GameplayState& state, const store::PurchaseCatalog& catalog,
                              std::int64_t legacy_user_id, std::optional<std::int64_t> expedition_id = std::nullopt,
                              TrophyMediaStore* store = nullptr, std::optional<std::string> account_id = std::nullopt);
// {hunts, total}, newest hunt first.
json::Value hunt_history(const state::GameplayState& state, const store::PurchaseCatalog& catalog,
                         TrophyMediaStore* store = nullptr, std::optional<std::string> account_id = std::nullopt);
// {expeditions, total}.
json::Value expedition_list(const state::GameplayState& state, const store::PurchaseCatalog& catalog);
// {photos, total}; "gallery offset is invalid" / "gallery limit is invalid".
json::Value gallery(const state::GameplayState& state, const store::PurchaseCatalog& catalog, TrophyMediaStore& store,
                    std::string_view account_id, std::int64_t offset = 0,
                    std::optional<std::int64_t> limit = std::int64_t{24});
// {records}, by species name compared case-insensitively.
json::Value personal_bests(const state::GameplayState& state, const store::PurchaseCatalog& catalog);
// "2026-07-27 07:54 UTC" for an integer above 0, else "Not recorded".
std::string format_timestamp(const json::Value& value);

// a / b for b > 0, correctly rounded to the nearest double (as Python's a / b).
double exact_quotient(std::int64_t a, std::int64_t b);

}  // namespace brackmoor::server::community
