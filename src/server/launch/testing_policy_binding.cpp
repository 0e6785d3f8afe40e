#include "server/launch/testing_policy_binding.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/pinned_read.hpp"
#include "server/launch/fresh_account_projection.hpp"
#include "server/launch/testing_account_reads.hpp"
#include "server/launch/testing_grant_seed.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::launch {
namespace {

using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw NewAccountTestingPolicyError(message); }

void require(bool ok, const char* message) {
    if (!ok) refuse(message);
}

constexpr std::size_t MAX_ENTRIES = testing_policy::MAX_CAPTURED_ENTRIES;

bool is_list(const Value* v) {
    return v != nullptr && v->is_array() && !v->as_array().empty() && v->as_array().size() <= MAX_ENTRIES;
}

bool is_int31(const Value* v) {
    return v != nullptr && v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 2'147'483'647;
}

struct Carry {
    SlotTable slots;
    Value evidence;
};

template <std::size_t N>
Carry check_carry(const Array& kept, const std::array<StarterCarryRow, N>& rows, std::string_view mode) {
    std::unordered_map<std::string, const Value*> by_define;
    for (const Value& d : kept) {
        const Value* define = d.find("define");
        if (define == nullptr || !define->is_string()) continue;
        if (!by_define.emplace(define->as_string(), &d).second) {
            refuse("testing grant starter carry definition is ambiguous");
        }
    }
    auto int_list = [](const Value* v) {
        return v != nullptr && v->is_array() &&
               std::all_of(v->as_array().begin(), v->as_array().end(), [](const Value& e) { return e.is_integer(); });
    };
    auto contains = [](const Value& list, std::int64_t n) {
        return std::any_of(list.as_array().begin(), list.as_array().end(),
                           [&](const Value& e) { return e.is_int64() && e.as_int64() == n; });
    };
    Carry out;
    Array items;
    for (const StarterCarryRow& row : rows) {
        const auto found = by_define.find(std::string(row.define));
        require(found != by_define.end(), "testing grant starter carry evidence is unavailable");
        const Value& d = *found->second;
        const Value* item_id = d.find("item_id");
        const Value* allowed = d.find("allowedSlots");
        require(item_id != nullptr && item_id->is_int64() && item_id->as_int64() == row.item_id && int_list(allowed) &&
                    contains(*allowed, row.slot) && int_list(d.find("fitItems")),
                "testing grant starter carry evidence is unavailable");
        out.slots.emplace_back(row.item_id, row.slot);
        items.push_back(Object{{"define", row.define}, {"itemId", row.item_id}, {"slot", row.slot}});
    }
    auto fits = [&](std::string_view define, std::initializer_list<std::int64_t> ids) {
        const Value& fit = by_define.at(std::string(define))->at("fitItems");
        return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return contains(fit, id); });
    };
    require(fits("WIN_BOLT_ACTION_RIFLE", {2, 10}) && fits("RIFLE_SCOPE_32MM", {5}) && fits("WIN_BULLETS", {5}),
            "testing grant starter carry compatibility is unavailable");
    out.evidence = Object{{"mode", mode}, {"items", std::move(items)}};
    return out;
}

Value parse_template(const std::string& body, const char* invalid) {
    try {
        Value v = json::parse(body);
        if (!v.is_object()) refuse(invalid);
        return v;
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) refuse("testing policy contains duplicate keys");
        if (error.kind() == json::ParseErrorKind::constant || error.kind() == json::ParseErrorKind::non_finite) {
            refuse("testing policy contains an unsupported number");
        }
        refuse(invalid);
    }
}

struct CatalogueInputs {
    Value connect;
    Value me;
    Value poll;
    Array kept;
    std::unordered_set<std::int64_t> forbidden;
    std::int64_t licence_slots = 0;
    std::vector<std::string> service_names;
    SlotTable starter_slots;
    Value document;
};

Value launcher_section(const LauncherCatalog& catalog) {
    Value launcher = catalog.public_payload();
    launcher.as_object().insert_or_assign("time_options", Array{catalog.time_option().payload()});
    return launcher;
}

Value launcher_bindings(const LauncherCatalog& catalog) {
    Array out;
    for (const CatalogExpedition& e : catalog.expeditions()) {
        out.push_back(Object{{"reserve", e.reserve.payload()},
                             {"spawn", e.spawn.payload()},
                             {"connectVariant", e.connect_variant},
                             {"worldReserveId", e.world_reserve_id ? Value(*e.world_reserve_id) : Value()},
                             {"worldItemSpawn", e.world_item_spawn ? e.world_item_spawn->payload() : Value()}});
    }
    return Value(std::move(out));
}

CatalogueInputs catalogue_inputs(const CapturedResponses& contracts, const LauncherCatalog& catalog) {
    const FirstPartyHosts& hosts = contracts.hosts();
    CatalogueInputs in;
    const auto connect = contracts.find("POST", hosts.host(HostRole::game_server), CONNECT_PATH);
    require(connect && !connect->body.empty(), "testing grant connect catalogue is unavailable");
    try {
        in.connect = json::parse(connect->body);
    } catch (const json::ParseError&) {
        refuse("testing grant connect catalogue is invalid");
    }
    const char* shape = "testing grant catalogue has an unsupported shape";
    require(in.connect.is_object(), shape);
    const Value* inventory = in.connect.find("inventory");
    require(inventory != nullptr && inventory->is_object(), shape);
    const Value* infos = inventory->find("infos");
    const Value* items = inventory->find("items");
    const Value* services = inventory->find("active_services");
    const Value* licences = in.connect.find("spawn_licenses");
    require(is_list(infos) && is_list(items) && services != nullptr && services->is_object() &&
                services->as_object().size() <= MAX_ENTRIES && is_list(licences),
            shape);
    for (const auto& [name, value] : services->as_object()) {
        require(!name.empty() && name.size() <= 256 && value.is_integer(), shape);
        in.service_names.push_back(name);
    }
    std::sort(in.service_names.begin(), in.service_names.end());
    for (const Value& flag : licences->as_array()) {
        require(flag.is_int64() && (flag.as_int64() == 0 || flag.as_int64() == 1), shape);
    }
    in.licence_slots = static_cast<std::int64_t>(licences->as_array().size());
    require(!catalog.expeditions().empty() &&
                std::any_of(catalog.expeditions().begin(), catalog.expeditions().end(),
                            [](const CatalogExpedition& e) { return !e.world_item_spawn; }),
            shape);

    std::unordered_set<std::int64_t> item_ids;
    for (const Value& d : infos->as_array()) {
        require(d.is_object() && is_int31(d.find("item_id")) && item_ids.insert(d.at("item_id").as_int64()).second &&
                    d.find("client_type") != nullptr && d.at("client_type").is_integer(),
                "testing grant inventory definition is invalid");
        const Value* units = d.find("units");
        const bool units_ok = units == nullptr || units->is_null() ||
                              (units->is_int64() && (units->as_int64() == -2 ||
                                                     (units->as_int64() >= 1 && units->as_int64() <= 2'147'483'647)));
        require(units_ok, "testing grant item-unit definition is invalid");
        const Value& type = d.at("client_type");
        if (type.is_int64() && type.as_int64() == testing_policy::DOG_CLIENT_TYPE) continue;
        in.kept.push_back(d);
    }
    require(!in.kept.empty(), "testing grant catalogue contains no equipment");
    Carry carry = check_carry(in.kept, STARTER_CARRY, testing_policy::STARTER_CARRY_MODE);
    in.starter_slots = std::move(carry.slots);

    for (const Value& item : items->as_array()) {
        std::int64_t guid = 0;
        try {
            if (!item.is_object() || item.find("guid") == nullptr) throw std::invalid_argument("guid");
            guid = store::parse_guid(item.at("guid"));
        } catch (const std::exception&) {
            refuse("testing grant source inventory is invalid");
        }
        require(in.forbidden.insert(guid).second, "testing grant source inventory is invalid");
    }

    const auto me = contracts.find("POST", hosts.host(HostRole::api), ME_PATH);
    const auto poll = contracts.find("POST", hosts.host(HostRole::api), POLL_PATH);
    require(me && !me->body.empty() && poll && !poll->body.empty(),
            "testing grant account projection template is unavailable");
    in.me = parse_template(me->body, "testing grant profile template is invalid");
    in.poll = parse_template(poll->body, "testing grant poll template is invalid");

    Value connect_copy = in.connect;
    Value me_copy = in.me;
    Value poll_copy = in.poll;
    Value connect_reset = reset_connect_account_values(connect_copy);
    Value me_reset = reset_me_account_values(me_copy);
    Value poll_reset = reset_poll_account_values(poll_copy);
    Value reads;
    try {
        reads = testing_account_projection_catalogue(contracts);
    } catch (const TestingAccountReadError&) {
        refuse("testing grant account-read catalogue is unavailable");
    }

    Object active;
    for (const std::string& name : in.service_names) active.insert_or_assign(name, 0);
    auto source = [](const std::string& body, Value projection) {
        return Value(Object{{"sourceBodySha256", crypto::sha256_hex(body, crypto::HexCase::upper)},
                            {"projection", std::move(projection)}});
    };
    in.document = Object{
        {"schema", testing_policy::CATALOGUE_SCHEMA},
        {"launcher", launcher_section(catalog)},
        {"launcherBindings", launcher_bindings(catalog)},
        {"inventoryDefinitions", Value(in.kept)},
        {"activeServices", std::move(active)},
        {"spawnLicenseSlots", in.licence_slots},
        {"starterCarry", std::move(carry.evidence)},
        {"accountValueProjection", Object{{"connect", source(connect->body, std::move(connect_reset))},
                                          {"me", source(me->body, std::move(me_reset))},
                                          {"poll", source(poll->body, std::move(poll_reset))},
                                          {"authenticatedReads", std::move(reads)}}},
    };
    return in;
}

Value previous_policy_document(const std::string& policy_id, const std::string& catalogue_sha256) {
    return Object{
        {"schema", testing_policy::SCHEMA},
        {"policy_id", policy_id},
        {"status", "testing_enabled"},
        {"catalogue", Object{{"digest_format", testing_policy::DIGEST_FORMAT}, {"content_sha256", catalogue_sha256}}},
        {"grants", Object{{"reserves", "all_global_launcher_reserves"},
                          {"licenses", "all_spawn_license_flags"},
                          {"equipment", "all_connect_inventory_definitions_except_dogs"},
                          {"counted_units", "definition_default"},
                          {"instances_per_definition", 1},
                          {"initial_slot", 0},
                          {"world_items", "none"},
                          {"dogs", "none"},
                          {"vessaline_account_values", "zero_account_values_except_default_stock_appearance_v1"},
                          {"starter_carry", "community_test_only_compatible_carry_v1"}}},
    };
}

}  // namespace

Value testing_catalogue_document(const CapturedResponses& contracts, const LauncherCatalog& launcher_catalog) {
    return catalogue_inputs(contracts, launcher_catalog).document;
}

std::string testing_catalogue_sha256(const CapturedResponses& contracts, const LauncherCatalog& launcher_catalog) {
    return testing_policy_digest(testing_catalogue_document(contracts, launcher_catalog));
}

BoundNewAccountTestingPolicy NewAccountTestingPolicy::bind(const CapturedResponses& contracts,
                                                           const LauncherCatalog& launcher_catalog,
                                                           const TestingPolicyBindOptions& options) const {
    CatalogueInputs in = catalogue_inputs(contracts, launcher_catalog);
    const std::string digest = testing_policy_digest(in.document);
    require(pinned::digest_equals(digest, catalogue_sha256_) && digest.size() == catalogue_sha256_.size(),
            "testing policy catalogue binding does not match");

    Carry previous_carry = check_carry(in.kept, PREVIOUS_STARTER_CARRY, testing_policy::PREVIOUS_STARTER_CARRY_MODE);
    Value previous_document = in.document;
    previous_document.as_object().insert_or_assign("starterCarry", previous_carry.evidence);
    const std::string derived_previous = testing_policy_digest(previous_document);

    const state::AccountSeedPolicyReference self = reference();
    std::optional<state::AccountSeedPolicyReference> superseded;
    std::optional<std::string> superseded_catalogue;
    std::optional<state::AccountSeedPolicyReference> previous;
    std::string previous_catalogue;
    const auto row = std::find_if(options.exact_predecessors.begin(), options.exact_predecessors.end(),
                                  [&](const ExactPredecessor& p) { return p.successor == self; });
    if (row != options.exact_predecessors.end()) {
        superseded = row->superseded;
        superseded_catalogue = row->superseded_catalogue_sha256;
        previous = row->previous;
        previous_catalogue = row->previous_catalogue_sha256;
    } else {
        previous_catalogue = derived_previous;
        std::string previous_id(DEFAULT_PREVIOUS_POLICY_ID);
        for (const PreviousPolicyId& entry : options.previous_policy_ids) {
            if (entry.catalogue_sha256 == derived_previous) previous_id = entry.policy_id;
        }
        const std::string content = testing_policy_digest(previous_policy_document(previous_id, derived_previous));
        previous = state::AccountSeedPolicyReference(std::string(testing_policy::SCHEMA), previous_id, content);
    }

    std::set<std::string> reserves;
    for (const CatalogExpedition& e : launcher_catalog.expeditions()) {
        if (!e.world_item_spawn) reserves.insert(e.reserve.option_id);
    }
    std::vector<std::string> info_json;
    info_json.reserve(in.kept.size());
    for (const Value& d : in.kept) info_json.push_back(testing_policy_canonical_json(d));

    BoundNewAccountTestingPolicy::Fields fields{
        .policy = *this,
        .catalogue_sha256 = digest,
        .previous_reference = std::move(*previous),
        .previous_catalogue_sha256 = std::move(previous_catalogue),
        .superseded_reference = std::move(superseded),
        .superseded_catalogue_sha256 = std::move(superseded_catalogue),
        .inventory_info_json = std::move(info_json),
        .forbidden_guids = std::move(in.forbidden),
        .spawn_license_slots = in.licence_slots,
        .active_service_names = std::move(in.service_names),
        .starter_slots = std::move(in.starter_slots),
        .previous_starter_slots = std::move(previous_carry.slots),
        .reserve_count = static_cast<std::int64_t>(reserves.size()),
        .native_profile_preflight = std::nullopt,
        .hosts = contracts.hosts(),
    };
    BoundNewAccountTestingPolicy probe_policy(fields);

    // Activation probe: the probe account's whole fresh composition.
    try {
        const std::string probe(testing_policy::PROBE_ACCOUNT_ID);
        const Value seed = probe_policy.seed_domain(probe);
        Value connect = in.connect;
        Value me = in.me;
        Value poll = in.poll;
        probe_policy.apply_to_connect(connect, seed, probe);
        probe_policy.apply_to_me(me, seed, probe);
        probe_policy.apply_to_poll(poll, seed, probe);
        fields.native_profile_preflight = validate_native_profile_preflight(
            {launcher_catalog.client_build(), in.connect, in.me, connect, me, poll}, options.identity, options.evidence);
    } catch (const NewAccountTestingPolicyError&) {
        refuse("testing grant native profile preflight failed");
    } catch (const NativeProfilePreflightError&) {
        refuse("testing grant native profile preflight failed");
    }
    return BoundNewAccountTestingPolicy(std::move(fields));
}

}  // namespace brackmoor::server::launch
