// Validators, records and error kinds of the account subsystem.
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "fixtures.hpp"

namespace brackmoor::server::accounts {
namespace {

using namespace testing;

TEST(AccountValidators, UsernameRule) {
    struct Case {
        std::string value;
        bool accepted;
    };
    // Both bounds are tested from each side: 3 and 32 characters pass, 2 and 33 fail. Dots, dashes
    // and underscores may appear inside but not first, while a digit may lead. The trailing
    // newline row would slip past a pattern whose end anchor also matches before a final newline.
    const Case cases[] = {
        {"abc", true},
        {std::string(32, 'a'), true},
        {"a1.b-c_d", true},
        {"9Lives", true},
        {"ab", false},
        {std::string(33, 'a'), false},
        {"_abc", false},
        {".abc", false},
        {"-abc", false},
        {"ab c", false},
        {"j\xC3\xB6rg", false},  // U+00F6
        {"abc\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.accepted) {
            EXPECT_EQ(detail::normalize_username(c.value).first, c.value);
        } else {
            EXPECT_ACCOUNT_ERROR(detail::normalize_username(c.value), AccountValidationError,
                                 "username must be 3-32 ASCII letters, numbers, dots, dashes, or underscores");
        }
    }
    // The pair holds the name as typed and a lower-case key. Lookups go by the key, which is why
    // two spellings that differ in case mean one account.
    auto [name, key] = detail::normalize_username("MiXed.Case");
    EXPECT_EQ(name, "MiXed.Case");
    EXPECT_EQ(key, "mixed.case");
}

TEST(AccountValidators, DisplayNameRule) {
    const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
    // 64 code points of 4 bytes each make 256 bytes, the longest name in both measures; one more
    // gives 65 and 260 and is refused.
    std::string max_bytes;
    for (int i = 0; i < 64; ++i) max_bytes += four_byte;
    struct Case {
        std::string value;
        std::optional<std::string> result;
    };
    // Length is counted on the input before NFC: 64 letters plus a combining accent are 65 code
    // points and fail, though they would compose to 64. White space at either end, invisible
    // format characters, control characters and malformed UTF-8 are refused rather than stripped.
    const Case cases[] = {
        {"Hunter", "Hunter"},
        {"e\xCC\x81", "\xC3\xA9"},          // decomposed e-acute becomes U+00E9
        {max_bytes, max_bytes},             // 64 code points, 256 bytes
        {max_bytes + four_byte, std::nullopt},
        {std::string(64, 'e') + "\xCC\x81", std::nullopt},  // 65 before NFC, 64 after
        {" Hunter", std::nullopt},
        {"Hunter ", std::nullopt},
        {"Hunter\xC2\xA0", std::nullopt},   // no-break space (Zs)
        {"Hun\xE2\x80\x8Bter", std::nullopt},  // U+200B (Cf)
        {"Hun\x07ter", std::nullopt},
        {"", std::nullopt},
        {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.result) {
            EXPECT_EQ(detail::normalize_display_name(c.value), *c.result);
        } else {
            EXPECT_ACCOUNT_ERROR(detail::normalize_display_name(c.value), AccountValidationError,
                                 "display name is invalid");
        }
    }
}

TEST(AccountValidators, PasswordRule) {
    std::string max_four_byte;
    // 1024 code points of 4 bytes each come to 4096 bytes. That row passes while 1025 ASCII
    // letters fail, so the upper limit counts code points, not bytes.
    for (int i = 0; i < 1024; ++i) max_four_byte += "\xF0\x9F\x98\x80";
    struct Case {
        std::string value;
        bool accepted;
    };
    // The last row has 8 letters and 2 stray bytes, 10 in all, so a byte count alone would let it
    // pass; it fails because 0xFF cannot occur in UTF-8.
    const Case cases[] = {
        {std::string(10, 'p'), true},
        {std::string(9, 'p'), false},
        {std::string(1024, 'p'), true},
        {std::string(1025, 'p'), false},
        {max_four_byte, true},
        {std::string("passw") + std::string(1, '\0') + "ord", false},
        {"password\xFF\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        if (c.accepted) {
            EXPECT_EQ(detail::validate_password(c.value), c.value);
        } else {
            EXPECT_ACCOUNT_ERROR(detail::validate_password(c.value), AccountValidationError,
                                 "password does not meet the bounded password policy");
        }
    }
}

TEST(AccountValidators, IdentifiersTokensAndLifetimes) {
    // An account identifier is exactly 32 lower-case hex digits: upper case is refused, not
    // folded, and 31 digits are too few.
    EXPECT_TRUE(detail::is_account_id("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(detail::is_account_id("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(detail::is_account_id("0123456789abcdef0123456789abcde"));

    // 43 characters are what 32 bytes take in unpadded base64url. That alphabet has - and _ in
    // place of + and /, and padding with = is not accepted either.
    EXPECT_TRUE(detail::valid_session_token(std::string(43, 'A')));
    EXPECT_TRUE(detail::valid_session_token(std::string(42, 'a') + "-"));
    for (const char* bad : {"=", "+", "/"}) EXPECT_FALSE(detail::valid_session_token(std::string(42, 'a') + bad));
    EXPECT_FALSE(detail::valid_session_token(std::string(44, 'a')));
    std::string token = detail::new_session_token();
    EXPECT_TRUE(detail::valid_session_token(token));
    EXPECT_EQ(detail::session_fingerprint(token).size(), 32u);
    EXPECT_TRUE(detail::is_account_id(detail::new_account_id()));

    EXPECT_ACCOUNT_ERROR(detail::validate_fingerprint(std::string(31, 'f')), AccountValidationError,
                         "session fingerprint is invalid");

    // A lifetime must be above zero and may equal MAX_SESSION_TTL; one microsecond more is
    // refused.
    for (Micros bad : {Micros(0), Micros(-1), MAX_SESSION_TTL + Micros(1)}) {
        EXPECT_ACCOUNT_ERROR(detail::validate_session_ttl(bad), AccountValidationError, "session lifetime is invalid");
    }
    EXPECT_EQ(detail::validate_session_ttl(MAX_SESSION_TTL), MAX_SESSION_TTL);
}

TEST(AccountValidators, StoredTimestamps) {
    EXPECT_EQ(detail::datetime_to_micros(UtcTime(Micros(1))), 1);
    // Stored times are microseconds since the epoch and start at 1, so the epoch itself is out of
    // range. The upper bound MAX_STORED_MICROS is included.
    EXPECT_ACCOUNT_ERROR(detail::datetime_to_micros(detail::EPOCH), AccountValidationError,
                         "timestamp is outside the supported range");
    EXPECT_ACCOUNT_ERROR(detail::datetime_to_micros(UtcTime(Micros(detail::MAX_STORED_MICROS + 1))),
                         AccountValidationError, "timestamp is outside the supported range");
    // Revocation clamps instead of refusing: a time 5 microseconds before the epoch becomes 1, the
    // smallest value that can be stored.
    EXPECT_EQ(detail::revocation_micros(detail::EPOCH - Micros(5)), 1);
    EXPECT_EQ(detail::micros_to_datetime(detail::MAX_STORED_MICROS).time_since_epoch().count(),
              detail::MAX_STORED_MICROS);
    // The range is the same on the way out, but a bad value here came from the database, so it is
    // reported as a storage error and not as bad input.
    for (std::int64_t bad : {std::int64_t(0), std::int64_t(-1), detail::MAX_STORED_MICROS + 1}) {
        EXPECT_ACCOUNT_ERROR(detail::micros_to_datetime(bad), AccountStorageError, "stored timestamp is invalid");
    }
    EXPECT_FALSE(detail::add_within_range(UtcTime(Micros(detail::MAX_STORED_MICROS)), Micros(1)));
}

TEST(AccountRecords, GameIdentityChecks) {
    const std::string uuid = "2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e";
    EXPECT_NO_THROW(GameIdentity(1, 2, uuid));
    struct Case {
        std::int64_t user;
        std::int64_t account;
        std::string uuid;
    };
    // The two identifiers must differ, be positive and fit a signed 32-bit integer. The uuid must
    // be in the one canonical form, lower case with hyphens; upper case, braces, the urn prefix
    // and the bare digits are refused, though many parsers take them.
    const Case bad[] = {
        {3, 3, uuid},
        {0, 2, uuid},
        {1, SIGNED_INT32_MAX + 1, uuid},
        {1, 2, "2089A2C0-2B8E-5310-8AE4-D9BFA67F1A0E"},
        {1, 2, "{2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e}"},
        {1, 2, "urn:uuid:2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e"},
        {1, 2, "2089a2c02b8e53108ae4d9bfa67f1a0e"},
    };
    for (const auto& c : bad) {
        EXPECT_ACCOUNT_ERROR(GameIdentity(c.user, c.account, c.uuid), AccountValidationError,
                             "game identity is invalid");
    }
}

TEST(AccountRecords, HiddenFieldsStayOutOfTextAndEquality) {
    Account account(account_id(1), "user1", "User 1", T0);
    std::string token = detail::new_session_token();
    IssuedSession a(account, T0, T0 + 1h, token);
    // Differs from a in its token alone. Equality leaves the token out, so two sessions with the
    // same account and times compare equal; the fingerprints below are treated the same way.
    IssuedSession b(account, T0, T0 + 1h, detail::new_session_token());
    EXPECT_EQ(a, b);
    ActiveAccountSession live(account, T0, T0 + 1h, fingerprint('x'));
    EXPECT_EQ(live, ActiveAccountSession(account, T0, T0 + 1h, fingerprint('y')));

    std::ostringstream text;
    // Streams records that hold a token, fingerprint, digest or payload. The text is the type name
    // and a fixed marker, so a record that reaches a log does not carry those values along.
    text << a << ' ' << live << ' ' << IssuedPersistentSession(account, T0, token) << ' '
         << GameSessionRecord(account, T0, T0 + 1min, T0 + 1h, std::nullopt, fingerprint('a'), "ctx") << ' '
         << stored_envelope() << ' ' << ProfileEnvelope{"plain-utf8", 1, std::nullopt, "secret"};
    EXPECT_EQ(text.str(),
              "IssuedSession(<redacted>) ActiveAccountSession(<redacted>) IssuedPersistentSession(<redacted>) "
              "GameSessionRecord(<redacted>) PasswordHash(<redacted>) ProfileEnvelope(<redacted>)");

    // Expiry equal to the issue time is a lifetime of zero, which the constructor refuses.
    EXPECT_ACCOUNT_ERROR(ActiveAccountSession(account, T0, T0, fingerprint('x')), AccountValidationError,
                         "session lifetime is invalid");
    EXPECT_ACCOUNT_ERROR(IssuedPersistentSession(account, T0, "short"), AccountValidationError,
                         "persistent session token is invalid");
    EXPECT_ACCOUNT_ERROR(FriendshipSnapshot({account_id(1)}, {"nope"}, {}), AccountValidationError,
                         "account identifier is invalid");
}

TEST(AccountErrors, KindsAreCaughtByTheirGeneralKinds) {
    auto caught_as_invalid_argument = [] {
        try {
            throw AccountValidationError("display name is invalid");
        } catch (const std::invalid_argument&) {
            return true;
        }
    };
    // Taking the error by value with a deduced type keeps its full type when thrown, so the
    // handler is matched against the real base classes.
    auto caught_as_runtime_error = [](auto error) {
        try {
            throw error;
        } catch (const std::runtime_error&) {
            return true;
        }
    };
    auto caught_as_account_error = [](auto error) {
        try {
            throw error;
        } catch (const AccountError& e) {
            return std::string(e.what());
        }
    };
    // Only validation, storage and capacity failures belong to the general kinds.
    static_assert(!std::is_base_of_v<std::runtime_error, InvalidCredentialsError>);
    static_assert(!std::is_base_of_v<std::runtime_error, UsernameUnavailableError>);
    static_assert(!std::is_base_of_v<std::runtime_error, InvalidSessionError>);
    static_assert(std::is_base_of_v<AccountStorageError, detail::AccountInactiveError>);
    EXPECT_TRUE(caught_as_invalid_argument());
    EXPECT_TRUE(caught_as_runtime_error(AuthenticationCapacityError()));
    EXPECT_TRUE(caught_as_runtime_error(GameSessionCapacityError()));
    EXPECT_EQ(caught_as_account_error(InvalidSessionError()), "authentication session is invalid or expired");
    EXPECT_EQ(caught_as_account_error(UsernameUnavailableError()), "username is already registered");
    try {
        throw GameSessionCollisionError();
    } catch (const AccountStorageError& e) {
        EXPECT_STREQ(e.what(), "game session identifier collision");
    }
    try {
        // With two separate std::exception bases the conversion would be ambiguous, this handler
        // would not match and the error would pass it by.
        throw InvalidCredentialsError();
    } catch (const std::exception& e) {  // one std::exception base: never ambiguous
        EXPECT_STREQ(e.what(), "invalid username or password");
    }
}

}  // namespace
}  // namespace brackmoor::server::accounts
