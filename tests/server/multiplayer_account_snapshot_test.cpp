// The account snapshot a composed multiplayer runtime asks the application
// for, seen through the runtime's Map projection: real accounts, real
// per-account state files and the demo corpus with its v3 launcher
// catalogue, whose one tent expedition names the corpus's placed tent.
#include <gtest/gtest.h>

#include <fstream>

#include "corpus_fixture.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/inventory_demo.hpp"
#include "multiplayer/multiplayer_test_support.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/app/app.hpp"
#include "server/launch/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/world_items.hpp"
#include "store/demo_store.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using multiplayer::MultiplayerRuntimeUnavailable;

constexpr std::int64_t TENT_RESERVE = devdata::DEMO_PLACED_TENT_RESERVE;
constexpr std::int64_t TENT = devdata::DEMO_PLACED_TENT_GUID;
constexpr std::int64_t NETWORK_ID = 1'000'000'000;

class MultiplayerAccountSnapshot : public ::testing::Test {
protected:
    MultiplayerAccountSnapshot() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {
        const json::Value pins = json::parse(brackmoor::testing::read_guarded_bytes(corpus_.catalogues / "pins.json"));
        auto catalog = std::make_shared<launch::LauncherCatalog>(
            launch::load_launcher_catalog(corpus_.catalogues / "launcher-catalog.v3.json"));
        ConstructorArguments a;
        a.account_service = service_;
        a.account_state_registry = registry_;
        testing::add_demo_launch_stores(corpus_, a);
        a.purchase_catalog = brackmoor::testing::load_demo_store(corpus_.catalogues).catalog;
        a.multiplayer_runtime_config = std::make_shared<const multiplayer::MultiplayerRuntimeConfig>(
            multiplayer::load_multiplayer_runtime_config(corpus_.catalogues / "multiplayer-runtime.json",
                                                         pins.at("multiplayer-runtime.json").as_string(), *catalog));
        a.launcher_catalog = std::move(catalog);
        app_.emplace(ContractStore::load(corpus_.root), std::move(a));
    }

    const multiplayer::MultiplayerRuntimeAuthority& authority() const {
        return *app_->multiplayer_runtime()->authority();
    }
    multiplayer::MapProjectionHandle tent_reserve(const accounts::Account& account) const {
        return authority().locations(account, multiplayer::MapLocationsRequest(NETWORK_ID, TENT_RESERVE));
    }
    // The Map rows the account's own world adds to the static ones.
    std::size_t dynamic_rows(const accounts::Account& account) const {
        return tent_reserve(account)->row_count() - static_rows_;
    }
    void patch_world_items(const accounts::Account& account, json::Value patches) {
        auto lease = registry_->lease(account.account_id());
        lease->apply_world_item_patches(patches);
    }

    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    accounts::testing::ServiceFixture accounts_;
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry_ =
        std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
    std::optional<CompatibilityApplication> app_;
    std::size_t static_rows_ = 0;
};

json::Value pitched_at(std::int64_t x) {
    return json::Array{json::Object{{"guid", TENT},
                                    {"slot", store::WORLD_ITEM_SLOT},
                                    {"position", json::Object{{"x", x}, {"y", 0}, {"z", 0}}},
                                    {"direction", json::Object{{"x", 1000}, {"y", 0}, {"z", 0}}},
                                    {"reserveId", TENT_RESERVE}}};
}

// Only what the account itself placed makes its dynamic rows, and the
// catalogue's tent expedition becomes its selection only while its tent
// stands in the world.
TEST_F(MultiplayerAccountSnapshot, TheTentSelectionFollowsTheAccountsOwnTent) {
    const accounts::Account fresh = service_->register_account("fresh", "correct horse battery", "Fresh");
    const accounts::Account packed = service_->register_account("packer", "correct horse battery", "Packer");
    const accounts::Account pitched = service_->register_account("pitcher", "correct horse battery", "Pitcher");
    patch_world_items(packed, json::Array{json::Object{{"guid", TENT}, {"slot", 0}}});  // in the inventory
    patch_world_items(pitched, pitched_at(12000));

    static_rows_ = tent_reserve(fresh)->row_count();
    for (const accounts::Account* none : {&fresh, &packed}) {
        SCOPED_TRACE(none->username());
        EXPECT_EQ(dynamic_rows(*none), 0u);
        EXPECT_EQ(tent_reserve(*none)->selection_for(TENT, "TENT"), nullptr);
    }

    EXPECT_EQ(dynamic_rows(pitched), 1u);
    const multiplayer::SelectionHandle tent = tent_reserve(pitched)->selection_for(TENT, "TENT");
    ASSERT_NE(tent, nullptr);
    // The account-bound spawn, not the catalogue's shared one.
    EXPECT_EQ(tent->spawn_id, launch::account_tent_spawn_id(pitched.account_id(), TENT));
    ASSERT_TRUE(tent->world_item_spawn.has_value());
    EXPECT_EQ(tent->world_item_spawn->guid, TENT);

    // Pitched elsewhere in the reserve it is still the account's tent.
    patch_world_items(pitched, pitched_at(-12000));
    EXPECT_EQ(dynamic_rows(pitched), 1u);
    EXPECT_NE(tent_reserve(pitched)->selection_for(TENT, "TENT"), nullptr);
    // Packed away: gone from the rows and the selections.
    patch_world_items(pitched, json::Array{json::Object{{"guid", TENT}, {"slot", 0}}});
    EXPECT_EQ(dynamic_rows(pitched), 0u);
    EXPECT_EQ(tent_reserve(pitched)->selection_for(TENT, "TENT"), nullptr);
}

// A state the lease cannot open refuses only that account's multiplayer
// operation, with the fixed sentence and nothing of the state's detail.
TEST_F(MultiplayerAccountSnapshot, AnUnreadableStateIsUnavailable) {
    const accounts::Account broken = service_->register_account("broken", "correct horse battery", "Broken");
    const accounts::Account fine = service_->register_account("fine", "correct horse battery", "Fine");
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / (broken.account_id() + ".json"), std::ios::binary) << "{not json";
    multiplayer::testing::expect_error<MultiplayerRuntimeUnavailable>([&] { tent_reserve(broken); },
                                                                      "account multiplayer snapshot is unavailable");
    EXPECT_NE(tent_reserve(fine), nullptr);
}

}  // namespace
}  // namespace brackmoor::server
