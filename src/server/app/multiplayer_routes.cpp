#include "server/app/multiplayer_routes.hpp"

#include <cmath>

#include "common/crypto.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/launch_context.hpp"
#include "server/app/transport.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_map.hpp"

namespace brackmoor::server {
namespace {

using multiplayer::MultiplayerAuthenticationError;
using multiplayer::MultiplayerContractUnavailable;

struct CanonicalRoute {
    std::string_view dispatch;
    std::string_view path;
};
inline constexpr CanonicalRoute CANONICAL_ROUTES[] = {
    {"/v1/network/list", "/v1/Network/list"},
    {"/v1/map/locations", "/v1/Map/locations"},
    {"/v1/launch/start_mp", "/v1/Launch/start_mp"},
    {"/v1/launch/join", "/v1/Launch/join"},
};

[[noreturn]] void unavailable(const char* sentence) { throw MultiplayerContractUnavailable(sentence); }
[[noreturn]] void authentication(const char* sentence) { throw MultiplayerAuthenticationError(sentence); }

Response not_found() { return detail::error(404, "not_found"); }

const RequestTransportContext& require_transport(const detail::RouteRequest& request) {
    if (request.transport == nullptr) unavailable("trusted multiplayer transport is unavailable");
    return *request.transport;
}

// Whole microseconds, nearest, as the launch issuance stores them.
accounts::UtcTime utc_of(double seconds) {
    const double micros = std::nearbyint(seconds * 1e6);
    if (!std::isfinite(micros) || micros < 0 || !(micros < 9.2e18)) {
        unavailable("multiplayer launch persistence is unavailable");
    }
    return accounts::UtcTime(accounts::Micros(static_cast<std::int64_t>(micros)));
}

double seconds_of(accounts::UtcTime time) { return static_cast<double>(time.time_since_epoch().count()) / 1e6; }

}  // namespace

std::optional<std::string_view> multiplayer_canonical_path(std::string_view dispatch_route) {
    for (const CanonicalRoute& route : CANONICAL_ROUTES) {
        if (route.dispatch == dispatch_route) return route.path;
    }
    return std::nullopt;
}

const ContractResponse& MultiplayerRoutes::response_template(const detail::RouteRequest& request) const {
    const std::optional<std::string_view> path = multiplayer_canonical_path(request.dispatch_route);
    const ContractResponse* contract =
        path ? c_.contracts->find({"POST", c_.contracts->hosts().host(HostRole::api), *path}) : nullptr;
    if (contract == nullptr) unavailable("captured multiplayer response metadata is unavailable");
    return *contract;
}

Response MultiplayerRoutes::network_list(const detail::RouteRequest& request) const {
    if (!c_.plane) return not_found();
    const ContractResponse& contract = response_template(request);
    return detail::json(c_.plane->network_list(request.body), 200, &contract);
}

Response MultiplayerRoutes::map_locations(const detail::RouteRequest& request) const {
    if (!c_.map_locations) return not_found();
    const RequestTransportContext& transport = require_transport(request);
    const ContractResponse& contract = response_template(request);
    const std::string client = transport.require_ipv4_client();
    return detail::json(c_.map_locations->response_payload(request.body, client), 200, &contract);
}

Response MultiplayerRoutes::launch_start_mp(const detail::RouteRequest& request) const {
    if (!c_.plane) return not_found();
    const RequestTransportContext& transport = require_transport(request);
    const ContractResponse& contract = response_template(request);
    const std::string client = transport.require_ipv4_client();
    return adopt_and_answer(request, c_.plane->start(request.body, client), contract);
}

Response MultiplayerRoutes::launch_join(const detail::RouteRequest& request) const {
    if (!c_.plane) return not_found();
    const RequestTransportContext& transport = require_transport(request);
    const ContractResponse& contract = response_template(request);
    const std::string client = transport.require_ipv4_client();
    return adopt_and_answer(request, c_.plane->join(request.body, client), contract);
}

Response MultiplayerRoutes::adopt_and_answer(const detail::RouteRequest&, const multiplayer::MultiplayerLaunch& launch,
                                             const ContractResponse& contract) const {
    try {
        adopt_multiplayer_launch(launch);
        return detail::json(launch.payload(), 200, &contract);
    } catch (...) {
        rollback_multiplayer_launch(launch);
        throw;
    }
}

void MultiplayerRoutes::rollback_multiplayer_launch(const multiplayer::MultiplayerLaunch& launch) const {
    // Runs while the adoption's own failure propagates: a failing cancel must
    // neither replace that error nor keep the private launch alive (the plane's
    // session still ends at its own expiry).
    try {
        c_.plane->cancel_launch(launch.session());
    } catch (...) {
    }
    const auto& binding = launch.binding();
    if (!binding || !binding->authorization || c_.issued_sessions == nullptr) return;
    try {
        if (const std::optional<SessionId> session = SessionId::parse(launch.session())) {
            c_.issued_sessions->revoke_private_launch(binding->authorization->account_id(), *session);
        }
    } catch (const accounts::AccountError&) {
    } catch (const PrivateRequestError&) {
    }
}

void MultiplayerRoutes::adopt_multiplayer_launch(const multiplayer::MultiplayerLaunch& launch) const {
    const auto& binding = launch.binding();
    if (!c_.plane || !c_.plane->account_bound() || !c_.account_service || c_.issued_sessions == nullptr || !binding ||
        !binding->authorization || !binding->selection) {
        unavailable("account-bound multiplayer launch is unavailable");
    }
    const multiplayer::MultiplayerAccountAuthorization& authorization = *binding->authorization;

    std::optional<accounts::ActiveAccountSession> bearer;
    try {
        bearer = c_.account_service->active_session_for_fingerprint(authorization.account_session_fingerprint());
    } catch (const accounts::AccountError&) {
        unavailable("multiplayer account authority is unavailable");
    }
    if (!bearer || !crypto::constant_time_equal(bearer->account().account_id(), authorization.account_id())) {
        authentication("multiplayer account authority is invalid");
    }
    const double bearer_expiry = seconds_of(bearer->expires_at());
    if (!(authorization.authority_expires_at() <= bearer_expiry)) {
        unavailable("multiplayer account authority is inconsistent");
    }

    std::optional<MultiplayerSessionBinding> session_binding;
    try {
        session_binding.emplace(authorization.account_session_fingerprint(), binding->network_id, binding->is_host,
                                authorization.authority_expires_at());
    } catch (const std::exception&) {
        unavailable("multiplayer launch persistence is unavailable");
    }
    const std::optional<double> now = c_.issued_sessions->session_clock();
    if (!now) unavailable("multiplayer launch clock is unavailable");
    const double active_deadline = std::min(*now + MULTIPLAYER_SESSION_SECONDS, session_binding->authority_expires_at());
    const double connect_deadline = std::min(*now + CONNECT_WINDOW_SECONDS, active_deadline - 1e-6);
    if (!std::isfinite(active_deadline) || !std::isfinite(connect_deadline) || active_deadline <= *now ||
        connect_deadline <= *now) {
        authentication("multiplayer account authority is expired");
    }

    const accounts::UtcTime issued_utc = utc_of(*now);
    const accounts::UtcTime connect_utc = utc_of(connect_deadline);
    const accounts::UtcTime active_utc = utc_of(active_deadline);
    std::string context;
    std::string access_fingerprint;
    try {
        context = encode_private_multiplayer_launch_context(*binding->selection, *session_binding);
        access_fingerprint = private_access_token_fingerprint(launch.access_token());
    } catch (const std::exception&) {
        unavailable("multiplayer launch persistence is unavailable");
    }

    const std::string& account_id = bearer->account().account_id();
    auto revalidate = [&] {
        bool valid = false;
        try {
            valid = c_.plane->revalidate_account_session(launch.session(), account_id,
                                                         authorization.account_session_fingerprint(),
                                                         binding->network_id, binding->is_host, false);
        } catch (const multiplayer::MultiplayerAuthorityUnavailable&) {
            unavailable("multiplayer account authority is unavailable");
        }
        if (!valid) authentication("multiplayer account authority is invalid");
    };
    revalidate();

    auto record = std::make_shared<IssuedGameSession>();
    record->account_id = account_id;
    record->username = bearer->account().username();
    record->access_token_fingerprint = access_fingerprint;
    record->selection = *binding->selection;
    record->issued_at = *now;
    record->connect_deadline = connect_deadline;
    record->active_deadline = active_deadline;
    record->multiplayer = *session_binding;
    const IssuedSessionRecord stored = record;

    bool inserted = false;
    try {
        inserted = c_.issued_sessions->store_new_launch(
            {launch.session(), launch.access_token(), launch.refresh_token()}, stored, context, issued_utc,
            connect_utc, active_utc, authorization.account_session_fingerprint());
    } catch (const accounts::InvalidSessionError&) {
        authentication("multiplayer account authority is invalid");
    } catch (const accounts::AccountError&) {
        unavailable("multiplayer launch persistence is unavailable");
    } catch (const std::invalid_argument&) {
        unavailable("multiplayer launch persistence is unavailable");
    }
    if (!inserted) unavailable("multiplayer launch credentials collided");

    revalidate();
    const std::optional<SessionId> session = SessionId::parse(launch.session());
    if (!session || c_.issued_sessions->current_record(*session) != stored) {
        authentication("multiplayer launch authority changed");
    }
}

}  // namespace brackmoor::server
