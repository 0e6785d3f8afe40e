/*
 * Gathers a set of marker values from two stored templates, then searches the stored routes for
 * them and throws at the first one found where it is not expected.
 * validate_private_identity_contract_boundary drives the order: markers first, then the routes and
 * covered paths in Audit, then the loop over the routes. A body that parses as JSON is walked
 * value by value against the paths covered for its route, while headers and unparsable bodies are
 * searched as raw bytes. Audit is filled once and only read in the loop.
 */
#include "server/app/identity_audit.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server {
namespace {

using brackmoor::json::Value;

[[noreturn]] void refuse(const char* sentence) { throw PrivateIdentityBoundaryError(sentence); }

constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
constexpr std::string_view ME_PATH = "/v1/Me/me";

// Serves twice: the values at these paths in the connect template become markers, and the same
// paths are where the connect route may hold a marker. A path added here must exist in the
// template, or collect_markers throws.
constexpr std::array<std::string_view, 15> CONNECT_MARKER_PATHS{
    "account.handle",   "account.user_id",    "account.hostname", "account.account_id", "account.avatar_url",
    "network.ip",       "network.host",       "network.handle",   "network.user_id",    "account_info.id",
    "account_info.uuid", "account_info.email", "account_info.user_id", "account_info.steam_id",
    "account_info.facebook_id"};
constexpr std::array<std::string_view, 5> ME_MARKER_PATHS{"id", "uuid", "avatar", "handle", "hostname"};
// The poll route is allowed a marker at its top-level avatar only; an id or handle with a marker
// value there ends the audit.
constexpr std::array<std::string_view, 1> POLL_COVERED_PATHS{"avatar"};
// Despite the name, no markers are read from these paths; they only say where the token route may
// hold one.
constexpr std::array<std::string_view, 2> TOKEN_MARKER_PATHS{"account_id", "user_id"};

// A marker: an integer above 0 (by its digits) or a non-empty text; the
// two kinds never equal each other.
struct Marker {
    bool integer;
    std::string text;
    auto operator<=>(const Marker&) const = default;
};

// Turns a scalar into the form in which it is compared. The number 42 gives {true, "42"} and the
// text "42" gives {false, "42"}, so they stay apart in the set. Zero, negative integers, empty
// text and other kinds of value give nothing and can neither become a marker nor match one.
std::optional<Marker> marker_of(const Value& v) {
    if (v.is_int64()) {
        if (v.as_int64() > 0) return Marker{true, v.integer_text()};
        return std::nullopt;
    }
    if (v.is_big_integer()) {
        const std::string digits = v.integer_text();
        if (!digits.starts_with('-')) return Marker{true, digits};
        return std::nullopt;
    }
    if (v.is_string() && !v.as_string().empty()) return Marker{false, v.as_string()};
    return std::nullopt;
}

// The canonical route: method upper case, host lower case, path lower case
// without trailing slashes ("/" stays).
struct CanonicalRoute {
    std::string method;
    std::string host;
    std::string path;
    bool operator==(const CanonicalRoute&) const = default;
};

// Applied to both the fixed routes and the stored keys, so spelling differences do not hide a
// match: "/v1/Me/Poll//" and "/v1/me/poll" both become "/v1/me/poll".
CanonicalRoute canonical(std::string_view method, std::string_view host, std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string lowered = ascii::to_lower(path);
    if (lowered.empty()) lowered = "/";
    return {ascii::to_upper(method), ascii::to_lower(host), std::move(lowered)};
}

Value strict_template(const ContractStore& contracts, HostRole role, std::string_view path) {
    const ContractResponse* response = contracts.find({"POST", contracts.hosts().host(role), path});
    if (response == nullptr) refuse("private identity template is unavailable");
    Value value;
    try {
        value = brackmoor::json::parse(response->body);
    } catch (const brackmoor::json::Error&) {
        refuse("private identity template is invalid");
    }
    if (!value.is_object()) refuse("private identity template is invalid");
    return value;
}

// Cuts at each dot: "account.handle" gives {"account", "handle"} and "id" gives {"id"}. The views
// point into the argument, so its characters must outlive the result.
std::vector<std::string_view> split_path(std::string_view dotted) {
    std::vector<std::string_view> keys;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = dotted.find('.', start);
        keys.push_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return keys;
        start = dot + 1;
    }
}

// Follows each path through nested objects and adds the value found there. A path that is absent
// throws, but a present value such as null, 0 or "" only adds nothing. Equal values at several
// paths collapse into one marker.
template <std::size_t N>
void collect_markers(const Value& document, const std::array<std::string_view, N>& paths, std::set<Marker>& out) {
    for (std::string_view dotted : paths) {
        const Value* at = &document;
        for (std::string_view key : split_path(dotted)) {
            at = at->is_object() ? at->find(key) : nullptr;
            if (at == nullptr) refuse("private identity template field is unavailable");
        }
        if (std::optional<Marker> m = marker_of(*at)) out.insert(std::move(*m));
    }
}

// Keeps the keys of a path apart rather than as dotted text, so a single key spelled
// "account.handle" does not equal the two-key path {"account", "handle"}.
template <std::size_t N>
std::set<std::vector<std::string>> path_set(const std::array<std::string_view, N>& paths) {
    std::set<std::vector<std::string>> set;
    for (std::string_view dotted : paths) {
        std::vector<std::string> keys;
        for (std::string_view key : split_path(dotted)) keys.emplace_back(key);
        set.insert(std::move(keys));
    }
    return set;
}

struct Audit {
    std::set<Marker> markers;
    std::vector<std::string> byte_markers;
    CanonicalRoute connect, me, poll, token, api_jwt, game_jwt, web_home;
    std::set<std::vector<std::string>> connect_paths, me_paths, poll_paths, token_paths;

    bool holds_bytes(std::string_view bytes) const {
        for (const std::string& marker : byte_markers) {
            if (bytes.find(marker) != std::string_view::npos) return true;
        }
        return false;
    }

    // Null means no path of the route is covered, so walk throws on any marker it finds there.
    const std::set<std::vector<std::string>>* covered(const CanonicalRoute& route) const {
        if (route == connect) return &connect_paths;
        if (route == me) return &me_paths;
        if (route == poll) return &poll_paths;
        if (route == token) return &token_paths;
        return nullptr;
    }

    // Depth first over every scalar, iteratively; a path segment is an
    // object key, or nothing for an array index (no covered path has one).
    void walk(const Value& root, const std::set<std::vector<std::string>>* covered) const {
        struct Frame {
            const Value* container;
            bool has_segment;  // false only for the root
            std::size_t next = 0;
        };
        // The segments in path match the frames that have has_segment set, plus one for the scalar
        // under check. Every push needs its pop, or later values would be checked under a wrong
        // path.
        std::vector<Frame> stack;
        std::vector<std::optional<std::string>> path;
        std::size_t nodes = 0;
        const auto check_scalar = [&](const Value& value) {
            std::optional<Marker> m = marker_of(value);
            if (!m || !markers.contains(*m)) return;
            bool allowed = covered != nullptr;
            std::vector<std::string> keys;
            for (const auto& segment : path) {
                // For a marker 7 in {"a": [7]} the path is {"a", nothing}; the empty segment
                // refuses it before the covered set is asked.
                if (!segment) {
                    allowed = false;
                    break;
                }
                keys.push_back(*segment);
            }
            if (!allowed || !covered->contains(keys)) refuse("captured identity appears outside a projected field");
        };
        // Counts the node; true when it is a container now on the stack.
        const auto enter = [&](const Value& value, bool has_segment) {
            if (++nodes > MAX_IDENTITY_AUDIT_NODES) refuse("private identity response is too complex");
            if (!value.is_object() && !value.is_array()) return false;
            // The stack already holds the ancestors, so the root is depth 1: a container at depth
            // 128 is accepted and one at 129 throws.
            if (stack.size() + 1 > MAX_IDENTITY_AUDIT_DEPTH) refuse("private identity response is too complex");
            stack.push_back({&value, has_segment});
            return true;
        };
        // A root that is a bare scalar has an empty path, which no covered set contains, so a
        // marker there throws.
        if (!enter(root, false)) check_scalar(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            const bool is_object = top.container->is_object();
            const std::size_t size =
                is_object ? top.container->as_object().size() : top.container->as_array().size();
            if (top.next == size) {
                if (top.has_segment) path.pop_back();
                stack.pop_back();
                continue;
            }
            const std::size_t index = top.next++;
            const Value* child;
            if (is_object) {
                const auto& member = top.container->as_object().members()[index];
                path.emplace_back(member.first);
                child = &member.second;
            } else {
                path.emplace_back(std::nullopt);
                child = &top.container->as_array()[index];
            }
            // `top` may dangle once a child is pushed.
            if (!enter(*child, true)) {
                check_scalar(*child);
                path.pop_back();
            }
        }
    }
};

}  // namespace

void validate_private_identity_contract_boundary(const ContractStore& contracts) {
    const FirstPartyHosts& hosts = contracts.hosts();
    Audit audit;
    {
        const Value connect = strict_template(contracts, HostRole::game_server, CONNECT_PATH);
        const Value me = strict_template(contracts, HostRole::api, ME_PATH);
        collect_markers(connect, CONNECT_MARKER_PATHS, audit.markers);
        collect_markers(me, ME_MARKER_PATHS, audit.markers);
    }
    // With no markers the loop below would find nothing and pass for any input, so an empty set is
    // an error.
    if (audit.markers.empty()) refuse("captured identity markers are unavailable");
    for (const Marker& m : audit.markers) {
        const std::optional<std::size_t> chars = utf8::code_point_count(m.text);
        // Integers and texts under three code points are compared only as whole JSON values; as
        // byte patterns, something like "7" or "ab" would turn up in unrelated data.
        if (!m.integer && chars && *chars >= 3) audit.byte_markers.push_back(m.text);
    }
    const std::string& game = hosts.host(HostRole::game_server);
    const std::string& api = hosts.host(HostRole::api);
    audit.connect = canonical("POST", game, CONNECT_PATH);
    audit.me = canonical("POST", api, ME_PATH);
    audit.poll = canonical("POST", api, "/v1/Me/poll");
    audit.token = canonical("GET", game, "/json/vur-01-00/OrvaneLauncher/token");
    audit.api_jwt = canonical("POST", api, "/v1/user/jwt");
    audit.game_jwt = canonical("POST", game, "/v1/user/jwt");
    audit.web_home = canonical("GET", hosts.host(HostRole::web), "/");
    audit.connect_paths = path_set(CONNECT_MARKER_PATHS);
    audit.me_paths = path_set(ME_MARKER_PATHS);
    audit.poll_paths = path_set(POLL_COVERED_PATHS);
    audit.token_paths = path_set(TOKEN_MARKER_PATHS);

    for (const ContractKey& key : contracts.routes()) {
        const CanonicalRoute route = canonical(key.method, key.host, key.path);
        const ContractResponse* response = contracts.find(key);
        if (response == nullptr) refuse("private identity route lookup failed");
        if (route == audit.web_home) continue;
        for (const auto& header : response->headers) {
            if (audit.holds_bytes(header.second)) refuse("captured identity appears in a response header");
        }
        if (route == audit.api_jwt || route == audit.game_jwt) continue;
        Value body;
        try {
            body = brackmoor::json::parse(response->body);
        } catch (const brackmoor::json::ParseError& error) {
            // Too deep is told apart from not JSON: such a body could not be walked, so it throws
            // instead of falling back to the byte search.
            if (error.kind() == brackmoor::json::ParseErrorKind::too_deep) {
                refuse("private identity response is too complex");
            }
            // A body that is not JSON has no paths, so no occurrence in it can count as covered.
            if (audit.holds_bytes(response->body)) refuse("captured identity appears in an opaque response");
            continue;
        } catch (const brackmoor::json::Error&) {
            if (audit.holds_bytes(response->body)) refuse("captured identity appears in an opaque response");
            continue;
        }
        audit.walk(body, audit.covered(route));
    }
}

}  // namespace brackmoor::server
