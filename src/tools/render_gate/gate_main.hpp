// The render gate's whole run: its arguments, the private child channel on
// standard input, the objects it builds once and the serving loop.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launch/core/thread_list.hpp"

namespace brackmoor::render_gate {

// Runs `body` and answers its result, or 2 when it throws. On every way out
// the launch threads are joined before this returns: a launch in progress
// ends with its own cleanup, and the process never exits holding a running
// thread (which would abort it and leave a supervised game without its
// routing Stop).
inline int run_joining_launch_threads(const std::function<int()>& body) noexcept {
    struct JoinOnExit {
        ~JoinOnExit() {
            try {
                launcher::join_launch_threads();
            } catch (...) {
                std::fputs("The render gate could not wait for its launch threads.\n", stderr);
            }
        }
    } join;
    try {
        return body();
    } catch (...) {
        return 2;
    }
}

// 0 after an accepted shutdown; 2 for every refusal, silently (no header,
// token or path is echoed anywhere).
int run_render_gate(const std::vector<std::string>& arguments, int channel_fd) noexcept;

}  // namespace brackmoor::render_gate
