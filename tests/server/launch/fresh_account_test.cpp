// The fresh-account projections of the captured connect, Me/me and Me/poll,
// the twelve account reads, the native profile preflight and the connect
// world-state generator, on the demo contracts and variations of them.
#include <gtest/gtest.h>

#include "server/launch/connect_world_state.hpp"
#include "server/launch/fresh_account_projection.hpp"
#include "server/launch/testing_account_reads.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"
#include "testing_policy_support.hpp"

namespace brackmoor::server::launch {
namespace {

using namespace testing_support;
using json::Array;
using json::Object;
using json::Value;

// The payloads one projection run works on. The apply methods edit them in place, so a test that
// needs the captured state afterwards takes its own copy first or calls captured() again.
struct Captured {
    Value connect;
    Value me;
    Value poll;
};

// Parses the three bodies again on each call, so the values of one Captured never reach another,
// and a table case can damage its own freely.
Captured captured() {
    MapResponses m(world().store);
    return {json::parse(m.connect()), json::parse(m.me()), json::parse(m.poll())};
}

// ---- FreshAccountProjection -------------------------------------------------

const Value& item_of_seed(const Value& seed, std::int64_t item_id) {
    // The returned reference points into seed and lives no longer than it does.
    for (const Value& row : seed.at("inventory").at("items").as_array()) {
        if (row.at("item_id") == Value(item_id)) return row;
    }
    throw std::runtime_error("no such item");
}

TEST(FreshAccountProjection, StarterAccountAnswers) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    // One seed feeds connect, me, poll and the catalogues, so the GUID looked up in it further
    // down is one the projections used.
    const Value seed = bound.seed_domain(ACCOUNT);
    Captured c = captured();
    // Copied before apply_to_connect rewrites the payload in place; the order and left-alone
    // checks below compare with it.
    const Value source = c.connect;
    bound.apply_to_connect(c.connect, seed, ACCOUNT);
    const Value& inventory = c.connect.at("inventory");
    ASSERT_EQ(inventory.at("infos").as_array().size(), 8u);
    ASSERT_EQ(inventory.at("items").as_array().size(), 8u);
    for (const Value& row : inventory.at("items").as_array()) {
        const std::int64_t guid = std::stoll(row.at("guid").as_string());
        EXPECT_FALSE(bound.forbidden_guids().contains(guid));
        // Items 5 and 10 are the pair that shares a slot, so eight instances need only seven
        // slots, the count the preflight test expects.
        if (row.at("item_id") == Value(5) || row.at("item_id") == Value(10)) {
            EXPECT_EQ(row.at("slot"), Value(1));
        }
    }
    EXPECT_EQ(c.connect.at("wallet"), Value(Object{{"em", 0.0}, {"gm", 0.0}}));
    // The number kind is checked apart from the value because it matters to the templates: an
    // integer 0 in wallet em is refused in the table below.
    EXPECT_TRUE(c.connect.at("wallet").at("em").is_double());
    for (const char* key : {"avatar", "avatar_id", "face"}) EXPECT_EQ(c.connect.at("account").at(key), Value(1000002));
    EXPECT_EQ(c.connect.at("account").at("fullbody_avatar"), Value(39089395));
    EXPECT_EQ(c.connect.at("boost").at("default_inventory_capacity"), Value(10000));
    EXPECT_EQ(c.connect.at("competitions"), Value(Array{}));
    for (const Value& flag : c.connect.at("spawn_licenses").as_array()) EXPECT_EQ(flag, Value(1));
    for (const auto& [name, value] : inventory.at("active_services").as_object()) EXPECT_EQ(value, Value(0));
    // Members stay where the capture had them; others are left alone.
    EXPECT_EQ(c.connect.at("account").as_object().members().front().first,
              source.at("account").as_object().members().front().first);
    EXPECT_EQ(c.connect.at("config"), source.at("config"));
    EXPECT_EQ(c.connect.at("account").at("handle"), source.at("account").at("handle"));

    bound.apply_to_me(c.me, seed, ACCOUNT);
    // A summary entry lists a count and, for an item with units, those units: item 10 is one
    // instance of 30, while item 5 has none and stays at [1].
    EXPECT_EQ(c.me.at("items").at("10"), Value(Array{1, 30}));
    EXPECT_EQ(c.me.at("items").at("5"), Value(Array{1}));
    EXPECT_EQ(c.me.at("worlditems"), Value(Array{}));
    EXPECT_EQ(c.me.at("membershipTitle"), Value("Hunter"));
    bound.apply_to_poll(c.poll, seed, ACCOUNT);
    EXPECT_EQ(c.poll, poll_reset_document());

    const auto [units, world_items] = bound.catalogs_for_account(seed, ACCOUNT);
    EXPECT_EQ(units.items().size(), 8u);
    // Units are keyed by GUID, not by item ID, so the GUID is first looked up in the seed that
    // built the catalogue.
    const std::int64_t cartridges = std::stoll(item_of_seed(seed, 10).at("guid").as_string());
    EXPECT_EQ(units.effective_units().at(cartridges), 30);
    EXPECT_EQ(world_items.items_in_map_order().size(), 8u);

    // The previous full grant lists every kept definition once.
    Captured p = captured();
    // A second capture is needed because c.connect already holds the starter inventory. This seed
    // is accepted as well, unlike the first legacy seed at the end of the next test.
    bound.apply_to_connect(p.connect, bound.previous_seed_domain(ACCOUNT), ACCOUNT);
    EXPECT_EQ(p.connect.at("inventory").at("infos").as_array().size(), bound.inventory_info_json().size());
    EXPECT_EQ(p.connect.at("inventory").at("items").as_array().size(), bound.inventory_info_json().size());
}

TEST(FreshAccountProjection, TemplateRefusalsTable) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    const Value seed = bound.seed_domain(ACCOUNT);
    enum Route { connect, me, poll };
    struct Case {
        const char* name;
        Route route;
        std::function<void(Value&)> change;
        const char* message;
    };
    // Number kinds are strict: an integer 0 for em, ems or gms, true for a state and 1.0 for a
    // rank are refused although they equal or resemble the right value. So are extra members and
    // missing ones, since a capture of another shape could otherwise be passed on unnoticed in an
    // account's answer.
    const Case cases[] = {
        {"integer wallet em", connect, [](Value& v) { v.at("wallet").as_object().insert_or_assign("em", 0); },
         "connect wallet em is invalid"},
        {"extra account member", connect, [](Value& v) { v.at("account").as_object().insert_or_assign("x", 1); },
         "connect account is unavailable"},
        {"boolean account state", connect,
         [](Value& v) { v.at("account_info").as_object().insert_or_assign("account_state", true); },
         "connect account info account_state is invalid"},
        {"no aggregate statistics", connect,
         [](Value& v) { v.at("user_stats").as_object().erase("user_stats"); }, "connect user statistics is unavailable"},
        {"dropped service name", connect,
         [](Value& v) {
             // Drops the first service whatever its name is, so the case does not depend on the
             // capture's order; the names have to match as a full set.
             Object& services = v.at("inventory").at("active_services").as_object();
             services.erase(services.members().front().first);
         },
         "testing grant connect template is unavailable"},
        {"licence flag 2", connect, [](Value& v) { v.at("spawn_licenses").as_array()[0] = Value(2); },
         "testing grant connect template is unavailable"},
        {"no competitions", connect, [](Value& v) { v.as_object().erase("competitions"); },
         "testing grant connect account projection is unavailable"},
        {"boolean tracking", connect,
         [](Value& v) { v.at("skills").as_object().insert_or_assign("tracking", Array{true}); },
         "testing grant connect account projection is unavailable"},
        {"Me/me extra member", me, [](Value& v) { v.as_object().insert_or_assign("x", 1); },
         "testing grant profile account projection is unavailable"},
        {"Me/me integer ems", me, [](Value& v) { v.as_object().insert_or_assign("ems", 0); },
         "testing grant profile ems is invalid"},
        {"Me/me rank 1.0", me, [](Value& v) { v.as_object().insert_or_assign("rank", 1.0); },
         "testing grant profile rank is invalid"},
        {"Me/me worlditems object", me, [](Value& v) { v.as_object().insert_or_assign("worlditems", Object{}); },
         "testing grant profile template is unavailable"},
        {"Me/poll integer gms", poll, [](Value& v) { v.as_object().insert_or_assign("gms", 0); },
         "testing grant poll gms is invalid"},
        {"Me/poll avatar null", poll, [](Value& v) { v.as_object().insert_or_assign("avatar", Value()); },
         "testing grant poll account projection is unavailable"},
    };
    for (const Case& c : cases) {
        Captured t = captured();
        Value& payload = c.route == connect ? t.connect : c.route == me ? t.me : t.poll;
        c.change(payload);
        // Taken after the damage and before the call, so the last comparison shows that a refusal
        // leaves the payload untouched, with no half-written projection.
        const Value before = payload;
        const std::string message = refusal<NewAccountTestingPolicyError>([&] {
            if (c.route == connect) bound.apply_to_connect(payload, seed, ACCOUNT);
            if (c.route == me) bound.apply_to_me(payload, seed, ACCOUNT);
            if (c.route == poll) bound.apply_to_poll(payload, seed, ACCOUNT);
        });
        EXPECT_EQ(message, c.message) << c.name;
        // Comparing the written text also catches a moved member or a number that changed kind.
        EXPECT_EQ(json::to_answer_json(payload), json::to_answer_json(before)) << c.name << ": changed on refusal";
    }
    Captured t = captured();
    // The payload is intact here; it is the seed, made by the first legacy policy, that does not
    // belong to the assigned one.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>(
                  [&] { bound.apply_to_connect(t.connect, bound.legacy_seed_domain_v1(ACCOUNT), ACCOUNT); }),
              "testing grant state does not match its assigned policy");
}

// ---- TestingAccountReads ----------------------------------------------------

Value route(std::string method, std::string host, std::string path) { return Array{method, host, path}; }

TEST(TestingAccountReads, ProjectionsAndRefusalsTable) {
    MapResponses m(world().store);
    const std::string api = hosts().host(HostRole::api);
    auto read = [&](std::string_view path) { return m.json("POST", HostRole::api, path); };
    // Case, method, host and trailing slashes do not matter.
    std::string upper_host = api;
    // std::toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(project_testing_account_read(route("post", upper_host, "/V1/ME/FRIENDS/"), read("/v1/Me/friends")),
              Value(Object{{"friendCount", 0}, {"friends", Array{}}, {"pending", Array{}}, {"requestCount", 0},
                           {"requests", Array{}}}));
    EXPECT_EQ(refusal<TestingAccountReadError>(
                  [&] { project_testing_account_read(route("POST", api, "/v1/Me/enemies"), Object{}); }),
              "testing-account read route is unsupported");
    // Two parts instead of method, host and path: the route's form has its own sentence, apart
    // from a well-formed but unknown route, which is called unsupported.
    EXPECT_EQ(refusal<TestingAccountReadError>([&] { project_testing_account_read(Array{"POST", api}, Object{}); }),
              "testing-account read route is invalid");

    struct Case {
        const char* name;
        std::string_view path;
        std::function<void(Value&)> change;
        const char* message;  // "" when accepted
    };
    // Near pairs mark where a rule ends: a skill list takes 0.5 but a skill value of true is
    // refused, and dog key 0 passes while 01, with its leading zero, does not.
    const Case cases[] = {
        {"negative completed mission", "/v1/Mission/missions",
         [](Value& v) { v.at("completed").as_array().push_back(-1); }, "mission template is invalid"},
        {"20,001 available missions", "/v1/Mission/missions",
         [](Value& v) { v.as_object().insert_or_assign("available", Array(20'001, Value(1))); },
         "mission template is invalid"},
        {"extra statistics data", "/v1/Statistics/total",
         [](Value& v) { v.at("data").as_object().insert_or_assign("x", Object{}); }, "statistics data template is invalid"},
        {"binary64 skills", "/v1/Skill/list", [](Value& v) { v.at("tracking").as_array().push_back(0.5); }, ""},
        {"boolean skill", "/v1/Skill/list",
         [](Value& v) { v.at("weapon").as_object().insert_or_assign("bow", true); }, "skill template is invalid"},
        {"dog key 01", "/v1/Inventory/dict",
         [](Value& v) { v.as_object().insert_or_assign("01", Array{}); }, "dog inventory template is invalid"},
        {"dog key 0", "/v1/Inventory/dict", [](Value& v) { v.as_object().insert_or_assign("0", Array{}); }, ""},
        {"dog entry extra", "/v1/Inventory/dict",
         [](Value& v) { v.at("1301").as_array()[0].as_object().insert_or_assign("x", 1); },
         "dog entry template is invalid"},
        {"six days", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) { v.at("calendar").as_array().pop_back(); }, "daily mission template is invalid"},
        {"day 3 translations", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) {
             // Index 2 is day 3. rewards_translations is not accepted there, while the calendar
             // test sees it in the projected day 1 and finds it absent from day 2.
             v.at("calendar").as_array()[2].as_object().insert_or_assign("rewards_translations", Array{});
         },
         "daily mission template is invalid"},
        {"day 2 today", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) { v.at("calendar").as_array()[1].as_object().insert_or_assign("today", true); },
         "daily mission template is invalid"},
        {"reward item id", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) {
             v.at("calendar").as_array()[0].at("rewards").as_array()[0].as_object().insert_or_assign("item_id", 5);
         },
         "daily mission reward template is invalid"},
        {"difficulty alias", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) { v.at("calendar").as_array()[3].at("difficulty").as_object().insert_or_assign("alias", 1); },
         "daily mission difficulty template is invalid"},
        {"streak member", "/v1/Daily_Mission/get_daily_missions_calendar",
         [](Value& v) { v.at("broken_streak_info").as_object().insert_or_assign("x", 1); },
         "daily mission streak template is invalid"},
        {"wallet history object", "/v1/Wallet/bank_transactions", [](Value& v) { v = Object{}; },
         "wallet history template is invalid"},
        {"achievement boolean value", "/v1/Achievement/stats",
         [](Value& v) { v.as_array()[0].as_object().insert_or_assign("value", false); },
         "achievement entry template is invalid"},
        {"bundle key", "/v1/Membership_Bundle/get_active",
         [](Value& v) { v.as_object().insert_or_assign("x", Array{}); }, "membership bundle template is invalid"},
        {"membership type number", "/v1/Membership/get_type",
         [](Value& v) { v.as_object().insert_or_assign("membership_type", 1); }, "membership template is invalid"},
        {"expedition total text", "/v1/Expedition/list",
         [](Value& v) { v.as_object().insert_or_assign("total", "1"); }, "expedition history template is invalid"},
    };
    for (const Case& c : cases) {
        Value payload = read(c.path);
        c.change(payload);
        // An accepted change gives an empty message, which equals the empty text in the table.
        EXPECT_EQ(refusal<TestingAccountReadError>(
                      [&] { project_testing_account_read(route("POST", api, std::string(c.path)), payload); }),
                  c.message)
            << c.name;
    }
    // A loadout item with its GUID but without its slot.
    const std::string engine = hosts().host(HostRole::engine_api);
    Value loadouts = m.json("GET", HostRole::engine_api, "/game/user/loadout");
    // The unchanged answer is projected first, which shows that the template is accepted and that
    // captured loadouts are not passed on. The call must leave loadouts as it is, since the next
    // line still needs its first item.
    EXPECT_EQ(project_testing_account_read(route("GET", engine, "/game/user/loadout"), loadouts), Value(Array{}));
    loadouts.as_array()[0].at("items").as_array()[0].as_object().erase("slot_id");
    EXPECT_EQ(refusal<TestingAccountReadError>(
                  [&] { project_testing_account_read(route("GET", engine, "/game/user/loadout"), loadouts); }),
              "loadout entry template is invalid");
}

TEST(TestingAccountReads, CalendarKeepsTheScheduleOnly) {
    MapResponses m(world().store);
    const Value captured = m.json("POST", HostRole::api, "/v1/Daily_Mission/get_daily_missions_calendar");
    // Without a captured 1 the projected 0 below would prove nothing.
    ASSERT_EQ(captured.at("is_frozen"), Value(1));
    const Value projected = project_testing_account_read(
        route("POST", hosts().host(HostRole::api), "/v1/Daily_Mission/get_daily_missions_calendar"), captured);
    EXPECT_EQ(projected.at("is_frozen"), Value(0));
    EXPECT_EQ(projected.at("broken_streak_info"), Value(Object{{"has_broken_streak", false}, {"streak_larger", 0}}));
    EXPECT_EQ(projected.at("mission_end"), captured.at("mission_end"));
    const Array& days = projected.at("calendar").as_array();
    ASSERT_EQ(days.size(), 7u);
    std::vector<std::string> order;
    for (const auto& member : days[0].as_object()) order.push_back(member.first);
    EXPECT_EQ(order, (std::vector<std::string>{"day_number", "rewards", "image", "mission", "difficulty", "date",
                                               "species", "objectives", "character", "protected", "today",
                                               "rewards_translations"}));
    EXPECT_EQ(days[0].at("mission"), captured.at("calendar").at(std::size_t{0}).at("mission"));
    EXPECT_EQ(days[1].at("protected"), Value(false));
    // Day 1 keeps its captured mission while day 2 has null in its place; rewards_translations is
    // left out there altogether, which is not the same as null.
    EXPECT_EQ(days[1].at("mission"), Value());
    EXPECT_FALSE(days[1].as_object().contains("rewards_translations"));
}

TEST(TestingAccountReads, CatalogueBindsTheSourceBytes) {
    MapResponses m(world().store);
    const Value before = testing_account_projection_catalogue(m);
    ASSERT_EQ(before.as_array().size(), 12u);
    EXPECT_EQ(before.as_array()[0].at("method"), Value("GET"));
    std::string& body = m.body("POST", HostRole::api, "/v1/Skill/list");
    // The space goes in front of the body's last character, so the JSON value is unchanged and
    // only the bytes differ.
    body.insert(body.size() - 1, " ");
    const Value after = testing_account_projection_catalogue(m);
    for (std::size_t i = 0; i < 12; ++i) {
        const bool skills = before.as_array()[i].at("path") == Value("/v1/Skill/list");
        EXPECT_EQ(before.as_array()[i].at("sourceBodySha256") == after.as_array()[i].at("sourceBodySha256"), !skills);
        // The projection is built from the parsed value, so the extra space does not show in it.
        EXPECT_EQ(before.as_array()[i].at("projection"), after.as_array()[i].at("projection"));
    }
    m.body("POST", HostRole::api, "/v1/Skill/list") = R"({"weapon":{},"weapon":{}})";
    EXPECT_EQ(refusal<TestingAccountReadError>([&] { testing_account_projection_catalogue(m); }),
              "testing-account read template contains duplicate keys");
    const auto keys = testing_account_read_dispatch_routes(hosts());
    // The dispatch key is in lower case where the template path is spelled /v1/Me/friends, which
    // lets a lookup ignore the case of a request. Index 4 relies on the fixed order of the routes.
    EXPECT_EQ(keys[4].path, "/v1/me/friends");
}

// ---- NativeProfilePreflight -------------------------------------------------

struct Probe {
    // The capture as it was, needed so that the preflight can tell whether its GUIDs or identity
    // texts survived in projected.
    Captured source;
    Captured projected;
};

// Builds a pair that passes the preflight. One seed serves all three answers, because the
// preflight compares the inventory of connect with the summary in me and refuses a difference.
Probe probe() {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    const std::string id(testing_policy::PROBE_ACCOUNT_ID);
    const Value seed = bound.seed_domain(id);
    // Two separate captures: the apply calls below must not reach the source half.
    Probe p{captured(), captured()};
    bound.apply_to_connect(p.projected.connect, seed, id);
    bound.apply_to_me(p.projected.me, seed, id);
    bound.apply_to_poll(p.projected.poll, seed, id);
    return p;
}

// The defaults describe an accepted run, so a test passes only the build or the identity
// operations it wants to vary. No captured poll is handed over; the source side consists of
// connect and me.
NativeProfilePreflightReport run(const Probe& p, std::string_view build = preflight::EXACT_CLIENT_BUILD,
                                 const IdentityProjectionOps& ops = world().options().identity) {
    return validate_native_profile_preflight(
        {build, p.source.connect, p.source.me, p.projected.connect, p.projected.me, p.projected.poll}, ops,
        world().options().evidence);
}

// Like item_of_seed but on a connect payload, and writable: the returned row is the payload's own,
// so an edit reaches the preflight.
Value& item_of(Value& connect, std::int64_t item_id) {
    for (Value& row : connect.at("inventory").at("items").as_array()) {
        if (row.at("item_id") == Value(item_id)) return row;
    }
    throw std::runtime_error("no such item");
}

TEST(NativeProfilePreflight, RefusalsTable) {
    {
        // The untouched pair has to pass first; otherwise a refusal in the table might not come
        // from its change.
        const Probe p = probe();
        const NativeProfilePreflightReport report = run(p);
        EXPECT_EQ(report.populated_slot_count(), 7);
        EXPECT_EQ(report.public_document().at("counts").at("inventory_instances"), Value(8));
    }
    struct Case {
        const char* name;
        std::function<void(Probe&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"captured GUID reused",
         [](Probe& p) {
             // The GUID comes from the source capture, so the row is well formed and fails because
             // a captured instance identity shows up in the projected account.
             item_of(p.projected.connect, 5).as_object().insert_or_assign(
                 "guid", p.source.connect.at("inventory").at("items").as_array()[0].at("guid"));
         },
         "native profile inventory instance is invalid"},
        {"definition without an instance",
         [](Probe& p) {
             // infos still lists the item whose row is removed here, so a definition is left
             // without an instance.
             Array& items = p.projected.connect.at("inventory").at("items").as_array();
             items.erase(items.begin() + 2);
         },
         "native profile inventory instance is invalid"},
        {"two instances of one item",
         [](Probe& p) {
             Array& items = p.projected.connect.at("inventory").at("items").as_array();
             Value copy = items[3];
             // The new GUID rules out a GUID clash as the reason; what is left is a second
             // instance of the same item ID.
             copy.as_object().insert_or_assign("guid", "123");
             items.push_back(copy);
         },
         "native profile inventory instance is invalid"},
        {"two instances in slot 18",
         [](Probe& p) { item_of(p.projected.connect, 39).as_object().insert_or_assign("slot", 18); },
         "native profile slot relation is invalid"},
        {"units 20 against 30",
         [](Probe& p) { item_of(p.projected.connect, 10).as_object().insert_or_assign("units", 20); },
         "native profile inventory instance is invalid"},
        {"shirt arm type true",
         [](Probe& p) {
             // The definition is found by item ID, not by position. true is refused as an arm type
             // even where it could compare equal to 1.
             for (Value& d : p.projected.connect.at("inventory").at("infos").as_array()) {
                 if (d.at("item_id") == Value(188)) d.as_object().insert_or_assign("arm_type", true);
             }
         },
         "native profile required defaults are unavailable"},
        {"summary misses an item", [](Probe& p) { p.projected.me.at("items").as_object().erase("1"); },
         "native profile cross-route inventory is invalid"},
        {"summary counts an uncounted item",
         [](Probe& p) { p.projected.me.at("items").as_object().insert_or_assign("5", Array{1, 30}); },
         "native profile cross-route inventory is invalid"},
        {"integer wallet em", [](Probe& p) { p.projected.connect.at("wallet").as_object().insert_or_assign("em", 0); },
         "native profile account projection is inconsistent"},
        {"weight out of range",
         [](Probe& p) {
             // 2147483648 is 2 to the power 31, one more than a signed 32-bit integer can hold.
             p.projected.connect.at("inventory").at("infos").as_array()[0].as_object().insert_or_assign("weight",
                                                                                                         2147483648LL);
         },
         "native profile numeric width is invalid"},
        {"captured handle inside config",
         [](Probe& p) {
             // The handle is planted outside the account section, in config, and is still found:
             // the search for captured identities is not limited to the fields that normally hold
             // them.
             p.projected.connect.at("config").as_object().insert_or_assign(
                 "owner", p.source.connect.at("account").at("handle"));
         },
         "native profile retained a source identity marker"},
        {"capture handle Preflight.Hunter",
         [](Probe& p) { p.source.me.as_object().insert_or_assign("handle", "Preflight.Hunter"); },
         "native profile identity projection is unavailable"},
        {"no network handle",
         [](Probe& p) { p.source.connect.at("network").as_object().erase("handle"); },
         "native profile source identity boundary is unavailable"},
        {"too deep",
         [](Probe& p) {
             Value deep = Array{};
             // 130 wraps around an empty array make 131 arrays inside one another, more nesting
             // than the preflight accepts.
             for (int i = 0; i < 130; ++i) deep = Array{deep};
             p.projected.connect.at("config").as_object().insert_or_assign("deep", deep);
         },
         "native profile projection is too complex"},
    };
    for (const Case& c : cases) {
        Probe p = probe();
        c.change(p);
        EXPECT_EQ(refusal<NativeProfilePreflightError>([&] { run(p); }), c.message) << c.name;
    }
    const Probe p = probe();
    EXPECT_EQ(refusal<NativeProfilePreflightError>([&] { run(p, "1.42.0-demo"); }),
              "native profile exact-client evidence is unavailable");
}

TEST(NativeProfilePreflight, ProbeIdentityAndMarkers) {
    Probe p = probe();
    // Captured numeric identities 1 and 2 make the probe ids 3 and 4.
    p.source.connect.at("account").as_object().insert_or_assign("user_id", 1);
    // With 1 taken in the connect answer and 2 in the me answer, the ids seen by the hook must
    // avoid both sources, which is why 3 and 4 are expected.
    p.source.me.as_object().insert_or_assign("id", 2);
    // A two-character identity text is not looked for.
    p.source.connect.at("account_info").as_object().insert_or_assign("email", "ab");
    // ab now stands in both the capture and the projection and would be refused as a leftover if
    // short texts were searched for; two letters turn up by chance in ordinary data.
    p.projected.connect.at("config").as_object().insert_or_assign("tag", "ab");
    // A copy, so that the hooks set below do not change the options shared by other tests.
    IdentityProjectionOps ops = world().options().identity;
    std::int64_t seen_user = 0;
    std::int64_t seen_account = 0;
    // Kept before ops.connect is replaced; a call through ops.connect inside the new function
    // would call itself without end.
    const auto real = ops.connect;
    // Records the ids and then hands on to the real operation, because the run still needs the
    // identity replaced to pass. The locals captured by reference outlive the runs that use them.
    ops.connect = [&](Value& payload, const PreflightIdentity& identity, std::string_view locale) {
        seen_user = identity.legacy_user_id;
        seen_account = identity.legacy_account_id;
        real(payload, identity, locale);
    };
    EXPECT_NO_THROW(run(p, preflight::EXACT_CLIENT_BUILD, ops));
    // Both start at 0, so a preflight that never called the hook would fail here too.
    EXPECT_EQ(seen_user, 3);
    EXPECT_EQ(seen_account, 4);
    // The inputs are left unchanged.
    const Probe fresh = probe();
    // The poll answer is compared because this test does not edit it; a difference from a new
    // probe could only come from the run.
    EXPECT_EQ(json::to_answer_json(p.projected.poll), json::to_answer_json(fresh.projected.poll));
    // A refusing identity projection.
    ops.me = [](Value&, const PreflightIdentity&, std::string_view) { throw std::invalid_argument("no"); };
    // An exception of another type thrown by an operation comes out as the preflight's own error
    // with its own sentence; the inner text is not passed on.
    EXPECT_EQ(refusal<NativeProfilePreflightError>([&] { run(p, preflight::EXACT_CLIENT_BUILD, ops); }),
              "native profile identity projection is invalid");
}

// ---- ConnectWorldState ------------------------------------------------------

TEST(ConnectWorldState, CoverageAndGeneratedSections) {
    const Captured c = captured();
    Array keys;
    for (const auto& member : c.connect.as_object()) keys.push_back(Value(member.first));
    // The demo connect's sections outside the table are those the reserve
    // population and species overlays own.
    EXPECT_EQ(unclassified_connect_sections(keys),
              (std::set<std::string>{"ethical", "locations_descr", "species_ammo"}));
    EXPECT_TRUE(unclassified_connect_sections(Array{}).empty());
    EXPECT_THROW(unclassified_connect_sections(Array{1}), ConnectWorldStateError);
    EXPECT_EQ(account_generated_section_names().size(), 10u);
    EXPECT_EQ(deferred_section_names(), (std::vector<std::string>{"config", "spawn", "locations"}));
    EXPECT_EQ(describe_connect_section_coverage().as_array().size(), 17u);

    const BoundNewAccountTestingPolicy& bound = demo_bound();
    // Called without a seed, so the generator makes the account's own; the inventory comparison
    // further down relies on that.
    const Value sections = generate_connect_account_sections(&bound, ACCOUNT);
    for (const char* absent : {"config", "spawn", "locations", "expedition", "populations", "species"}) {
        EXPECT_FALSE(sections.as_object().contains(absent)) << absent;
    }
    // The generated sections hold values but no identity members; the size check that follows ties
    // account to exactly the number of value fields.
    for (const char* identity : {"handle", "hostname", "user_id", "uuid", "account_id", "email", "id"}) {
        EXPECT_FALSE(sections.at("account").as_object().contains(identity)) << identity;
        EXPECT_FALSE(sections.at("account_info").as_object().contains(identity)) << identity;
    }
    EXPECT_EQ(sections.at("account").as_object().size(), ACCOUNT_VALUE_FIELDS.size());
    EXPECT_EQ(sections.at("network"), single_player_network_defaults());
    // The same inventory the policy writes into a real connect.
    Captured real = captured();
    bound.apply_to_connect(real.connect, bound.seed_domain(ACCOUNT), ACCOUNT);
    // Equality includes the GUIDs, so seeding the same account twice must give the same ones, not
    // random values.
    EXPECT_EQ(sections.at("inventory"), real.connect.at("inventory"));

    EXPECT_EQ(refusal<ConnectWorldStateError>(
                  [&] { generate_connect_account_sections(&bound, "0123456789ABCDEF0123456789ABCDEF"); }),
              "account ID is invalid");
    // The policy is passed by pointer, and null is answered with an error rather than read.
    EXPECT_EQ(refusal<ConnectWorldStateError>([&] { generate_connect_account_sections(nullptr, ACCOUNT); }),
              "bound testing policy is invalid");
    BoundNewAccountTestingPolicy::Fields fields = fields_of(bound);
    // The policy's constructor accepts the negative count; it is the generator that refuses it.
    fields.spawn_license_slots = -1;
    const BoundNewAccountTestingPolicy negative(std::move(fields));
    EXPECT_EQ(refusal<ConnectWorldStateError>([&] { generate_connect_account_sections(&negative, ACCOUNT); }),
              "bound testing policy shape is invalid");
    const Value foreign = bound.seed_domain(OTHER_ACCOUNT);
    // A valid seed, but for another account: the mismatch is reported as the generator's own error
    // type, not as the policy's.
    EXPECT_EQ(refusal<ConnectWorldStateError>([&] { generate_connect_account_sections(&bound, ACCOUNT, &foreign); }),
              "connect account sections are unavailable");
}

}  // namespace
}  // namespace brackmoor::server::launch
