// The public account list keeps the most recently seen accounts: who rises
// it, the order it is listed in, and the column's migration.
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "server/accounts/game_identity.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The names stay in the order the service returned them, unsorted, so a comparison with Names
// checks both who made the cut and the order.
std::vector<std::string> listed_names(AccountService& service, std::int64_t limit) {
    std::vector<std::string> names;
    for (const auto& identity : service.leaderboard_accounts(limit)) names.push_back(identity.account().username());
    return names;
}

using Names = std::vector<std::string>;
const std::string PASSWORD = "correct horse battery staple";

// The clock starts at T0 and moves an hour at a time, so Alder registers at T0, Birch at T0 + 1h
// and Cedar at T0 + 2h. The limit picks the most recent visits, while the result is ordered by
// registration.
TEST(LeaderboardAccounts, TheLeastRecentlySeenAccountGivesWay) {
    ServiceFixture f;
    f.service->register_account("Alder", PASSWORD, "Alder");
    f.clock->advance(1h);
    f.service->register_with_session("Birch", PASSWORD, "Birch");
    f.clock->advance(1h);
    f.service->register_account("Cedar", PASSWORD, "Cedar");
    f.clock->advance(1h);

    // Alder has not been seen since it registered.
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Birch", "Cedar"}));
    EXPECT_EQ(listed_names(*f.service, 3), (Names{"Alder", "Birch", "Cedar"}));

    // A refused sign-in is no visit.
    EXPECT_THROW(f.service->authenticate("alder", "wrong password at all"), InvalidCredentialsError);
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Birch", "Cedar"}));

    // Signing in brings it back; the list stays oldest first.
    IssuedSession alder = f.service->authenticate("alder", PASSWORD);
    // Alder was seen at T0 + 3h and Cedar at T0 + 2h, so Birch at T0 + 1h drops out. Alder still
    // comes first because it registered first, not because of its visit.
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Alder", "Cedar"}));

    // A persistent-session refresh is a visit too.
    auto persistent = f.service->issue_persistent_session(alder.token());
    ASSERT_TRUE(persistent.has_value());
    f.clock->advance(1h);
    IssuedSession birch = f.service->authenticate("birch", PASSWORD);
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Alder", "Birch"}));
    f.clock->advance(1h);
    ASSERT_TRUE(f.service->refresh_from_persistent_session(persistent->token()).has_value());
    f.clock->advance(1h);
    // Moves Birch to T0 + 6h, past Alder's refresh at T0 + 5h. That is why Birch and not Alder
    // keeps its place when Cedar is noted at T0 + 7h below.
    f.service->note_account_seen(f.service->require_account(birch.token()).account_id());
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Alder", "Birch"}));
    f.clock->advance(1h);
    const std::string cedar = f.repository->credential_for_username("cedar")->account.account_id();
    f.service->note_account_seen(cedar);
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Birch", "Cedar"}));

    // A clock that went back never lowers the time.
    f.clock->set_wall(std::chrono::system_clock::time_point((T0 - 24h).time_since_epoch()));
    f.service->note_account_seen(cedar);
    // Seven one-hour steps put Cedar's last visit at T0 + 7h. Noting it again with the wall clock
    // at T0 - 24h must leave that larger value in the column.
    EXPECT_EQ(raw_scalar(f.database(), "SELECT last_seen_at_us FROM accounts WHERE username = 'Cedar'"),
              detail::datetime_to_micros(T0 + 7h));

    // An inactive account leaves room for the next one.
    set_active(f.database(), cedar, 0);
    // Cedar has the latest visit but is filtered out before the limit is applied. Were the limit
    // applied first, Cedar would use up one of the two places and the list would hold one name.
    EXPECT_EQ(listed_names(*f.service, 2), (Names{"Alder", "Birch"}));
    EXPECT_ACCOUNT_ERROR(f.service->note_account_seen("not an account"), AccountValidationError,
                         "account identifier is invalid");
}

// Builds a version 8 database by hand, opens it through the repository, which migrates it, and
// compares a text dump of the account rows from before and after.
TEST(LeaderboardAccounts, ALandedDatabaseMigratesWithNoStoredValueChanged) {
    brackmoor::testing::TempDir dir;
    const fs::path path = dir / "acc.db";
    // The dump names columns that the version 8 insert below fills, so the same query runs on both
    // schemas. Sorting by account_id fixes the concatenation order, and hex turns the blobs into
    // text that can be joined.
    const char* dump =
        "SELECT group_concat(account_id || '|' || username || '|' || hex(profile_payload) || '|' || "
        "hex(password_digest) || '|' || created_at_us || '|' || active, ';') FROM "
        "(SELECT * FROM accounts ORDER BY account_id)";
    std::string before;
    with_raw(path, [&](sqlite::Connection& db) {
        sqlite::ImmediateTransaction transaction(db);
        detail::apply_migrations(db, 0, 8);
        transaction.commit();
    });
    {
        // Accounts made by the landed schema (version 8), one inactive.
        with_raw(path, [&](sqlite::Connection& db) {
            sqlite::ImmediateTransaction transaction(db);
            auto envelope = stored_envelope();
            // Creation times run against n: 1 gives T0 + 3h, 2 gives T0 + 2h and 3 gives T0 + 1h.
            // A listing in insertion order would therefore fail the last check.
            for (int n = 1; n <= 3; ++n) {
                db.prepare(
                      "INSERT INTO accounts (account_id, username, username_key, profile_format, profile_version, "
                      "profile_key_id, profile_payload, password_scheme, password_n, password_r, password_p, "
                      "password_salt, password_digest, created_at_us, active) VALUES (?1, ?2, lower(?2), "
                      "'plain-utf8', 1, NULL, ?3, 'scrypt-v1', 16384, 1, 1, ?4, ?5, ?6, ?7)")
                    .bind_all(account_id(n), "Old" + std::to_string(n), sqlite::Blob{"Old hunter"},
                              sqlite::Blob{envelope.salt}, sqlite::Blob{envelope.digest},
                              detail::datetime_to_micros(T0 + std::chrono::hours(4 - n)), n == 2 ? 0 : 1)
                    .run();
                // Gives each account the identity its ordinal implies: n = 2 gets user 3, account
                // 4 and the uuid derived from its account identifier and ordinal.
                db.prepare(
                      "INSERT INTO game_identities (account_id, ordinal, veltane_user_id, veltane_account_id, uuid) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)")
                    .bind_all(account_id(n), n, 2 * n - 1, 2 * n,
                              detail::game_identity_for_ordinal(account_id(n), n).uuid())
                    .run();
            }
            transaction.commit();
        });
        with_raw(path, [&](sqlite::Connection& db) {
            auto row = db.prepare(dump);
            ASSERT_TRUE(row.step());
            before = *row.text_at(0);
        });
    }
    // Opening the repository is what runs the migration, so the earlier dump had to be taken
    // before this line.
    auto repository = std::make_shared<SQLiteAccountRepository>(path.string());
    EXPECT_EQ(repository->schema_version(), SCHEMA_VERSION);
    std::string after;
    with_raw(path, [&](sqlite::Connection& db) {
        auto row = db.prepare(dump);
        ASSERT_TRUE(row.step());
        after = *row.text_at(0);
    });
    EXPECT_EQ(after, before);
    // With no visit on record, the migration starts last_seen_at_us at the creation time, for the
    // inactive Old2 as well, hence 3 rows.
    EXPECT_EQ(raw_scalar(path, "SELECT count(*) FROM accounts WHERE last_seen_at_us = created_at_us"), 3);
    // Old3 is the oldest account, Old1 the newest; Old2 is inactive.
    std::vector<std::string> listed;
    for (const auto& identity : repository->active_public_accounts(1)) listed.push_back(identity.account().username());
    EXPECT_EQ(listed, (Names{"Old1"}));
    listed.clear();
    for (const auto& identity : repository->active_public_accounts(10)) listed.push_back(identity.account().username());
    EXPECT_EQ(listed, (Names{"Old3", "Old1"}));
}

}  // namespace
}  // namespace brackmoor::server::accounts
