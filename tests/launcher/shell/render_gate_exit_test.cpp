// The render gate's every way out joins its launch threads: an error after a
// launch started waits for that launch instead of leaving a running thread
// behind (which aborts the child and strands a supervised game).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "launcher/launch/core/thread_list.hpp"
#include "tools/render_gate/gate_main.hpp"

namespace brackmoor::render_gate {
namespace {

// Whether the thread `tid` of this process is blocked in a futex wait (as a
// thread joining another is).
bool in_futex_wait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

struct Launch {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> thrown = false;
    std::atomic<bool> finished = false;
    std::atomic<bool> let_go = false;
    void free() {
        if (!let_go.exchange(true)) release.set_value();
    }
};

TEST(RenderGateExit, AnErrorAfterALaunchStartedWaitsForTheLaunchToEnd) {
    const pid_t gate_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    auto launch = std::make_shared<Launch>();
    // The launch ends only once the gate's thread waits for it after the
    // error: a gate that returns without joining finds it still running.
    std::thread([launch, gate_thread] {
        while (!launch->let_go) {
            if (launch->thrown && in_futex_wait(gate_thread)) launch->free();
            std::this_thread::yield();
        }
    }).detach();

    const int code = run_joining_launch_threads([launch]() -> int {
        launcher::non_daemon_threads()("test-launch", [launch] {
            launch->released.wait();
            launch->finished = true;
        });
        struct Unwound {
            Launch& launch;
            ~Unwound() { launch.thrown = true; }
        } unwound{*launch};
        throw std::runtime_error("failed after the launch started");
    });
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(launch->finished) << "the gate returned while its launch thread still ran";

    launch->free();
    launcher::join_launch_threads();
}

}  // namespace
}  // namespace brackmoor::render_gate
