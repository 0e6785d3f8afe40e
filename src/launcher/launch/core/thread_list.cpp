#include "launcher/launch/core/thread_list.hpp"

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

void name_thread(std::thread& thread, const std::string& name) {
    // Linux keeps 15 characters; the name only helps a debugger.
    ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// A finished thread leaves the list by itself (detached, with only this
// wrapper's last steps left), so a process never exits holding a joinable
// thread, which would abort it.
void leave_list() noexcept {
    std::lock_guard lock(list_mutex());
    auto& threads = thread_list();
    const auto self = std::this_thread::get_id();
    for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->get_id() == self) {
            it->detach();
            threads.erase(it);
            return;
        }
    }
}

}  // namespace

ThreadFactory non_daemon_threads() {
    return [](const std::string& name, std::function<void()> body) {
        // The lock is held until the thread is in the list, so its own
        // removal always finds it.
        std::lock_guard lock(list_mutex());
        auto& thread = thread_list().emplace_back([body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what it holds goes while the thread still counts
            leave_list();
        });
        name_thread(thread, name);
    };
}

ThreadFactory daemon_threads() {
    return [](const std::string& name, std::function<void()> body) {
        std::thread thread(std::move(body));
        name_thread(thread, name);
        thread.detach();
    };
}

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
