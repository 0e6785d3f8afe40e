// Password derivation at the current scrypt profile, and sign-in throughput
// with 1, 2 and 8 threads against the process-wide limiter (two slots).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "server/accounts/account_service.hpp"
#include "server/accounts/sqlite_account_repository.hpp"

namespace {

using namespace brackmoor::server::accounts;

// Measures the cost of one password derivation, then of whole sign-ins under contention. The first
// benchmark calls the derivation directly; the second goes through an account service over a
// temporary SQLite database, built once and shared by its threads. The same password registers the
// account and signs in, so both must use this constant.
constexpr const char* PASSWORD = "correct horse battery staple";

void BM_PasswordDerivation(benchmark::State& state) {
    detail::PasswordHash envelope{detail::SCRYPT_SCHEME, detail::SCRYPT_N, detail::SCRYPT_R, detail::SCRYPT_P,
                                  std::string(16, 's'), std::string()};
    for (auto _ : state) benchmark::DoNotOptimize(detail::derive_password(PASSWORD, envelope));
    // Fixed text that does not follow the SCRYPT constants. At these values scrypt's main table
    // takes 128 * 8 * 32768 bytes, or 32 MiB.
    state.SetLabel("N=32768 r=8 p=3");
}
BENCHMARK(BM_PasswordDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

// One database file and one registered account shared by every thread.
struct SignInWorld {
    SignInWorld() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/bm-bench-accounts-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        repository = std::make_shared<SQLiteAccountRepository>((folder / "acc.db").string());
        service = std::make_unique<AccountService>(repository);  // the process-wide limiter
        service->register_account("bencher", PASSWORD, "Bencher");
    }
    ~SignInWorld() {
        service.reset();
        repository.reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    std::shared_ptr<SQLiteAccountRepository> repository;
    std::unique_ptr<AccountService> service;
};

SignInWorld& world() {
    // Initialised once even if several threads arrive together, and destroyed at normal process
    // exit, which removes the folder.
    static SignInWorld instance;
    return instance;
}

void BM_SignIn(benchmark::State& state) {
    // Fetched ahead of the loop so that creating the database and registering the account stay out
    // of the timing.
    AccountService& service = *world().service;
    for (auto _ : state) benchmark::DoNotOptimize(service.authenticate("bencher", PASSWORD));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("limiter capacity 2");
}
// Wall time counts the wait for a limiter slot, which CPU time would largely hide.
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
