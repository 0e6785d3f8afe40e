/*
 * Turns a launch selection, and for a multiplayer launch its session binding, into stored JSON
 * text and back. Encoding builds a JSON object, writes it through write_document and runs the
 * finished text through the decoder before returning it. Decoding checks size and ASCII, parses,
 * takes the version from the schema string, demands an exact key set at each level, and reads the
 * fields. It then encodes the result again and compares the bytes. Both directions share
 * raw_single and raw_multi, so a change in what these write makes documents stored earlier
 * undecodable.
 */
#include "server/app/launch_context.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "server/launch/tent_spawn.hpp"

namespace brackmoor::server {
namespace {

using launch::CatalogVector;
using launch::CatalogWorldItemSpawn;
using launch::FixedLaunchSelection;

// Held as int64 so that integer_in compares the parsed number at full width, before it is
// narrowed.
constexpr std::int64_t INT32_MAX_VALUE = 2'147'483'647;
constexpr std::int64_t INT32_MIN_VALUE = -2'147'483'648;

[[noreturn]] void invalid() { throw LaunchContextError("private launch context is invalid"); }
[[noreturn]] void binding_invalid() { throw LaunchContextError("multiplayer session binding is invalid"); }

json::Value vector_value(const CatalogVector& v) {
    return json::Object{{"x", std::int64_t{v.x}}, {"y", std::int64_t{v.y}}, {"z", std::int64_t{v.z}}};
}

json::Value spawn_value(const CatalogWorldItemSpawn& spawn) {
    json::Object out{{"guid", spawn.guid},
                     {"item_id", spawn.item_id},
                     {"define", spawn.define},
                     {"position", vector_value(spawn.position)},
                     {"direction", vector_value(spawn.direction)}};
    // The key is left out, not written as null, when there is no spawn position. Its presence is
    // what tells the two spawn forms apart when a v4 document is read.
    if (spawn.spawn_position) out.insert_or_assign("spawn_position", vector_value(*spawn.spawn_position));
    return out;
}

// with_spawn_key follows the schema: false gives the eight keys of v1, true the nine keys that
// selection_field expects for v2 to v4.
json::Object selection_value(const FixedLaunchSelection& s, bool with_spawn_key) {
    json::Object out{{"client_build", s.client_build}, {"connect_variant", s.connect_variant},
                     {"language", s.language},         {"loadout_id", s.loadout_id},
                     {"reserve_id", s.reserve_id},     {"spawn_id", s.spawn_id},
                     {"time_id", s.time_id}};
    // Written as null when unset, because the decoder demands this key in every version.
    out.insert_or_assign("world_reserve_id", s.world_reserve_id ? json::Value(*s.world_reserve_id) : json::Value());
    if (with_spawn_key) {
        // Null arises only in v4: raw_single asks for this key just when a spawn is set, while
        // raw_multi asks for it every time.
        out.insert_or_assign("world_item_spawn",
                             s.world_item_spawn ? spawn_value(*s.world_item_spawn) : json::Value());
    }
    return out;
}

// Gives writer failures and a text outside 1 to 4096 bytes the same refusal. The decoder applies
// the same size limit, so what passes here is not turned away for its length later.
std::string write_document(const json::Value& document) {
    std::string text;
    try {
        text = json::to_launch_context_json(document);
    } catch (const json::Error&) {
        invalid();
    }
    if (text.empty() || text.size() > MAX_LAUNCH_CONTEXT_BYTES) invalid();
    return text;
}

// The schema follows from the selection alone: no spawn gives v1, a spawn without spawn_position
// v2, and one with it v3. A caller cannot ask for a version that disagrees with the content.
std::string raw_single(const FixedLaunchSelection& selection, bool gate_read) {
    std::string_view schema = LAUNCH_CONTEXT_V1;
    if (selection.world_item_spawn) {
        schema = selection.world_item_spawn->spawn_position ? LAUNCH_CONTEXT_V3 : LAUNCH_CONTEXT_V2;
    }
    json::Object document;
    // False is expressed by leaving the member out. The decoder refuses an explicit false, so each
    // state has one spelling.
    if (gate_read) document.insert_or_assign("gate_read", true);
    document.insert_or_assign("schema", schema);
    document.insert_or_assign("selection", selection_value(selection, selection.world_item_spawn.has_value()));
    return write_document(document);
}

// The 32 raw fingerprint bytes become 64 lowercase hex digits. The case matters, since
// binding_field accepts lowercase only.
std::string raw_multi(const FixedLaunchSelection& selection, const MultiplayerSessionBinding& binding) {
    json::Object multiplayer{
        {"account_session_fingerprint", crypto::hex_encode(binding.account_session_fingerprint(), crypto::HexCase::lower)},
        {"authority_expires_at_us", binding.authority_expires_at_us()},
        {"is_host", binding.is_host()},
        {"network_id", binding.network_id()}};
    json::Object document{{"multiplayer", std::move(multiplayer)},
                          {"schema", LAUNCH_CONTEXT_V4},
                          {"selection", selection_value(selection, true)}};
    return write_document(document);
}

// --- decoding ---

const json::Object& object_with_keys(const json::Value* value, std::initializer_list<std::string_view> keys) {
    // The pointer is null when the caller's find() met no such member, so a missing object and one
    // of the wrong type end alike. The returned reference points into the value passed in, which
    // must outlive it.
    if (value == nullptr || !value->is_object()) invalid();
    const json::Object& object = value->as_object();
    // Equal counts plus the presence of each listed key prove that there are no extra keys. This
    // holds only while a list names no key twice.
    if (object.size() != keys.size()) invalid();
    for (std::string_view key : keys) {
        if (!object.contains(key)) invalid();
    }
    return object;
}

// Both bounds are inclusive. A number the parser did not hold as an int64 is refused rather than
// converted.
std::int64_t integer_in(const json::Value& value, std::int64_t low, std::int64_t high) {
    if (!value.is_int64()) invalid();
    std::int64_t n = value.as_int64();
    if (n < low || n > high) invalid();
    return n;
}

std::string text_field(const json::Value& value) {
    if (!value.is_string()) invalid();
    // The limit counts code points, not bytes: 128 characters of two bytes each take 256 bytes and
    // still pass. No count at all is a refusal too.
    std::optional<std::size_t> length = utf8::code_point_count(value.as_string());
    if (!length || *length < 1 || *length > 128) invalid();
    return value.as_string();
}

std::string define_field(const json::Value& value) {
    if (!value.is_string()) invalid();
    const std::string& text = value.as_string();
    // Here the limit is in bytes, which equals characters because the loop below admits ASCII
    // only.
    if (text.empty() || text.size() > 256) invalid();
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == ':' || c == '-';
        if (!ok) invalid();
    }
    return text;
}

CatalogVector vector_field(const json::Value& value) {
    const json::Object& v = object_with_keys(&value, {"x", "y", "z"});
    // The casts lose nothing, since integer_in has already confined each number to the int32
    // range.
    return CatalogVector{static_cast<std::int32_t>(integer_in(v.at("x"), INT32_MIN_VALUE, INT32_MAX_VALUE)),
                         static_cast<std::int32_t>(integer_in(v.at("y"), INT32_MIN_VALUE, INT32_MAX_VALUE)),
                         static_cast<std::int32_t>(integer_in(v.at("z"), INT32_MIN_VALUE, INT32_MAX_VALUE))};
}

// dynamic chooses between the five-key form and the one that also carries spawn_position. A
// document of the other form fails on its key count.
CatalogWorldItemSpawn spawn_field(const json::Value& value, bool dynamic) {
    const json::Object& o =
        dynamic ? object_with_keys(&value, {"define", "direction", "guid", "item_id", "position", "spawn_position"})
                : object_with_keys(&value, {"define", "direction", "guid", "item_id", "position"});
    CatalogWorldItemSpawn spawn;
    // A guid starts at 1, whereas an item_id of 0 is accepted.
    spawn.guid = integer_in(o.at("guid"), 1, INT32_MAX_VALUE);
    spawn.item_id = integer_in(o.at("item_id"), 0, INT32_MAX_VALUE);
    spawn.define = define_field(o.at("define"));
    spawn.position = vector_field(o.at("position"));
    spawn.direction = vector_field(o.at("direction"));
    if (dynamic) {
        // The stored spawn position is derived data, so it is computed again from position and
        // direction and must match on all three axes. If the rule in project_tent_spawn changes
        // its result for some input, documents holding the old result are refused.
        CatalogVector stored = vector_field(o.at("spawn_position"));
        launch::TentSpawnProjection projected;
        try {
            projected = launch::project_tent_spawn(
                std::array<std::int64_t, 3>{spawn.position.x, spawn.position.y, spawn.position.z},
                std::array<std::int64_t, 3>{spawn.direction.x, spawn.direction.y, spawn.direction.z});
        } catch (const launch::TentSpawnProjectionError&) {
            invalid();
        }
        if (stored != CatalogVector{projected.position[0], projected.position[1], projected.position[2]}) invalid();
        spawn.spawn_position = stored;
    }
    return spawn;
}

// version is the number already taken from the schema string, 1 to 4. It settles both the key set
// and how the spawn is read.
FixedLaunchSelection selection_field(const json::Value* value, int version) {
    const json::Object& o =
        version == 1 ? object_with_keys(value, {"client_build", "connect_variant", "language", "loadout_id",
                                                "reserve_id", "spawn_id", "time_id", "world_reserve_id"})
                     : object_with_keys(value, {"client_build", "connect_variant", "language", "loadout_id",
                                                "reserve_id", "spawn_id", "time_id", "world_item_spawn",
                                                "world_reserve_id"});
    FixedLaunchSelection s;
    s.client_build = text_field(o.at("client_build"));
    s.connect_variant = text_field(o.at("connect_variant"));
    s.language = text_field(o.at("language"));
    s.loadout_id = text_field(o.at("loadout_id"));
    s.reserve_id = text_field(o.at("reserve_id"));
    s.spawn_id = text_field(o.at("spawn_id"));
    s.time_id = text_field(o.at("time_id"));
    const json::Value& world_reserve = o.at("world_reserve_id");
    // Null leaves the optional empty. A number must be at least 1, so 0 is not another way to say
    // none.
    if (!world_reserve.is_null()) s.world_reserve_id = integer_in(world_reserve, 1, INT32_MAX_VALUE);
    // Null is not accepted in v2 or v3: spawn_field refuses anything but an object, and a
    // selection without a spawn belongs in v1.
    if (version == 2) s.world_item_spawn = spawn_field(o.at("world_item_spawn"), false);
    if (version == 3) s.world_item_spawn = spawn_field(o.at("world_item_spawn"), true);
    // v4 has one schema string for all spawn forms, so the content decides: null means no spawn,
    // and an object is read as dynamic exactly when it holds spawn_position. The object check has
    // to come before as_object().
    if (version == 4) {
        const json::Value& spawn = o.at("world_item_spawn");
        if (!spawn.is_null()) {
            if (!spawn.is_object()) invalid();
            s.world_item_spawn = spawn_field(spawn, spawn.as_object().contains("spawn_position"));
        }
    }
    return s;
}

MultiplayerSessionBinding binding_field(const json::Value* value) {
    const json::Object& o =
        object_with_keys(value, {"account_session_fingerprint", "authority_expires_at_us", "is_host", "network_id"});
    const json::Value& fingerprint = o.at("account_session_fingerprint");
    // 64 digits decode to the 32 bytes that from_micros requires. Uppercase is refused, as the
    // encoder does not write it.
    if (!fingerprint.is_string() || !crypto::is_hex(fingerprint.as_string(), 64, crypto::HexCase::lower)) invalid();
    std::int64_t expires = integer_in(o.at("authority_expires_at_us"), 1, std::numeric_limits<std::int64_t>::max());
    const json::Value& host = o.at("is_host");
    const json::Value& network = o.at("network_id");
    // The types are checked before as_bool() and as_int64() are called below. The range of the
    // network id is left to from_micros.
    if (!host.is_bool() || !network.is_int64()) binding_invalid();
    return MultiplayerSessionBinding::from_micros(crypto::hex_decode(fingerprint.as_string()), network.as_int64(),
                                                  host.as_bool(), expires);
}

}  // namespace

// Handles only the conversion of the expiry from seconds. The fingerprint and network id are
// checked by from_micros, whose result is assigned over this object.
MultiplayerSessionBinding::MultiplayerSessionBinding(std::string account_session_fingerprint, std::int64_t network_id,
                                                     bool is_host, double authority_expires_at) {
    if (!std::isfinite(authority_expires_at) || authority_expires_at <= 0) binding_invalid();
    // Rounds down: 1.5 seconds becomes 1,500,000, while 0.0000005 seconds becomes 0 and is refused
    // below. The bounds must be tested while the value is still a double, because casting one that
    // does not fit in an int64 is undefined behaviour. A product that overflows to infinity fails
    // the upper bound.
    const double micros = std::floor(authority_expires_at * 1e6);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!(micros >= 1) || micros >= 9223372036854775808.0) binding_invalid();
    *this = from_micros(std::move(account_session_fingerprint), network_id, is_host, static_cast<std::int64_t>(micros));
}

MultiplayerSessionBinding MultiplayerSessionBinding::from_micros(std::string account_session_fingerprint,
                                                                 std::int64_t network_id, bool is_host,
                                                                 std::int64_t authority_expires_at_us) {
    // Both ways of making a binding meet here, so these limits hold for a fresh binding and for
    // one read back from a document. The fingerprint is measured in raw bytes, not hex digits.
    if (account_session_fingerprint.size() != 32 || network_id < MIN_NETWORK_ID || network_id > MAX_NETWORK_ID ||
        authority_expires_at_us < 1) {
        binding_invalid();
    }
    // A default-constructed binding breaks the rules above, with network id 0 and expiry 0. It is
    // therefore made after the checks and filled completely before it is returned.
    MultiplayerSessionBinding binding;
    binding.fingerprint_ = std::move(account_session_fingerprint);
    binding.network_id_ = network_id;
    binding.is_host_ = is_host;
    binding.expires_us_ = authority_expires_at_us;
    return binding;
}

std::string encode_private_launch_context(const FixedLaunchSelection& selection, bool gate_read) {
    std::string text = raw_single(selection, gate_read);
    // Nothing is stored that the decoder would refuse.
    try {
        (void)decode_private_launch_context_record(text);
    } catch (const LaunchContextError&) {
        // Replaces the decoder's own message, such as the one for a document that is not
        // canonical, with the general one.
        invalid();
    }
    return text;
}

std::string encode_private_multiplayer_launch_context(const FixedLaunchSelection& selection,
                                                      const MultiplayerSessionBinding& binding) {
    // The trial decode below also catches a selection whose fields break the reading rules, for
    // example an empty language or a spawn position that does not match its projection.
    std::string text = raw_multi(selection, binding);
    try {
        (void)decode_private_launch_context_record(text);
    } catch (const LaunchContextError&) {
        invalid();
    }
    return text;
}

DecodedLaunchContext decode_private_launch_context_record(std::string_view bytes) {
    // Runs before parsing, so an oversized input costs no parse.
    if (bytes.empty() || bytes.size() > MAX_LAUNCH_CONTEXT_BYTES || !utf8::is_ascii(bytes)) invalid();
    json::Value root;
    try {
        json::ReadOptions options;
        options.ascii_only = true;
        // The deepest valid document nests four objects: root, selection, world_item_spawn and
        // position. The limit of 8 leaves room above that and still bounds the parser.
        options.max_depth = 8;
        root = json::parse(bytes, options);
    } catch (const json::ParseError& e) {
        // Duplicate keys and non-finite numbers keep messages of their own; other parse errors
        // share the general one.
        if (e.kind() == json::ParseErrorKind::duplicate_key) {
            throw LaunchContextError("private launch context contains duplicate keys");
        }
        if (e.kind() == json::ParseErrorKind::constant || e.kind() == json::ParseErrorKind::non_finite) {
            throw LaunchContextError("private launch context contains a non-finite number");
        }
        invalid();
    }
    if (!root.is_object()) invalid();
    const json::Value* schema = root.as_object().find("schema");
    if (schema == nullptr || !schema->is_string()) invalid();
    // Stays 0 when the schema string matches none of the four, which is refused below.
    int version = 0;
    if (schema->as_string() == LAUNCH_CONTEXT_V1) version = 1;
    if (schema->as_string() == LAUNCH_CONTEXT_V2) version = 2;
    if (schema->as_string() == LAUNCH_CONTEXT_V3) version = 3;
    if (schema->as_string() == LAUNCH_CONTEXT_V4) version = 4;
    if (version == 0) invalid();
    // A v4 document with gate_read is not read as a gate read. It fails on the three-key set
    // demanded next.
    const bool gate_read = version != 4 && root.as_object().contains("gate_read");
    const json::Object& document = version == 4 ? object_with_keys(&root, {"multiplayer", "schema", "selection"})
                                   : gate_read  ? object_with_keys(&root, {"gate_read", "schema", "selection"})
                                                : object_with_keys(&root, {"schema", "selection"});
    // Only a literal true is accepted, since the encoder leaves the member out for false.
    if (gate_read && (!document.at("gate_read").is_bool() || !document.at("gate_read").as_bool())) invalid();
    // The binding starts empty and is filled only for v4, so its presence marks a multiplayer
    // document.
    DecodedLaunchContext decoded{selection_field(document.find("selection"), version), std::nullopt, gate_read};
    std::string again;
    if (version == 4) {
        decoded.multiplayer = binding_field(document.find("multiplayer"));
        again = raw_multi(decoded.selection, *decoded.multiplayer);
    } else {
        again = raw_single(decoded.selection, gate_read);
    }
    // Catches differences that parsing hides. A space after a colon, for instance, yields the same
    // values but not the same bytes as the encoder's text.
    if (again != bytes) throw LaunchContextError("private launch context is not canonical");
    return decoded;
}

// Applies the full check but drops the binding and the gate read flag. A caller that must tell
// multiplayer or gate read sessions apart needs the record form.
FixedLaunchSelection decode_private_launch_context(std::string_view bytes) {
    return decode_private_launch_context_record(bytes).selection;
}

}  // namespace brackmoor::server
