// What the application proves before a multiplayer runtime may be composed:
// the captured multiplayer contracts are usable JSON of the right type, the
// captured connect can carry a NAT endpoint, and the runtime's selection
// bindings cover exactly the launcher catalogue's selections. The runtime
// and its NAT preflight live in server/multiplayer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server {

struct ContractResponse;
class ContractStore;
namespace launch {
class LauncherCatalog;
}
namespace multiplayer {
class MultiplayerRuntimeConfig;
}

inline constexpr std::size_t MAX_MULTIPLAYER_CONTRACT_BYTES = 16'777'216;

enum class JsonType { array, object };

// One captured response a multiplayer runtime needs.
struct MultiplayerContract {
    std::string_view method;
    bool game_server;  // else the API host
    std::string_view path;
    JsonType type;
};

inline constexpr MultiplayerContract MULTIPLAYER_CONTRACTS[] = {
    {"POST", false, "/v1/Network/list", JsonType::array},
    {"POST", false, "/v1/Map/locations", JsonType::array},
    {"POST", false, "/v1/Launch/start_mp", JsonType::object},
    {"POST", false, "/v1/Launch/join", JsonType::object},
    {"POST", true, "/json/vur-01-00/Quarn_GameClient/heartbeat", JsonType::object},
};

// A status-200 response of 1..16 MiB with exactly one application/json
// Content-Type, parsed strictly; none ("invalid") otherwise. Never throws.
std::optional<json::Value> decoded_multiplayer_json_contract(const ContractResponse* response);
bool multiplayer_json_contract_is_usable(const ContractResponse* response, JsonType type);
// config.nat.pt_server is exactly {ip, port} with a 1..1024-byte ip and an
// integer port in 1..65535, and network holds the six endpoint keys.
bool multiplayer_connect_contract_is_usable(const ContractResponse* response);
// Every multiplayer contract of the table is present and usable, and so is
// the captured connect.
bool multiplayer_contracts_are_usable(const ContractStore& contracts);
// The bindings name each catalogue selection exactly once, and nothing else.
bool multiplayer_runtime_matches_launcher_catalog(const multiplayer::MultiplayerRuntimeConfig& config,
                                                  const launch::LauncherCatalog& catalog);

}  // namespace brackmoor::server
