// Account sessions and persistent sessions: expiry, renewal, bounds with
// their eviction order, revocation cascades and withdrawn authority.
#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;
using std::chrono::days;

constexpr const char* PASSWORD = "correct horse battery";

struct SessionFixture : ServiceFixture {
    SessionFixture() { first = service->register_with_session("Alpha", PASSWORD, "Alpha"); }
    std::string account() const { return first->account().account_id(); }
    void at(UtcTime time) { clock->set_wall(std::chrono::system_clock::time_point(time.time_since_epoch())); }
    std::optional<IssuedSession> first;
};

TEST(AccountSessions, LiveOnlyFromIssueUntilExpiry) {
    SessionFixture f;
    const auto& token = f.first->token();
    struct Case {
        const char* name;
        Micros offset;
        bool live;
    };
    const Case cases[] = {
        {"at issue", Micros(0), true},
        {"just before expiry", 24h - Micros(1), true},
        {"at expiry", 24h, false},
        {"clock went back before issue", -Micros(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.at(T0 + c.offset);
        EXPECT_EQ(f.service->active_session_for_token(token).has_value(), c.live);
        EXPECT_EQ(f.service->account_for_token(token).has_value(), c.live);
        if (!c.live) {
            EXPECT_ACCOUNT_ERROR(f.service->require_account(token), InvalidSessionError,
                                 "authentication session is invalid or expired");
        }
    }
    f.at(T0);
    auto live = f.service->active_session_for_token(token);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->expires_at(), T0 + 24h);
    EXPECT_EQ(live->fingerprint(), detail::session_fingerprint(token));
    EXPECT_EQ(f.service->active_session_for_fingerprint(live->fingerprint()), live);
    EXPECT_FALSE(f.service->active_session_for_fingerprint("short"));

    // Unknown and malformed bearers are simply not found.
    for (std::string other : {std::string(43, 'Q'), std::string(42, 'Q'), std::string(43, '=')}) {
        EXPECT_FALSE(f.service->account_for_token(other));
        EXPECT_ACCOUNT_ERROR(f.service->require_account(other), InvalidSessionError,
                             "authentication session is invalid or expired");
        EXPECT_FALSE(f.service->revoke_session(other));
    }
}

TEST(AccountSessions, RenewalSlidesButNeverPassesTheCap) {
    struct Case {
        const char* name;
        Micros issued_ttl;
        Micros renew_after;
        Micros requested;
        std::optional<Micros> expiry_after_issue;  // absent: not renewed
    };
    const Case cases[] = {
        {"capped at 31 days", days(20), days(19), days(20), days(31)},  // asks for day 39
        {"slides forward", 24h, 12h, 24h, 36h},
        {"earlier request keeps expiry", days(10), 1h, 1h, days(10)},
        {"at expiry", 24h, 24h, 24h, std::nullopt},
        {"after expiry", 24h, 25h, 24h, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto issued = f.service->authenticate("alpha", PASSWORD, c.issued_ttl);
        f.at(T0 + c.renew_after);
        auto renewed = f.service->renew_active_session(issued.token(), c.requested);
        ASSERT_EQ(renewed.has_value(), c.expiry_after_issue.has_value());
        if (renewed) {
            EXPECT_EQ(renewed->issued_at(), T0);
            EXPECT_EQ(renewed->expires_at(), T0 + *c.expiry_after_issue);
            EXPECT_EQ(f.service->active_session_for_token(issued.token())->expires_at(), renewed->expires_at());
        }
    }
    SessionFixture f;
    EXPECT_ACCOUNT_ERROR(f.service->renew_active_session(f.first->token(), days(32)), AccountValidationError,
                         "session lifetime is invalid");
    EXPECT_FALSE(f.service->renew_active_session("not-a-token", days(32)));
    EXPECT_ACCOUNT_ERROR(f.repository->renew_active_session(fingerprint('a'), T0, T0), AccountValidationError,
                         "session renewal lifetime is invalid");
}

TEST(AccountSessions, SixtyFifthSessionEvictsTheEarliestIssued) {
    SessionFixture f;
    auto& repo = *f.repository;
    const std::string id = f.account();
    // Revoked and expired rows go first and never count.
    repo.create_session(fingerprint('r'), id, T0, T0 + 1h);
    repo.revoke_session(fingerprint('r'), T0);
    repo.create_session(fingerprint('e'), id, T0, T0 + Micros(1));
    // 63 more live rows issued at T0+1us .. (two share an issue time).
    std::vector<std::string> prints;
    for (int i = 0; i < 63; ++i) {
        std::string fp(32, '\0');
        fp[0] = static_cast<char>(0x40 + i / 8), fp[1] = static_cast<char>(i % 8);
        prints.push_back(fp);
    }
    std::string tie_low(32, '\x01'), tie_high(32, '\x02');
    repo.create_session(tie_high, id, T0 - 1h, T0 + days(2));
    repo.create_session(tie_low, id, T0 - 1h, T0 + days(2));
    for (int i = 0; i < 61; ++i) repo.create_session(prints[i], id, T0 + Micros(i + 1), T0 + days(2));
    // 64 live: the first session, the tie pair and 61 more.
    auto live = [&](const std::string& fp) { return repo.active_session(fp, T0 + 1h).has_value(); };
    EXPECT_TRUE(live(tie_low));
    repo.create_session(prints[61], id, T0 + 2h, T0 + days(2));  // 65th: the tie with the smaller fingerprint goes
    EXPECT_FALSE(live(tie_low));
    EXPECT_TRUE(live(tie_high));
    repo.create_session(prints[62], id, T0 + 2h, T0 + days(2));  // then the other one
    EXPECT_FALSE(live(tie_high));
    EXPECT_TRUE(f.service->active_session_for_token(f.first->token()));
    repo.create_session(fingerprint('z'), id, T0 + 2h, T0 + days(2));  // then the first session (issued at T0)
    EXPECT_FALSE(f.service->active_session_for_token(f.first->token()));
    EXPECT_TRUE(live(prints[0]));

    EXPECT_ACCOUNT_ERROR(repo.create_session(fingerprint('n'), account_id(77), T0, T0 + 1h), AccountStorageError,
                         "session account does not exist");
    EXPECT_ACCOUNT_ERROR(repo.create_session(fingerprint('n'), id, T0, T0 + days(31) + Micros(1)),
                         AccountValidationError, "session lifetime is invalid");
    EXPECT_THROW(repo.create_session(fingerprint('z'), id, T0 + 3h, T0 + 4h), detail::SessionIdentifierCollision);
}

// A game session's row is written only under a bearer of its account that
// is live at the launch: anything else is refused and writes nothing.
TEST(AccountSessions, AGameSessionIsWrittenOnlyUnderALiveBearerOfItsAccount) {
    SessionFixture f;
    const std::string id = f.account();
    const std::string first = detail::session_fingerprint(f.first->token());
    const std::string other = detail::session_fingerprint(f.service->register_with_session("Beta", PASSWORD, "Beta").token());
    const std::string revoked = detail::session_fingerprint(f.service->authenticate("alpha", PASSWORD).token());
    ASSERT_TRUE(f.repository->revoke_session(revoked, T0));
    const struct {
        const char* name;
        std::string bearer;
        UtcTime at;
    } refused[] = {
        {"another account's bearer", other, T0},
        {"a revoked bearer", revoked, T0},
        {"before the bearer's issue", first, T0 - Micros(1)},
        {"at the bearer's expiry", first, T0 + 24h},
        {"no bearer", fingerprint('n'), T0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(f.service->create_game_session(fingerprint('g'), fingerprint('t'), id, "ctx", c.at, c.at + 1min,
                                                    c.at + 1h, c.bearer),
                     InvalidSessionError);
    }
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM game_sessions"), 0);
    f.service->create_game_session(fingerprint('g'), fingerprint('t'), id, "ctx", T0 + 24h - Micros(1),
                                   T0 + 24h, T0 + 25h, first);
    EXPECT_EQ(raw_scalar(f.database(), "SELECT count(*) FROM game_sessions"), 1);
}

TEST(AccountSessions, LogoutCascadeAndRevocation) {
    SessionFixture f;
    auto second = f.service->authenticate("alpha", PASSWORD);
    auto device = f.service->issue_persistent_session(second.token());
    ASSERT_TRUE(device);
    const std::string id = f.account();
    const std::string first = detail::session_fingerprint(f.first->token());
    f.service->create_game_session(fingerprint('g'), fingerprint('t'), id, "ctx", T0, T0 + 10min, T0 + 1h, first);
    f.service->create_game_session(fingerprint('h'), fingerprint('t'), id, "ctx", T0, T0 + 10min, T0 + 1h, first);

    EXPECT_FALSE(f.service->revoke_session_and_game_sessions(std::string(43, 'u')));
    EXPECT_TRUE(f.service->game_session(fingerprint('g'), T0 + 1min));

    f.at(T0 + 1min);
    EXPECT_TRUE(f.service->revoke_session_and_game_sessions(f.first->token()));
    EXPECT_FALSE(f.service->active_session_for_token(f.first->token()));
    EXPECT_FALSE(f.service->game_session(fingerprint('g'), T0 + 2min));
    EXPECT_FALSE(f.service->game_session(fingerprint('h'), T0 + 2min));
    EXPECT_TRUE(f.service->active_session_for_token(second.token()));  // other bearers stay live

    // Again on the revoked bearer: false, yet game sessions made since (under
    // another bearer) end too.
    f.service->create_game_session(fingerprint('k'), fingerprint('t'), id, "ctx", T0 + 2min, T0 + 10min, T0 + 1h,
                                   detail::session_fingerprint(second.token()));
    EXPECT_FALSE(f.service->revoke_session_and_game_sessions(f.first->token()));
    EXPECT_FALSE(f.service->game_session(fingerprint('k'), T0 + 3min));
    EXPECT_TRUE(f.service->refresh_from_persistent_session(device->token()));

    EXPECT_TRUE(f.service->revoke_session(second.token()));
    EXPECT_FALSE(f.service->revoke_session(second.token()));
    EXPECT_TRUE(f.service->revoke_persistent_session(device->token()));
    EXPECT_FALSE(f.service->revoke_persistent_session(device->token()));
    EXPECT_FALSE(f.service->refresh_from_persistent_session(device->token()));
}

// A logout asked to end what its bearer minted ends those device
// credentials (one whose answer never reached the launcher that asked is
// held by nobody), and only those: one minted by another bearer of the
// account stays, and so do all with a plain logout. A mint that lands after
// the logout of its bearer is refused, so none outlives it.
TEST(PersistentSessions, ALogoutEndsTheDeviceCredentialsItsBearerMinted) {
    SessionFixture f;
    auto second = f.service->authenticate("alpha", PASSWORD);
    auto mine = f.service->issue_persistent_session(f.first->token());
    auto again = f.service->issue_persistent_session(f.first->token());
    auto other = f.service->issue_persistent_session(second.token());
    ASSERT_TRUE(mine && again && other);
    f.at(T0 + 1min);
    ASSERT_TRUE(f.service->revoke_session_and_game_sessions(f.first->token(), true));
    EXPECT_FALSE(f.service->refresh_from_persistent_session(mine->token()));
    EXPECT_FALSE(f.service->refresh_from_persistent_session(again->token()));
    EXPECT_TRUE(f.service->refresh_from_persistent_session(other->token()));
    EXPECT_FALSE(f.service->revoke_persistent_session(mine->token())) << "revoked already";

    // Read live, written after the logout: refused.
    EXPECT_THROW(f.repository->create_persistent_session(fingerprint('z'), f.account(), T0 + 2min,
                                                         detail::session_fingerprint(f.first->token())),
                 detail::AccountInactiveError);
    EXPECT_FALSE(f.repository->account_for_persistent_session(fingerprint('z'), T0 + 3min));

    // A plain logout leaves them live.
    ASSERT_TRUE(f.service->revoke_session_and_game_sessions(second.token()));
    EXPECT_TRUE(f.service->refresh_from_persistent_session(other->token()));
}

TEST(PersistentSessions, SeventeenthEvictsTheLeastRecentlyUsed) {
    SessionFixture f;
    auto& repo = *f.repository;
    const std::string id = f.account();
    std::vector<std::string> prints;
    for (int i = 0; i < 16; ++i) {
        prints.push_back(fingerprint(static_cast<char>('A' + i)));
        repo.create_persistent_session(prints[i], id, T0 + Micros(i));
    }
    // Using the first one makes the second the least recently used; a use
    // dated before the recorded one changes nothing.
    ASSERT_TRUE(repo.account_for_persistent_session(prints[0], T0 + 1h));
    ASSERT_TRUE(repo.account_for_persistent_session(prints[0], T0 + Micros(1)));
    ASSERT_TRUE(repo.account_for_persistent_session(prints[1], T0 + 30min));
    // Now prints[2] (last used at its issue) is the least recently used.
    repo.create_persistent_session(fingerprint('q'), id, T0 + 2h);
    EXPECT_FALSE(repo.account_for_persistent_session(prints[2], T0 + 3h));
    EXPECT_TRUE(repo.account_for_persistent_session(prints[1], T0 + 3h));
    EXPECT_TRUE(repo.account_for_persistent_session(prints[3], T0 + 3h));
    // Revoked rows go first and never count.
    repo.revoke_persistent_session(prints[4], T0 + 3h);
    repo.create_persistent_session(fingerprint('r'), id, T0 + 4h);
    EXPECT_TRUE(repo.account_for_persistent_session(prints[5], T0 + 5h));
    // A use before the session's issue is not a use.
    EXPECT_FALSE(repo.account_for_persistent_session(fingerprint('r'), T0 + 3h));
}

TEST(PersistentSessions, ExchangeKeepsTheDeviceSessionUsable) {
    SessionFixture f;
    auto device = f.service->issue_persistent_session(f.first->token());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->account(), f.first->account());
    f.at(T0 + days(40));  // long after the account session expired
    EXPECT_FALSE(f.service->issue_persistent_session(f.first->token()));
    for (int i = 0; i < 2; ++i) {
        auto fresh = f.service->refresh_from_persistent_session(device->token(), 2h);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->expires_at(), T0 + days(40) + 2h);
        EXPECT_TRUE(f.service->account_for_token(fresh->token()));
    }
    EXPECT_ACCOUNT_ERROR(f.service->refresh_from_persistent_session(device->token(), Micros(0)),
                         AccountValidationError, "session lifetime is invalid");
}

TEST(AccountSessions, WithdrawnAuthorityHidesBearersUntilRestored) {
    SessionFixture f;
    auto device = f.service->issue_persistent_session(f.first->token());
    ASSERT_TRUE(device);
    set_active(f.database(), f.account(), 0);
    EXPECT_FALSE(f.service->active_session_for_token(f.first->token()));
    EXPECT_FALSE(f.service->refresh_from_persistent_session(device->token()));
    EXPECT_FALSE(f.service->issue_persistent_session(f.first->token()));
    EXPECT_FALSE(f.service->renew_active_session(f.first->token()));
    EXPECT_THROW(f.repository->create_session(fingerprint('x'), f.account(), T0, T0 + 1h),
                 detail::AccountInactiveError);
    set_active(f.database(), f.account(), 1);
    EXPECT_TRUE(f.service->active_session_for_token(f.first->token()));
    EXPECT_TRUE(f.service->refresh_from_persistent_session(device->token()));
}

TEST(SignInNetworks, TheAccountKeepsItsFourLatestWithTheRowsASignInWrites) {
    ServiceFixture f;
    auto network = [](unsigned char third) { return std::string("\x04\xc0\x00", 3) + char(third) + std::string(5, '\0'); };
    const std::string v6("\x06\x20\x01\x0d\xb8\x00\x01\x00\x02", 9);
    const std::string id =
        f.service->register_with_session("Ranger", "correct horse battery", "Ranger", DEFAULT_SESSION_TTL, network(1))
            .account()
            .account_id();
    auto kept = [&] { return f.repository->sign_in_networks_for_username("ranger"); };
    EXPECT_EQ(kept(), std::vector<std::string>{network(1)});
    // Latest first, each once, four at most; a sign-in without one keeps them.
    for (unsigned char third : {2, 3, 1, 4, 5}) {
        f.service->authenticate("ranger", "correct horse battery", DEFAULT_SESSION_TTL, network(third));
    }
    f.service->authenticate("ranger", "correct horse battery", DEFAULT_SESSION_TTL, v6);
    f.service->authenticate("ranger", "correct horse battery");
    EXPECT_EQ(kept(), (std::vector<std::string>{v6, network(5), network(4), network(1)}));
    // A refused sign-in keeps nothing; an unknown name has none.
    EXPECT_THROW(f.service->authenticate("ranger", "not the password", DEFAULT_SESSION_TTL, network(9)),
                 InvalidCredentialsError);
    EXPECT_EQ(kept().front(), v6);
    EXPECT_TRUE(f.repository->sign_in_networks_for_username("nobody").empty());
    // They outlive the process: a new repository on the file reads them.
    f.repository->close();
    SQLiteAccountRepository reopened(f.database().string());
    EXPECT_EQ(reopened.sign_in_networks_for_username("ranger").size(), 4u);
    // Only the two forms are written.
    EXPECT_ACCOUNT_ERROR(reopened.create_session(std::string(32, 's'), id, T0, T0 + std::chrono::hours(1),
                                                 std::string("\x04\xc0\x00\x02\x01\0\0\0\0", 9)),
                         AccountValidationError, "sign-in network is invalid");
    reopened.close();
    // A damaged list (an unknown family, a padded /24 that is not, the same
    // network twice) reads as none, and the next sign-in writes a new one.
    char session = 'a';
    for (const char* damage : {"x'050000000000000000'", "x'04c00002010000000004c000020000000000'",
                               "x'04c00002000000000004c000020000000000'"}) {
        SCOPED_TRACE(damage);
        raw_sql(f.database(), std::string("UPDATE accounts SET sign_in_networks = ") + damage);
        SQLiteAccountRepository damaged(f.database().string());
        EXPECT_TRUE(damaged.sign_in_networks_for_username("ranger").empty());
        damaged.create_session(std::string(32, session++), id, T0, T0 + std::chrono::hours(1), network(7));
        EXPECT_EQ(damaged.sign_in_networks_for_username("ranger"), std::vector<std::string>{network(7)});
        damaged.close();
    }
}

}  // namespace
}  // namespace brackmoor::server::accounts
