// The root-relative routes under which the launcher's web UI pack serves the
// 55 stock avatar images. The launcher's pages load only from their own
// origin, so the service projects these routes, never an avatar-host URL.
// Every function takes the first-party host table in force: the route and
// its digest depend on the avatar host's name, and the pack uses the same
// table. Nothing here fails; an unknown id becomes the default one.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t DEFAULT_AVATAR_ID = 1000002;

// 1000000..1000017, 1000024, 1001000..1001017 and 1002000..1002017.
inline constexpr std::array<std::int64_t, 55> AVAILABLE_AVATAR_IDS = [] {
    std::array<std::int64_t, 55> ids{};
    std::size_t n = 0;
    for (std::int64_t i = 0; i < 18; ++i) ids[n++] = 1000000 + i;
    ids[n++] = 1000024;
    for (std::int64_t i = 0; i < 18; ++i) ids[n++] = 1001000 + i;
    for (std::int64_t i = 0; i < 18; ++i) ids[n++] = 1002000 + i;
    return ids;
}();

// True for an integer (never a boolean) that is one of the 55 ids.
bool is_available_avatar_id(const json::Value& avatar_id) noexcept;

// "https://<avatar host>/256/<id>.png", the default id standing in for any
// other value.
std::string avatar_source_url(const json::Value& avatar_id,
                              const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// "/_mirror/https/<avatar host>/<lower-hex SHA-256 of the URL>/<id>.png".
std::string local_avatar_route(const json::Value& avatar_id = json::Value(DEFAULT_AVATAR_ID),
                               const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// The route of DEFAULT_AVATAR_ID under the table.
std::string default_avatar_route(const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// Exactly the route one of the 55 ids gets under the table.
bool is_local_avatar_route(const json::Value& value, const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

}  // namespace brackmoor::server::state
