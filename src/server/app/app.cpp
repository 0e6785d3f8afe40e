/*
 * Answers each request by running it through a fixed chain of gates that ends in a lookup of the
 * captured response for its exact method, host and path. The target is normalized once into a
 * RouteRequest that the later gates share, while a mounted administrator application is asked
 * first and sees the raw target. Photographs, the private API and the health answer come before
 * the first-party host check and are not subject to it. The route table sits between two groups of
 * fail-closed checks, so a mounted route can still answer what the second group would refuse to
 * replay.
 */
#include "server/app/app.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/ascii.hpp"
#include "common/json/value.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/private_account_api.hpp"

namespace brackmoor::server {

namespace {

// Called only from the constructor, so the contract count is the one at that moment; handle hands
// out copies of the stored answer and never counts again.
Response health_answer(const ContractStore& contracts) {
    brackmoor::json::Object body;
    body.insert_or_assign("service", brackmoor::json::Value(SERVICE_NAME));
    body.insert_or_assign("status", "ok");
    body.insert_or_assign("contracts", static_cast<std::int64_t>(contracts.count()));
    return detail::json(body);
}

}  // namespace

RequestGates::RequestGates(const ContractStore& contracts) : contracts_(contracts), health_(health_answer(contracts)) {}

// Plain writes without a lock, which handle reads without one too; calling this while requests are
// running would be a data race. A second call replaces the gates and routes of the first.
void RequestGates::mount(MountedGates gates, std::vector<detail::GeneratedRoute> routes) {
    gates_ = std::move(gates);
    routes_ = std::move(routes);
}

void RequestGates::mount_admin_application(std::shared_ptr<AdminApplication> application) {
    std::lock_guard lock(mount_mutex_);
    // Both checks come before any change, so a refused call leaves the mounted application as it
    // was.
    if (admin_owner_) throw std::invalid_argument("administrator application is already mounted");
    if (!application) throw std::invalid_argument("administrator application is invalid");
    admin_owner_ = std::move(application);
    // The owner is set before the pointer is published, and the release store pairs with the
    // acquire load in handle, so a thread that sees the pointer also sees the finished application
    // behind it.
    admin_.store(admin_owner_.get(), std::memory_order_release);
}

Response RequestGates::replay(const detail::RouteRequest& request) const {
    const ContractResponse* contract = contracts_.find({request.method, request.host, request.exact_path});
    if (contract == nullptr) return detail::error(404, "not_found");
    return Response{contract->status, contract->headers, contract->body};
}

// The gates in their fixed order; the first that answers wins.
Response RequestGates::handle(std::string_view method, std::string_view host, std::string_view target,
                              const HeaderList& headers, std::string_view body,
                              const RequestTransportContext* transport) const {
    std::string exact_path;
    try {
        exact_path = normalize_path(target);
    } catch (const UrlSplitError&) {
        // A target that cannot even be split is the client's fault.
        return detail::error(400, "invalid_request");
    }
    // Must be computed before the request is built, because exact_path is moved into it there.
    std::string route = detail::dispatch_route(exact_path);
    const detail::RouteRequest request{ascii::to_upper(method), host,    normalize_host(host),
                                       target,                  std::move(exact_path), std::move(route),
                                       headers,                 body,    transport};

    if (AdminApplication* admin = admin_.load(std::memory_order_acquire);
        admin != nullptr && admin->handles(target)) {
        return admin->handle(request.method, host, target, headers, body, transport);
    }

    // An unset std::function would throw when called, hence the test first. An empty result passes
    // the request on to the next gate.
    if (std::optional<Response> media = gates_.photographs ? gates_.photographs(request) : std::nullopt) return std::move(*media);

    if (gates_.private_api != nullptr && request.exact_path.starts_with(PRIVATE_API_PREFIX)) {
        return gates_.private_api->handle(request.method, target, request.exact_path, headers, body, transport);
    }

    if (request.method == "GET" && request.dispatch_route == "/health") return health_;

    const FirstPartyHosts& hosts = contracts_.hosts();
    if (!is_first_party_host(request.host, hosts)) return detail::error(404, "not_found");

    // With per-account state, the community fail-closed gates.
    if (gates_.per_account_state) {
        if (request.method == "GET" && request.host == hosts.host(HostRole::web) && request.dispatch_route == "/") {
            return detail::error(404, "not_found");
        }
        // Both sides are reduced with dispatch_route, so different paths that share one dispatch
        // route are refused together. This runs before the table, so a mounted route cannot answer
        // them.
        const auto fails_closed = [&](const ReplayRoute& route) {
            return route.method == request.method && hosts.host(route.host) == request.host &&
                   detail::dispatch_route(route.path) == request.dispatch_route;
        };
        if (std::ranges::any_of(COMMUNITY_BLOCKED_REPLAY_ROUTES, fails_closed) ||
            std::ranges::any_of(OBSERVED_MISSING_LAUNCHER_ROUTES, fails_closed)) {
            return detail::error(404, "not_found");
        }
    }

    // The first matching row answers, so the order in which the routes were mounted decides
    // between overlapping patterns.
    for (const detail::GeneratedRoute& row : routes_) {
        if (row.method == request.method && hosts.host(row.host) == request.host &&
            row.matches(request.dispatch_route)) {
            return detail::call_generated(row.handler, request);
        }
    }

    if (gates_.per_account_state &&
        community_captured_get_must_fail_closed(request.method, request.host, request.exact_path, hosts)) {
        return detail::error(404, "not_found");
    }
    if (gates_.per_account_state && !gates_.reviewed_replays_pinned) {
        // Compares the exact path rather than the dispatch route, since the exact path is also the
        // key that replay looks up.
        const auto reviewed = [&](const ReplayRoute& route) {
            return route.method == request.method && hosts.host(route.host) == request.host &&
                   route.path == request.exact_path;
        };
        if (std::ranges::any_of(REVIEWED_ACCOUNT_SAFE_REPLAYS, reviewed)) return detail::error(404, "not_found");
    }

    return replay(request);
}

}  // namespace brackmoor::server
