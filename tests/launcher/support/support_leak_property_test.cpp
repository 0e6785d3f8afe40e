// A property check of the support bundle's redaction: generated log lines,
// JSON documents and texts, each embedding secrets of one of the forms that
// once got through, must keep none of them, whole or in any 16 characters;
// and hostile input of any size is redacted without failing.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/support/support_bundle/redaction.hpp"
#include "launcher/support/support_bundle/sources.hpp"
#include "launcher/support/support_bundle/text_decoding.hpp"
#include "support/random_text.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view HEX = "0123456789abcdef";

class Random : public testing::RandomText {
public:
    using RandomText::RandomText;

    // A random-case rewrite of `text`.
    std::string any_case(std::string text) {
        for (char& c : text) {
            if (below(2) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }
};

// One generated case: the text and the secrets it must not keep.
struct Embedded {
    std::string text;
    std::vector<std::string> secrets;
    // Names are compared without case and white space.
    std::vector<std::string> names{};
    std::vector<std::string> sensitive_values{};
};

// A secret value: a token of one of the launcher's shapes, or a password.
std::string token(Random& r) {
    switch (r.below(5)) {
        case 0: return base64::encode(r.bytes(r.between(12, 32)));
        case 1: return r.from(HEX, r.between(16, 64));
        case 2: return r.from(URL_SAFE, r.between(16, 60));
        default: return r.from(ALNUM, r.between(16, 40));
    }
}
std::string password(Random& r) {
    std::string out = r.from(std::string(ALNUM) + "!%*+/=@^~.-_", r.between(10, 30));
    out.front() = 'k';
    out.back() = '7';
    return out;
}

std::string noise(Random& r) {
    return r.pick<std::string>({"[12:00:01] net:", "warn", "The private server is not reachable.", "loading",
                                "Content/Maps/Forest/Lakeside01.umap", "application/json", "retry 3 of 5", "ok"});
}

const std::vector<std::string> SECRET_LABELS = {"password", "passwd", "secret", "token", "access_token",
                                                "refresh_token", "client_secret", "api_key", "session_token"};

// ---- The eight forms ------------------------------------------------------

// 1. A label glued by '=' to a long token with a dotted tail; a whole JWT.
Embedded long_token_after_label(Random& r) {
    const std::string body = r.from(URL_SAFE, r.between(40, 60));
    const std::string tail = r.from(URL_SAFE, r.between(3, 20));
    return {r.pick(SECRET_LABELS) + "=" + body + "." + tail, {body, tail}};
}

// A label's value: a password, or a long token with a dotted tail (both
// parts secret).
std::pair<std::string, std::vector<std::string>> label_value(Random& r) {
    if (r.below(2) == 0) {
        const std::string value = password(r);
        return {value, {value}};
    }
    const std::string body = r.from(URL_SAFE, r.between(40, 60)), tail = r.from(URL_SAFE, r.between(3, 20));
    return {body + "." + tail, {body, tail}};
}

// 2. Labels glued to a path or another pair by ',', ';' or '&'.
Embedded glued_label(Random& r) {
    const auto [value, secrets] = label_value(r);
    const std::string label = r.pick(SECRET_LABELS);
    const std::string text = r.pick<std::string>({"/a/b;", "x=1&", "GET /v1/x?a=1&", "mode=fast,", "k=v;"}) + label +
                             "=" + value + r.pick<std::string>({"", "&n=2", ";path=/", " ok"});
    return {text, secrets};
}

// 3. Signature-style query names and *_session cookies.
Embedded query_signature(Random& r) {
    const std::string value = r.from(ALNUM, r.between(10, 30));
    if (r.below(3) == 0) {
        return {r.pick<std::string>({"set ", "Cookie-Header ", "sent: "}) +
                    r.pick<std::string>({"bvx_session", "game_session", "laravel_session", "x-session"}) + "=" + value +
                    r.pick<std::string>({"", "; Path=/", "; HttpOnly"}),
                {value}};
    }
    const std::string name = r.pick<std::string>({"sig", "signature", "code", "X-Amz-Signature", "X-Amz-Credential",
                                                  "hmac", "auth"});
    return {"GET /v1/media/x.jpg" + r.pick<std::string>({"?", "?a=1&"}) + name + "=" + value + "&n=2", {value}};
}

// 4. A JWT whose claims part is shorter than 16 characters.
Embedded json_web_token(Random& r) {
    const std::string header = base64::url_encode(r.pick<std::string>(
        {R"({"alg":"HS256","typ":"JWT"})", R"({"alg":"none"})", R"({"alg":"x"})", "{ \"alg\": \"x\" }",
         "{\n  \"alg\": \"ES256\"\n}"}));
    const std::string claims = base64::url_encode("{\"sub\":\"" + r.from(HEX, r.between(1, 3)) + "\"}");
    const std::string signature = r.below(4) == 0 ? std::string() : r.from(URL_SAFE, r.between(16, 43));
    const std::string jwt = header + "." + claims + "." + signature;
    const std::string text = r.pick<std::string>({"id_token ", "got ", "jwt=", "(", "\""}) + jwt +
                             r.pick<std::string>({"", ")", "\"", " end"});
    std::vector<std::string> secrets{claims};
    if (!signature.empty()) secrets.push_back(signature);
    return {text, secrets};
}

// 5. A label whose value is another label's pair.
Embedded swallowed_label(Random& r) {
    const auto [value, secrets] = label_value(r);
    const std::string first = r.pick(SECRET_LABELS), second = r.pick(SECRET_LABELS);
    return {first + r.pick<std::string>({"= ", "=", ": ", " : "}) + second + r.pick<std::string>({"=", ": "}) + value,
            secrets};
}

// 6. The hunter's names in another case or spacing, and the service user id.
Embedded hunter_identity(Random& r) {
    const auto word = [&] {
        std::string w;
        for (std::size_t i = 0, n = r.between(2, 4); i < n; ++i) w += r.from("bcdfghklmnprstvw", 1) + r.from("aeiou", 1);
        return w;
    };
    const std::string display = word() + " of " + word();
    const std::string username = word() + r.from(HEX, 2);
    const std::string user_id = std::to_string(r.between(100'000, 999'999'999));
    const auto spaced = [&](const std::string& text) {
        std::string out;
        for (const char c : text) out += c == ' ' ? r.pick<std::string>({"\t", "  ", " \t ", " "}) : std::string(1, c);
        return r.any_case(out);
    };
    std::string text;
    switch (r.below(4)) {
        case 0: text = "profile of " + spaced(display) + " loaded"; break;
        case 1: text = "session for " + r.any_case(username) + " ok"; break;
        case 2: text = r.pick<std::string>({"user_id=", "userId: ", "\"user_id\":", "for user "}) + user_id; break;
        default: text = "[" + user_id + "] " + spaced(display); break;
    }
    return {text, {user_id}, {display, username}, {username, display, user_id}};
}

// 7. Label forms beyond the plain ones.
Embedded label_variant(Random& r) {
    const std::string value = password(r);
    const std::string quoted = "\"" + value + "\"";
    return {r.pick<std::string>({"user[password]=" + value, "\"password\" => " + quoted, "private_key: " + value,
                                 "api-key: " + value, "Authorization: " + value, "Authorization: Basic " + value,
                                 "X-Api-Key=" + value, "config.db.password = " + value, "'secret' => '" + value + "'",
                                 "{\"auth\":{\"Passphrase\":" + quoted + "}}", "SESSIONID:" + value}),
            {value}};
}

// ---- Short and readable secrets --------------------------------------------
// Too short or too readable for the shape of a token: only their labels
// give them away.

// Letters and digits, 8 to 15 of them, a word with a year, or a passphrase
// (with spaces only where the value is quoted or has a line of its own).
std::string short_secret(Random& r, bool spaces) {
    const auto word = [&] {
        return r.pick<std::string>({"correct", "horse", "battery", "staple", "hunter", "warden", "summer", "lantern"});
    };
    switch (r.below(3)) {
        case 0: return r.from(ALNUM, r.between(8, 15));
        case 1: return r.any_case(word()) + r.from("0123456789", r.between(2, 4)) + r.pick<std::string>({"", "!", "#"});
        default: {
            const std::string glue = spaces ? r.pick<std::string>({" ", "_", "-"}) : r.pick<std::string>({"_", "-"});
            return word() + glue + word() + glue + word();
        }
    }
}
std::string url_safe_secret(Random& r) {
    return r.below(2) == 0 ? r.from(ALNUM, r.between(8, 15)) : "Summer" + r.from("0123456789", 4);
}

// 9. JSON escapes: a base64 key whose '+' and '/' an encoder wrote as
// \u002B, \u002F or \/, or a label with an escaped letter.
Embedded json_escaped(Random& r) {
    if (r.below(2) == 0) {
        std::string key;
        do key = base64::encode(r.bytes(32));
        while (key.find_first_of("+/") == std::string::npos);
        std::string written;
        for (const char c : key) {
            if (c == '+') written += r.pick<std::string>({"\\u002B", "\\u002b"});
            else if (c == '/') written += r.pick<std::string>({"\\u002F", "\\/"});
            else written += c;
        }
        return {"{\"" + r.pick<std::string>({"key", "data", "k"}) + "\":\"" + written + "\"}", {key, written}};
    }
    std::string label = r.pick(SECRET_LABELS);
    const std::size_t at = r.below(label.size());
    if (label[at] != '_') {
        static constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";
        const unsigned char c = static_cast<unsigned char>(label[at]);
        label.replace(at, 1, std::string("\\u00") + HEX_DIGITS[c >> 4] + HEX_DIGITS[c & 15]);
    }
    const std::string value = short_secret(r, true);
    return {"{\"" + label + "\":\"" + value + "\"}", {value}};
}

// 10. URL-encoded labels and separators, and a query member after &amp;.
Embedded url_encoded(Random& r) {
    const std::string value = url_safe_secret(r);
    return {r.pick<std::string>({"user%5Bpassword%5D=", "body=username%3Dhunter%26password%3D",
                                 "redirect_uri=https%3A%2F%2Fh%2Fcb%3Ftoken%3D", "/cb?a=1&amp;sig=",
                                 "form=a%3D1%26api_key%3D", "next=%2Fcb%3Fcode%3D"}) +
                value,
            {value}};
}

// 11. A form part named after a secret: its body on the lines below, or in
// the same line with its line breaks escaped.
Embedded multipart(Random& r) {
    const std::string value = short_secret(r, true);
    const std::string name = r.pick<std::string>({"password", "token", "client_secret", "api_key"});
    const std::string quote = r.pick<std::string>({"\"", ""});
    const std::string br = r.pick<std::string>({"\r\n", "\n", "\\r\\n"});
    return {"--XyZ" + br + "Content-Disposition: form-data; name=" + quote + name + quote + br + br + value + br +
                "--XyZ--",
            {value}};
}

// 12. A label at the end of one line, its value on the next: a JSON member,
// a header with its scheme, a YAML block scalar.
Embedded value_on_next_line(Random& r) {
    const std::string br = r.pick<std::string>({"\n", "\r\n"});
    const std::string label = r.pick(SECRET_LABELS);
    switch (r.below(3)) {
        case 0: {
            const std::string value = short_secret(r, true);
            return {"{\"" + label + "\":" + br + "  \"" + value + "\"}", {value}};
        }
        case 1: {
            const std::string value = short_secret(r, false);
            return {r.pick<std::string>({"Authorization: Bearer", "Authorization:", label + ": Bearer", label + ":"}) + br +
                        value,
                    {value}};
        }
        default: {
            const std::string value = short_secret(r, true);
            return {"settings:" + br + "  " + label + ": " + r.pick<std::string>({"|", ">", "|-"}) + br + "    " + value,
                    {value}};
        }
    }
}

// 13. ':=' as one separator.
Embedded colon_equals(Random& r) {
    const std::string value = short_secret(r, false);
    return {r.pick(SECRET_LABELS) + r.pick<std::string>({" := ", ":=", " :="}) + " " + value, {value}};
}

// 14. A quoted label with its separator after a label with no value.
Embedded quoted_label_after_empty_value(Random& r) {
    const std::string value = short_secret(r, true);
    return {r.pick(SECRET_LABELS) + r.pick<std::string>({"= ", ": ", "="}) + "\"" + r.pick(SECRET_LABELS) + "\"" +
                r.pick<std::string>({": ", ":", " => "}) + "\"" + value + "\"",
            {value}};
}

// 15. More than 20 digits in one piece of a run, glued to a word.
Embedded long_digit_piece(Random& r) {
    const std::string digits = r.from("123456789", 1) + r.from("0123456789", r.between(20, 30));
    return {r.pick<std::string>({"id_", "session-", "req-", "trace_"}) + digits, {digits}};
}

// ---- Values written as real programs write them ---------------------------
// A sensitive label keeps its name and loses its whole value, whatever the
// value's syntax.

// A short secret and what of it must not survive: all of it, and for a
// passphrase the words after its first (a value read as a bare word once
// lost only that).
struct Secret {
    std::string text;
    std::vector<std::string> kept_nowhere;
};
Secret readable_secret(Random& r) {
    std::string text = short_secret(r, true);
    std::vector<std::string> parts{text};
    if (const std::size_t space = text.find(' '); space != std::string::npos) parts.push_back(text.substr(space + 1));
    return {std::move(text), std::move(parts)};
}
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 16. Objects and lists as values, nested, with or without a space after
// the colon, in double or single quotes.
Embedded object_or_list_value(Random& r) {
    const Secret a = readable_secret(r), b = readable_secret(r);
    const std::string q = r.pick<std::string>({"\"", "'"});
    const std::string colon = r.pick<std::string>({": ", ":"});
    const auto quoted = [&](const std::string& text) { return q + text + q; };
    const std::string label = r.pick(SECRET_LABELS) + r.pick<std::string>({"=", ": ", ":", " = "});
    switch (r.below(6)) {
        case 0: return {label + "{" + quoted("password") + colon + quoted(a.text) + "}", a.kept_nowhere};
        case 1: return {label + "[" + quoted(a.text) + ", " + quoted(b.text) + "]", joined(a.kept_nowhere, b.kept_nowhere)};
        case 2:
            return {"settings" + colon + "{" + quoted("session") + colon + "{" + quoted("token") + colon + quoted(a.text) +
                        "}}",
                    a.kept_nowhere};
        case 3:
            return {"LogOnline: SessionInfo={" + quoted("ticket") + colon + quoted(a.text) + ", " + quoted("region") + colon +
                        quoted("eu") + "}",
                    a.kept_nowhere};
        case 4: return {"salt=&" + quoted("passphrase") + ":" + quoted(a.text), a.kept_nowhere};
        default: return {label + "(" + quoted(a.text) + ", " + quoted(b.text) + ")", joined(a.kept_nowhere, b.kept_nowhere)};
    }
}

// 17. Backticks and typographic quotes, around a value or a label.
Embedded other_quotes(Random& r) {
    const Secret value = readable_secret(r);
    const std::pair<std::string, std::string> quote = r.pick<std::pair<std::string, std::string>>(
        {{"`", "`"}, {"\u201C", "\u201D"}, {"\u2018", "\u2019"}, {"\u00AB", "\u00BB"}, {"\u201E", "\u201C"}});
    const std::string label = r.pick(SECRET_LABELS);
    const std::string written_label = r.below(2) == 0 ? label : quote.first + label + quote.second;
    return {written_label + r.pick<std::string>({"=", ": ", " = "}) + quote.first + value.text + quote.second,
            value.kept_nowhere};
}

// 18. A value cut by a line break: a quote still open at the end of the
// line, or a header folded onto a line that starts with white space.
Embedded value_cut_by_a_line(Random& r) {
    const std::string head = r.from(ALNUM, r.between(3, 6)), rest = r.from(ALNUM, r.between(6, 10));
    const std::string br = r.pick<std::string>({"\n", "\r\n"});
    if (r.below(2) == 0) {
        const std::string q = r.pick<std::string>({"\"", "'", "`"});
        return {"{" + q + r.pick(SECRET_LABELS) + q + r.pick<std::string>({": ", ":"}) + q + head + br + rest + q + "}",
                {rest}};
    }
    return {r.pick<std::string>({"Cookie: sid=", "Set-Cookie: bvx_session=", "Authorization: Basic "}) + head + br +
                r.pick<std::string>({" ", "    "}) + rest,
            {rest}};
}

// 19. Command-line options that take the next word, and the scheme words
// Basic and Bearer wherever they stand.
Embedded option_or_scheme(Random& r) {
    const Secret value = readable_secret(r);
    const std::string plain = r.from(ALNUM, r.between(8, 12));
    const std::string q = r.pick<std::string>({"'", "\""});
    const std::string quoted = q + value.text + q;
    switch (r.below(5)) {
        case 0:
            return {r.pick<std::string>({"-Password ", "-Credential ", "-ApiKey ", "--password ", "--token ", "--client-secret ",
                                         "/token ", "-token "}) +
                        r.pick<std::string>({plain, quoted}),
                    joined({plain}, value.kept_nowhere)};
        case 1: return {"Start-Process game.exe -ArgumentList '-token " + plain + " -windowed'", {plain}};
        case 2: return {"ConvertTo-SecureString " + quoted + " -AsPlainText -Force", value.kept_nowhere};
        case 3: return {"curl -u hunter:" + plain + " -X POST", {plain}};
        default: {
            const std::string encoded = base64::encode(r.from(ALNUM, r.between(3, 6)) + ":" + r.from(ALNUM, r.between(4, 5)));
            return {"{\"auth\":\"" + r.pick<std::string>({"Basic ", "Bearer ", "basic "}) + encoded + "\"}",
                    {encoded.substr(0, encoded.find('='))}};
        }
    }
}

// 20. Escapes in a separator, a label letter or the '&' before a query
// label: HTML numeric entities, \xHH, \u{HH}, double URL encoding, an
// encoded JSON fragment, an escaped line break before the separator.
Embedded escaped_separator(Random& r) {
    const std::string value = url_safe_secret(r);
    const std::string label = r.pick(SECRET_LABELS);
    const std::string sep = r.pick<std::string>({"&#61;", "&#x3D;", "&#X3d;", "\\x3D", "\\u{3D}", "%253D", "\\n=", "\\r\\n: "});
    switch (r.below(4)) {
        case 0: return {label + sep + value, {value}};
        case 1: return {"p" + r.pick<std::string>({"&#97;", "&#x61;", "\\x61", "\\u{61}", "%2561"}) + "ssword=" + value, {value}};
        case 2:
            return {r.pick<std::string>({"/cb?a=1&#38;", "/cb?a=1&#x26;", "next=%2Fcb%3Fa%3D1%2526"}) +
                        r.pick<std::string>({"key", "sig", "code", "auth"}) + r.pick<std::string>({"=", "%253D", "&#61;"}) + value,
                    {value}};
        default: return {"q=%7B%22" + label + "%22%3A%22" + value + "%22%7D", {value}};
    }
}

// 21. Escape-looking text inside a quoted secret (an encoded quote, a JSON or
// HTML escape of one): the value ends only at the quote that is spelt as its
// opening one, so neither side of the escape is kept.
Embedded escape_inside_a_value(Random& r) {
    const std::string head = r.from(ALNUM, r.between(6, 10)), tail = r.from(ALNUM, r.between(8, 14));
    const std::string escape =
        r.pick<std::string>({"%22", "%2522", "%27", "%2527", "\\u0022", "&#34;", "&quot;", "%22%22", "\\\"\\u0022"});
    const std::string value = head + escape + tail;
    const std::string label = r.pick(SECRET_LABELS);
    switch (r.below(5)) {
        case 0: return {"{\"" + label + "\":\"" + value + "\"}", {head, tail}};
        case 1: return {"\"" + label + "\": \"" + value + " more words\"", {head, tail}};
        case 2: return {label + "='" + value + "'", {head, tail}};
        case 3: return {"LogHttp: body {\"username\":\"ranulf\",\"" + label + "\":\"" + value + "\"}", {head, tail}};
        default: return {"q=%7B%22" + label + "%22%3A%22" + head + "\"" + tail + "%22%7D", {head, tail}};
    }
}

// 22. A NAME=value word with spaces in its value, as command lines write
// it: cmd's set (quoted or not, inside cmd /c), docker's -e (its quote apart
// or glued), a shell's env or curl's data, PowerShell's argument list, in
// \u201D quotes, and inside JSON with its quotes escaped.
Embedded quoted_name_value_word(Random& r) {
    const std::string second = r.from(ALNUM, r.between(6, 10)), third = r.from(ALNUM, r.between(6, 10));
    const std::string value = r.pick<std::string>({"Summer", "correct", "hunter"}) + " " + second + " " + third;
    const std::string name =
        r.pick<std::string>({"PASSWORD", "DB_PASSWORD", "API_TOKEN", "password", "client_secret", "SESSION_TOKEN"});
    switch (r.below(9)) {
        case 0: return {"set \"" + name + "=" + value + "\"", {second, third}};
        case 1: return {"docker run -e \"" + name + "=" + value + "\" img", {second, third}};
        case 2: return {r.pick<std::string>({"env '", "curl --data-urlencode '"}) + name + "=" + value + "' ./run", {second, third}};
        case 3: return {"Start-Process game.exe -ArgumentList '-" + name + "=" + value + "'", {second, third}};
        case 4: return {"{\"cmd\":\"set \\\"" + name + "=" + value + "\\\"\"}", {second, third}};
        // A word quote glued to an option letter, or opened with \u201D.
        case 5: return {"docker run -e\"" + name + "=" + value + "\" img", {second, third}};
        case 6: return {"set \u201D" + name + "=" + value + "\u201D", {second, third}};
        // cmd's set takes the rest of its command, unquoted.
        case 7: return {"set " + name + "=" + value, {second, third}};
        default: return {"cmd /c \"set " + name + "=" + value + r.pick<std::string>({" && run.exe\"", "\" x"}), {second, third}};
    }
}

// 23. An engine category named as a secret label, starting a record: its
// value after the record's level, quoted, an object, or on the next line.
Embedded category_label(Random& r) {
    const std::string category =
        r.pick<std::string>({"LogToken", "LogApiKey", "LogAccessToken", "LogClientSecret", "LogSessionId", "LogCredentials",
                             "LogPasswd", "LogOnPassword", "LogInToken", "LogAuthToken", "LogPassword", "LogSecret"});
    const std::string record = "\n" + r.pick<std::string>({"", "[2026.12.17-10.15.30:123][  0]", "[100]"}) + category + ":" +
                               r.pick<std::string>({" ", " Display: ", " Warning: "});
    const Secret quoted = readable_secret(r);
    const std::string bare = short_secret(r, false);
    switch (r.below(4)) {
        case 0: return {record + bare + "\n", {bare}};
        case 1: return {record + "\"" + quoted.text + "\"\n", quoted.kept_nowhere};
        case 2: return {record + "{\"a\":\"" + quoted.text + "\"}\n", quoted.kept_nowhere};
        default: return {record + "\n" + bare + "\n", {bare}};
    }
}

// 24. Text glued to an escaped closing quote (\" or \'), after an empty one,
// or inside a JSON string.
Embedded glued_after_escaped_quote(Random& r) {
    const std::string head = r.from(ALNUM, r.between(6, 10)), tail = r.from(ALNUM, r.between(8, 14));
    const std::string q = r.pick<std::string>({"\\\"", "\\'"});
    const std::string label = r.pick(SECRET_LABELS);
    switch (r.below(3)) {
        case 0: return {label + r.pick<std::string>({"=", ": ", ":"}) + q + head + q + tail, {head, tail}};
        case 1: return {"{\"cmd\":\"" + label + "=" + q + head + q + tail + "\",\"n\":1}", {head, tail}};
        default: return {label + "=" + q + q + tail + r.pick<std::string>({"", "&x=1", " ok"}), {tail}};
    }
}

// 25. cmd's set values holding '&' (unescaped in a word, or cmd's ^&), '|'
// (^| or a pipe after the value), a block's ')' or a quote left open over
// the next line; a set in a sentence; setx's value; values and NAME=value
// words in ’ and » quotes.
Embedded command_value(Random& r) {
    const std::string head = r.from(ALNUM, r.between(6, 10)), tail = r.from(ALNUM, r.between(6, 10));
    const std::string name = r.pick<std::string>({"PASSWORD", "DB_PASSWORD", "password", "API_TOKEN", "client_secret"});
    switch (r.below(12)) {
        case 0: return {"set " + name + "=" + head + r.pick<std::string>({"&", "^&", "^|", "&&", "|"}) + tail, {head, tail}};
        case 1: return {"set " + name + "=&" + head + tail, {head + tail}};
        case 2: return {"cmd /c \"set " + name + "=" + head + "^&" + tail + " && run.exe\"", {head, tail}};
        case 3: return {"set " + name + "=" + head + " ^& " + tail + r.pick<std::string>({" | more", " & run.exe", ""}), {head, tail}};
        case 4: return {"set " + name + "=\"" + head + " " + r.pick<std::string>({"&", "^&", "|"}) + "\n" + tail + "\" x", {head, tail}};
        case 5: return {"(set " + name + "=" + head + " " + tail + ")", {head, tail}};
        case 6: return {r.pick<std::string>({"Failed to ", "Unable to ", "Running "}) + "set " + name + "=" + head + " for user bob",
                        {head}};
        case 7: return {"setx " + name + " " + r.pick<std::string>({"\"" + head + " " + tail + "\"", head + tail + " /m"}),
                        {head, tail}};
        case 8: return {"set \u2019" + name + "=" + head + " " + tail + "\u2019 x", {head, tail}};
        case 9: return {"set \u00BB" + name + "=" + head + " " + tail + r.pick<std::string>({"\u00BB", "\u00AB"}) + " x", {head, tail}};
        case 10:
            return {name + r.pick<std::string>({"=", ": "}) + r.pick<std::string>({"\u2019", "\u00BB"}) + head + " " + tail +
                        r.pick<std::string>({"\u2019", "\u00BB", "\u00AB", "\n"}) + " x",
                    {head, tail}};
        default: return {"docker run -e \u2019" + name + "=" + head + " " + tail + "\u2019 img", {head, tail}};
    }
}

// The text forms, each placed in a log, an indented JSON document or a line
// of text.
using Generator = std::function<Embedded(Random&)>;
const std::vector<std::pair<const char*, Generator>> TEXT_FORMS = {
    {"long token after a label", long_token_after_label},
    {"label glued by , ; &", glued_label},
    {"query signature or session cookie", query_signature},
    {"JWT with a short claims part", json_web_token},
    {"label swallowed as a value", swallowed_label},
    {"hunter names and user id", hunter_identity},
    {"label variants", label_variant},
    {"JSON escapes in a value or a label", json_escaped},
    {"URL-encoded labels and separators", url_encoded},
    {"multipart body", multipart},
    {"value on the next line", value_on_next_line},
    {":= separator", colon_equals},
    {"quoted label after an empty value", quoted_label_after_empty_value},
    {"more than 20 digits in a piece", long_digit_piece},
    {"object or list as a value", object_or_list_value},
    {"backticks and typographic quotes", other_quotes},
    {"value cut by a line", value_cut_by_a_line},
    {"option or scheme word", option_or_scheme},
    {"escaped separator, letter or '&'", escaped_separator},
    {"escape-looking text inside a quoted value", escape_inside_a_value},
    {"quoted NAME=value word with spaces", quoted_name_value_word},
    {"category named as a secret label", category_label},
    {"text glued to an escaped closing quote", glued_after_escaped_quote},
    {"cmd's set and setx values, \u2019 and \u00BB quotes", command_value},
};

// JSON's escaped tab counts as white space too.
std::string folded_without_spaces(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (text.substr(at, 2) == "\\t") {
            ++at;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The secret whole, or any 16 of its characters in a row.
bool keeps(const std::string& output, const std::string& secret) {
    const std::size_t window = std::min<std::size_t>(16, secret.size());
    for (std::size_t at = 0; at + window <= secret.size(); ++at) {
        if (output.find(secret.substr(at, window)) != std::string::npos) return true;
    }
    return false;
}

std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

TEST(SupportLeakProperty, NoSecretFormSurvives) {
    Random r(0x5eed'0068);
    for (const auto& [name, generate] : TEXT_FORMS) {
        // Every form is tried the same number of times; the first leak is shown.
        std::size_t leaks = 0;
        std::string first;
        for (int round = 0; round < 600; ++round) {
            const Embedded e = generate(r);
            const SensitiveValues values(e.sensitive_values);
            std::string output;
            switch (r.below(3)) {
                case 0: {
                    const std::string log =
                        noise(r) + "\n" + noise(r) + " " + e.text + " " + noise(r) + "\n" + noise(r) + "\n";
                    for (const auto& line : log_tail(log, false, values)) output += line + "\n";
                    break;
                }
                case 1: {
                    const std::string document = "{\n  \"path\": \"Content/Maps/Forest/Lakeside01.umap\",\n"
                                                 "  \"line\": " + json_quoted(e.text) + ",\n  \"n\": 2\n}\n";
                    for (const auto& line : log_tail(document, false, values)) output += line + "\n";
                    break;
                }
                default: output = sanitize_diagnostic_text(noise(r) + " " + e.text, values); break;
            }
            bool leaked = false;
            for (const std::string& s : e.secrets) leaked = leaked || keeps(output, s);
            for (const std::string& n : e.names) {
                leaked = leaked || folded_without_spaces(output).find(folded_without_spaces(n)) != std::string::npos;
            }
            if (leaked && leaks++ == 0) first = "in  " + e.text + "\nout " + output;
        }
        EXPECT_EQ(leaks, 0u) << name << " leaked in " << leaks << " of 600\n" << first;
    }
}

// What stays readable around the secrets stays.
TEST(SupportLeakProperty, ReadableTextStays) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"load Content/Maps/Forest/Lakeside01.umap as application/json", ""},
        {"manifest brackmoor-veltane-steam-51836027.v1.json read", ""},
        {"module GameOverlayRenderer64.dll at MAX_LINE_INPUT_CHARS", ""},
        {"The private server is not reachable.", ""},
        {"steam 76561198000000000 x", "steam <redacted-id> x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_diagnostic_text(c.in), c.out.empty() ? c.in : c.out) << c.in;
    }
}

// 8. Crash reports: a module field holding a secret, alone, with a dotted
// extension or as a file name, keeps none of it.
TEST(SupportLeakProperty, CrashReportModuleFields) {
    Random r(0xc0a5'0068);
    std::size_t leaks = 0;
    std::string first;
    for (int round = 0; round < 300; ++round) {
        const std::string value = token(r);
        const std::string module = r.pick<std::string>(
            {"brackmoor.exe." + value, value + ".dll", "C:\\Games\\" + value + ".exe", "C:\\x\\engine.dll." + value,
             value + ".exe.dll", value});
        const std::string report = "Version=1\r\nEventType=APPCRASH\r\nAppName=" +
                                   r.pick<std::string>({std::string("brackmoor.exe"), module}) +
                                   "\r\nSig[0].Name=Application Name\r\nSig[0].Value=brackmoor.exe\r\n"
                                   "Sig[3].Name=Fault Module Name\r\nSig[3].Value=" + module +
                                   "\r\nSig[6].Name=Exception Code\r\nSig[6].Value=0xc0000005\r\n";
        testing::TempDir dir;
        fs::create_directories(dir.path() / "AppCrash_brackmoor.exe_1");
        std::ofstream(dir.path() / "AppCrash_brackmoor.exe_1" / "Report.wer", std::ios::binary) << report;
        const std::string record = json::to_compact_json(collect_crash_metadata({dir.path()}, false).wer);
        if (keeps(record, value) && leaks++ == 0) first = module + "\n" + record;
        EXPECT_NE(record.find("\"exceptionCode\":\"0xc0000005\""), std::string::npos) << record;
    }
    EXPECT_EQ(leaks, 0u) << "leaked in " << leaks << " of 300\n" << first;
}

// Hostile input: any bytes (invalid UTF-8, NULs, long runs of separators and
// quotes) up to and past the limits. No failure; every line within its 768
// characters and valid UTF-8; a tail within its budget.
TEST(SupportLeakProperty, HostileInputIsBounded) {
    Random r(0xbad'0068);
    const std::vector<std::string> pieces = {
        "=", ":", "=>", ":=", "\"", "'", "\\", "\\\"", "token", "password=", "Bearer ", "eyJ", ".", "&", "?", ";", " ", "\t",
        std::string(1, '\0'), "\xff", "\xc3", "\\u002B", "\\u00", "\\/", "%3D", "%5B", "%", "&amp;", "::", "[1]", "--",
        "name=", "form-data", "password:\n", "password: |\n", "\n", "\r\n  ", "{", "[", "(", "}", "`", "\u201C", "\u2019",
        "token: {", "-Password ", "/token ", "-u ", "Basic ", "Cookie: x\n ", "&#61;", "&#x", "\\x3D", "\\u{3D}", "%253D", "%22",
        "<int>::", "FTask::", "\\\n", "%27", "%2522", "[12:00:01] ", "LogNet: ", "  at A::B()\n", "> >::"};
    const SensitiveValues values({"Bob Smith", "1234567"});
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const std::size_t size = r.pick<std::size_t>({16, 4'095, 4'097, 20'000, 65'536});
        while (text.size() < size) text += r.below(3) == 0 ? r.bytes(r.between(1, 8)) : r.pick(pieces);
        const std::string line = sanitize_diagnostic_text(text, values);
        EXPECT_LE(support_text::length_of(line), MAX_LINE_OUTPUT_CHARS);
        EXPECT_EQ(support_text::lenient_utf8(line), line);
        std::size_t total = 0;
        const std::vector<std::string> tail = log_tail(text, r.below(2) == 0, values);
        for (const auto& l : tail) total += support_text::length_of(l);
        EXPECT_LE(total + (tail.empty() ? 0 : tail.size() - 1), MAX_LOG_OUTPUT_CHARS);
    }
}

}  // namespace
}  // namespace brackmoor::launcher
