// The built service and demo-data programs, run as a user runs them, over
// real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "devdata/demo_corpus.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Comes from a preprocessor definition supplied by the build, so the programs under test are found
// without searching the PATH.
const std::string BIN = BRACKMOOR_BIN_DIR;
// Compared as a whole list, so an extra header or another spelling of the charset fails a check
// just as a missing header does.
const std::vector<std::pair<std::string, std::string>> PLAIN = {
    {"Content-Type", "application/json; charset=utf-8"}};

// A file that cannot be opened gives an empty string, not an error, so a caller that needs content
// has to check for it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The extra arguments go to the generator unchanged; without them the demo data uses the default
// host names, such as api.brackmoor.test.
void write_demo(const fs::path& root, const std::vector<std::string>& extra = {}) {
    write_demo_data(root.string(), extra);
}

using Service = RunningService;

TEST(ServiceEndToEnd, HealthReplayAndFirstPartyTest) {
    brackmoor::testing::TempDir dir;
    write_demo(dir / "demo");
    // The generator is deterministic: the same routes, written here again,
    // say what the service must replay.
    const devdata::DemoCorpus expected = devdata::write_demo_corpus(dir / "expected");

    // Legacy single-subject mode: captured answers replayed as they are.
    Service service({"--corpus", (dir / "demo").string(), "--legacy-state", (dir / "legacy.json").string()});
    // Port 0 means the service never came up. Stopping here shows its error output instead of a
    // row of failed requests.
    ASSERT_NE(service.port, 0) << service.process.error_output();

    // Health ignores letter case, a trailing slash and a query string, and it answers for a host
    // that no table names. Replayed routes are stricter, as the 404 checks below show.
    for (const char* target : {"/HEALTH/", "/health", "/health?x=1"}) {
        const HttpAnswer health = http_request(service.port, "GET", "whatever.invalid", target);
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(without_framing(health.headers), PLAIN);
        // The count covers the whole replayed list, including the generated and connect routes
        // that the loop below skips.
        EXPECT_EQ(health.body, "{\"service\":\"brackmoor-veltane-compat\",\"status\":\"ok\",\"contracts\":" +
                                   std::to_string(expected.replayed.size()) + "}");
    }

    for (const devdata::DemoRoute& route : expected.replayed) {
        // With a state, connect is projected from it rather than replayed.
        if (route.generated || route.path == "/json/vur-01-00/Quarn_GameClient/connect") continue;
        const HttpAnswer answer = http_request(service.port, route.method, route.host, route.target);
        EXPECT_EQ(answer.status, route.status) << route.target;
        EXPECT_EQ(without_framing(answer.headers), route.kept_headers) << route.target;
        // The route names its body under the expected tree. Taking the path relative to that root
        // and joining it to the demo folder compares the answer with the file this service was
        // given.
        const fs::path served_file = dir / "demo" / fs::relative(route.body_file, expected.root);
        EXPECT_EQ(answer.body, read_file(served_file)) << route.target;
    }
    const devdata::DemoRoute& large = expected.large_route;
    EXPECT_GT(http_request(service.port, "GET", large.host, large.path).body.size(), 18'000u);

    std::string upper = large.path;
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Replayed paths match exactly: neither the upper-case path nor the one with a trailing slash
    // finds the route.
    for (const std::string& target : {upper, large.path + "/"}) {
        const HttpAnswer answer = http_request(service.port, "GET", large.host, target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, "{\"error\":\"not_found\"}");
    }

    // The path is right and only the host is wrong, so this 404 shows that the host is part of the
    // lookup.
    const HttpAnswer outside = http_request(service.port, "GET", "example.invalid", large.path);
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(without_framing(outside.headers), PLAIN);
    EXPECT_EQ(outside.body, "{\"error\":\"not_found\"}");

    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
}

TEST(ServiceEndToEnd, OperatorHostTableReplacesThePlaceholders) {
    brackmoor::testing::TempDir dir;
    {
        // The inner block closes the stream, so the whole table is on disk before the generator
        // reads it.
        std::ofstream out(dir / "hosts.json");
        out << R"({"schemaVersion":1,"firstPartyDomain":"hunt.example.test","betaDomain":"beta.example.test",
                   "hosts":{"api":"api.hunt.example.test","gameServer":"gs.hunt.example.test",
                   "engineApi":"engine.hunt.example.test","avatar":"img.hunt.example.test",
                   "static":"cdn.hunt.example.test","photo":"photo.hunt.example.test","web":"hunt.example.test",
                   "news":"news.hunt.example.test","signUp":"join.hunt.example.test"}})";
    }
    // Both programs get the same table, so the hosts in the demo data and those the service
    // accepts agree.
    const std::string table = (dir / "hosts.json").string();
    write_demo(dir / "demo", {"--first-party-hosts", table});
    Service service({"--corpus", (dir / "demo").string(), "--first-party-hosts", table, "--legacy-state",
                     (dir / "legacy.json").string()});
    ASSERT_NE(service.port, 0) << service.process.error_output();

    EXPECT_EQ(http_request(service.port, "POST", "api.hunt.example.test", "/v1/Me/me").status, 200);
    EXPECT_EQ(http_request(service.port, "GET", "cdn.hunt.example.test", "/launcher/field-guide.html").status, 200);
    // The same path answered 200 on the new host above, so the table replaces the default names
    // and does not add to them.
    EXPECT_EQ(http_request(service.port, "POST", "api.brackmoor.test", "/v1/Me/me").status, 404);

    // SIGINT must end in the same exit status 0 as SIGTERM does in the first test.
    service.process.send_signal(SIGINT);
    EXPECT_EQ(service.process.wait(), 0);
}

TEST(ServiceEndToEnd, AFlippedBodyByteStopsStartUpBeforeAnySocketOpens) {
    brackmoor::testing::TempDir dir;
    write_demo(dir / "demo");
    // The leading 0002 matches the sequence number that the error message below has to name.
    const fs::path body = dir / "demo" / "bodies" / "0002-2-response.html";
    std::string bytes = read_file(body);
    ASSERT_FALSE(bytes.empty());
    // Flipping the lowest bit changes one byte, for example 0x61 to 0x60, and keeps the length, so
    // a size check alone could not notice it.
    bytes[bytes.size() / 2] ^= 0x01;
    {
        std::ofstream out(body, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // The port is chosen beforehand and the program started as a bare child, because a failed
    // start is expected here and the port is still probed afterwards.
    const std::uint16_t port = free_port();
    ChildProcess service(BIN + "/brackmoor-compat",
                         {"--corpus", (dir / "demo").string(), "--listen", "127.0.0.1", "--port", std::to_string(port)});
    EXPECT_NE(service.wait(), 0);
    EXPECT_NE(service.error_output().find("contract response body for sequence 2 failed verification"),
              std::string::npos)
        << service.error_output();
    EXPECT_EQ(service.output().find("listening"), std::string::npos);
    EXPECT_FALSE(port_accepts(port));
}

}  // namespace
}  // namespace brackmoor::e2e
