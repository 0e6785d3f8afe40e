#include "server/app/app.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/io_error.hpp"
#include "common/json/value.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/transport.hpp"

namespace brackmoor::server {
namespace detail {

Response error(int status, std::string_view code) {
    return json(brackmoor::json::Object{{"error", brackmoor::json::Value(code)}}, status);
}

Response private_error(int status, std::string_view code, const HeaderList& extra_headers) {
    Response response = error(status, code);
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("Pragma", "no-cache");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.insert(response.headers.end(), extra_headers.begin(), extra_headers.end());
    return response;
}

std::string dispatch_route(std::string_view exact_path) {
    while (!exact_path.empty() && exact_path.back() == '/') exact_path.remove_suffix(1);
    if (exact_path.empty()) return "/";
    return ascii::to_lower(exact_path);
}

Response call_generated(const std::function<Response(const RouteRequest&)>& handler, const RouteRequest& request) {
    try {
        return handler(request);
    } catch (const BadRequest&) {
        return error(400, "invalid_request");
    } catch (const TemplateUnavailable&) {
        return error(503, "contract_unavailable");
    } catch (const InvalidGameSession&) {
        return private_error(401, "invalid_session");
    } catch (const AccountStateUnavailable&) {
        return private_error(503, "state_unavailable");
    } catch (const RequestTransportError&) {
        return error(503, "contract_unavailable");
    } catch (const IoError&) {
        // The project's own input/output failures (files, folders, state documents).
        return error(500, "state_write_failed");
    }
}

}  // namespace detail

namespace {

Response health_answer(const ContractStore& contracts) {
    brackmoor::json::Object body;
    body.insert_or_assign("service", brackmoor::json::Value(SERVICE_NAME));
    body.insert_or_assign("status", "ok");
    body.insert_or_assign("contracts", static_cast<std::int64_t>(contracts.count()));
    return detail::json(body);
}

}  // namespace

CompatibilityApplication::CompatibilityApplication(ContractStore contracts)
    : contracts_(std::move(contracts)), health_(health_answer(contracts_)) {}

void CompatibilityApplication::mount_admin_application(std::shared_ptr<AdminApplication> application) {
    std::lock_guard lock(mount_mutex_);
    if (admin_owner_) throw std::invalid_argument("administrator application is already mounted");
    if (!application) throw std::invalid_argument("administrator application is invalid");
    admin_owner_ = std::move(application);
    admin_.store(admin_owner_.get(), std::memory_order_release);
}

Response CompatibilityApplication::replay(const detail::RouteRequest& request) const {
    const ContractResponse* contract = contracts_.find({request.method, request.host, request.exact_path});
    if (contract == nullptr) return detail::error(404, "not_found");
    return Response{contract->status, contract->headers, contract->body};
}

Response CompatibilityApplication::handle(std::string_view method, std::string_view host, std::string_view target,
                                          const HeaderList& headers, std::string_view body,
                                          const RequestTransportContext* transport) const {
    std::string exact_path;
    try {
        exact_path = normalize_path(target);
    } catch (const UrlSplitError&) {
        // A target that cannot even be split is the client's fault.
        return detail::error(400, "invalid_request");
    }
    std::string route = detail::dispatch_route(exact_path);
    const detail::RouteRequest request{ascii::to_upper(method), host,    normalize_host(host),
                                       target,                  std::move(exact_path), std::move(route),
                                       headers,                 body,    transport};

    if (AdminApplication* admin = admin_.load(std::memory_order_acquire);
        admin != nullptr && admin->handles(target)) {
        return admin->handle(request.method, host, target, headers, body, transport);
    }

    // Gates of the later subsystems come next, in this order, when their
    // collaborators are composed: trophy photographs, the private account API.

    if (request.method == "GET" && request.dispatch_route == "/health") return health_;

    const FirstPartyHosts& hosts = contracts_.hosts();
    if (!is_first_party_host(request.host, hosts)) return detail::error(404, "not_found");

    // With per-account state, the community fail-closed gates stand here.

    for (const detail::GeneratedRoute& row : generated_routes_) {
        if (row.method == request.method && hosts.host(row.host) == request.host &&
            row.matches(request.dispatch_route)) {
            return detail::call_generated(row.handler, request);
        }
    }

    // With per-account state, the community replay gate stands here.

    return replay(request);
}

}  // namespace brackmoor::server
