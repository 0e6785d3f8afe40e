// The gameplay road against the real service program over demo data:
// register, sign in and launch at 09:00, connect the stock client once, read
// Me/me, keep the launch across a restart on the same data folder, and end
// it by revocation and logout.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/json/reader.hpp"
#include "common/json_oracle.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The exact header list the refused second connect must carry once without_framing has done its
// work. It is compared as an ordered vector, so an added, missing or reordered header fails the
// test.
const Headers PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                         {"Cache-Control", "no-store"},
                         {"Pragma", "no-cache"},
                         {"X-Content-Type-Options", "nosniff"}};
const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";

// The request is written by hand so that the Host header can differ from the place dialled: one
// port serves every host name used here, and Host is what tells the service which of them is
// meant. Content-Length is counted from the body in bytes, so callers must not pass it among their
// headers.
HttpAnswer call(std::uint16_t port, const std::string& host, const std::string& target, const std::string& body,
                const Headers& headers = {}, const std::string& method = "POST") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

// An empty bearer leaves the Authorization header out altogether, which is how register and login
// are sent.
HttpAnswer private_call(std::uint16_t port, const std::string& target, const std::string& body,
                        const std::string& bearer = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return call(port, "127.0.0.1", target, body, headers);
}

struct Launch {
    std::string session, access_token;
};

// The checks here are EXPECT because a fatal gtest assertion cannot stand in a function that
// returns a value. A refused launch is therefore reported with its body first, and the reading of
// the answer still goes on.
Launch launch(std::uint16_t port, const std::string& bearer) {
    const HttpAnswer launched = private_call(port, "/vessaline/v1/launch",
                                             R"({"client_build":"preserved-build-1","language":"en_US",)"
                                             R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                             R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                             bearer);
    EXPECT_EQ(launched.status, 200) << launched.body;
    const json::Value answer = json::parse(launched.body);
    return {answer.at("session").as_string(), answer.at("access_token").as_string()};
}

std::string launch_session(std::uint16_t port, const std::string& bearer) { return launch(port, bearer).session; }

// The session travels in the X-Qrn-Session header; the body stays an empty object.
HttpAnswer connect(std::uint16_t port, const std::string& session) {
    return call(port, "game.brackmoor.test", CONNECT, "{}", {{"X-Qrn-Session", session}});
}

// The steps share one account and one data folder, so their order matters: the launch meant to
// outlive the restart must not be connected before it, and logout comes last because the launches
// before it need the bearer.
TEST(GameplayRoad, RegisterLaunchConnectMeRestartRevokeLogout) {
    TempDir dir;
    std::vector<std::string> arguments = account_service_arguments(dir.path());
    const std::filesystem::path key_file = dir.path() / "demo" / "secrets" / "jwt.key";
    // The key path joins the shared arguments, so the restarted service signs with the same key
    // and the Python check further down can read that very file.
    arguments.insert(arguments.end(), {"--jwt-key-file", key_file.string()});
    // Held in an optional so that emplace can later end this instance and start another with the
    // same arguments.
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();

    ASSERT_EQ(private_call(service->port, "/vessaline/v1/register",
                           R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})")
                  .status,
              201);
    const HttpAnswer login = private_call(service->port, "/vessaline/v1/login",
                                          R"({"username":"alice","password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string bearer = json::parse(login.body).at("session_token").as_string();

    const Launch first = launch(service->port, bearer);
    const std::string& session = first.session;
    const HttpAnswer connected = connect(service->port, session);
    ASSERT_EQ(connected.status, 200) << connected.body;
    const json::Value doc = json::parse(connected.body);
    EXPECT_EQ(doc.at("account").at("user_id"), json::Value(1));
    EXPECT_EQ(doc.at("account").at("handle"), json::Value("alice"));
    EXPECT_EQ(doc.at("account_info").at("email"), json::Value(""));
    EXPECT_EQ(doc.at("network").at("ip"), json::Value("127.0.0.1"));
    // The launch chose time.0900, and 9 × 60 = 540, so start_time counts minutes from midnight.
    EXPECT_EQ(doc.at("expedition").at("start_time"), json::Value(540));
    EXPECT_EQ(doc.at("expedition").at("end_time"), json::Value(0));
    // Kept to show that Me/me and a connect after the restart name the same account.
    const json::Value uuid = doc.at("account_info").at("uuid");

    // A single-player session connects once.
    const HttpAnswer again = connect(service->port, session);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, R"({"error":"invalid_session"})");
    EXPECT_EQ(without_framing(again.headers), PRIVATE);

    const HttpAnswer me =
        call(service->port, "api.brackmoor.test", "/v1/Me/me", "{}", {{"X-Qrn-Session", session}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body).at("id"), json::Value(1));
    EXPECT_EQ(json::parse(me.body).at("uuid"), uuid);

    // The stock 59-byte form of user/jwt: a token signed with the key file.
    const std::string form = "oauth_access_token=" + first.access_token;
    // The field name with its equals sign takes 19 bytes, so 59 in all holds the access token to
    // 40 characters.
    ASSERT_EQ(form.size(), 59u);
    const HttpAnswer jwt = call(service->port, "game.brackmoor.test", "/v1/user/jwt", form,
                                {{"X-Qrn-Session", session}, {"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(jwt.status, 200) << jwt.body;
    // The token is checked without the service's own code. The script opens its first argument as
    // a file holding the token and its second as the key, recomputes HMAC-SHA256 over the first
    // two parts and compares. JWT parts drop their base64 padding, so pad restores it: 43
    // characters get one "=" because -43 % 4 is 1.
    const std::vector<std::string> verdict = run_python(R"PY(
import base64, hashlib, hmac, json, sys
key = open(sys.argv[2], "rb").read()
h, c, s = open(sys.argv[1]).read().strip().split(".")
pad = lambda x: x + "=" * (-len(x) % 4)
mac = hmac.new(key, (h + "." + c).encode(), hashlib.sha256).digest()
claims = json.loads(base64.urlsafe_b64decode(pad(c)))
print(hmac.compare_digest(base64.urlsafe_b64decode(pad(s)), mac), claims["exp"] - claims["iat"])
)PY",
                                                        json::parse(jwt.body).at("token").as_string(),
                                                        key_file.string());
    ASSERT_EQ(verdict.size(), 1u);
    // Python prints the signature verdict and the lifetime side by side; 1800 seconds is half an
    // hour.
    EXPECT_EQ(verdict[0], "True 1800");

    // A launch issued before a restart connects after it.
    const std::string kept = launch_session(service->port, bearer);
    // The kept launch is still unconnected here, and must be, as a session connects once. Waiting
    // for a clean exit also makes sure the old process has let go of the data folder before the
    // next one opens it.
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
    service.emplace(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    const HttpAnswer restarted = connect(service->port, kept);
    ASSERT_EQ(restarted.status, 200) << restarted.body;
    EXPECT_EQ(json::parse(restarted.body).at("account_info").at("uuid"), uuid);

    // Revocation ends the launch; logout ends the bearer.
    const std::string revoked = launch_session(service->port, bearer);
    // This session is revoked before any connect, so the 401 that follows comes from the
    // revocation and not from the rule of one connect.
    EXPECT_EQ(private_call(service->port, "/vessaline/v1/launch/revoke", R"({"session":")" + revoked + "\"}", bearer)
                  .status,
              200);
    EXPECT_EQ(connect(service->port, revoked).status, 401);
    EXPECT_EQ(private_call(service->port, "/vessaline/v1/logout", "{}", bearer).status, 200);
    EXPECT_EQ(call(service->port, "127.0.0.1", "/vessaline/v1/catalog", "", {{"Authorization", "Bearer " + bearer}},
                   "GET")
                  .status,
              401);
    // Logout reaches past the bearer: the session launched with it, which connected after the
    // restart, is refused as well.
    const HttpAnswer after = call(service->port, "api.brackmoor.test", "/v1/Me/me", "{}", {{"X-Qrn-Session", kept}});
    EXPECT_EQ(after.status, 401);

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
