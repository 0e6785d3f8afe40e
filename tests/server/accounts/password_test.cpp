// scrypt envelopes, the derivation under its memory ceiling, and the limiter.
#include <thread>

#include "common/crypto.hpp"
#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;

std::string hex(std::string_view bytes) { return crypto::hex_encode(bytes, crypto::HexCase::lower); }

TEST(PasswordHashing, ScryptWrapperUnderTheAccountCeiling) {
    // The published vectors are checked against common/crypto itself; here only
    // what the wrapper adds: the output length it passes on, and the account
    // ceiling, which refuses the 1 GiB vector before allocating.
    EXPECT_EQ(hex(detail::scrypt_with_ceiling("", "", 16, 1, 1, 64)),
              "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
              "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
    // scrypt needs about 128 * n * r bytes, here 128 * 1048576 * 8 = 1 GiB. The refusal is an
    // AccountStorageError with a fixed sentence.
    EXPECT_ACCOUNT_ERROR(detail::scrypt_with_ceiling("pleaseletmein", "SodiumChloride", 1048576, 8, 1, 64),
                         AccountStorageError, "password hashing parameters are unavailable");
}

TEST(PasswordHashing, CurrentProfileDerivation) {
    std::string salt;
    for (int i = 0; i < 16; ++i) salt += static_cast<char>(i);
    // The digest is left empty because it is what derive_password works out; the scheme, costs and
    // salt are its inputs.
    detail::PasswordHash envelope{"scrypt-v1", 32768, 8, 3, salt, ""};
    EXPECT_EQ(hex(detail::derive_password("correct horse battery", envelope)),
              "0544bf8d8dd15c894d51f54589bad74b59be66dc834b9ea4b286764a04a35254");
    // The answer depends on the parameters, not on the digest: 32 filler bytes still count as
    // current.
    EXPECT_FALSE(detail::password_hash_needs_rehash(detail::PasswordHash{"scrypt-v1", 32768, 8, 3, salt,
                                                                         std::string(32, 'd')}));
    EXPECT_TRUE(detail::password_hash_needs_rehash(stored_envelope()));
    // Rewrites only ever add work.
    EXPECT_TRUE(detail::password_hash_profile_strengthens(PasswordHashProfile{}, stored_envelope()));
    EXPECT_FALSE(detail::password_hash_profile_strengthens(CHEAP, stored_envelope()));
    // One lower cost is enough to refuse. Going from n 16384, p 3 to n 32768, p 2 raises n * r * p
    // from 393216 to 524288, yet p falls, so the profile does not count as stronger.
    EXPECT_FALSE(detail::password_hash_profile_strengthens(
        PasswordHashProfile{32768, 8, 2}, detail::PasswordHash{"scrypt-v1", 16384, 8, 3, salt, std::string(32, 'd')}));

    // The dummy carries the same n, r and p as the current profile above, so a derivation against
    // it costs as much as one against a current envelope.
    auto dummy = detail::dummy_password_hash();
    EXPECT_EQ(dummy.n, 32768);
    EXPECT_EQ(dummy.r, 8);
    EXPECT_EQ(dummy.p, 3);
    EXPECT_EQ(dummy.salt.size(), 16u);
    EXPECT_EQ(dummy.digest, std::string(32, '\0'));
}

// Each refused row changes one field of an envelope that is otherwise accepted, so the refusal can
// be put down to that field.
TEST(PasswordHashing, EnvelopeAcceptance) {
    struct Case {
        const char* name;
        detail::PasswordHash envelope;
        const char* sentence;  // null when accepted
    };
    auto with = [](auto change) {
        auto envelope = stored_envelope();
        change(envelope);
        return envelope;
    };
    const char* invalid = "stored password hash parameters are invalid";
    // scrypt needs n to be a power of two, so 24576 fails although it lies between 16384 and
    // 32768; 8192 and 65536 are the next powers on either side. An unknown scheme gets a sentence
    // of its own.
    const Case cases[] = {
        {"cheapest", stored_envelope(), nullptr},
        {"current", with([](auto& e) { e.n = 32768, e.r = 8, e.p = 3; }), nullptr},
        {"n 24576", with([](auto& e) { e.n = 24576; }), invalid},
        {"n 8192", with([](auto& e) { e.n = 8192; }), invalid},
        {"n 65536", with([](auto& e) { e.n = 65536; }), invalid},
        {"r 9", with([](auto& e) { e.r = 9; }), invalid},
        {"p 4", with([](auto& e) { e.p = 4; }), invalid},
        {"p 0", with([](auto& e) { e.p = 0; }), invalid},
        {"salt 15", with([](auto& e) { e.salt.resize(15); }), invalid},
        {"digest 31", with([](auto& e) { e.digest.resize(31); }), invalid},
        {"empty digest", with([](auto& e) { e.digest.clear(); }), invalid},
        {"scheme", with([](auto& e) { e.scheme = "scrypt-v2"; }), "stored password hash is unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sentence == nullptr) {
            EXPECT_NO_THROW(detail::validate_password_hash(c.envelope));
        } else {
            EXPECT_ACCOUNT_ERROR(detail::validate_password_hash(c.envelope), AccountStorageError, c.sentence);
        }
    }
    // Only the derivation itself takes an empty digest.
    EXPECT_NO_THROW(detail::validate_password_hash(with([](auto& e) { e.digest.clear(); }), true));
}

TEST(PasswordHashLimiter, CapacityAndSlots) {
    for (int bad : {0, 17, -1}) {
        EXPECT_ACCOUNT_ERROR(PasswordHashLimiter{bad}, AccountValidationError,
                             "password hashing concurrency is invalid");
    }
    PasswordHashLimiter limiter(2);
    // A wait of zero makes acquire a plain attempt: two slots are taken and the third call returns
    // false at once. A negative wait also returns false and is not an error.
    EXPECT_TRUE(limiter.acquire(0s));
    EXPECT_TRUE(limiter.acquire(0s));
    EXPECT_FALSE(limiter.acquire(0s));
    EXPECT_FALSE(limiter.acquire(std::chrono::duration<double>(-1.0)));

    // A waiter gets the slot that another thread gives back.
    std::jthread releaser([&] { limiter.release(); });
    EXPECT_TRUE(limiter.acquire(60s));
    releaser.join();
    limiter.release();
    limiter.release();
    // Two slots were held after the hand-over and both have been given back, so there is nothing
    // left to release and the call is refused.
    EXPECT_THROW(limiter.release(), std::logic_error);
}

}  // namespace
}  // namespace brackmoor::server::accounts
