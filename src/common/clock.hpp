// Injectable time: UTC wall time and monotonic time, with a system
// implementation and a manual double that tests advance by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace brackmoor {

class ClockError : public std::runtime_error {
public:
    ClockError();  // "time is out of range"
};

class Clock {
public:
    virtual ~Clock() = default;
    // UTC wall time (system_clock is Unix time, microseconds and finer).
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Time that never goes back, for timeouts and intervals.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
};

class SystemSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// Process-wide instances for production composition.
Clock& default_clock();
Sleeper& default_sleeper();

// Whole microseconds since 1970-01-01T00:00:00Z, rounded toward the past,
// and back; a count the time point cannot hold is ClockError.
std::int64_t unix_microseconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_unix_microseconds(std::int64_t micros);

// Test double: time stands still until advanced. Thread-safe. Sleeping on it
// advances both times by the duration at once, so code that sleeps runs
// without waiting.
class ManualClock final : public Clock, public Sleeper {
public:
    // Starts at the given wall time (default 2026-01-01T00:00:00Z) and a
    // monotonic time of one hour after the steady epoch.
    ManualClock();
    explicit ManualClock(std::chrono::system_clock::time_point wall);

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // Moves wall and monotonic time forward together; a negative step is ignored.
    void advance(std::chrono::nanoseconds step);
    // Sets the wall time alone (it may go backwards, as a real wall clock can).
    void set_wall(std::chrono::system_clock::time_point wall);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
};

}  // namespace brackmoor
