/*
 * Keeps multiplayer lobbies in process memory, together with three indexes that stop one session,
 * peer endpoint or RakNet GUID from being in the registry twice. A change to a lobby names the
 * version the caller last saw, is refused when that version is stale, and hands back a receipt
 * with the next one. Under one mutex the changing methods first run their checks and build the new
 * lobby state and receipt on the side, and then update the indexes, the record and the member
 * count together. A refused call therefore leaves lobbies and indexes as they were. Helpers whose
 * names end in _locked expect the caller to hold that mutex already.
 */
#include "server/multiplayer/multiplayer_registry.hpp"

#include <limits>
#include <ostream>

namespace brackmoor::server::multiplayer {

namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

// Used for malformed values, exhausted counters and index mismatches; a missing lobby, a conflict,
// a stale version or a reached limit throws its own type instead. Being noreturn, it lets a caller
// use the checked value straight after the call.
[[noreturn]] void registry_error(const std::string& message) { throw LobbyRegistryError(message); }

// Returns the parsed value's upper() text, so stored fingerprints share one spelling and can be
// compared as text. The error carries the label and not the rejected input.
std::string registry_fingerprint(std::string_view text, const char* label) {
    auto parsed = Fingerprint64::parse(text);
    if (!parsed) registry_error(std::string(label) + " is invalid");
    return parsed->upper();
}

void require_lobby_id(std::string_view lobby_id) {
    if (!is_valid_lobby_id(lobby_id)) registry_error("lobby ID is invalid");
}

// The key of endpoint_index_, with the port in decimal after a colon. Insertion, removal and
// lookup must build it here alike, or an entry could no longer be found or erased.
std::string endpoint_key(const PeerEndpoint& endpoint) {
    return endpoint.address() + ":" + std::to_string(endpoint.port());
}

void require_version(const LobbyVersion& current, const LobbyVersion& expected) {
    if (!(current == expected)) throw LobbyVersionConflictError("lobby version is stale");
}

// The generation stays and the revision grows by one: (3, 7) becomes (3, 8). At the largest int64
// it throws, since adding one would be signed overflow.
LobbyVersion next_revision(const LobbyVersion& version) {
    if (version.revision() == INT64_MAX_VALUE) registry_error("lobby revision space is exhausted");
    return LobbyVersion(version.generation(), version.revision() + 1);
}

// Ties the member a caller hands in to the authenticated actor, so nobody can create or join under
// another subject or session.
void require_actor_is_member(const AuthenticatedLobbyActor& actor, const LobbyMember& member) {
    if (!member.owned_by(actor.subject_fingerprint(), actor.session_fingerprint())) {
        throw LobbyOwnershipError("authenticated lobby actor does not match member");
    }
}

}  // namespace

AuthenticatedLobbyActor::AuthenticatedLobbyActor(std::string_view subject_fingerprint,
                                                 std::string_view session_fingerprint)
    : subject_fingerprint_(registry_fingerprint(subject_fingerprint, "subject fingerprint")),
      session_fingerprint_(registry_fingerprint(session_fingerprint, "session fingerprint")) {}

// Both fingerprints are compared before the results are joined with a non-short-circuit &, so a
// differing subject does not skip the session comparison.
bool AuthenticatedLobbyActor::operator==(const AuthenticatedLobbyActor& other) const noexcept {
    const bool subject = same_secret_text(subject_fingerprint_, other.subject_fingerprint_);
    const bool session = same_secret_text(session_fingerprint_, other.session_fingerprint_);
    return subject & session;
}

// Generations start at 1 and revisions at 0, the revision create gives a new lobby.
LobbyVersion::LobbyVersion(std::int64_t generation, std::int64_t revision)
    : generation_(generation), revision_(revision) {
    if (generation < 1) registry_error("lobby generation is invalid");
    if (revision < 0) registry_error("lobby revision is invalid");
}

// Besides the two ranges, the values must fit each other: 2 members with max_players 1 throws.
LobbyMutationReceipt::LobbyMutationReceipt(LobbyVersion version, std::int64_t member_count, std::int64_t max_players)
    : version_(version), member_count_(member_count), max_players_(max_players) {
    if (member_count < 1 || member_count > MAX_LOBBY_PLAYERS) registry_error("lobby member count is invalid");
    if (max_players < 1 || max_players > MAX_LOBBY_PLAYERS) registry_error("lobby max_players is invalid");
    if (member_count > max_players) registry_error("lobby mutation result is inconsistent");
}

LobbyMutationReceipt::Summary LobbyMutationReceipt::safe_summary() const {
    return Summary{version_.generation(), version_.revision(), member_count_, max_players_};
}

// Zero removed members is refused because a registered lobby has at least its host, whom leave
// does not let go.
LobbyClosureReceipt::LobbyClosureReceipt(LobbyVersion version, std::int64_t removed_member_count)
    : version_(version), removed_member_count_(removed_member_count) {
    if (removed_member_count < 1 || removed_member_count > MAX_LOBBY_PLAYERS) {
        registry_error("removed lobby member count is invalid");
    }
}

LobbyClosureReceipt::Summary LobbyClosureReceipt::safe_summary() const {
    return Summary{version_.generation(), version_.revision(), removed_member_count_};
}

VersionedNetworkProjection::Summary VersionedNetworkProjection::safe_summary() const {
    return Summary{version_.generation(), version_.revision(), projection_.safe_summary()};
}

// Both limits must be at least 1 and stay fixed in use: max_lobbies bounds the records,
// max_total_members the members summed over all lobbies. A bad limit throws, so no registry comes
// into being.
InMemoryLobbyRegistry::InMemoryLobbyRegistry(std::int64_t max_lobbies, std::int64_t max_total_members)
    : max_lobbies_(max_lobbies), max_total_members_(max_total_members) {
    if (max_lobbies < 1 || max_lobbies > MAX_REGISTRY_LOBBIES) registry_error("registry lobby limit is invalid");
    if (max_total_members < 1 || max_total_members > MAX_REGISTRY_MEMBERS) {
        registry_error("registry member limit is invalid");
    }
}

// The reference points into records_, so it may be used only while the mutex is held and the
// record is not erased.
const InMemoryLobbyRegistry::Record& InMemoryLobbyRegistry::record_locked(std::string_view lobby_id) const {
    const auto it = records_.find(std::string(lobby_id));
    if (it == records_.end()) throw LobbyNotFoundError("lobby does not exist");
    return it->second;
}

// The session index leads to the subject, while the endpoint and GUID indexes lead to the session.
// An entry that exists but names another owner counts as broken too, so callers check this before
// they erase by key.
bool InMemoryLobbyRegistry::entries_intact_locked(const LobbyMember& member) const {
    const auto session = session_index_.find(member.session_fingerprint());
    const auto endpoint = endpoint_index_.find(endpoint_key(member.endpoint()));
    const auto guid = guid_index_.find(member.guid());
    return session != session_index_.end() && session->second == member.subject_fingerprint() &&
           endpoint != endpoint_index_.end() && endpoint->second == member.session_fingerprint() &&
           guid != guid_index_.end() && guid->second == member.session_fingerprint();
}

// emplace leaves an existing key untouched, so callers must have ruled out a duplicate session,
// endpoint and GUID first; otherwise the index would silently keep the earlier owner.
void InMemoryLobbyRegistry::index_locked(const LobbyMember& member) {
    session_index_.emplace(member.session_fingerprint(), member.subject_fingerprint());
    endpoint_index_.emplace(endpoint_key(member.endpoint()), member.session_fingerprint());
    guid_index_.emplace(member.guid(), member.session_fingerprint());
}

// Erases by key without looking at the owner; leave and close_by_host run entries_intact_locked
// beforehand so that no other member's entry goes.
void InMemoryLobbyRegistry::unindex_locked(const LobbyMember& member) {
    session_index_.erase(member.session_fingerprint());
    endpoint_index_.erase(endpoint_key(member.endpoint()));
    guid_index_.erase(member.guid());
}

LobbyMutationReceipt InMemoryLobbyRegistry::create(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                                   const LobbyMember& host, std::int64_t max_players) {
    require_lobby_id(lobby_id);
    require_actor_is_member(actor, host);
    // The state and the endpoint key need nothing from the registry, so they are built before the
    // lock is taken.
    LobbyState lobby = LobbyState::create(lobby_id, host, max_players);
    const std::string endpoint = endpoint_key(host.endpoint());

    std::lock_guard lock(mutex_);
    if (records_.contains(lobby.lobby_id())) throw LobbyAlreadyExistsError("lobby already exists");
    if (static_cast<std::int64_t>(records_.size()) >= max_lobbies_) {
        throw LobbyRegistryCapacityError("registry lobby limit is reached");
    }
    // The total limit is checked apart from the lobby limit, since a few full lobbies can use it
    // up while records are still free.
    if (member_count_ >= max_total_members_) throw LobbyRegistryCapacityError("registry member limit is reached");
    if (session_index_.contains(host.session_fingerprint())) {
        throw LobbyIdentityConflictError("active session is already registered");
    }
    if (endpoint_index_.contains(endpoint)) throw LobbyIdentityConflictError("peer endpoint is already registered");
    if (guid_index_.contains(host.guid())) throw LobbyIdentityConflictError("RakNet GUID is already registered");
    // The counter is unsigned so that it can step past the signed maximum: generation
    // 9223372036854775807 is still handed out, and the next create is refused here instead of
    // casting to a negative number.
    if (next_generation_ > static_cast<std::uint64_t>(INT64_MAX_VALUE)) {
        registry_error("lobby generation space is exhausted");
    }
    const LobbyVersion version(static_cast<std::int64_t>(next_generation_), 0);
    LobbyMutationReceipt receipt(version, 1, lobby.max_players());
    // The ID is copied out first because the next statement moves the lobby, and reading its ID in
    // that same call could meet the moved-from object.
    std::string id = lobby.lobby_id();
    records_.emplace(std::move(id), Record{std::move(lobby), version});
    index_locked(host);
    ++member_count_;
    // Advanced only once the lobby is stored, so a create refused by a check uses up no
    // generation. Closing gives none back, so an ID that is created again gets a higher generation
    // than before.
    ++next_generation_;
    return receipt;
}

LobbyMutationReceipt InMemoryLobbyRegistry::join(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                                 const LobbyMember& member, const LobbyVersion& expected_version) {
    require_lobby_id(lobby_id);
    require_actor_is_member(actor, member);

    std::lock_guard lock(mutex_);
    const Record& record = record_locked(lobby_id);
    // A joiner is not a member yet, so the version is compared right after the lookup. The index
    // checks that follow span all lobbies: a session already in another lobby cannot join this
    // one.
    require_version(record.version, expected_version);
    if (member_count_ >= max_total_members_) throw LobbyRegistryCapacityError("registry member limit is reached");
    if (session_index_.contains(member.session_fingerprint())) {
        throw LobbyIdentityConflictError("active session is already registered");
    }
    if (endpoint_index_.contains(endpoint_key(member.endpoint()))) {
        throw LobbyIdentityConflictError("peer endpoint is already registered");
    }
    if (guid_index_.contains(member.guid())) throw LobbyIdentityConflictError("RakNet GUID is already registered");
    // Yields a separate state and leaves the record alone, so an exhausted revision below still
    // finds the old lobby in place.
    LobbyState lobby = record.lobby.add_member(member);
    const LobbyVersion version = next_revision(record.version);
    LobbyMutationReceipt receipt(version, static_cast<std::int64_t>(lobby.members().size()), lobby.max_players());

    // Looked up again because record is a const reference. The entry must be there, as the lock
    // has been held since the first lookup.
    Record& stored = records_.find(std::string(lobby_id))->second;
    stored.lobby = std::move(lobby);
    stored.version = version;
    index_locked(member);
    ++member_count_;
    return receipt;
}

LobbyMutationReceipt InMemoryLobbyRegistry::replace_endpoint(std::string_view lobby_id,
                                                             const AuthenticatedLobbyActor& actor,
                                                             const PeerEndpoint& endpoint, std::uint64_t guid,
                                                             const LobbyVersion& expected_version) {
    require_lobby_id(lobby_id);

    std::lock_guard lock(mutex_);
    const Record& record = record_locked(lobby_id);
    // The member is found from the actor's two fingerprints, not from an index given by the
    // caller, and before the version is compared.
    const std::size_t index =
        record.lobby.owned_member_index(actor.subject_fingerprint(), actor.session_fingerprint());
    require_version(record.version, expected_version);
    LobbyState lobby = record.lobby.replace_endpoint_at(index, endpoint, guid);
    const LobbyMember& old_member = record.lobby.members()[index];
    const std::string& session = old_member.session_fingerprint();
    const std::string new_endpoint = endpoint_key(endpoint);
    // A hit that belongs to the same session is no conflict, so a member may change just the port
    // or just the GUID and keep the other value.
    if (const auto it = endpoint_index_.find(new_endpoint); it != endpoint_index_.end() && it->second != session) {
        throw LobbyIdentityConflictError("peer endpoint is already registered");
    }
    if (const auto it = guid_index_.find(guid); it != guid_index_.end() && it->second != session) {
        throw LobbyIdentityConflictError("RakNet GUID is already registered");
    }
    if (!entries_intact_locked(old_member)) registry_error("registry identity index is inconsistent");
    const LobbyVersion version = next_revision(record.version);
    LobbyMutationReceipt receipt(version, static_cast<std::int64_t>(lobby.members().size()), lobby.max_players());

    // Old values are needed to erase the old keys. An unchanged endpoint or GUID keeps its index
    // entry, yet the revision still rises by one even when both are unchanged.
    const std::string old_endpoint = endpoint_key(old_member.endpoint());
    const std::uint64_t old_guid = old_member.guid();
    if (old_endpoint != new_endpoint) {
        endpoint_index_.erase(old_endpoint);
        endpoint_index_.emplace(new_endpoint, session);
    }
    if (old_guid != guid) {
        guid_index_.erase(old_guid);
        guid_index_.emplace(guid, session);
    }
    // Must follow the index updates: session and old_member refer into the state that this
    // assignment replaces.
    Record& stored = records_.find(std::string(lobby_id))->second;
    stored.lobby = std::move(lobby);
    stored.version = version;
    return receipt;
}

// Without an expected version the caller gets the current state. Version and projection are read
// under one lock, so the pair describes the same moment and the version can be passed to a later
// change.
VersionedNetworkProjection InMemoryLobbyRegistry::projection(std::string_view lobby_id,
                                                             const AuthenticatedLobbyActor& actor,
                                                             const std::optional<LobbyVersion>& expected_version) const {
    require_lobby_id(lobby_id);
    std::lock_guard lock(mutex_);
    const Record& record = record_locked(lobby_id);
    NetworkProjection projection =
        record.lobby.projection_for(actor.subject_fingerprint(), actor.session_fingerprint());
    if (expected_version) require_version(record.version, *expected_version);
    return VersionedNetworkProjection(record.version, std::move(projection));
}

LobbyMutationReceipt InMemoryLobbyRegistry::leave(std::string_view lobby_id, const AuthenticatedLobbyActor& actor,
                                                  const LobbyVersion& expected_version) {
    require_lobby_id(lobby_id);
    std::lock_guard lock(mutex_);
    const Record& record = record_locked(lobby_id);
    const std::size_t index =
        record.lobby.owned_member_index(actor.subject_fingerprint(), actor.session_fingerprint());
    require_version(record.version, expected_version);
    // Index 0 is the host. Refusing it here keeps a lobby from losing its host or running empty;
    // close_by_host is the way to end it.
    if (index == 0) throw LobbyOwnershipError("host must close the lobby");
    const LobbyMember member = record.lobby.members()[index];
    if (!entries_intact_locked(member)) registry_error("registry identity index is inconsistent");
    LobbyState lobby = record.lobby.remove_member_at(index);
    const LobbyVersion version = next_revision(record.version);
    LobbyMutationReceipt receipt(version, static_cast<std::int64_t>(lobby.members().size()), lobby.max_players());

    unindex_locked(member);
    Record& stored = records_.find(std::string(lobby_id))->second;
    stored.lobby = std::move(lobby);
    stored.version = version;
    --member_count_;
    return receipt;
}

LobbyClosureReceipt InMemoryLobbyRegistry::close_by_host(std::string_view lobby_id,
                                                         const AuthenticatedLobbyActor& actor,
                                                         const LobbyVersion& expected_version) {
    require_lobby_id(lobby_id);
    std::lock_guard lock(mutex_);
    // Searches directly rather than through record_locked because the iterator is needed for the
    // erase at the end.
    const auto it = records_.find(std::string(lobby_id));
    if (it == records_.end()) throw LobbyNotFoundError("lobby does not exist");
    const Record& record = it->second;
    const std::vector<LobbyMember> members =
        record.lobby.close_by_host(actor.subject_fingerprint(), actor.session_fingerprint());
    require_version(record.version, expected_version);
    // All members are checked before the first is unindexed, so a mismatch on the last one does
    // not leave the lobby half removed.
    for (const LobbyMember& member : members) {
        if (!entries_intact_locked(member)) registry_error("registry identity index is inconsistent");
    }
    // Reports one revision past the last stored one, though no record keeps it: closing (5, 12)
    // with 4 members gives version (5, 13) and 4 removed.
    LobbyClosureReceipt receipt(next_revision(record.version), static_cast<std::int64_t>(members.size()));

    // The members are a separate vector, so they outlive the record erased below. Their session,
    // endpoint and GUID can be registered again once the lock is released.
    for (const LobbyMember& member : members) unindex_locked(member);
    member_count_ -= static_cast<std::int64_t>(members.size());
    records_.erase(it);
    return receipt;
}

// Taken under the lock, so the lobby and member counts belong to the same moment.
InMemoryLobbyRegistry::Summary InMemoryLobbyRegistry::safe_summary() const {
    std::lock_guard lock(mutex_);
    return Summary{static_cast<std::int64_t>(records_.size()), member_count_, max_lobbies_, max_total_members_};
}

// The parameter stays unnamed: neither fingerprint may reach a log through streaming.
std::ostream& operator<<(std::ostream& out, const AuthenticatedLobbyActor&) {
    return out << "AuthenticatedLobbyActor(<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const LobbyVersion& version) {
    return out << "LobbyVersion(generation=" << version.generation() << ", revision=" << version.revision() << ")";
}

std::ostream& operator<<(std::ostream& out, const LobbyMutationReceipt& receipt) {
    return out << "LobbyMutationReceipt(version=" << receipt.version() << ", member_count=" << receipt.member_count()
               << ", max_players=" << receipt.max_players() << ")";
}

std::ostream& operator<<(std::ostream& out, const LobbyClosureReceipt& receipt) {
    return out << "LobbyClosureReceipt(version=" << receipt.version()
               << ", removed_member_count=" << receipt.removed_member_count() << ")";
}

// Prints the role and the counts but none of the members' details.
std::ostream& operator<<(std::ostream& out, const VersionedNetworkProjection& projection) {
    const auto& p = projection.projection();
    return out << "VersionedNetworkProjection(version=" << projection.version() << ", role='" << peer_role_text(p.role())
               << "', member_count=" << p.members().size() << ", max_players=" << p.max_players() << ")";
}

// Goes through safe_summary, so the mutex is held just while the numbers are copied and not while
// the stream is written.
std::ostream& operator<<(std::ostream& out, const InMemoryLobbyRegistry& registry) {
    const auto s = registry.safe_summary();
    return out << "InMemoryLobbyRegistry(lobby_count=" << s.lobby_count << ", member_count=" << s.member_count
               << ", max_lobbies=" << s.max_lobbies << ", max_total_members=" << s.max_total_members << ")";
}

}  // namespace brackmoor::server::multiplayer
