// The new-account testing policy: the operator's policy file and its
// activation pin, the canonical JSON of every testing-grant digest, the
// starter kit, and the two immutable records: the loaded policy and the
// policy bound to the captured contracts and launcher catalogue, which the
// service holds for its whole life. The bound record's seed-domain
// operations live in testing_grant_seed.cpp, its projections in
// fresh_account_projection.cpp and binding in testing_policy_binding.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "server/launch/native_profile_preflight.hpp"
#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server::store {
class ItemUnitCatalog;
class WorldItemCatalog;
class PurchaseCatalog;
class NativeInventoryDefinitionAuthority;
}  // namespace brackmoor::server::store

namespace brackmoor::server::launch {

class LauncherCatalog;
class CapturedResponses;
struct TestingPolicyBindOptions;

namespace testing_policy {
inline constexpr std::string_view SCHEMA = "brackmoor-veltane-new-account-testing-policy/v1";
inline constexpr std::string_view CATALOGUE_SCHEMA = "brackmoor-veltane-testing-grant-catalogue/v1";
inline constexpr std::string_view DIGEST_FORMAT = "sha256-canonical-json-v1";
inline constexpr std::string_view STATUS = "testing_enabled";
inline constexpr std::size_t MAX_POLICY_BYTES = 65'536;
// Largest list or map read from the captured inputs.
inline constexpr std::size_t MAX_CAPTURED_ENTRIES = 20'000;
inline constexpr std::int64_t DOG_CLIENT_TYPE = 25;
inline constexpr std::string_view PROBE_ACCOUNT_ID = "00000000000000000000000000000000";
inline constexpr std::string_view STARTER_CARRY_MODE = "canonical_starter_kit_v2";
inline constexpr std::string_view PREVIOUS_STARTER_CARRY_MODE = "community_test_only_compatible_carry_v1";
}  // namespace testing_policy

// The one error of the policy file, the bound record, the seed domain and
// the fresh-account projections; always a fixed sentence without a value.
class NewAccountTestingPolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct StarterCarryRow {
    std::string_view define;
    std::int64_t item_id;
    std::int64_t slot;
};

// The starter kit, in table order; rifle and cartridges share slot 1.
inline constexpr std::array<StarterCarryRow, 8> STARTER_CARRY = {{
    {"WIN_BOLT_ACTION_RIFLE", 5, 1},
    {"WIN_BULLETS", 10, 1},
    {"RIFLE_SCOPE_32MM", 2, 5},
    {"BINOCULARS", 1, 11},
    {"DEER_BLEAT_CALL", 20, 12},
    {"BASIC_TSHIRT_07", 188, 18},
    {"BASIC_PANTS_03", 39, 19},
    {"BASIC_BOOTS_02", 59, 20},
}};
// The previous carry: the same without the deer call.
inline constexpr std::array<StarterCarryRow, 7> PREVIOUS_STARTER_CARRY = {{
    {"WIN_BOLT_ACTION_RIFLE", 5, 1},
    {"WIN_BULLETS", 10, 1},
    {"RIFLE_SCOPE_32MM", 2, 5},
    {"BINOCULARS", 1, 11},
    {"BASIC_TSHIRT_07", 188, 18},
    {"BASIC_PANTS_03", 39, 19},
    {"BASIC_BOOTS_02", 59, 20},
}};
inline constexpr std::int64_t STARTER_AMMO_ITEM_ID = 10;

// SHA-256 (64 upper-case hex digits) of the value's canonical JSON: sorted
// keys, no white space, UTF-8 as it is. "testing policy cannot be
// canonicalized" for a NaN, an infinity or text that is not UTF-8.
std::string testing_policy_canonical_json(const json::Value& value);
std::string testing_policy_digest(const json::Value& value);

// Whether the text is 32 lower-case hexadecimal digits.
bool is_testing_account_id(std::string_view text) noexcept;

class BoundNewAccountTestingPolicy;

class NewAccountTestingPolicy {
public:
    // Trusts its arguments: load_new_account_testing_policy is the producer.
    NewAccountTestingPolicy(std::string policy_id, std::string content_sha256, std::string catalogue_sha256,
                            std::string canonical_json);

    const std::string& policy_id() const noexcept { return policy_id_; }
    const std::string& content_sha256() const noexcept { return content_sha256_; }
    const std::string& catalogue_sha256() const noexcept { return catalogue_sha256_; }
    const std::string& canonical_json() const noexcept { return canonical_json_; }
    state::AccountSeedPolicyReference reference() const;

    // Defined with the binding (testing_policy_binding.cpp).
    BoundNewAccountTestingPolicy bind(const CapturedResponses& contracts, const LauncherCatalog& launcher_catalog,
                                      const TestingPolicyBindOptions& options) const;

    std::string to_string() const { return "NewAccountTestingPolicy(<validated>)"; }

    friend bool operator==(const NewAccountTestingPolicy& a, const NewAccountTestingPolicy& b) {
        return a.policy_id_ == b.policy_id_ && a.content_sha256_ == b.content_sha256_ &&
               a.catalogue_sha256_ == b.catalogue_sha256_;
    }

private:
    std::string policy_id_;
    std::string content_sha256_;
    std::string catalogue_sha256_;
    std::string canonical_json_;
};

// Reads the policy file under its activation pin (64 upper-case hex
// digits, the SHA-256 of the file's canonical JSON).
NewAccountTestingPolicy load_new_account_testing_policy(const std::filesystem::path& path,
                                                        std::string_view expected_content_sha256);

// (item id, slot) rows.
using SlotTable = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A (method, host, path) route of an account read.
struct AccountReadRoute {
    std::string method;
    std::string host;
    std::string path;
};

class BoundNewAccountTestingPolicy {
public:
    struct Fields {
        NewAccountTestingPolicy policy;
        std::string catalogue_sha256;
        state::AccountSeedPolicyReference previous_reference;
        std::string previous_catalogue_sha256;
        std::optional<state::AccountSeedPolicyReference> superseded_reference;
        std::optional<std::string> superseded_catalogue_sha256;
        std::vector<std::string> inventory_info_json;  // canonical bytes, captured order, dogs dropped
        std::unordered_set<std::int64_t> forbidden_guids;
        std::int64_t spawn_license_slots = 0;
        std::vector<std::string> active_service_names;  // sorted by code point
        SlotTable starter_slots;
        SlotTable previous_starter_slots;
        std::int64_t reserve_count = 0;
        std::optional<NativeProfilePreflightReport> native_profile_preflight;
        // The host table the account reads are matched under.
        FirstPartyHosts hosts = FirstPartyHosts::defaults();
    };

    // Checks only that the superseded reference and digest come together.
    explicit BoundNewAccountTestingPolicy(Fields fields);

    const NewAccountTestingPolicy& policy() const noexcept { return f_.policy; }
    const std::string& catalogue_sha256() const noexcept { return f_.catalogue_sha256; }
    const state::AccountSeedPolicyReference& previous_reference() const noexcept { return f_.previous_reference; }
    const std::string& previous_catalogue_sha256() const noexcept { return f_.previous_catalogue_sha256; }
    const std::optional<state::AccountSeedPolicyReference>& superseded_reference() const noexcept {
        return f_.superseded_reference;
    }
    const std::optional<std::string>& superseded_catalogue_sha256() const noexcept {
        return f_.superseded_catalogue_sha256;
    }
    const std::vector<std::string>& inventory_info_json() const noexcept { return f_.inventory_info_json; }
    const std::unordered_set<std::int64_t>& forbidden_guids() const noexcept { return f_.forbidden_guids; }
    std::int64_t spawn_license_slots() const noexcept { return f_.spawn_license_slots; }
    const std::vector<std::string>& active_service_names() const noexcept { return f_.active_service_names; }
    const SlotTable& starter_slots() const noexcept { return f_.starter_slots; }
    const SlotTable& previous_starter_slots() const noexcept { return f_.previous_starter_slots; }
    std::int64_t reserve_count() const noexcept { return f_.reserve_count; }
    const std::optional<NativeProfilePreflightReport>& native_profile_preflight() const noexcept {
        return f_.native_profile_preflight;
    }
    state::AccountSeedPolicyReference reference() const { return f_.policy.reference(); }
    std::int64_t equipment_count() const noexcept { return static_cast<std::int64_t>(STARTER_CARRY.size()); }

    // Shows only the equipment count, the reserve count and the licence slots.
    std::string to_string() const;

    // Ignores the preflight report.
    friend bool operator==(const BoundNewAccountTestingPolicy& a, const BoundNewAccountTestingPolicy& b);

    // ---- Seed domain (testing_grant_seed.cpp) ----
    json::Value seed_domain(std::string_view account_id) const;
    json::Value superseded_seed_domain(std::string_view account_id) const;
    json::Value previous_seed_domain(std::string_view account_id) const;
    json::Value legacy_seed_domain_v1(std::string_view account_id) const;
    json::Value superseded_seed_domain_v1(std::string_view account_id) const;
    json::Value previous_seed_domain_v1(std::string_view account_id) const;
    // The active seed when the value equals it exactly.
    json::Value validate_seed_domain(const json::Value& value, std::string_view account_id) const;
    // The current form of the grant the recorded reference selects, when the
    // value equals it exactly.
    json::Value validate_assigned_seed_domain(const json::Value& value, std::string_view account_id,
                                              const state::AccountSeedPolicyReference& assigned) const;
    // (legacy form, current form) of the grant the reference selects.
    std::pair<json::Value, json::Value> migration_pair_for_assignment(
        std::string_view account_id, const state::AccountSeedPolicyReference& assigned) const;

    struct ProjectionSeed {
        json::Value seed;
        bool starter = true;  // active or superseded; false for the previous full grant
        json::Array definitions;  // the grant's definitions, as grant_definitions gives them
    };
    // The current-form grant the stored value equals: active, superseded,
    // then previous. A legacy form never matches.
    ProjectionSeed projection_seed(const json::Value& value, std::string_view account_id) const;
    // The grant's definitions, decoded from their canonical bytes: the eight
    // starter definitions (cartridges at the ammunition floor) or all.
    json::Array grant_definitions(bool starter) const;

    // ---- Fresh-account projections (fresh_account_projection.cpp) ----
    void apply_to_connect(json::Value& payload, const json::Value& seed_domain, std::string_view account_id) const;
    void apply_to_me(json::Value& payload, const json::Value& seed_domain, std::string_view account_id) const;
    void apply_to_poll(json::Value& payload, const json::Value& seed_domain, std::string_view account_id) const;
    json::Value project_account_read(const AccountReadRoute& route, const json::Value& payload,
                                     const json::Value& seed_domain, std::string_view account_id) const;
    std::pair<store::ItemUnitCatalog, store::WorldItemCatalog> catalogs_for_account(
        const json::Value& seed_domain, std::string_view account_id) const;

    // ---- Hunt ammunition floor (hunt_ammo_floor.cpp) ----
    // Shows every counted ammunition that fits a weapon of the projected
    // connect inventory with at least HUNT_AMMO_FLOOR rounds; nothing is
    // stored. Without `authority` the native definitions are the policy's
    // captured ones. Replaces inventory.infos and inventory.items.
    void apply_hunt_ammo_floor(json::Value& payload, std::string_view account_id,
                               const store::PurchaseCatalog* purchase_catalog,
                               const store::NativeInventoryDefinitionAuthority* authority = nullptr) const;

private:
    Fields f_;
};

}  // namespace brackmoor::server::launch
