/*
 * Checks that the four multiplayer relay routes answer with captured metadata, refuse unsuitable
 * transports, and turn a launch from the plane into a recorded session or undo it. RelayCorpus
 * writes and loads the captured contracts, and RelayWorld joins them to the gameplay fixture's
 * fake plane, account service and session store. A test scripts the plane, sends a request through
 * answer, then inspects the response, the plane's call log and the live rows. The scripted launch
 * has to be in place before the request, since the route asks the plane for it while answering.
 */
#include "server/app/multiplayer_routes.hpp"

#include <gtest/gtest.h>

#include "server/state/gameplay_state.hpp"

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "server/corpus_fixture.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/app/transport.hpp"
#include "server/multiplayer/multiplayer_http.hpp"

namespace brackmoor::server {
namespace {

using namespace std::chrono_literals;
using testing::GameplayWorld;
using testing::Post;
using testing::session_id_of;

// The tests sign alice in without registering her, so this has to match the password the gameplay
// fixture gave her.
inline constexpr std::string_view PASSWORD = "correct horse battery";
// Used both for the request's transport and inside the launch authorization, so the two agree on
// the client address.
inline constexpr std::string_view CLIENT = "192.0.2.44";

// The demo-style corpus plus the four relay routes, each with its own header.
struct RelayCorpus {
    RelayCorpus() {
        // The increment comes before use, so the four routes take sequences 11 to 14.
        std::int64_t sequence = 10;
        for (const char* path : {"/v1/Network/list", "/v1/Map/locations", "/v1/Launch/start_mp", "/v1/Launch/join"}) {
            corpus.writer.add({.sequence = ++sequence,
                               .method = "POST",
                               .url = std::string("https://api.brackmoor.test") + path,
                               .response_body = "{\"captured\":true}",
                               .response_headers = {{"Content-Type", "application/json"}, {"Cache-Control", path}},
                               .request_body = std::string("a=1")});
        }
        // The manifest has to be on disk before the load on the next line reads the directory.
        // That is also why store is optional: it cannot be built until this body has run.
        corpus.writer.write_manifest();
        store.emplace(ContractStore::load(corpus.root()));
    }
    testing::CorpusFixture corpus;
    std::optional<ContractStore> store;
};

struct RelayWorld {
    RelayWorld() {
        MultiplayerRoutesCollaborators c;
        // The routes borrow this pointer, and the one to the session store below, without owning
        // either.
        c.contracts = &*relay.store;
        c.plane = f.plane;
        c.account_service = f.service;
        c.issued_sessions = f.sessions.get();
        routes = std::make_unique<MultiplayerRoutes>(std::move(c));
        // The plane confirms authority unless a test says otherwise, so adoption succeeds by
        // default.
        f.plane->revalidates = true;
    }
    // A launch of the plane authorised by a fresh bearer of alice.
    multiplayer::MultiplayerLaunch launch_for(const accounts::IssuedSession& bearer, double authority_expires_at,
                                              std::string session = crypto::token_hex(20)) {
        // The authorization carries the SHA-256 of the bearer token rather than the token itself.
        const std::string fingerprint = crypto::sha256(bearer.token());
        auto authorization = std::make_shared<const multiplayer::MultiplayerAccountAuthorization>(
            bearer.account().account_id(), fingerprint, CLIENT, authority_expires_at,
            multiplayer::MultiplayerPrincipal(std::string(64, 'a'), 7, "alice", "", 0, "A1B2C3", CLIENT, "GB", "EU"),
            std::make_shared<const multiplayer::AuthorityLease>());
        auto selection =
            std::make_shared<const launch::FixedLaunchSelection>(testing::selection_at(testing::nine_o_clock()));
        // The session is a parameter so that a test can hand in one already issued and force a
        // collision.
        return multiplayer::MultiplayerLaunch(crypto::token_hex(20), "ok", session, crypto::token_hex(20),
                                              multiplayer::MultiplayerLaunch::AccountBinding{
                                                  authorization, selection, 1'000'000'007, false});
    }
    double now() const { return f.sessions->session_clock().value(); }
    // The tick count is in microseconds: 1,500,000 ticks become 1.5, the unit in which the session
    // clock and record deadlines are compared.
    double seconds(accounts::UtcTime t) const { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }
    // A null transport here means the default client, not a missing transport. A test that needs a
    // request with no transport has to build its own Post, as the bare one below does.
    Response answer(std::string path, const std::string& body = "a=1",
                    const RequestTransportContext* transport = nullptr) {
        const RequestTransportContext* used = transport != nullptr ? transport : &loopback;
        const Post post{"api.brackmoor.test", std::move(path), {}, body, used};
        return detail::call_generated(
            [&](const detail::RouteRequest& r) {
                // dispatch_route is the normalised form, in lower case and without a trailing
                // slash, so /v1/Launch/start_mp is compared as /v1/launch/start_mp. A path
                // matching none of the three falls through to launch_join.
                if (r.dispatch_route == "/v1/network/list") return routes->network_list(r);
                if (r.dispatch_route == "/v1/map/locations") return routes->map_locations(r);
                if (r.dispatch_route == "/v1/launch/start_mp") return routes->launch_start_mp(r);
                return routes->launch_join(r);
            },
            post.request());
    }

    // Member order matters: routes points into relay and f, and members are destroyed in reverse,
    // so routes has to stay declared after both.
    RelayCorpus relay;
    GameplayWorld f{false};
    std::unique_ptr<MultiplayerRoutes> routes;
    RequestTransportContext loopback = direct_transport_context(CLIENT);
};

TEST(MultiplayerRelayRoutes, WithoutMultiplayerServicesEveryRouteIsNotFound) {
    RelayCorpus relay;
    // Legacy single-subject mode: a state, and no multiplayer service.
    ConstructorArguments legacy;
    legacy.inventory_state = std::make_shared<state::GameplayState>(relay.corpus.dir.path() / "legacy.json",
                                                                    relay.store->subject_fingerprint());
    // The store is moved out here, so its fingerprint has to be read before this line, as the
    // state above does.
    const CompatibilityApplication app(std::move(*relay.store), std::move(legacy));
    // The last path differs in case and has a trailing slash, so the refusal covers normalised
    // spellings as well.
    for (const char* path : {"/v1/Network/list", "/v1/Map/locations", "/v1/Launch/start_mp", "/v1/launch/join/"}) {
        const Response r = app.handle("POST", "api.brackmoor.test", path, {}, "a=1");
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "{\"error\":\"not_found\"}");
    }
}

TEST(MultiplayerRelayRoutes, AnswersCarryTheCanonicalRoutesCapturedMetadata) {
    RelayWorld w;
    w.f.plane->lobbies = json::Array{json::Object{{"id", 1}}};
    const Response r = w.answer("/v1/network/list/");
    ASSERT_EQ(r.status, 200) << r.body;
    // The lookup uses the captured spelling while the request used lower case and a trailing
    // slash. Each captured route has its own path as Cache-Control, so equal headers prove that
    // the right contract was chosen.
    const ContractResponse* canonical = w.relay.store->find({"POST", "api.brackmoor.test", "/v1/Network/list"});
    const Response expected = detail::json(w.f.plane->lobbies, 200, canonical);
    EXPECT_EQ(r.body, "[{\"id\":1}]");
    EXPECT_EQ(r.headers, expected.headers);

    // The plane's refusals, and transports it must never see.
    EXPECT_EQ(w.answer("/v1/Launch/start_mp").status, 400);
    const RequestTransportContext v6 = direct_transport_context("::1");
    // Counted after the refused start_mp request, so that whatever it logged does not disturb the
    // comparison below.
    const std::size_t calls = w.f.plane->calls.size();
    EXPECT_EQ(w.answer("/v1/Launch/join", "a=1", &v6).status, 503);
    // Built by hand because answer would replace the null transport with the default one.
    const Post bare{"api.brackmoor.test", "/v1/Launch/join", {}, "a=1", nullptr};
    EXPECT_EQ(detail::call_generated([&](const detail::RouteRequest& r) { return w.routes->launch_join(r); },
                                     bare.request())
                  .status,
              503);
    // An unchanged count shows that both 503 answers were decided before the plane was asked.
    EXPECT_EQ(w.f.plane->calls.size(), calls);
}

TEST(MultiplayerRelayRoutes, AdoptedJoinIsADurableMultiplayerSession) {
    RelayWorld w;
    const accounts::IssuedSession bearer = w.f.service->authenticate("alice", PASSWORD, accounts::Micros(30min));
    // The authority ends at the same instant as the 30-minute bearer, which gives the session
    // deadline below one exact value.
    const multiplayer::MultiplayerLaunch launch = w.launch_for(bearer, w.seconds(bearer.expires_at()));
    w.f.plane->launch = [&](std::string_view) { return launch; };
    const Response r = w.answer("/v1/Launch/join");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), launch.payload());
    const IssuedSessionRecord record = w.f.sessions->current_record(session_id_of(launch.session()));
    ASSERT_TRUE(record && record->multiplayer);
    // The bearer's expiry bounds the session, not the twelve hours.
    EXPECT_DOUBLE_EQ(*record->active_deadline, w.seconds(bearer.expires_at()));
    // The client has 120 seconds from adoption to connect, counted on the session clock, and the
    // record starts out unconnected.
    EXPECT_DOUBLE_EQ(*record->connect_deadline, w.now() + 120);
    EXPECT_FALSE(record->connected);
    EXPECT_EQ(w.f.live_rows(), 1);
}

TEST(MultiplayerRelayRoutes, FailedAdoptionLeavesNoPlaneLaunchAndNoLiveRow) {
    const struct {
        const char* label;
        int status;
    } rows[] = {
        {"bearer expires within the next microsecond", 401},
        {"tokens collide with an issued session", 503},
        {"authority withdrawn while the row was written", 401},
        {"authority withdrawn, and the plane's cancel fails", 401},
        {"bearer of another account", 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RelayWorld w;
        const accounts::IssuedSession bearer = w.f.service->authenticate("alice", PASSWORD);
        std::optional<multiplayer::MultiplayerLaunch> launch;
        int revalidations = 0;
        const std::string label = row.label;
        if (label.starts_with("bearer expires")) {
            // 1e-7 seconds is a tenth of a microsecond, less than one tick of the stored time, so
            // no whole microsecond of authority remains.
            launch = w.launch_for(bearer, w.now() + 1e-7);
        } else if (label.starts_with("tokens collide")) {
            // A real launch is issued first and its session reused, so adoption meets a row that
            // already exists.
            const LaunchTokens issued = w.f.launch(w.f.alice);
            launch = w.launch_for(bearer, w.now() + 600, issued.session);
        } else if (label.starts_with("authority withdrawn")) {
            launch = w.launch_for(bearer, w.now() + 600);
            // The counter makes the first revalidation succeed (1 < 2) and the second fail (2 < 2
            // is false), so authority is lost after the first check has passed.
            w.f.plane->on_revalidate = [&] { w.f.plane->revalidates = ++revalidations < 2; };
            w.f.plane->failing_cancels = label.ends_with("cancel fails") ? 1 : 0;
        } else {
            w.f.service->register_account("bob01", PASSWORD, "Bob");
            const accounts::IssuedSession other = w.f.service->authenticate("bob01", PASSWORD);
            launch = w.launch_for(other, w.now() + 600);
            // Rebuilds the launch with alice's account id but the fingerprint of bob01's token, so
            // account and bearer disagree. The old launch is read in full before the assignment
            // replaces it.
            launch = multiplayer::MultiplayerLaunch(
                launch->access_token(), "ok", launch->session(), launch->refresh_token(),
                multiplayer::MultiplayerLaunch::AccountBinding{
                    std::make_shared<const multiplayer::MultiplayerAccountAuthorization>(
                        w.f.alice.account_id(), crypto::sha256(other.token()), CLIENT, w.now() + 600,
                        launch->binding()->authorization->principal(),
                        std::make_shared<const multiplayer::AuthorityLease>()),
                    launch->binding()->selection, 1'000'000'007, false});
        }
        // Taken after the setup, because the collision row has already issued a launch of its own.
        const std::int64_t rows_before = w.f.live_rows();
        w.f.plane->launch = [&](std::string_view) { return *launch; };
        EXPECT_EQ(w.answer("/v1/Launch/start_mp").status, row.status);
        // The cancel is logged even in the row where it fails, and that failure must not change
        // the status returned.
        EXPECT_EQ(w.f.plane->calls.back(), "cancel_launch");
        // In the collision row this session belongs to the launch issued earlier, so finding its
        // record would not be an error.
        if (!label.starts_with("tokens collide")) {
            EXPECT_EQ(w.f.sessions->current_record(session_id_of(launch->session())), nullptr);
        }
        EXPECT_LE(w.f.live_rows(), rows_before);
    }
}

}  // namespace
}  // namespace brackmoor::server
