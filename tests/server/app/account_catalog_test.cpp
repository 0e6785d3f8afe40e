/*
 * Checks how an account's launch catalogue is built from configured expeditions and the tents that
 * account has placed, and how a chosen tent is verified again later. A small world of five items,
 * varied by placement, facing and kind, feeds the catalogue through an account state lease. The
 * resulting selections then go through three checks: against live state at connect, against the
 * catalogue alone for a durable selection, and against the lobby host's tent for a multiplayer
 * joiner. Spawn ids are compared with digests computed independently in Python.
 */
#include "server/app/account_catalog.hpp"

#include <gtest/gtest.h>

#include "common/json_oracle.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/app/app.hpp"
#include "server/fake_account_launch_plane.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {
namespace {

using launch::CatalogExpedition;
using launch::CatalogOption;
using launch::CatalogWorldItemSpawn;
using launch::FixedLaunchSelection;
using launch::LauncherCatalog;

const std::string ACCOUNT_A(32, 'a');
const std::string ACCOUNT_B(32, 'b');

// Without a position the item is owned but not placed: it stays in slot 0 and gets neither
// direction nor reserve. With one it occupies the world slot in reserve 1.
store::OwnedItem tent(std::int64_t guid, std::optional<store::WorldVector> position,
                      store::WorldVector direction = {1000, 0, 0}, std::int64_t item_id = 135,
                      std::string define = "TENT") {
    store::OwnedItem item;
    item.guid = guid;
    item.item_id = item_id;
    item.define = std::move(define);
    item.client_type = store::PLACEABLE_CLIENT_TYPE;
    item.allowed_slots = {0, store::WORLD_ITEM_SLOT};
    item.captured_slot = position ? store::WORLD_ITEM_SLOT : 0;
    item.captured_position = position;
    if (position) {
        item.captured_direction = direction;
        item.captured_reserve_id = 1;
    }
    return item;
}

// Agrees with owned tent 100 in GUID, item, position and direction. That agreement is what lets
// the configured expedition count as still standing.
const CatalogWorldItemSpawn CAMP{100, 135, "TENT", {10000, 5400, 20000}, {1000, 0, 0}};

// Tests rely on the order: index 0 is Fen, 1 is Glen and 2, when requested, is the camp tent.
std::shared_ptr<const LauncherCatalog> catalog(bool with_tent = true) {
    std::vector<CatalogExpedition> expeditions{
        {{"reserve.fen", "Fen"}, {"spawn.lodge", "Lodge"}, "base", 1, std::nullopt},
        {{"reserve.glen", "Glen"}, {"spawn.glen", "Glen Lodge"}, "base", 2, std::nullopt}};
    if (with_tent) expeditions.push_back({{"reserve.fen", "Fen"}, {"spawn.camp-tent", "Camp Tent"}, "base", 1, CAMP});
    return std::make_shared<LauncherCatalog>("build-1", "en_US", std::move(expeditions),
                                             CatalogOption{"loadout.one", "One"},
                                             CatalogOption{"time.0900", "09:00"});
}

// Wires one catalogue over a shared world and registry. The world item list is the initial state
// of an account, and tests move tents either by passing world items in or by patching a lease.
struct Fixture {
    accounts::testing::ServiceFixture accounts;
    // The service is moved out of the accounts member, so accounts must stay declared above it.
    // The registry's folder depends on that member too.
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry =
        std::make_shared<state::AccountGameplayStateRegistry>(accounts.dir / "state");
    // 100 the configured camp tent where configured; 150 owned, not placed;
    // 200 a second tent elsewhere; 300 facing upwards; 400 not a tent.
    std::shared_ptr<const store::WorldItemCatalog> world = std::make_shared<store::WorldItemCatalog>(
        std::vector<store::OwnedItem>{tent(100, store::WorldVector{10000, 5400, 20000}), tent(150, std::nullopt),
                                      tent(200, store::WorldVector{30000, 0, 0}, {0, 0, 1000}),
                                      tent(300, store::WorldVector{0, 0, 0}, {0, 1000, 0}),
                                      tent(400, store::WorldVector{5000, 0, 0}, {1000, 0, 0}, 198, "FEEDER")});
    std::shared_ptr<AccountWorld> account_world;
    std::unique_ptr<AccountLauncherCatalog> subject;

    explicit Fixture(std::shared_ptr<const LauncherCatalog> configured = catalog()) {
        AccountWorldCollaborators w;
        w.account_service = service;
        w.world_item_catalog = world;
        account_world = std::make_shared<AccountWorld>(std::move(w));
        AccountLauncherCatalogCollaborators c;
        c.launcher_catalog = std::move(configured);
        c.account_state_registry = registry;
        c.account_world = account_world;
        c.account_service = service;
        subject = std::make_unique<AccountLauncherCatalog>(std::move(c));
    }
    std::vector<CatalogExpedition> expeditions(const json::Value& world_items) {
        // The lease lasts for this call only, so a test may call again or ask for the whole
        // account view afterwards.
        auto lease = registry->lease(ACCOUNT_A);
        return subject->catalog_expeditions_for_state(*lease, ACCOUNT_A, world.get(), world_items);
    }
};

// World-items state that places one item at (x, 0, 0) in reserve 1, facing along x. Items not
// named here keep the position the world catalogue gives them.
json::Value moved(std::int64_t guid, std::int64_t x) {
    return json::Object{{"schemaVersion", 1},
                        {"items", json::Object{{std::to_string(guid),
                                                json::Object{{"position", json::Object{{"x", x}, {"y", 0}, {"z", 0}}},
                                                             {"direction", json::Object{{"x", 1000}, {"y", 0}, {"z", 0}}},
                                                             {"reserveId", 1}}}}}};
}

TEST(AccountLauncherCatalog, ConfiguredAndDerivedTents) {
    Fixture f;
    const std::vector<CatalogExpedition> found = f.expeditions(json::Object{});
    // Three configured expeditions plus tent 200. Of the rest, 100 is already the configured one,
    // 150 is not placed, 300 faces straight up and 400 is not a tent.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[2].spawn.option_id, "spawn.camp-tent");  // still placed as configured
    // 200: derived from the camp tent's template, the third owned tent by GUID.
    EXPECT_EQ(found[3].spawn.option_id, dynamic_tent_spawn_id(ACCOUNT_A, 200));
    // The number counts owned tents, not offered ones: 150 takes second place although it is not
    // placed, which makes 200 the third.
    EXPECT_EQ(found[3].spawn.name, "Owned Tent 3");
    EXPECT_EQ(found[3].reserve.option_id, "reserve.fen");
    // Fatal, since the next line dereferences both optionals.
    ASSERT_TRUE(found[3].world_item_spawn && found[3].world_item_spawn->spawn_position);
    // The item stands at 30000 and faces along z. Dividing by 1000 gives 30, and the spawn lies 2
    // units in front of the tent, hence (30, 0, 2).
    EXPECT_EQ(*found[3].world_item_spawn->spawn_position, (launch::CatalogVector{30, 0, 2}));

    // The account view binds the configured capture tent's id too, its name kept.
    const LauncherCatalog view = f.subject->account_launcher_catalog(ACCOUNT_A);
    // Still four entries: binding the configured tent to the account replaces its id and does not
    // add a second offer.
    ASSERT_EQ(view.expeditions().size(), 4u);
    EXPECT_EQ(view.expeditions()[2].spawn.option_id, dynamic_tent_spawn_id(ACCOUNT_A, 100));
    EXPECT_EQ(view.expeditions()[2].spawn.name, "Camp Tent");

    // Moved within its reserve: offered once, derived, under its configured name.
    const std::vector<CatalogExpedition> after_move = f.expeditions(moved(100, 12000));
    ASSERT_EQ(after_move.size(), 4u);
    EXPECT_EQ(after_move[2].spawn.option_id, "spawn.camp-tent");
    EXPECT_EQ(after_move[2].world_item_spawn->position.x, 12000);
    // Having a spawn position marks the entry as derived from the tent's new place rather than
    // taken over from the configuration.
    EXPECT_TRUE(after_move[2].world_item_spawn->spawn_position.has_value());
    // A move that would round an exact half is not offered at all.
    EXPECT_EQ(f.expeditions(moved(100, 10500)).size(), 3u);
}

TEST(AccountLauncherCatalog, SpawnIdsAreAccountBoundAndEqualPythonsDigest) {
    EXPECT_NE(dynamic_tent_spawn_id(ACCOUNT_A, 200), dynamic_tent_spawn_id(ACCOUNT_B, 200));
    // The digest covers a constant label, the account and the decimal GUID, with a zero byte
    // between the parts so that they cannot run together. Changing any of these changes every
    // spawn id, including those held in stored selections.
    const std::vector<std::string> theirs = brackmoor::testing::run_python(R"(
import hashlib
for account, guid in (("a" * 32, 200), ("b" * 32, 200), ("0123456789abcdef" * 2, 2147483647)):
    digest = hashlib.sha256(b"brackmoor-veltane-private-tent-selection-v1\0" + account.encode() + b"\0" + str(guid).encode())
    print("spawn.account-tent." + digest.hexdigest())
)",
                                                                           "");
    ASSERT_EQ(theirs.size(), 3u);
    EXPECT_EQ(dynamic_tent_spawn_id(ACCOUNT_A, 200), theirs[0]);
    EXPECT_EQ(dynamic_tent_spawn_id(ACCOUNT_B, 200), theirs[1]);
    // 2147483647 is the largest GUID accepted; the next value up is among the refusals below.
    EXPECT_EQ(dynamic_tent_spawn_id("0123456789abcdef0123456789abcdef", 2147483647), theirs[2]);
    // GUIDs run from 1 to 2147483647, and an account id must be 32 characters in lower case. Each
    // pair breaks just one of these rules.
    for (auto [account, guid] : {std::pair<std::string, std::int64_t>{ACCOUNT_A, 0}, {ACCOUNT_A, 2147483648},
                                 {std::string(32, 'A'), 1}, {std::string(31, 'a'), 1}}) {
        EXPECT_THROW(dynamic_tent_spawn_id(account, guid), std::invalid_argument);
    }
}

TEST(AccountLauncherCatalog, WithoutTentBindingsNoStateIsTouched) {
    AccountLauncherCatalogCollaborators c;
    c.launcher_catalog = catalog(false);  // no registry, no world: never needed
    AccountLauncherCatalog subject(std::move(c));
    // With no tent among them, the configured expeditions come back unchanged.
    EXPECT_EQ(subject.account_catalog_expeditions(ACCOUNT_A), catalog(false)->expeditions());
    AccountLauncherCatalog none{AccountLauncherCatalogCollaborators{}};
    // Having no launcher catalogue at all is reported as unavailable, not as an empty list.
    EXPECT_THROW(none.account_launcher_catalog(ACCOUNT_A), detail::AccountStateUnavailable);
}

TEST(AccountLauncherCatalog, SelectionChecksAtConnectAndRehydration) {
    Fixture f;
    const std::shared_ptr<const LauncherCatalog> configured = catalog();
    // This selection carries the configured id, spawn.camp-tent, and not the account-bound one.
    const FixedLaunchSelection legacy = configured->selection_for(configured->expeditions()[2]);
    // Held to the end of the test, so the patch below changes the same state that the later check
    // reads.
    auto lease = f.registry->lease(ACCOUNT_A);
    // A legacy configured-tent selection is good while the tent stands there.
    EXPECT_TRUE(f.subject->require_selected_world_item_spawn(legacy, *lease, ACCOUNT_A, f.world.get()).has_value());
    // A lodge has no tent to verify, so the result is empty and nothing is thrown.
    EXPECT_FALSE(f.subject->require_selected_world_item_spawn(configured->selection_for(configured->expeditions()[0]),
                                                              *lease, ACCOUNT_A, f.world.get()));
    // Without an account the tent cannot be tied to an owner, so the selection is refused even
    // though the tent is still in place.
    EXPECT_THROW(f.subject->require_selected_world_item_spawn(legacy, *lease, std::nullopt, f.world.get()),
                 detail::InvalidGameSession);
    // Moved after the launch: refused.
    lease->apply_world_item_patches(json::Array{json::Object{{"guid", 100},
                                                             {"slot", store::WORLD_ITEM_SLOT},
                                                             {"position", json::Object{{"x", 12000}, {"y", 0}, {"z", 0}}},
                                                             {"direction", json::Object{{"x", 1000}, {"y", 0}, {"z", 0}}},
                                                             {"reserveId", 1}}});
    // The selection itself is unchanged; only the tent's place in the leased state differs from
    // the first, successful check.
    EXPECT_THROW(f.subject->require_selected_world_item_spawn(legacy, *lease, ACCOUNT_A, f.world.get()),
                 detail::InvalidGameSession);

    // Durable check: the configured selection, its account-bound alias, a derived tent.
    EXPECT_TRUE(catalog_supports_durable_selection(*configured, legacy, ACCOUNT_A));
    FixedLaunchSelection alias = legacy;
    alias.spawn_id = dynamic_tent_spawn_id(ACCOUNT_A, 100);
    EXPECT_TRUE(catalog_supports_durable_selection(*configured, alias, ACCOUNT_A));
    // The alias is a digest over the owner's id, so the same string does not fit another account.
    EXPECT_FALSE(catalog_supports_durable_selection(*configured, alias, ACCOUNT_B));
    // The move was applied to the other account's state, so this account still has every tent in
    // its initial place.
    const LauncherCatalog view = f.subject->account_launcher_catalog(ACCOUNT_B);
    // The last entry is the derived tent 200, which no configured expedition describes.
    const FixedLaunchSelection derived = view.selection_for(view.expeditions().back());
    ASSERT_TRUE(derived.world_item_spawn && derived.world_item_spawn->spawn_position);
    EXPECT_TRUE(catalog_supports_durable_selection(*configured, derived, ACCOUNT_B));
    FixedLaunchSelection tampered = derived;
    tampered.reserve_id = "reserve.glen";
    EXPECT_FALSE(catalog_supports_durable_selection(*configured, tampered, ACCOUNT_B));
    // Starts again from the untouched selection, so that the lost spawn position is the only
    // difference.
    tampered = derived;
    tampered.world_item_spawn->spawn_position.reset();
    EXPECT_FALSE(catalog_supports_durable_selection(*configured, tampered, ACCOUNT_B));
}

// Stands in for the multiplayer runtime: it accepts any source address and, whatever lobby or tent
// it is asked about, returns the selection the test stored.
struct HostRuntime : multiplayer::AccountLaunchRuntime {
    std::optional<FixedLaunchSelection> selection;
    bool accepts_trusted_source_ipv4(std::string_view) override { return true; }
    std::optional<FixedLaunchSelection> host_tent_selection(std::string_view, std::int64_t, std::int64_t, std::int64_t,
                                                            std::string_view) override {
        return selection;
    }
};

TEST(AccountLauncherCatalog, MultiplayerJoinerAtTheHostsTent) {
    accounts::testing::ServiceFixture accounts;
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    const accounts::IssuedSession host = service->register_with_session("hostess", "correct horse battery", "Host");
    // The fingerprint comes from the host's live session, so the authorisation below names a
    // session that the account service really knows.
    const std::string host_fingerprint = service->active_session_for_token(host.token())->fingerprint();
    auto plane = std::make_shared<testing::FakeAccountLaunchPlane>();
    plane->active = true;
    plane->host = multiplayer::LobbyHostAuthorization{host.account().account_id(), host_fingerprint, "lobby-1"};
    auto runtime = std::make_shared<HostRuntime>();
    AccountLauncherCatalogCollaborators c;
    // No registry or world is supplied: a joiner is checked against the host's selection, not
    // against tents of their own.
    c.launcher_catalog = catalog();
    c.account_service = service;
    c.multiplayer_plane = plane;
    c.multiplayer_runtime = runtime;
    AccountLauncherCatalog subject(std::move(c));

    FixedLaunchSelection selection = catalog()->selection_for(catalog()->expeditions()[2]);
    // A copy, so later edits to the local selection do not change what the host is said to offer.
    runtime->selection = selection;
    IssuedGameSession joiner;
    joiner.account_id = ACCOUNT_B;
    joiner.multiplayer = MultiplayerSessionBinding(std::string(32, 'j'), 1'000'000'123, false, 2e9);
    // The joiner's account differs from the host's, and the check passes because the host's
    // selection equals the one presented.
    EXPECT_TRUE(subject.require_multiplayer_join_world_item_spawn(selection, joiner));
    // The host closed the lobby between launch and connect.
    plane->active = false;
    EXPECT_THROW(subject.require_multiplayer_join_world_item_spawn(selection, joiner), detail::InvalidGameSession);
    // Reopens the lobby so that the next refusal can come only from the changed account.
    plane->active = true;
    // A host authorisation of another account than its bearer's.
    plane->host->account_id = ACCOUNT_A;
    EXPECT_THROW(subject.require_multiplayer_join_world_item_spawn(selection, joiner), detail::InvalidGameSession);
    // A host is never checked against itself; no binding, no check.
    joiner.multiplayer = MultiplayerSessionBinding(std::string(32, 'j'), 1'000'000'123, true, 2e9);
    // The host authorisation still names the wrong account, so this quiet false shows that a
    // host's own binding returns before that is looked at.
    EXPECT_FALSE(subject.require_multiplayer_join_world_item_spawn(selection, joiner));
    selection.world_reserve_id.reset();
    joiner.multiplayer = MultiplayerSessionBinding(std::string(32, 'j'), 1'000'000'123, false, 2e9);
    // The mismatched authorisation is still in place, yet the error is a different one: a
    // selection without its world reserve is reported before the host is checked.
    EXPECT_THROW(subject.require_multiplayer_join_world_item_spawn(selection, joiner),
                 detail::AccountStateUnavailable);
}

}  // namespace
}  // namespace brackmoor::server
