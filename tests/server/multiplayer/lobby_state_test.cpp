/*
 * Checks the lobby value types: endpoints, members, the lobby itself and the projection one member
 * gets of it. A LobbyState is not changed in place; add, remove and replace return a new lobby, so
 * the tests keep the old one and compare it afterwards. Constructors validate their arguments in a
 * fixed order, and many cases break several rules at once to pin down which is reported first. A
 * randomised test at the end compares the shortcut checks of a change with the full check of the
 * constructor.
 */
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_control.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::endpoint;
using testing::expect_error;
using testing::member;
using testing::session;
using testing::subject;

template <class T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Member 1 is the host and the others follow in number order, so member(n) sits at index n - 1. A
// count of 1 or less gives the host alone.
LobbyState lobby_of(int count, int max_players = 8) {
    LobbyState lobby = LobbyState::create("1000000001", member(1), max_players);
    for (int i = 2; i <= count; ++i) lobby = lobby.add_member(member(static_cast<std::uint64_t>(i)));
    return lobby;
}

// Two kinds of bad address have their own messages. Leading zeros, IPv6 forms, a trailing space
// and host names are not IPv4 text at all; the unspecified, multicast and broadcast addresses
// parse but cannot name a peer. Loopback is accepted.
TEST(LobbyState, EndpointAddressRules) {
    EXPECT_EQ(PeerEndpoint("127.0.0.1", 1).address(), "127.0.0.1");
    EXPECT_EQ(PeerEndpoint("10.0.0.1", 65535).port(), 65535);
    for (const char* text : {"01.2.3.4", "::1", "::ffff:10.0.0.1", "1.2.3.4 ", "010.000.000.001", "host"}) {
        expect_error<MultiplayerControlError>([&] { PeerEndpoint(text, 80); }, "peer address must be IPv4 text");
    }
    for (const char* text : {"0.0.0.0", "224.0.0.1", "239.1.2.3", "255.255.255.255"}) {
        expect_error<MultiplayerControlError>([&] { PeerEndpoint(text, 80); }, "peer address is not a usable endpoint");
    }
    // The port is passed as a wide signed number, so 65536 and -1 reach the range check instead of
    // wrapping to a valid port.
    for (std::int64_t port : {0LL, 65536LL, -1LL}) {
        expect_error<MultiplayerControlError>([&] { PeerEndpoint("10.0.0.1", port); }, "peer port is invalid");
    }
}

// The handle limit counts code points, not bytes: 128 four-byte characters make 512 bytes and
// pass, and one more character fails.
TEST(LobbyState, MemberFieldRules) {
    const std::string four_byte = "\xF0\x9F\xA6\x8C";  // one deer, four UTF-8 bytes
    std::string h128, h129;
    for (int i = 0; i < 128; ++i) h128 += four_byte;
    h129 = h128 + four_byte;
    EXPECT_EQ(LobbyMember(subject(1), session(1), 1, h128, endpoint(1), 1).handle().size(), 512u);
    EXPECT_EQ(LobbyMember(subject(1), session(1), 1, "Jos\xC3\xA9", endpoint(1), 1).handle(), "Jos\xC3\xA9");
    // The accent written as a separate combining mark is refused, while the single-character form
    // above is accepted. The empty text, a tab, a zero-width space and a byte that is not valid
    // UTF-8 are refused too. One literal is split before "b" because b is a hex digit and would
    // otherwise be read as part of the escape.
    for (const std::string& handle : {h129, std::string("Jose\xCC\x81"), std::string(""), std::string("a\tb"),
                                      std::string("a\xE2\x80\x8B" "b"), std::string("\xFF")}) {
        expect_error<MultiplayerControlError>([&] { LobbyMember(subject(1), session(1), 1, handle, endpoint(1), 1); },
                                              "peer handle is invalid");
    }
    EXPECT_EQ(LobbyMember(subject(1), session(1), 1, "a", endpoint(1), 18'446'744'073'709'551'614ULL).guid(),
              18'446'744'073'709'551'614ULL);
    // Both ends of the 64-bit range are refused, while the value one below the maximum is accepted
    // above.
    for (std::uint64_t guid : {0ULL, 18'446'744'073'709'551'615ULL}) {
        expect_error<MultiplayerControlError>([&] { LobbyMember(subject(1), session(1), 1, "a", endpoint(1), guid); },
                                              "RakNet GUID is invalid");
    }
    expect_error<MultiplayerControlError>([&] { LobbyMember(subject(1), session(1), 0, "a", endpoint(1), 1); },
                                          "user ID is invalid");
    // One character too few here and one too many in the next check: a fingerprint must have its
    // exact length.
    expect_error<MultiplayerControlError>([&] { LobbyMember(subject(1).substr(1), session(1), 1, "a", endpoint(1), 1); },
                                          "subject fingerprint is invalid");
    expect_error<MultiplayerControlError>(
        [&] { LobbyMember(subject(1), session(1) + "0", 1, "a", endpoint(1), 1); }, "session fingerprint is invalid");
    // Stored upper-case whatever the case given.
    EXPECT_EQ(LobbyMember(lower(subject(1)), session(1), 1, "a", endpoint(1), 1).subject_fingerprint(), subject(1));
}

// There is no trimming and no case folding, so "HOST" and "client " with a trailing space both
// fail.
TEST(LobbyState, RolesAreExactText) {
    EXPECT_EQ(peer_role_from_text("host"), PeerRole::HOST);
    EXPECT_EQ(peer_role_from_text("single_player"), PeerRole::SINGLE_PLAYER);
    for (const char* text : {"HOST", "Host", "", "client ", "observer"}) {
        expect_error<MultiplayerControlError>([&] { peer_role_from_text(text); }, "peer role is invalid");
    }
}

// The early cases leave the later arguments wrong as well, so each message shows which check runs
// first. "bad id" comes with a bad subject, session, user, limit and member list, and only the id
// is reported; the next cases repair one argument at a time.
TEST(LobbyState, ConstructionFailuresInOrder) {
    const std::vector<LobbyMember> two = {member(1), member(2)};
    // expect_error takes the exception type as a template argument, which a table cannot hold, so
    // the two flags select the branch in the loop.
    struct Case {
        const char* what;
        std::function<void()> build;
        std::string message;
        bool capacity = false;
        bool ownership = false;
    };
    // In the "host" case member 2 is in the list and all its fields match, yet the lobby is
    // refused: the host must be the first member.
    const std::vector<Case> cases = {
        {"id", [&] { LobbyState("bad id", "x", "x", 0, 0, {}); }, "lobby ID is invalid"},
        {"id too long", [&] { LobbyState(std::string(129, 'a'), subject(1), session(1), 1, 8, two); }, "lobby ID is invalid"},
        {"subject", [&] { LobbyState("L", "x", "x", 0, 0, {}); }, "host subject fingerprint is invalid"},
        {"session", [&] { LobbyState("L", subject(1), "x", 0, 0, {}); }, "host session fingerprint is invalid"},
        {"user", [&] { LobbyState("L", subject(1), session(1), 0, 0, {}); }, "host user ID is invalid"},
        {"max", [&] { LobbyState("L", subject(1), session(1), 1, 65, {}); }, "max_players is invalid"},
        {"empty", [&] { LobbyState("L", subject(1), session(1), 1, 8, {}); }, "lobby must contain its host"},
        {"over", [&] { LobbyState("L", subject(1), session(1), 1, 1, two); }, "lobby capacity is exceeded", true},
        {"host", [&] { LobbyState("L", subject(2), session(2), 2, 8, two); }, "lobby host ownership is inconsistent",
         false, true},
        {"host user", [&] { LobbyState("L", subject(1), session(1), 7, 8, two); },
         "lobby host ownership is inconsistent", false, true},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since all cases share the same lines of code.
        SCOPED_TRACE(c.what);
        if (c.capacity) expect_error<LobbyCapacityError>(c.build, c.message);
        else if (c.ownership) expect_error<LobbyOwnershipError>(c.build, c.message);
        else expect_error<MultiplayerControlError>(c.build, c.message);
    }
}

// Identities are compared in the order subject, session, user, GUID, endpoint. The fourth case
// repeats both GUID and endpoint of the host and reports the GUID; the endpoint is reported only
// when it is the one thing repeated.
TEST(LobbyState, RepeatedIdentitiesReportTheFirstKind) {
    const LobbyMember host = member(1);
    const auto with = [&](std::string s, std::string se, std::int64_t user, PeerEndpoint ep, std::uint64_t guid) {
        return LobbyMember(s, se, user, "Other", ep, guid);
    };
    struct Case {
        LobbyMember second;
        const char* message;
    };
    const std::vector<Case> cases = {
        {with(subject(1), session(1), 1, endpoint(1), 1), "lobby subject identity is duplicated"},
        {with(subject(2), session(1), 1, endpoint(1), 1), "lobby session identity is duplicated"},
        {with(subject(2), session(2), 1, endpoint(2), 2), "lobby user identity is duplicated"},
        {with(subject(2), session(2), 2, endpoint(1), 1), "lobby GUID identity is duplicated"},
        {with(subject(2), session(2), 2, endpoint(1), 2), "lobby endpoint identity is duplicated"},
    };
    const LobbyState lobby = LobbyState::create("L", host, 8);
    for (const Case& c : cases) {
        expect_error<MultiplayerControlError>([&] { lobby.add_member(c.second); }, c.message);
    }
    EXPECT_EQ(lobby.members().size(), 1u);  // unchanged
}

// Member 3 repeats the host's session and the lobby is at 2 of 2, so both errors apply and
// capacity is the one reported.
TEST(LobbyState, FullLobbyIsReportedBeforeADuplicate) {
    const LobbyState single = LobbyState::create("L", member(1), 1);
    expect_error<LobbyCapacityError>([&] { single.add_member(member(2)); }, "lobby is full");
    const LobbyState full = lobby_of(2, 2);
    const LobbyMember repeats_host_session(subject(3), session(1), 3, "x", endpoint(3), 3);
    expect_error<LobbyCapacityError>([&] { full.add_member(repeats_host_session); }, "lobby is full");
}

// Removal keeps the order of the remaining members, so member 3 moves up to index 1, and the
// original lobby still has three.
TEST(LobbyState, OwnershipAndRemoval) {
    const LobbyState lobby = lobby_of(3);
    // Lower-case fingerprints find the member stored upper-case.
    EXPECT_EQ(lobby.projection_for(lower(subject(2)), lower(session(2))).local(), member(2));

    expect_error<LobbyOwnershipError>([&] { lobby.remove_member(subject(1), session(1)); },
                                      "host must close the lobby");
    const LobbyState after = lobby.remove_member(subject(2), session(2));
    ASSERT_EQ(after.members().size(), 2u);
    EXPECT_EQ(after.members()[0], member(1));
    EXPECT_EQ(after.members()[1], member(3));
    EXPECT_EQ(lobby.members().size(), 3u);

    // Both values exist in the lobby but belong to different members; subject and session have to
    // match the same one. Malformed text such as "zz" is refused for its form instead.
    expect_error<LobbyOwnershipError>([&] { lobby.remove_member(subject(2), session(3)); },
                                      "lobby membership does not match");
    expect_error<MultiplayerControlError>([&] { lobby.remove_member("zz", session(2)); },
                                          "subject fingerprint is invalid");
    expect_error<MultiplayerControlError>([&] { lobby.projection_for(subject(2), "zz"); },
                                          "session fingerprint is invalid");

    expect_error<LobbyOwnershipError>([&] { lobby.close_by_host(subject(2), session(2)); },
                                      "lobby ownership does not match");
    // Closing returns the members that were in the lobby and leaves the value itself as it was.
    const auto closed = lobby.close_by_host(lower(subject(1)), session(1));
    EXPECT_EQ(closed, lobby.members());
    EXPECT_EQ(lobby, lobby_of(3));
}

// A member's own endpoint and GUID do not count as duplicates, so replacing them with the same
// values gives an equal lobby. A real move changes just those two fields and keeps the handle and
// the position.
TEST(LobbyState, ReplaceEndpoint) {
    const LobbyState lobby = lobby_of(3);
    const LobbyState same = lobby.replace_endpoint(subject(2), session(2), endpoint(2), 2);
    EXPECT_EQ(same, lobby);
    const LobbyState moved = lobby.replace_endpoint(subject(2), session(2), endpoint(99), 99);
    EXPECT_EQ(moved.members()[1].endpoint(), endpoint(99));
    EXPECT_EQ(moved.members()[1].guid(), 99u);
    EXPECT_EQ(moved.members()[1].handle(), member(2).handle());
    // Member 3 holds the endpoint here and the GUID in the next check, each paired with an unused
    // partner, so each message has one possible cause.
    expect_error<MultiplayerControlError>([&] { lobby.replace_endpoint(subject(2), session(2), endpoint(3), 99); },
                                          "lobby endpoint identity is duplicated");
    expect_error<MultiplayerControlError>([&] { lobby.replace_endpoint(subject(2), session(2), endpoint(99), 3); },
                                          "lobby GUID identity is duplicated");
    expect_error<MultiplayerControlError>([&] { lobby.replace_endpoint(subject(2), session(2), endpoint(99), 0); },
                                          "RakNet GUID is invalid");
    // Ownership is reported before the GUID.
    expect_error<LobbyOwnershipError>([&] { lobby.replace_endpoint(subject(9), session(9), endpoint(99), 0); },
                                      "lobby membership does not match");
}

// A projection holds the full member list, the local member and its role. The same lobby gives
// member 1 the host role and member 2 the client role.
TEST(LobbyState, ProjectionsAndTheirInvariants) {
    const LobbyState lobby = lobby_of(3, 4);
    const NetworkProjection host = lobby.projection_for(subject(1), session(1));
    const NetworkProjection client = lobby.projection_for(subject(2), session(2));
    EXPECT_EQ(host.role(), PeerRole::HOST);
    EXPECT_EQ(client.role(), PeerRole::CLIENT);
    EXPECT_EQ(client.local(), member(2));
    EXPECT_EQ(client.members(), lobby.members());
    EXPECT_EQ(client.safe_summary(), (NetworkProjection::Summary{"client", 3, 4, false}));

    const std::vector<LobbyMember> ms = lobby.members();
    struct Case {
        std::function<void()> build;
        const char* message;
        bool capacity = false;
    };
    // The host user ID must be that of the first member: 2 is the ID of a real member and still
    // fails. The local member must be in the list, and its role must fit its place, so neither a
    // client at index 0 nor a host at index 1 is accepted.
    const std::vector<Case> cases = {
        {[&] { NetworkProjection(PeerRole::SINGLE_PLAYER, ms[0], 1, 4, ms); }, "network projection role is invalid"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 0, 4, ms); }, "host user ID is invalid"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 1, 0, ms); }, "max_players is invalid"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 1, 4, {}); }, "network projection members are invalid"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 1, 2, ms); }, "network projection capacity is exceeded", true},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 1, 4, {ms[0], ms[0]}); }, "lobby subject identity is duplicated"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[0], 2, 4, ms); }, "network projection host is inconsistent"},
        {[&] { NetworkProjection(PeerRole::CLIENT, member(9), 1, 4, ms); }, "network projection local member is absent"},
        {[&] { NetworkProjection(PeerRole::CLIENT, ms[0], 1, 4, ms); }, "network projection role is inconsistent"},
        {[&] { NetworkProjection(PeerRole::HOST, ms[1], 1, 4, ms); }, "network projection role is inconsistent"},
    };
    for (const Case& c : cases) {
        if (c.capacity) expect_error<LobbyCapacityError>(c.build, c.message);
        else expect_error<MultiplayerControlError>(c.build, c.message);
    }
}

// Changes check only what they change; they must report what a full check
// of the resulting lobby reports.
TEST(LobbyState, ChangesAgreeWithAFullCheck) {
    // The fixed seed gives the same number sequence on every run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    // Yields 1 to n, never 0. The lobby holds members 1 to 3 and most picks go up to 5, so 1 to 3
    // collide and 4 and 5 are free.
    const auto pick = [&](int n) { return static_cast<std::uint64_t>(random() % static_cast<unsigned>(n)) + 1; };
    // Turns success and failure into comparable text: an accepted fourth member gives "ok 4", a
    // refusal gives its message. Both sides must agree on the message, not just on failing.
    const auto outcome = [](const std::function<LobbyState()>& build) -> std::string {
        try {
            return "ok " + std::to_string(build().members().size());
        } catch (const MultiplayerControlError& e) {
            return e.what();
        }
    };
    for (int round = 0; round < 400; ++round) {
        // With a limit of 6 and at most four members, capacity never decides the outcome, so the
        // identity checks are what is compared.
        LobbyState lobby = lobby_of(3, 6);
        const LobbyMember candidate(subject(pick(5)), session(pick(5)), static_cast<std::int64_t>(pick(5)), "c",
                                    endpoint(pick(5)), pick(5));
        std::vector<LobbyMember> appended = lobby.members();
        appended.push_back(candidate);
        // Both sides get the same finished candidate, whatever order its picks were drawn in.
        EXPECT_EQ(outcome([&] { return lobby.add_member(candidate); }),
                  outcome([&] { return LobbyState("1000000001", subject(1), session(1), 1, 6, appended); }));

        const std::uint64_t who = pick(3);
        const PeerEndpoint to = endpoint(pick(5));
        const std::uint64_t guid = pick(5);
        std::vector<LobbyMember> replaced = lobby.members();
        // Runs outside outcome, so an exception here would fail the test. The picks start at 1,
        // which keeps the invalid GUID 0 out.
        replaced[who - 1] = replaced[who - 1].with_endpoint(to, guid);
        EXPECT_EQ(outcome([&] { return lobby.replace_endpoint(subject(who), session(who), to, guid); }),
                  outcome([&] { return LobbyState("1000000001", subject(1), session(1), 1, 6, replaced); }));
    }
}

// Endpoints and members print no field at all, while lobbies and projections print counts, limits
// and the role but no identity.
TEST(LobbyState, PrintableFormsHideEveryField) {
    const LobbyState lobby = lobby_of(2);
    EXPECT_EQ(printed(endpoint(1)), "PeerEndpoint(<redacted>)");
    EXPECT_EQ(printed(member(1)), "LobbyMember(<redacted>)");
    EXPECT_EQ(printed(lobby), "LobbyState(member_count=2, max_players=8)");
    EXPECT_EQ(printed(lobby.projection_for(subject(2), session(2))),
              "NetworkProjection(role='client', member_count=2, max_players=8)");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
