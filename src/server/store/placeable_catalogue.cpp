/*
 * Turns three JSON sources (inventory, locale and application) into a catalogue of placeable
 * definitions, then checks metadata against it. The sources are read and optionally compared with
 * pinned digests, cross-checked against each other in build, and reduced to a map of definitions
 * plus a SHA-256 over a canonical document. Loading and digest calculation share build, so a
 * calculated digest is the one the loader later compares with its pin. Once constructed, the
 * catalogue answers lookups by item id and judges client patches and service metadata through
 * per-field rules, which build attaches to the feeder definition alone. Bad input ends in a
 * PlaceableCatalogueError with a fixed sentence.
 */
#include "server/store/placeable_catalogue.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"

namespace brackmoor::server::store {

namespace {

// Upper limit for item ids, and through integer_in also for capacities, unit counts and the static
// type fields, so accepted values fit a signed 32-bit integer.
constexpr std::int64_t MAX_ID = 2'147'483'647;
constexpr std::int64_t MIN_INT32 = -2'147'483'648LL;
// Highest slot number accepted, inclusive. MAX_SLOTS below limits the length of the list instead;
// since slots must be distinct and lie in 0 to 45, at most 46 entries can get through in the end.
constexpr std::int64_t MAX_SLOT = 45;
constexpr std::size_t MAX_SLOTS = 256;
constexpr std::size_t MAX_IDENTIFIER = 128;

// Being noreturn lets callers use a pointer or optional right after the check that guards it, and
// keeps the switch in read_source from falling through between its cases.
[[noreturn]] void fail(const std::string& sentence) { throw PlaceableCatalogueError(sentence); }
[[noreturn]] void fail_label(std::string_view label) { fail(std::string(label) + " is invalid"); }

// Plain ASCII comparisons keep the result independent of the process locale. A name needs 1 to 128
// characters, and a dash, dot or space rejects it.
bool is_identifier(std::string_view text) {
    return !text.empty() && text.size() <= MAX_IDENTIFIER && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A null pointer stands for a missing key and fails just like a wrong type or an out-of-range
// number. The type test has to come before as_int64, and both limits are inclusive.
std::int64_t integer_in(const json::Value* value, std::int64_t low, std::int64_t high, std::string_view label) {
    if (value == nullptr || !value->is_int64() || value->as_int64() < low || value->as_int64() > high) {
        fail_label(label);
    }
    return value->as_int64();
}

// Zero passes. The same range also serves values that are not ids, such as the advertised capacity
// and the feeder penalty value.
std::int64_t item_id_of(const json::Value* value, std::string_view label) { return integer_in(value, 0, MAX_ID, label); }
std::int64_t int32_of(const json::Value* value, std::string_view label) {
    return integer_in(value, MIN_INT32, MAX_ID, label);
}

std::string identifier_of(const json::Value* value, std::string_view label) {
    if (value == nullptr || !value->is_string() || !is_identifier(value->as_string())) fail_label(label);
    return value->as_string();
}

// Returns null for a missing, non-array, empty or oversized list, so that each caller can word its
// own error. The result points into the payload and is valid only as long as that payload lives.
const json::Array* list_of(const json::Value* value) {
    if (value == nullptr || !value->is_array() || value->as_array().empty() ||
        value->as_array().size() > PLACEABLE_MAX_DEFINITIONS) {
        return nullptr;
    }
    return &value->as_array();
}

// The last four arguments of each rule are client minimum, client maximum, server minimum and
// server maximum. A rule with an empty client set can appear only in service metadata. bait_amount
// accepts a client refill of 0 to 50 but has no durable transition, so
// authorize_durable_client_patch refuses it. reserve has no limits here because
// validate_observed_client_patch compares it with an exact value.
std::vector<MetadataRule> feeder_rules() {
    using T = MetadataTransition;
    auto rule = [](const char* name, const char* wire, std::set<T> client, std::set<T> durable,
                   std::optional<std::int64_t> cmin, std::optional<std::int64_t> cmax,
                   std::optional<std::int64_t> smin, std::optional<std::int64_t> smax) {
        return MetadataRule{name, wire, std::move(client), std::move(durable), cmin, cmax, smin, smax};
    };
    const std::nullopt_t none = std::nullopt;
    return {
        rule("bait_amount", "integer", {T::refill}, {}, 0, 50, 0, 50),
        rule("bait_amount_org", "integer", {}, {}, none, none, none, none),
        rule("bait_attractiveness", "integer", {T::placement}, {T::placement}, 0, 100, 0, 100),
        rule("bait_attractiveness_org", "integer", {}, {}, none, none, none, none),
        rule("delay_start_ts", "integer", {}, {}, none, none, none, none),
        rule("feeder_status", "string", {}, {}, none, none, none, none),
        rule("penalty_remaining", "integer", {}, {}, none, none, 0, none),
        rule("reserve", "integer", {T::placement, T::dismantle}, {T::placement, T::dismantle}, none, none, none, none),
        rule("start_attr_ts", "integer", {}, {}, none, none, none, none),
        rule("start_bait_ts", "integer", {}, {}, none, none, none, none),
    };
}

// What build remembers of an application row, placeable or not. The row pointer refers into the
// application payload, which must stay alive and unchanged while build runs.
struct ApplicationEntry {
    std::int64_t id;
    std::int64_t client_type;
    const json::Value* row;
};

// The digest covers source rows, not the finished definitions: editing feeder_rules or the bait
// contract changes behaviour but leaves the digest as it was.
struct Built {
    std::map<std::int64_t, PlaceableDefinition> definitions;
    std::string digest;
};

// Works from its three arguments alone. The order matters: application rows create the
// definitions, inventory rows are then checked against them, and the feeder is completed only
// after both maps are filled.
Built build(const json::Value& inventory_payload, const json::Value& locale_payload,
            const json::Value& application_payload) {
    // Sources.
    if (!inventory_payload.is_object()) fail("inventory payload is invalid");
    // Accepts both {"inventory": {"infos": [...]}} and {"infos": [...]}. If the "inventory" key
    // holds something other than an object, the payload itself is taken as the root.
    const json::Value* inventory_object = inventory_payload.find("inventory");
    const json::Value& inventory_root =
        inventory_object != nullptr && inventory_object->is_object() ? *inventory_object : inventory_payload;
    const json::Array* infos = list_of(inventory_root.find("infos"));
    if (infos == nullptr) fail("inventory definitions are unavailable");

    // The locale source is a bare array, so its own address goes to list_of to get the same
    // emptiness and size limits as the other two lists.
    const json::Array* locale = locale_payload.is_array() ? list_of(&locale_payload) : nullptr;
    if (locale == nullptr) fail("locale definitions are unavailable");
    std::map<std::string, std::int64_t> locale_ids;
    std::set<std::int64_t> locale_seen;
    for (const json::Value& entry : *locale) {
        if (!entry.is_object()) fail("locale definition is not an object");
        std::string define = identifier_of(entry.find("define"), "locale definition name");
        const std::int64_t id = item_id_of(entry.find("item_id"), "locale definition ID");
        // Names and ids must both be unique, which makes the mapping one to one. Two names sharing
        // id 12 fail just as one name listed twice does.
        if (locale_ids.contains(define) || !locale_seen.insert(id).second) fail("locale contains duplicate definitions");
        locale_ids.emplace(std::move(define), id);
    }

    if (!application_payload.is_object()) fail("application payload is invalid");
    const json::Array* application = list_of(application_payload.find("items"));
    if (application == nullptr) fail("application definitions are unavailable");

    // Application entries: placeables become definitions, the others stay
    // link targets.
    std::map<std::string, ApplicationEntry> by_define;
    std::set<std::int64_t> application_ids;
    std::map<std::int64_t, PlaceableDefinition> definitions;
    std::map<std::int64_t, const json::Value*> application_placeables;
    for (const json::Value& entry : *application) {
        if (!entry.is_object()) fail("application definition is not an object");
        const std::int64_t id = item_id_of(entry.find("id"), "application definition ID");
        std::string define = identifier_of(entry.find("define"), "application definition name");
        const std::int64_t client_type = int32_of(entry.find("client_type"), "client type");
        if (by_define.contains(define) || !application_ids.insert(id).second) {
            fail("application contains duplicate definitions");
        }
        // The name is copied here because the definition takes it by move further down. Recording
        // happens before the client type filter, since the bait, which is not a placeable, is
        // looked up in this map later.
        by_define.emplace(define, ApplicationEntry{id, client_type, &entry});
        if (client_type != PLACEABLE_CLIENT_TYPE) continue;
        const json::Value* inventory = entry.find("inventory");
        if (inventory == nullptr || !inventory->is_object()) fail("application placeable inventory contract is invalid");
        PlaceableDefinition definition;
        definition.item_id = id;
        definition.define = std::move(define);
        definition.static_type = int32_of(entry.find("type"), "static type");
        definition.static_category = int32_of(entry.find("cat"), "static category");
        definition.static_group = int32_of(entry.find("group"), "static group");
        const json::Value* slots = inventory->find("slots");
        // The length is bounded before the loop, so an overlong list is refused without visiting
        // its entries.
        if (slots == nullptr || !slots->is_array() || slots->as_array().empty() ||
            slots->as_array().size() > MAX_SLOTS) {
            fail("placeable inventory slots are invalid");
        }
        for (const json::Value& slot : slots->as_array()) {
            const std::int64_t s = integer_in(&slot, 0, MAX_SLOT, "placeable inventory slot");
            // A repeated slot is an error, not something to merge: [3, 3] fails while [3, 4] gives
            // the set {3, 4}.
            if (!definition.allowed_inventory_slots.insert(s).second) fail("placeable inventory slots are invalid");
        }
        definition.advertised_inventory_capacity = item_id_of(inventory->find("capacity"), "advertised capacity");
        application_placeables.emplace(id, &entry);
        definitions.emplace(id, std::move(definition));
    }
    if (definitions.empty()) fail("application contains no placeable definitions");

    // Inventory entries: every placeable must agree with its application twin.
    std::set<std::string> inventory_defines;
    std::set<std::int64_t> inventory_ids;
    std::map<std::int64_t, const json::Value*> inventory_placeables;
    std::map<std::string, const json::Value*> inventory_by_define;
    for (const json::Value& entry : *infos) {
        if (!entry.is_object()) fail("inventory definition is not an object");
        const std::int64_t id = item_id_of(entry.find("item_id"), "definition ID");
        std::string define = identifier_of(entry.find("define"), "definition name");
        const std::int64_t client_type = int32_of(entry.find("client_type"), "client type");
        // Uniqueness is checked on all inventory rows, before the placeable filter, so a duplicate
        // among other items also stops the load.
        if (!inventory_defines.insert(define).second || !inventory_ids.insert(id).second) {
            fail("inventory contains duplicate definitions");
        }
        if (client_type != PLACEABLE_CLIENT_TYPE) continue;
        // Rows are paired by name, and the ids are compared afterwards. The check runs from
        // inventory to application only, so an application placeable with no inventory row still
        // gets a definition.
        const auto twin = by_define.find(define);
        if (twin == by_define.end() || twin->second.client_type != PLACEABLE_CLIENT_TYPE) {
            fail("inventory placeable is absent from application catalogue");
        }
        // The lookup cannot miss: an application entry with the placeable client type was given a
        // definition under the same id in the loop above.
        const PlaceableDefinition& definition = definitions.at(twin->second.id);
        // A missing or non-integer field counts as a disagreement, so every mismatch found through
        // it ends in the same message below.
        auto equals = [&](const char* key, std::int64_t expected) {
            const json::Value* value = entry.find(key);
            return value != nullptr && value->is_int64() && value->as_int64() == expected;
        };
        bool agree = id == definition.item_id && equals("type", definition.static_type) &&
                     equals("cat", definition.static_category) && equals("group", definition.static_group) &&
                     equals("capacity", definition.advertised_inventory_capacity);
        const json::Value* slots = entry.find("allowedSlots");
        // Slots are compared as sets, so their order does not matter: [4, 3] agrees with [3, 4]. A
        // row already found to differ takes the else branch, which leaves agree false.
        if (agree && slots != nullptr && slots->is_array()) {
            std::set<std::int64_t> set;
            for (const json::Value& slot : slots->as_array()) {
                if (!slot.is_int64()) {
                    agree = false;
                    break;
                }
                set.insert(slot.as_int64());
            }
            agree = agree && set == definition.allowed_inventory_slots;
        } else {
            agree = false;
        }
        if (!agree) fail("inventory/application placeable definitions disagree");
        inventory_placeables.emplace(id, &entry);
        // Only placeable rows reach this map, which is why the barrel lookup below tests the
        // client type on the application side alone.
        inventory_by_define.emplace(std::move(define), &entry);
    }

    // The bear bait barrel and its bait.
    const auto barrel_app = by_define.find(std::string(FEEDER_DEFINE));
    const auto barrel_inventory = inventory_by_define.find(std::string(FEEDER_DEFINE));
    if (barrel_app == by_define.end() || barrel_app->second.client_type != PLACEABLE_CLIENT_TYPE ||
        barrel_inventory == inventory_by_define.end()) {
        fail("known feeder definition evidence is incomplete");
    }
    const json::Value& barrel = *barrel_inventory->second;
    // The constants fix which bait the feeder may name. A source that switches to another bait is
    // refused here until FEEDER_BAIT_DEFINE and the contract built below are changed with it.
    if (identifier_of(barrel.find("item"), "feeder bait definition") != FEEDER_BAIT_DEFINE) {
        fail("known feeder bait definition does not match evidence");
    }
    // Called only for its check; the value is not kept in the definition. It still influences the
    // digest, because the whole barrel row is hashed.
    item_id_of(barrel.find("spookPenaltyTime"), "feeder penalty value");
    const auto bait_locale = locale_ids.find(std::string(FEEDER_BAIT_DEFINE));
    const auto bait_app = by_define.find(std::string(FEEDER_BAIT_DEFINE));
    if (bait_locale == locale_ids.end() || bait_app == by_define.end()) {
        fail("known feeder bait definition is absent from a static catalogue");
    }
    const char* disagree = "application/locale bait definitions disagree";
    // The bait id must be the same in both sources, because the contract and the hashed document
    // below use the locale id for both.
    if (bait_app->second.id != bait_locale->second || bait_app->second.client_type != 4) fail(disagree);
    const json::Value* units = bait_app->second.row->find("units");
    // A size of two together with both keys being present means there can be no other key. This
    // also guarantees that the at("name") call below finds its entry.
    if (units == nullptr || !units->is_object() || units->as_object().size() != 2 || !units->find("count") ||
        !units->find("name")) {
        fail(disagree);
    }
    integer_in(units->find("count"), 1, MAX_ID, "bait unit count");
    if (units->at("name") != json::Value("uses")) fail(disagree);

    // The barrel's client type was checked above, so this entry exists. It is the one definition
    // that receives a kind, metadata rules and a bait contract here.
    PlaceableDefinition& feeder = definitions.at(barrel_app->second.id);
    feeder.kind = PlaceableKind::animal_feeder;
    feeder.metadata_rules = feeder_rules();
    // The initialisers are positional and follow the field order of BaitContract, so reordering
    // that struct would change their meaning or break the build.
    feeder.bait = BaitContract{{bait_locale->second}, {std::string(FEEDER_BAIT_DEFINE)}, 50, {1}, false};

    // The canonical document and its digest.
    json::Array application_rows;
    for (const auto& [id, row] : application_placeables) application_rows.push_back(*row);
    json::Array inventory_rows;
    for (const auto& [id, row] : inventory_placeables) inventory_rows.push_back(*row);
    json::Array referenced;
    referenced.push_back(json::Object{{"define", std::string(FEEDER_BAIT_DEFINE)}, {"item_id", bait_locale->second}});
    // The key names and the version number are part of the hashed text. Changing any of them
    // invalidates every pinned catalogue digest, even with identical sources.
    const json::Value document = json::Object{{"schemaVersion", 1},
                                              {"applicationPlaceableDefinitions", std::move(application_rows)},
                                              {"inventoryPlaceableDefinitions", std::move(inventory_rows)},
                                              {"referencedLocaleDefinitions", std::move(referenced)}};
    std::string canonical;
    // Serialiser errors are translated so that callers have a single exception type to handle.
    try {
        canonical = json::to_ascii_digest_json(document);
    } catch (const json::Error&) {
        fail("placeable catalogue cannot be canonicalized");
    }
    if (canonical.size() > PLACEABLE_CANONICAL_MAX_BYTES) fail("placeable catalogue exceeds safe bounds");
    return Built{std::move(definitions), crypto::sha256_hex(canonical, crypto::HexCase::upper)};
}

// One source read as the loader reads it; without a pin no digest is
// compared (tooling that computes the catalogue pin).
json::Value read_source(std::string_view label, const std::filesystem::path& path, const std::string* pin) {
    // The pin is parsed before the file is opened, so a malformed pin fails without any disk
    // access. Afterwards the optional doubles as the flag for whether to compare a digest.
    const std::string l(label);
    std::optional<std::string> upper;
    if (pin != nullptr) {
        upper = pinned::parse_pin(*pin, pinned::PinCase::either);
        if (!upper) fail("expected " + l + " source digest is invalid");
    }
    files::ReadResult read;
    try {
        read = files::read_guarded(path, {.max_bytes = PLACEABLE_SOURCE_MAX_BYTES});
    } catch (const files::FileError& error) {
        // Links, non-regular files and oversized files share one sentence, the same one used for
        // an empty file below.
        switch (error.kind()) {
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_regular:
            case files::FileErrorKind::too_large:
                fail(l + " source size is invalid");
            case files::FileErrorKind::changed:
                fail(l + " source changed while reading");
            default:
                fail(l + " source could not be read");
        }
    } catch (const std::system_error&) {
        fail(l + " source could not be read");
    }
    if (read.bytes.empty()) fail(l + " source size is invalid");
    // The digest is taken over the raw bytes and compared before parsing, so content that does not
    // match its pin never reaches the parser. Even a whitespace change in the source needs a new
    // pin.
    if (upper && !pinned::digest_equals(crypto::sha256_hex(read.bytes, crypto::HexCase::upper), *upper)) {
        fail(l + " source digest mismatch");
    }
    try {
        return json::parse(read.bytes);
    } catch (const json::ParseError&) {
        fail(l + " source is invalid");
    }
}

// Owns the parsed trees. build keeps pointers into them while it works, so this object must
// outlive that call.
struct SourceDocuments {
    json::Value inventory;
    json::Value locale;
    json::Value application;
};

SourceDocuments read_sources(const std::filesystem::path& inventory_path, const std::string* inventory_pin,
                             const std::filesystem::path& locale_path, const std::string* locale_pin,
                             const std::filesystem::path& application_path, const std::string* application_pin) {
    // Braced initialisers are evaluated left to right, so when several sources are bad, the
    // inventory error is the one reported, then locale, then application.
    SourceDocuments out{read_source("inventory", inventory_path, inventory_pin),
                        read_source("locale", locale_path, locale_pin),
                        read_source("application", application_path, application_pin)};
    if (!out.inventory.is_object()) fail("inventory source root is invalid");
    if (!out.locale.is_array()) fail("locale source root is invalid");
    if (!out.application.is_object()) fail("application source root is invalid");
    return out;
}

// Checks the type only. A negative or oversized id needs no range test because it simply is not
// found in the map.
std::int64_t definition_id(const json::Value& item_id) {
    if (!item_id.is_int64()) fail("placeable definition ID is invalid");
    return item_id.as_int64();
}

// Limits are inclusive and an absent one leaves that side open: with 0 to 50, a value of 50 passes
// and 51 fails. Any wire type other than "integer" is treated as text, and the limits are then
// ignored.
void check_rule_value(const MetadataRule& rule, const json::Value& value, std::optional<std::int64_t> minimum,
                      std::optional<std::int64_t> maximum) {
    if (rule.wire_type == "integer") {
        if (!value.is_int64()) fail("placeable metadata integer is invalid");
        const std::int64_t v = value.as_int64();
        if ((minimum && v < *minimum) || (maximum && v > *maximum)) fail("placeable metadata integer is out of range");
        return;
    }
    if (!value.is_string()) fail("placeable metadata value type is invalid");
    const std::string& text = value.as_string();
    if (text.empty() || text.size() > PLACEABLE_METADATA_TEXT_MAX_BYTES ||
        std::any_of(text.begin(), text.end(), [](char c) {
            // Without the cast, bytes above 127 would be negative where char is signed and would
            // count as control characters, rejecting all non-ASCII UTF-8 text.
            const auto u = static_cast<unsigned char>(c);
            return u < 32 || u == 127;
        })) {
        fail("placeable metadata text is invalid");
    }
}

// Client patches ask for at least one key, while service metadata may be empty.
void check_metadata_object(const json::Value& metadata, std::size_t minimum_keys) {
    if (!metadata.is_object() || metadata.as_object().size() < minimum_keys ||
        metadata.as_object().size() > PLACEABLE_METADATA_MAX_KEYS) {
        fail("placeable metadata is invalid");
    }
    for (const auto& [key, value] : metadata.as_object()) {
        if (!is_identifier(key)) fail("placeable metadata key is invalid");
    }
}

}  // namespace

std::string_view to_text(PlaceableKind kind) noexcept {
    return kind == PlaceableKind::animal_feeder ? "animal_feeder" : "unclassified";
}

// A value outside the enumeration gives an empty text, which validate_observed_client_patch relies
// on to detect it.
std::string_view to_text(MetadataTransition transition) noexcept {
    switch (transition) {
        case MetadataTransition::placement: return "placement";
        case MetadataTransition::dismantle: return "dismantle";
        case MetadataTransition::refill: return "refill";
    }
    return "";
}

// Matching is exact and case-sensitive. A new transition must be added to this list as well as to
// to_text, or its text will not parse.
std::optional<MetadataTransition> parse_metadata_transition(std::string_view text) noexcept {
    for (const MetadataTransition t : {MetadataTransition::placement, MetadataTransition::dismantle,
                                       MetadataTransition::refill}) {
        if (to_text(t) == text) return t;
    }
    return std::nullopt;
}

// A null result means the field is unknown. The pointer refers into metadata_rules, so it must not
// outlive the definition or a change to that vector.
const MetadataRule* PlaceableDefinition::rule(std::string_view name) const {
    for (const MetadataRule& r : metadata_rules) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

PlaceableCatalogue::PlaceableCatalogue(std::map<std::int64_t, PlaceableDefinition> definitions,
                                       std::string catalogue_sha256)
    : definitions_(std::move(definitions)), catalogue_sha256_(std::move(catalogue_sha256)) {
    // Tests the member, because the parameter has already been moved from at this point.
    if (definitions_.empty()) fail("placeable catalogue is empty");
}

PlaceableCatalogue PlaceableCatalogue::from_payloads(const json::Value& inventory_payload,
                                                     const json::Value& locale_payload,
                                                     const json::Value& application_payload,
                                                     std::string_view expected_catalogue_sha256) {
    // The pin is parsed first so that a malformed one fails before the payloads are processed. The
    // digest comparison then comes before construction, so no catalogue exists for unexpected
    // content.
    const std::optional<std::string> pin = pinned::parse_pin(expected_catalogue_sha256, pinned::PinCase::either);
    if (!pin) fail("expected catalogue digest is invalid");
    Built built = build(inventory_payload, locale_payload, application_payload);
    if (!pinned::digest_equals(built.digest, *pin)) fail("placeable catalogue digest mismatch");
    return PlaceableCatalogue(std::move(built.definitions), std::move(built.digest));
}

// Throws for an unknown id instead of returning null. The reference points into the catalogue and
// is valid only while the catalogue lives.
const PlaceableDefinition& PlaceableCatalogue::definition(const json::Value& item_id) const {
    const auto found = definitions_.find(definition_id(item_id));
    if (found == definitions_.end()) fail("placeable definition is not catalogued");
    return found->second;
}

// A catalogued placeable without a bait contract answers false, but a non-integer id or an
// uncatalogued placeable throws.
bool PlaceableCatalogue::is_compatible_bait(const json::Value& placeable_item_id, const json::Value& bait_item_id) const {
    if (!bait_item_id.is_int64()) fail("bait definition ID is invalid");
    const PlaceableDefinition& placeable = definition(placeable_item_id);
    return placeable.bait && placeable.bait->compatible_item_ids.contains(bait_item_id.as_int64());
}

// For callers that cannot continue without a contract: where is_compatible_bait would answer false
// for a missing one, this throws. The reference belongs to the catalogue.
const BaitContract& PlaceableCatalogue::require_bait_contract(const json::Value& placeable_item_id) const {
    const PlaceableDefinition& placeable = definition(placeable_item_id);
    if (!placeable.bait) fail("placeable bait contract is unavailable");
    return *placeable.bait;
}

// Checks run from the general shape to exact values, and a copy of the unchanged metadata is
// returned. Success means the patch is well formed for the transition, not that it may be stored;
// that is decided by authorize_durable_client_patch.
json::Value PlaceableCatalogue::validate_observed_client_patch(const json::Value& item_id, const json::Value& metadata,
                                                               MetadataTransition transition,
                                                               const json::Value& active_reserve_id) const {
    const PlaceableDefinition& placeable = definition(item_id);
    // Needed before the key sets are chosen, since an out-of-range value would otherwise land in
    // the final branch and be handled as a refill.
    if (to_text(transition).empty()) fail("metadata transition is invalid");
    check_metadata_object(metadata, 1);
    if (placeable.kind != PlaceableKind::animal_feeder) fail("definition-level metadata profile is unavailable");
    std::set<std::string_view> keys;
    for (const auto& [key, value] : metadata.as_object()) keys.insert(key);
    // The keys must match exactly. A placement carrying only "reserve" fails, and so does one with
    // an additional key.
    const std::set<std::string_view> expected =
        transition == MetadataTransition::placement   ? std::set<std::string_view>{"bait_attractiveness", "reserve"}
        : transition == MetadataTransition::dismantle ? std::set<std::string_view>{"reserve"}
                                                      : std::set<std::string_view>{"bait_amount"};
    if (keys != expected) fail("client metadata transition shape is invalid");
    for (const auto& [key, value] : metadata.as_object()) {
        const MetadataRule* rule = placeable.rule(key);
        // A second gate besides the key sets: a field added to the expected keys but not to the
        // rule table, or the reverse, stays refused until both agree.
        if (rule == nullptr || !rule->client_transitions.contains(transition)) {
            fail("client metadata field is not authorized");
        }
        check_rule_value(*rule, value, rule->client_minimum, rule->client_maximum);
    }
    if (transition == MetadataTransition::placement) {
        // The active reserve is read only for placement and must be at least 1, so the dismantle
        // value -1 can never match it. With active reserve 7, a patch holding 7 passes and 8
        // fails. The as_int64 call relies on the rule check above having confirmed an integer.
        const std::int64_t reserve = integer_in(&active_reserve_id, 1, MAX_ID, "active reserve");
        if (metadata.at("reserve").as_int64() != reserve) fail("placement metadata does not match the active reserve");
    } else if (transition == MetadataTransition::dismantle) {
        if (metadata.at("reserve").as_int64() != -1) fail("dismantle reserve sentinel is invalid");
    }
    return metadata;
}

// Runs the full observed check first, then demands that every field is also durable for this
// transition. Under the present rules placement and dismantle can pass, while refill is always
// refused because bait_amount lists no durable transition.
json::Value PlaceableCatalogue::authorize_durable_client_patch(const json::Value& item_id, const json::Value& metadata,
                                                               MetadataTransition transition,
                                                               const json::Value& active_reserve_id) const {
    json::Value patch = validate_observed_client_patch(item_id, metadata, transition, active_reserve_id);
    const PlaceableDefinition& placeable = definition(item_id);
    for (const auto& [key, value] : patch.as_object()) {
        // The rule pointer is used without a null test because the validation above already found
        // a rule for each key. Calling it later or dropping it would break that.
        if (!placeable.rule(key)->durable_client_transitions.contains(transition)) {
            fail("metadata transition lacks replay-safe durable persistence");
        }
    }
    return patch;
}

// Service metadata has no transition and no required keys, so any subset of known fields is
// accepted, including none. Server limits apply here: penalty_remaining may be 0 or more but not
// -1.
json::Value PlaceableCatalogue::validate_service_projection(const json::Value& item_id,
                                                            const json::Value& metadata) const {
    const PlaceableDefinition& placeable = definition(item_id);
    check_metadata_object(metadata, 0);
    // Empty metadata passes even for a definition without rules; only actual fields need a profile
    // to be judged against.
    if (!metadata.as_object().empty() && placeable.metadata_rules.empty()) {
        fail("definition-level metadata profile is unavailable");
    }
    for (const auto& [key, value] : metadata.as_object()) {
        const MetadataRule* rule = placeable.rule(key);
        if (rule == nullptr) fail("service metadata field is unknown");
        check_rule_value(*rule, value, rule->server_minimum, rule->server_maximum);
    }
    return metadata;
}

// Four pins apply: one for each source file and one for the combined catalogue. The last also
// catches a change in how build selects or serialises rows while the files stay the same.
PlaceableCatalogue load_placeable_catalogue(const PlaceableCatalogueSources& sources) {
    const SourceDocuments documents =
        read_sources(sources.inventory_path, &sources.inventory_sha256, sources.locale_path, &sources.locale_sha256,
                     sources.application_path, &sources.application_sha256);
    return PlaceableCatalogue::from_payloads(documents.inventory, documents.locale, documents.application,
                                             sources.expected_catalogue_sha256);
}

// All of build's checks run, so inconsistent payloads throw here and never yield a digest to pin.
std::string calculate_placeable_catalogue_sha256(const json::Value& inventory_payload,
                                                 const json::Value& locale_payload,
                                                 const json::Value& application_payload) {
    return build(inventory_payload, locale_payload, application_payload).digest;
}

// Null pins skip only the source digest comparison; size limits, parsing and root checks still
// apply. The result is in the form the loader compares with expected_catalogue_sha256.
std::string calculate_placeable_catalogue_sha256_from_files(const std::filesystem::path& inventory_path,
                                                            const std::filesystem::path& locale_path,
                                                            const std::filesystem::path& application_path) {
    const SourceDocuments documents =
        read_sources(inventory_path, nullptr, locale_path, nullptr, application_path, nullptr);
    return calculate_placeable_catalogue_sha256(documents.inventory, documents.locale, documents.application);
}

}  // namespace brackmoor::server::store
