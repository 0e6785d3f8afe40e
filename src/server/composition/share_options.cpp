/*
 * Carries the per-account shares from the command line to their owners. The options are first
 * registered on the parser, which writes into the caller's ShareOptions while parsing; only then
 * does composing copy the values into the constructor arguments. Composing before the parse would
 * pass on the defaults.
 */
#include "server/composition/share_options.hpp"

#include <CLI/CLI.hpp>
#include <memory>

#include "server/app/constructor_arguments.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/hunt_telemetry_domain.hpp"

namespace brackmoor::server::composition {

// The parser keeps references to the fields, so options must outlive the parse. The defaults shown
// in the help are the values held at this call. Each range starts at 1, so zero cannot be given to
// switch a share off.
void add_share_options(CLI::App& app, ShareOptions& options) {
    app.add_option("--telemetry-animals-per-account", options.telemetry_animals_per_account,
                   "Animals of hunts in progress one account may keep past the telemetry memory's bounds")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, static_cast<std::int64_t>(state::MAX_HUNT_TELEMETRY_ANIMALS_PER_SESSION)));
    app.add_option("--aliases-per-account", options.aliases_per_account,
                   "Live multiplayer aliases of one account")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, multiplayer::MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT));
    // The upper end is the bound on lobbies as a whole, so one account may at most be allowed all
    // of them.
    app.add_option("--lobbies-per-account", options.lobbies_per_account,
                   "Multiplayer lobbies one account hosts at once, pending and live")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, multiplayer::MAX_MULTIPLAYER_HTTP_LOBBIES));
    app.add_option("--multiplayer-sessions-per-account", options.multiplayer_sessions_per_account,
                   "Multiplayer sessions (game windows hosting or joined) one account holds at once, pending and live")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, multiplayer::MAX_MULTIPLAYER_HTTP_SESSIONS));
    app.add_option("--request-threads-per-account", options.request_threads_per_account,
                   "Request threads one account's gameplay requests hold at once")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, state::MAX_OPEN_STATES_LIMIT));
}

// Each call makes a new telemetry memory and replaces the one in the arguments, so it belongs
// before anything takes a copy of that pointer. The request threads' share is not handled here.
void compose_shares(const ShareOptions& options, ConstructorArguments& arguments) {
    progression::HarvestTelemetryCacheOptions telemetry;
    telemetry.max_animals_per_account = options.telemetry_animals_per_account;
    arguments.harvest_telemetry = std::make_shared<progression::HarvestTelemetryCache>(telemetry);
    arguments.multiplayer_aliases_per_account = options.aliases_per_account;
    arguments.multiplayer_lobbies_per_account = options.lobbies_per_account;
    arguments.multiplayer_sessions_per_account = options.multiplayer_sessions_per_account;
}

}  // namespace brackmoor::server::composition
