// FULL verification of a synthetic install (1,000 files, 1 GiB in all, one
// file of 256 MiB) against a bare loop that reads and hashes the same files
// in 1 MiB reads, in the same run. The tree is written to a temp folder
// before timing starts and removed at the end. When the temp folder's file
// system has too little space, the tree is scaled down and a note printed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "launcher/launch/install_verification.hpp"
#include "platform/windows_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace bl = brackmoor::launcher;
namespace crypto = brackmoor::crypto;
namespace json = brackmoor::json;

// Writes a tree of files with known digests to a temp folder, then times two ways of checking it.
// main picks a scale from the free space and calls build_tree, which fills the global tree with
// host paths, digests, the byte total and a manifest parsed from the same records. Both benchmarks
// read that global, so it has to exist before RunSpecifiedBenchmarks and may be deleted only after
// it. BM_FullVerification goes through verify_install with the drive mapper and the manifest,
// while BM_BareReadAndHash walks the list of host paths directly.
constexpr std::uint64_t MiB = 1'048'576;
constexpr const char* GAME = "C:\\Games\\Brackmoor\\game";

struct Tree {
    fs::path temp;
    std::unique_ptr<brackmoor::platform::DriveMapper> drives;
    std::unique_ptr<bl::InstallManifest> manifest;
    std::vector<std::pair<fs::path, std::string>> files;  // host path, upper-case digest
    std::uint64_t total = 0;

    // A failed removal is reported in ec instead of being thrown out of the destructor. The
    // mapper's root lies inside temp, so the game files go with it.
    ~Tree() {
        std::error_code ec;
        if (!temp.empty()) fs::remove_all(temp, ec);
    }
};

Tree* tree = nullptr;

// Deterministic bytes that differ from file to file.
void fill(std::string& buffer, std::uint64_t seed) {
    // An xorshift state of zero would stay zero for good; the + 1 makes seed 0 start from state 1.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    // Writes whole 8-byte words: a 20-byte buffer gets words at 0 and 8, and its last 4 bytes keep
    // what the caller put there.
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.data() + i, &state, 8);
    }
}

void build_tree(std::uint64_t scale_divisor) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/bm-bench-install-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    tree = new Tree;
    tree->temp = pattern;
    tree->drives = std::make_unique<brackmoor::platform::DriveMapper>(tree->temp / "drive");
    const fs::path game = tree->drives->to_host(GAME);
    fs::create_directories(game);

    const std::uint64_t big = 256 * MiB / scale_divisor;
    const std::uint64_t rest = (1024 - 256) * MiB / scale_divisor;
    json::Array records;
    std::string buffer;
    for (int i = 0; i < 1000; ++i) {
        // A hundred numbers share a folder: file 137 becomes data/pack1/file137.bin.
        const std::string relative = i == 0 ? "Brackmoor.exe" : "data/pack" + std::to_string(i / 100) + "/file" +
                                                                    std::to_string(i) + ".bin";
        // File 1 is the big one; the other 999 share the rest evenly and file 2 takes the
        // remainder, so the sizes add up exactly. Unscaled, 805,306,368 / 999 gives 806,112 bytes
        // each and file 2 gets 480 more.
        const std::uint64_t size = i == 1 ? big : rest / 999 + (i == 2 ? rest % 999 : 0);
        buffer.assign(size, '\0');
        fill(buffer, static_cast<std::uint64_t>(i));
        const fs::path host = game / relative;
        fs::create_directories(host.parent_path());
        const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // One write has to take the whole file. A short write ends the run as an error does,
        // because the digest below covers the full buffer.
        if (fd < 0 || ::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
        ::close(fd);
        // BM_BareReadAndHash compares hex text, so the case here must match the one it encodes
        // with.
        const std::string digest = crypto::sha256_hex(buffer, crypto::HexCase::upper);
        tree->files.emplace_back(host, digest);
        tree->total += size;
        records.push_back(json::Object{{"path", relative},
                                       {"length", static_cast<std::int64_t>(size)},
                                       {"sha256", digest},
                                       {"fast", i == 0}});
    }
    const json::Value document = json::Object{{"schema", 1}, {"build_id", "bench-1"}, {"files", std::move(records)}};
    tree->manifest = std::make_unique<bl::InstallManifest>(bl::parse_install_manifest(document, std::string(64, 'A')));
}

void BM_FullVerification(benchmark::State& state) {
    for (auto _ : state) {
        const bl::InstallVerificationReport report = bl::verify_install(*tree->drives, GAME, *tree->manifest);
        if (!report.matches()) state.SkipWithError("the synthetic install does not match");
        benchmark::DoNotOptimize(report.checked_bytes());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree->total));
}

// The floor: open, read in 1 MiB reads, hash, compare; nothing else.
void BM_BareReadAndHash(benchmark::State& state) {
    std::unique_ptr<char[]> buffer(new char[MiB]);
    for (auto _ : state) {
        for (const auto& [path, digest] : tree->files) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            crypto::Sha256 hash;
            for (;;) {
                // A short read does no harm, as just the n bytes returned are hashed; 0 means end
                // of file.
                const ssize_t n = ::read(fd, buffer.get(), MiB);
                if (n < 0) std::abort();
                if (n == 0) break;
                hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
            }
            ::close(fd);
            if (!crypto::constant_time_equal(crypto::hex_encode(hash.finish(), crypto::HexCase::upper), digest)) {
                state.SkipWithError("digest mismatch");
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree->total));
}

// The bare loop is registered on both sides of the full verification, so drift during the run,
// such as a page cache warming up, shows as a gap between its two results.
BENCHMARK(BM_BareReadAndHash)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullVerification)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareReadAndHash)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Twice the tree's size free, or the tree is scaled down.
    struct statvfs fs_info {};
    std::uint64_t divisor = 1;
    if (::statvfs("/tmp", &fs_info) == 0) {
        // f_bavail counts blocks of f_frsize bytes. With 600 MiB free, the loop below compares
        // against 2048, 1024 and 512 MiB and stops at divisor 4, a 256 MiB tree. It ends at 64
        // however little is free, and a failed statvfs leaves the divisor at 1.
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
        while (divisor < 64 && free_bytes < 2 * 1024 * MiB / divisor) divisor *= 2;
    }
    if (divisor > 1) {
        std::fprintf(stderr, "note: /tmp is short of space; the tree is scaled down to 1/%llu of 1 GiB\n",
                     static_cast<unsigned long long>(divisor));
    }
    build_tree(divisor);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The global is a raw pointer, so the temp folder is removed by this delete and would stay
    // behind without it.
    delete tree;
    return 0;
}
