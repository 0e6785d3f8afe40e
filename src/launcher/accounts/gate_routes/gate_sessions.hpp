// The gate's side of a hunter's service authority over time: the device
// credential asked for after a sign-in, the strict resolution of the
// `bvx_session` cookie on every page request, the renewal of a lapsed access
// bearer (or one the service refused early) with the kept device
// credential, and forgetting the device at logout, at a sign-in that
// replaces it, or once the service refused its credential; a forget the
// service could not hear is kept and sent again later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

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

// How long a renewal that failed is taken as the answer for the account's
// next pages, so they do not each wait on a silent service.
inline constexpr std::int64_t RENEWAL_FAILURE_MEMORY_SECONDS = 30;
// How often, at most, pending forgets are offered to the service again.
inline constexpr std::int64_t PENDING_FORGET_RETRY_SECONDS = 60;
// Said on the page while the service still takes a device credential the
// launcher has let go of.
inline constexpr std::string_view FORGET_PENDING_TEXT =
    "Signed out here, but the private server has not yet forgotten this device. The launcher tells it as soon as it "
    "answers again.";

struct GateSessionSettings {
    std::shared_ptr<LauncherStore> store;
    std::shared_ptr<const DeviceCredentialClient> devices;
    // Wall time of renewed bearers and of remembered failures; default the
    // system clock.
    const Clock* clock = nullptr;
};

class GateSessions {
public:
    // LauncherError without a store or a device client.
    explicit GateSessions(GateSessionSettings settings);
    // Waits for the background work (a start-up renewal, a pending forget).
    ~GateSessions();
    GateSessions(const GateSessions&) = delete;
    GateSessions& operator=(const GateSessions&) = delete;

    // The device credential for a fresh sign-in; none when the service gave
    // none (the hunter then stays signed in for the access bearer's life).
    std::optional<DeviceCredential> remember(const AccountSession& session) const;

    // The request's hunter with a live access bearer, renewed at the
    // service when only the device credential was left; none otherwise (a
    // guest page). A browser session the store does not know is left alone.
    // One renewal per account runs at a time; the account's other requests
    // take its answer, and a failure stays the answer for a short while. A
    // request without a browser session never waits on a renewal. The first
    // call starts, in the background, the renewal of the remembered hunter
    // and the forgets still pending. Never raises.
    std::optional<json::Value> resolve(const GateMountRequest& request);

    // As a gate route run before every other: renews the request's session
    // and answers nothing.
    std::optional<GatePageResponse> renew(const GateMountRequest& request);

    // The service answered 401 to the record's access bearer: renewed once
    // with the device credential. Without one, or when the service refuses
    // it, the hunter is signed out (the credential forgotten). Never raises.
    BearerRenewalResult renew_refused(const json::Value& record);

    // Logout or a replaced credential: the service forgets the device
    // credential the record holds (or the one given). When the service
    // cannot be reached the forget is kept pending and sent later; false
    // then. Never raises.
    bool forget_device(const json::Value& account);
    bool forget_credential(std::string_view refresh_token);
    // Whether a forget still waits for the service.
    bool forget_pending() const;

private:
    struct Attempt {
        bool running = false;
        bool ok = false;
        std::uint64_t round = 0;
        std::optional<std::int64_t> failed_at{};
    };

    // Runs `attempt` for the account unless a running one's answer or a
    // recent failure answers; true when the account's bearer was renewed.
    bool single_flight(const std::string& account_key, const std::function<bool()>& attempt);
    // Renews the account's bearer; `refused` names the bearer the service
    // just refused (it is then not taken as live).
    bool renew_account(const json::Value& record, const std::string* refused);
    std::optional<json::Value> renewed(const json::Value& record, bool bearer_refused);
    void start_background();
    void background(std::stop_token stop, std::optional<json::Value> remembered);
    void send_pending_forgets();
    std::int64_t now_seconds() const;

    GateSessionSettings settings_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, Attempt> attempts_;
    bool started_ = false;
    bool forgets_wanted_ = false;
    std::optional<std::int64_t> forgets_tried_at_{};
    std::atomic<bool> forget_pending_{false};
    // Forgets the store could not keep when they were made (busy, or its
    // disk full), kept in memory until it takes them.
    std::vector<std::string> unkept_forgets_;
    std::jthread worker_;  // last: joined before the members above go
};

}  // namespace brackmoor::launcher
