// Sign-in and registration throttling inside the application: sign-in has
// one sliding window per submitted username key and one per client address;
// registration one per client address and one process-wide backstop (IPv6
// addresses by their /64). Every well-formed attempt is counted before any
// account lookup or password work, so a refusal never depends on whether an
// account exists.
#pragma once

#include <cstdint>
#include <deque>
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
    std::int64_t login_attempts = 8;                  // 1..32
    std::int64_t login_window_seconds = 900;          // 1..604,800
    std::int64_t login_key_capacity = 4096;           // 1..8,192
    std::int64_t registration_attempts = 20;          // 1..1,000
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

    // Admits and counts one sign-in attempt in both the username window and
    // the address window, or in neither (AuthenticationRateLimited with the
    // later retry time). `submitted_username` is the value as the client
    // sent it; `client_address` the canonical address of the trusted
    // transport, absent when the request had none (all such share one key).
    void admit_login(const json::Value& submitted_username, std::optional<std::string_view> client_address);
    // Admits and counts one registration in both its address window and the
    // process-wide window, or in neither.
    void admit_registration(std::optional<std::string_view> client_address);

    const AuthenticationAbuseConfig& config() const noexcept { return config_; }
    std::size_t tracked_login_keys() const;
    std::size_t tracked_login_attempts() const;
    std::size_t tracked_address_keys() const;
    std::size_t tracked_registration_attempts() const;
    std::size_t tracked_registration_addresses() const;

    std::string to_string() const { return "AuthenticationAbuseControl(<redacted>)"; }

    // One bounded family of sliding windows keyed by blinded keys.
    struct KeyedWindows {
        std::int64_t attempts;
        double window;
        std::size_t capacity;
        std::map<std::string, std::deque<double>> windows;
        std::map<std::string, double> expiries;
        using HeapEntry = std::pair<double, std::string>;
        std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
    };

private:
    double read_clock_locked();

    AuthenticationAbuseConfig config_;
    std::shared_ptr<const Clock> clock_;
    std::string key_secret_;
    mutable std::mutex mutex_;
    std::optional<double> last_reading_;
    KeyedWindows logins_;
    KeyedWindows addresses_;
    KeyedWindows registration_addresses_;
    std::deque<double> registrations_;
};

// The address material of the address window: IPv4 by its four bytes, IPv6
// by its first eight (its /64), nothing for an absent or unreadable address.
std::string login_address_material(std::optional<std::string_view> client_address);

}  // namespace brackmoor::server::accounts
