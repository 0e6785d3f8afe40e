/*
 * Drives the registry of launched game sessions against a real account database, with a settable
 * clock and scripted token draws. A launch writes a durable row and a pending record in memory; a
 * connect turns it into a session that lookups by id answer, until it expires, is revoked or is
 * replaced. Memory is bounded and may lose a record, in which case the row decides, so several
 * tests build a second registry over one database to stand for a restarted application. Others
 * stop a write or a read midway and let a revocation land there. The last tests cover the readers
 * that take a session id from headers and an access token from a form body.
 */
#include "server/app/issued_sessions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "common/crypto.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/app/app.hpp"
#include "server/app/optional_launch_access_token_from_form.hpp"
#include "server/fake_account_launch_plane.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "support/session_ids.hpp"

namespace {

namespace accounts = brackmoor::server::accounts;
namespace crypto = brackmoor::crypto;
using accounts::testing::raw_scalar;
using accounts::testing::read_bytes;
using accounts::testing::ServiceFixture;
using brackmoor::server::IssuedGameSession;
using brackmoor::server::IssuedSessions;
using brackmoor::server::IssuedSessionsOptions;
using brackmoor::server::LaunchTokens;
using brackmoor::server::PrivateRequestError;
using brackmoor::server::launch::FixedLaunchSelection;
using brackmoor::server::testing::session_id_of;
using namespace std::chrono_literals;

// Hands out scripted values first, then fresh random ones.
struct ScriptedTokens {
    // Values are taken from the front and returned whatever length was asked for, which lets a
    // test feed in a malformed draw such as "XYZ".
    std::deque<std::string> script;
    std::string operator()(std::size_t n) {
        // An exhausted script falls back to real randomness, so a test need only script the draws
        // it cares about.
        if (script.empty()) return crypto::token_hex(n);
        std::string next = script.front();
        script.pop_front();
        return next;
    }
};

using RecordingPlane = brackmoor::server::testing::FakeAccountLaunchPlane;

// Shared by the launches here, so a record rebuilt from its durable row can be compared with it
// field for field.
const FixedLaunchSelection SELECTION{"build-1", "reserve.one", "spawn.one", "loadout.one", "time.0900", "en_US"};

// Gives a value of the length of a session id or token. It is valid lower-case hex only for 0-9
// and a-f: hex('a') is forty times the letter a.
std::string hex(char c) { return std::string(40, c); }

// Member order matters, as each member is built from those above it: the service is moved out of
// the account fixture, then registers the accounts, whose bearers come last. Registries made from
// options() share the database, clock, token script, telemetry and plane but not their memory.
// They must not outlive the fixture, since one callback holds a pointer to it.
struct Fixture {
    explicit Fixture(accounts::SQLiteAccountRepositoryOptions repository_options = {})
        : accounts(std::move(repository_options)) {}
    ServiceFixture accounts;
    // Moving leaves accounts.service empty, so tests go through this pointer instead.
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    std::shared_ptr<ScriptedTokens> tokens = std::make_shared<ScriptedTokens>();
    std::shared_ptr<RecordingPlane> plane = std::make_shared<RecordingPlane>();
    std::shared_ptr<brackmoor::server::progression::HarvestTelemetryCache> telemetry =
        std::make_shared<brackmoor::server::progression::HarvestTelemetryCache>();
    // Read at each call of the callback in options(), so a test can withdraw the selection after
    // its registries are built.
    bool supported = true;
    accounts::Account alice = service->register_account("alice", "correct horse battery", "Alice");
    accounts::Account bob = service->register_account("bob01", "correct horse battery", "Bob");
    // Their bearers, which launch their game sessions.
    accounts::ActiveAccountSession alice_bearer = accounts::testing::live_bearer(*accounts.repository, alice);
    accounts::ActiveAccountSession bob_bearer = accounts::testing::live_bearer(*accounts.repository, bob);

    IssuedSessionsOptions options() {
        IssuedSessionsOptions o;
        o.clock = accounts.clock;
        // Holds the token source by shared pointer, so a script assigned after the registry was
        // built still reaches it.
        o.token_hex = [t = tokens](std::size_t n) { return (*t)(n); };
        o.account_service = service;
        o.harvest_telemetry = telemetry;
        o.multiplayer_plane = plane;
        o.durable_selection_supported = [this](const FixedLaunchSelection&, const std::string&) { return supported; };
        return o;
    }
    // Connects the durable row alone, by the fingerprint of the session id. A registry that still
    // holds the record in memory isn't told, which the eviction test relies on.
    void connect(const std::string& session) {
        ASSERT_TRUE(service->connect_game_session(
            brackmoor::server::private_game_session_fingerprint(session_id_of(session)),
            accounts::UtcTime(std::chrono::duration_cast<accounts::Micros>(accounts.clock->now().time_since_epoch()))));
    }
    // Counts over all accounts, and looks at revocation only: a row whose time has run out still
    // counts until something revokes it.
    std::int64_t live_rows() {
        return raw_scalar(accounts.database(), "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL");
    }
    // Alice's connected session, issued by an application that has gone since.
    std::string connected_session_of_a_gone_application() {
        IssuedSessions first(options());
        // A launch draws three values and the first becomes the session id, so the id returned is
        // forty times the letter a. The registry is destroyed on return and leaves just the
        // connected row.
        tokens->script = {hex('a'), hex('b'), hex('c')};
        const std::string id = first.issue_private_launch(alice_bearer, SELECTION).session;
        connect(id);
        return id;
    }
};

TEST(IssuedSessions, IssueLookupAndConnectWindow) {
    Fixture f;
    IssuedSessions sessions(f.options());
    LaunchTokens t = sessions.issue_private_launch(f.alice_bearer, SELECTION);
    // Forty lower-case hex digits, the same form that a lookup by id demands later.
    EXPECT_TRUE(crypto::is_hex(t.session, 40, crypto::HexCase::lower));
    EXPECT_NE(t.session, t.access_token);
    EXPECT_NE(t.access_token, t.refresh_token);
    EXPECT_EQ(f.live_rows(), 1);
    // Pending: absent by id, kept; answered by its access token.
    EXPECT_EQ(sessions.active_issued_session(session_id_of(t.session)), nullptr);
    EXPECT_EQ(sessions.size(), 1u);
    auto by_token = sessions.issued_session_for_private_access_token(t.access_token);
    ASSERT_TRUE(by_token);
    EXPECT_EQ(by_token->first, t.session);
    EXPECT_EQ(by_token->second->username, "alice");
    // The refresh token belongs to the same launch but does not identify the session here.
    EXPECT_FALSE(sessions.issued_session_for_private_access_token(t.refresh_token));
    // The same bytes spelled in upper case don't match: the token is compared as text in its
    // lower-case form.
    EXPECT_FALSE(sessions.issued_session_for_private_access_token(crypto::hex_encode(
        crypto::hex_decode(t.access_token), crypto::HexCase::upper)));
    // After the connect window the token lookup evicts it.
    f.accounts.clock->advance(120s);
    EXPECT_FALSE(sessions.issued_session_for_private_access_token(t.access_token));
    EXPECT_EQ(sessions.size(), 0u);

    // No session id, access or refresh token reaches the database files.
    LaunchTokens u = sessions.issue_private_launch(f.bob_bearer, SELECTION);
    // Goes through every file in the folder, so anything the database keeps beside its main file
    // is searched as well.
    for (const auto& entry : std::filesystem::directory_iterator(f.accounts.dir.path())) {
        const std::string bytes = read_bytes(entry.path());
        for (const std::string& secret : {t.session, t.access_token, t.refresh_token, u.session, u.access_token,
                                          u.refresh_token}) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        }
    }
}

TEST(IssuedSessions, CollidingDrawsAndStoreFailures) {
    Fixture f;
    IssuedSessions sessions(f.options());
    // Four attempts of equal values: no launch.
    for (int i = 0; i < 12; ++i) f.tokens->script.push_back(hex('a'));
    try {
        sessions.issue_private_launch(f.alice_bearer, SELECTION);
        ADD_FAILURE();
    } catch (const PrivateRequestError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.code(), "temporarily_unavailable");
    }
    // The failed attempts left no row behind.
    EXPECT_EQ(f.live_rows(), 0);
    // A malformed draw, then a draw colliding with a live session id, then a good one.
    LaunchTokens first = sessions.issue_private_launch(f.alice_bearer, SELECTION);
    // Read in threes: the first attempt has the malformed "XYZ", the second repeats a live session
    // id, and the third, 1-2-3, is accepted. One bad value discards the whole attempt, so b, c, d
    // and e are used up too.
    f.tokens->script = {"XYZ", hex('b'), hex('c'), first.session, hex('d'), hex('e'), hex('1'), hex('2'), hex('3')};
    LaunchTokens third = sessions.issue_private_launch(f.alice_bearer, SELECTION);
    EXPECT_EQ(third.session, hex('1'));
    EXPECT_EQ(f.live_rows(), 2);
    // A durable fingerprint collision (the row exists, the memory forgot it) is retried.
    IssuedSessions other(f.options());
    // This registry has never seen hex('1'), so only the database can object to the first three
    // draws. The launch then takes the next three and ends up with hex('4').
    f.tokens->script = {hex('1'), hex('7'), hex('8'), hex('4'), hex('5'), hex('6')};
    EXPECT_EQ(other.issue_private_launch(f.alice_bearer, SELECTION).session, hex('4'));
    // A clock before the epoch gives no time.
    f.accounts.clock->set_wall(std::chrono::system_clock::time_point(-1s));
    EXPECT_THROW(sessions.issue_private_launch(f.alice_bearer, SELECTION), PrivateRequestError);
}

TEST(IssuedSessions, RehydratesInASecondApplicationOverTheSameFile) {
    Fixture f;
    const std::string id = f.connected_session_of_a_gone_application();
    // Starts with empty memory, so what it answers about the session has to come from the row.
    IssuedSessions second(f.options());
    auto record = second.active_issued_session(session_id_of(id));
    ASSERT_NE(record, nullptr);
    // The connect was made on the row alone; its state is read back together with the account and
    // the selection.
    EXPECT_TRUE(record->connected);
    EXPECT_EQ(record->account_id, f.alice.account_id());
    EXPECT_EQ(record->selection, SELECTION);
    // Upper-case hex is never rehydrated.
    IssuedSessions third(f.options());
    EXPECT_EQ(third.active_issued_session(session_id_of(std::string(40, 'A'))), nullptr);
    // The refused lookup leaves no placeholder in memory.
    EXPECT_EQ(third.size(), 0u);
    // A selection the catalogue no longer offers: revoked durably, absent.
    f.supported = false;
    // Asked of the third registry on purpose: the second already holds the record, while this one
    // has to read the row and so consults the catalogue.
    EXPECT_EQ(third.active_issued_session(session_id_of(id)), nullptr);
    EXPECT_EQ(f.live_rows(), 0);
}

// The durable read of a rehydration runs without the registry lock; a
// revocation that lands meanwhile wins over what it read.
TEST(IssuedSessions, ARevocationDuringARehydrationIsNotUndone) {
    Fixture f;
    const std::string id = f.connected_session_of_a_gone_application();
    IssuedSessionsOptions options = f.options();
    // The callback has to exist before the registry it calls back into, so it goes through a
    // pointer that is set right after construction.
    IssuedSessions* registry = nullptr;
    bool revoke_during_read = true;
    options.durable_selection_supported = [&](const FixedLaunchSelection&, const std::string&) {
        // Cleared before the revocation runs, so it happens once, in the middle of the rehydration
        // and on the same thread.
        if (std::exchange(revoke_during_read, false)) registry->revoke_private_launch(f.alice.account_id(), session_id_of(id));
        // The selection counts as supported, so the missing session below is due to the revocation
        // and not to the catalogue.
        return true;
    };
    IssuedSessions second(std::move(options));
    registry = &second;
    EXPECT_EQ(second.active_issued_session(session_id_of(id)), nullptr);
    // Proves that the callback ran; without it the test could pass without any race.
    EXPECT_FALSE(revoke_during_read);
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(f.live_rows(), 0);
}

// Launch and connect rows are written without the registry's lock: a
// revocation meanwhile wins, and a record the memory bound let go comes back
// connected.
TEST(IssuedSessions, AConnectWrittenWithoutTheLockKeepsRevocationsAndTheBound) {
    accounts::SQLiteAccountRepositoryOptions options;
    // This codec can stop inside a database operation, which is how the test keeps other writes
    // waiting for as long as it likes.
    auto codec = std::make_shared<accounts::testing::HoldingCodec>();
    options.profile_codec = codec;
    Fixture f(options);
    IssuedSessions sessions(f.options());
    const std::string persistent = accounts::testing::fingerprint('e');
    f.accounts.repository->create_persistent_session(persistent, f.alice.account_id(), accounts::testing::T0);
    // Holds the account database's writes until released, so the connects'
    // writes wait while the test changes the memory.
    auto hold_writes = [&] {
        auto release = std::make_shared<std::promise<void>>();
        // Both promises are renewed for each hold, because a promise can be fulfilled only once.
        // The codec is armed last, when the two are in place.
        codec->entered = std::promise<void>();
        codec->released = release->get_future().share();
        codec->armed = true;
        // This thread enters the repository and stays inside the codec, so writes started later
        // queue behind it.
        std::jthread holder([&] {
            EXPECT_TRUE(f.accounts.repository->account_for_persistent_session(persistent, accounts::testing::T0 + 1h));
        });
        // Returns only once the holder is really inside; otherwise a connect started next could
        // slip in ahead of it.
        codec->entered.get_future().wait();
        // The thread joins when its owner's scope ends, so the caller fulfils the release before
        // that point.
        return std::make_pair(std::move(holder), release);
    };
    // Waits for a state rather than a time: 1 means that the connect is waiting, 2 that a
    // revocation waits along with it.
    auto wait_for_writes = [&](std::size_t n) {
        while (f.accounts.repository->queued_writes() < n) std::this_thread::yield();
    };

    // Connects the session while the writes are held; `meanwhile` runs once
    // the connect's write waits.
    auto connect_held = [&](const std::string& id, bool expected, const std::function<void()>& meanwhile) {
        auto [holder, release] = hold_writes();
        // The record handed out here is passed on to the commit, which has to cope with whatever
        // happened to the session in between.
        const auto record = sessions.authorize_game_connect(session_id_of(id));
        ASSERT_NE(record, nullptr);
        // Joined when this helper returns, after the release, so the expected result has been
        // checked before the caller goes on.
        std::jthread connect([&] { EXPECT_EQ(sessions.commit_game_connect(session_id_of(id), record), expected); });
        wait_for_writes(1);
        meanwhile();
        release->set_value();
    };

    const std::string revoked = sessions.issue_private_launch(f.alice_bearer, SELECTION).session;
    {
        // Declared outside the helper so that the thread can outlive the callback that starts it;
        // the block's end joins it before the checks below.
        std::jthread revoke;
        // The commit reports false: although the connect was under way first, the session must not
        // come out of it connected.
        connect_held(revoked, false, [&] {
            revoke = std::jthread([&] { sessions.revoke_private_launch(f.alice.account_id(), session_id_of(revoked)); });
            wait_for_writes(2);
        });
    }
    EXPECT_EQ(sessions.current_record(session_id_of(revoked)), nullptr);
    EXPECT_EQ(sessions.active_issued_session(session_id_of(revoked)), nullptr);
    EXPECT_EQ(f.live_rows(), 0);

    const std::string bounded = sessions.issue_private_launch(f.alice_bearer, SELECTION).session;
    connect_held(bounded, true, [&] {
        // Adds as many new ids as the memory holds, which pushes out the session whose connect is
        // still waiting for its write.
        for (std::size_t i = 0; i < brackmoor::server::MAX_ISSUED_SESSIONS; ++i) {
            sessions.remember_issued_session(session_id_of(crypto::token_hex(20)));
        }
        EXPECT_EQ(sessions.current_record(session_id_of(bounded)), nullptr);
    });
    const auto connected = sessions.current_record(session_id_of(bounded));
    // The finished connect puts the record back, although it was missing a moment before.
    ASSERT_NE(connected, nullptr);
    EXPECT_TRUE(connected->connected);
    // A single-player session connects once.
    EXPECT_EQ(sessions.authorize_game_connect(session_id_of(bounded)), nullptr);

    // A launch's row is written without the lock too: when the account's
    // sessions are let go meanwhile, the memory keeps none of it and the
    // durable row decides.
    std::string launched;
    {
        // The launch thread is declared after the holder and so joins first, and the id it writes
        // to the outer variable is complete when the block ends.
        auto [holder, release] = hold_writes();
        std::jthread launch([&] { launched = sessions.issue_private_launch(f.alice_bearer, SELECTION).session; });
        wait_for_writes(1);
        sessions.evict_account_sessions(f.alice.account_id());
        release->set_value();
    }
    EXPECT_EQ(sessions.current_record(session_id_of(launched)), nullptr);
    // Still pending and not revoked, the row is enough to authorize the connect. Letting go of
    // memory is not a revocation.
    EXPECT_NE(sessions.authorize_game_connect(session_id_of(launched)), nullptr);
}

// A logout or a password reset that lands after a launch checked its bearer
// and before the launch writes its row (here: while it draws its tokens):
// the launch is refused, and once the logout or reset has answered no game
// session of the account answers. One that lands after the row is written
// revokes it.
TEST(IssuedSessions, ALaunchRacingALogoutOrAResetIsRevokedOrRefused) {
    // Both ways of ending sessions run through the same steps, each with a new fixture and
    // database.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "password reset" : "logout");
        Fixture f;
        const accounts::IssuedSession signed_in = f.service->authenticate("alice", "correct horse battery");
        const accounts::ActiveAccountSession bearer = *f.service->active_session_for_token(signed_in.token());
        // Empty at first, so the first launch draws its tokens undisturbed.
        std::function<void()> meanwhile;
        IssuedSessionsOptions options = f.options();
        options.token_hex = [&](std::size_t n) {
            // Emptied before it is called, so the logout or reset runs at the first draw alone and
            // not again at the next ones. By then the launch has been given its bearer but has
            // written no row.
            if (const std::function<void()> run = std::exchange(meanwhile, nullptr)) run();
            return crypto::token_hex(n);
        };
        IssuedSessions sessions(std::move(options));
        // As the private API and the administrator application end them.
        const auto end_sessions = [&] {
            if (reset) {
                f.service->reset_password("alice", "a brand new password");
                sessions.evict_account_sessions(f.alice.account_id());
            } else {
                ASSERT_TRUE(f.service->revoke_session_and_game_sessions(signed_in.token()));
                sessions.cancel_private_account_authority(f.alice.account_id(), bearer.fingerprint());
            }
        };
        // A session from before the race, connected on its row, to show that the logout or reset
        // ends older games as well.
        const std::string before = sessions.issue_private_launch(bearer, SELECTION).session;
        f.connect(before);
        meanwhile = end_sessions;
        EXPECT_THROW(sessions.issue_private_launch(bearer, SELECTION), accounts::InvalidSessionError);
        // The hook was used up, so the refusal did come after the sessions were ended.
        EXPECT_EQ(meanwhile, nullptr);
        EXPECT_EQ(f.live_rows(), 0);
        EXPECT_EQ(sessions.active_issued_session(session_id_of(before)), nullptr);
        // Counts revoked rows too: the single row is that of the earlier session, and the refused
        // launch never wrote one.
        EXPECT_EQ(raw_scalar(f.accounts.database(), "SELECT count(*) FROM game_sessions"), 1);
    }
}

TEST(IssuedSessions, UndecodableContextAndUnownedMultiplayerRows) {
    Fixture f;
    IssuedSessions sessions(f.options());
    const accounts::UtcTime now(std::chrono::duration_cast<accounts::Micros>(f.accounts.clock->now().time_since_epoch()));
    // Writes rows straight through the service, so their context can be something that no launch
    // of this registry would produce.
    auto create = [&](const std::string& id, const std::string& context) {
        f.service->create_game_session(brackmoor::server::private_game_session_fingerprint(session_id_of(id)),
                                       std::string(32, 'f'), f.alice.account_id(), context, now, now + 60s,
                                       now + 3600s, f.alice_bearer.fingerprint());
    };
    create(hex('5'), "{\"schema\":\"x\"}");
    // Raised as unavailable state instead of answered as an absent session, so a row that can't be
    // read isn't mistaken for one that ended.
    EXPECT_THROW(sessions.active_issued_session(session_id_of(hex('5'))),
                 brackmoor::server::detail::AccountStateUnavailable);
    EXPECT_EQ(f.live_rows(), 1);  // never repaired, never revoked
    const brackmoor::server::MultiplayerSessionBinding binding(std::string(32, 'q'), 1'000'000'001, true, 2e9);
    create(hex('6'), brackmoor::server::encode_private_multiplayer_launch_context(SELECTION, binding));
    // The context decodes, but it is bound to a multiplayer session that this new registry doesn't
    // own, so the lookup answers nothing.
    EXPECT_EQ(sessions.active_issued_session(session_id_of(hex('6'))), nullptr);
    // Two rows were written and one is still live: the multiplayer row has been revoked, the
    // undecodable one is untouched.
    EXPECT_EQ(f.live_rows(), 1);
}

TEST(IssuedSessions, EvictionRevocationAndLogoutCleanup) {
    Fixture f;
    IssuedSessions sessions(f.options());
    // An account holds at most 64 game sessions: 257 launches over five accounts.
    std::vector<accounts::Account> owners;
    for (int n = 1; n <= 4; ++n) owners.push_back(accounts::testing::add_account(*f.accounts.repository, n));
    std::vector<accounts::ActiveAccountSession> bearers;
    for (const accounts::Account& owner : owners) {
        bearers.push_back(accounts::testing::live_bearer(*f.accounts.repository, owner));
    }
    // Launch 0 goes to Bob, 1 to 64 to the first added owner, 65 to 128 to the second, 129 to 192
    // to the third and 193 to 256 to the fourth. Each of the four thus reaches the limit of 64
    // without passing it.
    auto owner = [&](int i) { return i == 0 ? f.bob_bearer : bearers[static_cast<std::size_t>((i - 1) / 64)]; };
    std::vector<std::string> ids;
    for (int i = 0; i < 257; ++i) {
        ids.push_back(sessions.issue_private_launch(owner(i), SELECTION).session);
        // Only this session is connected, and only on its row, which lets it return by id after
        // memory has dropped it.
        if (i == 0) f.connect(ids.back());
    }
    // One fewer than was launched: the last launch pushed out the oldest record.
    EXPECT_EQ(sessions.size(), 256u);
    EXPECT_EQ(sessions.current_record(session_id_of(ids[0])), nullptr);
    // The evicted, connected session still comes back through its durable row.
    ASSERT_NE(sessions.active_issued_session(session_id_of(ids[0])), nullptr);
    EXPECT_EQ(sessions.current_record(session_id_of(ids[1])), nullptr);  // the next oldest made room

    // Revoking with another account's id changes nothing.
    sessions.revoke_private_launch(f.alice.account_id(), session_id_of(ids[0]));
    ASSERT_NE(sessions.active_issued_session(session_id_of(ids[0])), nullptr);
    // The true owner's id makes the difference: the session is gone from memory, and its row no
    // longer brings it back.
    sessions.revoke_private_launch(f.bob.account_id(), session_id_of(ids[0]));
    EXPECT_EQ(sessions.active_issued_session(session_id_of(ids[0])), nullptr);

    // With the clock failing, a revoke still revokes the row (at the epoch, kept no earlier than its issue).
    const std::int64_t live = f.live_rows();
    f.accounts.clock->set_wall(std::chrono::system_clock::time_point(-5s));
    // Launch 255 falls in the range of the fourth owner, (255 - 1) / 64 = 3, so the account id
    // matches.
    sessions.revoke_private_launch(owners[3].account_id(), session_id_of(ids[255]));
    EXPECT_EQ(f.live_rows(), live - 1);
    // Puts the clock back to the fixture's start time, so the steps below don't run with the
    // failing clock.
    f.accounts.clock->set_wall(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(accounts::testing::T0.time_since_epoch())));

    // A logout evicts every in-memory session of the account, and only its.
    sessions.cancel_private_account_authority(owners[3].account_id(), std::string(32, 'z'));
    for (int i = 193; i <= 256; ++i) {
        EXPECT_EQ(sessions.current_record(session_id_of(ids[static_cast<std::size_t>(i)])), nullptr);
    }
    // The last launch of the third owner, directly before the range that was cleared.
    EXPECT_NE(sessions.current_record(session_id_of(ids[192])), nullptr);
    // The exact list also shows that the single revocations above did not call the plane.
    EXPECT_EQ(f.plane->calls, std::vector<std::string>{"cancel_authority"});
}

// Every request of a game is heard: at her share of game sessions a
// hunter's next launch replaces one of her games that went silent, never
// the one still playing, and the game replaced is refused from then on.
TEST(IssuedSessions, AtItsShareALaunchReplacesASilentGameNeverAHeardOne) {
    Fixture f;
    std::vector<std::string> ids;
    {
        // Scoped so that this registry is gone afterwards; the next one knows the games by their
        // rows only.
        IssuedSessions launcher(f.options());
        for (int i = 0; i < accounts::MAX_GAME_SESSIONS_PER_ACCOUNT; ++i) {
            ids.push_back(launcher.issue_private_launch(f.alice_bearer, SELECTION).session);
            f.connect(ids.back());
            f.accounts.clock->advance(1s);  // the first game connected first: unheard, it would go first
        }
    }
    IssuedSessions sessions(f.options());
    // The games connected one second apart, the last of them a second ago, so none has been silent
    // long enough to be replaced and the launch is refused.
    EXPECT_THROW(sessions.issue_private_launch(f.alice_bearer, SELECTION), PrivateRequestError);
    // Five beats of 30 seconds make 150 seconds. Each lookup by id counts as hearing the first
    // game, while the others stay silent throughout.
    for (int beat = 0; beat < 5; ++beat) {
        f.accounts.clock->advance(30s);
        ASSERT_NE(sessions.active_issued_session(session_id_of(ids[0])), nullptr) << beat;
    }
    EXPECT_NO_THROW(sessions.issue_private_launch(f.alice_bearer, SELECTION));
    // The total is unchanged, since the new row took the place of one that was revoked.
    EXPECT_EQ(f.live_rows(), accounts::MAX_GAME_SESSIONS_PER_ACCOUNT);
    int refused = 0;
    // Adds one for each game that is no longer answered. With the check after the loop, it shows
    // that exactly one was replaced and that it wasn't the first, which had connected earliest.
    for (const std::string& id : ids) refused += sessions.active_issued_session(session_id_of(id)) == nullptr;
    EXPECT_EQ(refused, 1);
    EXPECT_NE(sessions.active_issued_session(session_id_of(ids[0])), nullptr);
}

TEST(IssuedSessions, DuplicateAccessFingerprintsAnswerNothing) {
    Fixture f;
    IssuedSessions sessions(f.options());
    LaunchTokens t = sessions.issue_private_launch(f.alice_bearer, SELECTION);
    // A copy of the whole record, so both ids carry the same access token fingerprint.
    auto copy = std::make_shared<IssuedGameSession>(*sessions.current_record(session_id_of(t.session)));
    sessions.store_issued_session(session_id_of(hex('9')), copy);
    // With two sessions matching there is no telling which one is meant, so neither is returned.
    EXPECT_FALSE(sessions.issued_session_for_private_access_token(t.access_token));
}

TEST(IssuedSessions, HeaderReaders) {
    using brackmoor::server::optional_local_heartbeat_session;
    using brackmoor::server::required_heartbeat_session;
    // The header's name matches in any letter case, while its value comes back unchanged.
    EXPECT_EQ(required_heartbeat_session({{"x-QRN-session", "Abc"}}), "Abc");
    EXPECT_THROW(required_heartbeat_session({}), brackmoor::server::detail::BadRequest);
    // Two spellings of one name count as a repeated header, which is refused instead of taking the
    // first.
    EXPECT_THROW(required_heartbeat_session({{"X-Qrn-Session", "a"}, {"x-qrn-session", "b"}}),
                 brackmoor::server::detail::BadRequest);
    EXPECT_THROW(required_heartbeat_session({{"X-Qrn-Session", std::string(257, 'a')}}),
                 brackmoor::server::detail::BadRequest);
    // 256 characters is the longest value accepted; the one above, at 257, is refused.
    EXPECT_EQ(required_heartbeat_session({{"X-Qrn-Session", std::string(256, 'a')}}).size(), 256u);
    // The optional reader takes forty hex digits in either case, and for a wrong length it answers
    // nothing instead of throwing.
    EXPECT_EQ(optional_local_heartbeat_session({{"X-Qrn-Session", std::string(40, 'A')}}), std::string(40, 'A'));
    EXPECT_EQ(optional_local_heartbeat_session({{"X-Qrn-Session", std::string(39, 'a')}}), std::nullopt);
    // Fingerprinting is stricter than the reader: it wants lower case, so an id that was read
    // successfully can still be refused here.
    EXPECT_THROW(brackmoor::server::private_game_session_fingerprint(session_id_of(std::string(40, 'A'))),
                 std::invalid_argument);
}

TEST(IssuedSessions, SessionIdForLaunchAccessTokenForm) {
    Fixture f;
    IssuedSessions sessions(f.options());
    LaunchTokens t = sessions.issue_private_launch(f.alice_bearer, SELECTION);
    // A pending session is answered; callers decide whether it must be connected.
    EXPECT_EQ(sessions.session_id_for_launch_access_token("item=7&oauth_access_token=" + t.access_token + "&note="),
              t.session);
    EXPECT_EQ(sessions.session_id_for_launch_access_token("oauth_access_token=" + t.refresh_token), std::nullopt);
    EXPECT_EQ(sessions.session_id_for_launch_access_token("oauth_access_token=" + t.session), std::nullopt);
    // A bad escape in an unrelated field voids the whole form, even though the token in it is
    // right.
    EXPECT_EQ(sessions.session_id_for_launch_access_token("item=%zz&oauth_access_token=" + t.access_token),
              std::nullopt);
    EXPECT_EQ(sessions.session_id_for_launch_access_token(""), std::nullopt);
    // The refused forms did not cost the pending session its record.
    EXPECT_EQ(sessions.size(), 1u);
    f.accounts.clock->advance(120s);
    EXPECT_EQ(sessions.session_id_for_launch_access_token("oauth_access_token=" + t.access_token), std::nullopt);
    // As with the lookup by token, it is the late request itself that removes the expired record.
    EXPECT_EQ(sessions.size(), 0u);
}

TEST(LaunchAccessTokenForm, AcceptsOnlyOneStrictTokenField) {
    using brackmoor::server::optional_launch_access_token_from_form;
    // Forty lower-case hex digits starting with 0, which the percent-encoded case below makes use
    // of.
    const std::string token = "0123456789abcdef0123456789abcdef01234567";
    const std::string field = "oauth_access_token=" + token;
    std::string fifteen;
    // Builds "f0=x&" to "f14=x&", each with its closing separator, so appending the token field
    // gives exactly 16 fields.
    for (int i = 0; i < 15; ++i) fifteen += "f" + std::to_string(i) + "=x&";
    struct Case {
        const char* what;
        std::string body;
        bool accepted;
    };
    // Names and values are decoded before they are compared: %5F in the name is an underscore, and
    // %30 stands for the token's leading 0. A plus becomes a space and %2B a plus, so either one
    // after the token spoils it. The rest of the body has to be well formed too: a bad escape,
    // invalid UTF-8, an empty field or one without '=' rejects the form. A second token field does
    // so even when empty.
    const std::vector<Case> cases = {
        {"alone", field, true},
        {"among others, empty values kept", "a=&" + field + "&b=", true},
        {"16 fields", fifteen + field, true},
        {"17 fields", "g=y&" + fifteen + field, false},
        {"duplicate field", field + "&" + field, false},
        {"duplicate empty field", field + "&oauth_access_token=", false},
        {"percent-encoded name", "oauth%5Faccess%5Ftoken=" + token, true},
        {"percent-encoded value", "oauth_access_token=%30" + token.substr(1), true},
        {"plus and %2B elsewhere", "q=a+b&r=%2B&" + field, true},
        {"plus in the value", field + "+", false},
        {"%2B in the value", field + "%2B", false},
        {"plus in the name", "oauth+access_token=" + token, false},
        {"bad escape", "q=%zz&" + field, false},
        {"short escape", "q=%4&" + field, false},
        {"trailing percent", field + "%", false},
        {"raw invalid UTF-8", "q=\xff&" + field, false},
        {"escaped invalid UTF-8", "q=%FF&" + field, false},
        {"escaped overlong UTF-8", "q=%C0%AF&" + field, false},
        {"escaped valid UTF-8", "q=%C3%A9&" + field, true},
        {"upper-case hex", "oauth_access_token=0123456789ABCDEF0123456789abcdef01234567", false},
        {"39 digits", field.substr(0, field.size() - 1), false},
        {"41 digits", field + "8", false},
        {"empty value", "oauth_access_token=", false},
        {"empty body", "", false},
        {"no token field", "q=1", false},
        {"prefixed name", "my_" + field, false},
        {"other letter case of the name", "OAUTH_ACCESS_TOKEN=" + token, false},
        {"field without '='", "flag&" + field, false},
        {"empty field", "&" + field, false},
        {"trailing '&'", field + "&", false},
        {"'=' in the value", field + "=x", false},
        {"empty name", "=&" + field, true},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> got = optional_launch_access_token_from_form(c.body);
        // An accepted form must yield the plain token, so the percent-encoded cases also check
        // that the decoded text is what comes back.
        EXPECT_EQ(got, c.accepted ? std::optional<std::string>(token) : std::nullopt) << c.what;
    }
}

}  // namespace
