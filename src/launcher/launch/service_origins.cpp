#include "launcher/launch/service_origins.hpp"

#include "launcher/launch/core/launcher_error.hpp"

namespace brackmoor::launcher {

ServiceOrigins::ServiceOrigins(PrivateServerEndpoint account, std::optional<RemoteRelayEndpoint> relay)
    : account_(std::move(account)), relay_(std::move(relay)) {
    if (!account_.is_loopback() && !relay_) {
        throw LauncherError("A distinct game relay address is required for a remote account service.");
    }
    if (relay_ && relay_->origin() == account_.origin()) {
        throw LauncherError("The account service and game relay must use distinct origins.");
    }
}

ServiceOrigins ServiceOrigins::parse(std::string_view account_origin, std::optional<std::string_view> relay_origin,
                                     const FirstPartyHosts& first_party) {
    PrivateServerEndpoint account(account_origin, first_party);
    std::optional<RemoteRelayEndpoint> relay;
    if (relay_origin && !relay_origin->empty()) relay.emplace(*relay_origin, first_party);
    return ServiceOrigins(std::move(account), std::move(relay));
}

ServiceOrigins ServiceOrigins::from_json(const json::Value& account_origin, const json::Value& relay_origin,
                                         const FirstPartyHosts& first_party) {
    if (!account_origin.is_string()) throw LauncherError("The account service address is invalid.");
    PrivateServerEndpoint account(account_origin.as_string(), first_party);
    std::optional<RemoteRelayEndpoint> relay;
    if (relay_origin.is_string()) {
        if (!relay_origin.as_string().empty()) relay.emplace(relay_origin.as_string(), first_party);
    } else if (!relay_origin.is_null()) {
        throw LauncherError("The game relay address is invalid.");
    }
    return ServiceOrigins(std::move(account), std::move(relay));
}

}  // namespace brackmoor::launcher
