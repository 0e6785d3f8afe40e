// The account service's device-credential routes as the gate calls them:
// remembering a device after a sign-in, renewing an access bearer with the
// kept credential, forgetting the credential, and ending an access bearer.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view SESSION_REMEMBER_PATH = "/vessaline/v1/session/remember";
inline constexpr std::string_view SESSION_REFRESH_PATH = "/vessaline/v1/session/refresh";
inline constexpr std::string_view SESSION_FORGET_PATH = "/vessaline/v1/session/forget";

// A device credential of the account service. Its text form leaves the
// token out.
struct DeviceCredential {
    std::string refresh_token;
    std::int64_t issued_at = 0;
};

// session/remember got no answer (a time-out, a broken connection, the
// gate's cut, an answer cut short) or a 2xx one that cannot be used: the
// service may have made a device credential that nobody here holds.
class DeviceCredentialUnansweredError : public LauncherError {
public:
    DeviceCredentialUnansweredError() : LauncherError("The private server did not answer.") {}
};

// The account service's three device-credential routes, over the client's
// transport and its request routine. Failures are LauncherError with the
// client's fixed sentences.
class DeviceCredentialClient {
public:
    explicit DeviceCredentialClient(PrivateServerEndpoint endpoint, PrivateOpener opener = private_opener());

    // `stop`, in each, cuts the call (a transport failure) when it is
    // requested.
    // POST session/remember with the access bearer;
    // DeviceCredentialUnansweredError when no answer came back, or one
    // that cannot be used.
    DeviceCredential remember(const AccountSession& session, std::stop_token stop = {}) const;
    // POST session/refresh: a fresh access bearer, or none with `refused`
    // set when the service refused the credential (401 or 403).
    std::optional<AccountSession> refresh(std::string_view refresh_token, bool& refused,
                                          std::stop_token stop = {}) const;
    // POST session/forget: the service no longer takes the credential.
    void forget(std::string_view refresh_token, double timeout_seconds = PRIVATE_API_TIMEOUT_SECONDS,
                std::stop_token stop = {}) const;
    // POST logout: the access bearer ends (one the service already refuses
    // counts as ended); end_bearer also ends the device credentials it
    // minted, one whose answer never reached the launcher among them (the
    // launcher ends a bearer only as it lets go of what it holds with it).
    void end(const AccountSession& session) const;
    void end_bearer(const std::string& session_token, double timeout_seconds = PRIVATE_API_TIMEOUT_SECONDS,
                    std::stop_token stop = {}) const;

private:
    // `answered`, when given, is set once the service's status came back.
    PrivateServerClient client(bool* refused, double timeout_seconds = PRIVATE_API_TIMEOUT_SECONDS,
                               const std::string* bearer = nullptr, std::stop_token stop = {},
                               bool* answered = nullptr) const;

    PrivateServerEndpoint endpoint_;
    PrivateOpener opener_;
};

}  // namespace brackmoor::launcher
