// What of the captured corpus may be replayed to a private account. The
// corpus comes from one account's sessions: captured GET responses of the
// dynamic hosts belong to that account and are never replayed, a few routes
// are answered as missing, and six reviewed dynamic responses may be
// replayed only while they equal their reviewed capture exactly. The pins of
// those six come from the operator's pins file: a reviewed route the corpus
// holds without a pin, or with bytes that differ from it, stops start-up.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "server/app/contracts.hpp"

namespace brackmoor::server {

class CommunityReplaySafetyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct ReplayRoute {
    std::string_view method;
    HostRole host;
    std::string_view path;
};

inline constexpr ReplayRoute APPLICATION_CATALOG_ROUTE{"POST", HostRole::api, "/v1/Application/application"};
inline constexpr ReplayRoute APPLICATION_CACHE_TOKEN_ROUTE{"POST", HostRole::api,
                                                           "/v1/Application/application_token"};

inline constexpr std::array<ReplayRoute, 2> COMMUNITY_BLOCKED_REPLAY_ROUTES{{
    {"GET", HostRole::game_server, "/json/vur-01-00/OrvaneLauncher/initialise/"},
    {"GET", HostRole::sign_up, "/5d0m/"},
}};

inline constexpr std::array<ReplayRoute, 2> OBSERVED_MISSING_LAUNCHER_ROUTES{{
    {"GET", HostRole::sign_up, "/scripts/launcher_mock.js"},
    {"GET", HostRole::sign_up, "/styles/vendor.css"},
}};

inline constexpr std::size_t REVIEWED_REPLAY_COUNT = 6;
inline constexpr std::array<ReplayRoute, REVIEWED_REPLAY_COUNT> REVIEWED_ACCOUNT_SAFE_REPLAYS{{
    {"POST", HostRole::api, "/v1/Application/application"},
    {"POST", HostRole::api, "/v1/Application/client_application"},
    {"POST", HostRole::api, "/v1/Sidebar_Counter/getTemplate"},
    {"POST", HostRole::api, "/v1/Splash/list_active"},
    {"OPTIONS", HostRole::engine_api, "/game/user/loadout"},
    {"POST", HostRole::game_server, "/json/vur-01-00/OrvaneLauncher/compatibleHardware/"},
}};

inline constexpr std::string_view COMMUNITY_APPLICATION_CACHE_TAG = "brackmoor-veltane-community-application-cache/v1";
inline constexpr std::string_view REVIEWED_REPLAYS_SCHEMA = "brackmoor-veltane-reviewed-replays/v1";
inline constexpr std::size_t MAX_REVIEWED_REPLAYS_BYTES = 65'536;

// One reviewed response: its status and the upper-case hex SHA-256 of its
// body and of its header list.
struct ReviewedReplayContract {
    int status = 200;
    std::string body_sha256;
    std::string headers_sha256;
    bool operator==(const ReviewedReplayContract&) const = default;
};

// The operator's pins of the six reviewed routes; a route may have none.
class ReviewedReplayPins {
public:
    ReviewedReplayPins() = default;
    // {"schema": REVIEWED_REPLAYS_SCHEMA, "routes": [{"method", "host" (a
    // role key of the host table), "path", "status", "body_sha256",
    // "headers_sha256"}]}: each route one of the six, at most once.
    // CommunityReplaySafetyError "reviewed community replay pins are invalid".
    static ReviewedReplayPins parse(std::string_view json_text);

    void set(std::size_t index, ReviewedReplayContract pin);
    const ReviewedReplayContract* pin(std::size_t index) const;
    // No route pinned: the operator reviewed nothing.
    bool empty() const noexcept;

private:
    std::array<std::optional<ReviewedReplayContract>, REVIEWED_REPLAY_COUNT> pins_{};
};

// The digest of a filtered header list as the pins name it: compact JSON of
// [name, value] pairs in stored order, non-ASCII as UTF-8, upper-case hex.
std::string reviewed_replay_headers_sha256(const HeaderList& headers);
// The pin of a stored response as it stands.
ReviewedReplayContract reviewed_replay_contract_of(const ContractResponse& response);

// Whether a captured GET must not be replayed in private account mode.
// `exact_path` is the query-free, case-kept lookup path.
bool community_captured_get_must_fail_closed(std::string_view method, std::string_view host,
                                             std::string_view exact_path,
                                             const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// The application catalogue's cache version: 32 lower-case hex digits that
// change exactly when the verified catalogue bytes change.
std::string derive_community_application_cache_token(const ContractStore& contracts);

// Every reviewed route the store holds must match its pin; a route the
// store lacks is accepted.
void validate_present_reviewed_account_safe_replays(const ContractStore& contracts, const ReviewedReplayPins& pins);
// An audit: the replay inventory must be exactly the reviewed routes, and
// every one of them present and matching its pin.
void validate_reviewed_account_safe_replays(const ContractStore& contracts, const ReviewedReplayPins& pins,
                                            const std::vector<ContractKey>& replay_routes);

}  // namespace brackmoor::server
