#include <sys/stat.h>

#include <cerrno>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "devdata/demo_corpus.hpp"

namespace brackmoor::devdata {

std::filesystem::path write_demo_jwt_key(const std::filesystem::path& root) {
    const std::filesystem::path folder = root / "secrets";
    files::make_directories(folder, 0700);
    // A folder left from an earlier run keeps no wider mode.
    if (::chmod(folder.c_str(), 0700) != 0) files::throw_file_error(files::FileErrorKind::io, true);
    const std::filesystem::path key = folder / "jwt.key";
    files::replace_durably(key, crypto::random_bytes(32), {.mode = 0600});
    return key;
}

}  // namespace brackmoor::devdata
