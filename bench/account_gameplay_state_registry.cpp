// Opening an account's gameplay-state document through the registry (read,
// ownership, first commit) in a state folder that already holds 0, 20,000 or
// 100,000 other files: the cost must not grow with the folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json/reader.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::bench::TempFolder;
using brackmoor::server::state::AccountGameplayStateRegistry;

std::string account(long n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%032lx", n);
    return buffer;
}

// Each round opens two accounts in turn under a bound of one, so every lease
// reads and owns its document afresh and commits once.
void BM_OpenInCrowdedFolder(benchmark::State& state) {
    TempFolder folder("registry");
    for (long n = 0; n < state.range(0); ++n) {
        const std::string name = (folder.path / (account(1000 + n) + ".json")).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        ::close(fd);
    }
    AccountGameplayStateRegistry registry(folder.path, 1);
    long round = 0;
    for (auto _ : state) {
        auto lease = registry.lease(account(round++ % 2));
        lease->apply_world_item_patches(brackmoor::json::parse(
            R"([{"guid":1,"slot":)" + std::to_string(round % 40) + "}]"));
    }
}
BENCHMARK(BM_OpenInCrowdedFolder)->Arg(0)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
