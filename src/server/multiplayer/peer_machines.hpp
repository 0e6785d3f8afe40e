// The stock client's peer-side multiplayer rules as pure values: connection
// counts per role, the joining client's NAT punch-through sequence and the
// grace a dropped peer gets. No I/O and no clock: every transition takes the
// caller's monotonic time in seconds and returns the next state with the
// actions the caller must carry out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/multiplayer/multiplayer_control.hpp"

namespace brackmoor::server::multiplayer {

// Port values are plain ints, so nothing in the type keeps them within 0..65535. Code that narrows
// one to a 16-bit port relies on the number written here.
inline constexpr int UDP_PORT_PROBE_START = 32303;
inline constexpr int SOCKET_DESCRIPTOR_COUNT = 1;
inline constexpr int PEER_TIMEOUT_MILLISECONDS = 30000;
inline constexpr int CONNECT_ATTEMPTS = 15;
// Fifteen attempts at 2,000 ms each span 15 * 2000 = 30,000 ms, which equals
// PEER_TIMEOUT_MILLISECONDS. Changing one of the three numbers breaks that match.
inline constexpr int CONNECT_RETRY_MILLISECONDS = 2000;
// Given in seconds as a double, the unit of the now arguments below, while the timeouts above are
// whole milliseconds. Adding one of those to now would be wrong by a factor of 1000.
inline constexpr double PUNCHTHROUGH_TIMEOUT_SECONDS = 10.0;
inline constexpr int PUNCHTHROUGH_MAX_ATTEMPTS = 2;
inline constexpr double DROPPED_PEER_GRACE_SECONDS = 30.0;

class PeerStartupPolicy {
public:
    PeerStartupPolicy(PeerRole role, std::int64_t startup_capacity, std::int64_t maximum_incoming_connections);

    // An omitted max_players arrives as an empty optional, which is distinct from an explicit 0.
    static PeerStartupPolicy for_role(PeerRole role, std::optional<std::int64_t> max_players = std::nullopt);
    static PeerStartupPolicy for_role(std::string_view role, std::optional<std::int64_t> max_players = std::nullopt);

    PeerRole role() const noexcept { return role_; }
    std::int64_t startup_capacity() const noexcept { return startup_capacity_; }
    std::int64_t maximum_incoming_connections() const noexcept { return maximum_incoming_connections_; }
    bool operator==(const PeerStartupPolicy&) const = default;

private:
    PeerRole role_;
    std::int64_t startup_capacity_;
    std::int64_t maximum_incoming_connections_;
};

enum class JoinPhase { FACILITATOR_CONNECTING, FACILITATOR_READY, PUNCHTHROUGH_PENDING, PEER_CONNECTING, CONNECTED, FAILED };
enum class JoinAction { CONNECT_FACILITATOR, REQUEST_OPEN_NAT, CONNECT_PEER, DISCONNECT_FACILITATOR, TERMINAL_FAILURE };
enum class GracePhase { CONNECTED, GRACE, TERMINAL };
enum class GraceAction { RECOVERED, TERMINAL_DISCONNECT };

std::string_view join_phase_text(JoinPhase phase) noexcept;
std::string_view join_action_text(JoinAction action) noexcept;
std::string_view grace_phase_text(GracePhase phase) noexcept;
std::string_view grace_action_text(GraceAction action) noexcept;
// "NAT join phase is invalid" / "peer grace phase is invalid" for other text.
JoinPhase join_phase_from_text(std::string_view text);
GracePhase grace_phase_from_text(std::string_view text);

// The transitions return a NatJoinStep, and that struct holds a NatJoinState by value. The struct
// can therefore only be defined after the class is complete, and the class needs this declaration
// first.
class NatJoinState;
struct NatJoinStep;

// Transitions are const and leave the object they are called on unchanged. A caller that drops the
// returned step loses both the new state and its actions.
class NatJoinState {
public:
    // Built directly: every phase invariant is enforced.
    NatJoinState(JoinPhase phase, std::int64_t attempt, std::optional<double> deadline, double last_time);

    static NatJoinStep begin(double now);
    NatJoinStep facilitator_connected(double now) const;
    NatJoinStep request_punchthrough(double now) const;
    NatJoinStep punchthrough_failed(double now) const;
    NatJoinStep punchthrough_succeeded(double now) const;
    NatJoinStep peer_connected(double now) const;
    // Nothing here runs by itself, so a passed deadline can only be noticed when the caller hands
    // in a later time.
    NatJoinStep tick(double now) const;

    JoinPhase phase() const noexcept { return phase_; }
    std::int64_t attempt() const noexcept { return attempt_; }
    std::optional<double> deadline() const noexcept { return deadline_; }
    double last_time() const noexcept { return last_time_; }
    // Compares last_time_ too, so two states with the same phase, attempt and deadline are unequal
    // if they were reached at different times.
    bool operator==(const NatJoinState&) const = default;

private:
    NatJoinStep step(JoinPhase phase, std::int64_t attempt, std::optional<double> deadline, double now,
                     std::vector<JoinAction> actions) const;
    NatJoinStep fail_attempt(double now) const;

    JoinPhase phase_;
    std::int64_t attempt_;
    // Empty means that no deadline is set, which differs from a deadline of 0.0.
    std::optional<double> deadline_;
    double last_time_;
};

struct NatJoinStep {
    NatJoinState state;
    std::vector<JoinAction> actions;
};

struct DroppedPeerStep;

class DroppedPeerState {
public:
    DroppedPeerState(GracePhase phase, std::optional<double> deadline, double last_time);

    // Returns a bare state, not a step, so unlike NatJoinState::begin it gives the caller no
    // actions.
    static DroppedPeerState connected(double now);
    DroppedPeerStep lost(double now) const;
    DroppedPeerStep recovered(double now) const;
    DroppedPeerStep tick(double now) const;

    GracePhase phase() const noexcept { return phase_; }
    std::optional<double> deadline() const noexcept { return deadline_; }
    double last_time() const noexcept { return last_time_; }
    bool operator==(const DroppedPeerState&) const = default;

private:
    GracePhase phase_;
    std::optional<double> deadline_;
    double last_time_;
};

// Defined after DroppedPeerState because it holds one by value. The caller keeps state for its
// next call.
struct DroppedPeerStep {
    DroppedPeerState state;
    std::vector<GraceAction> actions;
};

}  // namespace brackmoor::server::multiplayer
