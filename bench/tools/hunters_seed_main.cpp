// The accounts of bench/hunters.sh, written before the service starts:
// hunter0..hunterN-1 registered with a web session each into the account
// database of the data folder, through the project's AccountService on the
// cheapest password profile the service accepts, and under the new-account
// testing policy the service binds from the catalogues (as its own
// registration records it).
//
//   brackmoor-hunters-seed --data-dir DIR --catalogues DIR --hunters N --sessions FILE [--threads T]
//
// FILE gets account n's session token on line n+1 (mode 0600). A service
// started with --data-dir DIR and --catalogues DIR then serves those
// sessions. The service itself pays one full-profile derivation per
// registration and per sign-in (a sign-in upgrades a cheaper envelope), which
// is what made setup of thousands of accounts take many minutes.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/records.hpp"
#include "server/accounts/sqlite_account_repository.hpp"
#include "server/composition/catalogue_composition.hpp"
#include "server/launch/new_account_testing_policy.hpp"

namespace brackmoor::server::accounts::testing {

// The seam the service declares for work cheaper than its own profile.
struct AccountServiceSeam {
    static std::unique_ptr<AccountService> make(std::shared_ptr<AccountRepository> repository,
                                                AccountServiceOptions options, PasswordHashProfile profile) {
        return std::unique_ptr<AccountService>(new AccountService(std::move(repository), std::move(options), profile));
    }
};

}  // namespace brackmoor::server::accounts::testing

namespace {

using namespace brackmoor;
namespace fs = std::filesystem;
namespace accounts = server::accounts;

// Also the driver's: the name and password of account n.
const std::string PASSWORD = "correct horse battery";
// The least work an envelope the service reads may carry (the seam refuses
// a profile it would not accept).
constexpr accounts::PasswordHashProfile CHEAPEST{16384, 1, 1};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
    fs::path data_dir, catalogues, sessions;
    int hunters = 0, threads = 4;
};

// The reference the service records for every new account, from the same
// catalogue files and pin it binds at start.
std::optional<server::state::AccountSeedPolicyReference> seed_policy(const fs::path& catalogues) {
    namespace composition = server::composition;
    const fs::path policy = catalogues / composition::TESTING_POLICY_FILE;
    if (!fs::exists(fs::symlink_status(policy))) return std::nullopt;
    const json::Value pins =
        json::parse(files::read_guarded(catalogues / "pins.json", {.max_bytes = 1 << 20}).bytes);
    const json::Value* pin = pins.find(composition::TESTING_POLICY_PIN);
    if (pin == nullptr) fail("pins.json has no pin for the new-account testing policy");
    return server::launch::load_new_account_testing_policy(policy, pin->as_string()).reference();
}

void seed(const Options& o) {
    files::make_directories(o.data_dir, 0700);
    accounts::SQLiteAccountRepositoryOptions repository_options;
    repository_options.new_account_seed_policy = seed_policy(o.catalogues);
    auto repository = std::make_shared<accounts::SQLiteAccountRepository>((o.data_dir / "accounts.db").string(),
                                                                          std::move(repository_options));
    accounts::AccountServiceOptions service_options;
    service_options.max_concurrent_password_hashes = o.threads;
    auto service = accounts::testing::AccountServiceSeam::make(repository, std::move(service_options), CHEAPEST);

    std::vector<std::string> tokens(static_cast<std::size_t>(o.hunters));
    std::atomic<int> next{0};
    std::mutex mutex;
    std::string error;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&] {
            for (int n; (n = next.fetch_add(1)) < o.hunters;) {
                try {
                    tokens[static_cast<std::size_t>(n)] =
                        service
                            ->register_with_session("hunter" + std::to_string(n), PASSWORD,
                                                    "Hunter " + std::to_string(n))
                            .token();
                } catch (const std::exception& e) {
                    std::lock_guard lock(mutex);
                    if (error.empty()) error = "account " + std::to_string(n) + ": " + e.what();
                    next = o.hunters;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (!error.empty()) fail(error);
    repository->close();
    std::string lines;
    for (const std::string& token : tokens) lines += token + "\n";
    files::replace_durably(o.sessions, lines);  // mode 0600
}

Options parse(int argc, char** argv) {
    Options o;
    const auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--data-dir") o.data_dir = value(i);
        else if (flag == "--catalogues") o.catalogues = value(i);
        else if (flag == "--sessions") o.sessions = value(i);
        else if (flag == "--hunters") o.hunters = std::stoi(value(i));
        else if (flag == "--threads") o.threads = std::stoi(value(i));
        else fail("unknown argument " + flag);
    }
    if (o.data_dir.empty() || o.catalogues.empty() || o.sessions.empty()) {
        fail("--data-dir, --catalogues and --sessions are required");
    }
    if (o.hunters < 1 || o.hunters > accounts::MAX_GAME_SESSIONS_TOTAL) {
        fail("--hunters must be 1 to " + std::to_string(accounts::MAX_GAME_SESSIONS_TOTAL));
    }
    if (o.threads < 1 || o.threads > 16) fail("--threads must be 1 to 16");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    try {
        seed(parse(argc, argv));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brackmoor-hunters-seed: %s\n", error.what());
        return 1;
    }
}
