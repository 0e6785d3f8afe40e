// One local account world over real components for the gameplay handler
// tests: a real account database and gameplay-state registry in a temp
// folder, real issued sessions, the demo corpus and, when asked, the demo
// testing policy assigned at registration.
#pragma once

#include <memory>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/fake_account_launch_plane.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/app/account_world.hpp"
#include "server/composition/application.hpp"
#include "server/app/connect.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/app/me_projections.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/testing_policy_support.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/profile_domain.hpp"
#include "server/store/purchase_overlay.hpp"
#include "support/session_ids.hpp"

namespace brackmoor::server::testing {

using launch::testing_support::demo_bound;

// The canonical hunt-time id of 09:00.
inline std::string nine_o_clock() { return launch::hunt_time_option(540).option_id; }

// Everything but the hunt time is fixed, so two launches made through here differ in nothing else.
inline launch::FixedLaunchSelection selection_at(std::string time_id) {
    return {"build-1", "reserve.one", "spawn.one", "loadout.one", std::move(time_id), "en_US"};
}

// Member order carries the setup: accounts comes first because service and registry are built from
// it, and alice is registered before the constructor body runs. Destruction goes in reverse, so
// contexts goes before the sessions it points at, and accounts, with its folder, goes last.
struct GameplayWorld {
    // With granted false the repository gets no seed policy, so alice is registered without one,
    // though the account world below still holds the demo policy.
    explicit GameplayWorld(bool granted = true)
        : accounts([&] {
              // The options are filled in a lambda because the repository needs them at
              // construction, and alice's registration already depends on them.
              accounts::SQLiteAccountRepositoryOptions o;
              if (granted) o.new_account_seed_policy = demo_bound().reference();
              return o;
          }()) {
        AccountWorldCollaborators w;
        w.account_service = service;
        // The deleter does nothing because demo_bound() hands out a reference to an object this
        // world does not own; a default deleter would free it when the last pointer goes.
        w.new_account_testing_policy = std::shared_ptr<const launch::BoundNewAccountTestingPolicy>(
            &demo_bound(), [](const launch::BoundNewAccountTestingPolicy*) {});
        world = std::make_shared<AccountWorld>(std::move(w));

        IssuedSessionsOptions o;
        // Sessions run on the accounts' own clock, so moving that one clock moves both together.
        o.clock = accounts.clock;
        o.account_service = service;
        o.multiplayer_plane = plane;
        o.gameplay_states = registry;
        // Accepts each selection, so no launch here is turned down by this check.
        o.durable_selection_supported = [](const launch::FixedLaunchSelection&, const std::string&) { return true; };
        sessions = std::make_unique<IssuedSessions>(std::move(o));

        GameplayContextsCollaborators c;
        c.account_state_registry = registry;
        c.account_service = service;
        c.account_world = world;
        // A raw pointer, so sessions has to be built before this and must not be replaced while
        // contexts lives.
        c.issued_sessions = sessions.get();
        contexts = std::make_unique<GameplayContexts>(std::move(c));
    }

    // The result points into this world through contexts, so it must not be used after the world
    // is gone.
    GameplayProjections projections() const {
        GameplayProjections p;
        p.contracts = &store();
        p.contexts = contexts.get();
        p.account_service = service;
        p.testing_policy = world->collaborators().new_account_testing_policy;
        // Every account here starts on the current starter assignment.
        p.wallet_start = [](const state::GameplayState&) { return store::STARTING_BALANCE; };
        return p;
    }
    // A caller's projections are kept only if their contracts are set; otherwise the whole struct
    // is replaced, including other fields the caller filled. Sessions and plane are overwritten in
    // either case, so passing them has no effect.
    GameConnect connect(GameConnectCollaborators c = {}) const {
        if (!c.projections.contracts) c.projections = projections();
        c.issued_sessions = sessions.get();
        c.multiplayer_plane = plane;
        return GameConnect(std::move(c));
    }
    static const ContractStore& store() { return launch::testing_support::world().store; }
    static std::string host(HostRole role) { return store().hosts().host(role); }

    // A launch under a live bearer of the account.
    LaunchTokens launch(const accounts::Account& account, std::string time_id = nine_o_clock()) {
        // The cast drops anything finer than a microsecond, the unit UtcTime is built from here.
        const accounts::UtcTime now(
            std::chrono::duration_cast<accounts::Micros>(accounts.clock->now().time_since_epoch()));
        return sessions->issue_private_launch(accounts::testing::live_bearer(*accounts.repository, account, now),
                                              selection_at(std::move(time_id)));
    }
    // A launch committed connected as the connect pipeline commits it.
    LaunchTokens connected(const accounts::Account& account) {
        LaunchTokens t = launch(account);
        IssuedSessionRecord record = sessions->authorize_game_connect(session_id_of(t.session));
        // The && keeps an empty record from reaching the commit. EXPECT does not stop the test, so
        // the tokens are returned even when the connect failed.
        EXPECT_TRUE(record && sessions->commit_game_connect(session_id_of(t.session), record));
        return t;
    }
    // Counts rows of all accounts, and by revocation alone: expiry plays no part in the query.
    std::int64_t live_rows() {
        return accounts::testing::raw_scalar(accounts.database(),
                                             "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL");
    }

    accounts::testing::ServiceFixture accounts;
    // Moved out of the fixture, so after this line use service and not accounts.service.
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry =
        std::make_shared<state::AccountGameplayStateRegistry>(accounts.dir / "state");
    std::shared_ptr<FakeAccountLaunchPlane> plane = std::make_shared<FakeAccountLaunchPlane>();
    std::shared_ptr<AccountWorld> world;
    std::unique_ptr<IssuedSessions> sessions;
    std::unique_ptr<GameplayContexts> contexts;
    accounts::Account alice = service->register_account("alice", "correct horse battery", "Alice");
};

// A corpus of the demo connect, Me/me and Me/poll with one of them edited.
struct EditedCorpus {
    // The edit runs only for the route whose role and path both match; if none does, the corpus
    // equals the demo bodies and nothing reports it.
    EditedCorpus(HostRole role, std::string_view path, const std::function<void(json::Value&)>& edit)
        : writer(dir.path() / "root") {
        const ContractStore& demo = GameplayWorld::store();
        const std::pair<HostRole, std::string_view> routes[] = {
            {HostRole::api, launch::ME_PATH}, {HostRole::api, launch::POLL_PATH},
            {HostRole::game_server, launch::CONNECT_PATH}};
        std::int64_t sequence = 0;
        for (const auto& [route_role, route_path] : routes) {
            const std::string host = GameplayWorld::host(route_role);
            // A copy, so the edit leaves the demo store, shared between tests, as it was. The
            // lookup is dereferenced unchecked: the demo corpus must hold all three routes.
            std::string body = demo.get("POST", host, route_path)->body;
            if (route_role == role && route_path == path) {
                json::Value value = json::parse(body);
                edit(value);
                body = json::to_answer_json(value);
            }
            // Pre-increment numbers the exchanges 1, 2 and 3, in the order of routes.
            writer.add({.sequence = ++sequence,
                        .method = "POST",
                        .url = "https://" + host + std::string(route_path),
                        .response_body = body,
                        .response_headers = {{"Content-Type", "application/json"}},
                        .request_body = std::string("{}")});
        }
        writer.write_manifest();
        // An optional, because the store can be loaded only once the bodies and manifest are on
        // disk.
        store.emplace(ContractStore::load(writer.root()));
    }
    // Declared before writer, which is constructed from its path, and so removed after it.
    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer;
    std::optional<ContractStore> store;
};

// A POST route request on one host.
struct Post {
    std::string host{};
    std::string path{};
    HeaderList headers{};
    std::string body{};
    // Not owned: whatever it points at has to outlive the request; null unless a test sets it.
    const RequestTransportContext* transport = nullptr;
    // The route is worked out from path at each call, so a test may change path and ask again.
    detail::RouteRequest request() const {
        return {"POST", host, host, path, path, detail::dispatch_route(path), headers, body, transport};
    }
};

inline HeaderList session_header(const std::string& session) { return {{"X-Qrn-Session", session}}; }

}  // namespace brackmoor::server::testing
