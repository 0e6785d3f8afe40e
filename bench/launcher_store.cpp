// Resolving a browser session in a store of 2,000 accounts and sessions,
// against the floor every operation pays: a guarded read and a strict parse
// of the same file. Both run in one loop, alternately.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
namespace files = brackmoor::files;
using brackmoor::launcher::LauncherStore;

// Must stay above 1000, because the fixture links and signs in hunter-1000; with 2000 the keys run
// from hunter-0 to hunter-1999.
constexpr int ACCOUNTS = 2000;

// Assembles the whole document in memory, writes it once, then opens the store on that path. The
// benchmark reads the same path itself, so both timed halves work on one file.
struct StoreWorld {
    StoreWorld() {
        char pattern[] = "/tmp/bm-bench-store-XXXXXX";
        // mkdtemp replaces the X's in place, hence the writable array. Without a folder there is
        // nothing to measure, so failure ends the process.
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        path = folder / "launcher-store.json";
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        json::Object accounts;
        json::Object sessions;
        for (int i = 0; i < ACCOUNTS; ++i) {
            const std::string key = "hunter-" + std::to_string(i);
            json::Object account;
            // Ids start at 1 while keys start at 0, so hunter-1000 has id 1001.
            account.insert_or_assign("id", i + 1);
            account.insert_or_assign("username", key);
            account.insert_or_assign("hostname", key);
            // The same ready-made scrypt record goes into every account, so filling the store runs
            // no password derivation.
            account.insert_or_assign("password", json::parse(R"({"scheme":"scrypt-v1","n":16384,"r":8,"p":1,)"
                                                             R"("salt":"c2FsdHNhbHRzYWx0c2FsdA==",)"
                                                             R"("hash":"aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g="})"));
            account.insert_or_assign("created", now);
            account.insert_or_assign("wallet", json::parse(R"({"ems":1000.0,"gms":0.0})"));
            account.insert_or_assign("items", json::parse(R"({"7":[3],"9":[1]})"));
            account.insert_or_assign("purchases", json::Array{});
            account.insert_or_assign("loadouts", json::Array{});
            account.insert_or_assign("compat", json::parse(R"({"account_id":null,"username":null})"));
            accounts.insert_or_assign(key, json::Value(std::move(account)));
            json::Object row;
            row.insert_or_assign("account_key", key);
            row.insert_or_assign("issued", now);
            // One day in seconds, so these rows do not expire during a run.
            row.insert_or_assign("expires", now + 86'400);
            // A row is keyed by the upper-case digest of its token, and the token itself is not
            // written. These rows only give the file its size; the measured token is issued below.
            sessions.insert_or_assign("sha256:" + brackmoor::crypto::sha256_hex("token-" + std::to_string(i),
                                                                                brackmoor::crypto::HexCase::upper),
                                      json::Value(std::move(row)));
        }
        json::Object document;
        document.insert_or_assign("schemaVersion", 1);
        document.insert_or_assign("accounts", std::move(accounts));
        document.insert_or_assign("sessions", std::move(sessions));
        json::WriteOptions options;
        options.item_separator = ",";
        options.indent = 2;
        files::replace_durably(path, json::write(json::Value(std::move(document)), options));
        store = std::make_unique<LauncherStore>(path);
        // The measured account has live service bearers in this process.
        store->link_compat("hunter-1000", "0123456789abcdef0123456789abcdef", "hunter", std::nullopt,
                           std::string(43, 'a'), now);
        token = store->issue_session("hunter-1000");
    }
    ~StoreWorld() {
        // The store goes before the folder it works in. The error_code overload keeps a failed
        // removal from throwing out of the destructor.
        store.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    fs::path path;
    std::unique_ptr<LauncherStore> store;
    std::string token;
};

void BM_ResolveAgainstReadAndParse(benchmark::State& state) {
    // Static, because the library may call this function several times while it looks for an
    // iteration count; the 2,000 accounts are built only once.
    static StoreWorld world;
    double resolve_ns = 0;
    double floor_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto [record, resolved] = world.store->resolve_authoritative_session_state(world.token);
        benchmark::DoNotOptimize(record);
        // Marks the run as failed instead of reporting the time of a lookup that found no session.
        if (resolved != brackmoor::launcher::SessionState::ok) state.SkipWithError("session did not resolve");
        auto t1 = std::chrono::steady_clock::now();
        // The limit is 16 * 1,048,576 = 16,777,216 bytes; a larger ACCOUNTS has to keep the file
        // under it.
        auto read = files::read_guarded(world.path, {.max_bytes = 16u << 20});
        benchmark::DoNotOptimize(json::parse(read.bytes));
        auto t2 = std::chrono::steady_clock::now();
        resolve_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Total nanoseconds to milliseconds per pass: 400,000,000 ns over 100 passes gives 4.
    state.counters["resolve_ms"] = resolve_ns / n / 1e6;
    state.counters["read_parse_ms"] = floor_ns / n / 1e6;
    // The pass count cancels out. Totals of 600 ms and 400 ms give 1.5, a resolve costing half as
    // much again as the floor.
    state.counters["ratio"] = resolve_ns / floor_ns;
    state.counters["file_kb"] = static_cast<double>(fs::file_size(world.path)) / 1024.0;
}
BENCHMARK(BM_ResolveAgainstReadAndParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
BENCHMARK_MAIN();
