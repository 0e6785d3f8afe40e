#include "launcher/accounts/gate_routes/gate_sessions.hpp"

#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"
#include "launcher/launch/core/launcher_error.hpp"

#include <cstdio>
#include <exception>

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

GateSessions::~GateSessions() = default;

std::int64_t GateSessions::now_seconds() const { return unix_seconds(clock_); }

std::optional<DeviceCredential> GateSessions::remember(const AccountSession& session) const {
    try {
        return settings_.devices->remember(session);
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

std::optional<Value> GateSessions::renewed(const Value& record, bool bearer_refused) {
    const Value* compat = compat_of(record);
    const std::string* account_id = text_of(compat, "account_id");
    const std::string* refresh_token = text_of(compat, "refresh_token");
    const Value* refresh_issued = compat != nullptr ? compat->find("refresh_issued") : nullptr;
    const std::string* username = text_of(&record, "username");
    if (account_id == nullptr || username == nullptr) return std::nullopt;
    if (refresh_token == nullptr || refresh_issued == nullptr || !refresh_issued->is_int64()) {
        // A refused bearer and nothing to renew it with: signed out.
        if (bearer_refused) (void)settings_.store->forget_compat_authority(*username, *account_id);
        return std::nullopt;
    }
    bool refused = false;
    const std::optional<AccountSession> session = settings_.devices->refresh(*refresh_token, refused);
    if (!session) {
        // Refused: the service revoked the device, and so does the launcher.
        // Unreachable: the credential stays for a later page.
        if (refused) (void)settings_.store->forget_compat_authority(*username, *account_id);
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

bool GateSessions::single_flight(const std::string& account_key, const std::function<bool()>& attempt) {
    std::unique_lock lock(mutex_);
    Attempt& state = attempts_[account_key];
    if (state.running) {
        // Another request renews this account now: its answer is ours.
        const std::uint64_t round = state.round;
        changed_.wait(lock, [&] { return state.round != round; });
        return state.ok;
    }
    if (state.failed_at && now_seconds() - *state.failed_at < RENEWAL_FAILURE_MEMORY_SECONDS) return false;
    state.running = true;
    lock.unlock();
    bool ok = false;
    std::exception_ptr failure;
    try {
        ok = attempt();
    } catch (...) {
        // The waiting requests take it as a failed renewal; this one says why.
        failure = std::current_exception();
    }
    lock.lock();
    state.running = false;
    state.ok = ok;
    ++state.round;
    state.failed_at = ok ? std::nullopt : std::optional<std::int64_t>(now_seconds());
    lock.unlock();
    changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return ok;
}

bool GateSessions::renew_account(const Value& record, const std::string* refused) {
    const std::string* username = text_of(&record, "username");
    const std::optional<std::string> key = username != nullptr ? store_detail::account_key_of(*username) : std::nullopt;
    if (!key) return false;
    return single_flight(*key, [&] {
        // The account as it is now: another process or an earlier request
        // may have renewed it already.
        const std::optional<Value> current = settings_.store->get_by_key(*key);
        if (!current) return false;
        const std::string* bearer = text_of(compat_of(*current), "session_token");
        if (has_access_bearer(*current) && (refused == nullptr || bearer == nullptr || *bearer != *refused)) {
            return true;
        }
        return renewed(*current, refused != nullptr).has_value();
    });
}

std::optional<Value> GateSessions::resolve(const GateMountRequest& request) {
    try {
        start_background();
        const std::optional<std::string> token =
            request.cookie ? browser_session_cookie(*request.cookie) : std::nullopt;
        if (!token) return std::nullopt;
        auto [record, state] = settings_.store->resolve_authoritative_session_state(*token);
        gate_notices().clear(GateNotice::store_unreadable);
        if (state != SessionState::ok || !record) return std::nullopt;
        if (has_access_bearer(*record)) return record;
        if (!renew_account(*record, nullptr)) return std::nullopt;
        std::tie(record, state) = settings_.store->resolve_authoritative_session_state(*token);
        if (state != SessionState::ok || !record || !has_access_bearer(*record)) return std::nullopt;
        return record;
    } catch (const LauncherStoreError&) {
        // A busy or unreadable store identifies nobody; the page reads as
        // signed out, and the launch status and the home say why.
        gate_notices().raise(GateNotice::store_unreadable);
        return std::nullopt;
    } catch (...) {
        return std::nullopt;  // a renewal that failed: signed out, and sign-in is what helps
    }
}

std::optional<GatePageResponse> GateSessions::renew(const GateMountRequest& request) {
    (void)resolve(request);
    return std::nullopt;
}

BearerRenewalResult GateSessions::renew_refused(const Value& record) {
    try {
        const std::string* refused = text_of(compat_of(record), "session_token");
        const std::string* username = text_of(&record, "username");
        if (refused == nullptr || username == nullptr) return {};
        const bool ok = renew_account(record, refused);
        std::optional<Value> current = settings_.store->get_by_key(*username);
        if (ok && current && has_access_bearer(*current)) return {BearerRenewalResult::Kind::renewed, std::move(current)};
        // Neither a bearer nor a device credential left: signed out (by
        // this request's renewal or by the one it waited for).
        if (!current || (!has_access_bearer(*current) && text_of(compat_of(*current), "refresh_token") == nullptr)) {
            return {BearerRenewalResult::Kind::signed_out, std::nullopt};
        }
        return {};
    } catch (...) {
        return {};
    }
}

void GateSessions::start_background() {
    {
        const std::lock_guard lock(mutex_);
        if (started_) {
            // Pending forgets are offered again once a while has passed.
            if (forget_pending_.load() && forgets_tried_at_ &&
                now_seconds() - *forgets_tried_at_ >= PENDING_FORGET_RETRY_SECONDS) {
                forgets_wanted_ = true;
                changed_.notify_all();
            }
            return;
        }
        started_ = true;
        forgets_wanted_ = true;
    }
    // The remembered hunter is chosen now, before any page renews or
    // forgets anyone; the renewal itself runs in the background.
    std::optional<Value> remembered;
    try {
        remembered = settings_.store->remembered_account();
        if (remembered && has_access_bearer(*remembered)) remembered.reset();
    } catch (const std::exception& e) {
        // The remembered hunter is renewed by a later page instead.
        std::fprintf(stderr, "The remembered account could not be renewed at start-up (%s); a later page tries again.\n",
                     e.what());
    }
    worker_ = std::jthread([this, remembered = std::move(remembered)](std::stop_token stop) {
        background(stop, remembered);
    });
}

void GateSessions::background(std::stop_token stop, std::optional<Value> remembered) {
    if (remembered) {
        try {
            (void)renew_account(*remembered, nullptr);
        } catch (const std::exception& e) {
            std::fprintf(stderr,
                         "The remembered account could not be renewed at start-up (%s); a later page tries again.\n",
                         e.what());
        } catch (...) {
            std::fputs("The remembered account could not be renewed at start-up; a later page tries again.\n", stderr);
        }
    }
    // The start-up work is done whole, even when the gate is already
    // stopping; later offers of pending forgets only while it runs.
    std::unique_lock lock(mutex_);
    while (forgets_wanted_ || !stop.stop_requested()) {
        if (forgets_wanted_) {
            forgets_wanted_ = false;
            lock.unlock();
            send_pending_forgets();
            lock.lock();
            forgets_tried_at_ = now_seconds();
            continue;
        }
        changed_.wait(lock, stop, [&] { return forgets_wanted_; });
    }
}

void GateSessions::send_pending_forgets() {
    std::vector<std::string> unkept;
    {
        const std::lock_guard lock(mutex_);
        unkept = unkept_forgets_;
    }
    // Forgets the store could not take when they were made go to it first;
    // each leaves memory only once the store holds it.
    for (const std::string& token : unkept) {
        try {
            settings_.store->keep_pending_forget(token);
        } catch (...) {
            return;  // a busy store: offered again later
        }
        const std::lock_guard lock(mutex_);
        std::erase(unkept_forgets_, token);
    }
    std::vector<std::string> pending;
    try {
        pending = settings_.store->pending_forgets();
    } catch (...) {
        return;  // a busy store: offered again later
    }
    for (const std::string& token : pending) {
        try {
            settings_.devices->forget(token);
            settings_.store->settle_pending_forget(token);
        } catch (...) {
            break;  // still unreachable: the rest waits too
        }
    }
    try {
        forget_pending_.store(!settings_.store->pending_forgets().empty());
    } catch (...) {
        // The flag stays as it was; the next offer reads the store again.
    }
}

bool GateSessions::forget_device(const Value& account) {
    if (const std::string* refresh_token = text_of(compat_of(account), "refresh_token")) {
        return forget_credential(*refresh_token);
    }
    return true;
}

bool GateSessions::forget_credential(std::string_view refresh_token) {
    try {
        settings_.devices->forget(refresh_token);
        return true;
    } catch (const LauncherError&) {
        // Unreachable or a strange answer: the service may still take the
        // credential, so the forget is kept and sent again later.
    }
    bool kept = false;
    try {
        settings_.store->keep_pending_forget(refresh_token);
        kept = true;
    } catch (...) {
        // A busy or unwritable store: held here until the store takes it.
    }
    forget_pending_.store(true);
    const std::lock_guard lock(mutex_);
    if (!kept) unkept_forgets_.emplace_back(refresh_token);
    if (!forgets_tried_at_) forgets_tried_at_ = now_seconds();
    return false;
}

bool GateSessions::forget_pending() const {
    {
        const std::lock_guard lock(mutex_);
        if (!unkept_forgets_.empty()) return true;
    }
    try {
        return !settings_.store->pending_forgets().empty();
    } catch (...) {
        return forget_pending_.load();
    }
}

}  // namespace brackmoor::launcher
