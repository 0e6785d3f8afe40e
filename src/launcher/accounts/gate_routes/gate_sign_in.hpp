// The gate's sign-in and logout routes. A sign-in is checked by the account
// service first; only then is the launcher account opened (or made), linked
// to the service's bearer (and the device credential the service gives for
// it) and given a fresh `bvx_session` browser session. A logout ends what the
// account holds in this child (the bridge's read session, the seam's pending
// launches), the bearer and the device credential at the service and the
// browser session, in that order; while the store's file cannot be read,
// the bearer and device credential this process knows the cookie's browser
// session by.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/gate_routes/gate_sessions.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view SIGN_IN_PATH = "/_auth/login";
inline constexpr std::string_view LOGOUT_PATH = "/_auth/logout";
inline constexpr std::string_view SIGN_IN_INVALID_TEXT = "The sign-in request is invalid.";
inline constexpr std::string_view SIGN_IN_UNAVAILABLE_TEXT = "Sign-in could not be completed.";
inline constexpr std::string_view LOGOUT_UNAVAILABLE_TEXT = "Signing out could not be completed.";
inline constexpr std::string_view SIGN_IN_CUT_TEXT =
    "Sign-in was cut short because the launcher is closing. Open the launcher again and sign in there.";
// The private server gave no answer the launcher could use when asked to
// keep her signed in: the sign-in is ended there and not kept here.
inline constexpr std::string_view SIGN_IN_DEVICE_UNANSWERED_TEXT =
    "The private server gave no answer the launcher could use when asked to keep you signed in, so the launcher "
    "ended this sign-in there and you are not signed in. Sign in again.";
// Signed in, but not across a restart: the credential file cannot be read
// or kept.
inline constexpr std::string_view SIGN_IN_NOT_KEPT_TEXT =
    "You stay signed in only until the launcher closes: it cannot read or keep its credential file "
    "(launcher-store.json.compat-credentials.v1 in the launcher's data folder). Make that name a file your user "
    "can read and write (move anything else standing there away), then sign in again to stay signed in.";
// Said after the cause when a sign-out let go of nothing.
inline constexpr std::string_view LOGOUT_NOTHING_ENDED_TEXT =
    "Nothing was signed out, here or at the private server.";

using GateAccountHook = std::function<void(const json::Value& account)>;

struct GateSignInSettings {
    std::shared_ptr<LauncherStore> store;
    // The sign-in's client (and the logout's, without sessions); the gate
    // builds it on its cut, so that closing never waits on its calls.
    std::shared_ptr<const PrivateServerClient> client;
    // Called with the linked launcher account after each sign-in.
    std::vector<GateAccountHook> signed_in{};
    // Called with the launcher account at its logout, before its bearer ends.
    std::vector<GateAccountHook> signed_out{};
    // The device credential after a sign-in and its end at logout; none:
    // the access bearer alone.
    std::shared_ptr<GateSessions> sessions{};
    // Wall time of the bearer's issue; default the system clock.
    const Clock* clock = nullptr;
};

class GateSignIn {
public:
    explicit GateSignIn(GateSignInSettings settings);

    // POST SIGN_IN_PATH (a JSON object with the strings `username` and
    // `password`) and POST LOGOUT_PATH; none for any other path. Never raises.
    // A sign-in whose letting go of an earlier device the service did not
    // hear says so in its answer's `message`.
    std::optional<GatePageResponse> handle(const GateMountRequest& request);

private:
    GatePageResponse sign_in(const GateMountRequest& request);
    GatePageResponse logout(const GateMountRequest& request);
    // A logout's answer: signed out, or (`forgotten` false) what the
    // service still takes, under the signed-out mark.
    GatePageResponse signed_out(bool forgotten, const std::string& mark) const;

    GateSignInSettings settings_;
    const Clock& clock_;
    std::mutex linking_;  // one sign-in's let-go, link and browser session at a time
};

}  // namespace brackmoor::launcher
