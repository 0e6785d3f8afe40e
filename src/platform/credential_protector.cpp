/*
 * Seals secrets into versioned AES-GCM blobs and opens them again, under a key that comes either
 * from a per-user file or from memory. The file-backed path checks the key's folder, reads the key
 * afresh on each call and, when protecting with no key present, publishes a new one and reads back
 * whichever key now stands. Both protectors end in the same two helpers, seal and open_blob, so
 * their blob layouts match. Key trouble is thrown as an error flagged unavailable, while bad input
 * and failed decryption are thrown without that flag.
 */
#include "platform/credential_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/crypto.hpp"
#include "common/files.hpp"

namespace brackmoor::platform {

namespace {

constexpr std::size_t KEY_BYTES = crypto::AES256_KEY_BYTES;
constexpr char BLOB_VERSION = 1;

constexpr const char* UNAVAILABLE = "current-user credential protection is unavailable";
constexpr const char* INPUT_INVALID = "credential protection input is invalid";
constexpr const char* PROTECT_FAILED = "credential protection failed";
constexpr const char* DECRYPT_FAILED = "credential decryption failed";
constexpr const char* DECRYPT_EMPTY = "credential decryption returned no data";

// The true flag is what lets callers tell key trouble, where the blob may open later, from a blob
// that was refused.
[[noreturn]] void unavailable() { throw CredentialProtectionError(UNAVAILABLE, true); }

// A key file others may reach is told apart from one that is plainly not
// a key of this user's, so the person can be told what to change.
CredentialKeyState state_of(const struct stat& st) {
    // This test comes first, so a file of another owner or size is reported as unusable even when
    // its permission bits are also too wide.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(KEY_BYTES)) {
        return CredentialKeyState::unusable;
    }
    // A mode of 0640 masked with 077 leaves 040 and counts as exposed, while 0600 and 0400 leave
    // 0. A second hard link counts too, because the key is then reachable under another name.
    if (st.st_nlink != 1 || (st.st_mode & 077) != 0) return CredentialKeyState::exposed;
    return CredentialKeyState::usable;
}

bool acceptable_key_stat(const struct stat& st) { return state_of(st) == CredentialKeyState::usable; }

// The key as it stands, or nothing when no file is there. Anything unsafe
// is refused, never replaced.
std::optional<std::string> read_key(const std::filesystem::path& path) {
    struct stat before {};
    // lstat looks at the entry itself, so a link fails the regular-file test instead of being
    // judged by its target. Only ENOENT means there is no key; other errors must not lead the
    // caller to create one.
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) return std::nullopt;
        unavailable();
    }
    if (!acceptable_key_stat(before)) unavailable();
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the lstat,
    // and O_NOFOLLOW refuses a link put there.
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) unavailable();
    struct stat opened {};
    // The path could name a different file by the time it was opened, so the open file must pass
    // the same checks and have the same device and inode as the one examined.
    if (::fstat(fd.get(), &opened) != 0 || !acceptable_key_stat(opened) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        unavailable();
    }
    std::string key(KEY_BYTES, '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until the key is full. End of file
    // before that is a refusal, never a short key.
    while (done < KEY_BYTES) {
        const ssize_t n = ::read(fd.get(), key.data() + done, KEY_BYTES - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) unavailable();
        done += static_cast<std::size_t>(n);
    }
    return key;
}

// Publishes a fresh key unless another process got there first; either way
// gives the key that now stands.
std::string create_key(const std::filesystem::path& path) {
    std::string temp_name(1, '.');
    temp_name.append(path.filename().string()).append(".tmp-").append(crypto::token_hex(8));
    // The temporary file sits in the key's own folder because a rename cannot cross file systems.
    const std::filesystem::path temp = path.parent_path() / temp_name;
    const std::string key = crypto::random_bytes(KEY_BYTES);
    {
        files::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) unavailable();
        // The mode given to open is narrowed by the umask; fchmod sets exactly 0600, whatever the
        // umask is.
        bool ok = ::fchmod(fd.get(), 0600) == 0;
        std::size_t done = 0;
        while (ok && done < key.size()) {
            const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
        // The contents are flushed before the rename, so that a crash cannot leave the final name
        // pointing at an incomplete key.
        ok = ok && ::fsync(fd.get()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            unavailable();
        }
    }
    // RENAME_NOREPLACE makes the check for an existing key and the publishing one atomic step. A
    // plain rename would overwrite a key that another process may already have sealed data with.
    const int renamed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // Saved at once because the unlink below can change errno.
    const int rename_errno = errno;
    if (renamed != 0) {
        ::unlink(temp.c_str());
        if (rename_errno != EEXIST) unavailable();
    } else {
        files::flush_folder_quietly(path.parent_path());
    }
    // Reading back serves both outcomes: the loser of a race gets the winner's key rather than its
    // own, and the file passes the full set of checks either way.
    auto standing = read_key(path);
    if (!standing) unavailable();
    return *standing;
}

// Turns a file-layer error into the unavailable error, so callers of the protectors have one
// exception type to handle.
void check_folder(const std::filesystem::path& key_file) {
    try {
        files::check_direct_directory(key_file.parent_path(), true);
    } catch (const files::FileError&) {
        unavailable();
    }
}

// The nonce must not repeat under the same key, since AES-GCM loses its protection when it does;
// choosing it is left to the caller. It is stored in the blob because opening needs it again. Five
// bytes of plaintext give 1 + 12 + 5 + 16 = 34 bytes.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                 std::string_view entropy) {
    if (plaintext.empty()) throw CredentialProtectionError(INPUT_INVALID);
    try {
        const std::string sealed = crypto::aes256_gcm_seal(key, nonce, plaintext, entropy);
        std::string blob;
        blob.reserve(1 + nonce.size() + sealed.size());
        blob.push_back(BLOB_VERSION);
        blob.append(nonce.data(), nonce.size());
        blob.append(sealed);
        return blob;
    } catch (const crypto::CryptoError&) {
        throw CredentialProtectionError(PROTECT_FAILED);
    }
}

std::string open_blob(std::string_view key, std::string_view blob, std::string_view entropy) {
    if (blob.empty()) throw CredentialProtectionError(INPUT_INVALID);
    constexpr std::size_t header = 1 + crypto::AES_GCM_NONCE_BYTES;
    // With a 12-byte nonce and a 16-byte tag the smallest accepted blob is 29 bytes. The size is
    // checked before the slices below, which rely on the header being there.
    if (blob.size() < header + crypto::AES_GCM_TAG_BYTES || blob.front() != BLOB_VERSION) {
        throw CredentialProtectionError(DECRYPT_FAILED);
    }
    std::optional<std::string> plain;
    try {
        plain = crypto::aes256_gcm_open(key, blob.substr(1, crypto::AES_GCM_NONCE_BYTES), blob.substr(header),
                                        entropy);
    } catch (const crypto::CryptoError&) {
        throw CredentialProtectionError(DECRYPT_FAILED);
    }
    // No value means the blob did not open under this key and entropy. It gets the same sentence
    // as a malformed blob, so callers cannot tell the two apart.
    if (!plain) throw CredentialProtectionError(DECRYPT_FAILED);
    if (plain->empty()) throw CredentialProtectionError(DECRYPT_EMPTY);
    return std::move(*plain);
}

}  // namespace

KeyFileCredentialProtector::KeyFileCredentialProtector(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

std::string KeyFileCredentialProtector::protect(std::string_view plaintext, std::string_view entropy) {
    // Checked before the key is touched, so an empty input never causes a key file to be created.
    if (plaintext.empty()) throw CredentialProtectionError(INPUT_INVALID);
    if (!key_file_.is_absolute()) unavailable();
    check_folder(key_file_);
    std::optional<std::string> key = read_key(key_file_);
    if (!key) key = create_key(key_file_);
    std::string nonce;
    try {
        nonce = crypto::random_bytes(crypto::AES_GCM_NONCE_BYTES);
    } catch (const crypto::CryptoError&) {
        throw CredentialProtectionError(PROTECT_FAILED);
    }
    return seal(*key, nonce, plaintext, entropy);
}

std::string KeyFileCredentialProtector::unprotect(std::string_view ciphertext, std::string_view entropy) {
    if (ciphertext.empty()) throw CredentialProtectionError(INPUT_INVALID);
    if (!key_file_.is_absolute()) unavailable();
    check_folder(key_file_);
    const std::optional<std::string> key = read_key(key_file_);
    // No key is made here, because a new one could not open a blob sealed under an earlier key.
    if (!key) unavailable();
    return open_blob(*key, ciphertext, entropy);
}

CredentialKeyState KeyFileCredentialProtector::key_state() const {
    if (!key_file_.is_absolute()) return CredentialKeyState::unusable;
    struct stat st {};
    try {
        check_folder(key_file_);
        if (::lstat(key_file_.c_str(), &st) != 0) {
            return errno == ENOENT ? CredentialKeyState::absent : CredentialKeyState::unusable;
        }
        // Returned before read_key runs, since that reports each refusal by the same exception and
        // an exposed key would come out below as unusable.
        if (state_of(st) != CredentialKeyState::usable) return state_of(st);
        // Reading proves that the key can really be opened. If the file vanished after the lstat,
        // the answer is absent.
        return read_key(key_file_) ? CredentialKeyState::usable : CredentialKeyState::absent;
    } catch (const CredentialProtectionError&) {
        return CredentialKeyState::unusable;
    }
}

InProcessCredentialProtector::InProcessCredentialProtector(std::string key) : key_(std::move(key)) {
    if (key_.size() != KEY_BYTES) unavailable();
}

std::string InProcessCredentialProtector::protect(std::string_view plaintext, std::string_view entropy) {
    std::string nonce(crypto::AES_GCM_NONCE_BYTES, '\0');
    {
        // The lock gives concurrent callers different counter values and so different nonces.
        std::lock_guard lock(mutex_);
        std::uint64_t n = ++counter_;
        // Stores the counter lowest byte first: 258 gives bytes 2, 1 and then zeros. The bytes of
        // the nonce after the eighth stay zero.
        for (std::size_t i = 0; i < 8; ++i, n >>= 8) nonce[i] = static_cast<char>(n & 0xff);
    }
    return seal(key_, nonce, plaintext, entropy);
}

std::string InProcessCredentialProtector::unprotect(std::string_view ciphertext, std::string_view entropy) {
    return open_blob(key_, ciphertext, entropy);
}

}  // namespace brackmoor::platform
