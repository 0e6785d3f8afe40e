/*
 * Loads two pinned JSON documents, static evidence of which way lodges face and a policy of
 * reserve variants, and ties the policy to the base connect and application documents. The
 * evidence must be loaded first, because load_community_reserve_test_policy checks variants
 * against it and stores a copy. The resulting store is then matched by validate_binding against
 * the account, base connect body, application body and launcher catalog, and apply overlays the
 * chosen variant's projection on a connect payload. Both loaders share the strict reader and the
 * integer, digest and exclusion helpers, and failures raised here are CommunityReservePolicyError.
 */
#include "server/launch/community_reserve_policy.hpp"

#include <cmath>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"
#include "shared/launch_catalog/checks.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/launch/json_limits.hpp"
#include "server/launch/population_rules.hpp"

namespace brackmoor::server::launch {

namespace crp = community_reserve_policy;

namespace {

using detail::has_exact_members;
using detail::has_members;
using detail::integer_in;

// The largest signed 32-bit integer, used as the upper bound for species, ammunition and reserve
// ids.
constexpr std::int64_t MAX_ID = 2'147'483'647;
// Bounds on the sum of the squares of dir_x and dir_z, equal to 980 squared and 1020 squared. A
// facing is thus a vector of length 1000 give or take 20, tested without a square root: 600 and
// 800 give 1,000,000 and pass, while 600 and 700 give 850,000 and fail.
constexpr std::int64_t MIN_SQUARED = 960'400;
constexpr std::int64_t MAX_SQUARED = 1'040'400;
constexpr std::size_t MAX_APPLICATION_SPECIES = 4'096;
constexpr std::size_t MAX_APPLICATION_RESERVES = 128;
constexpr std::size_t MAX_APPLICATION_LOCATIONS = 100'000;
constexpr std::size_t MAX_RESERVE_SPECIES = 512;
constexpr double MAX_COORDINATE = 1'000'000'000.0;

[[noreturn]] void fail(const std::string& sentence) { throw CommunityReservePolicyError(sentence); }

// ---- Strict documents ------------------------------------------------------

json::Value read_document(std::string_view bytes, const std::string& label) {
    // Size is tested before parsing, so empty or oversized input never reaches the parser. The
    // label names the document in the general sentences, while the JSON faults below share fixed
    // wording across documents.
    if (bytes.empty() || bytes.size() > crp::MAX_DOCUMENT_BYTES) fail(label + " is invalid");
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key)
            fail("community reserve JSON contains a duplicate key");
        if (error.kind() == json::ParseErrorKind::constant || error.kind() == json::ParseErrorKind::non_finite) {
            fail("community reserve JSON contains a non-finite number");
        }
        fail(label + " is invalid");
    }
    // Empty strings are allowed, so the text_empty case below is there to complete the switch. The
    // limits are constant and built once, on the first call.
    static const JsonLimits limits{.max_depth = crp::MAX_DEPTH,
                                   .max_values = crp::MAX_VALUES,
                                   .max_entries = crp::MAX_ENTRIES,
                                   .max_text_bytes = crp::MAX_TEXT_BYTES,
                                   .refuse_empty_text = false,
                                   .max_key_bytes = crp::MAX_KEY_BYTES};
    if (const auto failure = check_json_limits(document, limits)) {
        switch (*failure) {
            case JsonLimitFailure::too_complex:
                fail("community reserve JSON is too complex");
            case JsonLimitFailure::non_finite:
                fail("community reserve JSON contains a non-finite number");
            case JsonLimitFailure::text_invalid:
                fail("community reserve JSON string is invalid");
            case JsonLimitFailure::text_empty:
            case JsonLimitFailure::text_too_large:
                fail("community reserve JSON string is too large");
            case JsonLimitFailure::collection_too_large:
                fail("community reserve JSON collection is too large");
            case JsonLimitFailure::key_invalid:
            case JsonLimitFailure::key_too_large:
                fail("community reserve JSON key is invalid");
        }
        fail("community reserve JSON value is invalid");
    }
    return document;
}

// The caller supplies the sentence for a digest mismatch, so the evidence and the policy are told
// apart there; other read failures share one sentence.
pinned::PinnedBytes read_file(const std::filesystem::path& path, const std::string& pin, const char* not_authorized) {
    try {
        return pinned::read_pinned(path, pin, crp::MAX_DOCUMENT_BYTES);
    } catch (const pinned::PinnedReadError& error) {
        if (error.kind() == pinned::PinnedReadFailure::mismatch) fail(not_authorized);
        fail("community reserve artifact is unavailable");
    }
}

std::string read_digest(const json::Value& value) {
    const std::optional<std::string> digest =
        value.is_string() ? pinned::parse_pin(value.as_string(), pinned::PinCase::either) : std::nullopt;
    if (!digest) fail("community reserve policy digest is invalid");
    return *digest;
}

std::int64_t read_integer(const json::Value& value, std::int64_t low, std::int64_t high) {
    const auto v = integer_in(value, low, high);
    if (!v) fail("community reserve integer is invalid");
    return *v;
}

bool is_exclusion_reason(const json::Value& value) {
    return value.is_string() &&
           (value.as_string() == "non_unit_horizontal_direction" || value.as_string() == "nonzero_vertical_direction");
}

bool is_text(const json::Value& value, std::string_view expected) {
    return value.is_string() && value.as_string() == expected;
}

// The member count is compared first, so once each expected name is found with its label there is
// no room for an extra member.
bool decisions_match(const json::Value& value) {
    if (!value.is_object() || value.as_object().size() != std::size(crp::DECISIONS)) return false;
    for (const auto& [name, label] : crp::DECISIONS) {
        const json::Value* member = value.find(name);
        if (member == nullptr || !is_text(*member, label)) return false;
    }
    return true;
}

bool is_policy_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    // Inner characters are the edge characters plus four separators, so "a.b-1" passes while ".ab"
    // and "ab-" fail. Upper-case letters are refused at every position.
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto inner = [&](char c) { return edge(c) || c == '.' || c == '_' || c == ':' || c == '-'; };
    if (!edge(text.front()) || !edge(text.back())) return false;
    for (char c : text) {
        if (!inner(c)) return false;
    }
    return true;
}

// ^community-test-v1-[A-Za-z0-9_-]{43}$
bool is_community_key(std::string_view text) {
    constexpr std::string_view PREFIX = "community-test-v1-";
    // The prefix has 18 characters, so a key is 61 characters long. The length is tested first,
    // which keeps both substr calls in range.
    if (text.size() != PREFIX.size() + 43 || text.substr(0, PREFIX.size()) != PREFIX) return false;
    for (char c : text.substr(PREFIX.size())) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Each case throws, so none runs into the next, and the final line covers values outside the
// enumerators. Variant populations and the base companions both report through this function.
[[noreturn]] void fail_population(detail::PopulationFailure failure) {
    using F = detail::PopulationFailure;
    switch (failure) {
        case F::shape:
            fail("community reserve population is invalid");
        case F::activity:
            fail("community reserve population activity is invalid");
        case F::name:
            fail("community reserve population name is invalid");
        case F::key:
            fail("community reserve population key is invalid");
        case F::flag:
            fail("community reserve population flag is invalid");
        case F::integer:
            fail("community reserve integer is invalid");
        case F::groups:
            fail("community reserve population groups are invalid");
        case F::group:
            fail("community reserve population group is invalid");
        case F::random_group:
            fail("community reserve random population group is invalid");
    }
    fail("community reserve population is invalid");
}

// Returns the reasons by location id. An empty list is valid and gives an empty map. The two
// sentences come from the caller, so a bad list and a bad entry can be reported differently.
std::map<std::int64_t, std::string> read_exclusions(const json::Value& value, const char* list_sentence,
                                                    const char* entry_sentence) {
    if (!value.is_array() || value.as_array().size() > crp::MAX_EXCLUSIONS) fail(list_sentence);
    std::map<std::int64_t, std::string> out;
    for (const json::Value& entry : value.as_array()) {
        if (!has_exact_members(entry, {"location_id", "reason"})) fail(entry_sentence);
        const auto id = integer_in(entry.at("location_id"), 0, crp::MAX_LOCATION_ID);
        // The emplace stands last, so an entry is recorded only once its id and reason have
        // passed, and a location listed twice fails because the second insert is refused.
        if (!id || !is_exclusion_reason(entry.at("reason")) ||
            !out.emplace(*id, entry.at("reason").as_string()).second) {
            fail(entry_sentence);
        }
    }
    return out;
}

// The variant projection with its community rules; returns the normalised copy.
json::Value read_variant_projection(const json::Value& value, std::int64_t world_reserve_id) {
    json::Value projection;
    try {
        // The checks below run on the normalised copy, which is also what the caller stores.
        // Rejections by the normaliser are rethrown as this file's own error type.
        projection = normalize_connect_projection(value);
    } catch (const ExpeditionVariantError&) {
        fail("community reserve projection is invalid");
    }
    const json::Value& expedition = projection.at("expedition");
    // Both components are range-checked before they are squared, which keeps the products bounded.
    const std::int64_t dir_x =
        read_integer(expedition.at("dir_x"), -crp::MAX_FACING_COMPONENT, crp::MAX_FACING_COMPONENT);
    const std::int64_t dir_z =
        read_integer(expedition.at("dir_z"), -crp::MAX_FACING_COMPONENT, crp::MAX_FACING_COMPONENT);
    const std::int64_t squared = dir_x * dir_x + dir_z * dir_z;
    if (squared < MIN_SQUARED || squared > MAX_SQUARED) {
        fail("community reserve lodge facing does not match its declared policy");
    }
    std::set<std::int64_t> indexes;
    std::set<std::string> keys;
    // own is a count and companion only a flag, because the number of own populations is compared
    // with the species_ammo rows at the end.
    std::size_t own = 0;
    bool companion = false;
    for (const json::Value& population : projection.at("populations").as_array()) {
        if (const auto failure = detail::check_population(population)) fail_population(*failure);
        if (!indexes.insert(population.at("index").as_int64()).second ||
            !keys.insert(population.at("key").as_string()).second) {
            fail("community reserve population identity is duplicated");
        }
        const std::int64_t reserve = population.at("reserve").as_int64();
        // Only populations of this reserve need the community key form. Companions keep their own
        // keys, because validate_binding requires them to equal the base connect's companions.
        if (reserve == world_reserve_id) {
            if (!is_community_key(population.at("key").as_string()))
                fail("community reserve population key is invalid");
            ++own;
        } else if (reserve == -1) {
            companion = true;
        } else {
            fail("community reserve population binding is invalid");
        }
    }
    if (own == 0 || !companion) fail("community reserve population set is incomplete");
    if (detail::check_species_ammo(projection.at("species_ammo")))
        fail("community reserve species ammunition is invalid");
    // There must be one ammunition row for each own population, companions left out: three own and
    // two companion populations need three rows.
    if (projection.at("species_ammo").as_array().size() != own)
        fail("community reserve species and population counts differ");
    return projection;
}

// ---- Binding helpers -------------------------------------------------------

struct ApplicationLodge {
    std::int64_t reserve = 0;
    json::Value pos;
};

// What validate_binding needs from the application document, copied out of it. Every lodge's
// reserve is in reserve_ids, and expected_species_ammo has an entry for the same ids.
struct ApplicationFacts {
    std::map<std::int64_t, json::Value> expected_species_ammo;  // per reserve id
    std::map<std::int64_t, ApplicationLodge> lodges;            // per location id
    std::set<std::int64_t> reserve_ids;
};

bool is_coordinate(const json::Value& value) {
    // The integer is converted to double before abs, since negating the smallest 64-bit integer
    // would overflow. Doubles must also be finite, and a value of any other kind is no coordinate.
    if (value.is_int64()) return std::abs(static_cast<double>(value.as_int64())) <= MAX_COORDINATE;
    if (value.is_double()) return std::isfinite(value.as_double()) && std::abs(value.as_double()) <= MAX_COORDINATE;
    return false;
}

// Works in three passes that must keep their order: reserves look up their species in ethical, and
// lodges look up their reserve in reserve_ids. Extra members of the document and its rows are
// ignored, as only the named ones are looked up.
ApplicationFacts read_application(const json::Value& document) {
    auto list_ok = [](const json::Value* v, std::size_t max) {
        return v != nullptr && v->is_array() && !v->as_array().empty() && v->as_array().size() <= max;
    };
    if (!document.is_object() || !list_ok(document.find("species"), MAX_APPLICATION_SPECIES) ||
        !list_ok(document.find("reserves"), MAX_APPLICATION_RESERVES) ||
        !list_ok(document.find("locations"), MAX_APPLICATION_LOCATIONS)) {
        fail("application contract is invalid");
    }
    std::map<std::int64_t, json::Value> ethical;
    for (const json::Value& row : document.at("species").as_array()) {
        if (!row.is_object()) fail("application species are invalid");
        const json::Value* id = row.find("id");
        const json::Value* ammo = row.find("ethicalAmmo");
        const auto species_id = id ? integer_in(*id, 0, MAX_ID) : std::nullopt;
        // An empty ammunition list is allowed; a missing one is not.
        if (!species_id || ammo == nullptr || !ammo->is_array() || ammo->as_array().size() > MAX_APPLICATION_SPECIES) {
            fail("application species are invalid");
        }
        for (const json::Value& item : ammo->as_array()) {
            if (!integer_in(item, 0, MAX_ID)) fail("application species are invalid");
        }
        if (!ethical.emplace(*species_id, *ammo).second) fail("application species are invalid");
    }
    ApplicationFacts facts;
    for (const json::Value& row : document.at("reserves").as_array()) {
        if (!row.is_object()) fail("application reserves are invalid");
        const json::Value* id = row.find("id");
        const json::Value* species = row.find("species");
        const auto reserve_id = id ? integer_in(*id, 1, MAX_ID) : std::nullopt;
        if (!reserve_id || species == nullptr || !species->is_array() || species->as_array().empty() ||
            species->as_array().size() > MAX_RESERVE_SPECIES || facts.reserve_ids.contains(*reserve_id)) {
            fail("application reserves are invalid");
        }
        // Builds the species_ammo array that a projection for this reserve must equal. With
        // species [5, 2], where 5 has ammunition [11] and 2 has an empty list, it is {ammo: [11],
        // species_id: "5"} followed by {ammo: [], species_id: "2"}. The order is that of the
        // reserve's list, and the ids become decimal strings.
        json::Array expected;
        std::set<std::int64_t> seen;
        for (const json::Value& item : species->as_array()) {
            const auto species_id = integer_in(item, 0, MAX_ID);
            if (!species_id || !ethical.contains(*species_id) || !seen.insert(*species_id).second) {
                fail("application reserves are invalid");
            }
            json::Object row_ammo;
            row_ammo.insert_or_assign("ammo", ethical.at(*species_id));
            row_ammo.insert_or_assign("species_id", std::to_string(*species_id));
            expected.emplace_back(std::move(row_ammo));
        }
        facts.reserve_ids.insert(*reserve_id);
        facts.expected_species_ammo.emplace(*reserve_id, json::Value(std::move(expected)));
    }
    for (const json::Value& row : document.at("locations").as_array()) {
        // Rows that are not objects or not of type LODGE are skipped, but once a row is a LODGE a
        // fault in it fails the whole document.
        if (!row.is_object()) continue;
        const json::Value* type = row.find("type");
        if (type == nullptr || !is_text(*type, "LODGE")) continue;
        const json::Value* id = row.find("id");
        const json::Value* reserve = row.find("reserve");
        const json::Value* pos = row.find("pos");
        const auto location_id = id ? integer_in(*id, 0, crp::MAX_LOCATION_ID) : std::nullopt;
        const auto reserve_id = reserve ? integer_in(*reserve, 1, MAX_ID) : std::nullopt;
        if (!location_id || !reserve_id || !facts.reserve_ids.contains(*reserve_id) || pos == nullptr ||
            !has_exact_members(*pos, {"x", "y", "z"}) || facts.lodges.contains(*location_id)) {
            fail("application lodges are invalid");
        }
        for (const char* axis : {"x", "y", "z"}) {
            if (!is_coordinate(pos->at(axis))) fail("community reserve coordinate is invalid");
        }
        facts.lodges.emplace(*location_id, ApplicationLodge{*reserve_id, *pos});
    }
    if (facts.lodges.empty()) fail("application lodges are invalid");
    return facts;
}

bool position_equals(const json::Value& expedition, const json::Value& pos) {
    // A missing axis in the expedition counts as a mismatch. pos must have all three axes, which
    // read_application has checked for the lodges it returns.
    for (const char* axis : {"x", "y", "z"}) {
        const json::Value* v = expedition.find(axis);
        if (v == nullptr || !json_equal_by_value(*v, pos.at(axis))) return false;
    }
    return true;
}

}  // namespace

// ---- LodgeDirectionEvidence -----------------------------------------------

LodgeDirectionEvidence::LodgeDirectionEvidence(std::string content_sha256, std::string application_sha256,
                                               std::string lodge_locations_sha256, std::int64_t static_lodge_count,
                                               std::map<std::int64_t, LodgeFacing> directions,
                                               std::map<std::int64_t, std::string> exclusions)
    : content_sha256_(std::move(content_sha256)),
      application_sha256_(std::move(application_sha256)),
      lodge_locations_sha256_(std::move(lodge_locations_sha256)),
      static_lodge_count_(static_lodge_count),
      directions_(std::move(directions)),
      exclusions_(std::move(exclusions)) {}

// Holds the lodges with a known direction; excluded lodges are not among them.
std::set<std::int64_t> LodgeDirectionEvidence::location_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, facing] : directions_) out.insert(id);
    return out;
}

std::optional<LodgeFacing> LodgeDirectionEvidence::direction(std::int64_t location_id) const {
    const auto it = directions_.find(location_id);
    if (it == directions_.end()) return std::nullopt;
    return it->second;
}

LodgeDirectionEvidence load_lodge_direction_evidence(const std::filesystem::path& path,
                                                     std::string_view expected_content_sha256) {
    // The pin is checked before the file is read. It is parsed with PinCase::upper, while digests
    // inside the document may come in either case.
    const auto pin = pinned::parse_pin(expected_content_sha256, pinned::PinCase::upper);
    if (!pin) fail("lodge direction evidence activation pin is invalid");
    pinned::PinnedBytes read = read_file(path, *pin, "lodge direction evidence activation is not authorized");
    const json::Value document = read_document(read.bytes, "lodge direction evidence artifact");
    if (!has_exact_members(document, {"schema", "algorithm", "application_sha256", "lodge_locations_sha256",
                                      "static_lodge_count", "directions", "excluded_lodge_directions"}) ||
        !is_text(document.at("schema"), crp::LODGE_DIRECTION_EVIDENCE_SCHEMA) ||
        !is_text(document.at("algorithm"), crp::LODGE_FACING_ALGORITHM)) {
        fail("lodge direction evidence has an unsupported shape");
    }
    std::string application = read_digest(document.at("application_sha256"));
    std::string lodges = read_digest(document.at("lodge_locations_sha256"));
    const std::int64_t count = read_integer(document.at("static_lodge_count"), 1, crp::MAX_STATIC_LODGE_COUNT);
    const json::Value& directions = document.at("directions");
    const json::Value& excluded = document.at("excluded_lodge_directions");
    if (!directions.is_array() || directions.as_array().empty() ||
        directions.as_array().size() > static_cast<std::size_t>(crp::MAX_STATIC_LODGE_COUNT)) {
        fail("lodge direction evidence is invalid");
    }
    std::map<std::int64_t, LodgeFacing> facings;
    for (const json::Value& entry : directions.as_array()) {
        if (!has_exact_members(entry, {"location_id", "dir_x", "dir_z"})) fail("lodge direction evidence is invalid");
        const auto id = integer_in(entry.at("location_id"), 0, crp::MAX_LOCATION_ID);
        const auto dir_x = integer_in(entry.at("dir_x"), -crp::MAX_FACING_COMPONENT, crp::MAX_FACING_COMPONENT);
        const auto dir_z = integer_in(entry.at("dir_z"), -crp::MAX_FACING_COMPONENT, crp::MAX_FACING_COMPONENT);
        if (!id || !dir_x || !dir_z) fail("lodge direction evidence is invalid");
        // The same length rule as for variant projections. The emplace after it refuses a second
        // direction for one lodge.
        const std::int64_t squared = *dir_x * *dir_x + *dir_z * *dir_z;
        if (squared < MIN_SQUARED || squared > MAX_SQUARED ||
            !facings.emplace(*id, LodgeFacing{*dir_x, *dir_z}).second) {
            fail("lodge direction evidence is invalid");
        }
    }
    std::map<std::int64_t, std::string> exclusions =
        read_exclusions(excluded, "lodge direction evidence is invalid", "lodge direction evidence is invalid");
    // A lodge is either given a direction or excluded, never both. Without this the sum below
    // could count one lodge twice.
    for (const auto& [id, reason] : exclusions) {
        if (facings.contains(id)) fail("lodge direction evidence is invalid");
    }
    // Three directions and one exclusion need a declared count of 4. The base lodge is one of the
    // directions, so nothing is added for it, unlike in the policy's own accounting.
    if (static_cast<std::int64_t>(facings.size() + exclusions.size()) != count) {
        fail("lodge direction evidence accounting is invalid");
    }
    return LodgeDirectionEvidence(std::move(read.sha256), std::move(application), std::move(lodges), count,
                                  std::move(facings), std::move(exclusions));
}

// ---- CommunityReservePolicyStore ------------------------------------------

CommunityReservePolicyStore::CommunityReservePolicyStore(std::string policy_id, std::string content_sha256,
                                                         Digests digests, std::int64_t static_lodge_count,
                                                         std::map<std::int64_t, std::string> exclusions,
                                                         std::map<std::string, Variant> variants,
                                                         LodgeDirectionEvidence evidence)
    : policy_id_(std::move(policy_id)),
      content_sha256_(std::move(content_sha256)),
      digests_(std::move(digests)),
      static_lodge_count_(static_lodge_count),
      exclusions_(std::move(exclusions)),
      variants_(std::make_move_iterator(variants.begin()), std::make_move_iterator(variants.end())),
      evidence_(std::move(evidence)) {}

std::set<std::string> CommunityReservePolicyStore::variant_ids() const {
    std::set<std::string> out;
    for (const auto& [id, variant] : variants_) out.insert(id);
    return out;
}

// The id "base" gives false, because the loader refuses it as a variant id, although apply accepts
// it.
bool CommunityReservePolicyStore::contains(std::string_view variant_id) const {
    return variants_.find(variant_id) != variants_.end();
}

// Throws on an unknown id, which world_reserve_id and apply pass on. The reference points into the
// store and is valid only while the store lives.
const CommunityReservePolicyStore::Variant& CommunityReservePolicyStore::variant(std::string_view variant_id) const {
    const auto it = variants_.find(variant_id);
    if (it == variants_.end()) fail("community reserve test variant is unavailable");
    return it->second;
}

std::int64_t CommunityReservePolicyStore::world_reserve_id(std::string_view variant_id) const {
    return variant(variant_id).world_reserve_id;
}

const std::string* CommunityReservePolicyStore::projection_bytes(std::string_view variant_id) const {
    const auto it = variants_.find(variant_id);
    return it == variants_.end() ? nullptr : &it->second.projection_bytes;
}

std::string CommunityReservePolicyStore::to_string() const {
    return "CommunityReservePolicyStore(policy_id=" + policy_id_ + ", variants=" + std::to_string(variants_.size()) +
           ", label=community-test-only)";
}

void CommunityReservePolicyStore::apply(std::string_view variant_id, json::Value& connect_payload) const {
    // The id "base" means the payload as it stands, so it returns before the look-up, which would
    // throw for that id. The expedition is checked before the overlay, so a payload refused here
    // has not been changed.
    if (variant_id == "base") return;
    const Variant& chosen = variant(variant_id);
    const json::Value* expedition = connect_payload.is_object() ? connect_payload.find("expedition") : nullptr;
    if (expedition == nullptr || !has_members(*expedition, {"x", "y", "z", "dir_x", "dir_z", "lodge"})) {
        fail("base connect expedition is incompatible");
    }
    overlay_connect_projection(chosen.projection, connect_payload);
}

// Checks that the store, the account, two documents and the catalog belong together, throwing at
// the first mismatch. The digests are compared before the bodies are parsed, so the later steps
// work on the exact bytes the policy names. Coverage is then tested for the whole policy, and the
// last loop tests each required variant. Nothing in the store changes.
void CommunityReservePolicyStore::validate_binding(
    std::string_view subject_fingerprint, std::string_view base_connect_body, std::string_view application_body,
    const std::set<std::string>& required_variants,
    const std::map<std::string, std::int64_t>& catalog_world_reserves) const {
    if (!pinned::digest_equals(digests_.subject_fingerprint, subject_fingerprint)) {
        fail("community reserve policy does not match the account source");
    }
    if (!pinned::digest_equals(crypto::sha256_hex(base_connect_body, crypto::HexCase::upper),
                               digests_.base_connect_sha256)) {
        fail("community reserve policy does not match the base connect contract");
    }
    if (!pinned::digest_equals(crypto::sha256_hex(application_body, crypto::HexCase::upper),
                               digests_.application_sha256)) {
        fail("community reserve policy does not match the application contract");
    }
    for (const std::string& id : required_variants) {
        if (!contains(id)) fail("launcher catalog references an unavailable community reserve variant");
    }
    // The required ids and the catalog's keys must be the same set. This is what lets the last
    // loop call catalog_world_reserves.at(id) without a miss.
    std::set<std::string> named;
    for (const auto& [id, world] : catalog_world_reserves) named.insert(id);
    if (named != required_variants) fail("community reserve catalog binding is incomplete");

    const json::Value base = read_document(base_connect_body, "base connect contract");
    const json::Value application = read_document(application_body, "application contract");
    const ApplicationFacts facts = read_application(application);

    // Base companions, in order.
    const json::Value* populations = base.is_object() ? base.find("populations") : nullptr;
    if (populations == nullptr || !populations->is_array()) fail("base connect contract is invalid");
    // The pointers refer into base, which must stay alive and unmodified until the last loop has
    // compared them; that is why the trial overlay there works on a copy.
    std::vector<const json::Value*> companions;
    for (const json::Value& entry : populations->as_array()) {
        if (!entry.is_object()) fail("base connect populations are invalid");
        const json::Value* reserve = entry.find("reserve");
        if (reserve == nullptr || !reserve->is_int64()) fail("base connect populations are invalid");
        // Populations bound to a reserve are skipped without a full check, as a variant supplies
        // its own. Only the companions, marked -1, are compared later.
        if (reserve->as_int64() != -1) continue;
        if (const auto failure = detail::check_population(entry)) fail_population(*failure);
        companions.push_back(&entry);
    }
    if (companions.empty()) fail("base companion populations are unavailable");

    // The base lodge.
    const json::Value* expedition = base.find("expedition");
    if (expedition == nullptr || !expedition->is_object()) fail("base connect expedition is invalid");
    const json::Value* lodge = expedition->find("lodge");
    const auto base_location = lodge ? integer_in(*lodge, 0, crp::MAX_LOCATION_ID) : std::nullopt;
    // The base expedition must name a known lodge and stand exactly at its position. The order of
    // the tests matters: the optional is read only once it is known to hold an id, and the map
    // only once it has that id.
    if (!base_location || !facts.lodges.contains(*base_location) ||
        !position_equals(*expedition, facts.lodges.at(*base_location).pos)) {
        fail("base connect does not match one application lodge");
    }
    const std::int64_t base_reserve = facts.lodges.at(*base_location).reserve;
    const auto base_facing = evidence_.direction(*base_location);
    const json::Value* dir_x = expedition->find("dir_x");
    const json::Value* dir_z = expedition->find("dir_z");
    // An excluded base lodge has no direction in the evidence and therefore fails here, as does a
    // direction that is off by one unit.
    if (!base_facing || dir_x == nullptr || dir_z == nullptr || !dir_x->is_int64() || !dir_z->is_int64() ||
        dir_x->as_int64() != base_facing->dir_x || dir_z->as_int64() != base_facing->dir_z) {
        fail("base connect lodge facing does not match installed static evidence");
    }

    // Lodge coverage.
    std::set<std::int64_t> variant_locations;
    std::set<std::int64_t> variant_reserves;
    for (const auto& [id, v] : variants_) {
        variant_locations.insert(v.location_id);
        variant_reserves.insert(v.world_reserve_id);
    }
    // Variants, exclusions and the base lodge must split the application's lodges without overlap.
    // With lodges 1 to 4, base 1, variants at 2 and 3 and an exclusion for 4, covered is {1, 2, 3,
    // 4}, the static count is 4 and the evidence must hold directions for {1, 2, 3}.
    std::set<std::int64_t> covered = variant_locations;
    bool coverage = static_cast<std::int64_t>(facts.lodges.size()) == static_lodge_count_ &&
                    !variant_locations.contains(*base_location) && !exclusions_.contains(*base_location);
    // Overlap has to be noted here, because a set would absorb the repeated id and the comparison
    // below would not show it.
    for (const auto& [id, reason] : exclusions_) {
        if (variant_locations.contains(id)) coverage = false;
        covered.insert(id);
    }
    covered.insert(*base_location);
    std::set<std::int64_t> application_lodges;
    for (const auto& [id, l] : facts.lodges) application_lodges.insert(id);
    std::set<std::int64_t> evidence_expected = variant_locations;
    evidence_expected.insert(*base_location);
    if (!coverage || covered != application_lodges || evidence_.location_ids() != evidence_expected) {
        fail("community reserve static lodge coverage is inconsistent");
    }
    // Each reserve of the application needs a lodge that can be launched: the base lodge or a
    // variant. If reserve 6 has only excluded lodges, it is absent from this set and the binding
    // fails.
    std::set<std::int64_t> reserves_covered = variant_reserves;
    reserves_covered.insert(base_reserve);
    if (reserves_covered != facts.reserve_ids) fail("community reserve direction exclusions leave a reserve uncovered");

    for (const std::string& id : required_variants) {
        const Variant& v = variant(id);
        if (catalog_world_reserves.at(id) != v.world_reserve_id)
            fail("community reserve catalog binding is inconsistent");
        const auto lodge_it = facts.lodges.find(v.location_id);
        if (lodge_it == facts.lodges.end() || lodge_it->second.reserve != v.world_reserve_id) {
            fail("community reserve location is absent from the application contract");
        }
        const json::Value& spatial = v.projection.at("expedition");
        // The projection carries its own lodge id and position, so they are compared with the
        // variant's location_id and the application's lodge; of the expedition's values, the
        // loader had matched only the facing against the evidence.
        if (!json_equal_by_value(spatial.at("lodge"), json::Value(v.location_id)) ||
            !position_equals(spatial, lodge_it->second.pos)) {
            fail("community reserve lodge projection is inconsistent");
        }
        // The expected rows were built by read_application from the reserve's species list, so a
        // projection with the right number of rows but other ammunition is caught here.
        const auto expected = facts.expected_species_ammo.find(v.world_reserve_id);
        if (expected == facts.expected_species_ammo.end() ||
            !json_equal_by_value(v.projection.at("species_ammo"), expected->second)) {
            fail("community reserve species ammunition is inconsistent");
        }
        std::vector<const json::Value*> own_companions;
        for (const json::Value& population : v.projection.at("populations").as_array()) {
            if (population.at("reserve").as_int64() == -1) own_companions.push_back(&population);
        }
        // Companions are compared pairwise in order, so the same companions in another order are
        // refused. Unequal counts set same to false before the loop, which keeps both indexes in
        // range.
        bool same = own_companions.size() == companions.size();
        for (std::size_t i = 0; same && i < companions.size(); ++i) {
            same = json_equal_by_value(*own_companions[i], *companions[i]);
        }
        if (!same) fail("community reserve companion populations are inconsistent");
        // A trial overlay on a fresh copy of the base. The result is dropped; what counts is that
        // an overlay that throws does so during binding, before a real payload is involved.
        json::Value copy = base;
        apply(id, copy);
    }
}

// Reads and checks the policy, then checks it against the evidence passed in. What depends on the
// base connect body, application body or catalog is left to validate_binding. The store gets its
// own copy of the evidence, so the caller's object need not outlive it.
CommunityReservePolicyStore load_community_reserve_test_policy(const std::filesystem::path& path,
                                                               std::string_view expected_content_sha256,
                                                               const LodgeDirectionEvidence& evidence) {
    const auto pin = pinned::parse_pin(expected_content_sha256, pinned::PinCase::upper);
    if (!pin) fail("community reserve policy activation pin is invalid");
    pinned::PinnedBytes read = read_file(path, *pin, "community reserve policy activation is not authorized");
    const json::Value document = read_document(read.bytes, "community reserve policy artifact");
    if (!has_exact_members(document, {"schema", "classification", "algorithm", "decisions", "policy_id",
                                      "subject_fingerprint", "base_connect_sha256", "application_sha256",
                                      "lodge_locations_sha256", "population_settings_sha256", "animal_types_sha256",
                                      "static_lodge_count", "excluded_lodge_directions", "variants"})) {
        fail("community reserve policy has an unsupported shape");
    }
    if (!is_text(document.at("schema"), crp::SCHEMA) || !is_text(document.at("classification"), crp::CLASSIFICATION) ||
        !is_text(document.at("algorithm"), crp::ALGORITHM) || !decisions_match(document.at("decisions"))) {
        fail("community reserve policy classification is invalid");
    }
    const json::Value& policy_id = document.at("policy_id");
    if (!policy_id.is_string() || !is_policy_id(policy_id.as_string())) fail("community reserve policy ID is invalid");
    CommunityReservePolicyStore::Digests digests;
    digests.subject_fingerprint = read_digest(document.at("subject_fingerprint"));
    digests.base_connect_sha256 = read_digest(document.at("base_connect_sha256"));
    digests.application_sha256 = read_digest(document.at("application_sha256"));
    digests.lodge_locations_sha256 = read_digest(document.at("lodge_locations_sha256"));
    digests.population_settings_sha256 = read_digest(document.at("population_settings_sha256"));
    digests.animal_types_sha256 = read_digest(document.at("animal_types_sha256"));
    const std::int64_t count = read_integer(document.at("static_lodge_count"), 1, crp::MAX_STATIC_LODGE_COUNT);
    std::map<std::int64_t, std::string> exclusions = read_exclusions(
        document.at("excluded_lodge_directions"), "community reserve lodge direction exclusions are invalid",
        "community reserve lodge direction exclusion is invalid");

    const json::Value& list = document.at("variants");
    if (!list.is_array() || list.as_array().empty() || list.as_array().size() > crp::MAX_VARIANTS) {
        fail("community reserve policy variants are invalid");
    }
    std::map<std::string, CommunityReservePolicyStore::Variant> variants;
    // Each lodge may serve one variant, so locations has as many entries as variants. The
    // accounting below relies on this.
    std::set<std::int64_t> locations;
    for (const json::Value& entry : list.as_array()) {
        if (!has_exact_members(entry, {"id", "world_reserve_id", "location_id", "projection"})) {
            fail("community reserve policy variant is invalid");
        }
        CommunityReservePolicyStore::Variant variant;
        variant.world_reserve_id = read_integer(entry.at("world_reserve_id"), 1, MAX_ID);
        variant.location_id = read_integer(entry.at("location_id"), 0, crp::MAX_LOCATION_ID);
        const json::Value& id = entry.at("id");
        // The id "base" is kept out because apply treats it as no overlay. The type test comes
        // before as_string, and the location insert stands last, so it records just the entries
        // that passed the other tests.
        if (!id.is_string() || !detail::is_option_id(id.as_string()) || id.as_string() == "base" ||
            variants.contains(id.as_string()) || !locations.insert(variant.location_id).second) {
            fail("community reserve policy variant identity is invalid");
        }
        const json::Value projection = read_variant_projection(entry.at("projection"), variant.world_reserve_id);
        // The tree is parsed back from the canonical bytes, so projection_bytes and the overlay
        // come from one form.
        variant.projection_bytes = json::to_digest_json(projection);
        variant.projection = json::parse(variant.projection_bytes);
        variants.emplace(id.as_string(), std::move(variant));
    }

    // Accounting: variants, exclusions and the base lodge.
    for (std::int64_t location : locations) {
        if (exclusions.contains(location)) fail("community reserve static lodge accounting is invalid");
    }
    // The extra one is the base lodge, which is no variant: two variants and one exclusion need a
    // count of 4.
    if (static_cast<std::int64_t>(variants.size() + exclusions.size() + 1) != count) {
        fail("community reserve static lodge accounting is invalid");
    }

    // Against the evidence.
    const std::set<std::int64_t> evidence_ids = evidence.location_ids();
    // Exactly one lodge with a known direction may lack a variant, and that is the base lodge.
    // Here only the number is tested; validate_binding later settles which lodge it is. With
    // evidence for {1, 2, 3} and variants at 2 and 3, outside is 1.
    std::size_t outside = 0;
    for (std::int64_t id : evidence_ids) {
        if (!locations.contains(id)) ++outside;
    }
    bool subset = true;
    for (std::int64_t location : locations) subset = subset && evidence_ids.contains(location);
    // Both documents must name the same application and lodge list digests, and their exclusion
    // maps must agree in reasons as well as in ids.
    if (!pinned::digest_equals(digests.application_sha256, evidence.application_sha256()) ||
        !pinned::digest_equals(digests.lodge_locations_sha256, evidence.lodge_locations_sha256()) ||
        count != evidence.static_lodge_count() || exclusions != evidence.exclusions() || !subset || outside != 1) {
        fail("community reserve policy does not match lodge direction evidence");
    }
    for (const auto& [id, variant] : variants) {
        const auto facing = evidence.direction(variant.location_id);
        const json::Value& spatial = variant.projection.at("expedition");
        // The length of the facing was already within bounds, but here both components must equal
        // the evidence, so a facing turned to another direction of valid length fails.
        if (!facing || spatial.at("dir_x").as_int64() != facing->dir_x ||
            spatial.at("dir_z").as_int64() != facing->dir_z) {
            fail("community reserve lodge facing does not match installed static evidence");
        }
    }
    return CommunityReservePolicyStore(policy_id.as_string(), std::move(read.sha256), std::move(digests), count,
                                       std::move(exclusions), std::move(variants), evidence);
}

}  // namespace brackmoor::server::launch
