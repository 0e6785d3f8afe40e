// One account's burst of requests beside another hunter's, over the real
// account database, issued sessions and gameplay-state registry.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "server/app/gameplay_context.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "support/eventually.hpp"

namespace brackmoor::server {
namespace {

using testing::GameplayWorld;
using testing::session_header;

// The account's requests past its share of threads wait for one of its own
// to end, as many as the share again; the next is answered state_unavailable
// at once. Another hunter's request beside them is served as alone, and
// every waiting request is served as the share frees.
TEST(GameplayContexts, AnAccountPastItsShareOfThreadsIsRefusedAndNobodyElse) {
    GameplayWorld f;
    const accounts::Account bob = f.service->register_account("bob", "correct horse battery", "Bob");
    const LaunchTokens hostile = f.connected(f.alice);
    const LaunchTokens honest = f.connected(bob);
    constexpr int SHARE = static_cast<int>(state::DEFAULT_MAX_THREADS_PER_ACCOUNT);
    std::latch held(SHARE);
    std::latch release(1);
    std::vector<std::jthread> requests;
    for (int i = 0; i < SHARE; ++i) {
        requests.emplace_back([&] {
            const GameplayContextScope scope = f.contexts->connected_gameplay_context(session_header(hostile.session));
            held.count_down();
            release.wait();
        });
    }
    held.wait();
    std::atomic<int> served{0};
    std::vector<std::jthread> waiting;
    for (int i = 0; i < SHARE; ++i) {
        waiting.emplace_back([&] {
            if (f.contexts->connected_gameplay_context(session_header(hostile.session))->account_id ==
                f.alice.account_id()) {
                ++served;
            }
        });
    }
    ASSERT_TRUE(brackmoor::testing::eventually(
        [&] { return f.registry->threads_waiting_for_share(f.alice.account_id()) == SHARE; }));
    EXPECT_THROW(f.contexts->connected_gameplay_context(session_header(hostile.session)),
                 detail::AccountStateUnavailable);
    EXPECT_EQ(f.contexts->connected_gameplay_context(session_header(honest.session))->account_id, bob.account_id());
    release.count_down();
    requests.clear();
    waiting.clear();
    EXPECT_EQ(served.load(), SHARE);
    EXPECT_EQ(f.contexts->connected_gameplay_context(session_header(hostile.session))->account_id,
              f.alice.account_id());
}

}  // namespace
}  // namespace brackmoor::server
