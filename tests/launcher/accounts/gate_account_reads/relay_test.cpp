// The bridge through the relay stand-in: the service sees the first-party
// host, the caller's address in X-Forwarded-For from the trusted proxy
// address, and every answer carries exactly one Content-Length.
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"
#include "platform/http_client.hpp"
#include "support/https_test_server.hpp"
#include "support/relay_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;
using testing::ScriptedAnswer;

// Two origins are handed to the bridge: the account origin is the service itself, and gameplay
// traffic goes through the relay. The service records both kinds, so the peer address and headers
// of each recorded request show which way it came.
TEST(GateRelayStandIn, ReadsAndMediaThroughTheRelay) {
    testing::ServiceStandIn service;
    const std::string jpeg = std::string("\xFF\xD8", 2) + "img" + std::string("\xFF\xD9", 2);
    const std::string digest(64, 'c');
    const std::string image = "/trophy-media/v1/image/" + digest + ".jpg";
    // The image answer is chunked, without a Content-Length: the relay adds one.
    service.set(image, [&](const testing::RecordedRequest&) {
        std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: public, max-age=31536000, immutable\r\n"
                          "ETag: \"" + digest + "\"\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // The size line is hexadecimal, as chunked coding requires: the body is 2 + 3 + 2 = 7
        // bytes, so it reads "7". The zero-size chunk after the body ends the answer.
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", jpeg.size());
        raw += size + jpeg + "\r\n0\r\n\r\n";
        return ScriptedAnswer::bytes(raw);
    });
    service.set_json("/v1/Membership/get_type", 200, R"({"type": 1})");
    // The port is the text after the last colon; searching from the front would stop at the colon
    // of the scheme.
    const auto port = static_cast<std::uint16_t>(std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
    testing::RelayStandIn relay("127.0.0.1", port);
    // Declared before the bridge, which keeps a pointer to it, so the clock is destroyed after the
    // bridge.
    ManualClock clock;
    AccountReadProxyOptions options;
    options.clock = &clock;
    options.gameplay_origin = relay.origin();
    options.timeout = testing::TEST_TIMEOUT_SECONDS;
    options.mint_timeout = testing::TEST_TIMEOUT_SECONDS;
    AccountReadProxy bridge(service.origin(), std::move(options));
    const Value account = testing::account_record();

    EXPECT_EQ(bridge.read("/v1/Membership/get_type", "", &account).body, testing::parse(R"({"type": 1})"));
    const MediaOutcome media = bridge.media(image, &account);
    EXPECT_EQ(media.reason, "ok");
    EXPECT_EQ(media.body, jpeg);

    const auto& hosts = FirstPartyHosts::defaults();
    for (const auto& r : service.requests()) {
        SCOPED_TRACE(r.target);
        if (r.target.starts_with("/vessaline/")) {
            EXPECT_EQ(r.peer_address, "127.0.0.1");  // the account origin is not relayed
            continue;
        }
        EXPECT_EQ(r.peer_address, testing::RELAY_SOURCE_ADDRESS);
        EXPECT_EQ(r.values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
        // The header that names the wanted host is for the relay alone: it must arrive as the Host
        // value, not as itself.
        EXPECT_TRUE(r.values("X-Brackmoor-Original-Host").empty());
        const std::string expected = r.target.starts_with("/json/") ? hosts.host(HostRole::game_server)
                                                                    : hosts.host(HostRole::api);
        EXPECT_EQ(r.values("Host"), std::vector<std::string>{expected});
    }
    // The count is exact: a second connect made for the image would give 4.
    EXPECT_EQ(relay.relayed(), 3);  // connect, read, image
}

TEST(GateRelayStandIn, TlsForADnsName) {
    testing::ServiceStandIn service;
    service.set_json("/v1/Me/poll", 200, R"({"counter": 1})");
    const auto port = static_cast<std::uint16_t>(std::stoi(service.origin().substr(service.origin().rfind(':') + 1)));
    const testing::CaSignedIdentity identity = testing::make_ca_signed_identity("relay.brackmoor.test", "Relay Test CA");
    testing::RelayStandIn relay("127.0.0.1", port, testing::TlsIdentity{identity.certificate_pem, identity.key_pem});
    testing::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the whole CA certificate is
    // on disk before the exchange loads it.
    std::ofstream(dir / "ca.pem") << identity.ca_pem;
    platform::HttpClientOptions options;
    options.ca_file = dir / "ca.pem";
    // The connection goes to the relay's local port while the URL keeps the DNS name, so the
    // certificate is still checked against relay.brackmoor.test and no name lookup is needed.
    options.connect_to = {"relay.brackmoor.test:443:127.0.0.1:" + std::to_string(relay.port())};
    const platform::HttpResponse answer = platform::http_exchange(
        {"POST", "https://relay.brackmoor.test/v1/Me/poll", {{"X-Brackmoor-Original-Host", "api.example.test"}}, ""},
        options);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header_values("Content-Length").size(), 1u);
    // The URL names the relay, so this value can come only from the X-Brackmoor-Original-Host
    // header.
    EXPECT_EQ(service.requests().back().values("Host"), std::vector<std::string>{"api.example.test"});
}

}  // namespace
}  // namespace brackmoor::launcher
