// The store's buy and buyBundle routes and the purchase transaction over a
// real account database, real issued sessions and a real gameplay-state
// registry, with a small synthetic catalogue: identifiers against python3's
// hashlib, the form's refusals, prices and discounts, receipts, lodges,
// automatic ammunition, funds and two buyers racing for one balance.
#include "server/gameplay/purchase_routes.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;
using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

constexpr std::int64_t WEAPON = 4001;
constexpr std::int64_t AMMO = 4002;       // the weapon declares it
constexpr std::int64_t AMMO_BACK = 4003;  // declares the weapon
constexpr std::int64_t TENT = 4010;
constexpr std::int64_t UNIQUE = 4011;
constexpr std::int64_t FREE = 4012;
constexpr std::int64_t DISCOUNTED = 4020;  // 25 percent off in [1000, 2000]
constexpr std::int64_t SILVER = 4021;      // 50 percent off, 3000 in silver
constexpr std::int64_t NOT_BUYABLE = 4030;
constexpr std::int64_t CLASSY_LODGE = 746;
constexpr std::int64_t RUSTIC_LODGE = 780;
constexpr std::int64_t BUNDLE_300 = 5001;
constexpr std::int64_t BUNDLE_LODGES = 5002;
constexpr std::int64_t BUNDLE_RECEIPT = 5003;
constexpr std::int64_t BUNDLE_OWNED = 5004;

// The defaults describe an item that can be owned many times, has no pack size and declares no
// fitting items.
store::PurchaseItem item(std::int64_t id, std::string define, std::optional<double> price, std::int64_t cat,
                         bool own_multiple = true, std::optional<std::int64_t> units = std::nullopt,
                         std::set<std::int64_t> fits = {}) {
    store::PurchaseItem out;
    out.item_id = id;
    out.define = std::move(define);
    out.price_em = price;
    out.cat = cat;
    out.own_multiple = own_multiple;
    out.units = units;
    out.fit_item_ids = std::move(fits);
    out.slots = {0};
    return out;
}

// A baseline item of the demo starter grant, unique here.
std::int64_t baseline_item(state::GameplayState& state) {
    // The starter grant must already be stored and hold at least one item, since front() has no
    // answer for an empty array. The Shop constructor sees to the first by asking for the testing
    // catalogues beforehand.
    return state.testing_grant_snapshot().at("inventory").at("items").as_array().front().at("item_id").as_int64();
}

// A catalogue built around one id that the test account already owns. That id is read from the
// account at run time, so its entry cannot be a constant like the others.
struct Store {
    explicit Store(std::int64_t owned) {
        std::unordered_map<std::int64_t, store::PurchaseItem> items;
        // emplace keeps the first entry for an id. The owned item is added last, so its id must
        // differ from the constants above or its entry would be silently dropped.
        auto add = [&](store::PurchaseItem i) { items.emplace(i.item_id, std::move(i)); };
        // The fit is declared from both directions: the weapon names AMMO, while AMMO_BACK names
        // the weapon. The automatic ammunition test depends on having one of each.
        add(item(WEAPON, "RIFLE_TEST", 600, store::CATEGORY_WEAPON, true, std::nullopt, {AMMO}));
        add(item(AMMO, "AMMO_TEST", 40, store::CATEGORY_AMMUNITION, true, 20));
        add(item(AMMO_BACK, "AMMO_BACK_TEST", 45, store::CATEGORY_AMMUNITION, true, 10, {WEAPON}));
        add(item(TENT, "TENT_TEST", 600, 0));
        add(item(UNIQUE, "CAP_TEST", 100, 5, false));
        add(item(FREE, "DECOY_TEST", 0.0, 0));
        add(item(DISCOUNTED, "SCOPE_TEST", 250, 2));
        // The only item with a silver price, so it can show that the wallet field selects another
        // price column: 100 in em, 3000 in silver.
        store::PurchaseItem silver = item(SILVER, "COAT_TEST", 100, 5);
        silver.price_silver = 3000;
        add(std::move(silver));
        store::PurchaseItem hidden = item(NOT_BUYABLE, "HIDDEN_TEST", 10, 0);
        hidden.notbuyable = true;
        add(std::move(hidden));
        add(item(CLASSY_LODGE, "TROPHY_LODGE_CLASSY", 50, 0));
        add(item(RUSTIC_LODGE, "TROPHY_LODGE_RUSTIC", 50, 0));
        add(item(owned, "STARTER_TEST", 10, 0, false));
        std::unordered_map<std::int64_t, store::PurchaseBundle> bundles;
        // A bundle's price is independent of its members: bought singly these cost 600, 0 and 40,
        // which is 640, against 300 here.
        bundles.emplace(BUNDLE_300, store::PurchaseBundle{BUNDLE_300, "B1", "Three", 300, {TENT, FREE, AMMO}});
        bundles.emplace(BUNDLE_LODGES,
                        store::PurchaseBundle{BUNDLE_LODGES, "B2", "Lodges", 100, {CLASSY_LODGE, RUSTIC_LODGE}});
        bundles.emplace(BUNDLE_RECEIPT, store::PurchaseBundle{BUNDLE_RECEIPT, "B3", "Receipt", 200, {UNIQUE, TENT}});
        // The owned unique is listed twice, so nothing in this bundle could still be gained by the
        // account.
        bundles.emplace(BUNDLE_OWNED, store::PurchaseBundle{BUNDLE_OWNED, "B4", "Owned", 20, {owned, owned}});
        catalog = std::make_shared<const store::PurchaseCatalog>(std::move(items), std::move(bundles));
    }
    std::shared_ptr<const store::PurchaseCatalog> catalog;
};

const std::string DISCOUNTS = R"([{"id":1,"item_id":4020,"percentage":25,"start_ts":1000,"end_ts":2000,"name":"a"},)"
                              R"({"id":2,"item_id":4021,"percentage":50,"start_ts":0,"end_ts":4102444800,"name":"b"}])";

// One signed-in buyer with a synthetic catalogue, reached through the real routes. Tests send
// forms with buy and bundle, then read the account back with grants, document and lodges. The
// clock, supplied and the account state can be changed directly, but a changed services member
// reaches the routes only after reroute.
struct Shop {
    Shop() {
        // The order matters: the starter grant has to be stored before an owned id can be read
        // from it, the catalogue needs that id, and the routes need the finished services.
        auto lease = f.registry->lease(f.alice.account_id());
        f.world->account_testing_catalogs(f.alice.account_id(), *lease);  // stores the starter grant
        owned = baseline_item(*lease);
        catalog = Store(owned).catalog;
        services.purchase_catalog = catalog;
        services.testing_policy = f.world->collaborators().new_account_testing_policy;
        services.discounts = std::make_shared<const store::PurchaseDiscountCatalog>(
            store::PurchaseDiscountCatalog::from_application_body(DISCOUNTS));
        services.clock = clock;
        services.diagnostics = diagnostics;
        // The callback reads supplied when it is called, so a test can change that member after
        // construction without calling reroute. It captures this, so a Shop has to stay where it
        // was built.
        services.hunt_ammo_supplied = [this](const std::string&) { return supplied; };
        reroute();
        session = f.connected(f.alice).session;
    }
    // The routes over the current services.
    void reroute() {
        // The services are copied into the routes as they stand now. The clock is shared through a
        // pointer, so moving its time needs no new routes.
        PurchaseRoutesCollaborators c;
        c.contracts = &GameplayWorld::store();
        c.contexts = f.contexts.get();
        c.services = services;
        routes = std::make_unique<PurchaseRoutes>(std::move(c));
    }

    Response post(std::string_view path, std::string body, HeaderList headers) {
        const Post p{GameplayWorld::host(HostRole::api), std::string(path), std::move(headers), std::move(body)};
        const detail::RouteRequest request = p.request();
        // The dispatch route is compared in lower case, although callers post to
        // /v1/Inventory/buyBundle. Whatever does not match goes to the single item route.
        if (request.dispatch_route == "/v1/inventory/buybundle") {
            return detail::call_generated([&](const auto& r) { return routes->inventory_buy_bundle(r); }, request);
        }
        return detail::call_generated([&](const auto& r) { return routes->inventory_buy(r); }, request);
    }
    Response buy(std::string body) { return post("/v1/Inventory/buy", std::move(body), session_header(session)); }
    Response bundle(std::int64_t id) {
        return post("/v1/Inventory/buyBundle", "bundle_id=" + std::to_string(id), session_header(session));
    }
    json::Array grants() {
        auto lease = f.registry->lease(f.alice.account_id());
        return lease->purchases_snapshot().at("grants").as_array();
    }
    // The whole account state as text. Comparing it before and after a refused request catches a
    // change in any domain, not just in the purchase rows.
    std::string document() {
        auto lease = f.registry->lease(f.alice.account_id());
        return json::to_answer_json(lease->document_snapshot());
    }
    Value lodges() {
        auto lease = f.registry->lease(f.alice.account_id());
        return lease->trophy_lodges_snapshot().at("lodges");
    }

    // Declared first and so destroyed last: the routes keep a raw pointer to the contexts inside
    // this world.
    GameplayWorld f;
    std::int64_t owned = 0;
    std::shared_ptr<const store::PurchaseCatalog> catalog;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1500)));
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics =
        std::make_shared<progression::ProgressionDiagnostics>();
    // An empty set means that the connect supplied no ammunition, so a weapon bought now brings
    // the missing kinds with it.
    std::optional<std::set<std::int64_t>> supplied = std::set<std::int64_t>{};
    PurchaseServices services;
    std::unique_ptr<PurchaseRoutes> routes;
    std::string session;
};

std::vector<double> prices(const json::Array& grants) {
    std::vector<double> out;
    for (const Value& g : grants) out.push_back(g.at("price").as_double());
    return out;
}

TEST(InventoryRoutes, IdentifiersEqualPythonHashlib) {
    const std::string fingerprint = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // Recomputes the identifiers independently. An id takes the first 8 bytes of a SHA-256 as a
    // big-endian number, modulo 247483648, plus 1900000000, so it lies between 1900000000 and
    // 2147483647, the largest signed 32-bit value. The domain word keeps ownership and guid
    // sequences apart, and the counter at the end of the hashed bytes yields further candidates.
    // The operation id is "buy-" and the first 32 hex digits of another hash.
    const auto lines = brackmoor::testing::run_python(R"(
import hashlib, struct, sys
fp = bytes.fromhex(sys.argv[2])
def alloc(domain, item, index, skip):
    seed = b"brackmoor-veltane-purchase-" + domain + b"\0" + fp + struct.pack(">II", item, index)
    found = []
    for counter in range(4096):
        d = hashlib.sha256(seed + struct.pack(">H", counter)).digest()
        found.append(1900000000 + int.from_bytes(d[:8], "big") % 247483648)
    return found[skip]
def op(item, index):
    data = b"brackmoor-veltane-purchase-operation\0" + fp + struct.pack(">I", item) + b"em\0" + struct.pack(">I", index)
    return "buy-" + hashlib.sha256(data).hexdigest()[:32]
for item, index in [(0, 0), (135, 7), (2147483647, 19999)]:
    print(alloc(b"ownership", item, index, 0), alloc(b"guid", item, index, 0), alloc(b"guid", item, index, 1), op(item, index))
)",
                                                     "", fingerprint);
    // The same pairs in the same order as in the script, since the output is matched line by line.
    // The last pair uses the largest signed 32-bit item id.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {135, 7}, {2147483647, 19999}};
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto [item_id, index] = cases[i];
        const std::int64_t guid = allocate_purchase_id(fingerprint, item_id, index, {}, "guid");
        // A taken first candidate moves to the next counter.
        const std::string ours = std::to_string(allocate_purchase_id(fingerprint, item_id, index, {}, "ownership")) +
                                 " " + std::to_string(guid) + " " +
                                 std::to_string(allocate_purchase_id(fingerprint, item_id, index, {guid}, "guid")) +
                                 " " + purchase_operation_id(fingerprint, item_id, "em", index);
        EXPECT_EQ(ours, lines[i]);
    }
    // A domain other than the two in use and a fingerprint that is not hex both throw, so no id is
    // ever derived from bad input.
    EXPECT_THROW(allocate_purchase_id(fingerprint, 1, 0, {}, "owner"), detail::AccountStateUnavailable);
    EXPECT_THROW(allocate_purchase_id("not hex", 1, 0, {}, "guid"), detail::AccountStateUnavailable);
}

TEST(InventoryRoutes, WalletColumnReadsTheSilverWords) {
    // Outer whitespace and letter case are ignored, so " GMS\t" counts as silver, but a space
    // inside the word does not. An empty or unmatched token falls back to em.
    for (const auto& [token, column] : std::vector<std::pair<std::string, std::string>>{
             {"gm", "silver"}, {" GMS\t", "silver"}, {"Silver", "silver"}, {"", "em"}, {"em", "em"}, {"g m", "em"}}) {
        EXPECT_EQ(wallet_price_currency(token), column) << token;
    }
}

TEST(InventoryRoutes, BadFormsAreRefusedAndChangeNothing) {
    Shop s;
    const std::string before = s.document();
    // One item_id and sixteen unknown fields make seventeen. A single unknown field is ignored
    // elsewhere in these tests, so here it is the number of fields that is refused.
    std::string seventeen = "item_id=4002";
    for (int i = 0; i < 16; ++i) seventeen += "&x" + std::to_string(i) + "=1";
    // Repeated fields are refused, whether their values agree, as with item_id, or differ, as with
    // wallet. 2147483648 is one above the largest signed 32-bit value, and %FF decodes to a byte
    // that cannot occur in UTF-8. Amount 2 is refused even for ammunition, which does accept 5.
    const std::string cases[] = {
        "item_id=4002&amount=05",  // amounts are exact texts
        "item_id=4010&amount=5",   // only ammunition comes in packs
        "item_id=4002&amount=2",
        "amount=1",
        "item_id=4002&item_id=4002",
        "item_id=4002&wallet=em&wallet=gm",
        "item_id=+4002",
        "item_id=",
        "item_id=2147483648",
        "item_id=%FF",
        seventeen,
    };
    for (const std::string& body : cases) {
        const Response r = s.buy(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << body;
    }
    // Not buyable: no price.
    for (const std::string body : {"item_id=999999", "item_id=4030", "item_id=4010&wallet=silver"}) {
        // Three different causes share this answer: an id that is not in the catalogue, an item
        // flagged notbuyable, and an item without a price in the chosen currency. The form itself
        // is valid, hence status 200 with success false.
        const Response r = s.buy(body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"success":false})") << body;
    }
    EXPECT_EQ(s.bundle(999).body, R"({"success":false})");
    EXPECT_EQ(s.post("/v1/Inventory/buyBundle", "bundle_id=x", session_header(s.session)).status, 400);
    // No session at all.
    EXPECT_EQ(s.post("/v1/Inventory/buy", "item_id=4002", {}).status, 401);
    // One comparison covers the refusals above together, the one without a session included.
    EXPECT_EQ(s.document(), before);
}

TEST(InventoryRoutes, BuyWritesOneGrantPerUnitAndAnyScriptDigitsName) {
    Shop s;
    // Arabic-Indic digits for 4002, five rounds packs.
    const Response r = s.buy("item_id=%D9%A4%D9%A0%D9%A0%D9%A2&amount=5&unknown=ignored");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"price":200.0,"success":true})");
    const json::Array grants = s.grants();
    // Five packs become five rows of 40 em, which add up to the 200 in the answer, rather than one
    // row with a count.
    ASSERT_EQ(grants.size(), 5u);
    EXPECT_EQ(prices(grants), std::vector<double>(5, 40.0));
    std::set<std::int64_t> ids;
    for (const Value& g : grants) {
        EXPECT_EQ(g.at("item_id").as_int64(), AMMO);
        EXPECT_EQ(g.at("currency").as_string(), "em");
        EXPECT_TRUE(g.at("operationId").as_string().starts_with("buy-"));
        ids.insert(g.at("ownership_id").as_int64());
        ids.insert(g.at("guid").as_int64());
        EXPECT_GE(g.at("guid").as_int64(), PURCHASE_ID_MIN);
    }
    // Five rows with an ownership_id and a guid each: ten distinct values show that the two kinds
    // do not collide with each other either.
    EXPECT_EQ(ids.size(), 10u);
    // The same request again is a second purchase.
    EXPECT_EQ(s.buy("item_id=4002&amount=5").body, R"({"price":200.0,"success":true})");
    EXPECT_EQ(s.grants().size(), 10u);
}

TEST(InventoryRoutes, OwnedUniqueItemsAreRefusedWithTheirPrice) {
    Shop s;
    const std::string before = s.document();
    // Ownership can come from the starter grant, as here, or from an earlier purchase, as with the
    // cap below. The refusal still names the price, unlike the answer for an item that cannot be
    // bought.
    EXPECT_EQ(s.buy("item_id=" + std::to_string(s.owned)).body, R"({"price":10.0,"success":false})");
    EXPECT_EQ(s.document(), before);
    EXPECT_EQ(s.buy("item_id=4011").body, R"({"price":100.0,"success":true})");
    EXPECT_EQ(s.buy("item_id=4011").body, R"({"price":100.0,"success":false})");
    EXPECT_EQ(s.grants().size(), 1u);
}

TEST(InventoryRoutes, DiscountsApplyOnlyStrictlyInsideTheirWindowAndNeverToSilver) {
    Shop s;
    struct Case {
        std::int64_t at;
        std::string body;
        std::string answer;
    };
    // The cases run in order on one account, so their debits add up: 188 + 250 + 250 + 50 = 738 em
    // are gone before the silver case asks for 3000. At 1500 the first discount gives 187.5, which
    // rounds up to 188. At 1000 and 2000, the two edges of the window, the full 250 is due.
    const Case cases[] = {
        {1500, "item_id=4020", R"({"price":188.0,"success":true})"},  // 250 - 62.5, half up
        {2000, "item_id=4020", R"({"price":250.0,"success":true})"},  // the end instant is outside
        {1000, "item_id=4020", R"({"price":250.0,"success":true})"},
        {1500, "item_id=4021", R"({"price":50.0,"success":true})"},
        {1500, "item_id=4021&wallet=silver", R"({"price":3000.0,"success":false})"},  // no discount, em short
    };
    for (const Case& c : cases) {
        // The routes share this clock, so the new time applies to the next request, even when it
        // goes backwards as from 2000 to 1000.
        s.clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(c.at)));
        EXPECT_EQ(s.buy(c.body).body, c.answer) << c.at << " " << c.body;
    }
    // The undiscounted silver price is debited from em, which is short.
    EXPECT_EQ(prices(s.grants()), (std::vector<double>{188.0, 250.0, 250.0, 50.0}));
}

TEST(InventoryRoutes, BundlesSplitTheirPriceAndKeepReceipts) {
    Shop s;
    EXPECT_EQ(s.bundle(BUNDLE_300).body, R"({"price":300.0,"success":true})");
    json::Array grants = s.grants();
    ASSERT_EQ(grants.size(), 3u);
    // The last member's row carries the whole bundle price and the earlier ones cost nothing, so
    // the rows sum to exactly one debit of 300.
    EXPECT_EQ(prices(grants), (std::vector<double>{0.0, 0.0, 300.0}));
    EXPECT_EQ(grants[0].at("item_id").as_int64(), TENT);
    EXPECT_EQ(grants[2].at("item_id").as_int64(), AMMO);

    // The cap is owned now: the bundle charges in full and keeps its row.
    EXPECT_EQ(s.buy("item_id=4011").body, R"({"price":100.0,"success":true})");
    // Only one of the two members is an owned unique, so the bundle still sells. Rows 0 to 2
    // belong to the first bundle and row 3 to the cap, which puts the receipt for the second cap
    // at 4 and the tent with the price at 5.
    EXPECT_EQ(s.bundle(BUNDLE_RECEIPT).body, R"({"price":200.0,"success":true})");
    grants = s.grants();
    ASSERT_EQ(grants.size(), 6u);
    EXPECT_EQ(grants[4].at("item_id").as_int64(), UNIQUE);
    EXPECT_EQ(grants[5].at("price").as_double(), 200.0);

    // Every member an owned unique: refused, nothing written.
    const std::string before = s.document();
    EXPECT_EQ(s.bundle(BUNDLE_OWNED).body, R"({"price":20.0,"success":false})");
    EXPECT_EQ(s.document(), before);
}

TEST(InventoryRoutes, LodgesOfOneBundleTakeConsecutiveNumbers) {
    Shop s;
    // The single lodge takes number 1, so the bundle has to continue from the stored lodges with 2
    // and 3 and must count its own first lodge before naming the second.
    EXPECT_EQ(s.buy("item_id=746").body, R"({"price":50.0,"success":true})");
    EXPECT_EQ(s.bundle(BUNDLE_LODGES).body, R"({"price":100.0,"success":true})");
    const Value lodges = s.lodges();
    ASSERT_EQ(lodges.as_array().size(), 3u);
    std::vector<std::string> names;
    std::set<std::int64_t> ids;
    for (const Value& lodge : lodges.as_array()) {
        names.push_back(lodge.at("name").as_string());
        ids.insert(lodge.at("id").as_int64());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alice's Lodge #1", "alice's Lodge #2", "alice's Lodge #3"}));
    EXPECT_EQ(ids.size(), 3u);
    // The rows stay as debit and cursor.
    EXPECT_EQ(s.grants().size(), 3u);
}

TEST(InventoryRoutes, AWeaponBoughtDuringAHuntBringsItsMissingAmmunition) {
    Shop s;
    // Only the weapon is charged: the answer shows 600 although three rows are written.
    EXPECT_EQ(s.buy("item_id=4001").body, R"({"price":600.0,"success":true})");
    json::Array grants = s.grants();
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_EQ(grants[0].at("item_id").as_int64(), WEAPON);
    // Both sides of the fit count, ascending, free, marked automatic.
    EXPECT_EQ(grants[1].at("item_id").as_int64(), AMMO);
    EXPECT_EQ(grants[2].at("item_id").as_int64(), AMMO_BACK);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(grants[i].at("price").as_double(), 0.0);
        EXPECT_TRUE(store::is_automatic_ammo_grant(grants[i]));
    }

    // What the connect supplied earns nothing.
    Shop t;
    // Set after construction, which works because the callback reads the member at each call. AMMO
    // counts as supplied, so only the ammunition that declares the weapon itself is still missing.
    t.supplied = std::set<std::int64_t>{AMMO};
    EXPECT_EQ(t.buy("item_id=4001").body, R"({"price":600.0,"success":true})");
    ASSERT_EQ(t.grants().size(), 2u);
    EXPECT_EQ(t.grants()[1].at("item_id").as_int64(), AMMO_BACK);
}

TEST(InventoryRoutes, FundsBoundEveryDebitButAFreeItem) {
    Shop s;
    EXPECT_EQ(s.buy("item_id=4010").body, R"({"price":600.0,"success":true})");
    const std::string before = s.document();
    // The first tent succeeds and the second does not, so the starting balance is at least 600 and
    // below 1200.
    EXPECT_EQ(s.buy("item_id=4010").body, R"({"price":600.0,"success":false})");
    EXPECT_EQ(s.document(), before);
    {
        auto lease = s.f.registry->lease(s.f.alice.account_id());
        // An operator's adjustment may leave the balance below zero.
        std::map<std::string, Value> changes;
        // Below 600 em are left after the tent, so an adjustment of -1000 makes the balance
        // negative. The free item must still go through, which shows that a zero price is not held
        // against the balance.
        changes.emplace("adminWallet", Value(json::Object{{"schemaVersion", state::ADMIN_WALLET_SCHEMA_VERSION},
                                                          {"emAdjustment", -1000.0}}));
        lease->commit_domains(std::move(changes));
    }
    EXPECT_EQ(s.buy("item_id=4012").body, R"({"price":0.0,"success":true})");
    EXPECT_EQ(s.grants().size(), 2u);
}

TEST(InventoryRoutes, AnAccountWithoutTestingGrantIsToldThePrice) {
    Shop s;
    // This world is built with false where Shop uses the default, and it has its own account.
    // Catalogue, prices and policy still come from the first world's services, so the refusal
    // comes from the account and not from a missing item.
    GameplayWorld plain(false);
    PurchaseRoutesCollaborators c;
    c.contracts = &GameplayWorld::store();
    c.contexts = plain.contexts.get();
    c.services = s.services;
    const PurchaseRoutes routes(std::move(c));
    const std::string session = plain.connected(plain.alice).session;
    const Post p{GameplayWorld::host(HostRole::api), "/v1/Inventory/buy", session_header(session), "item_id=4010"};
    const Response r = detail::call_generated([&](const auto& q) { return routes.inventory_buy(q); }, p.request());
    EXPECT_EQ(r.body, R"({"price":600.0,"success":false})");
}

TEST(InventoryRoutes, TwoBuyersWithFundsForOne) {
    Shop s;
    // Both plan from the same revision before either commits.
    std::barrier planned(2);
    std::atomic<int> calls{0};
    // This callback runs during planning, which makes it the place to hold both buyers until each
    // has planned. Only the first two calls wait: the loser's second planning has no partner and
    // would block for ever at the barrier. Reporting both kinds of ammunition as supplied keeps
    // the winner's purchase to a single row.
    s.services.hunt_ammo_supplied = [&](const std::string&) {
        if (calls.fetch_add(1) < 2) planned.arrive_and_wait();
        return std::optional<std::set<std::int64_t>>(std::set<std::int64_t>{AMMO, AMMO_BACK});
    };
    s.reroute();
    std::string answers[2];
    {
        // The jthread joins at the closing brace, so both answers are complete before they are
        // read. Each buyer writes to its own element.
        std::jthread first([&] { answers[0] = s.buy("item_id=4001").body; });
        answers[1] = s.buy("item_id=4001").body;
    }
    // Either buyer may win, so the answers are compared without regard to order.
    std::multiset<std::string> got(std::begin(answers), std::end(answers));
    EXPECT_EQ(got, (std::multiset<std::string>{R"({"price":600.0,"success":false})",
                                               R"({"price":600.0,"success":true})"}));
    // The loser planned again after the winner's commit.
    EXPECT_EQ(calls.load(), 3);
    // Two plans and one repeat add up to three calls, yet only the winner left a row.
    EXPECT_EQ(s.grants().size(), 1u);
}

// An operator's decrease committed while a purchase is planned: the
// re-planned commit sees it and the purchase is refused, nothing bought.
TEST(InventoryRoutes, AnOperatorDecreaseDuringPlanningRefusesThePurchase) {
    Shop s;
    int calls = 0;
    s.services.hunt_ammo_supplied = [&](const std::string&) {
        // The decrease happens in the first call only, between the planning snapshot and the
        // commit. The first plan could afford 600, but the repeated one finds 500 and has to
        // refuse. Doing it on every call would change the state under the second plan as well.
        if (calls++ == 0) {
            // The planning snapshot is taken; the operator leaves 500 EM.
            auto lease = s.f.registry->lease(s.f.alice.account_id());
            const Value start(json::Object{{"em", 1000.0}, {"gm", 0.0}});
            lease->set_admin_em_balance(Value(500), start,
                                        Value(json::Object{{"operationId", std::string(64, 'E')},
                                                           {"requestSha256", std::string(64, 'F')},
                                                           {"kind", "em_set"}}));
        }
        return std::optional<std::set<std::int64_t>>(std::set<std::int64_t>{AMMO, AMMO_BACK});
    };
    s.reroute();
    EXPECT_EQ(s.buy("item_id=4001").body, R"({"price":600.0,"success":false})");
    EXPECT_EQ(calls, 2);  // planned again after the operator's commit
    EXPECT_TRUE(s.grants().empty());
}

TEST(InventoryRoutes, AdminGrantsRecordOnceAndSkipOwnedItems) {
    Shop s;
    auto lease = s.f.registry->lease(s.f.alice.account_id());
    // The subject refers to the lease, which therefore has to outlive it. The same subject serves
    // the three commits below, so the results differ only through the identity and the rows
    // already stored.
    const PurchaseSubject subject{*lease, s.f.alice.account_id(), std::nullopt, lease->testing_grant_snapshot(),
                                  s.f.alice.username()};
    const Value identity(json::Object{{"operationId", std::string(64, 'A')},
                                      {"requestSha256", std::string(64, 'B')},
                                      {"kind", "entitlement_grant"}});
    PurchaseOrder order;
    order.item_ids = {UNIQUE};
    const AdminPurchaseMutationResult first = commit_admin_purchase_transaction(s.services, subject, order, identity);
    EXPECT_TRUE(first.changed);
    EXPECT_FALSE(first.replayed);
    // The identity is the same as before, so the recorded result comes back with its old revision
    // and no second row is written.
    const AdminPurchaseMutationResult again = commit_admin_purchase_transaction(s.services, subject, order, identity);
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.revision, first.revision);
    EXPECT_EQ(lease->purchases_snapshot().at("grants").as_array().size(), 1u);
    // The cap costs 100 in the catalogue, but a granted row is recorded at price 0 and so takes
    // nothing from the balance.
    EXPECT_EQ(lease->purchases_snapshot().at("grants").as_array()[0].at("price").as_double(), 0.0);

    // Owned already: recorded as unchanged under a new revision, no row.
    const Value other(json::Object{{"operationId", std::string(64, 'C')},
                                   {"requestSha256", std::string(64, 'D')},
                                   {"kind", "entitlement_grant"}});
    // A new identity is a new operation, not a replay, even though the order is the same. The cap
    // is already owned, so the operation is stored and raises the revision while the number of
    // rows stays at one.
    const AdminPurchaseMutationResult owned = commit_admin_purchase_transaction(s.services, subject, order, other);
    EXPECT_FALSE(owned.changed);
    EXPECT_FALSE(owned.replayed);
    EXPECT_GT(owned.revision, first.revision);
    EXPECT_EQ(lease->purchases_snapshot().at("grants").as_array().size(), 1u);
}

}  // namespace
}  // namespace brackmoor::server::gameplay
