// The purchase steps of connect, Me/me and Me/poll over a real registry,
// real issued sessions and the demo catalogue: a bought tent and the wallet
// it cost, the hunt ammunition floor, the delivery pre-mark and the
// session's ammunition provenance.
#include "server/app/purchase_projections.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/app/connect.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/purchase_delivery_domain.hpp"
#include "server/store/demo_store.hpp"
#include "server/store/purchase_bonus_ammo.hpp"

namespace brackmoor::server {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

constexpr std::int64_t TENT_GUID = 1'950'000'000;

Response call(const Post& post, const std::function<Response(const detail::RouteRequest&)>& handler) {
    return detail::call_generated(handler, post.request());
}

struct PurchaseWorld {
    GameplayWorld f;
    brackmoor::testing::DemoStore demo = brackmoor::testing::load_demo_store(launch::testing_support::world().corpus.catalogues);
    std::shared_ptr<store::HuntAmmoProvenance> provenance = std::make_shared<store::HuntAmmoProvenance>();

    GameplayProjections projections(bool push) const {
        GameplayProjections p = f.projections();
        p.purchase_catalog = demo.catalog;
        p.native_definition_authority = demo.authority;
        p.wallet_start = [](const state::GameplayState&) { return store::STARTING_BALANCE; };
        p.hunt_ammo_provenance = provenance;
        p.purchase_push_enabled = push;
        return p;
    }

    void buy_tent() {
        auto lease = f.registry->lease(f.alice.account_id());
        state::AccountTransactionRequest request;
        request.starting_balance = store::STARTING_BALANCE.to_value();
        request.purchase_grants = Value(Array{Value(Object{{"operationId", "buy-tent"},
                                                           {"item_id", devdata::DEMO_TENT_ITEM_ID},
                                                           {"ownership_id", 1},
                                                           {"guid", TENT_GUID},
                                                           {"currency", "em"},
                                                           {"price", 600.0}})});
        ASSERT_TRUE(lease->commit_account_transaction(lease->document_snapshot().at("revision"), request).changed);
    }
};

const Value* row_of(const Value& connect, std::int64_t item_id) {
    for (const Value& row : connect.at("inventory").at("items").as_array()) {
        if (row.at("item_id") == Value(item_id)) return &row;
    }
    return nullptr;
}

TEST(PurchaseSteps, ConnectMeAndPollShowTheLedgerAndTheFloor) {
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "push on" : "push off");
        PurchaseWorld w;
        const LaunchTokens t = w.f.launch(w.f.alice);
        // A first lease stores the account's seed; the purchase follows it.
        w.f.registry->lease(w.f.alice.account_id());
        w.buy_tent();

        GameConnectCollaborators c;
        c.projections = w.projections(push);
        const GameConnect connect = w.f.connect(std::move(c));
        const Response r = call({GameplayWorld::host(HostRole::game_server), std::string(launch::CONNECT_PATH),
                                 session_header(t.session)},
                                [&](const detail::RouteRequest& q) { return connect.game_connect(q); });
        ASSERT_EQ(r.status, 200) << r.body;
        const Value doc = json::parse(r.body);
        EXPECT_NE(r.body.find(R"("wallet":{"em":400.0,"gm":0.0})"), std::string::npos);
        const Value* tent = row_of(doc, devdata::DEMO_TENT_ITEM_ID);
        ASSERT_NE(tent, nullptr);
        EXPECT_EQ(json::to_answer_json(*tent), R"({"guid":"1950000000","item_id":135,"slot":0,"metadata":{},"units":null})");
        const Value* extra = row_of(doc, devdata::DEMO_STARTER_EXTRA_AMMO_ITEM_ID);
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->at("units"), Value(30));
        EXPECT_EQ(extra->at("slot"), Value(0));
        // What this connect supplied, for a weapon bought during the hunt.
        EXPECT_EQ(w.provenance->supplied(t.session),
                  (std::set<std::int64_t>{devdata::DEMO_STARTER_CARTRIDGES_ITEM_ID, devdata::DEMO_STARTER_EXTRA_AMMO_ITEM_ID}));
        // With the push on, the tent counts as delivered to this session.
        {
            auto lease = w.f.registry->lease(w.f.alice.account_id());
            const auto session = state::gameplay_ids::HuntSessionFingerprint::of_session_id(t.session);
            ASSERT_TRUE(session.has_value());
            const auto delivered = state::purchase_delivery_count(lease->purchase_delivery_snapshot(), session->text());
            EXPECT_EQ(delivered, push ? std::optional<std::int64_t>(1) : std::nullopt);
        }

        const MeProjections me(w.projections(push));
        const auto me_post = [&](std::string_view path) {
            return Post{GameplayWorld::host(HostRole::api), std::string(path), session_header(t.session)};
        };
        const Response profile = call(me_post(launch::ME_PATH), [&](const detail::RouteRequest& q) { return me.me_profile(q); });
        ASSERT_EQ(profile.status, 200) << profile.body;
        const Value me_doc = json::parse(profile.body);
        EXPECT_EQ(me_doc.at("items").at(std::to_string(devdata::DEMO_TENT_ITEM_ID)), Value(Array{1}));
        EXPECT_NE(profile.body.find(R"("ems":400.0)"), std::string::npos);
        const Response poll = call(me_post(launch::POLL_PATH), [&](const detail::RouteRequest& q) { return me.me_poll(q); });
        ASSERT_EQ(poll.status, 200) << poll.body;
        EXPECT_EQ(json::parse(poll.body).at("ems"), Value(400.0));
        EXPECT_EQ(json::parse(poll.body).at("gms"), Value(0.0));
    }
}

// A delivery mark that cannot be stored (here the ledger's sequence is
// spent) is noted under the push's own surface and the connect goes on;
// the session is then never pushed to.
TEST(PurchaseSteps, AFailedDeliveryMarkIsNotedAndTheConnectGoesOn) {
    PurchaseWorld w;
    const LaunchTokens t = w.f.launch(w.f.alice);
    {
        auto lease = w.f.registry->lease(w.f.alice.account_id());
        lease->commit_domains({{"purchaseDeliveries", Value(Object{{"schemaVersion", 1},
                                                                   {"nextSeq", state::PURCHASE_DELIVERY_MAX_SEQ},
                                                                   {"sessions", Value(Object{})}})}});
    }
    w.buy_tent();
    GameConnectCollaborators c;
    c.projections = w.projections(true);
    const auto diagnostics = std::make_shared<progression::ProgressionDiagnostics>();
    c.projections.diagnostics = diagnostics;
    const GameConnect connect = w.f.connect(std::move(c));
    const Response r = call({GameplayWorld::host(HostRole::game_server), std::string(launch::CONNECT_PATH),
                             session_header(t.session)},
                            [&](const detail::RouteRequest& q) { return connect.game_connect(q); });
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> surfaces;
    for (const auto& [key, count] : diagnostics->refusal_counts()) surfaces.push_back(key.substr(0, key.find('/')));
    EXPECT_EQ(surfaces, std::vector<std::string>{"purchase_push.connect_register"});
    auto lease = w.f.registry->lease(w.f.alice.account_id());
    const auto session = state::gameplay_ids::HuntSessionFingerprint::of_session_id(t.session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(state::purchase_delivery_count(lease->purchase_delivery_snapshot(), session->text()), std::nullopt);
}

// Without a wallet start the purchase steps cannot sum the wallet: the
// connect fails closed and nothing of it is answered.
TEST(PurchaseSteps, NoWalletStartIsStateUnavailable) {
    PurchaseWorld w;
    const LaunchTokens t = w.f.launch(w.f.alice);
    GameConnectCollaborators c;
    c.projections = w.projections(false);
    c.projections.wallet_start = nullptr;
    const GameConnect connect = w.f.connect(std::move(c));
    const Response r = call({GameplayWorld::host(HostRole::game_server), std::string(launch::CONNECT_PATH),
                             session_header(t.session)},
                            [&](const detail::RouteRequest& q) { return connect.game_connect(q); });
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(w.provenance->supplied(t.session), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::server
