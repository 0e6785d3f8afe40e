/*
 * Supplies wall time, monotonic time and sleeping, either from the system or from a clock moved by
 * hand, and converts wall time to and from whole microseconds. The default instances are
 * function-local statics, built on first use and shared by the process. ManualClock keeps both of
 * its times under one mutex, and its sleep_for is simply advance.
 */
#include "common/clock.hpp"

#include <limits>
#include <thread>

namespace brackmoor {

using std::chrono::system_clock;
using std::chrono::steady_clock;

ClockError::ClockError() : std::runtime_error("time is out of range") {}

system_clock::time_point SystemClock::now() const { return system_clock::now(); }

steady_clock::time_point SystemClock::monotonic() const { return steady_clock::now(); }

void SystemSleeper::sleep_for(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

Clock& default_clock() {
    static SystemClock clock;
    return clock;
}

Sleeper& default_sleeper() {
    static SystemSleeper sleeper;
    return sleeper;
}

std::int64_t unix_microseconds(system_clock::time_point t) {
    // floor keeps the rounding direction the same on both sides of the epoch: 500 ns before it
    // gives -1, where duration_cast would give 0.
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

system_clock::time_point from_unix_microseconds(std::int64_t micros) {
    using Ticks = system_clock::duration;
    constexpr auto max_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Ticks::max()).count();
    constexpr auto min_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Ticks::min()).count();
    // The range is checked in microseconds, before the conversion, because multiplying up to finer
    // ticks could overflow first.
    if (micros > max_micros || micros < min_micros) throw ClockError();
    return system_clock::time_point(std::chrono::duration_cast<Ticks>(std::chrono::microseconds(micros)));
}

ManualClock::ManualClock() : ManualClock(system_clock::time_point(std::chrono::seconds(1767225600))) {}

ManualClock::ManualClock(system_clock::time_point wall) : wall_(wall), mono_(std::chrono::hours(1)) {}

system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

steady_clock::time_point ManualClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) { advance(duration); }

void ManualClock::advance(std::chrono::nanoseconds step) {
    // Zero and negative steps change nothing, so monotonic() can't go back; only set_wall can move
    // the wall time backwards.
    if (step <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<system_clock::duration>(step);
    mono_ += std::chrono::duration_cast<steady_clock::duration>(step);
}

void ManualClock::set_wall(system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

}  // namespace brackmoor
