// The real brackmoor-compat composed with the demo multiplayer runtime and
// the NAT facilitator stand-in, both as child processes on free ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <iterator>
#include <thread>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "support/demo_data_rewrite.hpp"
#include "support/loopback_multiplayer.hpp"
#include "support/multiplayer_demo.hpp"
#include "support/multiplayer_road.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;

// A build-time macro that must expand to a string. RefusedStarts joins the executable's name to
// it, while the other tests start the service through RunningService.
const std::string BIN = BRACKMOOR_BIN_DIR;

// Shifts the kept rows forward in their old order, then cuts the leftover tail. The predicate may
// also record what it drops: callers capture by reference, so copies made inside the standard
// algorithm still fill the caller's own set.
void erase_where(json::Array& rows, const std::function<bool(const json::Value&)>& drop) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), drop), rows.end());
}

// The demo data with the Crag Lakes reserve gone from the captured
// Application (its one lodge, its Map row, with it), while the multiplayer
// runtime still binds the Crag Lodge selection. The lodge's community
// variant goes too, so the launcher offers the lodge on the base connect;
// every document pinned over what changed is pinned again.
std::int64_t strip_static_map_rows(const fs::path& demo) {
    // These three are filled inside the rewrite callback and read after it. The reserve stays 0 if
    // the lodge's row is not found, and RefusedStarts checks the returned id against the runtime
    // before relying on it.
    std::int64_t reserve = 0;
    std::set<std::int64_t> lodges;
    std::int64_t lodges_left = 0;
    const std::string body = demo_data::rewrite_captured_body(
        demo, "https://api.brackmoor.test/v1/Application/application", [&](json::Value& application) {
            json::Array& locations = application.at("locations").as_array();
            // The reserve is looked up from the lodge's own row first, because the erase that
            // follows removes that row.
            for (const json::Value& row : locations) {
                if (row.at("id").as_int64() == devdata::DEMO_CRAG_LODGE_ID) reserve = row.at("reserve").as_int64();
            }
            // Rows go by reserve and not by lodge id, so Map rows of other types in the same
            // reserve go too. Their ids are kept because the evidence and policy documents refer
            // to a location_id, not to a reserve.
            erase_where(locations, [&](const json::Value& row) {
                if (row.at("reserve").as_int64() != reserve) return false;
                lodges.insert(row.at("id").as_int64());
                return true;
            });
            // Each comparison adds 0 or 1, and the count runs after the erase, so it holds the
            // lodges that remain: with three LODGE rows of which one was dropped, it ends at 2.
            for (const json::Value& row : locations) lodges_left += row.at("type").as_string() == "LODGE";
            erase_where(application.at("reserves").as_array(),
                        [&](const json::Value& row) { return row.at("id").as_int64() == reserve; });
        });
    // The hash is taken from the body as rewritten, so this has to follow the edit. The same value
    // then goes into the reviewed replay route and both lodge documents, which keeps the chain of
    // pins consistent.
    const std::string body_pin = upper_sha(body);
    demo_data::rewrite_catalogue(demo, "reviewed-replays.json", [&](json::Value& reviewed) {
        for (json::Value& route : reviewed.at("routes").as_array()) {
            if (route.at("path").as_string() == "/v1/Application/application") {
                route.as_object().insert_or_assign("body_sha256", body_pin);
            }
        }
    });
    // Collects the ids of the community variants removed below. The launcher catalogues name
    // variants by id, so this set must be complete before they are rewritten.
    std::set<std::string> variants;
    for (const char* name : {"lodge-direction-evidence.json", "community-reserve-policy.json"}) {
        demo_data::rewrite_catalogue(demo, name, [&](json::Value& document) {
            json::Object& fields = document.as_object();
            fields.insert_or_assign("application_sha256", body_pin);
            fields.insert_or_assign("static_lodge_count", lodges_left);
            // Matches a direction or a variant by the location it belongs to, using the ids
            // gathered while the Application rows were erased.
            const auto at_lodge = [&](const json::Value& row) {
                return lodges.contains(row.at("location_id").as_int64());
            };
            // One callback serves both documents: find gives null for a list that a document does
            // not have, and that list is then skipped.
            if (json::Value* directions = fields.find("directions")) erase_where(directions->as_array(), at_lodge);
            if (json::Value* list = fields.find("variants")) {
                // The ids have to be read before the erase below, since they are gone with the
                // rows afterwards.
                for (const json::Value& variant : list->as_array()) {
                    if (at_lodge(variant)) variants.insert(variant.at("id").as_string());
                }
                erase_where(list->as_array(), at_lodge);
            }
        });
    }
    for (const char* name : {"launcher-catalog.v2.json", "launcher-catalog.v3.json"}) {
        demo_data::rewrite_catalogue(demo, name, [&](json::Value& catalog) {
            for (json::Value& expedition : catalog.at("expeditions").as_array()) {
                // An expedition that pointed at a removed variant falls back to the base connect
                // instead of naming an id that no longer exists. Other expeditions keep their
                // variant.
                if (variants.contains(expedition.at("connect_variant").as_string())) {
                    expedition.as_object().insert_or_assign("connect_variant", "base");
                }
            }
        });
    }
    // Runs last, once the catalogues have their final content. The multiplayer runtime is left
    // alone here, which is what leaves it binding a reserve the Application no longer has.
    demo_data::rebind_testing_policy(demo);
    return reserve;
}

// Takes the reserve's selections out of the launcher catalogue and the
// multiplayer runtime, re-pinning both and the testing policy.
void drop_reserve_selections(const fs::path& demo, std::int64_t reserve) {
    // Both catalogue versions are edited alike, so neither still offers the reserve. The policy is
    // rebound after the two rewrites, as in strip_static_map_rows.
    for (const char* name : {"launcher-catalog.v2.json", "launcher-catalog.v3.json"}) {
        demo_data::rewrite_catalogue(demo, name, [&](json::Value& catalog) {
            erase_where(catalog.at("expeditions").as_array(), [&](const json::Value& expedition) {
                return expedition.at("world_reserve_id").as_int64() == reserve;
            });
        });
    }
    demo_data::rebind_testing_policy(demo);
    demo_data::rewrite_catalogue(demo, "multiplayer-runtime.json", [&](json::Value& runtime) {
        // The runtime names the reserve in two places under different keys: as a row's own id, and
        // as stock.reserve inside a selection binding. Both lists are filtered so that no binding
        // is left pointing at a removed reserve.
        erase_where(runtime.at("reserves").as_array(),
                    [&](const json::Value& row) { return row.at("id").as_int64() == reserve; });
        erase_where(runtime.at("selection_bindings").as_array(), [&](const json::Value& binding) {
            return binding.at("stock").at("reserve").as_int64() == reserve;
        });
    });
}

TEST(MultiplayerRoad, RefusedStarts) {
    MultiplayerDemo demo;
    // A copy whose runtime binds a reserve the Application has no Map rows
    // for: composition refuses it before the sidecar is asked.
    MultiplayerDemo bare;
    // Returns the id of the reserve that was removed, needed both for the check below and for
    // dropping its selections at the end.
    const std::int64_t stripped = strip_static_map_rows(bare.demo);
    bool configured = false;
    const json::Value bare_runtime = json::parse(read_all(bare.catalogues / "multiplayer-runtime.json"));
    // Confirms the premise of the composition case: the runtime must still list the stripped
    // reserve. Without this, a change in the demo data could leave that case testing nothing.
    for (const json::Value& reserve : bare_runtime.at("reserves").as_array()) {
        configured = configured || reserve.at("id").as_int64() == stripped;
    }
    ASSERT_TRUE(configured);
    const fs::path config = demo.catalogues / "multiplayer-runtime.json";
    std::string off = demo.pin();
    // Swaps the first character for one that is certain to differ, A becoming B and anything else
    // becoming A, so "3F..." turns into "AF..." and "A0..." into "B0...". The length stays the
    // same, so the pin is wrong in value and not in shape.
    off[0] = off[0] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* sentence;
    };
    // Each sentence is the text expected right after the program's name on the error stream. The
    // last case spells out its arguments by hand so that it can give the configuration file
    // without a pin.
    const Case cases[] = {
        {"the sidecar stopped", demo.arguments(config, demo.pin()), "NAT admission control endpoint is unavailable"},
        {"a pin one digit off", demo.arguments(config, off), "multiplayer runtime configuration SHA-256 mismatch"},
        {"a reserve without static Map rows",
         bare.arguments(bare.catalogues / "multiplayer-runtime.json", bare.pin()),
         "multiplayer runtime composition is unavailable"},
        {"loopback mode behind a proxy", demo.arguments(config, demo.pin(), {"--trusted-proxy", "127.0.0.1"}),
         "multiplayer loopback mode takes the direct socket peer"},
        {"a file without its pin", {"--corpus", demo.demo.string(), "--multiplayer-runtime-config", config.string()},
         "multiplayer runtime configuration and its pin go together"},
    };
    // Works on a copy of the arguments, so the listen options are not added to the case itself,
    // and picks a new port for each run. The checks are EXPECTs, so one failing case does not hide
    // the results of the rest.
    const auto refused = [](const Case& c) {
        const std::uint16_t port = free_port();
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--listen", "127.0.0.1", "--port", std::to_string(port)});
        ChildProcess service(BIN + "/brackmoor-compat", arguments);
        // Waiting comes first: once the child has exited, its output can be judged as a whole, and
        // the port check below describes a finished process and not one still starting.
        EXPECT_EQ(service.wait(), 1) << c.name;
        EXPECT_NE(service.error_output().find(std::string("brackmoor-compat: ") + c.sentence), std::string::npos)
            << c.name << ": " << service.error_output();
        EXPECT_EQ(service.output().find("listening"), std::string::npos) << c.name;
        EXPECT_FALSE(port_accepts(port)) << c.name;
        // No printed form shows the key or its file.
        EXPECT_EQ(service.error_output().find("multiplayer-attestor.key"), std::string::npos) << c.name;
    };
    for (const Case& c : cases) refused(c);

    // Without the stripped reserve's selection in the launcher catalogue and
    // the runtime, the same copy composes and stops only at the sidecar: the
    // rewritten chain holds, and the missing Map rows alone were refused.
    drop_reserve_selections(bare.demo, stripped);
    // The pin is asked for again because the runtime file has just been rewritten. The expected
    // sentence moves from composition to the sidecar, which shows the start now gets past the step
    // that refused it before.
    refused({"the stripped reserve unbound", bare.arguments(bare.catalogues / "multiplayer-runtime.json", bare.pin()),
             "NAT admission control endpoint is unavailable"});
}

TEST(MultiplayerRoad, ComposedServiceStartsBesideItsSidecar) {
    MultiplayerDemo demo;
    const std::unique_ptr<ChildProcess> standin = demo.start_standin();
    ASSERT_TRUE(standin);
    RunningService service(demo.arguments(demo.catalogues / "multiplayer-runtime.json", demo.pin()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
}

// --- The road of two hunters: A hosts, B joins, A leaves.

using namespace brackmoor::testing::multiplayer_road;

// The helper returns a value, and gtest's ASSERT macros work only in functions returning void, so
// a bad status is recorded with EXPECT. A default value is then returned instead of parsing an
// error body.
json::Value lobbies(std::uint16_t port) {
    const HttpAnswer list = api(port, "/v1/Network/list");
    EXPECT_EQ(list.status, 200) << list.body;
    return list.status == 200 ? json::parse(list.body) : json::Value();
}

// Lists the keys in the object's own iteration order, and the lobby row check compares that order
// as well as the names. Anything but an object gives an empty list, so a size check fails without
// an exception.
std::vector<std::string> keys_of(const json::Value& value) {
    std::vector<std::string> keys;
    if (!value.is_object()) return keys;
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);
    return keys;
}

// The launch's `session`, after checking the answer is the launch's four keys.
std::string launched_session(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    // An empty string stands for a refused launch. Callers assert that the session is not empty
    // before they use it.
    if (answer.status != 200) return {};
    const json::Value launch = json::parse(answer.body);
    EXPECT_EQ(keys_of(launch).size(), 4u) << answer.body;
    const std::string session = launch.at("session").as_string();
    // A session is 40 lowercase hexadecimal digits; upper case would fail here.
    EXPECT_TRUE(crypto::is_hex(session, 40, crypto::HexCase::lower));
    return session;
}

json::Value connected(std::uint16_t port, const std::string& session) {
    const HttpAnswer answer = connect(port, session);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json::Value();
}

// The runtime's colour of each account by the palette rule, from python3.
std::vector<std::string> colours(const fs::path& runtime_file, const std::vector<std::string>& account_ids) {
    // The script splits its input on whitespace: the first word is the runtime file and the rest
    // are account ids, so neither may contain a space. It prints one colour per account in the
    // order given.
    std::string input = runtime_file.string();
    for (const std::string& id : account_ids) input += " " + id;
    // The digest covers a fixed label, a zero byte and the account id. Its first eight bytes, read
    // as a big-endian number, are reduced modulo the palette's length: a number of 23 with five
    // colours picks index 3, the fourth colour.
    return run_python(R"PY(
import hashlib, json, sys
words = open(sys.argv[1]).read().split()
palette = json.load(open(words[0]))["principal"]["color"]["palette"]
for account in words[1:]:
    digest = hashlib.sha256(b"brackmoor-veltane-runtime-color-policy-v1\0" + account.encode()).digest()
    print(palette[int.from_bytes(digest[:8], "big") % len(palette)].lower())
)PY",
                      input);
}

// Follows one lobby from launch to revocation and then a restart. The steps depend on each other:
// a launch gives the session to connect with, a datagram must be seen before its presence is sent,
// and the network id from the listing is what the join names.
TEST(MultiplayerRoad, HostJoinPresenceAndLeaving) {
    MultiplayerDemo demo;
    const fs::path runtime_file = demo.catalogues / "multiplayer-runtime.json";
    const std::unique_ptr<ChildProcess> standin = demo.start_standin();
    ASSERT_TRUE(standin);
    // Kept in a variable because the restart in the last step has to use exactly the same
    // arguments.
    const std::vector<std::string> arguments = demo.arguments(runtime_file, demo.pin());
    auto service = std::make_unique<RunningService>(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    std::uint16_t port = service->port;

    // The test's own control channel to the stand-in, for its counters.
    const json::Value runtime = json::parse(read_all(runtime_file));
    // Built from the runtime file the service itself is started with, so the endpoint id, the
    // session capacity and the secret agree with the service's own.
    server::multiplayer::NatAdmissionEndpointAttestor control(
        runtime.at("endpoint_attestor").at("endpoint_id").as_string(), "127.0.0.1", demo.control, "127.0.0.1",
        demo.facilitator, "127.0.0.1", demo.facilitator, runtime.at("capacities").at("max_sessions").as_int64(),
        read_all(runtime.at("endpoint_attestor").at("authentication").at("secret_file").as_string()));
    // A datagram reaches the stand-in's UDP socket asynchronously.
    const auto observed = [&](std::uint64_t peers) {
        // Polls up to 3000 times with 10 ms between, so about 30 seconds at least before giving
        // up. The counter is then read once more, and a timeout comes back as false for the caller
        // to assert on.
        for (int i = 0; i < 3000 && control.counters().observed_peers < peers; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return control.counters().observed_peers >= peers;
    };

    // 1. Two hunters with their aliases; nothing is listed.
    const Hunter a = sign_up(port, "alice");
    const Hunter b = sign_up(port, "bobby");
    ASSERT_FALSE(a.bearer.empty() || b.bearer.empty());
    const std::string alias_a = alias(port, a);
    const std::string alias_b = alias(port, b);
    ASSERT_FALSE(alias_a.empty() || alias_b.empty());
    EXPECT_EQ(lobbies(port), json::Value(json::Array{}));
    const std::vector<std::string> colour = colours(runtime_file, {a.account_id, b.account_id});
    ASSERT_EQ(colour.size(), 2u);
    // The benchmark's own colour rule agrees with python3.
    EXPECT_EQ(palette_colour(runtime, a.account_id), colour[0]);
    EXPECT_EQ(palette_colour(runtime, b.account_id), colour[1]);
    const Stock stock = hollow_lodge(runtime);
    ASSERT_NE(stock.reserve, 0);

    // 2. A starts a lobby with a password; it stays unlisted.
    const std::string host = launched_session(api(port, "/v1/Launch/start_mp", start_form(alias_a, stock, "tusk")));
    ASSERT_FALSE(host.empty());
    // A launch alone does not list the lobby. Its row is expected only after the host has
    // connected and its presence has been accepted.
    EXPECT_EQ(lobbies(port), json::Value(json::Array{}));

    // 3. A connects: the host's projection and the runtime's facilitator.
    const json::Value host_connect = connected(port, host);
    ASSERT_TRUE(host_connect.is_object());
    const json::Value& host_network = host_connect.at("network");
    EXPECT_EQ(keys_of(host_network).size(), 7u) << json::to_answer_json(host_network);
    // The host gets null here, while the joiner in step 6 gets an array holding the host.
    EXPECT_TRUE(host_network.at("clients").is_null());
    EXPECT_EQ(host_connect.at("config").at("nat").at("pt_server"),
              json::Value(json::Object{{"ip", "127.0.0.1"}, {"port", static_cast<std::int64_t>(demo.facilitator)}}));
    const std::string handle_a = host_network.at("handle").as_string();

    // 4. A's datagram, then its presence event with its own position entry.
    constexpr std::uint64_t GUID_A = 7'000'000'000'000'000'001ULL;
    const std::uint16_t udp_a = send_presence_datagram(demo.facilitator, GUID_A);
    ASSERT_TRUE(observed(1));
    EXPECT_EQ(heartbeat(port, host, host_presence(GUID_A, udp_a, colour[0], host_connect)).status, 200);
    json::Value listed = lobbies(port);
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << json::to_answer_json(listed);
    const json::Value& row = listed.as_array()[0];
    // Compares names and order together, so a key that is added, lost or moved in the answer fails
    // the test.
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"password", "handle", "name", "singleplayer", "hs_min",
                                                      "description", "clients", "start_ts", "hs_max",
                                                      "continent_code", "public", "host", "clients_len",
                                                      "country_code", "max_players", "freeplayers", "id",
                                                      "reserve"}));
    EXPECT_EQ(row.at("id").as_int64(), 1'000'000'000);
    EXPECT_EQ(row.at("clients_len").as_int64(), 1);
    // The listing says only that a password is set; the value is a boolean and not the password's
    // text.
    EXPECT_EQ(row.at("password"), json::Value(true));
    // Copied out because row refers into listed, which is assigned again once B has joined.
    const std::int64_t network_id = row.at("id").as_int64();

    // 5. B sees the host's Map rows; the wrong password is refused.
    const HttpAnswer locations =
        api(port, "/v1/Map/locations",
            "oauth_access_token=" + alias_b + "&network_id=" + std::to_string(network_id) +
                "&reserve=" + std::to_string(stock.reserve));
    ASSERT_EQ(locations.status, 200) << locations.body;
    const json::Value rows = json::parse(locations.body);
    ASSERT_TRUE(rows.is_array() && !rows.as_array().empty()) << locations.body;
    bool offers_start = false;
    for (const json::Value& r : rows.as_array()) {
        EXPECT_EQ(r.at("reserve").as_int64(), stock.reserve);
        // Id and type must match in the same row. The flag keeps its value once set, so one
        // matching row anywhere in the answer is enough.
        offers_start = offers_start || (r.at("id").as_int64() == stock.start && r.at("type").as_string() == stock.loctype);
    }
    EXPECT_TRUE(offers_start) << locations.body;
    // Two letters are swapped, so the length and the letters are those of the right password. The
    // join that succeeds next differs in nothing else, which ties this refusal to the password.
    EXPECT_EQ(api(port, "/v1/Launch/join", join_form(alias_b, stock, network_id, "tuks")).status, 503);

    // 6. B joins and connects: A is listed with A's attested UDP endpoint.
    const std::string joiner = launched_session(api(port, "/v1/Launch/join", join_form(alias_b, stock, network_id, "tusk")));
    ASSERT_FALSE(joiner.empty());
    const json::Value join_connect = connected(port, joiner);
    ASSERT_TRUE(join_connect.is_object());
    const json::Value& clients = join_connect.at("network").at("clients");
    // B's own entry is not in the list: one client is expected, and the checks below identify it
    // as A by handle, address, port and GUID.
    ASSERT_TRUE(clients.is_array() && clients.as_array().size() == 1) << json::to_answer_json(clients);
    EXPECT_EQ(clients.as_array()[0].at("handle").as_string(), handle_a);
    EXPECT_EQ(clients.as_array()[0].at("ip").as_string(), "127.0.0.1");
    EXPECT_EQ(clients.as_array()[0].at("port").as_int64(), udp_a);
    // The GUID arrives as decimal text. At this size a double can only step by 1024, so as
    // floating-point numbers the GUIDs of A and B, which differ by one, would be the same.
    EXPECT_EQ(clients.as_array()[0].at("guid").as_string(), std::to_string(GUID_A));

    constexpr std::uint64_t GUID_B = 7'000'000'000'000'000'002ULL;
    const std::uint16_t udp_b = send_presence_datagram(demo.facilitator, GUID_B);
    // The counter is cumulative: A's datagram already made it 1, so B's has arrived when it
    // reaches 2.
    ASSERT_TRUE(observed(2));
    EXPECT_EQ(heartbeat(port, joiner, joiner_presence(GUID_B, udp_b, colour[1])).status, 200);
    listed = lobbies(port);
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << json::to_answer_json(listed);
    EXPECT_EQ(listed.as_array()[0].at("clients_len").as_int64(), 2);

    // 7. A revokes its launch: the lobby ends with both leases.
    const std::uint64_t revoked_before = control.counters().revoked_total;
    // A's bearer and the host session are all that is passed; B's session is not named, yet it is
    // expected to end as well.
    const HttpAnswer revoked = revoke(port, a.bearer, host);
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(lobbies(port), json::Value(json::Array{}));
    // An empty event list is a valid heartbeat, as the 401 must come from the session having ended
    // and not from the body.
    const HttpAnswer orphan = heartbeat(port, joiner, json::Object{{"events", json::Array{}}});
    EXPECT_EQ(orphan.status, 401);
    EXPECT_NE(orphan.body.find("invalid_session"), std::string::npos) << orphan.body;
    // One lease for the host and one for the joiner. Measuring the difference from the earlier
    // reading keeps any revocation counted before this step out of the result.
    EXPECT_EQ(control.counters().revoked_total, revoked_before + 2);

    // 8. B hosts; after a restart nothing of it is listed or honoured.
    const std::string second = launched_session(api(port, "/v1/Launch/start_mp", start_form(alias(port, b), stock, "")));
    ASSERT_FALSE(second.empty());
    // Connecting first shows that the session was honoured before the restart, so its refusal
    // afterwards can be put down to the restart.
    ASSERT_TRUE(connected(port, second).is_object());
    service->process.send_signal(SIGTERM);
    // The old process must be gone before the next line, because the new service is constructed
    // before the assignment destroys the old object. An exit code of 0 also checks that SIGTERM
    // leads to an orderly stop.
    EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
    service = std::make_unique<RunningService>(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    // The new process may listen on another port, so the old number must not be used for the
    // requests that follow.
    port = service->port;
    EXPECT_EQ(lobbies(port), json::Value(json::Array{}));
    EXPECT_EQ(heartbeat(port, second, json::Object{{"events", json::Array{}}}).status, 401);
}

}  // namespace
}  // namespace brackmoor::e2e
