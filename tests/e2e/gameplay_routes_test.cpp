// The gameplay routes against the real service program over demo data, two
// accounts in a real SQLite file and every switch on: missions across a
// restart, the calendar, lodges and the trophy pool, web login and news,
// and one table of refusals that must leave every document and row as it
// was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <set>

#include "common/json/reader.hpp"
#include "common/json_oracle.hpp"
#include "support/hunt_bodies.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string API = "api.brackmoor.test";
const std::string ENGINE = "engine.brackmoor.test";
const std::string FORM = "application/x-www-form-urlencoded";
// The demo calendar's countdown, long run out.
constexpr std::int64_t CAPTURED_MISSION_END = 1'704'240'000;

// Headers are sent in the order given and repeats are kept, because the list is a vector of pairs
// and not a map. The refusal row with two Origin headers depends on that.
HttpAnswer call(std::uint16_t port, const std::string& host, const std::string& target, const std::string& body,
                const Headers& headers = {}, const std::string& method = "POST") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

// Collects each value under a name in the order received, for headers such as Set-Cookie that come
// several times. Names are matched letter for letter.
std::vector<std::string> header_values(const HttpAnswer& answer, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : answer.headers) {
        if (key == name) values.push_back(value);
    }
    return values;
}

// Anything that is not a JSON object with an error text becomes an empty string, so a row answered
// in an unexpected shape fails its comparison and the table carries on.
std::string error_of(const HttpAnswer& answer) {
    try {
        return json::parse(answer.body).at("error").as_string();
    } catch (const std::exception&) {
        return "";
    }
}

// Every gameplay-state document's bytes and the account database's rows,
// read by python3's own sqlite3.
std::vector<std::string> durable_state(const std::filesystem::path& data) {
    // Prints one line per document with its SHA-256 and one line per database row, so two
    // snapshots can be compared as plain lists. The first argument is a file that holds the
    // folder's path. Names, tables and rows are sorted to keep the order stable, and the database
    // is opened read-only so that looking cannot change it. The account_last_seen table is left
    // out, so changes there do not count; nor do files without the .json ending or anything in
    // subfolders.
    return run_python(R"PY(
import hashlib, os, sqlite3, sys
data = open(sys.argv[1]).read()
root = os.path.join(data, "gameplay-state")
for name in sorted(os.listdir(root)):
    path = os.path.join(root, name)
    if os.path.isfile(path) and name.endswith(".json"):
        print(name, hashlib.sha256(open(path, "rb").read()).hexdigest())
db = sqlite3.connect("file:" + os.path.join(data, "accounts.db") + "?mode=ro", uri=True)
for table, in db.execute("select name from sqlite_master where type='table' order by name"):
    if table in ("account_last_seen",):
        continue
    for row in db.execute("select * from " + table + " order by 1"):
        print(table, repr(row))
)PY",
                      data.string());
}

// Gives each test its own folder and service, with alice and bob registered, signed in and
// connected. A test that needs other arguments overrides with_catalogues, and one that restarts
// the service does so over the same folder.
class GameplayRoutesEndToEnd : public ::testing::Test {
protected:
    // The choice of arguments has to be made here and not in a constructor, where the virtual call
    // would not yet reach the derived class.
    void SetUp() override {
        arguments = account_service_arguments(dir.path());
        if (with_catalogues()) {
            // The operator's catalogue folder instead of the bare launcher catalogue.
            arguments = {"--corpus", (dir.path() / "demo").string(), "--data-dir", (dir.path() / "data").string(),
                         "--catalogues", (dir.path() / "demo" / "catalogues").string(), "--taxidermy-enabled"};
        }
        // These switches are added after either choice, so both kinds of fixture have them.
        arguments.insert(arguments.end(), {"--trophy-lodge-enabled", "--profiles-enabled", "--settings-enabled"});
        start();
        alice = hunter("alice");
        bob = hunter("bob");
    }
    // Also serves restart: emplace ends any instance still held before it starts the next. Port 0
    // is taken as a failed start, and the process's error output says why.
    void start() {
        service.emplace(arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
    }
    // The old process must have exited with status 0 before the new one opens the data folder. The
    // port may change, so callers read it from service each time and do not keep a copy.
    void restart() {
        service->process.send_signal(SIGTERM);
        ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
        start();
    }
    // For the private API, which is addressed by the loopback host name; without a bearer the
    // Authorization header is left out.
    HttpAnswer private_call(const std::string& target, const std::string& body, const std::string& bearer = "") {
        Headers headers = {{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
        return call(service->port, "127.0.0.1", target, body, headers);
    }

    // What a test needs to act as one player: the bearer launches sessions, the session goes with
    // the game's own requests, and user_id is kept as decimal text because it is pasted into paths
    // and forms.
    struct Hunter {
        std::string bearer;
        std::string session;
        std::string user_id;
    };
    // Takes a name through registration, sign-in, launch and connect. The name is pasted into the
    // JSON without escaping, so it must hold no quotes or backslashes.
    Hunter hunter(const std::string& name) {
        EXPECT_EQ(private_call("/vessaline/v1/register", R"({"username":")" + name +
                                                             R"(","password":"correct horse battery","display_name":")" +
                                                             name + "\"}")
                      .status,
                  201);
        const HttpAnswer login =
            private_call("/vessaline/v1/login", R"({"username":")" + name + R"(","password":"correct horse battery"})");
        Hunter h;
        h.bearer = json::parse(login.body).at("session_token").as_string();
        connect_new_session(h);
        return h;
    }
    // Replaces the player's session and keeps the bearer. Each call launches anew because a
    // session can be connected once. It returns nothing so that fatal assertions may be used in
    // it.
    void connect_new_session(Hunter& h) {
        const HttpAnswer launched = private_call("/vessaline/v1/launch",
                                                 R"({"client_build":"preserved-build-1","language":"en_US",)"
                                                 R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                                 R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                                 h.bearer);
        ASSERT_EQ(launched.status, 200) << launched.body;
        h.session = json::parse(launched.body).at("session").as_string();
        const HttpAnswer connected = call(service->port, "game.brackmoor.test", "/json/vur-01-00/Quarn_GameClient/connect",
                                          "{}", {{"X-Qrn-Session", h.session}});
        ASSERT_EQ(connected.status, 200) << connected.body;
        h.user_id = std::to_string(json::parse(connected.body).at("account").at("user_id").as_int64());
    }
    // Sends a form to the API host as the given player; an empty form is still a POST with a
    // content length of zero.
    HttpAnswer api(const Hunter& h, const std::string& path, const std::string& form) {
        return call(service->port, API, path, form, {{"X-Qrn-Session", h.session}, {"Content-Type", FORM}});
    }

    virtual bool with_catalogues() const { return false; }

    // One refusal per row, each answered with its status and code, carrying
    // no `secret` of the request, and leaving every document and row as it was.
    struct Case {
        // Rows are filled by position, so a new field placed between the others would shift the
        // tables below. An empty headers list means a request without a session, and code is the
        // text expected in the answer's error member.
        std::string name;
        std::string method;
        std::string host;
        std::string target;
        std::string body;
        Headers headers;
        int status;
        std::string code;
    };
    // The snapshot is taken once, before the first row, and each answer is followed by a fresh
    // one. A row that writes something thus fails itself and the rows after it, so the first name
    // reported is the one to look at. The secret is searched for in the answer to every row, not
    // just the row that sent it, so it must be text that no proper refusal contains.
    void expect_refusals(const std::vector<Case>& cases, const std::string& secret) {
        const std::filesystem::path data = dir.path() / "data";
        const std::vector<std::string> initial = durable_state(data);
        // With an empty snapshot, two failed readings would compare equal and the table would
        // prove nothing.
        ASSERT_FALSE(initial.empty());
        for (const Case& test : cases) {
            const HttpAnswer answer =
                call(service->port, test.host, test.target, test.body, test.headers, test.method);
            EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
            EXPECT_EQ(error_of(answer), test.code) << test.name;
            EXPECT_EQ(answer.body.find(secret), std::string::npos) << test.name;
            EXPECT_EQ(durable_state(data), initial) << test.name;
        }
    }

    // Declared before the service on purpose: members are destroyed in reverse order, so the
    // process is gone before its folder is.
    TempDir dir;
    std::vector<std::string> arguments;
    std::optional<RunningService> service;
    Hunter alice, bob;
};

TEST_F(GameplayRoutesEndToEnd, MissionsLodgesLoginAndNews) {
    // A mission activated reads back after a restart.
    const HttpAnswer before = api(alice, "/v1/Mission/missions", "");
    ASSERT_EQ(before.status, 200) << before.body;
    const json::Value available = json::parse(before.body).at("available");
    // The mission is taken from the service's own list, so the test does not depend on a
    // particular id. The list must not be empty, as its first entry is read next.
    ASSERT_FALSE(available.as_array().empty());
    const std::string mission = std::to_string(available.at(0).as_int64());
    const HttpAnswer activated = api(alice, "/v1/Mission/activate", "mission_id=" + mission);
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_EQ(activated.body, "true");
    // Alice gets a new session afterwards but Bob does not: his session from before the restart is
    // used again below, so it must still be accepted.
    restart();
    connect_new_session(alice);
    const json::Value after = json::parse(api(alice, "/v1/Mission/missions", "").body);
    std::set<std::int64_t> active;
    // Gathered into a set because the mission's place in the list does not matter.
    for (const json::Value& id : after.at("active").as_array()) active.insert(id.as_int64());
    EXPECT_TRUE(active.contains(std::stoll(mission)));
    // Bob's list is still the baseline.
    EXPECT_EQ(api(bob, "/v1/Mission/missions", "").body, before.body);

    // Without a testing grant the captured calendar is frozen: its long past
    // countdown is answered as captured.
    const HttpAnswer calendar = api(alice, "/v1/Daily_Mission/get_daily_missions_calendar", "");
    ASSERT_EQ(calendar.status, 200) << calendar.body;
    const json::Value frozen = json::parse(calendar.body);
    EXPECT_EQ(frozen.at("calendar").as_array().size(), 7u);
    EXPECT_EQ(frozen.at("is_frozen"), json::Value(1));
    // Compared with the captured whole number itself, so any shift of the countdown fails. The
    // test with a testing grant expects a moved, fractional value instead.
    EXPECT_EQ(frozen.at("mission_end"), json::Value(CAPTURED_MISSION_END));

    // Public lodge reads need no session; the pool is the caller's own.
    const HttpAnswer lodges = call(service->port, ENGINE, "/game/user/" + bob.user_id + "/lodges", "", {}, "GET");
    ASSERT_EQ(lodges.status, 200) << lodges.body;
    // The raw bytes are compared, including the line break that ends the empty list.
    EXPECT_EQ(lodges.body, "[]\n");
    EXPECT_EQ(call(service->port, ENGINE, "/game/user/" + bob.user_id + "/lodges/1900000001", "", {}, "GET").status,
              404);
    const HttpAnswer pool =
        call(service->port, ENGINE, "/game/user/trophies", "", {{"X-Qrn-Session", alice.session}}, "GET");
    ASSERT_EQ(pool.status, 200);
    EXPECT_EQ(pool.body, "[]\n");
    // The same path that answers alice with an empty pool is refused when no session is sent.
    EXPECT_EQ(call(service->port, ENGINE, "/game/user/trophies", "", {}, "GET").status, 401);

    // Fresh cookies on every login answer.
    std::set<std::string> cookies;
    // Each login sets three cookies. The third is a fixed marker, so the first two alone go into
    // the set: two logins with two cookies each must leave 2 × 2 = 4 different texts, and one
    // repeated value would leave 3.
    for (int n = 0; n < 2; ++n) {
        const HttpAnswer login = call(service->port, "www.brackmoor.test", "/login", "user=x");
        ASSERT_EQ(login.status, 302) << login.body;
        const std::vector<std::string> set = header_values(login, "Set-Cookie");
        ASSERT_EQ(set.size(), 3u);
        EXPECT_TRUE(set[2].starts_with("returning=1; "));
        cookies.insert(set[0]);
        cookies.insert(set[1]);
    }
    EXPECT_EQ(cookies.size(), 4u);

    const HttpAnswer news =
        call(service->port, "news.brackmoor.test", "/api/get_recent_posts?page=1&callback=jQuery_17", "", {}, "GET");
    ASSERT_EQ(news.status, 200) << news.body;
    // The answer is script, not bare JSON: the callback name from the query is wrapped around the
    // object.
    EXPECT_TRUE(news.body.starts_with("jQuery_17({\"posts\":")) << news.body;

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

TEST_F(GameplayRoutesEndToEnd, RefusalsChangeNothing) {
    // Shared by the rows that act as alice, so that what is refused there is the request and not
    // the sender.
    const Headers alice_session = {{"X-Qrn-Session", alice.session}, {"Content-Type", FORM}};
    // The two settings rows differ in where they stop. A fourth key is refused for its shape with
    // 400, while "locked" sent as text gets past that check and meets the 403 for a lodge that
    // alice has not bought. Changing the order of those checks in the service would change these
    // codes.
    const std::vector<Case> cases = {
        {"mission id with a leading zero", "POST", API, "/v1/Mission/activate", "mission_id=007", alice_session, 400,
         "invalid_request"},
        {"avatar id outside the catalogue", "POST", API, "/v1/Me/updateAvatar", "avatarId=999", alice_session, 400,
         "invalid_request"},
        {"settings locked as text", "PUT", ENGINE, "/game/user/lodges/1900000001/settings",
         R"({"name":"Den","locked":"true","style_id":1})", alice_session, 403, "lodge_write_refused"},
        {"settings with a fourth key", "PUT", ENGINE, "/game/user/lodges/1900000001/settings",
         R"({"name":"Den","locked":true,"style_id":1,"extra":0})", alice_session, 400, "invalid_request"},
        {"room write not an object", "PUT", ENGINE, "/game/user/lodges/1900000001", "[]", alice_session, 400,
         "invalid_request"},
        {"callback starting with a digit", "GET", "news.brackmoor.test", "/api/get_recent_posts?callback=1x", "", {},
         400, "invalid_request"},
        {"profile target with a query", "GET", ENGINE, "/game/user/" + bob.user_id + "/profile?x=1", "", {}, 400,
         "invalid_request"},
        {"lodge write without a session", "PUT", ENGINE, "/game/user/lodges/1900000001", R"({"animal_slots":[]})",
         {}, 401, "invalid_session"},
    };
    // The id 007 from the first row serves as the secret, so a refusal that echoes the value it
    // rejects fails.
    expect_refusals(cases, "007");

    // The refused routes do write: a catalogued avatar is stored.
    const std::vector<std::string> before = durable_state(dir.path() / "data");
    // The counterpart to the table: a valid write to one of the same routes must alter the
    // snapshot, which shows that the comparison can notice a change.
    const HttpAnswer avatar = api(alice, "/v1/Me/updateAvatar", "avatarId=1001004");
    ASSERT_EQ(avatar.status, 200) << avatar.body;
    EXPECT_EQ(avatar.body, R"({"success":true})");
    EXPECT_NE(durable_state(dir.path() / "data"), before);

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

// A full data disk, as the service meets it: every file write it tries fails
// (its files may not grow by a byte). Each write is answered with its road's
// error (a heartbeat's or an avatar's write failure is 500
// "state_write_failed", a mission's 503 "state_unavailable", the private
// API's 503 "service_unavailable") and leaves every document and row as it
// was, reads go on, and once there is room again the same writes land
// without a restart.
TEST_F(GameplayRoutesEndToEnd, AFullDiskLeavesDocumentsAndRowsAsTheyWere) {
    ASSERT_EQ(api(alice, "/v1/Me/updateAvatar", "avatarId=1001004").status, 200);  // her document exists
    // A write past the limit raises SIGXFSZ; the service inherits it ignored,
    // so the write fails with EFBIG as one on a full disk fails with ENOSPC.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Ignored signals stay ignored across fork and exec, so the service has to be started while
    // this process ignores SIGXFSZ. Under the default action the first write past the limit would
    // end the service instead of failing. The test's own handling is put back straight after.
    restart();
    std::signal(SIGXFSZ, previous);
    // The session must be made before the limit is set, because a launch writes too, as the last
    // row of the table shows.
    connect_new_session(alice);
    const HttpAnswer missions = api(alice, "/v1/Mission/missions", "");
    ASSERT_EQ(missions.status, 200) << missions.body;
    const std::string mission = std::to_string(json::parse(missions.body).at("available").at(0).as_int64());

    rlimit room{};
    // With no new limit given, this call just reads the present one into room, to be put back
    // later.
    ASSERT_EQ(::prlimit(service->process.pid(), RLIMIT_FSIZE, nullptr, &room), 0);
    // The soft limit alone drops to zero. The hard limit stays as it was, since an unprivileged
    // process could not raise it again, while the soft one may go back up to it.
    const rlimit full{0, room.rlim_max};
    // Applies to the service's process and not to the test, so the Python snapshots work as
    // before.
    ASSERT_EQ(::prlimit(service->process.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    // The rows need four kinds of header: a session with a form, plain JSON, JSON with a bearer,
    // and a session with JSON.
    const Headers alice_session = {{"X-Qrn-Session", alice.session}, {"Content-Type", FORM}};
    const Headers json_body = {{"Content-Type", "application/json"}};
    const Headers alice_bearer = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + alice.bearer}};
    const Headers alice_game = {{"X-Qrn-Session", alice.session}, {"Content-Type", "application/json"}};
    // Each row is a request that would succeed with room on the disk, so the status and code come
    // from the failed write alone. Sign-in and launch are here as well because both must store
    // what they hand out.
    const std::vector<Case> cases = {
        {"gameplay commit", "POST", API, "/v1/Mission/activate", "mission_id=" + mission, alice_session, 503,
         "state_unavailable"},
        {"heartbeat", "POST", "game.brackmoor.test", "/json/vur-01-00/Quarn_GameClient/heartbeat", hunt_road::hunt_body(), alice_game,
         500, "state_write_failed"},
        {"avatar", "POST", API, "/v1/Me/updateAvatar", "avatarId=1000002", alice_session, 500, "state_write_failed"},
        {"registration", "POST", "127.0.0.1", "/vessaline/v1/register",
         R"({"username":"carol","password":"correct horse battery","display_name":"Carol"})", json_body, 503,
         "service_unavailable"},
        {"sign-in", "POST", "127.0.0.1", "/vessaline/v1/login",
         R"({"username":"alice","password":"correct horse battery"})", json_body, 503, "service_unavailable"},
        {"launch", "POST", "127.0.0.1", "/vessaline/v1/launch",
         R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.hollow",)"
         R"("spawn_id":"spawn.hollow-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
         alice_bearer, 503, "service_unavailable"},
    };
    // The password is sent by two of the rows, and no answer may repeat any text that contains
    // this part of it.
    expect_refusals(cases, "correct horse");
    // The list must match the one read before the failures byte for byte, so the refused
    // activation may not show in what the running service answers either.
    EXPECT_EQ(api(alice, "/v1/Mission/missions", "").body, missions.body);

    // Taken while the limit still holds, as the baseline for the first write that lands.
    const std::vector<std::string> before = durable_state(dir.path() / "data");
    // Raises the limit on the same running process; nothing is restarted from here on, so the
    // service has to recover by itself.
    ASSERT_EQ(::prlimit(service->process.pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    const HttpAnswer activated = api(alice, "/v1/Mission/activate", "mission_id=" + mission);
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_NE(durable_state(dir.path() / "data"), before);
    EXPECT_EQ(call(service->port, "game.brackmoor.test", "/json/vur-01-00/Quarn_GameClient/heartbeat",
                   hunt_road::hunt_body(), alice_game)
                  .status,
              200);
    EXPECT_EQ(api(alice, "/v1/Me/updateAvatar", "avatarId=1000002").status, 200);
    // The same registration that failed above. A 201 shows that the failed attempt did not leave
    // the name carol taken.
    EXPECT_EQ(private_call("/vessaline/v1/register",
                           R"({"username":"carol","password":"correct horse battery","display_name":"Carol"})")
                  .status,
              201);
    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

// Runs the same set-up with the full catalogue folder and taxidermy switched on, for the tests
// that need more than the launcher catalogue.
class GameplayRoutesWithCatalogues : public GameplayRoutesEndToEnd {
protected:
    bool with_catalogues() const override { return true; }
};

TEST_F(GameplayRoutesWithCatalogues, FriendsLeaderboardsReadsAndPhotographRefusals) {
    const HttpAnswer requested = api(alice, "/v1/Friend/add", "friend_user_id=" + bob.user_id);
    ASSERT_EQ(requested.status, 200) << requested.body;
    // Friendship takes both sides. The first add is a request, and when bob adds alice in turn the
    // same route reports it as accepted.
    EXPECT_EQ(requested.body, R"({"success":true,"status":"requested"})");
    EXPECT_EQ(api(bob, "/v1/Friend/add", "friend_user_id=" + alice.user_id).body,
              R"({"success":true,"status":"accepted"})");
    const json::Value friends = json::parse(api(bob, "/v1/Me/friends", "").body);
    // Read from bob's side, after his own add has completed the pair.
    EXPECT_EQ(friends.at("friendCount"), json::Value(1));

    // The form's token is the literal word "undefined" and the call is still answered, so it is
    // the session header that identifies the player.
    const HttpAnswer board = api(alice, "/v1/page_content/hunterscores", "oauth_access_token=undefined");
    ASSERT_EQ(board.status, 200) << board.body;
    // The text may not occur anywhere in the body, whether as a key or within a value.
    EXPECT_EQ(board.body.find("_account"), std::string::npos);
    // A leading zero is accepted in this type, unlike in a mission id, where 007 is refused in the
    // table below.
    EXPECT_EQ(api(alice, "/v1/page_content/leaderboards_all", "type=02").status, 200);
    // The path is added to each message, as the loop would otherwise not say which read failed.
    for (const char* read : {"/v1/Statistics/total", "/v1/Skill/list", "/v1/Achievement/stats"}) {
        EXPECT_EQ(api(alice, read, "").status, 200) << read;
    }
    const HttpAnswer token = api(alice, "/v1/Application/application_token", "");
    ASSERT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(json::parse(token.body).at("token").as_string().size(), 32u);

    // A filler that fits the capability's place in the upload path. It doubles as the secret for
    // the table, so no refusal may echo the path's private part.
    const std::string capability(43, 'A');
    const std::string image = "/trophy-media/v1/image/" + std::string(64, 'a') + ".jpg";
    const Headers alice_form = {{"X-Qrn-Session", alice.session}, {"Content-Type", FORM}};
    // The two upload rows use the same path. On the photo host the wrong content type gives 415;
    // on the API host the right type gives 404, so there the host alone decides. The row with
    // limit=101 lies just above the highest limit accepted.
    const std::vector<Case> cases = {
        {"hunterscores limit one past", "POST", API, "/v1/page_content/hunterscores", "limit=101", alice_form, 400,
         "invalid_request"},
        {"adding oneself", "POST", API, "/v1/Friend/add", "friend_user_id=" + alice.user_id, alice_form, 400,
         "self_friend_request"},
        {"two Origin headers", "GET", ENGINE, "/game/user/" + alice.user_id + "/ranks", "",
         {{"Origin", "http://a.test"}, {"Origin", "http://b.test"}}, 400, "invalid_request"},
        {"upload as png", "POST", "photos.brackmoor.test", "/trophy-media/v1/upload/" + capability + "/original",
         "x", {{"Content-Type", "image/png"}}, 415, "unsupported_media_type"},
        {"upload on the API host", "POST", API, "/trophy-media/v1/upload/" + capability + "/original", "x",
         {{"Content-Type", "image/jpeg"}}, 404, "not_found"},
        {"mission id with a leading zero", "POST", API, "/v1/Mission/activate", "mission_id=007", alice_form, 400,
         "invalid_request"},
    };
    expect_refusals(cases, capability);
    // HEAD on an image is refused with the one method it allows.
    const HttpAnswer head = one_shot_exchange(
        service->port, "HEAD " + image + " HTTP/1.1\r\nHost: photos.brackmoor.test\r\nConnection: close\r\n\r\n",
        /*head_request=*/true);
    // An answer to HEAD has no body even when its headers announce a length, so the exchange is
    // told which method was sent.
    EXPECT_EQ(head.status, 405);
    // Compared as a whole list: exactly one Allow header, naming GET and nothing else.
    EXPECT_EQ(header_values(head, "Allow"), std::vector<std::string>{"GET"});

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

// The next UTC midnight after `now`, less one microsecond, a day later when
// that lies within a minute; as python3 writes it.
std::string python_safe_end(double now) {
    // For now = 100000 the day number is 1, so the end is 2 × 86400 - 0.000001 = 172799.999999.
    // For now = 172750 that end is less than 60 seconds away, so a day is added and it becomes
    // 259199.999999. repr prints the shortest text that reads back as the same number, which
    // matters because the result is compared as text.
    const std::vector<std::string> lines = run_python(R"PY(
import sys
now = float(open(sys.argv[1]).read())
end = ((int(now // 86400) + 1) * 86400) - 0.000001
if not end > now + 60:
    end += 86400
print(repr(end))
)PY",
                                                      std::to_string(now));
    // If Python printed nothing, the empty text matches no answer and the test fails without
    // reading from an empty list.
    return lines.empty() ? "" : lines.front();
}

// Seconds since the Unix epoch with their fraction, the form the Python rule works from.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(GameplayRoutesWithCatalogues, CalendarCountdownMovesToTheComingMidnight) {
    // A testing grant projects the captured calendar unfrozen; its countdown
    // ran out long ago, so the answer counts down to the coming midnight.
    const double before = seconds_now();
    const HttpAnswer calendar = api(alice, "/v1/Daily_Mission/get_daily_missions_calendar", "");
    // Read right after the answer, so that the service's own reading of the clock falls between
    // the two.
    const double after = seconds_now();
    ASSERT_EQ(calendar.status, 200) << calendar.body;
    const json::Value answer = json::parse(calendar.body);
    EXPECT_EQ(answer.at("is_frozen"), json::Value(0));
    EXPECT_EQ(answer.at("calendar").as_array().size(), 7u);
    // The captured countdown is a whole number; the moved one ends a microsecond before midnight
    // and so must come as a fraction.
    ASSERT_TRUE(answer.at("mission_end").is_double()) << calendar.body;
    EXPECT_GT(answer.at("mission_end").as_double(), after + 60);
    // The service's clock read lies between the two readings; the moved end
    // is written as python3 writes the same number.
    std::set<std::string> expected = {python_safe_end(before), python_safe_end(after)};
    // The number is cut out of the raw body because parsing it would hide how it was written, and
    // the spelling is what is being checked.
    const std::size_t at = calendar.body.find(R"("mission_end":)");
    ASSERT_NE(at, std::string::npos) << calendar.body;
    // The key with its quotes and colon is 14 characters long, so the value starts right there and
    // runs to the next comma or closing brace.
    const std::size_t start = at + 14;
    const std::string written = calendar.body.substr(start, calendar.body.find_first_of(",}", start) - start);
    // The two readings normally give the same end and the set holds one text. If the last minute
    // before midnight begins between them, they give ends a day apart, and either is accepted.
    EXPECT_TRUE(expected.contains(written)) << written << " not in " << *expected.begin();

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
