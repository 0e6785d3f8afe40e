// The README's first tour, its commands taken from the README text itself
// and run by bash against the real brackmoor-compat started as make run
// starts it (port and demo folder replaced by the test's own).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "support/readme_section.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;

const std::string TOUR_HEADING = "## A first tour of the service\n";
using readme::replaced;
using readme::run_block;

TEST(ReadmeTour, TheReadmesCommandsRunAgainstTheService) {
    const std::vector<std::string> blocks = readme::section_blocks(TOUR_HEADING);
    ASSERT_EQ(blocks.size(), 4u) << "the tour: its commands, the admin start, the admin read, the plain start";
    const std::string admin_start = "make run ADMIN_PROXY=";
    ASSERT_TRUE(blocks[1].starts_with(admin_start)) << blocks[1];
    std::string proxy = blocks[1].substr(admin_start.size());
    proxy.pop_back();  // the line feed

    TempDir dir;
    std::vector<std::string> arguments = readme::make_run_arguments(dir.path());
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(service->port);

    ChildProcess tour = run_block(replaced(blocks[0], readme::MAKE_RUN_ADDRESS, address));
    ASSERT_EQ(tour.wait(), 0) << tour.output() << tour.error_output();
    std::istringstream lines(tour.output());
    std::vector<std::string> printed;
    for (std::string line; std::getline(lines, line);) printed.push_back(line);
    // Registration, catalogue, wallet, heartbeat, purchase.
    ASSERT_EQ(printed.size(), 5u) << tour.output();
    const json::Value registered = json::parse(printed[0]);
    const std::string account = registered.at("account").at("id").as_string();
    EXPECT_EQ(registered.at("account").at("username"), json::Value("hunter"));
    EXPECT_TRUE(json::parse(printed[1]).is_object()) << printed[1];
    EXPECT_EQ(printed[2], R"({"em": 1000.0, "gm": 0.0})");
    EXPECT_EQ(json::parse(printed[3]).at("err"), json::Value(0)) << printed[3];
    EXPECT_EQ(printed[4], R"({"price":600.0,"success":true})");

    // Started again behind the proxy the README names, with the demo token.
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0);
    const fs::path demo = dir / "demo";
    const std::vector<std::string> plain = arguments;
    arguments.insert(arguments.end(), {"--admin-token-file", (demo / "secrets" / "admin-token").string(),
                                       "--trusted-proxy", proxy, "--admin-apache-peer", proxy,
                                       "--admin-allowed-network", "127.0.0.1/32"});
    service.emplace(arguments);
    ASSERT_NE(service->port, 0);
    const std::string admin_read = replaced(blocks[2], "build/demo", demo.string());
    ChildProcess economy = run_block("BV=http://127.0.0.1:" + std::to_string(service->port) + "\nACCOUNT=" + account +
                                     "\n" + admin_read);
    ASSERT_EQ(economy.wait(), 0) << economy.output() << economy.error_output();
    const json::Value answer = json::parse(economy.output());
    EXPECT_EQ(answer.at("em"), json::Value(400.0)) << economy.output();
    EXPECT_FALSE(answer.at("ownedItemIds").as_array().empty());

    // The launcher's account step, as the next section writes it, asks the
    // service directly: refused in this mode, as the tour says, and
    // answered once the tour's last command has started it plainly again.
    const std::vector<std::string> launcher_blocks = readme::section_blocks("## Try the launcher\n");
    ASSERT_GE(launcher_blocks.size(), 2u);
    const auto account_step = [&] {
        ChildProcess step = run_block(replaced(launcher_blocks[1], readme::MAKE_RUN_ADDRESS,
                                               "http://127.0.0.1:" + std::to_string(service->port)));
        EXPECT_EQ(step.wait(), 0) << step.error_output();
        return step.output();
    };
    const std::string refused = R"({"error":"trusted_transport_unavailable"})";
    EXPECT_EQ(account_step(), refused + "\n");
    const std::string readme_text = readme::section_text(TOUR_HEADING);
    EXPECT_NE(readme_text.find("503 `" + refused + "`"), std::string::npos);
    ASSERT_EQ(blocks[3], "make run\n");
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0);
    service.emplace(plain);
    ASSERT_NE(service->port, 0);
    // The tour's hunter is there already: the answer the next section names.
    EXPECT_EQ(account_step(), R"({"error":"registration_unavailable"})" "\n");
}

}  // namespace
}  // namespace brackmoor::e2e
