// Redaction of diagnostic lines and log tails for support bundles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/support_bundle/redaction.hpp"
#include "common/json_oracle.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

// The fallback text lets a table expect success and failure in the same column: a case that must
// be accepted lists "<no error>" as its message.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<SupportBundleError>(action, "<no error>");
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// This is U+2026 in UTF-8, one character but three bytes. A line cut to 768 characters therefore
// measures 770 bytes when the rest is ASCII.
const std::string ELLIPSIS = "\xe2\x80\xa6";

// Each row gives one line and its exact result. Some rows pin over-redaction on purpose: a clock
// time has the colon groups of an IPv6 address, and a four-part version number looks like IPv4, so
// both become an address marker.
TEST(SupportRedaction, LineTable) {
    // Eight characters plus seven times five make 43, the shortest URL-safe run that is redacted
    // with no label. The row with the first character removed has 42 and must come through
    // unchanged.
    const std::string bearer43 = "Zx9_-Qw8" + repeated("aB3_-", 7);  // 43 URL-safe characters
    ASSERT_EQ(bearer43.size(), 43u);
    // Where a value ends depends on the rule that matches. A labelled value runs to a space, comma
    // or semicolon, so "token=SECRET&y=2" loses the "&y=2" as well. The name "key" is known only
    // as a query parameter, where the value stops at the next "&", so "&c=2" survives.
    const struct {
        const char* name;
        // Labels differ in what may follow them: "player Hunter42" is redacted after a mere space,
        // while "user is bob" stays because "user" needs a colon or an equals sign.
        std::string in;
        // In the last row 200 words of five characters pass the limit of 768. The first 767
        // characters are kept, 153 whole words (765) and "wo", and the ellipsis is the 768th.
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
    // Values are trimmed, then blanks, repeats and the two-letter "al" are dropped, and the rest
    // come back longest first. Values of three letters, such as "ann" below, are kept.
    const SensitiveValues values({"alice", " al ", "Bob Smith", "alice", "  ", "\xc3\x84nna"});
    EXPECT_EQ(values.values(), (std::vector<std::string>{"Bob Smith", "alice", "\xc3\x84nna"}));
    // Matching ignores case, including for the non-ASCII first letter, and needs no word boundary,
    // so the name is also replaced inside "MALICEx". The dropped "al" stays in the text.
    EXPECT_EQ(sanitize_diagnostic_text("MALICEx met bob smith, al and \xc3\xa4NNA", values),
              "M<redacted-identity>x met <redacted-identity>, al and <redacted-identity>");
    // Longest first: the longer value wins where both match.
    const SensitiveValues nested({"ann", "joanne"});
    EXPECT_EQ(nested.values(), (std::vector<std::string>{"joanne", "ann"}));
    // If "ann" were replaced first, the result would be "JO<redacted-identity>E", and the longer
    // name could no longer match what was left.
    EXPECT_EQ(sanitize_diagnostic_text("JOANNE", nested), "<redacted-identity>");
    // Case-folded order among equal lengths, then the text itself.
    EXPECT_EQ(SensitiveValues({"bcd", "Abc", "abc"}).values(), (std::vector<std::string>{"Abc", "abc", "bcd"}));

    // The count limit applies to the list as given, before blanks and repeats are dropped: 33
    // blanks are refused although none would be kept. The length limit applies after trimming, so
    // 258 characters with a space at each end pass. The NUL case passes an explicit length, since
    // a plain literal would end at the NUL.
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

// This check covers a narrower set of rules than the full sanitizer. The last two lines hold a
// version number and a Windows path, which sanitize_diagnostic_text would replace, but neither is
// a secret, so no change is reported.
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
    // Each line is a number and about 1000 characters of words, so each is cut to the
    // 768-character limit before it counts against the budget.
    for (int i = 0; i < 300; ++i) log += std::to_string(i) + " " + repeated("word ", 200) + "\n";
    const std::vector<std::string> tail = log_tail(log, false, {});
    ASSERT_EQ(tail.size(), 31u);
    EXPECT_EQ(tail.back().substr(0, 4), "299 ");
    // The budget is filled from the newest line backwards, but the result stays in log order: 31
    // lines ending at 299 start at 269.
    EXPECT_EQ(tail.front().substr(0, 4), "269 ");
    // size() counts bytes, so the expected value is 767 plus the three bytes of the ellipsis.
    for (const auto& line : tail) EXPECT_EQ(line.size(), 767u + ELLIPSIS.size()) << line.substr(0, 4);

    // Only the last 240 lines are considered, blanks skipped.
    std::string short_log;
    // Each entry is followed by a blank line, so 250 entries make 500 lines. The last 240 are 120
    // entries and 120 blanks, from l130 to l249. The window is thus taken before blanks are
    // dropped; the other order would return 240 entries starting at l10.
    for (int i = 0; i < 250; ++i) short_log += "l" + std::to_string(i) + "\n\n";
    const std::vector<std::string> short_tail = log_tail(short_log, false, {});
    ASSERT_EQ(short_tail.size(), 120u);
    EXPECT_EQ(short_tail.front(), "l130");
}

TEST(SupportRedaction, DecodingAndLineBoundaries) {
    const auto utf16le = [](const std::u16string& text) {
        std::string out;
        // The bytes are split out by shifting, so the order does not depend on the machine that
        // runs the test.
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
    // A truncated log may begin in the middle of a line, or of a secret whose label was cut off,
    // so its first line is dropped even if it looks complete.
    const std::vector<std::string> cut{"second \xc3\xa9 line", "third"};
    // In the odd-length case one byte is left after the mark and cannot form a UTF-16 unit. The
    // input is then read as UTF-8, where the two mark bytes each become U+FFFD and the "a"
    // survives.
    const struct {
        const char* name;
        // Some literals are split after a hex escape because the escape takes in every hex digit
        // that follows: "\x0bb" would be one escape, not a vertical tab and a "b".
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

namespace brackmoor::launcher {
namespace {

// The same pipeline in python3's re module (its Unicode \b, \w and \s),
// over lines assembled from fragments that each pass is about.
const char* PYTHON_PIPELINE = R"PY(
import re, sys
I = re.I
def sub(p, r, s, f=0): return re.sub(p, r, s, flags=f)
def line(text, values):
    text = text[:4096]
    text = re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]', ' ', text).replace('\r', ' ').replace('\n', ' ')
    text = sub(r"\b[a-z][a-z0-9+.-]{1,20}://[^\s<>\"']+", '<redacted-uri>', text, I)
    text = sub(r"(?<![\w.+-])[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w.-])", '<redacted-email>', text, I)
    text = sub(r"(?<![a-z0-9_])(?:[a-z]:[\\/]|\\\\)[^\s<>\"'|]+", '<redacted-path>', text, I)
    text = sub(r"(?<![a-z0-9_])/(?:users|home|root|var|tmp|opt|mnt|run|programdata|windows)(?:/[^\s<>\"']+)+", '<redacted-path>', text, I)
    for v in values:
        text = sub(re.escape(v), '<redacted-identity>', text, I)
    text = sub(r"\b(bearer)\s+([^\s,;]+)", lambda m: m.group(1) + '=<redacted-secret>', text, I)
    text = sub(r'\b(?:(authorization|proxy-authorization|cookie|set-cookie)"?\s*[:=]\s*.+|(password|passwd|secret|access[_ -]?token|refresh[_ -]?token|bearer|api[_ -]?key|token|session(?:id|[_ -]?token)?|ticket)"?\s*[:=]\s*(?:"[^"]*"?|[^\s,;]+))',
               lambda m: (m.group(1) or m.group(2)) + '=<redacted-secret>', text, I)
    text = sub(r"([?&](?:token|auth|authorization|session|sessionid|ticket|password|key|api_key)=)[^&#\s]+", lambda m: m.group(1) + '<redacted-secret>', text, I)
    text = sub(r"\b(user(?:name|id)?|account(?:name|id)?|player(?:name|id)?|persona|email|login)\s*[:=]\s*([^\s,;]+)", lambda m: m.group(1) + '=<redacted-identity>', text, I)
    text = sub(r"\b(player(?:name|id)?)\s*(?::|=|\s)\s*([^\s,;]+)", lambda m: m.group(1) + '=<redacted-identity>', text, I)
    text = sub(r"(?<![0-9a-f])[{(]?[0-9a-f]{8}-[0-9a-f]{4}-[1-5]?[0-9a-f]{3,4}-[89ab]?[0-9a-f]{3,4}-[0-9a-f]{12}[})]?(?![0-9a-f])", '<redacted-id>', text, I)
    text = sub(r"\[[0-9a-f:.%]+\](?::[0-9]{1,5})?", '<redacted-ip>', text, I)
    text = sub(r"(?<![0-9a-f:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[a-z0-9_.-]+)?(?![0-9a-f:])", '<redacted-ip>', text, I)
    text = sub(r"(?<![0-9])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]{1,5})?(?![0-9])", '<redacted-ip>', text)
    text = sub(r"(?<![A-Za-z0-9_])(?:[A-Za-z0-9_-]{28,}\.{1,2}[A-Za-z0-9_.-]{8,}|[A-Fa-f0-9]{32,}|[A-Za-z0-9+/=_-]{48,}|[A-Za-z0-9_-]{43,})(?![A-Za-z0-9_])", '<redacted-secret>', text)
    text = sub(r"(?<![0-9])[0-9]{14,20}(?![0-9])", '<redacted-id>', text)
    text = ' '.join(text.split())
    if len(text) > 768: text = text[:767] + '\u2026'
    return text
values = ['Bob Smith', 'alice', '\u00c4nna']
for raw in open(sys.argv[1], encoding='utf-8').read().split('\n'):
    sys.stdout.write(line(raw.replace('\\n', '\n').replace('\\r', '\r'), values).encode('utf-8').hex() + '\n')
)PY";

// Hex keeps each result on one line of plain ASCII, whatever characters it holds, and the
// lowercase digits match those of Python's bytes.hex().
std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a negative char would shift to a negative index into
    // the digits.
    for (const unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// The Python script serves as the reference for the C++ sanitizer: both get the same generated
// lines, and the results must agree byte for byte. A rule changed in one has to be changed in the
// other.
TEST(SupportRedaction, MatchesPythonReOnFragmentCorpus) {
    // The list mixes text that must be redacted with near misses such as "/usr/lib/x" and "user is
    // bob". It also holds a zero-width space and a no-break space, of which Python's split()
    // treats only the second as whitespace.
    const std::vector<std::string> fragments = {
        "Authorization: Bearer abcDEF123", "bearer  tok", "Cookie: a=1; b=2", R"("refresh_token":"r3f r3sh")",
        "password=hunter2", "x=1&token=SECRET&y=2", "GET /p?sessionid=abc&key=k3y#frag", "player Hunter42",
        "username = bob;", "persona:Ann", "https://relay.example.org/v1/Launch/join?x=1", "mail bob.smith+x@example.co.uk",
        R"(C:\Users\bob\AppData\log.txt)", "/home/bob/.cache/x", "/usr/lib/x", "{123e4567-e89b-12d3-a456-426614174000}",
        "[fe80::1]:443", "fe80::1%eth0", "10:15:30", "1.0.0.40", "192.168.1.20:7777", std::string(40, 'a'),
        "Zx9_-Qw8aB3_-aB3_-aB3_-aB3_-aB3_-aB3_-aB3_-", "eyJhbGciOiJIUzI1NiJ9xxxxxxxxxx.eyJzdWIiOiIxIn0", "76561198000000000",
        "ALICE", "malicex", "bob smith", "\xc3\xa4NNA", "Caf\xc3\xa9", "\xe2\x80\x8b", "\xc2\xa0", "\t", "\\r\\n", "ticket: t1",
        "api-key=k", "set-cookie: s=1", "proxy-authorization: Basic dXNlcg==", "access token = abc", "x", ",", ";", "\"",
        "session_token:\"v\"", "login=me@example.org", "::", "a:b:c", "user is bob"};
    std::string corpus;
    std::vector<std::string> lines;
    // The fixed seed gives the same 400 lines on each run, so a mismatch can be reproduced.
    // Unsigned 32-bit arithmetic wraps by definition, which the generator relies on.
    std::uint32_t state = 12345;
    for (int i = 0; i < 400; ++i) {
        std::string line;
        // This gives one to six fragments. The first line has one, since 12345 shifted right by 8
        // is 48 and 48 % 6 is 0. The shift drops the lowest bits, which repeat after very short
        // cycles in this kind of generator.
        const int parts = 1 + static_cast<int>((state >> 8) % 6);
        for (int p = 0; p < parts; ++p) {
            state = state * 1103515245u + 12345u;
            line += fragments[(state >> 8) % fragments.size()];
            state = state * 1103515245u + 12345u;
            // About one fragment in three is joined to the next without a space, which puts the
            // word-boundary and lookaround conditions to the test.
            line += ((state >> 8) % 3 == 0) ? "" : " ";
        }
        lines.push_back(line);
        // The newline goes between lines and not after the last, because the script splits on it
        // and a trailing one would yield an extra empty result.
        corpus += (i ? "\n" : "") + line;
    }
    const auto expected = testing::run_python(PYTHON_PIPELINE, corpus);
    // This has to be fatal, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(expected.size(), lines.size());
    // These must be the names listed in the script. The script applies them in its written order,
    // so that list has to be longest first, as SensitiveValues sorts them.
    const SensitiveValues values({"Bob Smith", "alice", "\xc3\x84nna"});
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string raw = lines[i];
        // The corpus uses newlines as separators, so a line break inside a line is spelled as the
        // four characters \r\n and turned into real ones on both sides. The script replaces the
        // two halves separately, with the same result because the fragments hold them only as a
        // pair.
        for (std::size_t at; (at = raw.find("\\r\\n")) != std::string::npos;) raw.replace(at, 4, "\r\n");
        // On a mismatch the line is printed in its escaped form, so it stays on one line of the
        // report.
        EXPECT_EQ(hex_of(sanitize_diagnostic_text(raw, values)), expected[i]) << lines[i];
    }
}

}  // namespace
}  // namespace brackmoor::launcher
