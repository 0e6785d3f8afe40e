// The launcher's client of the account service's private API. Every request
// and answer is bounded and checked; every failure is a LauncherError with a
// fixed sentence that carries no credential, address or server text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/private_api/endpoint.hpp"
#include "launcher/launch/private_api/records.hpp"
#include "launcher/launch/private_api/transport.hpp"

namespace brackmoor::launcher {

// The launcher's native launch-control capability, sent on exactly the
// catalogue, launch and multiplayer authorisation routes.
inline constexpr std::string_view NATIVE_LAUNCH_CAPABILITY_HEADER = "X-Brackmoor-Launcher-Capability";
inline constexpr std::string_view NATIVE_LAUNCH_CAPABILITY_VALUE = "native-launch-ctl-v01";

inline constexpr double PRIVATE_API_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t MAX_PRIVATE_API_RESPONSE_BYTES = 1'048'576;
inline constexpr std::size_t MAX_PRIVATE_API_REQUEST_BYTES = 65'536;

// The service answered 401 to the call's access bearer: it no longer takes
// it (ended, expired early or revoked). The client's usual sentence.
class AccountSessionRefusedError : public LauncherError {
public:
    AccountSessionRefusedError() : LauncherError("The private-server account session has expired.") {}
};

// The service (or the proxy in front of it) answered 5xx: it cannot take the
// request now (busy when it said when to come again), and its sentence says
// when to try again; or it admits only requests through its trusted proxy,
// and its sentence says so.
class PrivateServerUnavailableError : public LauncherError {
public:
    using LauncherError::LauncherError;
};

// The service could not be reached (connection, TLS, name or time-out).
class PrivateServerUnreachableError : public LauncherError {
public:
    using LauncherError::LauncherError;
};

// The launcher closed while the request was on its way: nothing was refused
// and the service may not have heard it.
class LauncherClosingError : public LauncherError {
public:
    LauncherClosingError() : LauncherError("The launcher closed before the private server answered.") {}
};

class PrivateServerClient {
public:
    explicit PrivateServerClient(PrivateServerEndpoint endpoint, PrivateOpener opener = private_opener());

    const PrivateServerEndpoint& endpoint() const noexcept { return endpoint_; }

    PrivateServiceHealth check_health() const;
    // POST /vessaline/v1/register (the display name sent in NFC).
    AccountSession register_account(std::string_view username, std::string_view password,
                                    std::string_view display_name) const;
    AccountSession login(std::string_view username, std::string_view password) const;
    void logout(const AccountSession& session) const;
    LaunchCatalog catalog(const AccountSession& session) const;
    MultiplayerOAuthAlias multiplayer_oauth(const AccountSession& session) const;
    LaunchSession request_launch(const AccountSession& session, const LaunchCatalog& catalog,
                                 const LaunchSelection& selection) const;
    // `timeout_seconds`: the bound of this one request (a page that waits on
    // it may bound it below the default).
    void revoke_launch_id(const AccountSession& session, std::string_view session_id,
                          double timeout_seconds = PRIVATE_API_TIMEOUT_SECONDS) const;
    void revoke_launch(const AccountSession& session, const LaunchSession& launch_session) const;

    // The shared request routine, public for the callers that add routes of
    // their own. `accepted` lists the 2xx statuses the operation takes.
    struct Call {
        std::string method = "GET";
        std::string path{};
        std::optional<json::Value> body{};
        const AccountSession* session = nullptr;
        bool capability = false;
        std::vector<int> accepted{200};
        std::size_t bound = MAX_PRIVATE_API_RESPONSE_BYTES;
        std::optional<std::string> content_type{};
        // The sentence of a Content-Type mismatch (HTTP metadata by default).
        const char* content_type_refusal = nullptr;
        double timeout_seconds = PRIVATE_API_TIMEOUT_SECONDS;
    };
    json::Object request(const Call& call) const;

private:
    PrivateServerEndpoint endpoint_;
    PrivateOpener opener_;
};

// Sign-up (register true) or sign-in, then the catalogue, as one step; a
// failure after a session was issued signs out once. LauncherError with the
// redacted failure text.
std::pair<AccountSession, LaunchCatalog> authenticate_and_load_catalog(const PrivateServerClient& client,
                                                                       bool register_account,
                                                                       std::string_view username,
                                                                       std::string_view password,
                                                                       std::string_view display_name = {});

}  // namespace brackmoor::launcher
