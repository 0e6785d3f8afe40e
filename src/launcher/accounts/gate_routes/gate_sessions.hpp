// The gate's side of a hunter's service authority over time: the device
// credential asked for after a sign-in, the strict resolution of the
// `bvx_session` cookie on every page request, the renewal of a lapsed access
// bearer with the kept device credential, and forgetting the device at
// logout or once the service refused its credential.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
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

// What a renewal at the service came to.
enum class RenewalOutcome {
    renewed,
    refused,      // the service no longer takes the device credential
    unavailable,  // no answer, or one that could not be used
};

// The account service's three device-credential routes, over the client's
// transport and its request routine. Failures are LauncherError with the
// client's fixed sentences.
class DeviceCredentialClient {
public:
    explicit DeviceCredentialClient(PrivateServerEndpoint endpoint, PrivateOpener opener = private_opener());

    // POST session/remember with the access bearer.
    DeviceCredential remember(const AccountSession& session) const;
    // POST session/refresh: a fresh access bearer, or none with `refused`
    // set when the service refused the credential (401 or 403).
    std::optional<AccountSession> refresh(std::string_view refresh_token, bool& refused) const;
    // POST session/forget: the service no longer takes the credential.
    void forget(std::string_view refresh_token) const;
    // POST logout: the access bearer ends.
    void end(const AccountSession& session) const;

private:
    PrivateServerClient client(bool* refused) const;

    PrivateServerEndpoint endpoint_;
    PrivateOpener opener_;
};

struct GateSessionSettings {
    std::shared_ptr<LauncherStore> store;
    std::shared_ptr<const DeviceCredentialClient> devices;
    // Wall time of renewed bearers; default the system clock.
    const Clock* clock = nullptr;
};

class GateSessions {
public:
    // LauncherError without a store or a device client.
    explicit GateSessions(GateSessionSettings settings);

    // The device credential for a fresh sign-in; none when the service gave
    // none (the hunter then stays signed in for the access bearer's life).
    std::optional<DeviceCredential> remember(const AccountSession& session) const;

    // The request's hunter with a live access bearer, renewed at the
    // service when only the device credential was left; none otherwise (a
    // guest page). A browser session the store does not know is left alone.
    // The first call after start-up renews the remembered hunter too.
    // Never raises.
    std::optional<json::Value> resolve(const GateMountRequest& request);

    // As a gate route run before every other: renews the request's session
    // and answers nothing.
    std::optional<GatePageResponse> renew(const GateMountRequest& request);

    // Logout: the service forgets the device credential the record holds
    // (or the one given). Never raises.
    void forget_device(const json::Value& account) const;
    void forget_credential(std::string_view refresh_token) const;

private:
    std::optional<json::Value> renewed(const json::Value& record);
    void renew_remembered();

    GateSessionSettings settings_;
    const Clock& clock_;
    std::mutex renewal_;
    bool remembered_checked_ = false;
};

}  // namespace brackmoor::launcher
