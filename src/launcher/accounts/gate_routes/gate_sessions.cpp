#include "launcher/accounts/gate_routes/gate_sessions.hpp"

#include "launcher/accounts/gate_routes/store_failures.hpp"
#include "launcher/accounts/launcher_store/store_internal.hpp"
#include "launcher/launch/core/launcher_error.hpp"

#include <cstdio>
#include <exception>

namespace brackmoor::launcher {

namespace {

using json::Value;

const std::string* text_of(const Value* object, std::string_view key) {
    const Value* v = object != nullptr && object->is_object() ? object->find(key) : nullptr;
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const Value* compat_of(const Value& record) {
    const Value* compat = record.is_object() ? record.find("compat") : nullptr;
    return compat != nullptr && compat->is_object() ? compat : nullptr;
}

std::int64_t unix_seconds(const Clock& clock) { return unix_microseconds(clock.now()) / 1'000'000; }

// The key's notices follow the key as it stands now.
void note_credential_key(GateNotices& notices, platform::CredentialKeyState state) {
    using platform::CredentialKeyState;
    for (const auto& [kind, notice] : {std::pair{CredentialKeyState::exposed, GateNotice::credential_key_exposed},
                                       std::pair{CredentialKeyState::unusable, GateNotice::credential_key_unusable}}) {
        if (state == kind) {
            notices.raise(notice);
        } else {
            notices.clear(notice);
        }
    }
}
void not_renewed(const std::exception& e) {
    std::fprintf(stderr, "The remembered account could not be renewed at start-up (%s); a later page tries again.\n",
                 e.what());
}

// The launch status's look at the store waits at most this long for its
// lock: the launcher's own status read gives up after a second.
constexpr std::chrono::milliseconds STATUS_LOOK_BUDGET{250};

// At most this many remembered hunters are let go of before a sign-in.
constexpr std::size_t MAX_LET_GO_ROUNDS = 64;

}  // namespace

GateSessions::GateSessions(GateSessionSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? *settings_.clock : default_clock()),
      renewals_(clock_),
      forgets_(settings_.store, settings_.devices, clock_, settings_.cut) {
    if (!settings_.store || !settings_.devices) throw LauncherError("The browser sessions are unavailable.");
    if (!settings_.notices) settings_.notices = std::make_shared<GateNotices>();
    // A forget an earlier run of the launcher left waiting on disk: the
    // service still takes that device's credential until it hears it (an
    // offer of the background work clears this once it has).
    try {
        if (!settings_.store->pending_forgets().empty()) notices().raise(GateNotice::earlier_device_unforgotten);
    } catch (const LauncherStoreError&) {
        // Its file cannot be read now: the offers keep trying.
    }
}

// The background work's calls are cut first: the worker then ends at once,
// and what it did not send stays pending.
GateSessions::~GateSessions() { forgets_.cut(); }

std::optional<DeviceCredential> GateSessions::remember(const AccountSession& session, DeviceNotGiven* why) const {
    const auto none = [&](DeviceNotGiven reason) -> std::optional<DeviceCredential> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const platform::CredentialKeyState key = settings_.store->credential_key_state();
    if (key == platform::CredentialKeyState::exposed || key == platform::CredentialKeyState::unusable) {
        return none(DeviceNotGiven::not_given);
    }
    if (!settings_.store->credentials_readable()) return none(DeviceNotGiven::credentials_unreadable);
    try {
        return settings_.devices->remember(session, forgets_.cut_token());
    } catch (const DeviceCredentialUnansweredError&) {
        return none(DeviceNotGiven::unanswered);
    } catch (const LauncherError&) {
        return none(DeviceNotGiven::not_given);
    }
}

RenewalOutcome GateSessions::renewed(const Value& record, bool bearer_refused) {
    const Value* compat = compat_of(record);
    const std::string* account_id = text_of(compat, "account_id");
    const std::string* refresh_token = text_of(compat, "refresh_token");
    const Value* refresh_issued = compat != nullptr ? compat->find("refresh_issued") : nullptr;
    const std::string* username = text_of(&record, "username");
    if (account_id == nullptr || username == nullptr) return RenewalOutcome::not_asked;
    if (refresh_token == nullptr || refresh_issued == nullptr || !refresh_issued->is_int64()) {
        // A refused bearer and nothing to renew it with: signed out.
        if (bearer_refused) (void)settings_.store->forget_compat_authority(*username, *account_id, "");
        return RenewalOutcome::not_asked;
    }
    bool refused = false;
    const std::optional<AccountSession> session =
        settings_.devices->refresh(*refresh_token, refused, forgets_.cut_token());
    if (!session) {
        // Refused: the service revoked the device, and so does the launcher.
        // Unreachable: the credential stays for a later page.
        if (!refused) return RenewalOutcome::unavailable;
        (void)settings_.store->forget_compat_authority(*username, *account_id, *refresh_token);
        return RenewalOutcome::refused;
    }
    if (session->account().account_id() != *account_id) {
        // An answer for another account cannot be used; its bearer ends.
        (void)forgets_.let_go(&session->token(), nullptr, PRIVATE_API_TIMEOUT_SECONDS);
        return RenewalOutcome::unavailable;
    }
    std::optional<Value> record_now;
    try {
        record_now = settings_.store->refresh_compat_session(*username, *account_id, session->token(),
                                                              unix_seconds(clock_), *refresh_token,
                                                              refresh_issued->as_int64());
    } catch (...) {
        // The store could not keep it: the bearer ends at the service, and
        // the request says why.
        (void)forgets_.let_go(&session->token(), nullptr, PRIVATE_API_TIMEOUT_SECONDS);
        throw;
    }
    if (!record_now || !has_access_bearer(*record_now)) {
        // A bearer nothing here holds ends at the service.
        (void)forgets_.let_go(&session->token(), nullptr, PRIVATE_API_TIMEOUT_SECONDS);
        return RenewalOutcome::not_asked;
    }
    return RenewalOutcome::renewed;
}

bool GateSessions::renew_account(const Value& record, const std::string* refused) {
    const std::string* username = text_of(&record, "username");
    const std::optional<std::string> key = username != nullptr ? store_detail::account_key_of(*username) : std::nullopt;
    if (!key) return false;
    return renewals_.run(*key, [&] {
        // The account as it is now: another process or an earlier request
        // may have renewed it already.
        const std::optional<Value> current = settings_.store->get_by_key(*key);
        if (!current) return RenewalOutcome::not_asked;
        const std::string* bearer = text_of(compat_of(*current), "session_token");
        if (has_access_bearer(*current) && (refused == nullptr || bearer == nullptr || *bearer != *refused)) {
            return RenewalOutcome::renewed;
        }
        return renewed(*current, refused != nullptr);
    });
}

std::optional<Value> GateSessions::resolve(const GateMountRequest& request) {
    try {
        start_background();
        note_credential_key(notices(), settings_.store->credential_key_state());
        // While a notice says the store cannot be used (or cannot keep a
        // change), every page looks again, so that the notice goes once it
        // can (never while it is busy: that look would wait).
        if (store_look_wanted(notices())) {
            try {
                check_store();
            } catch (const LauncherStoreError&) {
                // Said in the notices; a store that can still be read
                // still identifies the page's hunter.
            }
        }
        const std::optional<std::string> token =
            request.cookie ? browser_session_cookie(*request.cookie) : std::nullopt;
        if (!token) return std::nullopt;
        auto [record, state] = settings_.store->resolve_authoritative_session_state(*token);
        note_store_usable(notices(), false);
        // A browser session that ended by its age leaves its device
        // credential serving no page.
        if (state == SessionState::expired) (void)let_go_unattended();
        if (state != SessionState::ok || !record) return std::nullopt;
        if (has_access_bearer(*record)) return record;
        if (!renew_account(*record, nullptr)) return std::nullopt;
        std::tie(record, state) = settings_.store->resolve_authoritative_session_state(*token);
        if (state != SessionState::ok || !record || !has_access_bearer(*record)) return std::nullopt;
        return record;
    } catch (const LauncherStoreError& e) {
        // A store that cannot be used identifies nobody; the page reads as
        // signed out, and the launch status and the home say why.
        note_store_failure(notices(), e.kind());
        return std::nullopt;
    }
}

void GateSessions::look_at_store() {
    note_credential_key(notices(), settings_.store->credential_key_state());
    // Taken before the look: a change while it looks is looked at next time.
    std::string seen = store_look_signature(settings_.store->path());
    {
        const std::lock_guard lock(signature_mutex_);
        if (looked_.load() && !store_look_wanted(notices()) && seen == looked_signature_) return;
    }
    const auto looked = [&] {
        const std::lock_guard lock(signature_mutex_);
        looked_signature_ = std::move(seen);
        looked_.store(true);
    };
    try {
        settings_.store->verify_writable(STATUS_LOOK_BUDGET);
    } catch (const LauncherStoreError& e) {
        // A holder that keeps the lock past this short wait may be this
        // launcher's own request: nothing is said of it here.
        if (e.kind() == LauncherStoreFailure::busy) return;
        note_store_failure(notices(), e.kind());
        looked();
        return;
    }
    note_store_usable(notices(), true);
    looked();
}

void GateSessions::check_store() {
    try {
        settings_.store->verify_writable();
    } catch (const LauncherStoreError& e) {
        note_store_failure(notices(), e.kind());
        throw;
    }
    note_store_usable(notices(), true);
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
    } catch (const LauncherStoreError&) {
        return {};  // a busy or unreadable store: nothing changed, a later request tries again
    }
}

void GateSessions::start_background() {
    {
        const std::lock_guard lock(mutex_);
        if (started_) {
            // Pending forgets are offered again once a while has passed.
            if (forgets_.due()) {
                forgets_wanted_ = true;
                changed_.notify_all();
            }
            return;
        }
        started_ = true;
        forgets_wanted_ = true;
        working_ = true;
    }
    // The remembered hunter is chosen now, before any page renews or
    // forgets anyone; the renewal itself runs in the background. One whose
    // browser session has ended is let go of instead.
    std::optional<Value> remembered;
    try {
        remembered = settings_.store->remembered_account();
        if (remembered && has_access_bearer(*remembered)) remembered.reset();
    } catch (const LauncherStoreError& e) {
        // The remembered hunter is renewed by a later page instead; a store
        // that cannot be used is said on the pages from the first one on.
        note_store_failure(notices(), e.kind());
        not_renewed(e);
    } catch (const std::exception& e) {
        not_renewed(e);
    }
    worker_ = std::jthread([this, remembered = std::move(remembered)](std::stop_token stop) {
        try {
            background(stop, remembered);
        } catch (...) {
            // Every failure of this program and its libraries is a
            // std::exception, which the work survives. Of anything else
            // nothing is known, not even what it left behind: the render gate
            // ends here (std::terminate), saying so first, and the launcher's
            // window sees its gate end.
            std::fputs("The render gate's background work met an unknown failure; the render gate ends.\n", stderr);
            throw;
        }
    });
}

void GateSessions::background(std::stop_token stop, std::optional<Value> remembered) {
    if (remembered) {
        try {
            const std::string* username = text_of(&*remembered, "username");
            if (username != nullptr && !settings_.store->has_live_session(*username)) {
                (void)let_go_unattended();
            } else {
                (void)renew_account(*remembered, nullptr);
            }
        } catch (const std::exception& e) {
            not_renewed(e);
        }
    }
    // The start-up work is done whole, even when the gate is already
    // stopping; later offers of pending forgets only while it runs.
    std::unique_lock lock(mutex_);
    while (forgets_wanted_ || !stop.stop_requested()) {
        if (forgets_wanted_) {
            forgets_wanted_ = false;
            working_ = true;
            lock.unlock();
            offer_forgets();
            lock.lock();
            continue;
        }
        working_ = false;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return forgets_wanted_; });
    }
    working_ = false;
    changed_.notify_all();
}

void GateSessions::offer_forgets() {
    try {
        forgets_.send();
        notices().clear(GateNotice::forgets_unsent);
        if (!forgets_.pending()) notices().clear(GateNotice::earlier_device_unforgotten);
    } catch (const std::exception& e) {
        // A failure the sender does not expect: what it had not settled stays
        // kept (in the store, or held here) and is offered again once due;
        // the launch status and the home say so meanwhile.
        std::fprintf(stderr, "Pending forgets could not be offered (%s); they are offered again later.\n", e.what());
        notices().raise(GateNotice::forgets_unsent);
    }
}

bool GateSessions::let_go(const Value& account, double timeout_seconds, std::string* mark) {
    const Value* compat = compat_of(account);
    return forgets_.let_go(text_of(compat, "session_token"), text_of(compat, "refresh_token"), timeout_seconds, mark);
}

bool GateSessions::sign_out(const Value& account, std::string* mark) {
    return let_go(account, LET_GO_CALL_SECONDS, mark);
}

bool GateSessions::forget_credential(std::string_view refresh_token) {
    const std::string token(refresh_token);
    return forgets_.let_go(nullptr, &token, PRIVATE_API_TIMEOUT_SECONDS);
}

bool GateSessions::let_go_issued(const AccountSession& session, const std::optional<DeviceCredential>& device) {
    return forgets_.let_go(&session.token(), device ? &device->refresh_token : nullptr, PRIVATE_API_TIMEOUT_SECONDS);
}

bool GateSessions::let_go_remembered() {
    bool done = true;
    // Each round forgets one account's device credential here, so this ends;
    // the bound only guards against a store that keeps one all the same.
    for (std::size_t round = 0; round < MAX_LET_GO_ROUNDS; ++round) {
        const std::optional<Value> remembered = settings_.store->remembered_account();
        if (!remembered) break;
        const std::string* username = text_of(&*remembered, "username");
        const std::string* account_id = text_of(compat_of(*remembered), "account_id");
        const std::string* device = text_of(compat_of(*remembered), "refresh_token");
        if (username == nullptr || account_id == nullptr || device == nullptr) break;
        done = let_go(*remembered, PRIVATE_API_TIMEOUT_SECONDS) && done;
        // One linked since (a sign-in racing this one) is that sign-in's.
        if (!settings_.store->forget_compat_authority(*username, *account_id, *device)) break;
    }
    if (!done) notices().raise(GateNotice::earlier_device_unforgotten);
    return done;
}

bool GateSessions::let_go_released(const std::vector<std::string>& released) {
    bool done = true;
    for (const std::string& device : released) done = forgets_.offer_kept(device, PRIVATE_API_TIMEOUT_SECONDS) && done;
    if (!done) notices().raise(GateNotice::earlier_device_unforgotten);
    return done;
}

bool GateSessions::let_go_unattended(std::string* mark) {
    try {
        const std::lock_guard lock(unattended_mutex_);
        const std::optional<Value> remembered = settings_.store->remembered_account();
        const std::string* username = remembered ? text_of(&*remembered, "username") : nullptr;
        const std::string* account_id = remembered ? text_of(compat_of(*remembered), "account_id") : nullptr;
        const std::string* device = remembered ? text_of(compat_of(*remembered), "refresh_token") : nullptr;
        if (username == nullptr || account_id == nullptr || device == nullptr ||
            settings_.store->has_live_session(*username)) {
            return true;
        }
        const bool done = let_go(*remembered, LET_GO_CALL_SECONDS, mark);
        // A sign-in since keeps what it linked.
        (void)settings_.store->forget_compat_authority(*username, *account_id, *device);
        return done;
    } catch (const LauncherStoreError&) {
        return !forget_pending();  // a busy store: a later page or start tries again
    }
}

bool GateSessions::forget_pending() const { return forgets_.pending(); }

bool GateSessions::forget_pending(std::string_view mark) const { return forgets_.pending(mark); }

bool GateSessions::forgets_saved() const { return forgets_.saved(); }

void GateSessions::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !working_ && !forgets_wanted_; });
}

}  // namespace brackmoor::launcher
