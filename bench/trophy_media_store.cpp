// Trophy photographs: sanitising a progressive JPEG of about 6 MiB against
// hashing its bytes (the floor every upload pays), and publishing a pair
// (about 4 MiB and 256 KiB) through the store against writing the same bytes
// durably twice with files::replace_durably. Photographs are made by cjpeg
// from synthetic pixels before timing starts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "server/community/jpeg_sanitizer.hpp"
#include "server/community/trophy_media_store.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::bench::TempFolder;
using brackmoor::server::community::sanitize_jpeg;
using brackmoor::server::community::TrophyMediaStore;

// Reads the file in binary mode into one string. A file that cannot be opened gives an empty
// string and no error, so encode checks the exit status of cjpeg before it reads the result.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gradients with noise, encoded by the real encoder at a fixed path.
std::string encode(int width, int height, bool progressive) {
    if (::access("/usr/bin/cjpeg", X_OK) != 0) {
        std::fprintf(stderr, "cjpeg is missing (libjpeg-turbo-progs)\n");
        std::abort();
    }
    TempFolder folder("media");
    std::string pnm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // The seed is fixed, so the same width and height give the same pixels in every run.
    std::uint32_t state = 12345;
    pnm.reserve(pnm.size() + static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // Takes the noise, 0 to 63, from the top byte of the state, because the low bits of a
            // generator that wraps at 2^32 repeat after short periods.
            const int noise = static_cast<int>((state >> 24) % 64);
            // Each channel gets its own slope but the same noise. For x = 100, y = 10 and noise 5,
            // channel 0 is (300 + 50 + 5) % 256 = 99.
            for (int c = 0; c < 3; ++c) pnm.push_back(static_cast<char>((x * (3 + c) + y * (5 - c) + noise) % 256));
        }
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // cjpeg opens the file.
    std::ofstream(folder.path / "in.ppm", std::ios::binary) << pnm;
    const std::string command = std::string("/usr/bin/cjpeg -quality 95 ") + (progressive ? "-progressive " : "") +
                                "'" + (folder.path / "in.ppm").string() + "' > '" + (folder.path / "out.jpg").string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return read_file(folder.path / "out.jpg");
}

// A picture of about `target` bytes and at most `max_side` per side.
std::string encode_about(std::size_t target, int max_side, bool progressive) {
    double scale = 1.0;
    int width = std::min(max_side, 1600);
    int height = width * 2 / 3;
    std::string jpeg;
    for (int round = 0; round < 4; ++round) {
        jpeg = encode(width, height, progressive);
        // The size of a JPEG grows roughly with its pixel count, which is the product of both
        // sides, so each side is scaled by the square root of the size ratio. One that came out at
        // 1 MiB for a 4 MiB target gives scale 2, and 1600 x 1066 becomes 3200 x 2132.
        scale = std::sqrt(static_cast<double>(target) / static_cast<double>(jpeg.size()));
        // Within 2% per side means within about 4% in bytes, which is close enough to stop.
        if (std::abs(scale - 1.0) < 0.02) break;
        width = std::min(max_side, static_cast<int>(width * scale));
        height = std::min(max_side, static_cast<int>(height * scale));
    }
    while (jpeg.size() > target && width > 16) {  // never above the target (the store's limits)
        // Each pass takes 2% off both sides, about 4% of the pixels, and encodes again. The lower
        // bound on width ends the loop even when the target cannot be reached.
        width = width * 98 / 100;
        height = height * 98 / 100;
        jpeg = encode(width, height, progressive);
    }
    return jpeg;
}

// The picture is made on the first call and kept for the whole process. The benchmarks call this
// and the two functions below before their timed loops, so the encoding is not measured.
const std::string& six_mib_progressive() {
    static const std::string jpeg = encode_about(6'200'000, 16'384, true);
    return jpeg;
}
const std::string& pair_original() {
    static const std::string jpeg = encode_about(4 * 1024 * 1024, 16'384, false);
    return jpeg;
}
const std::string& pair_thumbnail() {
    static const std::string jpeg = encode_about(256 * 1024, 1'024, false);
    return jpeg;
}

void BM_SanitizeProgressive6MiB(benchmark::State& state) {
    const std::string& jpeg = six_mib_progressive();
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_jpeg(jpeg, 67'108'864));
    // Makes the library report bytes per second. The SHA-256 benchmark below does the same with
    // the same input, so the two rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
    state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}

void BM_Sha256Of6MiBReference(benchmark::State& state) {
    const std::string& jpeg = six_mib_progressive();
    for (auto _ : state) benchmark::DoNotOptimize(brackmoor::crypto::sha256(jpeg));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}

// One fresh root per pair, so every iteration really stores two new objects.
void BM_PublishPair(benchmark::State& state) {
    const std::string& original = pair_original();
    const std::string& thumbnail = pair_thumbnail();
    // The digests are those of the sanitised pictures, not of the input bytes. Their first two
    // characters name the prefix folders created in each iteration.
    const std::string digests[] = {sanitize_jpeg(original).sha256, sanitize_jpeg(thumbnail).sha256};
    TempFolder folder("media");
    std::int64_t kill = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = folder.path / ("root" + std::to_string(++kill));
        // The optional lets the store be destroyed by reset() inside the loop, before its folder
        // is removed and while the timer is paused.
        std::optional<TrophyMediaStore> store;
        store.emplace(root);
        const std::string account = "0123456789abcdef0123456789abcdef";
        const std::string capability = store->issue_upload_capability(account, kill);
        // A store in use has its prefix and account folders already.
        for (const std::string& digest : digests) {
            fs::create_directories(root / "objects" / digest.substr(0, 2));
            fs::create_directories(root / "public" / digest.substr(0, 2));
        }
        fs::create_directories(root / "accounts" / account);
        state.ResumeTiming();
        store->store_upload_variant(capability, "original", original);
        // The thumbnail goes second, under the same capability as the original. A false result
        // here aborts the run, so no figures are reported for a pair that was not stored.
        if (!store->store_upload_variant(capability, "thumbnail", thumbnail)) std::abort();
        state.PauseTiming();
        store.reset();
        fs::remove_all(root);
        // The timer must run again before the loop condition is evaluated, since the pause covers
        // only the clean-up of this iteration.
        state.ResumeTiming();
    }
    state.counters["original_bytes"] = static_cast<double>(original.size());
    state.counters["thumbnail_bytes"] = static_cast<double>(thumbnail.size());
}

void BM_TwoDurableReplacesReference(benchmark::State& state) {
    const std::string& original = pair_original();
    const std::string& thumbnail = pair_thumbnail();
    TempFolder folder("media");
    for (auto _ : state) {
        // Both paths stay the same throughout, so from the second iteration on each call replaces
        // an existing file.
        brackmoor::files::replace_durably(folder.path / "original.jpg", original);
        brackmoor::files::replace_durably(folder.path / "thumbnail.jpg", thumbnail);
    }
}

// Both in one loop, so load on the machine falls on both alike: the counters
// give the summed times and their ratio.
void BM_PublishPairVsDurableInterleaved(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string& original = pair_original();
    const std::string& thumbnail = pair_thumbnail();
    const std::string digests[] = {sanitize_jpeg(original).sha256, sanitize_jpeg(thumbnail).sha256};
    const std::string account = "0123456789abcdef0123456789abcdef";
    TempFolder folder("media");
    std::int64_t kill = 0;
    Clock::duration published{}, replaced{};
    for (auto _ : state) {
        // Setup and clean-up are not paused here, so the library's own time column includes them.
        // Only the spans between t0, t1 and t2 reach the counters.
        const fs::path root = folder.path / ("root" + std::to_string(++kill));
        std::optional<TrophyMediaStore> store;
        store.emplace(root);
        const std::string capability = store->issue_upload_capability(account, kill);
        for (const std::string& digest : digests) {
            fs::create_directories(root / "objects" / digest.substr(0, 2));
            fs::create_directories(root / "public" / digest.substr(0, 2));
        }
        fs::create_directories(root / "accounts" / account);

        const auto t0 = Clock::now();
        store->store_upload_variant(capability, "original", original);
        if (!store->store_upload_variant(capability, "thumbnail", thumbnail)) std::abort();
        // One reading ends the publishing span and starts the replacing span, so nothing between
        // the two goes uncounted.
        const auto t1 = Clock::now();
        brackmoor::files::replace_durably(folder.path / "original.jpg", original);
        brackmoor::files::replace_durably(folder.path / "thumbnail.jpg", thumbnail);
        const auto t2 = Clock::now();
        published += t1 - t0;
        replaced += t2 - t1;
        store.reset();
        fs::remove_all(root);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["publish_ms"] = std::chrono::duration<double, std::milli>(published).count() / n;
    state.counters["replace_ms"] = std::chrono::duration<double, std::milli>(replaced).count() / n;
    // Divides the totals, not the per-iteration ratios, so one very short iteration cannot
    // dominate. Totals of 90 ms and 60 ms give 1.5, meaning that publishing took half as long
    // again.
    state.counters["ratio"] = std::chrono::duration<double>(published) / std::chrono::duration<double>(replaced);
}

BENCHMARK(BM_SanitizeProgressive6MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Of6MiBReference)->Unit(benchmark::kMillisecond);
// The iteration count is fixed because the library would otherwise choose it from the measured
// time, which leaves out the costly paused setup.
BENCHMARK(BM_PublishPair)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TwoDurableReplacesReference)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PublishPairVsDurableInterleaved)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
