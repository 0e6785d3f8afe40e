// The purchase ledger projected onto connect, Me/me and Me/poll, and the
// automatic ammunition grants, against real catalogues built from seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "purchase_fixtures.hpp"
#include "server/state/dog_domain.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::store {
namespace {

using brackmoor::testing::Grant;
using brackmoor::testing::ledger;
using json::Array;
using json::Object;
using json::Value;

// 64 hex digits, that is 32 bytes, in mixed case on purpose: the operation id is derived from the
// decoded bytes, so both cases have to be accepted.
const std::string FINGERPRINT = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

const PurchaseCatalog& catalog() { return brackmoor::testing::shared_purchase_catalog(); }

const NativeInventoryDefinitionAuthority& authority() { return brackmoor::testing::shared_purchase_authority(); }

// Both arguments are raw JSON text placed into the document unchecked. That lets a test supply
// rows of the wrong shape, or even an object where the list belongs. The wallet starts at zero, so
// any other balance seen later was written by the projection.
Value connect_payload(const std::string& items = "[]", const std::string& infos = "[]") {
    return json::parse(R"({"inventory": {"items": )" + items + R"(, "infos": )" + infos +
                       R"(, "active_services": []}, "wallet": {"em": 0.0, "gm": 0.0},
                          "boost": {"default_inventory_capacity": 10, "boost": []}})");
}

// Here items is an object keyed by item id, with values such as [count] or [count, units], unlike
// the list of rows in the connect payload. The balances start as integers, which lets tests see
// that the projection replaces them with doubles.
Value me_payload(const std::string& items = "{}") { return json::parse(R"({"items": )" + items + R"(, "ems": 0, "gms": 0})"); }

// Gives a grant the operation id that marks it as automatic. Tests vary the index to obtain
// separate ids for the same item.
std::string automatic(std::int64_t item_id, std::int64_t index) {
    return automatic_ammo_operation_id(FINGERPRINT, item_id, index);
}

template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const PurchaseOverlayError& e) {
        return e.what();
    }
    return "<none>";
}

// Comparing the bit patterns demands exact equality: a result one unit in the last place away
// fails, and so does -0.0 against 0.0, which the ordinary comparison accepts.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Seventeen significant digits are enough for any finite double to survive the trip through text,
// so Python sums exactly the same prices as the C++ code. The stream's default of six would not
// guarantee that.
std::string repr(double d) {
    std::ostringstream out;
    out.precision(17);
    out << d;
    return out.str();
}

// 1000.0 less 0.1, 0.2 and 0.3 in every order, one of them debited as
// "gm": every surface shows python's math.fsum of the terms, bit for bit,
// and gm stays 0.0 whatever its start.
TEST(PurchaseOverlay, EveryWalletSurfaceIsTheCorrectlyRoundedSum) {
    std::vector<double> prices = {0.1, 0.2, 0.3};
    std::vector<std::vector<double>> orders;
    std::string input;
    // The prices start in ascending order, so next_permutation walks through all 3! = 6 orders
    // before returning false. The do-while form keeps the initial order in the set.
    do {
        orders.push_back(prices);
        input += "1000.0";
        for (double p : prices) input += " " + repr(p);
        input += "\n";
    } while (std::next_permutation(prices.begin(), prices.end()));
    // Python prints one result per input line, in the same order, so lines[i] belongs to
    // orders[i]. Its repr is the shortest text that reads back as the same double, and strtod
    // recovers that value below.
    const auto lines = brackmoor::testing::run_python(
        "import math, sys\nfor line in open(sys.argv[1]):\n    v = [float(x) for x in line.split()]\n"
        "    print(repr(math.fsum([v[0]] + [-p for p in v[1:]])))\n",
        input);
    // Fatal on a mismatch, because the loop below indexes lines by the position in orders.
    ASSERT_EQ(lines.size(), orders.size());
    const WalletBaseline baseline = WalletBaseline::of_start(Value(Object{{"em", 1000.0}, {"gm", 5.0}}));
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const double expected = std::strtod(lines[i].c_str(), nullptr);
        // Only the first price carries the currency "gm", yet the expected value subtracts all
        // three from em. The em balance therefore has to absorb the debit whatever currency the
        // grant names.
        const Value purchases = ledger({{60, 1, orders[i][0], "", "gm"}, {60, 2, orders[i][1]}, {60, 3, orders[i][2]}});
        Value connect = connect_payload();
        apply_purchases_to_connect(connect, purchases, catalog(), baseline);
        Value me = me_payload();
        apply_purchases_to_me(me, purchases, catalog(), baseline);
        // The extra member checks that the poll projection touches only the two balances and
        // leaves the rest of the answer alone.
        Value poll(Object{{"ems", 0}, {"gms", 0}, {"other", "kept"}});
        apply_purchases_to_poll(poll, purchases, baseline);
        for (const auto& [em, gm] : {std::pair{connect.at("wallet").at("em"), connect.at("wallet").at("gm")},
                                     std::pair{me.at("ems"), me.at("gms")}, std::pair{poll.at("ems"), poll.at("gms")}}) {
            // The type is checked first because as_double is only meaningful on a double, and
            // because an integer left over from the Me or poll payload must count as a failure.
            ASSERT_TRUE(em.is_double()) << lines[i];
            EXPECT_EQ(bits(em.as_double()), bits(expected)) << lines[i];
            EXPECT_EQ(gm, Value(0.0));
            EXPECT_TRUE(gm.is_double());
        }
        EXPECT_EQ(poll.at("other"), Value("kept"));
    }
    // No grants: the baseline itself, written as a double.
    Value connect = connect_payload();
    apply_purchases_to_connect(connect, ledger({}), catalog(), WalletBaseline::of_start(STARTING_BALANCE.to_value()));
    EXPECT_EQ(json::to_answer_json(connect.at("wallet")), R"({"em":1000.0,"gm":0.0})");
}

// One ledger and the results expected from it on both surfaces. The em value is checked against
// connect and Me/me alike, so the two projections cannot drift apart unnoticed.
struct ConnectCase {
    const char* name;
    std::vector<Grant> grants;
    std::string captured_items;
    std::string captured_infos;
    bool with_authority;
    const char* instances;    // the rows after the captured ones, compact
    const char* info_ids;     // item ids of inventory.infos in order
    const char* me_items;     // Me/me items after projecting onto {}
    double em;                // from 1000.0
};

// Each case projects one ledger onto a fresh connect payload and a fresh Me/me payload, then
// compares the added rows, the definitions, the counts and the balance. Connect lists instances
// while Me/me only counts, so a product such as 746 may appear on one and not on the other.
TEST(PurchaseOverlay, ConnectAndMeProjectEachKindOfGrant) {
    const std::string rifle_row = R"([{"guid": "77", "item_id": 12, "slot": 1, "metadata": {}, "units": null}])";
    const std::string captured_rifle_info = R"([{"item_id": 12, "captured": true}])";
    // The balance is 1000.0 less every price, even where a repeated weapon adds no instance: 1000
    // - 400 - 350 = 250. It may go below zero, as 1000 - 5000 = -4000 shows. Me/me entries hold a
    // count and, for ammunition, total units: an ordinary pack of 50 and an automatic one shown as
    // 30 give [2,80]. In the captured rifle case the existing row has GUID 77, not the grant's
    // 101, and still prevents a second instance.
    const std::vector<ConnectCase> cases = {
        {"weapon granted twice: one instance, one count, two debits",
         {{12, 101, 400.0}, {12, 102, 350.0}}, "[]", "[]", false,
         R"([{"guid":"101","item_id":12,"slot":0,"metadata":{},"units":null}])", "[12]", R"({"12":[1]})", 250.0},
        {"weapon the grant already placed: no instance, the native definition replaces the captured one",
         {{12, 101, 400.0}}, rifle_row, captured_rifle_info, true, "[]", "[12]", R"({"12":[1]})", 600.0},
        {"lodge product: no instance, no definition, counted on Me/me",
         {{746, 101, 5000.0}}, "[]", "[]", false, "[]", "[]", R"({"746":[1]})", -4000.0},
        {"the broadcast feeder starts with bait metadata, another placeable with none",
         {{198, 101, 300.0}, {83, 102, 600.0}}, "[]", "[]", false,
         R"([{"guid":"101","item_id":198,"slot":0,"metadata":{"bait_attractiveness":0},"units":null},)"
         R"({"guid":"102","item_id":83,"slot":5,"metadata":{},"units":null}])",
         "[198,83]", R"({"198":[1],"83":[1]})", 100.0},
        {"an automatic grant of a pack of 50 shows 30, an ordinary one 50",
         {{16, 101, 20.0}, {16, 102, 0.0, automatic(16, 1)}}, "[]", "[]", true,
         R"([{"guid":"101","item_id":16,"slot":0,"metadata":{},"units":50},)"
         R"({"guid":"102","item_id":16,"slot":0,"metadata":{},"units":30}])",
         "[16]", R"({"16":[2,80]})", 980.0},
        {"an upper-case operation id is an ordinary grant",
         {{16, 101, 0.0, "hunt-ammo-v1-0123456789ABCDEF0123456789ABCDEF"}}, "[]", "[]", false,
         R"([{"guid":"101","item_id":16,"slot":0,"metadata":{},"units":50}])", "[16]", R"({"16":[1,50]})", 1000.0},
    };
    const WalletBaseline baseline = WalletBaseline::of_start(STARTING_BALANCE.to_value());
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Value purchases = ledger(c.grants);
        Value connect = connect_payload(c.captured_items, c.captured_infos);
        // Taken before the projection runs, since afterwards captured and added rows share one
        // list. The slice below starts at this offset and relies on new instances being appended
        // behind the captured ones.
        const std::size_t captured = connect.at("inventory").at("items").as_array().size();
        apply_purchases_to_connect(connect, purchases, catalog(), baseline, c.with_authority ? &authority() : nullptr);
        const Array& items = connect.at("inventory").at("items").as_array();
        EXPECT_EQ(json::to_answer_json(Value(Array(items.begin() + static_cast<std::ptrdiff_t>(captured), items.end()))),
                  c.instances);
        Array ids;
        for (const Value& info : connect.at("inventory").at("infos").as_array()) ids.push_back(info.at("item_id"));
        EXPECT_EQ(json::to_answer_json(Value(ids)), c.info_ids);
        for (const Value& info : connect.at("inventory").at("infos").as_array()) {
            const Value id = info.at("item_id");
            // Where the authority holds the item, its definition must be shown in place of the
            // catalogue's, and also in place of one the payload already carried. This is why the
            // captured marker on rifle 12 has to disappear.
            if (c.with_authority && authority().contains(id)) {
                EXPECT_EQ(info, authority().definition(id));
            } else if (!c.captured_infos.empty() && c.captured_infos != "[]") {
                continue;
            } else {
                EXPECT_EQ(info, catalog().connect_info(id));
            }
        }
        EXPECT_EQ(connect.at("wallet").at("em"), Value(c.em));
        Value me = me_payload();
        apply_purchases_to_me(me, purchases, catalog(), baseline);
        EXPECT_EQ(json::to_answer_json(me.at("items")), c.me_items);
        EXPECT_EQ(me.at("ems"), Value(c.em));

        // Connect and Me reads may repeat: the same ledger projects the same.
        Value again = connect_payload(c.captured_items, c.captured_infos);
        // Projected onto a newly built payload, not a second time onto the same one. Comparing the
        // whole serialised answer also covers the parts that the checks above do not look at.
        apply_purchases_to_connect(again, purchases, catalog(), baseline, c.with_authority ? &authority() : nullptr);
        EXPECT_EQ(json::to_answer_json(again), json::to_answer_json(connect));
    }
}

// The dogs domain stores metadata by GUID, and connect joins it to the dog grants of the ledger.
// The join is strict in one direction: a dog without metadata is fine, but metadata without a
// matching dog grant is refused.
TEST(PurchaseOverlay, DogInstancesCarryTheirStoredMetadata) {
    const Value report = json::parse(R"({"dog_name": "Rex", "experience": 3, "stamina": 80, "stamina_time_stamp": 9, "v": 1})");
    // The report is stored under GUID 101, and the ledgers below decide whether that GUID belongs
    // to a dog, to another product or to no grant at all.
    const Value dogs = state::dogs_domain_with_report(state::empty_dogs_domain(), 101, report).domain;
    const WalletBaseline baseline = WalletBaseline::of_start(STARTING_BALANCE.to_value());

    Value connect = connect_payload();
    // Two dogs are granted but only 101 has a report, so 102 must come out with an empty metadata
    // object and not with its neighbour's values. The nullptr fills the authority parameter, which
    // comes before the dogs domain.
    apply_purchases_to_connect(connect, ledger({{brackmoor::testing::DOG_ITEM, 101}, {brackmoor::testing::DOG_ITEM, 102}}),
                               catalog(), baseline, nullptr, &dogs);
    const Array& items = connect.at("inventory").at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::to_answer_json(items[0].at("metadata")), json::to_answer_json(state::dogs_metadata_by_guid(dogs).at(101)));
    EXPECT_EQ(items[0].at("metadata").at("dog_name"), Value("Rex"));
    EXPECT_EQ(items[1].at("metadata"), Value(Object{}));

    // Stored metadata of a GUID that no grant has, or of a grant that is no dog.
    Value orphan = connect_payload();
    // The ledger holds dog 102 only, so the metadata under 101 has no grant to attach to.
    EXPECT_EQ(refusal([&] { apply_purchases_to_connect(orphan, ledger({{brackmoor::testing::DOG_ITEM, 102}}), catalog(), baseline, nullptr, &dogs); }),
              "dog metadata references an unavailable purchase grant");
    Value not_a_dog = connect_payload();
    // GUID 101 exists this time, but it belongs to item 83. Matching the GUID alone is not enough;
    // the granted product must be a dog.
    EXPECT_EQ(refusal([&] { apply_purchases_to_connect(not_a_dog, ledger({{83, 101}}), catalog(), baseline, nullptr, &dogs); }),
              "dog metadata references a non-dog purchase grant");
    // A malformed dogs domain keeps its own sentence.
    Value broken = connect_payload();
    const Value bad_dogs(Object{{"schemaVersion", 2}, {"items", Object{}}});
    // The ledger is empty, so the refusal shows that the domain is validated even when there is no
    // dog to project. Only the exception type is checked here.
    EXPECT_THROW(apply_purchases_to_connect(broken, ledger({}), catalog(), baseline, nullptr, &bad_dogs), PurchaseOverlayError);
}

TEST(PurchaseOverlay, BoostGrantsReplaceOrAppendTheirRow) {
    const WalletBaseline baseline = WalletBaseline::of_start(STARTING_BALANCE.to_value());
    // The expected item comes from the catalogue itself, so the test checks how the row is placed
    // without repeating the product's fields.
    const Value projected = catalog().connect_boost_item(Value(80));
    Value connect = connect_payload();
    // Row 80 is already present with a captured marker and own set to false. It must be replaced
    // whole at its own position, so the marker goes and own becomes true, while row 7 keeps its
    // place and content.
    connect.at("boost").at("boost").as_array() = json::parse(
        R"([{"item": {"id": 7}, "own": false}, {"item": {"id": 80, "captured": true}, "own": false}])").as_array();
    apply_purchases_to_connect(connect, ledger({{80, 101}}), catalog(), baseline);
    const Array& rows = connect.at("boost").at("boost").as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], json::parse(R"({"item": {"id": 7}, "own": false})"));
    EXPECT_EQ(json::to_answer_json(rows[1]), json::to_answer_json(Value(Object{{"item", projected}, {"own", true}})));

    Value appended = connect_payload();
    apply_purchases_to_connect(appended, ledger({{80, 101}}), catalog(), baseline);
    // With no row for item 80 to replace, the same grant adds one to the empty list.
    EXPECT_EQ(appended.at("boost").at("boost").as_array().size(), 1u);

    // In order: a duplicate item id, an own value that is an integer and not a boolean, and a row
    // with an extra member. All the faulty rows are for item 7 while the grant is for 80, so rows
    // the ledger never mentions are validated too.
    for (const char* boost : {R"({"default_inventory_capacity": 10, "boost": [{"item": {"id": 7}, "own": true}, {"item": {"id": 7}, "own": false}]})",
                              R"({"default_inventory_capacity": 10, "boost": [{"item": {"id": 7}, "own": 1}]})",
                              R"({"default_inventory_capacity": 10, "boost": [{"item": {"id": 7}, "own": true, "x": 1}]})"}) {
        Value payload = connect_payload();
        payload.as_object().insert_or_assign("boost", json::parse(boost));
        EXPECT_EQ(refusal([&] { apply_purchases_to_connect(payload, ledger({{80, 101}}), catalog(), baseline); }),
                  "connect boost projection is invalid")
            << boost;
    }
    Value no_capacity = connect_payload();
    // A boost section that lacks a required member is reported as unavailable, which is a
    // different sentence from the one for malformed rows.
    no_capacity.at("boost").as_object().erase("default_inventory_capacity");
    EXPECT_EQ(refusal([&] { apply_purchases_to_connect(no_capacity, ledger({{80, 101}}), catalog(), baseline); }),
              "connect boost projection is unavailable");
}

TEST(PurchaseOverlay, MeCountsGrowFromTheLaunchersEntries) {
    const WalletBaseline baseline = WalletBaseline::of_start(STARTING_BALANCE.to_value());
    struct Case {
        const char* before;
        std::vector<Grant> grants;
        const char* after;
    };
    // Grants add to what is there. For item 15, [2] has no units yet and becomes [3,20]; [2,4]
    // plus an ordinary pack of 20 and an automatic one of 30 becomes [4,54]. A value that is not a
    // list is discarded and counting starts afresh. Rifle 12 stays at one however often it is
    // granted, and item 60 adds to the count but leaves its 7 units alone.
    const std::vector<Case> cases = {
        {R"({"15": [2]})", {{15, 101}}, R"({"15":[3,20]})"},
        {R"({"15": [2, 4]})", {{15, 101}, {15, 102, 0.0, automatic(15, 1)}}, R"({"15":[4,54]})"},
        {R"({"12": "x"})", {{12, 101}}, R"({"12":[1]})"},
        {R"({"12": [1]})", {{12, 101}}, R"({"12":[1]})"},
        {R"({"60": [0, 7]})", {{60, 101}}, R"({"60":[1,7]})"},
    };
    for (const Case& c : cases) {
        Value me = me_payload(c.before);
        apply_purchases_to_me(me, ledger(c.grants), catalog(), baseline);
        EXPECT_EQ(json::to_answer_json(me.at("items")), c.after) << c.before;
    }
    // Unlike the "x" entry above, a list with bad contents is refused and not reset. The count
    // must be a non-negative integer, so -1, an empty list and 1.0 all fail. In the last row the
    // units are only 7 below the 64-bit maximum, so adding a pack of 20 has to be refused instead
    // of overflowing.
    for (const auto& [before, sentence] : {std::pair{R"({"15": [-1]})", "Me/me item count is invalid"},
                                           std::pair{R"({"15": []})", "Me/me item count is invalid"},
                                           std::pair{R"({"15": [1.0]})", "Me/me item count is invalid"},
                                           std::pair{R"({"15": [1, -3]})", "Me/me item units are invalid"},
                                           std::pair{R"({"15": [1, 9223372036854775800]})", "Me/me item units are invalid"}}) {
        Value me = me_payload(before);
        EXPECT_EQ(refusal([&] { apply_purchases_to_me(me, ledger({{15, 101}}), catalog(), baseline); }), sentence) << before;
    }
}

TEST(PurchaseOverlay, RefusalsKeepTheirSentences) {
    const WalletBaseline baseline = WalletBaseline::of_start(STARTING_BALANCE.to_value());
    // A valid ledger, so that in the payload cases the altered payload is the only possible cause
    // of the refusal.
    const Value one = ledger({{60, 101}});
    // Starts from a fresh valid payload, applies one change and returns the resulting sentence.
    // Building it anew each time keeps one case's damage out of the next.
    auto connect_with = [&](const std::function<void(Value&)>& change, const Value& purchases) {
        Value payload = connect_payload();
        change(payload);
        return refusal([&] { apply_purchases_to_connect(payload, purchases, catalog(), baseline); });
    };
    // Removes a top-level member, or a nested one when the second name is given. The returned
    // lambda must capture by value, because the parameters a and b are gone by the time it runs.
    auto erase = [](const char* a, const char* b) {
        return [=](Value& p) { b == nullptr ? (void)p.as_object().erase(a) : (void)p.at(a).as_object().erase(b); };
    };
    EXPECT_EQ(connect_with([](Value&) {}, Value(1)), "purchases snapshot is not an object");
    EXPECT_EQ(connect_with([](Value&) {}, Value(Object{{"grants", Object{}}})), "purchases snapshot has no grants list");
    EXPECT_EQ(connect_with(erase("inventory", "items"), one), "connect inventory is unavailable");
    EXPECT_EQ(connect_with(erase("inventory", nullptr), one), "connect inventory is unavailable");
    EXPECT_EQ(connect_with(erase("inventory", "infos"), one), "connect inventory definitions are unavailable");
    EXPECT_EQ(connect_with(erase("wallet", nullptr), one), "connect wallet is unavailable");
    // An item id has to be a number, so the string "5" is refused even though it spells one.
    EXPECT_EQ(connect_with([](Value& p) { p.at("inventory").at("infos").as_array().push_back(json::parse(R"({"item_id": "5"})")); }, one),
              "connect inventory definition is invalid");
    // Each id may have one definition only; two entries for item 5 are refused although neither is
    // wrong by itself.
    EXPECT_EQ(connect_with([](Value& p) {
                  p.at("inventory").at("infos").as_array() = json::parse(R"([{"item_id": 5}, {"item_id": 5}])").as_array();
              }, one),
              "connect inventory definition is invalid");
    // A catalogue refusal is carried over with its own sentence.
    const std::string unknown = connect_with([](Value&) {}, ledger({{999, 101}}));
    // The expected sentence is taken from the catalogue's own exception, so rewording it there
    // does not break this test. ADD_FAILURE covers the case where get(999) returns normally, which
    // would otherwise skip the comparison silently.
    try {
        catalog().get(Value(999));
        ADD_FAILURE();
    } catch (const PurchaseCatalogError& e) {
        EXPECT_EQ(unknown, e.what());
    }
    // Zero is not accepted as a GUID.
    EXPECT_EQ(connect_with([](Value&) {}, ledger({{60, 0}})), "purchase grant is invalid");
    EXPECT_EQ(connect_with([](Value&) {}, ledger({{60, 101, -1.0}})), "purchase grant price is invalid");

    // An empty array stands where Me/me needs an object keyed by item id. Being empty does not
    // excuse the wrong type.
    Value me(Object{{"items", Array{}}});
    EXPECT_EQ(refusal([&] { apply_purchases_to_me(me, one, catalog(), baseline); }), "Me/me items are unavailable");
    Value poll(Array{});
    EXPECT_EQ(refusal([&] { apply_purchases_to_poll(poll, one, baseline); }), "Me/poll wallet is unavailable");
}

// The starting balance follows from which of two reference sets contains the grant's policy: the
// legacy set gives 999999.0 and the active set 1000.0. A reference found in neither is refused
// instead of falling back to a default.
TEST(PurchaseOverlay, OfflineStartingBalanceNeedsAKnownReference) {
    const state::AccountSeedPolicyReference legacy("brackmoor-veltane-new-account-testing-policy/v1",
                                                   "testing.full-access.2026-07-v2", std::string(64, 'C'));
    const state::AccountSeedPolicyReference active("brackmoor-veltane-new-account-testing-policy/v1",
                                                   "testing.starter-kit.2026-07-v5", std::string(64, 'D'));
    const TestingPolicyReferences legacy_set{legacy};
    const TestingPolicyReferences active_set{active};
    // Wraps the reference's document under "policy", the member that the lookup reads.
    auto grant_of = [](const state::AccountSeedPolicyReference& r) { return Value(Object{{"policy", r.document()}}); };

    // A null grant means there is no policy to look up, so it gets 1000.0 without any reference
    // sets being supplied.
    EXPECT_EQ(starting_balance_for_testing_grant(Value()).em, 1000.0);
    EXPECT_EQ(starting_balance_for_testing_grant(grant_of(legacy), legacy_set, active_set).em, 999999.0);
    EXPECT_EQ(starting_balance_for_testing_grant(grant_of(active), legacy_set, active_set).em, 1000.0);
    // This deployment knows no reference: every grant is refused offline.
    EXPECT_EQ(refusal([&] { starting_balance_for_testing_grant(grant_of(active)); }), "testing grant wallet policy is unknown");
    // The checks go from the outside in: first the grant must be an object, then its policy must
    // have a valid form. A missing policy and one of the wrong type give the same sentence.
    EXPECT_EQ(refusal([&] { starting_balance_for_testing_grant(Value(Array{})); }), "testing grant is invalid");
    EXPECT_EQ(refusal([&] { starting_balance_for_testing_grant(Value(Object{{"policy", "x"}})); }), "testing grant policy is invalid");
    EXPECT_EQ(refusal([&] { starting_balance_for_testing_grant(Value(Object{})); }), "testing grant policy is invalid");
}

// ---- automatic ammunition ----

TEST(PurchaseBonusAmmo, OperationIdEqualsPythonHashlib) {
    // These cases cover both ends of the accepted range, 0 and 2147483647, for the item and the
    // index, as well as fingerprints in lower, upper and mixed case.
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> cases = {
        {FINGERPRINT, 15, 0},
        {std::string(64, 'f'), 0, 2147483647},
        {std::string(64, '0'), 2147483647, 1},
        {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", 16, 300},
    };
    std::string input;
    for (const auto& [fp, item, index] : cases) input += fp + " " + std::to_string(item) + " " + std::to_string(index) + "\n";
    // Python rebuilds the id independently: a prefix ending in a zero byte, the 32 fingerprint
    // bytes, then item and index as four big-endian bytes each. The first 32 hex digits of the
    // SHA-256 follow the "hunt-ammo-v1-" label. Any change to the byte layout would give the same
    // grant a different id.
    const auto lines = brackmoor::testing::run_python(
        "import hashlib, sys\nfor line in open(sys.argv[1]):\n    fp, item, index = line.split()\n"
        "    data = b'brackmoor-veltane-hunt-ammo-v1\\0' + bytes.fromhex(fp) + int(item).to_bytes(4, 'big')"
        " + int(index).to_bytes(4, 'big')\n    print('hunt-ammo-v1-' + hashlib.sha256(data).hexdigest()[:32])\n",
        input);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [fp, item, index] = cases[i];
        const std::string id = automatic_ammo_operation_id(fp, item, index);
        EXPECT_EQ(id, lines[i]);
        // The object carries nothing but the id, which shows that recognition needs no other field
        // of the grant.
        EXPECT_TRUE(is_automatic_ammo_grant(Value(Object{{"operationId", id}})));
    }
    // Each row breaks one rule: 63 digits, a non-hex letter, 66 digits that are valid hex but make
    // 33 bytes, then item and index just outside the range, at -1 and 2147483648.
    for (const auto& [fp, item, index] : std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
             {std::string(63, 'a'), 1, 1}, {std::string(64, 'g'), 1, 1}, {std::string(66, 'a'), 1, 1},
             {FINGERPRINT, -1, 1}, {FINGERPRINT, 2147483648, 1}, {FINGERPRINT, 1, -1}, {FINGERPRINT, 1, 2147483648}}) {
        EXPECT_EQ(refusal([&] { automatic_ammo_operation_id(fp, item, index); }), "automatic ammunition identity is invalid")
            << fp << " " << item << " " << index;
    }
}

TEST(PurchaseBonusAmmo, RecognitionIsExactAndOnlyItsGrantsShowTheFloor) {
    const std::string id = automatic(15, 3);
    std::string upper = id;
    // The label "hunt-ammo-v1-" is 13 characters long, so only the digest is upper-cased and the
    // label still matches. The lambda takes an unsigned char because toupper is undefined for
    // negative values other than EOF.
    std::transform(upper.begin() + 13, upper.end(), upper.begin() + 13, [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The refused ids are near misses: wrong case, one digit short, one digit long and another
    // version label. The remaining rows check that odd types, a bare string and null simply answer
    // false and do not throw.
    const std::vector<std::pair<Value, bool>> cases = {
        {Value(Object{{"operationId", id}, {"item_id", 15}}), true},
        {Value(Object{{"operationId", upper}}), false},
        {Value(Object{{"operationId", id.substr(0, id.size() - 1)}}), false},
        {Value(Object{{"operationId", id + "0"}}), false},
        {Value(Object{{"operationId", "hunt-ammo-v2-" + id.substr(13)}}), false},
        {Value(Object{{"operationId", "buy-1"}}), false},
        {Value(Object{{"operationId", 7}}), false},
        {Value(Object{}), false},
        {Value(id), false},
        {Value(), false},
    };
    for (const auto& [grant, expected] : cases) {
        EXPECT_EQ(is_automatic_ammo_grant(grant), expected) << json::to_answer_json(grant);
        // A recognised grant shows 30 units whether the catalogue says 50 or nothing. Any other
        // grant passes the catalogue's value through, and an absent value stays absent.
        EXPECT_EQ(projected_purchase_units(grant, 50), expected ? std::optional<std::int64_t>(30) : std::optional<std::int64_t>(50));
        EXPECT_EQ(projected_purchase_units(grant, std::nullopt),
                  expected ? std::optional<std::int64_t>(30) : std::optional<std::int64_t>());
    }
}

// What a session's connect supplied: compatible ammunition at 30 or more
// over all its rows; a malformed connect forgets the session; the oldest of
// 257 sessions goes.
TEST(PurchaseBonusAmmo, ConnectProvenanceRemembersSuppliedAmmunition) {
    HuntAmmoProvenance provenance;
    // Rifle 12 fits 15, 16 and 40; 15 reaches 30 over two rows, 16 stays
    // below, 40 is absent; 60 is no ammunition.
    const Value connect = connect_payload(R"([{"item_id": 12, "units": null}, {"item_id": 15, "units": 20},
        {"item_id": 15, "units": 10}, {"item_id": 16, "units": 29}, {"item_id": 60, "units": 40}])");
    provenance.record("s1", connect, catalog());
    EXPECT_EQ(provenance.supplied("s1"), (std::set<std::int64_t>{15}));
    // An unknown session gives no value at all, which differs from the empty set below: that one
    // means a connect was recorded but supplied no compatible ammunition.
    EXPECT_EQ(provenance.supplied("s2"), std::nullopt);
    // Without the rifle nothing fits.
    provenance.record("s2", connect_payload(R"([{"item_id": 15, "units": 40}])"), catalog());
    EXPECT_EQ(provenance.supplied("s2"), std::set<std::int64_t>{});

    // The good connect is recorded again before each bad one, so an absent result proves that the
    // malformed payload removed the entry and not that it was missing already. The three faults
    // are a string id, a row that is not an object, and an object in place of the list.
    for (const char* items : {R"([{"item_id": "12"}])", R"([{"item_id": 12}, 7])", R"({})"}) {
        provenance.record("s1", connect, catalog());
        provenance.record("s1", connect_payload(items), catalog());
        EXPECT_EQ(provenance.supplied("s1"), std::nullopt) << items;
    }
    provenance.record("s1", Value(), catalog());
    EXPECT_EQ(provenance.supplied("s1"), std::nullopt);

    // Only positive integer units count; units past the id range forget the
    // session rather than overflow.
    const std::pair<const char*, std::optional<std::set<std::int64_t>>> units[] = {
        {R"([{"item_id": 12}, {"item_id": 15, "units": -5}, {"item_id": 15, "units": 30}])", std::set<std::int64_t>{15}},
        {R"([{"item_id": 12}, {"item_id": 15, "units": 30.0}])", std::set<std::int64_t>{}},
        {R"([{"item_id": 12}, {"item_id": 15, "units": 2147483647}, {"item_id": 15, "units": 2147483647}])",
         std::nullopt},
    };
    for (const auto& [items, supplied] : units) {
        // All three payloads go to the same session, so each result must replace the previous one.
        // The empty set in the second case would fail if item 15 were carried over from the first.
        provenance.record("s3", connect_payload(items), catalog());
        EXPECT_EQ(provenance.supplied("s3"), supplied) << items;
    }

    HuntAmmoProvenance bounded;
    // The inclusive bound records one session more than the limit, so exactly one has to be
    // evicted: s0 goes, while s1 and the newest remain.
    for (std::size_t i = 0; i <= HUNT_AMMO_PROVENANCE_SESSIONS; ++i) bounded.record("s" + std::to_string(i), connect, catalog());
    EXPECT_EQ(bounded.supplied("s0"), std::nullopt);
    EXPECT_TRUE(bounded.supplied("s1").has_value());
    EXPECT_TRUE(bounded.supplied("s" + std::to_string(HUNT_AMMO_PROVENANCE_SESSIONS)).has_value());
    // Recording again refreshes a session's place.
    bounded.record("s1", connect, catalog());
    // The store is full and s1 has just moved to the newest place, which leaves s2 the oldest.
    // Adding "new" therefore drops s2; eviction by first insertion would have dropped s1 instead.
    bounded.record("new", connect, catalog());
    EXPECT_TRUE(bounded.supplied("s1").has_value());
    EXPECT_EQ(bounded.supplied("s2"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::server::store
