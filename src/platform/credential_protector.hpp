// Current-user data protection: an opaque blob that only this user can open,
// bound to caller-supplied entropy. On Linux the key is a 32-byte per-user
// file (owner-only) and the blob is AES-256-GCM with the entropy as
// associated data: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::platform {

class CredentialProtectionError : public std::runtime_error {
public:
    // `unavailable`: the protector itself could not be used now (its key
    // could not be read safely); the blob may still open once it can.
    explicit CredentialProtectionError(const char* sentence, bool unavailable = false)
        : std::runtime_error(sentence), unavailable_(unavailable) {}
    bool unavailable() const noexcept { return unavailable_; }

private:
    bool unavailable_ = false;
};

// Whether the protector's key can be used now, and if not, why.
enum class CredentialKeyState {
    usable,
    absent,    // no key yet: the first protect makes one; nothing made before can be opened
    exposed,   // other users may reach it (a group or other permission bit, a second link)
    unusable,  // anything else: not a regular file, another owner, a wrong size, unreadable
};

class CredentialProtector {
public:
    virtual ~CredentialProtector() = default;
    // Throws CredentialProtectionError with a fixed sentence.
    virtual std::string protect(std::string_view plaintext, std::string_view entropy) = 0;
    virtual std::string unprotect(std::string_view ciphertext, std::string_view entropy) = 0;
    // Looks at the key without changing anything.
    virtual CredentialKeyState key_state() const { return CredentialKeyState::usable; }
};

inline constexpr std::string_view CREDENTIAL_KEY_FILE_NAME = "credential-protection.key";

// The key lives in `key_file`, in a folder reached through no link. It is
// created on the first `protect` (never by `unprotect`): written to an
// exclusive owner-only temporary file, flushed and published without
// replacing anything, so a process that loses the race reads the winner's
// key. A key file that is a link, has another hard link, is not a regular
// file, belongs to another user, grants group or other access or is not 32
// bytes is refused and left in place.
class KeyFileCredentialProtector final : public CredentialProtector {
public:
    explicit KeyFileCredentialProtector(std::filesystem::path key_file);
    std::string protect(std::string_view plaintext, std::string_view entropy) override;
    std::string unprotect(std::string_view ciphertext, std::string_view entropy) override;
    CredentialKeyState key_state() const override;

    const std::filesystem::path& key_file() const noexcept { return key_file_; }

private:
    std::filesystem::path key_file_;
};

// Deterministic protector for tests: a fixed key and counting nonces, same
// blob format.
class InProcessCredentialProtector final : public CredentialProtector {
public:
    explicit InProcessCredentialProtector(std::string key = std::string(32, '\x5a'));
    std::string protect(std::string_view plaintext, std::string_view entropy) override;
    std::string unprotect(std::string_view ciphertext, std::string_view entropy) override;

private:
    std::string key_;
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
};

}  // namespace brackmoor::platform
