// The `testing-policy` tooling command: without a policy, the testing-grant
// catalogue digest of a corpus and launcher catalogue (what a policy file
// must name); with one, the policy loaded and bound under the pins file's
// three pins and the preflight's public document; with an account, the
// account-derived connect sections of that account.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::server::app {

inline constexpr std::string_view TESTING_POLICY_PIN_NAME = "new-account-testing-policy";
inline constexpr std::string_view WEBGUI_BUNDLE_PIN_NAME = "native-profile-webgui-bundle";
inline constexpr std::string_view INVENTORY_CATALOGUE_PIN_NAME = "native-profile-inventory-catalogue";
inline constexpr std::size_t MAX_PINS_FILE_BYTES = 1'048'576;

class TestingPolicyCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TestingPolicyCommand {
    std::string corpus;
    std::string launcher_catalog;
    std::string policy;  // with pins, or neither
    std::string pins;
    std::string account;  // needs a policy
    std::string first_party_hosts;  // empty: the built-in table
};

// Writes the answer to `out` and returns 0, or the refusal's sentence to
// `err` and returns 1.
int run_testing_policy_command(const TestingPolicyCommand& command, std::ostream& out, std::ostream& err);

}  // namespace brackmoor::server::app
