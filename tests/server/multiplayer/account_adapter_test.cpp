// The account-bound session adapter over a real AccountService on a SQLite
// file and the real alias registry: resolution, exact revalidation, the
// join's Map check and the Map owner rules.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/multiplayer/multiplayer_account.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/plane_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// Drives the adapter from account sign-in to authorization: outside the constructor test, players
// are registered in the account service, given an alias bound to their session and SOURCE, and
// that alias is handed to the authorize calls or to a control plane built over the adapter. The
// callbacks for principals, selections and Map rows read fixture members at call time, so a test
// changes an answer by assigning a member instead of building a new adapter. Account service,
// alias registry and control plane share the fixture's clock, and expiry is reached by advancing
// it. Tests that alter a member put it back before the next case, so that later cases start from a
// working setup.
const std::string SOURCE = "10.20.30.40";
// Differs from SOURCE only in the last number, so a refusal shows that the whole address counts.
const std::string OTHER_SOURCE = "10.20.30.41";
const std::string PASSWORD = "correct horse battery staple";
// The same reserve appears in three places that must agree: host_form, the catalogue in
// plane_options and the literal reserve=3 in the form bodies sent to the plane.
constexpr std::int64_t RESERVE = 3;
// Used by both join_form and the Map requests. A projection answering for NETWORK + 1 is the
// mismatch case in the join test.
constexpr std::int64_t NETWORK = 1'000'000'000;

// With the default time, two calls naming the same spawn give equal contents in separate objects.
// Passing another time changes the hunt time but keeps the spawn, which is how the join test tells
// the two apart.
launch::FixedLaunchSelection selection(std::string spawn, std::string time = "time.0900") {
    launch::FixedLaunchSelection s;
    s.client_build = "build-1";
    s.reserve_id = "reserve.3";
    s.spawn_id = std::move(spawn);
    s.loadout_id = "loadout.1";
    s.time_id = std::move(time);
    s.language = "en_GB";
    return s;
}

// A row is only what the Map shows. It becomes selectable when the projection also carries a
// MapLocationSelection with the same id and type, so lodge_row(2) without one stays visible but
// cannot be joined.
json::Value lodge_row(std::int64_t id) {
    json::Object row;
    row.insert_or_assign("id", id);
    row.insert_or_assign("pos", json::Object{{"x", 1}, {"y", 2}, {"z", 3}});
    row.insert_or_assign("name", "Lodge " + std::to_string(id));
    row.insert_or_assign("type", "LODGE");
    row.insert_or_assign("define", "LODGE_" + std::to_string(id));
    row.insert_or_assign("reserve", RESERVE);
    row.insert_or_assign("metadata", "m");
    row.insert_or_assign("description", nullptr);
    return row;
}

// Keeps both credentials of one signed-in player, because they are revoked in different places:
// the token through the account service, the alias or the whole fingerprint through the alias
// registry.
struct Player {
    std::string token;            // the account bearer
    std::string account_id;
    std::string session_fingerprint;
    std::string alias;
};

// Member order matters here. The service and the alias registry are initialized from the fixture
// member above them, and the adapter comes last, so it is destroyed before the state its callbacks
// reach.
class MultiplayerAccountAdapter : public ::testing::Test {
protected:
    MultiplayerAccountAdapter() {
        adapter = make_adapter(true);
    }

    // The callbacks capture the test object itself, so no adapter may outlive it. Several adapters
    // can exist at once and share the account service, the alias registry and the answers set by
    // the test. With false the locations callback is an empty function: joins then skip the Map
    // check, and authorize_locations throws.
    std::shared_ptr<BoundMultiplayerAccountSessionAdapter> make_adapter(bool with_locations) {
        return std::make_shared<BoundMultiplayerAccountSessionAdapter>(
            service, aliases,
            [this](const accounts::Account& account, std::string_view source) -> std::optional<MultiplayerPrincipal> {
                ++principal_calls;
                // The principal normally carries the source address the adapter passed in. Setting
                // principal_source makes it carry another one, and the adapter must then refuse.
                // Hashing the account id gives each account its own stable subject.
                return MultiplayerPrincipal(crypto::sha256_hex(account.account_id(), crypto::HexCase::lower), 7, account.username(), "", 10,
                                            "a1b2c3", principal_source.value_or(std::string(source)), "GB", "EU");
            },
            [this](const accounts::Account&, const StartMultiplayerForm&) { return start_selection; },
            [this](const accounts::Account&, const JoinMultiplayerForm&, const accounts::Account& host,
                   const StartMultiplayerForm&, const LobbyVersion&) {
                // Recorded so that the join test can check that the adapter hands over the host's
                // account here and not the joiner's.
                join_host_account = host.account_id();
                return join_selection;
            },
            with_locations ? LocationsProvider([this](const accounts::Account& account,
                                                      const MapLocationsRequest& request) -> MapProjectionHandle {
                // Recorded before projection_for is consulted, so it names the account asked about
                // even when the projection is then null or wrong.
                located_account = account.account_id();
                if (projection_for) return projection_for(request);
                // Two rows but one selection: row 1 is shown and selectable, row 2 only shown. The
                // selection is read at call time from mapped_selection.
                return std::make_shared<const MapLocationsProjection>(
                    request, std::vector<json::Value>{lodge_row(1), lodge_row(2)},
                    std::vector<MapLocationSelection>{MapLocationSelection(1, "LODGE", mapped_selection)});
            })
                           : LocationsProvider());
    }

    // Fractional Unix seconds, the form in which aliases take their expiry. The exact comparisons
    // against now() + 600 rely on the clock standing still between calls to advance.
    double now() const {
        return std::chrono::duration<double>(fixture.clock->now().time_since_epoch()).count();
    }

    // Registers the account, signs in and issues an alias for the source.
    Player player(const std::string& name, double alias_seconds = 600,
                  accounts::Micros session_ttl = accounts::DEFAULT_SESSION_TTL) {
        // Alias lifetime and session lifetime are set separately, so a caller decides which ends
        // first. For example 2 * 3600 seconds with a one-hour session makes the session the
        // earlier limit.
        const auto issued = service->register_with_session(name, PASSWORD, name, session_ttl);
        // The alias is issued under the fingerprint the account service reports for this bearer,
        // so service and registry name the same session.
        const auto active = service->active_session_for_token(issued.token());
        Player p{issued.token(), issued.account().account_id(), active->fingerprint(), ""};
        p.alias = aliases->issue(p.account_id, p.session_fingerprint, SOURCE, now() + alias_seconds).token();
        return p;
    }

    // A plane over this adapter, its reserve and clock.
    MultiplayerHttpPlaneOptions plane_options(EndpointAttestor attest) const {
        MultiplayerHttpPlaneOptions options;
        // The plane gets a small catalogue with one reserve, whose id has to match the reserve in
        // the start bodies.
        options.reserves = {json::Object{{"id", RESERVE},
                                         {"name", "Frost Ridge"},
                                         {"species", json::Array{1}},
                                         {"border", json::Array{json::Array{0, 0}}},
                                         {"define", "RESERVE"}}};
        options.account_session_adapter = adapter;
        options.attest_endpoint = std::move(attest);
        // A raw pointer: the fixture keeps ownership of the clock, so a plane must be gone before
        // the fixture is.
        options.clock = fixture.clock.get();
        return options;
    }

    // Answers null when the start is refused, so tests check the result before using it. Each call
    // authorizes again from the same alias, and the results are separate authorizations resting on
    // one alias.
    AuthorizationHandle host_authorization(const Player& host) {
        const auto launch = adapter->authorize_start(host.alias, SOURCE, host_form);
        return launch ? launch->authorization() : nullptr;
    }

    // start is the id of the Map row to spawn at. The default 1 is the row with a selection behind
    // it, and 2 is the row that is only shown. The loctype has to agree with the LODGE of that
    // selection.
    JoinMultiplayerForm join_form(const Player& p, std::int64_t start = 1) const {
        JoinMultiplayerForm form;
        form.oauth_access_token = p.alias;
        form.start = start;
        form.loctype = "LODGE";
        form.loadout_id = 1;
        form.network_id = NETWORK;
        return form;
    }

    // Declared first because the next two initializers read it. The service pointer is moved out
    // of it, so tests must go through the service member and not through fixture.service.
    accounts::testing::ServiceFixture fixture;
    std::shared_ptr<accounts::AccountService> service{std::move(fixture.service)};
    std::shared_ptr<MultiplayerOAuthAliasService> aliases = std::make_shared<MultiplayerOAuthAliasService>(
        64, TokenHexSource(crypto::token_hex), *fixture.clock);
    // These three handles start with equal contents but are different objects. A join is accepted
    // although the join authority's handle and the mapped one are not the same pointer, so the
    // adapter compares contents.
    SelectionHandle start_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.1"));
    SelectionHandle join_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.1"));
    SelectionHandle mapped_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.1"));
    // Replaces the default two-row projection while set. Assigning nullptr empties the function
    // and brings the default back.
    std::function<MapProjectionHandle(const MapLocationsRequest&)> projection_for;
    std::optional<std::string> principal_source;
    std::string join_host_account, located_account;
    int principal_calls = 0;
    StartMultiplayerForm host_form = [] {
        StartMultiplayerForm form;
        form.start = 1;
        form.loctype = "LODGE";
        form.reserve = RESERVE;
        form.time = 540;
        form.max_players = 4;
        form.loadout_id = 1;
        form.public_game = true;
        return form;
    }();
    // Declared last, so it is built when everything its callbacks read is ready and goes first on
    // destruction.
    std::shared_ptr<BoundMultiplayerAccountSessionAdapter> adapter;
};

// Follows one start through the adapter: the alias resolves to account and session, the principal
// callback supplies the identity, and the start callback supplies the selection, which comes back
// as the very same handle.
TEST_F(MultiplayerAccountAdapter, StartBuildsTheAuthorizationFromAliasAndAccountSession) {
    const auto host = player("hunter1");
    const auto launch = adapter->authorize_start(host.alias, SOURCE, host_form);
    ASSERT_NE(launch, nullptr);
    const auto& authorization = *launch->authorization();
    EXPECT_EQ(authorization.account_id(), host.account_id);
    EXPECT_EQ(authorization.account_session_fingerprint(), host.session_fingerprint);
    EXPECT_EQ(authorization.trusted_source_ipv4(), SOURCE);
    // The alias ends first: its expiry is the authority's.
    EXPECT_EQ(authorization.authority_expires_at(), now() + 600);
    EXPECT_EQ(authorization.principal().handle(), "hunter1");
    EXPECT_EQ(launch->selection(), start_selection);
    // The authorization exposes its lease only as the base type. The cast shows that the adapter
    // stored the registry's binding in it, which ties the authorization to this alias.
    const auto* lease = dynamic_cast<const MultiplayerOAuthBindingLease*>(authorization.authority_lease().get());
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->binding().account_id(), host.account_id);
    EXPECT_TRUE(adapter->revalidate(launch->authorization()));
    EXPECT_TRUE(adapter->uses_alias_service(aliases.get()));
    // Same type, token source and clock, yet refused: only the registry instance the adapter was
    // built with counts.
    MultiplayerOAuthAliasService other(4, TokenHexSource(crypto::token_hex), *fixture.clock);
    EXPECT_FALSE(adapter->uses_alias_service(&other));
    std::ostringstream text;
    // Streaming either object prints its type name and a placeholder, so account ids and aliases
    // stay out of logs. The two texts run together because nothing is written between them.
    text << *adapter << *lease;
    EXPECT_EQ(text.str(), "BoundMultiplayerAccountSessionAdapter(<redacted>)MultiplayerOAuthBindingLease(<redacted>)");
}

TEST_F(MultiplayerAccountAdapter, RefusalsAreNull) {
    const auto host = player("hunter1");
    // Another source, an unknown alias, a principal for another address and a
    // refused selection all answer null.
    EXPECT_EQ(adapter->authorize_start(host.alias, OTHER_SOURCE, host_form), nullptr);
    EXPECT_EQ(adapter->authorize_start(std::string(40, 'a'), SOURCE, host_form), nullptr);
    // The alias and its source are right here. Only the address inside the principal differs from
    // the caller's, and that alone refuses the start.
    principal_source = OTHER_SOURCE;
    EXPECT_EQ(adapter->authorize_start(host.alias, SOURCE, host_form), nullptr);
    principal_source.reset();
    const auto kept = start_selection;
    start_selection = nullptr;
    EXPECT_EQ(adapter->authorize_start(host.alias, SOURCE, host_form), nullptr);
    start_selection = kept;
    // The alias stands but its account session has ended.
    const auto launch = adapter->authorize_start(host.alias, SOURCE, host_form);
    // Succeeds again because both altered members were put back, which shows that each earlier
    // null came from the one input changed for it.
    ASSERT_NE(launch, nullptr);
    ASSERT_TRUE(service->revoke_session(host.token));
    // The session was ended in the account service only, without touching the registry. Both an
    // existing authorization and a new start must therefore consult the service and not rely on
    // the alias alone.
    EXPECT_FALSE(adapter->revalidate(launch->authorization()));
    EXPECT_EQ(adapter->authorize_start(host.alias, SOURCE, host_form), nullptr);
    // An authorization that did not come from this adapter.
    EXPECT_FALSE(adapter->revalidate(nullptr));
    struct Foreign final : AuthorityLease {};
    const auto forged = std::make_shared<const MultiplayerAccountAuthorization>(
        launch->authorization()->account_id(), launch->authorization()->account_session_fingerprint(), SOURCE,
        launch->authorization()->authority_expires_at(), launch->authorization()->principal(),
        std::make_shared<const Foreign>());
    EXPECT_FALSE(adapter->revalidate(forged));
}

// The reverse of ending the session in the account service: here the bearer still stands and only
// the registry drops the session's aliases, which is enough to end what was built on them.
TEST_F(MultiplayerAccountAdapter, RevocationOfTheAccountSessionInTheRegistryEndsEveryAuthorization) {
    const auto host = player("hunter1");
    const auto first = host_authorization(host);
    const auto second = host_authorization(host);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Counts aliases, not authorizations. Both authorizations came from the host's single alias,
    // so the answer is 1.
    EXPECT_EQ(aliases->revoke_session(host.account_id, host.session_fingerprint), 1u);
    EXPECT_FALSE(adapter->revalidate(first));
    EXPECT_FALSE(adapter->revalidate(second));
    EXPECT_EQ(adapter->authorize_start(host.alias, SOURCE, host_form), nullptr);
}

// An authorization stores the earlier of alias expiry and session expiry, and revalidation
// compares that stored value with the current one. Even a later expiry ends it if the minimum
// moved.
TEST_F(MultiplayerAccountAdapter, AMovedAccountSessionExpiryEndsTheAuthorityOnlyWhenItChangesTheMinimum) {
    // The account session (1 h) ends before the alias (2 h): renewing it
    // moves the minimum.
    const auto short_session = player("hunter1", 2 * 3600.0, std::chrono::hours(1));
    auto authorization = host_authorization(short_session);
    ASSERT_NE(authorization, nullptr);
    // The smaller of 7200 seconds for the alias and 3600 for the session.
    EXPECT_EQ(authorization->authority_expires_at(), now() + 3600.0);
    // Without this step a renewal would give the same expiry as before and nothing would move.
    // After it, the renewed session ends at 3610 seconds from the start instead of 3600.
    fixture.clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(adapter->revalidate(authorization));
    ASSERT_TRUE(service->renew_active_session(short_session.token, std::chrono::hours(1)).has_value());
    // Neither limit has passed. The authorization still holds 3600 while the minimum is now 3610,
    // and that difference alone ends it.
    EXPECT_FALSE(adapter->revalidate(authorization));
    // A fresh authorization stands on the new minimum.
    authorization = host_authorization(short_session);
    ASSERT_NE(authorization, nullptr);
    EXPECT_TRUE(adapter->revalidate(authorization));

    // The alias (10 min) ends first: a renewal leaves the minimum alone.
    const auto short_alias = player("hunter2", 600);
    const auto kept = host_authorization(short_alias);
    ASSERT_NE(kept, nullptr);
    fixture.clock->advance(std::chrono::seconds(10));
    // The renewed session still ends well after the alias, so the minimum remains the alias's 600
    // seconds and the authorization is untouched.
    ASSERT_TRUE(service->renew_active_session(short_alias.token).has_value());
    EXPECT_TRUE(adapter->revalidate(kept));
    // And the alias's own expiry ends it.
    fixture.clock->advance(std::chrono::seconds(600));
    // Counted from the start of the test, the alias was issued at 10 seconds and ran out at 610.
    // The clock now stands at 620.
    EXPECT_FALSE(adapter->revalidate(kept));
}

// A join has to pass two checks: the join authority must return a selection, and the host's
// projection must offer the chosen row with the same spawn. Each block below breaks one of them
// and restores it.
TEST_F(MultiplayerAccountAdapter, JoinSpawnsOnlyWhereTheHostsMapOffers) {
    const auto host = player("hunter1");
    const auto joiner = player("hunter2");
    const auto host_auth = host_authorization(host);
    ASSERT_NE(host_auth, nullptr);
    // Passed through to the join authority, whose fixture callback ignores it.
    const LobbyVersion version(1, 1);

    // The mapped spawn, the join authority's selection at another hunt time.
    join_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.1", "time.1000"));
    const auto joined = adapter->authorize_join(joiner.alias, SOURCE, join_form(joiner), host_auth, host_form, version);
    // Accepted although the mapped selection says time.0900 and the join authority says time.1000:
    // the spawn has to match, the hunt time does not.
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->authorization()->account_id(), joiner.account_id);
    // The joiner receives the join authority's handle with its own time, not the handle from the
    // Map.
    EXPECT_EQ(joined->selection(), join_selection);
    // Both the selection and the Map rows are the host's.
    EXPECT_EQ(join_host_account, host.account_id);
    EXPECT_EQ(located_account, host.account_id);

    // Row 2 is shown but not selectable: the join authority alone would accept it.
    EXPECT_EQ(adapter->authorize_join(joiner.alias, SOURCE, join_form(joiner, 2), host_auth, host_form, version),
              nullptr);
    // The mapped spawn and another selection.
    join_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.2"));
    EXPECT_EQ(adapter->authorize_join(joiner.alias, SOURCE, join_form(joiner), host_auth, host_form, version), nullptr);
    join_selection = std::make_shared<const launch::FixedLaunchSelection>(selection("spawn.1"));
    // A projection for another request.
    projection_for = [&](const MapLocationsRequest&) {
        // Row and selection are the right ones, so the refusal comes from the request alone, which
        // names a different network.
        return std::make_shared<const MapLocationsProjection>(
            MapLocationsRequest(NETWORK + 1, RESERVE), std::vector<json::Value>{lodge_row(1)},
            std::vector<MapLocationSelection>{MapLocationSelection(1, "LODGE", mapped_selection)});
    };
    EXPECT_EQ(adapter->authorize_join(joiner.alias, SOURCE, join_form(joiner), host_auth, host_form, version), nullptr);
    projection_for = nullptr;
    // Without a locations provider only the join authority decides.
    const auto unmapped = make_adapter(false);
    // The host is started through the second adapter too, so that the authorization it checks is
    // one it built itself.
    const auto unmapped_host = unmapped->authorize_start(host.alias, SOURCE, host_form);
    ASSERT_NE(unmapped_host, nullptr);
    // Asks for row 2, which the adapter with a Map refused above. Here no projection is consulted,
    // so it passes.
    EXPECT_NE(unmapped->authorize_join(joiner.alias, SOURCE, join_form(joiner, 2), unmapped_host->authorization(),
                                       host_form, version),
              nullptr);
    // A missing provider is reported as an exception and not as null, because null would read as a
    // refusal of this caller.
    expect_error<MultiplayerContractUnavailable>(
        [&] { unmapped->authorize_locations(joiner.alias, SOURCE, MapLocationsRequest(NETWORK, RESERVE)); },
        "map locations authority is unavailable");

    // A host whose authority has gone.
    ASSERT_TRUE(service->revoke_session(host.token));
    // The joiner's own alias and session still stand. The join fails because the host's
    // authorization is revalidated as part of it.
    EXPECT_EQ(adapter->authorize_join(joiner.alias, SOURCE, join_form(joiner), host_auth, host_form, version), nullptr);
}

// The owner is the account whose rows are shown. Without a host authorization that is the caller;
// with one it is the host, while the caller must still be authorized in their own right.
TEST_F(MultiplayerAccountAdapter, MapLocationsOwnerRules) {
    const auto host = player("hunter1");
    const auto caller = player("hunter2");
    const MapLocationsRequest request(NETWORK, RESERVE);

    const auto own = adapter->authorize_locations(caller.alias, SOURCE, request);
    ASSERT_NE(own, nullptr);
    // The caller is their own owner, and both accessors return the same handle.
    EXPECT_EQ(own->owner_authorization(), own->authorization());
    EXPECT_EQ(located_account, caller.account_id);

    const auto host_auth = host_authorization(host);
    const auto hosted = adapter->authorize_locations(caller.alias, SOURCE, request, host_auth);
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted->owner_authorization(), host_auth);
    // Two identities in one result: the rows belong to the host, the permission to see them to the
    // caller.
    EXPECT_EQ(hosted->authorization()->account_id(), caller.account_id);
    EXPECT_EQ(located_account, host.account_id);

    EXPECT_EQ(adapter->authorize_locations(caller.alias, OTHER_SOURCE, request, host_auth), nullptr);
    // A null projection counts as an ordinary refusal and is passed on as null.
    projection_for = [&](const MapLocationsRequest&) -> MapProjectionHandle { return nullptr; };
    EXPECT_EQ(adapter->authorize_locations(caller.alias, SOURCE, request, host_auth), nullptr);
    // Answers for reserve 4 when asked about reserve 3. Here the mismatch throws, whereas
    // authorize_join answers null to a projection for another request.
    projection_for = [&](const MapLocationsRequest&) {
        return std::make_shared<const MapLocationsProjection>(MapLocationsRequest(NETWORK, RESERVE + 1),
                                                              std::vector<json::Value>{},
                                                              std::vector<MapLocationSelection>{});
    };
    expect_error<MultiplayerContractUnavailable>(
        [&] { adapter->authorize_locations(caller.alias, SOURCE, request, host_auth); },
        "map locations authority changed the request");
    // Puts the default projection back, so the next error can only come from the host.
    projection_for = nullptr;

    // The host's alias revoked: an error, not a refusal of the caller.
    ASSERT_TRUE(aliases->revoke_alias(host.alias, host.account_id, host.session_fingerprint, SOURCE));
    // Differs from authorize_join, which answers null once the host's authority has gone. Callers
    // of the two methods have to handle that case differently.
    expect_error<MultiplayerContractUnavailable>(
        [&] { adapter->authorize_locations(caller.alias, SOURCE, request, host_auth); },
        "map locations host authority is invalid");
}

// The plane takes the alias out of the form body and passes it on with the caller's address. The
// adapter's null then surfaces as an authentication error.
TEST_F(MultiplayerAccountAdapter, TheControlPlaneRefusesAnAliasFromAnotherSource) {
    const auto host = player("hunter1");
    // This attestor turns down every endpoint. Starting a game does not need one, so the start
    // below still succeeds.
    MultiplayerHttpControlPlane plane(plane_options([](const MultiplayerPrincipal&, const EndpointClaim&) {
        return std::optional<PeerEndpoint>();
    }));
    // The plane accepts exactly the aliases of its adapter's registry.
    EXPECT_TRUE(plane.uses_oauth_alias_service(aliases.get()));
    MultiplayerOAuthAliasService other(4, TokenHexSource(crypto::token_hex), *fixture.clock);
    EXPECT_FALSE(plane.uses_oauth_alias_service(&other));
    EXPECT_FALSE(plane.uses_oauth_alias_service(nullptr));
    const std::string body = "oauth_access_token=" + host.alias +
                             "&start=1&loctype=LODGE&reserve=3&time=540&name=Dawn&description=&public_game=1"
                             "&free_players=0&hs_min=&hs_max=&password=&max_players=4&loadout_id=1";
    expect_error<MultiplayerAuthenticationError>([&] { plane.start(body, OTHER_SOURCE); },
                                                 "stock token is invalid");
    // The same body works from the right address, so the refused attempt did not use up the alias.
    const auto launch = plane.start(body, SOURCE);
    ASSERT_TRUE(launch.binding().has_value());
    EXPECT_EQ(launch.binding()->authorization->account_id(), host.account_id);
}

// A hunter's four games crash after presence: within the presence lease
// her launcher's next mint is refused (every alias of her share carries a
// game that may still be live); one past the lease the silent sessions hold
// no alias and the mint replaces the least recently used one, whose game
// ends at its next revalidation.
TEST_F(MultiplayerAccountAdapter, GamesSilentPastThePresenceLeaseHoldNoAlias) {
    auto hunter = player("hunter1");
    // Attests the claimed port at the principal's own address, so the hosts here can connect and
    // report presence.
    auto options = plane_options([](const MultiplayerPrincipal& p, const EndpointClaim& c) {
        return std::optional<PeerEndpoint>(PeerEndpoint(p.client_address(), c.port()));
    });
    // Raises the lobby limit to the alias share. Otherwise the lobby limit could stop the starts
    // before the share is full.
    options.max_lobbies_per_account = DEFAULT_MAX_ALIASES_PER_ACCOUNT;
    MultiplayerHttpControlPlane plane(std::move(options));
    const auto mint = [&] { return aliases->issue(hunter.account_id, hunter.session_fingerprint, SOURCE, now() + 600); };
    std::vector<MultiplayerLaunch> games;
    for (std::int64_t i = 0; i < DEFAULT_MAX_ALIASES_PER_ACCOUNT; ++i) {
        // The first game uses the alias that player() already issued. Minting one for every game
        // would add up to one more than the share.
        const std::string token = i == 0 ? hunter.alias : mint().token();
        games.push_back(plane.start("oauth_access_token=" + token +
                                        "&start=1&loctype=LODGE&reserve=3&time=540&name=Dawn&description=&public_game=1"
                                        "&free_players=0&hs_min=&hs_max=&password=&max_players=4&loadout_id=1",
                                    SOURCE));
        // Every game connects and then reports presence, which starts the period of silence
        // measured below.
        plane.connect_network(games.back().session(), SOURCE);
        ASSERT_TRUE(plane.observe_heartbeat(
            games.back().session(),
            testing::plane::host_presence(games.back().binding()->authorization->principal(), 10 + i), SOURCE));
    }
    // The last game heartbeats once more before all four go silent.
    fixture.clock->advance(std::chrono::seconds(5));
    // Heard at 5 seconds, while the other games were last heard at 0.
    plane.observe_heartbeat(games.back().session(), R"({"events":[]})", SOURCE);
    // The clock is now at 45 seconds. The earlier games have been silent for exactly 45, and the
    // mint is still refused, so the lease includes its last instant.
    fixture.clock->advance(std::chrono::seconds(40));
    expect_error<MultiplayerOAuthCapacityError>([&] { mint(); }, "multiplayer OAuth account share is reached");
    // At 45.001 seconds the earlier games are past the lease, but the last one has been silent for
    // only 40.001. No alias has reached its 600 seconds, so expiry plays no part.
    fixture.clock->advance(std::chrono::milliseconds(1));
    EXPECT_NO_THROW(mint());
    // The first game's alias was the least recently used: that game is over,
    // the last one (heard 5 s later) still stands.
    EXPECT_FALSE(plane.revalidate_account_session(games.front().session(), hunter.account_id,
                                                  hunter.session_fingerprint, games.front().binding()->network_id,
                                                  true, true));
    EXPECT_TRUE(plane.revalidate_account_session(games.back().session(), hunter.account_id, hunter.session_fingerprint,
                                                 games.back().binding()->network_id, true, true));
}

// Each row leaves out one required collaborator and expects the message naming it. The callbacks
// only have to be present, so they return empty answers.
TEST_F(MultiplayerAccountAdapter, ConstructionRows) {
    const PrincipalProvider principal = [](const accounts::Account&, std::string_view) {
        return std::optional<MultiplayerPrincipal>();
    };
    const StartSelectionAuthorizer start = [](const accounts::Account&, const StartMultiplayerForm&) {
        return SelectionHandle();
    };
    const JoinSelectionAuthorizer join = [](const accounts::Account&, const JoinMultiplayerForm&,
                                            const accounts::Account&, const StartMultiplayerForm&,
                                            const LobbyVersion&) { return SelectionHandle(); };
    using Adapter = BoundMultiplayerAccountSessionAdapter;
    // The locations provider is left out in these rows because it is optional.
    expect_error<MultiplayerHttpError>([&] { Adapter(nullptr, aliases, principal, start, join); },
                                       "multiplayer account service is invalid");
    expect_error<MultiplayerHttpError>([&] { Adapter(service, nullptr, principal, start, join); },
                                       "multiplayer OAuth service is invalid");
    // Passing nullptr creates an empty std::function, which the constructor has to detect itself,
    // since it would otherwise fail only when first called.
    expect_error<MultiplayerHttpError>([&] { Adapter(service, aliases, nullptr, start, join); },
                                       "multiplayer principal provider is invalid");
    expect_error<MultiplayerHttpError>([&] { Adapter(service, aliases, principal, nullptr, join); },
                                       "multiplayer start selection authority is invalid");
    expect_error<MultiplayerHttpError>([&] { Adapter(service, aliases, principal, start, nullptr); },
                                       "multiplayer join selection authority is invalid");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
