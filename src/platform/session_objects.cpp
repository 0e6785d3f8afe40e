/*
 * Maps a session-local name to per-user objects: a private runtime folder, a lock file inside it
 * and a socket name. Both the lock path and the channel name go through session_object_stem, so
 * neither is built from a name with a slash or a leading dot. A failed check is a
 * SessionObjectError, while a name that is already locked is an ordinary result. The in-process
 * mutex gives the same kind of claim from a counted table.
 */
#include "platform/session_objects.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/crypto.hpp"
#include "common/files.hpp"

namespace brackmoor::platform {

SessionObjectError::SessionObjectError() : std::runtime_error("session object is unavailable") {}

namespace {

constexpr std::string_view LOCAL_PREFIX = "Local\\";

// Uses lstat, so a symbolic link is judged as a link and refused even when it points to a good
// folder. Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and is refused.
void check_private_directory(const std::filesystem::path& dir) {
    if (!dir.is_absolute()) throw SessionObjectError();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw SessionObjectError();
    if (!S_ISDIR(st.st_mode)) throw SessionObjectError();
    if (st.st_uid != ::geteuid()) throw SessionObjectError();
    if ((st.st_mode & 077) != 0) throw SessionObjectError();
}

}  // namespace

std::filesystem::path user_runtime_directory(const Environment& environment,
                                             const std::filesystem::path& fallback_base) {
    auto xdg = environment.get("XDG_RUNTIME_DIR");
    if (xdg && !xdg->empty()) {
        if (xdg->find('\0') != std::string::npos) throw SessionObjectError();
        std::filesystem::path dir(*xdg);
        check_private_directory(dir);
        return dir;
    }
    std::filesystem::path dir = fallback_base / ("brackmoor-veltane-" + std::to_string(::geteuid()));
    // EEXIST is accepted because an earlier run may have made the folder; the check that follows
    // decides whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw SessionObjectError();
    check_private_directory(dir);
    return dir;
}

std::string session_object_stem(std::string_view name) {
    if (name.substr(0, LOCAL_PREFIX.size()) != LOCAL_PREFIX) throw SessionObjectError();
    std::string_view stem = name.substr(LOCAL_PREFIX.size());
    if (stem.empty() || stem.size() > 128 || stem.front() == '.') throw SessionObjectError();
    for (char c : stem) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) throw SessionObjectError();
    }
    return std::string(stem);
}

std::string focus_channel_name(const std::filesystem::path& runtime_directory, std::string_view name) {
    const std::string stem = session_object_stem(name);
    struct stat st {};
    if (::stat(runtime_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SessionObjectError();
    const std::string scope = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + stem;
    // The digest is cut to 32 hex digits, so the length does not grow with the stem.
    return "brackmoor-veltane/" + std::to_string(::geteuid()) + "/" +
           crypto::sha256_hex(scope, crypto::HexCase::lower).substr(0, 32) + ".focus";
}

FlockNamedMutex::FlockNamedMutex(std::filesystem::path runtime_directory) : dir_(std::move(runtime_directory)) {}

MutexClaim FlockNamedMutex::create(std::string_view name) {
    std::filesystem::path file = dir_ / (session_object_stem(name) + ".lock");
    files::LockFile lock;
    try {
        files::LockOptions options;
        options.single_link = true;
        lock = files::LockFile::acquire(file, options);
    } catch (const files::FileError& e) {
        // Another handle holds the lock, so this claim owns nothing and its release does nothing.
        if (e.kind() == files::FileErrorKind::locked) return MutexClaim{[] {}, true};
        throw SessionObjectError();
    }
    auto held = std::make_shared<files::LockFile>(std::move(lock));
    auto guard = std::make_shared<std::mutex>();
    // std::function needs a copyable target, so the lock and its guard are held by shared pointer
    // and copies of the claim act on one lock.
    return MutexClaim{[held, guard] {
                          std::lock_guard once(*guard);
                          held->release();
                      },
                      false};
}

MutexClaim InProcessNamedMutex::create(std::string_view name) {
    std::shared_ptr<Table> table = table_;
    std::lock_guard lock(table->mutex);
    int& count = table->handles[std::string(name)];
    bool existed = count > 0;
    ++count;
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::string key(name);
    return MutexClaim{[table, once, key] {
                          if (once->exchange(true)) return;
                          std::lock_guard inner(table->mutex);
                          auto it = table->handles.find(key);
                          // Erasing at zero matters because held() tests only for presence. After
                          // two creates the first release leaves 1 and the name held; the second
                          // removes it.
                          if (it != table->handles.end() && --it->second == 0) table->handles.erase(it);
                      },
                      existed};
}

bool InProcessNamedMutex::held(std::string_view name) const {
    std::lock_guard lock(table_->mutex);
    return table_->handles.find(name) != table_->handles.end();
}

}  // namespace brackmoor::platform
