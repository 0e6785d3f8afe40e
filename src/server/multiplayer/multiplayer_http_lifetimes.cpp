// How the plane's sessions and lobbies end: the expiry sweep every operation
// runs first, session removal (a host takes its lobby with it), the
// fail-closed reset, the cancellations and revalidation the application
// calls, and the queue of NAT admission revocations flushed outside the lock.
#include <algorithm>
#include <vector>

#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_http_plane_calls.hpp"

namespace brackmoor::server::multiplayer {
namespace {

// Tests shape only: the fingerprint is checked for its length of 32, not its content. Whether the
// pair belongs to a session is for the callers to compare.
bool valid_account_arguments(std::string_view account_id, std::string_view account_session_fingerprint) {
    return crypto::is_hex(account_id, 32, crypto::HexCase::lower) && account_session_fingerprint.size() == 32;
}

}  // namespace

// Returns the clock reading the sweep used, so a caller can judge its own deadlines against the
// same instant. Doomed sessions are collected first and removed afterwards, because removal erases
// from sessions_ and would break the loop over it.
double MultiplayerHttpControlPlane::expire_locked() {
    const double now = monotonic_now();
    std::vector<std::shared_ptr<Session>> hosts, joiners;
    for (const auto& [id, session] : sessions_) {
        // A connected session whose new connect attempt runs out loses just that attempt and its
        // pending receipt. It keeps its connection and its admission_receipt.
        if (session->connected && session->connect_attempt && session->connect_attempt_expires_at <= now) {
            session->connect_attempt.reset();
            session->connect_attempt_expires_at = 0;
            session->pending_admission_receipt.reset();
        }
        // Can be true only for a session that is not connected, since the block above has already
        // cleared a lapsed attempt on a connected one.
        const bool attempt_lapsed = session->connect_attempt && session->connect_attempt_expires_at <= now;
        // A connected host that never registers presence lapses at its
        // heartbeat grace instead of keeping its unlisted room for hours.
        const bool silent_host = session->is_host && session->connected && !session->registered &&
                                 session->heartbeat_expires_at && *session->heartbeat_expires_at <= now;
        // A live connect attempt postpones ordinary expiry but not the authority deadline. With
        // now at 100, expires_at at 90 and an attempt running to 105, the session stays until a
        // sweep at 105 or later; an authority_deadline of 100 removes it at once.
        const bool remove = (!session->connected && attempt_lapsed) ||
                            ((session->expires_at <= now || silent_host) && (!session->connect_attempt || attempt_lapsed)) ||
                            (session->authority_deadline && *session->authority_deadline <= now);
        if (remove) (session->is_host ? hosts : joiners).push_back(session);
    }
    // Hosts go first, since removing a host drops every session in its lobby and spares its
    // joiners a separate leave call to the registry.
    for (const auto* group : {&hosts, &joiners}) {
        for (const auto& session : *group) {
            // An earlier removal in this loop may have taken this session along with its host, or
            // emptied all the maps through the fail-closed reset. Comparing pointers skips those
            // entries.
            if (session_locked(session->session_id) == session) remove_session_locked(session->session_id);
        }
    }
    return now;
}

// Can remove far more than the named session: a host takes its whole lobby, and a registry error
// clears everything. Callers must not hold iterators into sessions_ or lobbies_ across this call.
void MultiplayerHttpControlPlane::remove_session_locked(const std::string& session_id) {
    const auto session = session_locked(session_id);
    if (!session) return;
    const auto lobby = lobby_locked(session->lobby_id);
    if (!lobby) {
        drop_indexes_locked(session_id);
        return;
    }
    const auto& fingerprint = session->actor.session_fingerprint();
    if (session->is_host) {
        // The registry is told before the local maps change, so when it refuses, the reset starts
        // from whole indexes and can still queue a revocation for each admitted session.
        if (session->registered && lobby->version) {
            try {
                registry_->close_by_host(lobby->lobby_id, lobby->host_actor, *lobby->version);
            } catch (const MultiplayerControlError&) {
                fail_closed_reset_locked();
                return;
            }
        }
        // The ids are copied out because drop_indexes_locked erases from sessions_. The host's own
        // id is among them, as it shares the lobby_id.
        std::vector<std::string> members;
        for (const auto& [id, other] : sessions_) {
            if (other->lobby_id == lobby->lobby_id) members.push_back(id);
        }
        for (const auto& id : members) drop_indexes_locked(id);
        lobbies_.erase(lobby->network_id);
        return;
    }
    if (session->registered && lobby->version) {
        try {
            // The registry hands back a new version on leave. It must be stored, because the next
            // close or leave for this lobby passes it on.
            lobby->version = registry_->leave(lobby->lobby_id, session->actor, *lobby->version).version();
        } catch (const MultiplayerControlError&) {
            fail_closed_reset_locked();
            return;
        }
    }
    lobby->pending_sessions.erase(session_id);
    lobby->presence_by_session.erase(fingerprint);
    drop_indexes_locked(session_id);
}

// Clears the plane-wide indexes only. The lobby's pending_sessions and presence_by_session are
// left to the caller, which either erases the entries or discards the lobby.
void MultiplayerHttpControlPlane::drop_indexes_locked(const std::string& session_id) {
    const auto session = session_locked(session_id);
    if (!session) return;
    // Must run before the resets below, since the receipts are what show that there is an
    // admission to revoke.
    if (session->admission_receipt || session->pending_admission_receipt) {
        queue_revocation_locked(session->actor.session_fingerprint());
    }
    session->admission_receipt.reset();
    session->pending_admission_receipt.reset();
    session->admission_target_guid.reset();
    session_by_fingerprint_.erase(session->actor.session_fingerprint());
    active_credentials_.erase(session->session_id);
    active_credentials_.erase(session->access_token);
    active_credentials_.erase(session->refresh_token);
    // The local shared pointer keeps the session alive past this erase, so a caller may pass a
    // reference to the session's own session_id.
    sessions_.erase(session_id);
}

// Replaces the registry and empties the maps together so they cannot disagree.
// pending_revocations_ is deliberately not cleared: it carries the admissions still to be
// withdrawn.
void MultiplayerHttpControlPlane::fail_closed_reset_locked() {
    for (const auto& [id, session] : sessions_) {
        if (session->admission_receipt || session->pending_admission_receipt) {
            queue_revocation_locked(session->actor.session_fingerprint());
        }
        session->admission_receipt.reset();
        session->pending_admission_receipt.reset();
    }
    registry_ = std::make_unique<InMemoryLobbyRegistry>(max_lobbies_, max_sessions_);
    lobbies_.clear();
    sessions_.clear();
    session_by_fingerprint_.clear();
    active_credentials_.clear();
}

// Holds each fingerprint once and at most max_sessions_ of them, giving up the oldest when full.
// With a limit of 2, adding C to A, B leaves B, C; adding B again changes nothing.
void MultiplayerHttpControlPlane::queue_revocation_locked(std::string_view session_fingerprint) {
    if (!admission_) return;
    if (std::find(pending_revocations_.begin(), pending_revocations_.end(), session_fingerprint) !=
        pending_revocations_.end()) {
        return;
    }
    if (static_cast<std::int64_t>(pending_revocations_.size()) >= max_sessions_) pending_revocations_.pop_front();
    pending_revocations_.emplace_back(session_fingerprint);
}

void MultiplayerHttpControlPlane::flush_admission_revocations() {
    if (!admission_) return;
    std::deque<std::string> items;
    {
        Locked lock(*this);
        // Taking the whole queue in one swap lets the revoke calls run without the lock, while
        // other operations go on queueing into the emptied member.
        items.swap(pending_revocations_);
    }
    while (!items.empty()) {
        bool revoked = false;
        try {
            // True also for a lease the facilitator no longer knows: gone is what was wanted.
            revoked = outside([&] { return admission_->revoke(std::string_view(items.front())); });
        } catch (const std::exception&) {
            revoked = false;
        }
        // The first failure ends the pass. That item and those behind it stay in items and are put
        // back below.
        if (!revoked) break;
        items.pop_front();
    }
    if (items.empty()) return;
    Locked lock(*this);
    // Failed items go back first, in their order, ahead of anything queued meanwhile.
    std::deque<std::string> later;
    later.swap(pending_revocations_);
    // With B, C left over and D, B queued meanwhile, the result is B, C, D, given room for three.
    // If the limit is reached, the returned items are the oldest and are dropped first.
    for (const auto& item : items) queue_revocation_locked(item);
    for (const auto& item : later) queue_revocation_locked(item);
}

// Items that a running flush has swapped out are not counted until it puts them back.
std::size_t MultiplayerHttpControlPlane::pending_admission_revocations() {
    Locked lock(*this);
    return pending_revocations_.size();
}

// An unknown id does nothing. No account is compared here, so the caller must already have settled
// that the launch may be cancelled.
void MultiplayerHttpControlPlane::cancel_launch(std::string_view session_id) {
    boundary([&] {
        Locked lock(*this);
        remove_session_locked(std::string(session_id));
    });
}

// Malformed arguments, an unknown or expired session and a different account all give the same
// false.
bool MultiplayerHttpControlPlane::cancel_account_launch(std::string_view session_id, std::string_view account_id,
                                                        std::string_view account_session_fingerprint) {
    return boundary([&] {
        if (!crypto::is_hex(session_id, 40, crypto::HexCase::lower) ||
            !valid_account_arguments(account_id, account_session_fingerprint)) {
            return false;
        }
        Locked lock(*this);
        expire_locked();
        const auto session = session_locked(session_id);
        if (!session || !session->authorization) return false;
        const auto& a = *session->authorization;
        // The single & makes both comparisons run every time, so timing does not show which of the
        // two values differed.
        if (!(crypto::constant_time_equal(a.account_id(), account_id) &
              crypto::constant_time_equal(a.account_session_fingerprint(), account_session_fingerprint))) {
            return false;
        }
        remove_session_locked(session->session_id);
        return true;
    });
}

std::int64_t MultiplayerHttpControlPlane::cancel_authority(std::string_view account_id,
                                                           std::string_view account_session_fingerprint) {
    return boundary([&]() -> std::int64_t {
        if (!valid_account_arguments(account_id, account_session_fingerprint)) return 0;
        Locked lock(*this);
        std::vector<std::shared_ptr<Session>> matched;
        for (const auto& [id, session] : sessions_) {
            if (!session->authorization) continue;
            const auto& a = *session->authorization;
            if (crypto::constant_time_equal(a.account_id(), account_id) &
                crypto::constant_time_equal(a.account_session_fingerprint(), account_session_fingerprint)) {
                matched.push_back(session);
            }
        }
        // Hosts first again: for a matched joiner and host of one lobby, removing the host takes
        // both, the joiner's own call finds nothing, and the result is still 2.
        std::stable_partition(matched.begin(), matched.end(), [](const auto& s) { return s->is_host; });
        for (const auto& session : matched) remove_session_locked(session->session_id);
        return static_cast<std::int64_t>(matched.size());
    });
}

// Works in three steps: check and copy the state under the lock, revalidate with the lock
// released, then check again, because the session may have changed or gone in between.
bool MultiplayerHttpControlPlane::revalidate_account_session(std::string_view session_id, std::string_view account_id,
                                                             std::string_view account_session_fingerprint,
                                                             std::int64_t network_id, bool is_host,
                                                             bool require_connected) {
    return boundary([&] {
        if (!adapter_ || !crypto::is_hex(session_id, 40, crypto::HexCase::lower) ||
            !valid_account_arguments(account_id, account_session_fingerprint) || network_id < MIN_NETWORK_ID ||
            network_id > MAX_NETWORK_ID) {
            return false;
        }
        std::shared_ptr<Session> session;
        std::shared_ptr<Lobby> lobby;
        AuthorizationHandle authorization;
        const auto matches = [&](const std::shared_ptr<Session>& s, const std::shared_ptr<Lobby>& l) {
            return s && l && s->authorization &&
                   (crypto::constant_time_equal(s->authorization->account_id(), account_id) &
                    crypto::constant_time_equal(s->authorization->account_session_fingerprint(),
                                                account_session_fingerprint)) &&
                   l->network_id == network_id && s->is_host == is_host && (!require_connected || s->connected);
        };
        {
            Locked lock(*this);
            expire_locked();
            session = session_locked(session_id);
            lobby = session ? lobby_locked(session->lobby_id) : nullptr;
            if (!matches(session, lobby)) return false;
            authorization = session->authorization;
        }
        try {
            // Only an authentication error cancels the session here. Any other exception skips the
            // cancellation and passes up to boundary.
            revalidate_authorization(authorization);
        } catch (const MultiplayerAuthenticationError&) {
            cancel_session_if_same(std::string(session_id), session);
            return false;
        }
        Locked lock(*this);
        expire_locked();
        const auto now_session = session_locked(session_id);
        const auto now_lobby = now_session ? lobby_locked(now_session->lobby_id) : nullptr;
        // Pointer equality catches a session or lobby replaced under the same id, and an
        // authorization swapped during the call. matches runs again because fields such as
        // connected can change within the same object.
        return now_session == session && now_lobby == lobby && now_session->authorization == authorization &&
               matches(now_session, now_lobby);
    });
}

}  // namespace brackmoor::server::multiplayer
