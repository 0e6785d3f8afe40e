#include "server/accounts/auth_abuse_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/json/value.hpp"

namespace {

namespace json = brackmoor::json;
using brackmoor::Clock;
using brackmoor::server::accounts::AuthenticationAbuseConfig;
using brackmoor::server::accounts::AuthenticationAbuseControl;
using brackmoor::server::accounts::AuthenticationAbuseControlError;
using brackmoor::server::accounts::AuthenticationRateLimited;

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

struct Fixture {
    std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
    AuthenticationAbuseControl control;
    explicit Fixture(AuthenticationAbuseConfig config = {}) : control(config, clock, std::string(32, 'k')) {}

    // 0 when admitted, else the retry seconds.
    std::int64_t login(const json::Value& user, std::optional<std::string_view> address = "192.0.2.1") {
        try {
            control.admit_login(user, address);
            return 0;
        } catch (const AuthenticationRateLimited& refused) {
            return refused.retry_after_seconds();
        }
    }
    std::int64_t registration(std::optional<std::string_view> address = "192.0.2.1") {
        try {
            control.admit_registration(address);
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

TEST(AuthAbuseControl, KeyCapacityRefusesNewKeysUntilTheEarliestExpires) {
    AuthenticationAbuseConfig config;
    config.login_key_capacity = 1;
    Fixture f(config);
    EXPECT_EQ(f.login("first"), 0);
    f.clock->seconds += 100;
    EXPECT_EQ(f.login("second"), 800);
    EXPECT_EQ(f.control.tracked_login_keys(), 1u);
    f.clock->seconds += 800;
    EXPECT_EQ(f.login("second"), 0);
    EXPECT_EQ(f.control.tracked_login_keys(), 1u);
}

TEST(AuthAbuseControl, RegistrationNetworks) {
    // Four networks spend what one process-wide count of twenty would have
    // held; a newcomer from a fifth network still registers.
    {
        Fixture f;
        for (int n = 0; n < 4; ++n) {
            for (int i = 0; i < 10; ++i) {
                const std::string address = "10.0." + std::to_string(n) + "." + std::to_string(i % 2 + 1);
                EXPECT_EQ(f.registration(address), 0) << address;
            }
        }
        // Each network's own window is full: another of its addresses waits.
        EXPECT_EQ(f.registration("10.0.1.200"), 3600);
        EXPECT_EQ(f.registration("198.51.100.1"), 0);
        EXPECT_EQ(f.control.tracked_registration_attempts(), 41u);
        EXPECT_EQ(f.control.tracked_registration_networks(), 5u);
    }
    // Twenty networks within an hour fill the process-wide count; the
    // twenty-first waits for the first to age out, while a network already
    // counted keeps its own window. IPv6 networks are /48s.
    {
        Fixture f;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(f.registration("2001:db8:" + std::to_string(i + 1) + "::1"), 0) << i;
            f.clock->seconds += 1;
        }
        EXPECT_EQ(f.registration("198.51.100.1"), 3600 - 20);
        EXPECT_EQ(f.registration("2001:db8:21:ffff::1"), 3600 - 20);
        EXPECT_EQ(f.registration("2001:db8:1:ffff::1"), 0);
        EXPECT_EQ(f.control.tracked_registration_attempts(), 21u);
        f.clock->seconds = 4601;  // the second network's window is empty now
        EXPECT_EQ(f.registration("198.51.100.1"), 0);
        EXPECT_EQ(f.control.tracked_registration_networks(), 20u);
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
        EXPECT_EQ(f.control.tracked_registration_attempts(), 5u);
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
    // The process-wide count of networks stays the backstop.
    {
        AuthenticationAbuseConfig config;
        config.registration_attempts = 2;
        config.address_registration_attempts = 1;
        Fixture f(config);
        EXPECT_EQ(f.registration("192.0.2.1"), 0);
        f.clock->seconds += 100;
        EXPECT_EQ(f.registration("198.51.100.2"), 0);
        EXPECT_EQ(f.registration("203.0.113.3"), 3500);  // the process-wide window is full
        f.clock->seconds += 3500;
        EXPECT_EQ(f.registration("203.0.113.3"), 0);
        EXPECT_EQ(f.registration("198.51.100.2"), 100);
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
    // Sixty-four guesses spread over eight addresses; the sixty-fifth, from
    // a ninth address, is refused until the first is 900 s old.
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(f.login("victim", "198.51.100." + std::to_string(a + 10)), 0);
        f.clock->seconds += 1;
    }
    EXPECT_EQ(f.login("victim", "198.51.100.99"), 892);
    // An address that signed the account in before is not held back, nor
    // does it spend the backstop; other usernames are untouched.
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
    EXPECT_EQ(f.login("victim", "192.0.2.2"), 892);
    EXPECT_EQ(f.login("bystander", "198.51.100.99"), 0);
    // The remembered source still has only its own pair window.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f.login("victim", "192.0.2.1"), 0);
    EXPECT_EQ(f.login("victim", "192.0.2.1"), 900);
}

TEST(AuthAbuseControl, RememberedSourcesAreBounded) {
    // Backstop of one: a single guess from elsewhere closes the username to
    // every source not remembered for it.
    AuthenticationAbuseConfig config;
    config.login_username_attempts = 1;
    config.login_key_capacity = 3;
    Fixture f(config);
    auto closed = [&](const char* user) { return f.login(user, "203.0.113.1"); };
    // Each account keeps its four latest sources: the fifth forgets the first.
    for (int i = 1; i <= 5; ++i) f.control.remember_sign_in(json::Value("alpha"), "192.0.2." + std::to_string(i));
    EXPECT_EQ(closed("alpha"), 0);
    EXPECT_NE(f.login("alpha", "192.0.2.1"), 0);
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(f.login("alpha", "192.0.2." + std::to_string(i)), 0) << i;
    // With three accounts remembered, a fourth forgets the one whose last
    // sign-in is oldest (bravo; alpha signed in again since).
    f.control.remember_sign_in(json::Value("bravo"), "198.51.100.2");
    f.control.remember_sign_in(json::Value("charlie"), "198.51.100.3");
    f.control.remember_sign_in(json::Value("alpha"), "192.0.2.6");
    f.control.remember_sign_in(json::Value("delta"), "198.51.100.4");
    EXPECT_EQ(f.control.tracked_remembered_accounts(), 3u);
    f.clock->seconds += 900;  // the username table (capacity 3) is free again
    for (const char* user : {"alpha", "bravo", "charlie"}) EXPECT_EQ(closed(user), 0) << user;
    EXPECT_NE(f.login("bravo", "198.51.100.2"), 0);
    EXPECT_EQ(f.login("alpha", "192.0.2.6"), 0);
    EXPECT_EQ(f.login("charlie", "198.51.100.3"), 0);
}

TEST(AuthAbuseControl, FullSourceTableMakesRoomForANewcomer) {
    AuthenticationAbuseConfig config;
    config.login_source_capacity = 2;
    config.login_attempts = 1;
    Fixture f(config);
    EXPECT_EQ(f.login("alpha", "198.51.100.1"), 0);
    f.clock->seconds += 10;
    EXPECT_EQ(f.login("bravo", "198.51.100.1"), 0);
    f.clock->seconds += 10;
    // Full of live pairs: the newcomer is admitted in place of the pair
    // whose window empties first; the other pair keeps its count.
    EXPECT_EQ(f.login("charlie", "192.0.2.1"), 0);
    EXPECT_EQ(f.control.tracked_login_sources(), 2u);
    EXPECT_EQ(f.login("bravo", "198.51.100.1"), 890);
    EXPECT_EQ(f.login("charlie", "192.0.2.1"), 900);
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
