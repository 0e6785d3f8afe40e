// Heartbeat world-item patches committed through the gameplay unit of work:
// the in-memory reference adapter behind scripted interference, and the
// durable adapter on a real registry folder.
#include "server/store/world_item_placement.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/state/unit_of_work_test_support.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/store/world_items.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"
#include "world_item_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using namespace brackmoor::server::state;
using brackmoor::server::state::testing::ACCOUNT;
using brackmoor::server::state::testing::ScriptedRepository;
using brackmoor::testing::refusal;
using json::parse;

// Baseline that tests pass in by argument; Fixture does not store it. Its single record, 7001,
// lets a test tell a record copied from the baseline from one written by a patch.
const json::Value LEGACY = parse(R"({"schemaVersion": 1, "items": {"7001": {"slot": 0}}})");
// Kept as text rather than a parsed value so that tests can join it with further patches by string
// concatenation. Slot 23 needs the position, direction and reserve that come with it here.
const std::string PLACEMENT = R"({"guid": 7002, "slot": 23, "position": {"x": 1, "y": 2, "z": 3},
    "direction": {"x": 0, "y": 0, "z": 1000}, "reserveId": 5})";
// The placement shape plus metadata, where metadata.reserve repeats reserveId (both 5).
// BatchShapes shows that a 6 there is refused, and that this patch is accepted by the profiled
// method but not by the absolute one.
const std::string BARREL = R"({"guid": 7003, "slot": 23, "position": {"x": 1, "y": 2, "z": 3},
    "direction": {"x": 0, "y": 0, "z": 1000}, "reserveId": 5, "metadata": {"bait_attractiveness": 40, "reserve": 5}})";

// Takes zero or more comma-separated objects: an empty string becomes [], which is how the empty
// batch is tested.
json::Value batch(const std::string& patches) { return parse("[" + patches + "]"); }

// Gives two handles on one store. The unit of work writes through the scripted wrapper, while
// assertions read the in-memory repository directly, so hooks and altered results don't distort
// what a test sees as stored.
struct Fixture {
    // Must stay declared before repository, because members initialise in declaration order and
    // the wrapper is built from this pointer.
    std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> memory = std::make_shared<InMemoryGameplayUnitOfWorkRepository>();
    std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>(memory);
    Fixture() { memory->provision_account(ACCOUNT); }
    // Eight attempts is the highest count accepted; AuditFactsAndArguments shows that 9 and 0
    // throw.
    WorldItemPlacementUnitOfWork unit(int attempts = 8) const { return WorldItemPlacementUnitOfWork(repository, attempts); }
    // Takes a fresh snapshot on each call, so a value obtained before a commit has to be fetched
    // again afterwards.
    json::Value stored() const { return memory->snapshot(ACCOUNT).domain(GameplayDomain::WORLD_ITEMS); }
};

// Follows one account over its first commit: before it, the baseline argument is what project
// returns; after it, the stored domain is, and the argument no longer matters.
TEST(WorldItemPlacementUnitOfWork, FirstPlacementCopiesTheLegacyDomain) {
    Fixture f;
    const auto unit = f.unit();
    // The second half of the pair says whether the domain came from the repository. Nothing is
    // committed yet, so the baseline comes back unchanged with false.
    EXPECT_EQ(unit.project(ACCOUNT, LEGACY), std::make_pair(LEGACY, false));
    unit.set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT));
    // A provisioned account starts at revision 0, as the refused cases in BatchShapes show, so 1
    // means exactly one commit.
    EXPECT_EQ(f.memory->snapshot(ACCOUNT).revision(), 1);
    EXPECT_EQ(f.stored(), parse(R"({"schemaVersion": 1, "items": {"7001": {"slot": 0}, "7002": {"slot": 23,
        "position": {"x": 1, "y": 2, "z": 3}, "direction": {"x": 0, "y": 0, "z": 1000}, "reserveId": 5}}})"));
    // An empty baseline is passed on purpose. If project still read the argument, 7001 and 7002
    // would both be missing from the result.
    EXPECT_EQ(unit.project(ACCOUNT, json::Value(json::Object{})), std::make_pair(f.stored(), true));
    const auto audits = f.memory->audit_entries(ACCOUNT);
    ASSERT_EQ(audits.size(), 1U);
    // The patch sets a slot, so it counts in the first number; the second counts patches that
    // change orientation alone, here 0.
    EXPECT_EQ(audits[0].fact, world_item_placement_audit_fact(1, 0));
}

// Checks which patches each of the two methods takes, judged without stored placements of the
// items. Each row runs on its own account, so an earlier row can't influence a later one.
TEST(WorldItemPlacementUnitOfWork, BatchShapes) {
    struct Case {
        std::string patches;
        // Selects set_profiled_placements when true and set_absolute_placements when false.
        bool profiled;
        // The text "accepted" is what refusal yields when the call does not throw, so one
        // comparison covers both outcomes.
        const char* message;
    };
    // Each method reports its shape errors here with one shared message. A failing row therefore
    // doesn't tell which rule fired; the printed patches have to be read for that.
    const char* absolute_invalid = "world-item absolute placement batch is invalid";
    const char* profiled_invalid = "world-item profiled placement batch is invalid";
    // Slot 23 alone is refused because it lacks an orientation, and 46 because it is out of range.
    // A batch may not be empty, name a GUID twice or give it as a string. The profiled method
    // wants at least one patch with metadata, which is why PLACEMENT passes beside BARREL but not
    // alone. A profiled pick-up carries reserve -1, so 0 is refused.
    const Case cases[] = {
        {PLACEMENT + R"(, {"guid": 7004, "slot": 17})", false, "accepted"},
        // Pick-ups stand alone, to any slot but the world's.
        {R"({"guid": 7001, "slot": 0})", false, "accepted"},
        {R"({"guid": 7001, "slot": 1})", false, "accepted"},
        {R"({"guid": 7001, "slot": 23})", false, absolute_invalid},
        {R"({"guid": 7001, "slot": 46})", false, absolute_invalid},
        {R"({"guid": 7001, "metadata": {"reserve": -1}})", false, absolute_invalid},
        {BARREL, false, absolute_invalid},
        {"", false, absolute_invalid},
        {PLACEMENT + "," + PLACEMENT, false, absolute_invalid},
        {R"({"guid": "7002", "slot": 0})", false, absolute_invalid},
        {BARREL, true, "accepted"},
        {BARREL + "," + PLACEMENT + R"(, {"guid": 7001, "slot": 0})", true, "accepted"},
        {R"({"guid": 7003, "slot": 0, "metadata": {"reserve": -1}})", true, "accepted"},
        {R"({"guid": 7003, "slot": 0, "metadata": {"reserve": 0}})", true, profiled_invalid},
        {R"({"guid": 7003, "metadata": {"bait_attractiveness": 40, "reserve": 5}})", true, profiled_invalid},
        {R"({"guid": 7003, "metadata": {"bait_amount": 10}})", true, profiled_invalid},
        {PLACEMENT, true, profiled_invalid},
        {R"({"guid": 7003, "slot": 23, "position": {"x": 1, "y": 2, "z": 3}, "direction": {"x": 0, "y": 0, "z": 1000},
            "reserveId": 5, "metadata": {"bait_attractiveness": 40, "reserve": 6}})",
         true, profiled_invalid},
        {R"({"guid": 7003, "slot": 23, "position": {"x": 1, "y": 2, "z": 3}, "direction": {"x": 0, "y": 0, "z": 1000},
            "reserveId": 5, "metadata": {"bait_attractiveness": 40, "reserve": 5, "x": 1}})",
         true, profiled_invalid},
    };
    for (const Case& k : cases) {
        // A new fixture per row is what makes the revision check below valid: it expects 1 after
        // one accepted batch and 0 after a refused one.
        Fixture f;
        const auto unit = f.unit();
        const json::Value patches = batch(k.patches);
        EXPECT_EQ(refusal<WorldItemPlacementValidationError>([&] {
                      if (k.profiled) unit.set_profiled_placements(ACCOUNT, LEGACY, patches);
                      else unit.set_absolute_placements(ACCOUNT, LEGACY, patches);
                  }),
                  k.message)
            << k.patches;
        // A refusal writes nothing.
        EXPECT_EQ(f.memory->snapshot(ACCOUNT).revision(), std::string(k.message) == "accepted" ? 1 : 0);
    }
}

// These patches are well formed; whether they pass depends on what is stored. That is why the
// expected type is the conflict error and not the validation error. The steps build on one
// another, so their order matters.
TEST(WorldItemPlacementUnitOfWork, ConflictsWithStoredPlacements) {
    Fixture f;
    const auto unit = f.unit();
    // Has no items, so 7002 has no placement at all until the first successful call below.
    const json::Value captured_only = parse(R"({"schemaVersion": 1, "items": {}})");
    // Has no slot, so it can only turn or shift an item that is already placed. Its x of 9 differs
    // from the 1 in PLACEMENT, which makes the change visible.
    const std::string orientation = R"({"guid": 7002, "position": {"x": 9, "y": 2, "z": 3},
        "direction": {"x": 0, "y": 0, "z": 1000}, "reserveId": 5})";
    EXPECT_EQ(refusal<WorldItemPlacementConflictError>(
                  [&] { unit.set_absolute_placements(ACCOUNT, captured_only, batch(orientation)); }),
              "world-item orientation requires an existing placement");
    // Creates the placement in reserve 5. The orientation patch refused above then passes
    // unchanged, since an existing placement in the same reserve was all it lacked.
    unit.set_absolute_placements(ACCOUNT, captured_only, batch(PLACEMENT));
    unit.set_absolute_placements(ACCOUNT, captured_only, batch(orientation));
    EXPECT_EQ(f.stored().at("items").at("7002").at("position").at("x"), json::Value(9));
    // The same item again, but for reserve 6 while the stored record says 5. A placed item can't
    // change reserve through a new placement.
    json::Value elsewhere = parse(PLACEMENT);
    elsewhere.at("reserveId") = 6;
    EXPECT_EQ(refusal<WorldItemPlacementConflictError>(
                  [&] { unit.set_absolute_placements(ACCOUNT, captured_only, json::Value(json::Array{elsewhere})); }),
              "world-item placement conflicts with its current reserve");
    // A pick-up, then a profiled barrel dismantle, both commit.
    unit.set_absolute_placements(ACCOUNT, captured_only, batch(R"({"guid": 7002, "slot": 0})"));
    unit.set_profiled_placements(ACCOUNT, captured_only, batch(BARREL));
    unit.set_profiled_placements(ACCOUNT, captured_only, batch(R"({"guid": 7003, "slot": 0, "metadata": {"reserve": -1}})"));
    // The pick-up patch held only reserve -1. The 40 comes from the earlier barrel patch, so
    // metadata is merged key by key and not replaced.
    EXPECT_EQ(f.stored().at("items").at("7003").at("metadata"), parse(R"({"bait_attractiveness": 40, "reserve": -1})"));
    EXPECT_EQ(f.stored().at("items").at("7002").at("slot"), json::Value(0));
    // The last commit had one patch that sets a slot, none that only orients, and one with
    // metadata, hence 1, 0, 1.
    EXPECT_EQ(f.memory->audit_entries(ACCOUNT).back().fact, world_item_profiled_placement_audit_fact(1, 0, 1));
    // An invalid legacy baseline is a validation error.
    Fixture g;
    // Needs the new account in g: f already has a stored domain, and a baseline is not what
    // project returns once one exists.
    EXPECT_EQ(refusal<WorldItemPlacementValidationError>(
                  [&] { g.unit().set_absolute_placements(ACCOUNT, parse(R"({"schemaVersion": 2, "items": {}})"), batch(PLACEMENT)); }),
              "world-item placement domain is invalid");
}

// Separates the ways a commit can fail: a revision conflict, an answer that was lost after or
// before the write, and an unexpected exception. Counting executions shows whether the unit of
// work tried again.
TEST(WorldItemPlacementUnitOfWork, RetriesAndAmbiguousCommits) {
    Fixture f;
    f.repository->conflicts_left = 3;
    f.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT));
    // Three attempts end in a conflict and the fourth commits, well within the default of eight.
    EXPECT_EQ(f.repository->executions, 4);
    EXPECT_EQ(f.stored().at("items").at("7002").at("reserveId"), json::Value(5));

    Fixture once;
    // With a limit of one attempt, a single conflict already uses up the allowance, so the caller
    // gets a storage error instead of a retry.
    once.repository->conflicts_left = 1;
    EXPECT_EQ(refusal<WorldItemPlacementStorageError>(
                  [&] { once.unit(1).set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT)); }),
              "world-item placement storage retry limit was reached");

    // Published, but the answer was lost: the fresh snapshot shows the target.
    Fixture lost;
    lost.repository->doctor = [](const GameplayCommit&) -> GameplayCommit { throw GameplayCommitAmbiguousError(); };
    lost.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT));
    // A second execution would mean the unit of work wrote again although its target was already
    // stored.
    EXPECT_EQ(lost.repository->executions, 1);
    // Not published: planned again against the new revision.
    Fixture unpublished;
    int failures = 1;
    // This hook throws before the write reaches memory. The counter is 1 on the first call, which
    // throws, and 0 on the second, which passes. It is captured by reference and so has to outlive
    // the call below.
    unpublished.repository->before_execute = [&](std::string_view) {
        if (failures-- > 0) throw GameplayCommitAmbiguousError();
    };
    unpublished.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT));
    // Two executions but revision 1: the first one left nothing behind.
    EXPECT_EQ(unpublished.repository->executions, 2);
    EXPECT_EQ(unpublished.memory->snapshot(ACCOUNT).revision(), 1);

    Fixture broken;
    // An exception of a foreign type is turned into the unit's own storage error, and its text
    // "disk" does not appear in the message.
    broken.repository->before_execute = [](std::string_view) { throw std::runtime_error("disk"); };
    EXPECT_EQ(refusal<WorldItemPlacementStorageError>(
                  [&] { broken.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT)); }),
              "world-item placement storage is unavailable");
}

// The write itself succeeds here and only the reported result is altered, so the refusal comes
// from comparing that result with the plan.
TEST(WorldItemPlacementUnitOfWork, CommitResultMustMatchThePlan) {
    // Each function rebuilds the real result with one difference: the boolean set to true, the
    // revision one higher, or INVENTORY listed as changed although the call passes no mapping.
    const std::function<GameplayCommit(const GameplayCommit&)> doctors[] = {
        [](const GameplayCommit& c) { return GameplayCommit(c.revision(), true, c.changed_domains(), c.outcome_snapshot()); },
        [](const GameplayCommit& c) { return GameplayCommit(c.revision() + 1, false, c.changed_domains(), c.outcome_snapshot()); },
        [](const GameplayCommit& c) {
            return GameplayCommit(c.revision(), false, {GameplayDomain::INVENTORY, GameplayDomain::WORLD_ITEMS},
                                  c.outcome_snapshot());
        },
    };
    for (const auto& doctor : doctors) {
        Fixture f;
        f.repository->doctor = doctor;
        EXPECT_EQ(refusal<WorldItemPlacementStorageError>(
                      [&] { f.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT)); }),
                  "world-item placement commit result is invalid");
    }
}

// The optional fourth argument is the inventory baseline. A slot change reaches the inventory
// domain only if that mapping already has an entry for the item; the two halves differ in nothing
// else.
TEST(WorldItemPlacementUnitOfWork, InventoryFollowsASavedMapping) {
    const json::Value empty_mapping = parse(R"({"schemaVersion": 2, "mapping": [], "clonedItems": []})");
    Fixture f;
    f.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT + R"(, {"guid": 7004, "slot": 17})"), empty_mapping);
    // With no entry for 7004 there is nothing to move, so neither an inventory domain nor a second
    // audit entry appears.
    EXPECT_FALSE(f.memory->snapshot(ACCOUNT).has_domain(GameplayDomain::INVENTORY));
    EXPECT_EQ(f.memory->audit_entries(ACCOUNT).size(), 1U);

    // Here 7004 is mapped to slot 2, and the same patch takes it to 17. The placed 7002 has no
    // entry and gains none.
    const json::Value saved = parse(R"({"schemaVersion": 2, "mapping": [{"item_guid": 7004, "slot_id": 2}], "clonedItems": []})");
    Fixture g;
    g.unit().set_absolute_placements(ACCOUNT, LEGACY, batch(PLACEMENT + R"(, {"guid": 7004, "slot": 17})"), saved);
    EXPECT_EQ(g.memory->snapshot(ACCOUNT).domain(GameplayDomain::INVENTORY),
              parse(R"({"schemaVersion": 2, "mapping": [{"item_guid": 7004, "slot_id": 17}], "clonedItems": []})"));
    const auto audits = g.memory->audit_entries(ACCOUNT);
    // The world-item fact comes first and the mapping fact second, which the index below relies
    // on.
    ASSERT_EQ(audits.size(), 2U);
    EXPECT_EQ(audits[1].fact.action(), INVENTORY_MAPPING_AUDIT_ACTION);
}

// Covers limits on the audit counts and on the constructor arguments.
TEST(WorldItemPlacementUnitOfWork, AuditFactsAndArguments) {
    // A fact that records no change is refused.
    EXPECT_THROW(world_item_placement_audit_fact(0, 0), WorldItemPlacementValidationError);
    // The counts add up to 20,001, one above the 20,000 items a domain may hold.
    EXPECT_THROW(world_item_placement_audit_fact(20000, 1), WorldItemPlacementValidationError);
    // Two metadata patches can't come from a batch of 1 + 0 patches.
    EXPECT_THROW(world_item_profiled_placement_audit_fact(1, 0, 2), WorldItemPlacementValidationError);
    // A profiled fact is valid in itself but does not pass the validator for the plain placement
    // action.
    EXPECT_THROW(validate_world_item_placement_audit_fact(world_item_profiled_placement_audit_fact(1, 0, 1)),
                 WorldItemPlacementValidationError);
    // The JSON value true must not pass as the count 1.
    EXPECT_THROW(validate_world_item_placement_audit_fact(GameplayAuditFact(
                     std::string(WORLD_ITEM_PLACEMENT_AUDIT_ACTION), parse(R"({"slot_set_count": true, "orientation_only_count": 1})"))),
                 WorldItemPlacementValidationError);
    EXPECT_THROW(WorldItemPlacementUnitOfWork(nullptr), std::invalid_argument);
    Fixture f;
    EXPECT_THROW(WorldItemPlacementUnitOfWork(f.repository, 9), std::invalid_argument);
    EXPECT_THROW(WorldItemPlacementUnitOfWork(f.repository, 0), std::invalid_argument);
    f.repository->before_execute = {};
    // Fixture provisions ACCOUNT alone, so this account is unknown to the repository, and even the
    // reading call project reports a storage error.
    EXPECT_EQ(refusal<WorldItemPlacementStorageError>([&] { f.unit().project("ffffffffffffffffffffffffffffffff", LEGACY); }),
              "world-item placement storage is unavailable");
}

}  // namespace

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using namespace brackmoor::server::state;
using brackmoor::server::state::testing::ACCOUNT;
using json::parse;

// Commits through one registry, closes it, and reads through a second one on the same folder, so
// what the second sees has come from disk.
TEST(WorldItemsOnDisk, PlacementSurvivesRestart) {
    brackmoor::testing::TempDir dir;
    const json::Value placement = parse(R"([{"guid": 7002, "slot": 23, "position": {"x": 1, "y": 2, "z": 3},
        "direction": {"x": 0, "y": 0, "z": 1000}, "reserveId": 5}])");
    {
        auto registry = std::make_shared<AccountGameplayStateRegistry>(dir.path());
        const WorldItemPlacementUnitOfWork unit(std::make_shared<GameplayStateUnitOfWorkRepository>(registry));
        // Read before the commit, since this snapshot is the baseline the first placement is built
        // on.
        const json::Value legacy = registry->lease(ACCOUNT)->world_items_snapshot();
        EXPECT_FALSE(unit.project(ACCOUNT, legacy).second);
        unit.set_absolute_placements(ACCOUNT, legacy, placement, registry->lease(ACCOUNT)->inventory_snapshot());
        // Closed before the second registry opens the same folder; the block also ends the life of
        // the first registry pointer and its unit.
        registry->close();
    }
    auto registry = std::make_shared<AccountGameplayStateRegistry>(dir.path());
    const WorldItemPlacementUnitOfWork unit(std::make_shared<GameplayStateUnitOfWorkRepository>(registry));
    const auto [domain, committed] = unit.project(ACCOUNT, registry->lease(ACCOUNT)->world_items_snapshot());
    EXPECT_TRUE(committed);
    const auto placed = brackmoor::testing::world::catalog().placed_items(domain);
    // The catalogue contributes 7001, which its captured documents already place, so the stored
    // 7002 is the second of two.
    ASSERT_EQ(placed.size(), 2U);
    EXPECT_EQ(placed[1], (PlacedWorldItem{7002, 135, "TENT", 5, {1, 2, 3}, {0, 0, 1000}}));
    // The unit of work's own domain holds counts, never a GUID.
    const std::string text = json::to_answer_json(*registry->lease(ACCOUNT)->stored_domain("unitOfWork"));
    EXPECT_EQ(text.find("7002"), std::string::npos);
    // Guards the check above, which would also pass on an empty or unrelated text.
    EXPECT_NE(text.find("world_items.absolute_placement.set"), std::string::npos);
}


// The document domains count against their own bounds: 20,000 world items
// (every record at its largest spatial shape) beside a mapping of 20,000
// entries commit and read back.
TEST(WorldItemsOnDisk, TwentyThousandPlacementsBesideAFullMapping) {
    // Seeds 19,999 items and a full mapping directly through a lease, then lets the unit of work
    // add the last item, so the commit under test lands exactly on the limit.
    brackmoor::testing::TempDir dir;
    auto registry = std::make_shared<AccountGameplayStateRegistry>(dir.path());
    auto vector = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        json::Object out;
        out.insert_or_assign("x", json::Value(x));
        out.insert_or_assign("y", json::Value(y));
        out.insert_or_assign("z", json::Value(z));
        return json::Value(std::move(out));
    };
    // Builds the stored record form, which has no guid because the GUID is the key in items.
    // Values are chosen for many digits while staying in 32-bit range: guid 1 gives x =
    // -2147483646, and guid 20,000 gives reserve 2000020000.
    auto placement = [&](std::int64_t guid) {
        json::Object out;
        out.insert_or_assign("slot", json::Value(brackmoor::server::state::WORLD_ITEM_SLOT));
        out.insert_or_assign("position", vector(-2147483647 + guid, -2000000000, 2000000000));
        out.insert_or_assign("direction", vector(0, -1000, 0));
        out.insert_or_assign("reserveId", json::Value(2000000000 + guid));
        return json::Value(std::move(out));
    };
    json::Object items;
    json::Array mapping;
    // Stops one short of the limit, leaving room for the item placed later; the mapping loop below
    // uses <= and fills up completely.
    for (std::int64_t guid = 1; guid < static_cast<std::int64_t>(WORLD_ITEMS_MAX_ITEMS); ++guid) {
        items.insert_or_assign(std::to_string(1000000000 + guid), placement(guid));
    }
    for (std::int64_t guid = 1; guid <= static_cast<std::int64_t>(INVENTORY_MAPPING_MAX_ITEMS); ++guid) {
        json::Object entry;
        // These GUIDs start at 1500000001, above the last world item at 1000020000. No mapping
        // entry belongs to a placed item, so the placement has no slot to carry over.
        entry.insert_or_assign("item_guid", json::Value(1500000000 + guid));
        entry.insert_or_assign("slot_id", json::Value(std::int64_t{17}));
        mapping.push_back(json::Value(std::move(entry)));
    }
    {
        auto lease = registry->lease(ACCOUNT);
        json::Object world_items;
        world_items.insert_or_assign("schemaVersion", json::Value(std::int64_t{1}));
        world_items.insert_or_assign("items", json::Value(std::move(items)));
        json::Object inventory;
        inventory.insert_or_assign("schemaVersion", json::Value(std::int64_t{2}));
        inventory.insert_or_assign("mapping", json::Value(std::move(mapping)));
        inventory.insert_or_assign("clonedItems", json::Value(json::Array{}));
        std::map<std::string, json::Value> changes;
        changes.emplace("worldItems", json::Value(std::move(world_items)));
        changes.emplace("inventory", json::Value(std::move(inventory)));
        // Both domains go in as one change set, without passing through the unit of work.
        lease->commit_domains(std::move(changes));
    }
    const WorldItemPlacementUnitOfWork unit(std::make_shared<GameplayStateUnitOfWorkRepository>(registry));
    auto place = [&](std::int64_t guid) {
        json::Value patch = placement(guid);
        // A patch names its item inside the object, unlike a stored record, so the GUID is added
        // to the shared shape here.
        patch.as_object().insert_or_assign("guid", 1000000000 + guid);
        auto lease = registry->lease(ACCOUNT);
        unit.set_absolute_placements(ACCOUNT, lease->world_items_snapshot(), json::Value(json::Array{patch}),
                                     lease->inventory_snapshot());
    };
    // Adds 1000020000, item number 20,000.
    place(static_cast<std::int64_t>(WORLD_ITEMS_MAX_ITEMS));
    const auto [domain, committed] = unit.project(ACCOUNT, registry->lease(ACCOUNT)->world_items_snapshot());
    EXPECT_TRUE(committed);
    EXPECT_EQ(domain.at("items").as_object().size(), WORLD_ITEMS_MAX_ITEMS);
    registry->close();
    auto reopened = std::make_shared<AccountGameplayStateRegistry>(dir.path());
    // Reads the count from the reopened registry, which shows that the full domain can be loaded
    // as well as written.
    EXPECT_EQ(reopened->lease(ACCOUNT)->world_items_snapshot().at("items").as_object().size(), WORLD_ITEMS_MAX_ITEMS);
}

}  // namespace
