// The account snapshot a composed multiplayer runtime asks the application
// for, seen through the runtime's Map projection: real accounts, real
// per-account state files and the demo corpus with its v3 launcher
// catalogue, whose one tent expedition names the corpus's placed tent.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "server/corpus_fixture.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/inventory_demo.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/composition/application.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/world_items.hpp"
#include "server/store/demo_store.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using multiplayer::MultiplayerRuntimeUnavailable;

constexpr std::int64_t TENT_RESERVE = devdata::DEMO_PLACED_TENT_RESERVE;
constexpr std::int64_t TENT = devdata::DEMO_PLACED_TENT_GUID;
constexpr std::int64_t NETWORK_ID = 1'000'000'000;

// The demo's collaborators of a composed multiplayer runtime: accounts,
// per-account state, the launch stores with the v3 catalogue, the purchase
// catalogue and the demo runtime configuration bound to that catalogue.
class MultiplayerRuntimeFixture : public ::testing::Test {
protected:
    MultiplayerRuntimeFixture() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {}

    ConstructorArguments arguments() const {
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
        return a;
    }

    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    accounts::testing::ServiceFixture accounts_;
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry_ =
        std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
};

class MultiplayerAccountSnapshot : public MultiplayerRuntimeFixture {
protected:
    MultiplayerAccountSnapshot() { app_.emplace(ContractStore::load(corpus_.root), arguments()); }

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

using MultiplayerRuntimeConstruction = MultiplayerRuntimeFixture;

// A copy of the corpus with one captured flow changed: `change` gets the
// manifest's flow and the response body, and may change both.
fs::path corpus_with(const fs::path& root, const fs::path& copy, std::string_view url_path,
                     const std::function<void(json::Value& flow, json::Value& body)>& change) {
    fs::copy(root, copy, fs::copy_options::recursive);
    const fs::path manifest = copy / "manifest.private.json";
    json::Value document = json::parse(brackmoor::testing::read_guarded_bytes(manifest));
    for (json::Value& flow : document.at("flows").as_array()) {
        if (!flow.at("request").at("url").as_string().ends_with(url_path)) continue;
        json::Value& response = flow.at("response");
        const fs::path body_file = copy / response.at("bodyFile").as_string();
        json::Value body = json::parse(brackmoor::testing::read_guarded_bytes(body_file));
        change(flow, body);
        const std::string bytes = json::to_compact_json(body);
        std::ofstream(body_file, std::ios::binary | std::ios::trunc) << bytes;
        response.as_object().insert_or_assign("bodyLength", static_cast<std::int64_t>(bytes.size()));
        response.as_object().insert_or_assign("bodySha256", crypto::sha256_hex(bytes, crypto::HexCase::lower));
    }
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << json::to_compact_json(document);
    return copy;
}

// Contracts that cannot carry multiplayer, and a catalogue the runtime
// configuration does not cover, stop construction with their sentences (the
// connect's NAT endpoint rules are its check's own table: the demo's
// expedition variants are pinned to the connect bytes).
TEST_F(MultiplayerRuntimeConstruction, UnusableContractsAndBindingsAreRefused) {
    const char* CONTRACTS =
        "multiplayer runtime requires the complete trusted game-connect, heartbeat, HTTP, and world-item contracts";
    struct Case {
        const char* name;
        std::string_view path;
        std::function<void(json::Value&, json::Value&)> change;
    };
    const Case cases[] = {
        {"Network/list as an object", "/v1/Network/list", [](json::Value&, json::Value& body) { body = json::Object{}; }},
        {"a second Content-Type on Map/locations", "/v1/Map/locations",
         [](json::Value& flow, json::Value&) {
             flow.at("response").at("headers").as_array().push_back(json::Array{"content-type", "application/json"});
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = corpus_with(corpus_.root, dir_ / ("changed" + std::to_string(n++)), c.path, c.change);
        multiplayer::testing::expect_error<ApplicationConstructionError>(
            [&] { CompatibilityApplication(ContractStore::load(root), arguments()); }, CONTRACTS);
    }

    // One selection more than the configuration binds.
    ConstructorArguments a = arguments();
    std::vector<launch::CatalogExpedition> expeditions = a.launcher_catalog->expeditions();
    launch::CatalogExpedition extra = expeditions.front();
    extra.spawn = {"spawn.one-more", "One more"};
    expeditions.push_back(extra);
    a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(
        a.launcher_catalog->client_build(), a.launcher_catalog->language(), std::move(expeditions),
        a.launcher_catalog->loadout(), a.launcher_catalog->time_option());
    multiplayer::testing::expect_error<ApplicationConstructionError>(
        [&] { CompatibilityApplication(ContractStore::load(corpus_.root), std::move(a)); },
        "multiplayer runtime launcher binding is inconsistent");
}

}  // namespace
}  // namespace brackmoor::server
