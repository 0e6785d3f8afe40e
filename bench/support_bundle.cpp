// A sanitized support bundle over a game folder of 10,000 files holding
// 100 MB of logs (console, debug and twenty network logs), against
// `tar -czf` of the same tree, in the same run. Target: the bundle within
// 1.5 times the archive's time. The tree is written before timing starts
// and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "launcher/support/support_bundle/bundle.hpp"

namespace {

namespace fs = std::filesystem;
namespace bl = brackmoor::launcher;

constexpr std::uint64_t MB = 1'000'000;
constexpr int TOTAL_FILES = 10'000;
constexpr int NETLOGS = 20;

// Log lines of the kind the game writes, with a bearer and an address in
// some of them so the redaction has work to do.
std::string log_text(std::uint64_t bytes, int seed) {
    std::string out;
    out.reserve(bytes + 256);
    for (std::uint64_t line = 0; out.size() < bytes; ++line) {
        out += "2026-12-14 10:";
        out += std::to_string(10 + (line % 50));
        out += ":00 [hunt ";
        out += std::to_string(seed);
        out += "] ";
        if (line % 7 == 0) {
            out += "Authorization: Bearer AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE from 203.0.113.";
            out += std::to_string(line % 250);
        } else {
            out += "loaded reserve tile " + std::to_string(line) + " in C:\\Users\\hunter\\Games\\tile.bin";
        }
        out += "\r\n";
    }
    out.resize(bytes);
    return out;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Tree {
    brackmoor::bench::TempFolder temp{"support-bundle"};
    fs::path game = temp.path / "game";
    fs::path archive = temp.path / "game.tar.gz";

    Tree() {
        int files = 0;
        write(game / "console.log", log_text(40 * MB, 1));
        ++files;
        // debug.log in UTF-16LE, as the game writes it.
        const std::string ascii = log_text(20 * MB, 2);
        std::string wide;
        wide.reserve(ascii.size() * 2);
        for (char c : ascii) {
            wide.push_back(c);
            wide.push_back('\0');
        }
        write(game / "debug.log", wide);
        ++files;
        for (int i = 0; i < NETLOGS; ++i) {
            write(game / ("session-" + std::to_string(i) + ".netlog"), log_text(1 * MB, 10 + i));
            ++files;
        }
        // The rest of the install: small data files in folders.
        const std::string data(512, 'd');
        for (int i = 0; files < TOTAL_FILES; ++i, ++files) {
            write(game / "data" / std::to_string(i % 100) / ("asset-" + std::to_string(i) + ".bin"), data);
        }
    }
};

Tree* tree = nullptr;

void BM_SanitizedSupportBundle(benchmark::State& state) {
    bl::SupportBundleInputs inputs;
    inputs.crash_roots = std::vector<fs::path>{};
    inputs.sensitive_values = {"hunter"};
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string archive = bl::build_sanitized_support_bundle(tree->game, inputs);
        size = archive.size();
        benchmark::DoNotOptimize(archive.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SanitizedSupportBundle)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TarGzOfTheTree(benchmark::State& state) {
    const std::string command =
        "tar -czf '" + tree->archive.string() + "' -C '" + tree->game.string() + "' . 2>/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tar failed");
            return;
        }
    }
}
BENCHMARK(BM_TarGzOfTheTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Tree built;
    tree = &built;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tree = nullptr;
    return 0;
}
