// The home's account card read runs beside the home's health check and is
// waited for no longer than the check's bound.
#include "launcher/accounts/gate_routes/gate_card_reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>

namespace brackmoor::launcher {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A read against a silent service: it has begun before the caller goes on
// (side by side), the caller stops waiting at its deadline while the read
// still runs, a second home of the same browser session takes that same
// read, and once it answers the next home starts a fresh one.
TEST(GateCardReads, AReadRunsBesideTheHomeAndIsWaitedForOnlyUntilTheDeadline) {
    std::mutex mutex;
    std::condition_variable changed;
    bool answer = false;
    int begun = 0;
    CardReads reads([&](const GateMountRequest& page) -> std::optional<json::Value> {
        std::unique_lock lock(mutex);
        ++begun;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        return json::Value(json::Object{{"cookie", *page.cookie}});
    });
    GateMountRequest page;
    page.cookie = "bvx_session=0123";
    const auto entry = reads.start(page, "key");
    ASSERT_TRUE(entry);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return begun == 1; }));
    }
    // The health check used its whole time: the home answers without it.
    EXPECT_FALSE(reads.wait(entry, Steady::now()));
    EXPECT_EQ(reads.start(page, "key"), entry);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(begun, 1);
        answer = true;
    }
    changed.notify_all();
    ASSERT_TRUE(reads.wait(entry, Steady::now() + 120s));
    EXPECT_EQ(entry->account->at("cookie").as_string(), "bvx_session=0123");
    const auto next = reads.start(page, "key");
    ASSERT_TRUE(next);
    EXPECT_NE(next, entry);
    ASSERT_TRUE(reads.wait(next, Steady::now() + 120s));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(begun, 2);
}

// The launcher closing while a home waits on a read: once the gate's cut
// is requested, the home stops waiting at once (the read still running, its
// calls being the bridge's to cut), and no read starts any more.
TEST(GateCardReads, TheGatesCutEndsTheWaitAndStartsNoRead) {
    std::stop_source cut;
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool answer = false;
    auto reads = std::make_unique<CardReads>(
        [&](const GateMountRequest&) -> std::optional<json::Value> {
            std::unique_lock lock(mutex);
            begun = true;
            changed.notify_all();
            changed.wait(lock, [&] { return answer; });
            return std::nullopt;
        },
        cut.get_token());
    GateMountRequest page;
    page.cookie = "bvx_session=0123";
    const auto entry = reads->start(page, "key");
    ASSERT_TRUE(entry);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return begun; }));
    }
    auto home = std::async(std::launch::async, [&] { return reads->wait(entry, Steady::now() + 24h); });
    cut.request_stop();
    ASSERT_EQ(home.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(home.get());
    EXPECT_EQ(reads->start(page, "another"), nullptr);
    {
        const std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    reads.reset();  // joins the read
}

}  // namespace
}  // namespace brackmoor::launcher
