/*
 * Checks the in-memory lobby registry: who may change a lobby, which version a change must carry,
 * and which identities and limits apply across lobbies. A change names a lobby, an authenticated
 * actor and the version the caller last saw, and returns a receipt with the next version, so the
 * tests pass the version from call to call. A version is a generation, drawn from one counter for
 * the whole registry, and a revision that restarts at 0 with each new lobby. Refused calls are
 * followed by calls that reuse the same version or identities, which proves that the refusal
 * changed nothing.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_registry.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::endpoint;
using testing::expect_error;
using testing::member;
using testing::session;
using testing::subject;

// Shares its number with member(n), whose subject and session it must match; actor(3) with
// member(4) is refused as an ownership error.
AuthenticatedLobbyActor actor(std::uint64_t n) { return AuthenticatedLobbyActor(subject(n), session(n)); }

class LobbyRegistry : public ::testing::Test {
protected:
    // Room for 16 lobbies and 64 members in total. GoogleTest builds a new fixture for each test,
    // so generations start at 1 again every time.
    InMemoryLobbyRegistry registry{16, 64};

    // Lobby with members host, host+1, ..., host+count-1.
    LobbyVersion make_lobby(const std::string& id, std::uint64_t host, int count, int max_players = 8) {
        // Each join needs the version the previous change returned. In a fresh registry,
        // make_lobby("A", 1, 3) goes from (1, 0) at creation to (1, 1) and returns (1, 2).
        LobbyVersion v = registry.create(id, actor(host), member(host), max_players).version();
        // Starts after the host, so a count of 1 makes no joins and returns the version from
        // create.
        for (std::uint64_t n = host + 1; n < host + static_cast<std::uint64_t>(count); ++n) {
            v = registry.join(id, actor(n), member(n), v).version();
        }
        return v;
    }
};

// Creation gives (1, 0), and each accepted change adds one to the revision. Actor 3 still sends
// (1, 0) when the lobby is at (1, 1), so its join is refused; the next change then yields (1, 2),
// so the refusal used up no revision.
TEST_F(LobbyRegistry, VersionsAdvancePerChange) {
    const auto created = registry.create("1000000001", actor(1), member(1), 4);
    EXPECT_EQ(created.version(), LobbyVersion(1, 0));
    EXPECT_EQ(created.member_count(), 1);
    const auto joined = registry.join("1000000001", actor(2), member(2), created.version());
    EXPECT_EQ(joined.version(), LobbyVersion(1, 1));
    EXPECT_EQ(joined.safe_summary(), (LobbyMutationReceipt::Summary{1, 1, 2, 4}));
    expect_error<LobbyVersionConflictError>([&] { registry.join("1000000001", actor(3), member(3), created.version()); },
                                            "lobby version is stale");
    // The same endpoint and GUID again still raises the revision.
    const auto same = registry.replace_endpoint("1000000001", actor(2), endpoint(2), 2, joined.version());
    EXPECT_EQ(same.version(), LobbyVersion(1, 2));
    const auto projection = registry.projection("1000000001", actor(2), same.version());
    EXPECT_EQ(projection.projection().role(), PeerRole::CLIENT);
    EXPECT_EQ(projection.safe_summary(), (VersionedNetworkProjection::Summary{1, 2, "client", 2, 4, false}));
    // The fields are lobbies, members, lobby limit and member limit.
    EXPECT_EQ(registry.safe_summary(), (InMemoryLobbyRegistry::Summary{1, 2, 16, 64}));
}

// Closing counts as a change too, so the lobby goes from (1, 1) to (1, 2), and the removed count
// includes the host. The same id then comes back as (2, 0). The old (1, 0) has the same revision
// as the new lobby, so only the generation can refuse it.
TEST_F(LobbyRegistry, ClosedAndRecreatedLobbyHasANewGeneration) {
    const LobbyVersion old = make_lobby("L", 1, 2);
    const auto closed = registry.close_by_host("L", actor(1), old);
    EXPECT_EQ(closed.version(), LobbyVersion(old.generation(), old.revision() + 1));
    EXPECT_EQ(closed.removed_member_count(), 2);
    const auto again = registry.create("L", actor(1), member(1), 4);
    EXPECT_EQ(again.version(), LobbyVersion(2, 0));
    // revision 1 in both generations: only the generation tells them apart
    const LobbyVersion stale(1, 0);
    expect_error<LobbyVersionConflictError>([&] { registry.join("L", actor(2), member(2), stale); },
                                            "lobby version is stale");
}

// Lobby A takes generation 1. Three creates then fail, on a session in use, an existing id and a
// player limit of 65, and B still gets generation 2. Actor 2 appears in two of the failures and
// can host afterwards, so a refused create reserves no identity either.
TEST_F(LobbyRegistry, AFailedCreateConsumesNoGeneration) {
    make_lobby("A", 1, 1);
    expect_error<LobbyIdentityConflictError>([&] { registry.create("B", actor(1), member(1), 4); },
                                             "active session is already registered");
    expect_error<LobbyAlreadyExistsError>([&] { registry.create("A", actor(2), member(2), 4); }, "lobby already exists");
    expect_error<MultiplayerControlError>([&] { registry.create("B", actor(2), member(2), 65); },
                                          "max_players is invalid");
    EXPECT_EQ(registry.create("B", actor(2), member(2), 4).version(), LobbyVersion(2, 0));
}

// Session, endpoint and GUID are unique over the whole registry, but an account is not: subject 1
// with user ID 1 may host B while it hosts A. Each refused member differs from the registered ones
// in all but one field, so the message can come only from that field.
TEST_F(LobbyRegistry, GlobalIdentityIndexes) {
    make_lobby("A", 1, 2);
    // Another session, endpoint and GUID of the same account may host elsewhere.
    const LobbyMember same_account(subject(1), session(50), 1, "Host again", endpoint(50), 50);
    EXPECT_NO_THROW(registry.create("B", AuthenticatedLobbyActor(subject(1), session(50)), same_account, 4));
    const LobbyMember reuses_endpoint(subject(60), session(60), 60, "x", endpoint(2), 60);
    expect_error<LobbyIdentityConflictError>(
        [&] { registry.create("C", AuthenticatedLobbyActor(subject(60), session(60)), reuses_endpoint, 4); },
        "peer endpoint is already registered");
    const LobbyMember reuses_guid(subject(60), session(60), 60, "x", endpoint(60), 2);
    expect_error<LobbyIdentityConflictError>(
        [&] { registry.create("C", AuthenticatedLobbyActor(subject(60), session(60)), reuses_guid, 4); },
        "RakNet GUID is already registered");
    EXPECT_EQ(registry.safe_summary().lobby_count, 2);
    EXPECT_EQ(registry.safe_summary().member_count, 3);
}

// Identities held in another lobby and those held in the same lobby give different messages:
// endpoint(10) belongs to B and is reported as registered, while endpoint(3) belongs to A itself
// and is reported as duplicated.
TEST_F(LobbyRegistry, ReplaceEndpointChecks) {
    const LobbyVersion a = make_lobby("A", 1, 3);
    make_lobby("B", 10, 1);
    expect_error<LobbyIdentityConflictError>([&] { registry.replace_endpoint("A", actor(2), endpoint(10), 77, a); },
                                             "peer endpoint is already registered");
    expect_error<LobbyIdentityConflictError>([&] { registry.replace_endpoint("A", actor(2), endpoint(77), 10, a); },
                                             "RakNet GUID is already registered");
    expect_error<MultiplayerControlError>([&] { registry.replace_endpoint("A", actor(2), endpoint(3), 77, a); },
                                          "lobby endpoint identity is duplicated");
    // Ownership is tested before the version.
    expect_error<LobbyOwnershipError>([&] { registry.replace_endpoint("A", actor(10), endpoint(77), 77, LobbyVersion(9, 9)); },
                                      "lobby membership does not match");
    // Version a is still accepted after four refused calls, so none of them raised the revision.
    const auto moved = registry.replace_endpoint("A", actor(2), endpoint(77), 77, a);
    // The old endpoint and GUID are free again; the new ones are taken.
    EXPECT_NO_THROW(registry.create("C", actor(20), LobbyMember(subject(20), session(20), 20, "x", endpoint(2), 2), 4));
    expect_error<LobbyIdentityConflictError>(
        [&] { registry.create("D", actor(21), LobbyMember(subject(21), session(21), 21, "x", endpoint(77), 21), 4); },
        "peer endpoint is already registered");
    // The moved member keeps its place, second after the host.
    EXPECT_EQ(registry.projection("A", actor(1), moved.version()).projection().members()[1].endpoint(), endpoint(77));
}

// An actor without the right to a lobby gets the ownership error even when its version is stale.
// The host may not leave and a client may not close, both tried with the current version so that
// nothing else can be the cause.
TEST_F(LobbyRegistry, OwnershipOutranksVersion) {
    const LobbyVersion v = make_lobby("A", 1, 2);
    const LobbyVersion stale(v.generation(), 0);
    expect_error<LobbyOwnershipError>([&] { registry.projection("A", actor(9), stale); },
                                      "lobby membership does not match");
    expect_error<LobbyOwnershipError>([&] { registry.leave("A", actor(1), v); }, "host must close the lobby");
    expect_error<LobbyOwnershipError>([&] { registry.close_by_host("A", actor(2), v); },
                                      "lobby ownership does not match");
    // The version is optional for a projection. "Z" is a well-formed id with no lobby, while "bad
    // id" is refused for its form.
    expect_error<LobbyNotFoundError>([&] { registry.projection("Z", actor(1)); }, "lobby does not exist");
    expect_error<LobbyRegistryError>([&] { registry.projection("bad id", actor(1)); }, "lobby ID is invalid");
    expect_error<LobbyOwnershipError>([&] { registry.join("A", actor(3), member(4), v); },
                                      "authenticated lobby actor does not match member");
    expect_error<LobbyOwnershipError>([&] { registry.create("B", actor(3), member(4), 4); },
                                      "authenticated lobby actor does not match member");
    EXPECT_EQ(registry.safe_summary().member_count, 2);
}

TEST_F(LobbyRegistry, LimitsAndReleases) {
    InMemoryLobbyRegistry small(4, 2);
    // The member limit counts over all lobbies, and a host counts as a member. With two members in
    // A the registry is full, so a new lobby fails although 4 are allowed, and so does a join
    // although A has 2 of 4 players. One leave makes room for the host of B.
    LobbyVersion v = small.create("A", actor(1), member(1), 4).version();
    v = small.join("A", actor(2), member(2), v).version();
    expect_error<LobbyRegistryCapacityError>([&] { small.create("B", actor(3), member(3), 4); },
                                             "registry member limit is reached");
    expect_error<LobbyRegistryCapacityError>([&] { small.join("A", actor(3), member(3), v); },
                                             "registry member limit is reached");
    v = small.leave("A", actor(2), v).version();
    EXPECT_NO_THROW(small.create("B", actor(3), member(3), 4));

    InMemoryLobbyRegistry one(1, 10);
    one.create("A", actor(1), member(1), 4);
    // The id is looked up before the lobby limit is tested: repeating "A" reports the existing
    // lobby even though the registry is also full.
    expect_error<LobbyAlreadyExistsError>([&] { one.create("A", actor(2), member(2), 4); }, "lobby already exists");
    expect_error<LobbyRegistryCapacityError>([&] { one.create("B", actor(2), member(2), 4); },
                                             "registry lobby limit is reached");

    expect_error<LobbyRegistryError>([] { InMemoryLobbyRegistry(0, 1); }, "registry lobby limit is invalid");
    expect_error<LobbyRegistryError>([] { InMemoryLobbyRegistry(4097, 1); }, "registry lobby limit is invalid");
    expect_error<LobbyRegistryError>([] { InMemoryLobbyRegistry(1, 262'145); }, "registry member limit is invalid");
}

// The lobby is full at 2 of 2, at version (1, 1). The three refused calls must leave the counts,
// the member list and the version as they were.
TEST_F(LobbyRegistry, AFailedChangeLeavesNothingBehind) {
    const LobbyVersion v = make_lobby("A", 1, 2, 2);
    const auto before = registry.safe_summary();
    expect_error<LobbyCapacityError>([&] { registry.join("A", actor(3), member(3), v); }, "lobby is full");
    // Wrong in three ways: it repeats the host's user ID, joins a full lobby and comes with an old
    // version. The version is reported first.
    const LobbyMember repeats_user(subject(4), session(4), 1, "x", endpoint(4), 4);
    expect_error<LobbyVersionConflictError>([&] { registry.join("A", actor(4), repeats_user, LobbyVersion(1, 0)); },
                                            "lobby version is stale");
    expect_error<MultiplayerControlError>([&] { registry.replace_endpoint("A", actor(2), endpoint(1), 99, v); },
                                          "lobby endpoint identity is duplicated");
    EXPECT_EQ(registry.safe_summary(), before);
    EXPECT_EQ(registry.projection("A", actor(1), v).projection().members()[1], member(2));
    // Nothing of the refused joiners or of the refused endpoint stayed indexed.
    EXPECT_NO_THROW(registry.create("B", actor(3), member(3), 2));
    // Endpoint 99 was not part of the refused move, but GUID 99 was, and it is free to use here.
    EXPECT_NO_THROW(registry.create("C", actor(4), LobbyMember(subject(4), session(4), 4, "x", endpoint(99), 99), 2));
}

// Members 3 and 1 swap roles on their return: the former client hosts and the former host joins,
// so no trace of the old role remains.
TEST_F(LobbyRegistry, CloseFreesEveryIdentity) {
    const LobbyVersion v = make_lobby("A", 1, 3);
    registry.close_by_host("A", actor(1), v);
    EXPECT_EQ(registry.safe_summary(), (InMemoryLobbyRegistry::Summary{0, 0, 16, 64}));
    // The same sessions, endpoints and GUIDs register again, in another order.
    const LobbyVersion again = registry.create("B", actor(3), member(3), 4).version();
    EXPECT_NO_THROW(registry.join("B", actor(1), member(1), again));
}

// Generations start at 1 and revisions at 0. In the receipt with 5 members and a limit of 4, each
// number is in range by itself, so it is the comparison of the two that fails.
TEST_F(LobbyRegistry, ValuesRefuseOutOfRangeFields) {
    expect_error<LobbyRegistryError>([] { LobbyVersion(0, 0); }, "lobby generation is invalid");
    expect_error<LobbyRegistryError>([] { LobbyVersion(1, -1); }, "lobby revision is invalid");
    expect_error<LobbyRegistryError>([] { AuthenticatedLobbyActor("00", session(1)); },
                                     "subject fingerprint is invalid");
    expect_error<LobbyRegistryError>([] { AuthenticatedLobbyActor(subject(1), ""); }, "session fingerprint is invalid");
    expect_error<LobbyRegistryError>([] { LobbyMutationReceipt(LobbyVersion(1, 0), 0, 4); },
                                     "lobby member count is invalid");
    expect_error<LobbyRegistryError>([] { LobbyMutationReceipt(LobbyVersion(1, 0), 1, 65); },
                                     "lobby max_players is invalid");
    expect_error<LobbyRegistryError>([] { LobbyMutationReceipt(LobbyVersion(1, 0), 5, 4); },
                                     "lobby mutation result is inconsistent");
    expect_error<LobbyRegistryError>([] { LobbyClosureReceipt(LobbyVersion(1, 0), 65); },
                                     "removed lobby member count is invalid");
    std::ostringstream out;
    // Receipts print their versions and counts, but an actor prints no part of its fingerprints.
    out << actor(1) << " " << LobbyMutationReceipt(LobbyVersion(3, 4), 2, 8) << " "
        << LobbyClosureReceipt(LobbyVersion(3, 5), 2);
    EXPECT_EQ(out.str(),
              "AuthenticatedLobbyActor(<redacted>) LobbyMutationReceipt(version=LobbyVersion(generation=3, revision=4), "
              "member_count=2, max_players=8) LobbyClosureReceipt(version=LobbyVersion(generation=3, revision=5), "
              "removed_member_count=2)");
    InMemoryLobbyRegistry small(2, 3);
    std::ostringstream summary;
    summary << small;
    EXPECT_EQ(summary.str(), "InMemoryLobbyRegistry(lobby_count=0, member_count=0, max_lobbies=2, max_total_members=3)");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
