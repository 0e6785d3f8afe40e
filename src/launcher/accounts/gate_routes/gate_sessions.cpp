#include "launcher/accounts/gate_routes/gate_sessions.hpp"

#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"
#include "launcher/launch/core/launcher_error.hpp"

#include <cstdio>

namespace brackmoor::launcher {

namespace {

using json::Value;

constexpr const char* INVALID_CREDENTIAL = "The private server returned an invalid device credential.";
constexpr const char* INVALID_SESSION = "The private server returned an invalid account session.";
constexpr const char* INVALID_PROFILE = "The private server returned an invalid account profile.";

const std::string* text_of(const Value* object, std::string_view key) {
    const Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const Value* compat_of(const Value& record) {
    const Value* compat = record.is_object() ? record.find("compat") : nullptr;
    return compat != nullptr && compat->is_object() ? compat : nullptr;
}

bool exactly(const json::Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (const std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// The session answer of session/refresh, as sign-in's: the profile first.
AccountSession session_of(const json::Object& answer) {
    if (!exactly(answer, {"session_token", "account"})) throw LauncherError(INVALID_SESSION);
    const Value& account = answer.at("account");
    if (!account.is_object() || !exactly(account.as_object(), {"id", "username", "display_name"})) {
        throw LauncherError(INVALID_PROFILE);
    }
    const std::string* id = text_of(&account, "id");
    const std::string* username = text_of(&account, "username");
    const std::string* display_name = text_of(&account, "display_name");
    if (id == nullptr || username == nullptr || display_name == nullptr) throw LauncherError(INVALID_PROFILE);
    const Value& token = answer.at("session_token");
    if (!token.is_string()) throw LauncherError(INVALID_SESSION);
    return AccountSession(token.as_string(), Account(*id, *username, *display_name));
}

PrivateServerClient::Call post(std::string_view path, json::Object body) {
    PrivateServerClient::Call call;
    call.method = "POST";
    call.path = std::string(path);
    call.body = Value(std::move(body));
    return call;
}

std::int64_t unix_seconds(const Clock& clock) { return unix_microseconds(clock.now()) / 1'000'000; }

}  // namespace

// ---- The service's device-credential routes ---------------------------------

DeviceCredentialClient::DeviceCredentialClient(PrivateServerEndpoint endpoint, PrivateOpener opener)
    : endpoint_(std::move(endpoint)), opener_(opener ? std::move(opener) : private_opener()) {}

PrivateServerClient DeviceCredentialClient::client(bool* refused) const {
    if (refused == nullptr) return PrivateServerClient(endpoint_, opener_);
    // The request routine folds every status into its sentences; a refusal
    // is told apart here, at the transport.
    return PrivateServerClient(endpoint_, [opener = opener_, refused](const PrivateRequest& request, double timeout) {
        try {
            return opener(request, timeout);
        } catch (const PrivateHttpError& error) {
            *refused = error.status() == 401 || error.status() == 403;
            throw;
        }
    });
}

DeviceCredential DeviceCredentialClient::remember(const AccountSession& session) const {
    PrivateServerClient::Call call = post(SESSION_REMEMBER_PATH, {});
    call.session = &session;
    const json::Object answer = client(nullptr).request(call);
    const Value* token = answer.find("refresh_token");
    const Value* issued = answer.find("issued_at");
    if (!exactly(answer, {"refresh_token", "issued_at"}) || !token->is_string() ||
        !detail::is_compat_bearer(token->as_string()) || !issued->is_int64() || issued->as_int64() <= 0) {
        throw LauncherError(INVALID_CREDENTIAL);
    }
    return {token->as_string(), issued->as_int64()};
}

std::optional<AccountSession> DeviceCredentialClient::refresh(std::string_view refresh_token, bool& refused) const {
    refused = false;
    try {
        const auto call = post(SESSION_REFRESH_PATH, {{"refresh_token", std::string(refresh_token)}});
        return session_of(client(&refused).request(call));
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

void DeviceCredentialClient::forget(std::string_view refresh_token) const {
    const json::Object answer =
        client(nullptr).request(post(SESSION_FORGET_PATH, {{"refresh_token", std::string(refresh_token)}}));
    const Value* status = answer.find("status");
    if (answer.size() != 1 || status == nullptr || !status->is_string() || status->as_string() != "ok") {
        throw LauncherError("The private server returned an invalid response.");
    }
}

void DeviceCredentialClient::end(const AccountSession& session) const { client(nullptr).logout(session); }

// ---- The gate's sessions ----------------------------------------------------

GateSessions::GateSessions(GateSessionSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock != nullptr ? *settings_.clock : default_clock()) {
    if (!settings_.store || !settings_.devices) throw LauncherError("The browser sessions are unavailable.");
}

std::optional<DeviceCredential> GateSessions::remember(const AccountSession& session) const {
    try {
        return settings_.devices->remember(session);
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

std::optional<Value> GateSessions::renewed(const Value& record) {
    const Value* compat = compat_of(record);
    const std::string* account_id = text_of(compat, "account_id");
    const std::string* refresh_token = text_of(compat, "refresh_token");
    const Value* refresh_issued = compat != nullptr ? compat->find("refresh_issued") : nullptr;
    const std::string* username = text_of(&record, "username");
    if (account_id == nullptr || refresh_token == nullptr || refresh_issued == nullptr || !refresh_issued->is_int64() ||
        username == nullptr) {
        return std::nullopt;
    }
    bool refused = false;
    const std::optional<AccountSession> session = settings_.devices->refresh(*refresh_token, refused);
    if (!session) {
        // Refused: the service revoked the device, and so does the launcher.
        // Unreachable: the credential stays for a later page.
        if (refused) settings_.store->forget_compat_authority(*username, *account_id);
        return std::nullopt;
    }
    std::optional<Value> record_now;
    if (session->account().account_id() == *account_id) {
        record_now = settings_.store->refresh_compat_session(*username, *account_id, session->token(),
                                                              unix_seconds(clock_), *refresh_token,
                                                              refresh_issued->as_int64());
    }
    if (!record_now || !has_access_bearer(*record_now)) {
        // A bearer nothing here holds ends at the service.
        try {
            settings_.devices->end(*session);
        } catch (const LauncherError&) {
        }
        return std::nullopt;
    }
    return record_now;
}

std::optional<Value> GateSessions::resolve(const GateMountRequest& request) {
    try {
        renew_remembered();
        const std::optional<std::string> token =
            request.cookie ? browser_session_cookie(*request.cookie) : std::nullopt;
        if (!token) return std::nullopt;
        auto [record, state] = settings_.store->resolve_authoritative_session_state(*token);
        if (state != SessionState::ok || !record) return std::nullopt;
        if (has_access_bearer(*record)) return record;
        // One renewal at a time: a page's parallel requests share it.
        const std::lock_guard lock(renewal_);
        std::tie(record, state) = settings_.store->resolve_authoritative_session_state(*token);
        if (state != SessionState::ok || !record) return std::nullopt;
        if (has_access_bearer(*record)) return record;
        return renewed(*record);
    } catch (const std::exception& e) {
        // A busy or unreadable store identifies nobody; the page reads as
        // signed out, and the log says why.
        std::fprintf(stderr, "The browser session could not be resolved (%s); the page is answered as signed out.\n",
                     e.what());
        return std::nullopt;
    } catch (...) {
        std::fputs("The browser session could not be resolved; the page is answered as signed out.\n", stderr);
        return std::nullopt;
    }
}

std::optional<GatePageResponse> GateSessions::renew(const GateMountRequest& request) {
    (void)resolve(request);
    return std::nullopt;
}

void GateSessions::renew_remembered() {
    const std::lock_guard lock(renewal_);
    if (remembered_checked_) return;
    remembered_checked_ = true;
    try {
        const std::optional<Value> record = settings_.store->remembered_account();
        if (record && !has_access_bearer(*record)) (void)renewed(*record);
    } catch (const std::exception& e) {
        // The remembered hunter is renewed by a later page instead.
        std::fprintf(stderr, "The remembered account could not be renewed at start-up (%s); a later page tries again.\n",
                     e.what());
    } catch (...) {
        std::fputs("The remembered account could not be renewed at start-up; a later page tries again.\n", stderr);
    }
}

void GateSessions::forget_device(const Value& account) const {
    if (const std::string* refresh_token = text_of(compat_of(account), "refresh_token")) {
        forget_credential(*refresh_token);
    }
}

void GateSessions::forget_credential(std::string_view refresh_token) const {
    try {
        settings_.devices->forget(refresh_token);
    } catch (const LauncherError&) {
        // Unreachable: the launcher forgets the credential all the same.
    }
}

}  // namespace brackmoor::launcher
