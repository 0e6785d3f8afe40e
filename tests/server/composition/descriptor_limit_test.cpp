// The service's start-up against the open-files limit its options need.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/composition/composition.hpp"
#include "server/composition/process_resources.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::composition {
namespace {

using brackmoor::testing::ChildProcess;
using brackmoor::testing::TempDir;

TEST(DescriptorLimit, AHardLimitTooSmallForTheOptionsRefusesToStartWithItsSentence) {
    TempDir dir;
    // prlimit sets the limits of the process it then becomes the service in.
    std::vector<std::string> arguments = {"--nofile=300:300", std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-compat"};
    for (std::string& argument : brackmoor::testing::account_service_arguments(dir.path())) {
        arguments.push_back(std::move(argument));
    }
    // The 2 I/O and 8 handler threads make the 10 request threads in the expected sum: 1024 + (64
    // + 32 + 16) + (10 * 4 + 64) = 1240.
    arguments.insert(arguments.end(), {"--listen", "127.0.0.1", "--port", "0", "--max-open-states", "1024",
                                       "--max-connections", "64", "--io-threads", "2", "--handler-threads", "8"});
    ChildProcess service("/usr/bin/prlimit", arguments);
    const auto listening = service.wait_for_line("listening on ", std::chrono::seconds(120));
    // Should the service start after all, it is told to stop, so that wait() below does not hang
    // on a running process.
    if (listening) service.send_signal(SIGTERM);
    EXPECT_FALSE(listening) << "started under a hard limit of 300";
    EXPECT_EQ(service.wait(), 1);
    // 1024 + 64 connections and 32 refusals being answered and 16 closing + 10 threads * 4 + 64.
    EXPECT_NE(service.error_output().find(
                  "brackmoor-compat: the open-files limit cannot hold what the service needs: 1240 descriptors (1024 "
                  "open gameplay states, 112 connections, 104 for request threads and databases) against a hard limit "
                  "of 300; raise the hard limit or lower --max-open-states or --max-connections"),
              std::string::npos)
        << service.error_output();
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedAsFarAsTheNeedAndNeverLowered) {
    // The limit belongs to the whole test process, so the old values are kept and put back at the
    // end.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const DescriptorNeed need{.open_states = 512, .connections = 64, .request_threads = 10};
    // 512 states + 64 connections + 10 threads * 4 + 64 = 680. Connections are taken as given
    // here, without the extra 48 of the service's own sum.
    ASSERT_EQ(need.total(), 680u);
    // The soft limit cannot exceed the hard one, and the test needs room for 680 and 1500.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2000) GTEST_SKIP() << "the hard limit is too small here";
    rlimit low = saved;
    // Below the need, so the call must lift it to exactly 680 and not to the hard limit.
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ensure_descriptor_limit(need);
    EXPECT_EQ(descriptor_limit(), 680u);
    // Already above the need, so the call must leave 1500 as it is.
    low.rlim_cur = 1500;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ensure_descriptor_limit(need);
    EXPECT_EQ(descriptor_limit(), 1500u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace brackmoor::server::composition
