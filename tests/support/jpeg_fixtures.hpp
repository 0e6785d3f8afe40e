// Real JPEG photographs for the tests, made here from synthetic pixels with
// Debian's libjpeg-turbo tools at fixed paths. A missing tool fails the test.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brackmoor::testing {

inline const char* const CJPEG = "/usr/bin/cjpeg";
inline const char* const DJPEG = "/usr/bin/djpeg";
inline const char* const WRJPGCOM = "/usr/bin/wrjpgcom";

// Runs a tool with a file argument and gives its standard output; throws
// when the tool is missing or fails.
inline std::string run_tool(std::vector<std::string> argv, const std::string& input) {
    if (::access(argv.at(0).c_str(), X_OK) != 0) throw std::runtime_error("JPEG tool is missing: " + argv[0]);
    TempDir dir;
    const auto in_path = dir / "input";
    std::ofstream(in_path, std::ios::binary) << input;
    argv.push_back(in_path.string());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("JPEG tool failed: " + argv[0]);
    return bytes;
}

// A binary PPM (or PGM) of smooth gradients and deterministic noise, so the
// encoder has real work; `seed` makes distinct pictures.
inline std::string synthetic_pnm(int width, int height, bool gray = false, std::uint32_t seed = 1) {
    std::string pnm = (gray ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::uint32_t state = seed * 2654435761u + 12345u;
    pnm.reserve(pnm.size() + static_cast<std::size_t>(width) * height * (gray ? 1 : 3));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>((state >> 24) % 32);
            const int channels = gray ? 1 : 3;
            for (int c = 0; c < channels; ++c) {
                const int v = (x * (3 + c) + y * (5 - c) + static_cast<int>(seed) * 37 + noise) % 256;
                pnm.push_back(static_cast<char>(v));
            }
        }
    }
    return pnm;
}

inline std::string cjpeg(const std::string& pnm, std::vector<std::string> options = {}) {
    options.insert(options.begin(), CJPEG);
    return run_tool(options, pnm);
}

inline std::string make_jpeg(int width, int height, std::vector<std::string> options = {}, std::uint32_t seed = 1) {
    const bool gray = std::find(options.begin(), options.end(), "-grayscale") != options.end();
    return cjpeg(synthetic_pnm(width, height, gray, seed), std::move(options));
}

inline std::string djpeg_pnm(const std::string& jpeg) { return run_tool({DJPEG, "-pnm"}, jpeg); }

inline std::string with_comment(const std::string& jpeg, const std::string& comment) {
    return run_tool({WRJPGCOM, "-comment", comment}, jpeg);
}

// An APP1 segment in the EXIF form, spliced in right after SOI.
inline std::string with_exif(const std::string& jpeg, const std::string& payload = "camera serial 0000-TEST") {
    std::string body = std::string("Exif\0\0", 6) + "MM" + payload;
    const std::size_t length = body.size() + 2;
    std::string segment = "\xFF\xE1";
    segment.push_back(static_cast<char>(length >> 8));
    segment.push_back(static_cast<char>(length & 0xFF));
    segment += body;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// Fill bytes (extra 0xFF) before the marker found at `marker_offset`.
inline std::string with_fill(const std::string& jpeg, std::size_t marker_offset, std::size_t count = 3) {
    return jpeg.substr(0, marker_offset) + std::string(count, '\xFF') + jpeg.substr(marker_offset);
}

struct Segment {
    unsigned marker = 0;
    std::size_t offset = 0;  // of the 0xFF
    std::size_t length = 0;  // the length field's value (0 for EOI)
};

// The marker segments of a well-formed stream up to and including each SOS
// (entropy data skipped) and the final EOI.
inline std::vector<Segment> segments_of(const std::string& jpeg) {
    std::vector<Segment> segments;
    std::size_t pos = 2;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
    while (pos + 1 < jpeg.size()) {
        if (at(pos) != 0xFF) throw std::runtime_error("fixture walk lost");
        const std::size_t start = pos;
        while (at(pos) == 0xFF) ++pos;
        const unsigned marker = at(pos++);
        if (marker == 0xD9) {
            segments.push_back({marker, start, 0});
            break;
        }
        const std::size_t length = (static_cast<std::size_t>(at(pos)) << 8) | at(pos + 1);
        segments.push_back({marker, start, length});
        pos += length;
        if (marker == 0xDA) {
            while (pos + 1 < jpeg.size()) {
                if (at(pos) == 0xFF && at(pos + 1) != 0x00 && (at(pos + 1) < 0xD0 || at(pos + 1) > 0xD7)) break;
                ++pos;
            }
        }
    }
    return segments;
}

inline const Segment& first_segment(const std::vector<Segment>& segments, unsigned marker) {
    for (const auto& s : segments) {
        if (s.marker == marker) return s;
    }
    throw std::runtime_error("fixture has no such marker");
}

}  // namespace brackmoor::testing
