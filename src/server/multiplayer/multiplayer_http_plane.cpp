/*
 * Keeps the tables of running and pending multiplayer games, and from them answers requests to
 * start a lobby, join one and list those open. A launch asks the account authority with no lock
 * held, then under the mutex picks who must give way, draws credentials and stores the session;
 * with an adapter the authority is asked again afterwards, and a changed answer withdraws the
 * launch. Sessions, fingerprints, credentials and lobbies sit in separate maps that have to change
 * together under that mutex. Methods ending in _locked expect it to be held. Whatever was read
 * before the lock was released is compared again once it is retaken.
 */
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_http_plane_calls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/crypto.hpp"
#include "common/ipv4.hpp"

namespace brackmoor::server::multiplayer {
namespace {

// These three never return, so a call to one can end a function that has a return value, as at the
// bottom of new_launch_locked.
[[noreturn]] void config_error(const char* message) { throw MultiplayerHttpError(message); }
[[noreturn]] void unavailable(const char* message) { throw MultiplayerContractUnavailable(message); }
[[noreturn]] void unauthenticated(const char* message) { throw MultiplayerAuthenticationError(message); }

// One text serves for an unknown lobby, a wrong password, a score out of bounds, a full lobby and
// a refusing authorizer, so the message does not tell the caller which it was.
constexpr const char* JOIN_REFUSED = "join cannot be represented";

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return crypto::is_hex(text, digits, crypto::HexCase::lower);
}

// The address is recorded twice, on the authorization and on its principal, and both must equal
// the address of this request. A mismatch counts as a failure of the authority and not as a bad
// token.
void require_source_match(const MultiplayerAccountAuthorization& authorization, std::string_view source) {
    if (!crypto::constant_time_equal(authorization.trusted_source_ipv4(), source) ||
        !crypto::constant_time_equal(authorization.principal().client_address(), source)) {
        unavailable("account authority returned an inconsistent source");
    }
}

// The key is the host's session id decoded to bytes, and the message is a fixed tag followed by
// the password, so the same password gives another digest in another lobby. An empty password has
// a digest too, which lets open lobbies go through the same comparison. Start and join must both
// pass the host's id, not the joiner's.
std::string password_digest(std::string_view host_session_id, std::string_view password) {
    std::string input(LOBBY_PASSWORD_TAG);
    input.append(password);
    return crypto::hmac_sha256(crypto::hex_decode(host_session_id), input);
}

// Calls the adapter for a start or join: its authentication error passes
// through, any other failure is the route's outage, null an invalid token.
template <class Call>
std::shared_ptr<const AuthorizedMultiplayerLaunch> adapter_launch(Call&& call, std::string_view source,
                                                                  const char* outage, const char* invalid) {
    std::shared_ptr<const AuthorizedMultiplayerLaunch> authorized;
    try {
        authorized = call();
    } catch (const MultiplayerAuthenticationError&) {
        throw;
    } catch (const std::exception&) {
        unavailable(outage);
    }
    if (!authorized) unauthenticated("stock token is invalid");
    // The callers dereference the authorization and pass the selection on without testing either
    // again.
    if (!authorized->authorization() || !authorized->selection()) unavailable(invalid);
    require_source_match(*authorized->authorization(), source);
    return authorized;
}

}  // namespace

// Hashes the tagged session id to uppercase hex. Lobby actors and registry members carry this
// digest instead of the id, and session_by_fingerprint_ leads from it back to the id.
std::string multiplayer_session_fingerprint(std::string_view session_id) {
    std::string input(MULTIPLAYER_SESSION_TAG);
    input.append(session_id);
    return crypto::sha256_hex(input, crypto::HexCase::upper);
}

// Only the outermost guard of a thread writes the holder; nested ones just raise the depth. The
// depth is changed after the lock is taken and before it is released, so it needs no protection of
// its own.
MultiplayerHttpControlPlane::Locked::Locked(MultiplayerHttpControlPlane& plane) : plane_(plane) {
    plane_.mutex_.lock();
    if (plane_.hold_depth_++ == 0) plane_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// The holder is cleared before the unlock. Done after it, the store could wipe the record of a
// thread that has just taken the mutex.
MultiplayerHttpControlPlane::Locked::~Locked() {
    if (--plane_.hold_depth_ == 0) plane_.holder_.store(std::thread::id{}, std::memory_order_relaxed);
    plane_.mutex_.unlock();
}

// Accepts either an account adapter or the three separate callbacks, never a mixture, so the other
// methods can tell from adapter_ alone which path applies. The private join callback may be
// missing in both cases; join then turns down lobbies that are not public.
MultiplayerHttpControlPlane::MultiplayerHttpControlPlane(MultiplayerHttpPlaneOptions options)
    : adapter_(std::move(options.account_session_adapter)),
      admission_(std::move(options.admission)),
      attest_endpoint_(std::move(options.attest_endpoint)),
      authenticate_token_(std::move(options.authenticate_token)),
      authorize_start_(std::move(options.authorize_start)),
      authorize_join_(std::move(options.authorize_join)),
      authorize_private_join_(std::move(options.authorize_private_join)),
      token_hex_(std::move(options.token_hex)),
      clock_(options.clock != nullptr ? *options.clock : default_clock()),
      max_lobbies_(options.max_lobbies),
      max_sessions_(options.max_sessions),
      max_lobbies_per_account_(options.max_lobbies_per_account),
      max_sessions_per_account_(options.max_sessions_per_account),
      next_network_id_(options.first_network_id) {
    if (!adapter_) {
        if (!authenticate_token_) config_error("token authenticator is required");
        if (!authorize_start_) config_error("start authorizer is required");
        if (!authorize_join_) config_error("join authorizer is required");
    } else if (authenticate_token_ || authorize_start_ || authorize_join_) {
        config_error("multiplayer account authority is ambiguous");
    }
    // The NAT controller attests too; a second attestor beside it is ambiguous.
    if (admission_) {
        if (!adapter_ || attest_endpoint_) config_error("NAT admission controller is invalid");
    } else if (!attest_endpoint_) {
        config_error("endpoint attestor is required");
    }
    if (!token_hex_) token_hex_ = [](std::size_t n) { return crypto::token_hex(n); };
    if (max_lobbies_ < 1 || max_lobbies_ > MAX_MULTIPLAYER_HTTP_LOBBIES) config_error("lobby limit is invalid");
    if (max_sessions_ < 1 || max_sessions_ > MAX_MULTIPLAYER_HTTP_SESSIONS) config_error("session limit is invalid");
    // A lobby is created together with its host's session, so with fewer sessions than lobbies the
    // upper part of the lobby limit could not be reached.
    if (max_sessions_ < max_lobbies_) config_error("session limit is smaller than lobby limit");
    if (max_lobbies_per_account_ < 1 || max_lobbies_per_account_ > MAX_MULTIPLAYER_HTTP_LOBBIES) {
        config_error("account lobby limit is invalid");
    }
    if (max_sessions_per_account_ < 1 || max_sessions_per_account_ > MAX_MULTIPLAYER_HTTP_SESSIONS) {
        config_error("account session limit is invalid");
    }
    if (next_network_id_ < MIN_NETWORK_ID || next_network_id_ > MAX_NETWORK_ID) {
        config_error("first network ID is invalid");
    }
    if (options.reserves.empty() || options.reserves.size() > MAX_RESERVE_CATALOG_ENTRIES) {
        config_error("reserve catalogue is unavailable");
    }
    for (const auto& value : options.reserves) {
        const auto entry = ReserveCatalogEntry::from_value(value);
        // emplace leaves an existing entry as it is, so its false result is what reveals a second
        // entry with the same id.
        if (!reserves_.emplace(entry.id(), entry.payload()).second) config_error("reserve catalogue has duplicate IDs");
    }
    // Built last because it takes the two limits, which have been checked by now.
    registry_ = std::make_unique<InMemoryLobbyRegistry>(max_lobbies_, max_sessions_);
}

// Gives the monotonic clock as seconds in a double. A NaN would make every later < or > test
// against a deadline false, so a reading that is not finite, or is negative, is reported as an
// outage here.
double MultiplayerHttpControlPlane::monotonic_now() const {
    try {
        const double seconds =
            std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
        if (!std::isfinite(seconds) || seconds < 0) unavailable("multiplayer clock is unavailable");
        return seconds;
    } catch (const MultiplayerHttpError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("multiplayer clock is unavailable");
    }
}

// Wall time is needed where a value has a meaning outside this process: the start time shown in
// the list and the expiry of an account's authority. The same checks apply as for the monotonic
// reading.
double MultiplayerHttpControlPlane::wall_now() const {
    try {
        const double seconds = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
        if (!std::isfinite(seconds) || seconds < 0) unavailable("multiplayer wall clock is unavailable");
        return seconds;
    } catch (const MultiplayerHttpError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("multiplayer wall clock is unavailable");
    }
}

// Returns null for an unknown id. Callers compare the result with a pointer they already hold,
// which covers a removed session and a different one under the same id in a single test.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::session_locked(
    std::string_view session_id) const {
    const auto found = sessions_.find(std::string(session_id));
    return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<MultiplayerHttpControlPlane::Lobby> MultiplayerHttpControlPlane::lobby_by_network_locked(
    std::int64_t network_id) const {
    const auto found = lobbies_.find(network_id);
    return found == lobbies_.end() ? nullptr : found->second;
}

// Sessions keep their lobby's id as text. Text that is not a number within the network id range
// gives null, just like an id nobody uses.
std::shared_ptr<MultiplayerHttpControlPlane::Lobby> MultiplayerHttpControlPlane::lobby_locked(
    const std::string& lobby_id) const {
    const auto id = decimal_in_range(lobby_id, MIN_NETWORK_ID, MAX_NETWORK_ID);
    return id ? lobby_by_network_locked(*id) : nullptr;
}

// Draws session id, access token and refresh token as a set and starts over with a new set if one
// is malformed, already in use or equal to another. The first two are returned and the third goes
// into the out parameter. Nothing is reserved, so the session must be stored under the same hold
// of the lock.
std::pair<std::string, std::string> MultiplayerHttpControlPlane::new_launch_locked(std::string& refresh_token) {
    for (int attempt = 0; attempt < MAX_CREDENTIAL_ATTEMPTS; ++attempt) {
        std::string values[3];
        try {
            // The argument counts bytes: 20 bytes come out as the 40 hex digits tested below. An
            // injected generator has to keep to this as well.
            for (auto& value : values) value = token_hex_(20);
        } catch (const std::exception&) {
            unavailable("credential generation is unavailable");
        }
        bool usable = true;
        for (const auto& value : values) {
            usable = usable && is_lower_hex(value, 40) && !active_credentials_.contains(value);
        }
        // active_credentials_ does not contain the new values yet, so a repeat among the three
        // shows only when they are compared with each other.
        if (!usable || values[0] == values[1] || values[0] == values[2] || values[1] == values[2]) continue;
        refresh_token = values[2];
        return {values[0], values[1]};
    }
    unavailable("credential generation is unavailable");
}

// Searches upward from the last position and wraps from the highest id to the lowest. With at most
// max_lobbies_ ids in use, one of max_lobbies_ + 1 different ids is free. With a limit of 2 and
// ids 5 and 6 taken, a search from 5 returns 7 and the next one begins at 8. The extra try matters
// because a start that replaces a host allocates while the old lobby is still in the table.
std::int64_t MultiplayerHttpControlPlane::allocate_network_id_locked() {
    std::int64_t candidate = next_network_id_;
    for (std::int64_t tried = 0; tried <= max_lobbies_; ++tried) {
        if (!lobbies_.contains(candidate)) {
            next_network_id_ = candidate == MAX_NETWORK_ID ? MIN_NETWORK_ID : candidate + 1;
            return candidate;
        }
        candidate = candidate == MAX_NETWORK_ID ? MIN_NETWORK_ID : candidate + 1;
    }
    unavailable("network ID capacity is reached");
}

// The authority expires at a wall time, while a session's deadlines are on the monotonic clock, so
// the time remaining is carried over from one to the other. An expiry of 1000 at wall time 940 and
// monotonic 50 gives a deadline of 110.
double MultiplayerHttpControlPlane::authority_deadline(const MultiplayerAccountAuthorization& authorization,
                                                       double monotonic) const {
    const double remaining = authorization.authority_expires_at() - wall_now();
    const double deadline = monotonic + remaining;
    // The negated comparison rejects NaN along with zero and negative values, and isfinite rejects
    // an expiry that is infinite.
    if (!(remaining > 0) || !std::isfinite(deadline)) unauthenticated("multiplayer account authority is expired");
    return deadline;
}

// Asks the adapter whether the account still stands, so adapter_ must be set, and the callers here
// have no Locked guard in scope. The kind of error matters: join and map_lobby_is_active cancel
// the host's authority on an authentication error alone, so an outage must not be turned into one.
void MultiplayerHttpControlPlane::revalidate_authorization(const AuthorizationHandle& authorization) {
    bool valid = false;
    try {
        valid = outside([&] { return adapter_->revalidate(authorization); });
    } catch (const MultiplayerAuthenticationError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("multiplayer account authority is unavailable");
    }
    if (!valid) unauthenticated("multiplayer account authority is invalid");
}

// The path without an adapter. No principal means a bad token, while a failing callback or a
// principal with another address counts as an outage of the authority.
MultiplayerPrincipal MultiplayerHttpControlPlane::authenticate(std::string_view token, std::string_view source) {
    if (!authenticate_token_) unavailable("stock token authority is unavailable");
    std::optional<MultiplayerPrincipal> principal;
    try {
        principal = outside([&] { return authenticate_token_(token, source); });
    } catch (const MultiplayerAuthenticationError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("stock token authority is unavailable");
    }
    if (!principal) unauthenticated("stock token is invalid");
    if (!crypto::constant_time_equal(principal->client_address(), source)) {
        unavailable("stock token authority returned an inconsistent principal");
    }
    return *principal;
}

// Needs the lock, since it reads the session tables. Without the host's session the answer is
// false, as the password digest is keyed by its id. Score bounds are inclusive and a missing one
// sets no limit: bounds of 10 and 20 admit 10 and 20 but not 21.
bool MultiplayerHttpControlPlane::join_candidate_acceptable(const Lobby& lobby, const MultiplayerPrincipal& principal,
                                                            std::string_view password) const {
    const auto host_session = lobby.host_actor.session_fingerprint();
    const auto host = session_by_fingerprint_.find(host_session);
    if (host == session_by_fingerprint_.end()) return false;
    const bool password_ok = crypto::constant_time_equal(password_digest(host->second, password), lobby.password_digest);
    const auto score = principal.hunterscore();
    return password_ok && (!lobby.form.hs_min || score >= *lobby.form.hs_min) &&
           (!lobby.form.hs_max || score <= *lobby.form.hs_max);
}

// Looks for the id and the fingerprint in their maps and for all three credentials in the shared
// set, so a value used as one kind of credential cannot come back as another.
bool MultiplayerHttpControlPlane::session_collides_locked(const Session& session) const {
    return sessions_.contains(session.session_id) || session_by_fingerprint_.contains(session.actor.session_fingerprint()) ||
           active_credentials_.contains(session.session_id) || active_credentials_.contains(session.access_token) ||
           active_credentials_.contains(session.refresh_token);
}

// Enters the session in all three tables and then extends the hold on its account's authority. The
// collision test has to come first: emplace would keep an older entry without a word, and the
// tables would no longer agree.
void MultiplayerHttpControlPlane::store_session_locked(const std::shared_ptr<Session>& session) {
    const auto& fingerprint = session->actor.session_fingerprint();
    if (session_collides_locked(*session)) unavailable("session identity collided");
    sessions_.emplace(session->session_id, session);
    session_by_fingerprint_.emplace(fingerprint, session->session_id);
    active_credentials_.insert({session->session_id, session->access_token, session->refresh_token});
    hold_authority_locked(*session);
}

// Compares pointers and not just ids, so a session that is already gone, or another one stored
// under the same id, is left alone. Calling it twice for one session does no harm.
void MultiplayerHttpControlPlane::cancel_session_if_same(const std::string& session_id,
                                                         const std::shared_ptr<Session>& expected) {
    Locked lock(*this);
    if (session_locked(session_id) == expected) remove_session_locked(session_id);
}

// Makes a row for each lobby with a live host and nests its live members under clients. The whole
// list is built under one hold of the lock, so it shows a single moment.
json::Value MultiplayerHttpControlPlane::network_list(std::string_view body) {
    return boundary([&]() -> json::Value {
        if (!body.empty()) throw InvalidMultiplayerRequest("Network/list body must be empty");
        Locked lock(*this);
        const double now = expire_locked();
        json::Array rows;
        for (const auto& [network_id, lobby] : lobbies_) {
            // Lobbies without a version, and those whose host is loading or silent, stay in the
            // table but are not listed.
            if (!hosted_locked(*lobby, now)) continue;
            const auto projection = registry_->projection(lobby->lobby_id, lobby->host_actor);
            json::Array clients;
            for (const auto& member : projection.projection().members()) {
                const auto id = session_by_fingerprint_.find(member.session_fingerprint());
                const auto presence = lobby->presence_by_session.find(member.session_fingerprint());
                // Every member the registry names must also have a session and a presence entry. A
                // gap in either fails the entire request, so no row is sent with a member quietly
                // missing.
                if (id == session_by_fingerprint_.end() || presence == lobby->presence_by_session.end()) {
                    unavailable("lobby projection is incomplete");
                }
                // A joiner silent past the lease is no player of the game.
                const auto& member_session = *sessions_.at(id->second);
                if (standing(member_session, now) != Standing::live) continue;
                const auto& principal = member_session.principal;
                json::Object client;
                client.insert_or_assign("handle", principal.handle());
                client.insert_or_assign("guid", std::to_string(member.guid()));
                client.insert_or_assign("user_id", principal.user_id());
                client.insert_or_assign("color", presence->second->color);
                client.insert_or_assign("avatar", principal.avatar());
                client.insert_or_assign("y", presence->second->y);
                client.insert_or_assign("x", presence->second->x);
                client.insert_or_assign("z", presence->second->z);
                client.insert_or_assign("hunterscore", principal.hunterscore());
                clients.emplace_back(std::move(client));
            }
            const auto& host = lobby->host_principal;
            const auto& form = lobby->form;
            json::Object row;
            row.insert_or_assign("password", lobby->password_protected);
            row.insert_or_assign("handle", host.handle());
            row.insert_or_assign("name", form.name);
            row.insert_or_assign("singleplayer", false);
            // A missing score bound is sent as an explicit null, so the key is there in every row;
            // an empty description is treated the same way.
            row.insert_or_assign("hs_min", form.hs_min ? json::Value(*form.hs_min) : json::Value(nullptr));
            row.insert_or_assign("description",
                                 form.description.empty() ? json::Value(nullptr) : json::Value(form.description));
            // Counted after silent and loading members were skipped and before the array is moved
            // into the row, so clients_len matches the clients listed.
            const auto count = static_cast<std::int64_t>(clients.size());
            row.insert_or_assign("clients", std::move(clients));
            row.insert_or_assign("start_ts", lobby->start_ts);
            row.insert_or_assign("hs_max", form.hs_max ? json::Value(*form.hs_max) : json::Value(nullptr));
            row.insert_or_assign("continent_code", host.continent_code());
            row.insert_or_assign("public", form.public_game);
            row.insert_or_assign("host", host.user_id());
            row.insert_or_assign("clients_len", count);
            row.insert_or_assign("country_code", host.country_code());
            row.insert_or_assign("max_players", form.max_players);
            row.insert_or_assign("freeplayers", form.free_players);
            row.insert_or_assign("id", network_id);
            row.insert_or_assign("reserve", lobby->reserve);
            rows.emplace_back(std::move(row));
        }
        return rows;
    });
}

// Works in four steps: authorize with the lock free, choose and store under one hold of it, ask
// the authority again, then check that the stored session and lobby are still in place before the
// credentials go out.
MultiplayerLaunch MultiplayerHttpControlPlane::start(std::string_view body, std::string_view client_address) {
    return boundary([&]() -> MultiplayerLaunch {
        const auto form = StartMultiplayerForm::parse(body);
        const std::string source = require_trusted_source(client_address);
        const auto stored = form.stored();
        std::shared_ptr<const AuthorizedMultiplayerLaunch> authorized;
        std::optional<MultiplayerPrincipal> principal;
        if (adapter_) {
            authorized = adapter_launch(
                [&] { return outside([&] { return adapter_->authorize_start(form.oauth_access_token, source, stored); }); },
                source, "start authority is unavailable", "start authority returned an invalid launch");
            principal = authorized->authorization()->principal();
        } else {
            principal = authenticate(form.oauth_access_token, source);
            bool allowed = false;
            try {
                allowed = outside([&] { return authorize_start_(*principal, stored); });
            } catch (const MultiplayerAuthenticationError&) {
                throw;
            } catch (const std::exception&) {
                unavailable("start authority is unavailable");
            }
            if (!allowed) unavailable("start is not authorized");
        }
        // Looked up after the authorization, so a caller with a bad token gets the token's error
        // whatever reserve it names.
        const auto reserve = reserves_.find(form.reserve);
        if (reserve == reserves_.end()) unavailable("reserve is unavailable");
        const AuthorizationHandle authorization = authorized ? authorized->authorization() : nullptr;
        if (authorization) revalidate_authorization(authorization);

        std::shared_ptr<Session> session;
        std::shared_ptr<Lobby> lobby;
        std::int64_t network_id = 0;
        std::string access_token, session_id, refresh_token;
        {
            Locked lock(*this);
            // One reading serves for the whole launch: who counts as quiet, the authority deadline
            // and the pending time are all measured from it.
            const double now = expire_locked();
            // The host this start replaces goes only once nothing of the
            // start can fail any more; until then it counts as it is.
            const std::shared_ptr<Session> replaced = room_locked(principal->subject_fingerprint(), now);
            // The sessions of the replaced host's lobby count as leaving with it. They take up no
            // place in the shares, and none of them can be picked as a second session to go.
            const std::shared_ptr<Session> gives_way = session_room_locked(
                principal->subject_fingerprint(), now,
                [&](const Session& s) { return replaced && s.lobby_id == replaced->lobby_id; });
            std::optional<double> deadline;
            if (authorization) deadline = authority_deadline(*authorization, now);
            const auto start_ts = static_cast<std::int64_t>(std::floor(wall_now()));
            // Drawn before the lobby is built, because the password digest stored there is keyed
            // by the new session id.
            std::tie(session_id, access_token) = new_launch_locked(refresh_token);
            network_id = allocate_network_id_locked();
            const AuthenticatedLobbyActor actor(principal->subject_fingerprint(),
                                                multiplayer_session_fingerprint(session_id));
            lobby = std::make_shared<Lobby>(Lobby{
                .network_id = network_id,
                .lobby_id = std::to_string(network_id),
                .start_ts = start_ts,
                .form = stored,
                .host_actor = actor,
                .host_principal = *principal,
                .host_authorization = authorization,
                .reserve = reserve->second,
                .password_digest = password_digest(session_id, form.password),
                .password_protected = !form.password.empty(),
            });
            // A launch that never connects lapses after the pending time, or earlier if the
            // account's authority ends first. Without a deadline, infinity leaves the pending time
            // as the smaller value.
            const double expires = std::min(now + PENDING_LAUNCH_TTL_SECONDS, deadline.value_or(INFINITY));
            session = std::make_shared<Session>(Session{
                .actor = actor,
                .principal = *principal,
                .lobby_id = lobby->lobby_id,
                .is_host = true,
                .expires_at = expires,
                .session_id = session_id,
                .access_token = access_token,
                .refresh_token = refresh_token,
                .authorization = authorization,
                .selection = authorized ? authorized->selection() : nullptr,
                .authority_deadline = deadline,
                .launched = ++launches_,
            });
            // store_session_locked tests this again, but by then the sessions that give way are
            // gone. Testing here means a collision fails the start with nothing removed.
            if (session_collides_locked(*session)) unavailable("session identity collided");
            // Either entry may be null, and removing the first may already have removed the
            // second, so each is looked up again before it goes.
            for (const auto& going : {replaced, gives_way}) {
                if (going && session_locked(going->session_id) == going) remove_session_locked(going->session_id);
            }
            // Session and lobby go in under the same hold of the lock, so no other thread can find
            // one without the other.
            store_session_locked(session);
            lobbies_.emplace(network_id, lobby);
        }
        if (authorization) {
            // The session is visible to other threads from the moment it was stored, and the
            // account may have changed meanwhile. Any failure here withdraws the launch, an outage
            // included.
            try {
                revalidate_authorization(authorization);
            } catch (...) {
                cancel_session_if_same(session_id, session);
                throw;
            }
            Locked lock(*this);
            expire_locked();
            // The lock was free during the second question, so another start, a cancellation or
            // expiry may have taken the session or the lobby. Credentials for a launch that no
            // longer exists must not be returned.
            if (session_locked(session_id) != session || lobby_by_network_locked(network_id) != lobby) {
                // Reached with the session still present when only the lobby has gone or changed;
                // the session goes too, so that none is left without its lobby.
                if (session_locked(session_id) == session) remove_session_locked(session_id);
                unauthenticated("multiplayer launch authority changed");
            }
        }
        std::optional<MultiplayerLaunch::AccountBinding> binding;
        // The last value sets a start apart from a join, which passes false.
        if (authorization) binding = MultiplayerLaunch::AccountBinding{authorization, authorized->selection(), network_id, true};
        return MultiplayerLaunch(access_token, "ok", session_id, refresh_token, std::move(binding));
    });
}

// Loading and silent as GiveWay's Standing says; the lease and the grace
// here are the same deadlines hold_authority_locked gives the session's
// authority (what keeps its alias in use).
Standing MultiplayerHttpControlPlane::standing(const Session& session, double now) {
    if (!session.connected) return Standing::loading;
    // A connect under way is its game back (the attempt holds its authority
    // too); it is silent again only once the attempt lapses unanswered.
    if (session.connect_attempt && session.connect_attempt_expires_at > now) return Standing::live;
    if (session.registered && session.heard_at) {
        return now - *session.heard_at > PRESENCE_LEASE_TTL_SECONDS ? Standing::silent : Standing::live;
    }
    // Reached by a connected session that is not registered or has not been heard yet. The two
    // limits differ at the edge: a heartbeat deadline of 80 makes it silent at 80 exactly, while
    // the presence lease above must be exceeded. With no heartbeat deadline it counts as live.
    return session.heartbeat_expires_at && *session.heartbeat_expires_at <= now ? Standing::silent : Standing::live;
}

// A lobby without a version is not hosted, even if its host's session is live. Join relies on this
// when it dereferences the version after a true result.
bool MultiplayerHttpControlPlane::hosted_locked(const Lobby& lobby, double now) const {
    if (!lobby.version) return false;
    const auto host = host_locked(lobby);
    return host && standing(*host, now) == Standing::live;
}

// One account hosts at most its share of the lobbies, pending and live, so it
// never fills the plane for everyone: at its share a new start replaces the
// account's own host gone quiet or still loading, and with every lobby of the
// account live it is refused. Below its share, at the plane's capacity, the
// start replaces a quiet host of any account: the lobby capacity is held only
// by live games. Gone quiet: a registered host silent past the presence lease
// (its game has stopped, and the facilitator's lease of it has lapsed: nobody
// can join it); after those, a host that never connected, but only of an
// account with another host loading too: a hunter's one game still loading
// is never what others' restarts push out. A host heard within the lease, or
// connected and within its heartbeat grace, is never replaced.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::room_locked(
    const std::string& subject_fingerprint, double now) const {
    const auto [hosted, own] = quiet_locked(
        [&](const Session& s) {
            return s.is_host && crypto::constant_time_equal(s.principal.subject_fingerprint(), subject_fingerprint);
        },
        &subject_fingerprint, now);
    // The new lobby would be one more, so reaching the share is enough. With a share of 2, an
    // account with one live and one silent host gives up the silent one; with both live, own is
    // null and the start is refused.
    if (hosted >= max_lobbies_per_account_) {
        if (!own) unavailable("account lobby share is reached");
        return own;
    }
    if (static_cast<std::int64_t>(lobbies_.size()) < max_lobbies_) return nullptr;
    // The asker is passed here too, so an account below its share can still give up its own
    // loading host when the plane is full and no other host may go.
    const auto any = quiet_locked([](const Session& s) { return s.is_host; }, &subject_fingerprint, now).second;
    if (!any) unavailable("lobby capacity is reached");
    return any;
}

// The same for sessions, hosting or joined, by the same rule.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::session_room_locked(
    const std::string& subject_fingerprint, double now, const Choice& leaving) const {
    // Sessions already on their way out are not counted, so the places they free are available.
    // With a share of 3 and three sessions held, one of them leaving, held is 2 and nothing more
    // has to go.
    const auto [held, own] = quiet_locked(
        [&](const Session& s) {
            return !leaving(s) && crypto::constant_time_equal(s.principal.subject_fingerprint(), subject_fingerprint);
        },
        &subject_fingerprint, now);
    if (held >= max_sessions_per_account_) {
        if (!own) unavailable("account session share is reached");
        // One session of the account goes for the one that comes, so the total does not grow and
        // the plane's capacity need not be looked at.
        return own;
    }
    const auto [all, any] = quiet_locked([&](const Session& s) { return !leaving(s); }, &subject_fingerprint, now);
    if (all < max_sessions_) return nullptr;
    if (!any) unavailable("session capacity is reached");
    return any;
}

// Counts the sessions that match and picks one that may give way, in a fixed order: a silent one,
// then a loading one from an account with enough of them, then the asker's own loading one. Live
// sessions are counted but never offered, so a null choice at a full count leaves the caller
// nothing but to refuse. With a null asker the last group stays empty.
std::pair<std::int64_t, std::shared_ptr<MultiplayerHttpControlPlane::Session>>
MultiplayerHttpControlPlane::quiet_locked(const Choice& counts, const std::string* asker, double now) const {
    std::int64_t held = 0;
    GiveWay<std::shared_ptr<Session>> silent, loading, asker_loading;
    for (const auto& [id, session] : sessions_) {
        // The filter limits the choice as well as the count. When a seat is sought in one lobby,
        // an account's loading sessions elsewhere do not add to its number here.
        if (!counts(*session)) continue;
        ++held;
        const auto& owner = session->principal.subject_fingerprint();
        switch (standing(*session, now)) {
            case Standing::silent: silent.offer(owner, session->launched, session); break;
            case Standing::loading:
                loading.offer(owner, session->launched, session);
                if (asker != nullptr && crypto::constant_time_equal(owner, *asker)) {
                    asker_loading.offer(owner, session->launched, session);
                }
                break;
            case Standing::live: break;
        }
    }
    auto first = silent.first();
    if (!first) first = loading.first(LOADING_GIVEN_UP_FROM);
    // The asker's own game loading is its own to give up (it crashed while
    // loading and was launched again), even when it is its only one.
    if (!first) first = asker_loading.first();
    return {held, first};
}

// A hunter's own game in the lobby that is silent (her machine crashed) or
// has not connected (she launched it again) never stands in her way: it
// gives way to her join. Only her own live game there refuses it.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::own_place_locked(
    const Lobby& lobby, const MultiplayerPrincipal& principal, double now) const {
    std::shared_ptr<Session> own;
    for (const auto& [id, other] : sessions_) {
        if (other->lobby_id != lobby.lobby_id) continue;
        // A match on either the subject or the user id makes it her session. A second match
        // refuses the join even when both are quiet, because only one can be handed back to give
        // way.
        if (crypto::constant_time_equal(other->principal.subject_fingerprint(), principal.subject_fingerprint()) ||
            other->principal.user_id() == principal.user_id()) {
            // The host is live in a lobby one can join; a second session of
            // the subject there is never admitted.
            if (own || standing(*other, now) == Standing::live) unavailable(JOIN_REFUSED);
            own = other;
        }
    }
    return own;
}

// Every session of the lobby holds a seat, the host's included; at
// `max_players` a silent joiner's seat gives way. A joiner still loading
// keeps its seat: it is its account's only game in the lobby.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::seat_locked(
    const Lobby& lobby, double now, const Choice& leaving) const {
    const auto [seated, seat] =
        quiet_locked([&](const Session& s) { return s.lobby_id == lobby.lobby_id && !leaving(s); }, nullptr, now);
    // Null means a seat is free. With max_players at 4 and four sessions seated, one of them the
    // joiner's own old one that is leaving, seated is 3 and nobody else has to go.
    if (seated < lobby.form.max_players) return nullptr;
    if (!seat) unavailable(JOIN_REFUSED);
    return seat;
}

// Goes from the lobby's actor to the session id and from there to the session. Null means the
// host's session is no longer stored.
std::shared_ptr<MultiplayerHttpControlPlane::Session> MultiplayerHttpControlPlane::host_locked(const Lobby& lobby) const {
    const auto id = session_by_fingerprint_.find(lobby.host_actor.session_fingerprint());
    return id == session_by_fingerprint_.end() ? nullptr : session_locked(id->second);
}

// Tells the account's lease how long this session still needs it. Without an adapter there is no
// authorization, and so nothing to hold.
void MultiplayerHttpControlPlane::hold_authority_locked(const Session& session) const {
    if (!session.authorization || !session.authorization->authority_lease()) return;
    // The three cases follow a session's progress, and the later replaces the earlier: the
    // launch's expiry while it loads, the heartbeat deadline once connected, the last sign of life
    // plus the lease once registered.
    double until = session.expires_at;
    if (session.registered && session.heard_at) {
        until = *session.heard_at + PRESENCE_LEASE_TTL_SECONDS;
    } else if (session.connected && session.heartbeat_expires_at) {
        until = *session.heartbeat_expires_at;
    }
    if (session.connect_attempt) until = std::max(until, session.connect_attempt_expires_at);
    // A connect under way can only lengthen the hold and the account's own deadline can only
    // shorten it. The cut comes last so that nothing reaches past it: 100 with an attempt until
    // 130 and a deadline of 120 gives 120.
    if (session.authority_deadline) until = std::min(until, *session.authority_deadline);
    session.authorization->authority_lease()->hold_until(until);
}

// Reads the lobby under a first hold of the lock, asks the authorities with the lock free, then
// takes it again, repeats the checks and stores the session. With an adapter both the host's and
// the joiner's accounts are asked before and after the store.
MultiplayerLaunch MultiplayerHttpControlPlane::join(std::string_view body, std::string_view client_address) {
    return boundary([&]() -> MultiplayerLaunch {
        const auto form = JoinMultiplayerForm::parse(body);
        const std::string source = require_trusted_source(client_address);
        const auto stored = form.stored();
        std::optional<MultiplayerPrincipal> principal;
        if (!adapter_) principal = authenticate(form.oauth_access_token, source);

        std::shared_ptr<Lobby> lobby;
        std::optional<LobbyVersion> version;
        AuthorizationHandle host_authorization;
        std::optional<MultiplayerPrincipal> host_principal;
        StartMultiplayerForm host_form;
        {
            Locked lock(*this);
            const double now = expire_locked();
            lobby = lobby_by_network_locked(form.network_id);
            if (!lobby || !hosted_locked(*lobby, now)) unavailable(JOIN_REFUSED);
            // With an adapter the principal is not known until authorize_join has answered, so the
            // password and score wait for the second hold of the lock.
            if (!adapter_ && !join_candidate_acceptable(*lobby, *principal, form.password)) unavailable(JOIN_REFUSED);
            // These are copies, because the authorizers run after the lock is released, when
            // another thread may change the lobby. The pointer itself is kept to recognize the
            // same lobby later.
            version = lobby->version;
            host_authorization = lobby->host_authorization;
            host_principal = lobby->host_principal;
            host_form = lobby->form;
            if (adapter_ && !host_authorization) unavailable("host account authority is unavailable");
            // The private join callback is optional. Refusing here means the call further down
            // never runs on an empty function.
            if (!host_form.public_game && !authorize_private_join_) unavailable("private join authority is unavailable");
        }
        std::shared_ptr<const AuthorizedMultiplayerLaunch> authorized;
        if (adapter_) {
            authorized = adapter_launch(
                [&] {
                    return outside([&] {
                        return adapter_->authorize_join(form.oauth_access_token, source, stored, host_authorization,
                                                        host_form, *version);
                    });
                },
                source, "join authority is unavailable", "join authority returned an invalid launch");
            principal = authorized->authorization()->principal();
        } else {
            bool allowed = false;
            try {
                allowed = outside([&] { return authorize_join_(*principal, *host_principal, stored, host_form); });
            } catch (const std::exception&) {
                unavailable("join authority is unavailable");
            }
            if (!allowed) unavailable(JOIN_REFUSED);
        }
        // Applies with and without an adapter: approval of the join itself does not stand in for
        // this second consent when the lobby is not public.
        if (!host_form.public_game) {
            bool allowed = false;
            try {
                allowed = outside([&] { return authorize_private_join_(*principal, *host_principal, stored); });
            } catch (const std::exception&) {
                unavailable("private join authority is unavailable");
            }
            if (!allowed) unavailable(JOIN_REFUSED);
        }
        const AuthorizationHandle authorization = authorized ? authorized->authorization() : nullptr;
        // A host whose account is no longer valid has its authority cancelled, beyond the refusal
        // of this join. An outage passes through without touching the host.
        const auto revalidate_host = [&] {
            try {
                revalidate_authorization(host_authorization);
            } catch (const MultiplayerAuthenticationError&) {
                cancel_authority(host_authorization->account_id(), host_authorization->account_session_fingerprint());
                throw;
            }
        };
        if (authorization) {
            revalidate_host();
            revalidate_authorization(authorization);
        }

        std::shared_ptr<Session> session;
        std::string session_id, access_token, refresh_token;
        {
            Locked lock(*this);
            const double now = expire_locked();
            // The pointer is compared because the network id could by now belong to a new lobby.
            // The version counts only with an adapter, whose approval was given for the version
            // read earlier.
            if (lobby_by_network_locked(form.network_id) != lobby || !hosted_locked(*lobby, now) ||
                (adapter_ && !(*lobby->version == *version))) {
                unavailable(JOIN_REFUSED);
            }
            // With an adapter this is the first test of password and score; without one it is a
            // repeat, since the host's session may have gone in the meantime.
            if (!join_candidate_acceptable(*lobby, *principal, form.password)) unavailable(JOIN_REFUSED);
            std::optional<double> deadline;
            if (authorization) deadline = authority_deadline(*authorization, now);
            // What leaves with this join, once nothing of it can fail any
            // more: her own session in the lobby gone quiet, a silent seat.
            std::vector<std::shared_ptr<Session>> going;
            if (auto own = own_place_locked(*lobby, *principal, now)) going.push_back(std::move(own));
            // Holds the list by reference, so it sees every later addition. The order of the
            // searches depends on it: the seat search knows her own old session is leaving, and
            // the session search knows of both, so no session is picked twice or counted in a
            // place it is about to free.
            const Choice leaving = [&](const Session& s) {
                return std::any_of(going.begin(), going.end(), [&](const auto& g) { return g.get() == &s; });
            };
            if (auto seat = seat_locked(*lobby, now, leaving)) going.push_back(std::move(seat));
            if (auto gives_way = session_room_locked(principal->subject_fingerprint(), now, leaving)) {
                going.push_back(std::move(gives_way));
            }
            std::tie(session_id, access_token) = new_launch_locked(refresh_token);
            session = std::make_shared<Session>(Session{
                .actor = AuthenticatedLobbyActor(principal->subject_fingerprint(),
                                                 multiplayer_session_fingerprint(session_id)),
                .principal = *principal,
                .lobby_id = lobby->lobby_id,
                .is_host = false,
                .expires_at = std::min(now + PENDING_LAUNCH_TTL_SECONDS, deadline.value_or(INFINITY)),
                .session_id = session_id,
                .access_token = access_token,
                .refresh_token = refresh_token,
                .authorization = authorization,
                .selection = authorized ? authorized->selection() : nullptr,
                .authority_deadline = deadline,
                .launched = ++launches_,
            });
            if (session_collides_locked(*session)) unavailable("session identity collided");
            for (const auto& leaves : going) {
                if (session_locked(leaves->session_id) == leaves) remove_session_locked(leaves->session_id);
            }
            // The new session carries this lobby's id, so the lobby is looked up once more after
            // the removals and nothing is stored if it has left the table.
            if (lobby_by_network_locked(form.network_id) != lobby) unavailable(JOIN_REFUSED);
            store_session_locked(session);
            // The lobby has its own set of pending ids, which store_session_locked does not fill,
            // so it is updated under the same hold.
            lobby->pending_sessions.insert(session_id);
        }
        if (authorization) {
            try {
                try {
                    // The host is asked first. If its account has ended, the joiner's session is
                    // withdrawn before the host's authority is cancelled; the outer handler then
                    // tries to cancel that session again and finds nothing to remove.
                    revalidate_authorization(host_authorization);
                } catch (const MultiplayerAuthenticationError&) {
                    cancel_session_if_same(session_id, session);
                    cancel_authority(host_authorization->account_id(),
                                     host_authorization->account_session_fingerprint());
                    throw;
                }
                revalidate_authorization(authorization);
            } catch (...) {
                cancel_session_if_same(session_id, session);
                throw;
            }
        }
        {
            Locked lock(*this);
            // Unlike the matching check in start, this one also runs without an adapter. A session
            // whose lobby has gone is removed as well, and the caller gets no credentials.
            if (session_locked(session_id) != session || lobby_by_network_locked(form.network_id) != lobby) {
                if (session_locked(session_id) == session) remove_session_locked(session_id);
                unauthenticated("multiplayer launch authority changed");
            }
        }
        std::optional<MultiplayerLaunch::AccountBinding> binding;
        if (authorization) {
            binding = MultiplayerLaunch::AccountBinding{authorization, authorized->selection(), form.network_id, false};
        }
        return MultiplayerLaunch(access_token, "ok", session_id, refresh_token, std::move(binding));
    });
}

// Text that is not 40 lowercase hex digits is answered without taking the lock. Expiry runs before
// the lookup, so the answer reflects the current moment.
bool MultiplayerHttpControlPlane::owns_session(std::string_view session_id) {
    return boundary([&] {
        if (!is_lower_hex(session_id, 40)) return false;
        Locked lock(*this);
        expire_locked();
        return session_locked(session_id) != nullptr;
    });
}

// Null stands for every reason to say no: no adapter, a number out of range, an unknown lobby or
// one started with another reserve. The comparison uses the reserve id from the start form, not
// the payload kept in the lobby. It runs expiry itself, so callers need only the lock.
AuthorizationHandle MultiplayerHttpControlPlane::host_authorization_locked(std::int64_t network_id,
                                                                           std::int64_t reserve) {
    if (!adapter_ || network_id < MIN_NETWORK_ID || network_id > MAX_NETWORK_ID || reserve < 1 ||
        reserve > MAX_INT32_ID) {
        return nullptr;
    }
    expire_locked();
    const auto lobby = lobby_by_network_locked(network_id);
    if (!lobby || lobby->form.reserve != reserve) return nullptr;
    return lobby->host_authorization;
}

AuthorizationHandle MultiplayerHttpControlPlane::map_lobby_host_authorization(std::int64_t network_id,
                                                                              std::int64_t reserve) {
    return boundary([&] {
        Locked lock(*this);
        return host_authorization_locked(network_id, reserve);
    });
}

// Says only that such a lobby is stored. The host may still be loading, and its account is not
// asked, which is what map_lobby_is_active adds.
bool MultiplayerHttpControlPlane::map_lobby_matches(std::int64_t network_id, std::int64_t reserve) {
    return map_lobby_host_authorization(network_id, reserve) != nullptr;
}

// Finds the host's authorization, asks the adapter about it with the lock free, then looks again.
// An ended account cancels the host's authority and gives false; an outage is thrown, so it cannot
// be mistaken for an inactive lobby.
bool MultiplayerHttpControlPlane::map_lobby_is_active(std::int64_t network_id, std::int64_t reserve,
                                                      const AuthorizationHandle& host_authorization) {
    return boundary([&] {
        AuthorizationHandle found;
        {
            Locked lock(*this);
            found = host_authorization_locked(network_id, reserve);
        }
        // A null host_authorization accepts whichever host is found; otherwise it must be the very
        // same object.
        if (!found || (host_authorization && host_authorization != found)) return false;
        try {
            revalidate_authorization(found);
        } catch (const MultiplayerAuthenticationError&) {
            cancel_authority(found->account_id(), found->account_session_fingerprint());
            return false;
        }
        Locked lock(*this);
        // The same object must still be there, so a lobby that ended or was replaced during the
        // question gives false.
        return host_authorization_locked(network_id, reserve) == found;
    });
}

json::Value MultiplayerHttpControlPlane::safe_summary() {
    return boundary([&] {
        Locked lock(*this);
        expire_locked();
        std::int64_t ready = 0;
        // Ready means that the lobby has a version. Its host may be silent, so this count can be
        // higher than the number of rows in network_list.
        for (const auto& [id, lobby] : lobbies_) ready += lobby->version ? 1 : 0;
        json::Object out;
        out.insert_or_assign("lobby_count", static_cast<std::int64_t>(lobbies_.size()));
        out.insert_or_assign("session_count", static_cast<std::int64_t>(sessions_.size()));
        out.insert_or_assign("ready_lobby_count", ready);
        out.insert_or_assign("max_lobbies", max_lobbies_);
        out.insert_or_assign("max_sessions", max_sessions_);
        return json::Value(std::move(out));
    });
}

// Hands out the registry without taking the mutex, so the caller has to keep other threads away
// while using it.
InMemoryLobbyRegistry& MultiplayerHttpControlPlane::registry_for_tests() { return *registry_; }

}  // namespace brackmoor::server::multiplayer
