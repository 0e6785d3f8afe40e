// Demo data of the store subsystem: the captured discounts answer in the
// corpus, and beside the manifest the catalogue seed, the administrator
// entitlement overlay, the store bundle overlay, the native inventory
// definitions and the three placeable sources, each bound to the seed's
// exact bytes where its format asks. Invented here.
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_parts.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/store_bundle_overlay.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;
namespace store = brackmoor::server::store;

namespace {

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view DISCOUNTS_PATH = "/v1/Application/discounts";

// Upper-case hex is the single spelling used here for seed bindings, definition digests and the
// expected digests handed to the loaders. Digests compared as text differ by case alone, so new
// callers should come through this helper.
std::string upper_sha(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

// The layout for JSON files written to disk. It is a different serialisation from the one hashed
// for a single definition, so the two can't be swapped without changing digests.
std::string document(const json::Value& value) { return json::to_document_json(value); }

// Ties a file to one exact seed by byte length and digest. Both are taken from the raw string, so
// the seed must be the very bytes written to disk; parsing and writing it again could change
// spacing or key order and break the binding.
json::Value base_binding(const std::string& seed) {
    return json::Object{{"bytes", static_cast<std::int64_t>(seed.size())}, {"sha256", upper_sha(seed)}};
}

// Builds two entitlements so that both row shapes occur: one leaves the catalogue item null, the
// other carries a complete item of its own. The binding at the top is to the plain seed, before
// any overlay is applied.
json::Value admin_entitlements(const std::string& seed) {
    // The id and define given here are repeated in the entitlement row that wraps this item, so a
    // change to either has to be made in both places. Both prices are null rather than 0.
    const json::Value added = json::Object{{"id", DEMO_ADDED_ADMIN_ITEM_ID},
                                           {"define", "HAT_RETIRED_ANTLER"},
                                           {"name", "Retired Antler Hat"},
                                           {"description", "Given to the first season's guides."},
                                           {"type", 11},
                                           {"client_type", 11},
                                           {"price", nullptr},
                                           {"silver_price", nullptr},
                                           {"cat", 5},
                                           {"group", 0},
                                           {"image", "items/HAT_RETIRED_ANTLER.png"},
                                           {"inventory", json::Object{{"slots", json::Array{0, 1, 22}},
                                                                      {"weight", 0},
                                                                      {"capacity", 0}}}};
    return json::Object{
        {"schema", "brackmoor-veltane-admin-entitlement-catalog/v1"},
        {"base_catalogue", base_binding(seed)},
        {"entitlements",
         json::Array{json::Object{{"item_id", DEMO_ADMIN_ITEM_ID}, {"define", "CAP_FOUNDERS_GOLD"},
                                  {"catalogue_item", nullptr}},
                     json::Object{{"item_id", DEMO_ADDED_ADMIN_ITEM_ID}, {"define", "HAT_RETIRED_ANTLER"},
                                  {"catalogue_item", added}}}}};
}

// The same id and define also stand in the overlay row around the bundle, and callers pass them
// twice, so they must be kept equal. The define also forms the image path: BUNDLE_FEN_CLOTHING
// gives bundles/BUNDLE_FEN_CLOTHING.png.
json::Value clothing_bundle(std::int64_t id, const char* define, const char* name, json::Array items,
                            std::int64_t value) {
    // The price is derived from the value by the store's own helper, so the demo follows the
    // server's rounding. This matters for odd values: 30 percent off 1000 is an even 700, but off
    // 995 it is 696.5. The 0.3 below is a literal and does not feed the price, so the two must
    // change together.
    return json::Object{{"id", id},
                        {"define", define},
                        {"name", name},
                        {"items", std::move(items)},
                        {"value", value},
                        {"price", store::thirty_percent_bundle_price(value)},
                        {"discount", json::Object{{"discount", 0.3}}},
                        {"vessalineCategory", "clothing"},
                        {"image", std::string("bundles/") + define + ".png"}};
}

// Covers three cases: a price override, a bundle that names a base define, and a bundle whose base
// define is null. The override records the base prices (0 and 0) beside the new ones (300 and 30).
// The overridden item is also a member of the second bundle, so that bundle depends on an item
// whose price comes from this same overlay.
json::Value store_bundle_overlay(const std::string& seed) {
    return json::Object{
        {"schema", "brackmoor-veltane-store-bundle-overlay/v2"},
        {"base_catalogue", base_binding(seed)},
        {"item_price_overrides", json::Array{json::Object{{"item_id", DEMO_PLACEHOLDER_PRICE_ITEM_ID},
                                                          {"base_define", "CAP_MOOR_WOOL"},
                                                          {"base_price", 0},
                                                          {"base_silver_price", 0},
                                                          {"price", 300},
                                                          {"silver_price", 30}}}},
        {"bundles",
         json::Array{json::Object{{"bundle_id", DEMO_CLOTHING_BUNDLE_ID},
                                  {"base_define", "BUNDLE_FEN_CLOTHING"},
                                  {"catalogue_bundle", clothing_bundle(DEMO_CLOTHING_BUNDLE_ID, "BUNDLE_FEN_CLOTHING",
                                                                       "Fen Clothing", {2401, 2402}, 1000)}},
                     json::Object{{"bundle_id", DEMO_ADDED_BUNDLE_ID},
                                  {"base_define", nullptr},
                                  {"catalogue_bundle",
                                   clothing_bundle(DEMO_ADDED_BUNDLE_ID, "BUNDLE_MOOR_CLOTHING", "Moor Clothing",
                                                   {2403, 2404, DEMO_PLACEHOLDER_PRICE_ITEM_ID}, 995)}}}}};
}

// Native definitions: the catalogue's connect definitions with the fields
// the client needs for weapons and ammunition.
json::Value native_definitions(const std::string& seed, const store::PurchaseCatalog& catalog) {
    // One row is built per distinct item id, and the counters and derived id list are filled in
    // the same loop, so the coverage block describes exactly the rows that were emitted.
    json::Array rows;
    std::int64_t derived = 0;
    std::int64_t current = 0;
    json::Array derived_ids;
    const std::set<std::int64_t> weapons = catalog.weapon_item_ids();
    const std::vector<std::int64_t> compatible = catalog.compatible_ammunition_item_ids(weapons);
    // Joining both kinds in an ordered set removes duplicates and makes the rows come out in
    // ascending id order, which keeps the file's bytes stable from run to run.
    std::set<std::int64_t> ids = weapons;
    ids.insert(compatible.begin(), compatible.end());
    for (const std::int64_t id : ids) {
        // Weapon membership is tested first, so an id present in both lists would get a single
        // row, as a weapon.
        const bool weapon = weapons.contains(id);
        // This definition is edited below before it is embedded and hashed. All changes to it must
        // stay above the construction of the row, or the digest would no longer match the
        // definition stored beside it.
        json::Value definition = catalog.connect_info(id);
        if (weapon) {
            definition.as_object().insert_or_assign("usesCombinationSlots", true);
            // Every ammunition that fits this weapon, from either side's
            // declaration.
            json::Array fit;
            // Starts from a copy of the weapon's own list, so the inserts leave the catalogue
            // untouched. Ammunition found both ways collapses to one entry, and the resulting fit
            // list is in ascending order. The lookup is given a set holding just this weapon,
            // since the full weapon set would also bring in ammunition for other guns.
            std::set<std::int64_t> all(catalog.get(id).fit_item_ids);
            for (const std::int64_t ammo : catalog.compatible_ammunition_item_ids(std::set<std::int64_t>{id})) all.insert(ammo);
            for (const std::int64_t f : all) fit.emplace_back(f);
            definition.at("fitItems") = std::move(fit);
        } else {
            // The soft ammunition gets a higher wounding factor and a lower penetration factor
            // (140 and 60) than the other rounds (115 and 85), so the demo holds two
            // distinguishable profiles. The falloff is the same for both.
            definition.as_object().insert_or_assign("wounding_factor", id == DEMO_SOFT_AMMO_ITEM_ID ? 140 : 115);
            definition.as_object().insert_or_assign("velocity_falloff", 12);
            definition.as_object().insert_or_assign("penetration_factor", id == DEMO_SOFT_AMMO_ITEM_ID ? 60 : 85);
        }
        // The source id and source kind must agree with an entry in the sources array at the end
        // of this function; both are plain text repeated there. The digest is taken over the
        // digest form of the finished definition, not over the file's layout.
        json::Object row{{"item_id", id},
                         {"item_kind", weapon ? "weapon" : "ammunition"},
                         {"source_id", weapon ? "demo.derived-weapons" : "demo.connect-inventory"},
                         {"definition", definition},
                         {"source_kind", weapon ? "catalogue-derived-weapon-abi" : "current-connect-inventory"},
                         {"definition_sha256", upper_sha(json::to_digest_json(definition))}};
        // Only weapon rows carry a derivation, and each one is also counted and listed. Ammunition
        // rows add to the other counter, so the two counters together always equal the number of
        // rows.
        if (weapon) {
            row.insert_or_assign("derivation", json::Object{{"method", "catalogue connect definition"},
                                                            {"uses_combination_slots", true}});
            ++derived;
            derived_ids.emplace_back(id);
        } else {
            ++current;
        }
        rows.push_back(std::move(row));
    }
    // The id lists are hashed as sets, so the order or repetition of the ammunition vector can't
    // alter the digest. The definition count equals weapons plus ammunition only while no id is in
    // both lists. The archived and merged counts are fixed at 0 because the loop above produces no
    // rows of those kinds.
    return json::Object{
        {"schema", "brackmoor-veltane-native-inventory-definition-authority/v1"},
        {"catalogue", json::Object{{"bytes", static_cast<std::int64_t>(seed.size())},
                                   {"sha256", upper_sha(seed)},
                                   {"weapon_item_ids_sha256", store::id_list_sha256(weapons)},
                                   {"compatible_ammunition_item_ids_sha256",
                                    store::id_list_sha256(std::set<std::int64_t>(compatible.begin(),
                                                                                 compatible.end()))}}},
        {"coverage", json::Object{{"weapon_count", static_cast<std::int64_t>(weapons.size())},
                                  {"ammunition_count", static_cast<std::int64_t>(compatible.size())},
                                  {"definition_count", static_cast<std::int64_t>(ids.size())},
                                  {"catalogue_derived_weapon_count", derived},
                                  {"current_connect_inventory_count", current},
                                  {"archived_connect_inventory_count", 0},
                                  {"catalogue_derived_weapon_item_ids", std::move(derived_ids)},
                                  {"installed_static_catalogue_merge_count", 0}}},
        {"sources", json::Array{json::Object{{"source_id", "demo.connect-inventory"},
                                             {"source_kind", "current-connect-inventory"},
                                             {"note", "captured connect inventory of the demo subject"}},
                                json::Object{{"source_id", "demo.derived-weapons"},
                                             {"source_kind", "catalogue-derived-weapon-abi"}}}},
        {"definitions", std::move(rows)}};
}

// Builds the three fields shared by all entries, then lays the extra fields over them. An extra
// with the same key as a shared field replaces it. The default is empty, which is how the rifle
// and the bait get just the basic fields.
json::Value inventory_entry(std::int64_t id, const char* define, std::int64_t client_type, json::Object extra = {}) {
    json::Object row{{"item_id", id}, {"define", define}, {"client_type", client_type}};
    // The extras were taken by value, so their contents can be moved out without affecting the
    // caller.
    for (auto& [key, value] : extra) row.insert_or_assign(key, std::move(value));
    return row;
}

// The installed client's inventory definitions: the placeables with their
// static facts (slots listed in another order than the Application's).
json::Value placeable_inventory() {
    // Besides the two placeables, the list holds a rifle and the bait. The barrel refers to its
    // bait by define, so that text must match the BEAR_BAIT entry in the same list. The tent has
    // capacity 0 and the barrel 50, which gives one placeable without storage and one with it.
    return json::Object{
        {"inventory",
         json::Object{{"infos", json::Array{
                                    inventory_entry(DEMO_TENT_ITEM_ID, "TENT", 12,
                                                    {{"type", 12},
                                                     {"cat", 0},
                                                     {"group", 0},
                                                     {"allowedSlots", json::Array{23, 0}},
                                                     {"capacity", 0}}),
                                    inventory_entry(DEMO_RIFLE_ITEM_ID, "RIFLE_FEN_308", 1),
                                    inventory_entry(DEMO_BARREL_ITEM_ID, "BEAR_BAIT_BARREL", 12,
                                                    {{"type", 12},
                                                     {"cat", 5},
                                                     {"group", 2},
                                                     {"allowedSlots", json::Array{0, 23}},
                                                     {"capacity", 50},
                                                     {"item", "BEAR_BAIT"},
                                                     {"spookPenaltyTime", 600}}),
                                    inventory_entry(DEMO_BAIT_ITEM_ID, "BEAR_BAIT", 4),
                                }}}}};
}

// Pairs defines with item ids for the tent, the barrel and the bait; the rifle is left out. The
// ids come from the same constants as the inventory above, so the two sources agree on them.
json::Value placeable_locale() {
    return json::Array{json::Object{{"define", "TENT"}, {"item_id", DEMO_TENT_ITEM_ID}},
                       json::Object{{"define", "BEAR_BAIT_BARREL"}, {"item_id", DEMO_BARREL_ITEM_ID}},
                       json::Object{{"define", "BEAR_BAIT"}, {"item_id", DEMO_BAIT_ITEM_ID}}};
}

}  // namespace

void add_store_flows(CorpusWriter& writer, DemoContext& context) {
    const std::string& api = context.hosts.host(HostRole::api);
    const HeaderPairs headers = {{"Content-Type", std::string(JSON_TYPE)}};
    // 25 percent off the scope (priced 250) until 2100.
    const std::string discounts = json::to_answer_json(json::Array{json::Object{{"id", 1},
                                                                                {"item_id", DEMO_SCOPE_ITEM_ID},
                                                                                {"percentage", 25},
                                                                                {"start_ts", 1767225600},
                                                                                {"end_ts", 4102444800},
                                                                                {"name", "Scope week"}}});
    // The answer is stored first because the replay route below needs the file name that this call
    // returns. The start time in the body, 1767225600, is midnight UTC on 1 January 2026.
    const std::string file = writer.add({.sequence = 201,
                                         .method = "GET",
                                         .url = "https://" + api + std::string(DISCOUNTS_PATH),
                                         .response_body = discounts,
                                         .response_headers = headers});
    // Reuses the headers and host of the stored flow, so the replayed answer matches the captured
    // one. The returned name is relative to the writer's root and is joined to it here.
    context.corpus.replayed.push_back(DemoRoute{"GET", api, std::string(DISCOUNTS_PATH), std::string(DISCOUNTS_PATH),
                                                200, headers, writer.root() / file});
}

// The order of steps matters: the overlays are bound to the seed, the loaders read the overlay
// files from disk, and the native definitions need the catalogue built from all three.
void write_store_catalogues(DemoContext& context) {
    const std::string seed = demo_catalogue_seed_bytes();
    write_catalogue_file(context, "catalogue-seed.json", seed);
    // Each overlay is serialised once and kept as a string, so the bytes written to disk and the
    // bytes hashed for the loader are the same.
    const std::string admin_bytes = document(admin_entitlements(seed));
    const std::string overlay_bytes = document(store_bundle_overlay(seed));
    const auto admin_path = write_catalogue_file(context, "admin-entitlements.json", admin_bytes);
    const auto overlay_path = write_catalogue_file(context, "store-bundle-overlay.json", overlay_bytes);

    // The catalogue as the service builds it, for the native definitions.
    const server::accounts::AdminEntitlementCatalog admin =
        server::accounts::load_admin_entitlement_catalog(admin_path, upper_sha(admin_bytes), seed);
    const store::StoreBundleOverlay overlay = store::load_store_bundle_overlay(overlay_path, upper_sha(overlay_bytes), seed);
    // Both overlays are applied, so the native definitions are drawn from the combined catalogue,
    // while the digest recorded in them is still that of the plain seed.
    const store::PurchaseCatalog catalog = store::PurchaseCatalog::from_seed(json::parse(seed), &admin, &overlay);
    write_catalogue_file(context, "native-inventory-definitions.json", document(native_definitions(seed, catalog)));

    const json::Value inventory = placeable_inventory();
    const json::Value locale = placeable_locale();
    // Kept as text and written unchanged, unlike the other two placeable sources, which start as
    // values and are serialised for their files.
    const std::string application = demo_application_body();
    write_catalogue_file(context, "placeable-inventory.json", document(inventory));
    write_catalogue_file(context, "placeable-locale.json", document(locale));
    write_catalogue_file(context, "placeable-application.json", application);
    // The pin covers the three sources together and is calculated from parsed values, not from the
    // file bytes. The same values and text that were just written are passed in, so editing one of
    // the sources moves the pin with it.
    context.pins.insert_or_assign(
        "placeable-catalogue",
        store::calculate_placeable_catalogue_sha256(inventory, locale, json::parse(application)));
}

}  // namespace brackmoor::devdata
