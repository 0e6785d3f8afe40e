/*
 * Checks which texts become a session id and how ids behave as map keys. The strict factory and
 * is_launch_credential accept 40 lower-case hex digits, while parse_any_case also takes capitals
 * and records whether the text was all lower case. Ids compare by their exact text, whichever
 * factory made them.
 */
#include "server/app/session_id.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace brackmoor::server {
namespace {

const std::string LOWER = "0123456789abcdef0123456789abcdef01234567";

TEST(SessionId, FactoriesAcceptExactlyFortyHexDigits) {
    struct Case {
        const char* name;
        std::string text;
        bool lower;     // SessionId::parse and is_launch_credential
        bool any_case;  // SessionId::parse_any_case
    };
    // Lengths 39 and 41 bracket the limit. The rows with a space or a NUL still have 40
    // characters, so they fail on content and not on length.
    const Case cases[] = {
        {"lower case", LOWER, true, true},
        {"39 digits", LOWER.substr(1), false, false},
        {"41 digits", LOWER + "0", false, false},
        {"upper case", std::string(40, 'A'), false, true},
        {"mixed case", "0123456789ABCDEF0123456789abcdef01234567", false, true},
        {"non-hex letter", std::string(39, 'a') + "g", false, false},
        {"space inside", std::string(20, 'a') + " " + std::string(19, 'a'), false, false},
        {"NUL inside", std::string(20, 'a') + std::string(1, '\0') + std::string(19, 'a'), false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionId::parse(c.text).has_value(), c.lower);
        EXPECT_EQ(is_launch_credential(c.text), c.lower);
        const std::optional<SessionId> any = SessionId::parse_any_case(c.text);
        ASSERT_EQ(any.has_value(), c.any_case);
        if (!any) continue;
        // Kept as sent: a legacy id is never folded to another id's text.
        EXPECT_EQ(any->value(), c.text);
        EXPECT_EQ(any->lower_case(), c.lower);
    }
}

TEST(SessionId, LooksUpByIdOrByText) {
    // std::equal_to<> together with SessionIdHash lets the map be searched by string_view without
    // first making a SessionId. That needs an id and its text to hash alike.
    std::unordered_map<SessionId, int, SessionIdHash, std::equal_to<>> ids;
    const SessionId lower = *SessionId::parse(LOWER);
    const SessionId upper = *SessionId::parse_any_case(std::string(40, 'A'));
    ids.emplace(lower, 1);
    ids.emplace(upper, 2);
    EXPECT_EQ(ids.at(*SessionId::parse_any_case(LOWER)), 1);
    EXPECT_TRUE(ids.contains(std::string_view(LOWER)));
    EXPECT_FALSE(ids.contains(std::string_view(std::string(40, 'a'))));  // case is significant
    EXPECT_EQ(ids.find(std::string_view(std::string(40, 'A')))->second, 2);
    EXPECT_NE(lower, upper);
}

}  // namespace
}  // namespace brackmoor::server
