// A network namespace of the test's own where every address of
// 2001:db8::/32 is this host's, so one client can hold many IPv6 /64s.
#pragma once

#include <sched.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"

namespace brackmoor::testing {

// Runs `body` on a thread that alone enters the namespace: the services it
// starts and the sockets it opens live there too. False, with `body` not
// run, when the machine gives the test no such namespace.
inline bool in_private_ipv6_network(const std::function<void()>& body) {
    const std::filesystem::path ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    if (!std::filesystem::exists(ip)) return false;
    bool isolated = false;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"link", "set", "lo", "up"},
              std::vector<std::string>{"-6", "route", "add", "local", "2001:db8::/32", "dev", "lo"}}) {
            if (ChildProcess(ip.string(), command).wait() != 0) return;
        }
        isolated = true;
        body();
    });
    inside.join();
    return isolated;
}

}  // namespace brackmoor::testing
