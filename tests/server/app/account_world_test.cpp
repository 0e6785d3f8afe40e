/*
 * These tests pin how an account's catalogues are derived. An AccountWorld takes an account id and
 * a lease on that account's gameplay state and answers the testing catalogues, storing the grant
 * through the lease when one is due. The lease's revision shows whether a call wrote anything. The
 * second half needs no account: it feeds purchase grants to a base item-unit catalogue and reads
 * back the counted items or the refusal.
 */
#include "server/app/account_world.hpp"

#include <gtest/gtest.h>

#include "server/accounts/fixtures.hpp"
#include "server/app/app.hpp"
#include "server/launch/testing_policy_support.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/store_fixtures.hpp"

namespace brackmoor::server {
namespace {

using launch::testing_support::demo_bound;

// Assigning the policy at registration and serving with it are separate switches, here and in
// world(), so a test can build an account whose assignment the running world can't honour. Members
// initialise in declaration order: accounts must come first, since the service is moved out of it
// and the registry lives in its directory.
struct Fixture {
    explicit Fixture(bool assign_policy)
        : accounts([&] {
              accounts::SQLiteAccountRepositoryOptions o;
              if (assign_policy) o.new_account_seed_policy = demo_bound().reference();
              return o;
          }()) {}
    AccountWorld world(bool with_policy) {
        AccountWorldCollaborators c;
        c.account_service = service;
        if (with_policy) {
            // The bound policy belongs to demo_bound(), so the shared_ptr gets a deleter that does
            // nothing; the default one would delete an object this fixture doesn't own.
            c.new_account_testing_policy = std::shared_ptr<const launch::BoundNewAccountTestingPolicy>(
                &demo_bound(), [](const launch::BoundNewAccountTestingPolicy*) {});
        }
        c.item_unit_catalog = std::make_shared<store::ItemUnitCatalog>(std::vector<store::CountedItem>{{1, 5, 15}});
        return AccountWorld(std::move(c));
    }
    accounts::testing::ServiceFixture accounts;
    // After this move accounts.service is empty; tests go through service.
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    accounts::Account account = service->register_account("hunter", "correct horse battery", "Hunter");
    state::AccountGameplayStateRegistry registry{accounts.dir / "state"};
};

TEST(AccountWorld, TestingCatalogsByAssignmentAndPolicy) {
    {
        // Nothing assigned, no policy: the application's catalogues, nothing written.
        Fixture f(false);
        auto lease = f.registry.lease(f.account.account_id());
        const AccountTestingCatalogs out = f.world(false).account_testing_catalogs(f.account.account_id(), *lease);
        EXPECT_FALSE(out.testing_grant);
        ASSERT_TRUE(out.item_unit_catalog);
        EXPECT_EQ(out.item_unit_catalog->items().size(), 1u);
        EXPECT_FALSE(out.world_item_catalog);
        // Revision 0 proves that reading the catalogues stored nothing.
        EXPECT_EQ(lease->revision(), 0);
    }
    {
        // Assigned but served without the policy: refused.
        Fixture f(true);
        auto lease = f.registry.lease(f.account.account_id());
        // The world throws instead of falling back to the application's catalogues, which would
        // hide the missing policy from an account that was promised it.
        EXPECT_THROW(f.world(false).account_testing_catalogs(f.account.account_id(), *lease),
                     detail::AccountStateUnavailable);
    }
    {
        // Assigned with the policy: the first lease stores the grant once.
        Fixture f(true);
        auto lease = f.registry.lease(f.account.account_id());
        const AccountWorld world = f.world(true);
        const AccountTestingCatalogs first = world.account_testing_catalogs(f.account.account_id(), *lease);
        ASSERT_TRUE(first.testing_grant);
        EXPECT_TRUE(first.world_item_catalog);
        EXPECT_TRUE(first.item_unit_catalog);
        const std::int64_t revision = lease->revision();
        EXPECT_GT(revision, 0);
        const AccountTestingCatalogs again = world.account_testing_catalogs(f.account.account_id(), *lease);
        // An unchanged revision shows that the second call read the stored grant back and did not
        // write it again.
        EXPECT_EQ(lease->revision(), revision);
        EXPECT_EQ(*again.testing_grant, *first.testing_grant);
        // Another account's grant in this document is refused.
        EXPECT_THROW(world.account_testing_catalogs(std::string(32, 'f'), *lease), detail::AccountStateUnavailable);
    }
    // A world with no collaborators can't answer the testing catalogues, yet its projection
    // without a world-item catalogue still works and equals the lease's own snapshot.
    AccountWorld without{AccountWorldCollaborators{}};
    Fixture f(false);
    auto lease = f.registry.lease(f.account.account_id());
    EXPECT_THROW(without.account_testing_catalogs(f.account.account_id(), *lease), detail::AccountStateUnavailable);
    EXPECT_EQ(without.world_items_projection(*lease, std::nullopt), lease->world_items_snapshot());
}

TEST(AccountWorld, PurchaseAugmentedItemUnits) {
    const store::PurchaseCatalog catalog = store::PurchaseCatalog::from_seed(brackmoor::testing::store_seed(), nullptr);
    const std::optional<store::ItemUnitCatalog> base = store::ItemUnitCatalog({{1, 5, 15}});
    auto grants = [](json::Array rows) { return json::Value(json::Object{{"grants", std::move(rows)}}); };
    auto grant = [](json::Value guid, json::Value item) { return json::Object{{"guid", guid}, {"item_id", item}}; };

    // Connect's instances: an automatic ammunition grant shows 30 units, not
    // the pack's 20; the second grant of the unique weapon is a receipt.
    ASSERT_FALSE(catalog.get(json::Value(12)).own_multiple);
    json::Object automatic = grant(13, 15);
    // The operation id is what sets this grant apart: guid 10 buys the same item 15 without it and
    // gets 20 units.
    automatic.insert_or_assign("operationId", "hunt-ammo-v1-" + std::string(32, 'a'));
    const auto out = augment_item_unit_catalog_for_purchases(
        base,
        grants({grant(10, 15), grant(11, 41), grant(12, 746), std::move(automatic), grant(14, 12), grant(15, 12)}),
        &catalog);
    ASSERT_TRUE(out);
    const std::vector<store::CountedItem> items = out->items();
    // The base row plus guids 10, 11, 13 and 14 make five.
    ASSERT_EQ(items.size(), 5u);  // the lodge and the receipt add nothing
    ASSERT_NE(out->find(10), nullptr);
    EXPECT_EQ(out->find(10)->captured_units, 20);
    ASSERT_NE(out->find(11), nullptr);
    // Guid 11 is listed but carries no unit count, which differs from not being listed at all, as
    // with guid 15.
    EXPECT_FALSE(out->find(11)->captured_units);
    ASSERT_NE(out->find(13), nullptr);
    EXPECT_EQ(out->find(13)->captured_units, 30);
    ASSERT_NE(out->find(14), nullptr);
    EXPECT_EQ(out->find(15), nullptr);

    // Without a base there is no catalogue to extend, even with a purchase catalogue at hand; null
    // purchases leave the base's single row alone.
    EXPECT_FALSE(augment_item_unit_catalog_for_purchases(std::nullopt, grants({}), &catalog));
    EXPECT_EQ(augment_item_unit_catalog_for_purchases(base, json::Value(), nullptr)->items().size(), 1u);
    // In order: no grants key, a grant that isn't an object, a guid given as text, a boolean item
    // id, an item id of 9999, and guid 1, which the base row already uses.
    const json::Value refused[] = {json::Value(json::Object{}), grants({json::Value(3)}),
                                   grants({grant("10", 15)}), grants({grant(10, true)}), grants({grant(10, 9999)}),
                                   grants({grant(1, 15)})};
    for (const json::Value& purchases : refused) {
        try {
            augment_item_unit_catalog_for_purchases(base, purchases, &catalog);
            // A failure is recorded without leaving the loop, so the remaining documents are still
            // tried.
            ADD_FAILURE() << json::to_answer_json(purchases);
        } catch (const store::ItemUnitContractError& e) {
            EXPECT_STREQ(e.what(), "purchase item-unit catalogue is invalid");
        }
    }
}

}  // namespace
}  // namespace brackmoor::server
