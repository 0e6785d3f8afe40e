/*
 * Starts named threads in two ways and lets shutdown wait for one of them. Threads from
 * non_daemon_threads() go into one process-wide list guarded by one mutex, and
 * join_launch_threads() empties that list. Threads from daemon_threads() are detached and never
 * enter it.
 */
#include "launcher/core/thread_list.hpp"

#include <pthread.h>

#include <list>
#include <mutex>
#include <thread>

namespace brackmoor::launcher {

namespace {

std::mutex& list_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::list<std::thread>& thread_list() {
    static std::list<std::thread> threads;
    return threads;
}

// "brackmoor-session-cleanup" becomes "brackmoor-sessi". The return value is ignored, so a failed
// naming does not stop the thread.
void name_thread(std::thread& thread, const std::string& name) {
    // Linux keeps 15 characters; the name only helps a debugger.
    ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

ThreadFactory non_daemon_threads() {
    return [](const std::string& name, std::function<void()> body) {
        // Held until the thread is named, so join_launch_threads() cannot move it out of the list
        // while the reference is in use.
        std::lock_guard lock(list_mutex());
        auto& thread = thread_list().emplace_back(std::move(body));
        name_thread(thread, name);
    };
}

ThreadFactory daemon_threads() {
    return [](const std::string& name, std::function<void()> body) {
        std::thread thread(std::move(body));
        name_thread(thread, name);
        // Naming comes first because a detached thread no longer has a usable native handle.
        thread.detach();
    };
}

// Takes one thread at a time and joins it outside the lock, so a thread being waited for can still
// start others; the loop picks those up too. The calling thread cannot join itself and is detached
// instead.
void join_launch_threads() {
    for (;;) {
        std::thread next;
        {
            std::lock_guard lock(list_mutex());
            if (thread_list().empty()) return;
            next = std::move(thread_list().front());
            thread_list().pop_front();
        }
        if (next.joinable() && next.get_id() != std::this_thread::get_id()) {
            next.join();
        } else if (next.joinable()) {
            next.detach();
        }
    }
}

}  // namespace brackmoor::launcher
