// Eight threads registering and signing in against one database file, some
// sharing a connection and some with connections of their own.
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;

TEST(AccountConcurrency, EightThreadsRegisterAndSignIn) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 4;
    brackmoor::testing::TempDir dir;
    const std::string path = (dir / "acc.db").string();
    auto shared = std::make_shared<SQLiteAccountRepository>(path);
    auto limiter = std::make_shared<PasswordHashLimiter>(2);

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                try {
                    // Even threads share one connection; odd ones open their own.
                    auto repository = t % 2 == 0 ? shared : std::make_shared<SQLiteAccountRepository>(path);
                    AccountServiceOptions options;
                    options.password_hash_limiter = limiter;
                    options.password_hash_profile = CHEAP;
                    AccountService service(repository, options);
                    for (int i = 0; i < PER_THREAD; ++i) {
                        std::string name = "t" + std::to_string(t) + "u" + std::to_string(i);
                        IssuedSession first = service.register_with_session(name, "correct horse battery", name);
                        IssuedSession again = service.authenticate(name, "correct horse battery");
                        if (!service.account_for_token(first.token()) || !service.account_for_token(again.token())) {
                            throw std::runtime_error("issued session not found");
                        }
                    }
                } catch (const std::exception& error) {
                    std::lock_guard lock(failures_mutex);
                    failures.emplace_back(error.what());
                }
            });
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();

    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            EXPECT_TRUE(shared->credential_for_username("t" + std::to_string(t) + "u" + std::to_string(i)));
        }
    }
    auto listed = shared->active_public_accounts(10000);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    std::set<std::int64_t> ordinals;
    for (const auto& identity : listed) ordinals.insert(identity.game_identity().veltane_user_id());
    EXPECT_EQ(ordinals.size(), listed.size());
    EXPECT_EQ(*ordinals.rbegin(), 2 * THREADS * PER_THREAD - 1);  // ordinals 1..32, none skipped

    shared->close();
    sqlite::Connection db;
    db.open(path, false);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    EXPECT_FALSE(check.step());
}

}  // namespace
}  // namespace brackmoor::server::accounts
