// scrypt password envelopes, their acceptance rules, the derivation with a
// memory ceiling, and the bounded limiter on concurrent derivations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brackmoor::server::accounts {

namespace detail {

inline constexpr const char* SCRYPT_SCHEME = "scrypt-v1";
inline constexpr std::int64_t SCRYPT_N = 32768;
inline constexpr std::int64_t SCRYPT_R = 8;
inline constexpr std::int64_t SCRYPT_P = 3;
inline constexpr std::size_t SCRYPT_SALT_BYTES = 16;
inline constexpr std::size_t SCRYPT_HASH_BYTES = 32;
inline constexpr std::int64_t SCRYPT_MAX_WORK = 1048576;
inline constexpr std::int64_t SCRYPT_MAX_MEMORY = 67108864;

}  // namespace detail

// The work parameters new envelopes are made with. The service always uses
// the current profile; a cheaper one is a test seam (tests pick the cheapest
// accepted combination to keep derivations fast) that the service's
// composition cannot set.
struct PasswordHashProfile {
    std::int64_t n = detail::SCRYPT_N;
    std::int64_t r = detail::SCRYPT_R;
    std::int64_t p = detail::SCRYPT_P;
    friend bool operator==(const PasswordHashProfile&, const PasswordHashProfile&) = default;
};

// A bounded counting semaphore capping concurrent derivations.
class PasswordHashLimiter {
public:
    // AccountValidationError "password hashing concurrency is invalid"
    // unless 1..16.
    explicit PasswordHashLimiter(int capacity = 2);
    PasswordHashLimiter(bool) = delete;
    virtual ~PasswordHashLimiter() = default;
    PasswordHashLimiter(const PasswordHashLimiter&) = delete;
    PasswordHashLimiter& operator=(const PasswordHashLimiter&) = delete;

    int capacity() const { return capacity_; }
    // Takes a slot, waiting at most the timeout; false when it ran out.
    virtual bool acquire(std::chrono::duration<double> timeout);
    // Gives a slot back; std::logic_error when none was taken.
    virtual void release();

private:
    int capacity_;
    int in_use_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

namespace detail {

// The stored envelope; salt and digest are hidden from its text form.
struct PasswordHash {
    std::string scheme;
    std::int64_t n = 0;
    std::int64_t r = 0;
    std::int64_t p = 0;
    std::string salt;
    std::string digest;
    friend bool operator==(const PasswordHash&, const PasswordHash&) = default;
};
std::ostream& operator<<(std::ostream& out, const PasswordHash&);

// AccountStorageError "stored password hash is unsupported" (scheme) or
// "stored password hash parameters are invalid" (the rest). An empty digest
// passes only while a new envelope is being derived.
void validate_password_hash(const PasswordHash& envelope, bool allow_empty_digest = false);
// AccountValidationError "password hashing profile is invalid" unless the
// profile's parameters are those of an accepted envelope.
void validate_password_hash_profile(const PasswordHashProfile& profile);

// scrypt (RFC 7914) under the 64 MiB ceiling; AccountStorageError
// "password hashing parameters are unavailable" when the primitive refuses.
std::string scrypt_with_ceiling(std::string_view password, std::string_view salt, std::int64_t n, std::int64_t r,
                                std::int64_t p, std::size_t length);
// The 32-byte digest of the password under the envelope's salt and work.
std::string derive_password(std::string_view password, const PasswordHash& envelope);
// Whether the envelope's (scheme, N, r, p) differ from the current profile.
bool password_hash_needs_rehash(const PasswordHash& envelope);
// Whether envelopes of `profile` do at least the envelope's work in N, r and p
// and more in one: only such a rewrite may replace a stored envelope.
bool password_hash_profile_strengthens(const PasswordHashProfile& profile, const PasswordHash& envelope);

// First 16 bytes of SHA-256 of a fixed 34-byte ASCII tag.
const std::string& dummy_salt();
// Stands in for a missing credential: same work as a current envelope.
PasswordHash dummy_password_hash(const PasswordHashProfile& profile = {});

// The limiter shared by every service built without its own.
std::shared_ptr<PasswordHashLimiter> process_password_hash_limiter();

}  // namespace detail

}  // namespace brackmoor::server::accounts
