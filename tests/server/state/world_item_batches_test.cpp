// World-item batches committed through a state give what the whole-domain
// transition gives: the same domains, the same refusals, a revision only for
// a real change, and the file holding exactly the document.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/inventory_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using brackmoor::testing::write_all;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// The revision is read from a fresh document snapshot on each call, so a value kept from before a
// batch can be compared with one read after it.
std::int64_t revision_of(const GameplayState& s) { return s.document_snapshot().at("revision").as_int64(); }

// x runs from -1000 to 999 and y from 0 to 49. Elements of a braced list are evaluated left to
// right, so x takes its draw before y.
Value vector3(std::mt19937& rng) {
    return Value(Object{{"x", static_cast<int>(rng() % 2000) - 1000}, {"y", static_cast<int>(rng() % 50)}, {"z", 1}});
}

// Mostly valid batches over a few GUIDs, some already stored; merged
// metadata can pass its member cap, and a GUID is sometimes repeated.
Value random_batch(std::mt19937& rng) {
    Array batch;
    // One to four patches over sixteen GUIDs, so a repeat inside one batch is possible but not
    // common.
    const int size = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < size; ++i) {
        Object patch;
        patch.insert_or_assign("guid", 1 + static_cast<int>(rng() % 16));
        // About one slot in twenty is drawn from 0 to 59 instead of 0 to 45, which lets the batch
        // reach higher slot numbers now and then.
        if (rng() % 2 == 0) patch.insert_or_assign("slot", static_cast<int>(rng() % (rng() % 20 == 0 ? 60 : 46)));
        if (rng() % 3 == 0) {
            patch.insert_or_assign("position", vector3(rng));
            patch.insert_or_assign("direction", vector3(rng));
        }
        if (rng() % 4 == 0) patch.insert_or_assign("reserveId", 1 + static_cast<int>(rng() % 3));
        // A size of 1 means that only the GUID has been set so far. Metadata is then forced, so no
        // patch goes out naming an item and changing nothing about it.
        if (rng() % 2 == 0 || patch.size() == 1) {
            Object metadata;
            const int keys = 1 + static_cast<int>(rng() % 12);
            // Names come from k0 to k79 and a repeated name overwrites the earlier one. A single
            // patch stays at twelve members or fewer, but 80 possible names let an entry patched
            // over many rounds grow past the 64 members it may hold.
            for (int k = 0; k < keys; ++k) metadata.insert_or_assign("k" + std::to_string(rng() % 80), static_cast<int>(rng() % 3));
            patch.insert_or_assign("metadata", Value(std::move(metadata)));
        }
        batch.push_back(Value(std::move(patch)));
    }
    return Value(std::move(batch));
}

// The two domain functions serve as the model: they compute the result or the refusal from
// snapshots taken before the batch, and the state must then agree with them in message, domains,
// revision and file. State carries over from round to round, so later batches meet entries left by
// earlier ones.
TEST(WorldItemBatches, CommitAsTheWholeDomainTransition) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    // GUIDs 2 and 9 lie within the 1 to 16 that batches draw from, so synchronised rounds can meet
    // rows that are already mapped.
    state.replace_inventory(J(R"([{"item_guid":2,"slot_id":1},{"item_guid":9,"slot_id":3}])"), J("[]"));
    state.apply_world_item_patches(J(R"([{"guid":3,"slot":1},{"guid":1,"slot":2},{"guid":7,"reserveId":1}])"));
    // The fixed seed makes the generator give the same numbers on every run, which the counts
    // checked at the end depend on.
    std::mt19937 rng(4242);
    int refused = 0;
    int unchanged = 0;
    for (int round = 0; round < 300; ++round) {
        const Value batch = random_batch(rng);
        const bool sync = rng() % 2 == 0;
        // Both snapshots and the revision must be taken before the batch is applied, since they
        // are the model's input and the baseline for a refusal.
        const Value world = state.world_items_snapshot();
        const Value inventory = state.inventory_snapshot();
        const std::int64_t revision = revision_of(state);
        std::string expected_error = "<none>";
        Value expected_world;
        // Without sync this stays the old inventory, so the comparison below also shows that a
        // plain batch leaves the inventory alone.
        Value expected_inventory = inventory;
        try {
            // The world items are computed first, so when both domains would refuse, the model
            // reports the world-item message, the same precedence the state has to show.
            expected_world = world_items_domain_with_patches(world, batch);
            if (sync) expected_inventory = inventory_domain_with_world_item_slots(inventory, batch);
        } catch (const InvalidValueError& e) {
            expected_error = e.what();
        }
        const std::string error = message_of<InvalidValueError>([&] {
            if (sync) {
                state.apply_world_item_patches_with_inventory_sync(batch);
            } else {
                state.apply_world_item_patches(batch);
            }
        });
        ASSERT_EQ(error, expected_error) << round;
        if (error != "<none>") {
            ++refused;
            EXPECT_EQ(state.world_items_snapshot(), world) << round;
            EXPECT_EQ(revision_of(state), revision) << round;
            // After a refusal the expected domains may be unset or only half computed, so the
            // comparisons below must not run.
            continue;
        }
        ASSERT_EQ(state.world_items_snapshot(), expected_world) << round;
        ASSERT_EQ(state.inventory_snapshot(), expected_inventory) << round;
        // Both domains go into one commit: if the world items and the inventory both change at
        // revision 7, the result is 8, not 9. A batch that restates stored values leaves it at 7.
        const bool changed = !(expected_world == world) || !(expected_inventory == inventory);
        unchanged += changed ? 0 : 1;
        EXPECT_EQ(revision_of(state), revision + (changed ? 1 : 0)) << round;
        ASSERT_EQ(read_all(state.path()), json::to_document_json(state.document_snapshot())) << round;
    }
    // The run reached refusals, no-op batches and commits alike.
    EXPECT_GT(refused, 10);
    EXPECT_GT(unchanged, 0);
    // A round adds at most one to the revision, so passing 50 takes dozens of real commits among
    // the 300 rounds.
    EXPECT_GT(revision_of(state), 50);
}

// The cap applies to the collection after the whole batch, and a batch over it must leave no part
// behind, not even its update of an existing item.
TEST(WorldItemBatches, ItemCapHoldsForBatchesThatAddItems) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    Object items;
    items.reserve(WORLD_ITEMS_MAX_ITEMS - 1);
    // The strict bound stops at WORLD_ITEMS_MAX_ITEMS - 1 entries, leaving room for exactly one
    // more.
    for (std::size_t guid = 1; guid < WORLD_ITEMS_MAX_ITEMS; ++guid) items.insert_or_assign(std::to_string(guid), J(R"({"slot":1})"));
    std::map<std::string, Value> changes;
    changes.emplace("worldItems", Value(Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}}));
    state.commit_domains(std::move(changes));

    const auto guid = [](std::size_t n) { return std::to_string(n); };
    // Two new GUIDs on top of the maximum less one make one too many. The third patch is valid by
    // itself and would move item 1 to slot 3, which exposes a batch applied in part.
    const Value two_new = J(R"([{"guid":)" + guid(WORLD_ITEMS_MAX_ITEMS) + R"(,"slot":2},{"guid":)" +
                            guid(WORLD_ITEMS_MAX_ITEMS + 1) + R"(,"slot":2},{"guid":1,"slot":3}])");
    const std::string expected = message_of<InvalidValueError>([&] { world_items_domain_with_patches(state.world_items_snapshot(), two_new); });
    EXPECT_EQ(expected, "world-item state has an unsupported item collection");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.apply_world_item_patches(two_new); }), expected);
    // The single revision is that of the commit that filled the domain; the refused batch added
    // none.
    EXPECT_EQ(revision_of(state), 1);
    EXPECT_EQ(state.world_items_snapshot().at("items").at("1"), J(R"({"slot":1})"));

    // One new item reaches the maximum exactly, which is still accepted.
    state.apply_world_item_patches(J(R"([{"guid":)" + guid(WORLD_ITEMS_MAX_ITEMS) + R"(,"slot":2}])"));
    EXPECT_EQ(state.world_items_snapshot().at("items").as_object().size(), WORLD_ITEMS_MAX_ITEMS);
    EXPECT_EQ(revision_of(state), 2);
}

std::vector<std::string> item_order(const GameplayState& state) {
    const Value world = state.world_items_snapshot();
    std::vector<std::string> keys;
    // The snapshot is held in a named local so that it outlives the loop walking its entries.
    for (const auto& [key, entry] : world.at("items").as_object()) keys.push_back(key);
    return keys;
}

// The batch passes validation and fails only on the size of the document, so new entries have to
// disappear and changed ones return to their old values and positions.
TEST(WorldItemBatches, AFailedWriteLeavesEveryEntryAndItsPlace) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    {
        // This state goes out of scope before the file is opened again under a size limit, so only
        // one instance at a time works on it.
        GameplayState seed(path, FINGERPRINT);
        seed.replace_inventory(J(R"([{"item_guid":2,"slot_id":1}])"), J("[]"));
        seed.apply_world_item_patches(J(R"([{"guid":3,"slot":1},{"guid":1,"slot":2},{"guid":2,"reserveId":1}])"));
    }
    // The limit is the present file size plus 300 bytes: the 400-character label below cannot fit,
    // while a small batch still can.
    GameplayState state(path, FINGERPRINT, read_all(path).size() + 300);
    const Value before = state.document_snapshot();
    const auto order = item_order(state);
    const std::string bytes = read_all(path);
    const std::string label(400, 'x');
    for (const bool sync : {false, true}) {
        // New items 9 and 8 surround changes to stored items 1 and 2, so undoing the batch takes
        // both removal and restoration.
        const Value batch = J(R"([{"guid":9,"slot":4},{"guid":1,"slot":5},{"guid":2,"slot":6,"metadata":{"label":")" + label +
                              R"("}},{"guid":8,"slot":7}])");
        EXPECT_THROW(sync ? state.apply_world_item_patches_with_inventory_sync(batch) : state.apply_world_item_patches(batch),
                     GameplayStateTooLargeError);
        EXPECT_EQ(state.document_snapshot(), before);
        // Order is compared separately from the document's values, so an entry put back in another
        // place is noticed.
        EXPECT_EQ(item_order(state), order);
        EXPECT_EQ(read_all(path), bytes);
    }
    // The same instance must still accept a batch that fits after two failed writes.
    state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":9,"slot":4},{"guid":2,"slot":6}])"));
    // Items were first added as 3, 1, 2 but are listed in ascending order, and 8 from the failed
    // batches is absent.
    EXPECT_EQ(item_order(state), (std::vector<std::string>{"1", "2", "3", "9"}));
    // Item 9 had no mapping row and gains one, while 1 and 3 have none because their slots were
    // set without the inventory sync.
    EXPECT_EQ(state.inventory_snapshot().at("mapping"), J(R"([{"item_guid":2,"slot_id":6},{"item_guid":9,"slot_id":4}])"));
    EXPECT_EQ(read_all(path), json::to_document_json(state.document_snapshot()));
}

// A batch that both domains refuse reports the world-item refusal, with and
// without the legacy allowance of a schema-1 testing grant.
TEST(WorldItemBatches, WorldItemRefusalComesBeforeTheInventoryOne) {
    std::string metadata = "{";
    // Builds members k0 to k63, with a comma before each one but the first.
    for (int k = 0; k < 64; ++k) metadata += (k == 0 ? "" : ",") + ("\"k" + std::to_string(k) + "\":1");
    metadata += "}";
    const std::string legacy_grant =
        R"({"schemaVersion":1,"policy":{"schema":"brackmoor-veltane-new-account-testing-policy/v1","policyId":"p1",)"
        R"("digestFormat":"sha256-canonical-json-v1","contentSha256":")" + std::string(64, 'B') +
        R"("},"catalogue":{"schema":"brackmoor-veltane-testing-grant-catalogue/v1","digestFormat":"sha256-canonical-json-v1",)"
        R"("contentSha256":")" + std::string(64, 'C') +
        R"("},"inventory":{"schemaVersion":1,"items":[{"guid":"12","item_id":3,"metadata":{},"slot":0,"units":null}]}})";
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy allowance" : "no legacy allowance");
        TempDir dir;
        const fs::path path = dir / "a.json";
        // A schema-1 inventory (refused by the slot mirror) and an entry whose
        // metadata is full (a 65th member is refused).
        write_all(
            path, R"({"schemaVersion":2,"subjectFingerprint":")" + FINGERPRINT + R"(","revision":0,"domains":{)"
                  R"("inventory":{"schemaVersion":1,"mapping":[{"item_guid":5,"slot_id":1}],"clonedItems":[]},)"
                  R"("worldItems":{"schemaVersion":1,"items":{"5":{"metadata":)" + metadata + "}}}" +
                  (legacy ? R"(,"testingGrant":)" + legacy_grant : std::string()) + "}}");
        GameplayState state(path, FINGERPRINT);
        const std::string bytes = read_all(path);
        // The slot change is what the schema-1 inventory refuses and the extra member is what the
        // full metadata refuses, so both domains object to this one patch.
        const Value batch = J(R"([{"guid":5,"slot":2,"metadata":{"extra":1}}])");
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.apply_world_item_patches_with_inventory_sync(batch); }),
                  "world-item metadata has an unsupported shape");
        // Each refusal on its own, so the order above is what was shown.
        EXPECT_EQ(message_of<InvalidValueError>([&] {
                      // Without the metadata the world-item side has nothing to refuse, and the
                      // inventory message comes through.
                      state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":5,"slot":2}])"));
                  }),
                  "inventory state has an unsupported schema version");
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.apply_world_item_patches(batch); }),
                  "world-item metadata has an unsupported shape");
        // Three refusals in a row have left the revision and the file as they were loaded.
        EXPECT_EQ(revision_of(state), 0);
        EXPECT_EQ(read_all(path), bytes);
    }
}

}  // namespace
}  // namespace brackmoor::server::state
