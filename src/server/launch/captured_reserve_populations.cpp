/*
 * Loads the pinned artifact of captured reserve populations and hands its snapshots out to connect
 * answers. load_captured_reserve_populations reads the file against its SHA-256 pin, parses it,
 * and checks the twelve entries in id order through read_projection before a store is built from
 * them. The store keeps canonical bytes beside the tree decoded from them, and its methods are
 * const look-ups by world reserve id. validate_binding tests a set of ids against the loaded ones,
 * and apply copies one snapshot over a payload. Rejections made here are thrown as
 * CapturedReservePopulationError with a sentence for the kind of failure.
 */
#include "server/launch/captured_reserve_populations.hpp"

#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"
#include "shared/launch_catalog/checks.hpp"
#include "server/launch/json_limits.hpp"
#include "server/launch/population_rules.hpp"

namespace brackmoor::server::launch {

namespace crp = captured_reserve_populations;

namespace {

using detail::has_exact_members;

[[noreturn]] void fail(const std::string& sentence) { throw CapturedReservePopulationError(sentence); }

// A value that is not a string takes the same path as a string that parse_pin rejects: the
// optional stays empty and the label names the field in the error. Both letter cases are accepted
// on input.
std::string read_digest(const json::Value& value, const std::string& label) {
    const std::optional<std::string> digest =
        value.is_string() ? pinned::parse_pin(value.as_string(), pinned::PinCase::either) : std::nullopt;
    if (!digest) fail("captured reserve population " + label + " is invalid");
    return *digest;
}

// Every case ends in a call that does not return, so no case falls into the next. The last line
// covers a value outside the listed enumerators, which keeps the noreturn promise true.
[[noreturn]] void fail_population(detail::PopulationFailure failure) {
    using F = detail::PopulationFailure;
    switch (failure) {
        case F::shape:
            fail("captured reserve population is invalid");
        case F::activity:
            fail("captured reserve population activity is invalid");
        case F::name:
            fail("captured reserve population name is invalid");
        case F::key:
            fail("captured reserve population key is invalid");
        case F::flag:
            fail("captured reserve population flag is invalid");
        case F::integer:
            fail("captured reserve population integer is invalid");
        case F::groups:
            fail("captured reserve population groups are invalid");
        case F::group:
            fail("captured reserve population group is invalid");
        case F::random_group:
            fail("captured reserve random population group is invalid");
    }
    fail("captured reserve population is invalid");
}

// Returns a new object with just the two snapshot members. The caller must have checked the
// entry's member names first, since both are read with at().
json::Value read_projection(const json::Value& entry, std::int64_t reserve_id) {
    const json::Value& populations = entry.at("populations");
    if (!populations.is_array() || populations.as_array().size() < crp::MIN_POPULATIONS ||
        populations.as_array().size() > crp::MAX_POPULATIONS) {
        fail("captured reserve populations are invalid");
    }
    // Index and key must be unique separately. Two populations with index 3 are refused even when
    // their keys differ, and so are two with one key and different indexes.
    std::set<std::int64_t> indexes;
    std::set<std::string> keys;
    bool own = false;
    bool companion = false;
    for (const json::Value& population : populations.as_array()) {
        if (const auto failure = detail::check_population(population)) fail_population(*failure);
        if (!indexes.insert(population.at("index").as_int64()).second ||
            !keys.insert(population.at("key").as_string()).second) {
            fail("captured reserve population identity is duplicated");
        }
        const std::int64_t reserve = population.at("reserve").as_int64();
        // A population belongs either to this reserve or, with -1, to the companions. For reserve
        // 4, a population bound to reserve 5 ends the load.
        if (reserve == reserve_id) {
            own = true;
        } else if (reserve == -1) {
            companion = true;
        } else {
            fail("captured reserve population binding is invalid");
        }
    }
    if (!own || !companion) fail("captured reserve population set is incomplete");
    if (const auto failure = detail::check_species_ammo(entry.at("species_ammo"))) {
        if (*failure == detail::SpeciesAmmoFailure::integer) fail("captured reserve population integer is invalid");
        fail("captured reserve species ammunition is invalid");
    }
    json::Object projection;
    projection.insert_or_assign("populations", populations);
    projection.insert_or_assign("species_ammo", entry.at("species_ammo"));
    json::Value value(std::move(projection));
    static const JsonLimits limits{.max_depth = crp::MAX_PROJECTION_DEPTH,
                                   .max_values = crp::MAX_PROJECTION_VALUES,
                                   .max_entries = crp::MAX_PROJECTION_ENTRIES,
                                   .max_text_bytes = crp::MAX_TEXT_BYTES,
                                   .refuse_empty_text = true};
    if (const auto failure = check_json_limits(value, limits)) {
        switch (*failure) {
            case JsonLimitFailure::too_complex:
                fail("captured reserve projection is too complex");
            case JsonLimitFailure::non_finite:
                fail("captured reserve projection contains a non-finite number");
            case JsonLimitFailure::text_invalid:
            case JsonLimitFailure::text_empty:
            case JsonLimitFailure::text_too_large:
                fail("captured reserve projection string is invalid");
            case JsonLimitFailure::collection_too_large:
                fail("captured reserve projection collection is too large");
            case JsonLimitFailure::key_invalid:
            case JsonLimitFailure::key_too_large:
                break;
        }
        fail("captured reserve projection contains an unsupported value");
    }
    return value;
}

// Hashes a JSON array with one row for each reserve. The map yields ids in ascending order, so the
// order in which entries were added cannot change the result. The digests are hashed as text, so
// callers must pass them in upper case: the same digest in lower case would give another hash.
std::string source_set_digest_upper(const std::map<std::int64_t, std::string>& upper_digests) {
    json::Array rows;
    for (const auto& [id, digest] : upper_digests) {
        json::Object row;
        row.insert_or_assign("source_connect_sha256", digest);
        row.insert_or_assign("world_reserve_id", id);
        rows.emplace_back(std::move(row));
    }
    return crypto::sha256_hex(json::to_digest_json(json::Value(std::move(rows))), crypto::HexCase::upper);
}

}  // namespace

CapturedReservePopulationStore::CapturedReservePopulationStore(std::string artifact_sha256,
                                                               std::string source_set_sha256,
                                                               std::map<std::int64_t, Reserve> reserves)
    : artifact_sha256_(std::move(artifact_sha256)),
      source_set_sha256_(std::move(source_set_sha256)),
      reserves_(std::move(reserves)) {}

std::set<std::int64_t> CapturedReservePopulationStore::reserve_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, reserve] : reserves_) out.insert(id);
    return out;
}

// The pointer refers to a string inside the store, so it must not be used after the store is gone.
const std::string* CapturedReservePopulationStore::projection_bytes(std::int64_t world_reserve_id) const {
    const auto it = reserves_.find(world_reserve_id);
    return it == reserves_.end() ? nullptr : &it->second.projection_bytes;
}

// An empty set is refused, not passed as trivially satisfied. Loaded reserves that are not in the
// set are no error: {3, 7} passes when twelve reserves are loaded, while {3, 13} fails on 13.
void CapturedReservePopulationStore::validate_binding(const std::set<std::int64_t>& required) const {
    if (required.empty()) fail("captured reserve launcher binding is invalid");
    for (std::int64_t id : required) {
        if (!reserves_.contains(id)) fail("launcher catalog references an uncaptured reserve population");
    }
}

void CapturedReservePopulationStore::apply(std::int64_t world_reserve_id, json::Value& connect_payload) const {
    const auto it = reserves_.find(world_reserve_id);
    if (it == reserves_.end()) fail("captured reserve population is unavailable");
    // Both targets are looked up and tested before either is written, so a payload that fails here
    // is left unchanged. The arrays are replaced whole, not merged, and a payload without them is
    // refused instead of gaining new members.
    json::Value* populations = connect_payload.is_object() ? connect_payload.find("populations") : nullptr;
    json::Value* species_ammo = connect_payload.is_object() ? connect_payload.find("species_ammo") : nullptr;
    if (populations == nullptr || !populations->is_array() || species_ammo == nullptr || !species_ammo->is_array()) {
        fail("base connect population projection is incompatible");
    }
    *populations = it->second.projection.at("populations");
    *species_ammo = it->second.projection.at("species_ammo");
}

const std::string& CapturedReservePopulationStore::source_connect_digest(std::int64_t world_reserve_id) const {
    const auto it = reserves_.find(world_reserve_id);
    if (it == reserves_.end()) fail("captured reserve source is unavailable");
    return it->second.source_connect_sha256;
}

std::string source_set_digest(const std::map<std::int64_t, std::string>& mapping) {
    // Map keys are distinct and sorted, so twelve keys that start at 1 and end at 12 must be
    // exactly 1 to 12. The size test comes first because begin() and rbegin() may not be read on
    // an empty map.
    if (mapping.size() != static_cast<std::size_t>(crp::LAST_WORLD_RESERVE_ID) ||
        mapping.begin()->first != crp::FIRST_WORLD_RESERVE_ID ||
        mapping.rbegin()->first != crp::LAST_WORLD_RESERVE_ID) {
        fail("captured reserve source set is incomplete");
    }
    // The digests are brought into one form before hashing, so a mapping in lower case gives the
    // same result as one in upper case.
    std::map<std::int64_t, std::string> upper;
    for (const auto& [id, digest] : mapping)
        upper.emplace(id, read_digest(json::Value(digest), "source connect digest"));
    return source_set_digest_upper(upper);
}

CapturedReservePopulationStore load_captured_reserve_populations(const std::filesystem::path& path,
                                                                 std::string_view expected_content_sha256) {
    // The pin is parsed before the file is touched, so a malformed pin gets its own error whatever
    // the state of the file.
    const std::optional<std::string> pin = pinned::parse_pin(expected_content_sha256, pinned::PinCase::either);
    if (!pin) fail("captured reserve population artifact digest is invalid");
    pinned::PinnedBytes read;
    try {
        read = pinned::read_pinned(path, *pin, crp::MAX_FILE_BYTES);
    } catch (const pinned::PinnedReadError& error) {
        // A digest mismatch is told apart from the other read failures, so wrong content does not
        // look like a file that could not be read.
        if (error.kind() == pinned::PinnedReadFailure::mismatch) {
            fail("captured reserve population artifact failed its SHA-256 pin");
        }
        fail("captured reserve population artifact is unavailable");
    }
    json::Value document;
    try {
        document = json::parse(read.bytes);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) {
            fail("captured reserve population JSON contains a duplicate key");
        }
        if (error.kind() == json::ParseErrorKind::constant) {
            fail("captured reserve population JSON contains a non-finite number");
        }
        fail("captured reserve population artifact is invalid JSON");
    }
    if (!has_exact_members(document, {"schema", "source_set_sha256", "reserves"})) {
        fail("captured reserve population artifact has an unsupported shape");
    }
    if (!document.at("schema").is_string() || document.at("schema").as_string() != crp::SCHEMA) {
        fail("captured reserve population artifact schema is unsupported");
    }
    std::string declared = read_digest(document.at("source_set_sha256"), "source-set digest");
    const json::Value& list = document.at("reserves");
    if (!list.is_array() || list.as_array().size() != static_cast<std::size_t>(crp::LAST_WORLD_RESERVE_ID)) {
        fail("captured reserve population set is incomplete");
    }
    std::map<std::int64_t, CapturedReservePopulationStore::Reserve> reserves;
    std::map<std::int64_t, std::string> sources;
    // Entries must come in the order 1, 2, 3 up to 12. If the second entry has id 3, expected_id
    // is still 2 and the load fails. This also rules out repeated ids, so the two emplace calls
    // below always insert.
    std::int64_t expected_id = crp::FIRST_WORLD_RESERVE_ID;
    for (const json::Value& entry : list.as_array()) {
        if (!has_exact_members(entry, {"world_reserve_id", "source_connect_sha256", "populations", "species_ammo"})) {
            fail("captured reserve population entry is invalid");
        }
        const auto id =
            detail::integer_in(entry.at("world_reserve_id"), crp::FIRST_WORLD_RESERVE_ID, crp::LAST_WORLD_RESERVE_ID);
        if (!id) fail("captured reserve population integer is invalid");
        if (*id != expected_id) fail("captured reserve population IDs are invalid");
        CapturedReservePopulationStore::Reserve reserve;
        reserve.source_connect_sha256 = read_digest(entry.at("source_connect_sha256"), "source connect digest");
        json::Value projection = read_projection(entry, *id);
        // The kept tree is parsed from the canonical bytes, not taken from the input tree, so
        // projection_bytes and apply work from one form of the snapshot.
        reserve.projection_bytes = json::to_digest_json(projection);
        reserve.projection = json::parse(reserve.projection_bytes);
        sources.emplace(*id, reserve.source_connect_sha256);
        reserves.emplace(*id, std::move(reserve));
        ++expected_id;
    }
    // The declared digest can be tested only after the loop, because the hash covers the source
    // digests of all twelve entries.
    if (!pinned::digest_equals(source_set_digest_upper(sources), declared)) {
        fail("captured reserve source-set digest is inconsistent");
    }
    return CapturedReservePopulationStore(std::move(read.sha256), std::move(declared), std::move(reserves));
}

}  // namespace brackmoor::server::launch
