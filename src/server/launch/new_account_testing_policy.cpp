/*
 * Turns a policy file into an immutable record, but only when the file matches a digest the caller
 * already holds. The load parses that pin, reads a bounded number of bytes, parses the JSON,
 * checks its shape and fixed decisions, then hashes the canonical JSON and compares the result
 * with the pin. The bound record defined here wraps such a policy with the values it was bound to.
 * Its own code here covers the pairing check, the text form and equality.
 */
#include "server/launch/new_account_testing_policy.hpp"

#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/pinned_read.hpp"
#include "shared/launch_catalog/checks.hpp"

namespace brackmoor::server::launch {
namespace {

using json::Value;

// Being noreturn lets testing_policy_canonical_json end in a catch block without a return value.
[[noreturn]] void refuse(const char* message) { throw NewAccountTestingPolicyError(message); }

// Takes a pointer so that the result of find can be passed straight in: a missing member counts as
// a mismatch, not as an error.
bool is_text(const Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

bool policy_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9](?:[a-z0-9._:-]{0,126}[a-z0-9])?$ over the whole text.
bool is_policy_id(std::string_view text) {
    // The size test must come first, since front and back are undefined on an empty view. The
    // limit of 128 is the pattern's 1 + 126 + 1.
    if (text.empty() || text.size() > 128) return false;
    if (!policy_id_char(text.front()) || !policy_id_char(text.back())) return false;
    for (char c : text) {
        // Punctuation is accepted here only because both ends were tested above: "a.b" and "a..b"
        // pass, ".a" and "a-" do not. A one-character id is its own front and back.
        if (!policy_id_char(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

// Each text decision has a single accepted value, so the file confirms the grant's rules and
// cannot choose others. A new decision needs an entry in the member list and, if it is text, in
// TEXT_DECISIONS.
bool decisions_valid(const Value& grants) {
    struct Decision {
        std::string_view key;
        std::string_view text;
    };
    static constexpr Decision TEXT_DECISIONS[] = {
        {"reserves", "all_global_launcher_reserves"},
        {"licenses", "all_spawn_license_flags"},
        {"equipment", "canonical_starter_kit_only_v1"},
        {"counted_units", "hunt_start_compatible_ammo_floor_30_v1"},
        {"initial_slot", "canonical_starter_slots_v2"},
        {"starter_carry", "canonical_starter_kit_v2"},
        {"world_items", "none"},
        {"dogs", "none"},
        {"vessaline_account_values", "zero_account_values_except_default_stock_appearance_v1"},
    };
    // Runs before any lookup because the caller passes grants without having checked its type. It
    // also makes the at call below sure to find its member.
    if (!detail::has_exact_members(grants, {"reserves", "licenses", "equipment", "counted_units",
                                            "instances_per_definition", "initial_slot", "starter_carry",
                                            "world_items", "dogs", "vessaline_account_values"})) {
        return false;
    }
    for (const Decision& d : TEXT_DECISIONS) {
        if (!is_text(grants.find(d.key), d.text)) return false;
    }
    const Value& instances = grants.at("instances_per_definition");
    // The count must be the number 1; the text "1" is refused.
    return instances.is_int64() && instances.as_int64() == 1;
}

}  // namespace

// Rewraps the JSON library's error, so callers have only the policy error to handle.
std::string testing_policy_canonical_json(const Value& value) {
    try {
        return json::to_digest_json(value);
    } catch (const json::Error&) {
        refuse("testing policy cannot be canonicalized");
    }
}

// The load hashes by the same steps but calls them separately, because it also keeps the canonical
// text. Both must stay in step, upper case included.
std::string testing_policy_digest(const Value& value) {
    return crypto::sha256_hex(testing_policy_canonical_json(value), crypto::HexCase::upper);
}

// Upper-case digits are refused, so an account id has one accepted spelling and can be compared as
// plain text.
bool is_testing_account_id(std::string_view text) noexcept {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

NewAccountTestingPolicy::NewAccountTestingPolicy(std::string policy_id, std::string content_sha256,
                                                 std::string catalogue_sha256, std::string canonical_json)
    : policy_id_(std::move(policy_id)),
      content_sha256_(std::move(content_sha256)),
      catalogue_sha256_(std::move(catalogue_sha256)),
      canonical_json_(std::move(canonical_json)) {}

// Built afresh on each call. It names the policy by schema, id and content digest; the catalogue
// digest is not part of it.
state::AccountSeedPolicyReference NewAccountTestingPolicy::reference() const {
    return state::AccountSeedPolicyReference(std::string(testing_policy::SCHEMA), policy_id_, content_sha256_);
}

NewAccountTestingPolicy load_new_account_testing_policy(const std::filesystem::path& path,
                                                        std::string_view expected_content_sha256) {
    // A malformed pin is refused before the file system is touched.
    const std::optional<std::string> pin = pinned::parse_pin(expected_content_sha256, pinned::PinCase::upper);
    if (!pin) refuse("testing policy activation pin is invalid");
    std::string bytes;
    try {
        bytes = pinned::read_bounded(path, testing_policy::MAX_POLICY_BYTES).bytes;
    } catch (const pinned::PinnedReadError&) {
        refuse("testing policy is unavailable");
    }
    Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& error) {
        // With a repeated key it would be unclear which of the two values the checks below had
        // approved, so it is refused under its own sentence.
        if (error.kind() == json::ParseErrorKind::duplicate_key) refuse("testing policy contains duplicate keys");
        if (error.kind() == json::ParseErrorKind::constant || error.kind() == json::ParseErrorKind::non_finite) {
            refuse("testing policy contains an unsupported number");
        }
        refuse("testing policy is invalid JSON");
    }
    // The at calls below rely on these five members being present.
    if (!detail::has_exact_members(document, {"schema", "policy_id", "status", "catalogue", "grants"})) {
        refuse("testing policy has an unsupported shape");
    }
    const Value& catalogue = document.at("catalogue");
    const Value& policy_id = document.at("policy_id");
    // The order of the terms matters: is_string guards as_string, and the member check on
    // catalogue guards its at calls. The catalogue digest is tested for form only, not against a
    // catalogue.
    const bool ok = is_text(document.find("schema"), testing_policy::SCHEMA) && policy_id.is_string() &&
                    is_policy_id(policy_id.as_string()) && is_text(document.find("status"), testing_policy::STATUS) &&
                    detail::has_exact_members(catalogue, {"digest_format", "content_sha256"}) &&
                    is_text(catalogue.find("digest_format"), testing_policy::DIGEST_FORMAT) &&
                    catalogue.at("content_sha256").is_string() &&
                    crypto::is_hex(catalogue.at("content_sha256").as_string(), 64, crypto::HexCase::upper) &&
                    decisions_valid(document.at("grants"));
    if (!ok) refuse("testing policy decisions are invalid");
    std::string canonical = testing_policy_canonical_json(document);
    std::string digest = crypto::sha256_hex(canonical, crypto::HexCase::upper);
    // The pin covers the canonical text, not the file's bytes: new indentation or another key
    // order still matches, while a changed policy_id does not.
    if (!pinned::digest_equals(digest, *pin)) refuse("testing policy activation is not authorized");
    // policy_id and catalogue refer into document, so their texts are copied before it goes out of
    // scope.
    return NewAccountTestingPolicy(policy_id.as_string(), std::move(digest), catalogue.at("content_sha256").as_string(),
                                   std::move(canonical));
}

BoundNewAccountTestingPolicy::BoundNewAccountTestingPolicy(Fields fields) : f_(std::move(fields)) {
    // Reads f_, since fields has been moved from. Both present or both absent passes; one alone
    // throws.
    if (f_.superseded_reference.has_value() != f_.superseded_catalogue_sha256.has_value()) {
        refuse("testing policy is invalid");
    }
}

// The equipment count is the size of STARTER_CARRY and not a stored field, so with 12 reserves and
// 51 slots the text reads equipment_count=8, reserve_count=12, spawn_license_slots=51.
std::string BoundNewAccountTestingPolicy::to_string() const {
    return "BoundNewAccountTestingPolicy(equipment_count=" + std::to_string(equipment_count()) +
           ", reserve_count=" + std::to_string(f_.reserve_count) +
           ", spawn_license_slots=" + std::to_string(f_.spawn_license_slots) + ")";
}

// The vectors compare in order, the forbidden ids as a set. A field added to Fields takes part
// only once it is listed here.
bool operator==(const BoundNewAccountTestingPolicy& a, const BoundNewAccountTestingPolicy& b) {
    const auto& x = a.f_;
    const auto& y = b.f_;
    return x.policy == y.policy && x.catalogue_sha256 == y.catalogue_sha256 &&
           x.previous_reference == y.previous_reference && x.previous_catalogue_sha256 == y.previous_catalogue_sha256 &&
           x.superseded_reference == y.superseded_reference &&
           x.superseded_catalogue_sha256 == y.superseded_catalogue_sha256 &&
           x.inventory_info_json == y.inventory_info_json && x.forbidden_guids == y.forbidden_guids &&
           x.spawn_license_slots == y.spawn_license_slots && x.active_service_names == y.active_service_names &&
           x.starter_slots == y.starter_slots && x.previous_starter_slots == y.previous_starter_slots &&
           x.reserve_count == y.reserve_count;
}

}  // namespace brackmoor::server::launch
