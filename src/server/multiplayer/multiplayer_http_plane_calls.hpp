// The plane's two call wrappers, shared by its source files only.
#pragma once

#include <cassert>
#include <utility>

#include "server/multiplayer/multiplayer_http_plane.hpp"

namespace brackmoor::server::multiplayer {

template <class F>
decltype(auto) MultiplayerHttpControlPlane::outside(F&& call) {
    assert(holder_.load(std::memory_order_relaxed) != std::this_thread::get_id());
    return std::forward<F>(call)();
}

template <class F>
decltype(auto) MultiplayerHttpControlPlane::boundary(F&& operation) {
    flush_admission_revocations();
    struct FlushAtEnd {
        MultiplayerHttpControlPlane& plane;
        ~FlushAtEnd() {
            try {
                plane.flush_admission_revocations();
            } catch (...) {
                // A flush never fails the operation that ran before it.
            }
        }
    } at_end{*this};
    return std::forward<F>(operation)();
}

}  // namespace brackmoor::server::multiplayer
