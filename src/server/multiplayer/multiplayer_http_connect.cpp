// Connect projection and presence heartbeats: the connect document's network
// object, the NAT admission lease armed before the client may reach the
// facilitator, and presence event 29 attested and registered in the lobby.
#include <cmath>
#include <limits>

#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "common/json/reader.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_http_plane_calls.hpp"

namespace brackmoor::server::multiplayer {
namespace {

// Builds the connect document for a session and turns its later heartbeats into lobby membership.
// A connect is two-step: begin_connect reserves an attempt, arms NAT admission and returns a
// lease, then commit_connect promotes that lease or abort_connect gives it up; connect_network
// runs the whole sequence. observe_heartbeat accepts only a connected session, and the first
// attested event 29 is what creates the lobby in the registry or joins it. Calls to the account,
// NAT and attestation authorities run between locked sections, so each method takes snapshots and
// compares them again after relocking. Sessions, lobbies and attempt tokens are compared by
// pointer, which tells a replaced object from the original even under the same id.
constexpr const char* SESSION_INVALID = "multiplayer session is invalid";
constexpr const char* IN_PROGRESS = "multiplayer connect is already in progress";
constexpr const char* STATE_CHANGED = "multiplayer connect state changed";
constexpr std::size_t MAX_HEARTBEAT_BYTES = 1'048'576;
constexpr std::int64_t MAX_COORDINATE = 2'147'483'647;
// One below the 64-bit maximum, so the all-ones value is refused as a GUID although it fits the
// type.
constexpr std::uint64_t MAX_GUID = std::numeric_limits<std::uint64_t>::max() - 1;

// Throwing through a [[noreturn]] helper lets the checks below stand as single statements; inside
// boundary() these are the failures that leave as exceptions rather than as a false result.
[[noreturn]] void unavailable(const char* message) { throw MultiplayerContractUnavailable(message); }
[[noreturn]] void session_invalid() { throw MultiplayerAuthenticationError(SESSION_INVALID); }

struct Position {
    std::int64_t x = 0, y = 0, z = 0;
};
// An event 29 whose fields have passed the shape and range checks but which nobody has attested
// yet. The port stays a wide integer because EndpointClaim takes it that way.
struct Claim {
    std::uint64_t guid = 0;
    std::int64_t port = 0;
    std::string color;
    Position position;
};

// Reads a GUID from a JSON string of 1 to 20 decimal digits; a JSON number is refused. Leading
// zeros are accepted, so "007" and "7" give the same GUID, and zero is refused.
std::optional<std::uint64_t> guid_of(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->as_string();
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551616 the first 19 digits give
        // 1844674407370955161, while the bound for a last digit of 6 is 1844674407370955160, so it
        // is refused here. With a last digit of 5 the bound is ...161, the loop passes, and the
        // MAX_GUID check below refuses the value.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    if (out < 1 || out > MAX_GUID) return std::nullopt;
    return out;
}

// Writes `out` before checking the range, so a false result can leave an out-of-range number
// behind; callers must drop the whole position then. The range is symmetric, which means
// -2147483648 is refused.
bool coordinate(const json::Value* value, std::int64_t& out) {
    if (value == nullptr || !value->is_int64()) return false;
    out = value->as_int64();
    return out >= -MAX_COORDINATE && out <= MAX_COORDINATE;
}

// Equal size plus presence of each listed key means no extra key can exist, provided the list
// itself has no duplicates.
bool exact_keys(const json::Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// The element must already be known to be a JSON object. observe_heartbeat checks that for the
// whole events array before anything calls this.
bool is_event_29(const json::Value& element) {
    const auto* event = element.as_object().find("event");
    return event != nullptr && event->is_int64() && event->as_int64() == 29;
}

// The single player position entry for that GUID, carrying the principal's
// exact identity and the expected colour.
std::optional<Position> entry_position(const json::Object& document, std::uint64_t guid, std::string_view color,
                                       const MultiplayerPrincipal& principal) {
    const auto* positions = document.find("player_positions");
    if (positions == nullptr || !positions->is_array()) return std::nullopt;
    const json::Object* found = nullptr;
    for (const auto& entry : positions->as_array()) {
        // A malformed GUID reads as an empty optional, which differs from the wanted one, so such
        // an entry is skipped instead of failing the search.
        if (!entry.is_object() || guid_of(entry.as_object().find("guid")) != guid) continue;
        // Two entries for one GUID are ambiguous, so neither is used.
        if (found != nullptr) return std::nullopt;
        found = &entry.as_object();
    }
    // The key check has to come before the comparisons below: the lambdas dereference the result
    // of find without a null test and rely on all nine keys being there.
    if (found == nullptr ||
        !exact_keys(*found, {"x", "y", "z", "guid", "color", "avatar", "handle", "user_id", "hunterscore"})) {
        return std::nullopt;
    }
    const auto& e = *found;
    const auto text_is = [&](std::string_view key, std::string_view expected) {
        const auto* v = e.find(key);
        return v->is_string() && v->as_string() == expected;
    };
    const auto int_is = [&](std::string_view key, std::int64_t expected) {
        const auto* v = e.find(key);
        return v->is_int64() && v->as_int64() == expected;
    };
    Position p;
    if (!int_is("user_id", principal.user_id()) || !text_is("handle", principal.handle()) ||
        !text_is("avatar", principal.avatar()) || !int_is("hunterscore", principal.hunterscore()) ||
        !text_is("color", color) || !coordinate(e.find("x"), p.x) || !coordinate(e.find("y"), p.y) ||
        !coordinate(e.find("z"), p.z)) {
        return std::nullopt;
    }
    return p;
}

// Position taken from the top level of the heartbeat. It carries no identity fields, and callers
// use it only for a guest whose document has no player_positions.
std::optional<Position> envelope_position(const json::Object& document) {
    Position p;
    if (!coordinate(document.find("xpos"), p.x) || !coordinate(document.find("ypos"), p.y) ||
        !coordinate(document.find("zpos"), p.z)) {
        return std::nullopt;
    }
    return p;
}

// Returns a claim only when exactly one event 29 is present, with exactly four keys, and a
// position can be found for it. An empty result covers both "no event 29" and "a bad event 29";
// observe_heartbeat tells the two apart itself.
std::optional<Claim> presence_claim(const json::Object& document, const MultiplayerPrincipal& principal,
                                    bool is_host) {
    const auto* events = document.find("events");
    if (events == nullptr) return std::nullopt;
    const json::Value* element = nullptr;
    for (const auto& e : events->as_array()) {
        if (!is_event_29(e)) continue;
        // A second event 29 voids the claim rather than letting the first or the last one win.
        if (element != nullptr) return std::nullopt;
        element = &e;
    }
    if (element == nullptr) return std::nullopt;
    const auto& o = element->as_object();
    if (!exact_keys(o, {"event", "guid", "port", "color"})) return std::nullopt;
    const auto guid = guid_of(o.find("guid"));
    const auto* port = o.find("port");
    const auto* color = o.find("color");
    if (!guid || !port->is_int64() || port->as_int64() < 1 || port->as_int64() > 65535 || !color->is_string() ||
        !crypto::is_hex(color->as_string(), 6, crypto::HexCase::lower)) {
        return std::nullopt;
    }
    Claim claim{*guid, port->as_int64(), color->as_string(), {}};
    // When player_positions is present it decides alone, with no fallback to the envelope if the
    // entry does not match. A host without player_positions gets no position and therefore no
    // claim; a guest in that case uses xpos, ypos and zpos.
    std::optional<Position> position;
    if (document.contains("player_positions")) {
        position = entry_position(document, claim.guid, claim.color, principal);
    } else if (!is_host) {
        position = envelope_position(document);
    }
    if (!position) return std::nullopt;
    claim.position = *position;
    return claim;
}

}  // namespace

// Needs the plane's lock. It joins three records by session fingerprint: the registry member for
// the GUID, the stored presence for colour, coordinates and endpoint, and the session for the
// account identity. A member lacking a session or a presence makes the projection fail instead of
// yielding a partial row.
json::Value MultiplayerHttpControlPlane::client_row_locked(const Lobby& lobby, const LobbyMember& member,
                                                           bool with_endpoint) const {
    const auto id = session_by_fingerprint_.find(member.session_fingerprint());
    const auto presence = lobby.presence_by_session.find(member.session_fingerprint());
    if (id == session_by_fingerprint_.end() || presence == lobby.presence_by_session.end()) {
        unavailable("lobby projection is incomplete");
    }
    const auto& principal = sessions_.at(id->second)->principal;
    const auto& p = *presence->second;
    json::Object row;
    row.insert_or_assign("handle", principal.handle());
    // Sent as text, the same form guid_of accepts; a 64-bit GUID can exceed what a signed JSON
    // integer holds.
    row.insert_or_assign("guid", std::to_string(member.guid()));
    row.insert_or_assign("user_id", principal.user_id());
    row.insert_or_assign("color", p.color);
    if (with_endpoint) row.insert_or_assign("ip", p.endpoint.address());
    row.insert_or_assign("avatar", principal.avatar());
    row.insert_or_assign("y", p.y);
    row.insert_or_assign("x", p.x);
    row.insert_or_assign("z", p.z);
    if (with_endpoint) row.insert_or_assign("port", static_cast<std::int64_t>(p.endpoint.port()));
    row.insert_or_assign("hunterscore", principal.hunterscore());
    return row;
}

// Picks the lease length in whole seconds, the smallest of the cap and the two deadlines, each
// deadline shortened by one second so the lease ends before it. With a cap of 120 and the
// authority ending in 45.7 seconds, the limit is 44.7 and the result 44. Without an authority
// deadline, or with a cap outside 1 to 120, there is no lease.
std::optional<std::int64_t> MultiplayerHttpControlPlane::admission_ttl(double cap,
                                                                       const std::optional<double>& authority_deadline,
                                                                       std::optional<double> pending_deadline) const {
    if (!authority_deadline || cap < 1 || cap > 120) return std::nullopt;
    const double now = monotonic_now();
    double limit = std::min(cap, *authority_deadline - now - 1);
    if (pending_deadline) limit = std::min(limit, *pending_deadline - now - 1);
    const double whole = std::floor(limit);
    // Written as a negated comparison so that a NaN limit is refused too. A deadline 1.9 seconds
    // away leaves 0.9, which floors to 0 and is refused as well.
    if (!(whole >= 1)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Asks the admission controller for a lease and turns each ordinary failure, including a lifetime
// too short to arm, into a null receipt. Callers hold no lock here and must decide themselves what
// a null means for the session.
MultiplayerHttpControlPlane::Receipt MultiplayerHttpControlPlane::try_arm(
    const Session& session, std::string_view source, std::int64_t network_id, double cap,
    std::optional<double> pending_deadline, std::optional<std::uint64_t> target_guid, bool reset) {
    try {
        const auto ttl = admission_ttl(cap, session.authority_deadline, pending_deadline);
        if (!ttl) return nullptr;
        return outside([&] {
            const auto scope = admission_->scope_fingerprint(network_id);
            return admission_->arm(session.actor.session_fingerprint(), source, scope, *ttl, target_guid, reset);
        });
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Cancels the session only when the account authority rejects it. Other errors pass through with
// the session kept, so a temporary failure of the authority does not end a running game. A session
// without an authorization has nothing to revalidate.
void MultiplayerHttpControlPlane::cancel_on_rejection(const std::string& session_id,
                                                      const std::shared_ptr<Session>& session,
                                                      const AuthorizationHandle& authorization) {
    if (!authorization) return;
    try {
        revalidate_authorization(authorization);
    } catch (const MultiplayerAuthenticationError&) {
        cancel_session_if_same(session_id, session);
        throw;
    }
}

// The stricter variant, used after a heartbeat has already changed lobby state: whatever the
// error, the session is cancelled before it is passed on.
void MultiplayerHttpControlPlane::revalidate_or_cancel(const std::string& session_id,
                                                       const std::shared_ptr<Session>& session) {
    if (!session->authorization) return;
    try {
        revalidate_authorization(session->authorization);
    } catch (...) {
        cancel_session_if_same(session_id, session);
        throw;
    }
}

// Prepares a connect without making it final. The steps are: check the session, revalidate with
// the lock released, recheck and reserve the attempt, arm admission, recheck, revalidate again,
// and check a last time. On success the caller owes the lease either commit_connect or
// abort_connect; until then further attempts are refused while the attempt is held.
MultiplayerConnectLease MultiplayerHttpControlPlane::begin_connect(std::string_view session_id_view,
                                                                   std::string_view client_address) {
    return boundary([&]() -> MultiplayerConnectLease {
        if (!crypto::is_hex(session_id_view, 40, crypto::HexCase::lower)) session_invalid();
        const std::string source = require_trusted_source(client_address);
        const std::string session_id(session_id_view);
        std::shared_ptr<Session> session;
        std::shared_ptr<Lobby> lobby;
        {
            Locked lock(*this);
            expire_locked();
            session = session_locked(session_id);
            lobby = session ? lobby_locked(session->lobby_id) : nullptr;
            // Unknown session, missing lobby and wrong source address give the same error, so the
            // answer does not reveal which of them failed.
            if (!session || !lobby || !crypto::constant_time_equal(session->principal.client_address(), source)) {
                session_invalid();
            }
            if (session->connect_attempt || session->pending_admission_receipt) unavailable(IN_PROGRESS);
        }
        cancel_on_rejection(session_id, session, session->authorization);

        std::shared_ptr<const ConnectAttemptToken> attempt;
        std::optional<std::uint64_t> target_guid;
        std::optional<LobbyVersion> version;
        std::optional<double> pending_deadline;
        Receipt committed;
        json::Value projection;
        {
            Locked lock(*this);
            const double now = expire_locked();
            // The lock was released during revalidation, so what was learned before is checked
            // again. Comparing the pointers also catches a session that was removed and replaced
            // under the same id.
            if (session_locked(session_id) != session || lobby_locked(session->lobby_id) != lobby ||
                !crypto::constant_time_equal(session->principal.client_address(), source)) {
                session_invalid();
            }
            if (session->connect_attempt || session->pending_admission_receipt) unavailable(IN_PROGRESS);
            // Stays null for the host, who has nobody to connect to; a guest gets an array of
            // rows.
            json::Value clients(nullptr);
            if (!session->is_host) {
                // The version is first set when the host's own heartbeat creates the lobby in the
                // registry, so a guest cannot connect before that.
                if (!lobby->version) unavailable("lobby endpoint is unavailable");
                const auto view = registry_->projection(lobby->lobby_id, lobby->host_actor);
                const auto& members = view.projection().members();
                // The host has to be the first member, because both the admission target and the
                // choice of the row with an endpoint rely on index 0.
                if (members.empty() || members.front().session_fingerprint() != lobby->host_actor.session_fingerprint()) {
                    unavailable("lobby endpoint is unavailable");
                }
                target_guid = members.front().guid();
                json::Array rows;
                for (std::size_t i = 0; i < members.size(); ++i) {
                    // A reconnecting guest is left out of its own list, and only the host's row
                    // carries ip and port. For members host, A and B with A connecting, the rows
                    // are the host with its endpoint and B without one.
                    if (members[i].session_fingerprint() == session->actor.session_fingerprint()) continue;
                    rows.push_back(client_row_locked(*lobby, members[i], i == 0));
                }
                if (rows.empty()) unavailable("lobby endpoint is unavailable");
                clients = json::Value(std::move(rows));
            }
            if (admission_) {
                // With admission in use, a session is connected exactly when it holds a committed
                // receipt. Both are set in the same locked section of commit_connect.
                if (session->connected != (session->admission_receipt != nullptr)) {
                    unavailable("NAT admission state is inconsistent");
                }
                if (session->admission_receipt) {
                    committed = session->admission_receipt;
                    // A reconnect may renew admission only towards the same host GUID; if the host
                    // has registered with another GUID since, the stored target no longer matches.
                    if (session->admission_target_guid != target_guid) unavailable("NAT admission target changed");
                }
                const double deadline = session->authority_deadline.value_or(INFINITY);
                // A connected session that has not registered yet keeps its existing heartbeat
                // deadline, so connecting again does not buy more time. Otherwise the pending
                // period starts now and is cut at the authority's deadline.
                pending_deadline = (committed && !session->registered && session->heartbeat_expires_at)
                                       ? *session->heartbeat_expires_at
                                       : std::min(now + PENDING_LAUNCH_TTL_SECONDS, deadline);
            }
            json::Object network;
            network.insert_or_assign("handle", session->principal.handle());
            network.insert_or_assign("singleplayer", false);
            network.insert_or_assign("ip", session->principal.client_address());
            network.insert_or_assign("clients", std::move(clients));
            network.insert_or_assign("host", lobby->host_principal.user_id());
            network.insert_or_assign("user_id", session->principal.user_id());
            network.insert_or_assign("max_players", lobby->form.max_players);
            projection = json::Value(std::move(network));
            // The token is empty and counts only by its address, so each attempt gets its own
            // allocation and cannot be mistaken for an earlier one.
            attempt = std::make_shared<const ConnectAttemptToken>();
            // Reserved before the lock is released for arming; a parallel begin_connect then stops
            // at the in-progress check. The expiry keeps an abandoned attempt from blocking the
            // session for good.
            session->connect_attempt = attempt;
            session->connect_attempt_expires_at =
                std::min(now + CONNECT_ATTEMPT_HOLD_SECONDS, session->authority_deadline.value_or(INFINITY));
            hold_authority_locked(*session);
            // Taken in the same locked section as the member list, so a later difference shows
            // that the projection is out of date.
            version = lobby->version;
        }

        Receipt receipt;
        if (admission_) {
            receipt = try_arm(*session, source, lobby->network_id, MAX_ADMISSION_ARM_SECONDS, pending_deadline,
                              target_guid, true);
            Locked lock(*this);
            if (!receipt) {
                // A failed renewal leaves a session with a committed receipt in place and frees
                // only this attempt; if the attempt is no longer ours, a revocation is queued. A
                // first connect has nothing to fall back on, so its session is removed and its
                // admission revoked.
                if (committed) {
                    if (session->connect_attempt == attempt) {
                        session->connect_attempt.reset();
                        session->connect_attempt_expires_at = 0;
                    } else {
                        queue_revocation_locked(session->actor.session_fingerprint());
                    }
                } else {
                    queue_revocation_locked(session->actor.session_fingerprint());
                    if (session_locked(session_id) == session) remove_session_locked(session_id);
                }
                unavailable("NAT admission is unavailable");
            }
            expire_locked();
            const bool same = session_locked(session_id) == session && lobby_locked(session->lobby_id) == lobby &&
                              session->connect_attempt == attempt && lobby->version == version &&
                              crypto::constant_time_equal(session->principal.client_address(), source);
            if (!same) {
                if (session->connect_attempt == attempt) {
                    session->connect_attempt.reset();
                    session->connect_attempt_expires_at = 0;
                }
                // Revocation goes by session fingerprint, not by receipt, so it is skipped while
                // the earlier committed receipt still stands; otherwise it would hit the admission
                // of a running session.
                if (!(committed && session->admission_receipt == committed)) {
                    queue_revocation_locked(session->actor.session_fingerprint());
                }
                unavailable(STATE_CHANGED);
            }
            // Only parked here. The committed receipt stays as it is until commit_connect, which
            // lets an abort fall back to it.
            session->pending_admission_receipt = receipt;
        }
        MultiplayerConnectLease lease(session_id, source, projection, attempt, receipt, target_guid);
        try {
            cancel_on_rejection(session_id, session, session->authorization);
        } catch (...) {
            // Without the abort the reserved attempt would block further connects until its hold
            // ran out. If the session was just cancelled, the abort still queues the revocation
            // from the lease alone.
            abort_connect(lease);
            throw;
        }
        bool stale = false;
        {
            Locked lock(*this);
            expire_locked();
            // Last comparison before the lease is handed out, as the second revalidation ran
            // unlocked. A changed lobby version counts only when admission is in use.
            stale = session_locked(session_id) != session || lobby_locked(session->lobby_id) != lobby ||
                    session->connect_attempt != attempt ||
                    !crypto::constant_time_equal(session->principal.client_address(), source) ||
                    (admission_ && lobby->version != version);
        }
        // Aborted with the lock released: the abort flushes revocations.
        if (stale) {
            abort_connect(lease);
            unavailable(STATE_CHANGED);
        }
        return lease;
    });
}

// Makes a lease final. False means the lease no longer matches or the authorization was refused;
// errors other than a rejection in the first revalidation are thrown after the attempt is aborted.
bool MultiplayerHttpControlPlane::commit_connect(const MultiplayerConnectLease& lease) {
    return boundary([&] {
        // A receipt must be present exactly when an admission controller is configured; a lease of
        // the other kind is refused before any state is read.
        if (admission_ ? !lease.admission_receipt() : lease.admission_receipt() != nullptr) return false;
        const std::string& session_id = lease.session_id();
        std::shared_ptr<Session> session;
        // Run before and after the unlocked revalidation. With admission, a host lease must have
        // no target GUID, a guest lease must have one, and the pending receipt must be the very
        // one in the lease.
        const auto matches = [&] {
            return session_locked(session_id) == session && session->connect_attempt == lease.attempt() &&
                   crypto::constant_time_equal(session->principal.client_address(), lease.client_address()) &&
                   (!admission_ || (session->is_host == !lease.admission_target_guid().has_value() &&
                                    session->pending_admission_receipt == lease.admission_receipt()));
        };
        {
            Locked lock(*this);
            expire_locked();
            session = session_locked(session_id);
            if (!session || !matches()) return false;
        }
        if (session->authorization) {
            try {
                revalidate_authorization(session->authorization);
            } catch (const MultiplayerAuthenticationError&) {
                // Aborted first, while the session still exists, so the attempt and the pending
                // receipt are cleared before the session is cancelled.
                abort_connect(lease);
                cancel_session_if_same(session_id, session);
                return false;
            } catch (...) {
                abort_connect(lease);
                throw;
            }
        }
        {
            Locked lock(*this);
            const double now = expire_locked();
            if (!matches()) return false;
            session->connect_attempt.reset();
            session->connect_attempt_expires_at = 0;
            if (admission_) {
                // The pending receipt becomes the committed one in the same locked section that
                // clears the attempt, so no other thread sees a half-finished commit.
                session->admission_receipt = lease.admission_receipt();
                session->admission_target_guid = lease.admission_target_guid();
                session->pending_admission_receipt.reset();
            }
            const double active = std::min(now + ACTIVE_LAUNCH_TTL_SECONDS, session->authority_deadline.value_or(INFINITY));
            // A session that is connected but not yet registered keeps its first deadlines, so
            // repeated connects cannot stretch the initial heartbeat grace. A first connect and a
            // registered player coming back both start fresh.
            if (!session->connected || session->registered) {
                session->connected = true;
                session->expires_at = active;
                session->heartbeat_expires_at = now + INITIAL_HEARTBEAT_GRACE_SECONDS;
                if (session->registered) session->heard_at = now;  // its game is back
            }
            hold_authority_locked(*session);
        }
        // Checks the authority once more after the commit. Any failure now cancels the session and
        // returns false, since the attempt is already used up and cannot be aborted.
        if (session->authorization) {
            try {
                revalidate_authorization(session->authorization);
            } catch (...) {
                cancel_session_if_same(session_id, session);
                return false;
            }
        }
        return true;
    });
}

// Gives up one attempt and reports whether it was still the current one. Calling it again does no
// harm: the first call clears the token, so the second finds a mismatch and returns false.
bool MultiplayerHttpControlPlane::abort_connect(const MultiplayerConnectLease& lease) {
    return boundary([&] {
        Locked lock(*this);
        const auto session = session_locked(lease.session_id());
        // The session may have been removed while its lease was outstanding. Its fingerprint is
        // then worked out from the session id, so the armed admission can still be revoked.
        if (!session) {
            if (lease.admission_receipt()) {
                queue_revocation_locked(multiplayer_session_fingerprint(lease.session_id()));
            }
            return false;
        }
        if (session->connect_attempt != lease.attempt()) return false;
        const auto pending = session->pending_admission_receipt;
        session->connect_attempt.reset();
        session->connect_attempt_expires_at = 0;
        session->pending_admission_receipt.reset();
        // A session with an earlier committed receipt stays admitted; only one that never finished
        // a connect has its admission revoked.
        if (!session->admission_receipt) {
            if (pending || lease.admission_receipt()) queue_revocation_locked(session->actor.session_fingerprint());
        }
        return true;
    });
}

// Runs begin and commit as one call and returns the projection. When the commit reports false,
// session_invalid throws inside the try block, so the abort runs twice; the second run changes
// nothing.
json::Value MultiplayerHttpControlPlane::connect_network(std::string_view session_id, std::string_view client_address) {
    return boundary([&] {
        const auto lease = begin_connect(session_id, client_address);
        try {
            if (!commit_connect(lease)) {
                abort_connect(lease);
                session_invalid();
            }
        } catch (...) {
            abort_connect(lease);
            throw;
        }
        return lease.payload();
    });
}

// Handles one heartbeat. False means it was not accepted; an unusable or different source address
// throws an authentication error instead. A body without event 29 can only move an already
// registered player, while a valid event 29 goes through attestation and then creates, joins or
// updates the registry entry.
bool MultiplayerHttpControlPlane::observe_heartbeat(std::string_view session_id_view, std::string_view body,
                                                    std::string_view client_address) {
    return boundary([&] {
        const auto source_text = ipv4::canonical_usable(client_address);
        if (!source_text) session_invalid();
        const std::string& source = *source_text;
        if (!crypto::is_hex(session_id_view, 40, crypto::HexCase::lower) || body.empty() ||
            body.size() > MAX_HEARTBEAT_BYTES) {
            return false;
        }
        json::Value document;
        try {
            document = json::parse(body);
        } catch (const std::exception&) {
            return false;
        }
        if (!document.is_object()) return false;
        const auto& doc = document.as_object();
        // A missing events list is allowed, but a present one must be an array of objects whose
        // event is null or an integer. presence_claim and is_event_29 read the array unchecked on
        // the strength of this.
        if (const auto* events = doc.find("events")) {
            if (!events->is_array()) return false;
            for (const auto& e : events->as_array()) {
                if (!e.is_object()) return false;
                const auto* event = e.as_object().find("event");
                if (event == nullptr || !(event->is_null() || event->is_integer())) return false;
            }
        }
        const std::string session_id(session_id_view);

        std::shared_ptr<Session> session;
        std::shared_ptr<Lobby> lobby;
        Receipt committed;
        std::optional<std::uint64_t> target_guid;
        {
            Locked lock(*this);
            expire_locked();
            session = session_locked(session_id);
            if (!session) return false;
            if (!crypto::constant_time_equal(session->principal.client_address(), source)) session_invalid();
            // Heartbeats count only after a committed connect; a lease that is merely pending does
            // not qualify.
            if (!session->connected) return false;
            lobby = lobby_locked(session->lobby_id);
            if (!lobby) return false;
            if (admission_ && !session->admission_receipt) return false;
            // Remembered so the claim path can tell if a parallel connect or heartbeat replaced
            // the receipt during attestation.
            committed = session->admission_receipt;
            target_guid = session->admission_target_guid;
        }
        cancel_on_rejection(session_id, session, session->authorization);

        std::optional<LobbyVersion> version;
        bool registered = false;
        std::shared_ptr<const Presence> current;
        std::optional<Claim> claim;
        std::optional<Position> refresh_position;
        // Compares the live state with the snapshots taken below. Presence is replaced by a new
        // object on each update, so the pointer comparison notices a parallel heartbeat even if
        // the values are equal. A lobby version moved by another member also counts as a change.
        const auto unchanged_locked = [&] {
            return session_locked(session_id) == session && session->connected && lobby_locked(session->lobby_id) == lobby &&
                   session->registered == registered && lobby->version == version &&
                   (!registered || (lobby->presence_by_session.contains(session->actor.session_fingerprint()) &&
                                    lobby->presence_by_session.at(session->actor.session_fingerprint()) == current)) &&
                   (!admission_ || (session->admission_receipt != nullptr && session->admission_target_guid == target_guid));
        };
        {
            Locked lock(*this);
            const double now = expire_locked();
            if (session_locked(session_id) != session || !session->connected || lobby_locked(session->lobby_id) != lobby) {
                return false;
            }
            if (!crypto::constant_time_equal(session->principal.client_address(), source)) session_invalid();
            if (admission_ && (session->admission_receipt == nullptr || session->admission_target_guid != target_guid)) {
                return false;
            }
            // The lifetime of a registered session is extended before its claim is judged, so a
            // heartbeat refused later on still shows that the game is alive.
            if (session->registered) {
                session->expires_at = std::min(now + ACTIVE_LAUNCH_TTL_SECONDS, session->authority_deadline.value_or(INFINITY));
                session->heard_at = now;
                hold_authority_locked(*session);
                current = lobby->presence_by_session.at(session->actor.session_fingerprint());
            }
            claim = presence_claim(doc, session->principal, session->is_host);
            const bool has_positions = doc.contains("player_positions");
            if (!claim) {
                bool any_29 = false;
                if (const auto* events = doc.find("events")) {
                    for (const auto& e : events->as_array()) any_29 = any_29 || is_event_29(e);
                }
                // An event 29 that gave no claim is refused outright, not treated as a plain
                // position update. Without a registered presence there is nothing to update
                // either.
                if (any_29 || !current) return false;
                // A guest without player_positions may use the envelope position. All others need
                // an entry matching the registered GUID and colour, so a host without
                // player_positions is refused here.
                refresh_position = (!session->is_host && !has_positions)
                                       ? envelope_position(doc)
                                       : entry_position(doc, current->guid, current->color, session->principal);
                if (!refresh_position) return false;
            } else if (current) {
                // The colour is fixed once registered. The GUID may change only for a host or for
                // a guest whose player_positions entry backs the new one.
                if (claim->color != current->color) return false;
                if (!session->is_host && !has_positions && claim->guid != current->guid) return false;
            }
            version = lobby->version;
            registered = session->registered;
        }

        Receipt refreshed;
        // An unregistered guest keeps the receipt from its connect. Registered players and a host
        // about to register renew theirs before the lobby changes.
        const bool refresh_due = admission_ && (registered || session->is_host);
        if (refresh_due) {
            refreshed = try_arm(*session, source, lobby->network_id, PRESENCE_LEASE_TTL_SECONDS, std::nullopt, target_guid,
                                registered && session->is_host);
            // Only an unregistered host gets here, and without admission it cannot open the lobby,
            // so its session is removed. A registered session survives a failed renewal, but
            // settle_locked then refuses this heartbeat.
            if (!refreshed && !registered) {
                Locked lock(*this);
                queue_revocation_locked(session->actor.session_fingerprint());
                if (session_locked(session_id) == session) remove_session_locked(session_id);
                return false;
            }
        }
        // Needs the lock. Decides whether the work done unlocked still applies; if the session has
        // gone or been replaced meanwhile, the freshly armed admission is queued for revocation so
        // it does not outlive its session.
        const auto settle_locked = [&] {
            if (unchanged_locked() && (!refresh_due || refreshed)) return true;
            if (refreshed && session_locked(session_id) != session) {
                queue_revocation_locked(session->actor.session_fingerprint());
            }
            return false;
        };

        if (!claim) {
            {
                Locked lock(*this);
                const double now = expire_locked();
                if (!settle_locked()) return false;
                if (refreshed) session->admission_receipt = refreshed;
                // Stores a new object instead of editing the old one, which is what lets
                // unchanged_locked detect the update. Endpoint, GUID and colour carry over; only
                // the coordinates are new.
                lobby->presence_by_session[session->actor.session_fingerprint()] = std::make_shared<const Presence>(
                    Presence{current->endpoint, current->guid, current->color, refresh_position->x, refresh_position->y,
                             refresh_position->z});
                session->expires_at = std::min(now + ACTIVE_LAUNCH_TTL_SECONDS, session->authority_deadline.value_or(INFINITY));
            }
            revalidate_or_cancel(session_id, session);
            return true;
        }
        {
            Locked lock(*this);
            expire_locked();
            // Checked before attestation so that no outside call is made for a heartbeat that is
            // already out of date.
            if (!settle_locked()) return false;
        }

        std::optional<PeerEndpoint> endpoint;
        try {
            const EndpointClaim endpoint_claim(session->actor.session_fingerprint(), claim->guid, claim->port);
            endpoint = outside([&] {
                return admission_ ? admission_->attest(session->principal, endpoint_claim)
                                  : attest_endpoint_(session->principal, endpoint_claim);
            });
        } catch (const std::exception&) {
            return false;
        }
        // The stored endpoint is the one the attestor returns, never the reported port by itself,
        // and its address must be the session's own client address.
        if (!endpoint || !crypto::constant_time_equal(endpoint->address(), session->principal.client_address())) {
            return false;
        }
        cancel_on_rejection(session_id, session, session->authorization);
        {
            Locked lock(*this);
            const double now = expire_locked();
            // Besides the usual comparison, the committed receipt must be the one seen at the
            // start. The renewed receipt is stored only after the registry call succeeds.
            if (!settle_locked() || (admission_ && session->admission_receipt != committed)) return false;
            if (registered && !session->is_host && !doc.contains("player_positions") &&
                (!session->registered || current->guid != claim->guid || current->color != claim->color)) {
                return false;
            }
            try {
                // A registered player updates its endpoint and GUID against the known version.
                // Otherwise the host creates the lobby and a guest joins it, which needs the
                // version the host's registration left behind.
                if (registered) {
                    lobby->version = registry_->replace_endpoint(lobby->lobby_id, session->actor, *endpoint, claim->guid,
                                                                 *lobby->version).version();
                } else {
                    const LobbyMember member(session->actor.subject_fingerprint(), session->actor.session_fingerprint(),
                                             session->principal.user_id(), session->principal.handle(), *endpoint,
                                             claim->guid);
                    if (session->is_host) {
                        lobby->version =
                            registry_->create(lobby->lobby_id, session->actor, member, lobby->form.max_players).version();
                    } else {
                        if (!lobby->version) return false;
                        lobby->version = registry_->join(lobby->lobby_id, session->actor, member, *lobby->version).version();
                    }
                }
            } catch (const MultiplayerControlError&) {
                return false;
            }
            if (refreshed) session->admission_receipt = refreshed;
            session->registered = true;
            session->heard_at = now;
            session->expires_at = std::min(now + ACTIVE_LAUNCH_TTL_SECONDS, session->authority_deadline.value_or(INFINITY));
            hold_authority_locked(*session);
            lobby->pending_sessions.erase(session_id);
            // Written under the same lock as the registry change: client_row_locked fails the
            // projection for a member without a presence, so no other thread may see one without
            // the other.
            lobby->presence_by_session[session->actor.session_fingerprint()] = std::make_shared<const Presence>(
                Presence{*endpoint, claim->guid, claim->color, claim->position.x, claim->position.y, claim->position.z});
        }
        // The registration is already visible here, so any revalidation failure cancels the
        // session instead of leaving it in the lobby.
        revalidate_or_cancel(session_id, session);
        return true;
    });
}

}  // namespace brackmoor::server::multiplayer
