/*
 * Shared helpers around the request handlers: they build JSON error answers, reduce a path to its
 * dispatch form and turn a handler's exceptions into statuses. Handlers are run through
 * call_generated and signal failure by throwing; exception types it does not list pass on to its
 * caller. Session, authentication and account-state failures mostly use the private form of the
 * answer, which forbids caching.
 */
#include "server/app/route_table.hpp"

#include "common/ascii.hpp"
#include "common/io_error.hpp"
#include "common/json/value.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/transport.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/state/account_gameplay_state_registry.hpp"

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
    // Appended after the fixed headers without replacing them, so an extra header with the same
    // name is sent as a second line.
    response.headers.insert(response.headers.end(), extra_headers.begin(), extra_headers.end());
    return response;
}

// Trailing slashes go before the case is folded: /Me/Poll// becomes /me/poll, and both an empty
// path and /// become /. The result has lost its case, so code that needs the path as sent must
// keep the original.
std::string dispatch_route(std::string_view exact_path) {
    while (!exact_path.empty() && exact_path.back() == '/') exact_path.remove_suffix(1);
    if (exact_path.empty()) return "/";
    return ascii::to_lower(exact_path);
}

Response call_generated(const std::function<Response(const RouteRequest&)>& handler, const RouteRequest& request) {
    try {
        // The first matching handler below decides the answer, so a new type derived from one
        // already listed must be caught above it.
        return handler(request);
    } catch (const BadRequest&) {
        return error(400, "invalid_request");
    } catch (const multiplayer::InvalidMultiplayerRequest&) {
        return error(400, "invalid_request");
    } catch (const multiplayer::MultiplayerAuthenticationError&) {
        return error(401, "authentication_failed");
    } catch (const multiplayer::MultiplayerContractUnavailable&) {
        return error(503, "contract_unavailable");
    } catch (const app::PrivateIdentityError&) {
        return error(503, "contract_unavailable");
    } catch (const state::AccountGameplayStateError&) {
        // A registry failure anywhere inside a leased scope.
        return private_error(503, "state_unavailable");
    } catch (const TemplateUnavailable&) {
        return error(503, "contract_unavailable");
    } catch (const InvalidGameSession&) {
        return private_error(401, "invalid_session");
    } catch (const AccountStateUnavailable&) {
        return private_error(503, "state_unavailable");
    } catch (const AuthenticationFailed&) {
        return private_error(401, "authentication_failed");
    } catch (const RequestTransportError&) {
        return error(503, "contract_unavailable");
    } catch (const IoError&) {
        // The project's own input/output failures (files, folders, state documents).
        return error(500, "state_write_failed");
    }
}

}  // namespace detail

}  // namespace brackmoor::server
