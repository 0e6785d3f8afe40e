// Demo data of the launch subsystem: the captured connect answer and the
// Application document in the corpus, and beside the manifest the three
// launcher catalogue schemas, the captured expedition variants, the captured
// reserve populations of the 12 world reserves, the lodge direction evidence
// and the community reserve test policy, all bound to the corpus's subject
// and captured bodies. Invented here.
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_parts.hpp"
#include "devdata/inventory_demo.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
// Companion populations carry this value instead of a world reserve's id, and they keep it in
// whichever reserve's snapshot they are placed.
constexpr std::int64_t COMPANION_RESERVE = -1;
// Joins two catalogues: the East Fen Hut entry of the launcher catalogue names this variant, and
// expedition-variants.json defines it under the same id.
constexpr std::string_view CAPTURED_VARIANT = "captured.fenmoor.east-hut";

// The digests written into the catalogues of this file are upper-case hex, so comparisons by text
// have to use the same case.
std::string upper_sha(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

// ---- Species and populations ----------------------------------------------

struct Species {
    std::int64_t id;
    std::string animal;
    // The Application's ethicalAmmo value as it stands, reused for the connect answer's `ethical`
    // list and for the species_ammo rows.
    json::Value ethical;
};

// Species of the Application document by id.
std::map<std::int64_t, Species> application_species(const json::Value& application) {
    std::map<std::int64_t, Species> out;
    for (const json::Value& row : application.at("species").as_array()) {
        std::string animal;
        // Lower case with underscores for spaces, so a name such as "Red Deer" becomes "red_deer".
        // The result goes into population keys and density map names.
        for (char c : row.at("name").as_string()) animal.push_back(c == ' ' ? '_' : static_cast<char>(std::tolower(c)));
        // emplace keeps the first row if an id appears twice.
        out.emplace(row.at("id").as_int64(), Species{row.at("id").as_int64(), animal, row.at("ethicalAmmo")});
    }
    return out;
}

// Species lists of the 12 world reserves: those of the Application's reserves
// as it lists them, invented ones for the others.
std::map<std::int64_t, std::vector<std::int64_t>> reserve_species(const json::Value& application) {
    // The table leaves out reserves 1, 9, 11 and 12. Those have to come from the Application
    // document, because the base connect answer, the community variants and the loop over the 12
    // reserves look them up with at(), which throws on a missing id.
    std::map<std::int64_t, std::vector<std::int64_t>> out = {
        {2, {3, 12}}, {3, {7, 18}}, {4, {24}}, {5, {3, 7}}, {6, {12, 18}}, {7, {7, 24}}, {8, {3}}, {10, {18, 24}},
    };
    for (const json::Value& row : application.at("reserves").as_array()) {
        std::vector<std::int64_t> ids;
        for (const json::Value& id : row.at("species").as_array()) ids.push_back(id.as_int64());
        // Assignment replaces an invented list when the Application has the reserve. The order of
        // the ids is kept, and it matters: a species' position decides its population index.
        out[row.at("id").as_int64()] = std::move(ids);
    }
    return out;
}

// Derives a group from its seed alone, so a rebuild gives the same group. Seed 100 gives 2 males,
// 2 females, radius 40, pos_x 1700 and pos_z -800. For seeds from zero up, max_weight lies in 180
// to 219 and min_weight in 60 to 79, so the lower bound stays below the upper.
json::Value group(std::int64_t seed) {
    return json::Object{{"males", 1 + seed % 3},
                        {"females", 2 + seed % 4},
                        {"wounded", 0},
                        {"health", 100},
                        {"radius", 40 + seed % 25},
                        {"enabled", 1},
                        {"feature", nullptr},
                        {"pos_x", -2000 + seed * 37 % 4000},
                        {"pos_z", 1500 - seed * 53 % 3000},
                        {"max_weight", 180 + seed % 40},
                        {"min_weight", 60 + seed % 20},
                        {"texture_id", nullptr},
                        {"smell_sense_scale", 100},
                        {"vision_sense_scale", 100},
                        {"hearing_sense_scale", 100}};
}

// The index doubles as the seed of the two groups, which use index and index + 1. Population 100
// therefore has groups from seeds 100 and 101, and population 101 starts with the same group that
// 100 ends with.
json::Value population(std::string key, std::int64_t index, const std::string& animal, std::int64_t reserve,
                       bool random_groups) {
    // Without random groups the member is still written, as null, so both kinds of population have
    // the same set of members.
    json::Value random = nullptr;
    if (random_groups) {
        random = json::Object{{"males", 2},
                              {"females", 3},
                              {"radius", 60},
                              {"min_group_size", 1},
                              {"max_group_size", 4},
                              {"average_group_size", 2},
                              {"max_males_in_group", 2},
                              {"max_females_in_group", 3},
                              {"single_gender_group", 0}};
    }
    return json::Object{{"key", std::move(key)},   {"index", index},
                        {"animal", animal},        {"groups", json::Array{group(index), group(index + 1)}},
                        {"reserve", reserve},      {"active_end", nullptr},
                        {"endangered", false},     {"density_map", "dm_" + animal},
                        {"active_start", nullptr}, {"random_groups", std::move(random)},
                        {"spawn_license", 1}};
}

// The index of a reserve's own population of one species; the two werewolf
// populations keep the identities the service suppresses.
std::int64_t population_index(std::int64_t reserve, std::int64_t species, std::size_t position) {
    // The two fixed numbers come first because they break the rule below, by which reserve 9 would
    // give a number from 900 and reserve 11 one from 1100.
    if (species == 50 && reserve == 9) return 810;
    if (species == 50 && reserve == 11) return 1010;
    // The third species of reserve 3 would get 302. Indexes of two reserves stay apart while a
    // list has fewer than 100 species; 810 and 1010 lie in the ranges of reserves 8 and 10 and
    // would meet only an eleventh species there.
    return reserve * 100 + static_cast<std::int64_t>(position);
}

// Built anew for each snapshot, so the caller may move the rows out. Their indexes, 9001 and 9002,
// lie well above those of the reserves, which reach only into the 1200s.
json::Array companions() {
    return json::Array{population("companion-crow-flock", 9001, "crow", COMPANION_RESERVE, false),
                       population("companion-mallard-raft", 9002, "mallard", COMPANION_RESERVE, true)};
}

// {populations, species_ammo} of one world reserve; `key_of` names the own
// populations.
template <typename KeyOf>
std::pair<json::Array, json::Array> reserve_snapshot(std::int64_t reserve, const std::vector<std::int64_t>& species_ids,
                                                     const std::map<std::int64_t, Species>& species, KeyOf key_of) {
    // The two lists run in step for the reserve's own species only. Companions are added to the
    // populations at the end and get no ammo row, so the lists differ in length by two.
    json::Array populations;
    json::Array ammo;
    for (std::size_t k = 0; k < species_ids.size(); ++k) {
        // at() throws if a reserve lists a species the Application does not describe, so an
        // invented list above may use only ids from that document.
        const Species& s = species.at(species_ids[k]);
        const std::int64_t index = population_index(reserve, s.id, k);
        // The second, fourth and further even-placed species get random groups, so a reserve with
        // two species or more shows both forms.
        populations.push_back(population(key_of(s, index), index, s.animal, reserve, k % 2 == 1));
        // The species id is a string in this list, although the connect answer's species rows
        // write it as a number.
        ammo.push_back(json::Object{{"ammo", s.ethical}, {"species_id", std::to_string(s.id)}});
    }
    for (json::Value& companion : companions()) populations.push_back(std::move(companion));
    return {std::move(populations), std::move(ammo)};
}

// The index in the key keeps one animal's populations in different reserves apart: index 301 and
// index 501 give different keys for the same species.
std::string captured_key(const Species& s, std::int64_t index) {
    return "captured-" + s.animal + "-" + std::to_string(index);
}

// ---- The captured connect answer -------------------------------------------

json::Value lodge_pos(const json::Value& application, std::int64_t location_id) {
    // Gives null for a location that is not listed. The callers read x, y and z straight from the
    // result, so the lodge ids they pass have to be in the Application's locations.
    for (const json::Value& row : application.at("locations").as_array()) {
        if (row.at("id").as_int64() == location_id) return row.at("pos");
    }
    return nullptr;
}

// An unlisted location gives an empty description, not a failure, unlike the position lookup
// above.
std::string lodge_description(const json::Value& application, std::int64_t location_id) {
    for (const json::Value& row : application.at("locations").as_array()) {
        if (row.at("id").as_int64() == location_id) return row.at("description").as_string();
    }
    return {};
}

// Builds the connect answer for reserve 1 at the base lodge. The other source documents are copies
// of this one with a few members replaced, so a change to a member here also changes the digests
// computed for the variants and for all 12 reserves.
json::Value base_connect_document(const DemoContext& context, const json::Value& application,
                                  const std::map<std::int64_t, Species>& species,
                                  const std::map<std::int64_t, std::vector<std::int64_t>>& reserves) {
    const auto [populations, ammo] = reserve_snapshot(1, reserves.at(1), species, captured_key);
    json::Array ethical;
    json::Array licenses;
    // Both lists are read by position: entry i belongs to species id i, and a gap is filled with
    // an empty ammo list and a licence of 0. A species with an id of 60 or more would have no
    // entry, so the bound has to grow with the ids.
    for (std::int64_t i = 0; i < 60; ++i) {
        const auto it = species.find(i);
        ethical.push_back(it != species.end() ? it->second.ethical : json::Value(json::Array{}));
        licenses.push_back(it != species.end() ? 1 : 0);
    }
    json::Array species_rows;
    // The map is ordered by id, so the rows come out in ascending order whatever order the
    // Application uses.
    for (const auto& [id, s] : species) {
        species_rows.push_back(json::Object{{"variant_id", id}, {"base_id", id}, {"animal", s.animal}});
    }
    json::Array descriptions;
    // Only these three lodges are described; the Crag lodge and the captured hut have no row.
    for (std::int64_t id : {DEMO_BASE_LODGE_ID, DEMO_HOLLOW_LODGE_ID, DEMO_GLEN_LODGE_ID}) {
        descriptions.push_back(json::Object{{"id", id}, {"description", lodge_description(application, id)}});
    }
    // The start position is read from the Application's own location row, which keeps the two
    // captured answers in agreement about where the lodge stands.
    const json::Value pos = lodge_pos(application, DEMO_BASE_LODGE_ID);
    // y is captured as a fraction where the Application lists an integer.
    json::Object expedition{{"lodge", DEMO_BASE_LODGE_ID},
                            {"reserve", 1},
                            {"x", pos.at("x")},
                            {"y", static_cast<double>(pos.at("y").as_int64())},
                            {"z", pos.at("z")},
                            {"dir_x", 600},
                            {"dir_z", 800},
                            {"start_time", 480},
                            {"end_time", 1200},
                            {"weather", "fog"}};
    // One name for the account's handle, its hostname and the network block, so that the three
    // agree.
    const std::string handle = "demo_hunter";
    // The inventory module supplies only `infos` and `items`; the active services are added here,
    // on this copy, before it is moved into the answer.
    json::Value inventory = demo_connect_inventory();
    inventory.as_object().insert_or_assign(
        "active_services", json::Object{{"premium_reserves", 1}, {"double_xp", 0}, {"trophy_lodge", 1}});
    // The account id written below as 520077 has to match DEMO_LEGACY_ACCOUNT_ID in
    // identity_demo.cpp. The facilitator port is taken from the context, so another port gives
    // another body and another base digest.
    return json::Object{
        {"err", 0},
        {"account", json::Object{{"face", 1000012},
                                 {"avatar", 1000012},
                                 {"gender", 2},
                                 {"handle", handle},
                                 {"user_id", DEMO_SUBJECT_ID},
                                 {"hostname", handle},
                                 {"avatar_id", 1000012},
                                 {"account_id", 520'077},
                                 {"avatar_url", "/avatars/12.png"},
                                 {"membership", 1},
                                 {"hunterscore", 3120},
                                 {"fullbody_avatar", 39089412},
                                 {"facebook_enabled", false},
                                 {"share_on_facebook", false}}},
        {"account_info", json::Object{{"id", 520'077},
                                      {"uuid", "5d1c7a52-3e0b-4f59-9a51-0c6f00a1b7de"},
                                      {"email", "demo@example.invalid"},
                                      {"locale", "en_US"},
                                      {"country", "GB"},
                                      {"user_id", DEMO_SUBJECT_ID},
                                      {"steam_id", ""},
                                      {"timezone", "Europe/London"},
                                      {"user_group", 2},
                                      {"facebook_id", nullptr},
                                      {"has_password", 1},
                                      {"account_state", 1},
                                      {"email_verified", 1},
                                      {"share_on_facebook", 0}}},
        {"network", json::Object{{"ip", "198.51.100.7"},
                                 {"host", DEMO_SUBJECT_ID},
                                 {"handle", handle},
                                 {"user_id", DEMO_SUBJECT_ID},
                                 {"singleplayer", true},
                                 {"clients", nullptr}}},
        {"wallet", json::Object{{"em", 1500.0}, {"gm", 0.0}}},
        {"inventory", std::move(inventory)},
        {"skills", json::Object{{"weapon", json::Object{{"rifle", 4}}}, {"spotting", json::Array{2, 3}},
                                {"tracking", json::Array{1}}}},
        {"boost", json::Object{{"default_inventory_capacity", 40}, {"boost", json::Array{json::Object{{"id", 7}}}}}},
        {"competitions", json::Array{json::Object{{"id", 3}, {"name", "Autumn Cup"}}}},
        {"user_stats", json::Object{{"first_time", 0},
                                    {"user_stats", json::Object{{"animal", json::Object{{"1", 3}}},
                                                                {"weapon", json::Object{}},
                                                                {"distance", 42000},
                                                                {"duration", 7200},
                                                                {"collectables", json::Object{}},
                                                                {"daily_missions", json::Object{}}}},
                                    {"achievement_stats", json::Array{json::Object{{"id", 1}, {"value", 3}}}},
                                    {"lane_bandit_score", 12},
                                    {"bust_through_score", 40}}},
        {"expedition", std::move(expedition)},
        {"populations", populations},
        {"species_ammo", ammo},
        {"ethical", std::move(ethical)},
        {"spawn_licenses", std::move(licenses)},
        {"species", std::move(species_rows)},
        {"locations_descr", std::move(descriptions)},
        {"config", json::Object{{"nat_host", "127.0.0.1"},
                                {"tick_ms", 250},
                                {"nat", json::Object{{"pt_server",
                                                     json::Object{{"ip", "127.0.0.1"},
                                                                  {"port", context.multiplayer_ports.facilitator}}}}}}},
    };
}

// A captured connect document at another lodge: the base document with the
// projection's members written over it.
std::string source_connect_body(json::Value base, const json::Value& spatial, const json::Array& populations,
                                const json::Array& ammo) {
    // The base arrives by value, so these edits touch a copy and the caller's document can serve
    // again for the next variant.
    json::Object& expedition = base.at("expedition").as_object();
    // Only the members named in the projection are replaced. With {"reserve": 4} the lodge,
    // position, times and weather stay those of the base document.
    for (const auto& [key, value] : spatial.as_object()) expedition.insert_or_assign(key, value);
    // Populations and ammo are replaced as whole lists, never merged, so nothing of the base
    // reserve remains in them.
    base.as_object().insert_or_assign("populations", populations);
    base.as_object().insert_or_assign("species_ammo", ammo);
    // Uses the same writer as the base body. The digests are taken over this text, so a different
    // writer would change them even with equal values.
    return json::to_answer_json(base);
}

// ---- Everything, built once ------------------------------------------------

struct CommunityVariant {
    // Written as the policy's variant id and as the launcher entry's connect_variant, and also
    // hashed into the population keys; renaming a variant therefore changes its keys.
    std::string id;
    std::int64_t reserve;
    std::int64_t location;
    // The facing in the horizontal plane, scaled by 1000: -1000 and 0 point along negative x.
    std::int64_t dir_x;
    std::int64_t dir_z;
};

// write_catalogues picks these rows by position, 0 for Hollow, 1 for Glen and 2 for Crag, and
// writes their reserves 9, 11 and 12 as literals. Reordering the rows would tie a launcher entry
// to another lodge's variant, so add new ones at the end.
const CommunityVariant COMMUNITY_VARIANTS[] = {
    {"community.hollow.lodge-1000", 9, DEMO_HOLLOW_LODGE_ID, 700, 700},
    {"community.glen.lodge-1001", 11, DEMO_GLEN_LODGE_ID, -1000, 0},
    {"community.crag.lodge-1200", 12, DEMO_CRAG_LODGE_ID, 0, -1000},
};

// The base connect answer is held twice: as a document to copy and edit for other lodges, and as
// the exact text that is stored in the corpus and hashed.
struct LaunchDemo {
    json::Value application;
    std::map<std::int64_t, Species> species;
    std::map<std::int64_t, std::vector<std::int64_t>> reserves;
    json::Value base_connect;
    std::string base_connect_body;
    std::string application_body;
};

// Runs once for the flows and again for the catalogues, and nothing is kept between the two. The
// result must depend on fixed data and the context alone; a clock or random value here would make
// the catalogue digests disagree with the bodies already in the corpus.
LaunchDemo build(const DemoContext& context) {
    LaunchDemo demo;
    demo.application = demo_application_document();
    demo.application_body = demo_application_body();
    // The species and reserve tables are read from the Application document, and the base connect
    // answer needs both, so this order cannot change.
    demo.species = application_species(demo.application);
    demo.reserves = reserve_species(demo.application);
    demo.base_connect = base_connect_document(context, demo.application, demo.species, demo.reserves);
    demo.base_connect_body = json::to_answer_json(demo.base_connect);
    return demo;
}

std::string document(const json::Value& value) { return json::to_document_json(value); }

// The pair of id and name that the launcher catalogues use for a reserve, spawn, loadout or time.
json::Value option(const char* id, const char* name) { return json::Object{{"id", id}, {"name", name}}; }

// The binding has three cases: an empty optional leaves world_item_spawn out, a JSON null writes
// it as null, and an object writes the placed item.
json::Value expedition_entry(json::Value reserve, json::Value spawn, std::string_view variant, std::int64_t world,
                             std::optional<json::Value> binding) {
    json::Object out{{"reserve", std::move(reserve)},
                     {"spawn", std::move(spawn)},
                     {"connect_variant", variant},
                     {"world_reserve_id", world}};
    if (binding) out.insert_or_assign("world_item_spawn", std::move(*binding));
    return out;
}

// Writes seven catalogue files from one build, so that the digests, lodge facings and populations
// they share come from the same values. The corpus's subject fingerprint has to be set before this
// runs.
void write_catalogues(DemoContext& context, const LaunchDemo& demo) {
    const json::Value fenmoor = option("reserve.fenmoor", "Fenmoor Réserve");
    const json::Value loadout = option("loadout.fen-rifle", "Fen Rifle Kit");
    const json::Value hourly = option("time.0900", "09:00");
    // The captured account's placed tent, where it stands.
    const json::Value tent = json::Object{{"guid", DEMO_PLACED_TENT_GUID},
                                          {"item_id", DEMO_TENT_ITEM_ID},
                                          {"define", "TENT"},
                                          {"position", demo_vector(DEMO_PLACED_TENT_POSITION)},
                                          {"direction", demo_vector(DEMO_PLACED_TENT_DIRECTION)}};
    // One list serves two schemas. Unscoped it gives the five entries of v2, with no
    // world_item_spawn member; scoped it gives v3 the same five with a binding member, and the
    // camp tent as a sixth.
    auto expeditions = [&](bool scoped) {
        // For v3 the null is wrapped in a filled optional and so is written out. Returning nullopt
        // in both cases would drop the member from v3.
        auto b = [&](json::Value v) { return scoped ? std::optional<json::Value>(std::move(v)) : std::nullopt; };
        json::Array out{
            expedition_entry(fenmoor, option("spawn.fenmoor-lodge", "Fenmoor Lodge"), "base", 1, b(nullptr)),
            expedition_entry(fenmoor, option("spawn.east-fen-hut", "East Fen Hut"), CAPTURED_VARIANT, 1, b(nullptr)),
        };
        // The tent needs a binding to say which item it spawns at, and v2 has no member for that,
        // so the entry appears in v3 only. It uses the base variant, as its reserve is the base
        // document's own.
        if (scoped) {
            out.push_back(expedition_entry(fenmoor, option("spawn.camp-tent", "Camp Tent"), "base",
                                           DEMO_PLACED_TENT_RESERVE, tent));
        }
        // The variant id is read from the table and not typed again, so the launcher entry and the
        // policy cannot drift apart.
        out.push_back(expedition_entry(option("reserve.hollow", "Hollow Pines"),
                                       option("spawn.hollow-lodge", "Hollow Lodge"), COMMUNITY_VARIANTS[0].id, 9,
                                       b(nullptr)));
        // Its lodge's number in the id, as the launcher's page selects lodges.
        out.push_back(expedition_entry(option("reserve.glen", "Glen Reach"),
                                       option("spawn.glen.lodge.1001", "Glen Lodge"), COMMUNITY_VARIANTS[1].id, 11,
                                       b(nullptr)));
        out.push_back(expedition_entry(option("reserve.crag", "Crag Lakes"), option("spawn.crag-lodge", "Crag Lodge"),
                                       COMMUNITY_VARIANTS[2].id, 12, b(nullptr)));
        return out;
    };
    // The first schema has no list of expeditions: it offers a single fixed selection, at dawn,
    // where the later two fix only the loadout and an hourly time.
    const json::Value v1 =
        json::Object{{"schema", "brackmoor-veltane-fixed-launcher-catalog/v1"},
                     {"client_build", "preserved-build-1"},
                     {"language", "en_US"},
                     {"fixed_selection", json::Object{{"reserve", fenmoor},
                                                      {"spawn", option("spawn.fenmoor-lodge", "Fenmoor Lodge")},
                                                      {"loadout", loadout},
                                                      {"time_option", option("time.dawn", "Dawn")}}}};
    const json::Value v2 = json::Object{{"schema", "brackmoor-veltane-launcher-catalog/v2"},
                                        {"client_build", "preserved-build-1"},
                                        {"language", "en_US"},
                                        {"fixed_options", json::Object{{"loadout", loadout}, {"time_option", hourly}}},
                                        {"expeditions", expeditions(false)}};
    const json::Value v3 = json::Object{{"schema", "brackmoor-veltane-launcher-catalog/v3"},
                                        {"client_build", "preserved-build-1"},
                                        {"language", "en_US"},
                                        {"fixed_options", json::Object{{"loadout", loadout}, {"time_option", hourly}}},
                                        {"expeditions", expeditions(true)}};
    write_catalogue_file(context, "launcher-catalog.v1.json", document(v1));
    write_catalogue_file(context, "launcher-catalog.v2.json", document(v2));
    write_catalogue_file(context, "launcher-catalog.v3.json", document(v3));

    // Captured expedition variant: the east fen hut, captured with a facing
    // the static source does not hold as a unit vector.
    const json::Value hut = lodge_pos(demo.application, DEMO_CAPTURED_LODGE_ID);
    // This facing is written as fractions of a unit vector, while the base expedition has 600 and
    // 800 on a scale of 1000. The projection holds no reserve, so the hut keeps reserve 1 from the
    // base document.
    const json::Value hut_spatial =
        json::Object{{"x", hut.at("x")}, {"y", hut.at("y")}, {"z", hut.at("z")},
                     {"dir_x", 0.6},     {"dir_z", 0.8},     {"lodge", DEMO_CAPTURED_LODGE_ID}};
    // The same call the base connect answer makes, so the lists are equal and the hut's source
    // document differs from the base only in its expedition.
    const auto [fen_populations, fen_ammo] = reserve_snapshot(1, demo.reserves.at(1), demo.species, captured_key);
    // Decoding and encoding the fingerprint again writes it in lower case whatever case the corpus
    // holds; the policy further down copies it unchanged. The source digest covers the base
    // document with exactly the projection listed beside it, so both have to be built from the
    // same three values.
    const json::Value variants = json::Object{
        {"schema", "brackmoor-veltane-expedition-variants/v1"},
        {"subject_fingerprint",
         crypto::hex_encode(crypto::hex_decode(context.corpus.subject_fingerprint), crypto::HexCase::lower)},
        {"base_connect_sha256", upper_sha(demo.base_connect_body)},
        {"variants", json::Array{json::Object{
                         {"id", CAPTURED_VARIANT},
                         {"source_connect_sha256",
                          upper_sha(source_connect_body(demo.base_connect, hut_spatial, fen_populations, fen_ammo))},
                         {"projection", json::Object{{"expedition", hut_spatial},
                                                     {"populations", fen_populations},
                                                     {"species_ammo", fen_ammo}}}}}}};
    write_catalogue_file(context, "expedition-variants.json", document(variants));

    // Captured reserve populations of the 12 world reserves.
    json::Array reserve_entries;
    // Gathers the reserve and digest pairs alone, to be hashed as a set once the loop is done.
    json::Array source_set;
    // The ids run upward without a gap, which fixes the order of the pairs and so the digest of
    // the set.
    for (std::int64_t id = 1; id <= 12; ++id) {
        const auto [populations, ammo] = reserve_snapshot(id, demo.reserves.at(id), demo.species, captured_key);
        // Reserve 1 is the base capture itself, so its digest equals base_connect_sha256
        // elsewhere. The other documents change the reserve, populations and ammo but keep the
        // base lodge and its position.
        const std::string source =
            id == 1 ? demo.base_connect_body
                    : source_connect_body(demo.base_connect, json::Object{{"reserve", id}}, populations, ammo);
        reserve_entries.push_back(json::Object{{"world_reserve_id", id},
                                               {"source_connect_sha256", upper_sha(source)},
                                               {"populations", populations},
                                               {"species_ammo", ammo}});
        source_set.push_back(json::Object{{"source_connect_sha256", upper_sha(source)}, {"world_reserve_id", id}});
    }
    // The set's digest covers the list of pairs in the writer's digest form, so a change to one
    // source document shows here as well as in its own entry.
    const json::Value populations_artifact =
        json::Object{{"schema", "brackmoor-veltane-captured-reserve-populations/v1"},
                     {"source_set_sha256", upper_sha(json::to_digest_json(json::Value(std::move(source_set))))},
                     {"reserves", std::move(reserve_entries)}};
    write_catalogue_file(context, "captured-reserve-populations.json", document(populations_artifact));

    // Lodge direction evidence and the community reserve test policy.
    const std::string application_sha = upper_sha(demo.application_body);
    // Hashed from a fixed phrase, not from a lodge file. The evidence and the policy both carry
    // this one value, as they do the Application digest, and so name the same sources.
    const std::string lodge_locations_sha = upper_sha("demo static lodge locations, six lodges");
    // Used in the evidence and again in the policy, so both leave out the same two lodges. With
    // the four directions below they make up the six of static_lodge_count; a lodge added to
    // either list changes that number too.
    const json::Array exclusions{
        json::Object{{"location_id", DEMO_CAPTURED_LODGE_ID}, {"reason", "non_unit_horizontal_direction"}},
        json::Object{{"location_id", DEMO_GLEN_EXCLUDED_LODGE_ID}, {"reason", "nonzero_vertical_direction"}},
    };
    // The base lodge's facing repeats the dir_x and dir_z of the base expedition. On the scale of
    // 1000 it is a unit vector: 600 squared plus 800 squared is 1000 squared.
    json::Array directions{json::Object{{"location_id", DEMO_BASE_LODGE_ID}, {"dir_x", 600}, {"dir_z", 800}}};
    // The facings come from the table that also feeds the policy's projections, so the evidence
    // supports exactly what the policy uses.
    for (const CommunityVariant& v : COMMUNITY_VARIANTS) {
        directions.push_back(json::Object{{"location_id", v.location}, {"dir_x", v.dir_x}, {"dir_z", v.dir_z}});
    }
    const json::Value evidence =
        json::Object{{"schema", "brackmoor-veltane-community-reserve-lodge-direction-evidence/v1"},
                     {"algorithm", "pc10_location_json_horizontal_xz_scaled_1000_fail_closed"},
                     {"application_sha256", application_sha},
                     {"lodge_locations_sha256", lodge_locations_sha},
                     {"static_lodge_count", 6},
                     {"directions", std::move(directions)},
                     {"excluded_lodge_directions", exclusions}};
    write_catalogue_file(context, "lodge-direction-evidence.json", document(evidence));

    // Unlike the captured variant, a community variant has no source_connect_sha256: its
    // projection is put together here from the tables and claims no captured document.
    json::Array policy_variants;
    for (const CommunityVariant& v : COMMUNITY_VARIANTS) {
        // The key is a hash of the variant id and the index; the species is ignored. Crag's first
        // population hashes "demo-community-population:community.crag.lodge-1200:1200". The id in
        // the text keeps the keys of two variants apart, and the prefix sets them off from the
        // captured- keys. Companions do not pass through here and keep their own keys.
        auto community_key = [&](const Species&, std::int64_t index) {
            return "community-test-v1-" + base64::url_encode(crypto::sha256("demo-community-population:" + v.id + ":" +
                                                                            std::to_string(index)));
        };
        const auto [populations, ammo] =
            reserve_snapshot(v.reserve, demo.reserves.at(v.reserve), demo.species, community_key);
        // The position is taken as the Application lists it, with y unconverted, unlike the base
        // expedition's y.
        const json::Value pos = lodge_pos(demo.application, v.location);
        const json::Value spatial = json::Object{{"x", pos.at("x")}, {"y", pos.at("y")}, {"z", pos.at("z")},
                                                 {"dir_x", v.dir_x}, {"dir_z", v.dir_z}, {"lodge", v.location}};
        policy_variants.push_back(json::Object{
            {"id", v.id},
            {"world_reserve_id", v.reserve},
            {"location_id", v.location},
            {"projection",
             json::Object{{"expedition", spatial}, {"populations", populations}, {"species_ammo", ammo}}}});
    }
    // The policy is tied by digest to the base connect body and the Application body. Both are the
    // texts add_launch_flows stores, so a change to either document means writing the policy
    // again.
    const json::Value policy = json::Object{
        {"schema", "brackmoor-veltane-community-reserve-test-policy/v2"},
        {"classification", "community_test_only_not_recovered_official_behavior"},
        {"algorithm", "installed_reserve_block_with_global_fallback/v2"},
        {"decisions", json::Object{{"companion_populations", "retain_exact_base_negative_reserve_records"},
                                   {"lodge_facing", "pc10_location_json_horizontal_xz_scaled_1000_fail_closed"},
                                   {"population_groups", "authored_templates_without_runtime_instantiation"},
                                   {"population_identity", "community_sha256_namespace"},
                                   {"population_selection", "reserve_block_then_lowest_index_global_fallback"}}},
        {"policy_id", "demo-community-reserves.v1"},
        {"subject_fingerprint", context.corpus.subject_fingerprint},
        {"base_connect_sha256", upper_sha(demo.base_connect_body)},
        {"application_sha256", application_sha},
        {"lodge_locations_sha256", lodge_locations_sha},
        {"population_settings_sha256", upper_sha("demo population settings")},
        {"animal_types_sha256", upper_sha("demo animal types")},
        {"static_lodge_count", 6},
        {"excluded_lodge_directions", exclusions},
        {"variants", std::move(policy_variants)}};
    write_catalogue_file(context, "community-reserve-policy.json", document(policy));
}

}  // namespace

// Stores the two captured bodies that the catalogues hash. They go in as the finished text from
// build, not serialised again, because one differing byte would break the match with
// base_connect_sha256 or application_sha256.
void add_launch_flows(CorpusWriter& writer, DemoContext& context) {
    const LaunchDemo demo = build(context);
    const std::string& game = context.hosts.host(HostRole::game_server);
    const std::string& api = context.hosts.host(HostRole::api);
    const HeaderPairs headers = {{"Content-Type", std::string(JSON_TYPE)}};
    struct Flow {
        // The numbers are set by hand and lie below the ranges that the identity flows (from 701)
        // and the gameplay routes (from 801) use.
        std::int64_t sequence;
        std::string host;
        std::string_view path;
        std::string body;
        std::string request;
    };
    // The connect call belongs to the game server's host and the Application document to the API
    // host; swapping them would register the routes under the wrong host.
    const Flow flows[] = {
        {101, game, CONNECT_PATH, demo.base_connect_body, "{\"version\":\"1.42.0-demo\",\"launch\":\"demo\"}"},
        {102, api, DEMO_APPLICATION_PATH, demo.application_body, "{\"client\":\"demo\"}"},
    };
    for (const Flow& flow : flows) {
        // add returns the name of the file it wrote, which is joined to the writer's root for the
        // route, so the flow has to be written before the route can be listed.
        const std::string file = writer.add({.sequence = flow.sequence,
                                             .method = "POST",
                                             .url = "https://" + flow.host + std::string(flow.path),
                                             .response_body = flow.body,
                                             .response_headers = headers,
                                             .request_body = flow.request});
        context.corpus.replayed.push_back(DemoRoute{"POST", flow.host, std::string(flow.path), std::string(flow.path),
                                                    200, headers, writer.root() / file});
    }
}

// Builds the demo data again instead of taking it from add_launch_flows. Both calls need the same
// context values, above all the facilitator port, for the digests to fit the stored bodies.
void write_launch_catalogues(DemoContext& context) { write_catalogues(context, build(context)); }

}  // namespace brackmoor::devdata
