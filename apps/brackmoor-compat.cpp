// The compatibility service executable: its options and tooling commands;
// the service itself is composed in server/composition.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>

#include "server/app/testing_policy_command.hpp"
#include "server/composition/composition.hpp"
#include "server/store/placeable_catalogue.hpp"

using namespace brackmoor;

// Parses one command line that leads to one of three runs: the testing-policy command, the
// catalogue digest, or the service when no subcommand is named. Options are bound to locals of
// main, so parsing has to finish before the branches below read them. Usage errors leave through
// CLI11 with its own exit code, while an exception from the digest or the service is printed to
// standard error and ends the process with status 1.
int main(int argc, char** argv) {
    CLI::App app{"brackmoor-compat: the Brackmoor Veltane compatibility service"};
    server::composition::Options options;
    server::composition::add_service_options(app, options);

    // Tooling: the placeable catalogue pin of three source files.
    struct PlaceableSources {
        std::string inventory;
        std::string locale;
        std::string application;
    } placeable;
    CLI::App* placeable_command = app.add_subcommand(
        "placeable-catalogue-sha256", "Print the placeable catalogue digest of the three placeable sources");
    placeable_command->add_option("--inventory", placeable.inventory, "Inventory definition source")->required();
    placeable_command->add_option("--locale", placeable.locale, "Locale definition source")->required();
    placeable_command->add_option("--application", placeable.application, "Application catalogue source")
        ->required();
    // Tooling: the testing-grant catalogue digest, or a policy bound and probed.
    server::app::TestingPolicyCommand testing;
    CLI::App* testing_command = app.add_subcommand(
        "testing-policy", "Print the testing-grant catalogue digest, or bind a testing policy and print its preflight");
    testing_command->add_option("--corpus", testing.corpus, "Captured contract corpus root")->required();
    testing_command->add_option("--launcher-catalog", testing.launcher_catalog, "Launcher catalogue file")->required();
    testing_command->add_option("--policy", testing.policy, "New-account testing policy file");
    testing_command->add_option("--pins", testing.pins, "Pins file naming the policy and evidence pins");
    testing_command->add_option("--account", testing.account, "Local account id whose connect sections to print");
    // Zero subcommands is a valid command line and selects the service; two at once is a usage
    // error.
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
        // The service itself needs a corpus; the tooling command does not.
        if (!placeable_command->parsed() && !testing_command->parsed() && options.corpus_roots.empty()) {
            // Thrown inside the try so that it is reported, and sets the exit code, just as
            // CLI11's own missing-option error does.
            throw CLI::RequiredError("--corpus");
        }
    } catch (const CLI::ParseError& error) {
        // A request for help also arrives here as a ParseError; exit then prints the help text and
        // returns 0.
        return app.exit(error);
    }

    if (testing_command->parsed()) {
        // The host table is read from the service options, so it can be copied only once parsing
        // has filled them.
        testing.first_party_hosts = options.first_party_hosts_file;
        return server::app::run_testing_policy_command(testing, std::cout, std::cerr);
    }

    if (placeable_command->parsed()) {
        try {
            // The digest is computed before anything is streamed, so a failure leaves standard
            // output empty for a calling script.
            std::cout << server::store::calculate_placeable_catalogue_sha256_from_files(
                             placeable.inventory, placeable.locale, placeable.application)
                      << std::endl;
            return 0;
        } catch (const server::store::PlaceableCatalogueError& error) {
            // Handlers are tried in order, so this one stands ahead of the general one; its
            // message goes out without the program name.
            std::cerr << error.what() << std::endl;
            return 1;
        } catch (const std::exception& error) {
            std::cerr << "brackmoor-compat: " << error.what() << std::endl;
            return 1;
        }
    }

    try {
        // The value serve returns becomes the exit status of the process.
        return server::composition::serve(options);
    } catch (const std::exception& error) {
        std::cerr << "brackmoor-compat: " << error.what() << std::endl;
        return 1;
    }
}
