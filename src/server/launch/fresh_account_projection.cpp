#include "server/launch/fresh_account_projection.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "shared/launch_catalog/checks.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_account_reads.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::launch {
namespace {

using detail::has_exact_members;
using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const std::string& message) { throw NewAccountTestingPolicyError(message); }

bool is_finite_double(const Value& v) { return v.is_double() && std::isfinite(v.as_double()); }

bool is_int_list(const Value& v) {
    return v.is_array() && std::all_of(v.as_array().begin(), v.as_array().end(),
                                       [](const Value& e) { return e.is_integer(); });
}

Value fresh_user_stats_inner() {
    return Object{{"distance", 0},  {"weapon", Object{}},   {"daily_missions", Object{}},
                  {"animal", Object{}}, {"duration", 0}, {"collectables", Object{}}};
}

Value fresh_user_stats() {
    return Object{{"achievement_stats", Array{}},
                  {"first_time", 0},
                  {"bust_through_score", 0},
                  {"lane_bandit_score", 0},
                  {"user_stats", fresh_user_stats_inner()}};
}

struct Shape {
    const char* label;
    std::initializer_list<std::string_view> members;
};

const Value* member_object(const Value& body, std::string_view path) {
    if (path == "user_stats.user_stats") {
        const Value* outer = body.find("user_stats");
        return outer != nullptr && outer->is_object() ? outer->find("user_stats") : nullptr;
    }
    return body.find(path);
}

}  // namespace

Value connect_reset_document() {
    return Object{
        {"account_info", Object{{"account_state", 1}, {"has_password", 1}, {"user_group", 1}}},
        {"account", Object{{"avatar", FRESH_AVATAR_ID},
                           {"avatar_id", FRESH_AVATAR_ID},
                           {"face", FRESH_AVATAR_ID},
                           {"fullbody_avatar", FRESH_FULLBODY_AVATAR},
                           {"gender", 1},
                           {"hunterscore", 0},
                           {"membership", 0}}},
        {"wallet", Object{{"em", 0.0}, {"gm", 0.0}}},
        {"skills", Object{{"weapon", Object{}}, {"tracking", Array{}}, {"spotting", Array{}}}},
        {"boost", Object{{"default_inventory_capacity", FRESH_INVENTORY_CAPACITY}, {"boost", Array{}}}},
        {"competitions", Array{}},
        {"user_stats", fresh_user_stats()},
    };
}

Value me_reset_document() {
    return Object{{"hunterscore", 0},        {"rank", 0},           {"memberSince", 0},
                  {"membershipExpires", -1}, {"membershipTitle", "Hunter"}, {"membershipType", "freeplay"},
                  {"licenseAccepted", 0},    {"friend_requests", 0}, {"gender", 1},
                  {"unread_messages", 0},    {"user_group", 1},      {"ems", 0.0},
                  {"gms", 0.0},              {"records", Object{}},  {"user_services", Object{}}};
}

Value poll_reset_document() {
    return Object{{"counter", 0}, {"unread_messages", 0}, {"friend_requests", 0},
                  {"ems", 0.0},   {"gms", 0.0},           {"avatar", ""}};
}

Value reset_connect_account_values(Value& payload) {
    const char* unavailable = "testing grant connect account projection is unavailable";
    if (!payload.is_object()) refuse(unavailable);
    static const Shape SHAPES[] = {
        {"connect account info",
         {"id", "uuid", "email", "locale", "country", "user_id", "steam_id", "timezone", "user_group", "facebook_id",
          "has_password", "account_state", "email_verified", "share_on_facebook"}},
        {"connect account",
         {"face", "avatar", "gender", "handle", "user_id", "hostname", "avatar_id", "account_id", "avatar_url",
          "membership", "hunterscore", "fullbody_avatar", "facebook_enabled", "share_on_facebook"}},
        {"connect wallet", {"em", "gm"}},
        {"connect skills", {"weapon", "spotting", "tracking"}},
        {"connect boost", {"default_inventory_capacity", "boost"}},
        {"connect user statistics", {"first_time", "user_stats", "achievement_stats", "lane_bandit_score",
                                     "bust_through_score"}},
        {"connect aggregate statistics", {"animal", "weapon", "distance", "duration", "collectables", "daily_missions"}},
    };
    static const char* PATHS[] = {"account_info", "account", "wallet", "skills", "boost", "user_stats",
                                  "user_stats.user_stats"};
    for (std::size_t i = 0; i < std::size(SHAPES); ++i) {
        const Value* object = member_object(payload, PATHS[i]);
        if (object == nullptr || !has_exact_members(*object, SHAPES[i].members)) {
            refuse(std::string(SHAPES[i].label) + " is unavailable");
        }
    }
    struct Integers {
        const char* path;
        const char* label;
        std::initializer_list<const char*> members;
    };
    static const Integers INTEGERS[] = {
        {"account_info", "connect account info", {"account_state", "has_password", "user_group"}},
        {"account", "connect account",
         {"avatar", "avatar_id", "face", "fullbody_avatar", "gender", "hunterscore", "membership"}},
        {"user_stats", "connect user statistics", {"first_time", "bust_through_score", "lane_bandit_score"}},
        {"user_stats.user_stats", "connect aggregate statistics", {"distance", "duration"}},
        {"boost", "connect boost", {"default_inventory_capacity"}},
    };
    for (const Integers& group : INTEGERS) {
        const Value& object = *member_object(payload, group.path);
        for (const char* member : group.members) {
            if (!object.at(member).is_integer()) refuse(std::string(group.label) + " " + member + " is invalid");
        }
    }
    const Value& wallet = payload.at("wallet");
    if (!is_finite_double(wallet.at("em"))) refuse("connect wallet em is invalid");
    if (!is_finite_double(wallet.at("gm"))) refuse("connect wallet gm is invalid");
    const Value& skills = payload.at("skills");
    const Value& user_stats = payload.at("user_stats");
    const Value& inner = user_stats.at("user_stats");
    const Value* competitions = payload.find("competitions");
    bool ok = skills.at("weapon").is_object() && is_int_list(skills.at("tracking")) &&
              is_int_list(skills.at("spotting")) && payload.at("boost").at("boost").is_array() &&
              user_stats.at("achievement_stats").is_array() && competitions != nullptr && competitions->is_array();
    if (ok) {
        for (const auto& [key, value] : skills.at("weapon").as_object()) ok = ok && value.is_integer();
        for (const char* key : {"weapon", "daily_missions", "animal", "collectables"}) ok = ok && inner.at(key).is_object();
    }
    if (!ok) refuse(unavailable);

    Value reset = connect_reset_document();
    for (const char* section : {"account_info", "account", "wallet"}) {
        Value& target = payload.at(section);
        for (const auto& [key, value] : reset.at(section).as_object()) target.as_object().insert_or_assign(key, value);
    }
    for (const char* section : {"skills", "boost"}) {
        Value& target = payload.at(section);
        for (const auto& [key, value] : reset.at(section).as_object()) target.as_object().insert_or_assign(key, value);
    }
    Value& stats = payload.at("user_stats");
    for (const char* key : {"achievement_stats", "first_time", "bust_through_score", "lane_bandit_score"}) {
        stats.as_object().insert_or_assign(key, reset.at("user_stats").at(key));
    }
    stats.as_object().insert_or_assign("user_stats", fresh_user_stats_inner());
    payload.as_object().insert_or_assign("competitions", Array{});
    return reset;
}

Value reset_me_account_values(Value& payload) {
    const char* unavailable = "testing grant profile account projection is unavailable";
    if (!has_exact_members(payload,
                           {"id", "ems", "gms", "rank", "uuid", "items", "avatar", "gender", "handle", "locale",
                            "country", "records", "hostname", "timezone", "continent", "user_group", "worlditems",
                            "hunterscore", "memberSince", "user_services", "membershipType", "friend_requests",
                            "licenseAccepted", "membershipTitle", "unread_messages", "membershipExpires"})) {
        refuse(unavailable);
    }
    for (const char* key : {"hunterscore", "rank", "memberSince", "membershipExpires", "licenseAccepted",
                            "friend_requests", "gender", "unread_messages", "user_group"}) {
        if (!payload.at(key).is_integer()) refuse(std::string("testing grant profile ") + key + " is invalid");
    }
    for (const char* key : {"ems", "gms"}) {
        if (!is_finite_double(payload.at(key))) refuse(std::string("testing grant profile ") + key + " is invalid");
    }
    if (!payload.at("membershipTitle").is_string() || !payload.at("membershipType").is_string() ||
        !payload.at("records").is_object() || !payload.at("user_services").is_object()) {
        refuse(unavailable);
    }
    Value reset = me_reset_document();
    for (const auto& [key, value] : reset.as_object()) payload.as_object().insert_or_assign(key, value);
    return reset;
}

Value reset_poll_account_values(Value& payload) {
    if (!has_exact_members(payload, {"ems", "gms", "avatar", "counter", "friend_requests", "unread_messages"}) ||
        !payload.at("avatar").is_string()) {
        refuse("testing grant poll account projection is unavailable");
    }
    for (const char* key : {"counter", "unread_messages", "friend_requests"}) {
        if (!payload.at(key).is_integer()) refuse(std::string("testing grant poll ") + key + " is invalid");
    }
    for (const char* key : {"ems", "gms"}) {
        if (!is_finite_double(payload.at(key))) refuse(std::string("testing grant poll ") + key + " is invalid");
    }
    Value reset = poll_reset_document();
    for (const auto& [key, value] : reset.as_object()) payload.as_object().insert_or_assign(key, value);
    return reset;
}

Value inventory_summary(const Array& rows) {
    Object out;
    for (const Value& row : rows) {
        const Value& units = row.at("units");
        out.insert_or_assign(row.at("item_id").integer_text(), units.is_null() ? Value(Array{1}) : Value(Array{1, units}));
    }
    return Value(std::move(out));
}

void BoundNewAccountTestingPolicy::apply_to_connect(Value& payload, const Value& seed_domain,
                                                    std::string_view account_id) const {
    ProjectionSeed seed = projection_seed(seed_domain, account_id);
    const char* unavailable = "testing grant connect template is unavailable";
    if (!payload.is_object()) refuse(unavailable);
    const Value* inventory = payload.find("inventory");
    if (inventory == nullptr || !inventory->is_object()) refuse(unavailable);
    const Value* infos = inventory->find("infos");
    const Value* items = inventory->find("items");
    const Value* services = inventory->find("active_services");
    if (infos == nullptr || !infos->is_array() || items == nullptr || !items->is_array() || services == nullptr ||
        !services->is_object() || services->as_object().size() != f_.active_service_names.size()) {
        refuse(unavailable);
    }
    for (const std::string& name : f_.active_service_names) {
        const Value* value = services->find(name);
        if (value == nullptr || !value->is_integer()) refuse(unavailable);
    }
    const Value* licences = payload.find("spawn_licenses");
    if (licences == nullptr || !licences->is_array() ||
        licences->as_array().size() != static_cast<std::size_t>(f_.spawn_license_slots)) {
        refuse(unavailable);
    }
    for (const Value& flag : licences->as_array()) {
        if (!flag.is_int64() || (flag.as_int64() != 0 && flag.as_int64() != 1)) refuse(unavailable);
    }
    reset_connect_account_values(payload);
    Value& inv = payload.at("inventory");
    inv.as_object().insert_or_assign("infos", std::move(seed.definitions));
    inv.as_object().insert_or_assign("items", seed.seed.at("inventory").at("items"));
    Object active;
    for (const std::string& name : f_.active_service_names) active.insert_or_assign(name, 0);
    inv.as_object().insert_or_assign("active_services", std::move(active));
    payload.as_object().insert_or_assign(
        "spawn_licenses", Value(Array(static_cast<std::size_t>(f_.spawn_license_slots), Value(1))));
}

void BoundNewAccountTestingPolicy::apply_to_me(Value& payload, const Value& seed_domain,
                                               std::string_view account_id) const {
    ProjectionSeed seed = projection_seed(seed_domain, account_id);
    const Value* items = payload.is_object() ? payload.find("items") : nullptr;
    const Value* worlditems = payload.is_object() ? payload.find("worlditems") : nullptr;
    if (items == nullptr || !items->is_object() || worlditems == nullptr || !worlditems->is_array()) {
        refuse("testing grant profile template is unavailable");
    }
    reset_me_account_values(payload);
    payload.as_object().insert_or_assign("items", inventory_summary(seed.seed.at("inventory").at("items").as_array()));
    payload.as_object().insert_or_assign("worlditems", Array{});
    payload.as_object().insert_or_assign("user_services", Object{});
}

void BoundNewAccountTestingPolicy::apply_to_poll(Value& payload, const Value& seed_domain,
                                                 std::string_view account_id) const {
    projection_seed(seed_domain, account_id);
    reset_poll_account_values(payload);
}

Value BoundNewAccountTestingPolicy::project_account_read(const AccountReadRoute& route, const Value& payload,
                                                         const Value& seed_domain, std::string_view account_id) const {
    projection_seed(seed_domain, account_id);
    try {
        return project_testing_account_read(Array{route.method, route.host, route.path}, payload, f_.hosts);
    } catch (const TestingAccountReadError&) {
        refuse("testing grant account-read projection is unavailable");
    }
}

std::pair<store::ItemUnitCatalog, store::WorldItemCatalog> BoundNewAccountTestingPolicy::catalogs_for_account(
    const Value& seed_domain, std::string_view account_id) const {
    ProjectionSeed seed = projection_seed(seed_domain, account_id);
    Value connect = Object{{"inventory", Object{{"infos", std::move(seed.definitions)},
                                                {"items", seed.seed.at("inventory").at("items")}}}};
    const Value me = Object{{"worlditems", Array{}}};
    try {
        return {store::ItemUnitCatalog::from_connect(connect), store::WorldItemCatalog::from_payloads(connect, &me)};
    } catch (const std::exception&) {
        refuse("testing grant catalogue cannot be projected");
    }
}

}  // namespace brackmoor::server::launch
