// The launcher web site's community pages: friends and friend requests,
// hunter search, public profiles, hunt history, galleries, personal bests,
// statistics and dogs on the API host, and the public profile and rank
// reads on the engine API host. Answers come from the private account
// database and from each subject account's gameplay state.
//
// Accounts are looked up by key (account id, legacy user id, username key),
// so every active account can use these routes and appears in friend lists;
// only the hunter search scans, over the 10,000 most recently seen active
// accounts.
//
// Handlers raise detail::BadRequest (400 invalid_request) and
// detail::AccountStateUnavailable (503 state_unavailable) for the
// dispatcher, and answer their own codes (400 self_friend_request, 404
// not_found) themselves. The caller authenticates the actor and leaves its
// context before calling; no subject is leased while the actor's is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::accounts {
class AccountService;
}
namespace brackmoor::server::state {
class AccountGameplayStateRegistry;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}
namespace brackmoor::server::community {
class LeaderboardService;
class TrophyMediaStore;
}  // namespace brackmoor::server::community
namespace brackmoor::server::progression {
class SpeciesSymbolTable;
}

namespace brackmoor::server::gameplay {

struct CommunityCollaborators {
    accounts::AccountService* accounts = nullptr;
    state::AccountGameplayStateRegistry* registry = nullptr;
    const store::PurchaseCatalog* catalog = nullptr;
    // Optional: ranks are 0 without it.
    community::LeaderboardService* leaderboard = nullptr;
    // Optional: galleries are empty and photographs unlinked without it.
    community::TrophyMediaStore* media = nullptr;
    const progression::SpeciesSymbolTable* species_table = nullptr;
    FirstPartyHosts hosts = FirstPartyHosts::defaults();
};

enum class CommunityPost {
    me_friends,
    friend_add,
    friend_remove,
    find_friends,
    friends_list,
    get_by_hostname,
    expedition,
    hunt_history,
    gallery_list,
    gallery_list_all,
    statistics_total,
    achievement_stats,
    skill_list,
    leaderboard_personal,
    expedition_list,
    inventory_dict,
};

// The POST route of a lower-case dispatch route on the API host, if it is one.
std::optional<CommunityPost> community_post_route(std::string_view dispatch_route);

inline constexpr std::size_t FIND_FRIENDS_SCAN = 10000;
inline constexpr std::size_t FIND_FRIENDS_MAX_ROWS = 50;
inline constexpr std::size_t FIND_FRIENDS_MAX_SEARCH = 64;

// `actor_account_id`: the authenticated account. `/v1/Me/friends` reads no
// form (its body is the caller's authentication concern).
Response community_profile_post(const CommunityCollaborators& collaborators, CommunityPost route,
                                const std::string& actor_account_id, std::string_view body);

// The `{user_id}` of `/game/user/{user_id}/profile` or `/ranks` (1 to 19
// digits) on a lower-case dispatch route.
enum class PublicUserRead { profile, ranks };
struct PublicUserRoute {
    PublicUserRead read = PublicUserRead::profile;
    std::string user_id;
};
std::optional<PublicUserRoute> match_public_user_route(std::string_view dispatch_route);

// GET profile and ranks; `target` is the request target as received.
Response community_user_profile(const CommunityCollaborators& collaborators, std::string_view user_id,
                                std::string_view target, std::string_view body);
Response user_ranks(const CommunityCollaborators& collaborators, std::string_view user_id, std::string_view target,
                    const HeaderList& headers, std::string_view body);

// The request's CORS origin: absent without an `Origin` header, the value
// as received when it is a bare http or https origin; detail::BadRequest
// for two headers or any other value.
std::optional<std::string> optional_public_origin(const HeaderList& headers);

}  // namespace brackmoor::server::gameplay
