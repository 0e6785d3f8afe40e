// Waiting for a state: a test polls what it waits for (a file, a flag, a
// process gone) with short pauses, never sleeps a fixed time instead.
#pragma once

#include <chrono>
#include <thread>

namespace brackmoor::testing {

// Polls until `done` holds; false once `limit` has passed without it.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace brackmoor::testing
