#include "server/launch/testing_grant_seed.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::launch {
namespace {

using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw NewAccountTestingPolicyError(message); }

constexpr std::string_view GUID_TAG_V2{"brackmoor-veltane-testing-item-guid-v2\0", 39};
constexpr std::string_view GUID_TAG_V1{"brackmoor-veltane-testing-item-guid-v1\0", 39};
constexpr std::uint64_t GUID_MODULUS_V2 = 2'147'483'647;
constexpr std::uint64_t GUID_MODULUS_V1 = 9'007'199'254'740'991;

void check_account(std::string_view account_id) {
    if (!is_testing_account_id(account_id)) refuse("testing grant account ID is invalid");
}

bool is_starter_item(std::int64_t item_id) {
    return std::any_of(STARTER_CARRY.begin(), STARTER_CARRY.end(),
                       [&](const StarterCarryRow& row) { return row.item_id == item_id; });
}

Value units_of(const Value& definition) {
    const Value* units = definition.find("units");
    if (units == nullptr || units->is_null() || (units->is_int64() && units->as_int64() == -2)) return Value();
    return *units;
}

Value catalogue_reference(const std::string& digest) {
    Object out;
    out.insert_or_assign("schema", testing_policy::CATALOGUE_SCHEMA);
    out.insert_or_assign("digestFormat", testing_policy::DIGEST_FORMAT);
    out.insert_or_assign("contentSha256", digest);
    return Value(std::move(out));
}

}  // namespace

std::int64_t allocate_testing_item_guid(std::string_view account_id, std::int64_t item_id,
                                        const std::unordered_set<std::int64_t>& used, GuidAllocatorVersion version) {
    check_account(account_id);
    if (item_id < 0 || item_id > 0xFFFFFFFFLL) refuse("testing grant item GUID allocation failed");
    const bool v2 = version == GuidAllocatorVersion::v2;
    std::string input(v2 ? GUID_TAG_V2 : GUID_TAG_V1);
    input += crypto::hex_decode(account_id);
    const auto id = static_cast<std::uint32_t>(item_id);
    input.push_back(static_cast<char>((id >> 24) & 0xFF));
    input.push_back(static_cast<char>((id >> 16) & 0xFF));
    input.push_back(static_cast<char>((id >> 8) & 0xFF));
    input.push_back(static_cast<char>(id & 0xFF));
    input.push_back('\0');
    const std::uint64_t modulus = v2 ? GUID_MODULUS_V2 : GUID_MODULUS_V1;
    for (int counter = 0; counter < GUID_ATTEMPTS; ++counter) {
        input.back() = static_cast<char>(counter);
        const std::string digest = crypto::sha256(input);
        std::uint64_t head = 0;
        for (int i = 0; i < 8; ++i) head = (head << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
        const auto candidate = static_cast<std::int64_t>(head % modulus + 1);
        if (!used.contains(candidate)) return candidate;
    }
    refuse("testing grant item GUID allocation failed");
}

bool seed_values_equal(const Value& left, const Value& right) {
    return state::json_values_equal(left, right, SEED_COMPARE_BUDGET);
}

Array BoundNewAccountTestingPolicy::grant_definitions(bool starter) const {
    Array out;
    out.reserve(starter ? STARTER_CARRY.size() : f_.inventory_info_json.size());
    std::size_t starters = 0;
    for (const std::string& bytes : f_.inventory_info_json) {
        Value definition;
        try {
            definition = json::parse(bytes);
        } catch (const json::Error&) {
            refuse("testing grant catalogue cannot be decoded");
        }
        if (!definition.is_object()) refuse("testing grant catalogue cannot be decoded");
        const Value* item_id = definition.find("item_id");
        if (item_id == nullptr || !item_id->is_int64()) refuse("testing grant catalogue cannot be decoded");
        if (starter) {
            if (!is_starter_item(item_id->as_int64())) continue;
            ++starters;
            if (item_id->as_int64() == STARTER_AMMO_ITEM_ID) definition.as_object().insert_or_assign("units", store::HUNT_AMMO_FLOOR);
        }
        out.push_back(std::move(definition));
    }
    if (starter) {
        // Definitions are unique by item id, so eight rows are the eight ids.
        if (starters != STARTER_CARRY.size()) refuse("testing grant starter definitions are unavailable");
    }
    return out;
}

namespace {

struct Grant {
    Value domain;
    Array definitions;  // the grant's definitions, decoded once for the caller too
};

Grant build_grant(const BoundNewAccountTestingPolicy& policy, std::string_view account_id, bool starter, bool legacy,
                  const state::AccountSeedPolicyReference& reference, const std::string& catalogue_sha256) {
    check_account(account_id);
    const SlotTable& slots = starter ? policy.starter_slots() : policy.previous_starter_slots();
    std::unordered_set<std::int64_t> used = policy.forbidden_guids();
    Array definitions = policy.grant_definitions(starter);
    Array items;
    for (const Value& definition : definitions) {
        const std::int64_t item_id = definition.at("item_id").as_int64();
        const std::int64_t guid = allocate_testing_item_guid(
            account_id, item_id, used, legacy ? GuidAllocatorVersion::v1 : GuidAllocatorVersion::v2);
        used.insert(guid);
        std::int64_t slot = 0;
        for (const auto& [id, s] : slots) {
            if (id == item_id) {
                slot = s;
                break;
            }
        }
        Object row;
        row.insert_or_assign("guid", std::to_string(guid));
        row.insert_or_assign("item_id", item_id);
        row.insert_or_assign("metadata", Value(Object{}));
        row.insert_or_assign("slot", slot);
        row.insert_or_assign("units", units_of(definition));
        items.push_back(Value(std::move(row)));
    }
    Object inventory;
    inventory.insert_or_assign("schemaVersion", legacy ? LEGACY_STATE_SCHEMA_VERSION : STATE_SCHEMA_VERSION);
    if (!legacy) inventory.insert_or_assign("guidAllocator", ITEM_GUID_ALLOCATOR);
    inventory.insert_or_assign("items", std::move(items));
    Object out;
    out.insert_or_assign("schemaVersion", legacy ? LEGACY_STATE_SCHEMA_VERSION : STATE_SCHEMA_VERSION);
    out.insert_or_assign("policy", reference.document());
    out.insert_or_assign("catalogue", catalogue_reference(catalogue_sha256));
    out.insert_or_assign("inventory", std::move(inventory));
    return {Value(std::move(out)), std::move(definitions)};
}

Value grant_domain(const BoundNewAccountTestingPolicy& policy, std::string_view account_id, bool starter, bool legacy,
                   const state::AccountSeedPolicyReference& reference, const std::string& catalogue_sha256) {
    return build_grant(policy, account_id, starter, legacy, reference, catalogue_sha256).domain;
}

enum class GrantKind { active, superseded, previous };

GrantKind select_grant(const BoundNewAccountTestingPolicy& policy, const state::AccountSeedPolicyReference& assigned) {
    if (assigned == policy.reference()) return GrantKind::active;
    if (policy.superseded_reference() && assigned == *policy.superseded_reference()) return GrantKind::superseded;
    if (assigned == policy.previous_reference()) return GrantKind::previous;
    refuse("testing grant policy has no configured projector");
}

Value grant_of(const BoundNewAccountTestingPolicy& policy, GrantKind grant, std::string_view account_id, bool legacy) {
    switch (grant) {
        case GrantKind::active:
            return legacy ? policy.legacy_seed_domain_v1(account_id) : policy.seed_domain(account_id);
        case GrantKind::superseded:
            return legacy ? policy.superseded_seed_domain_v1(account_id) : policy.superseded_seed_domain(account_id);
        case GrantKind::previous:
            break;
    }
    return legacy ? policy.previous_seed_domain_v1(account_id) : policy.previous_seed_domain(account_id);
}

}  // namespace

Value BoundNewAccountTestingPolicy::seed_domain(std::string_view account_id) const {
    return grant_domain(*this, account_id, true, false, reference(), f_.catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::legacy_seed_domain_v1(std::string_view account_id) const {
    return grant_domain(*this, account_id, true, true, reference(), f_.catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::superseded_seed_domain(std::string_view account_id) const {
    check_account(account_id);
    if (!f_.superseded_reference) refuse("testing grant policy has no superseded starter projector");
    return grant_domain(*this, account_id, true, false, *f_.superseded_reference, *f_.superseded_catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::superseded_seed_domain_v1(std::string_view account_id) const {
    check_account(account_id);
    if (!f_.superseded_reference) refuse("testing grant policy has no superseded starter projector");
    return grant_domain(*this, account_id, true, true, *f_.superseded_reference, *f_.superseded_catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::previous_seed_domain(std::string_view account_id) const {
    return grant_domain(*this, account_id, false, false, f_.previous_reference, f_.previous_catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::previous_seed_domain_v1(std::string_view account_id) const {
    return grant_domain(*this, account_id, false, true, f_.previous_reference, f_.previous_catalogue_sha256);
}

Value BoundNewAccountTestingPolicy::validate_seed_domain(const Value& value, std::string_view account_id) const {
    Value expected = seed_domain(account_id);
    if (!seed_values_equal(value, expected)) refuse("testing grant state does not match its assigned policy");
    return expected;
}

Value BoundNewAccountTestingPolicy::validate_assigned_seed_domain(
    const Value& value, std::string_view account_id, const state::AccountSeedPolicyReference& assigned) const {
    check_account(account_id);
    Value expected = grant_of(*this, select_grant(*this, assigned), account_id, false);
    if (!seed_values_equal(value, expected)) refuse("testing grant state does not match its assigned policy");
    return expected;
}

std::pair<Value, Value> BoundNewAccountTestingPolicy::migration_pair_for_assignment(
    std::string_view account_id, const state::AccountSeedPolicyReference& assigned) const {
    check_account(account_id);
    const GrantKind grant = select_grant(*this, assigned);
    return {grant_of(*this, grant, account_id, true), grant_of(*this, grant, account_id, false)};
}

BoundNewAccountTestingPolicy::ProjectionSeed BoundNewAccountTestingPolicy::projection_seed(
    const Value& value, std::string_view account_id) const {
    Grant active = build_grant(*this, account_id, true, false, reference(), f_.catalogue_sha256);
    if (seed_values_equal(value, active.domain)) return {std::move(active.domain), true, std::move(active.definitions)};
    if (f_.superseded_reference) {
        Grant superseded = build_grant(*this, account_id, true, false, *f_.superseded_reference,
                                       *f_.superseded_catalogue_sha256);
        if (seed_values_equal(value, superseded.domain)) {
            return {std::move(superseded.domain), true, std::move(superseded.definitions)};
        }
    }
    Grant previous = build_grant(*this, account_id, false, false, f_.previous_reference, f_.previous_catalogue_sha256);
    if (seed_values_equal(value, previous.domain)) {
        return {std::move(previous.domain), false, std::move(previous.definitions)};
    }
    refuse("testing grant state does not match its assigned policy");
}

std::optional<Value> resolve_testing_grant(state::GameplayState& state, std::string_view account_id,
                                           const std::optional<state::AccountSeedPolicyReference>& recorded,
                                           const BoundNewAccountTestingPolicy* policy) {
    Value stored = state.testing_grant_snapshot();
    if (policy == nullptr) {
        if (!stored.is_null() || recorded) refuse("testing grant policy is unavailable");
        return std::nullopt;
    }
    if (!recorded) {
        if (!stored.is_null()) refuse("testing grant state has no assigned policy");
        return std::nullopt;
    }
    if (stored.is_null()) {
        if (!(*recorded == policy->reference())) refuse("testing grant state is unavailable");
        state.initialize_testing_grant(policy->seed_domain(account_id));
        stored = state.testing_grant_snapshot();
    } else if (const Value* version = stored.is_object() ? stored.find("schemaVersion") : nullptr;
               version != nullptr && version->is_int64() && version->as_int64() == LEGACY_STATE_SCHEMA_VERSION) {
        auto [legacy, current] = policy->migration_pair_for_assignment(account_id, *recorded);
        state.migrate_testing_grant(legacy, current);
        stored = state.testing_grant_snapshot();
    }
    return policy->validate_assigned_seed_domain(stored, account_id, *recorded);
}

}  // namespace brackmoor::server::launch
