// The immutable values of the multiplayer lobby authority: a peer's role, a
// public UDP endpoint, one lobby member, one lobby's membership (host first)
// and the network view one member has of it. Every change yields a new
// validated value. Nothing here authenticates: a member is admitted as
// already authorized by the caller; the lobby enforces shape, capacity,
// unique identities and ownership by fingerprints.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"

namespace brackmoor::server::multiplayer {

// A control value or state transition is invalid.
class MultiplayerControlError : public std::invalid_argument {
public:
    explicit MultiplayerControlError(const std::string& message) : std::invalid_argument(message) {}
};

// The caller does not own the membership it tried to use or change.
class LobbyOwnershipError : public MultiplayerControlError {
public:
    using MultiplayerControlError::MultiplayerControlError;
};

// The lobby cannot take another member.
class LobbyCapacityError : public MultiplayerControlError {
public:
    using MultiplayerControlError::MultiplayerControlError;
};

inline constexpr std::int64_t MAX_LOBBY_PLAYERS = 64;
inline constexpr std::uint64_t MAX_RAKNET_GUID = 18'446'744'073'709'551'614ULL;  // 2^64 - 2
inline constexpr std::size_t MAX_HANDLE_CHARACTERS = 128;
inline constexpr std::size_t MAX_HANDLE_BYTES = 512;
inline constexpr std::size_t MAX_LOBBY_ID_CHARACTERS = 128;

// One 64-hex-digit fingerprint: either case in, compared in constant time,
// written in the case the holder stores.
class Fingerprint64 {
public:
    static std::optional<Fingerprint64> parse(std::string_view text);
    const std::string& upper() const noexcept { return upper_; }
    std::string text(crypto::HexCase letter_case) const;
    bool operator==(const Fingerprint64& other) const noexcept;

private:
    explicit Fingerprint64(std::string upper) : upper_(std::move(upper)) {}
    std::string upper_;
};

// The upper-case form of a fingerprint; "{label} is invalid" otherwise.
std::string require_fingerprint(std::string_view text, std::string_view label);
// Constant-time equality of two stored fingerprints (or any two texts).
bool same_secret_text(std::string_view a, std::string_view b) noexcept;

enum class PeerRole { SINGLE_PLAYER, HOST, CLIENT };
// "single_player", "host", "client".
std::string_view peer_role_text(PeerRole role) noexcept;
// Exact text of at most 32 characters; "peer role is invalid" otherwise.
PeerRole peer_role_from_text(std::string_view text);

// The field rules shared by the values (each throws "{label} is invalid").
std::int64_t require_user_id(std::int64_t value, std::string_view label);
std::uint64_t require_guid(std::uint64_t value, std::string_view label);
std::int64_t require_max_players(std::int64_t value, std::string_view label);
bool is_valid_handle(std::string_view handle);
bool is_valid_lobby_id(std::string_view lobby_id) noexcept;

class PeerEndpoint {
public:
    // IPv4 text of at most 15 characters, strict dotted quad, usable; port 1..65535.
    PeerEndpoint(std::string_view address, std::int64_t port);

    const std::string& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    bool operator==(const PeerEndpoint&) const = default;

private:
    std::string address_;
    std::uint16_t port_;
};

class LobbyMember {
public:
    LobbyMember(std::string_view subject_fingerprint, std::string_view session_fingerprint, std::int64_t user_id,
                std::string_view handle, PeerEndpoint endpoint, std::uint64_t guid);

    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }
    const std::string& session_fingerprint() const noexcept { return session_fingerprint_; }
    std::int64_t user_id() const noexcept { return user_id_; }
    const std::string& handle() const noexcept { return handle_; }
    const PeerEndpoint& endpoint() const noexcept { return endpoint_; }
    std::uint64_t guid() const noexcept { return guid_; }

    // The same member at another endpoint and GUID.
    LobbyMember with_endpoint(PeerEndpoint endpoint, std::uint64_t guid) const;
    // Whether both supplied (already upper-cased) fingerprints match, both
    // compared in constant time.
    bool owned_by(std::string_view subject_upper, std::string_view session_upper) const noexcept;

    bool operator==(const LobbyMember&) const = default;

private:
    std::string subject_fingerprint_;
    std::string session_fingerprint_;
    std::int64_t user_id_;
    std::string handle_;
    PeerEndpoint endpoint_;
    std::uint64_t guid_;
};

class NetworkProjection {
public:
    NetworkProjection(PeerRole role, LobbyMember local, std::int64_t host_user_id, std::int64_t max_players,
                      std::vector<LobbyMember> members);

    PeerRole role() const noexcept { return role_; }
    const LobbyMember& local() const noexcept { return local_; }
    std::int64_t host_user_id() const noexcept { return host_user_id_; }
    std::int64_t max_players() const noexcept { return max_players_; }
    const std::vector<LobbyMember>& members() const noexcept { return members_; }

    struct Summary {
        std::string role;
        std::size_t member_count;
        std::int64_t max_players;
        bool wire_encoding_proven;  // always false
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;

    bool operator==(const NetworkProjection&) const = default;

private:
    PeerRole role_;
    LobbyMember local_;
    std::int64_t host_user_id_;
    std::int64_t max_players_;
    std::vector<LobbyMember> members_;
};

class LobbyState {
public:
    LobbyState(std::string_view lobby_id, std::string_view host_subject_fingerprint,
               std::string_view host_session_fingerprint, std::int64_t host_user_id, std::int64_t max_players,
               std::vector<LobbyMember> members);

    static LobbyState create(std::string_view lobby_id, const LobbyMember& host, std::int64_t max_players);

    const std::string& lobby_id() const noexcept { return lobby_id_; }
    const std::string& host_subject_fingerprint() const noexcept { return host_subject_fingerprint_; }
    const std::string& host_session_fingerprint() const noexcept { return host_session_fingerprint_; }
    std::int64_t host_user_id() const noexcept { return host_user_id_; }
    std::int64_t max_players() const noexcept { return max_players_; }
    const std::vector<LobbyMember>& members() const noexcept { return members_; }

    LobbyState add_member(const LobbyMember& member) const;
    LobbyState replace_endpoint(std::string_view subject_fingerprint, std::string_view session_fingerprint,
                                const PeerEndpoint& endpoint, std::uint64_t guid) const;
    LobbyState remove_member(std::string_view subject_fingerprint, std::string_view session_fingerprint) const;
    std::vector<LobbyMember> close_by_host(std::string_view subject_fingerprint,
                                           std::string_view session_fingerprint) const;
    NetworkProjection projection_for(std::string_view subject_fingerprint,
                                     std::string_view session_fingerprint) const;

    // Index of the caller's own member; LobbyOwnershipError "lobby membership
    // does not match" when it owns none.
    std::size_t owned_member_index(std::string_view subject_fingerprint, std::string_view session_fingerprint) const;
    // The same changes for the member at an index found by
    // owned_member_index (the registry looks it up once).
    LobbyState replace_endpoint_at(std::size_t index, const PeerEndpoint& endpoint, std::uint64_t guid) const;
    LobbyState remove_member_at(std::size_t index) const;
    // Whether the pair is the host's (fingerprints validated first).
    bool is_host(std::string_view subject_fingerprint, std::string_view session_fingerprint) const;

    bool operator==(const LobbyState&) const = default;

private:
    std::string lobby_id_;
    std::string host_subject_fingerprint_;
    std::string host_session_fingerprint_;
    std::int64_t host_user_id_;
    std::int64_t max_players_;
    std::vector<LobbyMember> members_;
};

// Printable forms: never an address, port, fingerprint, user id, handle or GUID.
std::ostream& operator<<(std::ostream& out, PeerRole role);
std::ostream& operator<<(std::ostream& out, const PeerEndpoint& endpoint);
std::ostream& operator<<(std::ostream& out, const LobbyMember& member);
std::ostream& operator<<(std::ostream& out, const NetworkProjection& projection);
std::ostream& operator<<(std::ostream& out, const LobbyState& lobby);

}  // namespace brackmoor::server::multiplayer
