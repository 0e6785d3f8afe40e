// The one in-memory authority over which lobbies exist and who is in them.
// Every change to the immutable lobby values is serialised under one lock,
// each lobby is versioned for compare-and-swap, and global indexes keep one
// game session, one UDP endpoint and one RakNet GUID in at most one lobby.
// The caller proves identity and hands in an AuthenticatedLobbyActor.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/multiplayer/multiplayer_control.hpp"

namespace brackmoor::server::multiplayer {

// With both limits at these defaults, 262144 / 4096 leaves an average of 64 members for each lobby
// when the registry is full. The member limit is a total, not a per-lobby limit.
inline constexpr std::int64_t MAX_REGISTRY_LOBBIES = 4096;
inline constexpr std::int64_t MAX_REGISTRY_MEMBERS = 262'144;

// The registry refused an operation (also invalid arguments and an
// inconsistent index).
class LobbyRegistryError : public MultiplayerControlError {
public:
    using MultiplayerControlError::MultiplayerControlError;
};
// This class and the four after it add no data, so the type alone tells a caller why an operation
// was refused. A handler for one of them has to stand before a handler for LobbyRegistryError,
// which would take it too.
class LobbyNotFoundError : public LobbyRegistryError {
public:
    using LobbyRegistryError::LobbyRegistryError;
};
class LobbyAlreadyExistsError : public LobbyRegistryError {
public:
    using LobbyRegistryError::LobbyRegistryError;
};
class LobbyVersionConflictError : public LobbyRegistryError {
public:
    using LobbyRegistryError::LobbyRegistryError;
};
class LobbyIdentityConflictError : public LobbyRegistryError {
public:
    using LobbyRegistryError::LobbyRegistryError;
};
class LobbyRegistryCapacityError : public LobbyRegistryError {
public:
    using LobbyRegistryError::LobbyRegistryError;
};

// Built only from server-side authenticated context, never from identity
// fields of a request.
class AuthenticatedLobbyActor {
public:
    // Takes views but keeps its own strings, so the actor does not depend on the caller's buffers
    // once it is built.
    AuthenticatedLobbyActor(std::string_view subject_fingerprint, std::string_view session_fingerprint);
    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }
    const std::string& session_fingerprint() const noexcept { return session_fingerprint_; }
    bool operator==(const AuthenticatedLobbyActor& other) const noexcept;

private:
    std::string subject_fingerprint_;
    std::string session_fingerprint_;
};

// Equality needs both numbers to match, so {1, 3} differs from {2, 3}. A version kept from one
// generation therefore does not match another generation that happens to reach the same revision.
class LobbyVersion {
public:
    LobbyVersion(std::int64_t generation, std::int64_t revision);
    std::int64_t generation() const noexcept { return generation_; }
    std::int64_t revision() const noexcept { return revision_; }
    bool operator==(const LobbyVersion&) const = default;

private:
    std::int64_t generation_;
    std::int64_t revision_;
};

// Holds copies of the numbers and no handle into the registry, so a receipt keeps its values when
// the lobby changes later. Its version has the type that a following call takes as
// expected_version.
class LobbyMutationReceipt {
public:
    LobbyMutationReceipt(LobbyVersion version, std::int64_t member_count, std::int64_t max_players);
    const LobbyVersion& version() const noexcept { return version_; }
    std::int64_t member_count() const noexcept { return member_count_; }
    std::int64_t max_players() const noexcept { return max_players_; }
    struct Summary {
        std::int64_t generation, revision, member_count, max_players;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;
    bool operator==(const LobbyMutationReceipt&) const = default;

private:
    LobbyVersion version_;
    std::int64_t member_count_;
    std::int64_t max_players_;
};

class LobbyClosureReceipt {
public:
    LobbyClosureReceipt(LobbyVersion version, std::int64_t removed_member_count);
    const LobbyVersion& version() const noexcept { return version_; }
    std::int64_t removed_member_count() const noexcept { return removed_member_count_; }
    struct Summary {
        std::int64_t generation, revision, removed_member_count;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;
    bool operator==(const LobbyClosureReceipt&) const = default;

private:
    LobbyVersion version_;
    std::int64_t removed_member_count_;
};

// Keeps a projection together with its version, so a caller can hand that version back as
// expected_version in a later change.
class VersionedNetworkProjection {
public:
    VersionedNetworkProjection(LobbyVersion version, NetworkProjection projection)
        : version_(version), projection_(std::move(projection)) {}
    const LobbyVersion& version() const noexcept { return version_; }
    const NetworkProjection& projection() const noexcept { return projection_; }
    struct Summary {
        std::int64_t generation, revision;
        NetworkProjection::Summary projection;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;
    bool operator==(const VersionedNetworkProjection&) const = default;

private:
    LobbyVersion version_;
    NetworkProjection projection_;
};

class InMemoryLobbyRegistry {
public:
    explicit InMemoryLobbyRegistry(std::int64_t max_lobbies = MAX_REGISTRY_LOBBIES,
                                   std::int64_t max_total_members = MAX_REGISTRY_MEMBERS);
    // A copy would be a second authority with indexes of its own, and one session could then sit
    // in a lobby of each.
    InMemoryLobbyRegistry(const InMemoryLobbyRegistry&) = delete;
    InMemoryLobbyRegistry& operator=(const InMemoryLobbyRegistry&) = delete;

    // Takes no expected_version, unlike the other four changes: a new lobby has no earlier version
    // to compare with.
    LobbyMutationReceipt create(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                const LobbyMember& host, std::int64_t max_players);
    LobbyMutationReceipt join(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                              const LobbyMember& member, const LobbyVersion& expected_version);
    LobbyMutationReceipt replace_endpoint(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                          const PeerEndpoint& endpoint, std::uint64_t guid,
                                          const LobbyVersion& expected_version);
    // The version is optional for this read, while join, replace_endpoint, leave and close_by_host
    // require one.
    VersionedNetworkProjection projection(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                          const std::optional<LobbyVersion>& expected_version = std::nullopt) const;
    LobbyMutationReceipt leave(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                               const LobbyVersion& expected_version);
    LobbyClosureReceipt close_by_host(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                      const LobbyVersion& expected_version);

    struct Summary {
        std::int64_t lobby_count, member_count, max_lobbies, max_total_members;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;

private:
    // The lobby value and its version sit in one record and have to change together under the
    // lock. A new value left under the old version would let a stale compare-and-swap succeed.
    struct Record {
        LobbyState lobby;
        LobbyVersion version;
    };

    // Returns a reference into records_, so it may be used only while the lock is held and the
    // record is still in the map. Erasing the lobby ends it, so copy out first what is needed
    // afterwards.
    const Record& record_locked(std::string_view lobby_id) const;
    bool entries_intact_locked(const LobbyMember& member) const;
    void index_locked(const LobbyMember& member);
    void unindex_locked(const LobbyMember& member);

    const std::int64_t max_lobbies_;
    const std::int64_t max_total_members_;
    // mutable lets const members such as projection() lock it, and recursive lets a thread that
    // already holds it enter another locking member without blocking itself.
    mutable std::recursive_mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    // An endpoint or GUID leads to a session, and the session leads to a subject, so a member's
    // entries in the three maps have to be added and removed together.
    std::unordered_map<std::string, std::string> session_index_;   // session -> subject
    std::unordered_map<std::string, std::string> endpoint_index_;  // "address:port" -> session
    std::unordered_map<std::uint64_t, std::string> guid_index_;    // GUID -> session
    std::int64_t member_count_ = 0;
    std::uint64_t next_generation_ = 1;
};

std::ostream& operator<<(std::ostream& out, const AuthenticatedLobbyActor& actor);
std::ostream& operator<<(std::ostream& out, const LobbyVersion& version);
std::ostream& operator<<(std::ostream& out, const LobbyMutationReceipt& receipt);
std::ostream& operator<<(std::ostream& out, const LobbyClosureReceipt& receipt);
std::ostream& operator<<(std::ostream& out, const VersionedNetworkProjection& projection);
std::ostream& operator<<(std::ostream& out, const InMemoryLobbyRegistry& registry);

}  // namespace brackmoor::server::multiplayer
