// The community reserve test policy: connect projections written by the
// community for lodges that were never captured, marked as test-only. It is
// active only with an independent SHA-256 pin of its bytes and is bound to a
// second pinned file, the lodge direction evidence (the facing of every lodge
// of the installed game's static location source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

namespace community_reserve_policy {
inline constexpr std::string_view SCHEMA = "brackmoor-veltane-community-reserve-test-policy/v2";
inline constexpr std::string_view LODGE_DIRECTION_EVIDENCE_SCHEMA =
    "brackmoor-veltane-community-reserve-lodge-direction-evidence/v1";
inline constexpr std::string_view CLASSIFICATION = "community_test_only_not_recovered_official_behavior";
inline constexpr std::string_view ALGORITHM = "installed_reserve_block_with_global_fallback/v2";
// The same text appears again as the lodge_facing value in DECISIONS. They are two separate
// literals, so an edit to one does not reach the other.
inline constexpr std::string_view LODGE_FACING_ALGORITHM = "pc10_location_json_horizontal_xz_scaled_1000_fail_closed";
inline constexpr std::string_view APPLICATION_METHOD = "POST";
inline constexpr std::string_view APPLICATION_PATH = "/v1/Application/application";
// 16 MiB, that is 16 * 1024 * 1024 bytes.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 16'777'216;
inline constexpr std::size_t MAX_DEPTH = 16;
inline constexpr std::size_t MAX_VALUES = 500'000;
inline constexpr std::size_t MAX_ENTRIES = 20'000;
inline constexpr std::size_t MAX_TEXT_BYTES = 16'384;
inline constexpr std::size_t MAX_KEY_BYTES = 512;
inline constexpr std::size_t MAX_VARIANTS = 128;
inline constexpr std::size_t MAX_EXCLUSIONS = 128;
inline constexpr std::int64_t MAX_STATIC_LODGE_COUNT = 128;
// A facing component of length 1 becomes 1000 under the scaling named in LODGE_FACING_ALGORITHM,
// so this bound leaves a margin of 20 above it.
inline constexpr std::int64_t MAX_FACING_COMPONENT = 1'020;
// 2^53 - 1: up to this value a double holds every integer exactly, so an id survives a JSON reader
// that stores numbers as doubles.
inline constexpr std::int64_t MAX_LOCATION_ID = 9'007'199'254'740'991;
// The five decisions, as (member, value) in name order.
inline constexpr std::pair<std::string_view, std::string_view> DECISIONS[] = {
    {"companion_populations", "retain_exact_base_negative_reserve_records"},
    {"lodge_facing", "pc10_location_json_horizontal_xz_scaled_1000_fail_closed"},
    {"population_groups", "authored_templates_without_runtime_instantiation"},
    {"population_identity", "community_sha256_namespace"},
    {"population_selection", "reserve_block_then_lowest_index_global_fallback"},
};
}  // namespace community_reserve_policy

// Also caught by handlers for std::invalid_argument and std::logic_error, so a handler for this
// type has to come before those.
class CommunityReservePolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Integer components make equality exact. The defaulted comparison orders by dir_x and then dir_z,
// so {1, 5} sorts before {2, 0}.
struct LodgeFacing {
    std::int64_t dir_x = 0;
    std::int64_t dir_z = 0;
    auto operator<=>(const LodgeFacing&) const = default;
};

// Offers no setters, so its contents stay as constructed unless the whole object is assigned. The
// facings have no accessor of their own and are reached through location_ids() and direction().
class LodgeDirectionEvidence {
public:
    // The first three arguments are all strings, so swapping two digests still compiles; keep to
    // the declared order.
    LodgeDirectionEvidence(std::string content_sha256, std::string application_sha256,
                           std::string lodge_locations_sha256, std::int64_t static_lodge_count,
                           std::map<std::int64_t, LodgeFacing> directions,
                           std::map<std::int64_t, std::string> exclusions);

    // Like the other reference getters here, this refers into the object and must not outlive it.
    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& application_sha256() const noexcept { return application_sha256_; }
    const std::string& lodge_locations_sha256() const noexcept { return lodge_locations_sha256_; }
    std::int64_t static_lodge_count() const noexcept { return static_lodge_count_; }
    const std::map<std::int64_t, std::string>& exclusions() const noexcept { return exclusions_; }
    std::set<std::int64_t> location_ids() const;
    // The optional keeps "no facing" distinct from a stored {0, 0}.
    std::optional<LodgeFacing> direction(std::int64_t location_id) const;

private:
    std::string content_sha256_;
    std::string application_sha256_;
    std::string lodge_locations_sha256_;
    std::int64_t static_lodge_count_;
    std::map<std::int64_t, LodgeFacing> directions_;
    std::map<std::int64_t, std::string> exclusions_;
};

class CommunityReservePolicyStore {
public:
    // Holds one projection in two forms. They must keep describing the same content, so a change
    // to one needs the matching change to the other.
    struct Variant {
        std::int64_t world_reserve_id = 0;
        std::int64_t location_id = 0;
        std::string projection_bytes;  // canonical JSON
        json::Value projection;        // decoded from those bytes
    };
    // Six members of the same type: a positional initialiser with two of them swapped still
    // compiles.
    struct Digests {
        std::string subject_fingerprint;
        std::string base_connect_sha256;
        std::string application_sha256;
        std::string lodge_locations_sha256;
        std::string population_settings_sha256;
        std::string animal_types_sha256;
    };

    // The variants parameter uses the default comparator while variants_ uses std::less<>. These
    // are different map types, so the map cannot be moved over whole; its entries have to be
    // transferred.
    CommunityReservePolicyStore(std::string policy_id, std::string content_sha256, Digests digests,
                                std::int64_t static_lodge_count, std::map<std::int64_t, std::string> exclusions,
                                std::map<std::string, Variant> variants, LodgeDirectionEvidence evidence);

    const std::string& policy_id() const noexcept { return policy_id_; }
    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const Digests& digests() const noexcept { return digests_; }
    std::int64_t static_lodge_count() const noexcept { return static_lodge_count_; }
    const std::map<std::int64_t, std::string>& exclusions() const noexcept { return exclusions_; }
    const LodgeDirectionEvidence& evidence() const noexcept { return evidence_; }
    std::set<std::string> variant_ids() const;
    bool contains(std::string_view variant_id) const;
    std::int64_t world_reserve_id(std::string_view variant_id) const;
    // Returns a pointer where the other getters return references or values, so a caller has to
    // allow for null before reading through it.
    const std::string* projection_bytes(std::string_view variant_id) const;

    // Returns nothing and is const, so a mismatch can reach the caller only as an exception.
    void validate_binding(std::string_view subject_fingerprint, std::string_view base_connect_body,
                          std::string_view application_body, const std::set<std::string>& required_variants,
                          const std::map<std::string, std::int64_t>& catalog_world_reserves) const;
    // The payload is the caller's and is passed for modification, while the store stays const, so
    // one store can serve many payloads.
    void apply(std::string_view variant_id, json::Value& connect_payload) const;

    // Only the policy id, the number of variants and the test-only label.
    std::string to_string() const;

private:
    // A reference cannot express "not found", unlike the result of projection_bytes().
    const Variant& variant(std::string_view variant_id) const;

    std::string policy_id_;
    std::string content_sha256_;
    Digests digests_;
    std::int64_t static_lodge_count_;
    std::map<std::int64_t, std::string> exclusions_;
    // std::less<> allows lookup by std::string_view without building a std::string; with the
    // default comparator such a find would not compile.
    std::map<std::string, Variant, std::less<>> variants_;
    // Held by value, so the store does not depend on the lifetime of the evidence object given to
    // the loader.
    LodgeDirectionEvidence evidence_;
};

LodgeDirectionEvidence load_lodge_direction_evidence(const std::filesystem::path& path,
                                                     std::string_view expected_content_sha256);
// Needs the result of load_lodge_direction_evidence, so that file is loaded first.
CommunityReservePolicyStore load_community_reserve_test_policy(const std::filesystem::path& path,
                                                               std::string_view expected_content_sha256,
                                                               const LodgeDirectionEvidence& lodge_direction_evidence);

}  // namespace brackmoor::server::launch
