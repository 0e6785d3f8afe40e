/*
 * Decides which captured responses may be replayed and checks the reviewed ones against the
 * operator's pins. The pins are parsed into an array that runs parallel to
 * REVIEWED_ACCOUNT_SAFE_REPLAYS, so one index names both a route and its pin. The two validators
 * look each route up in the contract store, recompute its status and digests and compare them with
 * the pin. A separate test sorts captured GETs by host and path, and the catalogue's cache token
 * is derived from the stored catalogue body. Failed checks throw CommunityReplaySafetyError with a
 * fixed sentence, whereas the GET test just returns a bool.
 */
#include "server/app/replay_safety.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace brackmoor::server {
namespace {

using brackmoor::json::Value;

// Being noreturn, it lets callers use a pointer or value right after the check that refuses a bad
// one.
[[noreturn]] void refuse(const char* sentence) { throw CommunityReplaySafetyError(sentence); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ^/gameengine/trophylodge/(?:animal|skull|weapon|slot/animal|slot/weapon|lodge/[0-9]{1,19})$
bool is_trophy_lodge_path(std::string_view path) {
    constexpr std::string_view prefix = "/gameengine/trophylodge/";
    if (!path.starts_with(prefix)) return false;
    const std::string_view rest = path.substr(prefix.size());
    if (rest == "animal" || rest == "skull" || rest == "weapon" || rest == "slot/animal" || rest == "slot/weapon") {
        return true;
    }
    constexpr std::string_view lodge = "lodge/";
    if (!rest.starts_with(lodge)) return false;
    const std::string_view number = rest.substr(lodge.size());
    // The length limit applies to the digits alone, so lodge/42 passes, while an empty number, 20
    // digits or a trailing slash as in lodge/42/ does not.
    if (number.empty() || number.size() > 19) return false;
    for (char c : number) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// ^/splashes/[a-z0-9._-]+\.png$
bool is_splash_path(std::string_view path) {
    constexpr std::string_view prefix = "/splashes/";
    constexpr std::string_view suffix = ".png";
    // The extra 1 demands a non-empty name: the prefix has 10 characters and the suffix 4, so
    // /splashes/.png with 14 falls short of 15. It also keeps the length passed to substr below
    // from wrapping around.
    if (!path.starts_with(prefix) || path.size() < prefix.size() + 1 + suffix.size() || !path.ends_with(suffix)) {
        return false;
    }
    // Only the part between prefix and suffix is tested. A slash is not in the set, so paths into
    // subfolders are refused.
    for (char c : path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())) {
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

// Takes the result of find directly, null included. Upper case is required because the digests
// computed here are upper case and are compared as text.
bool is_upper_digest(const Value* v) {
    return v != nullptr && v->is_string() && crypto::is_hex(v->as_string(), 64, crypto::HexCase::upper);
}

// The route names only a host role; the store's own host table turns it into the host name used in
// the key. Gives null when the store lacks the route.
const ContractResponse* stored(const ContractStore& contracts, const ReplayRoute& route) {
    return contracts.find({route.method, contracts.hosts().host(route.host), route.path});
}

// The pin is checked first, so a route without one is refused even when its response exists. An
// absent response and a differing status share one sentence; body and headers are then reported
// apart.
void check_reviewed(const ContractResponse* response, const ReviewedReplayContract* pin) {
    if (pin == nullptr) refuse("a reviewed community replay pin is unavailable");
    if (response == nullptr || response->status != pin->status) {
        refuse("a reviewed community replay response is unavailable");
    }
    const ReviewedReplayContract actual = reviewed_replay_contract_of(*response);
    if (!crypto::constant_time_equal(actual.body_sha256, pin->body_sha256)) {
        refuse("a reviewed community replay body changed");
    }
    if (!crypto::constant_time_equal(actual.headers_sha256, pin->headers_sha256)) {
        refuse("reviewed community replay headers changed");
    }
}

// Turns a parse error into a refusal, so callers meet one exception type for bad evidence.
Value strict_evidence(std::string_view body) {
    try {
        return brackmoor::json::parse(body);
    } catch (const brackmoor::json::Error&) {
        refuse("community replay JSON evidence is invalid");
    }
}

// The array's length is also the exact member count asked of the catalogue, so the keys must stay
// distinct and the size must follow any change.
constexpr std::array<std::string_view, 17> APPLICATION_CATALOG_KEYS{
    "items",    "ranks",      "locale",       "season",       "bundles",        "species",
    "missions", "reserves",   "locations",    "tutorials",    "categories",     "dog_skills",
    "achievements", "collectables", "featured_items", "mission_groups", "achievement_categories"};

}  // namespace

ReviewedReplayPins ReviewedReplayPins::parse(std::string_view json_text) {
    constexpr const char* invalid = "reviewed community replay pins are invalid";
    Value document;
    try {
        document = brackmoor::json::parse(json_text);
    } catch (const brackmoor::json::Error&) {
        refuse(invalid);
    }
    const Value* schema = document.is_object() ? document.find("schema") : nullptr;
    const Value* routes = document.is_object() ? document.find("routes") : nullptr;
    // An exact member count together with the lookups below means that an unknown or misspelt key
    // is refused. An empty routes list is valid and gives pins for which empty() is true.
    if (document.is_object() && document.as_object().size() != 2) refuse(invalid);
    if (schema == nullptr || !schema->is_string() || schema->as_string() != REVIEWED_REPLAYS_SCHEMA ||
        routes == nullptr || !routes->is_array()) {
        refuse(invalid);
    }
    ReviewedReplayPins pins;
    for (const Value& row : routes->as_array()) {
        if (!row.is_object() || row.as_object().size() != 6) refuse(invalid);
        const Value* method = row.find("method");
        const Value* host = row.find("host");
        const Value* path = row.find("path");
        const Value* status = row.find("status");
        const Value* body = row.find("body_sha256");
        const Value* headers = row.find("headers_sha256");
        if (method == nullptr || !method->is_string() || host == nullptr || !host->is_string() || path == nullptr ||
            !path->is_string() || status == nullptr || !status->is_int64() || status->as_int64() < 100 ||
            status->as_int64() > 599 || !is_upper_digest(body) || !is_upper_digest(headers)) {
            refuse(invalid);
        }
        // Finds the row's position in the reviewed table, which becomes its slot in pins_. The
        // order of rows in the file therefore does not matter.
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < REVIEWED_REPLAY_COUNT; ++i) {
            const ReplayRoute& r = REVIEWED_ACCOUNT_SAFE_REPLAYS[i];
            if (r.method == method->as_string() && host_role_key(r.host) == host->as_string() &&
                r.path == path->as_string()) {
                index = i;
            }
        }
        // Refuses a route outside the reviewed table, and a second row for a slot already filled.
        if (!index || pins.pins_[*index]) refuse(invalid);
        pins.pins_[*index] = ReviewedReplayContract{static_cast<int>(status->as_int64()), body->as_string(),
                                                    headers->as_string()};
    }
    return pins;
}

bool ReviewedReplayPins::empty() const noexcept {
    return std::ranges::none_of(pins_, [](const auto& pin) { return pin.has_value(); });
}

// An index outside the reviewed table throws std::out_of_range, here and in pin().
void ReviewedReplayPins::set(std::size_t index, ReviewedReplayContract pin) { pins_.at(index) = std::move(pin); }

// The pointer refers into this object, so it must not outlive it; null means the route has no pin.
const ReviewedReplayContract* ReviewedReplayPins::pin(std::size_t index) const {
    const auto& pin = pins_.at(index);
    return pin ? &*pin : nullptr;
}

std::string reviewed_replay_headers_sha256(const HeaderList& headers) {
    brackmoor::json::Array list;
    list.reserve(headers.size());
    // Each header becomes its own two-element array, as in [["A","1"],["B","2"]]. Swapping two
    // headers, repeating one or changing a name's case therefore changes the digest.
    for (const auto& [name, value] : headers) list.push_back(brackmoor::json::Array{Value(name), Value(value)});
    return crypto::sha256_hex(brackmoor::json::to_answer_json(Value(std::move(list))), crypto::HexCase::upper);
}

ReviewedReplayContract reviewed_replay_contract_of(const ContractResponse& response) {
    return ReviewedReplayContract{response.status, crypto::sha256_hex(response.body, crypto::HexCase::upper),
                                  reviewed_replay_headers_sha256(response.headers)};
}

bool community_captured_get_must_fail_closed(std::string_view method, std::string_view host,
                                             std::string_view exact_path, const FirstPartyHosts& hosts) {
    // Other methods are not judged here; the reviewed POST and OPTIONS routes are covered by the
    // pin checks instead.
    if (method != "GET") return false;
    // The hosts are tested in turn and the first match decides, so a lodge path is the one
    // exception on this host.
    if (host == hosts.host(HostRole::engine_api)) return !is_trophy_lodge_path(exact_path);
    if (host == hosts.host(HostRole::api) || host == hosts.host(HostRole::web) || host == hosts.host(HostRole::news)) {
        return true;
    }
    if (host == hosts.host(HostRole::avatar)) return exact_path != "/doc_64.jpg";
    if (host == hosts.host(HostRole::photo)) return !is_splash_path(exact_path);
    // GETs on hosts not named above are not held back by this test.
    return false;
}

std::string derive_community_application_cache_token(const ContractStore& contracts) {
    const ContractResponse* token = stored(contracts, APPLICATION_CACHE_TOKEN_ROUTE);
    const ContractResponse* catalog = stored(contracts, APPLICATION_CATALOG_ROUTE);
    // The token response must be present and well formed although its value does not enter the
    // result; only the catalogue body does.
    if (token == nullptr || catalog == nullptr || token->status != 200 || catalog->status != 200 ||
        catalog->body.empty()) {
        refuse("application cache-token evidence is unavailable");
    }
    const Value token_value = strict_evidence(token->body);
    const Value catalog_value = strict_evidence(catalog->body);
    const Value* captured = token_value.is_object() ? token_value.find("token") : nullptr;
    // The order of the terms matters: a non-null captured proves the token document is an object
    // before as_object is called on it, and the catalogue is tested the same way.
    bool ok = captured != nullptr && token_value.as_object().size() == 1 && captured->is_string() &&
              crypto::is_hex(captured->as_string(), 32) && catalog_value.is_object() &&
              catalog_value.as_object().size() == APPLICATION_CATALOG_KEYS.size();
    for (std::string_view key : APPLICATION_CATALOG_KEYS) {
        // Testing ok first skips as_object on a catalogue that is not an object. With the equal
        // count above, finding every key proves there are no others.
        ok = ok && catalog_value.as_object().contains(key);
    }
    if (!ok) refuse("application cache-token evidence is invalid");
    std::string input(COMMUNITY_APPLICATION_CACHE_TAG);
    // The zero byte ends the tag, keeping it apart from the digest that follows.
    input += '\0';
    input += crypto::sha256(catalog->body);
    // The 64 hex digits are cut to the first 32, the length also demanded of the captured token.
    return crypto::sha256_hex(input, crypto::HexCase::lower).substr(0, 32);
}

void validate_present_reviewed_account_safe_replays(const ContractStore& contracts, const ReviewedReplayPins& pins) {
    for (std::size_t i = 0; i < REVIEWED_REPLAY_COUNT; ++i) {
        const ContractResponse* response = stored(contracts, REVIEWED_ACCOUNT_SAFE_REPLAYS[i]);
        // An absent route is skipped, but a stored one without a pin is refused, so empty pins
        // pass only when the store holds none of the reviewed routes.
        if (response != nullptr) check_reviewed(response, pins.pin(i));
    }
}

void validate_reviewed_account_safe_replays(const ContractStore& contracts, const ReviewedReplayPins& pins,
                                            const std::vector<ContractKey>& replay_routes) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::set<Key> given;
    // Sets make the comparison ignore order and repeated entries in replay_routes; one missing or
    // extra route is enough to refuse.
    for (const ContractKey& key : replay_routes) given.emplace(key.method, key.host, key.path);
    std::set<Key> reviewed;
    for (const ReplayRoute& r : REVIEWED_ACCOUNT_SAFE_REPLAYS) {
        reviewed.emplace(std::string(r.method), contracts.hosts().host(r.host), std::string(r.path));
    }
    if (given != reviewed) refuse("community generic replay inventory needs review");
    for (std::size_t i = 0; i < REVIEWED_REPLAY_COUNT; ++i) {
        // The lookup may give null here, and check_reviewed then refuses, so every reviewed route
        // has to be stored.
        check_reviewed(stored(contracts, REVIEWED_ACCOUNT_SAFE_REPLAYS[i]), pins.pin(i));
    }
}

}  // namespace brackmoor::server
