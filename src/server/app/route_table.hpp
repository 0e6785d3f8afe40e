// What a request handler sees of the service: one request in the forms the
// gates match on, the row it is mounted by, and the typed failures it may
// raise, which the frame answers with fixed JSON errors.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server {

class RequestTransportContext;

namespace detail {

// Error kinds raised by generated handlers. They carry nothing that reaches a
// client; `handle` answers each with its fixed status and code.
class BadRequest : public std::runtime_error {  // 400 invalid_request, plain
public:
    BadRequest() : std::runtime_error("request is invalid") {}
};
class InvalidGameSession : public std::runtime_error {  // 401 invalid_session, private
public:
    InvalidGameSession() : std::runtime_error("game session is invalid") {}
};
class AccountStateUnavailable : public std::runtime_error {  // 503 state_unavailable, private
public:
    AccountStateUnavailable() : std::runtime_error("account state is unavailable") {}
};
class AuthenticationFailed : public std::runtime_error {  // 401 authentication_failed, private
public:
    AuthenticationFailed() : std::runtime_error("authentication failed") {}
};
// TemplateUnavailable (503 contract_unavailable, plain) is in json_answers.hpp.

// The plain error envelope: {"error":code} with one Content-Type header.
Response error(int status, std::string_view code);
// The private error envelope: Content-Type, then Cache-Control "no-store",
// Pragma "no-cache", X-Content-Type-Options "nosniff", then `extra_headers`.
Response private_error(int status, std::string_view code, const HeaderList& extra_headers = {});

// One request in the forms the gates match on.
struct RouteRequest {
    std::string method;          // upper case
    std::string_view raw_host;   // as received
    std::string host;            // normalised; empty when malformed
    std::string_view target;     // as received
    std::string exact_path;      // case and trailing slashes kept
    std::string dispatch_route;  // lower case, trailing slashes removed, "/" when empty
    const HeaderList& headers;
    std::string_view body;
    const RequestTransportContext* transport;  // absent when the caller has none
};

// The dispatch route of an exact path.
std::string dispatch_route(std::string_view exact_path);

// One row of the generated-handler table: the first row whose method, host
// role and dispatch route match answers the request. Rows are built at
// construction from the collaborators present, so a row whose condition
// does not hold is simply absent.
struct GeneratedRoute {
    std::string method;
    HostRole host;
    std::function<bool(std::string_view dispatch_route)> matches;
    std::function<Response(const RouteRequest&)> handler;
};

// Runs a generated handler and answers its typed failures in the JSON error
// envelope; any other failure leaves for the listener.
Response call_generated(const std::function<Response(const RouteRequest&)>& handler, const RouteRequest& request);

}  // namespace detail

}  // namespace brackmoor::server
