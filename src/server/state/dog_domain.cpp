/*
 * Validates dog reports and keeps the latest metadata per dog GUID. A heartbeat event is checked
 * by validate_dog_heartbeat_event, whose report carries metadata already in stored form, and
 * dogs_domain_with_report merges such metadata into the domain if its stamina timestamp is newer.
 * Live and stored metadata share metadata_of, which rebuilds the object field by field. Domains
 * are rebuilt through a map ordered by GUID, so equal contents are written out from the same
 * sequence. Bad input is refused with a DogDomainError.
 */
#include "server/state/dog_domain.hpp"

#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

constexpr std::int64_t MAX_DOG_NUMBER = 2147483647;

[[noreturn]] void refuse(const char* message) { throw DogDomainError(message); }

// Space characters that may not begin or end a name. Tab and line feed are not listed because
// is_dog_name already refuses everything below 0x20.
bool is_edge_space(char32_t cp) noexcept {
    return cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Counts code points rather than bytes, so an accented letter stored as one code point uses one
// place of the limit. Spaces inside are allowed: "Old Rex" passes, " Rex" does not. In a name of
// one character, first and last are the same code point; an empty name fails on the count.
bool is_dog_name(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& text = v.as_string();
    std::size_t pos = 0;
    std::size_t count = 0;
    char32_t first = 0;
    char32_t last = 0;
    while (pos < text.size()) {
        const auto cp = utf8::decode(text, pos);  // never a surrogate
        if (!cp || *cp < 0x20 || *cp == 0x7F) return false;
        if (count++ == 0) first = *cp;
        last = *cp;
    }
    return count >= 1 && count <= DOG_NAME_MAX_CHARACTERS && !is_edge_space(first) && !is_edge_space(last);
}

// Returns a value built from the checked number instead of the input, so the stored form follows
// number_in and not the way the sender wrote it.
Value dog_number(const Value& v, const char* message) {
    const auto x = detail::number_in(v, 0, MAX_DOG_NUMBER);
    if (!x) refuse(message);
    return Value(*x);
}

// Callers must have checked the key set, as the fields are read with at(). The timestamp message
// is a parameter because live and stored metadata report that failure in different words.
Value metadata_of(const Value& source, const char* timestamp_message) {
    if (!is_dog_name(source.at("dog_name"))) refuse("dog name is invalid");
    Value experience = dog_number(source.at("experience"), "dog experience is invalid");
    Value stamina = dog_number(source.at("stamina"), "dog stamina is invalid");
    const Value& stamp = source.at("stamina_time_stamp");
    if (!detail::is_int_in(stamp, 0, MAX_DOG_NUMBER)) refuse(timestamp_message);
    Object out;
    out.insert_or_assign("dog_name", source.at("dog_name"));
    out.insert_or_assign("experience", std::move(experience));
    out.insert_or_assign("stamina", std::move(stamina));
    out.insert_or_assign("stamina_time_stamp", stamp);
    // Written whatever the source held: a heartbeat has no "v", and this gives its metadata the
    // five keys that stored_metadata demands.
    out.insert_or_assign("v", 1);
    return Value(std::move(out));
}

Value stored_metadata(const Value& value) {
    if (!detail::has_exact_keys(value, {"dog_name", "experience", "stamina", "stamina_time_stamp", "v"})) {
        refuse("stored dog metadata has an unsupported shape");
    }
    Value out = metadata_of(value, "stored dog timestamp is invalid");
    // metadata_of does not look at the source's "v" and writes its own, so another version would
    // pass as 1 without this test.
    if (!detail::is_int_in(value.at("v"), 1, 1)) refuse("stored dog metadata version is invalid");
    return out;
}

// Hands the GUID back so that the constructor can check it inside its initialiser list.
std::int64_t checked_guid(std::int64_t guid) {
    if (guid < 1 || guid > DOG_MAX_GUID) refuse("dog report GUID is invalid");
    return guid;
}

// The map yields GUIDs in numeric order, 9 before 10, where text keys would sort "10" first.
Value domain_of(std::map<std::int64_t, Value> items) {
    Object entries;
    entries.reserve(items.size());
    for (auto& [guid, metadata] : items) entries.insert_or_assign(std::to_string(guid), std::move(metadata));
    return Value(Object{{"schemaVersion", DOGS_DOMAIN_SCHEMA_VERSION}, {"items", Value(std::move(entries))}});
}

// Expects a normalised domain: its keys were written by std::to_string, so std::stoll reads each
// one back exactly.
std::map<std::int64_t, Value> items_of(const Value& normal) {
    std::map<std::int64_t, Value> items;
    for (const auto& [key, metadata] : normal.at("items").as_object()) items.emplace(std::stoll(key), metadata);
    return items;
}

}  // namespace

// Metadata must be in stored form, "v" included; the four-key form of a heartbeat is refused here.
DogHeartbeatReport::DogHeartbeatReport(std::int64_t guid, const Value& metadata)
    : guid_(checked_guid(guid)), metadata_(stored_metadata(metadata)) {}

Value empty_dogs_domain() { return domain_of({}); }

std::int64_t parse_dog_guid(const Value& text) {
    const auto value = text.is_string() ? detail::canonical_decimal(text.as_string(), 10) : std::nullopt;
    // Compared while still unsigned, so the cast below is made only for a value within the GUID
    // limit.
    if (!value || *value > static_cast<std::uint64_t>(DOG_MAX_GUID)) refuse("dog report GUID is invalid");
    return static_cast<std::int64_t>(*value);
}

// A quick test to recognise dog metadata, not to validate it: any object with a "dog_name" key
// passes, whatever its other fields.
bool is_dog_metadata_shape(const Value& value) noexcept { return value.is_object() && value.as_object().contains("dog_name"); }

DogHeartbeatReport validate_dog_heartbeat_event(const Value& event) {
    if (!detail::has_exact_keys(event, {"item", "event", "metadata"})) refuse("dog heartbeat event has an unsupported shape");
    if (!detail::is_int_in(event.at("event"), 23, 23)) refuse("dog heartbeat discriminator is invalid");
    const std::int64_t guid = parse_dog_guid(event.at("item"));
    const Value& metadata = event.at("metadata");
    // Exactly four keys, so a sender that supplies its own "v" is refused.
    if (!detail::has_exact_keys(metadata, {"dog_name", "experience", "stamina", "stamina_time_stamp"})) {
        refuse("dog heartbeat metadata has an unsupported shape");
    }
    return DogHeartbeatReport(guid, metadata_of(metadata, "dog heartbeat timestamp is invalid"));
}

Value normalize_dogs_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "items"})) refuse("dogs state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) refuse("dogs state has an unsupported schema version");
    const Value& items = value.at("items");
    // The size limit is applied before any row is parsed, which bounds the work an oversized
    // collection can cause.
    if (!items.is_object() || items.as_object().size() > DOGS_MAX_ITEMS) refuse("dogs state has an unsupported item collection");
    std::map<std::int64_t, Value> rows;
    for (const auto& [key, metadata] : items.as_object()) {
        const std::int64_t guid = parse_dog_guid(Value(key));
        rows.emplace(guid, stored_metadata(metadata));
    }
    return domain_of(std::move(rows));
}

std::map<std::int64_t, Value> dogs_metadata_by_guid(const Value& domain) { return items_of(normalize_dogs_domain(domain)); }

// Both the stored domain and the report are validated before timestamps are compared, so a
// malformed report is refused even if it is out of date.
DogsDomainChange dogs_domain_with_report(const Value& domain, std::int64_t guid, const Value& metadata) {
    Value normal = normalize_dogs_domain(domain);
    checked_guid(guid);
    Value next = stored_metadata(metadata);
    const std::string key = std::to_string(guid);
    if (const Value* stored = normal.at("items").find(key)) {
        // An equal timestamp counts as old, which makes a repeated report harmless: with 100
        // stored, 100 and 99 change nothing and 101 replaces the whole row. The domain returned is
        // still the normalised one.
        if (next.at("stamina_time_stamp").as_int64() <= stored->at("stamina_time_stamp").as_int64()) {
            return {std::move(normal), false};
        }
    }
    auto items = items_of(normal);
    items.insert_or_assign(guid, std::move(next));
    // Normalising again applies DOGS_MAX_ITEMS to the result, so a new GUID in a full collection
    // is refused while an update to a known dog still fits.
    return {normalize_dogs_domain(domain_of(std::move(items))), true};
}

}  // namespace brackmoor::server::state
