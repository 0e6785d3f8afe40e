// The launch threads' lifetimes. A non-daemon thread joins a process-wide
// list that the hosting process drains before it exits; a daemon thread is
// left to end with the process and must own everything it touches.
#pragma once

#include <functional>
#include <string>

namespace brackmoor::launcher {

// Starts `body` on a thread named `name` (the name is informational);
// std::system_error when no thread can be started.
using ThreadFactory = std::function<void(const std::string& name, std::function<void()> body)>;

// Non-daemon: the thread joins the process-wide list.
ThreadFactory non_daemon_threads();
// Daemon: the thread is detached.
ThreadFactory daemon_threads();

// Joins every non-daemon launch thread, including threads that those
// threads start while this runs. Call before the hosting process exits.
void join_launch_threads();

}  // namespace brackmoor::launcher
