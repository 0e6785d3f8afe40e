// Legacy game identities, the public account list, game sessions and friends.
#include "fixtures.hpp"
#include "server/accounts/game_identity.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;
using std::chrono::days;

// An ordinal is given when the account is created, and the legacy pair follows from it: ordinal n
// gives user id 2n - 1 and account id 2n. So user ids are odd and account ids even, and the two
// can't clash.
TEST(GameIdentities, OrdinalsArePermanentAndNeverReused) {
    ServiceFixture f;
    for (int n = 1; n <= 5; ++n) add_account(*f.repository, n, T0 + Micros(n));
    auto first = f.service->get_game_identity(account_id(1));
    EXPECT_EQ(first, detail::game_identity_for_ordinal(account_id(1), 1));
    EXPECT_EQ(first.veltane_user_id(), 1);
    EXPECT_EQ(first.veltane_account_id(), 2);
    EXPECT_EQ(f.service->get_game_identity(account_id(2)).veltane_user_id(), 3);
    EXPECT_EQ(f.service->get_game_identity(account_id(2)).veltane_account_id(), 4);
    EXPECT_EQ(first.uuid(), detail::game_identity_uuid(account_id(1)));

    raw_sql(f.database(), "PRAGMA foreign_keys = ON; DELETE FROM accounts WHERE account_id = '" + account_id(5) + "'");
    add_account(*f.repository, 6, T0 + Micros(6));
    // Ordinal 5 stays retired, so the new account gets 2 * 6 - 1 = 11 and not 9.
    EXPECT_EQ(f.service->get_game_identity(account_id(6)).veltane_user_id(), 11);  // ordinal 6
    // A well-formed id without an identity is a storage error, while a malformed one is refused as
    // invalid input.
    EXPECT_ACCOUNT_ERROR(f.service->get_game_identity(account_id(5)), AccountStorageError,
                         "game identity is unavailable");
    EXPECT_ACCOUNT_ERROR(f.service->get_game_identity("nope"), AccountValidationError,
                         "account identifier is invalid");
    // The top ordinal is 1073741823, and twice that is 2147483646, which still fits a signed
    // 32-bit integer. One ordinal more would give 2147483648 and overflow it.
    EXPECT_EQ(detail::game_identity_for_ordinal(account_id(9), MAX_VELTANE_IDENTITY_ORDINAL).veltane_account_id(),
              2147483646);
}

// Registration must be all or nothing: when no ordinal is left, the account that was to own it
// must not remain either.
TEST(GameIdentities, ExhaustedSequenceStoresNothing) {
    ServiceFixture f;
    // SQLite adds a table's row to sqlite_sequence at its first insert, so one account must exist
    // before the UPDATE below has a row to change.
    add_account(*f.repository, 1);
    // The sequence holds the last ordinal used. Setting it to the maximum makes the next
    // registration the first one past the limit, without creating a billion accounts.
    raw_sql(f.database(), "UPDATE sqlite_sequence SET seq = 1073741823 WHERE name = 'game_identities'");
    EXPECT_ACCOUNT_ERROR(f.service->register_with_session("Late", "correct horse battery", "Late"),
                         AccountStorageError, "game identity capacity is exhausted");
    EXPECT_FALSE(f.repository->credential_for_username("late"));
}

// Ordinals follow the order of creation and not the account ids: accounts 3, 2, 1 and 4 get
// ordinals 1 to 4, hence user ids 1, 3, 5 and 7.
TEST(GameIdentities, LookupsByLegacyUserIdAndPublicList) {
    ServiceFixture f;
    // Created out of id order; one tie on creation time broken by id.
    add_account(*f.repository, 3, T0 + 1h);
    add_account(*f.repository, 2, T0 + 2h);
    add_account(*f.repository, 1, T0 + 2h);
    add_account(*f.repository, 4, T0 + 3h);
    set_active(f.database(), account_id(4), 0);

    struct Case {
        std::int64_t user_id;
        std::optional<std::string> account;
    };
    // User id 2 is even, so it is an account id and finds nobody. User id 7 finds account 4
    // although it is inactive, and 9 would be ordinal 5, which nobody holds.
    const Case cases[] = {{1, account_id(3)}, {2, std::nullopt}, {5, account_id(1)}, {7, account_id(4)}, {9, {}}};
    for (const auto& c : cases) EXPECT_EQ(f.service->account_id_for_veltane_user_id(c.user_id), c.account);
    // The bounds are checked before any lookup: 2147483648 is 2^31, one past a signed 32-bit id.
    // It is an error, unlike an unused id in range, which gives no account.
    for (std::int64_t bad : {std::int64_t(0), std::int64_t(2147483648)}) {
        EXPECT_ACCOUNT_ERROR(f.service->account_id_for_veltane_user_id(bad), AccountValidationError,
                             "veltane user identifier is invalid");
    }

    auto listed = f.service->leaderboard_accounts();
    ASSERT_EQ(listed.size(), 3u);  // the inactive account is left out
    // Oldest first: account 3 from T0 + 1h, then 1 and 2, which share T0 + 2h. Account 1 was added
    // after account 2, so insertion order can't explain the result.
    EXPECT_EQ(listed[0].account().account_id(), account_id(3));
    EXPECT_EQ(listed[1].account().account_id(), account_id(1));
    EXPECT_EQ(listed[2].account().account_id(), account_id(2));
    EXPECT_EQ(listed[1].game_identity(), f.service->get_game_identity(account_id(1)));
    EXPECT_EQ(f.service->leaderboard_accounts(1).size(), 1u);
    for (std::int64_t bad : {0, 10001}) {
        EXPECT_ACCOUNT_ERROR(f.service->leaderboard_accounts(bad), AccountValidationError,
                             "public account limit is invalid");
    }
}

// The connect deadline must lie after the issue time by at most 10 minutes, and the expiry must
// lie after the connect deadline and at most 31 days after issue. Each limit is tried at its edge
// and one microsecond beyond.
TEST(GameSessions, DeadlineAndContextRules) {
    ServiceFixture f;
    add_account(*f.repository, 1);
    const std::string id = account_id(1);
    struct Case {
        const char* name;
        Micros connect;
        Micros expiry;
        bool accepted;
    };
    const Case cases[] = {
        {"connect window of 10 minutes", 10min, 1h, true},
        {"connect window 1us longer", 10min + Micros(1), 1h, false},
        {"no connect window", Micros(0), 1h, false},
        {"expiry at the connect deadline", 5min, 5min, false},
        {"expiry 31 days after issue", 5min, days(31), true},
        {"expiry 1us later", 5min, days(31) + Micros(1), false},
    };
    // Each attempt takes a new fingerprint, since accepted sessions stay stored and a reused one
    // would fail as a collision and hide the lifetime check.
    char fill = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto create = [&] {
            f.service->create_game_session(fingerprint(fill++), fingerprint('t'), id, "ctx", T0, T0 + c.connect,
                                           T0 + c.expiry, bearer_of(*f.repository, id));
        };
        if (c.accepted) {
            EXPECT_NO_THROW(create());
        } else {
            EXPECT_ACCOUNT_ERROR(create(), AccountValidationError, "game session lifetime is invalid");
        }
    }
    EXPECT_NO_THROW(f.service->create_game_session(fingerprint('C'), fingerprint('t'), id, std::string(4096, 'c'), T0,
                                                   T0 + 1min, T0 + 1h, bearer_of(*f.repository, id)));
    // Just outside the accepted context lengths: empty, and one character over the 4096 accepted
    // above.
    for (const std::string& bad : {std::string(), std::string(4097, 'c')}) {
        EXPECT_ACCOUNT_ERROR(f.service->create_game_session(fingerprint('D'), fingerprint('t'), id, bad, T0,
                                                            T0 + 1min, T0 + 1h, bearer_of(*f.repository, id)),
                             AccountValidationError, "game session launch context is invalid");
    }
    // Fingerprint 'C' is already held by the session with the 4096-character context. Everything
    // else here is valid, so only the collision can refuse it.
    EXPECT_THROW(f.service->create_game_session(fingerprint('C'), fingerprint('t'), id, "ctx", T0, T0 + 1min,
                                                T0 + 1h, bearer_of(*f.repository, id)),
                 GameSessionCollisionError);
    // No session can be made for an account that doesn't exist, so a made-up bearer fingerprint is
    // passed. The error names the account, not the bearer.
    EXPECT_ACCOUNT_ERROR(f.service->create_game_session(fingerprint('E'), fingerprint('t'), account_id(9), "ctx", T0,
                                                        T0 + 1min, T0 + 1h, fingerprint('w')),
                         AccountStorageError, "game session account does not exist");
}

TEST(GameSessions, ConnectOnceBeforeTheDeadlineAndReadUntilExpiry) {
    ServiceFixture f;
    add_account(*f.repository, 1);
    add_account(*f.repository, 2);
    const std::string id = account_id(1);
    auto& s = *f.service;
    const std::string bearer = bearer_of(*f.repository, id);
    s.create_game_session(fingerprint('a'), fingerprint('t'), id, "launch", T0, T0 + 10min, T0 + 2h, bearer);
    s.create_game_session(fingerprint('b'), fingerprint('t'), id, "launch", T0, T0 + 10min, T0 + 2h, bearer);

    auto record = s.game_session(fingerprint('a'), T0);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->connected());
    EXPECT_EQ(record->launch_context(), "launch");
    EXPECT_EQ(record->access_token_fingerprint(), fingerprint('t'));
    // A session can't be seen before its issue time, not even one microsecond earlier.
    EXPECT_FALSE(s.game_session(fingerprint('a'), T0 - Micros(1)));

    // The deadline itself is already too late. This refused attempt must leave the session
    // unconsumed, or the next line would fail.
    EXPECT_FALSE(s.connect_game_session(fingerprint('a'), T0 + 10min));  // at the deadline
    EXPECT_TRUE(s.connect_game_session(fingerprint('a'), T0 + 10min - Micros(1)));
    EXPECT_FALSE(s.connect_game_session(fingerprint('a'), T0 + 10min - Micros(1)));  // consumed once
    // Connecting lifts the connect deadline: at T0 + 1h the session is long past its 10 minutes
    // and still readable, until the expiry at T0 + 2h, which is itself excluded.
    EXPECT_EQ(s.game_session(fingerprint('a'), T0 + 1h)->connected_at(), T0 + 10min - Micros(1));
    EXPECT_FALSE(s.game_session(fingerprint('a'), T0 + 2h));
    // The unconnected one is dead after its deadline, and reclaimed by the
    // next create of any account.
    EXPECT_FALSE(s.game_session(fingerprint('b'), T0 + 10min));
    // Asking for an earlier moment shows that the row is still in the table: the read above hid it
    // but did not delete it.
    EXPECT_EQ(f.repository->game_session(fingerprint('b'), T0 + 5min).has_value(), true);
    s.create_game_session(fingerprint('c'), fingerprint('t'), account_id(2), "x", T0 + 11min, T0 + 12min, T0 + 1h,
                          bearer_of(*f.repository, account_id(2), T0 + 11min));
    // The same question as before the create now finds nothing, so the row is really gone. The
    // connected session 'a' survives that cleanup.
    EXPECT_FALSE(s.game_session(fingerprint('b'), T0 + 5min));
    EXPECT_TRUE(s.game_session(fingerprint('a'), T0 + 30min));

    // Only the owning account can revoke a session. A call for another account reports false and
    // changes nothing.
    EXPECT_FALSE(s.revoke_game_session(fingerprint('a'), account_id(2), T0 + 30min));
    EXPECT_TRUE(s.game_session(fingerprint('a'), T0 + 30min));
    EXPECT_TRUE(s.revoke_game_session(fingerprint('a'), id, T0 + 30min));
    EXPECT_FALSE(s.revoke_game_session(fingerprint('a'), id, T0 + 30min));
    EXPECT_FALSE(s.game_session(fingerprint('a'), T0 + 30min));

    set_active(f.database(), account_id(2), 0);
    // T0 + 11min is before the connect deadline of 'c', so the inactive account is the only reason
    // for it to vanish.
    EXPECT_FALSE(s.game_session(fingerprint('c'), T0 + 11min));
    EXPECT_FALSE(s.connect_game_session(fingerprint('c'), T0 + 11min));
    EXPECT_ACCOUNT_ERROR(s.create_game_session(fingerprint('d'), fingerprint('t'), account_id(2), "x", T0 + 11min,
                                               T0 + 12min, T0 + 1h, fingerprint('w')),
                         AccountStorageError, "game session account is inactive");
}

// All rows are created at T0 with a deadline 10 minutes later, so none lapses during the test and
// room can come only from a revocation.
TEST(GameSessions, PerAccountAndTotalBoundsNeverEvictLiveRows) {
    auto repo = std::make_shared<SQLiteAccountRepository>(":memory:");
    for (int n = 1; n <= 65; ++n) add_account(*repo, n);
    auto create = [&](int account, int i) {
        std::string fp(32, '\0');
        fp[0] = static_cast<char>(account);
        fp[1] = static_cast<char>(i);
        repo->create_game_session(fp, fingerprint('t'), account_id(account), "x", T0, T0 + 10min, T0 + 1h,
                                  bearer_of(*repo, account_id(account)));
    };
    for (int i = 0; i < 64; ++i) create(1, i);
    EXPECT_THROW(create(1, 64), GameSessionCapacityError);
    // Account 1 already holds 64 rows, and 63 more accounts with 64 each bring the table to 64 *
    // 64 = 4096.
    for (int account = 2; account <= 64; ++account) {
        for (int i = 0; i < 64; ++i) create(account, i);
    }
    // 4096 live rows in the table: every account is refused.
    EXPECT_ACCOUNT_ERROR(create(65, 0), GameSessionCapacityError, "game session capacity is exhausted");
    // Revoking one frees room for the next create.
    std::string first(32, '\0');
    // Rebuilds the fingerprint of account 1's row 0: the account in the first byte, zeros in the
    // rest.
    first[0] = 1;
    ASSERT_TRUE(repo->revoke_game_session(first, account_id(1), T0));
    EXPECT_NO_THROW(create(65, 0));
}

// A connected row of account `account`, number `i`, launched at `at` and
// connected a second later.
std::string silent_row_fingerprint(int account, int i) {
    std::string value(32, 'g');
    value[0] = static_cast<char>(account);
    value[1] = static_cast<char>(i);
    return value;
}
void create_row(SQLiteAccountRepository& repo, int account, int i, UtcTime at) {
    repo.create_game_session(silent_row_fingerprint(account, i), fingerprint('t'), account_id(account), "x", at,
                             at + 2min, at + 24h, bearer_of(repo, account_id(account), at));
}
void launch_and_connect(SQLiteAccountRepository& repo, int account, int i, UtcTime at) {
    // The 24-hour expiry outlasts both tests that use these rows, so a connected row can disappear
    // only by giving way.
    create_row(repo, account, i, at);
    ASSERT_TRUE(repo.connect_game_session(silent_row_fingerprint(account, i), at + 1s));
}

// Accounts registered within the service's limits (20 an hour, so 64 of
// them over four hours) fill the ledger with connected games and go
// silent. A newcomer is refused while their games are within the silence
// and served once it has passed, in place of a silent row of the account
// holding the most; a hunter whose game is heard keeps hers, and an account
// at its share gives way from its own rows.
TEST(GameSessions, SilentGamesGiveWayAtAFullBoundAndHeardOnesNever) {
    SQLiteAccountRepository repo(":memory:");
    const UtcTime launched = T0 + 4h;
    constexpr int HONEST = 100, NEWCOMER = 101;
    // Integer division gives 20 accounts to each hour: 1 to 20 at T0, and 61 to 64 at T0 + 3h, all
    // before the launches at T0 + 4h.
    for (int n = 1; n <= 64; ++n) add_account(repo, n, T0 + std::chrono::hours((n - 1) / 20));
    add_account(repo, HONEST);
    add_account(repo, NEWCOMER);
    auto fp = silent_row_fingerprint;
    UtcTime now = launched + 1s;
    auto rows = [&](int account) {
        int held = 0;
        // Looks at 65 numbers, one more than an account may hold, because account 2 later launches
        // number 64.
        for (int i = 0; i < 65; ++i) held += repo.game_session(fp(account, i), now).has_value();
        return held;
    };

    launch_and_connect(repo, HONEST, 0, launched);
    // Account 64 holds one row fewer than the others: the ledger is full.
    for (int account = 1; account <= 64; ++account) {
        // One honest row, 63 * 64 = 4032 rows and the last 63 make 4096.
        for (int i = 0; i < (account == 64 ? 63 : 64); ++i) launch_and_connect(repo, account, i, launched);
    }

    // The honest hunter's game heartbeats every 30 s; the others are silent.
    auto pass = [&](std::chrono::seconds span) {
        // Each step is heard before the time moves on, so the honest game was last heard 30 s
        // before `now` when the pass ends.
        for (UtcTime end = now + span; now < end; now += 30s) {
            ASSERT_TRUE(repo.hear_game_session(fp(HONEST, 0), now));
        }
    };
    pass(60s);
    EXPECT_THROW(create_row(repo, NEWCOMER, 0, now), GameSessionCapacityError);  // within the silence
    pass(GAME_SESSION_SILENCE);
    EXPECT_NO_THROW(create_row(repo, NEWCOMER, 0, now));
    EXPECT_EQ(rows(NEWCOMER), 1);
    EXPECT_EQ(rows(HONEST), 1);
    // One account holding 64 silent rows gave one way, and its game is refused.
    int given = 0;
    // Account 64 is skipped because it holds only 63 rows. The row that gave way must come from an
    // account holding 64, so exactly one is missing here.
    for (int account = 1; account <= 63; ++account) {
        for (int i = 0; i < 64; ++i) {
            if (repo.game_session(fp(account, i), now)) continue;
            ++given;
            EXPECT_FALSE(repo.hear_game_session(fp(account, i), now));
        }
    }
    EXPECT_EQ(given, 1);
    EXPECT_TRUE(repo.hear_game_session(fp(HONEST, 0), now));

    // At its share an account's next launch replaces its own silent row,
    // never another's.
    ASSERT_EQ(rows(2), 64);
    // Number 64 is unused, so the launch can't collide with a stored row. The count stays 64
    // because one old row left as this one came.
    EXPECT_NO_THROW(create_row(repo, 2, 64, now));
    EXPECT_EQ(rows(2), 64);
    EXPECT_EQ(rows(NEWCOMER) + rows(HONEST), 2);
}

// After a restart no game has been heard yet: each gets one silence to be
// heard again before it may give way.
TEST(GameSessions, ARestartGivesEverySilentGameOneSilence) {
    ServiceFixture f;
    add_account(*f.repository, 1);
    for (int i = 0; i < MAX_GAME_SESSIONS_PER_ACCOUNT; ++i) launch_and_connect(*f.repository, 1, i, T0);
    UtcTime now = T0 + 1h;
    // Closed before reopening, so the second repository starts from the file alone.
    f.repository->close();
    auto reopened = std::make_shared<SQLiteAccountRepository>(f.database().string());
    // The games were last active an hour ago, yet the launch is refused: their silence is counted
    // anew from this first attempt after reopening.
    EXPECT_THROW(create_row(*reopened, 1, 64, now), GameSessionCapacityError);
    now += GAME_SESSION_SILENCE - 1s;
    EXPECT_THROW(create_row(*reopened, 1, 64, now), GameSessionCapacityError);
    // Exactly one full silence after the first attempt is enough; one second less was not.
    now += 1s;
    EXPECT_NO_THROW(create_row(*reopened, 1, 64, now));
    // The table still holds the maximum, so the new row replaced an old one.
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM game_sessions"), MAX_GAME_SESSIONS_PER_ACCOUNT);
}

// The caller is named by account id and the other party by legacy user id. In the snapshots the
// first list is the friends and the second the accounts whose requests await an answer.
TEST(Friends, RequestAcceptAndRemove) {
    ServiceFixture f;
    for (int n = 1; n <= 4; ++n) add_account(*f.repository, n);
    const std::string a = account_id(1), b = account_id(2), c = account_id(3);
    auto& s = *f.service;
    auto user = [&](const std::string& id) { return s.get_game_identity(id).veltane_user_id(); };
    auto advance = [&] { f.clock->advance(1s); };

    EXPECT_EQ(s.add_or_accept_friend(a, user(b)), "requested");
    advance();
    // Asking again while the request is open changes nothing. Only a call from the other side, as
    // b makes below, turns it into a friendship.
    EXPECT_EQ(s.add_or_accept_friend(a, user(b)), "pending");
    EXPECT_EQ(s.friendship_snapshot(b), FriendshipSnapshot({}, {a}, {}));
    advance();
    EXPECT_EQ(s.add_or_accept_friend(c, user(a)), "requested");
    advance();
    EXPECT_EQ(s.add_or_accept_friend(b, user(a)), "accepted");
    EXPECT_EQ(s.friendship_snapshot(a), FriendshipSnapshot({b}, {c}, {}));
    EXPECT_EQ(s.friendship_snapshot(b), FriendshipSnapshot({a}, {}, {}));
    EXPECT_EQ(s.add_or_accept_friend(a, user(b)), "already_friends");
    EXPECT_EQ(s.add_or_accept_friend(b, user(a)), "already_friends");
    advance();
    EXPECT_EQ(s.add_or_accept_friend(a, user(c)), "accepted");
    // b accepted at T0 + 3s and a accepted c at T0 + 4s, hence b before c.
    EXPECT_EQ(s.friendship_snapshot(a), FriendshipSnapshot({b, c}, {}, {}));  // by friendship time

    const char* unavailable = "friend account is unavailable";
    EXPECT_ACCOUNT_ERROR(s.add_or_accept_friend(a, user(a)), AccountValidationError, "an account cannot friend itself");
    // User id 99 would be ordinal 50, which none of the four accounts has. Adding it is an error,
    // while removing it just reports false.
    EXPECT_ACCOUNT_ERROR(s.add_or_accept_friend(a, 99), AccountValidationError, unavailable);
    EXPECT_FALSE(s.remove_friend_or_request(a, 99));
    set_active(f.database(), account_id(4), 0);
    EXPECT_ACCOUNT_ERROR(s.add_or_accept_friend(a, user(account_id(4))), AccountValidationError, unavailable);
    EXPECT_ACCOUNT_ERROR(s.add_or_accept_friend(account_id(4), user(a)), AccountValidationError, unavailable);
    EXPECT_EQ(s.friendship_snapshot(account_id(4)), FriendshipSnapshot({}, {}, {}));

    // One removal from either side ends any relation.
    EXPECT_TRUE(s.remove_friend_or_request(c, user(a)));
    EXPECT_FALSE(s.remove_friend_or_request(c, user(a)));
    EXPECT_EQ(s.add_or_accept_friend(c, user(b)), "requested");
    EXPECT_TRUE(s.remove_friend_or_request(c, user(b)));      // cancels an outgoing request
    // The answer "requested" shows that c's cancelled request left no trace; had it still been
    // open, this call would have accepted it.
    EXPECT_EQ(s.add_or_accept_friend(b, user(c)), "requested");
    EXPECT_TRUE(s.remove_friend_or_request(c, user(b)));      // declines an incoming one
    EXPECT_EQ(s.friendship_snapshot(c), FriendshipSnapshot({}, {}, {}));
    EXPECT_EQ(s.friendship_snapshot(a), FriendshipSnapshot({b}, {}, {}));
}

TEST(Friends, IncomingRequestsListedBySendTimeThenSender) {
    ServiceFixture f;
    for (int n = 1; n <= 4; ++n) add_account(*f.repository, n);
    auto& s = *f.service;
    auto user = [&](int n) { return s.get_game_identity(account_id(n)).veltane_user_id(); };
    // Accounts 4 and 3 ask at the same clock time, so the sender id decides and 3 comes first
    // despite asking second. Account 2 asks a second later and comes last despite its lower id.
    s.add_or_accept_friend(account_id(4), user(1));
    s.add_or_accept_friend(account_id(3), user(1));
    f.clock->advance(1s);
    s.add_or_accept_friend(account_id(2), user(1));
    EXPECT_EQ(s.friendship_snapshot(account_id(1)).incoming(),
              (std::vector<std::string>{account_id(3), account_id(4), account_id(2)}));
}

}  // namespace
}  // namespace brackmoor::server::accounts
