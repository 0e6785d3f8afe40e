#include "server/app/me_projections.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/launch/testing_policy_binding.hpp"
#include "server/progression/hunterscore.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {
namespace {

using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

enum class Route { me, poll };

Response answer(const MeProjections& me, Route route, const std::string& session) {
    const Post post{GameplayWorld::host(HostRole::api),
                    std::string(route == Route::me ? launch::ME_PATH : launch::POLL_PATH), session_header(session)};
    return detail::call_generated(
        [&](const detail::RouteRequest& r) { return route == Route::me ? me.me_profile(r) : me.me_poll(r); },
        post.request());
}

json::Value captured(Route route) {
    return json::parse(GameplayWorld::store()
                           .get("POST", GameplayWorld::host(HostRole::api),
                                route == Route::me ? launch::ME_PATH : launch::POLL_PATH)
                           ->body);
}

std::shared_ptr<const store::PurchaseCatalog> catalogue_with_rank_rules() {
    return std::make_shared<const store::PurchaseCatalog>(
        std::unordered_map<std::int64_t, store::PurchaseItem>{},
        std::unordered_map<std::int64_t, store::PurchaseBundle>{},
        progression::HunterScoreCatalog({progression::RankRule(1, 1, "animal", {1}, "ethical_kills", false)}));
}

TEST(MeProjections, MeMeWithAndWithoutATestingGrant) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "not granted");
        GameplayWorld f(granted);
        const MeProjections me(f.projections());
        const LaunchTokens t = f.connected(f.alice);
        const Response r = answer(me, Route::me, t.session);
        ASSERT_EQ(r.status, 200) << r.body;
        const json::Value doc = json::parse(r.body);
        const json::Value template_doc = captured(Route::me);
        const accounts::GameIdentity identity = f.service->get_game_identity(f.alice.account_id());
        EXPECT_EQ(doc.at("id"), json::Value(identity.veltane_user_id()));
        EXPECT_EQ(doc.at("uuid"), json::Value(identity.uuid()));
        EXPECT_EQ(doc.at("handle"), json::Value("alice"));
        EXPECT_EQ(doc.at("friend_requests"), json::Value(0));
        // Without a grant the wallet, items and Dedazi Rivud stay as
        // captured; a grant resets them to the account's seed.
        EXPECT_EQ(doc.at("ems") == template_doc.at("ems"), !granted);
        EXPECT_EQ(doc.at("hunterscore") == template_doc.at("hunterscore"), !granted);
        EXPECT_EQ(doc.at("items") == template_doc.at("items"), !granted);
        EXPECT_EQ(doc.at("worlditems") == json::Value(json::Array{}), granted);
    }
}

TEST(MeProjections, PollKeepsTheProfileAvatarOfAnyAccount) {
    GameplayWorld f(false);
    GameplayProjections p = f.projections();
    p.profiles_enabled = true;
    const MeProjections me(std::move(p));
    const LaunchTokens t = f.connected(f.alice);
    ASSERT_TRUE(f.registry->lease(f.alice.account_id())
                    ->set_profile_appearance(state::resolve_avatar_appearance(json::Value(1000003))));
    const Response r = answer(me, Route::poll, t.session);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value doc = json::parse(r.body);
    const json::Value template_doc = captured(Route::poll);
    EXPECT_NE(doc.at("avatar"), template_doc.at("avatar"));
    EXPECT_EQ(doc.at("avatar").as_string().rfind("/", 0), 0u);
    EXPECT_EQ(doc.at("counter"), template_doc.at("counter"));
}

TEST(MeProjections, RankDerivedDedaziRivud) {
    GameplayWorld f;
    const LaunchTokens t = f.connected(f.alice);
    ASSERT_TRUE(f.registry->lease(f.alice.account_id())->record_harvest_statistics_kill("harvest:1", 1));
    GameplayProjections p = f.projections();
    p.purchase_catalog = catalogue_with_rank_rules();
    const Response r = answer(MeProjections(p), Route::me, t.session);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("hunterscore"), json::Value(1));
    // A template without the key cannot carry it.
    const testing::EditedCorpus corpus(HostRole::api, launch::ME_PATH,
                                       [](json::Value& me) { me.as_object().erase("hunterscore"); });
    p.contracts = &*corpus.store;
    EXPECT_EQ(answer(MeProjections(p), Route::me, t.session).status, 503);
    // Without rank rules there is nothing to derive it from.
    p.purchase_catalog = nullptr;
    const GameplayContextScope scope = f.contexts->connected_gameplay_context(session_header(t.session));
    EXPECT_THROW(rank_derived_hunter_score(p, *scope), detail::TemplateUnavailable);
}

TEST(MeProjections, IncomingFriendRequestsAreCountedOnBothRoutes) {
    GameplayWorld f(false);
    const MeProjections me(f.projections());
    const std::int64_t alice_id = f.service->get_game_identity(f.alice.account_id()).veltane_user_id();
    for (int i = 0; i < 20; ++i) {
        const accounts::Account friend_account =
            f.service->register_account("friend" + std::to_string(i), "correct horse battery", "Friend");
        f.service->add_or_accept_friend(friend_account.account_id(), alice_id);
    }
    const LaunchTokens t = f.connected(f.alice);
    for (const Route route : {Route::me, Route::poll}) {
        const Response r = answer(me, route, t.session);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body).at("friend_requests"), json::Value(20));
    }
    // A session that is not connected proves nothing.
    EXPECT_EQ(answer(me, Route::poll, f.launch(f.alice).session).status, 401);
}

}  // namespace
}  // namespace brackmoor::server
