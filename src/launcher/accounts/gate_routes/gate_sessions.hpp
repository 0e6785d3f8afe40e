// The gate's side of a hunter's service authority over time: the device
// credential asked for after a sign-in, the strict resolution of the
// `bvx_session` cookie on every page request, the renewal of a lapsed access
// bearer (or one the service refused early) with the kept device
// credential, and letting go of the service credentials at logout, at a
// sign-in that replaces the remembered hunter, once the browser session
// ended by its age, or once the service refused its credential. The
// renewals run one at a time per account (GateRenewals); what the service
// could not hear is kept and sent again later (GateForgets).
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
#include "launcher/accounts/gate_routes/device_credentials.hpp"
#include "launcher/accounts/gate_routes/gate_forgets.hpp"
#include "launcher/accounts/gate_routes/gate_renewals.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

// Said on the page while the service still takes a device credential the
// launcher has let go of.
inline constexpr std::string_view FORGET_PENDING_TEXT =
    "Signed out here, but the private server has not yet forgotten this device. The launcher tells it as soon as it "
    "answers again.";

// Why a sign-in got no device credential.
enum class DeviceNotGiven {
    // The service gave none (or an answer that is none), or the credential
    // key cannot be used: signed in for the access bearer's life.
    not_given,
    // No answer came back: the service may have made one that nobody here
    // holds, which ends only with the access bearer it was asked with.
    unanswered,
    // The credential file stands but cannot be read now (one kept there
    // may still be live), or something no record is kept in stands at its
    // name: a new one could not be kept, so none is asked for.
    credentials_unreadable,
};

struct GateSessionSettings {
    std::shared_ptr<LauncherStore> store;
    std::shared_ptr<const DeviceCredentialClient> devices;
    // Wall time of renewed bearers and of remembered failures; default the
    // system clock.
    const Clock* clock = nullptr;
    // The gate's notices, where these sessions say what a page cannot show;
    // none: the sessions keep a record of their own.
    std::shared_ptr<GateNotices> notices{};
    // The gate's cut: once requested, every call of these sessions to the
    // service (a sign-in's, a renewal's, a logout's, the forget sender's)
    // ends at once, and what was not sent stays pending.
    std::stop_token cut{};
};

class GateSessions {
public:
    // LauncherError without a store or a device client.
    explicit GateSessions(GateSessionSettings settings);
    // Cuts the background work's calls to the service and waits for it
    // (what it did not send stays pending).
    ~GateSessions();
    GateSessions(const GateSessions&) = delete;
    GateSessions& operator=(const GateSessions&) = delete;

    // The device credential for a fresh sign-in; none when the service gave
    // none (the hunter then stays signed in for the access bearer's life).
    // None, and not asked for, while the credential key cannot be used (a
    // group or other permission, a second link, another owner): the sidecar
    // could not keep it, so it would live in this process's memory only and
    // be held by nobody once the launcher closes, while the one it replaces
    // stays unseen in the sidecar. The bearer then lives in memory only.
    // The same while the credential file cannot be read. `why`, when given,
    // is set when none is given.
    std::optional<DeviceCredential> remember(const AccountSession& session, DeviceNotGiven* why = nullptr) const;

    // The request's hunter with a live access bearer, renewed at the
    // service when only the device credential was left; none otherwise (a
    // guest page). A browser session the store does not know is left alone.
    // One renewal per account runs at a time; the account's other requests
    // take its answer, and a failure stays the answer for a short while. A
    // request without a browser session never waits on a renewal. The first
    // call starts, in the background, the renewal of the remembered hunter
    // and the forgets still pending. A store that cannot be read is said in
    // the notices; anything else unexpected is raised.
    std::optional<json::Value> resolve(const GateMountRequest& request);

    // Looks at the store as a sign-in will use it (a read, and a change it
    // could keep), before the service is asked for one the store could not
    // keep: the notices then say why it cannot be used (LauncherStoreError,
    // raised again) or that it can.
    void check_store();
    // The launch status's look, before it tells the notices: at the store
    // as check_store does, the first time and again while a notice says it
    // cannot be used, waiting only briefly for its lock (a lock held longer
    // is said by nothing here). Never raises for the store (its notices say
    // it).
    void look_at_store();

    // As a gate route run before every other: renews the request's session
    // and answers nothing.
    std::optional<GatePageResponse> renew(const GateMountRequest& request);

    // The service answered 401 to the record's access bearer: renewed once
    // with the device credential. Without one, or when the service refuses
    // it, the hunter is signed out (the credential forgotten). A store that
    // cannot be read now leaves it unavailable; anything else is raised.
    BearerRenewalResult renew_refused(const json::Value& record);

    // Logout: the service ends the access bearer and forgets the device
    // credential the record holds, each call bounded so the page is
    // answered within a few seconds. What the service did not confirm is
    // kept pending and sent later; false then, with `mark` (when given) set
    // to the signed-out mark naming it. Never raises.
    bool sign_out(const json::Value& account, std::string* mark = nullptr);
    // What a sign-in that failed after the service issued it holds (its
    // access bearer, and the device credential when one was given): the
    // service ends and forgets them, or they are kept pending; false then.
    bool let_go_issued(const AccountSession& session, const std::optional<DeviceCredential>& device);
    // A device credential let go of here: the service forgets it, or it is
    // kept pending; false then.
    bool forget_credential(std::string_view refresh_token);
    // One remembered hunter per launcher: before a sign-in, every
    // remembered hunter (the one signing in with her old credential too) is
    // let go of at the service and here. When a forget is left pending, the
    // notices say so until the service has heard every pending forget; false
    // then. Raises when the store cannot be read.
    bool let_go_remembered();
    // After a sign-in's link: the device credentials the store let go of
    // as it replaced the account's (one linked by another gate since, one a
    // record set aside no longer shows), kept pending by the store, are
    // offered to the service now. False, and said in the notices, while one
    // is left pending.
    bool let_go_released(const std::vector<std::string>& released);
    // A remembered hunter whose browser session has ended (by its age) keeps
    // a device credential for no page: it is let go of as at logout. False
    // when a forget is left pending (`mark`, when given, then names it). A
    // store that cannot be read now leaves it to a later page or start;
    // anything else is raised.
    bool let_go_unattended(std::string* mark = nullptr);
    // Whether a forget still waits for the service.
    bool forget_pending() const;
    // Whether the forget a signed-out mark names is known to wait still.
    bool forget_pending(std::string_view mark) const;
    // Waits until the background work asked for so far (the start-up
    // renewal, the offers of pending forgets) has ended.
    void wait_idle();
    // False while a forget that waits is held in memory only (it is lost if
    // the launcher closes first).
    bool forgets_saved() const;
    // The notices these sessions raise.
    GateNotices& notices() const noexcept { return *settings_.notices; }

private:
    // Renews the account's bearer; `refused` names the bearer the service
    // just refused (it is then not taken as live).
    bool renew_account(const json::Value& record, const std::string* refused);
    RenewalOutcome renewed(const json::Value& record, bool bearer_refused);
    bool let_go(const json::Value& account, double timeout_seconds, std::string* mark = nullptr);
    void start_background();
    // The worker: the start-up renewal, then every offer of pending forgets
    // until the gate stops. It survives every std::exception; anything else
    // ends the render gate.
    void background(std::stop_token stop, std::optional<json::Value> remembered);
    // One offer of the pending forgets; an unexpected failure of it is said
    // in the notices until an offer completes.
    void offer_forgets();

    GateSessionSettings settings_;
    const Clock& clock_;
    GateRenewals renewals_;
    GateForgets forgets_;
    std::mutex unattended_mutex_;  // one look for an unattended hunter at a time
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool started_ = false;
    std::atomic<bool> looked_{false};
    std::mutex signature_mutex_;
    std::string looked_signature_;  // what the latest look at the store saw of it
    bool forgets_wanted_ = false;
    bool working_ = false;  // the background is at its start-up work or sending
    std::jthread worker_;  // last: joined before the members above go
};

}  // namespace brackmoor::launcher
