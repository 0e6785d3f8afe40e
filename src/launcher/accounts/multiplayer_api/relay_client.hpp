// The launcher's client of the relay's four stock multiplayer routes: it
// writes their forms, sends the multiplayer alias only in the form and only
// to the relay, and refuses every answer that is not exactly the expected
// shape. No mutable state: one blocking exchange per call, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "launcher/accounts/multiplayer_api/host_selection.hpp"
#include "launcher/accounts/multiplayer_api/records.hpp"
#include "launcher/launch/private_api/records.hpp"
#include "launcher/launch/private_api/transport.hpp"
#include "launcher/launch/remote_relay.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_MULTIPLAYER_FORM_BYTES = 4096;
inline constexpr std::size_t MAX_LOBBY_LIST_ANSWER_BYTES = 16'777'216;
inline constexpr std::size_t MAX_LOCATIONS_ANSWER_BYTES = 4'194'304;
inline constexpr std::size_t MAX_LAUNCH_ANSWER_BYTES = 16'777'216;
inline constexpr std::size_t MAX_JOIN_LOCATIONS = 4096;
inline constexpr double MULTIPLAYER_RELAY_TIMEOUT_SECONDS = 10.0;
// An alias with this many seconds left or fewer is not sent.
inline constexpr double MULTIPLAYER_ALIAS_MARGIN_SECONDS = 2.0;

// application/x-www-form-urlencoded as the stock client writes it: names
// and values as UTF-8, A-Z a-z 0-9 _ . - ~ kept, space as '+', every other
// byte as %XX (upper-case hex), pairs joined by '&' in the given order.
std::string encode_multiplayer_form(const std::vector<std::pair<std::string, std::string>>& fields);

namespace detail {
// One exchange of a form with a relay route: POST `url` and the checks of
// status, metadata, size and JSON every route shares.
json::Value relay_exchange(const PrivateOpener& opener, const std::string& url, const std::string& api_host,
                           std::vector<std::pair<std::string, std::string>> fields, std::size_t bound);
}  // namespace detail

struct MultiplayerLobbyListing {
    MultiplayerLobbySnapshot snapshot;
    // The decoded rows, unchanged and in relay order.
    json::Array rows;
};

struct MultiplayerLocationListing {
    std::vector<MultiplayerLocation> locations;
    // The decoded rows of the kept locations, in relay order.
    json::Array rows;
};

class MultiplayerRelayClient {
public:
    // "The multiplayer relay client is invalid." for an empty opener. The
    // clock is kept by reference and must outlive the client.
    explicit MultiplayerRelayClient(RemoteRelayEndpoint endpoint, PrivateOpener opener = private_opener(),
                                    const Clock& clock = default_clock(),
                                    const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

    MultiplayerLobbySnapshot network_list() const;
    MultiplayerLobbyListing network_list_with_payload() const;
    std::vector<MultiplayerLocation> locations(const MultiplayerOAuthAlias& alias, const MultiplayerLobby& lobby) const;
    MultiplayerLocationListing locations_with_payload(const MultiplayerOAuthAlias& alias,
                                                      const MultiplayerLobby& lobby) const;
    LaunchSession start(const MultiplayerOAuthAlias& alias, const StaticHostSelector& selector,
                        const HostLobbySettings& settings) const;
    // The password comes from exactly one of `settings` and `password`.
    LaunchSession join(const MultiplayerOAuthAlias& alias, const MultiplayerLobby& lobby,
                       const MultiplayerLocation& location, const std::optional<JoinLobbySettings>& settings,
                       const std::optional<std::string>& password = std::nullopt) const;

    const RemoteRelayEndpoint& endpoint() const noexcept { return endpoint_; }

private:
    json::Value exchange(std::string_view route, std::vector<std::pair<std::string, std::string>> fields,
                         std::size_t bound) const {
        return detail::relay_exchange(opener_, endpoint_.origin() + std::string(route), api_host_, std::move(fields),
                                      bound);
    }
    double now_seconds() const;
    void check_alias(const MultiplayerOAuthAlias& alias) const;

    RemoteRelayEndpoint endpoint_;
    PrivateOpener opener_;
    const Clock* clock_;
    std::string api_host_;
};

}  // namespace brackmoor::launcher
