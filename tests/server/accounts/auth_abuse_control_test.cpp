#include "server/accounts/auth_abuse_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::accounts::testing;
using brackmoor::Clock;
using brackmoor::server::accounts::AuthenticationAbuseConfig;
using brackmoor::server::accounts::AuthenticationAbuseControl;
using brackmoor::server::accounts::AuthenticationAbuseControlError;
using brackmoor::server::accounts::AuthenticationRateLimited;
using brackmoor::server::accounts::sign_in_network;
using brackmoor::server::accounts::SignInNetworkStore;

// Monotonic seconds set by hand, backwards included.
class SetClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    }
    double seconds = 1000;
};

// What the accounts keep, by username key, with the number of reads.
class KeptNetworks final : public SignInNetworkStore {
public:
    std::vector<std::string> sign_in_networks_for_username(const std::string& username_key) override {
        ++reads;
        auto found = accounts.find(username_key);
        return found == accounts.end() ? std::vector<std::string>{} : found->second;
    }
    std::map<std::string, std::vector<std::string>> accounts;
    int reads = 0;
};

struct Fixture {
    std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
    std::shared_ptr<KeptNetworks> kept = std::make_shared<KeptNetworks>();
    AuthenticationAbuseControl control;
    explicit Fixture(AuthenticationAbuseConfig config = {},
                     std::shared_ptr<brackmoor::server::accounts::SignInNetworkStore> store = nullptr)
        : control(config, clock, std::string(32, 'k'), store ? store : kept) {}

    // 0 when admitted, else the retry seconds.
    std::int64_t login(const json::Value& user, std::optional<std::string_view> address = "192.0.2.1") {
        try {
            control.admit_login(user, address);
            return 0;
        } catch (const AuthenticationRateLimited& refused) {
            return refused.retry_after_seconds();
        }
    }
    // `creates`: the registration made an account, keeping its place in the
    // process-wide window.
    std::int64_t registration(std::optional<std::string_view> address = "192.0.2.1", bool creates = false) {
        try {
            auto admission = control.admit_registration(address);
            if (creates) admission.created();
            return 0;
        } catch (const AuthenticationRateLimited& refused) {
            return refused.retry_after_seconds();
        }
    }
};

TEST(AuthAbuseControl, LoginWindowEdges) {
    // Eight attempts pass; the ninth waits until the first is 900 s old.
    {
        Fixture f;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(f.login("hunter1"), 0);
            f.clock->seconds += 10.25;
        }
        // first at 1000, now 1082 -> 818 s remain
        EXPECT_EQ(f.login("hunter1"), 818);
        EXPECT_EQ(f.control.tracked_login_attempts(), 8u);  // the refusal was not counted
        // Exactly 900 s after the first, that attempt no longer counts.
        f.clock->seconds = 1900;
        EXPECT_EQ(f.login("hunter1"), 0);
        // Seven old attempts and this one fill the window again; another letter case shares it.
        EXPECT_EQ(f.login("HUNTER1"), 11);
    }
    // Letter case shares a budget; so do long invalid names and non-text values.
    struct Case {
        const char* name;
        json::Value first;
        json::Value second;
        bool shared;
    };
    const std::string long_a(129, 'a');
    const std::string long_b = std::string(128, 'b') + "\xc3\xa9";
    const Case cases[] = {
        {"letter case", json::Value("Hunter.One"), json::Value("hUNTER.oNE"), true},
        {"two invalid names over 128 bytes", json::Value(long_a + "!"), json::Value(long_b + "!"), true},
        {"number and null", json::Value(std::int64_t{7}), json::Value(nullptr), true},
        {"number and boolean", json::Value(3.5), json::Value(true), true},
        {"two short invalid names", json::Value("x!"), json::Value("y!"), false},
        {"two valid names", json::Value("alpha"), json::Value("bravo"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthenticationAbuseConfig config;
        config.login_attempts = 1;
        Fixture f(config);
        EXPECT_EQ(f.login(c.first), 0);
        EXPECT_EQ(f.login(c.second) != 0, c.shared);
    }
}

TEST(AuthAbuseControl, AFullTableAdmitsANewcomerAndADroppedKeyKeepsItsCount) {
    // Every table holds two keys of two attempts here. `attempt` spends one
    // attempt of key n in that table alone (0 when admitted).
    struct Case {
        const char* table;
        std::function<void(AuthenticationAbuseConfig&)> shrink;
        std::function<std::int64_t(Fixture&, int)> attempt;
        std::function<std::size_t(const AuthenticationAbuseControl&)> held;
    };
    const Case cases[] = {
        {"username",
         [](auto& c) { c.login_key_capacity = 2, c.login_username_attempts = 2; },
         [](Fixture& f, int n) { return f.login("user" + std::to_string(n), "192.0.2.1"); },
         [](const auto& c) { return c.tracked_login_keys(); }},
        {"address",
         [](auto& c) { c.address_key_capacity = 2, c.address_login_attempts = 2; },
         [](Fixture& f, int n) { return f.login("hunter", "2001:db8:" + std::to_string(n) + "::1"); },
         [](const auto& c) { return c.tracked_address_keys(); }},
        {"username and address",
         [](auto& c) { c.login_source_capacity = 2, c.login_attempts = 2; },
         [](Fixture& f, int n) { return f.login("user" + std::to_string(n), "192.0.2.1"); },
         [](const auto& c) { return c.tracked_login_sources(); }},
        {"registration address",
         [](auto& c) { c.address_key_capacity = 2, c.address_registration_attempts = 2; },
         [](Fixture& f, int n) { return f.registration("10.0.0." + std::to_string(n)); },
         [](const auto& c) { return c.tracked_registration_addresses(); }},
        {"registration network",
         [](auto& c) { c.address_key_capacity = 2, c.network_registration_attempts = 2; },
         [](Fixture& f, int n) {
             static int host = 0;
             return f.registration("10.0." + std::to_string(n) + "." + std::to_string(++host % 200 + 1));
         },
         [](const auto& c) { return c.tracked_registration_networks(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        AuthenticationAbuseConfig config;
        c.shrink(config);
        Fixture f(config);
        // Key 1 at its limit, key 2 with one attempt: the table is full.
        EXPECT_EQ(c.attempt(f, 1), 0);
        EXPECT_EQ(c.attempt(f, 1), 0);
        f.clock->seconds += 10;
        EXPECT_EQ(c.attempt(f, 2), 0);
        f.clock->seconds += 10;
        // A newcomer is admitted in place of key 2, the one with fewest
        // attempts; key 1 stays at its limit.
        EXPECT_EQ(c.attempt(f, 3), 0);
        EXPECT_EQ(c.held(f.control), 2u);
        EXPECT_NE(c.attempt(f, 1), 0);
        // Key 2 comes back with the attempt it had: one more passes (taking
        // key 3's place), the next does not.
        EXPECT_EQ(c.attempt(f, 2), 0);
        EXPECT_NE(c.attempt(f, 2), 0);
        // Every key at its limit: a newcomer still gets in, in place of the
        // key whose window empties first (key 1), which stays refused.
        EXPECT_EQ(c.attempt(f, 4), 0);
        EXPECT_NE(c.attempt(f, 2), 0);
        EXPECT_NE(c.attempt(f, 1), 0);
        EXPECT_EQ(c.held(f.control), 2u);
        // Once its window would have emptied, key 1 starts afresh.
        f.clock->seconds += 3600 * 24;
        EXPECT_EQ(c.attempt(f, 1), 0);
    }
}

TEST(AuthAbuseControl, ChurningATableGivesNoAddressAFreshWindow) {
    // One address guesses one username to its pair limit, then makes 64
    // fresh pairs to push it out of a table of 16: the pair stays refused.
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 16;
    config.address_login_attempts = 128;
    Fixture f(config);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.login("victim", "198.51.100.7"), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(f.login("decoy" + std::to_string(i), "198.51.100.7"), 0) << i;
    EXPECT_EQ(f.login("victim", "198.51.100.7"), 900);
    EXPECT_EQ(f.control.tracked_login_sources(), 16u);
}

TEST(AuthAbuseControl, RegistrationNetworks) {
    // Twenty registrations of a taken name from twenty networks create
    // nothing: each network's window keeps them, the process-wide window
    // does not, and a newcomer registers.
    {
        AuthenticationAbuseConfig config;
        config.network_registration_attempts = 1;
        Fixture f(config);
        for (int n = 1; n <= 20; ++n) EXPECT_EQ(f.registration("10.0." + std::to_string(n) + ".1"), 0) << n;
        EXPECT_EQ(f.control.tracked_registration_attempts(), 0u);
        EXPECT_EQ(f.registration("10.0.1.2"), 3600);  // the network's own window is full
        EXPECT_EQ(f.registration("198.51.100.1", true), 0);
        EXPECT_EQ(f.control.tracked_registration_attempts(), 1u);
        EXPECT_EQ(f.control.tracked_registration_networks(), 21u);
    }
    // Twenty created accounts fill the process-wide window; one network
    // holds at most a quarter of it (five), whatever its own window allows.
    {
        Fixture f;
        for (int n = 0; n < 4; ++n) {
            for (int i = 0; i < 5; ++i) {
                const std::string address = "10.0." + std::to_string(n) + "." + std::to_string(i + 1);
                EXPECT_EQ(f.registration(address, true), 0) << address;
            }
            EXPECT_EQ(f.registration("10.0." + std::to_string(n) + ".99", true), 3600) << n;
            f.clock->seconds += 1;
        }
        EXPECT_EQ(f.control.tracked_registration_attempts(), 20u);
        EXPECT_EQ(f.registration("198.51.100.1", true), 3600 - 4);
        f.clock->seconds = 4600;  // the first network's five places age out
        EXPECT_EQ(f.registration("198.51.100.1", true), 0);
        EXPECT_EQ(f.registration("10.0.1.99", true), 1);  // its own five are still live
    }
    // A registration under way holds its place until it ends; one that ends
    // without an account gives it back.
    {
        AuthenticationAbuseConfig config;
        config.registration_attempts = 1;
        Fixture f(config);
        std::optional<AuthenticationAbuseControl::RegistrationAdmission> pending(
            f.control.admit_registration("192.0.2.1"));
        EXPECT_EQ(f.registration("198.51.100.1"), 1);
        pending.reset();
        EXPECT_EQ(f.registration("198.51.100.1", true), 0);
        EXPECT_EQ(f.registration("203.0.113.1", true), 3600);
    }
    // IPv6 networks are /48s, and one client's /48s count under their /40
    // as well: for its window and for its share.
    {
        AuthenticationAbuseConfig config;
        config.network_registration_attempts = 2;
        Fixture f(config);
        EXPECT_EQ(f.registration("2001:db8:100:1::1"), 0);
        EXPECT_EQ(f.registration("2001:db8:101:1::1"), 0);
        EXPECT_EQ(f.registration("2001:db8:1ff:1::1"), 3600);  // same /40 (2001:db8:100::/40)
        EXPECT_EQ(f.registration("2001:db8:200:1::1"), 0);
        EXPECT_EQ(f.control.tracked_registration_networks(), 5u);  // three /48s, two /40s
    }
    {
        AuthenticationAbuseConfig config;
        config.registration_attempts = 4;
        config.network_registration_share = 1;
        Fixture f(config);
        EXPECT_EQ(f.registration("2001:db8:100:1::1", true), 0);
        EXPECT_EQ(f.registration("2001:db8:1ff:1::1", true), 3600);
        EXPECT_EQ(f.registration("2001:db8:200:1::1", true), 0);
    }
}

TEST(AuthAbuseControl, RegistrationAddressWindow) {
    // One address: five an hour; the sixth waits for the first to age out,
    // and neither window counts it.
    {
        Fixture f;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f.registration("198.51.100.7"), 0) << i;
        f.clock->seconds += 10;
        EXPECT_EQ(f.registration("198.51.100.7"), 3590);
        EXPECT_EQ(f.registration("::ffff:198.51.100.7"), 3590);
        EXPECT_EQ(f.control.tracked_registration_addresses(), 1u);
        EXPECT_EQ(f.registration("198.51.100.8"), 0);
        f.clock->seconds += 3590;
        EXPECT_EQ(f.registration("198.51.100.7"), 0);
    }
    // IPv6 by its /64; requests without a transport share one key.
    {
        AuthenticationAbuseConfig config;
        config.address_registration_attempts = 1;
        Fixture f(config);
        EXPECT_EQ(f.registration("2001:db8:1:2::1"), 0);
        EXPECT_NE(f.registration("2001:db8:1:2:ffff::9"), 0);
        EXPECT_EQ(f.registration("2001:db8:1:3::1"), 0);
        EXPECT_EQ(f.registration(std::nullopt), 0);
        EXPECT_NE(f.registration(std::nullopt), 0);
        EXPECT_EQ(f.control.tracked_registration_addresses(), 3u);
    }
    // The process-wide count of created accounts stays the backstop.
    {
        AuthenticationAbuseConfig config;
        config.registration_attempts = 2;
        config.address_registration_attempts = 1;
        Fixture f(config);
        EXPECT_EQ(f.registration("192.0.2.1", true), 0);
        f.clock->seconds += 100;
        EXPECT_EQ(f.registration("198.51.100.2", true), 0);
        EXPECT_EQ(f.registration("203.0.113.3", true), 3500);  // the process-wide window is full
        f.clock->seconds += 3500;
        EXPECT_EQ(f.registration("203.0.113.3", true), 0);
        EXPECT_EQ(f.registration("198.51.100.2", true), 100);
    }
}

TEST(AuthAbuseControl, ClockSteppingBackIsAnErrorUntilItCatchesUp) {
    Fixture f;
    EXPECT_EQ(f.login("hunter1"), 0);
    f.clock->seconds -= 1;
    EXPECT_THROW(f.login("hunter1"), AuthenticationAbuseControlError);
    EXPECT_THROW(f.registration(), AuthenticationAbuseControlError);
    EXPECT_EQ(f.control.tracked_login_attempts(), 1u);
    f.clock->seconds += 1;
    EXPECT_EQ(f.login("hunter1"), 0);
}

TEST(AuthAbuseControl, AddressWindow) {
    // One address trying 33 usernames in 900 s is refused at the 33rd.
    {
        Fixture f;
        for (int i = 0; i < 32; ++i) EXPECT_EQ(f.login("user" + std::to_string(i), "198.51.100.7"), 0) << i;
        f.clock->seconds += 5;
        EXPECT_EQ(f.login("user32", "198.51.100.7"), 895);
        EXPECT_EQ(f.login("user32", "198.51.100.8"), 0);
    }
    // Two IPv6 clients of one /64 share a budget; of two /64s they do not.
    {
        AuthenticationAbuseConfig config;
        config.address_login_attempts = 1;
        Fixture f(config);
        EXPECT_EQ(f.login("alpha", "2001:db8:1:2::1"), 0);
        EXPECT_NE(f.login("bravo", "2001:db8:1:2:ffff::9"), 0);
        EXPECT_EQ(f.login("bravo", "2001:db8:1:3::1"), 0);
        // Requests without a transport share one key.
        EXPECT_EQ(f.login("charlie", std::nullopt), 0);
        EXPECT_NE(f.login("delta", std::nullopt), 0);
    }
    // A refused attempt counts in neither window; the later retry time wins.
    {
        AuthenticationAbuseConfig config;
        config.login_attempts = 1;
        config.address_login_attempts = 2;
        Fixture f(config);
        EXPECT_EQ(f.login("alpha", "192.0.2.9"), 0);
        f.clock->seconds += 100;
        EXPECT_EQ(f.login("alpha", "192.0.2.9"), 800);  // refused by the username window
        EXPECT_EQ(f.login("bravo", "192.0.2.9"), 0);    // so the address still had room for this one
        EXPECT_EQ(f.control.tracked_login_attempts(), 2u);
        f.clock->seconds += 50;
        // Both refuse now: the address window has room again at 1900, the
        // username window of "bravo" at 2000; the later time is answered.
        EXPECT_EQ(f.login("bravo", "192.0.2.9"), 850);
    }
}

TEST(AuthAbuseControl, GuessesFromAnotherAddressDoNotSpendTheOwnersBudget) {
    Fixture f;
    // One past the per-source limit from the guesser's address...
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.login("victim", "198.51.100.7"), 0) << i;
    EXPECT_EQ(f.login("victim", "198.51.100.7"), 900);
    EXPECT_EQ(f.login("VICTIM", "::ffff:198.51.100.7"), 900);
    // ...while the owner, never seen before, signs in from her own.
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
    EXPECT_EQ(f.login("victim", "2001:db8::1"), 0);
    EXPECT_EQ(f.control.tracked_login_sources(), 3u);
}

TEST(AuthAbuseControl, UsernameBackstopHoldsAgainstDistributedGuessing) {
    Fixture f;
    f.control.remember_sign_in(json::Value("Victim"), "192.0.2.1");
    // Sixty-four guesses spread over eight addresses of one /24; the
    // sixty-fifth, from a ninth address there, is refused until the first
    // is 900 s old.
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(f.login("victim", "198.51.100." + std::to_string(a + 10)), 0);
        f.clock->seconds += 1;
    }
    EXPECT_EQ(f.login("victim", "198.51.100.99"), 892);
    // The network that signed the account in before (its /24) is not held
    // back, nor does it spend the backstop; other usernames are untouched.
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
    EXPECT_EQ(f.login("victim", "192.0.2.2"), 0);
    EXPECT_EQ(f.login("bystander", "198.51.100.99"), 0);
    // A network that has spent nothing on the username has two tries: the
    // owner away from home can always try. IPv6 counts by the /48.
    EXPECT_EQ(f.login("victim", "203.0.113.5"), 0);
    EXPECT_EQ(f.login("victim", "203.0.113.6"), 0);
    EXPECT_EQ(f.login("victim", "203.0.113.7"), 892);
    EXPECT_EQ(f.login("victim", "2001:db8:1:1::1"), 0);
    EXPECT_EQ(f.login("victim", "2001:db8:1:2::1"), 0);
    EXPECT_EQ(f.login("victim", "2001:db8:1:3::1"), 892);
    // The remembered source still has only its own pair window.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 900);
}

TEST(AuthAbuseControl, RememberedSourcesAreBounded) {
    // Backstop of one: a single guess from elsewhere closes the username to
    // every network not remembered for it, past its allowance of two.
    AuthenticationAbuseConfig config;
    config.login_username_attempts = 1;
    config.login_key_capacity = 3;
    Fixture f(config);
    auto closed = [&](const char* user) { return f.login(user, "203.0.113.1"); };
    auto passes_thrice = [&](const char* user, const std::string& address) {
        for (int i = 0; i < 3; ++i) {
            if (f.login(user, address) != 0) return false;
        }
        return true;
    };
    // Each account keeps its four latest networks: the fifth forgets the first.
    for (int i = 1; i <= 5; ++i) f.control.remember_sign_in(json::Value("alpha"), "192.0." + std::to_string(i) + ".1");
    EXPECT_EQ(closed("alpha"), 0);
    EXPECT_FALSE(passes_thrice("alpha", "192.0.1.1"));
    for (int i = 2; i <= 5; ++i) EXPECT_TRUE(passes_thrice("alpha", "192.0." + std::to_string(i) + ".9")) << i;
    // IPv6 networks are /64s.
    f.control.remember_sign_in(json::Value("alpha"), "2001:db8:1:2::1");
    EXPECT_TRUE(passes_thrice("alpha", "2001:db8:1:2:ffff::1"));
    EXPECT_FALSE(passes_thrice("alpha", "2001:db8:1:3::1"));
    // With three accounts remembered, a fourth forgets the one whose last
    // sign-in is oldest (bravo; alpha signed in again since).
    f.control.remember_sign_in(json::Value("bravo"), "198.51.100.2");
    f.control.remember_sign_in(json::Value("charlie"), "198.51.100.3");
    f.control.remember_sign_in(json::Value("alpha"), "192.0.6.1");
    f.control.remember_sign_in(json::Value("delta"), "198.51.100.4");
    EXPECT_EQ(f.control.tracked_remembered_accounts(), 3u);
    f.clock->seconds += 900;  // every window is empty again
    for (const char* user : {"alpha", "bravo", "charlie"}) EXPECT_EQ(closed(user), 0) << user;
    EXPECT_TRUE(passes_thrice("alpha", "192.0.6.1"));
    EXPECT_TRUE(passes_thrice("charlie", "198.51.100.3"));
    EXPECT_FALSE(passes_thrice("bravo", "198.51.100.2"));
}

TEST(AuthAbuseControl, WhatTheAccountKeepsPassesASpentBackstopAfterARestart) {
    // A fresh control (a restart) remembers nothing; the account keeps its
    // networks, read once, and only when its backstop is spent.
    AuthenticationAbuseConfig config;
    config.login_username_attempts = 2;
    Fixture f(config);
    f.kept->accounts["victim"] = {*sign_in_network("192.0.2.1"), *sign_in_network("2001:db8:1:2::1")};
    EXPECT_EQ(f.login("victim", "198.51.100.7"), 0);
    EXPECT_EQ(f.login("Victim", "198.51.100.8"), 0);
    EXPECT_EQ(f.kept->reads, 0);
    // Spent: the guessers' network is refused, with one read of what the
    // account keeps; the owner's networks pass, many times, reading nothing more.
    EXPECT_EQ(f.login("victim", "198.51.100.9"), 900);
    EXPECT_EQ(f.kept->reads, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.login("victim", "192.0.2.77"), 0) << i;
        EXPECT_EQ(f.login("victim", "2001:db8:1:2::99"), 0) << i;
    }
    EXPECT_EQ(f.kept->reads, 1);
    // A name no account has reads nothing kept, once; a value that is no
    // username is never looked up.
    EXPECT_EQ(f.login("nobody", "198.51.100.7"), 0);
    EXPECT_EQ(f.login("nobody", "198.51.100.7"), 0);
    EXPECT_EQ(f.login("nobody", "198.51.100.7"), 900);
    EXPECT_EQ(f.login("nobody", "198.51.100.7"), 900);
    EXPECT_EQ(f.kept->reads, 2);
    for (int i = 0; i < 3; ++i) f.login(json::Value(std::int64_t{7}), "198.51.100.50");
    EXPECT_EQ(f.kept->reads, 2);
    // What the account keeps is nine bytes per network: 4 and the /24
    // (padded), or 6 and the /64; an IPv4-mapped address is IPv4.
    EXPECT_EQ(*sign_in_network("192.0.2.200"), std::string("\x04\xc0\x00\x02\0\0\0\0\0", 9));
    EXPECT_EQ(sign_in_network("::ffff:192.0.2.1"), sign_in_network("192.0.2.1"));
    EXPECT_EQ(*sign_in_network("2001:db8:1:2:3::"), std::string("\x06\x20\x01\x0d\xb8\x00\x01\x00\x02", 9));
    EXPECT_FALSE(sign_in_network(std::nullopt).has_value());
    EXPECT_FALSE(sign_in_network("not an address").has_value());
}

TEST(AuthAbuseControl, ADamagedKeptListReadsAsNone) {
    // The account's row holds an unknown family: the list reads as none, so
    // a sign-in past the spent backstop is decided, not failed; the owner's
    // next sign-in writes a new list.
    ServiceFixture service;
    const std::string id = service.service->register_account("victim", "correct horse battery", "Victim").account_id();
    raw_sql(service.database(), "UPDATE accounts SET sign_in_networks = x'050000000000000000'");
    AuthenticationAbuseConfig config;
    config.login_username_attempts = 1;
    Fixture f(config, service.repository);
    EXPECT_EQ(f.login("victim", "198.51.100.7"), 0);
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);  // an allowance, not a failure
    service.repository->create_session(std::string(32, 's'), id, T0, T0 + std::chrono::hours(1),
                                       sign_in_network("192.0.2.1"));
    EXPECT_EQ(service.repository->sign_in_networks_for_username("victim"),
              std::vector<std::string>{*sign_in_network("192.0.2.1")});
}

TEST(AuthAbuseControl, AFullTableDropsTheKeyWithTheFewestLiveAttempts) {
    // Two (username, address) pairs of two attempts per ten seconds. Y at 0
    // and 9, X at 5 and 8: at 10.5 Y has one live attempt and X two, so a
    // newcomer takes Y's place and X stays refused until 15 (not until 18,
    // as it would had it been dropped with its two).
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 2;
    config.login_attempts = 2;
    config.login_window_seconds = 10;
    Fixture f(config);
    auto at = [&](double t, const char* user) {
        f.clock->seconds = 1000 + t;
        return f.login(user, "192.0.2.1");
    };
    EXPECT_EQ(at(0, "yankee"), 0);
    EXPECT_EQ(at(5, "xray"), 0);
    EXPECT_EQ(at(8, "xray"), 0);
    EXPECT_EQ(at(9, "yankee"), 0);
    EXPECT_EQ(at(10.5, "newcomer"), 0);
    EXPECT_EQ(at(10.6, "xray"), 5);
    // Y comes back with its live attempt, counted to the end of the quarter
    // window after it (20): one more passes, then it waits.
    EXPECT_EQ(at(10.7, "yankee"), 0);
    EXPECT_EQ(at(10.8, "yankee"), 10);
}

TEST(AuthAbuseControl, AFloodOfDroppedPairsRefusesNoPairOfANewAddress) {
    // A pair table of one, one attempt per pair, two per address and one
    // per /48 (the pairs' dropped counts 6,156 cells a row, the least a
    // pair limit below the address's allows): a guesser spends the pair's
    // one on the victim, then 4,096 addresses in 16 /24s, more than one
    // client has, spend one each on two fresh names, 8,192 pairs filling
    // three cells in four of every row (so about one in twelve of the
    // pairs no one sent reads full in all eight). A pair from an address
    // that has made nothing is read as having made nothing, whatever its
    // cells say; the guesser's pair keeps its count (its address has a try
    // left), until a quarter window after its window ends.
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 1;
    config.login_attempts = 1;
    config.login_window_seconds = 100;
    config.address_login_attempts = 2;
    config.network_login_attempts = 1;
    config.login_username_attempts = 1024;
    Fixture f(config);
    ASSERT_EQ(f.login("victim", "10.0.0.1"), 0);
    for (int a = 0; a < 4096; ++a) {
        const std::string address = "10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256);
        for (int i = 0; i < 2; ++i) f.login("p" + std::to_string(a) + "x" + std::to_string(i), address);
    }
    int refused = 0;
    for (int n = 0; n < 256; ++n) {
        refused += f.login("hunter" + std::to_string(n), "10.2." + std::to_string(n) + ".1") != 0;
    }
    EXPECT_EQ(refused, 0);
    // Made in the quarter window that ends at 1025: refused until 1125.
    EXPECT_EQ(f.login("victim", "10.0.0.1"), 100);
    f.clock->seconds = 1124.5;
    EXPECT_EQ(f.login("victim", "10.0.0.1"), 1);
    f.clock->seconds = 1125;
    EXPECT_EQ(f.login("victim", "10.0.0.1"), 0);
}

TEST(AuthAbuseControl, AFloodOfDroppedAllowancesRefusesNoHunterAwayFromHome) {
    // An allowance table of one (its dropped counts 49,920 cells a row,
    // six for each allowance of two in the 16,640 tries one client may
    // make in two address windows): 256 addresses in 256 /24s spend their
    // 32 tries each in twos on fresh names, leaving 4,096 (name, /24)
    // allowances at their limit in the sketch; the client has also spent
    // the backstop of four hunters' names. Each hunter then tries from a
    // /24 the client never sent from: her allowance there is read as no
    // more than that /24 made, nothing.
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 1;
    Fixture f(config);
    const char* hunters[] = {"hunter0", "hunter1", "hunter2", "hunter3"};
    int spent = 0;
    for (const char* hunter : hunters) {
        for (int i = 0; i < 64; ++i, ++spent) {
            ASSERT_EQ(f.login(hunter, "10.0." + std::to_string(spent / 8) + ".1"), 0) << hunter << i;
        }
    }
    for (int a = 0; a < 256; ++a) {
        const std::string address = "10.1." + std::to_string(a) + ".1";
        for (int i = 0; i < 32; ++i) f.login("p" + std::to_string(a) + "x" + std::to_string(i / 2), address);
    }
    // Eight tries each, within the allowance total of sixteen.
    int refused = 0;
    for (int away = 0; away < 8; ++away) {
        for (const char* hunter : hunters) {
            refused += f.login(hunter, "172.16." + std::to_string(away * 4 + (hunter[6] - '0')) + ".1") != 0;
        }
    }
    EXPECT_EQ(refused, 0);
}

TEST(AuthAbuseControl, OneSlashFortyEightFillsNoAddressSketch) {
    // An address table of one, two tries an address, and a /48 allowed
    // 8,192 tries a window: it spends one from each of 8,192 /64s. Five
    // hunters who signed in from their own /48s before it (their
    // addresses dropped since) sign in again, and so do newcomers.
    AuthenticationAbuseConfig config;
    config.address_key_capacity = 1;
    config.address_login_attempts = 2;
    config.network_login_attempts = 8192;
    Fixture f(config);
    auto hunter_address = [](int n) { return "2001:db8:" + std::to_string(100 + n) + "::7"; };
    for (int n = 0; n < 5; ++n) ASSERT_EQ(f.login("hunter" + std::to_string(n), hunter_address(n)), 0);
    int admitted = 0;
    for (int net = 0; net < 8192; ++net) {
        char address[64];
        std::snprintf(address, sizeof address, "2001:db8:1:%x::1", net);
        admitted += f.login("n" + std::to_string(net), address) == 0;
    }
    EXPECT_EQ(admitted, 8192);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(f.login("hunter" + std::to_string(n), hunter_address(n)), 0) << n;
    int refused = 0;
    for (int n = 0; n < 200; ++n) {
        refused += f.login("newcomer" + std::to_string(n), "2001:db8:" + std::to_string(200 + n) + "::1") != 0;
        refused += f.login("newcomer4x" + std::to_string(n), "10.3." + std::to_string(n) + ".1") != 0;
    }
    EXPECT_EQ(refused, 0);
}

TEST(AuthAbuseControl, NoScheduleReadsAKeyBelowItsCountOrAnUnseenKeyAtALimit) {
    // A model beside the real control at random settings and small
    // capacities (so nearly every key is dropped into the sketches): one
    // client of 256 IPv4 addresses in 256 /24s or of one IPv6 /48 follows
    // a schedule drawn per seed (tries per name, chunk from one address,
    // /24s in turn or at random, clock steps within a window). After each
    // attempt: an admitted one was under every limit by the model's true
    // counts (the address's, the pair's, the /48's, and the username's
    // backstop and allowance total together); and a hunter never seen, on
    // a fresh name from a fresh /24 and from a fresh /48, is admitted.
    struct Sent {
        double at;
        int address;
        int name;
    };
    int checked = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        std::uint64_t state = seed * 0x9e3779b97f4a7c15u;
        auto next = [&](std::uint64_t bound) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            return (state >> 33) % bound;
        };
        auto pick = [&](std::initializer_list<std::int64_t> values) {
            return *(values.begin() + next(values.size()));
        };
        AuthenticationAbuseConfig config;
        config.login_window_seconds = pick({10, 100});
        config.address_login_window_seconds = config.login_window_seconds * pick({1, 2});
        config.login_attempts = pick({1, 2, 8});
        config.login_username_attempts = pick({1, 2, 8, 64});
        config.login_allowance_attempts = pick({1, 2, 16});
        config.address_login_attempts = pick({1, 4, 32});
        config.network_login_attempts = pick({16, 128, 2048});
        config.login_key_capacity = pick({1, 16});
        config.login_source_capacity = pick({1, 16});
        config.address_key_capacity = pick({1, 16});
        const bool slash48 = next(2) == 0;
        const std::int64_t per_name = pick({config.login_attempts, config.login_username_attempts,
                                            config.login_username_attempts + config.login_allowance_attempts});
        const std::int64_t chunk = pick({1, 2, config.login_attempts});
        const bool in_turn = next(2) == 0;
        SCOPED_TRACE("seed " + std::to_string(seed));
        Fixture f(config);
        const double window = static_cast<double>(config.login_window_seconds);
        const double address_window = static_cast<double>(config.address_login_window_seconds);
        auto from = [&](int address) {
            if (!slash48) return "10." + std::to_string(address / 256) + "." + std::to_string(address % 256) + ".1";
            char text[64];
            std::snprintf(text, sizeof text, "2001:db8:5:%x::1", address);
            return std::string(text);
        };
        const int addresses = slash48 ? 4096 : 256;
        std::vector<Sent> sent;
        auto live = [&](double window_length, auto&& matches) {
            return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) {
                return s.at > f.clock->seconds - window_length && matches(s);
            });
        };
        int name = 0;
        std::int64_t name_left = per_name;
        int address = 0;
        int newcomer = 0;
        for (int step = 0; step < 1500; ++step) {
            f.clock->seconds += static_cast<double>(next(1000)) / 1000.0 * window / 64.0;
            if (name_left <= 0) ++name, name_left = per_name;
            address = in_turn ? (address + 1) % addresses : static_cast<int>(next(addresses));
            for (std::int64_t i = 0; i < chunk && name_left > 0; ++i, --name_left) {
                const bool admitted = f.login("v" + std::to_string(name), from(address)) == 0;
                if (!admitted) continue;
                ASSERT_LT(live(address_window, [&](const Sent& s) { return s.address == address; }),
                          config.address_login_attempts) << step;
                ASSERT_LT(live(window, [&](const Sent& s) { return s.address == address && s.name == name; }),
                          config.login_attempts) << step;
                ASSERT_LT(live(window, [&](const Sent& s) { return s.name == name; }),
                          config.login_username_attempts + config.login_allowance_attempts) << step;
                if (slash48) {
                    ASSERT_LT(live(address_window, [](const Sent&) { return true; }), config.network_login_attempts)
                        << step;
                }
                sent.push_back({f.clock->seconds, address, name});
            }
            std::erase_if(sent, [&](const Sent& s) { return s.at <= f.clock->seconds - 2 * address_window; });
            ++newcomer;
            const std::string fresh =
                "172." + std::to_string(16 + newcomer / 256) + "." + std::to_string(newcomer % 256) + ".1";
            ASSERT_EQ(f.login("newcomer" + std::to_string(newcomer), fresh), 0) << step;
            char fresh48[64];
            std::snprintf(fresh48, sizeof fresh48, "2001:db8:%x::1", 0x8000 + newcomer);
            ASSERT_EQ(f.login("newcomer48x" + std::to_string(newcomer), fresh48), 0) << step;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 8 * 1500);
}

TEST(AuthAbuseControl, AKeyDroppedAtItsWindowsEdgeKeepsWhatItWouldHaveHeld) {
    // An attempt 10 s old by the clock's nanoseconds is still in a 10 s
    // window by pruning's comparison; a newcomer then pushes its key out of
    // a full table. The key comes back refused, as it would have been had
    // it stayed, never with a fresh count.
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 1;
    config.login_attempts = 1;
    config.login_window_seconds = 10;
    Fixture f(config);
    f.clock->seconds = 1000 + 14089 * 0.001;
    ASSERT_EQ(f.login("victim", "10.0.0.1"), 0);
    f.clock->seconds += 10;
    ASSERT_EQ(f.login("newcomer", "10.0.0.2"), 0);
    EXPECT_GT(f.login("victim", "10.0.0.1"), 0);
}

TEST(AuthAbuseControl, ChurningTheUsernameTableBuysNoGuessPastTheBackstopAndItsAllowance) {
    // A table of sixteen usernames, filled with two attempts each; then a
    // thousand guesses on one victim, each followed by an attempt on a new
    // filler name, every pair from a fresh address of a fresh /24. The
    // victim's name is guessed 64 times plus the allowance total, no more;
    // her own network still signs in, and so does a newcomer.
    AuthenticationAbuseConfig config;
    config.login_key_capacity = 16;
    Fixture f(config);
    f.control.remember_sign_in(json::Value("victim"), "192.0.2.1");
    int next = 0;
    auto fresh = [&] {
        ++next;
        return "10." + std::to_string(next / 256) + "." + std::to_string(next % 256) + ".1";
    };
    for (int i = 0; i < 16; ++i) {
        const std::string address = fresh();
        EXPECT_EQ(f.login("filler" + std::to_string(i), address), 0);
        EXPECT_EQ(f.login("filler" + std::to_string(i), address), 0);
    }
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string address = fresh();
        admitted += f.login("victim", address) == 0 ? 1 : 0;
        f.login("churn" + std::to_string(i), address);
    }
    EXPECT_EQ(admitted, 64 + 16);
    EXPECT_EQ(f.login("victim", "192.0.2.9"), 0);
    EXPECT_EQ(f.login("newcomer", fresh()), 0);
    EXPECT_EQ(f.control.tracked_login_keys(), 16u);
}

TEST(AuthAbuseControl, HeavierDroppedKeysLeaveNoUsernameAFreshCount) {
    // A client with 256 attempts per address fills the dropped counts of
    // a username table of sixteen: 4,096 filler names of two attempts each,
    // each pushing out a filler as heavy as itself. Then guesses on one
    // victim, each followed by a new filler, every pair from a fresh /24:
    // the victim is refused within the backstop and the allowance total,
    // and a hunter the tables have never seen signs in.
    AuthenticationAbuseConfig config;
    config.login_key_capacity = 16;
    config.address_login_attempts = 256;
    Fixture f(config);
    for (int i = 0; i < 4096; ++i) {
        const std::string address = "198.51.100." + std::to_string(i / 128 + 1);
        ASSERT_EQ(f.login("filler" + std::to_string(i), address), 0) << i;
        ASSERT_EQ(f.login("filler" + std::to_string(i), address), 0) << i;
    }
    int admitted = 0;
    int first_refusal = 0;
    for (int i = 1; i <= 300 && first_refusal == 0; ++i) {
        const std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        if (f.login("victim", address) == 0) {
            ++admitted;
        } else {
            first_refusal = i;
        }
        f.login("churn" + std::to_string(i), address);
    }
    EXPECT_LE(admitted, 64 + 16);
    EXPECT_GT(first_refusal, 0);
    EXPECT_NE(f.login("victim", "203.0.113.1"), 0);
    EXPECT_EQ(f.login("newcomer", "203.0.113.2"), 0);
}

// The README's sizes of the dropped counts: ten tables, at the defaults
// (seven of 4,096 entries, three of 16,384) and at the largest capacities;
// past them, the username, allowance total, address, pair, allowance and
// remembered sketches widen with what a client may send, to at most 41.9 MB
// each.
// At the defaults the network allowances' sketch is the one wider than its
// table: six cells a row for each of twice 8,320 tries over its limit of 2.
static_assert(7 * AuthenticationAbuseControl::dropped_count_bytes(4096) +
                  2 * AuthenticationAbuseControl::dropped_count_bytes(16384) +
                  AuthenticationAbuseControl::sketch_bytes(6 * 8320) ==
              13'824'000);  // 13.2 MiB
static_assert(2 * AuthenticationAbuseControl::dropped_count_bytes(8192) +
                  8 * AuthenticationAbuseControl::dropped_count_bytes(65536) ==
              86'507'520);  // 82.5 MiB
static_assert(AuthenticationAbuseControl::sketch_bytes(AuthenticationAbuseControl::DROPPED_MAX_WIDTH) ==
              41'943'040);
// Six sign-in sketches widen with what a client may send; the networks',
// the /48s' and the two registration tables' stay at their capacity's.
static_assert(6 * AuthenticationAbuseControl::sketch_bytes(AuthenticationAbuseControl::DROPPED_MAX_WIDTH) +
                  4 * AuthenticationAbuseControl::dropped_count_bytes(65536) ==
              293'601'280);  // 280 MiB, more than any accepted setting makes

TEST(AuthAbuseControl, SketchesAreSizedForWhatOneClientMaySend) {
    // At the defaults the tables' own widths already suffice; each limit
    // below what one client's tries could fill is refused with the least
    // value that would do; the settings the README names start.
    using brackmoor::server::accounts::sign_in_sketch_shortfall;
    using brackmoor::server::accounts::SignInSketchShortfall;
    using brackmoor::server::accounts::unseen_key_width;
    const AuthenticationAbuseConfig defaults;
    EXPECT_EQ(brackmoor::server::accounts::client_login_attempts(defaults), 256 * 32 + 128);
    EXPECT_LE(unseen_key_width(defaults, 1), AuthenticationAbuseControl::DROPPED_MAX_WIDTH);
    EXPECT_LE(unseen_key_width(defaults, defaults.login_allowance_attempts),
              AuthenticationAbuseControl::dropped_width(4096));
    struct Case {
        std::int64_t username, allowance, address, network, pair, remembered;
        std::optional<SignInSketchShortfall::Limit> limit;
        std::int64_t least;  // for a network's allowance: the most address tries
    };
    using Limit = SignInSketchShortfall::Limit;
    const Case cases[] = {
        {64, 16, 340, 128, 8, 16, std::nullopt, 0},
        {64, 16, 341, 128, 8, 16, Limit::network_allowance, 340},
        {64, 16, 1024, 128, 8, 16, Limit::network_allowance, 340},
        {64, 16, 1024, 65536, 8, 16, Limit::network_allowance, 85},
        {2, 16, 340, 128, 8, 16, std::nullopt, 0},
        {1, 16, 340, 128, 8, 16, Limit::username, 2},
        {64, 1, 340, 128, 8, 16, Limit::allowance, 2},
        {1, 1, 128, 128, 1, 1, std::nullopt, 0},
        {64, 16, 1, 65536, 8, 16, Limit::address, 2},
        {64, 16, 1, 43000, 8, 16, std::nullopt, 0},
        {64, 16, 340, 128, 1, 16, Limit::pair, 2},
        {64, 16, 340, 128, 8, 1, Limit::remembered, 2},
    };
    for (const Case& c : cases) {
        AuthenticationAbuseConfig config;
        config.login_username_attempts = c.username;
        config.login_allowance_attempts = c.allowance;
        config.address_login_attempts = c.address;
        config.network_login_attempts = c.network;
        config.login_attempts = c.pair;
        config.remembered_network_login_attempts = c.remembered;
        SCOPED_TRACE(std::to_string(c.username) + "/" + std::to_string(c.allowance) + "/" +
                     std::to_string(c.address) + "/" + std::to_string(c.network) + "/" + std::to_string(c.pair) +
                     "/" + std::to_string(c.remembered));
        const auto shortfall = sign_in_sketch_shortfall(config);
        ASSERT_EQ(shortfall.has_value(), c.limit.has_value());
        if (!shortfall) continue;
        EXPECT_EQ(shortfall->limit, *c.limit);
        EXPECT_EQ(shortfall->least, c.least);
        EXPECT_GT(shortfall->width, AuthenticationAbuseControl::DROPPED_MAX_WIDTH);
        if (c.limit == Limit::network_allowance) {
            // One more than the most still falls short; the most does not.
            config.address_login_attempts = c.least + 1;
            EXPECT_TRUE(sign_in_sketch_shortfall(config));
            config.address_login_attempts = c.least;
            EXPECT_FALSE(sign_in_sketch_shortfall(config) &&
                         sign_in_sketch_shortfall(config)->limit == Limit::network_allowance);
            continue;
        }
        // One less than the least still falls short; the least does not.
        std::int64_t AuthenticationAbuseConfig::*field =
            c.limit == Limit::username    ? &AuthenticationAbuseConfig::login_username_attempts
            : c.limit == Limit::allowance ? &AuthenticationAbuseConfig::login_allowance_attempts
            : c.limit == Limit::pair      ? &AuthenticationAbuseConfig::login_attempts
            : c.limit == Limit::remembered ? &AuthenticationAbuseConfig::remembered_network_login_attempts
                                           : &AuthenticationAbuseConfig::address_login_attempts;
        config.*field = c.least - 1;
        EXPECT_TRUE(sign_in_sketch_shortfall(config));
        config.*field = c.least;
        EXPECT_FALSE(sign_in_sketch_shortfall(config) && sign_in_sketch_shortfall(config)->limit == *c.limit);
    }
}

TEST(AuthAbuseControl, ABusyNetworkOrAddressLendsAFloodNoReadingOfAHunter) {
    // Each sketch under a table of one, filled by the client's own tries;
    // the hunter's network or address is busy with others' (an ISP's
    // neighbours behind one /24, a carrier's shared address), so its count
    // bounds nothing: only the sketch's width keeps her entry unfilled.
    auto flood = [](Fixture& f, int per_name) {
        for (int a = 0; a < 256; ++a) {
            const std::string address = "10.1." + std::to_string(a) + ".1";
            for (int i = 0; i < 32; ++i) f.login("p" + std::to_string(a) + "x" + std::to_string(i / per_name), address);
        }
    };
    {
        SCOPED_TRACE("a hunter away from home, her name's backstop spent, on a hotel's /24");
        AuthenticationAbuseConfig config;
        config.login_source_capacity = 1;
        Fixture f(config);
        for (int i = 0; i < 64 * 4; ++i) {
            ASSERT_EQ(f.login("hunter" + std::to_string(i / 64), "10.0." + std::to_string(i / 8) + ".1"), 0) << i;
        }
        flood(f, 2);
        int refused = 0;
        for (int away = 0; away < 32; ++away) {
            const std::string hotel = "172.16." + std::to_string(away) + ".";
            for (int g = 0; g < 2; ++g) ASSERT_EQ(f.login("guest" + std::to_string(away * 2 + g), hotel + "9"), 0);
            refused += f.login("hunter" + std::to_string(away % 4), hotel + "1") != 0;
        }
        EXPECT_EQ(refused, 0);
    }
    {
        SCOPED_TRACE("a known hunter at home, her /24's neighbours signing in");
        AuthenticationAbuseConfig config;
        config.login_source_capacity = 1;
        config.remembered_network_login_attempts = 1;
        Fixture f(config);
        // The client's 1,000 accounts, each signed in from four of its /24s,
        // each spending its one try a window from each; and it has spent
        // the backstop and allowance total of eight hunters' names.
        for (int h = 0; h < 8; ++h) {
            f.control.remember_sign_in(json::Value("hunter" + std::to_string(h)), "172.20." + std::to_string(h) + ".5");
            for (int i = 0; i < 64 + 16; ++i) {
                f.login("hunter" + std::to_string(h), "10.0." + std::to_string((h * 80 + i) / 2 % 256) + ".1");
            }
        }
        auto account_network = [](int a, int n) { return "10.1." + std::to_string((a * 4 + n) % 256) + ".1"; };
        for (int a = 0; a < 1000; ++a) {
            for (int n = 0; n < 4; ++n) {
                f.control.remember_sign_in(json::Value("acct" + std::to_string(a)), account_network(a, n));
            }
        }
        for (int a = 0; a < 1000; ++a) {
            for (int n = 0; n < 4; ++n) f.login("acct" + std::to_string(a), account_network(a, n));
        }
        int refused = 0;
        for (int h = 0; h < 8; ++h) {
            ASSERT_EQ(f.login("neighbour" + std::to_string(h), "172.20." + std::to_string(h) + ".77"), 0);
            refused += f.login("hunter" + std::to_string(h), "172.20." + std::to_string(h) + ".5") != 0;
        }
        EXPECT_EQ(refused, 0);
    }
    {
        SCOPED_TRACE("a newcomer behind a carrier's shared address");
        AuthenticationAbuseConfig config;
        config.login_source_capacity = 1;
        config.login_attempts = 2;
        Fixture f(config);
        flood(f, 2);
        int refused = 0;
        for (int n = 0; n < 32; ++n) {
            const std::string shared = "100.64." + std::to_string(n) + ".1";
            ASSERT_EQ(f.login("other" + std::to_string(n) + "a", shared), 0);
            ASSERT_EQ(f.login("other" + std::to_string(n) + "b", shared), 0);
            refused += f.login("newcomer" + std::to_string(n), shared) != 0;
        }
        EXPECT_EQ(refused, 0);
    }
}

TEST(AuthAbuseControl, DroppedCountsNeverCountTooFewAndEndWithinAQuarterWindow) {
    // A model of the address window beside the real one: forty addresses
    // (a few heavy), a table of eight, four attempts per 100 s, random
    // steps of the clock. Whenever the model holds four live attempts of an
    // address, the control refuses it; it refuses only an address with
    // four attempts in the last 125 s.
    AuthenticationAbuseConfig config;
    config.address_key_capacity = 8;
    config.address_login_attempts = 4;
    config.address_login_window_seconds = 100;
    config.login_window_seconds = 100;
    Fixture f(config);
    std::map<int, std::vector<double>> model;
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    auto live = [&](int address, double window) {
        return std::count_if(model[address].begin(), model[address].end(),
                             [&](double t) { return t > f.clock->seconds - window; });
    };
    int refused = 0;
    for (int step = 0; step < 6000; ++step) {
        f.clock->seconds += static_cast<double>(next(4000)) / 1000.0;
        const int address = next(4) == 0 ? static_cast<int>(next(3)) : static_cast<int>(next(40));
        const bool admitted =
            f.login("name" + std::to_string(step), "192.0.2." + std::to_string(address + 1)) == 0;
        if (admitted) {
            ASSERT_LT(live(address, 100), 4) << step;
            model[address].push_back(f.clock->seconds);
        } else {
            ASSERT_GE(live(address, 125), 4) << step;
            ++refused;
        }
    }
    EXPECT_GT(refused, 300);
}

TEST(AuthAbuseControl, PastASpentBackstopEveryWayHasABound) {
    Fixture f;
    f.control.remember_sign_in(json::Value("victim"), "192.0.2.1");
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 8; ++i) ASSERT_EQ(f.login("victim", "198.51.100." + std::to_string(a + 1)), 0);
    }
    // 255 more /24s with two tries each: sixteen pass in all.
    int strangers = 0;
    for (int n = 0; n < 255; ++n) {
        for (int i = 0; i < 2; ++i) strangers += f.login("victim", "10.0." + std::to_string(n) + ".1") == 0;
    }
    EXPECT_EQ(strangers, 16);
    // Ten addresses of the victim's own /24 share its window of sixteen.
    int neighbours = 0;
    for (int host = 10; host < 20; ++host) {
        for (int i = 0; i < 8; ++i) neighbours += f.login("victim", "192.0.2." + std::to_string(host)) == 0;
    }
    EXPECT_EQ(neighbours, 16);
    // The refusal names when the first way reopens: the backstop, 900 s
    // after its first guess.
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 900);
    f.clock->seconds += 900;
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
}

TEST(AuthAbuseControl, OneIPv6SlashFortyEightIsOneClient) {
    // 128 sign-ins from 256 /64s of one /48; the next from yet another /64
    // there waits, while another /48 is answered, and so is a /64 there
    // that signed its account in before.
    Fixture f;
    f.control.remember_sign_in(json::Value("neighbour"), "2001:db8:7:ff00::1");
    int admitted = 0;
    for (int net = 0; net < 256; ++net) {
        const std::string address = "2001:db8:7:" + std::to_string(net) + "::1";
        admitted += f.login("name" + std::to_string(net), address) == 0;
    }
    EXPECT_EQ(admitted, 128);
    EXPECT_EQ(f.login("another", "2001:db8:7:ffff::1"), 900);
    EXPECT_EQ(f.login("another", "2001:db8:8::1"), 0);
    EXPECT_EQ(f.login("neighbour", "2001:db8:7:ff00::2"), 0);
    EXPECT_EQ(f.login("another", "2001:db8:7:ff00::2"), 900);
    EXPECT_EQ(f.control.tracked_login_networks(), 2u);
}

TEST(AuthAbuseControl, ConstructionRefusals) {
    struct Case {
        std::function<void(AuthenticationAbuseConfig&)> change;
        const char* sentence;
    };
    const Case cases[] = {
        {[](auto& c) { c.login_attempts = 33; }, "login attempt limit is invalid"},
        {[](auto& c) { c.login_attempts = 0; }, "login attempt limit is invalid"},
        {[](auto& c) { c.login_window_seconds = 604801; }, "login window is invalid"},
        {[](auto& c) { c.login_key_capacity = 8193; }, "login key capacity is invalid"},
        {[](auto& c) { c.login_username_attempts = 1025; }, "username login attempt limit is invalid"},
        {[](auto& c) { c.login_username_attempts = 0; }, "username login attempt limit is invalid"},
        {[](auto& c) { c.login_source_capacity = 65537; }, "login source capacity is invalid"},
        {[](auto& c) { c.network_registration_attempts = 1001; }, "network registration attempt limit is invalid"},
        {[](auto& c) { c.registration_attempts = 1001; }, "registration attempt limit is invalid"},
        {[](auto& c) { c.registration_window_seconds = 0; }, "registration window is invalid"},
        {[](auto& c) { c.address_login_attempts = 1025; }, "address login attempt limit is invalid"},
        {[](auto& c) { c.address_key_capacity = 65537; }, "address key capacity is invalid"},
        {[](auto& c) { c.address_registration_attempts = 0; }, "address registration attempt limit is invalid"},
        {[](auto& c) { c.address_registration_window_seconds = 604801; }, "address registration window is invalid"},
        {[](auto& c) { c.login_allowance_attempts = 0; }, "login allowance limit is invalid"},
        {[](auto& c) { c.login_allowance_attempts = 1025; }, "login allowance limit is invalid"},
        {[](auto& c) { c.remembered_network_login_attempts = 1025; },
         "remembered network login attempt limit is invalid"},
        {[](auto& c) { c.network_registration_share = 1001; }, "network registration share is invalid"},
        {[](auto& c) { c.network_login_attempts = 65537; }, "network login attempt limit is invalid"},
        {[](auto& c) { c.address_login_window_seconds = 899; }, "address login window is shorter than the login window"},
        {[](auto& c) { c.login_username_attempts = 1, c.address_login_attempts = 340; },
         "a sign-in limit is too low for what one client may send in a window"},
        {[](auto& c) { c.login_allowance_attempts = 1, c.address_login_attempts = 340; },
         "a sign-in limit is too low for what one client may send in a window"},
        {[](auto& c) { c.address_login_attempts = 1024; },
         "a sign-in limit is too low for what one client may send in a window"},
        {[](auto& c) { c.address_login_attempts = 1, c.network_login_attempts = 65536; },
         "a sign-in limit is too low for what one client may send in a window"},
        {[](auto& c) {
             c.login_window_seconds = 1;
             c.address_login_window_seconds = 0;
         },
         "address login window is invalid"},
    };
    for (const Case& c : cases) {
        AuthenticationAbuseConfig config;
        c.change(config);
        try {
            AuthenticationAbuseControl control(config);
            ADD_FAILURE() << c.sentence;
        } catch (const AuthenticationAbuseControlError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
    try {
        AuthenticationAbuseControl control({}, nullptr, std::string(31, 'k'));
        ADD_FAILURE();
    } catch (const AuthenticationAbuseControlError& e) {
        EXPECT_STREQ(e.what(), "authentication abuse-control key is invalid");
    }
    EXPECT_THROW(AuthenticationRateLimited(0), std::invalid_argument);
}

}  // namespace
