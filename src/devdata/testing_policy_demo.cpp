// Demo data of the new-account testing policy: the captured Me/poll and the
// twelve account reads of the capture account (the named loadouts and the
// membership type are written with the corpus's first flows), and the policy
// file bound to the corpus and the v3 launcher catalogue.
#include "devdata/testing_policy_demo.hpp"

#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_parts.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "server/app/contracts.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

// Builds one day, with n counted from 1; a value below 1 would index before the start of the alias
// table. Only day 1 carries a date, mission, species, character and objectives. Other days keep
// those keys with null values, so the shape stays the same, except that the translations key is
// missing altogether.
Value calendar_day(std::int64_t n) {
    static const char* const ALIASES[] = {"EASY", "MEDIUM", "HARD"};
    // The difficulties repeat every three days: day 1 is EASY, day 3 is HARD and day 4 is EASY
    // again. The difficulty id further down uses the same remainder plus one, so alias and id stay
    // paired.
    const char* alias = ALIASES[(n - 1) % 3];
    Object day;
    day.insert_or_assign("date", n == 1 ? Value("2024-01-02") : Value());
    day.insert_or_assign("image", Value());
    day.insert_or_assign("today", n == 1);
    day.insert_or_assign(
        "mission", n == 1 ? Value(Object{{"id", 77},
                                         {"image", Value()},
                                         {"title", "Fen Stalker"},
                                         {"gender", 1},
                                         {"species", "Marsh Stag"},
                                         {"reserves", "Fenmoor"},
                                         {"objectives", "Harvest one marsh stag"},
                                         {"description", "Track a stag through the reeds."},
                                         {"update_message", "A new day on the fen."}})
                          : Value());
    // Reward ids and amounts grow with the day: day 1 has id 901 and amount 50, day 7 has id 907
    // and amount 350. The fields that don't apply to a currency reward are present as null.
    day.insert_or_assign("rewards", Array{Object{{"id", 900 + n},
                                                 {"amount", 50 * n},
                                                 {"item_id", Value()},
                                                 {"root_id", 3},
                                                 {"bundle_id", Value()},
                                                 {"root_type", "currency"},
                                                 {"reward_type", "em"},
                                                 {"trophy_define", Value()}}});
    day.insert_or_assign("species", n == 1 ? Value("Marsh Stag") : Value());
    day.insert_or_assign("character", n == 1 ? Value(Object{{"id", 4},
                                                            {"name", "Warden Hale"},
                                                            {"alias", "warden"},
                                                            {"image", "warden.png"},
                                                            {"description", "Keeps the fen."}})
                                             : Value());
    // Day 2 is the one protected day, so the calendar shows both values of the flag, on a
    // different day from the one marked as today.
    day.insert_or_assign("protected", n == 2);
    day.insert_or_assign("day_number", n);
    day.insert_or_assign("difficulty", Object{{"id", (n - 1) % 3 + 1},
                                              {"alias", alias},
                                              {"color", "#88aa44"},
                                              {"title", alias},
                                              {"mission_cooldown", 3600}});
    day.insert_or_assign("objectives", n == 1 ? Value("Harvest one marsh stag") : Value());
    // The text is fixed at 50 EM and agrees with the amount only because 50 times n is 50 on day
    // 1. Changing the reward formula means changing this text too.
    if (n == 1) day.insert_or_assign("rewards_translations", Array{Object{{"text", "50 EM"}}});
    return Value(std::move(day));
}

// Seven days make two full difficulty cycles and the start of a third. The mission end,
// 1704240000, is midnight UTC at the start of 3 January 2024, the moment when day 1's date of
// 2024-01-02 is over.
Value calendar_body() {
    Array days;
    for (std::int64_t n = 1; n <= 7; ++n) days.push_back(calendar_day(n));
    return Object{{"calendar", std::move(days)},
                  {"is_frozen", 1},
                  {"mission_end", 1'704'240'000},
                  {"broken_streak_info", Object{{"has_broken_streak", true}, {"streak_larger", 4}}}};
}

}  // namespace

void add_testing_policy_flows(CorpusWriter& writer, DemoContext& context) {
    const std::string& api = context.hosts.host(HostRole::api);
    const HeaderPairs headers = {{"Content-Type", std::string(JSON_TYPE)}};
    // The path is only a view, which is sound here because the table below fills it from string
    // literals that live for the whole program.
    struct Flow {
        std::string_view path;
        Value body;
    };
    // Several bodies repeat a fact in two places and must be edited as a whole. In the missions
    // answer, states 1 and 2 hold 3 and are listed as completed, mission 3 holds 2 and is active,
    // and missions 4 and 5 hold 1 and are available. Likewise the friend count of 1 and request
    // count of 0 match the lengths of their arrays, and the expedition total matches its list.
    const Flow flows[] = {
        {"/v1/Me/poll", Object{{"counter", 3},
                               {"friend_requests", 1},
                               {"unread_messages", 2},
                               {"ems", 1500.0},
                               {"gms", 25.0},
                               {"avatar", "/avatars/12.png"}}},
        {"/v1/Achievement/stats",
         Array{Object{{"id", 1}, {"value", 3}, {"group_id", 2}, {"triggers", Object{{"kill", 3}}}, {"category_id", 1}}}},
        {"/v1/Daily_Mission/get_daily_missions_calendar", calendar_body()},
        {"/v1/Expedition/list", Object{{"expeditions", Array{Object{{"id", 9}, {"reserve", 1}}}}, {"total", 1}}},
        {"/v1/Inventory/dict",
         Object{{"1301", Array{Object{{"id", 6201},
                                      {"slot", 0},
                                      {"units", 1},
                                      {"location", Value()},
                                      {"metadata", Object{{"dog_name", "Bramble"}}}}}}}},
        {"/v1/Me/friends", Object{{"friends", Array{Object{{"handle", "marsh_friend"}}}},
                                  {"pending", Array{}},
                                  {"requests", Array{}},
                                  {"friendCount", 1},
                                  {"requestCount", 0}}},
        {"/v1/Membership_Bundle/get_active", Object{{"12", Array{Object{{"bundle", 3}}}}}},
        {"/v1/Mission/missions", Object{{"active", Array{3}},
                                        // One state per listed mission, as the mission routes read it.
                                        {"states", Object{{"1", Object{{"state", 3}}},
                                                          {"2", Object{{"state", 3}}},
                                                          {"3", Object{{"state", 2}, {"objectives", Array{1}}}},
                                                          {"4", Object{{"state", 1}}},
                                                          {"5", Object{{"state", 1}}}}},
                                        {"available", Array{4, 5}},
                                        {"completed", Array{1, 2}},
                                        {"favourites", Array{}},
                                        {"auto_mission_activate", 1},
                                        {"activate_only_favourite", 0},
                                        {"hide_completed_favourite", 0}}},
        {"/v1/Skill/list", Object{{"weapon", Object{{"rifle", 2.5}}}, {"spotting", Array{1, 2}}, {"tracking", Array{3}}}},
        {"/v1/Statistics/total", Object{{"data", Object{{"animal", Object{{"1", Object{{"kills", 3}}}}},
                                                        {"weapon", Object{}},
                                                        {"collectables", Object{}},
                                                        {"daily_missions", Object{}}}},
                                        {"distance", 42000},
                                        {"duration", 7200}}},
        {"/v1/Wallet/bank_transactions", Array{Object{{"id", 1}, {"amount", -50.0}}}},
    };
    // Raised before each use, so the first flow gets 601 and the eleven flows end at 611. Numbers
    // follow the table's order, so inserting a row in the middle renumbers those after it.
    std::int64_t sequence = 600;
    for (const Flow& flow : flows) {
        // All of these reads are sent as POST with an empty JSON object as the body. The returned
        // file name is needed for the replay route that follows, so the flow has to be added
        // first.
        const std::string file = writer.add({.sequence = ++sequence,
                                             .method = "POST",
                                             .url = "https://" + api + std::string(flow.path),
                                             .response_body = json::to_answer_json(flow.body),
                                             .response_headers = headers,
                                             .request_body = std::string("{}")});
        context.corpus.replayed.push_back(
            DemoRoute{"POST", api, std::string(flow.path), std::string(flow.path), 200, headers, writer.root() / file});
    }
}

// Reads the corpus and the v3 launcher catalogue back from disk, so both must have been written
// before this is called. The policy is then bound to what was loaded, not to values held in
// memory.
void write_testing_policy_catalogues(DemoContext& context) {
    const server::ContractStore store = server::ContractStore::load(context.corpus.root, std::nullopt, context.hosts);
    const server::launch::LauncherCatalog catalog =
        server::launch::load_launcher_catalog(context.catalogues / "launcher-catalog.v3.json");
    // One digest covers the contract answers and the launcher catalogue together. It goes into the
    // policy as its content digest, so a change to the covered content gives a different policy,
    // and in turn a different policy pin.
    const std::string digest =
        server::launch::testing_catalogue_sha256(server::app::ContractStoreResponses(store), catalog);
    // The grants are mostly named rules given as text, with a number only for the instances per
    // definition. They are part of the value digested for the pin below, so rewording one changes
    // that pin.
    const Value policy = Object{
        {"schema", server::launch::testing_policy::SCHEMA},
        {"policy_id", DEMO_TESTING_POLICY_ID},
        {"status", "testing_enabled"},
        {"catalogue", Object{{"digest_format", "sha256-canonical-json-v1"}, {"content_sha256", digest}}},
        {"grants", Object{{"reserves", "all_global_launcher_reserves"},
                          {"licenses", "all_spawn_license_flags"},
                          {"equipment", "canonical_starter_kit_only_v1"},
                          {"counted_units", "hunt_start_compatible_ammo_floor_30_v1"},
                          {"instances_per_definition", 1},
                          {"initial_slot", "canonical_starter_slots_v2"},
                          {"starter_carry", "canonical_starter_kit_v2"},
                          {"world_items", "none"},
                          {"dogs", "none"},
                          {"vessaline_account_values", "zero_account_values_except_default_stock_appearance_v1"}}},
    };
    write_catalogue_file(context, DEMO_TESTING_POLICY_FILE, json::to_document_json(policy));
    // The pin is calculated from the policy value by the launch code's own digest function, not by
    // hashing the file just written. Pin names are string views, so they are turned into strings
    // to serve as keys, and assigning through the index replaces an earlier pin of the same name.
    context.pins[std::string(TESTING_POLICY_PIN)] = server::launch::testing_policy_digest(policy);
    // This pin and the next are plain upper-case SHA-256 digests of fixed texts, so they stay the
    // same whatever the corpus holds and change only when the text itself is edited.
    context.pins[std::string(WEBGUI_BUNDLE_PIN)] = crypto::sha256_hex(DEMO_WEBGUI_BUNDLE_TEXT, crypto::HexCase::upper);
    context.pins[std::string(INVENTORY_CATALOGUE_PIN)] =
        crypto::sha256_hex(DEMO_INVENTORY_CATALOGUE_TEXT, crypto::HexCase::upper);
}

}  // namespace brackmoor::devdata
