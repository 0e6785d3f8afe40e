/*
 * Turns a pinned JSON file into a checked multiplayer configuration and answers lookups from the
 * result. The bytes are read once, matched against the expected SHA-256 and then parsed; a loader
 * for each section checks shape, ranges and cross-field rules. A refused value ends the load, so
 * the caller gets a complete object or an error. Order matters in two places: reserves are checked
 * against the selection bindings, and the lookup indexes are derived from those same bindings.
 * Afterwards the methods read the loaded fields without changing them, to pick a player's color,
 * judge a source address, resolve a selection or build reserve payloads.
 */
#include "server/multiplayer/multiplayer_runtime_config.hpp"

#include <algorithm>
#include <ostream>
#include <set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/ipv4.hpp"
#include "common/json/reader.hpp"
#include "common/pinned_read.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/ascii.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/runtime_config_fields.hpp"

namespace brackmoor::server::multiplayer {

namespace {

using namespace runtime_fields;

struct Network {
    std::uint32_t base = 0;
    int prefix = 0;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. Prefix
    // 24 shifts by 8 and gives 0xFFFFFF00.
    std::uint32_t mask() const noexcept { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
    std::uint32_t broadcast() const noexcept { return base | ~mask(); }
    bool contains(std::uint32_t a) const noexcept { return (a & mask()) == base; }
};

std::uint32_t as_number(const ipv4::Octets& o) noexcept {
    return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
}

// "a.b.c.d/n", canonical: strict address, a prefix without leading zeros.
std::optional<Network> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = ipv4::parse(text.substr(0, slash));
    const auto digits = text.substr(slash + 1);
    // Two digits at most keeps the sum below from overflowing. "0" passes, while "08" is refused,
    // so a prefix has a single spelling.
    if (!address || digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) {
        return std::nullopt;
    }
    int prefix = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    // Two digits can still spell up to 99, and a prefix above 32 would make the shift count in
    // mask() negative.
    if (prefix > 32) return std::nullopt;
    // Host bits are kept as written; lan_source_network_ok refuses them when the configuration is
    // loaded.
    return Network{as_number(*address), prefix};
}

// A LAN source network: zero host bits, prefix 24..30, wholly inside one
// RFC 1918 block, holding the advertised address as an ordinary host.
bool lan_source_network_ok(const Network& network, const ipv4::Octets& advertised) {
    if (network.prefix < MIN_LAN_SOURCE_PREFIX || network.prefix > MAX_LAN_SOURCE_PREFIX) return false;
    if ((network.base & ~network.mask()) != 0) return false;
    static constexpr Network BLOCKS[] = {{0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}};
    const bool inside = std::any_of(std::begin(BLOCKS), std::end(BLOCKS), [&](const Network& block) {
        return block.contains(network.base) && block.contains(network.broadcast());
    });
    const auto a = as_number(advertised);
    return inside && network.contains(a) && a != network.base && a != network.broadcast();
}

// NFC, no leading or trailing white space, no category C, within bounds.
bool is_display_text(std::string_view text, std::size_t min_chars, std::size_t max_chars, std::size_t max_bytes) {
    const auto count = utf8::code_point_count(text);
    // Characters and bytes are bounded separately because one code point can take up to four bytes
    // in UTF-8. Empty text gets past this test when min_chars is 0, as for the avatar.
    if (!count || *count < min_chars || *count > max_chars || text.size() > max_bytes) return false;
    if (text.empty()) return true;
    // Comparing sizes is enough, as stripping can do nothing but shorten the text.
    if (!text::is_nfc(text) || text::strip(text).size() != text.size()) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode moves pos on to the next code point, which is what ends the loop.
        const auto cp = utf8::decode(text, pos);
        if (!cp || text::is_other(*cp)) return false;
    }
    return true;
}

// Non-empty, at most 256 code points and bytes, NFC, nothing below 32 or 127.
bool is_reserve_text(std::string_view text) {
    const auto count = utf8::code_point_count(text);
    if (!count || *count < 1 || *count > 256 || text.size() > 256 || !text::is_nfc(text)) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // count as below 32; the cast keeps accented names valid.
        const auto b = static_cast<unsigned char>(c);
        return b < 32 || b == 127;
    });
}

// An absolute path spelled canonically: one leading slash, no empty, "."
// or ".." component, no trailing separator.
bool is_canonical_absolute_path(std::string_view text) {
    // The size test refuses "/" on its own, and the test of the second character refuses a double
    // leading slash.
    if (text.size() < 2 || text[0] != '/' || text[1] == '/') return false;
    if (text.substr(0, 2) == "\\\\") return false;
    std::size_t start = 1;
    // The bound is <= so that a trailing slash yields one last empty part. For "/a/" the parts are
    // "a" and then, at start 3, "", which is refused; for "/a" start becomes 3, past size 2, and
    // the loop ends.
    while (start <= text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Tests the form alone, two capital ASCII letters: "us" is refused, while an unassigned pair such
// as "AA" passes.
bool is_region_code(std::string_view text) noexcept {
    return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
bool is_endpoint_id(std::string_view text) noexcept { return !text.empty() && is_alnum(text[0]) && is_option_id(text); }

// Hex digits of either case are accepted in the configuration. A value that is not a string, or
// not a pin, is reported under the given label.
std::string upper_pin(const json::Value& value, std::string_view label) {
    if (!value.is_string()) bad_value(label);
    auto pin = pinned::parse_pin(value.as_string(), pinned::PinCase::either);
    if (!pin) bad_value(label);
    return *pin;
}

using ReadHook = std::function<void(const std::filesystem::path&)>;

// Reads a whole file within the given size bounds and reports a failed read with the caller's
// fixed message, so the path and the system error stay out of it. Passing the same number as
// minimum and maximum demands an exact length. before_read may be empty; if set, it is handed on
// to be called with the path.
std::string read_stable(const std::filesystem::path& path, std::size_t min_bytes, std::size_t max_bytes,
                        bool private_mode, std::string_view unavailable, const ReadHook& before_read) {
    try {
        files::ReadOptions options;
        options.max_bytes = max_bytes;
        options.private_mode = private_mode;
        // Captures by reference, which holds because path and before_read outlive the read_guarded
        // call below.
        if (before_read) options.before_read = [&] { before_read(path); };
        auto result = files::read_guarded(path, options);
        if (result.bytes.size() < min_bytes) refuse(unavailable);
        // bytes is a member of a local object, so a plain return would copy it; the move avoids a
        // second copy of the file or secret.
        return std::move(result.bytes);
    } catch (const MultiplayerRuntimeConfigError&) {
        // This handler must stand before the general one, since the first match wins. A
        // configuration error, such as one thrown by the hook, keeps its own message.
        throw;
    } catch (const std::exception&) {
        refuse(unavailable);
    }
}

// Checks the avatar, color and region settings that are the same for all players, apart from the
// color, which color_for_account_id picks later from the palette stored here.
PrincipalMetadataPolicy load_principal(const json::Value& value) {
    const auto& principal =
        exact_object(value, {"avatar", "color", "country_code", "continent_code"}, "principal policy");
    PrincipalMetadataPolicy policy;
    const auto& avatar = exact_object(principal.at("avatar"), {"policy", "value"}, "principal avatar policy");
    // The avatar accepts a single policy word, the same constant that names the fixed color rule.
    // Changing that constant changes both settings.
    if (avatar.at("policy") != json::Value(std::string(FIXED_COLOR_RULE))) refuse("principal avatar policy is invalid");
    // An empty avatar is allowed. With both limits at 4096 the byte limit bites first for
    // non-ASCII text: 2000 characters of three bytes make 6000 bytes and are refused.
    policy.avatar = text_where(
        avatar.at("value"), [](const std::string& t) { return is_display_text(t, 0, 4096, 4096); }, "principal avatar");

    const auto& color = exact_object(principal.at("color"), {"rule", "palette"}, "principal color policy");
    const auto& rule = color.at("rule");
    if (!rule.is_string() || (rule.as_string() != FIXED_COLOR_RULE && rule.as_string() != ACCOUNT_COLOR_RULE)) {
        refuse("principal color policy is invalid");
    }
    policy.color_rule = rule.as_string();
    const auto& palette = color.at("palette");
    if (!palette.is_array() || palette.as_array().empty() || palette.as_array().size() > MAX_COLOR_PALETTE) {
        refuse("principal color palette is invalid");
    }
    std::set<std::string> seen;
    for (const auto& entry : palette.as_array()) {
        if (!entry.is_string() || !crypto::is_hex(entry.as_string(), 6)) refuse("principal color palette is invalid");
        // Lower-casing comes before the duplicate test, so "FFAA00" and "ffaa00" count as the same
        // color. The palette keeps the order of the file, because the account rule selects by
        // index.
        auto lower = ascii::to_lower(entry.as_string());
        if (!seen.insert(lower).second) refuse("principal color palette contains duplicates");
        policy.color_palette.push_back(std::move(lower));
    }
    // The fixed rule has no way to choose among several colors, so it needs a palette of exactly
    // one.
    if (policy.color_rule == FIXED_COLOR_RULE && policy.color_palette.size() != 1) {
        refuse("fixed principal color is ambiguous");
    }
    policy.country_code = text_where(principal.at("country_code"), is_region_code, "principal country code");
    policy.continent_code = text_where(principal.at("continent_code"), is_region_code, "principal continent code");
    return policy;
}

// Returns octets instead of the text, so callers can test the address class and store a spelling
// produced by ipv4::format.
ipv4::Octets address(const json::Value& value, std::string_view label) {
    if (!value.is_string()) bad_value(label);
    const auto parsed = ipv4::parse(value.as_string());
    if (!parsed) bad_value(label);
    return *parsed;
}

// The mode is read first because it decides which keys are legal: source_network is required in
// LAN mode and refused as an extra key in the other two. Each mode then has its own rule for the
// advertised and the bind address.
FacilitatorEndpointConfig load_facilitator(const json::Value& value) {
    if (!value.is_object() || !value.as_object().contains("mode")) bad_shape("facilitator");
    const auto& mode = value.as_object().at("mode");
    if (!mode.is_string() ||
        (mode.as_string() != PRODUCTION_MODE && mode.as_string() != LAN_MODE && mode.as_string() != LOOPBACK_MODE)) {
        refuse("facilitator mode is invalid");
    }
    FacilitatorEndpointConfig config;
    config.mode = mode.as_string();
    const bool lan = config.mode == LAN_MODE;
    const auto& facilitator =
        lan ? exact_object(value, {"mode", "ipv4", "port", "bind_ipv4", "bind_port", "source_network"}, "facilitator")
            : exact_object(value, {"mode", "ipv4", "port", "bind_ipv4", "bind_port"}, "facilitator");
    const auto advertised = address(facilitator.at("ipv4"), "facilitator IPv4");
    const auto bind = address(facilitator.at("bind_ipv4"), "facilitator bind IPv4");
    // Both addresses are stored in formatted form, so the string comparisons further down compare
    // addresses and not spellings.
    config.ipv4 = ipv4::format(advertised);
    config.bind_ipv4 = ipv4::format(bind);
    config.port = integer_in(facilitator.at("port"), 1, 65535, "facilitator advertised port");
    config.bind_port = integer_in(facilitator.at("bind_port"), 1, 65535, "facilitator bind port");
    // Production is the one mode where the advertised and bind endpoints may differ, as they do
    // behind address translation. The other two modes demand the same address and port for both.
    if (config.mode == PRODUCTION_MODE) {
        if (!ipv4::is_global_unicast(advertised)) bad_value("facilitator IPv4");
        if (!ipv4::is_production_bind(bind)) bad_value("facilitator bind IPv4");
        return config;
    }
    if (config.mode == LOOPBACK_MODE) {
        if (!ipv4::is_loopback(advertised)) bad_value("facilitator IPv4");
        if (!ipv4::is_loopback(bind)) bad_value("facilitator bind IPv4");
        if (config.bind_ipv4 != config.ipv4 || config.bind_port != config.port) {
            refuse("loopback facilitator bind and advertised endpoints differ");
        }
        return config;
    }
    // The mode check above leaves LAN as the remaining case here.
    if (!ipv4::is_private_lan(advertised)) bad_value("facilitator IPv4");
    if (!ipv4::is_private_lan(bind)) bad_value("facilitator bind IPv4");
    const auto& source = facilitator.at("source_network");
    // A value that is not a string becomes an empty optional and gets the same refusal as a
    // malformed network.
    const auto network = source.is_string() ? parse_network(source.as_string()) : std::nullopt;
    if (!network || !lan_source_network_ok(*network, advertised)) refuse("facilitator source network is invalid");
    // Stored as text; accepts_trusted_source_ipv4 parses it again on each call and relies on the
    // zero host bits proven here.
    config.source_network = source.as_string();
    if (config.bind_ipv4 != config.ipv4 || config.bind_port != config.port) {
        refuse("LAN facilitator bind and advertised endpoints differ");
    }
    return config;
}

// Checks the attestor's settings first and opens the secret file last, once its path and pin have
// passed. On return control_key holds the secret bytes themselves, so the object needs the care
// due to a key.
EndpointAttestorConfig load_endpoint_attestor(const json::Value& value, const ReadHook& before_read) {
    const auto& attestor = exact_object(
        value, {"protocol", "endpoint_id", "control_ipv4", "control_port", "authentication"}, "endpoint attestor");
    EndpointAttestorConfig config;
    if (attestor.at("protocol") != json::Value(std::string(NAT_ADMISSION_PROTOCOL))) {
        refuse("endpoint attestor protocol is invalid");
    }
    config.protocol = NAT_ADMISSION_PROTOCOL;
    config.endpoint_id = text_where(attestor.at("endpoint_id"), is_endpoint_id, "endpoint attestor ID");
    const auto control = address(attestor.at("control_ipv4"), "endpoint attestor control IPv4");
    // The control channel must stay on this host, in all facilitator modes.
    if (!ipv4::is_loopback(control)) bad_value("endpoint attestor control IPv4");
    config.control_ipv4 = ipv4::format(control);
    config.control_port = integer_in(attestor.at("control_port"), 1, 65535, "endpoint attestor control port");
    const auto& authentication = exact_object(attestor.at("authentication"),
                                              {"scheme", "secret_file", "secret_sha256"},
                                              "endpoint attestor authentication");
    if (authentication.at("scheme") != json::Value(std::string(NAT_ADMISSION_AUTHENTICATION_SCHEME))) {
        refuse("endpoint attestor authentication is invalid");
    }
    config.authentication_scheme = NAT_ADMISSION_AUTHENTICATION_SCHEME;
    config.secret_file = text_where(
        authentication.at("secret_file"),
        [](const std::string& t) { return is_display_text(t, 1, 1024, 4096) && is_canonical_absolute_path(t); },
        "endpoint attestor secret-file path");
    const auto pin = upper_pin(authentication.at("secret_sha256"), "endpoint attestor secret SHA-256 pin");
    // Equal bounds mean that a secret one byte short or long is refused. The true argument asks
    // for private_mode, which the main configuration file is read without.
    config.control_key = read_stable(config.secret_file, ATTESTOR_SECRET_BYTES, ATTESTOR_SECRET_BYTES, true,
                                     "endpoint attestor secret is unavailable", before_read);
    // The digest is taken from the bytes just read, so the key kept in memory is the one that was
    // matched to the pin.
    config.secret_sha256 = crypto::sha256_hex(config.control_key, crypto::HexCase::upper);
    if (!pinned::digest_equals(config.secret_sha256, pin)) refuse("endpoint attestor secret SHA-256 mismatch");
    return config;
}

// Besides its own range, each limit must be no smaller than the one before: lobbies, sessions,
// aliases. 10, 20 and 40 pass, 10, 10 and 10 pass too, but 10 lobbies with 8 sessions are refused.
MultiplayerCapacityPolicy load_capacities(const json::Value& value) {
    const auto& capacities =
        exact_object(value, {"max_lobbies", "max_sessions", "max_oauth_aliases"}, "capacity policy");
    MultiplayerCapacityPolicy policy;
    policy.max_lobbies = integer_in(capacities.at("max_lobbies"), 1, MAX_MULTIPLAYER_HTTP_LOBBIES, "lobby capacity");
    policy.max_sessions =
        integer_in(capacities.at("max_sessions"), 1, MAX_MULTIPLAYER_HTTP_SESSIONS, "session capacity");
    policy.max_oauth_aliases =
        integer_in(capacities.at("max_oauth_aliases"), 1, MAX_MULTIPLAYER_OAUTH_ALIASES, "OAuth alias capacity");
    if (policy.max_sessions < policy.max_lobbies) refuse("session capacity is smaller than lobby capacity");
    if (policy.max_oauth_aliases < policy.max_sessions) refuse("OAuth alias capacity is smaller than session capacity");
    return policy;
}

PrivateLobbyPolicy load_private_lobbies(const json::Value& value) {
    const auto& object = exact_object(value, {"policy"}, "private-lobby policy");
    const auto& policy = object.at("policy");
    if (!policy.is_string() ||
        (policy.as_string() != PRIVATE_LOBBIES_DISABLED && policy.as_string() != PRIVATE_LOBBIES_ANY_ACCOUNT)) {
        refuse("private-lobby policy is invalid");
    }
    return PrivateLobbyPolicy{policy.as_string()};
}

// Builds the reserve list in file order and demands that it match the reserves named by the
// bindings, which must therefore be loaded first.
std::vector<RuntimeReserve> load_reserves(const json::Value& value,
                                          const std::vector<RuntimeSelectionBinding>& bindings) {
    if (!value.is_array() || value.as_array().empty() || value.as_array().size() > MAX_RUNTIME_RESERVES) {
        refuse("reserve catalogue is invalid");
    }
    std::vector<RuntimeReserve> reserves;
    std::set<std::int64_t> ids;
    for (const auto& entry : value.as_array()) {
        const auto& object = exact_object(entry, {"id", "name", "border", "define", "species"}, "reserve");
        RuntimeReserve reserve;
        reserve.reserve_id = integer_in(object.at("id"), 1, MAX_INT32_ID, "reserve ID");
        if (!ids.insert(reserve.reserve_id).second) refuse("reserve IDs are duplicated");
        reserve.define = text_where(object.at("define"), is_reserve_text, "reserve text");
        reserve.name = text_where(object.at("name"), is_reserve_text, "reserve text");
        const auto& border = object.at("border");
        // A border needs at least one point, unlike species, whose list may be empty.
        if (!border.is_array() || border.as_array().empty() || border.as_array().size() > MAX_RESERVE_BORDER_POINTS) {
            bad_value("reserve border");
        }
        for (const auto& point : border.as_array()) {
            if (!point.is_array() || point.as_array().size() != 2) bad_value("reserve border");
            const auto x = integer_in(point.as_array()[0], INT32_MIN, INT32_MAX, "reserve border");
            const auto y = integer_in(point.as_array()[1], INT32_MIN, INT32_MAX, "reserve border");
            reserve.border.emplace_back(x, y);
        }
        const auto& species = object.at("species");
        if (!species.is_array() || species.as_array().size() > MAX_RESERVE_SPECIES) refuse("reserve species are invalid");
        std::set<std::int64_t> seen;
        for (const auto& id : species.as_array()) {
            // Species IDs start at 0, whereas reserve IDs start at 1.
            if (!id.is_int64() || id.as_int64() < 0 || id.as_int64() > MAX_INT32_ID) {
                refuse("reserve species are invalid");
            }
            if (!seen.insert(id.as_int64()).second) refuse("reserve species are duplicated");
            reserve.species.push_back(id.as_int64());
        }
        reserves.push_back(std::move(reserve));
    }
    std::set<std::int64_t> bound;
    for (const auto& binding : bindings) bound.insert(binding.stock().reserve());
    // The sets must be equal, which catches errors in both directions. With bindings for reserves
    // 1 and 2, a catalogue of 1 alone is incomplete, and one of 1, 2 and 3 has a reserve that no
    // binding uses.
    if (bound != ids) refuse("reserve catalogue coverage is incomplete or unsupported");
    return reserves;
}

// Translates parser failures into fixed messages that do not quote the document.
json::Value parse_document(std::string_view bytes) {
    try {
        return json::parse(bytes);
    } catch (const json::ParseError& error) {
        // The cases have no break because refuse does not return. What it throws leaves this
        // handler directly; the handler below covers the try block, not its sibling, so the
        // specific message survives.
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key: refuse("multiplayer runtime configuration contains duplicate keys");
            case json::ParseErrorKind::constant:
            case json::ParseErrorKind::non_finite:
                refuse("multiplayer runtime configuration contains a non-finite number");
            default: refuse("multiplayer runtime configuration is invalid JSON");
        }
    } catch (const std::exception&) {
        refuse("multiplayer runtime configuration is invalid JSON");
    }
}

}  // namespace

// Gives an account the same color on each call without storing anything. Under the account rule
// the choice depends on the ID, the tag and the palette, so adding, removing or reordering colors
// can change the color of existing accounts.
std::string PrincipalMetadataPolicy::color_for_account_id(std::string_view account_id) const {
    // Upper-case digits are refused because the text itself is hashed: the same ID in another case
    // would land on another color.
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) refuse("account ID is invalid");
    if (color_rule == FIXED_COLOR_RULE) {
        // Repeats the loader's rule, as a policy object filled in by other means may break it.
        if (color_palette.size() != 1) refuse("principal color policy is invalid");
        return color_palette.front();
    }
    if (color_rule != ACCOUNT_COLOR_RULE || color_palette.empty()) refuse("principal color policy is invalid");
    const auto digest = crypto::sha256(std::string(RUNTIME_COLOR_TAG) + std::string(account_id));
    std::uint64_t value = 0;
    // Reads the first eight digest bytes, highest first. The cast stops a negative char from
    // setting the upper bits. The remainder gives the index: a value of 10 with 4 colors picks
    // index 2.
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    return color_palette[value % color_palette.size()];
}

// Decides by mode whether a source address may be used. Malformed text gives false, not an error.
// A configuration whose source_network does not fit its mode accepts nothing: it must be unset for
// loopback and production, and set for LAN.
bool FacilitatorEndpointConfig::accepts_trusted_source_ipv4(std::string_view value) const {
    const auto parsed = ipv4::parse(value);
    if (!parsed) return false;
    if (mode == LOOPBACK_MODE) return !source_network && ipv4::is_loopback(*parsed);
    if (mode == PRODUCTION_MODE) return !source_network && ipv4::is_global_unicast(*parsed);
    if (mode == LAN_MODE) {
        if (!source_network) return false;
        const auto network = parse_network(*source_network);
        if (!network) return false;
        const auto a = as_number(*parsed);
        return network->contains(a) && a != network->base && a != network->broadcast() &&
               ipv4::is_private_lan(*parsed);
    }
    // An unknown or unset mode accepts no address.
    return false;
}

// control_key is left out; secret_sha256, which the loader computes from that key, stands for it.
// A field added to the struct must be added here by hand.
bool EndpointAttestorConfig::operator==(const EndpointAttestorConfig& o) const noexcept {
    return protocol == o.protocol && endpoint_id == o.endpoint_id && control_ipv4 == o.control_ipv4 &&
           control_port == o.control_port && authentication_scheme == o.authentication_scheme &&
           secret_file == o.secret_file && secret_sha256 == o.secret_sha256;
}

// Builds a new JSON object on each call, so a caller may alter the result without touching the
// configuration. A border point (3, 4) becomes the array [3, 4].
json::Value RuntimeReserve::payload() const {
    json::Array points;
    points.reserve(border.size());
    for (const auto& [x, y] : border) points.push_back(json::Array{x, y});
    json::Array ids(species.begin(), species.end());
    json::Object object;
    object.insert_or_assign("define", define);
    object.insert_or_assign("border", std::move(points));
    object.insert_or_assign("species", std::move(ids));
    object.insert_or_assign("name", name);
    object.insert_or_assign("id", reserve_id);
    return object;
}

// Keeps the order in which the reserves appear in the configuration.
std::vector<json::Value> MultiplayerRuntimeConfig::reserve_payloads() const {
    std::vector<json::Value> payloads;
    payloads.reserve(reserves_.size());
    for (const auto& reserve : reserves_) payloads.push_back(reserve.payload());
    return payloads;
}

// Searches the bindings themselves, not the derived indexes. The namespace prefix is needed:
// without it the name would find this member function and hide the free one.
RuntimeSelection MultiplayerRuntimeConfig::selection_for_start(std::int64_t reserve, std::int64_t start,
                                                               std::string_view loctype, std::int64_t time,
                                                               std::int64_t loadout_id) const {
    return multiplayer::selection_for_start(selection_bindings_, reserve, start, loctype, time, loadout_id);
}
// A join uses the start lookup with the host's reserve and time, so it resolves against the same
// bindings as the host's own start.
RuntimeSelection MultiplayerRuntimeConfig::selection_for_join(std::int64_t host_reserve, std::int64_t start,
                                                              std::string_view loctype, std::int64_t host_time,
                                                              std::int64_t loadout_id) const {
    return multiplayer::selection_for_start(selection_bindings_, host_reserve, start, loctype, host_time, loadout_id);
}
// Takes neither time nor loadout and answers from indexes_, which the loader fills as its last
// step.
RuntimeSelection MultiplayerRuntimeConfig::selection_for_map(std::int64_t reserve, std::int64_t start,
                                                             std::string_view loctype) const {
    return multiplayer::selection_for_map(indexes_, reserve, start, loctype);
}
const RuntimeSelectionEnvironment* MultiplayerRuntimeConfig::environment_for_stock(std::int64_t reserve,
                                                                                   std::int64_t time,
                                                                                   std::int64_t loadout_id) const {
    return multiplayer::environment_for_stock(indexes_, reserve, time, loadout_id);
}
const RuntimeSelectionEnvironment* MultiplayerRuntimeConfig::unique_environment_for_map(std::int64_t reserve) const {
    return multiplayer::unique_environment_for_map(indexes_, reserve);
}

// indexes_ is not compared because it is derived from selection_bindings_. The file digest is, so
// two files that differ in white space alone give unequal configurations.
bool MultiplayerRuntimeConfig::operator==(const MultiplayerRuntimeConfig& o) const {
    return source_sha256_ == o.source_sha256_ && principal_ == o.principal_ && facilitator_ == o.facilitator_ &&
           endpoint_attestor_ == o.endpoint_attestor_ && capacities_ == o.capacities_ &&
           private_lobbies_ == o.private_lobbies_ && reserves_ == o.reserves_ &&
           selection_bindings_ == o.selection_bindings_;
}

// The ordinary entry point; the null hook means nothing runs before the reads.
MultiplayerRuntimeConfig load_multiplayer_runtime_config(const std::filesystem::path& path,
                                                         std::string_view expected_sha256,
                                                         const launch::LauncherCatalog& launcher_catalog) {
    return detail::load_multiplayer_runtime_config_with(path, expected_sha256, launcher_catalog, nullptr);
}

MultiplayerRuntimeConfig detail::load_multiplayer_runtime_config_with(const std::filesystem::path& path,
                                                                      std::string_view expected_sha256,
                                                                      const launch::LauncherCatalog& launcher_catalog,
                                                                      const ReadHook& before_read) {
    // The pin is checked before the file is opened, so a malformed pin is reported as such even if
    // the file is absent.
    const auto pin = pinned::parse_pin(expected_sha256, pinned::PinCase::either);
    if (!pin) refuse("multiplayer runtime configuration SHA-256 pin is invalid");
    const auto bytes =
        read_stable(path, 1, MAX_RUNTIME_CONFIG_BYTES, false, "multiplayer runtime configuration is unavailable",
                    before_read);
    MultiplayerRuntimeConfig config;
    // The digest covers the same bytes that are parsed below. A second read in between could pick
    // up a changed file that the pin does not cover.
    config.source_sha256_ = crypto::sha256_hex(bytes, crypto::HexCase::upper);
    if (!pinned::digest_equals(config.source_sha256_, *pin)) {
        refuse("multiplayer runtime configuration SHA-256 mismatch");
    }
    const auto document = parse_document(bytes);
    const auto& root = exact_object(document,
                                    {"schema", "principal", "facilitator", "endpoint_attestor", "capacities",
                                     "private_lobbies", "reserves", "selection_bindings"},
                                    "configuration");
    if (root.at("schema") != json::Value(std::string(RUNTIME_CONFIG_SCHEMA))) {
        refuse("multiplayer runtime configuration schema is unsupported");
    }
    config.principal_ = load_principal(root.at("principal"));
    config.facilitator_ = load_facilitator(root.at("facilitator"));
    // Reads a second file, the secret, so the load can fail here even when the JSON is valid.
    config.endpoint_attestor_ = load_endpoint_attestor(root.at("endpoint_attestor"), before_read);
    config.capacities_ = load_capacities(root.at("capacities"));
    config.private_lobbies_ = load_private_lobbies(root.at("private_lobbies"));
    // Must come before the reserves, whose coverage is checked against these bindings, and before
    // the indexes built from them. Moving either line up would make it work on an empty list.
    config.selection_bindings_ = bind_runtime_selections(root.at("selection_bindings"), launcher_catalog);
    config.reserves_ = load_reserves(root.at("reserves"), config.selection_bindings_);
    config.indexes_ = derive_runtime_selection_indexes(config.selection_bindings_);
    return config;
}

// Prints the digest and a count, which identify the configuration without showing its contents.
std::ostream& operator<<(std::ostream& out, const MultiplayerRuntimeConfig& config) {
    return out << "MultiplayerRuntimeConfig(source_sha256=" << config.source_sha256()
               << ", selection_bindings=" << config.selection_bindings().size() << ")";
}
// The parameter has no name, so no field can slip into the output. The next two operators do the
// same for the endpoints and for the attestor, which holds the secret key.
std::ostream& operator<<(std::ostream& out, const PrincipalMetadataPolicy&) {
    return out << "PrincipalMetadataPolicy(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const FacilitatorEndpointConfig&) {
    return out << "FacilitatorEndpointConfig(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const EndpointAttestorConfig&) {
    return out << "EndpointAttestorConfig(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MultiplayerCapacityPolicy& policy) {
    return out << "MultiplayerCapacityPolicy(max_lobbies=" << policy.max_lobbies
               << ", max_sessions=" << policy.max_sessions << ", max_oauth_aliases=" << policy.max_oauth_aliases
               << ")";
}
std::ostream& operator<<(std::ostream& out, const PrivateLobbyPolicy& policy) {
    return out << "PrivateLobbyPolicy(policy=" << policy.policy << ")";
}
// The ID is enough to find the reserve; border and species lists could be long.
std::ostream& operator<<(std::ostream& out, const RuntimeReserve& reserve) {
    return out << "RuntimeReserve(id=" << reserve.reserve_id << ")";
}

}  // namespace brackmoor::server::multiplayer
