// The pair of community-server origins one launcher run uses: the account
// service and, unless the account service is on loopback, a distinct relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "launcher/launch/private_api/endpoint.hpp"
#include "launcher/launch/remote_relay.hpp"

namespace brackmoor::launcher {

// A documentation name; the shipped build supplies the community's own.
inline constexpr std::string_view DEFAULT_COMMUNITY_HOST = "community.example.org";
// Same host, different ports: two distinct origins.
inline constexpr std::string_view DEFAULT_ACCOUNT_ORIGIN = "https://community.example.org:8443";
inline constexpr std::string_view DEFAULT_RELAY_ORIGIN = "https://community.example.org";

class ServiceOrigins {
public:
    // Enforces the pair's invariants; LauncherError otherwise.
    ServiceOrigins(PrivateServerEndpoint account, std::optional<RemoteRelayEndpoint> relay);

    // From two texts as a command line or settings file gives them; an
    // absent or empty relay means none.
    static ServiceOrigins parse(std::string_view account_origin,
                                std::optional<std::string_view> relay_origin = std::nullopt,
                                const FirstPartyHosts& first_party = FirstPartyHosts::defaults());
    // From two JSON values as a page gives them (null or "" relay: none).
    static ServiceOrigins from_json(const json::Value& account_origin, const json::Value& relay_origin,
                                    const FirstPartyHosts& first_party = FirstPartyHosts::defaults());

    const PrivateServerEndpoint& account() const noexcept { return account_; }
    const std::optional<RemoteRelayEndpoint>& relay() const noexcept { return relay_; }

    bool operator==(const ServiceOrigins&) const = default;

private:
    PrivateServerEndpoint account_;
    std::optional<RemoteRelayEndpoint> relay_;
};

}  // namespace brackmoor::launcher
