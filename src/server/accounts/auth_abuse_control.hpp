// Sign-in and registration throttling inside the application.
//
// Sign-in: each (username, client address) pair has its own sliding window,
// so guesses from one source never spend another source's budget; every
// client address has one window across usernames; and each username has a
// larger window across all sources, a backstop against guessing spread over
// many addresses. A source that has signed an account in before is exempt
// from that account's backstop, so guesses from elsewhere cannot lock its
// owner out. A full pair table never refuses a newcomer: the pair whose
// window empties first gives way, returning to its source at most one
// pair's share, which the address window and the backstop still bound.
//
// Registration: one window per client address, and one per network (IPv4
// /24, IPv6 /48); the process-wide bound counts networks, so a few sources
// cannot close registration to everyone else.
//
// Addresses are compared by their /64 for IPv6. Every well-formed attempt is
// counted before any account lookup or password work, so a refusal never
// depends on whether an account exists.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace brackmoor::json {
class Value;
}

namespace brackmoor::server::accounts {

// Every field is an integer within its bounds; `AuthenticationAbuseControl`
// checks them when it is built.
struct AuthenticationAbuseConfig {
    std::int64_t login_attempts = 8;                  // 1..32, per (username, address) and window
    std::int64_t login_window_seconds = 900;          // 1..604,800
    std::int64_t login_key_capacity = 4096;           // 1..8,192 usernames (and accounts remembered)
    std::int64_t login_username_attempts = 64;        // 1..1,024, per username across sources
    std::int64_t login_source_capacity = 16384;       // 1..65,536 (username, address) pairs
    std::int64_t registration_attempts = 20;          // 1..1,000 networks registering per window
    std::int64_t network_registration_attempts = 10;  // 1..1,000, per network and window
    std::int64_t registration_window_seconds = 3600;  // 1..604,800
    std::int64_t address_login_attempts = 32;         // 1..1,024
    std::int64_t address_login_window_seconds = 900;  // 1..604,800
    std::int64_t address_key_capacity = 4096;         // 1..65,536
    std::int64_t address_registration_attempts = 5;           // 1..1,000
    std::int64_t address_registration_window_seconds = 3600;  // 1..604,800
};

// A refusal: the caller answers 429 with `Retry-After`.
class AuthenticationRateLimited : public std::runtime_error {
public:
    // std::invalid_argument "authentication retry interval is invalid" below 1.
    explicit AuthenticationRateLimited(std::int64_t retry_after_seconds);
    std::int64_t retry_after_seconds() const noexcept { return retry_after_seconds_; }

private:
    std::int64_t retry_after_seconds_;
};

// The limiter cannot decide safely: the caller answers 503.
class AuthenticationAbuseControlError : public std::runtime_error {
public:
    explicit AuthenticationAbuseControlError(const char* sentence) : std::runtime_error(sentence) {}
};

class AuthenticationAbuseControl {
public:
    // The clock's monotonic time is read as seconds (absent: the system
    // clock). The key secret must be exactly 32 bytes; absent, 32 fresh
    // random bytes for this process.
    explicit AuthenticationAbuseControl(AuthenticationAbuseConfig config = {},
                                        std::shared_ptr<const Clock> clock = nullptr,
                                        std::optional<std::string> key_secret = std::nullopt);
    AuthenticationAbuseControl(const AuthenticationAbuseControl&) = delete;
    AuthenticationAbuseControl& operator=(const AuthenticationAbuseControl&) = delete;

    // Admits and counts one sign-in attempt in its pair window, its address
    // window and (unless the source is remembered for this username) its
    // username window, or in none (AuthenticationRateLimited with the latest
    // retry time). `submitted_username` is the value as the client sent it;
    // `client_address` the canonical address of the trusted transport,
    // absent when the request had none (all such share one key).
    void admit_login(const json::Value& submitted_username, std::optional<std::string_view> client_address);
    // Remembers that this source signed this username in (a sign-in or a
    // sign-up that issued a session). Each account keeps its
    // `REMEMBERED_SOURCES_PER_ACCOUNT` latest sources; with
    // `login_key_capacity` accounts remembered, the account whose last
    // sign-in is oldest is forgotten first.
    void remember_sign_in(const json::Value& submitted_username, std::optional<std::string_view> client_address);
    // Admits and counts one registration in its address window and its
    // network window, or in neither. A network not yet holding a window is
    // refused while `registration_attempts` networks do.
    void admit_registration(std::optional<std::string_view> client_address);

    static constexpr std::size_t REMEMBERED_SOURCES_PER_ACCOUNT = 4;

    const AuthenticationAbuseConfig& config() const noexcept { return config_; }
    std::size_t tracked_login_keys() const;
    std::size_t tracked_login_attempts() const;
    std::size_t tracked_address_keys() const;
    std::size_t tracked_login_sources() const;
    std::size_t tracked_remembered_accounts() const;
    std::size_t tracked_registration_attempts() const;
    std::size_t tracked_registration_addresses() const;
    std::size_t tracked_registration_networks() const;

    std::string to_string() const { return "AuthenticationAbuseControl(<redacted>)"; }

    // One bounded family of sliding windows keyed by blinded keys.
    struct KeyedWindows {
        std::int64_t attempts;
        double window;
        std::size_t capacity;
        std::map<std::string, std::vector<double>> windows;
        std::map<std::string, double> expiries;
        using HeapEntry = std::pair<double, std::string>;
        std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
    };

    // Accounts (by blinded username key) and the blinded addresses that
    // signed each in, latest first; `order` holds the accounts, latest first.
    struct RememberedSources {
        struct Entry {
            std::vector<std::string> sources;
            std::list<std::string>::iterator position;
        };
        std::size_t capacity;
        std::map<std::string, Entry> accounts;
        std::list<std::string> order;
    };

private:
    double read_clock_locked();

    AuthenticationAbuseConfig config_;
    std::shared_ptr<const Clock> clock_;
    std::string key_secret_;
    mutable std::mutex mutex_;
    std::optional<double> last_reading_;
    KeyedWindows logins_;
    KeyedWindows login_sources_;
    KeyedWindows addresses_;
    RememberedSources remembered_;
    KeyedWindows registration_addresses_;
    KeyedWindows registration_networks_;
};

// The address material of the address window: IPv4 by its four bytes, IPv6
// by its first eight (its /64), nothing for an absent or unreadable address.
std::string login_address_material(std::optional<std::string_view> client_address);
// The network of the registration window: IPv4 by its first three bytes
// (its /24), IPv6 by its first six (its /48).
std::string registration_network_material(std::optional<std::string_view> client_address);

}  // namespace brackmoor::server::accounts
