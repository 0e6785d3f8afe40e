// Shared pieces of the trophy media store tests: photographs, ids, and the
// python3 oracles for records and capabilities.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json_oracle.hpp"
#include "support/jpeg_fixtures.hpp"
#include "server/community/trophy_media_store.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::testing {

// Account ids are 32 lower-case hexadecimal digits; the store refuses the same digits in upper
// case.
inline const std::string ACCOUNT_A = "0123456789abcdef0123456789abcdef";
inline const std::string ACCOUNT_B = "fedcba9876543210fedcba9876543210";
inline const std::string SESSION = "00112233445566778899aabbccddeeff00112233";

// One photograph pair; `seed` makes a different picture.
struct Photo {
    std::string original;
    std::string thumbnail;
};

// The thumbnail is half the size, 32 x 24 by default, and takes seed + 1000, so it is a different
// picture and not a scaled copy. Equal arguments give equal bytes, which lets a test call photo(2)
// again to work out a digest.
inline Photo photo(std::uint32_t seed = 1, int width = 64, int height = 48) {
    static std::map<std::tuple<std::uint32_t, int, int>, Photo> cache;
    auto key = std::make_tuple(seed, width, height);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Photo p{make_jpeg(width, height, {}, seed), make_jpeg(width / 2, height / 2, {}, seed + 1000)};
    cache.emplace(key, p);
    return p;
}

// Every regular file under the root, by relative path.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
    // The paths keep root in front; callers that compare names strip it with fs::relative.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
    }
    // Directory iteration has no fixed order.
    std::sort(found.begin(), found.end());
    return found;
}

// Returns standard output alone. The exit status is dropped, so a caller that needs it appends ";
// echo $?" to the command.
inline std::string shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline unsigned mode_bits(const std::filesystem::path& path) {
    struct stat st {};
    // lstat describes a link itself, not its target. 0xFFFF lies above 07777, so a missing path
    // can't equal an expected mode.
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// The capability as python3's hmac derives it from the key file.
inline std::string python_capability(const std::filesystem::path& root, const std::string& account, std::int64_t kill) {
    // The script splits its input at white space, so root must contain none. The 32-byte digest
    // encodes to 44 characters, and without the padding 43 remain.
    const auto lines = run_python(
        "import base64, hashlib, hmac, sys\n"
        "root, account, kill = open(sys.argv[1]).read().split()\n"
        "key = open(root + '/capability.key', 'rb').read()\n"
        "msg = b'brackmoor-veltane-trophy-media-capability/v1\\0' + account.encode() + b'\\0' + kill.encode()\n"
        "print(base64.urlsafe_b64encode(hmac.new(key, msg, hashlib.sha256).digest()).rstrip(b'=').decode())\n",
        root.string() + " " + account + " " + std::to_string(kill));
    return lines.at(0);
}

}  // namespace brackmoor::testing
