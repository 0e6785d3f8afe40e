/*
 * Runs one tooling command, from file paths to printed text. It loads a contract store and a
 * launcher catalogue, then either stops at their digest or goes on to read the pins, load the
 * policy against its pin and bind it to both. The bound policy then gives either the account
 * sections or the preflight document. A failing step throws, and a single catch turns that into
 * one line on the error stream and exit code 1.
 */
#include "server/app/testing_policy_command.hpp"

#include <ostream>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "server/app/contracts.hpp"
#include "server/launch/connect_world_state.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::server::app {
namespace {

// Two-space indent in the document's own member order.
std::string printed(const json::Value& value) {
    return json::write(value, {.item_separator = ",", .key_separator = ": ", .indent = 2, .ensure_ascii = false,
                               .final_line_feed = true});
}

struct Pins {
    std::string policy;
    launch::PreflightEvidence evidence;
};

// An unreadable, oversized or malformed file ends in the same sentence, so the reason thrown below
// never shows the path or the content.
Pins read_pins(const std::string& path) {
    json::Value pins;
    try {
        pins = json::parse(files::read_guarded(path, {.max_bytes = MAX_PINS_FILE_BYTES}).bytes);
    } catch (const std::exception&) {
        throw TestingPolicyCommandError("pins file is unavailable or invalid");
    }
    auto pin = [&](std::string_view name) {
        // A document that is not an object is treated like one that lacks the pin.
        const json::Value* value = pins.is_object() ? pins.find(name) : nullptr;
        if (value == nullptr || !value->is_string()) throw TestingPolicyCommandError("pins file lacks a testing policy pin");
        return value->as_string();
    };
    return {pin(TESTING_POLICY_PIN_NAME), {pin(WEBGUI_BUNDLE_PIN_NAME), pin(INVENTORY_CATALOGUE_PIN_NAME)}};
}

}  // namespace

int run_testing_policy_command(const TestingPolicyCommand& command, std::ostream& out, std::ostream& err) {
    try {
        // Comparing the two empty() results refuses just the case where one path is given without
        // the other.
        if (command.policy.empty() != command.pins.empty()) {
            throw TestingPolicyCommandError("a testing policy needs its pins file, and a pins file its policy");
        }
        if (!command.account.empty() && command.policy.empty()) {
            throw TestingPolicyCommandError("an account needs a testing policy");
        }
        // One host table serves both the store and the identity projection used for binding, so
        // the two cannot disagree about a host.
        const FirstPartyHosts hosts = command.first_party_hosts.empty()
                                          ? FirstPartyHosts::defaults()
                                          : FirstPartyHosts::load_file(command.first_party_hosts);
        const ContractStore store = ContractStore::load(command.corpus, std::nullopt, hosts);
        const ContractStoreResponses contracts(store);
        const launch::LauncherCatalog catalog = launch::load_launcher_catalog(command.launcher_catalog);
        if (command.policy.empty()) {
            out << launch::testing_catalogue_sha256(contracts, catalog) << "\n";
            return 0;
        }
        const Pins pins = read_pins(command.pins);
        const launch::NewAccountTestingPolicy policy = launch::load_new_account_testing_policy(command.policy, pins.policy);
        launch::TestingPolicyBindOptions options{private_identity_projection_ops(hosts), pins.evidence};
        const launch::BoundNewAccountTestingPolicy bound = policy.bind(contracts, catalog, options);
        if (!command.account.empty()) {
            // The document is complete before the stream is touched, so a refusal while it is
            // generated leaves no partial output.
            out << printed(launch::generate_connect_account_sections(&bound, command.account));
        } else {
            out << printed(bound.native_profile_preflight()->public_document());
        }
        return 0;
    } catch (const std::exception& error) {
        // Every refusal of these modules is a fixed sentence without a value.
        err << error.what() << "\n";
        return 1;
    }
}

}  // namespace brackmoor::server::app
