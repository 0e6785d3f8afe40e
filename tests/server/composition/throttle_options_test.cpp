// The sign-in throttle's settings as the command line gives them.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "server/composition/composition.hpp"

namespace brackmoor::server::composition {
namespace {

// The options parsed from `arguments`, as the service's command line does.
Options parsed(std::vector<std::string> arguments) {
    // The parser is bound to the local options, so every value a test passes goes through the same
    // option definitions as the service's command line, and options a test leaves out keep their
    // defaults.
    CLI::App app;
    Options options;
    add_service_options(app, options);
    // CLI11 skips the first argv entry as the program's name. Without this placeholder the first
    // option of a test would be swallowed.
    arguments.insert(arguments.begin(), "brackmoor-compat");
    std::vector<const char*> argv;
    // The pointers look into the strings of arguments, so the vector must not grow or change
    // between here and the parse. That is why the program name goes in before this loop.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
    return options;
}

// The refusal's sentence, or "" when the settings are taken.
std::string refusal(const std::vector<std::string>& arguments) {
    try {
        // Only a CompositionError becomes a sentence. A CLI11 parse error, say from a misspelled
        // option, passes through and fails the test instead of looking like a refusal.
        throttle_config(parsed(arguments));
        return "";
    } catch (const CompositionError& e) {
        return e.what();
    }
}

TEST(ThrottleOptions, AnAddressWindowLeftUnsetFollowsTheLoginWindow) {
    EXPECT_EQ(throttle_config(parsed({})).address_login_window_seconds, 900);
    EXPECT_EQ(throttle_config(parsed({"--login-window-seconds", "3600"})).address_login_window_seconds, 3600);
    // The address window follows downwards too: a fixed default of 900 would still span a login
    // window of 60, but the answer must be 60.
    EXPECT_EQ(throttle_config(parsed({"--login-window-seconds", "60"})).address_login_window_seconds, 60);
    const auto both =
        throttle_config(parsed({"--login-window-seconds", "3600", "--address-login-window-seconds", "7200"}));
    EXPECT_EQ(both.login_window_seconds, 3600);
    EXPECT_EQ(both.address_login_window_seconds, 7200);
}

TEST(ThrottleOptions, ACombinationTheThrottleCannotHoldNamesItsOptionsAndValues) {
    struct Case {
        std::vector<std::string> arguments;
        // Searched for inside the refusal, so a case may give just the part that tells it from the
        // others.
        const char* sentence;  // "" when taken
    };
    // The tries in a sentence are 256 times the address attempts plus the network attempts: 256 *
    // 340 + 128 = 87168, and 256 * 1024 + 128 = 262272. The cases sit on both sides of the edge
    // for an allowance of 2: 85 addresses' tries beside 65536 give 87296 and are taken, while 86
    // give 87552 and are refused. A change to the sizing behind the limits moves these numbers, so
    // they must be worked out again together.
    const Case cases[] = {
        {{"--login-window-seconds", "3600", "--address-login-window-seconds", "900"},
         "--address-login-window-seconds 900 is shorter than --login-window-seconds 3600: an address's window must "
         "span the login window (leave it unset to follow it)"},
        {{"--address-login-window-seconds", "1"}, "--address-login-window-seconds 1 is shorter than --login-window-seconds 900"},
        {{"--login-window-seconds", "3600", "--address-login-window-seconds", "3600"}, ""},
        {{"--login-username-attempts", "1", "--address-login-attempts", "340"},
         "--login-username-attempts 1 is too low beside --address-login-attempts 340 and --network-login-attempts "
         "128: what 256 addresses and one IPv6 /48 may send in a window (87168 tries) could make its limit read as "
         "spent for a hunter never seen; raise it to at least 2 or lower the others"},
        {{"--login-username-attempts", "2", "--address-login-attempts", "340"}, ""},
        {{"--login-allowance-attempts", "1", "--address-login-attempts", "340"},
         "--login-allowance-attempts 1 is too low beside --address-login-attempts 340"},
        {{"--login-attempts", "1", "--address-login-attempts", "340"},
         "--login-attempts 1 is too low beside --address-login-attempts 340"},
        {{"--remembered-network-login-attempts", "1", "--address-login-attempts", "340"},
         "--remembered-network-login-attempts 1 is too low beside --address-login-attempts 340"},
        {{"--address-login-attempts", "1", "--network-login-attempts", "65536"},
         "--address-login-attempts 1 is too low beside --address-login-attempts 1 and --network-login-attempts 65536"},
        {{"--login-username-attempts", "8", "--address-login-attempts", "1024"},
         "--address-login-attempts 1024 beside --network-login-attempts 128 is too high: what 256 addresses and one "
         "IPv6 /48 may send in a window (262272 tries) could make a network's allowance of 2 tries on a username "
         "read as spent for a hunter never seen; lower it to at most 340 or lower --network-login-attempts"},
        {{"--address-login-attempts", "86", "--network-login-attempts", "65536"},
         "--address-login-attempts 86 beside --network-login-attempts 65536 is too high"},
        {{"--address-login-attempts", "85", "--network-login-attempts", "65536"}, ""},
        {{"--network-login-attempts", "65536", "--address-key-capacity", "512"}, ""},
        {{"--login-key-capacity", "512", "--login-username-attempts", "1", "--address-login-attempts", "128"}, ""},
    };
    for (const Case& c : cases) {
        const std::string said = refusal(c.arguments);
        // The empty sentence needs its own branch, because find("") succeeds in any string and
        // would let a refusal pass as taken.
        if (std::string(c.sentence).empty()) {
            // Printing the first argument relies on each case having at least one.
            EXPECT_EQ(said, "") << c.arguments.front();
        } else {
            EXPECT_NE(said.find(c.sentence), std::string::npos) << said;
        }
    }
}

}  // namespace
}  // namespace brackmoor::server::composition
