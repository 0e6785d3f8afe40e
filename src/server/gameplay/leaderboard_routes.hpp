// The launcher web site's leaderboard pages and the store's Application
// answers (catalogue, cache token, discount schedule) on the API and engine
// API hosts. Each handler answers 200 or raises the service's typed request
// errors (detail::BadRequest, detail::TemplateUnavailable), which the
// dispatcher maps to their statuses.
//
// The caller checks that a leaderboard service is composed (503
// contract_unavailable otherwise), then authenticates the connected session
// and holds its context for the call; the account id it yields is passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/app/contracts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::community {
class LeaderboardService;
}

namespace brackmoor::server::gameplay {

enum class LeaderboardPost { all, details, current_personal, hunterscores, hall_of_fame, minigames };

// The POST route of a lower-case dispatch route on the API host, if it is one.
std::optional<LeaderboardPost> leaderboard_post_route(std::string_view dispatch_route);

// Answers one leaderboard form. Without an account id the service cannot
// rank anyone: 503 contract_unavailable.
Response leaderboard_post(community::LeaderboardService& service, LeaderboardPost route,
                          const std::optional<std::string>& account_id, std::string_view body);

enum class AntlerView { summary, personal, details };

struct AntlerRoute {
    AntlerView view = AntlerView::summary;
    std::string kind;
    std::int64_t antler_id = 0;
};

// Matches `/game/user/leaderboards/antlers/{kind}/all`,
// `.../{kind}/{antler_id}/personal/{user_id}` and `.../{kind}/{antler_id}`
// (ids 1 to 19 digits), in that order, on a lower-case dispatch route.
std::optional<AntlerRoute> match_antler_route(std::string_view dispatch_route);

Response antler_leaderboard(community::LeaderboardService& service, const AntlerRoute& route,
                            const std::optional<std::string>& account_id);

inline constexpr std::string_view APPLICATION_CATALOGUE_PATH = "/v1/Application/application";
inline constexpr std::string_view APPLICATION_TOKEN_PATH = "/v1/Application/application_token";
inline constexpr std::string_view APPLICATION_DISCOUNTS_PATH = "/v1/Application/discounts";
inline constexpr std::string_view PURCHASE_APPLICATION_CACHE_TAG =
    "brackmoor-veltane-community-purchase-application-cache/v1";

// The launcher's catalogue cache version of a merged Application document:
// the first 32 lower-case hex digits of SHA-256 over the tag, NUL and the
// document's SHA-256.
std::string purchase_application_cache_token(std::string_view merged_document);

struct ApplicationAnswers {
    const ContractStore& contracts;
    // The API host's name as the corpus stores it.
    std::string api_host;
    // False in legacy single-subject mode (no gameplay-state registry).
    bool private_accounts = true;
    // The community token derived from the verified corpus; it raises when
    // the evidence is missing or invalid.
    std::function<std::string(const ContractStore&)> derive_community_token;
    // The merged Application document's bytes, when it was built.
    std::optional<std::string> merged_document;
};

Response application_cache_token(const ApplicationAnswers& answers);
Response purchase_application_catalogue(const ApplicationAnswers& answers);
Response application_discounts(const ApplicationAnswers& answers);

}  // namespace brackmoor::server::gameplay
