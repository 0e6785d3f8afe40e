/*
 * Follows the world item events of a heartbeat from splitting to storage. The dog report is first
 * separated from the rest, and the account's purchases yield bindings from GUID to bought item.
 * Those bindings decide the lane: events for bought items are skipped with a recorded reason when
 * they do not fit, while events for other placed items make the whole stage refuse. The resulting
 * patches are persisted directly in the gameplay state or through a placement unit of work. Feeder
 * refills are planned separately from a pair of events.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/gameplay/world_item_events.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/store/world_item_placement.hpp"
#include "support/temp_dir.hpp"
#include "server/store/item_units.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/world_item_fixtures.hpp"

namespace brackmoor::testing {
namespace {

namespace gp = server::gameplay;
namespace st = server::store;
using json::parse;
using json::Value;

// Every item gets the same slot list, which includes 23, the slot that move() below sends.
st::PurchaseItem item(std::int64_t id, const char* define, std::int64_t client_type) {
    st::PurchaseItem out;
    out.item_id = id;
    out.define = define;
    out.name = define;
    out.client_type = client_type;
    out.slots = {0, 1, 17, 23, 32, 43, 45};
    return out;
}

// Bought: a broadcast feeder (501), a goose decoy (502), a dog (503) and
// feeder corn (600) for the feeder.
struct Account {
    // The default initialiser of grants runs before this body, so it is ready although declared
    // further down. The purchase catalogue must be built before the world catalogue, which is
    // augmented from both.
    Account() {
        st::PurchaseItem feeder = item(198, "BROADCAST_FEEDER_01", 12);
        // Feeder and bait are linked by the define string, so this must equal the corn's define.
        // The corn's 20 units match the capacity expected in the refill plan.
        feeder.bait_item_define = "FEEDER_CORN";
        st::PurchaseItem corn = item(2700, "FEEDER_CORN", 4);
        corn.units = 20;
        purchases = std::make_unique<st::PurchaseCatalog>(
            std::unordered_map<std::int64_t, st::PurchaseItem>{{198, feeder},
                                                               {268, item(268, "CANADA_GOOSE_DECOY_01", 12)},
                                                               {9001, item(9001, "DOG_LAB", 25)},
                                                               {2700, corn},
                                                               {135, item(135, "TENT", 12)}},
            std::unordered_map<std::int64_t, st::PurchaseBundle>{});
        catalogue = std::make_unique<st::WorldItemCatalog>(
            st::augment_catalog_for_purchases(world::catalog(), grants, purchases.get()));
    }
    Value grants = parse(R"({"grants": [{"item_id": 198, "guid": 501}, {"item_id": 268, "guid": 502},
                                          {"item_id": 9001, "guid": 503}]})");
    std::unique_ptr<st::PurchaseCatalog> purchases;
    std::unique_ptr<st::WorldItemCatalog> catalogue;
};

// Dogs and placed items both report metadata as event 23, so it is the members inside, such as
// dog_name, that mark this as a dog report.
const char* DOG = R"({"event": 23, "item": "503", "metadata": {"dog_name": "Rex", "experience": 10, "stamina": 80,
                     "stamina_time_stamp": 1700000000}})";

TEST(WorldItemHeartbeat, DogReportPartition) {
    const Account account;
    // Packs a result into one string: the dog's item id or "none", then the number of world item
    // events left. A DogDomainError becomes "refused: " and its message. Other exceptions pass
    // through, which is why the unknown item below needs EXPECT_THROW.
    const auto outcome = [&](const std::string& events, const Value& purchases, const st::PurchaseCatalog* c) {
        try {
            const auto p = gp::purchased_dog_heartbeat_report(parse(events), purchases, c);
            return (p.dog_report ? std::to_string(p.dog_report->item_id) : std::string("none")) + " " +
                   std::to_string(p.world_item_events.as_array().size());
        } catch (const server::state::DogDomainError& e) {
            return std::string("refused: ") + e.what();
        }
    };
    const Value& g = account.grants;
    const st::PurchaseCatalog* c = account.purchases.get();
    // Of three events one remains: the dog report is taken out, event 11 is not a world item
    // event, and the move of 7002 stays.
    EXPECT_EQ(outcome(std::string("[") + DOG + R"(, {"event": 8, "item": "7002", "slot": 23}, {"event": 11}])", g, c),
              "9001 1");
    // Dog-shaped metadata for a placed item the account never bought as a dog.
    EXPECT_EQ(outcome(R"([{"event": 23, "item": "7003", "metadata": {"dog_name": "Rex"}}])", g, c),
              "refused: dog heartbeat does not identify an owned dog");
    // The same event and item as above, but without dog members, is ordinary world item metadata
    // and is passed on.
    EXPECT_EQ(outcome(R"([{"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 3}}])", g, c), "none 1");
    // A second report is refused even when it is identical to the first.
    EXPECT_EQ(outcome(std::string("[") + DOG + "," + DOG + "]", g, c),
              "refused: heartbeat carries more than one dog report");
    // Without a purchase catalogue the grant for 503 cannot be recognised as a dog, so a valid
    // report is refused as well.
    EXPECT_EQ(outcome(std::string("[") + DOG + "]", g, nullptr),
              "refused: dog heartbeat does not identify an owned dog");
    // The event list is empty here and in the next cases, so the grants are checked even when
    // there is nothing to report. A GUID given as a string is invalid.
    EXPECT_EQ(outcome("[]", parse(R"({"grants": [{"item_id": 198, "guid": "501"}]})"), c),
              "refused: purchase grant is invalid");
    EXPECT_EQ(outcome("[]", parse(R"({"grants": [{"item_id": 9001, "guid": 5}, {"item_id": 9001, "guid": 5}]})"), c),
              "refused: purchased dog GUID is duplicated");
    EXPECT_EQ(outcome("[]", parse("{}"), c), "refused: purchases state has no grant list");
    // Item 4 is not in the purchase catalogue, which is a catalogue error and not a dog refusal.
    EXPECT_THROW(gp::purchased_dog_heartbeat_report(parse("[]"), parse(R"({"grants": [{"item_id": 4, "guid": 5}]})"), c),
                 st::PurchaseCatalogError);

    const auto p = gp::purchased_dog_heartbeat_report(parse("[]"), g, c);
    // Bindings come from the grants and need no events. The dog, 503, is left out, as it is not a
    // placed item.
    EXPECT_EQ(p.bindings, (gp::ResilientBindings{{501, {198, "BROADCAST_FEEDER_01"}}, {502, {268, "CANADA_GOOSE_DECOY_01"}}}));
}

// Gives the position and direction for an item. It goes with move() for the same GUID, which gives
// the slot: the placements below send both, in either order.
std::string orient(const char* guid) {
    return std::string(R"({"event": 25, "item": ")") + guid +
           R"(", "position_x": 10, "position_y": 2, "position_z": 3, "direction_x": 0, "direction_y": 1000, "direction_z": 0})";
}
std::string move(const char* guid) { return std::string(R"({"event": 8, "item": ")") + guid + R"(", "slot": 23})"; }
// Metadata in the shape a bought feeder reports. Its reserve has to agree with the session's for
// the metadata to be kept.
std::string profile(const char* guid, int reserve) {
    return std::string(R"({"event": 23, "item": ")") + guid + R"(", "metadata": {"bait_attractiveness": 40, "reserve": )" +
           std::to_string(reserve) + "}}";
}

TEST(WorldItemHeartbeat, ResilientLane) {
    const Account account;
    // An empty heartbeat is enough here, because only the bindings are wanted.
    const auto bindings = gp::purchased_dog_heartbeat_report(parse("[]"), account.grants, account.purchases.get()).bindings;
    // A null reserve means the session has none. The reasons are compared as an ordered list, so a
    // missing, extra or moved one fails.
    struct Case {
        const char* name;
        std::string events;
        Value reserve;
        std::size_t patches;
        bool metadata;  // the first patch carries metadata
        std::vector<std::string> reasons;
    };
    // Bad metadata does not cost the placement: with reserve 8 against the session's 7 the feeder
    // is still placed, only without metadata. A decoy loses its metadata even when the reserve
    // agrees. In the last row the numeric item id is reported before the unbound 7002, although it
    // comes second in the events.
    const Case cases[] = {
        {"feeder profiled", "[" + orient("501") + "," + move("501") + "," + profile("501", 7) + "]", Value(7), 1, true, {}},
        {"feeder, foreign reserve", "[" + orient("501") + "," + move("501") + "," + profile("501", 8) + "]", Value(7), 1,
         false, {"feeder_metadata_unprofiled"}},
        {"feeder without orientation", "[" + move("501") + "]", Value(7), 0, false,
         {"feeder_spatial_transition_unprofiled"}},
        {"feeder, no reserve anywhere", "[" + orient("501") + "," + move("501") + "]", Value(), 0, false,
         {"feeder_metadata_unprofiled", "transition_invalid"}},
        {"decoy", "[" + orient("502") + "," + move("502") + "," + profile("502", 7) + "]", Value(7), 1, false,
         {"decoy_metadata_unprofiled"}},
        {"unbound and invalid", "[" + move("7002") + R"(, {"event": 8, "item": 7, "slot": 23}])", Value(7), 0, false,
         {"identity_invalid", "ownership_mismatch"}},
    };
    for (const Case& c : cases) {
        const auto out = gp::resilient_purchase_world_item_patches(parse(c.events), *account.catalogue,
                                                                   Value(json::Object{}), c.reserve, bindings);
        ASSERT_EQ(out.patches.as_array().size(), c.patches) << c.name << ": " << json::to_compact_json(out.patches);
        // Guards the element access below, since several cases expect no patch at all.
        if (c.patches > 0) {
            EXPECT_EQ(out.patches.at(std::size_t(0)).find("metadata") != nullptr, c.metadata) << c.name;
        }
        EXPECT_EQ(out.skip_reasons, c.reasons) << c.name;
    }

    // An unbound catalogue may take the profiled feeder patch only in its
    // exact bought profile.
    const auto profiled = gp::resilient_purchase_world_item_patches(
        parse("[" + orient("501") + "," + move("501") + "," + profile("501", 7) + "]"), *account.catalogue,
        Value(json::Object{}), Value(7), bindings);
    EXPECT_TRUE(gp::unbound_broadcast_feeder_profile_is_authorized(*account.catalogue, profiled.patches, bindings))
        << json::to_compact_json(profiled.patches);
    // Works on a copy, so that the last check can use the accepted patches again. Reserve 9 in
    // place of 7 is enough to lose the authorisation.
    Value foreign = profiled.patches;
    foreign.at(std::size_t(0)).at("metadata").at("reserve") = Value(9);
    EXPECT_FALSE(gp::unbound_broadcast_feeder_profile_is_authorized(*account.catalogue, foreign, bindings));
    // The same patches fail with no bindings, because nothing then shows that 501 is a bought
    // feeder.
    EXPECT_FALSE(gp::unbound_broadcast_feeder_profile_is_authorized(*account.catalogue, profiled.patches, {}));
}

TEST(WorldItemHeartbeat, ExactMetadataReplays) {
    const Value persisted = world::overlay(R"({"7003": {"slot": 23, "position": {"x":0,"y":0,"z":0},
        "direction": {"x":0,"y":0,"z":1000}, "reserveId": 5, "metadata": {"bait_attractiveness": 30, "reserve": 5}}})");
    // A patch may restate just part of the record, but what it names must be equal, down to the
    // number's kind: 30.0 does not replay 30. It must also carry metadata and name a stored item,
    // so a patch with only the slot, one for 7002 and an empty list are all no replay.
    const std::pair<const char*, bool> cases[] = {
        {R"([{"guid": 7003, "metadata": {"bait_attractiveness": 30}}])", true},
        {R"([{"guid": 7003, "slot": 23, "reserveId": 5, "metadata": {"reserve": 5}}])", true},
        {R"([{"guid": 7003, "metadata": {"bait_attractiveness": 30.0}}])", false},
        {R"([{"guid": 7003, "metadata": {"bait_attractiveness": 31}}])", false},
        {R"([{"guid": 7003, "slot": 0, "metadata": {"bait_attractiveness": 30}}])", false},
        {R"([{"guid": 7003, "slot": 23}])", false},
        {R"([{"guid": 7002, "metadata": {}}])", false},
        {"[]", false},
    };
    for (const auto& [patches, replay] : cases)
        EXPECT_EQ(gp::strict_world_item_metadata_patches_are_exact_replays(parse(patches), persisted), replay) << patches;
}

TEST(WorldItemHeartbeat, FeederFill) {
    const Account account;
    // The members are GUID, units held and item id: 600 holds 15 units of item 2700, the corn. 601
    // is a second stack, used below as a parent.
    const st::ItemUnitCatalog units({st::CountedItem{600, 15, 2700}, st::CountedItem{601, 3, 2700}});
    // The overlay has feeder 501 already placed in reserve 7 with no bait recorded, so its
    // starting amount is 0.
    gp::FeederRefillContext context{&units, account.catalogue.get(), account.purchases.get(),
                                    world::overlay(R"({"501": {"slot": 23, "position": {"x":0,"y":0,"z":0},
        "direction": {"x":0,"y":0,"z":1000}, "reserveId": 7}})"),
                                    true, 7};
    // The two halves of a refill: 2 units leave stack 600, and the feeder then reports a bait
    // amount of 2, which is its old amount 0 plus those 2.
    const std::string use = R"({"event": 6, "item": "600", "quantity": 2, "parent_item": ""})";
    const std::string fill = R"({"event": 23, "item": "501", "metadata": {"bait_amount": 2}})";

    const auto planned = gp::plan_feeder_refill(parse("[" + use + "," + fill + "]"), context);
    ASSERT_TRUE(planned.recognised);
    ASSERT_TRUE(planned.plan.has_value());
    const server::state::FeederRefill& p = *planned.plan;
    // In order: feeder 501 of item 198, source 600 of item 2700, 15 units in the source before, 0
    // in the feeder before, 2 in the feeder after, 2 moved, and room for 20.
    EXPECT_EQ(std::vector<std::int64_t>({p.feeder_guid, p.feeder_item_id, p.source_guid, p.source_item_id,
                                         p.source_baseline, p.target_baseline, p.target_amount, p.quantity, p.capacity}),
              std::vector<std::int64_t>({501, 198, 600, 2700, 15, 0, 2, 2, 20}));

    // The two flags are separate results. Unrecognised events do not have the shape of a refill,
    // while recognised events without a plan are a refill that cannot be carried out.
    struct Case {
        const char* name;
        std::string events;
        std::optional<std::int64_t> reserve;
        bool recognised;
        bool plan;
    };
    // The two events must stand alone. An extra member in the fill metadata makes the pair
    // unrecognised, but one in the use event only costs the plan. The parent may be empty or
    // another counted stack, but not the source itself.
    const Case cases[] = {
        {"a third event", "[" + use + "," + fill + R"(, {"event": 11, "individual": 4}])", 7, false, false},
        {"fill with another member", "[" + use + R"(, {"event": 23, "item": "501", "metadata": {"bait_amount": 2, "x": 1}}])",
         7, false, false},
        {"use with another member", R"([{"event": 6, "item": "600", "quantity": 2, "parent_item": "", "x": 1}, )" + fill + "]",
         7, true, false},
        {"parent is the source", R"([{"event": 6, "item": "600", "quantity": 2, "parent_item": "600"}, )" + fill + "]", 7,
         true, false},
        {"parent is another counted item", R"([{"event": 6, "item": "600", "quantity": 2, "parent_item": "601"}, )" + fill + "]",
         7, true, true},
        {"zero quantity", R"([{"event": 6, "item": "600", "quantity": 0, "parent_item": ""}, )" + fill + "]", 7, true, false},
        {"feeder in another reserve", "[" + use + "," + fill + "]", 8, true, false},
        {"session without a reserve", "[" + use + "," + fill + "]", std::nullopt, true, false},
        {"source is no bait", R"([{"event": 6, "item": "7006", "quantity": 1, "parent_item": ""}, )" + fill + "]", 7, true,
         false},
    };
    for (const Case& c : cases) {
        // A copy for each case keeps a changed reserve from reaching the next one.
        gp::FeederRefillContext adjusted = context;
        adjusted.session_reserve = c.reserve;
        const auto out = gp::plan_feeder_refill(parse(c.events), adjusted);
        EXPECT_EQ(out.recognised, c.recognised) << c.name;
        EXPECT_EQ(out.plan.has_value(), c.plan) << c.name;
    }
    // Without counted items the source's balance is unknown, so a refill that was planned above
    // now has no plan.
    gp::FeederRefillContext no_units = context;
    no_units.item_units = nullptr;
    EXPECT_EQ(gp::plan_feeder_refill(parse("[" + use + "," + fill + "]"), no_units).plan.has_value(), false);
}

TEST(WorldItemHeartbeat, WorldItemStage) {
    const Account account;
    const auto bindings = gp::purchased_dog_heartbeat_report(parse("[]"), account.grants, account.purchases.get()).bindings;
    // The tent, 7002, is not among the bindings and takes the strict lane, while feeder 501 is
    // bound and takes the lenient one. The cases run both through the same shortages.
    const std::string tent = "[" + move("7002") + "," + orient("7002") + "]";
    const std::string feeder = "[" + orient("501") + "," + move("501") + "]";
    struct Case {
        const char* name;
        std::string events;
        bool catalogue;
        bool issued;
        Value reserve;
        bool mixed;
        const char* outcome;  // patches returned, or the refusal
        const char* stored;   // a GUID then in the world items, or ""
        const char* note;     // a diagnostic reason, or ""
    };
    // Compare the rows in pairs. With no issued record or no reserve, the tent makes the stage
    // answer 400, but the feeder only yields 0 patches and a diagnostic note. The number after the
    // stage name is the event that was refused. Slot 3 for 7004 is not a placement, so that row
    // gives 0 without a refusal or a note.
    const Case cases[] = {
        {"strict placement", tent, true, true, Value(7), false, "1", "7002", ""},
        {"no catalogue", tent, false, true, Value(7), false, "503 contract_unavailable", "", ""},
        {"strict, no issued record", tent, true, false, Value(7), false, "400 world_item_session", "", ""},
        {"bought feeder, no issued record", feeder, true, false, Value(7), false, "0", "",
         "purchased_session_unavailable"},
        {"strict, no reserve", tent, true, true, Value(), false, "400 world_item_event 8", "", ""},
        {"bought feeder, no reserve", feeder, true, true, Value(), false, "0", "", "purchased_transition_invalid"},
        {"strict spatial in a mixed heartbeat", tent, true, true, Value(7), true, "400 world_item_mixed_domain 8", "", ""},
        {"an ordinary inventory move", R"([{"event": 8, "item": "7004", "slot": 3}])", true, true, Value(7), false, "0",
         "", ""},
        {"a bad item", R"([{"event": 25, "item": "x"}])", true, true, Value(7), false, "400 world_item_event 25", "", ""},
        {"bought feeder placed", feeder, true, true, Value(7), false, "1", "501", "purchased_feeder_metadata_unprofiled"},
    };
    // Each case gets a fresh state and fresh diagnostics, so revision 0 means that this case wrote
    // nothing and a note cannot come from an earlier one.
    for (const Case& c : cases) {
        TempDir dir;
        server::state::GameplayState state(dir / "state.json", std::string(64, 'A'));
        state.acquire_ownership();
        server::progression::ProgressionDiagnostics diagnostics;
        std::mutex lock;
        // The fifth member, the placement unit, is null here, so patches go straight into the
        // given state. A null catalogue is allowed as input and answers 503.
        gp::WorldItemStageContext stage{c.catalogue ? account.catalogue.get() : nullptr, c.issued, c.reserve, "account-1",
                                 nullptr, &lock, c.mixed, bindings};
        std::string outcome;
        try {
            // The outcome is the number of patches returned, or "400 stage event" or "503 code"
            // from the exception. The event is added only when the refusal names one.
            outcome = std::to_string(gp::apply_world_item_events(stage, state, parse(c.events), &diagnostics).as_array().size());
        } catch (const gp::WorldItemStageRejected& r) {
            outcome = std::string("400 ") + r.stage() + (r.event() ? " " + std::to_string(*r.event()) : "");
        } catch (const gp::WorldItemStageUnavailable& u) {
            outcome = std::string("503 ") + u.code();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        const std::string stored = json::to_compact_json(state.world_items_snapshot());
        if (*c.stored != 0) {
            // Searches with the quotes included, so that the GUID matches as a whole key and not
            // as part of a longer number.
            EXPECT_NE(stored.find(std::string("\"") + c.stored + "\""), std::string::npos) << c.name << ": " << stored;
        } else {
            // Stricter than searching for the item: a refused or skipped heartbeat must not even
            // save an unchanged state.
            EXPECT_EQ(state.revision(), 0) << c.name << ": " << stored;
        }
        if (*c.note != 0) {
            // Reasons from the lenient lane are counted with a "purchased_" prefix, so
            // transition_invalid above appears here as purchased_transition_invalid.
            EXPECT_TRUE(diagnostics.refusal_counts().contains(std::string("heartbeat_world_items/") + c.note)) << c.name;
        }
    }

    // A mixed heartbeat whose strict metadata only restates what is stored
    // is dropped; one that changes a value lands.
    TempDir dir;
    server::state::GameplayState state(dir / "state.json", std::string(64, 'A'));
    state.acquire_ownership();
    server::progression::ProgressionDiagnostics diagnostics;
    const st::WorldItemCatalog plain = world::catalog();
    // The bindings are empty, so 7003 goes through the strict lane. The three calls below share
    // this state and depend on their order.
    gp::WorldItemStageContext stage{&plain, true, Value(7), "account-1", nullptr, nullptr, false, {}};
    // Four events for one item, with the metadata split over two of them. They merge into a single
    // patch, hence the expected size of 1.
    const auto barrel = [](int attractiveness) {
        return parse("[" + move("7003") + "," + orient("7003") + R"(, {"event": 23, "item": "7003", "metadata": {"bait_attractiveness": )" +
                     std::to_string(attractiveness) + R"(}}, {"event": 23, "item": "7003", "metadata": {"reserve": 7}}])");
    };
    ASSERT_EQ(gp::apply_world_item_events(stage, state, barrel(30), &diagnostics).as_array().size(), 1u);
    const auto revision = state.revision();
    // From here the heartbeat counts as mixed. The tent in the table was refused in that mode with
    // spatial events alone, whereas these events also carry metadata.
    stage.mixed = true;
    EXPECT_EQ(gp::apply_world_item_events(stage, state, barrel(30), &diagnostics).as_array().size(), 0u);
    EXPECT_EQ(state.revision(), revision);
    EXPECT_TRUE(diagnostics.refusal_counts().contains("heartbeat_world_items/metadata_replay_mixed_domain"));
    // Changing 30 to 31 is a real difference, so the patch is applied and the revision moves on.
    EXPECT_EQ(gp::apply_world_item_events(stage, state, barrel(31), &diagnostics).as_array().size(), 1u);
    EXPECT_GT(state.revision(), revision);
}

// With a placement unit of work the stage persists through it, in the
// account's own document, and maps its refusals to the stage's answers.
TEST(WorldItemHeartbeat, WorldItemStageThroughThePlacementUnitOfWork) {
    const std::string account = "0123456789abcdef0123456789abcdef";
    TempDir dir;
    // The registry is shared: the unit writes through a repository built on it, and the test
    // leases the same account from it.
    auto registry = std::make_shared<server::state::AccountGameplayStateRegistry>(dir.path());
    const st::WorldItemPlacementUnitOfWork unit(
        std::make_shared<server::state::GameplayStateUnitOfWorkRepository>(registry));
    const st::WorldItemCatalog plain = world::catalog();
    // The same catalogue with the placeable items bound to it. The cases hold raw pointers to both
    // versions, so both must outlive the loop.
    const st::WorldItemCatalog bound = plain.bind_placeable_catalogue(world::placeable_catalogue());
    const std::string tent = "[" + move("7002") + "," + orient("7002") + "]";
    const std::string barrel = "[" + move("7003") + "," + orient("7003") +
                               R"(, {"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30}},)"
                               R"( {"event": 23, "item": "7003", "metadata": {"reserve": 7}}])";
    struct Case {
        const char* name;
        std::string events;
        const st::WorldItemCatalog* catalogue;
        std::optional<std::string> account;
        const char* outcome;  // patches returned, or the answer
        const char* stored;   // a GUID the projection then holds, or ""
    };
    // The tent is stored with the unbound catalogue, but the barrel has profile metadata and needs
    // the bound one: without it the answer is a 400 that names event 8. A missing account id
    // answers 503 even though a leased state is passed in.
    const Case cases[] = {
        {"strict placement", tent, &plain, account, "1", "7002"},
        {"profiled placement, bound catalogue", barrel, &bound, account, "1", "7003"},
        {"profiled placement, unbound catalogue", barrel, &plain, account, "400 world_item_persistence 8", ""},
        {"no account", tent, &plain, std::nullopt, "503 state_unavailable", ""},
    };
    for (const Case& c : cases) {
        // Unlike the table above, all rows share one account's document, so an earlier row's item
        // is still there later. That is why a refused row checks only its outcome.
        auto lease = registry->lease(account);
        server::progression::ProgressionDiagnostics diagnostics;
        std::mutex lock;
        gp::WorldItemStageContext stage{c.catalogue, true, Value(7), c.account, &unit, &lock, false, {}};
        std::string outcome;
        try {
            outcome = std::to_string(
                gp::apply_world_item_events(stage, lease.state(), parse(c.events), &diagnostics).as_array().size());
        } catch (const gp::WorldItemStageRejected& r) {
            outcome = std::string("400 ") + r.stage() + (r.event() ? " " + std::to_string(*r.event()) : "");
        } catch (const gp::WorldItemStageUnavailable& u) {
            outcome = std::string("503 ") + u.code();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (*c.stored != 0) {
            // Reads the item back through the unit, from the leased snapshot, so this checks what
            // was stored and not just the patches returned.
            const auto [projected, committed] = unit.project(account, lease->world_items_snapshot());
            EXPECT_TRUE(committed) << c.name;
            const Value* record = projected.at("items").find(c.stored);
            ASSERT_NE(record, nullptr) << c.name << ": " << json::to_compact_json(projected);
            EXPECT_EQ(record->at("slot"), Value(23)) << c.name;
            // The tent's events do not mention a reserve, so the 7 comes from the session's
            // reserve in the stage context.
            EXPECT_EQ(record->at("reserveId"), Value(7)) << c.name;
        }
    }
    // Closed after the loop, when the lease taken in each pass has already gone out of scope.
    registry->close();
}

}  // namespace
}  // namespace brackmoor::testing
