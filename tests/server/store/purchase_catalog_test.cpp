#include "server/store/purchase_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/store/store_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using brackmoor::server::accounts::AdminEntitlementCatalog;
using brackmoor::testing::refusal;
using brackmoor::testing::store_seed;

// Item 90 is administrator-only; no row is added.
AdminEntitlementCatalog admin_for_cap_gold() {
    return AdminEntitlementCatalog(std::string(64, 'A'), std::string(64, 'B'), {{90, "CAP_GOLD"}}, {});
}

PurchaseCatalog catalog() {
    const AdminEntitlementCatalog admin = admin_for_cap_gold();
    return PurchaseCatalog::from_seed(store_seed(), &admin);
}

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.as_object()) out.push_back(key);
    return out;
}

TEST(PurchaseCatalog, ItemsReadEachSeedFieldByItsRule) {
    const PurchaseCatalog c = catalog();
    EXPECT_EQ(c.size(), 18U);  // three rows skipped: a text id, a boolean id, a text row
    const PurchaseItem& rifle = c.get(12);
    EXPECT_EQ(rifle.slots, (std::vector<std::int64_t>{0, 1, 2}));  // non-integer slots dropped
    EXPECT_EQ(rifle.fit_item_ids, (std::set<std::int64_t>{15, 60}));
    EXPECT_FALSE(rifle.own_multiple);
    EXPECT_EQ(rifle.units, std::nullopt);
    EXPECT_EQ(rifle.price_silver, std::nullopt);
    EXPECT_EQ(c.get(15).units, 20);
    EXPECT_EQ(c.get(15).unit_name, "rounds");
    EXPECT_EQ(c.get(40).units, 10);
    EXPECT_EQ(c.get(40).unit_name, "");
    EXPECT_EQ(c.item_units(41), std::nullopt);
    EXPECT_EQ(c.get(83).client_type, 12);  // the text "12" reads as the item type
    EXPECT_EQ(c.default_slot(83), 5);      // never the world slot
    EXPECT_EQ(c.default_slot(746), 0);
    EXPECT_FALSE(c.is_inventory_item(746));  // a lodge product
    EXPECT_TRUE(c.is_inventory_item(747));   // lodge define with another id
    EXPECT_TRUE(c.get(82).notbuyable);
    EXPECT_EQ(c.get(956).attracts_prey, 49);
    EXPECT_EQ(c.get(70).arm_type, 0);
    EXPECT_TRUE(c.get(90).is_admin_only_entitlement());
    EXPECT_EQ(c.admin_only_item_ids(), (std::set<std::int64_t>{90}));
    EXPECT_FALSE(c.get(81).supports_durable_admin_grant());
    EXPECT_TRUE(c.get(80).is_functional_boost());
    EXPECT_EQ(c.weapon_item_ids(), (std::set<std::int64_t>{12}));
    EXPECT_TRUE(c.has_hunter_score_rules());
    EXPECT_EQ(c.hunter_score(json::parse(R"({"data":{"animal":{"3":{"ethical_kills":4}}}})")), 4);
}

TEST(PurchaseCatalog, UnitsForms) {
    const struct {
        const char* units;
        std::optional<std::int64_t> count;
        const char* name;
        bool ok;
    } cases[] = {
        {R"({"count": 20, "name": "rounds"})", 20, "rounds", true},
        {"0", 0, "", true},
        {"null", std::nullopt, "", true},
        {"-1", std::nullopt, "", false},
        {"2.0", std::nullopt, "", false},
        {"true", std::nullopt, "", false},
        {R"({"count": 1})", std::nullopt, "", false},
        {R"({"count": -1, "name": "x"})", std::nullopt, "", false},
        {R"({"count": 1, "name": ""})", std::nullopt, "", false},
        {R"("5")", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        json::Value seed = store_seed();
        seed.at("items").at(1).at("units") = json::parse(c.units);
        if (c.ok) {
            const PurchaseCatalog built = PurchaseCatalog::from_seed(seed);
            EXPECT_EQ(built.get(15).units, c.count) << c.units;
            EXPECT_EQ(built.get(15).unit_name, c.name) << c.units;
        } else {
            EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(seed); }),
                      "catalog item units are invalid")
                << c.units;
        }
    }
}

TEST(PurchaseCatalog, SeedRefusals) {
    using Edit = std::function<void(json::Value&)>;
    auto row = [](std::size_t index, const char* key, const char* value) {
        return Edit([=](json::Value& s) { s.at("items").at(index).as_object().insert_or_assign(key, json::parse(value)); });
    };
    const struct {
        Edit edit;
        const char* message;
    } cases[] = {
        {[](json::Value& s) { s = json::Array{}; }, "catalog seed is not an object"},
        {[](json::Value& s) { s.at("items") = json::Array{}; }, "catalog seed has no items"},
        {[](json::Value& s) { s.as_object().erase("items"); }, "catalog seed has no items"},
        {[](json::Value& s) { s.at("items") = json::parse(R"([{"id": "1"}, {"id": 2.0}, 5])"); },
         "catalog seed produced no valid items"},
        {row(1, "id", "12"), "catalog seed contains a duplicate item id"},
        {row(1, "id", "2147483648"), "catalog item id is invalid"},
        {row(1, "id", "-1"), "catalog item id is invalid"},
        {row(1, "define", R"("")"), "catalog item define is invalid"},
        {row(1, "name", "7"), "catalog item name is invalid"},
        {[](json::Value& s) { s.at("items").at(1).as_object().erase("description"); },
         "catalog item description is invalid"},
        {row(1, "price", R"("40")"), "catalog item price is invalid"},
        {row(1, "price", "true"), "catalog item price is invalid"},
        {row(1, "silver_price", "-0.5"), "catalog item price is out of range"},
        {row(1, "price", "1000000000.5"), "catalog item price is out of range"},
        {row(1, "price", "100000000000000000000"), "catalog item price is out of range"},
        {row(1, "fit", "[]"), "catalog item fit relationship is invalid"},
        {row(1, "fit", R"({"a": [{"id": 12}]})"), "catalog item fit relationship is invalid"},
        {row(1, "fit", R"({"1": [12]})"), "catalog item fit relationship is invalid"},
        {row(1, "fit", R"({"1": [{"id": 13}]})"), "catalog item fit relationship is invalid"},
        {row(1, "bait_item", R"("")"), "catalog bait-item link is invalid"},
        {row(1, "bait_item", "1"), "catalog bait-item link is invalid"},
        // An add-on id on another client type, or client type 43 on another id.
        {row(1, "id", "957"), "electronic-caller add-on discriminator is invalid"},
        {row(12, "client_type", "12"), "electronic-caller add-on discriminator is invalid"},
        {row(12, "id", "958"), "electronic-caller add-on native definition is unavailable"},
        {row(12, "type", "40"), "electronic-caller add-on native definition is unavailable"},
        {row(12, "define", R"("ELECTRONIC_CALLER_WOLF_USB")"), "electronic-caller add-on native definition is unavailable"},
        {row(7, "inventory", R"({"slots": [1, 0, 18]})"), "catalog clothing slots are invalid"},
        {row(7, "inventory", R"({"slots": [0, 1, 18, 23]})"), "catalog clothing slots are invalid"},
        {row(8, "type", "7"), "catalog clothing native type is invalid"},
        {row(7, "extra", R"({"arm_type": 2})"), "catalog upper-body arm type is invalid"},
        {row(7, "extra", R"({"arm_type": true})"), "catalog upper-body arm type is invalid"},
        {[](json::Value& s) { s.at("items").at(7).as_object().erase("extra"); }, "catalog upper-body arm type is invalid"},
        {row(13, "ownMultiple", "1"), "catalog functional boost is invalid"},
        {row(13, "subcat", R"({"id": 1, "name": "B"})"), "catalog functional boost is invalid"},
        {row(13, "inventory", R"({"slots": [0], "weight": 0, "capacity": 0, "inbackpack": 1, "slotUnlock": null})"),
         "catalog functional boost is invalid"},
        {row(13, "extra", "null"), "catalog functional boost is invalid"},
        {[](json::Value& s) { s.at("ranks").at("hunting").at("ranks").at(0).at("value") = "animal.WOLF.ethical_kills"; },
         "catalog Dedazi Rivud rules are invalid: Dedazi Rivud selector references unknown animal identity"},
        {[](json::Value& s) { s.at("ranks") = json::Array{}; },
         "catalog Dedazi Rivud rules are invalid: Dedazi Rivud rank catalogue is absent"},
    };
    for (const auto& c : cases) {
        json::Value seed = store_seed();
        c.edit(seed);
        EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(seed); }), c.message);
    }
    // The boost row is checked only for boosts; a dog GPS boost is one too.
    json::Value gps = store_seed();
    gps.at("items").at(13).at("cat") = 0;
    gps.at("items").at(13).at("client_type") = 29;
    EXPECT_TRUE(PurchaseCatalog::from_seed(gps).get(80).is_functional_boost());
}

TEST(PurchaseCatalog, AdministratorOverlayErrorsBecomeCatalogueErrors) {
    const AdminEntitlementCatalog wrong(std::string(64, 'A'), std::string(64, 'B'), {{90, "CAP_SILVER"}}, {});
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(store_seed(), &wrong); }),
              "admin entitlement identity does not match the base catalogue");
    const AdminEntitlementCatalog adds(std::string(64, 'A'), std::string(64, 'B'), {{95, "HAT"}},
                                       {R"({"define":"HAT","description":"","id":95,"name":"Hat","type":20})"});
    const PurchaseCatalog c = PurchaseCatalog::from_seed(store_seed(), &adds);
    EXPECT_TRUE(c.get(95).admin_only);
    EXPECT_FALSE(c.get(90).admin_only);
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { c.price_for(95, "em"); }), "item 95 is administrator-only");
}

TEST(PurchaseCatalog, BundlesSkipBadRowsAndStopOnCapacity) {
    const PurchaseCatalog c = catalog();
    EXPECT_EQ(c.bundle_ids(), (std::set<std::int64_t>{500, 501, 508}));
    EXPECT_EQ(c.bundle(500).items, (std::vector<std::int64_t>{12, 15, 15, 82}));  // repeats kept
    EXPECT_EQ(c.bundle(" 500").price, 1100.0);
    EXPECT_EQ(c.bundle(508).define, "");
    // The decoy is not sold alone but is delivered inside the starter bundle.
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { c.price_for(82, "em"); }), "item 82 is not buyable");
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { c.bundle(502); }), "bundle 502 is not in the catalog");

    auto with_bundle_items = [](std::size_t count) {
        json::Value seed = store_seed();
        seed.at("bundles").at(0).at("items") = json::Array(count, json::Value(15));
        return seed;
    };
    EXPECT_EQ(PurchaseCatalog::from_seed(with_bundle_items(20'000)).bundle(500).items.size(), 20'000U);
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(with_bundle_items(20'001)); }),
              "catalog bundle exceeds the durable purchase grant limit");
    json::Value duplicate = store_seed();
    duplicate.at("bundles").at(1).at("id") = 500;
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(duplicate); }),
              "catalog seed contains a duplicate bundle id");
    // A duplicate id on a row that does not build is no duplicate.
    json::Value skipped = store_seed();
    skipped.at("bundles").at(2).at("id") = 500;
    EXPECT_NO_THROW(PurchaseCatalog::from_seed(skipped));
    json::Value none = store_seed();
    none.at("bundles") = json::Object{};
    EXPECT_TRUE(PurchaseCatalog::from_seed(none).bundle_ids().empty());
}

TEST(PurchaseCatalog, PricesAndTheirRefusals) {
    const PurchaseCatalog c = catalog();
    EXPECT_EQ(c.price_for(12, "em"), 1000.0);
    EXPECT_EQ(c.price_for(40, "em"), 0.5);
    EXPECT_EQ(c.price_for(15, "silver"), 4.0);
    EXPECT_EQ(c.price_for(74, "em"), 0.0);
    // "gm" is a malformed argument, not an unavailable item.
    const std::string gm = refusal<PurchaseCatalogError>([&] { c.price_for(12, "gm"); });
    EXPECT_EQ(gm, "unsupported purchase price column");
    try {
        c.price_for(12, "gm");
    } catch (const PurchaseUnavailableError&) {
        ADD_FAILURE() << "price(\"gm\") must be the base error";
    } catch (const PurchaseCatalogError&) {
    }
    const struct {
        std::int64_t id;
        const char* column;
        const char* message;
    } unavailable[] = {
        {81, "em", "service item 81 requires expiry delivery"},
        {90, "em", "item 90 is administrator-only"},
        {82, "silver", "item 82 is not buyable"},
        {12, "silver", "item 12 has no silver price"},
    };
    for (const auto& u : unavailable) {
        EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { c.price_for(u.id, u.column); }), u.message);
    }
}

TEST(PurchaseCatalog, ItemKeys) {
    const PurchaseCatalog c = catalog();
    EXPECT_EQ(c.get(" 746 ").item_id, 746);
    EXPECT_EQ(c.get("\t60\n").item_id, 60);
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.get(true); }), "item id must be an integer");
    for (const json::Value& bad : {json::Value(-1), json::Value(2147483648LL), json::Value("7x"), json::Value(""),
                                   json::Value("-1"), json::Value("2147483648"), json::Value(12.0), json::Value(),
                                   json::Value("١٢")}) {
        const std::string message = refusal<PurchaseCatalogError>([&] { c.get(bad); });
        EXPECT_EQ(message, "item id is invalid");
        EXPECT_FALSE(c.contains(bad));
    }
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { c.get(999999); }), "item 999999 is not in the catalog");
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.bundle(false); }), "item id must be an integer");
    EXPECT_TRUE(c.contains("12"));
    EXPECT_FALSE(c.contains(999999));
}

TEST(PurchaseCatalog, AmmunitionCompatibilityReadsBothSides) {
    const PurchaseCatalog c = catalog();
    // 40 names the rifle only on its own side; 41 is not counted.
    EXPECT_EQ(c.compatible_ammunition_item_ids(json::parse("[12]")), (std::vector<std::int64_t>{15, 40}));
    EXPECT_EQ(c.compatible_ammunition_item_ids(json::parse(R"(["12", 60, 999])")), (std::vector<std::int64_t>{15, 40}));
    EXPECT_TRUE(c.compatible_ammunition_item_ids(json::parse("[60]")).empty());
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.compatible_ammunition_item_ids(json::Value(12)); }),
              "owned item collection is invalid");
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.compatible_ammunition_item_ids(json::parse("[true]")); }),
              "item id must be an integer");
}

TEST(PurchaseCatalog, ConnectInfoShapesKeepTheirKeyOrders) {
    const PurchaseCatalog c = catalog();
    EXPECT_EQ(keys_of(c.connect_info(956)),
              (std::vector<std::string>{"allowedCombinationSlots", "allowedSlots", "attracts_prey", "capacity", "cat",
                                        "client_type", "define", "description", "fitItems", "group", "image",
                                        "item_id", "name", "type", "units", "variationName", "weight"}));
    EXPECT_EQ(keys_of(c.connect_info(70)),
              (std::vector<std::string>{"allowedSlots", "group", "name", "weight", "description", "fitItems", "cat",
                                        "units", "client_type", "arm_type", "item_id", "capacity",
                                        "allowedCombinationSlots", "type", "image", "variationName", "define"}));
    EXPECT_EQ(keys_of(c.connect_info(71)).size(), 16U);
    EXPECT_EQ(keys_of(c.connect_info(12)),
              (std::vector<std::string>{"item_id", "client_type", "type", "allowedSlots", "allowedCombinationSlots",
                                        "fitItems", "define", "name", "description", "cat", "group", "image",
                                        "weight", "capacity", "units", "variationName"}));
    EXPECT_EQ(json::to_answer_json(c.connect_info(12)),
              R"({"item_id":12,"client_type":1,"type":1,"allowedSlots":[0,1,2],"allowedCombinationSlots":[],)"
              R"("fitItems":[15,60],"define":"RIFLE_A","name":"Fusil à verrou","description":"","cat":1,"group":4,)"
              R"("image":"rifle.png","weight":3,"capacity":5,"units":-2,"variationName":null})");
    EXPECT_EQ(c.connect_info(60).at("variationName"), json::Value("Matte"));
    EXPECT_EQ(c.connect_info(15).at("units"), json::Value(20));
    // Each call hands out a fresh object.
    json::Value first = c.connect_info(12);
    first.at("name") = "changed";
    EXPECT_EQ(c.connect_info(12).at("name"), json::Value("Fusil à verrou"));
}

TEST(PurchaseCatalog, FunctionalBoostProjection) {
    const PurchaseCatalog c = catalog();
    json::Value boost = c.connect_boost_item(80);
    const std::vector<std::string> keys = keys_of(boost);
    EXPECT_EQ(keys.size(), 22U);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(boost.at("hidden"), json::Value());  // absent fields are null
    EXPECT_EQ(boost.at("ownMultiple"), json::Value(true));
    boost.at("price") = 1;
    EXPECT_EQ(c.connect_boost_item(80).at("price"), json::Value(120));
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.connect_boost_item(12); }), "item 12 is not a functional boost");
}

TEST(PurchaseCatalog, BindingDigestMatchesPython) {
    const PurchaseCatalog c = catalog();
    // The binding as python3 builds it: five members, ownMultiple from the
    // category, notbuyable for the administrator's row, canonical UTF-8.
    const std::vector<std::string> out = brackmoor::testing::run_python(R"(
import hashlib, json, sys
seed = json.load(open(sys.argv[1], encoding="utf-8"))
b = {k: seed.get(k) for k in ("items", "bundles", "species", "collectables", "ranks")}
rows = []
for row in b["items"]:
    if isinstance(row, dict):
        row = dict(row)
        cat = row.get("cat")
        cat = cat if isinstance(cat, int) and not isinstance(cat, bool) else 0
        row["ownMultiple"] = cat != 1
        if row.get("id") == 90 and not isinstance(row.get("id"), bool):
            row["notbuyable"] = 1
    rows.append(row)
b["items"] = rows
print(hashlib.sha256(json.dumps(b, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest().upper())
print(hashlib.sha256(json.dumps([12, 15, 40], sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest().upper())
)",
                                                                        brackmoor::testing::STORE_SEED);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(c.application_binding_sha256(), out[0]);
    EXPECT_EQ(c.pre_merge_application_binding_sha256(), out[0]);  // no overlay changed the seed
    EXPECT_EQ(id_list_sha256({40, 12, 15}), out[1]);
}

TEST(PurchaseCatalog, ApplicationBindingValidation) {
    const PurchaseCatalog c = catalog();
    const std::string body = json::to_answer_json(store_seed());
    EXPECT_NO_THROW(c.validate_application_binding(body));
    // Member order and white space do not matter; other members do not either.
    json::Value reordered = json::Object{};
    const json::Value seed = store_seed();
    for (auto it = seed.as_object().members().rbegin(); it != seed.as_object().members().rend(); ++it) {
        reordered.as_object().insert_or_assign(it->first, it->second);
    }
    reordered.as_object().insert_or_assign("locations", json::Array{});
    EXPECT_NO_THROW(c.validate_application_binding(json::to_document_json(reordered)));
    EXPECT_NO_THROW(c.validate_application_document(reordered));
    // The binding payload itself passes, and is a fresh object each time.
    json::Value payload = c.application_binding_payload();
    EXPECT_NO_THROW(c.validate_application_document(payload));
    payload.at("items").at(0).at("price") = 999;
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.validate_application_document(payload); }),
              "purchase catalogue does not match Application/application");
    EXPECT_EQ(c.application_binding_payload().at("items").at(0).at("price"), json::Value(1000));

    json::Value swapped = store_seed();
    std::swap(swapped.at("items").at(0), swapped.at("items").at(1));  // list order matters
    json::Value float_price = store_seed();
    float_price.at("items").at(0).at("price") = 1000.0;  // 1000 and 1000.0 differ on the wire
    for (const json::Value& changed : {swapped, float_price}) {
        EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.validate_application_document(changed); }),
                  "purchase catalogue does not match Application/application");
    }
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.validate_application_binding("{\"items\": [1, }"); }),
              "Application catalogue is invalid JSON");
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.validate_application_binding(R"({"a": 1, "a": 2})"); }),
              "Application catalogue is invalid JSON");
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { c.validate_application_binding("[]"); }),
              "Application catalogue has an unsupported shape");

    const PurchaseCatalog direct({}, {});
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { direct.application_binding_payload(); }),
              "catalog has no Application binding");
    EXPECT_EQ(refusal<PurchaseCatalogError>([&] { direct.validate_application_binding(body); }),
              "catalog has no Application binding");
    EXPECT_TRUE(direct.admin_only_item_ids().empty());
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { direct.hunter_score(json::Object{}); }),
              "catalog has no Dedazi Rivud rank rules");
    EXPECT_EQ(refusal<PurchaseUnavailableError>([&] { direct.rank_rows(json::Object{}); }),
              "catalog has no Dedazi Rivud rank rules");
    json::Value no_ranks = store_seed();
    no_ranks.at("ranks") = nullptr;
    EXPECT_FALSE(PurchaseCatalog::from_seed(no_ranks).has_hunter_score_rules());
}

}  // namespace
