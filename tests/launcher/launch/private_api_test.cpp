// The launcher's account-service client end to end over real loopback
// sockets: origins, the transport's no-proxy and no-redirect rules, the
// client's request shapes and its refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/hunt_times.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/service_origins.hpp"
#include "support/recording_http_server.hpp"
#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace brackmoor::launcher {
namespace {

using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::ScriptedAnswer;

// These two values are repeated literally in the Python script of oracle_bodies(), so a change
// here has to be made there too or the request bodies stop matching.
const std::string USERNAME = "hunter.one";
const std::string PASSWORD = "correct horse 1";
const std::string TOKEN = "tok_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm";  // 43 URL-safe characters
const std::string ACCOUNT_ID = "0123456789abcdef0123456789abcdef";
// Forty characters, the same as the "1" * 40 in the Python script. The three launch values must
// differ from each other: a launch answer whose access token equals its session is refused, as
// CatalogTable checks.
const std::string SESSION_ID = "1111111111111111111111111111111111111111";
const std::string ACCESS = "2222222222222222222222222222222222222222";
const std::string REFRESH = "3333333333333333333333333333333333333333";
const std::string JSON_UTF8 = "application/json; charset=utf-8";

// Turns a launcher refusal into its text, with a fixed sentinel for success. Only LauncherError is
// caught, so an exception of another type escapes and fails the test instead of passing for a
// refusal.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const LauncherError& error) {
        return error.what();
    }
    return "<no error>";
}

// Builds a signed-in state directly from the constants, so a test can call routes that need a
// session without logging in first and without adding a request to the server's record.
AccountSession a_session() { return AccountSession(TOKEN, Account(ACCOUNT_ID, USERNAME, "Hunter One")); }

// The JSON is joined as raw text with no escaping, so a display name passed here must not contain
// quotes or backslashes. The name is placed unchanged, which lets a caller send a decomposed one.
std::string session_answer(const std::string& display_name = "Hunter One") {
    return R"({"session_token":")" + TOKEN + R"(","account":{"id":")" + ACCOUNT_ID + R"(","username":")" + USERNAME +
           R"(","display_name":")" + display_name + R"("}})";
}

// The layout carries several tests. "reserve.a" has two spawns and "reserve.b" a different one, so
// a spawn can be valid yet belong to the wrong reserve. "time.0900" is listed second, so choosing
// it as the default can be told apart from taking the first entry.
const std::string CATALOG_ANSWER =
    R"({"client_build":"build-1.0","reserves":[{"id":"reserve.a","name":"Alder","spawns":[{"id":"spawn.a1","name":"North"},{"id":"spawn.a2","name":"South"}]},{"id":"reserve.b","name":"Bran","spawns":[{"id":"spawn.b1","name":"Lodge"}]}],"loadouts":[{"id":"loadout.1","name":"Rifle"},{"id":"loadout.2","name":"Bow"}],"time_options":[{"id":"time.0500","name":"05:00"},{"id":"time.0900","name":"09:00"}]})";

const std::string LAUNCH_ANSWER = R"({"status":"ok","session":")" + SESSION_ID + R"(","access_token":")" + ACCESS +
                                  R"(","refresh_token":")" + REFRESH + R"("})";

// Built by hand because the health check demands the charset in the Content-Type header.
// ScriptedAnswer::json() gives a type without it, and the "health no charset" row shows that such
// an answer is refused.
ScriptedAnswer health_answer() {
    return ScriptedAnswer{200,
                          {{"Content-Type", JSON_UTF8}},
                          R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":3})",
                          std::nullopt};
}

// ---- Redaction -----------------------------------------------------------------

TEST(LauncherRedaction, Table) {
    // Bare secrets are recognised by exact length: a run of 40 hex digits in either case, or 43
    // URL-safe characters. One more character of the same kind makes it an ordinary word, so 41
    // hex digits stay, as do the 43 characters followed by "-". A full stop or semicolon ends the
    // run, and the secret is still removed.
    const std::string hex40(40, 'a');
    const std::string url43(43, 'Z');
    // Values after access_token/ and refresh_token/ go by their label instead of their length. The
    // label matches in any case, "abc" is hidden although it is short, the value ends at a space
    // or slash, and a label with nothing after it is left alone. The connect address mixes both
    // rules: its session goes by length, its tokens by label.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"nothing to hide here", "nothing to hide here"},
        {"ACCESS_TOKEN/abc def", "ACCESS_TOKEN/{redacted} def"},
        {"x refresh_token/abc/next", "x refresh_token/{redacted}/next"},
        {"access_token/", "access_token/"},
        {"id " + hex40 + " end", "id {redacted} end"},
        {"id " + std::string(40, 'F') + ".", "id {redacted}."},
        {"id " + hex40 + "b", "id " + hex40 + "b"},
        {"t=" + url43 + ";", "t={redacted};"},
        {"t=" + url43 + "-", "t=" + url43 + "-"},
        {"t=" + url43 + "_x", "t=" + url43 + "_x"},
        {"bvx://connect/" + SESSION_ID + "/access_token/" + ACCESS + "/refresh_token/" + REFRESH,
         "bvx://connect/{redacted}/access_token/{redacted}/refresh_token/{redacted}"},
        {"Bearer " + TOKEN, "Bearer {redacted}"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_helper_output(c.input), c.expected) << c.input;
}

// ---- Origins -------------------------------------------------------------------

TEST(ServiceOrigins, CanonicalTable) {
    // DNS allows at most 63 characters in a label, so 64 is the shortest label that is too long.
    const std::string label64(64, 'a');
    // Canonical form lowers the host, drops a trailing dot and slash, and turns port 08443 into
    // 8443. An explicit :443 is kept, while an empty port after the colon disappears. The long row
    // is 8 + 2,041 = 2,049 characters and is refused as an address, before the hostname rules see
    // its one huge label. The literal with the non-ASCII letter is split after \x9C because the
    // hex escape would otherwise take in the following "C".
    const struct {
        std::string input;
        std::string expected;  // the origin, or the refusal's sentence
        // Refused rows leave this at false, which agrees with the loop, where the flag is set only
        // after an endpoint was built. Note that "127.1" does not count as loopback and falls
        // under the HTTPS rule.
        bool loopback = false;
    } cases[] = {
        {"HTTPS://Community.EXAMPLE.org:08443/", "https://community.example.org:8443"},
        {"https://example.org:443", "https://example.org:443"},
        {"https://example.org:", "https://example.org"},
        {"  https://example.org/  ", "https://example.org"},
        {"http://[::1]:18080", "http://[::1]:18080", true},
        {"http://localhost.", "http://localhost", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"http://127.1", "A non-local private server must use HTTPS."},
        {"http://example.org", "A non-local private server must use HTTPS."},
        {"https://example.org:0", "The private-server port is invalid."},
        {"https://example.org:65536", "The private-server address is invalid."},
        {"https://example.org:8a", "The private-server address is invalid."},
        {"https://[::1", "The private-server address is invalid."},
        {"https://[example]", "The private-server address is invalid."},
        {"https://ex]ample.org", "The private-server address is invalid."},
        {"", "The private-server address is invalid."},
        {"https://example.org\xff", "The private-server address is invalid."},
        {"https://" + std::string(2041, 'a'), "The private-server address is invalid."},
        {"https://example.org/?", "https://example.org"},
        {"https://example.org/#", "https://example.org"},
        {"https://example.org/x", "The private-server address must contain only its origin."},
        {"https://example.org?a=1", "The private-server address must contain only its origin."},
        {"https://example.org#top", "The private-server address must contain only its origin."},
        {"https://user@example.org", "The private-server address must not contain credentials."},
        {"https://user:pw@example.org", "The private-server address must not contain credentials."},
        {"https://a..example.org", "The private-server hostname is invalid."},
        {"https://" + label64 + ".example.org", "The private-server hostname is invalid."},
        {"https://a_b.example.org", "The private-server hostname is invalid."},
        {"https://-a.example.org", "The private-server hostname is invalid."},
        {"https://api.brackmoor.test", "Official Brackmoor services are not private-server account endpoints."},
        {"https://BRACKMOOR-BETA.test.", "Official Brackmoor services are not private-server account endpoints."},
        {"https://notbrackmoor.test", "https://notbrackmoor.test"},
        {"ftp://example.org", "Enter a complete private-server http(s) address."},
        {"example.org", "Enter a complete private-server http(s) address."},
        {"https://", "Enter a complete private-server http(s) address."},
        {"https://B\xC3\x9C" "CHER.example", "https://xn--bcher-kva.example"},
        {"https://fa\xC3\x9F.example", "https://fass.example"},
    };
    for (const auto& c : cases) {
        // Both results are declared inside the loop so that a refused row cannot show the origin
        // or flag of the row before it.
        std::string got;
        bool loopback = false;
        try {
            const PrivateServerEndpoint endpoint(c.input);
            got = endpoint.origin();
            loopback = endpoint.is_loopback();
            // If the canonical text were itself refused, the exception would replace the origin in
            // "got" and the row would fail with that sentence.
            EXPECT_EQ(PrivateServerEndpoint::parse(std::string_view(got)), endpoint) << c.input;  // canonical is a fixed point
        } catch (const LauncherError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.input;
        EXPECT_EQ(loopback, c.loopback) << c.input;
    }

    const PrivateServerEndpoint endpoint("https://example.org");
    EXPECT_EQ(endpoint.url("/health"), "https://example.org/health");
    // A route has to start with a slash and carry neither a query nor a fragment. The empty string
    // fails because it has no leading slash.
    for (const char* bad : {"health", "/a?b", "/a#b", ""}) {
        EXPECT_EQ(error_of([&] { (void)endpoint.url(bad); }),
                  "The launcher attempted an invalid private-server route.")
            << bad;
    }

    // A relay is held to the account address rules and to stricter ones. Surrounding space is
    // refused here although the account address trims it, and plain HTTP on localhost passes the
    // loopback rule but still fails for lack of HTTPS. After that the host must be a public DNS
    // name, which rules out IP addresses, names of one label, and endings such as .test, .lan,
    // .internal and .local.
    const struct {
        std::string input;
        std::string expected;
    } relays[] = {
        {"https://Relay.Example.org.", "https://relay.example.org"},
        {"https://relay.example.org:443", "https://relay.example.org:443"},
        {"", "The remote relay target is invalid."},
        {"https://relay.example.org\xff", "The remote relay target is invalid."},
        {" https://relay.example.org", "The remote relay target is invalid."},
        {"https://relay.example.org:99999", "The remote relay target is invalid."},
        {"https://relay.example.org:x1", "The remote relay target is invalid."},
        {"https://relay.example.org:0", "The private-server port is invalid."},
        {"http://localhost:8080", "Community game routing requires a credential-free HTTPS origin."},
        {"http://relay.example.org", "A non-local private server must use HTTPS."},
        {"https://user@relay.example.org", "The private-server address must not contain credentials."},
        {"https://game.brackmoor.test", "Official Brackmoor services are not private-server account endpoints."},
        {"https://127.0.0.1", "Community game routing requires a public DNS hostname."},
        {"https://[2001:db8::1]", "Community game routing requires a public DNS hostname."},
        {"https://relay", "Community game routing requires a public DNS hostname."},
        {"https://localhost", "Community game routing requires a public DNS hostname."},
        {"https://relay.test", "Community game routing requires a public DNS hostname."},
        {"https://relay.home.lan", "Community game routing requires a public DNS hostname."},
        {"https://relay.internal", "Community game routing requires a public DNS hostname."},
        {"https://relay.invalid", "Community game routing requires a public DNS hostname."},
        {"https://relay.local", "Community game routing requires a public DNS hostname."},
        {"https://a.localhost", "Community game routing requires a public DNS hostname."},
    };
    for (const auto& c : relays) {
        std::string got;
        try {
            got = RemoteRelayEndpoint::parse(c.input).origin();
        } catch (const LauncherError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.input;
    }
    // A JSON value that is not a string gets the same sentence as an unusable string.
    EXPECT_EQ(error_of([] { RemoteRelayEndpoint::from_json(json::Value(5)); }), "The remote relay target is invalid.");

    // The pair's rules.
    const ServiceOrigins defaults = ServiceOrigins::parse(DEFAULT_ACCOUNT_ORIGIN, DEFAULT_RELAY_ORIGIN);
    // The origin equals the constant it was parsed from, so the default has to be stored in
    // canonical form. A trailing slash or a capital in the constant would fail here.
    EXPECT_EQ(defaults.account().origin(), DEFAULT_ACCOUNT_ORIGIN);
    EXPECT_EQ(defaults.relay()->origin(), DEFAULT_RELAY_ORIGIN);
    // A loopback account service may go without a relay. A missing argument, an empty string and a
    // JSON null are three ways of saying so, and all of them give an empty optional.
    EXPECT_FALSE(ServiceOrigins::parse("http://127.0.0.1:8080").relay().has_value());
    EXPECT_FALSE(ServiceOrigins::parse("http://127.0.0.1:8080", "").relay().has_value());
    EXPECT_FALSE(ServiceOrigins::from_json(json::Value("http://localhost"), json::Value("")).relay().has_value());
    EXPECT_FALSE(ServiceOrigins::from_json(json::Value("http://localhost"), json::Value(nullptr)).relay().has_value());
    // For a remote account service the relay is mandatory, and an empty string counts as missing.
    EXPECT_EQ(error_of([] { ServiceOrigins::parse("https://account.example.org"); }),
              "A distinct game relay address is required for a remote account service.");
    EXPECT_EQ(error_of([] { ServiceOrigins::parse("https://account.example.org", ""); }),
              "A distinct game relay address is required for a remote account service.");
    // The two are compared after canonicalisation: the second differs by a capital and a trailing
    // slash and still counts as the same origin.
    EXPECT_EQ(error_of([] { ServiceOrigins::parse("https://x.example.org", "https://X.example.org/"); }),
              "The account service and game relay must use distinct origins.");
    // A value of the wrong JSON type is refused with a sentence that says which of the two
    // addresses was at fault. A null is accepted for the relay, but true is not.
    EXPECT_EQ(error_of([] { ServiceOrigins::from_json(json::Value(1), json::Value(nullptr)); }),
              "The account service address is invalid.");
    EXPECT_EQ(error_of([] { ServiceOrigins::from_json(json::Value("http://localhost"), json::Value(true)); }),
              "The game relay address is invalid.");
    EXPECT_EQ(error_of([] { ServiceOrigins::parse("https://a.example.org", "http://relay.example.org"); }),
              "A non-local private server must use HTTPS.");
}

// ---- Transport -----------------------------------------------------------------

PrivateServerClient client_for(const RecordingHttpServer& server) {
    // The client knows the server only by its origin, so the server has to stay alive for as long
    // as the client sends requests.
    return PrivateServerClient(PrivateServerEndpoint(server.origin()));
}

TEST(PrivateApiTransport, RedirectNotFollowed) {
    // The target is created before the redirecting server because the latter's handler holds a
    // reference to it and reads its origin. It is also destroyed after it, so the reference stays
    // valid while that handler can run.
    RecordingHttpServer second([](const RecordedRequest&) { return health_answer(); });
    RecordingHttpServer first([&](const RecordedRequest&) {
        return ScriptedAnswer{302, {{"Location", second.origin() + "/vessaline/v1/catalog"}}, "", std::nullopt};
    });
    const AccountSession session = a_session();
    const std::string text = error_of([&] { client_for(first).catalog(session); });
    // The caller sees the general rejection, with nothing about a redirect or where it pointed.
    EXPECT_EQ(text, "The private server rejected the launcher request.");
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_TRUE(second.requests().empty());
    // Checking connections as well as requests catches a client that dials the target and then
    // gives up before sending anything.
    EXPECT_EQ(second.connections(), 0);

    // The transport itself: the 3xx surfaces with its status and headers.
    PrivateRequest request;
    request.url = first.origin() + "/x";
    try {
        // A 302 is reported by an exception and not by a returned response, so reaching the next
        // line is itself the failure.
        open_private_request(request, 10);
        ADD_FAILURE() << "a 302 was accepted";
    } catch (const PrivateHttpError& error) {
        EXPECT_EQ(error.status(), 302);
        // The lookup uses a lower-case name for a header sent as "Location", so names match
        // without regard to case.
        EXPECT_EQ(error.header_values("location"), std::vector<std::string>{second.origin() + "/vessaline/v1/catalog"});
    }
    EXPECT_EQ(second.connections(), 0);
}

TEST(PrivateApiTransport, RepeatedHeadersAndReadLimit) {
    RecordingHttpServer server([](const RecordedRequest&) {
        return ScriptedAnswer{200, {{"X-Twice", "one"}, {"X-Twice", "two"}}, std::string(100, 'x'), std::nullopt};
    });
    PrivateRequest request;
    request.url = server.origin() + "/x";
    // The limit cuts the body and raises nothing: of 100 bytes sent, 11 arrive and the status is
    // still 200. A caller that must refuse an oversized answer has to judge it from the length it
    // gets back.
    request.read_limit = 11;
    const PrivateResponse response = open_private_request(request, 10);
    EXPECT_EQ(response.status, 200);
    // Repeated headers stay separate values in the order received and are not joined with a comma.
    // The client relies on this to notice a doubled Content-Type or Retry-After.
    EXPECT_EQ(response.header_values("x-twice"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(response.body, std::string(11, 'x'));
}

// Changes environment variables for the length of a scope. Each change first records the earlier
// state, and the destructor undoes the changes, so a test that ends early or fails still leaves
// the process as it found it. The environment belongs to the whole process, so other threads see
// the changes too.
class ScopedEnvironment {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        // The old value is copied into a string before the change, because the pointer from getenv
        // may no longer be valid once the variable is overwritten.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        // Undoing runs backwards so that a name changed twice ends at its first value. If "x" is
        // replaced by "1" and then by "2", the saved values are "x" and "1"; restoring "1" first
        // and "x" last gives the right result.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    // An empty optional means that the variable did not exist and must be unset again, which
    // differs from a variable holding an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PrivateApiTransport, EnvironmentProxiesIgnored) {
    // The proxy answers 500, so a health result of READY cannot have come through it.
    RecordingHttpServer proxy([](const RecordedRequest&) { return ScriptedAnswer::json(500, "{}"); });
    RecordingHttpServer server([](const RecordedRequest&) { return health_answer(); });
    ScopedEnvironment environment;
    // Both spellings are set because HTTP libraries differ in which one they read.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        environment.set(name, proxy.origin());
    }
    environment.unset("no_proxy");
    environment.unset("NO_PROXY");
    EXPECT_EQ(client_for(server).check_health(), PrivateServiceHealth::READY);
    ASSERT_EQ(server.requests().size(), 1u);
    // A plain HTTP request sent through a proxy would carry the full address here, so the bare
    // path also shows that the client spoke to the server directly.
    EXPECT_EQ(server.requests()[0].target, "/health");
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(PrivateApiTransport, UntrustedCertificate) {
    RecordingHttpServer server([](const RecordedRequest&) { return health_answer(); },
                               testing::make_self_signed_identity());
    // Makes sure that the server really offers TLS. With a plain origin, the checks below would
    // say nothing about certificates.
    ASSERT_EQ(server.origin().rfind("https://", 0), 0u);
    // A certificate failure gets the same sentence as a dead address. It happens during the
    // handshake, before the request is sent, so the server records none.
    EXPECT_EQ(error_of([&] { client_for(server).check_health(); }), "The private server is not reachable.");
    EXPECT_TRUE(server.requests().empty());

    // The process's seams (a test-hook build's account transport) reach a
    // public name at a loopback front that only their CA file vouches for;
    // a request with its own seams uses only those.
    const testing::TlsIdentity identity = testing::make_self_signed_identity("account.example.org");
    RecordingHttpServer front([](const RecordedRequest&) { return health_answer(); }, identity);
    testing::TempDir dir;
    // The certificate is self-signed, so the same PEM serves as the CA file that vouches for it.
    testing::write_all(dir / "ca.pem", identity.certificate_pem);
    // The seams are shared by the whole process. Clearing them in a destructor covers an exception
    // on the way out as well, so later tests do not inherit this CA file and routing.
    struct ResetSeams {
        ~ResetSeams() { set_process_transport_seams({}); }
    } reset;
    PrivateRequest request;
    request.url = "https://account.example.org/health";
    PrivateTransportSeams seams;
    seams.ca_file = dir / "ca.pem";
    // Host and port to match come first, then the address to dial in their place. The request
    // still names account.example.org, the name the certificate was made for, while the connection
    // goes to the loopback port of the front.
    seams.connect_to = {"account.example.org:443:127.0.0.1:" + std::to_string(front.port())};
    set_process_transport_seams(seams);
    EXPECT_EQ(open_private_request(request, 10).status, 200);
    // The default opener must pick up the process seams in the same way as the direct call above.
    EXPECT_EQ(private_opener()(request, 10).status, 200);
    // These seams route to the front but name no CA file. If the missing one were filled in from
    // the process seams the call would succeed, so the exception shows that the two sets are not
    // merged.
    EXPECT_THROW(open_private_request(request, 10, PrivateTransportSeams{std::nullopt, seams.connect_to}),
                 PrivateConnectionError);
    // The two accepted calls are counted, and the third ended before a request arrived.
    EXPECT_EQ(front.requests().size(), 2u);
}

// ---- Client --------------------------------------------------------------------

std::string oracle_bodies() {
    const auto lines = testing::run_python(R"(
import json, unicodedata
c = (",", ":")
print(json.dumps({"username": "hunter.one", "password": "correct horse 1",
                  "display_name": unicodedata.normalize("NFC", "Cafe\u0301 Hunter")}, separators=c))
print(json.dumps({"client_build": "build-1.0", "reserve_id": "reserve.b", "spawn_id": "spawn.b1",
                  "loadout_id": "loadout.2", "time_id": "time.0900", "language": "fr_FR"}, separators=c))
print(json.dumps({"session": "1" * 40}, separators=c))
print(json.dumps({}, separators=c))
)",
                                           "");
    std::string joined;
    // Each body ends in a newline, including the last, because the caller's splitting loop takes a
    // body only when it finds its newline.
    for (const auto& line : lines) joined += line + "\n";
    return joined;
}

TEST(PrivateApiClient, RoundTrip) {
    // Routes are told apart by target. The final answer serves both the launch revocation and the
    // sign-out, which accept the same small status object.
    RecordingHttpServer server([](const RecordedRequest& request) {
        if (request.target == "/vessaline/v1/register") return ScriptedAnswer::json(201, session_answer("Caf\u00e9 Hunter"));
        if (request.target == "/vessaline/v1/catalog") return ScriptedAnswer::json(200, CATALOG_ANSWER);
        if (request.target == "/vessaline/v1/launch") return ScriptedAnswer::json(200, LAUNCH_ANSWER);
        if (request.target == "/vessaline/v1/multiplayer/oauth") {
            // Written out instead of using ScriptedAnswer::json() because this route requires the
            // charset in its Content-Type. Without it the answer is refused as invalid metadata.
            return ScriptedAnswer{200,
                                  {{"Content-Type", JSON_UTF8}},
                                  R"({"oauth_access_token":")" + std::string(40, 'c') + R"(","expires_at":1700000000})",
                                  std::nullopt};
        }
        return ScriptedAnswer::json(200, R"({"status":"ok"})");
    });
    const PrivateServerClient client = client_for(server);
    // The name is given as "e" plus a combining accent, while the answer carries the single
    // composed letter. The request body is compared with the composed form further down, so the
    // client has to normalise before it sends.
    const AccountSession session = client.register_account(USERNAME, PASSWORD, "Cafe\u0301 Hunter");
    EXPECT_EQ(session.account().display_name(), "Caf\u00e9 Hunter");
    // The text forms of a session and of a launch are likely to end up in logs, so neither may
    // contain its token.
    EXPECT_EQ(session.to_string().find(TOKEN), std::string::npos);
    const LaunchCatalog catalog = client.catalog(session);
    EXPECT_EQ(catalog.reserves().size(), 2u);
    const LaunchSelection selection{"reserve.b", "spawn.b1", "loadout.2", "time.0900", "fr_FR"};
    // The selection is taken from the second reserve and from later entries in the other lists, so
    // a client that sent the first entry of the catalog would not match the expected body.
    const LaunchSession launch = client.request_launch(session, catalog, selection);
    EXPECT_EQ(launch.session(), SESSION_ID);
    EXPECT_EQ(launch.to_string().find(ACCESS), std::string::npos);
    client.revoke_launch(session, launch);

    const std::vector<RecordedRequest> requests = server.requests();
    // A fatal check, because the loop below indexes four requests and would read past the end if
    // one were missing.
    ASSERT_EQ(requests.size(), 4u);
    const auto oracle = oracle_bodies();
    std::vector<std::string> bodies;
    for (std::size_t start = 0, end; (end = oracle.find('\n', start)) != std::string::npos; start = end + 1) {
        bodies.push_back(oracle.substr(start, end - start));
    }
    ASSERT_EQ(bodies.size(), 4u);
    // Guards the oracle itself: the accented letter must appear as the six ASCII characters of its
    // escape, otherwise the comparison would not test escaping.
    EXPECT_NE(bodies[0].find("\\u00e9"), std::string::npos);
    // Registration goes out without a session, so it has no Authorization header. Catalog and
    // launch need both the bearer token and the capability header, while revoking a launch needs
    // the token alone.
    const struct {
        std::string method, target;
        bool bearer, capability;
        // Empty for a request without a body, which must then send no Content-Type header either.
        std::optional<std::string> body;
    } expected[] = {
        {"POST", "/vessaline/v1/register", false, false, bodies[0]},
        {"GET", "/vessaline/v1/catalog", true, true, std::nullopt},
        {"POST", "/vessaline/v1/launch", true, true, bodies[1]},
        {"POST", "/vessaline/v1/launch/revoke", true, false, bodies[2]},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const RecordedRequest& r = requests[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.target);
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.target, e.target);
        EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"application/json"});
        // The whole list of values is compared, so a missing header, a wrong value and a header
        // sent twice are all caught.
        EXPECT_EQ(r.values("Authorization"),
                  e.bearer ? std::vector<std::string>{"Bearer " + TOKEN} : std::vector<std::string>{});
        EXPECT_EQ(r.values("X-Brackmoor-Launcher-Capability"),
                  e.capability ? std::vector<std::string>{"native-launch-ctl-v01"} : std::vector<std::string>{});
        EXPECT_EQ(r.values("Content-Type"),
                  e.body ? std::vector<std::string>{"application/json"} : std::vector<std::string>{});
        EXPECT_EQ(r.body, e.body.value_or(""));
    }

    // Multiplayer authorisation carries the capability too; sign-out does not.
    const MultiplayerOAuthAlias alias = client.multiplayer_oauth(session);
    // The answer holds the whole number 1700000000 and the text shows it with ".0", so the expiry
    // is printed as a floating-point value. The token is replaced by a fixed marker.
    EXPECT_EQ(alias.to_string(), "MultiplayerOAuthAlias(expires_at=1700000000.0, <redacted>)");
    client.logout(session);
    const std::vector<RecordedRequest> later = server.requests();
    // The server keeps its record from the start of the test, so the two new requests are at
    // indices 4 and 5.
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[4].target, "/vessaline/v1/multiplayer/oauth");
    EXPECT_EQ(later[4].values("X-Brackmoor-Launcher-Capability"), std::vector<std::string>{"native-launch-ctl-v01"});
    // The fourth oracle line is an empty JSON object: this request sends "{}" and not an empty
    // body.
    EXPECT_EQ(later[4].body, bodies[3]);
    EXPECT_EQ(later[5].target, "/vessaline/v1/logout");
    EXPECT_TRUE(later[5].values("X-Brackmoor-Launcher-Capability").empty());
    EXPECT_EQ(later[5].values("Authorization"), std::vector<std::string>{"Bearer " + TOKEN});
}

// One operation against one scripted answer; the error text, or "" on success.
enum class Op { login, register_account, catalog, launch, health, logout, oauth };

std::string run_against(const ScriptedAnswer& answer, Op op) {
    // A server of its own for each run keeps the cases apart. The handler refers to the caller's
    // answer, which outlives the server because the server is destroyed before this function
    // returns.
    RecordingHttpServer server([&](const RecordedRequest&) { return answer; });
    const PrivateServerClient client = client_for(server);
    const AccountSession session = a_session();
    const std::string text = error_of([&] {
        switch (op) {
            case Op::login: client.login(USERNAME, PASSWORD); break;
            case Op::register_account: client.register_account(USERNAME, PASSWORD, "Hunter One"); break;
            case Op::catalog: client.catalog(session); break;
            // The client validates the selection before sending, so this one has to be valid for
            // the catalog. Otherwise the local refusal would hide the scripted answer that is
            // being tested.
            case Op::launch: {
                const LaunchCatalog catalog = LaunchCatalog::from_payload(json::parse(CATALOG_ANSWER));
                client.request_launch(session, catalog, {"reserve.a", "spawn.a1", "loadout.1", "time.0900", "en_US"});
                break;
            }
            case Op::health: client.check_health(); break;
            case Op::logout: client.logout(session); break;
            case Op::oauth: client.multiplayer_oauth(session); break;
        }
    });
    // No refusal ever carries the origin, a credential or the status.
    for (const std::string& secret : {std::to_string(server.port()), std::string("127.0.0.1"), USERNAME, PASSWORD,
                                      TOKEN, ACCESS, std::string("Bearer")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // A raw answer carries its status inside its bytes, so the status field says nothing about it
    // and is left out of the check.
    if (!answer.raw) {
        EXPECT_EQ(text.find(std::to_string(answer.status)), std::string::npos) << text;
        EXPECT_EQ(text.find("internal"), std::string::npos) << text;  // the server's own words
    }
    // Success becomes an empty string, which lets a table row leave its expected text blank.
    return text == "<no error>" ? "" : text;
}

ScriptedAnswer raw(std::string bytes) { return ScriptedAnswer::bytes(std::move(bytes)); }

// Each value becomes a header line of its own, so two values give a repeated header and an empty
// list gives none. The status defaults to 429 but can be replaced, since 5xx answers may carry the
// same header.
ScriptedAnswer with_retry_after(std::vector<std::string> values, int status = 429) {
    ScriptedAnswer answer = ScriptedAnswer::json(status, "{}");
    for (auto& value : values) answer.headers.emplace_back("Retry-After", std::move(value));
    return answer;
}

TEST(PrivateApiClient, AnswerTable) {
    const std::string later = "Too many private-server account requests. Try again later.";
    const std::string metadata = "The private server returned invalid HTTP metadata.";
    const std::string rejected = "The private server rejected the launcher request.";
    const std::string health = "The private service did not return the expected health response.";
    const std::string proxy = "The private server refuses requests that do not come through its trusted proxy. Its "
                              "operator must run it without the administrator application, or the launcher must "
                              "reach it through that proxy.";
    const std::string not_now = "The private server cannot take requests now. Try again later.";
    // Combines a chosen Retry-After with a chosen error body, so the table can show which of the
    // two decides the sentence. The body replaces the "{}" set by with_retry_after().
    const auto proxy_only = [](std::vector<std::string> retry, std::string body, int status = 503) {
        ScriptedAnswer answer = with_retry_after(std::move(retry), status);
        answer.body = std::move(body);
        return answer;
    };
    std::string huge = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":\"";
    // The frame around the filler is 8 characters, {"a":" and "}, so the body is 1,048,577 bytes,
    // one more than 1 MiB. No length is declared, so the size becomes known only as the body is
    // read.
    huge += std::string(1'048'577 - 8, 'x') + "\"}";
    // The same status reads differently by operation: 401 means a refused password at login and an
    // expired session on the catalog. Retry-After counts only as a single plain number from 1 to
    // 604800, which is 7 × 86,400 seconds; 0, 007, a date or a repeated header fall back to
    // "later". The trusted-proxy code is honoured only with 503 and in a small body, and there it
    // outweighs the retry time.
    const struct {
        const char* name;
        ScriptedAnswer answer;
        // The operation also sets how much may be read. Health refuses a declared 4,097 bytes as
        // too large, while the catalog row needs more than 1 MiB to get that sentence.
        Op op;
        // Blank means that the operation must succeed. The rows with several faults also fix the
        // order of checks: a bad profile is reported ahead of a bad token.
        std::string expected;
    } cases[] = {
        {"content-length 01", raw("HTTP/1.1 200 OK\r\nContent-Length: 01\r\n\r\n{"), Op::logout, metadata},
        {"short body", raw("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"status\":"), Op::logout, metadata},
        {"two lengths", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}"), Op::logout, metadata},
        {"1,048,577 bytes", raw(huge), Op::catalog, "The private-server response is too large."},
        {"declared too large", raw("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                   "Content-Length: 4097\r\n\r\n" + std::string(4097, ' ')),
         Op::health, "The private-server response is too large."},
        {"duplicate key", ScriptedAnswer::json(200, R"({"status":"ok","status":"ok"})"), Op::logout,
         "The private server returned invalid JSON."},
        {"NaN", ScriptedAnswer::json(200, R"({"x":NaN})"), Op::logout, "The private server returned invalid JSON."},
        {"not UTF-8", ScriptedAnswer::json(200, "{\"x\":\"\xff\"}"), Op::logout, "The private server returned invalid JSON."},
        {"array", ScriptedAnswer::json(200, "[]"), Op::logout, "The private server returned an invalid response."},
        {"logout shape", ScriptedAnswer::json(200, R"({"status":"ok","x":1})"), Op::logout,
         "The private server returned an invalid logout response."},
        {"login 201", ScriptedAnswer::json(201, session_answer()), Op::login, rejected},
        {"register 201", ScriptedAnswer::json(201, session_answer()), Op::register_account, ""},
        {"login 200", ScriptedAnswer::json(200, session_answer()), Op::login, ""},
        {"login 204", ScriptedAnswer::json(204, ""), Op::login, rejected},
        {"decomposed display name", ScriptedAnswer::json(200, session_answer("Cafe\u0301")), Op::login,
         "The private server returned an invalid account profile."},
        {"bad token", ScriptedAnswer::json(200, R"({"session_token":"short","account":{"id":")" + ACCOUNT_ID +
                                                    R"(","username":"hunter.one","display_name":"H"}})"),
         Op::login, "The private server returned an invalid account session."},
        {"bad profile before bad token",
         ScriptedAnswer::json(200, R"({"session_token":"short","account":{"id":"X","username":"hunter.one","display_name":"H"}})"),
         Op::login, "The private server returned an invalid account profile."},
        {"session extra key", ScriptedAnswer::json(200, R"({"session_token":"x","account":{},"more":1})"), Op::login,
         "The private server returned an invalid account session."},
        {"302", ScriptedAnswer{302, {{"Location", "http://127.0.0.1:1/"}}, "", std::nullopt}, Op::login, rejected},
        // A proxy's answer while the service restarts (and every other
        // 5xx) is the service not taking requests now, never a refusal.
        {"500", ScriptedAnswer::json(500, "{\"error\":\"internal\"}"), Op::catalog, not_now},
        {"500 login", ScriptedAnswer::json(500, "{}"), Op::login, not_now},
        {"502 login", ScriptedAnswer{502, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>", std::nullopt},
         Op::login, not_now},
        {"504 register", ScriptedAnswer::json(504, "{}"), Op::register_account, not_now},
        {"501 launch", ScriptedAnswer::json(501, "{}"), Op::launch, not_now},
        {"599 logout", ScriptedAnswer::json(599, "{}"), Op::logout, not_now},
        {"502 with retry", with_retry_after({"5"}, 502), Op::login,
         "The private server cannot take requests now. Try again in 5 seconds."},
        {"502 proxy code", proxy_only({}, R"({"error":"trusted_transport_unavailable"})", 502), Op::login, not_now},
        {"499", ScriptedAnswer::json(499, "{}"), Op::login, rejected},
        {"401 login", ScriptedAnswer::json(401, "{}"), Op::login, "The private-server username or password was not accepted."},
        {"403 register", ScriptedAnswer::json(403, "{}"), Op::register_account,
         "The private-server username or password was not accepted."},
        {"401 catalog", ScriptedAnswer::json(401, "{}"), Op::catalog, "The private-server account session has expired."},
        {"409 register", ScriptedAnswer::json(409, "{}"), Op::register_account,
         "That private-server username is already registered."},
        {"409 launch", ScriptedAnswer::json(409, "{}"), Op::launch, rejected},
        {"429 1", with_retry_after({"1"}), Op::login,
         "Too many private-server account requests. Try again in 1 second."},
        {"429 604800", with_retry_after({"604800"}), Op::catalog,
         "Too many private-server account requests. Try again in 604800 seconds."},
        {"429 604801", with_retry_after({"604801"}), Op::login, later},
        {"429 0", with_retry_after({"0"}), Op::login, later},
        {"429 007", with_retry_after({"007"}), Op::login, later},
        {"429 date", with_retry_after({"Wed, 21 Oct 2026 07:28:00 GMT"}), Op::login, later},
        {"429 twice", with_retry_after({"5", "5"}), Op::login, later},
        {"429 none", with_retry_after({}), Op::login, later},
        // Busy (password hashing at capacity) is told as busy, never as refused.
        {"503 1", with_retry_after({"1"}, 503), Op::login, "The private server is busy. Try again in 1 second."},
        {"503 none", with_retry_after({}, 503), Op::login,
         "The private server cannot take requests now. Try again later."},
        // A service that admits only requests through its trusted proxy says so, whatever its retry.
        {"503 proxy only", proxy_only({"1"}, R"({"error":"trusted_transport_unavailable"})"), Op::login, proxy},
        {"503 proxy only register", proxy_only({}, R"({"error":"trusted_transport_unavailable"})"),
         Op::register_account, proxy},
        {"503 other code", proxy_only({"1"}, R"({"error":"temporarily_unavailable"})"), Op::login,
         "The private server is busy. Try again in 1 second."},
        {"503 code not a string", proxy_only({}, R"({"error":["trusted_transport_unavailable"]})"), Op::login,
         "The private server cannot take requests now. Try again later."},
        {"503 body over 1 KiB", proxy_only({}, R"({"error":"trusted_transport_unavailable")" + std::string(1024, ' ') + "}"),
         Op::login, "The private server cannot take requests now. Try again later."},
        {"health ok", health_answer(), Op::health, ""},
        {"health no charset", ScriptedAnswer::json(200, R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":3})"),
         Op::health, health},
        {"health two types",
         ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}, {"Content-Type", JSON_UTF8}},
                        R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":3})", std::nullopt},
         Op::health, health},
        {"health extra key",
         ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}},
                        R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":3,"x":1})", std::nullopt},
         Op::health, health},
        {"health contracts 131073",
         ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}},
                        R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":131073})", std::nullopt},
         Op::health, health},
        {"health contracts true",
         ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}},
                        R"({"status":"ok","service":"brackmoor-veltane-compat","contracts":true})", std::nullopt},
         Op::health, health},
        {"oauth without charset",
         ScriptedAnswer::json(200, R"({"oauth_access_token":")" + std::string(40, 'c') + R"(","expires_at":5})"),
         Op::oauth, metadata},
        {"oauth expired", ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}},
                                         R"({"oauth_access_token":")" + std::string(40, 'c') + R"(","expires_at":0})",
                                         std::nullopt},
         Op::oauth, "The private server returned an invalid multiplayer authorization."},
        {"oauth boolean", ScriptedAnswer{200, {{"Content-Type", JSON_UTF8}},
                                         R"({"oauth_access_token":")" + std::string(40, 'c') + R"(","expires_at":true})",
                                         std::nullopt},
         Op::oauth, "The private server returned an invalid multiplayer authorization."},
        {"launch refused", ScriptedAnswer::json(200, R"({"status":"error","session":"x","access_token":"y","refresh_token":"z"})"),
         Op::launch, "The compatibility server refused the launch request."},
    };
    for (const auto& c : cases) EXPECT_EQ(run_against(c.answer, c.op), c.expected) << c.name;
}

TEST(PrivateApiClient, RefusalsBeforeSending) {
    // This server exists to be left alone. The refusals below must come from the client itself,
    // and the check on its empty record near the end proves that none of them cost a request.
    RecordingHttpServer server;
    const PrivateServerClient client = client_for(server);
    const std::string username_text = "Usernames must be 3\u201332 letters, numbers, dots, dashes, or underscores.";
    const std::string password_text = "Private-server passwords must be between 10 and 1024 characters.";
    const std::string display_text = "Display names must be between 1 and 64 visible characters.";
    // The values sit just outside their limits: 33 characters for a username, 9 and 1,025 for a
    // password, 65 for a display name. "_abc" is long enough but starts with an underscore. The
    // password with a NUL has 8 + 1 + 1 = 10 characters, enough for the minimum, so it is refused
    // for its content; the explicit length keeps the string from ending at the NUL. U+200B is a
    // zero-width space, which is not a visible character.
    const struct {
        std::string username, password, display_name, expected;
    } cases[] = {
        {"ab", PASSWORD, "H", username_text},
        {"_abc", PASSWORD, "H", username_text},
        {std::string(33, 'a'), PASSWORD, "H", username_text},
        {USERNAME, "123456789", "H", password_text},
        {USERNAME, std::string("12345678\0" "9", 10), "H", password_text},
        {USERNAME, std::string(1025, 'p'), "H", password_text},
        {USERNAME, "0123456789\xff", "H", "The private-server password contains invalid Unicode."},
        {USERNAME, PASSWORD, "", display_text},
        {USERNAME, PASSWORD, " Hunter", display_text},
        {USERNAME, PASSWORD, std::string(65, 'h'), display_text},
        {USERNAME, PASSWORD, "Hunter\u200b", display_text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { client.register_account(c.username, c.password, c.display_name); }), c.expected)
            << c.username << "/" << c.display_name;
    }
    // The id is checked for form before the request is built. "ABC" is far from the 40 lower-case
    // hex digits of a launch session.
    EXPECT_EQ(error_of([&] { client.revoke_launch_id(a_session(), "ABC"); }),
              "The private-server launch cleanup is invalid.");
    EXPECT_EQ(error_of([&] {
                  const LaunchCatalog catalog = LaunchCatalog::from_payload(json::parse(CATALOG_ANSWER));
                  // Both ids exist in the catalog, but "spawn.b1" belongs to the other reserve, so
                  // checking the ids separately would not be enough.
                  client.request_launch(a_session(), catalog, {"reserve.a", "spawn.b1", "loadout.1", "time.0900", "en_US"});
              }),
              "Select a spawn point belonging to that reserve.");
    PrivateServerClient::Call call;
    call.path = "/x";
    // One more than 1 MiB, the first bound that is too large.
    call.bound = 1'048'577;
    EXPECT_EQ(error_of([&] { client.request(call); }), "The launcher response bound is invalid.");
    // The same call object is reused, so each fault has to be repaired before the next is
    // introduced. Otherwise the earlier sentence would come back.
    call.bound = 10;
    // An empty string is not the same as no requirement: it is refused, while the reset optional
    // below is accepted.
    call.content_type = "";
    EXPECT_EQ(error_of([&] { client.request(call); }), "The launcher content-type contract is invalid.");
    call.content_type.reset();
    call.method = "POST";
    // With the 8 characters of {"x":""} around the value, the body is 65,544 bytes, which passes
    // 64 KiB by the frame alone.
    call.body = json::Object{{"x", std::string(65'536, 'a')}};
    EXPECT_EQ(error_of([&] { client.request(call); }), "The launcher request is too large.");
    EXPECT_TRUE(server.requests().empty());

    // Nothing listens: not reachable.
    const std::uint16_t closed_port = [] {
        // The server picks a port and is destroyed when the lambda returns, leaving a port number
        // that was just in use and has no listener.
        RecordingHttpServer gone;
        return gone.port();
    }();
    const PrivateServerClient nowhere(PrivateServerEndpoint("http://127.0.0.1:" + std::to_string(closed_port)));
    EXPECT_EQ(error_of([&] { nowhere.check_health(); }), "The private server is not reachable.");
}

// Parses the catalog anew on each call, so a change made for one row does not reach another.
json::Value catalog_with(const std::function<void(json::Object&)>& change) {
    json::Value catalog = json::parse(CATALOG_ANSWER);
    change(catalog.as_object());
    return catalog;
}

TEST(PrivateApiClient, CatalogTable) {
    auto option = [](const std::string& id, const std::string& name) {
        return json::Value(json::Object{{"id", id}, {"name", name}});
    };
    json::Array many_reserves;
    // The ids r0 to r128 are all different, so the refusal comes from the number of reserves and
    // not from a duplicate.
    for (int i = 0; i < 129; ++i) {
        many_reserves.push_back(json::Object{{"id", "r" + std::to_string(i)}, {"name", "R"},
                                             {"spawns", json::Array{option("s", "S")}}});
    }
    // Each row breaks a single rule, and the sentence names the level at fault: the whole catalog,
    // a reserve, or one of its spawns, loadouts or times. Objects must have exactly the expected
    // keys. An empty list has its own sentence, separate from a list of the wrong type or size.
    const struct {
        const char* name;
        json::Value catalog;
        std::string expected;
    } cases[] = {
        {"valid", json::parse(CATALOG_ANSWER), ""},
        {"extra key", catalog_with([](json::Object& c) { c.insert_or_assign("language", "en_US"); }),
         "The private server returned an invalid launch catalog."},
        {"bad build", catalog_with([](json::Object& c) { c.insert_or_assign("client_build", "a b"); }),
         "The private server returned an invalid client build."},
        {"129 reserves", catalog_with([&](json::Object& c) { c.insert_or_assign("reserves", many_reserves); }),
         "The private server returned invalid reserves."},
        {"no reserves", catalog_with([](json::Object& c) { c.insert_or_assign("reserves", json::Array{}); }),
         "The private server has no available reserve."},
        {"empty spawns",
         catalog_with([](json::Object& c) {
             // The chained at() calls return references into the parsed value, so the assignment
             // replaces the list inside the catalog itself.
             c.at("reserves").at(0).at("spawns") = json::Array{};
         }),
         "A reserve has no available spawn point."},
        {"reserve extra key",
         catalog_with([](json::Object& c) { c.at("reserves").at(0).as_object().insert_or_assign("x", 1); }),
         "The private server returned an invalid reserve catalog."},
        {"duplicate reserves",
         catalog_with([](json::Object& c) { c.at("reserves").at(1).at("id") = "reserve.a"; }),
         "The private server returned duplicate reserve IDs."},
        {"reserve name trailing space",
         catalog_with([](json::Object& c) { c.at("reserves").at(0).at("name") = "Alder "; }),
         "The private server returned an invalid reserve name."},
        {"duplicate loadouts",
         catalog_with([&](json::Object& c) {
             // The names differ and the ids are equal, so uniqueness is judged by id alone.
             c.insert_or_assign("loadouts", json::Array{option("l", "A"), option("l", "B")});
         }),
         "The private server returned duplicate loadout IDs."},
        {"spawn id pattern",
         catalog_with([&](json::Object& c) { c.at("reserves").at(0).at("spawns").at(0).at("id") = "spawn a"; }),
         "The private server returned an invalid spawn ID."},
        {"spawn not object",
         catalog_with([&](json::Object& c) { c.at("reserves").at(0).at("spawns").at(0) = 1; }),
         "The private server returned invalid spawn options."},
        {"time option keys",
         catalog_with([&](json::Object& c) {
             c.insert_or_assign("time_options", json::Array{json::Object{{"id", "t"}}});
         }),
         "The private server returned an invalid time option."},
        {"time name control",
         catalog_with([&](json::Object& c) { c.insert_or_assign("time_options", json::Array{option("t", "a\x01")}); }),
         "The private server returned an invalid time name."},
        {"time options not array",
         catalog_with([&](json::Object& c) { c.insert_or_assign("time_options", "t"); }),
         "The private server returned invalid time options."},
        {"no loadouts", catalog_with([](json::Object& c) { c.insert_or_assign("loadouts", json::Array{}); }),
         "The private server launch catalog is incomplete."},
    };
    for (const auto& c : cases) {
        // Turns the blank that marks a valid row into the sentinel that error_of() returns on
        // success.
        EXPECT_EQ(error_of([&] { LaunchCatalog::from_payload(c.catalog); }), c.expected == "" ? "<no error>" : c.expected)
            << c.name;
    }

    const std::string hex40(40, 'a');
    // A refused status gets a sentence of its own, while a fault of form gets another. Those
    // faults are an extra key, an access token equal to the session, and a session in upper case:
    // forty times "A" has the right length but not the right digits.
    const struct {
        std::string body;
        std::string expected;
    } launches[] = {
        {LAUNCH_ANSWER, "<no error>"},
        {R"({"status":"error","session":")" + SESSION_ID + R"(","access_token":")" + ACCESS + R"(","refresh_token":")" +
             REFRESH + R"("})",
         "The compatibility server refused the launch request."},
        {R"({"status":"ok","session":")" + SESSION_ID + R"(","access_token":")" + ACCESS + R"(","refresh_token":")" +
             REFRESH + R"(","x":1})",
         "The compatibility server returned an incompatible launch session."},
        {R"({"status":"ok","session":")" + SESSION_ID + R"(","access_token":")" + SESSION_ID +
             R"(","refresh_token":")" + REFRESH + R"("})",
         "The compatibility server returned an incompatible launch session."},
        {R"({"status":"ok","session":")" + std::string(40, 'A') + R"(","access_token":")" + ACCESS +
             R"(","refresh_token":")" + REFRESH + R"("})",
         "The compatibility server returned an incompatible launch session."},
    };
    for (const auto& c : launches) {
        EXPECT_EQ(error_of([&] { LaunchSession::from_payload(json::parse(c.body)); }), c.expected) << c.body;
    }
}

TEST(PrivateApiClient, ReconcileTable) {
    const LaunchCatalog catalog = LaunchCatalog::from_payload(json::parse(CATALOG_ANSWER));
    // This catalog has two times and neither is "time.0900", so the usual default cannot be used
    // and the fallback has to show.
    const LaunchCatalog no_default = LaunchCatalog::from_payload(catalog_with([](json::Object& c) {
        c.insert_or_assign("time_options", json::Array{json::Object{{"id", "time.1200"}, {"name", "Noon"}},
                                                       json::Object{{"id", "time.1500"}, {"name", "Late"}}});
    }));
    // Each earlier choice is kept if the catalog still offers it and is otherwise replaced on its
    // own, so a lost spawn does not reset the loadout. The spawn is looked up inside the reserve
    // that was settled on: with "reserve.b" and "spawn.a2" the reserve stays and the spawn becomes
    // "spawn.b1". A lost time goes to "time.0900", or to the first entry if that is not offered.
    // The language comes from the argument, not from the earlier choice.
    const struct {
        const char* name;
        const LaunchCatalog& catalog;
        std::optional<LaunchSelection> previous;
        LaunchSelection expected;
    } cases[] = {
        {"no earlier choice", catalog, std::nullopt, {"reserve.a", "spawn.a1", "loadout.1", "time.0900", "de_DE"}},
        {"all kept", catalog, LaunchSelection{"reserve.a", "spawn.a2", "loadout.2", "time.0500", "en_US"},
         {"reserve.a", "spawn.a2", "loadout.2", "time.0500", "de_DE"}},
        {"spawn gone", catalog, LaunchSelection{"reserve.a", "spawn.tent.9", "loadout.2", "time.0500", "en_US"},
         {"reserve.a", "spawn.a1", "loadout.2", "time.0500", "de_DE"}},
        {"reserve gone, spawn elsewhere", catalog,
         LaunchSelection{"reserve.z", "spawn.b1", "loadout.9", "time.1900", "en_US"},
         {"reserve.a", "spawn.a1", "loadout.1", "time.0900", "de_DE"}},
        {"spawn under another reserve", catalog,
         LaunchSelection{"reserve.b", "spawn.a2", "loadout.1", "time.0900", "en_US"},
         {"reserve.b", "spawn.b1", "loadout.1", "time.0900", "de_DE"}},
        {"no default time", no_default, std::nullopt, {"reserve.a", "spawn.a1", "loadout.1", "time.1200", "de_DE"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconcile_launch_selection(c.catalog, c.previous, "de_DE"), c.expected) << c.name;
    }
    // The separator must be an underscore; the hyphen of the usual web form is refused and not
    // converted.
    EXPECT_EQ(error_of([&] { reconcile_launch_selection(catalog, std::nullopt, "en-US"); }),
              "The language must use the form en_US.");
    // One field is wrong in each row and the rest are valid, so the sentence can be traced to that
    // field. The last row shows that the case of the language code matters: language in lower
    // case, region in upper case.
    const struct {
        LaunchSelection selection;
        std::string expected;
    } checks[] = {
        {{"reserve.x", "spawn.a1", "loadout.1", "time.0900", "en_US"}, "Select a reserve from the private-server catalog."},
        {{"reserve.a", "spawn.b1", "loadout.1", "time.0900", "en_US"}, "Select a spawn point belonging to that reserve."},
        {{"reserve.a", "spawn.a1", "loadout.x", "time.0900", "en_US"}, "Select a loadout from the private-server catalog."},
        {{"reserve.a", "spawn.a1", "loadout.1", "time.1000", "en_US"}, "Select a time from the private-server catalog."},
        {{"reserve.a", "spawn.a1", "loadout.1", "time.0900", "EN_us"}, "The language must use the form en_US."},
    };
    for (const auto& c : checks) EXPECT_EQ(error_of([&] { c.selection.validate_against(catalog); }), c.expected);
}

TEST(PrivateApiClient, SignInWithCatalog) {
    // Atomic because the server's handler reads it while the client call blocks in the test's own
    // thread, which later changes the value.
    std::atomic<int> catalog_status{500};
    RecordingHttpServer server([&](const RecordedRequest& request) {
        if (request.target == "/vessaline/v1/login" || request.target == "/vessaline/v1/register") {
            return ScriptedAnswer::json(200, session_answer());
        }
        if (request.target == "/vessaline/v1/catalog") return ScriptedAnswer::json(catalog_status, CATALOG_ANSWER);
        return ScriptedAnswer::json(200, R"({"status":"ok"})");
    });
    const PrivateServerClient client = client_for(server);
    auto count = [&](const std::string& target) {
        int n = 0;
        for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
        return n;
    };
    // The login succeeds and the catalog then fails with 500. The new session must not be left
    // open on the server, hence the one sign-out counted next, and the caller still gets the
    // catalog's error and not a result of the sign-out.
    EXPECT_EQ(error_of([&] { authenticate_and_load_catalog(client, false, USERNAME, PASSWORD); }),
              "The private server cannot take requests now. Try again later.");
    EXPECT_EQ(count("/vessaline/v1/logout"), 1);

    // A refusal before any session signs nobody out.
    EXPECT_EQ(error_of([&] { authenticate_and_load_catalog(client, true, USERNAME, "short", "H"); }),
              "Private-server passwords must be between 10 and 1024 characters.");
    // Still 1 from the first attempt, since the short password was refused before there was a
    // session to end.
    EXPECT_EQ(count("/vessaline/v1/logout"), 1);

    catalog_status = 200;
    const auto [session, catalog] = authenticate_and_load_catalog(client, true, USERNAME, PASSWORD, "Hunter One");
    EXPECT_EQ(session.token(), TOKEN);
    EXPECT_EQ(catalog.client_build(), "build-1.0");
    // On success the session is handed to the caller and stays signed in, so the count does not
    // move.
    EXPECT_EQ(count("/vessaline/v1/logout"), 1);
}

// A request its owner cut (the launcher closing) is told as that, never as
// a service that cannot be reached: the service may well be up.
TEST(PrivateApiClient, ARequestCutByItsOwnerIsToldAsTheLauncherClosing) {
    RecordingHttpServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, session_answer()); });
    std::stop_source closing;
    // Wraps the real transport so that each request carries the stop token. The incoming request
    // is const, so the token is set on a copy. The token is captured by value and shares its state
    // with the source, which is how a later stop request reaches it.
    const PrivateServerClient client(PrivateServerEndpoint(server.origin()),
                                     [stop = closing.get_token()](const PrivateRequest& request, double timeout) {
                                         PrivateRequest sent = request;
                                         sent.stop = stop;
                                         return open_private_request(sent, timeout);
                                     });
    // A normal login first, which shows that the wrapped transport works and that the next failure
    // is due to the stop.
    EXPECT_NO_THROW((void)client.login(USERNAME, PASSWORD));
    closing.request_stop();
    try {
        (void)client.login(USERNAME, PASSWORD);
        // Reached only if the second login returns. Catching the specific error type below also
        // proves that the cut is not reported as a plain connection failure.
        ADD_FAILURE() << "a cut request answered";
    } catch (const LauncherClosingError& e) {
        EXPECT_STREQ(e.what(), "The launcher closed before the private server answered.");
    }
    // Without a cut, an address nobody listens on is still unreachable.
    const PrivateServerClient nowhere(PrivateServerEndpoint("http://127.0.0.1:1"));
    EXPECT_EQ(error_of([&] { (void)nowhere.login(USERNAME, PASSWORD); }), "The private server is not reachable.");
}

TEST(PrivateApiClient, EightThreadsShareOneClient) {
    RecordingHttpServer server([](const RecordedRequest&) { return health_answer(); });
    const PrivateServerClient client = client_for(server);
    std::atomic<int> ready{0};
    {
        // The threads live in an inner block because a jthread joins when it is destroyed. At the
        // closing brace all eight have finished, so the totals below are final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    if (client.check_health() == PrivateServiceHealth::READY) ++ready;
                }
            });
        }
    }
    // Eight threads with five checks each give 40. A failed check would lower this count, and a
    // lost or repeated request would show in the server's record.
    EXPECT_EQ(ready.load(), 40);
    EXPECT_EQ(server.requests().size(), 40u);
}

TEST(PrivateApiClient, OpenerFailuresMapToFixedTexts) {
    // The opener is replaced by one that throws, so the mapping from exception to sentence is
    // tested without a network. What decides is whether a session is in use, not the route: 403
    // means a refused password without one and an expired session with one, and 409 speaks of a
    // registered username even though the call is a login. The unexpected exception must not pass
    // its own detail on.
    const struct {
        std::function<void()> raise;
        std::string without_session, with_session;
    } cases[] = {
        {[] { throw PrivateConnectionError(); }, "The private server is not reachable.", "The private server is not reachable."},
        {[] { throw PrivateFramingError(); }, "The private server returned invalid HTTP metadata.",
         "The private server returned invalid HTTP metadata."},
        {[] { throw std::runtime_error("secret detail 127.0.0.1"); }, "The private-server request could not be completed.",
         "The private-server request could not be completed."},
        {[] { throw PrivateHttpError(403, {}); }, "The private-server username or password was not accepted.",
         "The private-server account session has expired."},
        {[] { throw PrivateHttpError(409, {}); }, "That private-server username is already registered.",
         "The private server rejected the launcher request."},
        {[] { throw PrivateHttpError(307, {}); }, "The private server rejected the launcher request.",
         "The private server rejected the launcher request."},
    };
    for (const auto& c : cases) {
        const PrivateServerClient client(PrivateServerEndpoint("http://localhost:1"),
                                         [&](const PrivateRequest&, double) -> PrivateResponse { c.raise(); return {}; });
        EXPECT_EQ(error_of([&] { client.login(USERNAME, PASSWORD); }), c.without_session);
        EXPECT_EQ(error_of([&] { client.catalog(a_session()); }), c.with_session);
    }
}

// ---- Against the real service ----------------------------------------------------

#if !defined(BRACKMOOR_PACKAGED_BUILD)
// The packaged build carries only the launcher, not the service.

using testing::spawn_program;

TEST(PrivateApiClient, CheckHealthAgainstTheRealService) {
    testing::TempDir dir;
    const std::string bin = BRACKMOOR_BIN_DIR;
    const pid_t writer = spawn_program(bin + "/brackmoor-demo-data", {"--out", (dir / "demo").string()}, -1);
    ASSERT_GT(writer, 0);
    int status = 0;
    // The service reads what this program writes, so it may not start until the writer has exited
    // with status 0.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    int pipe_fds[2];
    // O_CLOEXEC keeps the parent's two descriptors from being inherited by programs it starts. The
    // parent also closes its own write end after the spawn: as long as that stayed open, reading
    // would never reach the end of the output if the service died early.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Port 0 lets the system choose a free port, so the test has to learn the number from the line
    // that the service prints.
    const pid_t service = spawn_program(bin + "/brackmoor-compat",
                                        {"--corpus", (dir / "demo").string(), "--data-dir", (dir / "data").string(),
                                         "--launcher-catalog",
                                         (dir / "demo" / "catalogues" / "launcher-catalog.v2.json").string(),
                                         "--listen", "127.0.0.1", "--port", "0"},
                                        pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_GT(service, 0);
    std::string output;
    const std::string prefix = "listening on http://127.0.0.1:";
    char buffer[256];
    // Until the line naming the address is complete, or the output ends.
    auto address_line_read = [&] {
        const std::size_t at = output.find(prefix);
        return at != std::string::npos && output.find('\n', at) != std::string::npos;
    };
    while (!address_line_read()) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        // Zero is the end of the output and a negative value an error. Either way the loop stops,
        // and the search below decides from what was read.
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t at = output.find(prefix);
    std::string port;
    if (at != std::string::npos) {
        // Takes digits up to the first other character. The cast is needed because isdigit is
        // undefined for negative values, which a plain char may hold.
        for (std::size_t i = at + prefix.size(); i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])); ++i) {
            port.push_back(output[i]);
        }
    }
    if (!port.empty()) {
        const PrivateServerClient client(PrivateServerEndpoint("http://127.0.0.1:" + port));
        EXPECT_EQ(client.check_health(), PrivateServiceHealth::READY);
    } else {
        // Recorded without leaving the test, so the service is still terminated and reaped below.
        // The output read so far is shown to explain the failure.
        ADD_FAILURE() << "the service did not start: " << output;
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, &status, 0);
    ::close(pipe_fds[0]);
}
#endif

// ---- Hunt times ------------------------------------------------------------------

TEST(HuntTimes, Table) {
    // Minutes count from midnight: 300 is 05:00, 540 is 09:00 and 1080 is 18:00. The neighbours
    // 240 (04:00) and 1140 (19:00) are outside the range, and 570 (09:30) is not a full hour. A
    // boolean, a floating-point 540.0 and the string "540" have no id, because the value has to be
    // a JSON integer.
    const struct {
        json::Value minutes;
        std::optional<std::string> id;
    } ids[] = {
        {300, "time.0500"}, {540, "time.0900"}, {1080, "time.1800"}, {240, std::nullopt}, {1140, std::nullopt},
        {570, std::nullopt}, {541, std::nullopt}, {true, std::nullopt}, {540.0, std::nullopt}, {"540", std::nullopt},
    };
    for (const auto& c : ids) EXPECT_EQ(hunt_time_id(c.minutes), c.id) << json::to_compact_json(c.minutes);
    // The way back demands the exact id: other capitals, a leading space or a half hour give no
    // minutes, and neither does a bare number.
    const struct {
        json::Value id;
        std::optional<std::int64_t> minutes;
    } minutes[] = {
        {"time.1800", 1080}, {"time.0500", 300},       {"time.1900", std::nullopt}, {"TIME.0900", std::nullopt},
        {" time.0900", std::nullopt}, {"time.0930", std::nullopt}, {900, std::nullopt},
    };
    for (const auto& c : minutes) EXPECT_EQ(hunt_time_minutes(c.id), c.minutes) << json::to_compact_json(c.id);
    // Full hours from 05:00 to 18:00, both included, make 18 - 5 + 1 = 14 entries.
    ASSERT_EQ(hunt_time_id_by_minutes().size(), 14u);
    ASSERT_EQ(hunt_time_minutes_by_id().size(), 14u);
    // With equal sizes and each id leading back to its own minutes, the two maps are exact
    // inverses. An id missing from the second map would throw from at().
    for (const auto& [m, id] : hunt_time_id_by_minutes()) EXPECT_EQ(hunt_time_minutes_by_id().at(id), m);
    // The default start time and the default id are separate constants, so this keeps them from
    // drifting apart.
    EXPECT_EQ(hunt_time_id(DEFAULT_HUNT_START_TIME), std::string(DEFAULT_HUNT_TIME_ID));
}

}  // namespace
}  // namespace brackmoor::launcher
