/*
 * Holds the issued game sessions in memory, bounded and ordered by last use, with the rows of the
 * account service behind them when one is configured. A launch draws tokens and writes the row, a
 * connect is first authorized and then committed, and later requests look the session up by id,
 * loading its row again if memory let it go, or by access token in memory. mutex_ guards the maps,
 * and methods ending in _locked expect it held. Some durable work runs unlocked; launching_,
 * connecting_ and the counter changes_ show afterwards what happened meanwhile.
 */
#include "server/app/issued_sessions.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/app.hpp"
#include "server/app/optional_launch_access_token_from_form.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server {
namespace {

using accounts::UtcTime;

// Returns the raw digest. The zero byte keeps tag and value apart: "ab" with "c" and "a" with "bc"
// would otherwise hash the same text.
std::string tagged(std::string_view tag, std::string_view value) {
    std::string data;
    data.reserve(tag.size() + 1 + value.size());
    data.append(tag);
    data.push_back('\0');
    data.append(value);
    return crypto::sha256(data);
}

// `_private_session_datetime`: whole microseconds, nearest (Python's rounding).
std::optional<UtcTime> session_datetime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double micros = std::nearbyint(seconds * 1e6);
    if (!(micros < 9.2e18)) return std::nullopt;
    return UtcTime(accounts::Micros(static_cast<std::int64_t>(micros)));
}

double seconds_of(UtcTime time) {
    return static_cast<double>(time.time_since_epoch().count()) / 1e6;
}

[[noreturn]] void temporarily_unavailable() { throw PrivateRequestError(503, "temporarily_unavailable"); }

// All values are collected, not just the first, so the callers can tell a repeated header from a
// single one.
std::vector<std::string> session_header_values(const HeaderList& headers) {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
        if (ascii::to_lower(name) == "x-qrn-session") values.push_back(value);
    }
    return values;
}

}  // namespace

// Gives the raw digest that names the session's row in the account service. Only a lower-case id
// is accepted; read_durable and revoke_private_launch test lower_case() first to avoid the throw.
std::string private_game_session_fingerprint(const SessionId& session_id) {
    if (!session_id.lower_case()) throw std::invalid_argument("private game session is invalid");
    return tagged(GAME_SESSION_TAG, session_id.value());
}

std::string private_access_token_fingerprint(std::string_view token) {
    if (!is_launch_credential(token)) throw std::invalid_argument("private game access token is invalid");
    return crypto::hex_encode(tagged(GAME_ACCESS_TAG, token), crypto::HexCase::lower);
}

// Needs exactly one non-empty header whose length, counted in code points, is within the limit.
// Zero or two headers and text that cannot be counted throw BadRequest; whether the value is a
// well-formed session id is not checked here.
std::string required_heartbeat_session(const HeaderList& headers) {
    std::vector<std::string> values = session_header_values(headers);
    if (values.size() != 1 || values.front().empty()) throw detail::BadRequest();
    std::optional<std::size_t> length = utf8::code_point_count(values.front());
    if (!length || *length > MAX_SESSION_HEADER_CHARS) throw detail::BadRequest();
    return values.front();
}

std::optional<SessionId> optional_local_heartbeat_session(const HeaderList& headers) {
    std::vector<std::string> values = session_header_values(headers);
    if (values.size() != 1) return std::nullopt;
    return SessionId::parse_any_case(values.front());
}

IssuedSessions::IssuedSessions(IssuedSessionsOptions options) : options_(std::move(options)) {
    // The default clock is not owned by this object, hence the deleter that does nothing.
    if (!options_.clock) options_.clock = std::shared_ptr<const Clock>(&default_clock(), [](const Clock*) {});
    if (!options_.token_hex) options_.token_hex = [](std::size_t n) { return crypto::token_hex(n); };
}

// Turns a throwing clock and a negative or non-finite time into nullopt, so each caller picks its
// own failure: the launch answers 503, the session lookups throw AccountStateUnavailable, and
// revocation goes on without a time.
std::optional<double> IssuedSessions::session_clock() const {
    try {
        double now = std::chrono::duration<double>(options_.clock->now().time_since_epoch()).count();
        if (!std::isfinite(now) || now < 0) return std::nullopt;
        return now;
    } catch (...) {
        return std::nullopt;
    }
}

bool IssuedSessions::legacy_refused() const {
    return static_cast<bool>(options_.durable_selection_supported) || options_.gameplay_states != nullptr;
}

// Moves the entry to the newest end. splice relinks the node, so the stored position stays valid.
void IssuedSessions::touch_locked(Entry& entry) { order_.splice(order_.end(), order_, entry.position); }

void IssuedSessions::store_locked(const SessionId& session_id, IssuedSessionRecord record, bool rehydrated) {
    // Loading a row into memory is no change of state, so it must not disturb a read that
    // active_issued_session has under way.
    if (!rehydrated) ++changes_;
    auto found = sessions_.find(session_id);
    if (found != sessions_.end()) {
        found->second.record = std::move(record);
        touch_locked(found->second);
    } else {
        order_.push_back(session_id);
        sessions_.emplace(session_id, Entry{std::move(record), std::prev(order_.end())});
    }
    // An overflow changes no durable row: a read made meanwhile stays current.
    while (sessions_.size() > MAX_ISSUED_SESSIONS) drop_locked(order_.front());
}

// Removal by decision rather than for lack of space: besides dropping the session, this counts a
// change and marks a connect in progress as removed, so commit_game_connect will not store the
// session again. The durable row is left to the caller.
void IssuedSessions::evict_locked(const SessionId& session_id) {
    ++changes_;
    if (auto connecting = connecting_.find(session_id); connecting != connecting_.end()) connecting->second = true;
    drop_locked(session_id);
}

// Unlinks the session from both containers and from telemetry. It leaves changes_ and connecting_
// alone, so a session pushed out by the memory bound can still finish its connect.
void IssuedSessions::drop_locked(const SessionId& session_id) {
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    const SessionId id = session_id;  // the argument may be the list element itself
    order_.erase(found->second.position);
    sessions_.erase(found);
    if (options_.harvest_telemetry) options_.harvest_telemetry->evict_session(id.value());
}

void IssuedSessions::store_issued_session(const SessionId& session_id, IssuedSessionRecord record) {
    std::lock_guard lock(mutex_);
    store_locked(session_id, std::move(record));
}

void IssuedSessions::remember_issued_session(const SessionId& session_id) {
    store_issued_session(session_id, std::make_shared<const IssuedGameSession>());
}

std::size_t IssuedSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

IssuedSessionRecord IssuedSessions::current_record(const SessionId& session_id) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : found->second.record;
}

// Issues a single-player launch. Each attempt draws three tokens, reserves the session id in
// launching_, writes the row with the lock released and then moves the session into memory. Only a
// failed draw and unusable or taken tokens lead to another attempt; other failures end the call.
LaunchTokens IssuedSessions::issue_private_launch(const accounts::ActiveAccountSession& bearer,
                                                  const launch::FixedLaunchSelection& selection, bool gate_read) {
    const accounts::Account& account = bearer.account();
    std::optional<double> now = session_clock();
    if (!now) temporarily_unavailable();
    const double connect_deadline = *now + CONNECT_WINDOW_SECONDS;
    const double active_deadline = *now + SINGLE_PLAYER_SESSION_SECONDS;
    if (!std::isfinite(connect_deadline) || !std::isfinite(active_deadline)) temporarily_unavailable();
    std::optional<UtcTime> issued_utc = session_datetime(*now);
    std::optional<UtcTime> connect_utc = session_datetime(connect_deadline);
    std::optional<UtcTime> active_utc = session_datetime(active_deadline);
    if (!issued_utc || !connect_utc || !active_utc) temporarily_unavailable();
    std::string context;
    try {
        context = encode_private_launch_context(selection, gate_read);
    } catch (const LaunchContextError&) {
        temporarily_unavailable();
    }

    for (int attempt = 0; attempt < LAUNCH_TOKEN_ATTEMPTS; ++attempt) {
        LaunchTokens tokens;
        try {
            tokens = {options_.token_hex(20), options_.token_hex(20), options_.token_hex(20)};
        } catch (...) {
            continue;  // a failing draw is one more failed attempt
        }
        std::optional<SessionId> session = SessionId::parse(tokens.session);
        if (!session || !is_launch_credential(tokens.access_token) || !is_launch_credential(tokens.refresh_token) ||
            tokens.session == tokens.access_token || tokens.session == tokens.refresh_token ||
            tokens.access_token == tokens.refresh_token) {
            continue;
        }
        auto record = std::make_shared<IssuedGameSession>();
        record->account_id = account.account_id();
        record->username = account.username();
        record->access_token_fingerprint = private_access_token_fingerprint(tokens.access_token);
        record->selection = selection;
        record->gate_read = gate_read;
        record->issued_at = *now;
        record->connect_deadline = connect_deadline;
        record->active_deadline = active_deadline;

        {
            std::lock_guard lock(mutex_);
            ++changes_;
            // The tokens are also looked up among the session ids, so a new token never equals the
            // id of a session in memory. launching_ covers ids whose row is still being written.
            if (sessions_.contains(*session) || sessions_.contains(std::string_view(tokens.access_token)) ||
                sessions_.contains(std::string_view(tokens.refresh_token)) || launching_.contains(*session)) {
                continue;
            }
            if (!options_.account_service) {
                store_locked(*session, std::move(record));
                return tokens;
            }
            // The reservation keeps the id from being issued twice and gives
            // cancel_launching_locked something to mark while the lock is released.
            launching_.emplace(*session, Launching{account.account_id()});
        }
        // The row is written without the lock, so no other session's request
        // waits for its flush; nobody knows the new session before it returns.
        std::exception_ptr failure;
        try {
            options_.account_service->create_game_session(
                private_game_session_fingerprint(*session), crypto::hex_decode(*record->access_token_fingerprint),
                account.account_id(), context, *issued_utc, *connect_utc, *active_utc, bearer.fingerprint());
        } catch (...) {
            // The exception is held back so that the reservation is erased on success and failure
            // alike before the error is sorted out.
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            ++changes_;
            auto launching = launching_.find(*session);
            const bool cancelled = launching->second.cancelled;
            launching_.erase(launching);
            if (failure) {
                try {
                    // The order matters: the specific errors come before AccountError. A collision
                    // draws new tokens, capacity and validation errors become 503
                    // temporarily_unavailable, InvalidSessionError passes through unchanged, and
                    // any other account error becomes 503 service_unavailable.
                    std::rethrow_exception(failure);
                } catch (const accounts::GameSessionCollisionError&) {
                    continue;
                } catch (const accounts::GameSessionCapacityError&) {
                    temporarily_unavailable();
                } catch (const accounts::AccountValidationError&) {
                    temporarily_unavailable();
                } catch (const accounts::InvalidSessionError&) {
                    throw;
                } catch (const accounts::AccountError&) {
                    throw PrivateRequestError(503, "service_unavailable");
                }
            }
            // The account's sessions were let go meanwhile: the durable row,
            // revoked or not, decides what a later request finds.
            if (!cancelled) store_locked(*session, std::move(record));
        }
        // The bounded account list orders by last sight; a failure here
        // costs only that ordering, never the launch. Its write waits for
        // the disk, so other sessions' requests do not wait for it.
        if (options_.account_service) {
            try {
                options_.account_service->note_account_seen(account.account_id());
            } catch (const accounts::AccountError&) {
            }
        }
        return tokens;
    }
    temporarily_unavailable();
}

// Runs the durable read under the lock and carries out what it decided: a row to revoke is revoked
// and gives null, a usable one is stored in memory as the newest session.
IssuedSessionRecord IssuedSessions::load_durable_locked(const SessionId& session_id) {
    DurableRead read = read_durable(session_id);
    if (read.revoke) {
        ++changes_;
        try {
            options_.account_service->revoke_game_session(read.fingerprint, read.account_id, read.now);
        } catch (const accounts::AccountError&) {
            throw detail::AccountStateUnavailable();
        }
        return nullptr;
    }
    if (read.record) store_locked(session_id, read.record, /*rehydrated=*/true);
    return read.record;
}

// Reads only the options and the account service, not the maps, so it works with or without the
// lock. The result is one of three: empty for no row, a request to revoke, or a record.
IssuedSessions::DurableRead IssuedSessions::read_durable(const SessionId& session_id) const {
    DurableRead out;
    if (!options_.account_service || !session_id.lower_case()) return out;
    std::optional<double> now = session_clock();
    if (!now) throw detail::AccountStateUnavailable();
    std::optional<UtcTime> now_utc = session_datetime(*now);
    if (!now_utc) throw detail::AccountStateUnavailable();
    const std::string fingerprint = private_game_session_fingerprint(session_id);
    std::optional<accounts::GameSessionRecord> row;
    try {
        row = options_.account_service->game_session(fingerprint, *now_utc);
    } catch (const accounts::AccountError&) {
        throw detail::AccountStateUnavailable();
    }
    if (!row) return out;
    DecodedLaunchContext context;
    try {
        context = decode_private_launch_context_record(row->launch_context());
    } catch (const LaunchContextError&) {
        throw detail::AccountStateUnavailable();
    }
    const std::string& account_id = row->account().account_id();
    // The revocation itself is the caller's, under the lock.
    auto revoke = [&] {
        out.revoke = true;
        out.fingerprint = fingerprint;
        out.account_id = account_id;
        out.now = *now_utc;
        return out;
    };
    if (context.multiplayer &&
        (!options_.multiplayer_plane || !options_.multiplayer_plane->owns_session(session_id.value()))) {
        return revoke();
    }
    if (!options_.durable_selection_supported || !options_.durable_selection_supported(context.selection, account_id)) {
        return revoke();
    }
    auto record = std::make_shared<IssuedGameSession>();
    record->account_id = account_id;
    record->username = row->account().username();
    record->access_token_fingerprint = crypto::hex_encode(row->access_token_fingerprint(), crypto::HexCase::lower);
    record->selection = context.selection;
    record->gate_read = context.gate_read;
    record->issued_at = seconds_of(row->issued_at());
    record->connect_deadline = seconds_of(row->connect_expires_at());
    record->active_deadline = seconds_of(row->expires_at());
    record->connected = row->connected();
    record->multiplayer = context.multiplayer;
    // The session may not outlast the multiplayer authority: with the authority ending at 300, an
    // active deadline of 300 passes and 301 is revoked.
    if (context.multiplayer && *record->active_deadline > context.multiplayer->authority_expires_at()) {
        return revoke();
    }
    out.record = std::move(record);
    return out;
}

// Decides whether a session may act now, in the order deadlines, connected flag, heartbeat.
// Sessions out of time or no longer heard are evicted; a returned record has become the most
// recently used.
IssuedSessionRecord IssuedSessions::active_locked(const SessionId& session_id) {
    IssuedSessionRecord record;
    if (auto found = sessions_.find(session_id); found != sessions_.end()) {
        record = found->second.record;
    } else {
        record = load_durable_locked(session_id);
    }
    if (!record) return nullptr;
    if (record->is_legacy()) {
        if (legacy_refused()) return nullptr;
    } else {
        std::optional<double> now = session_clock();
        if (!now) throw detail::AccountStateUnavailable();
        // The window includes its start and excludes its end: issued at 100 with an active
        // deadline of 400, the times 100 and 399 pass, 99 and 400 evict.
        if (!record->issued_at || !record->active_deadline || *now < *record->issued_at ||
            *now >= *record->active_deadline) {
            evict_locked(session_id);
            return nullptr;
        }
        // Not evicted, because the session may still connect within its connect window.
        if (!record->connected) return nullptr;
        if (!heard_locked(session_id, *now)) {
            evict_locked(session_id);
            return nullptr;
        }
    }
    touch_locked(sessions_.at(session_id));
    return record;
}

// Passes the time of this request to the account service, whose answer decides. Without a service,
// or when the time has no microsecond form, the session counts as heard.
bool IssuedSessions::heard_locked(const SessionId& session_id, double now) const {
    if (!options_.account_service) return true;
    std::optional<UtcTime> at = session_datetime(now);
    return !at || options_.account_service->hear_game_session(private_game_session_fingerprint(session_id), *at);
}

IssuedSessionRecord IssuedSessions::active_issued_session(const SessionId& session_id) {
    std::unique_lock lock(mutex_);
    if (!sessions_.contains(session_id)) {
        // The durable read runs without the lock, so requests of sessions in
        // memory never queue behind it. Kept only when nothing changed in
        // between; otherwise read again under the lock, as always.
        const std::uint64_t seen = changes_;
        // With changes_ at 7 here, an eviction during the read makes it 8, and the result is
        // thrown away because it may describe a row since revoked.
        lock.unlock();
        DurableRead read = read_durable(session_id);
        lock.lock();
        // Storing a loaded row does not raise changes_, so a second thread that loaded the same
        // session is caught by the separate look into the map. A revoke request also falls
        // through: active_locked reads again and revokes under the lock.
        if (!read.revoke && changes_ == seen && !sessions_.contains(session_id)) {
            if (!read.record) return nullptr;
            store_locked(session_id, std::move(read.record), /*rehydrated=*/true);
        }
    }
    return active_locked(session_id);
}

// work runs with the lock held, so no other thread can evict the session before it ends; requests
// for other sessions wait meanwhile, so it should be short.
bool IssuedSessions::with_active_issued_session(const SessionId& session_id, const std::function<void()>& work) {
    std::lock_guard lock(mutex_);
    if (active_locked(session_id) == nullptr) return false;
    work();
    return true;
}

// Searches only the sessions in memory and compares hex fingerprints, not tokens. The scan runs
// over every entry without stopping at a match, because two matches must be seen to be refused.
std::optional<std::pair<SessionId, IssuedSessionRecord>> IssuedSessions::issued_session_for_private_access_token(
    std::string_view token) {
    if (!is_launch_credential(token)) return std::nullopt;
    const std::string fingerprint = private_access_token_fingerprint(token);
    std::lock_guard lock(mutex_);
    const SessionId* match_id = nullptr;
    IssuedSessionRecord match;
    int matches = 0;
    for (const auto& [id, entry] : sessions_) {
        if (!entry.record->access_token_fingerprint) continue;
        if (crypto::constant_time_equal(*entry.record->access_token_fingerprint, fingerprint)) {
            ++matches;
            match_id = &id;
            match = entry.record;
        }
    }
    if (matches != 1) return std::nullopt;
    std::optional<double> now = session_clock();
    if (!now) throw detail::AccountStateUnavailable();
    // A copy, since match_id points at the map's own key, which evict_locked destroys.
    const SessionId id = *match_id;
    const IssuedGameSession& r = *match;
    // An unconnected session must meet its connect deadline; after the connect only the active
    // deadline counts. A record with a missing field is evicted like an expired one.
    if (!r.account_id || !r.username || !r.selection || !r.issued_at || !r.connect_deadline || !r.active_deadline ||
        *now < *r.issued_at || (!r.connected && *now >= *r.connect_deadline) || *now >= *r.active_deadline) {
        evict_locked(id);
        return std::nullopt;
    }
    touch_locked(sessions_.at(id));
    return std::make_pair(id, match);
}

std::optional<SessionId> IssuedSessions::session_id_for_launch_access_token(std::string_view body) {
    const std::optional<std::string> token = optional_launch_access_token_from_form(body);
    if (!token) return std::nullopt;
    auto found = issued_session_for_private_access_token(*token);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

// Asks the multiplayer plane whether the session still stands and revokes the launch if not.
// Records without multiplayer data pass at once.
bool IssuedSessions::revalidate_multiplayer_record(const SessionId& session_id, const IssuedSessionRecord& record,
                                                   bool require_connected) {
    if (!record->multiplayer) return true;
    bool valid = false;
    if (options_.multiplayer_plane && record->account_id) {
        valid = options_.multiplayer_plane->revalidate_account_session(
            session_id.value(), *record->account_id, record->multiplayer->account_session_fingerprint(),
            record->multiplayer->network_id(), record->multiplayer->is_host(), require_connected);
    }
    if (!valid) {
        if (record->account_id) {
            try {
                revoke_private_launch(*record->account_id, session_id);
            } catch (const accounts::AccountError&) {
                throw detail::AccountStateUnavailable();
            }
        }
        return false;
    }
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session_id);
    // Pointers are compared, not contents: if the record was evicted or replaced during the
    // plane's check, the answer is false.
    return found != sessions_.end() && found->second.record == record;
}

// Ends a launch in a fixed order: the durable row, then memory, then the multiplayer plane, then
// the hunt session. If the row cannot be revoked the call throws and the record stays in memory.
void IssuedSessions::revoke_private_launch(const std::string& account_id, const SessionId& session_id) {
    std::optional<double> now = session_clock();
    // A failing clock does not stop the revocation; the epoch is then passed as its time and no
    // hunt end is written.
    std::optional<UtcTime> revoked_at = now ? session_datetime(*now) : std::nullopt;
    std::optional<double> hunt_end = revoked_at ? now : std::nullopt;
    bool multiplayer_launch = false;
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        auto found = sessions_.find(session_id);
        if (found != sessions_.end()) {
            const IssuedGameSession& r = *found->second.record;
            multiplayer_launch = r.account_id == account_id && r.multiplayer.has_value();
        }
        if (options_.account_service && session_id.lower_case()) {
            try {
                options_.account_service->revoke_game_session(private_game_session_fingerprint(session_id),
                                                              account_id, revoked_at.value_or(UtcTime{}));
            } catch (const accounts::AccountValidationError&) {
                throw accounts::AccountStorageError("game session could not be revoked");
            }
        }
        found = sessions_.find(session_id);
        if (found != sessions_.end() && found->second.record->account_id == account_id) evict_locked(session_id);
    }
    if (multiplayer_launch && options_.multiplayer_plane) options_.multiplayer_plane->cancel_launch(session_id.value());
    if (hunt_end) {
        try {
            record_hunt_session_end(account_id, session_id, hunt_end);
        } catch (const detail::AccountStateUnavailable&) {
            throw accounts::AccountStorageError("hunt session could not be closed");
        }
    }
}

// Ends an account's multiplayer authority and drops its sessions, both those in memory and those
// still being launched. Errors of the OAuth revocation and unavailable state at a single hunt end
// are swallowed so that the remaining steps still run. The rows of the game sessions are not
// revoked here.
void IssuedSessions::cancel_private_account_authority(const std::string& account_id,
                                                      const std::string& account_session_fingerprint) {
    if (options_.multiplayer_plane) options_.multiplayer_plane->cancel_authority(account_id, account_session_fingerprint);
    if (options_.multiplayer_oauth) {
        try {
            options_.multiplayer_oauth->revoke_session(account_id, account_session_fingerprint);
        } catch (...) {
        }
    }
    std::vector<std::pair<SessionId, bool>> listed;
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        cancel_launching_locked(account_id);
        for (const auto& [id, entry] : sessions_) {
            if (entry.record->account_id == account_id) listed.emplace_back(id, entry.record->connected);
        }
        // Listed first and evicted afterwards, because eviction erases from the map the loop above
        // walks over.
        for (const auto& [id, connected] : listed) evict_locked(id);
    }
    std::optional<double> now = session_clock();
    if (!now) return;
    for (const auto& [id, connected] : listed) {
        if (!connected) continue;
        try {
            record_hunt_session_end(account_id, id, now);
        } catch (const detail::AccountStateUnavailable&) {
        }
    }
}

// Marks launches whose row is being written; issue_private_launch sees the flag after locking
// again and leaves the session out of memory.
void IssuedSessions::cancel_launching_locked(const std::string& account_id) {
    for (auto& [id, launching] : launching_) {
        if (launching.account_id == account_id) launching.cancelled = true;
    }
}

// Clears memory only: the rows stay, and a later request may load a session again if its row still
// allows it.
void IssuedSessions::evict_account_sessions(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    ++changes_;
    cancel_launching_locked(account_id);
    std::vector<SessionId> listed;
    for (const auto& [id, entry] : sessions_) {
        if (entry.record->account_id == account_id) listed.push_back(id);
    }
    for (const SessionId& id : listed) evict_locked(id);
}

// Example: issued at 100, connect deadline 160, active deadline 400. At 160 an unconnected session
// is outside, while a connected one stays inside until just before 400.
bool IssuedSessions::outside_deadlines(const IssuedGameSession& r, double now) const {
    return !r.selection || !r.issued_at || !r.connect_deadline || !r.active_deadline || now < *r.issued_at ||
           (!r.connected && now >= *r.connect_deadline) || now >= *r.active_deadline;
}

// First half of a connect: checks without changing the connected state and hands out the record
// that commit_game_connect compares with the one in memory.
IssuedSessionRecord IssuedSessions::authorize_game_connect(const SessionId& session_id) {
    std::lock_guard lock(mutex_);
    IssuedSessionRecord record;
    if (auto found = sessions_.find(session_id); found != sessions_.end()) {
        record = found->second.record;
    } else {
        record = load_durable_locked(session_id);
    }
    if (!record || !record->account_id) return nullptr;
    std::optional<double> now = session_clock();
    if (!now) throw detail::AccountStateUnavailable();
    if (outside_deadlines(*record, *now)) {
        evict_locked(session_id);
        return nullptr;
    }
    // A single-player session connects exactly once.
    if (record->connected && !record->multiplayer) return nullptr;
    touch_locked(sessions_.at(session_id));
    return record;
}

// Second half of a connect: checks again under the lock, writes the row without it, then settles
// the outcome under the lock. False means the session cannot connect or another commit is under
// way; an account error throws instead.
bool IssuedSessions::commit_game_connect(const SessionId& session_id, const IssuedSessionRecord& expected) {
    std::optional<UtcTime> now_utc;
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        auto found = sessions_.find(session_id);
        if (found == sessions_.end() || found->second.record != expected || !expected->account_id ||
            (expected->connected && !expected->multiplayer) || connecting_.contains(session_id)) {
            return false;
        }
        std::optional<double> now = session_clock();
        if (!now) throw detail::AccountStateUnavailable();
        if (outside_deadlines(*expected, *now)) {
            evict_locked(session_id);
            return false;
        }
        if (expected->connected) {
            touch_locked(found->second);
            return true;
        }
        if (!options_.account_service) {
            // Records are shared with other holders, so the flag is set on a copy that replaces
            // the entry. The old pointer then no longer matches in commit_game_connect or
            // revalidate_multiplayer_record.
            auto copy = std::make_shared<IssuedGameSession>(*expected);
            copy->connected = true;
            store_locked(session_id, std::move(copy));
            return true;
        }
        now_utc = session_datetime(*now);
        if (!now_utc) throw detail::AccountStateUnavailable();
        // False means not removed; evict_locked sets it to true while the write is running.
        connecting_.emplace(session_id, false);
    }
    // The durable write runs without the lock, so other sessions' requests
    // never wait for its flush; the row's own conditions keep it exact.
    bool connected = false;
    std::exception_ptr failure;
    try {
        connected =
            options_.account_service->connect_game_session(private_game_session_fingerprint(session_id), *now_utc);
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    ++changes_;
    auto connecting = connecting_.find(session_id);
    const bool removed = connecting->second;
    connecting_.erase(connecting);
    // After an error the entry in connecting_ is gone and the record is left unconnected, so the
    // connect may be tried again.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const accounts::AccountError&) {
            throw detail::AccountStateUnavailable();
        }
    }
    if (!connected || removed) {
        // Refused, or revoked or expired meanwhile: the session is done.
        evict_locked(session_id);
        return false;
    }
    // Also when the memory bound let the record go meanwhile: the durable
    // row is connected, and so is the session.
    auto copy = std::make_shared<IssuedGameSession>(*expected);
    copy->connected = true;
    store_locked(session_id, std::move(copy));
    return true;
}

// Stores a launch whose tokens and record the caller prepared. False means one of the tokens is
// already a session id in memory; errors of the account service pass through. With a service the
// record must carry an account id and an access token fingerprint, as both are dereferenced.
bool IssuedSessions::store_new_launch(const LaunchTokens& tokens, IssuedSessionRecord record,
                                      const std::string& launch_context, UtcTime issued_at, UtcTime connect_deadline,
                                      UtcTime active_deadline, const std::string& launching_session) {
    const std::optional<SessionId> session = SessionId::parse(tokens.session);
    if (!session) throw std::invalid_argument("private game session is invalid");
    std::lock_guard lock(mutex_);
    ++changes_;
    if (sessions_.contains(*session) || sessions_.contains(std::string_view(tokens.access_token)) ||
        sessions_.contains(std::string_view(tokens.refresh_token))) {
        return false;
    }
    if (options_.account_service) {
        options_.account_service->create_game_session(private_game_session_fingerprint(*session),
                                                      crypto::hex_decode(*record->access_token_fingerprint),
                                                      *record->account_id, launch_context, issued_at,
                                                      connect_deadline, active_deadline, launching_session);
    }
    store_locked(*session, std::move(record));
    return true;
}

// Rounds down, unlike session_datetime: 1.9999999 seconds gives 1999999 here and 2000000 there.
// Without an argument the session clock is used, and a missing or unusable time throws.
std::int64_t IssuedSessions::hunt_session_time_us(std::optional<double> seconds) const {
    if (!seconds) seconds = session_clock();
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) throw detail::AccountStateUnavailable();
    const double micros = std::floor(*seconds * 1e6);
    if (!std::isfinite(micros) || micros >= 9223372036854775808.0) throw detail::AccountStateUnavailable();
    return static_cast<std::int64_t>(micros);
}

// Does nothing without gameplay states, an account or a selection. is_host stays empty for a
// single-player session, which keeps it apart from a multiplayer guest with false.
void IssuedSessions::record_hunt_session_start(const SessionId& session_id, const IssuedGameSession& record) {
    if (!options_.gameplay_states || !record.account_id || !record.selection) return;
    const std::int64_t now_us = hunt_session_time_us(std::nullopt);
    try {
        auto lease = options_.gameplay_states->lease(*record.account_id);
        std::optional<bool> is_host;
        if (record.multiplayer) is_host = record.multiplayer->is_host();
        lease->start_hunt_session(session_id.value(), now_us, record.selection->world_reserve_id, record.multiplayer.has_value(),
                                  is_host);
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

// Without ended_at the session clock gives the time. Errors from the lease become
// AccountStateUnavailable, which revoke_private_launch reports and
// cancel_private_account_authority ignores.
void IssuedSessions::record_hunt_session_end(const std::string& account_id, const SessionId& session_id,
                                             std::optional<double> ended_at) {
    if (!options_.gameplay_states) return;
    const std::int64_t ended_us = hunt_session_time_us(ended_at);
    try {
        auto lease = options_.gameplay_states->lease(account_id);
        lease->end_hunt_session(session_id.value(), ended_us);
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

}  // namespace brackmoor::server
