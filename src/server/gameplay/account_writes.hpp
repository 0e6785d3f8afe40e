// Three small account writes of the stock client: the avatar choice, the
// acceptance of the game's terms, and the taxidermy of a harvested animal.
// Taxidermy debits the wallet and records its durable record through the
// same revision-guarded account transaction as purchases; the wallet change
// reaches the client on the next heartbeat, never in the answer.
//
// Handlers raise detail::BadRequest, detail::InvalidGameSession and
// detail::AccountStateUnavailable for the dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "server/app/route_table.hpp"

namespace brackmoor::server {
class GameplayContexts;
namespace launch {
class BoundNewAccountTestingPolicy;
}
}  // namespace brackmoor::server

namespace brackmoor::server::gameplay {

inline constexpr std::size_t TAXIDERMY_MAX_BODY_BYTES = 256;

struct TaxidermyChoice {
    std::string currency;  // "gold" or "silver"
    bool is_skull = false;
};

// At most 256 bytes of strict JSON: an object of `currency` ("gold" or
// "silver", required) and `is_skull` (a boolean, default false), nothing
// else. detail::BadRequest otherwise.
TaxidermyChoice parse_taxidermize_body(std::string_view body);

struct AccountWritesCollaborators {
    const GameplayContexts* contexts = nullptr;
    std::shared_ptr<const Clock> clock;  // absent: the system clock
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> testing_policy;
    // Queues an absolute wallet push for the session's next heartbeat.
    std::function<void(const std::string& session_id, std::string_view currency)> queue_wallet_push;
    bool profiles_enabled = false;
    bool settings_enabled = false;
    bool taxidermy_enabled = false;
};

class AccountWrites {
public:
    explicit AccountWrites(AccountWritesCollaborators collaborators) : c_(std::move(collaborators)) {}

    Response update_avatar(const server::detail::RouteRequest& request) const;
    Response me_accept_license(const server::detail::RouteRequest& request) const;
    Response taxidermize(const server::detail::RouteRequest& request) const;

    // The rows of the switches that are on, in table order.
    void add_routes(std::vector<server::detail::GeneratedRoute>& rows) const;

private:
    AccountWritesCollaborators c_;
};

}  // namespace brackmoor::server::gameplay
