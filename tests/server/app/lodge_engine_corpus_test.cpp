// The demo corpus carries the lodge engine documents: served as captured,
// they index into a lodge slot catalogue.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/community/lodge_slot_catalog.hpp"
#include "server/app/contracts.hpp"
#include "server/state/trophy_lodge_types.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

using community::LodgeSlotCatalog;
using community::MountType;
using json::Value;

TEST(LodgeSlotCatalog, DemoCorpusEngineDocumentsIndex) {
    testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    const ContractStore store = ContractStore::load(corpus.root);
    const std::string& engine = store.hosts().host(HostRole::engine_api);
    const ContractResponse* mount_types = store.get("GET", engine, "/gameengine/trophylodge/slot/animal");
    ASSERT_NE(mount_types, nullptr);
    std::vector<std::pair<std::int64_t, Value>> templates;
    for (const state::LodgeType& type : state::LODGE_TYPES) {
        const ContractResponse* room =
            store.get("GET", engine, "/gameengine/trophylodge/lodge/" + std::to_string(type.lodge_engine_id));
        ASSERT_NE(room, nullptr);
        ASSERT_EQ(room->status, 200);
        templates.emplace_back(type.lodge_engine_id, json::parse(room->body));
    }
    const auto catalog = LodgeSlotCatalog::from_payloads(json::parse(mount_types->body), templates);
    EXPECT_EQ(catalog.mount_type_ids(), (std::set<std::int64_t>{2, 3, 4, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(catalog.engine_ids(), (std::set<std::int64_t>{1, 3, 5, 6}));
    EXPECT_EQ(catalog.mount(Value(1), Value(3)), (MountType{6, false, true, true}));
    EXPECT_FALSE(catalog.mount(Value(1), Value(5)).has_value());  // type 5: unknown
    EXPECT_EQ(catalog.weapon_slots_item_define(1), std::optional<std::string>("RIFLE_FEN_308"));
    EXPECT_TRUE(catalog.has_weapon_unlock_rule(3));
    EXPECT_FALSE(catalog.weapon_slots_item_define(3).has_value());
    EXPECT_FALSE(catalog.has_weapon_unlock_rule(5));
    EXPECT_EQ(catalog.weapon_slot_ids(6), (std::set<std::int64_t>{10, 11, 12, 13}));
}

}  // namespace
}  // namespace brackmoor::server
