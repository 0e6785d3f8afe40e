// The account multiplayer authority and its snapshots, and the composition
// of the in-process runtime, over a real AccountService on a SQLite file, a
// loaded runtime configuration and a synthetic Application document.

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_oracle.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"
#include "server/state/statistics_domain.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace brackmoor::server::multiplayer {

namespace testing {
// Gives tests writable access to parts of a loaded configuration, so they can put it in a state to
// be refused. The references point into config and must not outlive it.
struct MultiplayerRuntimeConfigSeam {
    static PrincipalMetadataPolicy& principal(MultiplayerRuntimeConfig& config) { return config.principal_; }
    static RuntimeSelectionIndexes& indexes(MultiplayerRuntimeConfig& config) { return config.indexes_; }
};
}  // namespace testing

namespace {

using testing::expect_error;
using testing::runtime::binding;
using testing::runtime::application;
using testing::runtime::Files;

// tent_selection and the bindings spell this reserve as "reserve.3"; change them together.
constexpr std::int64_t RESERVE = 3;

// A statistics state with nothing recorded.
json::Value stats() { return state::empty_statistics_domain(); }
// A loopback address, because the configuration loaded here runs in loopback mode and refuses
// other sources.
const std::string SOURCE = "127.0.0.1";

// The position is in thousandths of the units in tent_row: 1, -2.5 and 3.0 there are 1000, -2500
// and 3000 here. A snapshot refuses a selection that does not match its row, so change both
// together.
launch::CatalogWorldItemSpawn tent_spawn(std::int64_t guid, std::int64_t item = 135, std::string define = "TENT") {
    launch::CatalogWorldItemSpawn spawn;
    spawn.guid = guid;
    spawn.item_id = item;
    spawn.define = std::move(define);
    spawn.position = {1000, -2500, 3000};
    spawn.direction = {0, 0, 1};
    return spawn;
}

// An account tent: its selection in the environment of reserve 3 at 540.
launch::FixedLaunchSelection tent_selection(const std::string& account_id, std::int64_t guid,
                                            std::int64_t item = 135, std::string define = "TENT") {
    // The spawn id is derived from the account and the guid, so a selection must be built with the
    // id of the account whose snapshot will hold it.
    launch::FixedLaunchSelection s;
    s.client_build = "build-1";
    s.reserve_id = "reserve.3";
    s.spawn_id = launch::account_tent_spawn_id(account_id, guid);
    s.loadout_id = "loadout.1";
    s.time_id = "time.0900";
    s.language = "en_GB";
    s.world_reserve_id = RESERVE;
    s.world_item_spawn = tent_spawn(guid, item, std::move(define));
    return s;
}

// Guid, item id and define must equal those given to tent_selection when the two are used as a
// pair. The define fills both "type" and "define".
json::Value tent_row(std::int64_t guid, std::int64_t item = 135, std::string define = "TENT") {
    return json::Object{{"id", guid},
                        {"pos", json::Object{{"x", 1}, {"y", -2.5}, {"z", 3.0}}},
                        {"name", "Tent"},
                        {"type", define},
                        {"define", define},
                        {"reserve", RESERVE},
                        {"metadata", json::Object{{"owner", nullptr}}},
                        {"description", nullptr},
                        {"item_id", item}};
}

// Tests edit files and snapshots, then build an authority over them. The two act at different
// times: the configuration is read when the authority is built, a snapshot each time the provider
// is asked.
class MultiplayerAuthority : public ::testing::Test {
protected:
    MultiplayerAuthority() {
        // Bindings: (3, 1, LODGE) and (3, 77, TENT), both static rows.
        files.document.as_object().insert_or_assign(
            "selection_bindings", json::Array{binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                                              binding(3, 77, "TENT", 540, "reserve.3", "spawn.2")});
    }

    // Loads the files afresh on each call. An authority built earlier keeps its old configuration,
    // so a test that edits files must build another.
    std::shared_ptr<const MultiplayerRuntimeConfig> config() {
        return std::make_shared<const MultiplayerRuntimeConfig>(files.load());
    }
    // Rows are start, reserve and type. Row 2 has no binding in this fixture, which makes it a
    // place that is shown but cannot be selected.
    std::shared_ptr<const StaticMapLocationCatalog> static_map(
        const std::vector<std::tuple<int, int, std::string>>& rows = {{1, 3, "LODGE"}, {2, 3, "LODGE"}, {77, 3, "TENT"}}) {
        return std::make_shared<const StaticMapLocationCatalog>(StaticMapLocationCatalog::from_application_body(application(rows)));
    }
    // Without an argument, the configuration is loaded from the files as they stand now.
    std::shared_ptr<const MultiplayerRuntimeAuthority> authority(
        std::shared_ptr<const MultiplayerRuntimeConfig> with = nullptr) {
        return std::make_shared<const MultiplayerRuntimeAuthority>(with ? with : config(), service, purchases,
                                                                   static_map(), provider);
    }
    accounts::Account account(const std::string& name) {
        return service->register_account(name, "correct horse battery staple", name);
    }
    // Replaces the account's whole snapshot. Authorities that already exist see the change, since
    // the provider looks the account up on every call.
    void give(const accounts::Account& who, std::vector<json::Value> rows = {},
              std::vector<launch::FixedLaunchSelection> tents = {}) {
        snapshots[who.account_id()] = {who.account_id(), stats(), std::nullopt, std::move(rows), std::move(tents)};
    }
    // The default 540 is minutes after midnight, 09:00, and equals the time of the fixture's
    // bindings, so no time shift happens unless a test asks for one.
    StartMultiplayerForm start_form(std::int64_t start, std::string loctype, std::int64_t time = 540) const {
        StartMultiplayerForm form;
        form.start = start;
        form.loctype = std::move(loctype);
        form.reserve = RESERVE;
        form.time = time;
        form.max_players = 4;
        form.loadout_id = 1;
        form.public_game = true;
        return form;
    }

    Files files;
    // Must stay declared before service: members are initialised in order, and service is moved
    // out of this one. It is also destroyed later, so what it still holds outlives the service.
    accounts::testing::ServiceFixture fixture;
    std::shared_ptr<accounts::AccountService> service{std::move(fixture.service)};
    std::shared_ptr<const store::PurchaseCatalog> purchases = testing::runtime::purchases();
    // Kept as plain fields, so the snapshot's own checks run when the provider builds it, inside
    // the call under test.
    std::map<std::string, AccountMultiplayerSnapshot::Fields> snapshots;
    std::string provide_for;  // when set, every snapshot is this account's
    // An account with no entry makes at() throw, which stands for a provider that fails. Tests
    // must therefore call give() first, even for an account without tents.
    AccountSnapshotProvider provider = [this](const accounts::Account& who) {
        const auto& id = provide_for.empty() ? who.account_id() : provide_for;
        return std::make_shared<const AccountMultiplayerSnapshot>(snapshots.at(id));
    };
};

TEST_F(MultiplayerAuthority, SnapshotRules) {
    const std::string id = accounts::testing::account_id(1);
    // Two rows but one selection: tent 89 is listed and cannot be chosen.
    const AccountMultiplayerSnapshot snapshot({id, stats(), std::nullopt, {tent_row(88), tent_row(89)},
                                               {tent_selection(id, 88)}});
    EXPECT_EQ(snapshot.dynamic_row_count(), 2u);  // a row without a selection stands
    EXPECT_EQ(snapshot.selections_for(RESERVE).size(), 1u);
    EXPECT_EQ(snapshot.dynamic_rows_for(RESERVE).as_array().size(), 2u);
    EXPECT_EQ(snapshot.dynamic_rows_for(4).as_array().size(), 0u);
    EXPECT_TRUE(snapshot.statistics_total().is_object());
    std::ostringstream text;
    text << snapshot;
    EXPECT_EQ(text.str(), "AccountMultiplayerSnapshot(rows=2, selections=1)");
    // Reserve 0 is an invalid argument, while reserve 4 above is valid and merely has no rows.
    expect_error<MultiplayerRuntimeError>([&] { snapshot.selections_for(0); }, "account multiplayer reserve is invalid");

    using Fields = AccountMultiplayerSnapshot::Fields;
    // One thousandth off: the row's z of 3.0 stands for 3000, so 3001 no longer describes the same
    // tent.
    auto moved = tent_selection(id, 88);
    moved.world_item_spawn->position.z = 3001;
    // The space makes the define malformed, so this fails as an invalid selection before it is
    // compared with its row.
    auto untyped = tent_selection(id, 88);
    untyped.world_item_spawn->define = "TENT BAD";
    // Fields left out at the end of an entry keep their defaults. The expected message shows which
    // check answered, so the order of checks matters where an entry could fail several.
    const std::pair<Fields, const char*> rows[] = {
        {{"ABC", stats()}, "multiplayer account identity is invalid"},
        {{id, json::Array{}}, "account multiplayer statistics are invalid"},
        {{id, stats(), std::nullopt, {tent_row(88), tent_row(88)}}, "account multiplayer Map rows are invalid"},
        {{id, stats(), std::nullopt, std::vector<json::Value>(MAX_MAP_LOCATION_ROWS + 1, tent_row(1))},
         "account multiplayer Map rows are invalid"},
        {{id, stats(), std::nullopt, {json::Object{{"id", 1}}}}, "account multiplayer Map row is invalid"},
        {{id, stats(), std::nullopt, {tent_row(88)}, {moved}}, "account multiplayer selections are inconsistent"},
        {{id, stats(), std::nullopt, {tent_row(88)}, {tent_selection(id, 88), tent_selection(id, 88)}},
         "account multiplayer selections are inconsistent"},
        {{id, stats(), std::nullopt, {tent_row(88)}, {untyped}}, "account multiplayer selection is invalid"},
    };
    // The trace names the failing entry by its expected message.
    for (const auto& [fields, message] : rows) {
        SCOPED_TRACE(message);
        try {
            // Construction alone must throw. An exception of another type is not caught here and
            // fails the test too.
            AccountMultiplayerSnapshot{fields};
            ADD_FAILURE() << "no error";
        } catch (const MultiplayerRuntimeError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

TEST_F(MultiplayerAuthority, PrincipalComesFromTheAccountAndThePolicy) {
    const auto a = authority();
    const auto hunter = account("hunter1");
    // An empty snapshot is still needed: the principal is built from it as well as from the
    // account.
    give(hunter);
    const auto principal = a->principal(hunter, SOURCE);
    EXPECT_EQ(principal.subject_fingerprint(), MultiplayerRuntimeAuthority::account_subject_fingerprint(hunter.account_id()));
    // The user id comes from the account service's game identity, not from the snapshot.
    EXPECT_EQ(principal.user_id(), service->get_game_identity(hunter.account_id()).veltane_user_id());
    EXPECT_EQ(principal.handle(), "hunter1");
    EXPECT_EQ(principal.avatar(), "Hunter");
    // Follows from the empty statistics given above.
    EXPECT_EQ(principal.hunterscore(), 0);
    // The colour is chosen by the policy from the account id, so the same account gets the same
    // colour each time.
    EXPECT_EQ(principal.color(), a->config()->principal().color_for_account_id(hunter.account_id()));
    EXPECT_EQ(principal.client_address(), SOURCE);

    // Loopback mode: only a loopback source.
    expect_error<MultiplayerRuntimeUnavailable>([&] { a->principal(hunter, "10.0.0.1"); },
                                                "multiplayer trusted source is unavailable");
    // Another account's snapshot, or none.
    const auto other = account("hunter2");
    give(other);
    // The provider now answers for hunter1 with hunter2's snapshot. It is valid in itself, so the
    // refusal comes from comparing account ids.
    provide_for = other.account_id();
    expect_error<MultiplayerRuntimeUnavailable>([&] { a->principal(hunter, SOURCE); },
                                                "account multiplayer snapshot is unavailable");
    // No snapshot has this key, so the provider throws. The authority turns that into the same
    // error as a foreign snapshot.
    provide_for = "missing";
    expect_error<MultiplayerRuntimeUnavailable>([&] { a->principal(hunter, SOURCE); },
                                                "account multiplayer snapshot is unavailable");

    // The subject fingerprint as python3 computes it.
    const auto expected = brackmoor::testing::run_python(
        "import hashlib, sys\n"
        "print(hashlib.sha256(b'brackmoor-veltane-multiplayer-account-subject-v1\\x00' + bytes.fromhex(sys.argv[2])).hexdigest())\n",
        "", hunter.account_id());
    // One printed line is expected, and the assertion guards expected[0] below. The digest covers
    // a fixed label, a zero byte and the account id decoded from hex, not its text.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(MultiplayerRuntimeAuthority::account_subject_fingerprint(hunter.account_id()), expected[0]);
    expect_error<MultiplayerRuntimeError>([&] { MultiplayerRuntimeAuthority::account_subject_fingerprint("ABC"); },
                                          "multiplayer account identity is invalid");
}

TEST_F(MultiplayerAuthority, StartAndJoinCandidates) {
    const auto host = account("hunter1");
    const auto joiner = account("hunter2");
    // The host owns tents 77 (on the configured static TENT spawn) and 88.
    give(host, {tent_row(77), tent_row(88)}, {tent_selection(host.account_id(), 77), tent_selection(host.account_id(), 88)});
    give(joiner);
    const auto a = authority();

    // Answered by the binding for start 1, LODGE; none of the host's tents has that start and
    // type.
    const auto lodge = a->authorize_start(host, start_form(1, "LODGE"));
    ASSERT_NE(lodge, nullptr);
    EXPECT_EQ(lodge->spawn_id, "spawn.1");
    // Moved to a canonical hunt time.
    EXPECT_EQ(a->authorize_start(host, start_form(1, "LODGE", 600))->time_id, "time.1000");
    // A configured selection and a tent both answer: two candidates.
    EXPECT_EQ(a->authorize_start(host, start_form(77, "TENT")), nullptr);
    // The tent alone.
    const auto tent = a->authorize_start(host, start_form(88, "TENT"));
    // Start 88 appears in no binding, so the host's tent is the single candidate and the answer is
    // unambiguous.
    ASSERT_NE(tent, nullptr);
    EXPECT_EQ(tent->spawn_id, launch::account_tent_spawn_id(host.account_id(), 88));
    // The joiner has no tents, but spawns in the host's world.
    JoinMultiplayerForm join;
    // The join names the host's tent by guid. The lookup must therefore use the host's snapshot,
    // since the joiner's is empty.
    join.start = 88;
    join.loctype = "TENT";
    join.loadout_id = 1;
    join.network_id = 1'000'000'000;
    EXPECT_NE(a->authorize_join(joiner, join, host, start_form(88, "TENT"), LobbyVersion(1, 1)), nullptr);
    // Nobody has a tent 89. An unknown place gives null, not an exception.
    join.start = 89;
    EXPECT_EQ(a->authorize_join(joiner, join, host, start_form(88, "TENT"), LobbyVersion(1, 1)), nullptr);

    // A private start or join under the "disabled" policy.
    files.at({"private_lobbies"}).insert_or_assign("policy", "disabled");
    // A second authority is needed because a was built under the earlier policy and keeps it.
    const auto closed = authority();
    auto hidden = start_form(1, "LODGE");
    // A lobby is private when public_game is false; the policy does not look at the password,
    // which stays unset here.
    hidden.public_game = false;
    EXPECT_EQ(closed->authorize_start(host, hidden), nullptr);
    EXPECT_NE(closed->authorize_start(host, start_form(1, "LODGE")), nullptr);
    // Start 1 LODGE is a configured place, so the null below comes from the host's form being
    // private.
    join.start = 1;
    join.loctype = "LODGE";
    EXPECT_EQ(closed->authorize_join(joiner, join, host, hidden, LobbyVersion(1, 1)), nullptr);
}

TEST_F(MultiplayerAuthority, PrivateJoinNeedsAnotherAccountAndUser) {
    const auto a = authority();
    // Makes a principal whose subject is one character repeated 64 times, so the subject and the
    // user id can be varied separately.
    const auto make = [](char subject, std::int64_t user) {
        return MultiplayerPrincipal(std::string(64, subject), user, "H", "", 0, "aabbcc", SOURCE, "GB", "EU");
    };
    const JoinMultiplayerForm form;
    // Both must differ. The next two cases share the subject alone and the user id alone, and
    // either match is enough to refuse.
    EXPECT_TRUE(a->authorize_private_join(make('a', 1), make('b', 2), form));
    EXPECT_FALSE(a->authorize_private_join(make('a', 1), make('a', 2), form));
    EXPECT_FALSE(a->authorize_private_join(make('a', 1), make('b', 1), form));
    // Under this policy even two distinct accounts are refused.
    files.at({"private_lobbies"}).insert_or_assign("policy", "disabled");
    EXPECT_FALSE(authority()->authorize_private_join(make('a', 1), make('b', 2), form));
}

TEST_F(MultiplayerAuthority, MapLocations) {
    const auto host = account("hunter1");
    // Row 90 has no selection on purpose: it must count among the rows but not among the
    // selections.
    give(host, {tent_row(88), tent_row(90)}, {tent_selection(host.account_id(), 88)});
    const auto a = authority();
    const MapLocationsRequest request(1'000'000'000, RESERVE);
    const auto projection = a->locations(host, request);
    ASSERT_NE(projection, nullptr);
    EXPECT_EQ(projection->row_count(), 5u);  // three static, two dynamic
    EXPECT_EQ(projection->selection_count(), 3u);  // 1 LODGE, 77 TENT, tent 88
    EXPECT_NE(projection->selection_for(1, "LODGE"), nullptr);
    EXPECT_EQ(projection->selection_for(2, "LODGE"), nullptr);  // shown, not selectable
    EXPECT_NE(projection->selection_for(88, "TENT"), nullptr);
    // The dynamic counterpart of static row 2: listed, with nothing to select.
    EXPECT_EQ(projection->selection_for(90, "TENT"), nullptr);

    // A tent whose (item id, define) is neither stock nor configured.
    give(host, {tent_row(88, 9999, "HUT")}, {tent_selection(host.account_id(), 88, 9999, "HUT")});
    expect_error<MultiplayerRuntimeUnavailable>([&] { a->locations(host, request); },
                                                "dynamic Map selection is inconsistent");
    // A dynamic row that repeats a static row's id.
    give(host, {tent_row(1)});
    expect_error<MultiplayerRuntimeUnavailable>([&] { a->locations(host, request); },
                                                "multiplayer Map projection is unavailable");
    // Two environments for the reserve.
    files.document.as_object().insert_or_assign(
        "selection_bindings", json::Array{binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                                          binding(3, 77, "TENT", 600, "reserve.3", "spawn.2")});
    // The bindings for reserve 3 now name two times, 540 and 600, so there is no single
    // environment to place a tent in.
    const auto split = authority();
    // Puts a valid tent back, or the repeated row 1 from the step before would still be in the
    // snapshot.
    give(host, {tent_row(88)}, {tent_selection(host.account_id(), 88)});
    expect_error<MultiplayerRuntimeUnavailable>([&] { split->locations(host, request); },
                                                "dynamic Map selection environment is ambiguous");
}

TEST(MultiplayerComposition, StaticMapCoverageAndConstruction) {
    // A local struct and not a gtest fixture, so each block below starts from fresh files and a
    // fresh service.
    struct Fixture {
        Files files;
        accounts::testing::ServiceFixture accounts_fixture;
        std::shared_ptr<accounts::AccountService> service{std::move(accounts_fixture.service)};
        std::shared_ptr<const store::PurchaseCatalog> purchases = testing::runtime::purchases();
        // A null answer will do, as these cases test construction and ask for no snapshot.
        AccountSnapshotProvider provider = [](const accounts::Account&) {
            return std::shared_ptr<const AccountMultiplayerSnapshot>();
        };
        // The authority is a temporary, dropped at once; whether its constructor throws is the
        // result. Files and purchases are read on each call, so a test can change them between
        // builds.
        void build(const std::string& application_body, launch::LauncherCatalog catalog =
                                                            testing::runtime::default_catalog()) {
            const auto config = std::make_shared<const MultiplayerRuntimeConfig>(
                files.load(catalog));
            MultiplayerRuntimeAuthority(config, service, purchases,
                                        std::make_shared<const StaticMapLocationCatalog>(
                                            StaticMapLocationCatalog::from_application_body(application_body)),
                                        provider);
        }
    };
    const auto both = application({{1, 3, "LODGE"}, {2, 3, "LODGE"}});
    {
        Fixture f;
        // Shows that the unchanged fixture is accepted, so each error below comes from the one
        // thing that was changed.
        EXPECT_NO_THROW(f.build(both));
        // The only row is in reserve 4, which leaves reserve 3 without any.
        expect_error<MultiplayerRuntimeError>([&] { f.build(application({{1, 4, "LODGE"}})); },
                                              "multiplayer static Map coverage is incomplete");
        // Reserve 3 has rows again, but start 2 is now a STAND, so the selection for LODGE at 2
        // finds no row of its type.
        expect_error<MultiplayerRuntimeError>([&] { f.build(application({{1, 3, "LODGE"}, {2, 3, "STAND"}})); },
                                              "multiplayer static selection has no Map row");
        // Assigned to the fixture, so the next build uses it; the map is the one accepted above.
        f.purchases = testing::runtime::purchases(false);
        expect_error<MultiplayerRuntimeError>([&] { f.build(both); },
                                              "multiplayer Dedazi Rivud catalogue is unavailable");
    }
    {
        Fixture f;
        // An empty function is refused when the authority is built, not at the first request.
        f.provider = nullptr;
        expect_error<MultiplayerRuntimeError>([&] { f.build(both); }, "multiplayer account snapshot provider is invalid");
    }
    // A tent binding: its GUID and define must be its stock start and type,
    // and no static row may have them.
    const auto tent_catalog = testing::runtime::catalog(
        {{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.tent", 3, "base", tent_spawn(77)}});
    // The catalogue's tent spawn has guid 77, so a start of 77 fits it and 78 does not.
    const auto tent_bindings = [](std::int64_t start) {
        return json::Array{binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                           binding(3, start, "TENT", 540, "reserve.3", "spawn.tent")};
    };
    {
        Fixture f;
        f.files.document.as_object().insert_or_assign("selection_bindings", tent_bindings(77));
        // No static row for 77 is needed here, because the spawn carries a world item. Bindings to
        // ordinary spawns do need one.
        EXPECT_NO_THROW(f.build(application({{1, 3, "LODGE"}}), tent_catalog));
        // The same bindings with a static (77, TENT) row added: one place would then be described
        // twice.
        expect_error<MultiplayerRuntimeError>([&] { f.build(application({{1, 3, "LODGE"}, {77, 3, "TENT"}}), tent_catalog); },
                                              "multiplayer dynamic selection collides with a static Map row");
        // 78 is not the guid of the bound spawn, so the binding contradicts the catalogue.
        f.files.document.as_object().insert_or_assign("selection_bindings", tent_bindings(78));
        expect_error<MultiplayerRuntimeError>([&] { f.build(application({{1, 3, "LODGE"}}), tent_catalog); },
                                              "multiplayer dynamic selection binding is inconsistent");
    }
}

TEST(MultiplayerComposition, ComposedRuntimeSharesItsObjects) {
    Files files;
    accounts::testing::ServiceFixture accounts_fixture;
    std::shared_ptr<accounts::AccountService> service{std::move(accounts_fixture.service)};
    const auto purchases = testing::runtime::purchases();
    const auto static_map = std::make_shared<const StaticMapLocationCatalog>(
        StaticMapLocationCatalog::from_application_body(application({{1, 3, "LODGE"}, {2, 3, "LODGE"}})));
    const AccountSnapshotProvider provider = [](const accounts::Account& who) {
        return std::make_shared<const AccountMultiplayerSnapshot>(
            AccountMultiplayerSnapshot::Fields{who.account_id(), stats()});
    };
    // One clock serves the sidecar, the attestor and the runtime, so their times agree. It is
    // passed by reference and pointer and must outlive them, hence its place before them.
    ManualClock clock;
    // Started before the configuration is loaded, because its ports and endpoint id are known only
    // once it runs and are written into the files below.
    brackmoor::testing::NatSidecarStandin sidecar(files.key, clock);
    files.at({"facilitator"}).insert_or_assign("port", sidecar.udp_port());
    files.at({"facilitator"}).insert_or_assign("bind_port", sidecar.udp_port());
    files.at({"endpoint_attestor"}).insert_or_assign("endpoint_id", sidecar.endpoint_id());
    files.at({"endpoint_attestor"}).insert_or_assign("control_port", sidecar.control_port());
    // Must follow the edits above, or the configuration would point at ports other than the
    // sidecar's.
    const auto config = std::make_shared<const MultiplayerRuntimeConfig>(files.load());
    // The same object comes back, not a copy, so callers can go on using the reference.
    EXPECT_EQ(&validate_multiplayer_runtime_config(config.get()), config.get());
    const auto attestor = NatAdmissionEndpointAttestor::from_runtime_config(*config, clock);

    const auto runtime =
        compose_multiplayer_runtime(config, service, purchases, static_map, provider, attestor, &clock);
    EXPECT_EQ(runtime->ownership_model(), "single-process-in-memory/v1");
    EXPECT_TRUE(runtime->accepts_trusted_source_ipv4("127.0.0.1"));
    EXPECT_FALSE(runtime->accepts_trusted_source_ipv4("10.0.0.1"));
    std::ostringstream text;
    text << *runtime << *runtime->authority();
    EXPECT_EQ(text.str(), "InProcessMultiplayerRuntime(ownership_model=single-process-in-memory/v1)"
                          "MultiplayerRuntimeAuthority(<redacted>)");
    EXPECT_EQ(runtime->control_plane()->safe_summary().as_object().at("max_sessions").as_int64(), 16);
    // Run before any launch, so the sidecar must report counters at their defaults.
    EXPECT_EQ(preflight_multiplayer_transport(runtime.get(), attestor.get()), NatAdmissionCounters{});

    // Through the graph: an alias, a start and the host's Map answer.
    const auto issued = service->register_with_session("hunter1", "correct horse battery staple", "hunter1");
    const auto session = service->active_session_for_token(issued.token());
    // Taken from the manual clock, since the runtime judges the alias's expiry by that clock and
    // not by the system's.
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    // The alias is issued for one account, one account session and one source address, and the
    // requests below come from that same address. It lasts 600 seconds.
    const auto alias = runtime->oauth_aliases()
                           ->issue(issued.account().account_id(), session->fingerprint(), SOURCE, now + 600)
                           .token();
    // Asks for minute 600, which is 10:00, so the selection must come back with time.1000.
    const auto launch = runtime->control_plane()->start(
        "oauth_access_token=" + alias +
            "&start=1&loctype=LODGE&reserve=3&time=600&name=Dawn&description=&public_game=1&free_players=0"
            "&hs_min=&hs_max=&password=&max_players=4&loadout_id=1",
        SOURCE);
    // Asserted, because the lines below read the binding for its selection and network id.
    ASSERT_TRUE(launch.binding().has_value());
    EXPECT_EQ(launch.binding()->selection->time_id, "time.1000");
    const auto rows = runtime->map_locations()->response_payload(
        "oauth_access_token=" + alias + "&network_id=" + std::to_string(launch.binding()->network_id) + "&reserve=3",
        SOURCE);
    // The two static rows alone: the provider's snapshot for this account has no tents.
    EXPECT_EQ(rows.as_array().size(), 2u);

    // The clock and the rest of the graph are the accepted ones; the missing attestor is the
    // single difference.
    expect_error<MultiplayerRuntimeError>(
        [&] { compose_multiplayer_runtime(config, service, purchases, static_map, provider, nullptr, &clock); },
        "multiplayer endpoint admission controller is unavailable");
    expect_error<MultiplayerRuntimeUnavailable>([&] { preflight_multiplayer_transport(nullptr, attestor.get()); },
                                                "multiplayer runtime is unavailable");
    // A sidecar that has gone.
    const auto gone = std::make_shared<NatAdmissionEndpointAttestor>(
        sidecar.endpoint_id(), "127.0.0.1", 1, "127.0.0.1", sidecar.udp_port(), "127.0.0.1", sidecar.udp_port(), 16,
        files.key, clock);
    // Uses the sidecar's endpoint id, key and UDP port, but control port 1 in place of the real
    // one. The runtime is the one that passed above, so the failure comes from the control
    // endpoint.
    expect_error<NatAdmissionUnavailable>([&] { preflight_multiplayer_transport(runtime.get(), gone.get()); },
                                          "NAT admission control endpoint is unavailable");
}

TEST(MultiplayerComposition, DirectlyBuiltConfigurationsAreProvenAgain) {
    Files files;
    // Each block below changes its own copy, so one case cannot affect the next.
    const auto loaded = files.load();
    expect_error<MultiplayerRuntimeError>([] { validate_multiplayer_runtime_config(nullptr); },
                                          "multiplayer runtime configuration is invalid");
    {
        auto config = loaded;
        // One colour in two letter cases, which the palette may not hold.
        testing::MultiplayerRuntimeConfigSeam::principal(config).color_palette = {"aabbcc", "AABBCC"};
        expect_error<MultiplayerRuntimeError>([&] { validate_multiplayer_runtime_config(&config); },
                                              "multiplayer runtime configuration components are invalid");
    }
    {
        auto config = loaded;
        auto& indexes = testing::MultiplayerRuntimeConfigSeam::indexes(config);
        // Copies the selection itself. A copied configuration still shares these objects through
        // its pointers, so they must not be edited in place.
        auto extra = *indexes.map.front().second;
        extra.spawn_id = "spawn.9";
        // Adds start 9 to the map index alone. The entry is well formed, but the other indexes and
        // the bindings know nothing of it, so the cross-check must fail.
        indexes.map.emplace_back(StockLaunchSelector::MapKey{3, 9, "LODGE"},
                                 std::make_shared<const launch::FixedLaunchSelection>(extra));
        expect_error<MultiplayerRuntimeError>([&] { validate_multiplayer_runtime_config(&config); },
                                              "multiplayer runtime indexes are inconsistent");
    }
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
