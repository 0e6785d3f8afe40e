// Sign-in and registration throttling against the real service program,
// driven from several client addresses of the loopback range: each request's
// socket is bound to its own 127.x.y.z source before it connects, and the
// service (with no trusted proxy configured) reads that peer as the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/private_network.hpp"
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

// One service with private accounts in a folder of its own.
class FrontDoorThrottle : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& extra = {}) {
        service_.emplace(with(account_service_arguments(dir_.path()), extra));
        ASSERT_NE(service_->port, 0) << service_->process.error_output();
        port = service_->port;
    }
    void stop() {
        service_->process.send_signal(SIGTERM);
        EXPECT_EQ(service_->process.wait(), 0) << service_->process.error_output();
        service_.reset();
    }

    std::filesystem::path accounts_db() const { return dir_.path() / "data" / "accounts.db"; }

    std::uint16_t port = 0;

private:
    TempDir dir_;
    std::optional<RunningService> service_;
};

TEST_F(FrontDoorThrottle, GuessesFromElsewhereDoNotLockTheHunterOut) {
    start({"--login-username-attempts", "16"});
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

TEST_F(FrontDoorThrottle, RegistrationsFromAFewNetworksLeaveRoomForANewcomer) {
    start({"--registration-attempts", "20", "--address-registration-attempts", "5", "--network-registration-attempts",
           "10", "--network-registration-share", "5"});
    // Malformed registrations spend nothing.
    for (int i = 0; i < 6; ++i) {
        const WireResponse bad = post_from("127.0.1.1", port, "/vessaline/v1/register",
                                           R"({"username":"x","password":"short","display_name":"Hunter"})");
        EXPECT_EQ(bad.status, 400) << bad.body;
    }
    // Three networks register five hunters each: a network holds at most
    // its share (five) of the twenty an hour, so a sixth from another of its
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

TEST_F(FrontDoorThrottle, RegistrationsOfATakenNameLeaveRegistrationOpen) {
    start();
    ASSERT_EQ(sign_up("127.0.40.1", port, "taken").status, 201);
    // Twenty registrations of the taken name from twenty more networks
    // create nothing, so they spend only their own networks' windows.
    for (int network = 41; network <= 60; ++network) {
        const WireResponse taken = sign_up("127.0." + std::to_string(network) + ".1", port, "taken");
        EXPECT_EQ(taken.status, 409) << network << " " << taken.body;
    }
    EXPECT_EQ(sign_up("127.0.70.1", port, "newcomer").status, 201);
}

TEST_F(FrontDoorThrottle, FullTablesAdmitANewcomer) {
    start({"--address-key-capacity", "16", "--login-key-capacity", "16", "--login-source-capacity", "16"});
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

TEST_F(FrontDoorThrottle, AKeptNetworkSignsInPastASpentBackstopAfterARestart) {
    start({"--login-username-attempts", "8"});
    ASSERT_EQ(sign_up("127.0.3.1", port, "victim").status, 201);
    ASSERT_EQ(sign_in("127.0.4.1", port, "victim", "correct horse battery").status, 200);

    // A restart forgets every window; the account keeps its networks.
    stop();
    start({"--login-username-attempts", "8"});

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

TEST_F(FrontDoorThrottle, ADamagedListOfKeptNetworksReadsAsNone) {
    start({"--login-username-attempts", "8"});
    ASSERT_EQ(sign_up("127.0.3.1", port, "victim").status, 201);
    stop();
    // The account's row holds a network of an unknown family.
    ChildProcess edit("/usr/bin/sqlite3",
                      {accounts_db().string(), "UPDATE accounts SET sign_in_networks = x'050000000000000000'"});
    ASSERT_EQ(edit.wait(), 0) << edit.error_output();
    start({"--login-username-attempts", "8"});
    // Past a spent backstop the list is read: as none, so a try from
    // elsewhere is decided (not 503), and so is hers from home, through the
    // allowance; her sign-in writes a new list.
    for (int a = 1; a <= 4; ++a) {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(guess("127.0.20." + std::to_string(a), port, "victim").status, 401);
    }
    EXPECT_EQ(sign_in("127.0.30.1", port, "victim", "not the password").status, 401);
    EXPECT_EQ(sign_in("127.0.3.1", port, "victim", "correct horse battery").status, 200);
    EXPECT_EQ(sqlite_first_column(accounts_db(), "SELECT hex(sign_in_networks) FROM accounts"),
              "047F0003" + std::string(10, '0'));
}

// Whether the service answered the attempt at all (401), or refused it (429).
int answered(const WireResponse& response) {
    EXPECT_TRUE(response.status == 401 || response.status == 429) << response.status << " " << response.body;
    return response.status == 401 ? 1 : 0;
}

TEST_F(FrontDoorThrottle, ChurningTheUsernameTableBetweenGuessesBuysNothing) {
    // A username table of 256, filled from 256 addresses in 256 /24s with two
    // cheap attempts per name; then 300 guesses on the victim, each followed
    // by an attempt on a new filler name. The victim's name is answered 64
    // times (the backstop) and 16 more (the allowance total), then refused,
    // her correct password from those addresses too; she signs in from her
    // own network, and a hunter the tables have never seen signs in.
    start({"--login-key-capacity", "256"});
    ASSERT_EQ(sign_up("127.0.3.3", port, "victim").status, 201);
    ASSERT_EQ(sign_up("127.0.3.4", port, "warden").status, 201);
    int next = 0;
    auto source = [&] {
        ++next;
        return "127.20." + std::to_string(next % 256) + "." + std::to_string(next / 256 + 1);
    };
    for (int i = 0; i < 256; ++i) {
        const std::string from = source();
        for (int n = 0; n < 2; ++n) EXPECT_EQ(answered(guess(from, port, "filler" + std::to_string(i))), 1);
    }
    int victim = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string from = source();
        victim += answered(guess(from, port, "victim"));
        answered(guess(from, port, "churn" + std::to_string(i)));
    }
    EXPECT_EQ(victim, 64 + 16);
    expect_refused(sign_in(source(), port, "victim", "correct horse battery"));
    EXPECT_EQ(sign_in("127.0.3.9", port, "victim", "correct horse battery").status, 200);
    EXPECT_EQ(sign_in("127.0.9.9", port, "warden", "correct horse battery").status, 200);
}

// Cheap sign-ins on these names from one address, on one kept-alive
// connection, sixteen sent before their answers are read: how many were
// answered (401) rather than refused (429).
int answered_on_one_connection(const std::string& source, std::uint16_t port, const std::vector<std::string>& names) {
    WireConnection connection(port, source.c_str());
    if (!connection.connected()) throw std::runtime_error("connection refused");
    int answers = 0;
    for (std::size_t at = 0; at < names.size(); at += 16) {
        const std::size_t end = std::min(names.size(), at + 16);
        std::string batch;
        for (std::size_t i = at; i < end; ++i) {
            const std::string body = R"({"username":")" + names[i] + R"(","password":0})";
            batch += "POST /vessaline/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        if (!connection.send(batch)) throw std::runtime_error("connection closed while sending");
        for (std::size_t i = at; i < end; ++i) {
            std::optional<WireResponse> response = connection.read_response();
            if (!response) throw std::runtime_error("connection closed without an answer");
            answers += answered(*response);
        }
    }
    return answers;
}

TEST_F(FrontDoorThrottle, HeavierDroppedNamesLeaveTheVictimNoFreshCount) {
    // At 256 attempts per address, eight addresses fill the dropped counts
    // of a username table of sixteen with 1,024 names of two attempts each;
    // then guesses on the victim, each followed by a new name, every pair
    // from a fresh /24. The victim is refused within the backstop and the
    // allowance total, her correct password from a new /24 too; a hunter
    // the tables have never seen signs in beside them.
    start({"--address-login-attempts", "256", "--login-key-capacity", "16"});
    ASSERT_EQ(sign_up("127.0.3.3", port, "victim").status, 201);
    ASSERT_EQ(sign_up("127.0.3.4", port, "warden").status, 201);
    for (int a = 0; a < 8; ++a) {
        std::vector<std::string> names;
        for (int i = 0; i < 128; ++i) {
            names.insert(names.end(), 2, "filler" + std::to_string(a) + "x" + std::to_string(i));
        }
        EXPECT_EQ(answered_on_one_connection("127.21.0." + std::to_string(a + 1), port, names), 256);
    }
    int victim = 0;
    int first_refusal = 0;
    for (int i = 1; i <= 200 && first_refusal == 0; ++i) {
        const std::string from = "127.22." + std::to_string(i) + ".1";
        if (answered(guess(from, port, "victim")) == 1) {
            ++victim;
        } else {
            first_refusal = i;
        }
        answered(guess(from, port, "churn" + std::to_string(i)));
    }
    EXPECT_LE(victim, 64 + 16);
    EXPECT_GT(first_refusal, 0);
    expect_refused(sign_in("127.23.0.1", port, "victim", "correct horse battery"));
    EXPECT_EQ(sign_in("127.23.1.1", port, "warden", "correct horse battery").status, 200);
    EXPECT_EQ(sign_in("127.0.3.9", port, "victim", "correct horse battery").status, 200);
}

TEST_F(FrontDoorThrottle, AFloodOfDroppedPairsRefusesNoNewcomer) {
    // A client of 256 addresses in 256 /24s spends all its address windows
    // allow, each name tried once (a pair at its limit), into a pair table
    // of one whose dropped counts it fills; then 1,000 hunters the service
    // has never seen try once each from /24s of their own, and a hunter
    // signs in from a new address of her own /24. None is refused.
    start({"--login-source-capacity", "1", "--login-attempts", "1"});
    ASSERT_EQ(sign_up("127.0.3.3", port, "hunter").status, 201);
    for (int a = 0; a < 256; ++a) {
        std::vector<std::string> names;
        for (int i = 0; i < 32; ++i) names.push_back("flood" + std::to_string(a) + "x" + std::to_string(i));
        answered_on_one_connection("127.40." + std::to_string(a) + ".1", port, names);
    }
    int refused = 0;
    for (int n = 0; n < 1000; ++n) {
        const std::string from = "127." + std::to_string(50 + n / 256) + "." + std::to_string(n % 256) + ".1";
        refused += 1 - answered(guess(from, port, "newcomer" + std::to_string(n)));
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(sign_in("127.0.3.9", port, "hunter", "correct horse battery").status, 200);
}

TEST_F(FrontDoorThrottle, AFloodOfDroppedAllowancesLeavesAHunterAwayFromHomeHerTries) {
    // The client spends the backstop of a hunter's name, then its 256
    // addresses in 256 /24s spend all their windows allow in chunks of two
    // on fresh names, leaving 4,096 (name, /24) allowances at their limit in
    // an allowance table of one. The hunter, away from home on a /24 the
    // client never sent from, signs in with her allowance; so does a
    // newcomer.
    start({"--login-source-capacity", "1"});
    ASSERT_EQ(sign_up("127.0.3.3", port, "hunter").status, 201);
    for (int a = 1; a <= 8; ++a) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(answered(guess("127.0.20." + std::to_string(a), port, "hunter")), 1);
    }
    for (int a = 0; a < 256; ++a) {
        std::vector<std::string> names;
        for (int i = 0; i < 32; ++i) names.push_back("flood" + std::to_string(a) + "x" + std::to_string(i / 2));
        answered_on_one_connection("127.40." + std::to_string(a) + ".1", port, names);
    }
    EXPECT_EQ(sign_in("127.60.0.1", port, "hunter", "correct horse battery").status, 200);
    EXPECT_EQ(answered(guess("127.60.1.1", port, "newcomer")), 1);
}

TEST_F(FrontDoorThrottle, PastASpentBackstopStrangersAndNeighboursHaveATotal) {
    start();
    ASSERT_EQ(sign_up("127.0.3.3", port, "victim").status, 201);
    // Eight addresses of one /24 spend the backstop of 64.
    for (int a = 1; a <= 8; ++a) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(answered(guess("127.0.20." + std::to_string(a), port, "victim")), 1);
    }
    // 256 other /24s try twice each: the allowance total, sixteen, is answered.
    int strangers = 0;
    for (int n = 0; n < 256; ++n) {
        for (int i = 0; i < 2; ++i) strangers += answered(guess("127.30." + std::to_string(n) + ".1", port, "victim"));
    }
    EXPECT_EQ(strangers, 16);
    // Ten addresses of her own /24 share its window of sixteen.
    int neighbours = 0;
    for (int host = 10; host < 20; ++host) {
        for (int i = 0; i < 8; ++i) neighbours += answered(guess("127.0.3." + std::to_string(host), port, "victim"));
    }
    EXPECT_EQ(neighbours, 16);
}

// One IPv6 client with a /48, in a network namespace of the test's own where
// every address of 2001:db8::/32 is this host's, the service on [::1]: its
// /64s together have the /48's window, so filling the username table and
// guessing between fillers is refused; a hunter from another /48 signs in,
// and so does a neighbour in that /48 from the /64 she signed up from.
TEST_F(FrontDoorThrottle, OneIPv6SlashFortyEightIsOneClient) {
    const bool isolated = in_private_ipv6_network([&] {
        start({"--listen", "::1"});
        if (HasFatalFailure()) return;
        ASSERT_EQ(sign_up("2001:db8:5:1::1", port, "victim").status, 201);
        ASSERT_EQ(sign_up("2001:db8:6:1::1", port, "warden").status, 201);
        // A neighbour of the client's, in its /48.
        ASSERT_EQ(sign_up("2001:db8:7:ff00::1", port, "ranger").status, 201);
        auto from = [](int net) { return "2001:db8:7:" + std::to_string(net) + "::1"; };
        // 256 /64s, two cheap attempts on a filler name each, then a guess on
        // the victim and one on a new filler from each: 128 are answered.
        int answers = 0;
        for (int net = 0; net < 256; ++net) {
            for (int n = 0; n < 2; ++n) answers += answered(guess(from(net), port, "filler" + std::to_string(net)));
        }
        for (int net = 0; net < 256; ++net) {
            answers += answered(guess(from(net), port, "victim"));
            answers += answered(guess(from(net), port, "churn" + std::to_string(net)));
        }
        EXPECT_EQ(answers, 128);
        expect_refused(sign_in("2001:db8:7:ffff::1", port, "victim", "correct horse battery"));
        EXPECT_EQ(sign_in("2001:db8:5:1::2", port, "victim", "correct horse battery").status, 200);
        EXPECT_EQ(sign_in("2001:db8:9::1", port, "warden", "correct horse battery").status, 200);
        EXPECT_EQ(sign_in("2001:db8:7:ff00::2", port, "ranger", "correct horse battery").status, 200);
        stop();
    });
    if (!isolated) GTEST_SKIP() << "this machine gives the test no network namespace of its own";
}

}  // namespace
}  // namespace brackmoor::e2e
