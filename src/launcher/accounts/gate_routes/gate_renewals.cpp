#include "launcher/accounts/gate_routes/gate_renewals.hpp"

#include <exception>

namespace brackmoor::launcher {

std::int64_t GateRenewals::now_seconds() const { return unix_microseconds(clock_.now()) / 1'000'000; }

bool GateRenewals::run(const std::string& account_key, const std::function<RenewalOutcome()>& attempt) {
    std::unique_lock lock(mutex_);
    Flight& flight = flights_[account_key];
    if (flight.running) {
        // Another request renews this account now: its answer is ours.
        const std::uint64_t round = flight.round;
        changed_.wait(lock, [&] { return flight.round != round; });
        return flight.ok;
    }
    if (flight.failed_at && now_seconds() - *flight.failed_at < RENEWAL_FAILURE_MEMORY_SECONDS) return false;
    flight.running = true;
    lock.unlock();
    RenewalOutcome outcome = RenewalOutcome::not_asked;
    std::exception_ptr failure;
    try {
        outcome = attempt();
    } catch (...) {
        // The waiting requests take it as a failed renewal; this one says why.
        failure = std::current_exception();
    }
    lock.lock();
    flight.running = false;
    flight.ok = outcome == RenewalOutcome::renewed;
    ++flight.round;
    // Only the service's own answer (a refusal, or none) is remembered; a
    // busy store or the like is tried again by the next page.
    const bool remembered = outcome == RenewalOutcome::refused || outcome == RenewalOutcome::unavailable;
    flight.failed_at = remembered ? std::optional<std::int64_t>(now_seconds()) : std::nullopt;
    lock.unlock();
    changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return outcome == RenewalOutcome::renewed;
}

}  // namespace brackmoor::launcher
