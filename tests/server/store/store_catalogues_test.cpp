// End to end: the demo data loads through the real loaders under the pins
// of its pins.json, and the placeable pin tool agrees with it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"
#include "server/store/store_bundle_overlay.hpp"
#include "server/store/store_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
namespace devdata = brackmoor::devdata;
using namespace brackmoor::server::store;
using brackmoor::server::accounts::AdminEntitlementCatalog;
using brackmoor::server::accounts::load_admin_entitlement_catalog;
using brackmoor::testing::read_guarded_bytes;
using brackmoor::testing::TempDir;

// The members initialise in declaration order and each builds on an earlier one: the folder, the
// corpus written into it, the catalogue path, then the pins read from there. Moving one up would
// use a member before it exists. gtest makes a new fixture per test, so each test gets its own
// corpus.
class StoreCatalogues : public ::testing::Test {
protected:
    TempDir dir_;
    devdata::DemoCorpus corpus_ = devdata::write_demo_corpus(dir_ / "demo");
    std::filesystem::path catalogues_ = corpus_.catalogues;
    json::Value pins_ = json::parse(read_guarded_bytes(catalogues_ / "pins.json"));

    // Most keys are file names that give the digest a loader expects. "placeable-catalogue" is not
    // a file but the digest the pin command must print.
    std::string pin(const char* name) const { return pins_.at(name).as_string(); }

    // Returns the body of the first replayed route whose method and path both match exactly. A
    // missing route throws, so the test fails there instead of going on with an empty body.
    std::string captured_body(std::string_view method, std::string_view path) const {
        for (const devdata::DemoRoute& route : corpus_.replayed) {
            if (route.method == method && route.path == path) return read_guarded_bytes(route.body_file);
        }
        throw std::runtime_error("route missing from the demo corpus");
    }
};

TEST_F(StoreCatalogues, DemoDataLoadsThroughTheLoadersUnderItsPins) {
    // Kept as bytes as well as parsed: the loaders check their files against the exact bytes,
    // while from_seed takes the parsed value.
    const std::string seed_bytes = read_guarded_bytes(catalogues_ / "catalogue-seed.json");
    const json::Value seed = json::parse(seed_bytes);
    const json::Value seed_copy = seed;
    const AdminEntitlementCatalog admin = load_admin_entitlement_catalog(
        catalogues_ / "admin-entitlements.json", pin("admin-entitlements.json"), seed_bytes);
    const StoreBundleOverlay overlay = load_store_bundle_overlay(catalogues_ / "store-bundle-overlay.json",
                                                                 pin("store-bundle-overlay.json"), seed_bytes);
    // Receives the original seed and does both merges itself. Both sources were loaded against the
    // same seed_bytes, so they describe the same base.
    const PurchaseCatalog catalog = PurchaseCatalog::from_seed(seed, &admin, &overlay);
    EXPECT_EQ(seed, seed_copy);  // both merges worked on copies

    // What the demo seed covers.
    EXPECT_EQ(catalog.admin_only_item_ids(),
              (std::set<std::int64_t>{devdata::DEMO_ADMIN_ITEM_ID, devdata::DEMO_ADDED_ADMIN_ITEM_ID}));
    EXPECT_EQ(catalog.bundle_ids(), (std::set<std::int64_t>{devdata::DEMO_STARTER_BUNDLE_ID,
                                                            devdata::DEMO_CLOTHING_BUNDLE_ID,
                                                            devdata::DEMO_ADDED_BUNDLE_ID}));
    EXPECT_EQ(catalog.bundle(devdata::DEMO_CLOTHING_BUNDLE_ID).price, 700.0);
    EXPECT_EQ(catalog.price_for(devdata::DEMO_PLACEHOLDER_PRICE_ITEM_ID, "em"), 300.0);
    // The result is an ordered vector, so the sequence of ids is checked along with which ids are
    // in it.
    EXPECT_EQ(catalog.compatible_ammunition_item_ids(std::set<std::int64_t>{devdata::DEMO_RIFLE_ITEM_ID}),
              (std::vector<std::int64_t>{devdata::DEMO_SOFT_AMMO_ITEM_ID, devdata::DEMO_TIPPED_AMMO_ITEM_ID}));
    // The starter rifle fits its cartridges and the extra ammunition, both
    // declared on both sides.
    EXPECT_EQ(catalog.compatible_ammunition_item_ids(std::set<std::int64_t>{devdata::DEMO_STARTER_RIFLE_ITEM_ID}),
              (std::vector<std::int64_t>{devdata::DEMO_STARTER_CARTRIDGES_ITEM_ID, devdata::DEMO_STARTER_EXTRA_AMMO_ITEM_ID}));
    EXPECT_FALSE(catalog.is_inventory_item(746));
    EXPECT_TRUE(catalog.has_hunter_score_rules());
    // Needs at least one item of each client type from 7 to 11, and the message names the missing
    // one. The scan reads the seed rows and not the merged catalogue, so a row added by a merge
    // would not count.
    for (std::int64_t client_type = 7; client_type <= 11; ++client_type) {
        bool found = false;
        for (const json::Value& row : seed.at("items").as_array()) {
            found = found || (row.at("client_type") == json::Value(client_type));
        }
        EXPECT_TRUE(found) << client_type;
    }

    // Needs the finished catalogue as well as the seed bytes, so it has to come after from_seed.
    const NativeInventoryDefinitionAuthority native = load_native_inventory_definition_authority(
        catalogues_ / "native-inventory-definitions.json", pin("native-inventory-definitions.json"), catalog,
        seed_bytes);
    EXPECT_EQ(native.item_ids(), (std::set<std::int64_t>{devdata::DEMO_RIFLE_ITEM_ID, devdata::DEMO_SOFT_AMMO_ITEM_ID,
                                                         devdata::DEMO_TIPPED_AMMO_ITEM_ID,
                                                         devdata::DEMO_STARTER_RIFLE_ITEM_ID,
                                                         devdata::DEMO_STARTER_CARTRIDGES_ITEM_ID,
                                                         devdata::DEMO_STARTER_EXTRA_AMMO_ITEM_ID}));

    const PlaceableCatalogue placeables =
        load_placeable_catalogue(brackmoor::testing::demo_placeable_sources(catalogues_, pins_));
    EXPECT_TRUE(placeables.is_compatible_bait(devdata::DEMO_BARREL_ITEM_ID, devdata::DEMO_BAIT_ITEM_ID));
    EXPECT_EQ(placeables.definition(devdata::DEMO_TENT_ITEM_ID).kind, PlaceableKind::unclassified);

    // The captured discounts answer: 25 percent off an item priced 250.
    const PurchaseDiscountCatalog discounts =
        PurchaseDiscountCatalog::from_application_body(captured_body("GET", "/v1/Application/discounts"));
    // The base price comes from the catalogue and the discount from the captured body. 25 percent
    // off 250 is 187.5, and the effective price is the whole number 188.
    const double base = catalog.price_for(devdata::DEMO_SCOPE_ITEM_ID, "em");
    EXPECT_EQ(base, 250.0);
    EXPECT_EQ(discounts.effective_price(devdata::DEMO_SCOPE_ITEM_ID, base, 1'800'000'000.0), 188.0);
}

// The check against the Application document compares content, not bytes. It accepts the captured
// document as it was before the merges and also the one with the merged collections.
TEST_F(StoreCatalogues, TheCapturedApplicationDocumentMatchesTheCatalogue) {
    const std::string seed_bytes = read_guarded_bytes(catalogues_ / "catalogue-seed.json");
    const AdminEntitlementCatalog admin = load_admin_entitlement_catalog(
        catalogues_ / "admin-entitlements.json", pin("admin-entitlements.json"), seed_bytes);
    const StoreBundleOverlay overlay = load_store_bundle_overlay(catalogues_ / "store-bundle-overlay.json",
                                                                 pin("store-bundle-overlay.json"), seed_bytes);
    const PurchaseCatalog catalog = PurchaseCatalog::from_seed(json::parse(seed_bytes), &admin, &overlay);

    const std::string captured = captured_body("POST", devdata::DEMO_APPLICATION_PATH);
    // The placeable catalogue's application source has to be the captured body byte for byte, so
    // that both uses rest on one document.
    EXPECT_EQ(captured, read_guarded_bytes(catalogues_ / "placeable-application.json"));
    EXPECT_NE(captured, seed_bytes);  // the same data, serialised differently
    EXPECT_NO_THROW(catalog.validate_application_binding(captured));
    EXPECT_NO_THROW(catalog.validate_application_document(catalog.application_binding_payload()));
    // The served document: the captured one with the merged collections.
    json::Value served = json::parse(captured);
    // Only the members in the payload are replaced, and the rest of the captured document stays.
    // Writing through at() relies on those keys being in the captured document already.
    const json::Value payload = catalog.application_binding_payload();
    for (const auto& [key, value] : payload.as_object()) served.at(key) = value;
    EXPECT_NO_THROW(catalog.validate_application_binding(json::to_answer_json(served)));

    // Raises one item price by 1 and leaves everything else alone, which shows that a single
    // differing value is enough for a refusal.
    json::Value changed = json::parse(captured);
    json::Value& price = changed.at("items").at(0).at("price");
    price = price.as_int64() + 1;
    EXPECT_EQ(brackmoor::testing::refusal<PurchaseCatalogError>(
                  [&] { catalog.validate_application_binding(json::to_answer_json(changed)); }),
              "purchase catalogue does not match Application/application");
}

// Runs the command through the shell and returns its exit code, or -1 if it did not exit normally.
// The arguments reach the shell as they are, so callers quote their own paths, and a path must not
// contain a single quote. The redirections empty both files first, so they hold only the latest
// run's output.
int run(const std::string& arguments, const std::filesystem::path& out, const std::filesystem::path& err) {
    const std::string command = std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-compat " + arguments + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    // std::system gives a wait status, not the exit code, so it has to be decoded. -1 cannot be
    // confused with a real exit code, which lies between 0 and 255.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes line ends from the end of the text only. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string trimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The runs share out and err, so each check has to read them before the next run starts.
TEST_F(StoreCatalogues, PlaceablePinCommand) {
    const auto out = dir_ / "out.txt";
    const auto err = dir_ / "err.txt";
    // Only the inventory path varies; the locale and application files stay the same. Each path is
    // put in single quotes for the shell.
    auto arguments = [&](const std::filesystem::path& inventory) {
        return "placeable-catalogue-sha256 --inventory '" + inventory.string() + "' --locale '" +
               (catalogues_ / "placeable-locale.json").string() + "' --application '" +
               (catalogues_ / "placeable-application.json").string() + "'";
    };
    // Has to succeed before the digest is compared; on failure the command's own error text is
    // shown.
    ASSERT_EQ(run(arguments(catalogues_ / "placeable-inventory.json"), out, err), 0) << trimmed(err);
    EXPECT_EQ(trimmed(out), pin("placeable-catalogue"));

    // One changed barrel capacity.
    json::Value inventory = json::parse(read_guarded_bytes(catalogues_ / "placeable-inventory.json"));
    // Changes the barrel in the inventory while the application file keeps the old capacity, so
    // the two sources contradict each other and no digest can be given.
    for (json::Value& entry : inventory.at("inventory").at("infos").as_array()) {
        if (entry.at("define") == json::Value("BEAR_BAIT_BARREL")) entry.at("capacity") = 51;
    }
    const auto changed = dir_ / "changed-inventory.json";
    // The temporary stream closes at the end of this statement, which writes its buffer out before
    // the command opens the file. A named stream would have to be closed first.
    std::ofstream(changed) << json::to_document_json(inventory);
    EXPECT_EQ(run(arguments(changed), out, err), 1);
    EXPECT_EQ(trimmed(err), "inventory/application placeable definitions disagree");
    // A refusal leaves standard output empty, so a script that captures it cannot pick up a digest
    // from a failed run.
    EXPECT_EQ(trimmed(out), "");

    EXPECT_EQ(run(arguments(dir_ / "absent.json"), out, err), 1);
    EXPECT_EQ(trimmed(err), "inventory source could not be read");
    // The service itself still requires its corpus.
    EXPECT_NE(run("", out, err), 0);
    // Looks for the phrase anywhere in the error text instead of comparing the whole, so other
    // words around it do not matter.
    EXPECT_NE(trimmed(err).find("--corpus is required"), std::string::npos);
}

}  // namespace
