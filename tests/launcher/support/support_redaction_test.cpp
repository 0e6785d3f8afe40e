// Redaction of diagnostic lines and log tails for support bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/support/support_bundle/line_tokens.hpp"
#include "launcher/support/support_bundle/redaction.hpp"
#include "common/json_oracle.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::launcher {
namespace {

// Runs the action and gives the message of the SupportBundleError it throws. "<no error>" is the
// fallback handed to message_of, so a table can list accepted input in the same column as the
// messages of rejected input, and a row for accepted input fails as soon as an error with a
// message appears.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<SupportBundleError>(action, "<no error>");
}

// Builds long inputs whose length follows from a count. The count is of pieces, not of bytes:
// repeated("aB3_-", 7) is 35 bytes long, and a count of zero gives an empty string.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Ends a line that was cut at its length limit. It is one character but three bytes in UTF-8, so a
// cut line of 768 characters measures 770 bytes in size() when the rest of it is ASCII. Length
// checks on the output have to add ELLIPSIS.size(), not 1.
const std::string ELLIPSIS = "\xe2\x80\xa6";

// Each row goes through sanitize_diagnostic_text alone and without sensitive values, so only the
// fixed passes act. The whole output is compared, which also pins what stays: the text around a
// secret, the label as it was spelt, the "=" that replaces the label's own separator, and runs of
// blanks folded to one space.
TEST(SupportRedaction, LineTable) {
    // Eight characters and seven times five make 43. The mix of cases, digits, '_' and '-'
    // matters: the rows put this value into plain prose, where it has to be recognised by its
    // shape because no label stands before it.
    const std::string bearer43 = "Zx9_-Qw8" + repeated("aB3_-", 7);  // 43 URL-safe characters
    // Guards the rows built from this value. If the pieces above change length, the rows named
    // after 43 and 42 characters (the latter drops the first one) would no longer stand at the
    // lengths they claim, so the test stops here.
    ASSERT_EQ(bearer43.size(), 43u);
    // Neighbouring rows often hold the two sides of one limit. A mixed run of 16 characters is a
    // secret and one of 15 stays; 17 digits become an id and 13 stay; 20 digits glued to a word
    // are an id and more than 20 are a secret. When a limit moves, both rows of its pair have to
    // be looked at.
    const struct {
        // Printed when the row fails; it plays no part in the check.
        const char* name;
        // A std::string and not a char pointer, because some rows are built by joining pieces. Raw
        // literals hold a backslash and a letter as two characters, as an escaped text in a log
        // would, while plain literals hold the real control character. Rows about escapes depend
        // on that difference.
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
        {"42 URL-safe characters", "got " + bearer43.substr(1), "got <redacted-secret>"},
        {"16 base64url characters", "got Zx9_-Qw8aB3_-aB3 ok", "got <redacted-secret> ok"},
        {"15 kept", "got Zx9_-Qw8aB3_-aB ok", "got Zx9_-Qw8aB3_-aB ok"},
        {"two-word api key", "api key = k3y, next", "api key=<redacted-secret>, next"},
        {"a label ending in an identity name", "x-user: bob ok", "x-user=<redacted-identity> ok"},
        {"a quoted identity member", R"({"display_name":"Wren of H"})", R"({"display_name=<redacted-identity>})"},
        {"a short signed token at once", "got eyJhbGciOiJ4In0.eyJzdWIiOiIxIn0.c2ln.", "got <redacted-secret>"},
        {"a label's '=' is no token", "access_token=" + bearer43 + "xyz.tail", "access_token=<redacted-secret>"},
        {"40 hex", "session " + std::string(40, 'a'), "session <redacted-secret>"},
        {"URI", "fetch https://relay.example.org/v1/x?token=1 done", "fetch <redacted-uri> done"},
        {"e-mail", "mail bob.smith+x@example.co.uk now", "mail <redacted-email> now"},
        {"a secret that starts like an e-mail", "password=ab@cd.ef!Secret99 x", "password=<redacted-secret> x"},
        {"labels before it in the local part", "x token=a&pass%3Dab@cd.ef!Secret99", "x token=<redacted-secret>"},
        {"after an escaped separator", R"(password\u003dab@cd.ef!Secret99 x)", "password=<redacted-secret> x"},
        {"after a quoted label", R"("password"=ab@cd.ef!Secret99 x)", R"("password=<redacted-secret> x)"},
        {"after an encoded colon", "password%3Aab@cd.ef!Secret99 x", "password=<redacted-secret> x"},
        {"JSON quoted in a JSON text", R"({\u0022password\u0022:\u0022Hun\\\"ter 2\u0022} x)", R"({\u0022password=<redacted-secret>} x)"},
        {"JSON quoted in HTML", "{&quot;password&quot;:&quot;Hun&#34ter 2&quot;} x", "{&quot;password=<redacted-secret>} x"},
        {"JSON quoted in HTML by number", "{&#34;token&#34;: &#x22;Hun ter&#x22;} x", "{&#34;token=<redacted-secret>} x"},
        {"a quote written twice", "-Password 'Hun''ter x2' -Force", "-Password=<redacted-secret> -Force"},
        {"-U before a quoted label", R"(x -U "password":"Summer 2024x" y)", R"(x -U "password=<redacted-secret> y)"},
        {"-u with a quoted user:password", R"(curl -u "ranulf:correct horse" now)", "curl -u=<redacted-secret> now"},
        {"-u with a label word for a user", R"(curl -u "token:Hunter two" now)", "curl -u=<redacted-secret> now"},
        {"-u user:password", "curl -u user:Hunter2x now", "curl -u=<redacted-secret> now"},
        {"a cookie option", "Launcher.exe --cookie Hunter2x -log 3", "Launcher.exe --cookie=<redacted-secret> -log 3"},
        {"a cookie option's cookies", "curl --cookie theme=dark,hid=Kx7Pq2Lm9 x", "curl --cookie=<redacted-secret> x"},
        {"a label after a cookie option", "x --cookie session = Hunter2x", "x --cookie session=<redacted-secret>"},
        {"-u with quoted pieces", R"(curl -u "alice":"Hunter2x" x)", "curl -u=<redacted-secret> x"},
        {"-u with a quoted password", R"(curl -u alice:"correct horse battery" x)", "curl -u=<redacted-secret> x"},
        {"an option's word with a colon", "run --password abc:def x", "run --password=<redacted-secret> x"},
        {"an option's word that starts like a label", R"(run --password token=""Hunter2 x)", "run --password=<redacted-secret> x"},
        {"an option's word with a comma", "run --password Sum,mer2020 x", "run --password=<redacted-secret> x"},
        {"an option's cookies", "run --cookie session=abc;other=Hunter2", "run --cookie=<redacted-secret>"},
        {"a shell's escaped quote in -u's word", R"(curl -u 'bob:it'\''s secret word' x)", "curl -u=<redacted-secret> x"},
        {"-u before an unclosed quoted header", R"(curl -u "Authorization: Negotiate YIIabc123 tail)",
         R"(curl -u "Authorization=<redacted-secret>)"},
        {"a label in an e-mail address's name", "to bob+token=x@example.com", "to <redacted-email>"},
        {"a label after '+' outside an address", "body=user+password=Hunter2;mail=bob@example.com",
         "body=user+password=<redacted-secret>;<redacted-email>"},
        {"an address before a full stop", "Signed in as bob@example.com. Next", "Signed in as <redacted-email>. Next"},
        {"an option's cookie holding an object", R"(--cookie session={"id": 1, "sig": "Hunter2"} x)", "--cookie=<redacted-secret> x"},
        {"a long local part", "mail " + repeated("first.middle.last.", 4) + "@example.com", "mail <redacted-email>"},
        {"a cookie option with cookies", "app --cookie=theme=dark;hid=Kx7Pq2Lm9", "app --cookie=<redacted-secret>"},
        {"a cookie path is no option", "Opened /cookie settings page", "Opened /cookie settings page"},
        {"an e-mail after a word in another script", "\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab=ranulf@example.com",
         "\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab=<redacted-email>"},
        {"an e-mail in a bounce address stays whole", "to list+bob=example.org@lists.example.com",
         "to <redacted-email>"},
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
        // Escaped characters read as themselves; the text keeps its escapes.
        {"JSON-escaped '+' and '/' in a run", R"({"key":"Zk3QmV9p\u002BL2xR7tY4\/wE8s"})", R"({"key":"<redacted-secret>"})"},
        {"an escaped letter in a label", R"({"p\u0061ssword":"Summer2024!"})", R"({"p\u0061ssword=<redacted-secret>})"},
        {"URL-encoded brackets", "user%5Bpassword%5D=Summer2024", "user%5Bpassword%5D=<redacted-secret>"},
        {"URL-encoded pairs", "body=username%3Dhunter%26password%3DxP23wUJc", "body=username=<redacted-identity>"},
        {"a URL-encoded query", "to=https%3A%2F%2Fh%2Fcb%3Ftoken%3DAlnlQqfE0", "to=https%3A%2F%2Fh%2Fcb%3Ftoken=<redacted-secret>"},
        {"&amp; between query members", "/cb?a=1&amp;sig=3eLfw4jZUjwy&amp;n=2", "/cb?a=1&amp;sig=<redacted-secret>&amp;n=2"},
        {"%25 is decoded once", "next=%253Dx", "next=%253Dx"},
        {"a form part in one line", R"(Content-Disposition: form-data; name="password"\r\n\r\nSummer2024!\r\n--XyZ--)",
         R"(Content-Disposition: form-data; name="password" <redacted-secret> --XyZ--)"},
        {"a form part, its line breaks as spaces", "Content-Disposition: form-data; name=token\r\n\r\nk9Qm2xVb\r\n--XyZ",
         "Content-Disposition: form-data; name=token <redacted-secret> --XyZ"},
        {"a part of another name", R"(form-data; name="comment" hello)", R"(form-data; name="comment" hello)"},
        {":= separator", "auth_token := hunter_warden_correct", "auth_token=<redacted-secret>"},
        {"a quoted label after an empty value", R"(token= "password": "correct horse battery")", "token=<redacted-secret>"},
        {"a block scalar on one line", "password: |   Summer2024 again", "password=<redacted-secret>"},
        {"more than 20 digits glued", "id_81576824938652505895329 session-3961737267377716463582502322059",
         "<redacted-secret> <redacted-secret>"},
        {"20 digits glued", "id_76561198000000000", "id_<redacted-id>"},
        // A value is whole whatever its syntax: an object or a list to its
        // close, other quotes, an option's next word, a scheme's credentials.
        {"an object after ': '", R"(LogOnline: SessionInfo={"ticket": "Kx7Pq2Lm9", "region": "eu"} done)",
         "LogOnline: SessionInfo=<redacted-secret> done"},
        {"a list", R"(passwords: ["Spring2025", "Winter2023"], n=2)", "passwords=<redacted-secret>, n=2"},
        {"an object under a plain key", R"({"settings": {"session": {"token": "hunter2abc"}}, "n": 1})",
         R"({"settings": {"session=<redacted-secret>, "n": 1})"},
        {"a quoted fragment in a bare value", R"(salt=&"passphrase":"correct horse battery" ok)", "salt=<redacted-secret> ok"},
        {"an unmatched bracket ends with the line", "secret: {open (still", "secret=<redacted-secret>"},
        {"backticks", "password=`correct horse warden 3` ok", "password=<redacted-secret> ok"},
        {"typographic quotes", "\u201Cpassword\u201D: \u201Cbattery hunter horse\u201D ok",
         "\u201Cpassword=<redacted-secret> ok"},
        {"an option's next word", "game.exe -Password 'lantern 77' -windowed", "game.exe -Password=<redacted-secret> -windowed"},
        {"a slash option", "setup.exe /token k9Qm2 /quiet", "setup.exe /token=<redacted-secret> /quiet"},
        {"a request path is no option", "POST /token 200 12ms", "POST /token 200 12ms"},
        {"curl's user", "curl -u hunter:lantern77 -s", "curl -u=<redacted-secret> -s"},
        {"an option of another name", "git push -u origin --force", "git push -u origin --force"},
        {"Basic credentials anywhere", R"({"auth":"Basic aHVudGVyOkxMRXk="})", R"({"auth":"Basic=<redacted-secret>)"},
        {"Basic in prose", "Basic settings loaded, Basic Auth off", "Basic settings loaded, Basic Auth off"},
        {"HTML entities", "password&#61;k9Qm2 x&#x26;key&#X3d;k9Qm3", "password=<redacted-secret> x&#x26;key=<redacted-secret>"},
        {"C escapes", R"(password\x3Dk9Qm2 p\u{61}ssword=k9Qm3)", R"(password=<redacted-secret> p\u{61}ssword=<redacted-secret>)"},
        {"URL encoding twice", "cb%3Fa%3D1%2526sig%253Dk9Qm2xV", "cb%3Fa%3D1%2526sig=<redacted-secret>"},
        {"an encoded JSON fragment", "q=%7B%22token%22%3A%22Kx7Pq2Lm9%22%7D", "q=%7B%22token=<redacted-secret>%7D"},
        {"an escaped line break before the separator", R"({"password\n= k9Qm2", "n": 1})", R"({"password=<redacted-secret>", "n": 1})"},
        // A quote closes only where it is spelt as it was opened.
        {"an encoded quote inside a quoted secret", R"({"password":"Xk9%22pQ7mW"})", R"({"password=<redacted-secret>})"},
        {"encoded quotes around a quoted secret", R"({"token":"%22Kx7Pq2Lm9%22"})", R"({"token=<redacted-secret>})"},
        {"a twice-encoded quote", R"({"password":"%2522StapleSilverCorrect"})", R"({"password=<redacted-secret>})"},
        {"an encoded quote before a space", R"("client_secret": "x%22SECRETC tail" ok)", R"("client_secret=<redacted-secret> ok)"},
        {"an encoded apostrophe", "password='Summer%27Winter2024' ok", "password=<redacted-secret> ok"},
        {"a literal quote inside an encoded one", R"(q=%7B%22token%22%3A%22Kx7"Pq2Lm9%22%7D)", "q=%7B%22token=<redacted-secret>%7D"},
        // Smaller forms: a user option before a quoted label; a label split
        // by a backslash line continuation.
        {"a user option before a quoted label", R"(x -U "password": "Summer2024")", R"(x -U "password=<redacted-secret>)"},
        // A label with its separator is read as its place allows: a quoted
        // value only to its own closing quote, a bare value without escaped
        // line breaks (its labels are read after it), curl's user word with
        // any closing quote.
        {"a quoted value closes only at its own quote", R"(token= "password': Kx7 Pq2" ok)", "token=<redacted-secret> ok"},
        {"a label in the word after a value", R"(token= password\t= k9{'pwd': 'Kx7 Pq2'})", "token=<redacted-secret>}"},
        {"a user option before a label quoted after backslashes", R"(curl --user \\"password": "M0CQw6y1XJT" -s)",
         R"(curl --user \\"password=<redacted-secret> -s)"},
        {"a label split by a continuation", "pass\\\nword=5ShfOm9VVbFAq7", "pass\\ word=<redacted-secret>"},
        {"a quoted label split by a continuation", "\"password\\\n\": \"M0CQw6y1XJT\"", "\"password\\ =<redacted-secret>"},
        {"a JSON label split by a continuation", "{\"pass\\\r\nword\":\"Pn9vNpwSkA\"}", "{\"pass\\ word=<redacted-secret>}"},
        {"two backslashes are no continuation", "pass\\\\\nword=ok", "pass\\\\ word=ok"},
        {"a JSON label split by an escaped continuation", R"({"pass\\\nword":"vor8DclEnL"})", R"({"pass\\\nword=<redacted-secret>})"},
        {"and by an escaped CR LF", R"({"pass\\\r\nword":"vor8DclEnL"})", R"({"pass\\\r\nword=<redacted-secret>})"},
        // A label right after the quote that opens its word: its value is
        // the rest of that quote.
        {"cmd's set", R"(set "PASSWORD=Summer 2024 Winter")", R"(set "PASSWORD=<redacted-secret>")"},
        {"docker's -e", R"(docker run -e "DB_PASSWORD=correct horse battery staple" img)",
         R"(docker run -e "DB_PASSWORD=<redacted-secret>" img)"},
        {"curl's data", "curl --data-urlencode 'password=Summer 2024 Winter' h", "curl --data-urlencode 'password=<redacted-secret>' h"},
        {"env", "env 'API_TOKEN=a b c' ./run", "env 'API_TOKEN=<redacted-secret>' ./run"},
        {"PowerShell's argument list", "Start-Process game.exe -ArgumentList '-password=Summer 2024 Winter'",
         "Start-Process game.exe -ArgumentList '-password=<redacted-secret>'"},
        {"a quoted word inside JSON", R"({"cmd":"set \"PASSWORD=Summer 2024 Winter\""})", R"({"cmd":"set \"PASSWORD=<redacted-secret>\""})"},
        {"a JSON string value", R"({"env":"PASSWORD=Summer 2024","n":1})", R"({"env":"PASSWORD=<redacted-secret>","n":1})"},
        {"a quoted word never closed", R"(set "PASSWORD=Summer 2024 Winter)", R"(set "PASSWORD=<redacted-secret>)"},
        {"a quoted label keeps its own rule", R"("password": "Summer 2024" ok)", R"("password=<redacted-secret> ok)"},
        // curl's user glued to its option or after '=', and a word with an
        // escaped space.
        {"curl's -u=", "curl -u=hunter:S3cret h", "curl -u=<redacted-secret> h"},
        {"curl's -u glued", "curl -uhunter:S3cret h", "curl -u=<redacted-secret> h"},
        {"an escaped space in curl's user", R"(curl -u hunter:Summer2024\ Winter h)", "curl -u=<redacted-secret> h"},
        {"an option glued without curl", "tool -update:yes -uhunter:S3cret x", "tool -update:yes -uhunter:S3cret x"},
        // Text glued to a closing quote is the same word.
        {"text glued to a closing quote", R"(password="abc"defSecretTail x)", "password=<redacted-secret> x"},
        {"a shell's quoted piece and its tail", R"(export PASSWORD="Summer"2024WinterTail x)", "export PASSWORD=<redacted-secret> x"},
        {"a shell's escaped apostrophe", R"(password='it'\''s Secret99tail' x)", "password=<redacted-secret> x"},
        {"an encoded empty quote", "password=%22%22Qj5cDlchvxVlu&x=1", "password=<redacted-secret>"},
        {"glued text stops at a label of its own", R"(password='it'\''s x'user[password]=Summer2024)",
         "password=<redacted-secret>user[password]=<redacted-secret>"},
        {"and at a sensitive option", R"(password='Sum%27Win'--cookie Hunter2x)", "password=<redacted-secret>--cookie=<redacted-secret>"},
        {"and at a player's name", R"({"token":"r3f r3sh"player Hunter42})", R"({"token=<redacted-secret>player=<redacted-identity>)"},
        {"and at curl's user option", R"(env 'API_TOKEN=a b c'-u "al":"Hun ter")", "env 'API_TOKEN=<redacted-secret>'-u=<redacted-secret>"},
        {"a closing quote before a bracket or a comma", R"({"password":"abc"},{"n":"x"})", R"({"password=<redacted-secret>},{"n":"x"})"},
        // Call stacks, files with their lines and engine categories hold no label.
        {"a scope", "at Brackmoor::Hunt::Session::Tick(float) in session.cpp:140", "at Brackmoor::Hunt::Session::Tick(float) in session.cpp:140"},
        {"a scope after a category", "LogOnline: UOnlineSessionClient::JoinSession(FName) ok", "LogOnline: UOnlineSessionClient::JoinSession(FName) ok"},
        {"an engine category", "LogStreaming: Compacting FUObjectHashTables", "LogStreaming: Compacting FUObjectHashTables"},
        {"an identity category", "[2026.12.17-10.15.30:123][  0]LogLogin: Display: ready", "[2026.12.17-10.15.30:123][ 0]LogLogin: Display: ready"},
        {"a category after a prefix of 64 bytes", "[" + std::string(63, ' ') + "]LogLogin: Wren", "[ ]LogLogin: Wren"},
        {"a bracket one byte longer is no prefix", "[" + std::string(64, ' ') + "]LogLogin: Wren", "[ ]LogLogin=<redacted-identity>"},
        {"a category in the middle of a line", "x LogLogin: Wren", "x LogLogin=<redacted-identity>"},
        {"a label after a category", "LogHttp: token=abc123", "LogHttp: token=<redacted-secret>"},
        {"a dotted label that is no file", "session.id:42 x", "session.id=<redacted-secret> x"},
        {"a file and its line", "in token_store.h:12) ok", "in token_store.h:12) ok"},
        {"a line number glued to more is no line", "in session.cpp:140[Summer2024]", "in session.cpp=<redacted-secret>"},
        {"a single colon still separates", "session:abc x", "session=<redacted-secret> x"},
        // An engine category whose name is a secret label is read as that
        // label, its value after the record's level; an identity's name or
        // a plain one stays a category.
        {"a token's category", "LogToken: SecretCat99Tail", "LogToken=<redacted-secret>"},
        {"an API key's", "LogApiKey: SecretCat99Tail x", "LogApiKey=<redacted-secret> x"},
        {"an access token's", "LogAccessToken: SecretCat99Tail", "LogAccessToken=<redacted-secret>"},
        {"a client secret's", "LogClientSecret: SecretCat99Tail", "LogClientSecret=<redacted-secret>"},
        {"a session id's", "LogSessionId: SecretCat99Tail", "LogSessionId=<redacted-secret>"},
        {"credentials'", "LogCredentials: SecretCat99Tail", "LogCredentials=<redacted-secret>"},
        {"passwd's", "LogPasswd: SecretCat99Tail", "LogPasswd=<redacted-secret>"},
        {"a label after a word", "LogOnPassword: SecretCat99Tail", "LogOnPassword=<redacted-secret>"},
        {"a label after an identity's word", "LogInToken: SecretCat99Tail", "LogInToken=<redacted-secret>"},
        {"a label's category after a record's prefixes", "[2026.12.17-10.15.30:123][  0]LogAuthToken: SecretCat99Tail",
         "[2026.12.17-10.15.30:123][ 0]LogAuthToken=<redacted-secret>"},
        {"a quoted value", R"(LogPassword: "Summer 2024 WinterTail")", "LogPassword=<redacted-secret>"},
        {"an object", R"(LogSecret: {"a":"SecretCat99Tail"})", "LogSecret=<redacted-secret>"},
        {"a value after the record's level", "LogToken: Display: SecretCat99Tail ok", "LogToken=<redacted-secret> ok"},
        {"any secret label of the list", "LogUObjectHash: Compacting FUObjectHashTables", "LogUObjectHash=<redacted-secret> FUObjectHashTables"},
        {"a category's level and label after it", "LogLogin: Display: token=SecretCat99Tail", "LogLogin: Display: token=<redacted-secret>"},
        {"a category named after a user", "LogOnlineUser: Display: Wren signed in", "LogOnlineUser: Display: Wren signed in"},
        {"a category with a label's word inside another", "LogOnline: Display: lobby joined", "LogOnline: Display: lobby joined"},
        {"a query's label is none outside a query", "LogAuth: Display: signed in", "LogAuth: Display: signed in"},
        // Text glued to a closing quote is the value's, whatever spelling of
        // the quote closed it; inside a quoted text it ends with that text.
        {"glued to an escaped closing quote", R"(password=\"abc\"GluedSecretTail x)", "password=<redacted-secret> x"},
        {"glued inside a JSON string", R"({"cmd":"access_token=\"14AhL\"yKLLBn7G9Cpr3"})", R"({"cmd":"access_token=<redacted-secret>"})"},
        {"the JSON text goes on", R"({"cmd":"token=\"14AhL\"yKLLBn7G9","n":"visible"})", R"({"cmd":"token=<redacted-secret>","n":"visible"})"},
        {"glued to an escaped apostrophe", R"(api_key: \'bImNu\'ZP8vdTAn)", "api_key=<redacted-secret>"},
        {"glued to an escaped empty quote", R"(access_token=\"\"j8gzT6GJIQY&x=1)", "access_token=<redacted-secret>"},
        {"a comma after an escaped close", R"({\"password\":\"abc\",\"n\":1})", R"({\"password=<redacted-secret>,\"n\":1})"},
        // A word's quote glued to an option or opened with ”; cmd's set takes
        // the rest of its command.
        {"a word quote glued to an option", R"(docker run -e"DB_PASSWORD=correct horse batteryTail" img)",
         R"(docker run -e"DB_PASSWORD=<redacted-secret>" img)"},
        {"no sooner than read without that quote", R"(docker run -e"DB_PASSWORD=a&"b c" img)",
         R"(docker run -e"DB_PASSWORD=<redacted-secret> img)"},
        {"a word quote opened with \u201D", "set \u201DPASSWORD=Autumn SummerSilver6283\u201D x", "set \u201DPASSWORD=<redacted-secret>\u201D x"},
        {"a value in \u201D quotes", "password: \u201DAutumn SummerSilver6283\u201D ok", "password=<redacted-secret> ok"},
        {"cmd's unquoted set", "set PASSWORD=Summer 2024 WinterTail", "set PASSWORD=<redacted-secret>"},
        {"set inside cmd /c", R"(cmd /c "set PASSWORD=Summer 2024 WinterTail && run.exe")", R"(cmd /c "set PASSWORD=<redacted-secret> && run.exe")"},
        {"set to the close of cmd /c's quote", R"(cmd /c "set PASSWORD=Summer 2024 WinterTail" next)", R"(cmd /c "set PASSWORD=<redacted-secret>" next)"},
        {"set to a pipe, a quoted piece whole", R"(set TOKEN="a | b" c d | more)", "set TOKEN=<redacted-secret> | more"},
        {"set with a label of no secret", "set MODE=fast and quiet", "set MODE=fast and quiet"},
        // A label inside a value taken before keeps its own value to its
        // end where that runs further; an identity's too.
        {"a label inside a word's quote, its value past the quote", R"(docker run -e"DB_PASSWORD=a b api_key={x" y} ok)",
         R"(docker run -e"DB_PASSWORD=<redacted-secret>)"},
        {"an identity inside a secret's value, its value past it", R"(docker run -e"DB_PASSWORD=a user={x" Wren} ok)",
         R"(docker run -e"DB_PASSWORD=<redacted-secret>)"},
        {"a label inside a value ending within it", R"(set TOKEN=a user=b | more)", "set TOKEN=<redacted-secret> | more"},
        {"a category's message opening with an identity", "LogPassword: user = WrenSecret x",
         "LogPassword=<redacted-secret>=<redacted-identity> x"},
    };
    // EXPECT lets the remaining rows run after a failure. As an example of the length limit, 200
    // times "word " is 1,000 characters; the output keeps the first 767, which are 153 whole
    // pieces (765) and "wo", and then the ellipsis, 768 in all.
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.in), c.out) << c.name;
}

// cmd's set value runs to the end of its command, never ending sooner than
// the value as any label reads it: an unescaped '&' inside a word stays the
// value's, cmd's ^& and ^| are the value's, a block ends at its ')'; a set in
// a sentence takes its value as any label does. setx's value is its next
// word; ’ and » open quotes. Each as a line and as a tail.
TEST(SupportRedaction, CommandValuesAndQuoteForms) {
    // The rows need no name, since the input itself is printed on failure. An input must be a
    // single line: the loop expects the tail to hold exactly one entry, equal to the one-line
    // result.
    const struct {
        // The command line as it would stand in a log. Carets are cmd's escapes and are counted in
        // pairs: in "ab ^| cd ^^& run.exe" the pipe is escaped and stays in the value, while "^^"
        // is an escaped caret, so the '&' after it is a real one and ends the command.
        std::string in;
        // Shows where the value was held to end. What follows the marker, such as "& run.exe", ")"
        // or a closing quote, is text the command's value does not own, and losing it would be as
        // much a failure as keeping a part of the secret.
        std::string out;
    } cases[] = {
        {"set DB_PASSWORD=R0ck^&Roll", "set DB_PASSWORD=<redacted-secret>"},
        {"set PASSWORD=Tr0ub4dor&3", "set PASSWORD=<redacted-secret>"},
        {"set password=Summer&Winter", "set password=<redacted-secret>"},
        {"set PASSWORD=&hunter2xabc", "set PASSWORD=<redacted-secret>"},
        {R"(cmd /c "set PASSWORD=ab^&cd && run.exe")", R"(cmd /c "set PASSWORD=<redacted-secret> && run.exe")"},
        {"set PASSWORD=ab ^| cd ^^& run.exe", "set PASSWORD=<redacted-secret>& run.exe"},
        {"echo on & set PASSWORD=a b & run.exe", "echo on & set PASSWORD=<redacted-secret> & run.exe"},
        {"set PASSWORD=a b ^& c d & run.exe", "set PASSWORD=<redacted-secret> & run.exe"},
        {"(set PASSWORD=a b)", "(set PASSWORD=<redacted-secret>)"},
        {"if defined X (set PASSWORD=a b ^) c) else (set MODE=d)", "if defined X (set PASSWORD=<redacted-secret>) else (set MODE=d)"},
        {"Failed to set password=Summer2024 for user bob, retrying",
         "Failed to set password=<redacted-secret> for user bob, retrying"},
        {"Running set PASSWORD=Summer 2024 WinterTail", "Running set PASSWORD=<redacted-secret>"},
        {R"(setx PASSWORD "Summer 2024 WinterTail")", "setx PASSWORD=<redacted-secret>"},
        {"setx DB_PASSWORD Summer2024 /m", "setx DB_PASSWORD=<redacted-secret> /m"},
        {"set \u2019PASSWORD=Autumn SummerSilver6283\u2019 tail", "set \u2019PASSWORD=<redacted-secret>\u2019 tail"},
        {"password=\u2019Autumn SummerSilver6283\u2019 tail", "password=<redacted-secret> tail"},
        {"docker run -e \u2019DB_PASSWORD=a b\u2019 img", "docker run -e \u2019DB_PASSWORD=<redacted-secret>\u2019 img"},
        {"set \u00BBPASSWORD=a b\u00AB tail", "set \u00BBPASSWORD=<redacted-secret>\u00AB tail"},
        {"password: \u00BBAutumn SummerSilver6283\u00BB ok", "password=<redacted-secret> ok"},
        {"password: \u00ABAutumn SummerSilver6283\u00BB ok", "password=<redacted-secret> ok"},
        // Read as quotes, the marks end no value sooner than read as closing only.
        {"password=\u00BBAutumn\u00BB&Winter7362\u00AB next", "password=<redacted-secret> next"},
        {"curl -u bob:\u00BBab\u00ABcd x\u00BB y", "curl -u=<redacted-secret> y"},
        // Read as closing only, \u00AB closes no quote of a label (pass\u00AB:).
        {"PASS=\u201C\u201Dpass\u00AB:t SummerTail\u00BB", "PASS=<redacted-secret>"},
    };
    for (const auto& c : cases) {
        // First path: the line on its own, with no state from a line before it.
        EXPECT_EQ(sanitize_diagnostic_text(c.in), c.out) << c.in;
        // Second path: the same text as a whole log. The flag is false because the text starts at
        // a line's beginning; with true the first line would be dropped as a partial one and
        // nothing would be left to compare. Both paths must agree, or a secret could be hidden in
        // one kind of output and shown in the other.
        EXPECT_EQ(log_tail(c.in, false, {}), std::vector<std::string>{c.out}) << c.in;
    }
}

// A value carried to the next line reads as its one-line form does: a mark
// that may open a pair or only close one is read both ways and the later end
// wins, on the label's line or the next (the text after the close with '&',
// '#', ')' or '^' is the value's). cmd's caret at a line's end joins the next
// line to the value; setx's switches stand before the name; a separator
// written twice is none of the value. Past the values a line can carry, the
// next line is taken whole. Each through the tail (with a line after it that
// stays) and as one line (its line break read as a space).
TEST(SupportRedaction, CarriedValuesReadAsTheirOneLineForms) {
    // One input has two expected forms because the two calls see different lines. The tail splits
    // at the line break and has to carry the open value over, while the single-line call sees the
    // break as a blank inside one text.
    const struct {
        // Holds its own line breaks, without one at the end; the loop adds the break and the
        // record that follows.
        std::string in;
        // The expected lines without the record that the loop appends. A label whose value is on
        // the next line stays as it was typed, as in "password:", since nothing after it on that
        // line was replaced; the marker then stands alone at the start of the next line.
        std::vector<std::string> tail;
        // The same text read as one line. Here label and value are replaced together, so the
        // separator becomes "=": "password:" followed by the quoted value on the next line gives
        // "password=<redacted-secret>", where the tail gives two entries.
        std::string one_line;
    } cases[] = {
        {"password=\n\u00BBWinter\u00BB&SilverTail99 x", {"password=", "<redacted-secret> x"}, "password=<redacted-secret> x"},
        {"password:\n  \u2019Winter\u2019&SilverTail99", {"password:", "<redacted-secret>"}, "password=<redacted-secret>"},
        {"session_token=\n\u201DWinter\u201D#SilverTail99 x", {"session_token=", "<redacted-secret> x"},
         "session_token=<redacted-secret> x"},
        {"{\"password\":\n\u00BBWinter\u00BB)SilverTail99\"}", {"{\"password\":", "<redacted-secret>"}, "{\"password=<redacted-secret>"},
        {"set DB_PASSWORD=\n\u00BBWinter\u00BB&SilverTail99 x", {"set DB_PASSWORD=", "<redacted-secret> x"},
         "set DB_PASSWORD=<redacted-secret> x"},
        {"Authorization: Bearer\n  \u2019abc\u2019&SilverTail99", {"Authorization=<redacted-secret>", "<redacted-secret>"},
         "Authorization=<redacted-secret>"},
        {"password=\n\u201CWinter\u201D^SilverTail99 x", {"password=", "<redacted-secret> x"}, "password=<redacted-secret> x"},
        {"token:\n'Winter'#SilverTail99 x", {"token:", "<redacted-secret> x"}, "token=<redacted-secret> x"},
        {"set PASSWORD=Summer^\nWinterTail99", {"set PASSWORD=<redacted-secret>", "<redacted-secret>"},
         "set PASSWORD=<redacted-secret>"},
        {"set PASSWORD=^\nWinterTail99", {"set PASSWORD=<redacted-secret>", "<redacted-secret>"}, "set PASSWORD=<redacted-secret>"},
        {"setx PASSWORD ^\nWinterTail99", {"setx PASSWORD=<redacted-secret>", "<redacted-secret>"},
         "setx PASSWORD=<redacted-secret>"},
        {"setx /M PASSWORD \"Summer 2024 WinterTail\"", {"setx /M PASSWORD=<redacted-secret>"}, "setx /M PASSWORD=<redacted-secret>"},
        {"setx -m API_TOKEN WinterTail99", {"setx -m API_TOKEN=<redacted-secret>"}, "setx -m API_TOKEN=<redacted-secret>"},
        {"password: = Summer2024", {"password=<redacted-secret>"}, "password=<redacted-secret>"},
        // Six values left open (five besides the carry's): the next line whole.
        {"password=\"w0 token='w1 secret=\u2019w2 api_key=(w3 session_id=`w4 auth_token=[w5\n"
         "`c4` c3) c2\u2019 c1' c0\" SummerBatterySummer2561] tail",
         {"password=<redacted-secret>", "<redacted-secret>"}, "password=<redacted-secret>"},
    };
    // Takes each row through both calls, so that a change to the carry between lines cannot drift
    // from the way a value is read within a line.
    for (const auto& c : cases) {
        // A copy, because the table is const and the record expected at the end is added to it.
        std::vector<std::string> tail = c.tail;
        // The record must come out unchanged in each row. It shows that the carry stops where a
        // new log record starts: a value held open for too long would turn this line into a
        // marker.
        tail.push_back("[INFO] next record");
        // The record is given its own line break here, not in the table, so that the input for the
        // one-line call below stays without it.
        EXPECT_EQ(log_tail(c.in + "\n[INFO] next record", false, {}), tail) << c.in;
        EXPECT_EQ(sanitize_diagnostic_text(c.in), c.one_line) << c.in;
    }
    // A value continued by a backslash that a closing mark opens: the next
    // line's first value is the value's too, read both ways.
    EXPECT_EQ(log_tail("PASSWORD=\u00BB\\\n    \u00AB#\"Summer^^&password", false, {}),
              (std::vector<std::string>{"PASSWORD=<redacted-secret>\\", "<redacted-secret>"}));
    // As one line, the quote marks, the backslash and the text after the break form a single
    // value, so one marker covers them. In the tail above the backslash stays visible after the
    // first marker, since it belongs to the line's end and not to the value.
    EXPECT_EQ(sanitize_diagnostic_text("PASSWORD=\u00BB\\\n    \u00AB#\"Summer^^&password"), "PASSWORD=<redacted-secret>");
}

// A line whose readings spend their budget (labels inside labels, each
// reading its own bracket to a close far away) loses the rest of it from
// where the scan stopped, and the line after it whole; a record after that
// is kept. A short line of the same shape is read to its end.
TEST(SupportRedaction, ALinePastItsBudgetLosesTheRestAndTheNextLine) {
    // Opens bracket after bracket, each behind a label of its own. A piece is 7 bytes, so the loop
    // stops after 293 pieces at 2,051 bytes. Each label's value runs to its own closing bracket
    // far to the right, which makes the reading work grow much faster than the line's length.
    std::string nested;
    while (nested.size() < 2'050) nested += "token=(";
    // 2,000 closing brackets are more than the 293 that were opened, so the nest does close and "
    // visible tail" is really outside it. With 2,051 + 2,000 + 13 = 4,064 characters the line
    // stays below the cut at 4,096, so what is lost is lost to the budget and not to the length
    // limit.
    nested += std::string(2'000, ')') + " visible tail";
    // The second line has no record prefix and the third has one. That difference decides which of
    // them is given up after a line that could not be read to its end.
    const std::vector<std::string> tail = log_tail(nested + "\nnext words\n[INFO] next record", false, {});
    // Stops the test before the entries are indexed. It also states that a line given up is
    // replaced by a marker and not removed, so the tail keeps one entry for each line of the log.
    ASSERT_EQ(tail.size(), 3u);
    // The words would be kept if the scan had reached the end of the nest. Since it stopped
    // earlier, it cannot tell whether they belong to a value, and so they must go.
    EXPECT_EQ(tail[0].find("visible"), std::string::npos);
    // The marker has to be the last thing on the line: nothing may follow the place where the scan
    // stopped.
    EXPECT_TRUE(tail[0].ends_with("<redacted-secret>")) << tail[0].substr(tail[0].size() - 40);
    // The line itself is harmless, but a value of the line before might still be open, and an
    // unfinished scan cannot rule that out.
    EXPECT_EQ(tail[1], "<redacted-secret>");
    // A line that starts a record of its own ends the doubt, so it comes out as written.
    EXPECT_EQ(tail[2], "[INFO] next record");
    // The counterpart with three labels. The brackets close in order, the scan ends within its
    // budget, and both the words after the nest and the next line are kept. It shows that the loss
    // above comes from the work spent and not from nesting as such.
    EXPECT_EQ(log_tail("token=(token=(token=(a))) visible tail\nnext words", false, {}),
              (std::vector<std::string>{"token=<redacted-secret> visible tail", "next words"}));
}

// A word of many quotes that close nothing near (a run of straight quotes,
// each pair standing for one): each quote's close is looked up, not read
// for a few hundred bytes from every quote, so the line keeps within its
// budget and the line after it stays.
TEST(SupportRedaction, ARunOfQuotesKeepsTheLineAfterIt) {
    // Starts with a break and holds a plain sentence without a record prefix. It would be taken as
    // the continuation of an open value or given up after a spent budget, so its survival shows
    // that neither happened.
    const std::string after = "\nhunter joined the lobby with friends";
    // Both lines are 4,095 characters long, one below the cut at 4,096: 15 characters and 4,080
    // quotes in the first, 4 and 4,091 in the second. They are the longest that are read whole,
    // which makes the work per quote count the most. The prefixes make the run a value, once after
    // setx and once after a user option.
    for (const std::string& line : {"\u2019setx /M TOKEN " + std::string(4'080, '"'), "#-u " + std::string(4'091, '\'')}) {
        // What becomes of the first line is left open; the test is about the line after it.
        const std::vector<std::string> tail = log_tail(line + after, false, {});
        // Only the first 20 bytes go into the message, since the rest of the line is thousands of
        // equal quotes.
        ASSERT_EQ(tail.size(), 2u) << line.substr(0, 20);
        // Compared with the text without the leading break of the string above, because the tail
        // holds lines without their breaks.
        EXPECT_EQ(tail[1], "hunter joined the lobby with friends") << line.substr(0, 20);
    }
}

// The readings of a line with its closing marks read as closing only spend
// the line's one budget: one step past it, by either reading, and the line
// is spent.
TEST(SupportRedaction, BothReadingsOfALineSpendOneBudget) {
    const std::string line = "password=\u00BBWinter\u00BB&SilverTail99 x";
    // Works on the tokens directly and not through the sanitizer, because the sharing of the
    // budget can be seen here to a single step.
    const redaction::Tokens tokens(line);
    // A view that belongs to the tokens above and is not freed here; it is used only while they
    // live.
    const redaction::Tokens* closing_only = tokens.closing_only();
    // An ASSERT, since the pointer is used below. Null would mean that the line was held to have
    // one reading only.
    ASSERT_NE(closing_only, nullptr);
    const std::size_t budget = redaction::Tokens::WORK_PER_BYTE * (line.size() + 64);
    // The first half goes through the plain reading.
    tokens.spend(budget / 2);
    // The second half goes through the other reading. If each reading had a counter of its own,
    // both would now stand at half, and the single step further down would be far from using
    // either up.
    closing_only->spend(budget / 2);
    // Spending exactly the budget is still allowed; the line counts as spent only past it. This
    // also requires that building the tokens has taken nothing from the budget.
    EXPECT_FALSE(tokens.spent());
    // One step over the limit, taken through the second view on purpose while the first one is
    // asked next.
    closing_only->spend(1);
    // The plain reading sees the step that the other one took, which proves the shared counter.
    EXPECT_TRUE(tokens.spent());
    // The view reports the same state, so code that holds either of the two can stop in time.
    EXPECT_TRUE(closing_only->spent());
}

// What a line past its budget leaves open is not known: the lines after it
// are taken whole as an open value would take them (a blank line between
// too), up to a record of its own, and no more plain lines than a value is
// carried. Here the quote opened after where the scan stopped closes two
// lines on.
TEST(SupportRedaction, ALinePastItsBudgetTakesTheLinesAnOpenValueWould) {
    // The same nest of 293 labels and brackets as in the test above; it is there to use up the
    // budget before the scan gets to the interesting part of the line.
    std::string nested;
    while (nested.size() < 2'050) nested += "token=(";
    // Behind the closed nest a quoted password starts and does not end on this line. The scan has
    // stopped by then, so the open quote is never seen, and the following lines can only be
    // handled as if something were open. At 4,070 characters the line is still below the length
    // cut.
    nested += std::string(2'000, ')') + " x password=\"Summer";
    // What stands between the two halves of the value: nothing more, a blank line, or a plain
    // line. The blank one gives no entry in the tail, so the number of entries differs between the
    // rounds.
    for (const char* between : {"", "\n", "\nmore words"}) {
        // The quoted value goes on as "Winter" and closes after "Tail99". The word "tail" behind
        // the closing quote is lost as well, since no one knows that the quote was open and so no
        // one knows where it closes.
        const std::vector<std::string> tail =
            log_tail(nested + "\nWinter" + std::string(between) + "\nTail99\" tail\n[INFO] next record", false, {});
        // back() on an empty vector is undefined, so the test ends here if nothing came out.
        ASSERT_FALSE(tail.empty());
        // The record is the stop for the loss, in each of the three layouts.
        EXPECT_EQ(tail.back(), "[INFO] next record");
        // Looks at the entries between the first line and the record, whatever their number. Entry
        // 0 is left out because it still shows the start of the nest, and the last one because it
        // is the record.
        for (std::size_t i = 1; i + 1 < tail.size(); ++i) EXPECT_EQ(tail[i], "<redacted-secret>") << i << between;
    }
    // Nine lines without a prefix, so that nothing but the limit on carried lines can end the
    // loss.
    std::string plain_lines;
    for (int i = 0; i < 9; ++i) plain_lines += "\nline " + std::to_string(i);
    // No record is added here; a limit has to exist for logs that have no prefixes at all, or one
    // bad line would cost the rest of them.
    const std::vector<std::string> tail = log_tail(nested + plain_lines, false, {});
    // The long line and nine plain ones: lines that are taken leave a marker each.
    ASSERT_EQ(tail.size(), 10u);
    EXPECT_EQ(tail[8], "<redacted-secret>");
    // The ninth plain line is past the limit and is read normally again.
    EXPECT_EQ(tail[9], "line 8");
}

// Every address the patterns name stays redacted; a C++ scope between two
// identifiers and a bracketed counter are no address.
TEST(SupportRedaction, ScopesAndCountersAreNoAddresses) {
    // The first group of rows holds addresses in many spellings, the second holds code that looks
    // like them. A change to the pattern has to keep both: hexadecimal letters such as
    // "dead::beef" are an address, while "Foo::Bar" is a scope.
    const struct {
        // A row may hold several candidates in one line, which also checks what stands next to
        // each match. In "x::ab:1" the single colon after "ab" rules out a scope, so the part
        // after "x" is taken as an address although a name stands before it.
        std::string in;
        // The short form for unchanged text works because no row here expects an empty line as its
        // result.
        std::string out;  // empty: unchanged
    } cases[] = {
        {"peer fe80::1 up", "peer <redacted-ip> up"},
        {"peer ::1 up", "peer <redacted-ip> up"},
        {"peer :: up", "peer <redacted-ip> up"},
        {"peer 2001:db8::8a2e:370:7334 up", "peer <redacted-ip> up"},
        {"peer 2001:db8:0:0:0:0:2:1 up", "peer <redacted-ip> up"},
        {"peer fe80::1%eth0 up", "peer <redacted-ip> up"},
        {"peer ::ffff:c000:280 up", "peer <redacted-ip> up"},
        {"peer fe80:: up", "peer <redacted-ip> up"},
        {"peer dead::beef up", "peer <redacted-ip> up"},
        {"peer Abcd::Ef01 up", "peer <redacted-ip> up"},
        {"at 10:15:30 ok", "at <redacted-ip> ok"},
        {"host=::1 addr:fe80::1 (::1) ip::1 x::ab:1", "host=<redacted-ip> addr<redacted-ip> (<redacted-ip>) ip<redacted-ip> x<redacted-ip>"},
        {"peer [::1]:443 [2001:db8::1] [fe80::1%4] [100a] [1.2.3.4] [12:00:01] up",
         "peer <redacted-ip> <redacted-ip> <redacted-ip> <redacted-ip> <redacted-ip> <redacted-ip> up"},
        {"FSceneViewport::OnFocusLost() failed", ""},
        {"in Foo::Bar::Baz(int) and Class::Add()", ""},
        {"std::vector<int> Foo::~Foo() UE::Core::Private::Deaf::Go", ""},
        {"TGraphTask<FTask>::ExecuteTask() std::vector<int>::push_back() Map<K, V<T>>::Add()", ""},
        {"FTickFunctionTask::DoTask() UAnimalManagerComponent::BeginPlay() AActor::Tick", ""},
        {"x>::1 a<b>::fe80:1 f>>::ab12:1", "x><redacted-ip> a<b><redacted-ip> f>><redacted-ip>"},
        {"[100]LogSteam: Warning [0] [12345]", ""},
        {"TArray<FAnimalRecord,TSizedDefaultAllocator<32> >::Add(const FAnimalRecord&)", ""},
        {"std::basic_string<char,std::char_traits<char>,std::allocator<char> >::basic_string()", ""},
        {"x> ::1 a<b> >::fe80:1 f> >::ab12:1", "x> <redacted-ip> a<b> ><redacted-ip> f> ><redacted-ip>"},
    };
    // Picks the input itself as the expected text where the second column is empty. In
    // "addr:fe80::1" the colon after the label is part of the match, which is why the expected
    // text is "addr<redacted-ip>" without a separator.
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.in), c.out.empty() ? c.in : c.out) << c.in;
}

// Covers the three things the class does with the names it is given: it tidies the list, orders
// it, and refuses lists or values beyond its limits. The order is part of the result because the
// values are replaced one after another.
TEST(SupportRedaction, SensitiveValues) {
    // The list mixes cases on purpose: a duplicate, a value with blanks around it that is too
    // short once they are removed, a value of blanks alone, one with a space inside and one that
    // starts with a letter outside ASCII.
    const SensitiveValues values({"alice", " al ", "Bob Smith", "alice", "  ", "\xc3\x84nna"});
    // "al" is gone while the three-letter "ann" further down is kept, so three characters are the
    // least that counts. A shorter name would match inside too many ordinary words. The duplicate
    // is left once, and the longest value comes first.
    EXPECT_EQ(values.values(), (std::vector<std::string>{"Bob Smith", "alice", "\xc3\x84nna"}));
    // Matching ignores case, beyond ASCII too, as the lower-case first letter of the last name
    // shows. It also does not need word boundaries: "MALICEx" loses its middle and keeps "M" and
    // "x". The word "al" stays, since that value was dropped from the list.
    EXPECT_EQ(sanitize_diagnostic_text("MALICEx met bob smith, al and \xc3\xa4NNA", values),
              "M<redacted-identity>x met <redacted-identity>, al and <redacted-identity>");
    // Longest first: the longer value wins where both match.
    const SensitiveValues nested({"ann", "joanne"});
    // The order is the opposite of the order given, so it comes from the length and not from the
    // input.
    EXPECT_EQ(nested.values(), (std::vector<std::string>{"joanne", "ann"}));
    // With "ann" replaced first, the text would become "JO<redacted-identity>E". The longer name
    // would then no longer match, and its first and last letters would stay visible.
    EXPECT_EQ(sanitize_diagnostic_text("JOANNE", nested), "<redacted-identity>");
    // Case-folded order among equal lengths, then the text itself.
    EXPECT_EQ(SensitiveValues({"bcd", "Abc", "abc"}).values(), (std::vector<std::string>{"Abc", "abc", "bcd"}));

    // Each limit has a row on it and one past it, and the expected column holds either the message
    // or the fallback of error_of.
    const struct {
        // Says which limit the row is about; printed on failure.
        const char* name;
        // Handed over as it is, before blanks are stripped or duplicates dropped. The count is
        // taken at that stage: 33 blank entries are refused although none of them would be kept.
        // The length is taken after it: 258 characters with a blank at either end are accepted as
        // 256.
        std::vector<std::string> values;
        // The two messages tell a list that is too long from a single bad value. The value itself
        // is not part of the message, so a refused name does not travel on in an error text.
        std::string expected;
    } cases[] = {
        {"32 values", std::vector<std::string>(32, "abc"), "<no error>"},
        {"33 values, blanks counted", std::vector<std::string>(33, " "), "too many sensitive values"},
        {"257 characters", {std::string(257, 'v')}, "sensitive value is invalid"},
        {"256 characters after stripping", {" " + std::string(256, 'v') + " "}, "<no error>"},
        {"NUL", {std::string("ab\0c", 4)}, "sensitive value is invalid"},
    };
    // Builds the object and drops it at once, as only the constructor's error matters. The row
    // with a NUL gives its length of 4 by hand, since a plain literal would end at the NUL and the
    // row would test the harmless "ab".
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { SensitiveValues{c.values}; }), c.expected) << c.name;
}

// The function tells whether the passes for secrets would alter a text, without giving the altered
// text. It must not react to what the other passes replace, so that a caller can tell a secret
// from an address, a path or a name.
TEST(SupportRedaction, SecretPassesDetectChange) {
    // A value of one letter is enough: behind such a label the length and look of the value do not
    // matter.
    EXPECT_TRUE(changed_by_secret_passes("Authorization: Bearer x"));
    // A plain label with its separator; again the short value has no shape of its own that could
    // be recognised.
    EXPECT_TRUE(changed_by_secret_passes("ticket=42"));
    // No label at all. Here the length of the run alone decides, even though it is one letter over
    // and over.
    EXPECT_TRUE(changed_by_secret_passes(std::string(43, 'k')));
    // The full sanitizer would replace this version number as an IPv4 address, as the line table
    // shows. That pass is not one for secrets, so the answer is no.
    EXPECT_FALSE(changed_by_secret_passes("Faulting module game.exe, version 1.0.0.40"));
    // Neither the word after "user" nor the path counts. Without a separator "user" is no label,
    // and paths have a pass of their own that is not asked here.
    EXPECT_FALSE(changed_by_secret_passes("user is bob at C:\\Games"));
}

// Two limits act on the tail, one on the characters it may hold and one on the lines of the log it
// looks at. Each part of the test is built so that only one of them decides the result.
TEST(SupportRedaction, TailKeepsNewestWithinBudget) {
    // 240 lines of 768 characters each after redaction: 31 lines and 30
    // separators are 23,838 characters; a 32nd would pass 24,576.
    std::string log;
    // Each raw line is a number, a space and 1,000 characters, so it is longer than an output line
    // may be and is cut. Equal output lengths are what make the sum in the comment above exact.
    // The number at the front tells later which lines were kept.
    for (int i = 0; i < 300; ++i) log += std::to_string(i) + " " + repeated("word ", 200) + "\n";
    // No truncation and no sensitive values, so neither changes the count.
    const std::vector<std::string> tail = log_tail(log, false, {});
    // The budget is reached at 31 lines, long before the limit of 240 lines could matter.
    ASSERT_EQ(tail.size(), 31u);
    // The newest line must be there: the tail is filled from the end of the log towards its start.
    EXPECT_EQ(tail.back().substr(0, 4), "299 ");
    EXPECT_EQ(tail.front().substr(0, 4), "269 ");
    // Measured in bytes: 767 ASCII characters and the three bytes of the ellipsis give 770. A kept
    // line is never shortened further to fit the budget; it is taken as a whole or left out.
    for (const auto& line : tail) EXPECT_EQ(line.size(), 767u + ELLIPSIS.size()) << line.substr(0, 4);

    // Only the last 240 lines are considered, blanks skipped.
    std::string short_log;
    // Each text is followed by an empty line, so 250 texts make 500 lines. They are short enough
    // for the character budget to play no part.
    for (int i = 0; i < 250; ++i) short_log += "l" + std::to_string(i) + "\n\n";
    // The blank lines use up places among the last 240 but do not appear in the result.
    const std::vector<std::string> short_tail = log_tail(short_log, false, {});
    // Half of the 240 lines are blank, which leaves 120. If blanks were removed before counting,
    // 240 texts would be left here instead.
    ASSERT_EQ(short_tail.size(), 120u);
    // The texts run from l130 to l249, which are 120 lines. The order and the start of the window
    // are both fixed by this one entry.
    EXPECT_EQ(short_tail.front(), "l130");
}

// One log snapshot and the tail it gives.
struct TailCase {
    // Printed when the row fails.
    const char* name;
    // The raw bytes of the log before decoding. Rows may hold UTF-16, a byte order mark, bytes
    // that are no valid text, or different line breaks.
    std::string bytes;
    // True when the snapshot starts in the middle of the log, so that its first line may be a
    // fragment. That line is left out of the tail, but it is still read: a label at its end
    // applies to the line that follows.
    bool truncated;
    // One entry for each line that is kept. Blank lines give none, so an entry's index is not the
    // number of its line.
    std::vector<std::string> expected;
};

// Runs the rows without sensitive values, so names do not come into it. A failing row does not
// stop the ones after it.
void expect_tails(const std::vector<TailCase>& cases) {
    for (const TailCase& c : cases) EXPECT_EQ(log_tail(c.bytes, c.truncated, {}), c.expected) << c.name;
}

// A secret label at the end of a line takes the first value of the next; a
// block scalar the lines indented under it; a form part its lines up to the
// boundary. Blank lines between keep the label pending.
TEST(SupportRedaction, TailFollowsLabelsAcrossLines) {
    // The state under test is what one line leaves for the next: a label that waits for its value,
    // a quote or bracket that is still open, an indented block, a header's folds or a form part.
    // Rows come in pairs where they can, one in which the next line is taken and one in which it
    // must stay, such as a folded header and an unfolded one.
    expect_tails({
        {"a bracket with a level is a record", "password:\n[warning] relay down", false, {"password:", "[warning] relay down"}},
        {"JSON member", "{\"password\":\n  \"Summer2024!\", \"n\": 1\n}", false,
         {"{\"password\":", "<redacted-secret>, \"n\": 1", "}"}},
        {"header and scheme", "Authorization: Bearer\r\nabc123def ok", false, {"Authorization=<redacted-secret>", "<redacted-secret> ok"}},
        {"a blank line between", "token:\n\n  hunter2 tail", false, {"token:", "<redacted-secret> tail"}},
        {"a scheme alone on a line", "auth_token :=\nBearer\nxyzzy1 there", false,
         {"auth_token :=", "<redacted-secret>", "<redacted-secret> there"}},
        {"block scalar", "auth:\n  password: |\n    Summer2024\n    second line\n\n    third\n  next: 1", false,
         {"auth:", "password=<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"block scalar not indented", "password: >-\nSummer2024\nnext line", false,
         {"password=<redacted-secret>", "<redacted-secret>", "next line"}},
        {"form part", "--XyZ\nContent-Disposition: form-data; name=\"password\"\nContent-Type: text/plain\n\nSummer 2024\n--XyZ--\nafter",
         false, {"--XyZ", "Content-Disposition: form-data; name=\"password\"", "<redacted-secret>", "<redacted-secret>", "--XyZ--", "after"}},
        {"a label that is no secret", "mode:\nfast", false, {"mode:", "fast"}},
        {"a value on the label's line", "password: x\nSummer2024", false, {"password=<redacted-secret>", "Summer2024"}},
        {"a label on the dropped partial line", "xx password:\nSummer2024\nok", true, {"<redacted-secret>", "ok"}},
        // A value still open in a quote or a bracket goes on to its close; a
        // header to its folded lines.
        {"a quote open at the line's end", "{\"password\": \"lod\nge_autumn_warden128\"} after\nnext", false,
         {"{\"password=<redacted-secret>", "<redacted-secret>} after", "next"}},
        {"an escaped quote open", "\"{\\\"token\\\": \\\"lod\nge \\\"}\" ok", false,
         {"\"{\\\"token=<redacted-secret>", "<redacted-secret>}\" ok"}},
        {"an object over lines", "credentials: {\n  \"password\": \"Summer2024\",\n  \"n\": [1, 2]\n}\nvisible", false,
         {"credentials=<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "visible"}},
        {"a list over lines, a blank line between", "tokens: [\"a1\",\n\n\"Winter2023\"] ok", false,
         {"tokens=<redacted-secret>", "<redacted-secret> ok"}},
        {"an unmatched bracket ends with the tail", "secret: (one\ntwo\nthree", false,
         {"secret=<redacted-secret>", "<redacted-secret>", "<redacted-secret>"}},
        {"a folded header", "Cookie: sid=mapl\n e-garden-correct\n\tmore\nnext", false,
         {"Cookie=<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "next"}},
        {"a header's next line unfolded", "Cookie: sid=mapl\nnext", false, {"Cookie=<redacted-secret>", "next"}},
        // cmd's set keeps the carry of a value left open.
        {"a set's quote open at the line's end", "set PASSWORD=\"Summer 2024\nWinterTail99\" x\nnext", false,
         {"set PASSWORD=<redacted-secret>", "<redacted-secret> x", "next"}},
        {"and after an unescaped '&'", "set PASSWORD=a&\"b c\nWinterTail99\"\nnext", false,
         {"set PASSWORD=<redacted-secret>", "<redacted-secret>", "next"}},
        {"a \u2019 quote open at the line's end", "password: \u2019Summer 2024\nWinterTail99\u2019 x\nnext", false,
         {"password=<redacted-secret>", "<redacted-secret> x", "next"}},
        // Two values left open, or the marks paired two ways: the next line
        // loses what either carry takes.
        {"an open value inside another's", "password=\u2019Autumn x password:'Sum\nmer\u2019 Winter' tail", false,
         {"password=<redacted-secret>", "<redacted-secret> tail"}},
        {"a quote opened by \u2019 or one still to come", "token=\u2019 PASS:\n\u2019SummerTail", false,
         {"token=<redacted-secret>", "<redacted-secret>"}},
        {"a quote opened by \u00BB or one still to come", "secret=\u00BB pass=\n\u00ABSummerTail", false,
         {"secret=<redacted-secret>", "<redacted-secret>"}},
        {"a value's quote or a label's value to come", "pass=Cookie =pass=\"\nSummerTail", false,
         {"pass=<redacted-secret>=<redacted-secret>", "<redacted-secret>"}},
        {"a label's value to come after four quotes left open",
         "pass=pass=\u201EPASS=\u201Dpass=\u2019 token=\n\u2019\u201D\u201CSummerTail", false,
         {"pass=<redacted-secret>", "<redacted-secret>"}},
        // A category read as a label leaves its value to the next line.
        {"a category's value on the next line", "LogToken:\nSecretCat99Tail\nLogNet: up", false,
         {"LogToken:", "<redacted-secret>", "LogNet: up"}},
        {"and after the record's level", "[2026.12.17-10.15.30:123][  0]LogAuthToken: Display:\nSecretCat99Tail", false,
         {"[2026.12.17-10.15.30:123][ 0]LogAuthToken: Display:", "<redacted-secret>"}},
    });

    // A label on the line before the last 240.
    std::string log = "password:\nSummer2024 0\n";
    // 239 numbered lines follow the two above, so the log has 241 lines. The window of 240 then
    // starts at the value, and the label is the one line outside it.
    for (int i = 1; i < 240; ++i) log += "line " + std::to_string(i) + "\n";
    // The lines before the window have to be read for the state they leave, though they are not
    // shown. A scan that began at the window would see "Summer2024 0" as plain text.
    const std::vector<std::string> tail = log_tail(log, false, {});
    // The label's line is not in the result, and none of the 240 lines after it is blank.
    ASSERT_EQ(tail.size(), 240u);
    // The value is one word, so the " 0" behind it stays and shows that the line was read and not
    // simply dropped.
    EXPECT_EQ(tail.front(), "<redacted-secret> 0");
}

// A value left open (a stray bracket or quote, a body cut short, a line cut
// at the input cap, an apostrophe in prose) ends at the next line that starts
// a log record, and after a few lines otherwise: every later record is kept
// as it would be without the stray, and no secret survives. Continuations
// without a record prefix (a pretty-printed object) stay redacted.
TEST(SupportRedaction, OpenValuesEndAtTheNextRecord) {
    // Each entry has another way to begin a record: an engine category, a bracketed or plain
    // timestamp, a level, a date in another order, a syslog-like prefix. They must be recognised
    // as starts of records, or an open value would take them. The first holds a password of its
    // own and is therefore expected in its redacted form, not word for word.
    const std::vector<std::string> records = {
        // A typographic quote in a prefix leaves it a record.
        "[\u201CLakeside\u201D] LogNet: login \"password\":\"Summer 2024\"",
        "[2026.12.17-10.15.30:123][  0]LogNet: Display: Browse: /Game/Maps/Lakeside",
        "LogAnimal: Warning: deer 12 lost its path near the lodge",
        "[2026-12-17 10:15:31.004] [brackmoor.compat] [warning] relay answered 503",
        "2026-12-14 10:11:00 [hunt 1] loaded reserve tile 4",
        "LogTemp: the hunter's lodge is ready",
        "[1217/101530.123:ERROR:gpu_init.cc(440)] GPU process isn't usable",
        "[2026-12-17 10:15:30,123] INFO relay ready",
        "[INFO]: launcher ready",
        "17.12.2026 10:15:32 update check done",
        "Dec 17 10:15:33 lodge launcher[42]: started",
    };
    // One player is 40 characters, so 120 of them make 4,800. That pushes the closing brackets
    // past the length a line is read to, and the object is left open as far as the reader can see.
    // The ticket stands near the front, within the part that is read.
    const std::string session_json = "{\"session\": {\"ticket\": \"Tk7Qp2Lm9Xa\", \"players\": [" +
                                     repeated("{\"name\": \"Wren of Harrow\", \"rank\": 12}, ", 120) + "]}}";
    // Checks the premise of the row that uses this text. If the limit grew past its length, the
    // object would be closed on its line and the row would pass without testing a cut.
    ASSERT_GT(session_json.size(), MAX_LINE_INPUT_CHARS);
    // Each row leaves a value open in another way. What is common to them is the demand on the
    // records that follow.
    const struct {
        // Names the kind of stray in the failure messages.
        const char* name;
        // One line, or several for the pretty-printed object and the open quote. The later records
        // are appended behind it.
        std::string stray;
        // Texts that may not appear anywhere in the tail. The list is empty where the stray holds
        // no secret; such a row checks only that the records survive.
        std::vector<std::string> secrets;
    } cases[] = {
        {"a stray open list", "LogLogin: Display: password: [", {}},
        {"a stray open object", "LogLogin: credentials: {", {}},
        {"a stray parenthesis", "LogLogin: Password: (", {}},
        {"a stray backtick", "LogLogin: api_key=`", {}},
        {"a stray typographic quote", "LogLogin: secret: \u201Cx", {}},
        {"a JSON line cut at the input cap", "LogHttp: Verbose: response " + session_json, {"Tk7Qp2Lm9Xa"}},
        {"a truncated body", "LogHttp: Payload: {\"session\": {\"id\": \"abc\", \"players\": [", {}},
        {"an apostrophe in prose", "LogTemp: Hunter's session: 'Evening hunt", {}},
        {"a pretty-printed object",
         "LogLogin: credentials: {\n  \"password\": \"Summer2024\",\n  \"pin\": \"Xq7Lm2Wv9\",\n  \"n\": [1, 2]\n}",
         {"Summer2024", "Xq7Lm2Wv9"}},
        {"an open quote over prose lines", "LogLogin: password: \"Wint3rXq9\nlodge\nfield\n  Pq4Zs8Nc3 more\"",
         {"Wint3rXq9", "Pq4Zs8Nc3"}},
    };
    // Each kind of record comes right after the stray once.
    for (const auto& c : cases) {
        // Goes round the list of records, as the one that matters is the first after the stray: it
        // has to end the open value. The ones behind it would be kept by then anyway.
        for (std::size_t first = 0; first < records.size(); ++first) {
            // The records from this one to the end of the list.
            std::vector<std::string> later(records.begin() + first, records.end());
            // Then those before it. With first = 2 the order is 2, 3 and so on to the last, then 0
            // and 1, so no record is left out in any round.
            later.insert(later.end(), records.begin(), records.begin() + first);
            // A plain record ahead of the stray makes sure that the stray is not the first line of
            // the log.
            std::string log = "LogInit: start\n" + c.stray + "\n";
            // The records are written one to a line, with nothing between them that could end the
            // open value in their place.
            for (const std::string& record : later) log += record + "\n";
            // The whole log goes in at once, since the state under test lives from line to line
            // within this call.
            const std::vector<std::string> tail = log_tail(log, false, {});
            // The tail is joined into one text, so that each secret needs a single search.
            std::string all;
            // A break follows each line, which keeps the end of one and the start of the next from
            // forming a match together.
            for (const std::string& line : tail) all += line + "\n";
            // Searches the whole tail, so a secret is also found where the carry moved to a wrong
            // line.
            for (const std::string& secret : c.secrets) EXPECT_EQ(all.find(secret), std::string::npos) << c.name << ": " << secret;
            // The index below subtracts the two sizes. They are unsigned, so a shorter tail would
            // wrap round and read outside the vector.
            ASSERT_GE(tail.size(), later.size()) << c.name;
            // Counts from the end, because the strays give different numbers of lines while the
            // records are the last entries.
            for (std::size_t i = 0; i < later.size(); ++i) {
                // Compares with the record sanitized on its own, which is how it looks without
                // anything open before it. A literal copy would not do, as one record holds a
                // secret and others have blanks that are folded.
                EXPECT_EQ(tail[tail.size() - later.size() + i], sanitize_diagnostic_text(later[i])) << c.name;
            }
        }
    }

    // Without a record prefix a value stays open for a few lines, no more:
    // one stray in a log of bare lines leaves the rest of the log readable.
    std::string bare = "password: [\n";
    // Forty lines with neither a prefix nor an indent, so that nothing in them says whether they
    // belong to the open bracket.
    for (int i = 0; i < 40; ++i) bare += "line " + std::to_string(i) + "\n";
    // Here the limit on carried lines has to end the value by itself.
    const std::vector<std::string> tail = log_tail(bare, false, {});
    // One entry for the label's line and 40 for the others; the ones taken are replaced, not
    // removed.
    ASSERT_EQ(tail.size(), 41u);
    // The line right after the label is taken, so the carry did start.
    EXPECT_EQ(tail[1], "<redacted-secret>");
    // The end of the log is readable again.
    EXPECT_EQ(tail.back(), "line 39");
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "<redacted-secret>"), 8);
    // A pretty-printed value (indented lines) goes on to its close.
    std::string listed = "tokens: [\n";
    // The twenty entries are more than the eight lines above. They are indented under their label,
    // and that is what keeps the value open to its bracket.
    for (int i = 0; i < 20; ++i) listed += "  \"Qx" + std::to_string(1000 + i) + "Lm\",\n";
    // The closing bracket stands at the margin and still belongs to the value; only the line after
    // it is free.
    const std::vector<std::string> list_tail = log_tail(listed + "]\nafter", false, {});
    // The label's line, twenty entries, the bracket and "after" make 23.
    ASSERT_EQ(list_tail.size(), 23u);
    // Twenty entries and the bracket. With the limit for lines at the margin only eight would be
    // counted, and the remaining entries would be readable.
    EXPECT_EQ(std::count(list_tail.begin(), list_tail.end(), "<redacted-secret>"), 21);
    // The value ends with its bracket and takes nothing beyond it.
    EXPECT_EQ(list_tail.back(), "after");

    // A header folds onto indented lines only when its value is sensitive,
    // and a call-stack frame is never a fold; a label split by a backslash
    // continuation is read whole.
    expect_tails({
        {"a plain cookie and a call stack",
         "Cookie: theme=dark\n  at Brackmoor::Net::HttpClient::Send(Request&)\n  at Brackmoor::Net::Relay::Open()\nok", false,
         {"Cookie=<redacted-secret>", "at Brackmoor::Net::HttpClient::Send(Request&)", "at Brackmoor::Net::Relay::Open()", "ok"}},
        {"a session cookie's fold before a call stack",
         "Cookie: sid=mapl\n e-garden-correct\n  at Brackmoor::Net::Relay::Open()", false,
         {"Cookie=<redacted-secret>", "<redacted-secret>", "at Brackmoor::Net::Relay::Open()"}},
        {"a label split by a continuation", "pass\\\nword=5ShfOm9VVbFAq7\nnext", false,
         {"pass\\", "word=<redacted-secret>", "next"}},
        {"a quoted label split by a continuation", "{\"password\\\n\": \"M0CQw6y1XJT\"}", false,
         {"{\"password\\", "=<redacted-secret>}"}},
        {"two backslashes are no continuation", "pass\\\\\nword=ok", false, {"pass\\\\", "word=ok"}},
        // A value after a continuation is on the next line.
        {"an option's value after a continuation", "LogCmd: --password \\\n  Hunter2x \\\n  --port 7777", false,
         {"LogCmd: --password \\", "=<redacted-secret> \\", "--port 7777"}},
        {"a label's value after a continuation", "password: \\\nHunter2x", false, {"password: \\", "<redacted-secret>"}},
        {"-u's word after a continuation", "curl -u \\\n   ranulf:Hunter2x \\\n  -v", false,
         {"curl -u \\", "=<redacted-secret> \\", "-v"}},
        {"a header's value after a continuation", "Authorization=\\\nWDkAyHC0 x\nnext", false,
         {"Authorization=\\", "<redacted-secret> x", "next"}},
        {"a record is no continuation", "LogTemp: --password \\\n[2026.12.17-10.15.30:123][  0]LogNet: Display: up", false,
         {"LogTemp: --password \\", "[2026.12.17-10.15.30:123][ 0]LogNet: Display: up"}},
        {"a directory's backslash glues no label", "Saved to Games\\\nsid=Kx7Pq2Lm9 ok", false,
         {"Saved to Games\\", "sid=<redacted-secret> ok"}},
        {"a value split by a continuation", "password=Hunter\\\n2xyzQ --verbose", false,
         {"password=<redacted-secret>\\", "<redacted-secret> --verbose"}},
        {"a long value split by a continuation", "--token " + std::string(80, 'c') + "\\\nc0ffee12 --verbose", false,
         {"--token=<redacted-secret>\\", "<redacted-secret> --verbose"}},
        {"a bracketed value after a continuation", "--password \\\n[Hunter2xyz]", false,
         {"--password \\", "=<redacted-secret>"}},
        // A list or a mapping under a label goes as deep as it starts.
        {"a YAML list", "tokens:\n  - Hunter2x\n  - Other9y\nnext: 1", false,
         {"tokens:", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"a YAML list at the margin", "tokens:\n- Hunter2x\n- Other9y\nnext: 1", false,
         {"tokens:", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"a YAML mapping", "secrets:\n  steam: Hunter2x\n  relay:\n    - Other9y\nnext: 1", false,
         {"secrets:", "<redacted-secret>", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"a key of words in a mapping", "secrets:\n  steam: Hunter2x\n  epic  games: Other9y\nnext: 1", false,
         {"secrets:", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"quoted keys and comments", "secrets:\n  # the hunt api\n  api: Hunter2\n  \"epic games\": Other9y\nnext: 1", false,
         {"secrets:", "# the hunt api", "<redacted-secret>", "<redacted-secret>", "next: 1"}},
        {"a key at the label's depth is one word of its value", "Session token:\nRegion: eu-west\nLanguage: en", false,
         {"Session token:", "<redacted-secret> eu-west", "Language: en"}},
        {"keys after a label in prose", "[INFO] Reading token:\nChannel: live\nRegion: eu", false,
         {"[INFO] Reading token:", "<redacted-secret> live", "Region: eu"}},
        {"a list after a label in prose", "To reset your password:\n- open the launcher\n- click Forgot\nDone", false,
         {"To reset your password:", "<redacted-secret> the launcher", "- click Forgot", "Done"}},
        {"a bracket alone after a label is its value", "Verify password:\n[Summer2024]\nnext", false,
         {"Verify password:", "<redacted-secret>", "next"}},
        {"a value that starts with '#'", "password:\n#Hunter2xyz\nok", false, {"password:", "<redacted-secret>", "ok"}},
        {"a date alone is a value", "password:\n17.12.1990\nok", false, {"password:", "<redacted-secret>", "ok"}},
        // Headers listed indented are no folds; a blank line ends the headers.
        {"headers listed indented",
         "LogHttp: Request headers:\n    Authorization: Bearer abc\n    Content-Type: application/json\n    Accept: */*", false,
         {"LogHttp: Request headers:", "Authorization=<redacted-secret>", "Content-Type: application/json", "Accept: */*"}},
        {"a fold that reads like a key", "Cookie: sid=Xk9pQ7mWz;\n  remember me: Pq7mW2xkz\nnext", false,
         {"Cookie=<redacted-secret>", "<redacted-secret>", "next"}},
        {"a body after the headers", "Set-Cookie: session=abc; Path=/\n\n  {\n    \"players\": 12\n  }", false,
         {"Set-Cookie=<redacted-secret>", "{", "\"players\": 12", "}"}},
    });
}

// The log may come in several encodings and with several kinds of line break, so the bytes have to
// be turned into UTF-8 and split before a label can be found. The same three lines are used for
// most rows, so that a difference in the result can come only from the decoding.
TEST(SupportRedaction, DecodingAndLineBoundaries) {
    // Writes each code unit with its low byte first. No byte order mark is added; the rows that
    // need one put it in front.
    const auto utf16le = [](const std::u16string& text) {
        std::string out;
        // The comma joins both appends into the one statement of the loop, so the two bytes of a
        // unit stay together and in order.
        for (const char16_t unit : text) out += static_cast<char>(unit & 0xFF), out += static_cast<char>(unit >> 8);
        return out;
    };
    // The same with the high byte first. The two helpers differ only in that order.
    const auto utf16be = [](const std::u16string& text) {
        std::string out;
        // The high byte is appended before the low one, so an ASCII letter comes out as a zero
        // byte and then the letter.
        for (const char16_t unit : text) out += static_cast<char>(unit >> 8), out += static_cast<char>(unit & 0xFF);
        return out;
    };
    const std::u16string text = u"first line\r\nsecond \u00e9 line\r\nthird\r\n";
    const std::vector<std::string> all{"first line", "second \xc3\xa9 line", "third"};
    // The result when the snapshot is marked as truncated: the first line may be a fragment and is
    // left out.
    const std::vector<std::string> cut{"second \xc3\xa9 line", "third"};
    // Some literals are split in two because a hex escape takes as many hex digits as follow it:
    // "\x0b" directly before a 'b' would be read as one longer escape. In the odd row three bytes
    // cannot be UTF-16, so the text is read as UTF-8, and each byte of the mark turns into a
    // replacement character.
    expect_tails({
        {"UTF-16LE without a mark", utf16le(text), false, all},
        {"UTF-16LE with a mark", "\xff\xfe" + utf16le(text), false, all},
        {"UTF-16BE with a mark", "\xfe\xff" + utf16be(text), false, all},
        {"truncated loses its first line", utf16le(text), true, cut},
        {"UTF-8 with a mark", "\xef\xbb\xbf" "first line\nsecond \xc3\xa9 line\rthird", false, all},
        {"odd UTF-16 falls back to UTF-8", "\xff\xfe" "a", false, {"\xef\xbf\xbd\xef\xbf\xbd" "a"}},
        {"every boundary", "a\x0b" "b\x0c" "c\x1c" "d\xc2\x85" "e\xe2\x80\xa8" "f\xe2\x80\xa9" "g\r\n", false,
         {"a", "b", "c", "d", "e", "f", "g"}},
        {"empty", "", true, {}},
    });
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
SECRET = '<redacted-secret>'
def pronounceable(w):
    vowel = lambda c: c in 'aeiouyAEIOUY'
    if len(w) >= 3 and not any(vowel(c) for c in w): return False
    n = 0
    for c in w:
        n = 0 if vowel(c) else n + 1
        if n >= 5: return False
    return True
def isdigits(s): return s != '' and all('0' <= c <= '9' for c in s)
def word_like(seg):
    if isdigits(seg): return len(seg) <= 20
    i = 0
    while i < len(seg) and not ('0' <= seg[i] <= '9'): i += 1
    head, digits = seg[:i], seg[i:]
    if digits and not isdigits(digits): return False
    if len(head) == 1: return len(digits) <= 4
    if len(head) >= 2 and all('A' <= c <= 'Z' for c in head):
        if len(head) <= 4: return len(digits) <= 2
        return len(head) <= 16 and len(digits) <= 4 and pronounceable(head)
    if len(digits) > 4: return False
    engine = lambda k: len(head) >= k + 2 and head[0] in 'FAUTSIE' and (k == 1 or head[1] == 'U') and 'A' <= head[k] <= 'Z' and 'a' <= head[k + 1] <= 'z'
    at = 2 if engine(2) else 1 if engine(1) else 0
    while at < len(head):
        up = 'A' <= head[at] <= 'Z'
        end = at + (1 if up else 0)
        while end < len(head) and 'a' <= head[end] <= 'z': end += 1
        if end - at - (1 if up else 0) < 2 or not pronounceable(head[at:end]): return False
        at = end
    return head != ''
def readable(run):
    if '+' in run: return False
    pieces = [p for p in re.split(r'[/_-]', run) if p]
    return bool(pieces) and all(word_like(p) for p in pieces)
RUN = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/_-'
def guid(run):
    g = run.split('-')
    return len(g) == 5 and all(lo <= len(x) <= hi and all(c in '0123456789abcdefABCDEF' for c in x)
                               for x, lo, hi in zip(g, (8, 4, 3, 3, 12), (8, 4, 5, 5, 12)))
LABEL = set('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.[]')
DECODABLE = set(RUN) | LABEL | set('=:&?')
def named(code):
    if code >= 0x80: return None
    return chr(code) if chr(code) in DECODABLE or chr(code) in '"\'' else None
def escaped(s, at):
    h = s[at:at + 2]
    if len(h) < 2 or not all(c in '0123456789abcdefABCDEF' for c in h): return None
    return named(int(h, 16))
def numbered(s, at, base, close):
    digits = '0123456789abcdefABCDEF' if base == 16 else '0123456789'
    end = at
    while end < len(s) and end - at < 6 and s[end] in digits: end += 1
    if end == at or end >= len(s) or s[end] != close: return None
    c = named(int(s[at:end], base))
    return (c, end + 1) if c is not None else None
SPELLINGS = {'url': '\ue022\ue027', 'url2': '\ue122\ue127', 'esc': '\ue222\ue227', 'html': '\ue322\ue327'}
ENCODED = ''.join(SPELLINGS.values())
def spelled(c, how): return SPELLINGS[how]['"\''.index(c)] if c is not None and c in '"\'' else c
def decode(src, join=False):
    out, frm, at, n = [], [], 0, len(src)
    def emit(c, start): out.append(c); frm.append(start)
    while at < n:
        c = src[at]
        if c == '\\':
            run = at
            while run < n and src[run] == '\\': run += 1
            if join and run == at + 1 and run < n and src[run] in '\r\n':
                at = run + (2 if src[run:run + 2] == '\r\n' else 1); continue
            if join and run == at + 3 and run < n and src[run] in 'nr':
                at = run + (3 if src[run:run + 3] == 'r\\n' else 1); continue
            if run < n and src[run] == '/':
                emit('/', at); at = run + 1; continue
            if src[run:run + 3] in ('u00', 'U00') and escaped(src, run + 3) is not None:
                emit(spelled(escaped(src, run + 3), 'esc'), at); at = run + 5; continue
            if src[run:run + 1] == 'x' and escaped(src, run + 1) is not None:
                emit(spelled(escaped(src, run + 1), 'esc'), at); at = run + 3; continue
            if src[run:run + 2] == 'u{' and numbered(src, run + 2, 16, '}'):
                c, end = numbered(src, run + 2, 16, '}'); emit(spelled(c, 'esc'), at); at = end; continue
            while at < run: emit('\\', at); at += 1
            continue
        if c == '%' and escaped(src, at + 1) is not None:
            emit(spelled(escaped(src, at + 1), 'url'), at); at += 3; continue
        if c == '%' and src[at + 1:at + 3] == '25' and escaped(src, at + 3) is not None:
            emit(spelled(escaped(src, at + 3), 'url2'), at); at += 5; continue
        if src.startswith('&amp;', at):
            emit('&', at); at += 5; continue
        if src.startswith('&quot;', at) or src.startswith('&apos;', at):
            emit(spelled('"' if src[at + 1] == 'q' else "'", 'html'), at); at += 6; continue
        hexed = src[at:at + 3] in ('&#x', '&#X')
        if src.startswith('&#', at) and numbered(src, at + (3 if hexed else 2), 16 if hexed else 10, ';'):
            c, end = numbered(src, at + (3 if hexed else 2), 16 if hexed else 10, ';'); emit(spelled(c, 'html'), at); at = end; continue
        emit(c, at); at += 1
    frm.append(n)
    return ''.join(out), frm
def apply(src, frm, edits):
    out, copied = [], 0
    for s, e, w in edits:
        out.append(src[copied:frm[s]] + w); copied = frm[e]
    return ''.join(out) + src[copied:]
def runs(src):
    text, frm = decode(src)
    edits, at, n = [], 0, len(text)
    while at < n:
        if text[at] not in RUN:
            at += 1; continue
        end = at
        while end < n and text[end] in RUN: end += 1
        padded = end
        while padded < n and text[padded] == '=': padded += 1
        if not (padded - end <= 2 and (padded == n or text[padded] not in RUN)): padded = end
        run = text[at:end]
        secret = len(run) >= 16 and (len(run) > 20 if isdigits(run) else not readable(run) and not guid(run))
        if secret: edits.append((at, padded, SECRET))
        at = padded
    return apply(src, frm, edits)
def tokens(text):
    text = sub(r"(?<![A-Za-z0-9_-])e(?:yJ|yA|wo|w0|wk)[A-Za-z0-9_-]{8,}(?:\.[A-Za-z0-9_-]*){1,4}", SECRET, text)
    text = sub(r"(?<![A-Za-z0-9_])(?:[A-Za-z0-9_-]{28,}\.{1,2}[A-Za-z0-9_.-]{8,}|[A-Fa-f0-9]{32,}|[A-Za-z0-9+/_-]{48,}={0,2}|[A-Za-z0-9_-]{43,})(?![A-Za-z0-9_])", SECRET, text)
    return runs(text)
def classify(label, query):
    pieces = [p.lower().replace('_', '').replace('-', '') for p in re.split(r'[.\[\]]', label) if p]
    if not pieces: return None
    last = pieces[-1]
    if len(pieces) == 1 and last in ('authorization', 'proxyauthorization', 'cookie', 'setcookie'): return 'header'
    if len(pieces) == 1 and last == 'bearer': return 'bearer'
    for p in pieces:
        if any(w in p for w in ('token', 'secret', 'passw', 'passphrase', 'apikey', 'privatekey', 'credential', 'signature', 'session', 'cookie', 'authorization', 'bearer', 'ticket')) \
           or any(p.endswith(w) for w in ('pwd', 'salt', 'hash', 'accesskey', 'secretkey', 'signingkey', 'authkey', 'encryptionkey', 'masterkey', 'clientkey')) \
           or p in ('pass', 'sid', 'jwt', 'otp'):
            return 'secret'
    if query and last in ('key', 'auth', 'code', 'sig', 'hmac', 'mac'): return 'query'
    if any(last.endswith(w) for w in ('user', 'username', 'userid', 'account', 'accountname', 'accountid', 'player', 'playername', 'playerid', 'persona', 'email', 'login', 'displayname', 'steamid')): return 'identity'
    return None
def after_api(text, at):
    end = at
    while end > 0 and text[end - 1] in ' \t': end -= 1
    if end == at or end < 3: return False
    return text[end - 3:end].lower() == 'api' and (end == 3 or text[end - 4] not in LABEL)
def skip(text, at):
    while at < len(text) and text[at].isspace(): at += 1
    return at
QUOTES = [('"', '"'), ("'", "'"), ('`', '`'), ('\u201c', '\u201d'), ('\u2018', '\u2019'), ('\u201e', '\u201c'), ('\u00ab', '\u00bb')] + [(q, q) for q in ENCODED]
def quote_opening(text, at):
    return next((i for i, (o, _) in enumerate(QUOTES) if text.startswith(o, at)), -1)
def closing_quote(text, at):
    return next((len(c) for _, c in QUOTES if text.startswith(c, at)), 0)
def quote_close(text, at, q, escapes):
    close, i, n = QUOTES[q][1], at, len(text)
    while i < n:
        if text[i] == '\\':
            run = i
            while run < n and text[run] == '\\': run += 1
            closing = text.startswith(close, run)
            if closing and ((run - i) % 2 == 0 if escapes == 0 else run - i == escapes): return run + len(close)
            i = run + (len(close) if closing else 0)
            continue
        if escapes == 0 and text.startswith(close, i):
            if q > 1 or text[i + 1:i + 2] != close: return i + len(close)
            i += 1
        i += 1
    return None
def nest_open(nest): return nest[0] > 0 or nest[1] >= 0
def nested_end(text, at, nest):
    n = len(text)
    while at < n:
        if nest[1] >= 0:
            end = quote_close(text, at, nest[1], nest[2])
            if end is None: return n
            nest[1] = -1
            if nest[0] == 0: return end
            at = end; continue
        e = 0
        while at + e < n and text[at + e] == '\\': e += 1
        q = quote_opening(text, at + e)
        if q >= 0:
            nest[1], nest[2] = q, e; at += e + len(QUOTES[q][0]); continue
        if e == 0 and text[at] in '{[(': nest[0] += 1
        if e == 0 and text[at] in '}])':
            nest[0] -= 1
            if nest[0] == 0: return at + 1
        at += max(e, 1)
    return n
def nest_opening(text, at):
    e = 0
    while at + e < len(text) and text[at + e] == '\\': e += 1
    q = quote_opening(text, at + e)
    if q >= 0: return [0, q, e], at + e + len(QUOTES[q][0])
    if e == 0 and at < len(text) and text[at] in '{[(': return [1, -1, 0], at + 1
    return None
def bare_end(text, at, query, nest=None):
    start = at
    while at < len(text) and not text[at].isspace() and text[at] not in ',;' and not (query and text[at] in '&#'):
        if nest is not None and (at == start or text[at - 1] in '&:'):
            opening = nest_opening(text, at)
            if opening:
                nest[:] = opening[0]
                at = nested_end(text, opening[1], nest)
                if nest_open(nest): return len(text)
                continue
        at += 1
    return at
def sep_at(text, at):
    if text[at:at + 2] in ('=>', ':='): return 2
    return 1 if at < len(text) and text[at] in '=:' else 0
def sensitive(label): return label != '' and all(c in LABEL for c in label) and classify(label, False) is not None
def value_end(text, at, query):
    while True:
        e = 0
        while at + e < len(text) and text[at + e] == '\\': e += 1
        q = quote_opening(text, at + e)
        if q >= 0:
            op = at + e + len(QUOTES[q][0])
            nest = [0, q, e]
            end = nested_end(text, op, nest)
            if nest_open(nest): return len(text)
            sep = skip(text, end)
            n = 0 if query else sep_at(text, sep)
            close = end - len(QUOTES[q][1]) - e
            if n == 0 or close < op or not sensitive(text[op:close]): return glued(text, end, query)
            end = sep + n
        else:
            nest = [0, -1, 0]
            end = bare_end(text, at, query, None if query else nest)
            if nest_open(nest): return len(text)
            if end == at: return at
            word = text[at:end]
            label = word[:-2] if word[-2:] in ('=>', ':=') else word[:-1] if word[-1] in ':=' else ''
            scheme = word.lower().replace('_', '').replace('-', '') in ('bearer', 'basic', 'digest', 'negotiate', 'token', 'mac', 'hoba', 'ntlm')
            if query or not (sensitive(label) or scheme): return end
        nxt = skip(text, end)
        if nxt >= len(text) or text[nxt] in ',;': return end
        at = nxt
def block(word): return re.fullmatch(r'[|>][-+1-9]{0,2}', word) is not None
def part_end(text, at):
    for i in range(at, len(text) - 1):
        if text[i:i + 2] == '--' and (i == 0 or (text[i - 1] < '\x80' and text[i - 1].isspace()) or (i >= 2 and text[i - 2:i] in ('\\n', '\\r'))): return i
    return len(text)
def is_option(text, at, label):
    d = 2 if label.startswith('--') else 1 if label.startswith('-') else 0
    if d: return len(label) > d and label[d].isascii() and label[d].isalpha()
    if at == 0 or text[at - 1] != '/': return False
    if at >= 2 and not text[at - 2].isspace() and quote_opening(text, at - 2) < 0: return False
    we = at - 2 if at >= 2 else 0
    while we > 0 and text[we - 1].isspace(): we -= 1
    w = we
    while w > 0 and 'A' <= text[w - 1] <= 'Z': w -= 1
    return text[w:we] not in ('GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS')
def label_word(w):
    at = 0
    while at < len(w) and w[at] == '\\': at += 1
    q = quote_opening(w, at)
    at = at + len(QUOTES[q][0]) if q >= 0 else 0
    end = at
    while end < len(w) and w[end] in LABEL: end += 1
    after = end
    while after < len(w) and w[after] == '\\': after += 1
    after = after + closing_quote(w, after) if closing_quote(w, after) else end
    n = sep_at(w, after)
    if n == 0 or not sensitive(w[at:end]): return False
    return (after > end or after + n == len(w)) if q >= 0 else after + n == len(w)
def shell_end(text, at, stops=''):
    n = len(text)
    while at < n:
        if text[at].isspace():
            b = at
            while b > 0 and text[b - 1] == '\\': b -= 1
            if text[at] == ' ' and (at - b) % 2 == 1:
                at += 1; continue
            break
        if text[at] in stops: break
        if stops and text[at] in LABEL and (at == 0 or text[at - 1] not in LABEL):
            e = at
            while e < n and text[e] in LABEL: e += 1
            if text[at:e] in ('-u', '-U', '--user', '--proxy-user') or text[at:e][:11].lower() in ('player', 'playername', 'playerid') or (classify(text[at:e], False) is not None and (text[at] == '-' or separated(text, e))): break
        e = 0
        while at + e < n and text[at + e] == '\\': e += 1
        q = quote_opening(text, at + e)
        if q >= 0:
            op = at + e + len(QUOTES[q][0])
            close = next((c for c in (quote_close(text[:op + 256], op, q, b) for b in range(e, -1, -2)) if c is not None), None)
            at = close if close is not None else op
            continue
        at += max(e, 1)
    return at
def separated(text, end):
    after = end
    while after < len(text) and text[after] == '\\': after += 1
    after = after + closing_quote(text, after) if closing_quote(text, after) else end
    sep = skip_gap(text, after)
    n = sep_at(text, sep)
    if n == 1 and sep == end and text[sep:sep + 2] == '::' and sep + 2 < len(text) and (text[sep + 2] in RUN and text[sep + 2] not in '+/-' or text[sep + 2] == '~'): n = 0
    return n > 0
def glued(text, end, query):
    q = end - 1
    if end <= 0 or end >= len(text) or text[q - 1:q] == '\\': return end
    c, run = text[end], end
    while run < len(text) and text[run] == '\\': run += 1
    if run < len(text) and closing_quote(text, run):
        if quote_opening(text, run) < 0: return end
    elif run == end and (c.isspace() or c in '{[()]}=:,;&#?'): return end
    if c == '%' and escaped(text, end + 1) is None:
        h = text[end + 1:end + 3] if text[end + 1:end + 3] != '25' else text[end + 3:end + 5]
        if len(h) == 2 and all(x in '0123456789abcdefABCDEF' for x in h) and chr(int(h, 16)) in '}]),; ': return end
    return shell_end(text, end, ',;}])' + ('&#' if query else ''))
def word_quote(text, at):
    q = at - 1
    if q < 0 or quote_opening(text, q) < 0: return None
    s = q
    while s > 0 and text[s - 1] == '\\': s -= 1
    if s > 0:
        b = text[s - 1]
        if not (b.isspace() or b in '{[(=:,' or (b == '>' and text[s - 2:s - 1] == '=')): return None
    return quote_opening(text, q), q - s
def file_line(text, at, end):
    name = text[at:end]
    dot = name.rfind('.')
    if dot <= 0 or name[dot + 1:] not in ('c', 'cc', 'cpp', 'cxx', 'h', 'hh', 'hpp', 'hxx', 'inl', 'ipp', 'm', 'mm', 'cs', 'java', 'kt', 'py', 'js', 'ts', 'rs', 'go', 'swift', 'lua'): return False
    d = end + 1
    while d < len(text) and '0' <= text[d] <= '9': d += 1
    return end < len(text) and text[end] == ':' and d > end + 1 and (d == len(text) or text[d].isspace() or text[d] in '),:;')
def category_at(text):
    at = skip(text, 0)
    while at < len(text) and text[at] == '[':
        close = text.find(']', at + 1)
        if close < 0 or close - at > 64: break
        at = skip(text, close + 1)
    return at if re.match(r'Log[A-Z][A-Za-z0-9_]*:', text[at:]) else -1
def user_option_end(text, at, end, label):
    if label in ('-u', '-U', '--user', '--proxy-user'):
        v = end + 1 if text[end:end + 1] == '=' and sep_at(text, end) == 1 else skip(text, end)
    elif len(label) > 2 and label[:2] in ('-u', '-U') and label[2] != '-' and text[end:end + 1] == ':' and sep_at(text, end) == 1 \
            and any(m.start() < at and m.group().lower() in ('curl', 'curl.exe') for m in re.finditer(r'[A-Za-z0-9_.\[\]-]+', text)):
        v = at + 2
    else: return None
    if v == end or v >= len(text) or text[v].isspace(): return None
    e = shell_end(text, v)
    if ':' not in text[v:e] or label_word(text[v:e]): return None
    return (v if v == at + 2 else end, e)
def credentials_follow(text, end):
    at = skip(text, end)
    if at == end: return False
    stop = at
    while stop < len(text) and (text[stop] in RUN or text[stop] == '='): stop += 1
    return stop - at >= 4 and any(not ('a' <= text[i] <= 'z') and not (i == at and 'A' <= text[i] <= 'Z') for i in range(at, stop))
def skip_gap(text, at):
    while True:
        at = skip(text, at)
        run = at
        while run < len(text) and text[run] == '\\': run += 1
        if run == at or run >= len(text) or text[run] not in 'nrt': return at
        at = run + 1
def labelled(src, identities):
    text, frm = decode(src, True)
    edits, at, n, form = [], 0, len(text), None
    cat = category_at(text)
    def add(s, e, w):
        if edits and s < edits[-1][1]: edits[-1] = (edits[-1][0], max(edits[-1][1], e), edits[-1][2])
        else: edits.append((s, e, w))
    while at < n:
        if text[at] not in LABEL or (at > 0 and text[at - 1] in LABEL):
            at += 1; continue
        end = at
        while end < n and text[end] in LABEL: end += 1
        label = text[at:end]
        if at <= cat < end:
            at = end; continue
        if at > 1 and text[at - 1] == '+' and text[at - 2] in LABEL:
            start = at - 1
            while start > 0 and at - start < 256 and text[start - 1].isascii() and (text[start - 1].isalnum() or text[start - 1] in ".!#$%&'*+/=?^_`{|}~-"): start -= 1
            m = EMAIL.match(src, frm[start])
            if m and m.end() > frm[at]:
                at = end; continue
        # a label inside a value taken is read too: its own value widens that one's
        inside, count = bool(edits) and at < edits[-1][1], len(edits)
        go = lambda x: end if inside else (edits[-1][0] if len(edits) > count else x)
        kind = classify(label, at > 0 and text[at - 1] in '?&')
        if kind is None and label.lower().replace('_', '').replace('-', '') == 'key' and after_api(text, at): kind = 'secret'
        if kind is None and not identities and label.lower().replace('_', '').replace('-', '') == 'name':
            sep = skip(text, end)
            if sep < n and text[sep] == '=':
                def quote_at(i):
                    while i < n and text[i] == '\\': i += 1
                    return i + 1 if i < n and text[i] in '"\'' + ENCODED else 0
                op = skip(text, sep + 1)
                op = quote_at(op) or op
                close = op
                while close < n and text[close] in LABEL: close += 1
                named = text[op:close]
                name_end = quote_at(close) or close
                if form is None: form = 'form-data' in ''.join(c.lower() if c < '\x80' else c for c in text)
                if form and sensitive(named) and classify(named, False) != 'identity':
                    body = part_end(text, name_end)
                    if skip(text, name_end) < body: add(name_end, body, ' <redacted-secret> ')
                    at = go(body); continue
        if not identities:
            taken = user_option_end(text, at, end, label)
            if taken:
                add(taken[0], taken[1], '=<redacted-secret>'); at = go(taken[1]); continue
            folded = label.lower().replace('_', '').replace('-', '')
            if kind is None and (folded == 'converttosecurestring' or (folded == 'basic' and credentials_follow(text, end))): kind = 'bearer'
        if kind is None or ((kind == 'identity') != identities and not (inside and not identities)) or file_line(text, at, end):
            at = end; continue
        after = end
        while after < n and text[after] == '\\': after += 1
        after = after + closing_quote(text, after) if closing_quote(text, after) else end
        sep = skip_gap(text, after)
        value = sep + sep_at(text, sep)
        if value == sep + 1 and sep == end and text[sep:sep + 2] == '::' and sep + 2 < n and (text[sep + 2] in RUN and text[sep + 2] not in '+/-' or text[sep + 2] == '~'):
            value = sep
        wq = word_quote(text, at) if value > sep and after == end else None
        option_word = False
        if value == sep:
            if sep == after: at = end; continue
            if kind != 'bearer':
                option = (kind == 'secret' or (kind == 'header' and label.startswith('-'))) and is_option(text, at, label)
                if not option or sep >= n: at = end; continue
                we = sep
                while we < n and text[we] in LABEL: we += 1
                wa = we
                while wa < n and text[wa] == '\\': wa += 1
                wa = wa + closing_quote(text, wa) if closing_quote(text, wa) else we
                ws = skip_gap(text, wa)
                if we > sep and sep_at(text, ws) and ws > wa and sensitive(text[sep:we]): at = end; continue
                option_word = True
        value = skip(text, value)
        secret = kind != 'identity'
        if secret and block(text[value:bare_end(text, value, False)]): stop = n
        elif option_word:
            we = value
            while we < n and text[we] in LABEL: we += 1
            ns = sep_at(text, we) if we > value else 0
            stop = max(value_end(text, we + ns if ns else value, False), shell_end(text, value))
        elif kind == 'header': stop = n
        elif wq and nest_opening(text, value) is None or wq and text[value:value + 1] in '{[(':
            nest = [0, wq[0], wq[1]]
            e2 = nested_end(text, value, nest)
            if nest_open(nest): stop = n
            else:
                g = glued(text, e2, kind == 'query')
                close = e2 - len(QUOTES[wq[0]][1])
                while close > 0 and text[close - 1] == '\\': close -= 1
                stop = g if g > e2 else close
        else: stop = value_end(text, value, kind == 'query')
        if stop == value:
            at = end; continue
        add(end, stop, '=<redacted-secret>' if secret else '=<redacted-identity>')
        at = go(stop)
    return apply(src, frm, edits)
def scope(m):
    s, a, b = m.string, m.start(), m.end()
    ident = lambda c: c < '\x80' and (c.isalnum() or c == '_')
    te = a
    while te > 0 and s[te - 1] == '>':
        te -= 1
        sp = te
        while sp > 0 and s[sp - 1] == ' ': sp -= 1
        if sp < te and sp > 0 and s[sp - 1] == '>': te = sp
    marker = te < a and any(s[:te + 1].endswith(k) for k in ('<redacted-uri>', '<redacted-email>', '<redacted-path>', '<redacted-identity>', '<redacted-secret>', '<redacted-id>', '<redacted-ip>'))
    before = te > 0 and not marker and ident(s[te - 1])
    after = b < len(s) and (ident(s[b]) or s[b] == '~')
    pieces = s[a:b].split('::')
    if '%' in s[a:b] or len(pieces) < 2 or not (before or after): return False
    for i, p in enumerate(pieces):
        cont = i == 0 and before
        if ':' in p or (not cont and not (i == len(pieces) - 1 and after) if p == '' else not cont and p[0].isdigit()): return False
    return True
def known(v):
    words = v.split()
    return r'(?:\s|[._-]|\\[tnr])*'.join(re.escape(w) for w in words)
EMAIL = re.compile(r"(?<![\w.+-])[a-z0-9.!#$%&'*+/=?^_`{|}~-]{1,256}+@[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w-]|\.[\w-])", I)
def line(text, values):
    text = re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]', ' ', text)
    text = re.sub(r'(?<!\\)(\\(?:\r\n|\r|\n))|[\r\n]', lambda m: m.group(1) or ' ', text)
    if len(text) > 4096:
        cut = not text[4096].isspace() and not text[4095].isspace()
        text = text[:4096]
        if cut: text = re.sub(r'\S+$', '', text) + SECRET
    text = sub(r"\b[a-z][a-z0-9+.-]{1,20}://(?:[^\s<>\"'\\]|\\(?![\"']))+", '<redacted-uri>', text, I)
    text = sub(r"(?<![a-z0-9_])(?:[a-z]:[\\/]|(?<!\\)\\\\)(?!u00[0-7][0-9a-f](?:[a-z0-9_.\[\]-]|\\++u00[0-7][0-9a-f]){0,64}+\\++[\"'])(?:[^\s<>\"'|\\]|\\(?![\"']))+", '<redacted-path>', text, I)
    text = sub(r"(?<![a-z0-9_])/(?:users|home|root|var|tmp|opt|mnt|run|programdata|windows)(?:/(?:[^\s<>\"'\\]|\\(?![\"']))+)+", '<redacted-path>', text, I)
    text = labelled(text, False)
    text = EMAIL.sub('<redacted-email>', text)
    text = tokens(text)
    for v in values:
        text = sub(known(v), '<redacted-identity>', text, I)
    text = labelled(text, True)
    text = sub(r"\b(player(?:name|id)?)\s*(?::|=|\s)\s*([^\s,;]+)", lambda m: m.group(1) + '=<redacted-identity>', text, I)
    text = sub(r"(?<![0-9a-f])[{(]?[0-9a-f]{8}-[0-9a-f]{4}-[1-5]?[0-9a-f]{3,4}-[89ab]?[0-9a-f]{3,4}-[0-9a-f]{12}[})]?(?![0-9a-f])", '<redacted-id>', text, I)
    text = sub(r"\[(?![0-9]+\])[0-9a-f:.%]+\](?::[0-9]{1,5})?", '<redacted-ip>', text, I)
    text = sub(r"(?<![0-9a-f:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[a-z0-9_.-]+)?(?![0-9a-f:])", lambda m: m.group(0) if scope(m) else '<redacted-ip>', text, I)
    text = sub(r"(?<![0-9])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]{1,5})?(?![0-9])", '<redacted-ip>', text)
    text = tokens(text)
    text = sub(r"(?<![0-9])[0-9]{14,20}(?![0-9])", '<redacted-id>', text)
    text = ' '.join(text.split())
    if len(text) > 768: text = text[:767] + '\u2026'
    return text
values = ['Bob Smith', 'alice', '\u00c4nna']
for raw in open(sys.argv[1], encoding='utf-8').read().split('\n'):
    sys.stdout.write(line(raw.replace('\\n', '\n').replace('\\r', '\r'), values).encode('utf-8').hex() + '\n')
)PY";

// Gives two lower-case digits for each byte, the form that Python's hex() writes, so that the two
// results can be compared as plain text even where they hold bytes that do not print.
std::string hex_of(const std::string& bytes) {
    // The index is the digit's value, 0 to 15.
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned. As a plain char, a byte from 0x80 up could be negative, and
    // the shift would give an index before the start of the table.
    for (const unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// Compares the sanitizer with a second implementation of the same rules on lines that nobody wrote
// by hand. A rule changed on one side has to be changed on the other, or this test fails; the
// tables above then say which result is wanted.
TEST(SupportRedaction, MatchesPythonReOnFragmentCorpus) {
    // Many pieces are incomplete on purpose, such as "salt=", "=>", a lone quote or "api-key:".
    // They do something only in front of or behind another piece, and the random joins bring those
    // pairs together. A line break is written as the four characters \r\n, because the corpus has
    // one line for each case.
    const std::vector<std::string> fragments = {
        "Authorization: Bearer abcDEF123", "bearer  tok", "Cookie: a=1; b=2", R"("refresh_token":"r3f r3sh")",
        "password=hunter2", "x=1&token=SECRET&y=2", "GET /p?sessionid=abc&key=k3y#frag", "player Hunter42",
        "username = bob;", "persona:Ann", "https://relay.example.org/v1/Launch/join?x=1", "mail bob.smith+x@example.co.uk",
        "password=ab@cd.ef!Secret99", "a&code=x&key%3Dme@x.org&b",
        R"(C:\Users\bob\AppData\log.txt)", "/home/bob/.cache/x", "/usr/lib/x", "{123e4567-e89b-12d3-a456-426614174000}",
        "[fe80::1]:443", "fe80::1%eth0", "10:15:30", "1.0.0.40", "192.168.1.20:7777", std::string(40, 'a'),
        "Zx9_-Qw8aB3_-aB3_-aB3_-aB3_-aB3_-aB3_-aB3_-", "eyJhbGciOiJIUzI1NiJ9xxxxxxxxxx.eyJzdWIiOiIxIn0", "76561198000000000",
        "ALICE", "malicex", "bob smith", "\xc3\xa4NNA", "Caf\xc3\xa9", "\xe2\x80\x8b", "\xc2\xa0", "\t", "\\r\\n", "ticket: t1",
        "api-key=k", "set-cookie: s=1", "proxy-authorization: Basic dXNlcg==", "access token = abc", "x", ",", ";", "\"",
        "session_token:\"v\"", "login=me@example.org", "::", "a:b:c", "user is bob",
        "token_type: Bearer access_token: t0k", "Bearer Bearer t0k", "Bearer Cookie: sid=t0k", R"("password":"a\"B c")",
        "{'pwd': 'x y'}", R"(\"passphrase\":\"p\\\"q r\")", "salt=", "hash: ", "client_secret=", "?auth_token=a",
        "?id_token=b", "X-Auth-Token: z", "q2Jg+Cp/Qp1jIaB8", "aGDyfC4hg91ruPR=", "Content/Maps/Forest/Lakeside01",
        "application/json", "Qm9yZ2Vz+aB3/kLm7Pq2Rt+Yb4N/Gf6Ds1Ke5Ua+Wj0", "/",
        "user[password]=u5p", R"("password" => "p q")", "private_key: pk", "api-key:", "Authorization: Basic dXNlcg",
        "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "/a/b;token=t", "?sig=s1&n=2", "bvx_session=v",
        "T_Forest_Ground_01_Diffuse", "Zx9_-Qw8aB3_-aB3", "bob\t  SMITH", "bob\tSmith", "BOB_smith", "user_id=1234567",
        "{123e4567-e89b-12d3-a456-426614174000", "=>", "token=", R"(\")", "X-Amz-Credential=c", "0123456789abcdef==",
        "deadbeefcafebabe", "12345678901234567890123",
        "api key = k3y", "x-user=u", "a-ticket: t", "superuser=s",
        R"({"p\u0061ssword":"Summer2024!"})", R"(Zk3QmV9p\u002BL2xR7tY4\/wE8s)", "\\u003D", "%3D", "&amp;",
        "user%5Bpassword%5D=Summer2024", "body=username%3Dhunter%26password%3DxP23wUJc",
        "redirect_uri=https%3A%2F%2Fh%2Fcb%3Ftoken%3DAlnlQqfE0", "/cb?a=1&amp;sig=3eLfw4jZUjwy",
        R"(Content-Disposition: form-data; name="password")", "--XyZ", "name=token", "auth_token := hunter_warden",
        R"(token= "password": "correct horse")", "id_81576824938652505895329", "password: |", "FSceneViewport::OnFocusLost()",
        "Foo::Bar::Baz(int)", "[100]LogSteam:", "std::vector", "Foo::~Foo", "dead::beef", "x::1", "[7]",
        R"({\"\\u0074oken\":\"Summer2024\"})", R"(\\host\share)",
        R"(credentials: {"password": "Summer 2024"})", R"(passwords: ["a b", "c"])", R"(salt=&"passphrase":"x y")",
        "password=`a b`", "\u201Cpassword\u201D: \u201Ca b\u201D", "\u2018pwd\u2019: \u2018x y\u2019", "secret: (x (y",
        "{'a': [1, 2]}", "-Password 'a b'", "--client-secret k9", "/token k9 /quiet", "POST /token 200", "curl -u u:p",
        "git push -u origin", R"({"auth":"Basic aHVudGVyOkxMRXk="})", "Basic settings", "password&#61;k9",
        "&#x26;key&#X3d;k", R"(password\x3Dk9)", R"(p\u{61}ssword=k)", "%2526sig%253Dk", "q=%7B%22token%22%3A%22Kx7%22%7D",
        R"(password\t= k9)", "TGraphTask<FTask>::ExecuteTask()", "std::vector<int>::push_back()", "FTickFunctionTask::DoTask()",
        "UAnimalManagerComponent::BeginPlay()", "x>::1", "<int>::fe80:1",
        R"({"password":"Xk9%22pQ7mW"})", R"({"token":"%22Kx7%22"})", "password='Sum%27Win'", R"(%2522a"b%2522)",
        R"(-U "password": "Summer2024")", R"(pass\r\nword=k9)", R"("password\r\n": "M0C")", "A<32> >::Add()",
        "a<b> >::fe80:1", "Cookie: theme=dark", R"({\u0022password\u0022:\u0022Hun ter\u0022})",
        "{&quot;token&quot;:&quot;a&#34; b&quot;}", "&#34;secret&#x22;: &#x22;x y&#34;", "&apos;pwd&#39;: &#39;x y&apos;",
        R"(-U "password":"Summer 2024x")", R"(curl -u "ranulf:correct horse")", "--cookie Hunter2x",
        "LogOnlineUser: Display: x", "-Password 'a''b c'", "it''s", "'x'' y", "!#bob@x.org", "\xc3\xa9!bob@x.org",
        "\xe3\x83\xab=ranulf@example.com", "--cookie=a=b;c=d", "/cookie x", R"(-u "token:a b")", "-u user:pw",
        R"(-u "al":"Hun ter")", R"(--user al:"Hun ter")", "--cookie session = s1", "--cookie a=b,c=d", "-Password token = t1",
        "--password abc:def",
        R"(--password token=""H x)", "--password Su,m x", "curl -u 'b:it'\''s w' x", R"(-u "Authorization: N x)", "bob+token=x@e.com",
        "u+password=H;m=b@e.com", "h+password=H@localhost", "as bob@example.com.", R"(--cookie s={"a": 1, "b": "H"})"};
    // The text for the Python script, one case to a line.
    std::string corpus;
    // The same lines in the same order, kept for the C++ side and for the failure message.
    std::vector<std::string> lines;
    // A fixed start value, so that each run builds the same 400 lines and a failure can be
    // repeated. The unsigned type wraps at 32 bits, which is defined behaviour and what the
    // generator needs.
    std::uint32_t state = 12345;
    // The state runs on from line to line, so adding or removing a fragment changes most of the
    // corpus, not only the lines that would use it.
    for (int i = 0; i < 400; ++i) {
        std::string line;
        // One to six fragments. At the start 12345 >> 8 is 48, and 48 % 6 is 0, so the first line
        // has a single fragment.
        const int parts = 1 + static_cast<int>((state >> 8) % 6);
        for (int p = 0; p < parts; ++p) {
            // One step of a linear congruential generator. Its low bits repeat after few steps, so
            // the draws below shift them away before the remainder is taken.
            state = state * 1103515245u + 12345u;
            // The remainder keeps the index inside the list, whatever its length.
            line += fragments[(state >> 8) % fragments.size()];
            // A step of its own for the separator, so that it does not depend on the fragment that
            // was chosen.
            state = state * 1103515245u + 12345u;
            // About one join in three has no space. That glues a value to the next label or a
            // quote to a word, and such joins are where the two sides are most likely to differ.
            line += ((state >> 8) % 3 == 0) ? "" : " ";
        }
        // Stored with the break still spelt out; it is turned into a real one just before the
        // call.
        lines.push_back(line);
        // The break goes between lines and not after the last. The script splits at each break,
        // and one more at the end would give it an extra empty case.
        corpus += (i ? "\n" : "") + line;
    }
    // The script runs once for the whole corpus and prints one line of hex for each case.
    const auto expected = testing::run_python(PYTHON_PIPELINE, corpus);
    // The results are matched by index. With a different count they would be compared with the
    // wrong lines, or read past the end.
    ASSERT_EQ(expected.size(), lines.size());
    // The same three names that stand in the script. It has them in the order in which they are
    // applied, as it does not sort them itself.
    const SensitiveValues values({"Bob Smith", "alice", "\xc3\x84nna"});
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A copy, since the failure message below shows the line as it is in the corpus.
        std::string raw = lines[i];
        // Puts real breaks where the four characters stand, as the script does when it reads the
        // corpus. The loop ends because the two characters put in do not hold the text that is
        // searched for.
        for (std::size_t at; (at = raw.find("\\r\\n")) != std::string::npos;) raw.replace(at, 4, "\r\n");
        // A mismatch shows two hex strings and the source line. The hex has to be turned back into
        // text to be read, but it shows differences in blanks or invalid bytes that plain output
        // would hide.
        EXPECT_EQ(hex_of(sanitize_diagnostic_text(raw, values)), expected[i]) << lines[i];
    }
}

}  // namespace
}  // namespace brackmoor::launcher

#include <fstream>
#include <random>

#include "common/base64.hpp"
#include "common/json/writer.hpp"
#include "launcher/support/support_bundle/sources.hpp"
#include "support/random_text.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

// Random texts that embed a known secret of each shape the launcher meets:
// after redaction no 16 characters of the secret may remain, while the
// paths, media types and error sentences around it stay readable.
class SecretTexts : public testing::RandomText {
public:
    using RandomText::RandomText;

    // Standard base64 of 12 to 35 random bytes holding '+' or '/', padded or not.
    std::string short_base64() {
        // Draws again until the text holds '+' or '/'. These two characters set standard base64
        // apart from the URL-safe kind, and a text without them would not test what the function
        // is named for.
        for (;;) {
            // 12 bytes give 16 characters, and 35 give 48 with their padding. The shortest result
            // therefore still fills the window of 16 characters that the tests search for.
            std::string text = base64::encode(bytes(12 + below(24)));
            // Drops the padding in half of the draws. The position after the last character that
            // is not '=' is where padding would begin; with none there it is the end of the text,
            // and nothing is erased.
            if (below(2) == 0) text.erase(text.find_last_not_of('=') + 1);
            // Checked after the padding is gone, which makes no difference to the answer, since
            // '=' is not one of the two characters.
            if (text.find_first_of("+/") != std::string::npos) return text;
        }
    }
    // A token of one of the launcher's shapes, fit to stand alone in a line.
    std::string token() {
        // Seven outcomes for six shapes: 5 and 6 both fall to the default, so short base64 comes
        // up twice as often as each of the others.
        switch (below(7)) {
            // 16 bytes become 24 characters with their padding.
            case 0: return base64::encode(bytes(16));  // the store's scrypt salt
            // 32 bytes become 44 characters, the last of them padding.
            case 1: return base64::encode(bytes(32));  // the store's scrypt hash
            case 2: return from(HEX, 40);              // launch session values
            case 3: return from(HEX, 32);              // browser session
            case 4: return from(URL_SAFE, 43);         // service bearers
            default: return short_base64();
        }
    }
    // A password: any printable character when quoted, no separator when bare.
    std::string password(bool quoted) {
        // The quoted alphabet adds the blank, the comma, the semicolon, the colon, both quotes and
        // the backslash. Each of them can end or split a value that has no quotes, so a bare
        // password may not hold them if it is to be one value at all.
        const std::string alphabet = quoted ? std::string(URL_SAFE) + "+/=!#%&*?@ ,;:\"'\\" : std::string(URL_SAFE) + "+/=!#%&*?@";
        // 16 to 40 characters, so even the shortest fills the search window once.
        std::string out = from(alphabet, 16 + below(25));
        // A blank at the edge would be folded into the text around it, and the secret would then
        // not be in the output as it was drawn. A fixed letter in front rules that out.
        out.front() = 'k';  // not a blank at either end
        // The digit does the same at the end; it also keeps the last character from being a
        // backslash or a quote.
        out.back() = '7';
        return out;
    }
    // Text that is no secret, to stand around one. Some of the phrases are those that the property
    // test later expects to find again, so a change to their wording has to be made there as well.
    std::string noise() {
        return pick<std::string>({"[12:00:01] net:", "warn", "The private server is not reachable.", "loading",
                                  "Content/Maps/Forest/Lakeside01.umap", "application/json", "retry 3 of 5", "ok"});
    }

    // Lower-case digits only, as the values drawn from it are written.
    static constexpr std::string_view HEX = "0123456789abcdef";
    // The base64url alphabet. It holds neither '+' nor '/', so tokens drawn from it are recognised
    // by other means than those of short_base64.
    static constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
};

// Labels that must be recognised in each of the forms secret_line builds. They carry no separator,
// since the form adds its own, quoted or not. A label with a weaker meaning would not fit here,
// because a random password after it might have no shape to be found by.
const std::vector<std::string> SECRET_LABELS = {
    "password", "passwd", "pwd", "pass", "passphrase", "secret", "salt", "hash", "token", "access_token",
    "refresh_token", "client_secret", "id_token", "auth_token", "api_key", "session_token", "X-Auth-Token"};

// Writes a text as a JSON string. Only the quote and the backslash are escaped, which is enough
// for the printable characters used here; control characters would need more. Applied twice it
// nests: a"b becomes "a\"b", and around that "\"a\\\"b\"".
std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The backslash is escaped as well as the quote. Without it a password that holds a
        // backslash before a quote would end its string too early, and the line would not be the
        // one that was meant.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
// The same with single quotes, as Python prints the strings of a dictionary. A double quote inside
// stays bare here, so the reader must not take it for the end of the value.
std::string python_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// One line holding `secret`: a form of a label and its value, or the token alone.
std::string secret_line(SecretTexts& g, const std::string& secret, bool is_token) {
    // Drawn even when the form chosen below has no use for it. That keeps the order of the random
    // draws the same for all forms.
    const std::string label = g.pick(SECRET_LABELS);
    // Puts readable text before the secret, so that a pass which takes too much to the left is
    // noticed.
    const std::string lead = g.noise() + " ";
    // Forms 0 to 7 put a label or a scheme before the secret. From 8 on it stands alone and can be
    // found only by its shape, so these forms are open to tokens and not to passwords, which may
    // look like anything. 11 and 12 both fall to the default.
    switch (g.below(is_token ? 13 : 8)) {
        case 0: return lead + label + "=" + secret;
        case 1: return lead + label + ": " + secret + " " + g.noise();
        case 2: return lead + "{\"user\":1," + json_quoted(label) + ":" + json_quoted(secret) + ",\"n\":2}";
        case 3: return lead + "{'" + label + "': " + python_quoted(secret) + ", 'n': 2}";
        // A JSON text quoted inside another text. The quotes around label and value are escaped
        // here, so the value has to end at an escaped quote and not at a plain one.
        case 4: return lead + "body=" + json_quoted("{" + json_quoted(label) + ":" + json_quoted(secret) + "}");
        case 5: return lead + "Authorization: Bearer " + secret;
        // Labels and schemes in a row, where the first word after a separator is not yet the
        // secret. The reader has to go on past "Bearer" or a second label to the value itself.
        case 6: return lead + g.pick<std::string>({"token_type: Bearer access_token: ", "Bearer Bearer ",
                                                    "Bearer Cookie: sid="}) + secret;
        // Secrets in a request's query, followed by one more member. The password is a case apart:
        // its alphabet may hold '&' and '#', which end a query value, yet what remains of it must
        // still not show a long piece.
        case 7: return lead + "GET /v1/x" + g.pick<std::string>({"?auth_token=", "?id_token=", "?client_secret=",
                                                                  "?a=1&password="}) + secret + "&n=2";
        case 8: return lead + secret + " " + g.noise();
        // The full stop is no part of the token and must not hide where it ends.
        case 9: return lead + "sent " + secret + ".";
        // Brackets directly at both ends, with no blank to mark the token's borders.
        case 10: return lead + "(" + secret + ")";
        default: {
            // The token straddles the 4,096-character cut.
            const std::size_t before = 4'096 - 1 - g.below(secret.size() - 1);
            // Blanks fill the line up to the secret, so nothing but the token stands next to the
            // cut. The part before the cut may be too short to be known by its shape, and it still
            // has to go.
            return std::string(before - 1, ' ') + " " + secret + " tail";
        }
    }
}

// Searches for pieces and not for the whole secret, since a pass that removes only the middle or
// one end would leave enough to be of use. A secret of 43 characters has 28 windows of 16. The
// secret may not be empty: an empty piece is found in every text, and the answer would be true.
bool keeps_window_of(const std::string& output, const std::string& secret, std::size_t window) {
    // A secret shorter than the window is searched for as a whole. Without this line the loop
    // would not run at all for it, and it would pass unseen.
    window = std::min(window, secret.size());
    // Written as a sum and not as a difference of sizes, so the unsigned values cannot wrap.
    for (std::size_t at = 0; at + window <= secret.size(); ++at) {
        // One window that is found settles the answer; the others need no search.
        if (output.find(secret.substr(at, window)) != std::string::npos) return true;
    }
    return false;
}

// Adds a break after each line, also the last. Text from two lines is thereby kept apart, so a
// window is found only where it stands within one line.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(SupportRedaction, PropertyNoSecretSurvivesInLogsAndJson) {
    // A fixed start value for the generator, so that a failing round comes up again in the next
    // run.
    SecretTexts g(0x5eed'0058);
    // Counts the checks for readable text that were really made, as most of them depend on what
    // the round happened to draw.
    std::size_t readable_seen = 0;
    for (int round = 0; round < 3'000; ++round) {
        // Half of the rounds use a token, which may also stand without a label.
        const bool is_token = g.below(2) == 0;
        // Half of the password rounds use the wide alphabet. Such a password may hold blanks and
        // quotes, and is therefore tied to the quoted forms by the check below.
        const bool quoted_ok = !is_token && g.below(2) == 0;
        // The flag is false for tokens, so the narrow or the wide alphabet is a matter for
        // passwords only.
        std::string secret = is_token ? g.token() : g.password(quoted_ok);
        std::string line;
        // Quoted passwords go in quoted forms; a backslash in a JSON text
        // quoted once more is beyond what the passes follow.
        const auto fits = [&](const std::string& candidate) {
            // The form with the nested JSON text is known by its "body=", and the two other quoted
            // forms further down by the way their object begins. A change to the wording in
            // secret_line has to be followed here.
            const bool body = candidate.find("body=") != std::string::npos;
            // A backslash would be escaped twice in this form, so such a password is sent to
            // another one.
            if (body && secret.find('\\') != std::string::npos) return false;
            // Tokens and bare passwords fit in the forms that are left. A password from the wide
            // alphabet needs one of the three quoted forms, because in a bare one it would end at
            // its first blank or comma, and the rest would be ordinary text.
            return !quoted_ok || body || candidate.find("{\"user") != std::string::npos ||
                   candidate.find("{'") != std::string::npos;
        };
        // Draws a new line with a new label and form until one fits; the secret stays the same.
        // The JSON and the Python object take any of the passwords, so a fitting form can always
        // come up.
        do line = secret_line(g, secret, is_token);
        while (!fits(line));
        // A log of a few lines, or the line inside an indented JSON document.
        std::string log = g.noise() + "\n" + line + "\n" + g.noise() + "\n";
        // In one round out of four the log is replaced by an indented JSON document. The secret
        // then stands on a line of its own under a quoted label, with a readable path right after
        // it that must not be taken along.
        if (g.below(4) == 0) {
            log = "{\n  \"scheme\": \"scrypt-v1\",\n  " + json_quoted(g.pick(SECRET_LABELS)) + ": " +
                  json_quoted(secret) + ",\n  \"path\": \"Content/Maps/Forest/Lakeside01.umap\"\n}\n";
        }
        // Goes through the whole path for logs and not only the single-line call, so state carried
        // between the lines is part of the test. The one sensitive value makes the pass for names
        // run as well.
        const std::string out = joined(log_tail(log, false, SensitiveValues({"ada"})));
        // An ASSERT, so the first leak ends the test and prints the secret, the input and the
        // output of that round. The secret is random and made for this test.
        ASSERT_FALSE(keeps_window_of(out, secret, 16)) << "secret " << secret << "\nin  " << log << "\nout " << out;
        // The other half of the promise: a sanitizer that blanked everything would pass the check
        // above. These three are phrases that noise() can draw.
        for (const char* readable : {"The private server is not reachable.", "Content/Maps/Forest/Lakeside01.umap",
                                     "application/json"}) {
            // A phrase is asked for only if the log holds it. Lines with an Authorization header
            // are left out of this check, while the search for the secret above still covers them.
            if (log.find(readable) != std::string::npos && line.find("Authorization") == std::string::npos) {
                // The phrase may stand on any line of the tail; what counts is that one copy of it
                // survives.
                EXPECT_NE(out.find(readable), std::string::npos) << readable << " in " << out;
                // Counted for the check after the loop.
                ++readable_seen;
            }
        }
    }
    // Guards against a test that passes because it looks at nothing. If the wording of noise()
    // changed and the phrases no longer came up, the checks above would be skipped in silence, and
    // this number would show it.
    EXPECT_GT(readable_seen, 1'000u);
}

// Crash reports whose module fields hold a secret: the record keeps none of
// it (a bare secret of 10 characters not even whole), and the readable
// fields stay.
TEST(SupportRedaction, PropertyNoSecretSurvivesInCrashReports) {
    // Another fixed start value, so this test does not repeat the secrets of the one before.
    SecretTexts g(0xc0a5'0058);
    for (int round = 0; round < 300; ++round) {
        // A third of the rounds use base64. The others use 10 to 42 letters and digits, which
        // includes secrets below the window of 16; those are searched for as a whole, which is the
        // stricter test for a short text without a label.
        const std::string secret =
            g.below(3) == 0 ? g.short_base64()
                            : g.from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 10 + g.below(33));
        // The secret as the whole module name, as a file name behind a path, and as a directory in
        // the middle of one. Cutting a path down to its last part would hide only the third of
        // these.
        const std::string module = g.pick<std::string>(
            {secret, "C:\\Games\\Brackmoor\\" + secret, "C:\\" + secret + "\\engine.dll"});
        // A report in the key and value lines of Windows Error Reporting. The secret can be in up
        // to three places, the application's name, the module and an extra field with a label,
        // while the exception code and the OS version are ordinary values that have to survive.
        std::string report = "Version=1\r\nEventType=APPCRASH\r\nAppName=" +
                             g.pick<std::string>({"brackmoor.exe", secret}) +
                             "\r\nSig[0].Name=Application Name\r\nSig[0].Value=brackmoor.exe\r\n"
                             "Sig[3].Name=Fault Module Name\r\nSig[3].Value=" + module +
                             "\r\nSig[6].Name=Exception Code\r\nSig[6].Value=0xc0000005\r\n"
                             "DynamicSig[1].Name=OS Version\r\nDynamicSig[1].Value=10.0.19045.2.0.0.256.48\r\n"
                             "Sig[9].Name=Extra\r\nSig[9].Value=token=" + secret + "\r\n";
        // Made inside the loop, so that each round has a directory to itself and a report of an
        // earlier round cannot be read again.
        testing::TempDir dir;
        // The stream is a temporary and is closed at the end of this statement, before the file is
        // moved. Binary mode keeps the CR and LF pairs as they are; in text mode Windows would add
        // a second CR.
        std::ofstream(dir.path() / "Report.wer", std::ios::binary) << report;
        // The report must lie in a folder of its own whose name begins like those that Windows
        // makes for a crash.
        fs::create_directories(dir.path() / "AppCrash_brackmoor.exe_1");
        // Moves the finished file into that folder, so the collector finds it one level below the
        // directory it is given.
        fs::rename(dir.path() / "Report.wer", dir.path() / "AppCrash_brackmoor.exe_1" / "Report.wer");
        // Turned into one JSON text, so that a secret is found in whatever field of the record it
        // ended up.
        const std::string record = json::to_compact_json(collect_crash_metadata({dir.path()}, false).wer);
        // The message shows the module and the record, which is enough to see which of the three
        // forms was not covered.
        ASSERT_FALSE(keeps_window_of(record, secret, 16)) << module << "\n" << record;
        // The code has to come out exactly as it was in the report, since it is what makes a crash
        // report useful.
        EXPECT_NE(record.find("\"exceptionCode\":\"0xc0000005\""), std::string::npos) << record;
        EXPECT_NE(record.find("\"osVersion\":\"10.0.19045.2.0.0.256.48\""), std::string::npos) << record;
    }
}

}  // namespace
}  // namespace brackmoor::launcher
