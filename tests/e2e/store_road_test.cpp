// The store road against the real service program started as `make run`
// starts it, over fresh demo data: a new account's first connect shows the
// starter kit, the ammunition floor and the starting wallet; a purchase it
// cannot afford is refused, one it can is delivered at the next connect and
// survives a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "server/app/contracts.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Used both as the request target and as the key for finding the captured answer in the corpus, so
// the two stay the same route.
const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";
// The first two belong to the starter kit and EXTRA_AMMO is the row the ammunition floor adds.
// TENT costs 600.0 and DEMO_RIFLE 1250.5, one on each side of the starting 1000.0.
constexpr std::int64_t RIFLE = 5, CARTRIDGES = 10, EXTRA_AMMO = 11, TENT = 135, DEMO_RIFLE = 2101;

HttpAnswer private_call(std::uint16_t port, const std::string& target, const std::string& body,
                        const std::string& bearer = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return http_request(port, "POST", "127.0.0.1", target, body, headers);
}

// Trades the account's bearer for a new game session, which connect and buy then send. The status
// is checked with EXPECT because the ASSERT macros only work in functions that return void.
std::string launch(std::uint16_t port, const std::string& bearer) {
    const HttpAnswer launched = private_call(port, "/vessaline/v1/launch",
                                             R"({"client_build":"preserved-build-1","language":"en_US",)"
                                             R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                             R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                             bearer);
    EXPECT_EQ(launched.status, 200) << launched.body;
    return json::parse(launched.body).at("session").as_string();
}

// Only the session header ties the request to an account; the bearer is not sent and the body is
// an empty object.
HttpAnswer connect(std::uint16_t port, const std::string& session) {
    return http_request(port, "POST", "game.brackmoor.test", CONNECT, "{}", {{"X-Qrn-Session", session}});
}

// The form carries just the item id, for example item_id=135. The price is not sent; it comes back
// in the service's answer.
HttpAnswer buy(std::uint16_t port, const std::string& session, std::int64_t item_id) {
    return http_request(port, "POST", "api.brackmoor.test", "/v1/Inventory/buy", "item_id=" + std::to_string(item_id),
                {{"X-Qrn-Session", session}, {"Content-Type", "application/x-www-form-urlencoded"}});
}

// The inventory rows of one item.
std::vector<json::Value> rows_of(const json::Value& connect_body, std::int64_t item_id) {
    // Rows are copied out, so the result stays valid when the caller passes a temporary document,
    // as the tent checks do. An item that is absent gives an empty list.
    std::vector<json::Value> rows;
    for (const json::Value& row : connect_body.at("inventory").at("items").as_array()) {
        if (row.at("item_id") == json::Value(item_id)) rows.push_back(row);
    }
    return rows;
}

// Cuts the wallet out of the raw text instead of parsing it, so the checks also pin key order and
// number format, such as 1000.0 rather than 1000. A body without a wallet gives an empty string.
std::string wallet_bytes(const std::string& body) {
    const std::size_t at = body.find("\"wallet\":");
    if (at == std::string::npos) return "";
    // The cut runs to the first closing brace, which is enough while the wallet holds no nested
    // object. In "wallet":{"em":400.0,"gm":0.0} at the start of a text, the brace is at index 29,
    // so 29 - 0 + 1 takes all 30 characters.
    return body.substr(at, body.find('}', at) - at + 1);
}

TEST(StoreRoad, RegisterLaunchConnectBuyRestart) {
    TempDir dir;
    const fs::path demo = dir / "demo";
    write_demo_data(demo.string());
    // As `make run` passes them (it adds --listen and --port).
    const std::vector<std::string> arguments = {"--corpus",       demo.string(),
                                                "--data-dir",     (demo / "state").string(),
                                                "--catalogues",   (demo / "catalogues").string(),
                                                "--jwt-key-file", (demo / "secrets" / "jwt.key").string()};
    // Held in an optional so that the restart below can replace the service in place with the same
    // arguments.
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    const std::uint16_t port = service->port;

    ASSERT_EQ(private_call(port, "/vessaline/v1/register",
                           R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})")
                  .status,
              201);
    const HttpAnswer login =
        private_call(port, "/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200) << login.body;
    // This bearer belongs to the sign-in and outlasts single launches: it is used for each launch
    // below, even after the restart.
    const std::string bearer = json::parse(login.body).at("session_token").as_string();
    const HttpAnswer catalog =
        http_request(port, "GET", "127.0.0.1", "/vessaline/v1/catalog", "", {{"Authorization", "Bearer " + bearer}});
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    EXPECT_FALSE(json::parse(catalog.body).at("reserves").as_array().empty());

    // First connect: the starter kit, the floor's new row, the starting wallet.
    const std::string first = launch(port, bearer);
    const HttpAnswer connected = connect(port, first);
    ASSERT_EQ(connected.status, 200) << connected.body;
    const json::Value doc = json::parse(connected.body);
    EXPECT_EQ(wallet_bytes(connected.body), R"("wallet":{"em":1000.0,"gm":0.0})");
    const json::Array& items = doc.at("inventory").at("items").as_array();
    // The exact total catches surplus or missing rows that the lookups by item id would not
    // notice.
    ASSERT_EQ(items.size(), 9u) << connected.body;
    for (const std::int64_t starter : {RIFLE, CARTRIDGES}) {
        ASSERT_EQ(rows_of(doc, starter).size(), 1u) << starter;
        EXPECT_EQ(rows_of(doc, starter)[0].at("slot"), json::Value(1)) << starter;
    }
    const std::vector<json::Value> floor = rows_of(doc, EXTRA_AMMO);
    ASSERT_EQ(floor.size(), 1u);
    // The floor's row arrives in slot 0, as the bought tent does later, while the starter rows
    // above are in slot 1.
    EXPECT_EQ(floor[0].at("slot"), json::Value(0));
    EXPECT_EQ(floor[0].at("units"), json::Value(30));
    EXPECT_EQ(floor[0].at("metadata"), json::Value(json::Object{}));
    // No instance reuses a GUID of the captured account.
    const server::ContractStore corpus = server::ContractStore::load(demo);
    const server::ContractResponse* captured =
        corpus.get("POST", FirstPartyHosts::defaults().host(HostRole::game_server), CONNECT);
    ASSERT_NE(captured, nullptr);
    std::set<std::string> captured_guids;
    const json::Value captured_body = json::parse(captured->body);
    for (const json::Value& row : captured_body.at("inventory").at("items").as_array()) {
        captured_guids.insert(row.at("guid").as_string());
    }
    // With no captured GUIDs the loop below would pass without proving anything.
    ASSERT_FALSE(captured_guids.empty());
    for (const json::Value& row : items)
        EXPECT_FALSE(captured_guids.contains(row.at("guid").as_string())) << row.at("guid").as_string();
    // Species 31 and 50 are suppressed everywhere.
    for (const json::Value& species : doc.at("species").as_array()) {
        EXPECT_NE(species.at("base_id"), json::Value(31));
        EXPECT_NE(species.at("base_id"), json::Value(50));
    }
    // Both arrays are indexed by species id, so a suppressed species keeps its place with an empty
    // list or a zero; removing the entry would shift the ids after it.
    for (const std::size_t id : {31u, 50u}) {
        EXPECT_TRUE(doc.at("ethical").as_array().at(id).as_array().empty()) << id;
        EXPECT_EQ(doc.at("spawn_licenses").as_array().at(id), json::Value(0)) << id;
    }

    // One purchase the wallet cannot cover, one it can.
    const HttpAnswer rifle = buy(port, first, DEMO_RIFLE);
    ASSERT_EQ(rifle.status, 200);
    EXPECT_EQ(rifle.body, R"({"price":1250.5,"success":false})");
    const HttpAnswer tent = buy(port, first, TENT);
    ASSERT_EQ(tent.status, 200);
    EXPECT_EQ(tent.body, R"({"price":600.0,"success":true})");

    // The next launch's connect delivers the tent and the debit.
    const HttpAnswer second = connect(port, launch(port, bearer));
    ASSERT_EQ(second.status, 200) << second.body;
    // 1000.0 - 600.0 = 400.0, which also shows that the refused rifle cost nothing.
    EXPECT_EQ(wallet_bytes(second.body), R"("wallet":{"em":400.0,"gm":0.0})");
    const std::vector<json::Value> tents = rows_of(json::parse(second.body), TENT);
    ASSERT_EQ(tents.size(), 1u) << second.body;
    EXPECT_EQ(tents[0].at("slot"), json::Value(0));
    EXPECT_EQ(tents[0].at("metadata"), json::Value(json::Object{}));
    const std::string tent_guid = tents[0].at("guid").as_string();
    // Parsed as 64 bits, so a GUID above the signed 32-bit maximum checked below fails the
    // comparison instead of overflowing.
    const std::int64_t guid = std::stoll(tent_guid);
    EXPECT_GE(guid, 1'900'000'000);
    EXPECT_LE(guid, 2'147'483'647);

    // A restart on the same folders keeps the bearer, the wallet and the GUID.
    service->process.send_signal(SIGTERM);
    // The first process must be gone before the next one opens the same state folder.
    ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
    service.emplace(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    // Takes the port from the new service, because a restart need not get the earlier one.
    const HttpAnswer restarted = connect(service->port, launch(service->port, bearer));
    ASSERT_EQ(restarted.status, 200) << restarted.body;
    EXPECT_EQ(wallet_bytes(restarted.body), R"("wallet":{"em":400.0,"gm":0.0})");
    const std::vector<json::Value> kept = rows_of(json::parse(restarted.body), TENT);
    // Still a single row with the earlier GUID: the tent was stored once, not delivered or
    // numbered anew at each connect.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].at("guid").as_string(), tent_guid);
}

}  // namespace
}  // namespace brackmoor::e2e
