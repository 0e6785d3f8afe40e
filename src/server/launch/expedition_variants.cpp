#include "server/launch/expedition_variants.hpp"

#include <cmath>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"
#include "shared/launch_catalog/checks.hpp"
#include "server/launch/json_limits.hpp"

namespace brackmoor::server::launch {

namespace ev = expedition_variants;

namespace {

using detail::has_exact_members;
using detail::has_members;

[[noreturn]] void fail(const std::string& sentence) { throw ExpeditionVariantError(sentence); }

bool is_spatial_value(const json::Value& value) {
    if (value.is_int64()) return std::abs(static_cast<double>(value.as_int64())) <= ev::MAX_SPATIAL_MAGNITUDE;
    if (value.is_double()) {
        const double d = value.as_double();
        return std::isfinite(d) && std::abs(d) <= ev::MAX_SPATIAL_MAGNITUDE;
    }
    return false;  // booleans, big integers beyond the bound, anything else
}

const JsonLimits& projection_limits() {
    static const JsonLimits limits{.max_depth = ev::MAX_PROJECTION_DEPTH,
                                   .max_values = ev::MAX_PROJECTION_VALUES,
                                   .max_entries = ev::MAX_PROJECTION_ENTRIES,
                                   .max_text_bytes = ev::MAX_TEXT_BYTES,
                                   .refuse_empty_text = false,
                                   .max_key_bytes = ev::MAX_KEY_BYTES};
    return limits;
}

std::string read_digest(const json::Value& value, const std::string& label) {
    const std::optional<std::string> digest =
        value.is_string() ? pinned::parse_pin(value.as_string(), pinned::PinCase::either) : std::nullopt;
    if (!digest) fail("expedition variant " + label + " is invalid");
    return *digest;
}

json::Value parse_strict_object(std::string_view body) {
    json::Value value = json::parse(body);
    if (!value.is_object()) throw json::TypeError("not an object");
    return value;
}

}  // namespace

json::Value normalize_connect_projection(const json::Value& value) {
    if (!has_exact_members(value, {"expedition", "populations", "species_ammo"})) {
        fail("expedition projection is invalid");
    }
    const json::Value& expedition = value.at("expedition");
    if (!has_exact_members(expedition, {"x", "y", "z", "dir_x", "dir_z", "lodge"})) {
        fail("expedition spatial projection is invalid");
    }
    for (const auto& [key, member] : expedition.as_object()) {
        if (!is_spatial_value(member)) fail("expedition spatial value is invalid");
    }
    const json::Value& populations = value.at("populations");
    if (!populations.is_array() || populations.as_array().empty() ||
        populations.as_array().size() > ev::MAX_PROJECTION_ROWS) {
        fail("expedition populations are invalid");
    }
    for (const json::Value& population : populations.as_array()) {
        if (!has_exact_members(population, {"key", "index", "animal", "groups", "reserve", "active_end", "endangered",
                                            "density_map", "active_start", "random_groups", "spawn_license"})) {
            fail("expedition population is invalid");
        }
    }
    const json::Value& species_ammo = value.at("species_ammo");
    if (!species_ammo.is_array() || species_ammo.as_array().empty() ||
        species_ammo.as_array().size() > ev::MAX_PROJECTION_ROWS) {
        fail("expedition species ammunition is invalid");
    }
    for (const json::Value& row : species_ammo.as_array()) {
        if (!has_exact_members(row, {"ammo", "species_id"})) fail("expedition species ammunition is invalid");
    }
    if (const auto failure = check_json_limits(value, projection_limits())) {
        switch (*failure) {
            case JsonLimitFailure::too_complex:
                fail("expedition projection is too complex");
            case JsonLimitFailure::non_finite:
                fail("expedition projection contains a non-finite number");
            case JsonLimitFailure::text_invalid:
            case JsonLimitFailure::text_empty:
            case JsonLimitFailure::text_too_large:
                fail("expedition projection string is too large");
            case JsonLimitFailure::collection_too_large:
                fail("expedition projection collection is too large");
            case JsonLimitFailure::key_invalid:
            case JsonLimitFailure::key_too_large:
                fail("expedition projection key is invalid");
        }
        fail("expedition projection contains an unsupported value");
    }
    return value;
}

json::Value projection_from_connect_payload(const json::Value& value) {
    if (!value.is_object()) fail("captured connect response is invalid");
    const json::Value* expedition = value.find("expedition");
    if (expedition == nullptr || !has_members(*expedition, {"x", "y", "z", "dir_x", "dir_z", "lodge"})) {
        fail("captured connect expedition is invalid");
    }
    json::Object spatial;
    for (std::string_view name : CONNECT_SPATIAL_MEMBERS) spatial.insert_or_assign(name, expedition->at(name));
    json::Object candidate;
    candidate.insert_or_assign("expedition", std::move(spatial));
    const json::Value* populations = value.find("populations");
    const json::Value* species_ammo = value.find("species_ammo");
    if (populations != nullptr) candidate.insert_or_assign("populations", *populations);
    if (species_ammo != nullptr) candidate.insert_or_assign("species_ammo", *species_ammo);
    return normalize_connect_projection(json::Value(std::move(candidate)));
}

void overlay_connect_projection(const json::Value& projection, json::Value& connect_payload) {
    json::Object& document = connect_payload.as_object();
    json::Object& expedition = document.at("expedition").as_object();
    const json::Value& spatial = projection.at("expedition");
    for (std::string_view name : CONNECT_SPATIAL_MEMBERS) expedition.insert_or_assign(name, spatial.at(name));
    document.insert_or_assign("populations", projection.at("populations"));
    document.insert_or_assign("species_ammo", projection.at("species_ammo"));
}

bool hmac_compare(std::string_view left, std::string_view right) noexcept { return pinned::digest_equals(left, right); }

ExpeditionVariantStore::ExpeditionVariantStore(std::string subject_fingerprint, std::string base_connect_sha256,
                                               std::map<std::string, Variant> variants)
    : subject_fingerprint_(std::move(subject_fingerprint)),
      base_connect_sha256_(std::move(base_connect_sha256)),
      variants_(std::make_move_iterator(variants.begin()), std::make_move_iterator(variants.end())) {}

std::set<std::string> ExpeditionVariantStore::variant_ids() const {
    std::set<std::string> out;
    for (const auto& [id, variant] : variants_) out.insert(id);
    return out;
}

bool ExpeditionVariantStore::contains(std::string_view variant_id) const {
    return variants_.find(variant_id) != variants_.end();
}

const std::string* ExpeditionVariantStore::projection_bytes(std::string_view variant_id) const {
    const auto it = variants_.find(variant_id);
    return it == variants_.end() ? nullptr : &it->second.projection_bytes;
}

void ExpeditionVariantStore::validate_binding(std::string_view subject_fingerprint, std::string_view base_connect_body,
                                              const std::set<std::string>& required_variants) const {
    if (!pinned::digest_equals(subject_fingerprint_, subject_fingerprint)) {
        fail("expedition variants do not match the selected account source");
    }
    if (!hmac_compare(crypto::sha256_hex(base_connect_body, crypto::HexCase::upper), base_connect_sha256_)) {
        fail("expedition variants do not match the base connect contract");
    }
    for (const std::string& id : required_variants) {
        if (!contains(id)) fail("launcher catalog references an unavailable expedition variant");
    }
    json::Value base;
    try {
        base = parse_strict_object(base_connect_body);
    } catch (const json::Error&) {
        fail("base connect contract is invalid");
    }
    for (const std::string& id : required_variants) {
        json::Value copy = base;
        apply(id, copy);
    }
}

void ExpeditionVariantStore::apply(std::string_view variant_id, json::Value& connect_payload) const {
    if (variant_id == "base") return;
    const auto it = variants_.find(variant_id);
    if (it == variants_.end()) fail("expedition variant is unavailable");
    json::Value* expedition = connect_payload.is_object() ? connect_payload.find("expedition") : nullptr;
    if (expedition == nullptr || !expedition->is_object()) fail("base connect expedition is unavailable");
    if (!has_members(*expedition, {"x", "y", "z", "dir_x", "dir_z", "lodge"})) {
        fail("base connect expedition is incompatible");
    }
    overlay_connect_projection(it->second.projection, connect_payload);
}

void ExpeditionVariantStore::validate_source_connect(std::string_view variant_id,
                                                     std::string_view source_connect_body) const {
    const auto it = variants_.find(variant_id);
    if (it == variants_.end()) fail("expedition variant source is unavailable");
    if (!hmac_compare(crypto::sha256_hex(source_connect_body, crypto::HexCase::upper),
                      it->second.source_connect_sha256)) {
        fail("expedition variant does not match its source connect contract");
    }
    std::string canonical;
    try {
        canonical = json::to_digest_json(projection_from_connect_payload(json::parse(source_connect_body)));
    } catch (const std::exception&) {
        fail("expedition variant source projection is inconsistent");
    }
    if (!crypto::constant_time_equal(canonical, it->second.projection_bytes)) {
        fail("expedition variant source projection is inconsistent");
    }
}

ExpeditionVariantStore load_expedition_variants(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = pinned::read_bounded(path, ev::MAX_FILE_BYTES).bytes;
    } catch (const pinned::PinnedReadError&) {
        fail("expedition variant artifact is unavailable");
    }
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) {
            fail("expedition variant artifact contains duplicate keys");
        }
        if (error.kind() == json::ParseErrorKind::constant) {
            fail("expedition variant artifact contains unsupported " + error.constant());
        }
        fail("expedition variant artifact is invalid JSON");
    }
    if (!has_exact_members(document, {"schema", "subject_fingerprint", "base_connect_sha256", "variants"})) {
        fail("expedition variant artifact has an unsupported shape");
    }
    if (!document.at("schema").is_string() || document.at("schema").as_string() != ev::SCHEMA) {
        fail("expedition variant artifact schema is unsupported");
    }
    std::string subject = read_digest(document.at("subject_fingerprint"), "subject fingerprint");
    std::string base = read_digest(document.at("base_connect_sha256"), "base connect digest");
    const json::Value& list = document.at("variants");
    if (!list.is_array() || list.as_array().empty() || list.as_array().size() > ev::MAX_VARIANTS) {
        fail("expedition variants are invalid");
    }
    std::map<std::string, ExpeditionVariantStore::Variant> variants;
    for (const json::Value& entry : list.as_array()) {
        if (!has_exact_members(entry, {"id", "source_connect_sha256", "projection"})) {
            fail("expedition variant is invalid");
        }
        const json::Value& id = entry.at("id");
        if (!id.is_string() || !detail::is_option_id(id.as_string()) || id.as_string() == "base" ||
            variants.contains(id.as_string())) {
            fail("expedition variant ID is invalid");
        }
        ExpeditionVariantStore::Variant variant;
        variant.source_connect_sha256 = read_digest(entry.at("source_connect_sha256"), "source connect digest");
        variant.projection_bytes = json::to_digest_json(normalize_connect_projection(entry.at("projection")));
        variant.projection = json::parse(variant.projection_bytes);
        variants.emplace(id.as_string(), std::move(variant));
    }
    return ExpeditionVariantStore(std::move(subject), std::move(base), std::move(variants));
}

}  // namespace brackmoor::server::launch
