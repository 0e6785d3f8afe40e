// Sign-in and registration throttling against the real service program,
// driven from several client addresses of the loopback range: each request's
// socket is bound to its own 127.x.y.z source before it connects, and the
// service (with no trusted proxy configured) reads that peer as the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;

WireResponse post_from(const char* source, std::uint16_t port, const std::string& target, const std::string& body) {
    WireConnection connection(port, source);
    if (!connection.connected()) throw std::runtime_error("connection refused");
    connection.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
    std::optional<WireResponse> response = connection.read_response();
    if (!response) throw std::runtime_error("connection closed without an answer");
    return std::move(*response);
}

WireResponse sign_in(const std::string& source, std::uint16_t port, const std::string& username,
                     const std::string& password) {
    return post_from(source.c_str(), port, "/vessaline/v1/login",
                     R"({"username":")" + username + R"(","password":")" + password + R"("})");
}

WireResponse sign_up(const std::string& source, std::uint16_t port, const std::string& username) {
    return post_from(source.c_str(), port, "/vessaline/v1/register",
                     R"({"username":")" + username +
                         R"(","password":"correct horse battery","display_name":"Hunter"})");
}

void expect_refused(const WireResponse& answer) {
    EXPECT_EQ(answer.status, 429) << answer.body;
    EXPECT_EQ(answer.body, R"({"error":"too_many_requests"})");
    const std::string retry = answer.header("Retry-After");
    ASSERT_FALSE(retry.empty());
    EXPECT_GE(std::stoll(retry), 1);
}

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& extra) {
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(FrontDoorThrottle, GuessesFromElsewhereDoNotLockTheHunterOut) {
    TempDir dir;
    RunningService service(with(account_service_arguments(dir.path()), {"--login-username-attempts", "16"}));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    ASSERT_EQ(sign_up("127.0.0.3", port, "victim").status, 201);

    // Malformed sign-ins spend nothing.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(post_from("127.0.0.2", port, "/vessaline/v1/login", R"({"username":"victim"})").status, 401);
    }
    // One past the per-source limit from the guesser's address.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sign_in("127.0.0.2", port, "victim", "not the password").status, 401) << i;
    expect_refused(sign_in("127.0.0.2", port, "victim", "not the password"));
    // The victim signs in from an address of her own that the service has
    // never seen, with her correct password.
    ASSERT_EQ(sign_in("127.0.0.4", port, "victim", "correct horse battery").status, 200);

    // Guessing spread over more addresses fills the username-wide backstop
    // (sixteen here; 8 of them above): one past it from a fresh address is
    // refused...
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sign_in("127.0.0.5", port, "victim", "not the password").status, 401) << i;
    expect_refused(sign_in("127.0.0.6", port, "victim", "correct horse battery"));
    // ...while both addresses that signed the account in still do.
    EXPECT_EQ(sign_in("127.0.0.3", port, "Victim", "correct horse battery").status, 200);
    EXPECT_EQ(sign_in("127.0.0.4", port, "victim", "correct horse battery").status, 200);
}

TEST(FrontDoorThrottle, RegistrationsFromAFewNetworksLeaveRoomForANewcomer) {
    TempDir dir;
    RunningService service(with(account_service_arguments(dir.path()),
                                {"--registration-attempts", "5", "--address-registration-attempts", "5",
                                 "--network-registration-attempts", "10"}));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    // Malformed registrations spend nothing.
    for (int i = 0; i < 6; ++i) {
        const WireResponse bad = post_from("127.0.1.1", port, "/vessaline/v1/register",
                                           R"({"username":"x","password":"short","display_name":"Hunter"})");
        EXPECT_EQ(bad.status, 400) << bad.body;
    }
    // Four networks, one address each, register twenty hunters (what once
    // closed registration for everyone); each address is held to five.
    for (int network = 1; network <= 4; ++network) {
        const std::string source = "127.0." + std::to_string(network) + ".1";
        for (int i = 0; i < 5; ++i) {
            const std::string name = "net" + std::to_string(network) + "hunter" + std::to_string(i);
            EXPECT_EQ(sign_up(source, port, name).status, 201) << name;
        }
        expect_refused(sign_up(source, port, "net" + std::to_string(network) + "extra"));
    }
    // A newcomer from a fifth network registers; a sixth network is one past
    // the process-wide count of networks.
    EXPECT_EQ(sign_up("127.0.5.1", port, "newcomer").status, 201);
    expect_refused(sign_up("127.0.6.1", port, "latecomer"));
    // The networks already counted keep their own windows.
    EXPECT_EQ(sign_up("127.0.1.2", port, "net1another").status, 201);
}

}  // namespace
}  // namespace brackmoor::e2e
