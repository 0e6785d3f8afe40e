/*
 * Checks a hand-driven clock, the conversion between time points and Unix microseconds, and the
 * process's default clock. The manual clock keeps wall and monotonic time: advancing or sleeping
 * moves both, while setting the wall time leaves the monotonic reading alone.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brackmoor::ManualClock;

TEST(ManualClock, StandsStillUntilAdvancedAndSleepingAdvances) {
    ManualClock clock;
    EXPECT_EQ(brackmoor::unix_microseconds(clock.now()), 1767225600LL * 1'000'000);
    const auto wall = clock.now();
    const auto mono = clock.monotonic();
    EXPECT_EQ(clock.now(), wall);

    clock.advance(1500us);
    clock.sleep_for(2s);
    clock.advance(-5s);  // ignored: time does not run back
    // 1,500 us plus 2 s makes 2,001,500 us; the negative step adds nothing.
    EXPECT_EQ(clock.now() - wall, 2001500us);
    EXPECT_EQ(clock.monotonic() - mono, 2001500us);

    clock.set_wall(wall - 1h);  // the wall clock may be set back; monotonic time stays
    EXPECT_EQ(clock.now(), wall - 1h);
    EXPECT_EQ(clock.monotonic() - mono, 2001500us);
}

TEST(ManualClock, AdvancesFromManyThreads) {
    ManualClock clock;
    const auto start = clock.monotonic();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.advance(1us);
                (void)clock.now();
            }
        });
    }
    // Clearing the vector destroys the jthreads, and each destructor joins. Without this the
    // reading below could miss some of the 4 * 1000 steps.
    threads.clear();
    EXPECT_EQ(clock.monotonic() - start, 4000us);
}

TEST(Clock, UnixMicrosecondsRoundTripAndRange) {
    using std::chrono::system_clock;
    // The outer values lie just inside what a 64-bit nanosecond count can hold, about 9.22e15 us
    // either side of 1970.
    const std::vector<std::int64_t> values = {0, 1, -1, 1767225600123456LL, -9'000'000'000'000'000LL, 9'000'000'000'000'000LL};
    for (auto v : values) EXPECT_EQ(brackmoor::unix_microseconds(brackmoor::from_unix_microseconds(v)), v);
    // Sub-microsecond parts round toward the past, before and after 1970.
    EXPECT_EQ(brackmoor::unix_microseconds(system_clock::time_point(1999ns)), 1);
    // Division that truncates toward zero would give 0 here.
    EXPECT_EQ(brackmoor::unix_microseconds(system_clock::time_point(-1ns)), -1);
    EXPECT_THROW(brackmoor::from_unix_microseconds(INT64_MAX), brackmoor::ClockError);
    EXPECT_THROW(brackmoor::from_unix_microseconds(-62135596800000000LL), brackmoor::ClockError);  // year 1
    EXPECT_THROW(brackmoor::from_unix_microseconds(INT64_MIN), brackmoor::ClockError);

    auto& clock = brackmoor::default_clock();
    const auto first = clock.monotonic();
    // Two readings may fall on the same tick, so equality is allowed.
    EXPECT_LE(first, clock.monotonic());
    EXPECT_GT(brackmoor::unix_microseconds(clock.now()), 1767225600LL * 1'000'000 - 366LL * 86400 * 1'000'000);
}

}  // namespace
