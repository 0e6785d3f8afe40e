/*
 * Drives the game connect route from launch to response: a GameplayWorld issues a launch,
 * connect_post turns its session token into a request, and answer runs the route so that a failure
 * arrives as a status code. The single-player tests check which parts of the captured connect
 * document are projected and that a success uses the session up. The multiplayer tests store a
 * launch record by hand, steer the world's plane through its flags, and then count open attempts
 * and live rows. The remaining tests call the selection steps directly, edit the captured
 * document, or go through the legacy application.
 */
#include "server/app/connect.hpp"

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/app/launch_context.hpp"
#include "server/app/transport.hpp"
#include "server/launch/testing_policy_binding.hpp"

namespace brackmoor::server {
namespace {

using namespace std::chrono_literals;
using testing::GameplayWorld;
using testing::Post;
using testing::session_header;
using testing::session_id_of;

// The path is a parameter only so that a test can change its letter case; the host is fixed to the
// game server.
Post connect_post(const std::string& session, std::string path = std::string(launch::CONNECT_PATH)) {
    return {GameplayWorld::host(HostRole::game_server), std::move(path), session_header(session)};
}

// The answer as the dispatcher gives it, typed failures mapped.
Response answer(const GameConnect& connect, const Post& post) {
    // The route is passed as a callable so that it runs inside call_generated, which can then turn
    // an exception into a response before it reaches the test.
    return detail::call_generated([&](const detail::RouteRequest& r) { return connect.game_connect(r); },
                                  post.request());
}

json::Value body_of(const Response& response) { return json::parse(response.body); }

// Parses the stored body anew on each call, so a caller may edit its copy freely. The corpus must
// hold a POST response for CONNECT_PATH, because the lookup result is dereferenced at once.
json::Value captured_connect() {
    return json::parse(GameplayWorld::store()
                           .get("POST", GameplayWorld::host(HostRole::game_server), launch::CONNECT_PATH)
                           ->body);
}

// Compares the name byte for byte, although HTTP header names ignore case, so a caller must spell
// it as the route emits it.
bool has_header(const Response& response, std::string_view name, std::string_view value) {
    for (const auto& [n, v] : response.headers) {
        if (n == name && v == value) return true;
    }
    return false;
}

TEST(GameConnect, ConnectsOnceWithAndWithoutATestingGrant) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "not granted");
        // Each pass builds its own world, so no launch or lease carries over from the granted pass
        // to the other.
        GameplayWorld f(granted);
        const GameConnect connect = f.connect();
        const LaunchTokens t = f.launch(f.alice);
        // Taken after the launch and before the connect, so that the inequality checked below is
        // down to the connect and not to the launch.
        const json::Value hunts_before = f.registry->lease(f.alice.account_id())->hunt_sessions_snapshot();
        const Response first = answer(connect, connect_post(t.session));
        ASSERT_EQ(first.status, 200) << first.body;
        const json::Value doc = body_of(first);
        const accounts::GameIdentity identity = f.service->get_game_identity(f.alice.account_id());
        EXPECT_EQ(doc.at("err"), json::Value(0));
        EXPECT_EQ(doc.at("account").at("user_id"), json::Value(identity.veltane_user_id()));
        EXPECT_EQ(doc.at("account").at("handle"), json::Value("alice"));
        EXPECT_EQ(doc.at("account_info").at("uuid"), json::Value(identity.uuid()));
        EXPECT_EQ(doc.at("account_info").at("email"), json::Value(""));
        EXPECT_EQ(doc.at("network").at("singleplayer"), json::Value(true));
        EXPECT_EQ(doc.at("network").at("max_players"), json::Value(8));
        EXPECT_TRUE(doc.at("network").at("clients").is_null());
        EXPECT_EQ(doc.at("expedition").at("start_time"), json::Value(540));
        EXPECT_EQ(doc.at("expedition").at("end_time"), json::Value(0));
        // Only a granted account's account-valued sections are reset.
        EXPECT_EQ(doc.at("wallet") == captured_connect().at("wallet"), !granted);
        // The hunt-session start is recorded under a new lease.
        EXPECT_NE(f.registry->lease(f.alice.account_id())->hunt_sessions_snapshot(), hunts_before);

        // A single-player session connects once.
        const Response again = answer(connect, connect_post(t.session));
        // The token is the one that has just succeeded, so 401 here means the session was used up,
        // not that it was malformed.
        EXPECT_EQ(again.status, 401);
        EXPECT_EQ(again.body, "{\"error\":\"invalid_session\"}");
        EXPECT_TRUE(has_header(again, "Cache-Control", "no-store"));
    }
}

// The late launch has to be refused before the second one is made for the same account. The table
// rows then share the second launch's token, and the final connect shows that it survived them.
TEST(GameConnect, RefusedSessionsAndTemplates) {
    GameplayWorld f;
    const GameConnect connect = f.connect();
    // One second after the connect deadline: refused and evicted.
    const LaunchTokens late = f.launch(f.alice);
    f.accounts.clock->advance(121s);
    EXPECT_EQ(answer(connect, connect_post(late.session)).status, 401);
    // A null record shows that the refusal removed the session, rather than only reporting it as
    // expired.
    EXPECT_EQ(f.sessions->current_record(session_id_of(late.session)), nullptr);

    const LaunchTokens t = f.launch(f.alice);
    // 401 stands for a session that is not recognised, 503 for a captured response that cannot be
    // found. The last row has a valid session but a lower-cased path, and since path lookup
    // respects case it gets 503.
    const struct {
        const char* label;
        Post post;
        int status;
    } rows[] = {
        {"no header", {GameplayWorld::host(HostRole::game_server), std::string(launch::CONNECT_PATH)}, 401},
        {"unknown session", connect_post(std::string(40, 'd')), 401},
        {"path in another letter case", connect_post(t.session, ascii::to_lower(launch::CONNECT_PATH)), 503},
    };
    for (const auto& row : rows) EXPECT_EQ(answer(connect, row.post).status, row.status) << row.label;
    // None of those connected the launch.
    EXPECT_EQ(answer(connect, connect_post(t.session)).status, 200);
}

// Calls the selection steps on a bare document, without a launch or a session. Every scenario
// edits its own copy, so captured stays usable as the expected value.
TEST(GameConnect, SelectionSteps) {
    json::Value captured = captured_connect();
    {
        json::Value doc = captured;
        GameplayWorld f;
        f.connect().apply_connect_variant("base", doc);
        EXPECT_EQ(doc, captured);
        EXPECT_THROW(f.connect().apply_connect_variant("variant.unknown", doc), detail::TemplateUnavailable);
    }
    json::Value early = captured;
    // The option found for 300 must put 300 into start_time; end_time becomes 0 as it does in a
    // full connect.
    GameConnect::apply_hunt_time_projection(testing::selection_at(launch::hunt_time_option(300).option_id), early);
    EXPECT_EQ(early.at("expedition").at("start_time"), json::Value(300));
    EXPECT_EQ(early.at("expedition").at("end_time"), json::Value(0));
    json::Value legacy = captured;
    // The legacy option must leave the entire document as captured, its start_time included.
    GameConnect::apply_hunt_time_projection(testing::selection_at("time.legacy"), legacy);
    EXPECT_EQ(legacy, captured);
    json::Value boolean = captured;
    // The projection looks at the type of the value it is about to replace. A boolean start_time
    // is refused as an unusable template instead of being overwritten with a number.
    boolean.at("expedition").as_object().insert_or_assign("start_time", true);
    EXPECT_THROW(GameConnect::apply_hunt_time_projection(testing::selection_at(testing::nine_o_clock()), boolean),
                 detail::TemplateUnavailable);
}

TEST(GameConnect, NatFacilitatorEndpoint) {
    const struct {
        const char* label;
        json::Value pt_server;
        std::optional<NatFacilitatorEndpoint> runtime;
        int status;
        // Compared only for rows that expect 200; the failing rows hold a null here.
        json::Value expected;
    } rows[] = {
        {"no runtime", json::Object{{"ip", "203.0.113.9"}, {"port", 61111}}, std::nullopt, 200,
         json::Object{{"ip", "127.0.0.1"}, {"port", 61111}}},
        {"runtime, single player", json::Object{{"ip", "203.0.113.9"}, {"port", 61111}},
         NatFacilitatorEndpoint{"192.0.2.10", 40000}, 200, json::Object{{"ip", "127.0.0.1"}, {"port", 61111}}},
        {"runtime, no port", json::Object{{"ip", "203.0.113.9"}}, NatFacilitatorEndpoint{"192.0.2.10", 40000}, 503,
         nullptr},
        {"runtime, port one past the range", json::Object{{"ip", "203.0.113.9"}, {"port", 65536}},
         NatFacilitatorEndpoint{"192.0.2.10", 40000}, 503, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Declared before the world and the connect object, and so destroyed after them: the
        // collaborators below keep a plain pointer to this corpus's store.
        const testing::EditedCorpus corpus(HostRole::game_server, launch::CONNECT_PATH, [&](json::Value& connect) {
            connect.at("config").as_object().insert_or_assign("nat", json::Object{{"pt_server", row.pt_server}});
        });
        GameplayWorld f(false);
        GameConnectCollaborators c;
        c.projections = f.projections();
        c.projections.contracts = &*corpus.store;
        c.nat_facilitator = row.runtime;
        const GameConnect connect = f.connect(std::move(c));
        const Response r = answer(connect, connect_post(f.launch(f.alice).session));
        ASSERT_EQ(r.status, row.status) << r.body;
        if (row.status == 200) {
            EXPECT_EQ(body_of(r).at("config").at("nat").at("pt_server"), row.expected);
        }
    }
}

TEST(GameConnect, LegacyModeConnectsFromTheOneDocument) {
    brackmoor::testing::TempDir dir;
    const std::filesystem::path root = launch::testing_support::world().corpus.root;
    // The gameplay state is tied to the subject of the corpus that the application loads. Another
    // subject makes the constructor throw, as the end of this test shows.
    const std::string subject = GameplayWorld::store().subject_fingerprint();
    ConstructorArguments arguments;
    arguments.inventory_state = std::make_shared<state::GameplayState>(dir / "state.json", subject);
    const CompatibilityApplication app(ContractStore::load(root), std::move(arguments));
    // The request carries no session header, so the answer cannot depend on a launch.
    const Response r = app.handle("POST", GameplayWorld::host(HostRole::game_server), launch::CONNECT_PATH);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value doc = body_of(r);
    // No identity is projected there; the NAT endpoint and network still are.
    EXPECT_EQ(doc.at("account"), captured_connect().at("account"));
    EXPECT_EQ(doc.at("network").at("max_players"), json::Value(8));

    ConstructorArguments stranger;
    // Sixty-four hex digits are a well-formed fingerprint, so the refusal comes from the mismatch
    // with the corpus and not from the format.
    stranger.inventory_state = std::make_shared<state::GameplayState>(dir / "other.json", std::string(64, 'B'));
    EXPECT_THROW(CompatibilityApplication(ContractStore::load(root), std::move(stranger)),
                 ApplicationConstructionError);
}

// Puts a multiplayer launch straight into the session store instead of calling f.launch, and sets
// the plane to agree to everything. It keeps a reference to the world, which must therefore
// outlive it.
struct MultiplayerLaunchFixture {
    explicit MultiplayerLaunchFixture(GameplayWorld& f) : f(f) {
        // Converts seconds to whole microseconds, so 1.5 becomes 1500000; anything finer is cut
        // off.
        auto utc = [](double s) { return accounts::UtcTime(accounts::Micros(static_cast<std::int64_t>(s * 1e6))); };
        const MultiplayerSessionBinding binding(
            accounts::testing::bearer_of(*f.accounts.repository, f.alice.account_id(),
                                         utc(f.sessions->session_clock().value())),
            1'000'000'001, false, f.sessions->session_clock().value() + 3600);
        auto record = std::make_shared<IssuedGameSession>();
        record->account_id = f.alice.account_id();
        record->username = f.alice.username();
        record->access_token_fingerprint = private_access_token_fingerprint(tokens.access_token);
        record->selection = testing::selection_at(testing::nine_o_clock());
        // Read once so that the issue time and both deadlines share one base, here and in the
        // store call below.
        const double now = f.sessions->session_clock().value();
        record->issued_at = now;
        record->connect_deadline = now + 120;
        record->active_deadline = now + 3000;
        record->multiplayer = binding;
        // The times go in twice, as doubles in the record and as UtcTime arguments, so a change to
        // one deadline must be made in both places. EXPECT is used because the ASSERT macros
        // return from the function, which a constructor does not allow.
        EXPECT_TRUE(f.sessions->store_new_launch(
            tokens, record, encode_private_multiplayer_launch_context(*record->selection, binding), utc(now),
            utc(now + 120), utc(now + 3000), binding.account_session_fingerprint()));
        f.plane->revalidates = true;
        f.plane->owns = true;
        f.plane->network_projection =
            json::Object{{"ip", "192.0.2.1"}, {"host", 11},         {"handle", "alice"}, {"clients", json::Array{}},
                         {"user_id", 11},     {"max_players", 8}, {"singleplayer", false}};
    }
    Post post() const {
        Post p = connect_post(tokens.session);
        // The request points at the fixture's own transport member, so it must not be used after
        // the fixture is gone.
        p.transport = &transport;
        return p;
    }
    GameplayWorld& f;
    // Three different fill characters, so that mixing up two tokens cannot go unnoticed.
    LaunchTokens tokens{std::string(40, '1'), std::string(40, '2'), std::string(40, '3')};
    RequestTransportContext transport = direct_transport_context("127.0.0.1");
};

// Unlike a single-player session, the same token connects twice, and both answers carry the
// plane's network section unchanged.
TEST(GameConnect, MultiplayerSessionsReconnectThroughThePlane) {
    GameplayWorld f;
    MultiplayerLaunchFixture mp(f);
    const GameConnect connect = f.connect();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Response r = answer(connect, mp.post());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(body_of(r).at("network"), f.plane->network_projection);
    }
    // Both successful connects must have closed the attempt they began with the plane.
    EXPECT_EQ(f.plane->open_attempts, 0);

    // Without the trusted transport, or through an IPv6 client: 503, nothing begun.
    Post bare = mp.post();
    bare.transport = nullptr;
    EXPECT_EQ(answer(connect, bare).status, 503);
    // Needs a name of its own because the request stores only its address.
    const RequestTransportContext v6 = direct_transport_context("::1");
    Post six = mp.post();
    six.transport = &v6;
    EXPECT_EQ(answer(connect, six).status, 503);
    EXPECT_EQ(f.plane->open_attempts, 0);
}

TEST(GameConnect, FailedMultiplayerConnectsLeaveNoAttemptOpen) {
    {
        // A projection of the wrong shape aborts the attempt; the launch stays.
        GameplayWorld f;
        MultiplayerLaunchFixture mp(f);
        f.plane->network_projection = json::Object{{"ip", "192.0.2.1"}};
        EXPECT_EQ(answer(f.connect(), mp.post()).status, 503);
        EXPECT_EQ(f.plane->open_attempts, 0);
        // The row is still there, so a failure before the commit does not cost the player the
        // launch.
        EXPECT_EQ(f.live_rows(), 1);
    }
    {
        // A refused plane commit revokes the launch: it cannot connect again.
        GameplayWorld f;
        MultiplayerLaunchFixture mp(f);
        f.plane->commits = false;
        const GameConnect connect = f.connect();
        const Response r = answer(connect, mp.post());
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "{\"error\":\"contract_unavailable\"}");
        EXPECT_EQ(f.plane->open_attempts, 0);
        EXPECT_EQ(f.live_rows(), 0);
        // The plane agrees again, so the 401 that follows comes from the revoked session and not
        // from another refused commit.
        f.plane->commits = true;
        EXPECT_EQ(answer(connect, mp.post()).status, 401);
    }
    {
        // The session header must name the session in both of its readings.
        GameplayWorld f;
        MultiplayerLaunchFixture mp(f);
        // A failed revalidation is answered with 401 rather than 503, and it also removes the
        // launch, so no live row is left.
        f.plane->revalidates = false;
        EXPECT_EQ(answer(f.connect(), mp.post()).status, 401);
        EXPECT_EQ(f.plane->open_attempts, 0);
        EXPECT_EQ(f.live_rows(), 0);
    }
}

}  // namespace
}  // namespace brackmoor::server
