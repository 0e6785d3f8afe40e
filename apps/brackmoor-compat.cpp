// The compatibility service executable: builds the contract store from the
// corpus roots, the application over it and the HTTP listener, then serves
// until SIGINT or SIGTERM. Nothing listens before every check has passed.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "server/app.hpp"
#include "server/app/testing_policy_command.hpp"
#include "server/contracts.hpp"
#include "server/httpd.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/transport.hpp"

namespace {

using namespace brackmoor;

struct Options {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 8080;
    std::vector<std::string> corpus_roots;
    std::string fallback_subject;
    std::vector<std::string> trusted_proxies;
    std::string forwarded_header = "X-Forwarded-For";
    int trusted_proxy_hops = 1;
    std::string first_party_hosts_file;
    server::HttpdOptions limits;
    std::int64_t header_timeout_ms = 10'000;
    std::int64_t idle_timeout_ms = 60'000;
    std::int64_t transfer_timeout_ms = 60'000;
};

std::string url_authority(const std::string& address, std::uint16_t port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

int serve(const Options& options) {
    const FirstPartyHosts hosts = options.first_party_hosts_file.empty()
                                      ? FirstPartyHosts::defaults()
                                      : FirstPartyHosts::load_file(options.first_party_hosts_file);
    std::vector<std::filesystem::path> roots(options.corpus_roots.begin(), options.corpus_roots.end());
    std::optional<std::string> fallback;
    if (!options.fallback_subject.empty()) fallback = options.fallback_subject;
    const server::CompatibilityApplication application(server::ContractStore::load_many(roots, fallback, hosts));

    server::HttpdOptions http = options.limits;
    http.address = options.listen;
    http.port = options.port;
    http.header_timeout = std::chrono::milliseconds(options.header_timeout_ms);
    http.idle_timeout = std::chrono::milliseconds(options.idle_timeout_ms);
    http.transfer_timeout = std::chrono::milliseconds(options.transfer_timeout_ms);
    if (!options.trusted_proxies.empty()) {
        http.trusted_proxy.emplace(options.trusted_proxies, options.forwarded_header, options.trusted_proxy_hops);
    }

    server::Httpd listener(std::move(http),
                           [&application](std::string_view method, std::string_view host, std::string_view target,
                                          const server::HeaderList& headers, std::string_view body,
                                          const server::RequestTransportContext& transport) {
                               return application.handle(method, host, target, headers, body, &transport);
                           });
    // The stop signals wait, blocked, until run_until_signal takes them, so
    // one that arrives right after start-up still stops the service cleanly.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    listener.start();
    std::cout << "listening on http://" << url_authority(options.listen, listener.port()) << std::endl;
    server::run_until_signal(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"brackmoor-compat: the Brackmoor Veltane compatibility service"};
    Options options;
    app.add_option("--listen", options.listen, "Address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
    app.add_option("--corpus", options.corpus_roots,
                   "Captured contract corpus root; repeat in load order, later roots override earlier ones")
        ->take_all();
    app.add_option("--fallback-subject", options.fallback_subject,
                   "Subject fingerprint (64 hex) for a corpus without a captured Me/me response");
    app.add_option("--trusted-proxy", options.trusted_proxies,
                   "Address of a trusted reverse proxy; repeat for each")
        ->take_all();
    app.add_option("--forwarded-header", options.forwarded_header,
                   "Header from which a trusted proxy's client address is read")
        ->capture_default_str();
    app.add_option("--trusted-proxy-hops", options.trusted_proxy_hops,
                   "Trusted proxies in the chain, the one at the socket included")
        ->capture_default_str();
    app.add_option("--first-party-hosts", options.first_party_hosts_file,
                   "Operator first-party host table (JSON) replacing the built-in placeholders");
    app.add_option("--io-threads", options.limits.io_threads, "I/O threads (0: automatic)")->capture_default_str();
    app.add_option("--handler-threads", options.limits.handler_threads, "Request handler threads (0: automatic)")
        ->capture_default_str();
    app.add_option("--max-header-bytes", options.limits.max_header_bytes, "Largest request header block")
        ->capture_default_str();
    app.add_option("--max-body-bytes", options.limits.max_body_bytes, "Largest request body")
        ->capture_default_str();
    app.add_option("--max-body-bytes-in-flight", options.limits.max_body_bytes_in_flight,
                   "Request body bytes held at once over all connections")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", options.limits.max_connections, "Most open connections")
        ->capture_default_str();
    app.add_option("--header-timeout-ms", options.header_timeout_ms, "Time allowed for a request's header block")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout-ms", options.idle_timeout_ms, "Time a kept-alive connection may stay idle")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--transfer-timeout-ms", options.transfer_timeout_ms,
                   "Time allowed to read one body or write one answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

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
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
        // The service itself needs a corpus; the tooling command does not.
        if (!placeable_command->parsed() && !testing_command->parsed() && options.corpus_roots.empty()) {
            throw CLI::RequiredError("--corpus");
        }
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    if (testing_command->parsed()) {
        testing.first_party_hosts = options.first_party_hosts_file;
        return server::app::run_testing_policy_command(testing, std::cout, std::cerr);
    }

    if (placeable_command->parsed()) {
        try {
            std::cout << server::store::calculate_placeable_catalogue_sha256_from_files(
                             placeable.inventory, placeable.locale, placeable.application)
                      << std::endl;
            return 0;
        } catch (const server::store::PlaceableCatalogueError& error) {
            std::cerr << error.what() << std::endl;
            return 1;
        } catch (const std::exception& error) {
            std::cerr << "brackmoor-compat: " << error.what() << std::endl;
            return 1;
        }
    }

    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::cerr << "brackmoor-compat: " << error.what() << std::endl;
        return 1;
    }
}
