// What the service process takes from its machine beyond its own data: the
// file descriptors its options call for, and the heap a burst of requests
// leaves behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace brackmoor::server::composition {

// The descriptors one service holds at most: each open gameplay state keeps
// its lock file open, each connection its socket, and each request thread
// may hold one state beyond the bound plus a commit's files for a moment;
// the rest is the databases, the listener, the event loops and the log.
struct DescriptorNeed {
    std::uint64_t open_states = 0;
    std::uint64_t connections = 0;
    std::uint64_t request_threads = 0;

    static constexpr std::uint64_t PER_REQUEST_THREAD = 4;
    static constexpr std::uint64_t FIXED = 64;
    std::uint64_t others() const { return request_threads * PER_REQUEST_THREAD + FIXED; }
    std::uint64_t total() const { return open_states + connections + others(); }
};

// Raises the soft open-files limit to the need when it is lower (never
// lowers it); CompositionError with the sentence of what to change when the
// hard limit cannot hold the need.
void ensure_descriptor_limit(const DescriptorNeed& need);

// The soft open-files limit now (0 when it cannot be read).
std::uint64_t descriptor_limit();

// Gives the heap's free memory back to the system once a burst of requests
// is over: a glibc heap keeps what a burst of large bodies left free in
// every arena until it is trimmed. Checks once a second, and trims when no
// request runs and some ended since the last trim.
class IdleMemoryReturn {
public:
    IdleMemoryReturn();
    ~IdleMemoryReturn();
    IdleMemoryReturn(const IdleMemoryReturn&) = delete;
    IdleMemoryReturn& operator=(const IdleMemoryReturn&) = delete;

    void request_started() noexcept { running_.fetch_add(1, std::memory_order_relaxed); }
    void request_ended() noexcept {
        ended_.fetch_add(1, std::memory_order_relaxed);
        running_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    void watch(std::stop_token stop);

    std::atomic<std::int64_t> running_{0};
    std::atomic<std::uint64_t> ended_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace brackmoor::server::composition
