/*
 * Puts the lobby registry and the alias service under load from many threads that take no locks of
 * their own. Each thread works on its own block of ids or its own account, so it can assert exact
 * results while the others interfere, and a small shared pool adds deliberate conflicts. Once the
 * threads are joined, the totals are compared with exact figures to show that nothing was lost or
 * left behind.
 */
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/multiplayer_registry.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::endpoint;
using testing::member;
using testing::session;
using testing::subject;

constexpr int WRITERS = 8;
constexpr int READERS = 8;
constexpr int ROUNDS = 150;
// Far above the writers' own ids, which end at 8501, so pool members clash only with each other.
constexpr std::uint64_t POOL = 900'000;  // members every writer competes for

AuthenticatedLobbyActor actor(std::uint64_t n) { return AuthenticatedLobbyActor(subject(n), session(n)); }
// Gives each writer a separate block of 1000 ids: writer 0 starts at 1000, writer 7 at 8000. The
// offsets used are 0 to 3, 500 and 501, so blocks never overlap.
std::uint64_t base(int t) { return static_cast<std::uint64_t>(t + 1) * 1000; }
std::string lobby_id(int t) { return "lobby-" + std::to_string(t); }

// Each writer repeatedly builds, changes and closes its own lobby while the readers look at random
// ones. Ids are reused every round, so anything not released on close makes a later round fail.
TEST(MultiplayerConcurrency, RegistryUnderContention) {
    InMemoryLobbyRegistry registry(64, 512);
    std::atomic<int> writers_left{WRITERS};
    std::atomic<int> pool_joins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t) {
        threads.emplace_back([&, t] {
            const std::uint64_t b = base(t);
            for (int r = 0; r < ROUNDS; ++r) {
                // Every change takes the version returned by the one before. Only this thread
                // changes the lobby, so v is current as long as each result is assigned back.
                LobbyVersion v = registry.create(lobby_id(t), actor(b), member(b), 8).version();
                for (std::uint64_t n = b + 1; n <= b + 3; ++n) v = registry.join(lobby_id(t), actor(n), member(n), v).version();
                // A member every writer wants: at most one lobby may hold it.
                const std::uint64_t contested = POOL + static_cast<std::uint64_t>(r % 3);
                // Only the identity conflict is expected. Another exception would leave the thread
                // function and terminate the process. On a conflict v is not assigned, and the old
                // version stays valid for the next call.
                try {
                    v = registry.join(lobby_id(t), actor(contested), member(contested), v).version();
                    ++pool_joins;
                } catch (const LobbyIdentityConflictError&) {
                }
                // Alternates between two ids, for writer 0 between 1500 and 1501, so successive
                // rounds move to a different endpoint and GUID.
                const std::uint64_t moved = b + 500 + static_cast<std::uint64_t>(r % 2);
                v = registry.replace_endpoint(lobby_id(t), actor(b + 1), endpoint(moved), moved, v).version();
                v = registry.leave(lobby_id(t), actor(b + 2), v).version();
                // Index 1 is the first member to join after the host, and the departure of b + 2
                // behind it does not shift it.
                EXPECT_EQ(registry.projection(lobby_id(t), actor(b + 1), v).projection().members()[1].guid(), moved);
                // Frees the host, the remaining members and a pool member if one joined, so the
                // next round can create the same lobby again.
                registry.close_by_host(lobby_id(t), actor(b), v);
            }
            --writers_left;
        });
    }
    for (int t = 0; t < READERS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            while (writers_left.load() > 0) {
                const int target = static_cast<int>(random() % WRITERS);
                // A lobby is absent between a writer's close and its next create, so not finding
                // it is a normal outcome here.
                try {
                    const auto seen = registry.projection(lobby_id(target), actor(base(target)));
                    const auto& members = seen.projection().members();
                    EXPECT_EQ(seen.projection().role(), PeerRole::HOST);
                    // The host, three joiners and at most one pool member.
                    EXPECT_LE(members.size(), 5u);
                    EXPECT_EQ(members.front().subject_fingerprint(), subject(base(target)));
                } catch (const LobbyNotFoundError&) {
                }
                const auto summary = registry.safe_summary();
                EXPECT_LE(summary.lobby_count, WRITERS);
                EXPECT_LE(summary.member_count, WRITERS * 5);
                // Every lobby has at least its host. This holds only if both counts are taken at
                // the same moment.
                EXPECT_GE(summary.member_count, summary.lobby_count);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Makes sure the contested path succeeded at least once and did not end in a conflict every
    // time.
    EXPECT_GT(pool_joins.load(), 0);
    EXPECT_EQ(registry.safe_summary(), (InMemoryLobbyRegistry::Summary{0, 0, 64, 512}));

    // Every session, endpoint and GUID used above registers again.
    int n = 0;
    // Creating a lobby throws if an identity is still held, so a leftover from the threads fails
    // the test here.
    const auto host_alone = [&](const LobbyMember& m) {
        registry.create("again-" + std::to_string(n++), AuthenticatedLobbyActor(m.subject_fingerprint(), m.session_fingerprint()), m, 2);
    };
    for (int t = 0; t < WRITERS; ++t) {
        for (std::uint64_t k = base(t); k <= base(t) + 3; ++k) host_alone(member(k));
        for (std::uint64_t moved : {base(t) + 500, base(t) + 501}) {
            // Only the endpoint and GUID of the moved ids were used above, and this member carries
            // both.
            host_alone(LobbyMember(subject(moved), session(moved), static_cast<std::int64_t>(moved), "m", endpoint(moved), moved));
        }
    }
    for (std::uint64_t k = POOL; k < POOL + 3; ++k) host_alone(member(k));
    // Six per writer, four members and two moved endpoints, plus the three pool ids: 8 * 6 + 3 =
    // 51.
    EXPECT_EQ(registry.safe_summary().lobby_count, WRITERS * 6 + 3);
}

TEST(MultiplayerConcurrency, AliasesWhileTheClockAdvances) {
    constexpr int THREADS = 16;
    // Two sessions' aliases fill one account's share exactly.
    constexpr int PER_SESSION = static_cast<int>(MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT / 2);
    ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    MultiplayerOAuthAliasService aliases(MAX_MULTIPLAYER_OAUTH_ALIASES, crypto::token_hex, clock,
                                         MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT);
    const double expiry = 1'700'000'000.0 + 3600;
    std::atomic<bool> done{false};
    // At most 60 s in all, far inside the aliases' hour.
    std::thread ticker([&] {
        for (int step = 0; step < 60'000 && !done.load(); ++step) {
            clock.advance(std::chrono::milliseconds(1));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string account = crypto::sha256_hex("account" + std::to_string(t), crypto::HexCase::lower).substr(0, 32);
            const std::string session_a = crypto::sha256("a" + std::to_string(t));
            const std::string session_b = crypto::sha256("b" + std::to_string(t));
            const std::string source = "10.1." + std::to_string(t) + ".1";
            std::vector<std::string> tokens_a;
            for (int i = 0; i < PER_SESSION; ++i) {
                tokens_a.push_back(aliases.issue(account, session_a, source, expiry).token());
                const auto token_b = aliases.issue(account, session_b, source, expiry).token();
                const auto binding = aliases.resolve(token_b, source);
                ASSERT_TRUE(binding);
                EXPECT_TRUE(aliases.revalidate(*binding));
                // The alias is live at this point, so only the foreign source can be the reason
                // for the refusal.
                EXPECT_EQ(aliases.resolve(token_b, "10.200.0.1"), std::nullopt);
            }
            for (int i = 1; i < PER_SESSION; i += 2) {
                EXPECT_TRUE(aliases.revoke_alias(tokens_a[static_cast<std::size_t>(i)], account, session_a, source));
                EXPECT_EQ(aliases.resolve(tokens_a[static_cast<std::size_t>(i)], source), std::nullopt);
            }
            EXPECT_EQ(aliases.revoke_session(account, session_b), static_cast<std::size_t>(PER_SESSION));
            // Resolving counts as use, and the order matters: tokens_a[0] is touched first and so
            // becomes the least recently used of those left.
            for (int i = 0; i < PER_SESSION; i += 2) EXPECT_TRUE(aliases.resolve(tokens_a[static_cast<std::size_t>(i)], source));
            // The result is dropped. The call is there to run a summary while other threads change
            // the service.
            aliases.safe_summary();
            // One past the share replaces the account's own least recently used.
            constexpr int ROOM = 2 * PER_SESSION - PER_SESSION / 2;  // what the revocations freed
            // With PER_SESSION at 8 the share is 16, the revocations freed 8 + 4 = 12, and ROOM is
            // 16 - 4 = 12. The loop issues 13, and the last one pushes out tokens_a[0].
            for (int i = 0; i <= ROOM; ++i) aliases.issue(account, session_b, source, expiry);
            EXPECT_EQ(aliases.resolve(tokens_a[0], source), std::nullopt);
        });
    }
    for (auto& thread : threads) thread.join();
    // Set only after the workers are joined, so the ticker is not stopped while they run. It is
    // joined before the exact checks, which need a clock that stands still.
    done = true;
    ticker.join();
    // Revoked aliases are dropped; each account keeps its share.
    const std::size_t retained = THREADS * MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT;
    EXPECT_EQ(aliases.safe_summary(), (MultiplayerOAuthAliasService::Summary{retained, retained, 0,
                                                                           MAX_MULTIPLAYER_OAUTH_ALIASES, false}));
    // Two hours is past the one-hour expiry of every alias, so the purge must remove exactly what
    // was retained.
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(aliases.purge_expired(), retained);
    EXPECT_EQ(aliases.safe_summary().retained_alias_count, 0u);
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
