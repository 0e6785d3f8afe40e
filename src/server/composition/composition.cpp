#include "server/composition/composition.hpp"

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/first_party_hosts.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/accounts/auth_abuse_control.hpp"
#include "server/accounts/sqlite_account_repository.hpp"
#include "server/admin/admin_application.hpp"
#include "server/admin/admin_store.hpp"
#include "server/composition/application.hpp"
#include "server/app/contracts.hpp"
#include "server/app/handshakes.hpp"
#include "server/app/private_account_api.hpp"
#include "server/app/replay_safety.hpp"
#include "server/app/transport.hpp"
#include "server/composition/catalogue_composition.hpp"
#include "server/composition/process_resources.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/log/compat_logger.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/community/trophy_media_store.hpp"

namespace brackmoor::server::composition {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_SECRET_BYTES = 4096;

// An operator secret: the service user's own file, no link, no group or
// other permission bit.
std::string read_operator_secret(const fs::path& path, const char* sentence) {
    try {
        return files::read_owner_secret(path, MAX_SECRET_BYTES);
    } catch (const std::exception&) {
        throw CompositionError(sentence);
    }
}

bool is_loopback(const std::string& address) {
    return address == "::1" || address.starts_with("127.");
}

// ---- Contracts --------------------------------------------------------------

ContractStore compose_contracts(const Options& options) {
    const FirstPartyHosts hosts = options.first_party_hosts_file.empty()
                                      ? FirstPartyHosts::defaults()
                                      : FirstPartyHosts::load_file(options.first_party_hosts_file);
    std::vector<fs::path> roots(options.corpus_roots.begin(), options.corpus_roots.end());
    std::optional<std::string> fallback;
    if (!options.fallback_subject.empty()) fallback = options.fallback_subject;
    return ContractStore::load_many(roots, fallback, hosts);
}

// ---- State and accounts ------------------------------------------------------

// What closes at stop, after the listener: the registry, the legacy state
// and the databases. Nothing inside the application closes them.
struct Closables {
    std::shared_ptr<state::AccountGameplayStateRegistry> registry;
    std::shared_ptr<state::GameplayState> legacy_state;
    std::shared_ptr<accounts::SQLiteAccountRepository> repository;
    std::shared_ptr<admin::AdminStore> admin_store;

    ~Closables() {
        auto quietly = [](auto&& close) {
            try {
                close();
            } catch (const std::exception&) {
            }
        };
        if (registry) quietly([&] { registry->close(); });
        if (legacy_state) quietly([&] { legacy_state->close(); });
        if (repository) quietly([&] { repository->close(); });
        if (admin_store) quietly([&] { admin_store->close(); });
    }
};

// The operator's JWT key: a private file of this user, read once.
std::string read_jwt_key_file(const fs::path& file) {
    std::string key;
    try {
        key = files::read_owner_secret(file, MAX_JWT_KEY_FILE_BYTES);
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::too_large: throw CompositionError("JWT key file is invalid");
            case files::FileErrorKind::not_found:
            case files::FileErrorKind::io: throw CompositionError("JWT key file is unavailable");
            default: throw CompositionError("JWT key file is not private");
        }
    }
    if (key.size() < MIN_JWT_KEY_FILE_BYTES) throw CompositionError("JWT key file is invalid");
    return key;
}

void compose_legacy_state(const Options& options, const ContractStore& contracts, ConstructorArguments& arguments,
                          Closables& closables) {
    // Anyone acts as the captured subject here: a player's own machine only.
    if (!is_loopback(options.listen)) {
        throw CompositionError("legacy single-subject mode requires a loopback listen address");
    }
    auto state = std::make_shared<state::GameplayState>(fs::absolute(options.legacy_state),
                                                        contracts.subject_fingerprint(),
                                                        static_cast<std::size_t>(options.gameplay_state_max_bytes));
    state->acquire_ownership();
    closables.legacy_state = state;
    arguments.inventory_state = std::move(state);
}

// `seed_policy`: the bound testing policy's reference, recorded for every
// new account.
void compose_accounts(const Options& options, ConstructorArguments& arguments, Closables& closables,
                      std::optional<state::AccountSeedPolicyReference> seed_policy = std::nullopt) {
    const accounts::AuthenticationAbuseConfig throttle = throttle_config(options);
    const fs::path data = fs::absolute(options.data_dir.empty() ? default_data_dir() : options.data_dir);
    files::make_directories(data, 0700);
    const fs::path database = options.accounts_db.empty() ? data / "accounts.db" : fs::path(options.accounts_db);
    accounts::SQLiteAccountRepositoryOptions repository;
    repository.new_account_seed_policy = std::move(seed_policy);
    closables.repository = std::make_shared<accounts::SQLiteAccountRepository>(database.string(), std::move(repository));
    arguments.account_service = std::make_shared<accounts::AccountService>(closables.repository);
    // The limiter reads the networks each account keeps, which the
    // repository notes with every sign-in's own write.
    arguments.auth_abuse_control =
        std::make_shared<accounts::AuthenticationAbuseControl>(throttle, nullptr, std::nullopt, closables.repository);
}

void compose_state(const Options& options, ConstructorArguments& arguments, Closables& closables) {
    const fs::path data = fs::absolute(options.data_dir.empty() ? default_data_dir() : options.data_dir);
    const fs::path root =
        options.gameplay_state_root.empty() ? data / "gameplay-state" : fs::absolute(options.gameplay_state_root);
    files::make_directories(root, 0700);
    closables.registry = std::make_shared<state::AccountGameplayStateRegistry>(
        root, options.max_open_states,
        state::gameplay_state_factory(static_cast<std::size_t>(options.gameplay_state_max_bytes)),
        state::GameplayStateInitializer{}, options.shares.request_threads_per_account);
    // Said once: the cause of the 503s that follow, which no request shows.
    closables.registry->on_descriptors_exhausted([reported = std::make_shared<std::atomic<bool>>(false)] {
        if (reported->exchange(true)) return;
        try {
            if (auto logger = compat_logger()) {
                logger->error(
                    "a gameplay-state document could not be opened: the process has no file descriptor left "
                    "(open-files limit {}); raise the limit or lower --max-open-states or --max-connections",
                    descriptor_limit());
            }
        } catch (...) {
            // Logging never fails a request.
        }
    });
    arguments.account_state_registry = closables.registry;
}

// ---- Gameplay routes -------------------------------------------------------------

// The lodge, profile and settings switches, and with per-account state the
// trophy photograph store under DATA/trophy-media.
void compose_gameplay_routes(const Options& options, ConstructorArguments& arguments) {
    arguments.trophy_lodge_enabled = options.trophy_lodge_enabled;
    arguments.profiles_enabled = options.profiles_enabled;
    arguments.settings_enabled = options.settings_enabled;
    if (arguments.account_state_registry && !arguments.trophy_media_store) {
        const fs::path data = fs::absolute(options.data_dir.empty() ? default_data_dir() : options.data_dir);
        files::make_directories(data / "trophy-media", 0700);
        arguments.trophy_media_store = std::make_shared<community::TrophyMediaStore>(data / "trophy-media");
    }
}

// ---- Administration ------------------------------------------------------------

struct AdminParts {
    std::shared_ptr<const accounts::AdminAccessPolicy> policy;
    std::shared_ptr<const admin::AdminToken> token;
};

bool same_address(const std::string& a, const std::string& b) {
    try {
        return canonical_ip(a) == canonical_ip(b);
    } catch (const RequestTransportError&) {
        return false;
    }
}

// Without a token file no administrator application and no recorder exist.
std::optional<AdminParts> compose_admin_parts(const Options& options) {
    if (options.admin_token_file.empty()) {
        if (!options.admin_apache_peers.empty() || !options.admin_allowed_networks.empty()) {
            throw CompositionError("administrator options require an administrator token file");
        }
        return std::nullopt;
    }
    if (!options.legacy_state.empty()) {
        throw CompositionError("the administrator application requires private account mode");
    }
    AdminParts parts;
    try {
        parts.token = std::make_shared<const admin::AdminToken>(admin::AdminToken::from_secret(
            read_operator_secret(options.admin_token_file, "administrator token file is unusable")));
    } catch (const admin::AdminTokenError&) {
        throw CompositionError("administrator token file is unusable");
    }
    parts.policy =
        std::make_shared<const accounts::AdminAccessPolicy>(options.admin_apache_peers, options.admin_allowed_networks);
    // A peer the listener does not trust never yields a proxied context, so
    // administration and every register and login would be refused.
    for (const std::string& peer : options.admin_apache_peers) {
        if (!std::ranges::any_of(options.trusted_proxies,
                                 [&](const std::string& proxy) { return same_address(peer, proxy); })) {
            throw CompositionError("admin Apache peer allowlist is invalid");
        }
    }
    return parts;
}

void mount_admin(const Options& options, const AdminParts& parts, CompatibilityApplication& application,
                 const ConstructorArguments& arguments, Closables& closables) {
    const fs::path data = fs::absolute(options.data_dir.empty() ? default_data_dir() : options.data_dir);
    closables.admin_store = std::make_shared<admin::AdminStore>(data / "admin.db");
    application.mount_successful_sign_in_recorder(
        std::make_shared<const accounts::TrustedSuccessfulAccessRecorder>(parts.policy, closables.admin_store));
    admin::AdminApplicationCollaborators collaborators;
    collaborators.policy = parts.policy;
    collaborators.token = parts.token;
    collaborators.store = closables.admin_store;
    collaborators.account_service = arguments.account_service;
    collaborators.operations = application.admin_operations();
    application.mount_admin_application(std::make_shared<admin::AdminHttpApplication>(std::move(collaborators)));
}

// ---- Multiplayer ---------------------------------------------------------------

// The operator's runtime configuration, loaded against the composed
// launcher catalogue; the application composes the runtime from it. Its
// loader's refusals pass with their own sentences.
void compose_multiplayer(const Options& options, ConstructorArguments& arguments) {
    const bool file = !options.multiplayer_runtime_config.empty();
    const bool pin = !options.multiplayer_runtime_config_sha256.empty();
    if (!file && !pin) return;
    if (file != pin) throw CompositionError("multiplayer runtime configuration and its pin go together");
    if (!arguments.launcher_catalog) throw CompositionError("multiplayer runtime requires a launcher catalog");
    auto config = std::make_shared<const multiplayer::MultiplayerRuntimeConfig>(
        multiplayer::load_multiplayer_runtime_config(options.multiplayer_runtime_config,
                                                     options.multiplayer_runtime_config_sha256,
                                                     *arguments.launcher_catalog));
    // Behind a proxy every client would look local.
    if (!config->facilitator().requires_trusted_proxy_source() && !options.trusted_proxies.empty()) {
        throw CompositionError("multiplayer loopback mode takes the direct socket peer");
    }
    arguments.multiplayer_runtime_config = std::move(config);
}

std::string url_authority(const std::string& address, std::uint16_t port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

// The throttle's options, checked together: a combination the control
// would refuse is named with its options and their values.
accounts::AuthenticationAbuseConfig throttle_config(const Options& options) {
    accounts::AuthenticationAbuseConfig throttle;
    throttle.login_attempts = options.login_attempts;
    throttle.login_window_seconds = options.login_window_seconds;
    throttle.login_key_capacity = options.login_key_capacity;
    throttle.login_username_attempts = options.login_username_attempts;
    throttle.login_source_capacity = options.login_source_capacity;
    throttle.login_allowance_attempts = options.login_allowance_attempts;
    throttle.remembered_network_login_attempts = options.remembered_network_login_attempts;
    throttle.registration_attempts = options.registration_attempts;
    throttle.network_registration_attempts = options.network_registration_attempts;
    throttle.network_registration_share = options.network_registration_share;
    throttle.registration_window_seconds = options.registration_window_seconds;
    throttle.address_login_attempts = options.address_login_attempts;
    throttle.address_login_window_seconds =
        options.address_login_window_seconds.value_or(options.login_window_seconds);
    throttle.network_login_attempts = options.network_login_attempts;
    throttle.address_key_capacity = options.address_key_capacity;
    throttle.address_registration_attempts = options.address_registration_attempts;
    throttle.address_registration_window_seconds = options.address_registration_window_seconds;
    if (throttle.address_login_window_seconds < throttle.login_window_seconds) {
        throw CompositionError("--address-login-window-seconds " +
                               std::to_string(throttle.address_login_window_seconds) +
                               " is shorter than --login-window-seconds " +
                               std::to_string(throttle.login_window_seconds) +
                               ": an address's window must span the login window (leave it unset to follow it)");
    }
    if (const auto shortfall = accounts::sign_in_sketch_shortfall(throttle)) {
        using Limit = accounts::SignInSketchShortfall::Limit;
        if (shortfall->limit == Limit::network_allowance) {
            throw CompositionError(
                "--address-login-attempts " + std::to_string(shortfall->value) + " beside --network-login-attempts " +
                std::to_string(throttle.network_login_attempts) + " is too high: what 256 addresses and one IPv6 /48 " +
                "may send in a window (" + std::to_string(accounts::client_login_attempts(throttle)) +
                " tries) could make a network's allowance of " +
                std::to_string(accounts::AuthenticationAbuseControl::SPENT_BACKSTOP_ALLOWANCE) +
                " tries on a username read as spent for a hunter never seen; lower it to at most " +
                std::to_string(shortfall->least) + " or lower --network-login-attempts");
        }
        const char* option = shortfall->limit == Limit::username     ? "--login-username-attempts"
                             : shortfall->limit == Limit::allowance  ? "--login-allowance-attempts"
                             : shortfall->limit == Limit::pair       ? "--login-attempts"
                             : shortfall->limit == Limit::remembered ? "--remembered-network-login-attempts"
                                                                     : "--address-login-attempts";
        throw CompositionError(
            std::string(option) + " " + std::to_string(shortfall->value) + " is too low beside --address-login-attempts " +
            std::to_string(throttle.address_login_attempts) + " and --network-login-attempts " +
            std::to_string(throttle.network_login_attempts) + ": what 256 addresses and one IPv6 /48 may send in a window (" +
            std::to_string(accounts::client_login_attempts(throttle)) +
            " tries) could make its limit read as spent for a hunter never seen; raise it to at least " +
            std::to_string(shortfall->least) + " or lower the others");
    }
    return throttle;
}

std::string default_data_dir() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "brackmoor-veltane").string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') throw CompositionError("no data folder: set --data-dir");
    return (fs::path(home) / ".local" / "state" / "brackmoor-veltane").string();
}

// What the sign-in and registration throttle accepts for one of its
// options: 1 to its largest value.
CLI::Range throttle_range(std::int64_t accounts::AuthenticationAbuseConfig::*field) {
    return CLI::Range(std::int64_t{1}, accounts::AUTHENTICATION_ABUSE_MAXIMA.*field);
}

void add_service_options(CLI::App& app, Options& options) {
    app.add_option("--listen", options.listen, "Address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
    app.add_option("--corpus", options.corpus_roots,
                   "Captured contract corpus root; repeat in load order, later roots override earlier ones")
        ->take_all();
    app.add_option("--fallback-subject", options.fallback_subject,
                   "Subject fingerprint (64 hex) for a corpus without a captured Me/me response");
    app.add_option("--trusted-proxy", options.trusted_proxies, "Address of a trusted reverse proxy; repeat for each")
        ->take_all();
    app.add_option("--forwarded-header", options.forwarded_header,
                   "Header from which a trusted proxy's client address is read")
        ->capture_default_str();
    app.add_option("--trusted-proxy-hops", options.trusted_proxy_hops,
                   "Trusted proxies in the chain, the one at the socket included")
        ->capture_default_str();
    app.add_option("--first-party-hosts", options.first_party_hosts_file,
                   "Operator first-party host table (JSON) replacing the built-in placeholders");

    app.add_option("--data-dir", options.data_dir,
                   "Private account mode: folder of the databases and the gameplay state "
                   "(default: brackmoor-veltane under $XDG_STATE_HOME or ~/.local/state)");
    app.add_option("--accounts-db", options.accounts_db, "Account database file (default: DATA/accounts.db)");
    app.add_option("--gameplay-state-root", options.gameplay_state_root,
                   "Folder of the per-account gameplay state (default: DATA/gameplay-state)");
    app.add_option("--max-open-states", options.max_open_states, "Gameplay-state documents kept open at once")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, state::MAX_OPEN_STATES_LIMIT));
    app.add_option("--gameplay-state-max-bytes", options.gameplay_state_max_bytes,
                   "Largest gameplay-state document")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 40));
    app.add_option("--legacy-state", options.legacy_state,
                   "Legacy single-subject mode (loopback only): the one gameplay-state file; no accounts");
    app.add_option("--launcher-catalog", options.launcher_catalog,
                   "Launcher catalogue file; without --catalogues the launch stores and pins.json beside it are "
                   "loaded too (default with --catalogues: its launcher-catalog.v3.json, else .v2, else .v1)");
    // The store and the launch catalogues.
    app.add_option("--catalogues", options.catalogues,
                   "Folder of the operator's catalogue files (launch stores, testing policy, catalogue seed and "
                   "overlays, native definitions, placeable sources, reviewed replays); each present file is loaded");
    app.add_option("--pins", options.pins, "Pins file of the catalogue files (default: CATALOGUES/pins.json)");
    app.add_flag("--purchase-push-enabled", options.purchase_push_enabled,
                 "Push purchases made after connect to the running game through the heartbeat");
    app.add_flag("--no-purchase-push-wallet-echo", options.no_purchase_push_wallet_echo,
                 "Send no wallet update after a purchase push");

    app.add_option("--jwt-key-file", options.jwt_key_file,
                   "HS256 key of the JWT signer (mode 0600, owned by the service user); "
                   "without it each start draws a fresh random key");

    app.add_option("--login-attempts", options.login_attempts,
                   "Sign-in attempts per username and client address (IPv6: per /64) and window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_attempts));
    app.add_option("--login-window-seconds", options.login_window_seconds, "Sign-in window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_window_seconds));
    app.add_option("--login-key-capacity", options.login_key_capacity,
                   "Usernames tracked at once (and accounts whose sign-in networks are held in memory)")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_key_capacity));
    app.add_option("--login-username-attempts", options.login_username_attempts,
                   "Sign-in attempts per username and window from networks that never signed it in")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_username_attempts));
    app.add_option("--login-allowance-attempts", options.login_allowance_attempts,
                   "Sign-in attempts per username and window past a spent --login-username-attempts, "
                   "all networks' allowances (2 each) together")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_allowance_attempts));
    app.add_option("--remembered-network-login-attempts", options.remembered_network_login_attempts,
                   "Sign-in attempts per username and window from each network that signed it in before")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::remembered_network_login_attempts));
    app.add_option("--login-source-capacity", options.login_source_capacity,
                   "Username and client address pairs (and username and network pairs) tracked at once")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::login_source_capacity));
    app.add_option("--registration-attempts", options.registration_attempts,
                   "Registrations that create an account per window, all clients together; one network creates "
                   "at most --network-registration-share of them, so raise that with this")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::registration_attempts));
    app.add_option("--network-registration-attempts", options.network_registration_attempts,
                   "Registration attempts per network (IPv4 /24; IPv6 /48 and /40) and window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::network_registration_attempts));
    app.add_option("--network-registration-share", options.network_registration_share,
                   "Accounts one network (IPv4 /24; IPv6 /48 or /40) may create per window, within "
                   "--registration-attempts")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::network_registration_share));
    app.add_option("--registration-window-seconds", options.registration_window_seconds, "Registration window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::registration_window_seconds));
    app.add_option("--address-login-attempts", options.address_login_attempts,
                   "Sign-in attempts per client address and window; 256 addresses' and one /48's together must fit "
                   "the sign-in sketches (at most 340 beside the default --network-login-attempts)")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::address_login_attempts));
    app.add_option("--address-login-window-seconds", options.address_login_window_seconds,
                   "Per-address sign-in window, at least --login-window-seconds (default: that window)")
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::address_login_window_seconds));
    app.add_option("--network-login-attempts", options.network_login_attempts,
                   "Sign-in attempts per IPv6 /48 and per-address window, all its addresses together")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::network_login_attempts));
    app.add_option("--address-key-capacity", options.address_key_capacity,
                   "Client addresses (and registering networks) tracked at once")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::address_key_capacity));
    app.add_option("--address-registration-attempts", options.address_registration_attempts,
                   "Registrations per client address (IPv6: per /64) and window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::address_registration_attempts));
    app.add_option("--address-registration-window-seconds", options.address_registration_window_seconds,
                   "Per-address registration window")
        ->capture_default_str()
        ->check(throttle_range(&accounts::AuthenticationAbuseConfig::address_registration_window_seconds));

    app.add_flag("--trophy-lodge-enabled", options.trophy_lodge_enabled,
                 "Serve the trophy pool and the lodge reads and writes");
    app.add_flag("--profiles-enabled", options.profiles_enabled, "Project and accept profile avatar changes");
    app.add_flag("--settings-enabled", options.settings_enabled, "Project and accept settings and licence acceptance");
    app.add_option("--admin-token-file", options.admin_token_file,
                   "Administrator bearer token file (mode 0600, owned by the service user); "
                   "without it no administrator application is mounted");
    app.add_option("--admin-apache-peer", options.admin_apache_peers,
                   "Exact reverse-proxy peer address admitted for administration; repeat for each")
        ->take_all();
    app.add_option("--admin-allowed-network", options.admin_allowed_networks,
                   "Client network (CIDR) admitted for administration; repeat for each")
        ->take_all();

    app.add_option("--multiplayer-runtime-config", options.multiplayer_runtime_config,
                   "Multiplayer runtime configuration file (needs --launcher-catalog and its pin); "
                   "the NAT facilitator sidecar it names must be running");
    app.add_option("--multiplayer-runtime-config-sha256", options.multiplayer_runtime_config_sha256,
                   "SHA-256 pin (64 hex) of the multiplayer runtime configuration file");

    app.add_flag("--taxidermy-enabled", options.taxidermy_enabled,
                 "Serve the taxidermy route (off by default)");

    app.add_option("--io-threads", options.limits.io_threads, "I/O threads (0: automatic)")->capture_default_str();
    app.add_option("--handler-threads", options.limits.handler_threads, "Request handler threads (0: automatic)")
        ->capture_default_str();
    app.add_option("--max-header-bytes", options.limits.max_header_bytes, "Largest request header block")
        ->capture_default_str();
    app.add_option("--max-body-bytes", options.limits.max_body_bytes, "Largest request body")->capture_default_str();
    app.add_option("--max-body-bytes-in-flight", options.limits.max_body_bytes_in_flight,
                   "Request body bytes held at once over all connections")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", options.limits.max_connections, "Most open connections")
        ->capture_default_str();
    app.add_option("--header-timeout-ms", options.header_timeout_ms, "Time allowed for a request's header block")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout-ms", options.idle_timeout_ms,
                   "Time a kept-alive connection may stay idle; a proxy in front closes its kept-alive "
                   "connections to the service within a tenth of it and within 1 s (a quiet one gives way "
                   "after 3 s at --max-connections), or a POST it sends as the service closes one is lost "
                   "(nginx answers 502)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--transfer-timeout-ms", options.transfer_timeout_ms,
                   "Time allowed to read one body or write one answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    add_hunt_options(app, options.hunt);
    add_share_options(app, options.shares);
}

namespace {

// What the options call for in descriptors; the listener's thread counts as
// it derives them.
DescriptorNeed descriptor_need(const Options& options) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned io = options.limits.io_threads != 0 ? options.limits.io_threads : std::max(2U, cores);
    const unsigned handlers = options.limits.handler_threads != 0 ? options.limits.handler_threads : std::max(8U, 4 * cores);
    DescriptorNeed need;
    need.open_states = options.legacy_state.empty() ? static_cast<std::uint64_t>(options.max_open_states) : 1;
    need.connections = most_open_connections(options.limits);
    need.request_threads = std::uint64_t{io} + handlers;
    return need;
}

}  // namespace

int serve(const Options& options) {
    // Request bodies of a megabyte or more get mappings of their own, given
    // back to the system when freed, so memory falls once bodies are done
    // instead of staying at the high-water mark of the body budget.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // One heap arena per core instead of glibc's eight: every worker thread
    // otherwise keeps an arena of its own at its high-water mark, and the
    // resident size grows with the documents each thread has touched long
    // after the open gameplay states are capped.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2U, std::thread::hardware_concurrency())));
    ensure_descriptor_limit(descriptor_need(options));
    ContractStore contracts = compose_contracts(options);
    const std::optional<AdminParts> admin_parts = compose_admin_parts(options);

    ConstructorArguments arguments;
    Closables closables;
    compose_shares(options.shares, arguments);
    if (!options.jwt_key_file.empty()) {
        arguments.jwt_key = read_jwt_key_file(options.jwt_key_file);
    }
    if (!options.legacy_state.empty()) {
        if (!options.launcher_catalog.empty()) throw CompositionError("launcher catalog requires private account mode");
        if (!options.catalogues.empty()) throw CompositionError("catalogues require private account mode");
        if (!options.multiplayer_runtime_config.empty() || !options.multiplayer_runtime_config_sha256.empty()) {
            throw CompositionError("multiplayer runtime requires private account mode");
        }
        compose_legacy_state(options, contracts, arguments, closables);
    } else {
        // The catalogues first: the testing policy's reference goes to the
        // account repository before it opens.
        const CatalogueOptions catalogues{options.catalogues, options.pins, options.launcher_catalog};
        std::optional<state::AccountSeedPolicyReference> seed_policy =
            compose_catalogues(catalogues, contracts, arguments);
        compose_accounts(options, arguments, closables, std::move(seed_policy));
        compose_state(options, arguments, closables);
        if (!options.catalogues.empty()) {
            arguments.gameplay_uow_repository =
                std::make_shared<state::GameplayStateUnitOfWorkRepository>(closables.registry);
        }
        compose_multiplayer(options, arguments);
    }
    arguments.purchase_push_enabled = options.purchase_push_enabled;
    arguments.purchase_push_wallet_echo = !options.no_purchase_push_wallet_echo;
    // The heartbeat's switches, and its files from the catalogue folder.
    compose_hunt(options.hunt, options.catalogues, options.pins, arguments);

    arguments.taxidermy_enabled = options.taxidermy_enabled;
    compose_gameplay_routes(options, arguments);
    CompatibilityApplication application(std::move(contracts), arguments);
    if (admin_parts) mount_admin(options, *admin_parts, application, arguments, closables);
    // The NAT facilitator proves itself before anything listens.
    if (application.multiplayer_runtime() != nullptr) application.preflight_multiplayer_transport();

    HttpdOptions http = options.limits;
    // The budget's kept part takes the small bodies of the routes every player needs.
    http.small_body_bytes = std::max(gameplay::MAX_HEARTBEAT_BYTES, MAX_PRIVATE_BODY_BYTES);
    http.address = options.listen;
    http.port = options.port;
    http.header_timeout = std::chrono::milliseconds(options.header_timeout_ms);
    http.idle_timeout = std::chrono::milliseconds(options.idle_timeout_ms);
    http.transfer_timeout = std::chrono::milliseconds(options.transfer_timeout_ms);
    if (!options.trusted_proxies.empty()) {
        http.trusted_proxy.emplace(options.trusted_proxies, options.forwarded_header, options.trusted_proxy_hops);
    }
    IdleMemoryReturn memory;
    Httpd listener(std::move(http),
                   [&application, &memory](std::string_view method, std::string_view host, std::string_view target,
                                           const HeaderList& headers, std::string_view body,
                                           const RequestTransportContext& transport) {
                       memory.request_started();
                       struct Ended {
                           IdleMemoryReturn& memory;
                           ~Ended() { memory.request_ended(); }
                       } ended{memory};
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
    run_until_signal(listener);
    return 0;
}

}  // namespace brackmoor::server::composition
