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

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/auth_abuse_control.hpp"
#include "server/accounts/sqlite_account_repository.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/app/handshakes.hpp"
#include "server/app/httpd.hpp"
#include "server/app/replay_safety.hpp"
#include "server/app/testing_policy_command.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/app/transport.hpp"
#include "server/launch/captured_reserve_populations.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/launch/launcher_catalog.hpp"
#include "server/state/account_gameplay_state_registry.hpp"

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
    std::string data_dir;
    std::string launcher_catalog;
    std::string jwt_key_file;
};

// A start-up refusal; its sentence names no path or value.
class CompositionError : public std::runtime_error {
public:
    explicit CompositionError(const char* sentence) : std::runtime_error(sentence) {}
};

constexpr std::size_t MAX_PINS_BYTES = 1u << 20;
constexpr std::size_t MAX_STORE_BYTES = 64u << 20;

// The launch stores beside the catalogue under the names the demo data
// writes, each pinned by the pins.json there; an absent file leaves its
// store out.
void compose_launch_stores(const std::filesystem::path& catalog_file, server::ConstructorArguments& arguments) {
    namespace fs = std::filesystem;
    const fs::path folder = catalog_file.parent_path();
    arguments.launcher_catalog =
        std::make_shared<server::launch::LauncherCatalog>(server::launch::load_launcher_catalog(catalog_file));
    auto present = [&](const char* name) { return fs::exists(fs::symlink_status(folder / name)); };
    const bool any = present("expedition-variants.json") || present("community-reserve-policy.json") ||
                     present("captured-reserve-populations.json");
    if (!any) return;
    json::Value pins;
    try {
        pins = json::parse(files::read_guarded(folder / "pins.json", {.max_bytes = MAX_PINS_BYTES}).bytes);
    } catch (const std::exception&) {
        throw CompositionError("launch store pins are unavailable");
    }
    auto pin = [&](const char* name) {
        const json::Value* value = pins.is_object() ? pins.as_object().find(name) : nullptr;
        if (value == nullptr || !value->is_string()) throw CompositionError("launch store pin is missing");
        return value->as_string();
    };
    if (present("expedition-variants.json")) {
        // Its loader takes no pin: the bytes are checked here first.
        const files::ReadResult read =
            files::read_guarded(folder / "expedition-variants.json", {.max_bytes = MAX_STORE_BYTES});
        if (!crypto::constant_time_equal(crypto::sha256_hex(read.bytes, crypto::HexCase::upper),
                                         pin("expedition-variants.json"))) {
            throw CompositionError("expedition variants do not match their pin");
        }
        arguments.expedition_variants = std::make_shared<server::launch::ExpeditionVariantStore>(
            server::launch::load_expedition_variants(folder / "expedition-variants.json"));
    }
    if (present("community-reserve-policy.json")) {
        const server::launch::LodgeDirectionEvidence evidence = server::launch::load_lodge_direction_evidence(
            folder / "lodge-direction-evidence.json", pin("lodge-direction-evidence.json"));
        arguments.community_reserve_policy = std::make_shared<server::launch::CommunityReservePolicyStore>(
            server::launch::load_community_reserve_test_policy(folder / "community-reserve-policy.json",
                                                               pin("community-reserve-policy.json"), evidence));
    }
    if (present("captured-reserve-populations.json")) {
        arguments.captured_reserve_populations = std::make_shared<server::launch::CapturedReservePopulationStore>(
            server::launch::load_captured_reserve_populations(folder / "captured-reserve-populations.json",
                                                              pin("captured-reserve-populations.json")));
    }
}

// The reviewed-replay pins beside the catalogue, pinned by the pins.json
// there; without the file no reviewed route has a pin.
void compose_reviewed_replays(const std::filesystem::path& catalog_file, server::ConstructorArguments& arguments) {
    const std::filesystem::path file = catalog_file.parent_path() / "reviewed-replays.json";
    if (!std::filesystem::exists(std::filesystem::symlink_status(file))) return;
    json::Value pins;
    try {
        pins = json::parse(files::read_guarded(file.parent_path() / "pins.json", {.max_bytes = MAX_PINS_BYTES}).bytes);
    } catch (const std::exception&) {
        throw CompositionError("reviewed replay pins are unavailable");
    }
    const json::Value* pin = pins.is_object() ? pins.as_object().find("reviewed-replays.json") : nullptr;
    std::string bytes;
    try {
        bytes = files::read_guarded(file, {.max_bytes = server::MAX_REVIEWED_REPLAYS_BYTES}).bytes;
    } catch (const std::exception&) {
        throw CompositionError("reviewed replay pins are unavailable");
    }
    if (pin == nullptr || !pin->is_string() ||
        !crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), pin->as_string())) {
        throw CompositionError("reviewed replay pins do not match their pin");
    }
    arguments.reviewed_replays = server::ReviewedReplayPins::parse(bytes);
}

// The operator's JWT key: a private file of this user, read once.
std::string read_jwt_key_file(const std::filesystem::path& file) {
    std::string key;
    try {
        key = files::read_owner_secret(file, server::MAX_JWT_KEY_FILE_BYTES);
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::too_large: throw CompositionError("JWT key file is invalid");
            case files::FileErrorKind::not_found:
            case files::FileErrorKind::io: throw CompositionError("JWT key file is unavailable");
            default: throw CompositionError("JWT key file is not private");
        }
    }
    if (key.size() < server::MIN_JWT_KEY_FILE_BYTES) throw CompositionError("JWT key file is invalid");
    return key;
}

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
    server::ContractStore contracts = server::ContractStore::load_many(roots, fallback, hosts);

    // Private account mode: the account database and the gameplay-state
    // folder under the data folder; they close after the listener.
    server::ConstructorArguments arguments;
    std::shared_ptr<server::accounts::SQLiteAccountRepository> repository;
    std::shared_ptr<server::state::AccountGameplayStateRegistry> registry;
    if (!options.data_dir.empty()) {
        const std::filesystem::path data = std::filesystem::absolute(options.data_dir);
        files::make_directories(data, 0700);
        files::make_directories(data / "gameplay-state", 0700);
        repository = std::make_shared<server::accounts::SQLiteAccountRepository>((data / "accounts.db").string());
        arguments.account_service = std::make_shared<server::accounts::AccountService>(repository);
        registry = std::make_shared<server::state::AccountGameplayStateRegistry>(data / "gameplay-state");
        arguments.account_state_registry = registry;
        arguments.auth_abuse_control = std::make_shared<server::accounts::AuthenticationAbuseControl>();
        if (!options.launcher_catalog.empty()) compose_launch_stores(options.launcher_catalog, arguments);
    } else if (!options.launcher_catalog.empty()) {
        throw CompositionError("a launcher catalogue needs a data folder");
    }
    if (!options.launcher_catalog.empty()) compose_reviewed_replays(options.launcher_catalog, arguments);
    if (!options.jwt_key_file.empty()) arguments.jwt_key = read_jwt_key_file(options.jwt_key_file);
    struct CloseAtStop {
        std::shared_ptr<server::state::AccountGameplayStateRegistry> registry;
        std::shared_ptr<server::accounts::SQLiteAccountRepository> repository;
        ~CloseAtStop() {
            try {
                if (registry) registry->close();
            } catch (const std::exception&) {
            }
            try {
                if (repository) repository->close();
            } catch (const std::exception&) {
            }
        }
    } close_at_stop{registry, repository};
    const server::CompatibilityApplication application(std::move(contracts), std::move(arguments));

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
    app.add_option("--data-dir", options.data_dir,
                   "Private account mode: folder of the account database and the gameplay state");
    app.add_option("--launcher-catalog", options.launcher_catalog,
                   "Launcher catalogue file; the launch stores and pins.json beside it are loaded too");
    app.add_option("--jwt-key-file", options.jwt_key_file,
                   "Private file of 32 to 4,096 bytes holding the user JWT signing key (default: random per start)");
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
