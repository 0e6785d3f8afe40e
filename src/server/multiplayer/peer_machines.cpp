/*
 * Validates how a peer starts up and runs two time-driven state machines: one takes a client
 * through NAT punchthrough to a connected peer, the other gives a dropped peer a grace window.
 * Neither reads a clock or does I/O; the caller passes in the time and gets back a new state plus
 * the actions to carry out. States are never edited in place, and their constructors recheck every
 * invariant, so a transition that would break one throws. Callers must keep the returned state,
 * feed it times that never decrease, and call tick, since deadlines expire only there.
 */
#include "server/multiplayer/peer_machines.hpp"

#include <cmath>
#include <string>

namespace brackmoor::server::multiplayer {

namespace {

// Being noreturn lets the value-returning functions below end in a call to it without a return
// statement.
[[noreturn]] void fail(const char* message) { throw MultiplayerControlError(message); }

double require_time(double now) {
    // The isfinite test has to be there for NaN, which would slip past the comparison because NaN
    // < 0.0 is false.
    if (!std::isfinite(now) || now < 0.0) fail("monotonic time is invalid");
    return now;
}

// now + interval, refused where the addition loses the interval. A sum that
// rounds up past the interval (123.456 + 10) steps down to the nearest double
// within it, so ordinary times keep their full window.
double deadline_after(double now, double interval) {
    // Measures the window as deadline - now, the same subtraction the state constructors use.
    // Without the step down, a sum rounded up by one bit would be refused there as inconsistent.
    double deadline = now + interval;
    double back = deadline - now;
    for (int step = 0; step < 4 && std::isfinite(deadline) && back > interval; ++step) {
        deadline = std::nextafter(deadline, now);
        back = deadline - now;
    }
    // Far from zero, doubles are too coarse to hold the interval. With now = 1e17 and interval =
    // 10, neighbours lie 16 apart: the sum rounds to now + 16, one step down lands on now itself,
    // back becomes 0 and the call throws.
    if (!std::isfinite(deadline) || !(back > 0.0) || back > interval) {
        fail("monotonic time is outside supported range");
    }
    return deadline;
}

// Equal times pass, so several events may share one reading. The validity check comes first
// because a NaN now would also pass the comparison with last_time.
void require_forward(double now, double last_time) {
    require_time(now);
    if (now < last_time) fail("monotonic time moved backwards");
}

}  // namespace

PeerStartupPolicy::PeerStartupPolicy(PeerRole role, std::int64_t startup_capacity,
                                     std::int64_t maximum_incoming_connections)
    : role_(role), startup_capacity_(startup_capacity), maximum_incoming_connections_(maximum_incoming_connections) {
    if (role != PeerRole::SINGLE_PLAYER && role != PeerRole::HOST && role != PeerRole::CLIENT) {
        fail("peer role is invalid");
    }
    if (startup_capacity < 1 || startup_capacity > MAX_LOBBY_PLAYERS) fail("startup capacity is invalid");
    if (maximum_incoming_connections < 0 || maximum_incoming_connections > MAX_LOBBY_PLAYERS) {
        fail("maximum incoming connections is invalid");
    }
    // Range checks alone would admit mixed pairs, so each role also fixes how its two numbers
    // relate. A host with (4, 3) is refused because both must match, and a client must have
    // exactly (1, 0).
    bool consistent = false;
    switch (role) {
        case PeerRole::SINGLE_PLAYER: consistent = startup_capacity == 2 && maximum_incoming_connections == 2; break;
        case PeerRole::CLIENT: consistent = startup_capacity == 1 && maximum_incoming_connections == 0; break;
        case PeerRole::HOST: consistent = startup_capacity == maximum_incoming_connections; break;
    }
    if (!consistent) fail("peer startup policy is inconsistent");
}

PeerStartupPolicy PeerStartupPolicy::for_role(PeerRole role, std::optional<std::int64_t> max_players) {
    // A supplied max_players is checked for every role, even though only HOST goes on to use it.
    if (max_players) require_max_players(*max_players, "max_players");
    switch (role) {
        case PeerRole::SINGLE_PLAYER: return PeerStartupPolicy(role, 2, 2);
        case PeerRole::CLIENT: return PeerStartupPolicy(role, 1, 0);
        case PeerRole::HOST:
            if (!max_players) fail("host startup requires max_players");
            return PeerStartupPolicy(role, *max_players, *max_players);
    }
    fail("peer role is invalid");
}

PeerStartupPolicy PeerStartupPolicy::for_role(std::string_view role, std::optional<std::int64_t> max_players) {
    return for_role(peer_role_from_text(role), max_players);
}

// Being noexcept, this answers a value outside the enum with empty text instead of throwing.
// join_phase_from_text searches through these names, so a new phase needs both a case here and an
// entry in that list.
std::string_view join_phase_text(JoinPhase phase) noexcept {
    switch (phase) {
        case JoinPhase::FACILITATOR_CONNECTING: return "facilitator_connecting";
        case JoinPhase::FACILITATOR_READY: return "facilitator_ready";
        case JoinPhase::PUNCHTHROUGH_PENDING: return "punchthrough_pending";
        case JoinPhase::PEER_CONNECTING: return "peer_connecting";
        case JoinPhase::CONNECTED: return "connected";
        case JoinPhase::FAILED: return "failed";
    }
    return "";
}

std::string_view join_action_text(JoinAction action) noexcept {
    switch (action) {
        case JoinAction::CONNECT_FACILITATOR: return "connect_facilitator";
        case JoinAction::REQUEST_OPEN_NAT: return "request_open_nat";
        case JoinAction::CONNECT_PEER: return "connect_peer";
        case JoinAction::DISCONNECT_FACILITATOR: return "disconnect_facilitator";
        case JoinAction::TERMINAL_FAILURE: return "terminal_failure";
    }
    return "";
}

std::string_view grace_phase_text(GracePhase phase) noexcept {
    switch (phase) {
        case GracePhase::CONNECTED: return "connected";
        case GracePhase::GRACE: return "grace";
        case GracePhase::TERMINAL: return "terminal";
    }
    return "";
}

std::string_view grace_action_text(GraceAction action) noexcept {
    switch (action) {
        case GraceAction::RECOVERED: return "recovered";
        case GraceAction::TERMINAL_DISCONNECT: return "terminal_disconnect";
    }
    return "";
}

// Inverts join_phase_text by comparing against each listed phase, so the match is exact and
// case-sensitive. Empty text matches nothing and throws.
JoinPhase join_phase_from_text(std::string_view text) {
    for (JoinPhase p : {JoinPhase::FACILITATOR_CONNECTING, JoinPhase::FACILITATOR_READY, JoinPhase::PUNCHTHROUGH_PENDING,
                        JoinPhase::PEER_CONNECTING, JoinPhase::CONNECTED, JoinPhase::FAILED}) {
        if (text == join_phase_text(p)) return p;
    }
    fail("NAT join phase is invalid");
}

GracePhase grace_phase_from_text(std::string_view text) {
    for (GracePhase p : {GracePhase::CONNECTED, GracePhase::GRACE, GracePhase::TERMINAL}) {
        if (text == grace_phase_text(p)) return p;
    }
    fail("peer grace phase is invalid");
}

NatJoinState::NatJoinState(JoinPhase phase, std::int64_t attempt, std::optional<double> deadline, double last_time)
    : phase_(phase), attempt_(attempt), deadline_(deadline), last_time_(last_time) {
    // Rejects integers cast into the enum. It relies on FAILED having the highest value; a phase
    // numbered after it would be refused.
    if (static_cast<int>(phase) < 0 || static_cast<int>(phase) > static_cast<int>(JoinPhase::FAILED)) {
        fail("NAT join phase is invalid");
    }
    if (attempt < 0 || attempt > PUNCHTHROUGH_MAX_ATTEMPTS) fail("punchthrough attempt is invalid");
    require_time(last_time);
    if (deadline) require_time(*deadline);
    bool consistent = false;
    switch (phase) {
        case JoinPhase::FACILITATOR_CONNECTING:
        case JoinPhase::FACILITATOR_READY: consistent = attempt == 0 && !deadline; break;
        case JoinPhase::PUNCHTHROUGH_PENDING:
            // The window may shrink but never exceed the timeout. That lets tick rebuild a pending
            // state with the old deadline and a later last_time, up to the moment when the two are
            // equal.
            consistent = attempt >= 1 && deadline && last_time <= *deadline &&
                         *deadline - last_time <= PUNCHTHROUGH_TIMEOUT_SECONDS;
            break;
        case JoinPhase::PEER_CONNECTING:
        case JoinPhase::CONNECTED: consistent = attempt >= 1 && !deadline; break;
        case JoinPhase::FAILED: consistent = attempt == PUNCHTHROUGH_MAX_ATTEMPTS && !deadline; break;
    }
    if (!consistent) fail("NAT join state is inconsistent");
}

// Leaves this state untouched and stores now as the new last_time, which the next transition is
// checked against.
NatJoinStep NatJoinState::step(JoinPhase phase, std::int64_t attempt, std::optional<double> deadline, double now,
                               std::vector<JoinAction> actions) const {
    return NatJoinStep{NatJoinState(phase, attempt, deadline, now), std::move(actions)};
}

// There is no earlier state to compare with, so now only has to be a valid time.
NatJoinStep NatJoinState::begin(double now) {
    require_time(now);
    return NatJoinStep{NatJoinState(JoinPhase::FACILITATOR_CONNECTING, 0, std::nullopt, now),
                       {JoinAction::CONNECT_FACILITATOR}};
}

NatJoinStep NatJoinState::facilitator_connected(double now) const {
    require_forward(now, last_time_);
    if (phase_ != JoinPhase::FACILITATOR_CONNECTING) fail("NAT join transition is invalid");
    return step(JoinPhase::FACILITATOR_READY, 0, std::nullopt, now, {});
}

// Opens attempt 1. Reaching FACILITATOR_READY returns no action, so nothing is requested until the
// caller makes this call.
NatJoinStep NatJoinState::request_punchthrough(double now) const {
    require_forward(now, last_time_);
    if (phase_ != JoinPhase::FACILITATOR_READY) fail("NAT join transition is invalid");
    const double deadline = deadline_after(now, PUNCHTHROUGH_TIMEOUT_SECONDS);
    return step(JoinPhase::PUNCHTHROUGH_PENDING, 1, deadline, now, {JoinAction::REQUEST_OPEN_NAT});
}

// Shared by a reported failure and a timeout; both callers have already checked time and phase.
// The new window runs from now, not from the old deadline: if that was 110 and the tick comes at
// 115, the next attempt still gets its full time from 115.
NatJoinStep NatJoinState::fail_attempt(double now) const {
    if (attempt_ < PUNCHTHROUGH_MAX_ATTEMPTS) {
        const double deadline = deadline_after(now, PUNCHTHROUGH_TIMEOUT_SECONDS);
        return step(JoinPhase::PUNCHTHROUGH_PENDING, attempt_ + 1, deadline, now, {JoinAction::REQUEST_OPEN_NAT});
    }
    return step(JoinPhase::FAILED, attempt_, std::nullopt, now, {JoinAction::TERMINAL_FAILURE});
}

// The deadline is not consulted, so a failure reported late uses up the attempt just as a timeout
// would.
NatJoinStep NatJoinState::punchthrough_failed(double now) const {
    require_forward(now, last_time_);
    if (phase_ != JoinPhase::PUNCHTHROUGH_PENDING) fail("NAT join transition is invalid");
    return fail_attempt(now);
}

NatJoinStep NatJoinState::punchthrough_succeeded(double now) const {
    require_forward(now, last_time_);
    if (phase_ != JoinPhase::PUNCHTHROUGH_PENDING) fail("NAT join transition is invalid");
    // Success exactly on the deadline still counts, matching the strict comparison in tick. The
    // dereference is sound because the constructor refuses a pending state without a deadline.
    if (now > *deadline_) fail("punchthrough success arrived after timeout");
    return step(JoinPhase::PEER_CONNECTING, attempt_, std::nullopt, now, {JoinAction::CONNECT_PEER});
}

NatJoinStep NatJoinState::peer_connected(double now) const {
    require_forward(now, last_time_);
    if (phase_ != JoinPhase::PEER_CONNECTING) fail("NAT join transition is invalid");
    return step(JoinPhase::CONNECTED, attempt_, std::nullopt, now, {JoinAction::DISCONNECT_FACILITATOR});
}

// Accepted in every phase. One call uses up at most one attempt, however far now lies past the
// deadline; when nothing has expired it only advances last_time.
NatJoinStep NatJoinState::tick(double now) const {
    require_forward(now, last_time_);
    if (phase_ == JoinPhase::PUNCHTHROUGH_PENDING && now > *deadline_) return fail_attempt(now);
    return step(phase_, attempt_, deadline_, now, {});
}

DroppedPeerState::DroppedPeerState(GracePhase phase, std::optional<double> deadline, double last_time)
    : phase_(phase), deadline_(deadline), last_time_(last_time) {
    if (static_cast<int>(phase) < 0 || static_cast<int>(phase) > static_cast<int>(GracePhase::TERMINAL)) {
        fail("peer grace phase is invalid");
    }
    require_time(last_time);
    if (deadline) require_time(*deadline);
    // Only GRACE carries a deadline, and it must carry one; recovered and tick dereference it on
    // the strength of this.
    const bool consistent = phase == GracePhase::GRACE
                                ? deadline && last_time <= *deadline &&
                                      *deadline - last_time <= DROPPED_PEER_GRACE_SECONDS
                                : !deadline;
    if (!consistent) fail("peer grace state is inconsistent");
}

DroppedPeerState DroppedPeerState::connected(double now) {
    return DroppedPeerState(GracePhase::CONNECTED, std::nullopt, require_time(now));
}

// Returns no action, as the loss only starts the window. A second loss during GRACE throws, so
// repeated reports cannot extend the deadline.
DroppedPeerStep DroppedPeerState::lost(double now) const {
    require_forward(now, last_time_);
    if (phase_ != GracePhase::CONNECTED) fail("peer-loss transition is invalid");
    return DroppedPeerStep{DroppedPeerState(GracePhase::GRACE, deadline_after(now, DROPPED_PEER_GRACE_SECONDS), now),
                           {}};
}

// Clears the deadline, so a later loss starts a full new window. Recovery exactly on the deadline
// is accepted.
DroppedPeerStep DroppedPeerState::recovered(double now) const {
    require_forward(now, last_time_);
    if (phase_ != GracePhase::GRACE) fail("peer-recovery transition is invalid");
    if (now > *deadline_) fail("peer recovery arrived after grace");
    return DroppedPeerStep{DroppedPeerState(GracePhase::CONNECTED, std::nullopt, now), {GraceAction::RECOVERED}};
}

// TERMINAL_DISCONNECT is issued once, because the resulting phase no longer meets the condition
// and later ticks return no action. TERMINAL is final: lost and recovered both refuse it.
DroppedPeerStep DroppedPeerState::tick(double now) const {
    require_forward(now, last_time_);
    if (phase_ == GracePhase::GRACE && now > *deadline_) {
        return DroppedPeerStep{DroppedPeerState(GracePhase::TERMINAL, std::nullopt, now),
                               {GraceAction::TERMINAL_DISCONNECT}};
    }
    return DroppedPeerStep{DroppedPeerState(phase_, deadline_, now), {}};
}

}  // namespace brackmoor::server::multiplayer
