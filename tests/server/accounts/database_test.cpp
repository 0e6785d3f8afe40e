// The account database file: creation, migrations from every older
// version, refusal of foreign or damaged schemas, options, closing, and what
// the files on disk contain.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "fixtures.hpp"
#include "server/accounts/game_identity.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the same environment.
extern char** environ;

namespace brackmoor::server::accounts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Gives the permission bits without the file type: a regular file's 0100600 becomes 0600. A failed
// stat gives 0, which matches none of the modes expected here, so a missing file fails the
// comparison.
unsigned file_mode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Runs a program with arguments (no shell) and gives its standard output.
std::string run_capture(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the read end, which only
    // the parent uses, is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // posix_spawn wants mutable pointers and a null at the end. They point into argv's own
    // strings, so argv must stay unchanged until the spawn.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program. Errors come
    // back as the return value, not through errno.
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    // Released before rc is looked at, so both outcomes free it. The parent then closes its write
    // end, because the read loop would otherwise never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("spawn failed");
    }
    // The output is drained before waitpid. A child that filled the pipe would block on its write,
    // and waiting for it first would hang both.
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A bad exit is recorded as a test failure, but whatever was read is still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Opening a path in directories that don't exist yet creates them, private to the user, and runs
// all migrations. The inner block closes the repository before the file is examined from outside.
TEST(AccountDatabase, FreshFileMigratesToCurrentVersion) {
    brackmoor::testing::TempDir dir;
    fs::path path = dir / "nested/deeper/acc.db";
    {
        SQLiteAccountRepository repository(path.string());
        EXPECT_EQ(repository.schema_version(), 11);
        // The temporary directory may itself be reached through a symlink, so the expected path is
        // resolved too.
        EXPECT_EQ(repository.path(), fs::weakly_canonical(path));
        EXPECT_EQ(repository.busy_timeout_ms(), 5000);
        EXPECT_EQ(file_mode(path), 0600u);
    }
    EXPECT_EQ(file_mode(dir / "nested"), 0700u);
    EXPECT_EQ(file_mode(dir / "nested/deeper"), 0700u);
    EXPECT_EQ(raw_scalar(path, "SELECT count(*) FROM schema_migrations"), 11);
    // The comparison is done in SQL, so the answer is the number 1 or 0. It catches a wrong or
    // repeated version that a count of 11 would let through.
    EXPECT_EQ(raw_scalar(path, "SELECT group_concat(version) = '1,2,3,4,5,6,7,8,9,10,11' FROM schema_migrations"), 1);
    EXPECT_EQ(raw_scalar(path, "PRAGMA user_version"), 11);
    // A second open applies nothing and passes the self-check.
    std::int64_t first_applied = raw_scalar(path, "SELECT max(applied_at_us) FROM schema_migrations");
    // Applying any migration again would store a newer time, so an unchanged maximum shows that
    // this open left the history alone.
    SQLiteAccountRepository again(path.string());
    EXPECT_EQ(again.schema_version(), 11);
    EXPECT_EQ(raw_scalar(path, "SELECT max(applied_at_us) FROM schema_migrations"), first_applied);
}

// For each older version the file is built by hand: migrate to version 1, insert the accounts,
// migrate on to the version under test and fill the tables that exist by then. Opening the
// repository does the remaining steps up to 11, and the reads after it show what survived.
TEST(AccountDatabase, OlderVersionsMigrateWithRowsIntact) {
    // Two accounts made at version 1, the newer one with the smaller id, so
    // ordinals must follow creation time.
    const std::string older = account_id(0xb);
    const std::string newer = account_id(0xa);
    for (int version = 1; version <= 10; ++version) {
        SCOPED_TRACE(version);
        brackmoor::testing::TempDir dir;
        fs::path path = dir / "acc.db";
        with_raw(path, [&](sqlite::Connection& db) {
            // Set before the transaction starts, since SQLite can't switch to WAL inside one.
            db.exec("PRAGMA journal_mode = WAL");
            sqlite::ImmediateTransaction transaction(db);
            // The accounts go in at version 1 for every case. The INSERT names no columns, so its
            // values must match the table exactly as version 1 defines it.
            detail::apply_migrations(db, 0, 1);
            auto envelope = stored_envelope();
            int n = 0;
            for (const auto& id : {older, newer}) {
                ++n;
                std::string name = "Old" + std::to_string(n);
                // lower(?2) makes the username key: "Old1" is stored under "old1", the key looked
                // up after the migration. The accounts are created at T0 plus one and two hours.
                db.prepare(
                      "INSERT INTO accounts VALUES (?1, ?2, lower(?2), 'plain-utf8', 1, NULL, ?3, 'scrypt-v1', "
                      "16384, 1, 1, ?4, ?5, ?6)")
                    .bind_all(id, name, sqlite::Blob{"Old hunter " + std::to_string(n)},
                              sqlite::Blob{envelope.salt}, sqlite::Blob{envelope.digest},
                              detail::datetime_to_micros(T0 + std::chrono::hours(n)))
                    .run();
            }
            // Runs with the accounts already present, so each later step has to carry real rows
            // along. For version 1 there is nothing left to apply.
            detail::apply_migrations(db, 1, version);
            // This table is there from version 2 on; inserting earlier would fail. The blocks
            // below follow the same rule with their own versions.
            if (version >= 2) {
                db.prepare("INSERT INTO auth_sessions VALUES (?1, ?2, ?3, ?4, NULL)")
                    .bind_all(sqlite::Blob{fingerprint('s')}, older, detail::datetime_to_micros(T0),
                              detail::datetime_to_micros(T0 + 24h))
                    .run();
            }
            if (version >= 4) {
                db.prepare("INSERT INTO game_sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, NULL)")
                    .bind_all(sqlite::Blob{fingerprint('g')}, older, sqlite::Blob{fingerprint('t')}, sqlite::Blob{"ctx"},
                              detail::datetime_to_micros(T0), detail::datetime_to_micros(T0 + 10min),
                              detail::datetime_to_micros(T0 + 24h))
                    .run();
            }
            if (version >= 8) {
                db.prepare("INSERT INTO persistent_sessions VALUES (?1, ?2, ?3, ?3, NULL)")
                    .bind_all(sqlite::Blob{fingerprint('p')}, older, detail::datetime_to_micros(T0))
                    .run();
            }
            // The request goes from older to newer, so after the migration it has to show up as
            // incoming for newer.
            if (version >= 7) {
                db.prepare("INSERT INTO friend_requests VALUES (?1, ?2, ?3)")
                    .bind_all(older, newer, detail::datetime_to_micros(T0))
                    .run();
            }
            transaction.commit();
        });
        // Checks the set-up itself: the file must really be at the old version, or the migration
        // below would not be the one meant.
        EXPECT_EQ(raw_scalar(path, "PRAGMA user_version"), version);

        SQLiteAccountRepository repository(path.string());
        EXPECT_EQ(repository.schema_version(), 11);
        auto credential = repository.credential_for_username("old1");
        ASSERT_TRUE(credential.has_value());
        EXPECT_TRUE(credential->active);
        EXPECT_EQ(credential->account, Account(older, "Old1", "Old hunter 1", T0 + 1h));
        EXPECT_EQ(credential->password_hash, stored_envelope());
        // Ordinals follow creation time: older gets 1 although its id, 0xb, sorts after newer's
        // 0xa.
        EXPECT_EQ(repository.game_identity_for_account(older), detail::game_identity_for_ordinal(older, 1));
        EXPECT_EQ(repository.game_identity_for_account(newer), detail::game_identity_for_ordinal(newer, 2));
        EXPECT_FALSE(repository.seed_policy_for_account(older).has_value());
        // The session is expected only where the old version could hold one. Version 1 must give
        // none, and from version 2 the row has to survive; it is read one hour into its 24.
        EXPECT_EQ(repository.active_session(fingerprint('s'), T0 + 1h).has_value(), version >= 2);
        // Read one minute after T0, well inside the ten minutes the row was given.
        EXPECT_EQ(repository.game_session(fingerprint('g'), T0 + 1min).has_value(), version >= 4);
        EXPECT_EQ(repository.friendship_snapshot(newer).incoming().size(), version >= 7 ? 1u : 0u);
        // A device credential kept from before stays live.
        EXPECT_EQ(repository.account_for_persistent_session(fingerprint('p'), T0 + 1h).has_value(), version >= 8);
        // No account kept a sign-in network before; a sign-in now keeps one.
        EXPECT_TRUE(repository.sign_in_networks_for_username("old1").empty());
        // The length is spelled out because the bytes contain zeros. Built from the literal alone,
        // the string would stop after two bytes.
        const std::string network("\x04\xc0\x00\x02\0\0\0\0\0", 9);
        repository.create_session(fingerprint('n'), older, T0 + 2h, T0 + 26h, network);
        EXPECT_EQ(repository.sign_in_networks_for_username("old1"), std::vector<std::string>{network});
        // Registration goes on from the migrated sequence.
        add_account(repository, 3);
        // The third account gets ordinal 3 and so user id 2 * 3 - 1 = 5. A sequence that started
        // over would clash with the migrated accounts.
        EXPECT_EQ(repository.game_identity_for_account(account_id(3))->veltane_user_id(), 5);
    }
}

struct RefusedCase {
    const char* name;
    // Runs on a closed, valid database holding one account, and may alter the file or replace it
    // altogether.
    std::function<void(const fs::path&)> damage;
    const char* sentence;
};

// Each case builds a good file, closes it, damages it and opens it again. The open must fail with
// the sentence for that one fault and leave the file as it was.
TEST(AccountDatabase, ForeignOrDamagedSchemasAreRefusedAndLeftUnchanged) {
    // Only the pointer is captured, which is enough because string literals live as long as the
    // program.
    auto sql = [](const char* text) { return [text](const fs::path& path) { raw_sql(path, text); }; };
    // Each damage is meant to trip one check and no earlier one. "newer history", for instance,
    // moves both the history row and the user version to 12; changing only one would be reported
    // as a disagreement instead.
    const RefusedCase cases[] = {
        {"gap in history", sql("DELETE FROM schema_migrations WHERE version = 3"),
         "account schema history is not contiguous"},
        {"newer history",
         sql("INSERT INTO schema_migrations VALUES (12, 1); PRAGMA user_version = 12"),
         "account schema is newer than this server"},
        {"user version behind", sql("PRAGMA user_version = 7"), "account schema history and user version disagree"},
        {"added column", sql("ALTER TABLE auth_sessions ADD COLUMN extra INTEGER"),
         "account schema structure is invalid"},
        {"accounts not strict",
         sql("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, ') STRICT', ')') "
             "WHERE name = 'accounts'"),
         "account schema tables must be strict"},
        {"second username_key index", sql("CREATE INDEX extra_key_idx ON accounts(username_key)"),
         "account schema indexes are ambiguous"},
        {"dropped session index", sql("DROP INDEX auth_sessions_expiry_idx"), "account session indexes are invalid"},
        {"dropped activity index", sql("DROP INDEX accounts_last_seen_idx"), "account activity index is invalid"},
        {"account without identity", sql("DELETE FROM game_identities"), "account game identity is missing"},
        {"session of a missing account",
         sql("INSERT INTO auth_sessions VALUES (zeroblob(32), '0123456789abcdef0123456789abcdef', 1, 2, NULL)"),
         "account database has broken references"},
        {"identity not derived", sql("UPDATE game_identities SET uuid = '00000000-0000-5000-8000-000000000000'"),
         "stored game identity is invalid"},
        {"bad seed assignment",
         sql("INSERT INTO account_seed_assignments SELECT account_id, 'a/v0', 'p', 'sha256-canonical-json-v1', "
             "'" "0000000000000000000000000000000000000000000000000000000000000000" "' FROM accounts"),
         "stored account seed assignment is invalid"},
        // Another program's databases, in SQLite's default journal mode: the
        // refusal must not switch them to WAL (the mode is stored in the file).
        {"foreign accounts table",
         [](const fs::path& path) {
             fs::remove(path);
             // The user version stays 0, as in a new file, so it is the migration that fails, on
             // the table name already in use.
             raw_sql(path, "CREATE TABLE accounts (x INTEGER); INSERT INTO accounts VALUES (1)");
         },
         "account schema migration failed"},
        {"foreign application with its own user version",
         [](const fs::path& path) {
             fs::remove(path);
             // Version 3 without any migration history can't be ours, so this is refused before a
             // migration is tried.
             raw_sql(path, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x'); PRAGMA user_version = 3");
         },
         "account schema history and user version disagree"},
        {"not a database",
         [](const fs::path& path) {
             fs::remove(path);
             // The file must have content: SQLite takes an empty file for a new, empty database
             // and would not object to it.
             std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
         },
         "account database could not be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brackmoor::testing::TempDir dir;
        fs::path path = dir / "acc.db";
        {
            SQLiteAccountRepository repository(path.string());
            // Several cases change or copy rows, such as the deleted identity and the seed
            // assignment selected from accounts. Without an account they would damage nothing.
            add_account(repository, 1);
        }
        c.damage(path);
        // Taken after the damage, so the comparison shows only what the refused open did.
        std::string before = read_bytes(path);
        EXPECT_ACCOUNT_ERROR(SQLiteAccountRepository(path.string()), AccountStorageError, c.sentence);
        EXPECT_TRUE(read_bytes(path) == before);  // byte for byte (a mismatch is not printed)
        // Changes could also sit in a write-ahead log while the main file stays the same, so the
        // log must be absent too.
        EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    }
}

TEST(AccountDatabase, PathThatIsNoRegularFileIsUnavailable) {
    brackmoor::testing::TempDir dir;
    const fs::path folder = dir / "folder.db";
    fs::create_directory(folder);
    // A plain open of a FIFO for reading waits for a writer, so code that opened it before looking
    // at its type would hang here.
    const fs::path fifo = dir / "fifo.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Creating the database through this link would make the file it points to; the last check
    // makes sure that did not happen.
    const fs::path dangling = dir / "dangling.db";
    fs::create_symlink(dir / "missing.db", dangling);
    for (const fs::path& path : {folder, fifo, dangling}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_ACCOUNT_ERROR(SQLiteAccountRepository(path.string()), AccountStorageError,
                             "account database path is unavailable");
    }
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// The counterpart to the refused second index on username_key: an index over a column the
// self-check does not rely on, such as the creation time, must not lock the owner out.
TEST(AccountDatabase, ExtraIndexesOverOtherColumnsAreAllowed) {
    brackmoor::testing::TempDir dir;
    fs::path path = dir / "acc.db";
    { SQLiteAccountRepository repository(path.string()); }
    raw_sql(path, "CREATE INDEX accounts_created_idx ON accounts(created_at_us)");
    EXPECT_NO_THROW(SQLiteAccountRepository(path.string()));
}

TEST(AccountDatabase, OptionsMemoryDatabaseAndClosing) {
    // One value below the range, one above it, and NaN. NaN compares false with everything, so a
    // check that only asks for too small or too large would let it pass.
    for (double bad : {0.05, 61.0, std::nan("")}) {
        SQLiteAccountRepositoryOptions options;
        options.timeout_seconds = bad;
        EXPECT_ACCOUNT_ERROR(SQLiteAccountRepository(":memory:", options), AccountValidationError,
                             "database timeout is invalid");
    }
    // Both ends of the range, 0.1 and 60 seconds, are accepted themselves. The conversion must
    // give exactly 100 ms for 0.1, which has no exact binary form.
    for (auto [seconds, ms] : {std::pair{0.1, 100}, std::pair{5.0, 5000}, std::pair{60.0, 60000}}) {
        SQLiteAccountRepositoryOptions options;
        options.timeout_seconds = seconds;
        EXPECT_EQ(SQLiteAccountRepository(":memory:", options).busy_timeout_ms(), ms);
    }

    brackmoor::testing::TempDir dir;
    auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    SQLiteAccountRepository memory(":memory:");
    EXPECT_FALSE(memory.path().has_value());
    EXPECT_EQ(memory.schema_version(), 11);
    add_account(memory, 1);
    EXPECT_TRUE(memory.credential_for_username("user1").has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);

    memory.close();
    memory.close();  // a second close does nothing
    const char* closed = "account database is closed";
    // Reads, writes, session and friendship calls must all give the same error after closing,
    // rather than reach a closed connection.
    EXPECT_ACCOUNT_ERROR(memory.schema_version(), AccountStorageError, closed);
    EXPECT_ACCOUNT_ERROR(memory.credential_for_username("user1"), AccountStorageError, closed);
    EXPECT_ACCOUNT_ERROR(add_account(memory, 2), AccountStorageError, closed);
    EXPECT_ACCOUNT_ERROR(memory.revoke_session(fingerprint('a'), T0), AccountStorageError, closed);
    EXPECT_ACCOUNT_ERROR(memory.friendship_snapshot(account_id(1)), AccountStorageError, closed);
}

// A profile changed behind the repository's back is checked again when it is read. The fault lies
// in the stored data, so it comes out as a storage error and not as a validation error.
TEST(AccountDatabase, StoredNonCanonicalDisplayNameIsUnreadable) {
    brackmoor::testing::TempDir dir;
    fs::path path = dir / "acc.db";
    SQLiteAccountRepository repository(path.string());
    add_account(repository, 1);
    with_raw(path, [](sqlite::Connection& db) {
        // An "e" followed by a combining acute accent: it looks like the single character é but is
        // not in composed form.
        db.prepare("UPDATE accounts SET profile_payload = ?1").bind_all(sqlite::Blob{"e\xCC\x81"}).run();
    });
    EXPECT_ACCOUNT_ERROR(repository.credential_for_username("user1"), AccountStorageError,
                         "stored profile could not be revealed");
}

TEST(AccountDatabase, FilesOnDiskHoldNoSecretAndCheckClean) {
    ServiceFixture f;
    const std::string password = "correct horse battery staple";
    IssuedSession issued = f.service->register_with_session("Ranger", password, "Ranger");
    auto persistent = f.service->issue_persistent_session(issued.token());
    ASSERT_TRUE(persistent.has_value());
    // The lower-case spelling signs in to the account registered as "Ranger", and gives one more
    // token to search for.
    IssuedSession signed_in = f.service->authenticate("ranger", password);

    // Looks through the database and its two side files for the password and the three tokens in
    // plain form. Side files that don't exist are skipped, as they may be gone after closing.
    auto scan = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path file = f.database().string() + suffix;
            if (!fs::exists(file)) continue;
            EXPECT_EQ(file_mode(file), 0600u) << suffix;
            std::string bytes = read_bytes(file);
            for (const auto& secret : {password, issued.token(), persistent->token(), signed_in.token()}) {
                EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
            }
        }
    };
    // While the repository is open, recent writes may exist only in the write-ahead log, so the
    // files are searched now and again after closing.
    scan("open");
    // Makes sure the scan above really covered a log file and did not just skip it.
    EXPECT_TRUE(fs::exists(f.database().string() + "-wal"));
    f.repository->close();
    scan("closed");

    // A separate program reads the closed file, so the result does not depend on this process's
    // connection. foreign_key_check prints nothing when no reference is broken, which leaves just
    // the version and "ok". The test needs sqlite3 at this path.
    EXPECT_EQ(run_capture({"/usr/bin/sqlite3", f.database().string(),
                           "PRAGMA user_version; PRAGMA integrity_check; PRAGMA foreign_key_check;"}),
              "11\nok\n");
}

}  // namespace
}  // namespace brackmoor::server::accounts
