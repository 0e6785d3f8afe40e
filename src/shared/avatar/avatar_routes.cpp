/*
 * Builds the local route of an avatar image from its id and the avatar host, and recognises such
 * routes again. Building first replaces an unavailable id with the default, then hashes the
 * image's source URL into the path. Recognition takes a route apart piece by piece, then rebuilds
 * it from the extracted id and compares the two, so both directions depend on the same host table.
 */
#include "shared/avatar/avatar_routes.hpp"

#include <algorithm>
#include <string_view>

#include "common/crypto.hpp"

namespace brackmoor::server::state {
namespace {

constexpr std::string_view ROUTE_PREFIX = "/_mirror/https/";
constexpr std::string_view PNG = ".png";

// Testing availability first also guards as_int64, which is reached only for an integer. For
// example, 1000018 is not in the list and becomes 1000002.
std::int64_t id_or_default(const json::Value& avatar_id) noexcept {
    return is_available_avatar_id(avatar_id) ? avatar_id.as_int64() : DEFAULT_AVATAR_ID;
}

std::string url_of(std::int64_t id, const std::string& host) {
    return "https://" + host + "/256/" + std::to_string(id) + std::string(PNG);
}

std::string route_of(std::int64_t id, const std::string& host) {
    std::string route(ROUTE_PREFIX);
    route += host;
    route += '/';
    route += crypto::sha256_hex(url_of(id, host), crypto::HexCase::lower);
    route += '/';
    route += std::to_string(id);
    route += PNG;
    return route;
}

bool is_lower_hex(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 1 to 10 digits without a leading zero.
bool is_route_id(std::string_view text) noexcept {
    // The length cap keeps the later std::stoll in range, since ten digits reach at most
    // 9999999999.
    if (text.empty() || text.size() > 10 || text.front() == '0') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_available_avatar_id(const json::Value& avatar_id) noexcept {
    if (!avatar_id.is_int64()) return false;
    const std::int64_t id = avatar_id.as_int64();
    return std::find(AVAILABLE_AVATAR_IDS.begin(), AVAILABLE_AVATAR_IDS.end(), id) != AVAILABLE_AVATAR_IDS.end();
}

std::string avatar_source_url(const json::Value& avatar_id, const FirstPartyHosts& hosts) {
    return url_of(id_or_default(avatar_id), hosts.host(HostRole::avatar));
}

std::string local_avatar_route(const json::Value& avatar_id, const FirstPartyHosts& hosts) {
    return route_of(id_or_default(avatar_id), hosts.host(HostRole::avatar));
}

std::string default_avatar_route(const FirstPartyHosts& hosts) {
    return route_of(DEFAULT_AVATAR_ID, hosts.host(HostRole::avatar));
}

bool is_local_avatar_route(const json::Value& value, const FirstPartyHosts& hosts) {
    if (!value.is_string()) return false;
    std::string_view rest = value.as_string();
    const std::string& host = hosts.host(HostRole::avatar);
    if (!rest.starts_with(ROUTE_PREFIX)) return false;
    rest.remove_prefix(ROUTE_PREFIX.size());
    // The size test precedes the index, so text that ends right after the host is rejected without
    // reading past its end.
    if (!rest.starts_with(host) || rest.size() < host.size() + 1 || rest[host.size()] != '/') return false;
    rest.remove_prefix(host.size() + 1);
    // The 65 characters are the 64 hex digits of a SHA-256 digest plus the slash that follows
    // them.
    if (rest.size() < 65 || !is_lower_hex(rest.substr(0, 64)) || rest[64] != '/') return false;
    rest.remove_prefix(65);
    if (!rest.ends_with(PNG)) return false;
    const std::string_view digits = rest.substr(0, rest.size() - PNG.size());
    if (!is_route_id(digits)) return false;
    const json::Value id(std::stoll(std::string(digits)));
    if (!is_available_avatar_id(id)) return false;
    // The checks above establish only the form of the digest; this comparison proves that it
    // belongs to this id and host.
    return value.as_string() == route_of(id.as_int64(), host);
}

}  // namespace brackmoor::server::state
