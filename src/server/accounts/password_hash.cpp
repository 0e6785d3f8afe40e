/*
 * Checks scrypt password envelopes, derives digests under them and caps how many derivations run
 * at once. A derivation goes from derive_password through validate_password_hash, which bounds the
 * work, to scrypt_with_ceiling. Stored envelopes and profiles share the rules of accepted_work,
 * but a bad envelope raises AccountStorageError and a bad profile AccountValidationError. The
 * derivation functions do not take a limiter slot themselves, so the cap holds only where the
 * caller acquires one first and releases it afterwards.
 */
#include "server/accounts/password_hash.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "common/crypto.hpp"
#include "server/accounts/errors.hpp"
#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts {

PasswordHashLimiter::PasswordHashLimiter(int capacity) : capacity_(capacity) {
    if (capacity < 1 || capacity > MAX_CONCURRENT_PASSWORD_HASHES) {
        throw AccountValidationError("password hashing concurrency is invalid");
    }
}

bool PasswordHashLimiter::acquire(std::chrono::duration<double> timeout) {
    double seconds = timeout.count();
    if (!(seconds > 0.0)) seconds = 0.0;  // NaN and negative waits take only a free slot
    // The cap of one day keeps a huge or infinite timeout from overflowing the clock's integer
    // ticks.
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86400.0)));
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting and after each wake, so a zero wait can still take a
    // free slot and a spurious wake takes none.
    if (!freed_.wait_for(lock, wait, [&] { return in_use_ < capacity_; })) return false;
    ++in_use_;
    return true;
}

void PasswordHashLimiter::release() {
    {
        std::lock_guard lock(mutex_);
        if (in_use_ == 0) throw std::logic_error("password hashing limiter released more often than acquired");
        --in_use_;
    }
    // One slot came free, so one waiter is enough; the lock is already dropped, so the woken
    // thread need not wait for it.
    freed_.notify_one();
}

namespace detail {

namespace {

// Clearing the lowest set bit of a power of two leaves zero: 16384 & 16383 is 0.
bool is_power_of_two(std::int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

bool accepted_work(std::int64_t n, std::int64_t r, std::int64_t p) {
    if (!is_power_of_two(n) || n < 16384 || n > 32768) return false;
    if (r < 1 || r > 8 || p < 1 || p > 3) return false;
    // The ranges above keep these products far from overflow. For 32768, 8 and 3 the work is
    // 786432 and the memory 33554432 bytes, both accepted.
    return n * r * p <= SCRYPT_MAX_WORK && 128 * n * r <= SCRYPT_MAX_MEMORY;
}

// Fixed, non-secret and 34 ASCII bytes long.
constexpr std::string_view DUMMY_SALT_TAG = "brackmoor-veltane/dummy-scrypt-v01";
static_assert(DUMMY_SALT_TAG.size() == 34);

}  // namespace

std::ostream& operator<<(std::ostream& out, const PasswordHash&) { return out << "PasswordHash(<redacted>)"; }

void validate_password_hash(const PasswordHash& envelope, bool allow_empty_digest) {
    if (envelope.scheme != SCRYPT_SCHEME) throw AccountStorageError("stored password hash is unsupported");
    bool digest_ok = envelope.digest.size() == SCRYPT_HASH_BYTES || (allow_empty_digest && envelope.digest.empty());
    if (!accepted_work(envelope.n, envelope.r, envelope.p) || envelope.salt.size() != SCRYPT_SALT_BYTES || !digest_ok) {
        throw AccountStorageError("stored password hash parameters are invalid");
    }
}

void validate_password_hash_profile(const PasswordHashProfile& profile) {
    if (!accepted_work(profile.n, profile.r, profile.p)) {
        throw AccountValidationError("password hashing profile is invalid");
    }
}

std::string scrypt_with_ceiling(std::string_view password, std::string_view salt, std::int64_t n, std::int64_t r,
                                std::int64_t p, std::size_t length) {
    // Must come before the casts, which would turn a negative value into a huge unsigned one.
    if (n < 1 || r < 1 || p < 1) throw AccountStorageError("password hashing parameters are unavailable");
    crypto::ScryptParams params;
    params.n = static_cast<std::uint64_t>(n);
    params.r = static_cast<std::uint64_t>(r);
    params.p = static_cast<std::uint64_t>(p);
    params.length = length;
    params.max_memory = static_cast<std::uint64_t>(SCRYPT_MAX_MEMORY);
    try {
        return crypto::scrypt(password, salt, params);
    } catch (const crypto::CryptoError&) {
        throw AccountStorageError("password hashing parameters are unavailable");
    }
}

std::string derive_password(std::string_view password, const PasswordHash& envelope) {
    validate_password_hash(envelope, /*allow_empty_digest=*/true);
    return scrypt_with_ceiling(password, envelope.salt, envelope.n, envelope.r, envelope.p, SCRYPT_HASH_BYTES);
}

bool password_hash_needs_rehash(const PasswordHash& envelope) {
    // A damaged envelope raises here instead of being reported as merely out of date.
    validate_password_hash(envelope);
    return envelope.scheme != SCRYPT_SCHEME || envelope.n != SCRYPT_N || envelope.r != SCRYPT_R ||
           envelope.p != SCRYPT_P;
}

bool password_hash_profile_strengthens(const PasswordHashProfile& profile, const PasswordHash& envelope) {
    // Each parameter is compared by itself, not as a product: 32768, 8, 1 does not strengthen
    // 16384, 8, 3, because p falls. An equal profile does not strengthen either.
    const bool no_less = profile.n >= envelope.n && profile.r >= envelope.r && profile.p >= envelope.p;
    return no_less && (profile.n > envelope.n || profile.r > envelope.r || profile.p > envelope.p);
}

const std::string& dummy_salt() {
    static const std::string salt = crypto::sha256(DUMMY_SALT_TAG).substr(0, SCRYPT_SALT_BYTES);
    return salt;
}

PasswordHash dummy_password_hash(const PasswordHashProfile& profile) {
    // The digest has its full 32 bytes, so with an accepted profile the envelope passes validation
    // without allow_empty_digest.
    return PasswordHash{SCRYPT_SCHEME, profile.n, profile.r, profile.p, dummy_salt(),
                        std::string(SCRYPT_HASH_BYTES, '\0')};
}

std::shared_ptr<PasswordHashLimiter> process_password_hash_limiter() {
    static const auto limiter = std::make_shared<PasswordHashLimiter>(DEFAULT_MAX_CONCURRENT_PASSWORD_HASHES);
    return limiter;
}

}  // namespace detail

}  // namespace brackmoor::server::accounts
