// The lodge-detail load case's data, made through the real service: the
// demo data with the classy lodge's room declaring 64 animal slots, and one
// account that harvested 64 stags, had each taxidermised, bought the lodge
// and placed every trophy in it.
//
//   brackmoor-lodge-bench-seed --out DIR
//
// writes DIR/demo, DIR/data and DIR/lodge.env (LODGE_USER_ID, LODGE_ID), and
// exits 0 only when the public detail reads back all 64 slots. A service
// started with --corpus DIR/demo, --data-dir DIR/data, --catalogues
// DIR/demo/catalogues and --trophy-lodge-enabled then answers that detail.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "support/hunt_bodies.hpp"
#include "support/service_process.hpp"

namespace {

using namespace brackmoor;
using namespace brackmoor::testing;
using namespace brackmoor::testing::hunt_road;
namespace fs = std::filesystem;

// Counts the slots the room declares, the stags harvested, the trophies placed and the slots the
// final check expects, so a change here moves all four together.
constexpr int TROPHIES = 64;
constexpr std::int64_t CLASSY_LODGE_ITEM = 746;
const std::string CLASSY_ROOM = "/gameengine/trophylodge/lodge/1";
const std::string ENGINE = "engine.brackmoor.test";
const std::string API = "api.brackmoor.test";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Refuses a file over 64 << 20 bytes, which is 67108864.
std::string read(const fs::path& path) { return files::read_guarded(path, {.max_bytes = 64 << 20}).bytes; }

// Hands the answer back so that a call can be checked and parsed in one expression. On a mismatch
// it throws with the step and the response body, which ends the whole run.
HttpAnswer expect_status(const HttpAnswer& answer, int status, const std::string& step) {
    if (answer.status != status) fail(step + " answered " + std::to_string(answer.status) + ": " + answer.body);
    return answer;
}

// The classy room's template with animal slots 1 to 64 on a fixed and a
// rotating mount in turn, its body file and manifest entry rewritten.
void widen_classy_room(const fs::path& corpus) {
    // Must run before a service starts on the corpus, since it rewrites files that the service is
    // given.
    const fs::path manifest_path = corpus / "manifest.private.json";
    json::Value manifest = json::parse(read(manifest_path));
    // The loop and the response below bind by reference, so the edits land in the manifest tree
    // that is written back at the end.
    for (json::Value& flow : manifest.at("flows").as_array()) {
        if (!flow.at("request").at("url").as_string().ends_with(CLASSY_ROOM)) continue;
        json::Value& response = flow.at("response");
        const fs::path body_path = corpus / response.at("bodyFile").as_string();
        json::Value room = json::parse(read(body_path));
        json::Array slots;
        // Odd ids get type 2 and even ids type 3: slot 1 is 2, slot 2 is 3, slot 64 is 3.
        for (std::int64_t id = 1; id <= TROPHIES; ++id) slots.push_back(json::Object{{"id", id}, {"type", id % 2 ? 2 : 3}});
        room.as_object().insert_or_assign("animal_slots", std::move(slots));
        // Serialised once and kept, because the file, its length and its digest must all describe
        // the same bytes.
        const std::string bytes = json::to_answer_json(room);
        files::replace_durably(body_path, bytes, {.mode = 0644});
        response.as_object().insert_or_assign("bodyLength", static_cast<std::int64_t>(bytes.size()));
        response.as_object().insert_or_assign("bodySha256", crypto::sha256_hex(bytes, crypto::HexCase::lower));
        files::replace_durably(manifest_path, json::to_answer_json(manifest), {.mode = 0644});
        // Only the first flow whose URL ends with the room path is changed.
        return;
    }
    // Reached only when no flow matched, so neither the body nor the manifest has been written.
    fail("the demo corpus has no classy room template");
}

// Ties a service process to a scope: it is up once the constructor returns, and stopped by the end
// of the block. seed relies on this to run three services in turn over one data folder.
struct Service {
    explicit Service(const std::vector<std::string>& arguments) : running(arguments) {
        if (running.port == 0) fail("the service did not start: " + running.process.error_output());
    }
    // Waiting after the signal matters: the next service opens the same data folder, so this one
    // must have exited first.
    ~Service() {
        running.process.send_signal(SIGTERM);
        running.process.wait();
    }
    RunningService running;
    std::uint16_t port() const { return running.port; }
};

struct Connected {
    std::string session;
    std::string user_id;
};

// Opens a game session in two steps: launch, authorised by the account's bearer, yields the
// session, and connect presents that session in its header to learn the user id. The id is
// returned as text because it goes into URL paths.
Connected launch_and_connect(std::uint16_t port, const std::string& bearer) {
    const HttpAnswer launched = expect_status(
        private_call(port, "/vessaline/v1/launch",
                     R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.hollow",)"
                     R"("spawn_id":"spawn.hollow-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                     bearer),
        200, "launch");
    const std::string session = json::parse(launched.body).at("session").as_string();
    const HttpAnswer connected = expect_status(
        call(port, GAME, "/json/vur-01-00/Quarn_GameClient/connect", "{}", {{"X-Qrn-Session", session}}), 200,
        "connect");
    return {session, std::to_string(json::parse(connected.body).at("account").at("user_id").as_int64())};
}

// The kill id of the harvest result that the heartbeat after the harvest claims.
std::int64_t harvest(std::uint16_t port, const std::string& session, int n) {
    // Each harvest uses its own individual, STAG + 0 to STAG + 63, with odd second arguments 1, 3
    // up to 127 for the hunt body, so no two hunts send the same pair.
    const std::int64_t individual = STAG + n;
    expect_status(heartbeat(port, session, hunt_body(individual, 2 * n + 1)), 200, "hunt heartbeat");
    expect_status(heartbeat(port, session, harvest_body(individual)), 200, "harvest heartbeat");
    // The kill id is not taken from the harvest heartbeat's own answer; a further empty heartbeat
    // collects it.
    const HttpAnswer claimed = expect_status(heartbeat(port, session, "{}"), 200, "result heartbeat");
    const json::Value answer = json::parse(claimed.body);
    for (const json::Value& update : answer.at("updates").as_array()) {
        if (update.at("update") == json::Value(6)) return update.at("kill_id").as_int64();
    }
    fail("harvest " + std::to_string(n) + " was not credited: " + claimed.body);
}

// Runs three services one after another on the same arguments: the first earns the trophies, the
// second funds the account, the third buys and fills the lodge. What must survive a restart is
// either in the data folder or in the variables declared before the first block.
void seed(const fs::path& out) {
    // A missing folder or an existing empty one is accepted.
    if (fs::exists(out) && !fs::is_empty(out)) fail("the output folder is not empty");
    std::vector<std::string> arguments = hunt_arguments(out);
    arguments.insert(arguments.end(), {"--taxidermy-enabled", "--trophy-lodge-enabled"});
    widen_classy_room(out / "demo");

    std::string account_id;
    std::string bearer;
    std::vector<std::int64_t> kills;
    {
        const Service service(arguments);
        const std::uint16_t port = service.port();
        // Left without braces so that registration can append a display name to the same text that
        // login sends.
        const std::string credentials = R"("username":"lodgebench","password":"correct horse battery")";
        expect_status(private_call(port, "/vessaline/v1/register", "{" + credentials + R"(,"display_name":"Lodge"})"),
                      201, "register");
        const json::Value signed_in =
            json::parse(expect_status(private_call(port, "/vessaline/v1/login", "{" + credentials + "}"), 200, "login").body);
        bearer = signed_in.at("session_token").as_string();
        account_id = signed_in.at("account").at("id").as_string();
        const std::string session = launch_and_connect(port, bearer).session;
        // kills[n] keeps harvest order, which later decides the slot: the first stag goes to slot
        // 1.
        for (int n = 0; n < TROPHIES; ++n) kills.push_back(harvest(port, session, n));
        const Headers game = {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}};
        for (const std::int64_t kill : kills) {
            expect_status(call(port, ENGINE, "/game/user/harvest/" + std::to_string(kill) + "/taxidermize",
                               R"({"currency":"gold"})", game),
                          200, "taxidermy");
        }
    }
    {
        // The hunts need not pay for the lodge: the administrator sets the
        // wallet through a service composed for that step alone.
        std::vector<std::string> administered = arguments;
        // Added to a copy, so the third service starts without the administrator's options.
        administered.insert(administered.end(),
                            {"--admin-token-file", (out / "demo" / "secrets" / "admin-token").string(),
                             "--trusted-proxy", "127.0.0.1", "--admin-apache-peer", "127.0.0.1",
                             "--admin-allowed-network", "127.0.0.1/32"});
        // The trailing newlines are stripped because the token goes into a header value, where a
        // line break would end the header early.
        std::string token = files::read_owner_secret(out / "demo" / "secrets" / "admin-token", 4096);
        while (!token.empty() && token.back() == '\n') token.pop_back();
        const Service service(administered);
        // Sets the balance to 6000 after taxidermy and before the purchase, so the earlier
        // spending does not affect what the lodge can draw on.
        expect_status(call(service.port(), "127.0.0.1", "/_admin/v1/accounts/" + account_id + "/em-balance",
                           R"({"set":6000})",
                           {{"X-Forwarded-For", "127.0.0.1"},
                            {"Authorization", "Bearer " + token},
                            {"Idempotency-Key", std::string(64, 'B')},
                            {"Content-Type", "application/json"}}),
                      200, "funding");
    }
    const Service service(arguments);
    const std::uint16_t port = service.port();
    // The bearer from the first service's login is used again, but the game session is a new one,
    // launched on this service.
    const auto [session, user_id] = launch_and_connect(port, bearer);
    const Headers form = {{"X-Qrn-Session", session}, {"Content-Type", "application/x-www-form-urlencoded"}};
    expect_status(call(port, API, "/v1/Inventory/buy", "item_id=" + std::to_string(CLASSY_LODGE_ITEM), form), 200,
                  "lodge purchase");
    const json::Value lodges = json::parse(
        expect_status(call(port, ENGINE, "/game/user/" + user_id + "/lodges", "", {}, "GET"), 200, "lodge list").body);
    // The account is new, so exactly one lodge must be listed, and its id is the one filled below.
    if (lodges.as_array().size() != 1) fail("the lodge was not bought: " + json::to_answer_json(lodges));
    const std::string lodge_id = std::to_string(lodges.at(0).at("id").as_int64());

    json::Array slots;
    for (int n = 0; n < TROPHIES; ++n) {
        // Slot ids start at 1 to match the widened room. For n = 5 this gives slot 6, kills[5],
        // pose 1 and rotation 77.5; the last, n = 63, has pose 3 and rotation 976.5.
        slots.push_back(json::Object{{"slot_id", n + 1},
                                     {"trophy_id", kills[static_cast<std::size_t>(n)]},
                                     {"pose_id", n % 4},
                                     {"is_skull", false},
                                     {"rotation", 15.5 * n},
                                     {"base_texture", "pelt_a"}});
    }
    const std::string room = json::to_answer_json(json::Value(json::Object{{"animal_slots", std::move(slots)}}));
    expect_status(call(port, ENGINE, "/game/user/lodges/" + lodge_id, room,
                       {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}}, "PUT"),
                  200, "room write");
    // Read without a session header, as a visitor would, so the check covers the public answer and
    // not the owner's.
    const HttpAnswer detail =
        expect_status(call(port, ENGINE, "/game/user/" + user_id + "/lodges/" + lodge_id, "", {}, "GET"), 200,
                      "lodge detail");
    const json::Value read = json::parse(detail.body);
    if (!read.as_object().contains("animal_slots") || read.at("animal_slots").as_array().size() != TROPHIES) {
        fail("the detail does not hold every placed trophy: " + detail.body);
    }
    // Written only after the read-back has passed, so a failed run leaves no lodge.env behind.
    files::replace_durably(out / "lodge.env", "LODGE_USER_ID=" + user_id + "\nLODGE_ID=" + lodge_id + "\n", {});
    std::cout << "lodge detail of " << TROPHIES << " trophies: " << detail.body.size() << " bytes\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--out") {
        std::cerr << "usage: brackmoor-lodge-bench-seed --out DIR\n";
        return 2;
    }
    try {
        // An exception leaves seed through the Service destructor, so a running service is stopped
        // before the message is printed.
        seed(argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "brackmoor-lodge-bench-seed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
