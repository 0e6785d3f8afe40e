// The composition root of brackmoor-compat: its options, one function per
// subsystem building that subsystem's collaborators, the application's
// construction, the mounts and the listener. Nothing listens before every
// check has passed; on SIGINT or SIGTERM the listener drains, then the
// registry and the databases close.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/accounts/auth_abuse_control.hpp"
#include "server/app/httpd.hpp"
#include "server/composition/hunt_composition.hpp"
#include "server/composition/share_options.hpp"

namespace CLI {
class App;
}

namespace brackmoor::server::composition {

struct Options {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 8080;
    std::vector<std::string> corpus_roots;
    std::string fallback_subject;
    std::vector<std::string> trusted_proxies;
    std::string forwarded_header = "X-Forwarded-For";
    int trusted_proxy_hops = 1;
    std::string first_party_hosts_file;
    HttpdOptions limits;
    std::int64_t header_timeout_ms = 10'000;
    std::int64_t idle_timeout_ms = 60'000;
    std::int64_t transfer_timeout_ms = 60'000;

    // State: private account mode under the data folder unless a legacy
    // state file is named.
    std::string data_dir;  // default: brackmoor-veltane under $XDG_STATE_HOME or ~/.local/state
    std::string accounts_db;          // default: DATA/accounts.db
    std::string gameplay_state_root;  // default: DATA/gameplay-state
    std::int64_t max_open_states = 256;
    std::int64_t gameplay_state_max_bytes = 67'108'864;
    std::string legacy_state;
    std::string launcher_catalog;
    std::string jwt_key_file;

    // The store and the launch catalogues: the operator's catalogue folder,
    // its pins file, and the purchase push switches.
    std::string catalogues;
    std::string pins;
    bool purchase_push_enabled = false;
    bool no_purchase_push_wallet_echo = false;

    // Sign-in and registration throttle.
    std::int64_t login_attempts = 8;
    std::int64_t login_window_seconds = 900;
    std::int64_t login_key_capacity = 4096;
    std::int64_t login_username_attempts = 64;
    std::int64_t login_source_capacity = 16384;
    std::int64_t login_allowance_attempts = 16;
    std::int64_t remembered_network_login_attempts = 16;
    std::int64_t registration_attempts = 20;
    std::int64_t network_registration_attempts = 10;
    std::int64_t network_registration_share = 5;
    std::int64_t registration_window_seconds = 3600;
    std::int64_t address_login_attempts = 32;
    // Unset: the login window.
    std::optional<std::int64_t> address_login_window_seconds;
    std::int64_t network_login_attempts = 128;
    std::int64_t address_key_capacity = 4096;
    std::int64_t address_registration_attempts = 5;
    std::int64_t address_registration_window_seconds = 3600;

    // Gameplay route switches (off by default).
    bool trophy_lodge_enabled = false;
    bool profiles_enabled = false;
    bool settings_enabled = false;

    // Administration.
    std::string admin_token_file;
    std::vector<std::string> admin_apache_peers;
    std::vector<std::string> admin_allowed_networks;

    // Multiplayer runtime: the operator's configuration file and its
    // SHA-256 pin, both or neither.
    std::string multiplayer_runtime_config;
    std::string multiplayer_runtime_config_sha256;

    // Feature switches of the account writes.
    bool taxidermy_enabled = false;

    // Heartbeat switches and the reward policy.
    HuntOptions hunt;

    // One account's shares of the shared capacities.
    ShareOptions shares;
};

// A start-up refusal; its sentence names no path, and no value but an
// option's own.
class CompositionError : public std::runtime_error {
public:
    explicit CompositionError(const char* sentence) : std::runtime_error(sentence) {}
    // A file's name, then its fixed sentence.
    explicit CompositionError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// Registers the service's options on the command line.
void add_service_options(CLI::App& app, Options& options);

// The sign-in and registration throttle's settings from the options: an
// address window left unset follows the login window. A combination the
// throttle cannot hold is refused (CompositionError) naming its options,
// their values and the limit they break.
accounts::AuthenticationAbuseConfig throttle_config(const Options& options);

// The default data folder: brackmoor-veltane under $XDG_STATE_HOME (when
// absolute) or ~/.local/state.
std::string default_data_dir();

// Builds everything, prints "listening on http://ADDRESS:PORT" once the
// listener is up, serves until SIGINT or SIGTERM and answers the exit code.
// A start-up refusal throws before any socket opens.
int serve(const Options& options);

}  // namespace brackmoor::server::composition
