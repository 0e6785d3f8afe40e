// Helpers shared by the benchmarks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace brackmoor::bench {

// A fresh folder /tmp/bm-bench-<name>-XXXXXX, removed with all it holds when
// the benchmark ends.
struct TempFolder {
    explicit TempFolder(const std::string& name) {
        std::string pattern = "/tmp/bm-bench-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

}  // namespace brackmoor::bench
