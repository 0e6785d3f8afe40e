/*
 * Checks the text rules for gameplay ids: 40 hex digits of a session id become a 64-digit
 * upper-case fingerprint, and operation ids join a prefix with that fingerprint, a number or both.
 * Refused input gives a result that tests false rather than a wrong id.
 */
#include "server/state/gameplay_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ids = brackmoor::server::state::gameplay_ids;

namespace {

// hashlib.sha256(bytes.fromhex(SESSION)).hexdigest().upper()
constexpr const char* SESSION = "00112233445566778899aabbccddeeff01234567";
constexpr const char* FINGERPRINT = "2B1BEEEAB0B1B927852F80CD6A98CB98BD9128E7568521EB26FA7F9DE0475AC6";

TEST(GameplayIds, FingerprintOfTheSessionBytesInEitherCase) {
    const auto lower = ids::HuntSessionFingerprint::of_session_id(SESSION);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->text(), FINGERPRINT);
    const auto upper = ids::HuntSessionFingerprint::of_session_id("00112233445566778899AABBCCDDEEFF01234567");
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, *lower);

    // One digit short, one too many, a non-hex letter at the right length, a whole fingerprint,
    // and nothing at all.
    for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'),
                                  std::string(FINGERPRINT), std::string()}) {
        EXPECT_FALSE(ids::HuntSessionFingerprint::of_session_id(bad)) << bad;
    }
    const auto stored = ids::HuntSessionFingerprint::from_text(std::string(64, 'b'));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text(), std::string(64, 'B'));
    // A session id is no fingerprint either, so swapping the two fails in both directions.
    EXPECT_FALSE(ids::HuntSessionFingerprint::from_text(SESSION));
}

TEST(GameplayIds, OperationIdsAndDecimalKeys) {
    EXPECT_TRUE(ids::is_operation_id("harvest:1"));
    EXPECT_TRUE(ids::is_operation_id(std::string(128, 'a')));
    EXPECT_FALSE(ids::is_operation_id(std::string(129, 'a')));
    for (const char* bad : {"", "a b", "a/b", "é", "a\n"}) EXPECT_FALSE(ids::is_operation_id(bad)) << bad;

    EXPECT_EQ(ids::parse_canonical_decimal_key("0"), 0);
    EXPECT_EQ(ids::parse_canonical_decimal_key("2147483647"), 2147483647);
    // Leading zeros and signs would give one number several keys; 2147483648 is one past the
    // signed 32-bit maximum.
    for (const char* bad : {"", "01", "-1", "+1", " 1", "2147483648", "12345678901"}) {
        EXPECT_FALSE(ids::parse_canonical_decimal_key(bad)) << bad;
    }

    const auto fp = *ids::HuntSessionFingerprint::of_session_id(SESSION);
    EXPECT_EQ(ids::harvest_score_operation_id(42), "harvest-score:42");
    EXPECT_EQ(ids::spot_operation_id(fp, -7), std::string("spot:") + FINGERPRINT + ":-7");
    EXPECT_EQ(ids::shot_hit_operation_id(fp, 3), std::string("shot-hit:") + FINGERPRINT + ":3");
    // The largest key behind a full fingerprint still fits the 128-character limit.
    EXPECT_TRUE(ids::is_operation_id(ids::collectable_operation_id(fp, 2147483647)));
}

}  // namespace
