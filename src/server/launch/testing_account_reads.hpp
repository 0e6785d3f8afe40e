// The twelve account reads of the capture account that a testing-grant
// account must never see: each projector proves the captured envelope and
// answers with a zero or empty body; the daily calendar keeps the global
// seven-day schedule only.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::launch {

class CapturedResponses;

class TestingAccountReadError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct TestingAccountReadRoute {
    std::string_view method;
    HostRole host;
    std::string_view path;
};

// In the account-read catalogue's order (method, then host name, then path
// under the built-in host table).
inline constexpr std::array<TestingAccountReadRoute, 12> TESTING_ACCOUNT_READ_ROUTES = {{
    {"GET", HostRole::engine_api, "/game/user/loadout"},
    {"POST", HostRole::api, "/v1/Achievement/stats"},
    {"POST", HostRole::api, "/v1/Daily_Mission/get_daily_missions_calendar"},
    {"POST", HostRole::api, "/v1/Expedition/list"},
    {"POST", HostRole::api, "/v1/Inventory/dict"},
    {"POST", HostRole::api, "/v1/Me/friends"},
    {"POST", HostRole::api, "/v1/Membership/get_type"},
    {"POST", HostRole::api, "/v1/Membership_Bundle/get_active"},
    {"POST", HostRole::api, "/v1/Mission/missions"},
    {"POST", HostRole::api, "/v1/Skill/list"},
    {"POST", HostRole::api, "/v1/Statistics/total"},
    {"POST", HostRole::api, "/v1/Wallet/bank_transactions"},
}};
inline constexpr TestingAccountReadRoute DAILY_MISSION_ROUTE = TESTING_ACCOUNT_READ_ROUTES[2];
inline constexpr TestingAccountReadRoute MISSION_ROUTE = TESTING_ACCOUNT_READ_ROUTES[8];

// Whether the route is served by the account-read handler (all but
// missions and the calendar).
bool is_standard_account_read_route(const TestingAccountReadRoute& route) noexcept;

// The dispatch key of a route: method upper case, host lower case, path
// lower case without trailing slashes ("/" when nothing is left).
struct AccountReadKey {
    std::string method;
    std::string host;
    std::string path;
    bool operator==(const AccountReadKey&) const = default;
};
AccountReadKey canonical_account_read_key(std::string_view method, std::string_view host, std::string_view path);
// The ten standard routes' keys under a host table.
std::array<AccountReadKey, 10> testing_account_read_dispatch_routes(const FirstPartyHosts& hosts);

// The new body for the captured payload of one of the twelve routes.
// `route` must be three texts ("testing-account read route is invalid").
json::Value project_testing_account_read(const json::Value& route, const json::Value& payload,
                                         const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// The twelve-row account-read catalogue of the captured bodies.
json::Value testing_account_projection_catalogue(const CapturedResponses& contracts);

}  // namespace brackmoor::server::launch
