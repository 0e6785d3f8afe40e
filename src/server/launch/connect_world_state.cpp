/*
 * Records, in one static table, where each section of a connect response comes from, and builds
 * the sections that belong to a new test account. The name lists, the check for unknown sections
 * and the JSON description all read that table, so a new section needs a row there. The generator
 * does not: it fills a skeleton with placeholders, lets the testing policy write into it, then
 * copies out a fixed choice of sections and fields. Refusals raised here are
 * ConnectWorldStateError with a fixed message that carries no input values.
 */
#include "server/launch/connect_world_state.hpp"

#include <algorithm>
#include <utility>

namespace brackmoor::server::launch {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Being noreturn, it lets the code after a check rely on that check, such as the use of policy
// after the null test.
[[noreturn]] void refuse(const char* message) { throw ConnectWorldStateError(message); }

Array texts(const std::vector<std::string_view>& items) {
    Array out;
    for (std::string_view item : items) out.push_back(Value(item));
    return out;
}

}  // namespace

// Built once on first use and then shared by reference for the rest of the program. Row order is
// visible outside, because the name lists and the JSON description keep it.
const std::vector<SectionCoverage>& connect_section_coverage() {
    static const std::vector<SectionCoverage> TABLE = [] {
        // These are the same field lists that generate_connect_account_sections uses to pick its
        // output, so the table and the generated members change together.
        const std::vector<std::string_view> account(ACCOUNT_VALUE_FIELDS.begin(), ACCOUNT_VALUE_FIELDS.end());
        const std::vector<std::string_view> info(ACCOUNT_INFO_VALUE_FIELDS.begin(), ACCOUNT_INFO_VALUE_FIELDS.end());
        // Each row has one classification, which the name lists go by, but may have several
        // owners: network is classed as a policy default although identity data also feeds it.
        return std::vector<SectionCoverage>{
            {"err", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "0 for an accepted connect"},
            {"inventory", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {},
             "from the seed: every definition except dogs, one instance per definition at its starter slot, every "
             "active service 0"},
            {"spawn_licenses", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "every licence granted, 1 per slot"},
            {"wallet", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "em 0.0, gm 0.0"},
            {"skills", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "empty skill state"},
            {"boost", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "the testing default inventory capacity, no boosts"},
            {"competitions", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "empty"},
            {"user_stats", ACCOUNT_GENERATED, {ACCOUNT_GENERATED}, {}, "all statistics zero"},
            {"account", ACCOUNT_GENERATED, {ACCOUNT_GENERATED, IDENTITY_GENERATED}, account,
             "identity members come from the private identity projection"},
            {"account_info", ACCOUNT_GENERATED, {ACCOUNT_GENERATED, IDENTITY_GENERATED}, info,
             "identity and personal members come from the private identity projection"},
            {"network", POLICY_DEFAULT, {POLICY_DEFAULT, IDENTITY_GENERATED}, {"singleplayer", "clients"},
             "fixed solo flags; handle, host, address and user id from the identity projection; other captured "
             "members replayed"},
            {"config", DEFERRED_REPLAYED, {DEFERRED_REPLAYED, POLICY_DEFAULT}, {},
             "only the loopback address of the NAT facilitator is a fixed default; the rest is replayed from the "
             "capture"},
            {"expedition", RESERVE_VARIANT_OVERLAY, {RESERVE_VARIANT_OVERLAY}, {},
             "lodge and spatial members from the reserve variant"},
            {"populations", RESERVE_VARIANT_OVERLAY, {RESERVE_VARIANT_OVERLAY}, {},
             "from the reserve variant; community geometry is authored, not official"},
            {"species", RESERVE_VARIANT_OVERLAY, {RESERVE_VARIANT_OVERLAY}, {},
             "species and species ammunition per reserve, from the Application contract"},
            {"spawn", DEFERRED_REPLAYED, {DEFERRED_REPLAYED}, {}, "top-level spawn geometry, not generated"},
            {"locations", DEFERRED_REPLAYED, {DEFERRED_REPLAYED}, {}, "static reserve and lodge catalogue, not generated"},
        };
    }();
    return TABLE;
}

// Gives only the three solo members, not a whole network section. The clients key is present with
// an empty Value rather than left out.
Value single_player_network_defaults() {
    return Object{{"singleplayer", true}, {"clients", Value()}, {"max_players", MAX_SESSION_PLAYERS}};
}

namespace {
// Compares the classification only and ignores owners, so config is listed as deferred and not
// under the policy default it also names. The names are copied into strings, in table order.
std::vector<std::string> sections_of(std::string_view classification) {
    std::vector<std::string> out;
    for (const SectionCoverage& row : connect_section_coverage()) {
        if (row.classification == classification) out.emplace_back(row.section);
    }
    return out;
}
}  // namespace

// Does not include network, although generate_connect_account_sections emits that section too,
// because its row has another classification.
std::vector<std::string> account_generated_section_names() { return sections_of(ACCOUNT_GENERATED); }
// With the present table this gives config, spawn and locations.
std::vector<std::string> deferred_section_names() { return sections_of(DEFERRED_REPLAYED); }

// An empty result means that every key has a row. Duplicates collapse and the result is sorted:
// wallet, foo, foo gives just foo. Table sections absent from the keys are not reported.
std::set<std::string> unclassified_connect_sections(const Array& keys) {
    std::set<std::string> out;
    for (const Value& key : keys) {
        // The type is checked before as_string() is called on the key.
        if (!key.is_string()) refuse("connect section name is invalid");
        const auto& table = connect_section_coverage();
        const bool known = std::any_of(table.begin(), table.end(),
                                       [&](const SectionCoverage& row) { return row.section == key.as_string(); });
        if (!known) out.insert(key.as_string());
    }
    return out;
}

Value describe_connect_section_coverage() {
    Array out;
    for (const SectionCoverage& row : connect_section_coverage()) {
        out.push_back(Object{{"section", row.section},
                             {"classification", row.classification},
                             {"owners", texts(row.owners)},
                             {"generated_fields", texts(row.generated_fields)},
                             {"note", row.note}});
    }
    return Value(std::move(out));
}

// The caller may pass its own seed domain; with null, the policy derives one from the account id.
// The result is a partial connect object: identity members and the replayed or reserve sections
// have to come from elsewhere.
Value generate_connect_account_sections(const BoundNewAccountTestingPolicy* policy, std::string_view account_id,
                                        const Value* seed_domain) {
    if (policy == nullptr) refuse("bound testing policy is invalid");
    if (!is_testing_account_id(account_id)) refuse("account ID is invalid");
    // A negative count must stop here, since the cast to size_t below would turn -1 into an
    // enormous array length. Zero is accepted and gives an empty array.
    if (policy->spawn_license_slots() < 0) refuse("bound testing policy shape is invalid");
    Object services;
    for (const std::string& name : policy->active_service_names()) services.insert_or_assign(name, 0);
    Object account;
    // Every field starts as 0 and the loops below then replace some with text or booleans. The
    // order matters: run last, this loop would turn those back into 0.
    for (std::string_view field : CONNECT_ACCOUNT_FIELDS) account.insert_or_assign(field, 0);
    for (const char* field : {"avatar_url", "handle", "hostname"}) account.insert_or_assign(field, "");
    for (const char* field : {"facebook_enabled", "share_on_facebook"}) account.insert_or_assign(field, false);
    Object info;
    // Same pattern as for account: zeros first, then the members of another type.
    for (std::string_view field : CONNECT_ACCOUNT_INFO_FIELDS) info.insert_or_assign(field, 0);
    for (const char* field : {"country", "email", "locale", "steam_id", "timezone", "uuid"}) info.insert_or_assign(field, "");
    info.insert_or_assign("facebook_id", Value());
    // The skeleton gives the policy a complete shape to write into. Its zeros and empty lists are
    // starting values, and whatever stands in it after apply_to_connect is what gets copied out.
    // With three licence slots, spawn_licenses starts as [0, 0, 0].
    Value skeleton = Object{
        {"inventory", Object{{"infos", Array{}}, {"items", Array{}}, {"active_services", std::move(services)}}},
        {"spawn_licenses", Array(static_cast<std::size_t>(policy->spawn_license_slots()), Value(0))},
        {"account", std::move(account)},
        {"account_info", std::move(info)},
        {"wallet", Object{{"em", 0.0}, {"gm", 0.0}}},
        {"skills", Object{{"weapon", Object{}}, {"tracking", Array{}}, {"spotting", Array{}}}},
        {"boost", Object{{"default_inventory_capacity", 0}, {"boost", Array{}}}},
        {"competitions", Array{}},
        {"user_stats", Object{{"achievement_stats", Array{}},
                              {"first_time", 0},
                              {"bust_through_score", 0},
                              {"lane_bandit_score", 0},
                              {"user_stats", Object{{"distance", 0},
                                                    {"weapon", Object{}},
                                                    {"daily_missions", Object{}},
                                                    {"animal", Object{}},
                                                    {"duration", 0},
                                                    {"collectables", Object{}}}}}},
    };
    try {
        // Deriving the seed sits inside the try as well, so a policy error there is translated
        // like one from apply_to_connect.
        const Value seed = seed_domain != nullptr ? *seed_domain : policy->seed_domain(account_id);
        policy->apply_to_connect(skeleton, seed, account_id);
    } catch (const NewAccountTestingPolicyError&) {
        // Replaces the policy's own message with a fixed one. Exceptions of other types pass
        // through unchanged.
        refuse("connect account sections are unavailable");
    }
    Object out;
    // err and network have no place in the skeleton, so they are set directly and the policy call
    // cannot affect them.
    out.insert_or_assign("err", 0);
    out.insert_or_assign("network", single_player_network_defaults());
    for (const char* section : {"inventory", "spawn_licenses", "wallet", "skills", "boost", "competitions", "user_stats"}) {
        const Value* value = skeleton.find(section);
        // Looked up again after the policy has run, so a section lost on the way is refused
        // instead of being left out silently.
        if (value == nullptr) refuse("connect account sections are inconsistent");
        out.insert_or_assign(section, *value);
    }
    // Copies just the listed fields of a section. Fields outside the list are dropped, so their
    // placeholders do not go out as if they were generated values; a listed field that is missing
    // is refused.
    auto only = [&](const char* section, auto fields) {
        const Value* source = skeleton.find(section);
        if (source == nullptr || !source->is_object()) refuse("connect account sections are inconsistent");
        Object picked;
        for (std::string_view field : fields) {
            const Value* value = source->find(field);
            if (value == nullptr) refuse("connect account sections are inconsistent");
            picked.insert_or_assign(field, *value);
        }
        out.insert_or_assign(section, std::move(picked));
    };
    // account and account_info go through the filter because the table gives them identity members
    // as well, which this function does not supply.
    only("account", ACCOUNT_VALUE_FIELDS);
    only("account_info", ACCOUNT_INFO_VALUE_FIELDS);
    return Value(std::move(out));
}

}  // namespace brackmoor::server::launch
