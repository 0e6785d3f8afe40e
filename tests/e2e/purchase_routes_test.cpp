// The store and taxidermy routes' refusals through the real service on demo
// data: each answers its status and code, and the account's gameplay-state
// bytes and every database row stay as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json/reader.hpp"
#include "common/json_oracle.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

HttpAnswer call(std::uint16_t port, const std::string& host, const std::string& target, const std::string& body,
                const Headers& headers = {}) {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every row of every table, as python3's sqlite3 dumps them.
std::vector<std::string> database_rows(const std::filesystem::path& database) {
    return run_python(R"PY(
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
for line in db.iterdump():
    print(line.replace("\n", " "))
)PY",
                      "", database.string());
}

TEST(PurchaseRoutesEndToEnd, BadInputChangesNothing) {
    TempDir dir;
    const std::filesystem::path demo = dir.path() / "demo";
    write_demo_data(demo.string());
    RunningService service({"--corpus", demo.string(), "--data-dir", (dir.path() / "data").string(), "--catalogues",
                            (demo / "catalogues").string(), "--taxidermy-enabled"});
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const Headers json_type = {{"Content-Type", "application/json"}};
    ASSERT_EQ(call(service.port, "127.0.0.1", "/vessaline/v1/register",
                   R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})", json_type)
                  .status,
              201);
    const HttpAnswer login = call(service.port, "127.0.0.1", "/vessaline/v1/login",
                                  R"({"username":"alice","password":"correct horse battery"})", json_type);
    ASSERT_EQ(login.status, 200) << login.body;
    const json::Value signed_in = json::parse(login.body);
    const std::string bearer = signed_in.at("session_token").as_string();
    const std::string account_id = signed_in.at("account").at("id").as_string();
    Headers authorised = json_type;
    authorised.emplace_back("Authorization", "Bearer " + bearer);
    const HttpAnswer catalog = one_shot_exchange(
        service.port, "GET /vessaline/v1/catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
                      "Bearer " + bearer + "\r\n\r\n");
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    const json::Value offered = json::parse(catalog.body);
    const json::Value& reserve = offered.at("reserves").as_array().front();
    const std::string selection =
        R"({"client_build":")" + offered.at("client_build").as_string() + R"(","language":"en_US","reserve_id":")" +
        reserve.at("id").as_string() + R"(","spawn_id":")" + reserve.at("spawns").as_array().front().at("id").as_string() +
        R"(","loadout_id":")" + offered.at("loadouts").as_array().front().at("id").as_string() + R"(","time_id":")" +
        offered.at("time_options").as_array().front().at("id").as_string() + R"("})";
    const HttpAnswer launched = call(service.port, "127.0.0.1", "/vessaline/v1/launch", selection, authorised);
    ASSERT_EQ(launched.status, 200) << launched.body;
    const std::string session = json::parse(launched.body).at("session").as_string();
    ASSERT_EQ(call(service.port, "game.brackmoor.test", "/json/vur-01-00/Quarn_GameClient/connect", "{}",
                   {{"X-Qrn-Session", session}})
                  .status,
              200);

    const std::filesystem::path document = dir.path() / "data" / "gameplay-state" / (account_id + ".json");
    const std::filesystem::path database = dir.path() / "data" / "accounts.db";
    const std::string bytes = file_bytes(document);
    ASSERT_FALSE(bytes.empty());
    const std::vector<std::string> rows = database_rows(database);
    ASSERT_FALSE(rows.empty());

    const Headers form = {{"X-Qrn-Session", session}, {"Content-Type", "application/x-www-form-urlencoded"}};
    const Headers taxidermy = {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}};
    const std::string long_body = R"({"currency":"gold")" + std::string(238, ' ') + "}";
    ASSERT_EQ(long_body.size(), 257u);
    struct Case {
        std::string host, path, body;
        Headers headers;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"api.brackmoor.test", "/v1/Inventory/buy", "item_id=135&amount=05", form, 400, R"({"error":"invalid_request"})"},
        {"engine.brackmoor.test", "/game/user/harvest/7/taxidermize", long_body, taxidermy, 400,
         R"({"error":"invalid_request"})"},
        {"engine.brackmoor.test", "/game/user/harvest/999/taxidermize", R"({"currency":"gold"})", taxidermy, 403,
         R"({"error":"taxidermy_ineligible"})"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = call(service.port, c.host, c.path, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.answer) << c.path;
        EXPECT_EQ(file_bytes(document), bytes) << c.path;
        EXPECT_EQ(database_rows(database), rows) << c.path;
    }

    // The same routes do write: the tent is bought.
    EXPECT_EQ(call(service.port, "api.brackmoor.test", "/v1/Inventory/buy", "item_id=135", form).body,
              R"({"price":600.0,"success":true})");
    EXPECT_NE(file_bytes(document), bytes);
}

}  // namespace
}  // namespace brackmoor::e2e
