// Redaction of diagnostic lines and log tails for support bundles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/support_bundle/redaction.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<SupportBundleError>(action, "<no error>");
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string ELLIPSIS = "\xe2\x80\xa6";

TEST(SupportRedaction, LineTable) {
    const std::string bearer43 = "Zx9_-Qw8" + repeated("aB3_-", 7);  // 43 URL-safe characters
    ASSERT_EQ(bearer43.size(), 43u);
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"clock time", "at 10:15:30 ok", "at <redacted-ip> ok"},
        {"version number", "build 1.0.0.40", "build <redacted-ip>"},
        {"authorization header", "Authorization: Bearer abc123def", "Authorization=<redacted-secret>"},
        {"bearer word", "sent Bearer abc123def to relay", "sent Bearer=<redacted-secret> to relay"},
        {"proxy authorization", "proxy-authorization: Basic dXNlcjpwYXNz", "proxy-authorization=<redacted-secret>"},
        {"cookie keeps no pair", "Cookie: a=1; bvx_session=s3cr3tvalue", "Cookie=<redacted-secret>"},
        {"set-cookie", "Set-Cookie: bvx_session=s3cr3t; Path=/", "Set-Cookie=<redacted-secret>"},
        {"JSON member", R"({"refresh_token":"r3fr3sh","x":1})", R"({"refresh_token=<redacted-secret>,"x":1})"},
        {"JSON quoted value with spaces", R"({"password": "two words"})", R"({"password=<redacted-secret>})"},
        {"query after a label", "x=1&token=SECRET&y=2", "x=1&token=<redacted-secret>"},
        {"query secret", "GET /a?b=1&key=k3y&c=2", "GET /a?b=1&key=<redacted-secret>&c=2"},
        {"labelled secret in a query", "GET /a?b=1&api_key=k3y&c=2", "GET /a?b=1&api_key=<redacted-secret>"},
        {"password label", "password = hunter2, next", "password=<redacted-secret>, next"},
        {"player label", "player Hunter42 joined", "player=<redacted-identity> joined"},
        {"user without separator", "user is bob", "user is bob"},
        {"username label", "username: bob; ok", "username=<redacted-identity>; ok"},
        {"5000 letters", std::string(5000, 'x'), "<redacted-secret>"},
        {"43-character bearer", "token was " + bearer43 + " end", "token was <redacted-secret> end"},
        {"bare 43-character bearer", "got " + bearer43, "got <redacted-secret>"},
        {"42 URL-safe characters", "got " + bearer43.substr(1), "got " + bearer43.substr(1)},
        {"40 hex", "session " + std::string(40, 'a'), "session <redacted-secret>"},
        {"URI", "fetch https://relay.example.org/v1/x?token=1 done", "fetch <redacted-uri> done"},
        {"e-mail", "mail bob.smith+x@example.co.uk now", "mail <redacted-email> now"},
        {"windows path", R"(open C:\Users\bob\log.txt failed)", "open <redacted-path> failed"},
        {"UNC path", R"(share \\host\share\x here)", "share <redacted-path> here"},
        {"posix path", "read /home/bob/.cfg now", "read <redacted-path> now"},
        {"GUID", "id {123e4567-e89b-12d3-a456-426614174000} ok", "id <redacted-id> ok"},
        {"bracketed IPv6", "peer [fe80::1%4]:443 up", "peer <redacted-ip> up"},
        {"bare IPv6 with a zone", "peer fe80::1%eth0 up", "peer <redacted-ip> up"},
        {"IPv4 with port", "to 192.168.1.20:7777.", "to <redacted-ip>."},
        {"long number", "steam 76561198000000000 x", "steam <redacted-id> x"},
        {"13 digits kept", "n 1234567890123", "n 1234567890123"},
        {"controls and breaks", "a\x01\tb\r\nc\xc2\xa0\xc2\xa0 d  ", "a b c d"},
        {"invalid UTF-8", "a\xe2\x82z", "a\xef\xbf\xbdz"},
        {"empty after trim", " \t ", ""},
        {"over 768", repeated("word ", 200), repeated("word ", 153) + "wo" + ELLIPSIS},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.in), c.out) << c.name;
}

TEST(SupportRedaction, SensitiveValues) {
    const SensitiveValues values({"alice", " al ", "Bob Smith", "alice", "  ", "\xc3\x84nna"});
    EXPECT_EQ(values.values(), (std::vector<std::string>{"Bob Smith", "alice", "\xc3\x84nna"}));
    EXPECT_EQ(sanitize_diagnostic_text("MALICEx met bob smith, al and \xc3\xa4NNA", values),
              "M<redacted-identity>x met <redacted-identity>, al and <redacted-identity>");
    // Longest first: the longer value wins where both match.
    const SensitiveValues nested({"ann", "joanne"});
    EXPECT_EQ(nested.values(), (std::vector<std::string>{"joanne", "ann"}));
    EXPECT_EQ(sanitize_diagnostic_text("JOANNE", nested), "<redacted-identity>");
    // Case-folded order among equal lengths, then the text itself.
    EXPECT_EQ(SensitiveValues({"bcd", "Abc", "abc"}).values(), (std::vector<std::string>{"Abc", "abc", "bcd"}));

    const struct {
        const char* name;
        std::vector<std::string> values;
        std::string expected;
    } cases[] = {
        {"32 values", std::vector<std::string>(32, "abc"), "<no error>"},
        {"33 values, blanks counted", std::vector<std::string>(33, " "), "too many sensitive values"},
        {"257 characters", {std::string(257, 'v')}, "sensitive value is invalid"},
        {"256 characters after stripping", {" " + std::string(256, 'v') + " "}, "<no error>"},
        {"NUL", {std::string("ab\0c", 4)}, "sensitive value is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { SensitiveValues{c.values}; }), c.expected) << c.name;
}

TEST(SupportRedaction, SecretPassesDetectChange) {
    EXPECT_TRUE(changed_by_secret_passes("Authorization: Bearer x"));
    EXPECT_TRUE(changed_by_secret_passes("ticket=42"));
    EXPECT_TRUE(changed_by_secret_passes(std::string(43, 'k')));
    EXPECT_FALSE(changed_by_secret_passes("Faulting module game.exe, version 1.0.0.40"));
    EXPECT_FALSE(changed_by_secret_passes("user is bob at C:\\Games"));
}

TEST(SupportRedaction, TailKeepsNewestWithinBudget) {
    // 240 lines of 768 characters each after redaction: 31 lines and 30
    // separators are 23,838 characters; a 32nd would pass 24,576.
    std::string log;
    for (int i = 0; i < 300; ++i) log += std::to_string(i) + " " + repeated("word ", 200) + "\n";
    const std::vector<std::string> tail = log_tail(log, false, {});
    ASSERT_EQ(tail.size(), 31u);
    EXPECT_EQ(tail.back().substr(0, 4), "299 ");
    EXPECT_EQ(tail.front().substr(0, 4), "269 ");
    for (const auto& line : tail) EXPECT_EQ(line.size(), 767u + ELLIPSIS.size()) << line.substr(0, 4);

    // Only the last 240 lines are considered, blanks skipped.
    std::string short_log;
    for (int i = 0; i < 250; ++i) short_log += "l" + std::to_string(i) + "\n\n";
    const std::vector<std::string> short_tail = log_tail(short_log, false, {});
    ASSERT_EQ(short_tail.size(), 120u);
    EXPECT_EQ(short_tail.front(), "l130");
}

TEST(SupportRedaction, DecodingAndLineBoundaries) {
    const auto utf16le = [](const std::u16string& text) {
        std::string out;
        for (const char16_t unit : text) out += static_cast<char>(unit & 0xFF), out += static_cast<char>(unit >> 8);
        return out;
    };
    const auto utf16be = [](const std::u16string& text) {
        std::string out;
        for (const char16_t unit : text) out += static_cast<char>(unit >> 8), out += static_cast<char>(unit & 0xFF);
        return out;
    };
    const std::u16string text = u"first line\r\nsecond \u00e9 line\r\nthird\r\n";
    const std::vector<std::string> all{"first line", "second \xc3\xa9 line", "third"};
    const std::vector<std::string> cut{"second \xc3\xa9 line", "third"};
    const struct {
        const char* name;
        std::string bytes;
        bool truncated;
        std::vector<std::string> expected;
    } cases[] = {
        {"UTF-16LE without a mark", utf16le(text), false, all},
        {"UTF-16LE with a mark", "\xff\xfe" + utf16le(text), false, all},
        {"UTF-16BE with a mark", "\xfe\xff" + utf16be(text), false, all},
        {"truncated loses its first line", utf16le(text), true, cut},
        {"UTF-8 with a mark", "\xef\xbb\xbf" "first line\nsecond \xc3\xa9 line\rthird", false, all},
        {"odd UTF-16 falls back to UTF-8", "\xff\xfe" "a", false, {"\xef\xbf\xbd\xef\xbf\xbd" "a"}},
        {"every boundary", "a\x0b" "b\x0c" "c\x1c" "d\xc2\x85" "e\xe2\x80\xa8" "f\xe2\x80\xa9" "g\r\n", false,
         {"a", "b", "c", "d", "e", "f", "g"}},
        {"empty", "", true, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(log_tail(c.bytes, c.truncated, {}), c.expected) << c.name;
    // An unpaired surrogate after a mark: read as UTF-8 instead.
    EXPECT_EQ(decode_log_text(std::string("\xff\xfe\x00\xd8", 4)),
              std::string("\xef\xbf\xbd\xef\xbf\xbd\x00\xef\xbf\xbd", 10));
}

}  // namespace
}  // namespace brackmoor::launcher
