/*
 * Answers two independent yes-or-no questions about multiplayer: whether the stored contract
 * responses can be used, and whether the runtime configuration covers exactly the launcher
 * catalogue's selections. For the first, each response passes through
 * decoded_multiplayer_json_contract, which checks status, size, media type and JSON syntax before
 * the callers look at the shape. The connect response gets a closer look at its members. Bad input
 * yields false or an empty optional, not an exception of its own.
 */
#include "server/app/multiplayer_preflight.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "server/app/contracts.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"

namespace brackmoor::server {

namespace {

constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";

// Strips spaces and tabs only. The result is a view into the argument and must not outlive its
// text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Null stands for both a missing key and a value that is not an object, so callers can walk down
// several levels with one kind of check.
const json::Value* member(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

}  // namespace

std::optional<json::Value> decoded_multiplayer_json_contract(const ContractResponse* response) {
    if (response == nullptr || response->status != 200 || response->body.empty() ||
        response->body.size() > MAX_MULTIPLAYER_CONTRACT_BYTES) {
        return std::nullopt;
    }
    // Header names are compared without regard to case and counted, because exactly one
    // Content-Type is required. Two are refused even if they agree.
    int content_types = 0;
    bool json_media = false;
    for (const auto& [name, value] : response->headers) {
        if (!ascii::iequals(name, "Content-Type")) continue;
        ++content_types;
        // Drops parameters: "Application/JSON ; charset=utf-8" is cut to "Application/JSON" and
        // matches. Without a semicolon find() returns npos and substr keeps the whole value.
        const std::string_view media = trimmed(std::string_view(value).substr(0, value.find(';')));
        json_media = ascii::iequals(media, "application/json");
    }
    if (content_types != 1 || !json_media) return std::nullopt;
    try {
        return json::parse(response->body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool multiplayer_json_contract_is_usable(const ContractResponse* response, JsonType type) {
    const std::optional<json::Value> value = decoded_multiplayer_json_contract(response);
    if (!value) return false;
    // Any type other than array is taken to mean object.
    return type == JsonType::array ? value->is_array() : value->is_object();
}

bool multiplayer_connect_contract_is_usable(const ContractResponse* response) {
    const std::optional<json::Value> value = decoded_multiplayer_json_contract(response);
    if (!value || !value->is_object()) return false;
    const json::Value* config = member(*value, "config");
    const json::Value* nat = config != nullptr ? member(*config, "nat") : nullptr;
    const json::Value* server = nat != nullptr ? member(*nat, "pt_server") : nullptr;
    // Exactly two members, so once ip and port are found below there can be no third.
    if (server == nullptr || !server->is_object() || server->as_object().size() != 2) return false;
    const json::Value* ip = member(*server, "ip");
    const json::Value* port = member(*server, "port");
    // Only type and length are checked, 1 to 1024 bytes; the text is not parsed as an address.
    if (ip == nullptr || !ip->is_string() || ip->as_string().empty() || ip->as_string().size() > 1024) return false;
    if (port == nullptr || !port->is_int64() || port->as_int64() < 1 || port->as_int64() > 65535) return false;
    const json::Value* network = member(*value, "network");
    if (network == nullptr || !network->is_object()) return false;
    // Presence is enough for these members; their types and values are not examined.
    for (std::string_view key : {"ip", "host", "handle", "clients", "user_id", "singleplayer"}) {
        if (member(*network, key) == nullptr) return false;
    }
    return true;
}

bool multiplayer_contracts_are_usable(const ContractStore& contracts) {
    const FirstPartyHosts& hosts = contracts.hosts();
    for (const MultiplayerContract& c : MULTIPLAYER_CONTRACTS) {
        // Each table entry names its host by role, and the address comes from the store's own host
        // set. A contract the store lacks arrives as null and counts as unusable.
        const std::string& host = hosts.host(c.game_server ? HostRole::game_server : HostRole::api);
        if (!multiplayer_json_contract_is_usable(contracts.get(c.method, host, c.path), c.type)) return false;
    }
    return multiplayer_connect_contract_is_usable(
        contracts.get("POST", hosts.host(HostRole::game_server), CONNECT_PATH));
}

bool multiplayer_runtime_matches_launcher_catalog(const multiplayer::MultiplayerRuntimeConfig& config,
                                                  const launch::LauncherCatalog& catalog) {
    try {
        const auto& bindings = config.selection_bindings();
        const std::vector<launch::FixedLaunchSelection> selections = catalog.selections();
        // An empty configuration is a mismatch even against an empty catalogue.
        if (bindings.empty() || bindings.size() != selections.size()) return false;
        std::set<launch::FixedLaunchSelection> bound;
        for (const auto& binding : bindings) {
            // A binding without a selection, or a repeated one, fails at once. Bindings A, A
            // against selections A, B have equal counts, and the second insert exposes them.
            if (!binding.selection() || !bound.insert(*binding.selection()).second) return false;
        }
        // Order does not matter. Repeats in the catalogue collapse here: selections A, A against
        // bindings A, B compare {A} with {A, B} and fail.
        return bound == std::set<launch::FixedLaunchSelection>(selections.begin(), selections.end());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace brackmoor::server
