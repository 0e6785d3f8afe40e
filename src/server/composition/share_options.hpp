// One account's shares of the service's shared capacities, in one place:
// each bounds what one account may take of a service-wide bound, so the
// account over its share is refused and nobody else. Each owner keeps its
// own mechanism and its own refusal; this is where their numbers are set.
#pragma once

#include <cstdint>

namespace CLI {
class App;
}

namespace brackmoor::server {
struct ConstructorArguments;
}

namespace brackmoor::server::composition {

struct ShareOptions {
    // Animals the harvest telemetry memory keeps for one account past its
    // whole bounds (one session's worth at most).
    std::int64_t telemetry_animals_per_account = 512;
    // Live multiplayer aliases of one account.
    std::int64_t aliases_per_account = 4;
    // Lobbies one account hosts at once, pending and live.
    std::int64_t lobbies_per_account = 2;
    // Multiplayer sessions (game windows hosting or joined) one account
    // holds at once, pending and live.
    std::int64_t multiplayer_sessions_per_account = 4;
    // Request threads one account's gameplay requests hold at once (as many
    // again may wait a moment for one of them).
    std::int64_t request_threads_per_account = 4;
};

// The --...-per-account options.
void add_share_options(CLI::App& app, ShareOptions& options);

// The telemetry memory and the multiplayer shares go into the arguments;
// the request threads' share is the gameplay-state registry's (the state's
// composition reads it).
void compose_shares(const ShareOptions& options, ConstructorArguments& arguments);

}  // namespace brackmoor::server::composition
