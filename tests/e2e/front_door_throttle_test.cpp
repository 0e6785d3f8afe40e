// Sign-in and registration throttling against the real service program,
// driven from several client addresses of the loopback range: each request's
// socket is bound to its own 127.x.y.z source before it connects, and the
// service (with no trusted proxy configured) reads that peer as the client.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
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

// A counted sign-in that costs the service no derivation.
WireResponse guess(const std::string& source, std::uint16_t port, const std::string& username) {
    return post_from(source.c_str(), port, "/vessaline/v1/login", R"({"username":")" + username + R"(","password":0})");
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
    ASSERT_EQ(sign_up("127.0.3.3", port, "victim").status, 201);

    // Malformed sign-ins spend nothing.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(post_from("127.0.0.2", port, "/vessaline/v1/login", R"({"username":"victim"})").status, 401);
    }
    // One past the per-source limit from the guesser's address.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sign_in("127.0.0.2", port, "victim", "not the password").status, 401) << i;
    expect_refused(sign_in("127.0.0.2", port, "victim", "not the password"));
    // The victim signs in from an address of her own that the service has
    // never seen (in a network of her own), with her correct password.
    ASSERT_EQ(sign_in("127.0.4.4", port, "victim", "correct horse battery").status, 200);

    // Guessing spread over more addresses fills the username-wide backstop
    // (sixteen here; 8 of them above): one past it from a fresh address is
    // refused...
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sign_in("127.0.0.5", port, "victim", "not the password").status, 401) << i;
    expect_refused(sign_in("127.0.0.6", port, "victim", "correct horse battery"));
    // ...while both networks that signed the account in still do.
    EXPECT_EQ(sign_in("127.0.3.3", port, "Victim", "correct horse battery").status, 200);
    EXPECT_EQ(sign_in("127.0.4.4", port, "victim", "correct horse battery").status, 200);
}

TEST(FrontDoorThrottle, RegistrationsFromAFewNetworksLeaveRoomForANewcomer) {
    TempDir dir;
    RunningService service(with(account_service_arguments(dir.path()),
                                {"--registration-attempts", "20", "--address-registration-attempts", "5",
                                 "--network-registration-attempts", "10"}));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    // Malformed registrations spend nothing.
    for (int i = 0; i < 6; ++i) {
        const WireResponse bad = post_from("127.0.1.1", port, "/vessaline/v1/register",
                                           R"({"username":"x","password":"short","display_name":"Hunter"})");
        EXPECT_EQ(bad.status, 400) << bad.body;
    }
    // Three networks register five hunters each: a network holds at most a
    // quarter of the twenty an hour, so a sixth from another of its
    // addresses waits.
    for (int network = 1; network <= 3; ++network) {
        const std::string prefix = "127.0." + std::to_string(network) + ".";
        for (int i = 0; i < 5; ++i) {
            const std::string name = "net" + std::to_string(network) + "hunter" + std::to_string(i);
            EXPECT_EQ(sign_up(prefix + "1", port, name).status, 201) << name;
        }
        expect_refused(sign_up(prefix + "2", port, "net" + std::to_string(network) + "extra"));
    }
    // A newcomer from a fourth network registers; the fourth network's five
    // fill the process-wide window, and a fifth network is one past it.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sign_up("127.0.4." + std::to_string(i + 1), port, "newcomer" + std::to_string(i)).status, 201) << i;
    }
    expect_refused(sign_up("127.0.5.1", port, "latecomer"));
}

TEST(FrontDoorThrottle, RegistrationsOfATakenNameLeaveRegistrationOpen) {
    TempDir dir;
    RunningService service(account_service_arguments(dir.path()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    ASSERT_EQ(sign_up("127.0.40.1", port, "taken").status, 201);
    // Twenty registrations of the taken name from twenty more networks
    // create nothing, so they spend only their own networks' windows.
    for (int network = 41; network <= 60; ++network) {
        const WireResponse taken = sign_up("127.0." + std::to_string(network) + ".1", port, "taken");
        EXPECT_EQ(taken.status, 409) << network << " " << taken.body;
    }
    EXPECT_EQ(sign_up("127.0.70.1", port, "newcomer").status, 201);
}

TEST(FrontDoorThrottle, FullTablesAdmitANewcomer) {
    TempDir dir;
    RunningService service(with(account_service_arguments(dir.path()),
                                {"--address-key-capacity", "16", "--login-key-capacity", "16",
                                 "--login-source-capacity", "16"}));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const std::uint16_t port = service.port;
    ASSERT_EQ(sign_up("127.0.3.1", port, "hunter").status, 201);
    ASSERT_EQ(sign_up("127.0.3.2", port, "warden").status, 201);

    // A guesser reaches its limit on the hunter's name.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(guess("127.1.0.1", port, "hunter").status, 401) << i;
    expect_refused(guess("127.1.0.1", port, "hunter"));
    // Thirty-two addresses, one sign-in each, fill the address table; each
    // tries another unknown name, filling the username and pair tables too.
    for (int a = 1; a <= 32; ++a) {
        const std::string source = "127.2." + std::to_string(a / 256) + "." + std::to_string(a % 256);
        EXPECT_EQ(guess(source, port, "ghost" + std::to_string(a)).status, 401) << a;
    }
    // A hunter from an address and a network the service has never seen is
    // answered, by every table...
    EXPECT_EQ(sign_in("127.0.10.1", port, "hunter", "correct horse battery").status, 200);
    EXPECT_EQ(sign_in("127.0.11.1", port, "Warden", "correct horse battery").status, 200);
    // ...while the churn handed the guesser no fresh window on her name.
    expect_refused(guess("127.1.0.1", port, "hunter"));
}

TEST(FrontDoorThrottle, AKeptNetworkSignsInPastASpentBackstopAfterARestart) {
    TempDir dir;
    const std::vector<std::string> arguments =
        with(account_service_arguments(dir.path()), {"--login-username-attempts", "8"});
    std::optional<RunningService> service(std::in_place, arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    ASSERT_EQ(sign_up("127.0.3.1", service->port, "victim").status, 201);
    ASSERT_EQ(sign_in("127.0.4.1", service->port, "victim", "correct horse battery").status, 200);

    // A restart forgets every window; the account keeps its networks.
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
    service.emplace(arguments);
    ASSERT_NE(service->port, 0) << service->process.error_output();
    const std::uint16_t port = service->port;

    // Guesses from four addresses of one network spend the backstop; one
    // more from that network is refused.
    for (int a = 1; a <= 4; ++a) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(guess("127.0.20." + std::to_string(a), port, "victim").status, 401);
        }
    }
    expect_refused(sign_in("127.0.20.9", port, "victim", "correct horse battery"));
    // The victim signs in from her own earlier address and from her other
    // network, again and again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sign_in("127.0.3.1", port, "victim", "correct horse battery").status, 200) << i;
        EXPECT_EQ(sign_in("127.0.4.77", port, "Victim", "correct horse battery").status, 200) << i;
    }
    // Away from home, a network that has spent nothing on her name has two
    // tries (here two slips of the finger), a third waits; from the next
    // network she signs in.
    EXPECT_EQ(sign_in("127.0.30.1", port, "victim", "correct horse batery").status, 401);
    EXPECT_EQ(sign_in("127.0.30.2", port, "victim", "correct hrose battery").status, 401);
    expect_refused(sign_in("127.0.30.3", port, "victim", "correct horse battery"));
    EXPECT_EQ(sign_in("127.0.31.1", port, "victim", "correct horse battery").status, 200);
}

}  // namespace
}  // namespace brackmoor::e2e
