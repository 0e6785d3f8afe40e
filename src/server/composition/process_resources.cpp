/*
 * Fits the process to its load in two independent ways. At start-up the soft descriptor limit is
 * raised to the computed need, or the start is refused. While the service runs, a background
 * thread compares two request counters once a second and trims the heap when things are quiet. The
 * counters are atomics touched without the mutex, which serves only the timed wait.
 */
#include "server/composition/process_resources.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "server/composition/composition.hpp"

namespace brackmoor::server::composition {

namespace {

// Below this much free heap a trim is not worth its walk over the arenas.
constexpr std::size_t TRIM_WORTHY_BYTES = 16U << 20;

}  // namespace

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_cur;
}

// With 1000 states, 200 connections and 8 threads the need is 1000 + 200 + (8 * 4 + 64) = 1296. A
// soft limit of 1024 under a hard one of 4096 becomes 1296; the hard limit stays.
void ensure_descriptor_limit(const DescriptorNeed& need) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw CompositionError("the open-files limit could not be read");
    const std::uint64_t wanted = need.total();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        throw CompositionError("the open-files limit cannot hold what the service needs: " + std::to_string(wanted) +
                               " descriptors (" + std::to_string(need.open_states) + " open gameplay states, " +
                               std::to_string(need.connections) + " connections, " + std::to_string(need.others()) +
                               " for request threads and databases) against a hard limit of " +
                               std::to_string(limit.rlim_max) +
                               "; raise the hard limit or lower --max-open-states or --max-connections");
    }
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw CompositionError("the open-files limit could not be raised");
}

IdleMemoryReturn::IdleMemoryReturn() : thread_([this](std::stop_token stop) { watch(stop); }) {}

// The thread member is declared last, so it is joined before the mutex and condition variable it
// uses are destroyed.
IdleMemoryReturn::~IdleMemoryReturn() {
    thread_.request_stop();
    wake_.notify_all();
}

void IdleMemoryReturn::watch(std::stop_token stop) {
    std::uint64_t trimmed_after = 0;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        // A tick of a watchdog, not a wait for a state: nothing signals "the
        // burst is over".
        wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested()) return;
        const std::uint64_t ended = ended_.load(std::memory_order_relaxed);
        if (ended == trimmed_after || running_.load(std::memory_order_relaxed) != 0) continue;
        // Recorded even when too little is free to trim, so the same burst is not examined again.
        trimmed_after = ended;
        if (::mallinfo2().fordblks >= TRIM_WORTHY_BYTES) ::malloc_trim(0);
    }
}

}  // namespace brackmoor::server::composition
