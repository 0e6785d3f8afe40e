// The gameplay routes that follow a hunt, against the real service program
// with every switch on: the harvested stag is taxidermised (its price reaching
// the client as the next heartbeat's wallet push), placed in a bought lodge,
// read back in the lodge and the trophy pool, and photographed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "support/hunt_road.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
using namespace brackmoor::testing::hunt_road;
namespace fs = std::filesystem;

const std::string ENGINE = "engine.brackmoor.test";
const std::string API = "api.brackmoor.test";
const std::string ADMIN_TOKEN = "gameplay-admin-token-0123456789abcdefghijklmnopqrstuvwxyz";
// The demo's classy trophy lodge, dearer than a fresh wallet.
constexpr std::int64_t LODGE_ITEM = 746;

// Gives the first header whose name matches letter for letter. An absent header and an empty one
// both come back as empty text.
std::string header_of(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return "";
}

// A body that is not JSON or has no error text gives an empty string instead of an exception, so a
// check on the code fails with a readable difference.
std::string error_of(const HttpAnswer& answer) {
    try {
        return json::parse(answer.body).at("error").as_string();
    } catch (const std::exception&) {
        return "";
    }
}

// The service runs three times over one data folder: for the hunt and the photograph, then with
// the administrator's options to fund the wallet, then without them for the lodge. The kill made
// in the first run must therefore outlive two restarts to be placed in the third.
TEST(GameplayRoutesEndToEndAfterAHunt, TaxidermyLodgeAndPhotograph) {
    TempDir dir;
    std::vector<std::string> arguments = hunt_arguments(dir.path());
    arguments.insert(arguments.end(),
                     {"--taxidermy-enabled", "--trophy-lodge-enabled", "--profiles-enabled", "--settings-enabled"});
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    // Points into the running service, so the restart step below sets it again once the service
    // has been replaced.
    const std::uint16_t* port = &service->port;
    // The reward is worked out apart from the service, from the same catalogues. It must be above
    // zero, or the harvest would leave the wallet where it was and the wallet checks would show
    // nothing.
    const Expected expected = oracle(dir.path() / "demo" / "catalogues");
    ASSERT_GT(expected.reward, 0);

    std::string account_id;
    const std::string bearer = register_and_sign_in(*port, &account_id);
    const std::string session = launch(*port, bearer);
    // Two identifiers are in use: user_id goes into the game's lodge paths, while the account_id
    // from registration goes into the administrator's path.
    const std::string user_id = std::to_string(connect(*port, session).at("account").at("user_id").as_int64());
    EXPECT_EQ(heartbeat_ok(*port, session, hunt_body()), EMPTY);
    // Wallet pushes carry the whole balance, not the change. With a reward of 50, for instance,
    // the harvest would push 1050 and the taxidermy, costing 10, would push 1040.
    const double rewarded = 1000.0 + static_cast<double>(expected.reward);
    EXPECT_EQ(heartbeat_ok(*port, session, harvest_body()), wallet_update(rewarded));
    const json::Value result = json::parse(heartbeat_ok(*port, session, "{}")).at("updates").at(0);
    // This number ties the steps together: it is the 1 in the taxidermy path and the trophy_id
    // placed in the lodge later.
    ASSERT_EQ(result.at("kill_id"), json::Value(1));

    // Gold taxidermy answers an empty text; its price reaches the client as
    // the next heartbeat's absolute wallet, and a repeat is refused.
    const Headers game = {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}};
    const std::string taxidermize = "/game/user/harvest/1/taxidermize";
    const HttpAnswer stuffed = call(*port, ENGINE, taxidermize, R"({"currency":"gold"})", game);
    ASSERT_EQ(stuffed.status, 200) << stuffed.body;
    EXPECT_EQ(stuffed.body, "");
    EXPECT_EQ(header_of(stuffed, "Content-Type"), "text/plain");
    EXPECT_EQ(heartbeat_ok(*port, session, "{}"), wallet_update(rewarded - 10.0));
    const HttpAnswer repeat = call(*port, ENGINE, taxidermize, R"({"currency":"gold"})", game);
    EXPECT_EQ(repeat.status, 403);
    EXPECT_EQ(error_of(repeat), "taxidermy_already_applied");
    // A refused repeat must cost nothing, so no wallet push may follow it.
    EXPECT_EQ(heartbeat_ok(*port, session, "{}"), EMPTY);

    // A Trophy Shot of the harvested stag is granted both upload addresses;
    // the two cjpeg photographs publish together and the image is read with
    // its ETag, then revalidated.
    const std::string shot = json::to_answer_json(json::Value(json::Object{
        {"events", json::Array{json::Value(json::Object{{"event", 4},
                                                        {"hash", 123456},
                                                        {"photo_type", 2},
                                                        {"individual", STAG},
                                                        {"share_on_facebook", false},
                                                        {"thumbnail", true}})}}}));
    const json::Value granted = json::parse(heartbeat_ok(*port, session, shot));
    // The answer may hold several updates, so the grant is picked out by its number, 11. The
    // pointer looks into granted, which has to stay alive while it is used, and it stays null when
    // no such update came.
    const json::Value* grant = nullptr;
    for (const json::Value& update : granted.at("updates").as_array()) {
        if (update.at("update") == json::Value(11)) grant = &update;
    }
    ASSERT_NE(grant, nullptr) << json::to_answer_json(granted);
    const std::string url = grant->at("url").as_string();
    const std::string thumb_url = grant->at("thumb_url").as_string();
    const std::size_t host_start = url.find("://") + 3;
    const std::size_t path_start = url.find('/', host_start);
    ASSERT_NE(path_start, std::string::npos) << url;
    const std::string photo_host = url.substr(host_start, path_start - host_start);
    // Both addresses must agree up to the path, because the thumbnail's path is cut at the
    // position found in the first one.
    ASSERT_TRUE(thumb_url.starts_with(url.substr(0, path_start))) << thumb_url;
    const Headers jpeg = {{"Content-Type", "image/jpeg"}};
    const std::string original = make_jpeg(640, 480, {}, 7);
    // No session goes with the upload; the granted path itself is what admits it.
    const HttpAnswer first = call(*port, photo_host, url.substr(path_start), original, jpeg);
    ASSERT_EQ(first.status, 200) << first.body;
    // The first upload is answered with a stand-by name. The published name comes with the second,
    // once both pictures are in.
    EXPECT_EQ(json::parse(first.body).at("name"), json::Value("trophy-media/original.jpg"));
    const HttpAnswer second =
        call(*port, photo_host, thumb_url.substr(path_start), make_jpeg(160, 120, {}, 8), jpeg);
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string published = json::parse(second.body).at("name").as_string();
    ASSERT_TRUE(published.starts_with("trophy-media/") && published.ends_with(".jpg")) << published;
    // The prefix "trophy-media/" is 13 characters long, so substr(13) leaves the bare file name.
    const std::string image = "/trophy-media/v1/image/" + published.substr(13);
    const HttpAnswer read = call(*port, ENGINE, image, "", {}, "GET");
    ASSERT_EQ(read.status, 200) << read.body.size();
    // FF D8 is the marker that opens every JPEG file.
    EXPECT_TRUE(read.body.starts_with("\xFF\xD8")) << read.body.size();
    const std::string etag = header_of(read, "ETag");
    // The ETag is the 64-character stem of the file name in double quotes, without ".jpg".
    EXPECT_EQ(etag, "\"" + published.substr(13, 64) + "\"");
    const HttpAnswer again = call(*port, ENGINE, image, "", {{"If-None-Match", etag}}, "GET");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");

    // The administrator funds the lodge the fresh wallet cannot pay for; the
    // administrator's trusted proxy is composed only for that step.
    const fs::path token = dir.path() / "admin-token";
    // The unnamed stream closes at the end of this statement, so the token is on disk before the
    // service starts. The file ends in a line break that the bearer sent below lacks, so the
    // service has to drop it for the two to match.
    std::ofstream(token) << ADMIN_TOKEN << "\n";
    ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
    // A copy, so that the plain arguments remain for the last run.
    std::vector<std::string> administered = arguments;
    administered.insert(administered.end(), {"--admin-token-file", token.string(), "--trusted-proxy", "127.0.0.1",
                                             "--admin-apache-peer", "127.0.0.1", "--admin-allowed-network",
                                             "127.0.0.1/32"});
    // The assertions in this lambda leave the lambda alone when they fail; the test itself goes on
    // after the call.
    const auto restart = [&](const std::vector<std::string>& with) {
        service->process.send_signal(SIGTERM);
        ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
        service.emplace(with);
        port = &service->port;
        ASSERT_NE(service->port, 0) << service->process.error_output();
    };
    restart(administered);
    const HttpAnswer funded = call(*port, "127.0.0.1", "/_admin/v1/accounts/" + account_id + "/em-balance",
                                   R"({"set":6000})",
                                   {{"X-Forwarded-For", "127.0.0.1"},
                                    {"Authorization", "Bearer " + ADMIN_TOKEN},
                                    {"Idempotency-Key", std::string(64, 'E')},
                                    {"Content-Type", "application/json"}});
    ASSERT_EQ(funded.status, 200) << funded.body;
    restart(arguments);
    // The bearer from the first run is used again after two restarts, but the purchase gets a
    // newly launched and connected session.
    const std::string next = launch(*port, bearer);
    connect(*port, next);
    const Headers form = {{"X-Qrn-Session", next}, {"Content-Type", "application/x-www-form-urlencoded"}};
    const HttpAnswer bought = call(*port, API, "/v1/Inventory/buy", "item_id=" + std::to_string(LODGE_ITEM), form);
    ASSERT_EQ(bought.status, 200) << bought.body;
    EXPECT_EQ(bought.body, R"({"price":5000.0,"success":true})");
    // Read without a session, as the lodge list is public.
    const HttpAnswer lodges = call(*port, ENGINE, "/game/user/" + user_id + "/lodges", "", {}, "GET");
    ASSERT_EQ(lodges.status, 200) << lodges.body;
    const json::Value listed = json::parse(lodges.body);
    ASSERT_EQ(listed.as_array().size(), 1u) << lodges.body;
    EXPECT_EQ(listed.at(0).at("name"), json::Value("alice's Lodge #1")) << lodges.body;
    const std::string lodge_id = std::to_string(listed.at(0).at("id").as_int64());

    // The trophy placed in the room reads back in the public detail and in
    // the caller's pool with its placement.
    const HttpAnswer placed =
        call(*port, ENGINE, "/game/user/lodges/" + lodge_id,
             R"({"name":"stale","animal_slots":[{"slot_id":1,"trophy_id":1,"pose_id":2,"is_skull":false}]})",
             {{"X-Qrn-Session", next}, {"Content-Type", "application/json"}},
             "PUT");
    // Success is an empty body, so the placement has to be confirmed by the two reads that follow.
    ASSERT_EQ(placed.status, 200) << placed.body;
    EXPECT_EQ(placed.body, "");
    const HttpAnswer detail = call(*port, ENGINE, "/game/user/" + user_id + "/lodges/" + lodge_id, "", {}, "GET");
    ASSERT_EQ(detail.status, 200) << detail.body;
    const json::Value room = json::parse(detail.body);
    ASSERT_EQ(room.at("animal_slots").as_array().size(), 1u) << detail.body;
    const json::Value& slot = room.at("animal_slots").at(0);
    EXPECT_EQ(slot.at("trophy_id"), json::Value(1));
    EXPECT_EQ(slot.at("slot_id"), json::Value(1));
    // The write sent no species; the service must have looked it up from the harvested trophy.
    EXPECT_EQ(slot.at("trophy_details").at("species"), json::Value(SPECIES)) << detail.body;
    const HttpAnswer pool = call(*port, ENGINE, "/game/user/trophies", "", {{"X-Qrn-Session", next}}, "GET");
    ASSERT_EQ(pool.status, 200) << pool.body;
    const json::Value trophies = json::parse(pool.body);
    ASSERT_EQ(trophies.as_array().size(), 1u) << pool.body;
    EXPECT_EQ(trophies.at(0).at("id"), json::Value(1));
    // The pool gives the lodge id as a number while the test holds it as text for the paths, hence
    // the conversion.
    EXPECT_EQ(trophies.at(0).at("lodge_id").as_int64(), std::stoll(lodge_id));
    EXPECT_EQ(trophies.at(0).at("slot_id"), json::Value(1));

    service->process.send_signal(SIGTERM);
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
}

}  // namespace
}  // namespace brackmoor::e2e
