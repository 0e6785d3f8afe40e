// A steady-state signed web UI pack selection (unchanged repository on the
// loopback HTTPS server, a 64 MiB pack already cached) against hashing the
// pack file three times, once per bank and once online, which is what every
// call verifies again. The last benchmark times both in one loop and reports
// their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/web_launcher/state_tree.hpp"
#include "platform/environment.hpp"
#include "support/https_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tuf_repository_builder.hpp"
#include "support/web_pack_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
namespace rwp = brackmoor::launcher::remote_web_payload;
namespace t = brackmoor::testing;

constexpr std::size_t PACK_BYTES = 64u << 20;

std::string big_pack() {
    t::WebPackContent content = t::sample_web_pack();
    content.objects.erase(brackmoor::crypto::sha256_hex("special loadout", brackmoor::crypto::HexCase::upper));
    std::string body(PACK_BYTES - 64 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
    content.index.at("specials").as_object().insert_or_assign("loadout",
                                                              content.record(body, "application/javascript"));
    content.sync_objects();
    return content.bytes();
}

struct World {
    t::TempDir tmp;
    brackmoor::platform::MapEnvironment env;
    brackmoor::platform::DriveMapper drives{tmp / "drive"};
    brackmoor::ManualClock clock{std::chrono::sys_days(std::chrono::year(2026) / 6 / 1)};
    t::TufRepository repo{clock.now()};
    t::HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path state_root;
    std::unique_ptr<brackmoor::launcher::LockedDirectoryTree> lease;
    rwp::SelectionOptions options;
    fs::path pack_path;

    World() {
        const fs::path local = tmp / "drive/C/Users/hunter/AppData/Local";
        const fs::path resource = tmp / "drive/C/Program Files/Vessaline/_internal";
        fs::create_directories(local);
        fs::create_directories(resource);
        env.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
        auto [root, l] =
            brackmoor::launcher::detail::resolve_launcher_state_root_and_lease(env, drives, resource, std::nullopt);
        state_root = root;
        lease = std::make_unique<brackmoor::launcher::LockedDirectoryTree>(std::move(l));

        const std::string pack = big_pack();
        repo.put_pack(pack);
        repo.publish(json::Object{{std::string(rwp::TARGET_NAME), t::TufRepository::pack_target(pack, 1)}});
        for (const auto& [path, bytes] : repo.files) server.set_file(std::string(rwp::REPOSITORY_PREFIX) + path, bytes);

        options.bootstrap_root_provider = [this] { return repo.bootstrap_root(); };
        const rwp::HttpsOpener opener{server.ca_file(), {server.connect_to()}};
        options.online_fetcher_factory = [opener] { return std::make_unique<rwp::StrictHttpsFetcher>(6.0, opener); };
        options.clock = &clock;
        // Two calls: the first downloads, the second makes both banks equal.
        for (int i = 0; i < 2; ++i) {
            auto given = rwp::select_remote_web_payload(state_root, options);
            if (!given) throw std::runtime_error("selection failed");
            pack_path = given->path();
        }
    }
};

World& world() {
    static World w;
    return w;
}

bool select_once() { return rwp::select_remote_web_payload(world().state_root, world().options).has_value(); }

void hash_file_once(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    brackmoor::crypto::Sha256 hasher;
    std::string buffer(1 << 16, '\0');
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    benchmark::DoNotOptimize(hasher.finish());
}

void BM_SteadyStateSelection(benchmark::State& state) {
    for (auto _ : state) {
        if (!select_once()) state.SkipWithError("selection failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PACK_BYTES));
}
BENCHMARK(BM_SteadyStateSelection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashPackThreeTimes(benchmark::State& state) {
    const fs::path path = world().pack_path;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) hash_file_once(path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PACK_BYTES));
}
BENCHMARK(BM_HashPackThreeTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one loop; "ratio" is selection time over three hashes.
void BM_SelectionOverThreeHashes(benchmark::State& state) {
    const fs::path path = world().pack_path;
    double selection = 0;
    double hashing = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        if (!select_once()) state.SkipWithError("selection failed");
        const auto b = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) hash_file_once(path);
        const auto c = std::chrono::steady_clock::now();
        selection += std::chrono::duration<double>(b - a).count();
        hashing += std::chrono::duration<double>(c - b).count();
    }
    state.counters["ratio"] = hashing > 0 ? selection / hashing : 0;
}
BENCHMARK(BM_SelectionOverThreeHashes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    world();  // set up (and download once) before anything is timed
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
