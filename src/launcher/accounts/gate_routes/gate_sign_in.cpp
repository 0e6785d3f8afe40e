#include "launcher/accounts/gate_routes/gate_sign_in.hpp"

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/gate_routes/store_failures.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"
#include "launcher/accounts/web_multiplayer/validation.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

// The browser session lives no longer than the launcher's own row, and
// never reaches a script or another site.
std::string session_cookie(std::string_view token, std::int64_t ttl_seconds) {
    return std::string(BROWSER_SESSION_COOKIE) + "=" + std::string(token) + "; Path=/; Max-Age=" +
           std::to_string(ttl_seconds) + "; HttpOnly; SameSite=Strict";
}

// Why a request could not be completed here, as the page says it, with
// the status of that answer (fixed sentences; the store's own are fixed
// too, and each of its failures is told by its kind).
std::pair<int, std::string> unavailable(std::string_view lead, std::exception_ptr failure) {
    int status = 503;
    std::string cause = "The launcher could not complete it.";
    try {
        std::rethrow_exception(failure);
    } catch (const LauncherStoreError& e) {
        status = store_failure_telling(e.kind()).status;
        cause = store_failure_sentence(e);
    } catch (const LauncherStoreArgumentError&) {
        cause = "The launcher account could not be linked to the private-server account.";
    } catch (...) {
    }
    return {status, std::string(lead) + " " + cause};
}

std::string cleared_cookie() {
    return std::string(BROWSER_SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

// In place of the ended browser session, the mark of a browser whose logout
// left a forget waiting: it names that forget and no session (nothing
// resolves from it, and it is nothing secret), and the next sign-in
// replaces it.
std::string signed_out_cookie(std::string_view mark) {
    return std::string(BROWSER_SESSION_COOKIE) + "=" + std::string(mark) + "; Path=/; Max-Age=" +
           std::to_string(BROWSER_SESSION_TTL_SECONDS) + "; HttpOnly; SameSite=Strict";
}

GatePageResponse answer(int status, Value body, std::optional<std::string> cookie = std::nullopt) {
    GatePageResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    if (cookie) response.headers.emplace_back("Set-Cookie", std::move(*cookie));
    response.body = json::to_compact_json(body);
    return response;
}

GatePageResponse refusal(int status, std::string_view message) {
    return answer(status, json::Object{{"ok", false}, {"message", std::string(message)}});
}

// The two strings of a sign-in body; none for anything else.
std::optional<std::pair<std::string, std::string>> credentials_of(const GateMountRequest& request) {
    if (!media_type_is(request.content_type, "application/json")) return std::nullopt;
    Value body;
    try {
        body = json::parse(request.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!body.is_object() || body.as_object().size() != 2) return std::nullopt;
    const Value* username = body.find("username");
    const Value* password = body.find("password");
    if (username == nullptr || password == nullptr || !username->is_string() || !password->is_string()) {
        return std::nullopt;
    }
    return std::pair{username->as_string(), password->as_string()};
}

void call_each(const std::vector<GateAccountHook>& hooks, const Value& account) {
    for (const GateAccountHook& hook : hooks) {
        try {
            hook(account);
        } catch (...) {
            // One mount's failure never keeps the others from their part.
        }
    }
}

}  // namespace

GateSignIn::GateSignIn(GateSignInSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock != nullptr ? *settings_.clock : default_clock()) {
    if (!settings_.store || !settings_.client) throw LauncherError("The sign-in routes are invalid.");
}

std::optional<GatePageResponse> GateSignIn::handle(const GateMountRequest& request) {
    if (request.path != SIGN_IN_PATH && request.path != LOGOUT_PATH) return std::nullopt;
    try {
        if (ascii::to_upper(request.method) != "POST") return GatePageResponse{405, {}, {}};
        return request.path == SIGN_IN_PATH ? sign_in(request) : logout(request);
    } catch (...) {
        // A busy or unreadable store: the browser keeps its cookie and may retry.
        const bool logout = request.path == LOGOUT_PATH;
        const auto [status, text] =
            unavailable(logout ? LOGOUT_UNAVAILABLE_TEXT : SIGN_IN_UNAVAILABLE_TEXT, std::current_exception());
        return refusal(status, logout ? text + " " + std::string(LOGOUT_NOTHING_ENDED_TEXT) : text);
    }
}

GatePageResponse GateSignIn::sign_in(const GateMountRequest& request) {
    const auto credentials = credentials_of(request);
    if (!credentials) return refusal(400, SIGN_IN_INVALID_TEXT);
    const auto& [username, password] = *credentials;
    const std::optional<std::string> key = store_detail::account_key_of(username);
    if (!key) return refusal(400, SIGN_IN_INVALID_TEXT);

    // A store that could not keep this sign-in refuses it before the
    // service is asked (a sign-in there counts against the hunter).
    if (settings_.sessions) {
        settings_.sessions->check_store();
    } else {
        settings_.store->verify_writable();
    }
    std::optional<AccountSession> signed_in;
    try {
        signed_in = settings_.client->login(username, password);
    } catch (const PrivateServerUnavailableError& error) {
        // Nothing was refused: the service could not take the sign-in now.
        return refusal(503, error.what());
    } catch (const LauncherClosingError&) {
        // Nothing was refused either: the launcher is closing under it.
        return refusal(503, SIGN_IN_CUT_TEXT);
    } catch (const LauncherError& error) {
        // The client's sentences are fixed and carry nothing of the caller.
        return refusal(401, error.what());
    }
    const AccountSession& session = *signed_in;
    std::optional<DeviceCredential> device;
    // One sign-in links at a time (a double click sends two at once): each
    // lets go of the one before it, and the browser session of the last to
    // answer is the one the store keeps.
    const std::lock_guard one_at_a_time(linking_);
    try {
        LauncherStore& store = *settings_.store;
        // One remembered hunter per launcher: whoever was remembered (this
        // hunter's earlier credential too) is let go of at the service and
        // here before this sign-in is linked; the answer says when the
        // service did not hear it.
        bool let_go = !settings_.sessions || settings_.sessions->let_go_remembered();
        // The service has just accepted this password: the launcher account
        // follows it (made on the first sign-in, its verifier replaced after
        // a reset at the service).
        if (!store.authenticate(username, password)) {
            if (!store.get_by_key(*key)) {
                store.register_account(username, password);
            } else if (!store.replace_password_after_remote_reset(username, password)) {
                throw LauncherError("unknown account");
            }
        }
        const Account& linked = session.account();
        const std::int64_t issued = unix_microseconds(clock_.now()) / 1'000'000;
        DeviceNotGiven not_given = DeviceNotGiven::not_given;
        if (settings_.sessions) device = settings_.sessions->remember(session, &not_given);
        if (!device && not_given == DeviceNotGiven::unanswered) {
            // The service may have made a device credential for it that
            // nobody here holds: the access bearer it was asked with ends
            // (or is kept to be ended), and the service ends it with it.
            (void)settings_.sessions->let_go_issued(session, std::nullopt);
            return refusal(503, SIGN_IN_DEVICE_UNANSWERED_TEXT);
        }
        // The link replaces what the account held under the store's lock
        // (one another gate linked since, one her record no longer shows):
        // that is forgotten at the service now, or kept pending.
        const std::vector<std::string> replaced = store.link_compat(
            *key, linked.account_id(), linked.username(), linked.display_name(), session.token(), issued,
            device ? std::optional<std::string>(device->refresh_token) : std::nullopt,
            device ? std::optional<std::int64_t>(device->issued_at) : std::nullopt);
        if (settings_.sessions) let_go = settings_.sessions->let_go_released(replaced) && let_go;
        // A remembered hunter's browser session lasts as long as the device
        // credential is kept; without one, as long as the access bearer.
        const std::int64_t ttl = device ? REMEMBERED_SESSION_TTL_SECONDS : BROWSER_SESSION_TTL_SECONDS;
        const std::string token = store.issue_session(*key, ttl);
        const std::optional<Value> account = store.resolve_session(token);
        if (!account) throw LauncherError("unknown account");
        call_each(settings_.signed_in, *account);
        json::Object said{{"ok", true}};
        std::string message;
        if (!let_go) message = gate_notice_text(GateNotice::earlier_device_unforgotten);
        if (!device && not_given == DeviceNotGiven::credentials_unreadable) {
            message += (message.empty() ? "" : " ") + std::string(SIGN_IN_NOT_KEPT_TEXT);
        }
        if (!message.empty()) said.insert_or_assign("message", std::move(message));
        return answer(200, std::move(said), session_cookie(token, ttl));
    } catch (...) {
        const auto [status, text] = unavailable(SIGN_IN_UNAVAILABLE_TEXT, std::current_exception());
        // Nothing here holds the new bearer: it ends at the service, or is
        // kept to be ended later.
        try {
            if (settings_.sessions) {
                (void)settings_.sessions->let_go_issued(session, device);
            } else {
                settings_.client->logout(session);
            }
        } catch (...) {
        }
        return refusal(status, text);
    }
}

GatePageResponse GateSignIn::logout(const GateMountRequest& request) {
    const std::optional<std::string> token = request.cookie ? browser_session_cookie(*request.cookie) : std::nullopt;
    bool forgotten = true;
    std::string mark(SIGNED_OUT_MARK);
    if (!token) return signed_out(forgotten, mark);
    std::optional<Value> account;
    try {
        account = settings_.store->resolve_session(*token);
    } catch (const LauncherStoreError& e) {
        // The store's file cannot be read or locked (a busy one can, later):
        // the account this process knows the cookie's session by is signed
        // out all the same, from its memory and the sidecar. Its row stays in
        // that file, and finds nothing to sign in with once it can be read.
        // Without one known here, the answer says why it could not.
        if (e.kind() == LauncherStoreFailure::busy || !settings_.sessions) throw;
        const std::optional<Value> held = settings_.store->take_session_credentials(*token);
        if (!held) throw;
        call_each(settings_.signed_out, *held);
        forgotten = settings_.sessions->sign_out(*held, &mark);
        return signed_out(forgotten, mark);
    } catch (...) {
    }
    if (account) {
        call_each(settings_.signed_out, *account);
        if (settings_.sessions) {
            // The access bearer ends and the device is forgotten, each
            // bounded; what the service did not hear is sent later.
            forgotten = settings_.sessions->sign_out(*account, &mark);
        } else {
            try {
                settings_.client->logout(detail::account_context(*account).session);
            } catch (...) {
                // Unlinked, already ended or unreachable: the launcher side still ends.
            }
        }
    }
    try {
        settings_.store->revoke_session(*token);
    } catch (const LauncherStoreError&) {
        // Her credentials are let go of already; only the row could not be
        // removed (a read-only folder, an entry at the lock file, another
        // holder): this process drops what it holds of her, and the row
        // finds nothing to sign in with.
        if (!account) throw;
        try {
            (void)settings_.store->take_session_credentials(*token);
        } catch (const LauncherStoreError&) {
            // This process's own lock held past its budget: what it holds
            // was ended at the service all the same.
        }
        return signed_out(forgotten, mark);
    }
    // A cookie whose browser session ended by its age: its remembered
    // device credential is let go of all the same.
    if (!account && settings_.sessions) forgotten = settings_.sessions->let_go_unattended(&mark);
    return signed_out(forgotten, mark);
}

GatePageResponse GateSignIn::signed_out(bool forgotten, const std::string& mark) const {
    if (!forgotten) {
        // The page says that the service still takes this device's
        // credential, and whether the launcher could keep that for later.
        const bool saved = settings_.sessions == nullptr || settings_.sessions->forgets_saved();
        const std::string_view said = saved ? FORGET_PENDING_TEXT : FORGET_UNSAVED_TEXT;
        return answer(200, json::Object{{"ok", true}, {"message", std::string(said)}}, signed_out_cookie(mark));
    }
    GatePageResponse response{204, {}, {}};
    response.headers.emplace_back("Set-Cookie", cleared_cookie());
    return response;
}

}  // namespace brackmoor::launcher
