#include "server/accounts/auth_abuse_control.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/utf8.hpp"
#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts {
namespace {

constexpr std::string_view LOGIN_KEY_TAG = "brackmoor-veltane-login-throttle-key-v1";
constexpr std::string_view ADDRESS_KEY_TAG = "brackmoor-veltane-login-address-throttle-key-v1";
constexpr std::size_t KEY_SECRET_BYTES = 32;
constexpr std::size_t MAX_INVALID_USERNAME_BYTES = 128;

void check_field(std::int64_t value, std::int64_t high, const char* sentence) {
    if (value < 1 || value > high) throw AuthenticationAbuseControlError(sentence);
}

void validate_config(const AuthenticationAbuseConfig& c) {
    check_field(c.login_attempts, 32, "login attempt limit is invalid");
    check_field(c.login_window_seconds, 604800, "login window is invalid");
    check_field(c.login_key_capacity, 8192, "login key capacity is invalid");
    check_field(c.registration_attempts, 1000, "registration attempt limit is invalid");
    check_field(c.registration_window_seconds, 604800, "registration window is invalid");
    check_field(c.address_login_attempts, 1024, "address login attempt limit is invalid");
    check_field(c.address_login_window_seconds, 604800, "address login window is invalid");
    check_field(c.address_key_capacity, 65536, "address key capacity is invalid");
    check_field(c.address_registration_attempts, 1000, "address registration attempt limit is invalid");
    check_field(c.address_registration_window_seconds, 604800, "address registration window is invalid");
}

std::string blinded(const std::string& secret, std::string_view tag, std::string_view material) {
    std::string data;
    data.reserve(tag.size() + 1 + material.size());
    data.append(tag);
    data.push_back('\0');
    data.append(material);
    return crypto::hmac_sha256(secret, data);
}

std::string username_material(const json::Value& submitted) {
    if (submitted.is_string()) {
        const std::string& text = submitted.as_string();
        std::string lower = ascii::to_lower(text);
        if (detail::is_username_key(lower)) return std::string("valid") + '\0' + lower;
        if (text.size() <= MAX_INVALID_USERNAME_BYTES && utf8::is_valid(text)) {
            return std::string("invalid") + '\0' + text;
        }
    }
    return std::string("invalid") + '\0';
}

std::int64_t retry_after(double expiry, double now) {
    double remaining = expiry - now;
    if (!std::isfinite(remaining) || remaining <= 0) return 1;
    double whole = std::ceil(remaining);
    if (whole < 1) return 1;
    if (whole > 9.0e15) return 9000000000000000;  // never reached with bounded windows
    return static_cast<std::int64_t>(whole);
}

void prune(std::deque<double>& times, double now, double window) {
    while (!times.empty() && times.front() <= now - window) times.pop_front();
}

using Windows = AuthenticationAbuseControl::KeyedWindows;

void reclaim_expired(Windows& w, double now) {
    while (!w.heap.empty()) {
        const auto& [expiry, key] = w.heap.top();
        auto current = w.expiries.find(key);
        if (current == w.expiries.end() || current->second != expiry) {
            w.heap.pop();
            continue;
        }
        if (expiry > now) break;
        w.windows.erase(key);
        w.expiries.erase(current);
        w.heap.pop();
    }
}

// The earliest live expiry of a full table; drops stale pairs on the way.
double earliest_expiry(Windows& w) {
    if (w.expiries.empty()) throw AuthenticationAbuseControlError("authentication login-key capacity is inconsistent");
    while (!w.heap.empty()) {
        const auto& [expiry, key] = w.heap.top();
        auto current = w.expiries.find(key);
        if (current != w.expiries.end() && current->second == expiry) return expiry;
        w.heap.pop();
    }
    throw AuthenticationAbuseControlError("authentication login-key capacity is inconsistent");
}

// Decides one window without changing it: the retry time when it refuses.
// A new key gets an empty window only when the caller commits.
std::optional<std::int64_t> refusal(Windows& w, const std::string& key, double now) {
    auto found = w.windows.find(key);
    if (found == w.windows.end()) {
        if (w.windows.size() >= w.capacity) {
            reclaim_expired(w, now);
            if (w.windows.size() >= w.capacity) return retry_after(earliest_expiry(w), now);
        }
        return std::nullopt;
    }
    prune(found->second, now, w.window);
    if (static_cast<std::int64_t>(found->second.size()) >= w.attempts) {
        return retry_after(found->second.front() + w.window, now);
    }
    return std::nullopt;
}

void count(Windows& w, const std::string& key, double now) {
    w.windows[key].push_back(now);
    double expiry = now + w.window;
    w.expiries[key] = expiry;
    w.heap.emplace(expiry, key);
    if (w.heap.size() > 2 * w.capacity) {
        decltype(w.heap) rebuilt;
        for (const auto& [k, e] : w.expiries) rebuilt.emplace(e, k);
        w.heap = std::move(rebuilt);
    }
}

Windows make_windows(std::int64_t attempts, std::int64_t window, std::int64_t capacity) {
    Windows w;
    w.attempts = attempts;
    w.window = static_cast<double>(window);
    w.capacity = static_cast<std::size_t>(capacity);
    return w;
}

}  // namespace

AuthenticationRateLimited::AuthenticationRateLimited(std::int64_t retry_after_seconds)
    : std::runtime_error("authentication request rate limited"), retry_after_seconds_(retry_after_seconds) {
    if (retry_after_seconds < 1) throw std::invalid_argument("authentication retry interval is invalid");
}

std::string login_address_material(std::optional<std::string_view> client_address) {
    if (!client_address) return "none";
    std::string text(*client_address);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string("ipv4") + '\0' + std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, bytes)) {
            return std::string("ipv4") + '\0' + std::string(reinterpret_cast<char*>(bytes + 12), 4);
        }
        return std::string("ipv6") + '\0' + std::string(reinterpret_cast<char*>(bytes), 8);
    }
    // Unreadable text shares the key of requests without a transport.
    return "none";
}

AuthenticationAbuseControl::AuthenticationAbuseControl(AuthenticationAbuseConfig config,
                                                       std::shared_ptr<const Clock> clock,
                                                       std::optional<std::string> key_secret)
    : config_(config), clock_(std::move(clock)) {
    validate_config(config_);
    if (!clock_) clock_ = std::shared_ptr<const Clock>(&default_clock(), [](const Clock*) {});
    if (key_secret) {
        if (key_secret->size() != KEY_SECRET_BYTES) {
            throw AuthenticationAbuseControlError("authentication abuse-control key is invalid");
        }
        key_secret_ = std::move(*key_secret);
    } else {
        key_secret_ = crypto::random_bytes(KEY_SECRET_BYTES);
    }
    logins_ = make_windows(config_.login_attempts, config_.login_window_seconds, config_.login_key_capacity);
    addresses_ = make_windows(config_.address_login_attempts, config_.address_login_window_seconds,
                              config_.address_key_capacity);
    registration_addresses_ = make_windows(config_.address_registration_attempts,
                                           config_.address_registration_window_seconds, config_.address_key_capacity);
}

double AuthenticationAbuseControl::read_clock_locked() {
    double now;
    try {
        now = std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
    } catch (...) {
        throw AuthenticationAbuseControlError("authentication abuse-control clock is unavailable");
    }
    if (!std::isfinite(now) || now < 0) {
        throw AuthenticationAbuseControlError("authentication abuse-control clock is unavailable");
    }
    if (last_reading_ && now < *last_reading_) {
        throw AuthenticationAbuseControlError("authentication abuse-control clock regressed");
    }
    last_reading_ = now;
    return now;
}

void AuthenticationAbuseControl::admit_login(const json::Value& submitted_username,
                                             std::optional<std::string_view> client_address) {
    const std::string user_key = blinded(key_secret_, LOGIN_KEY_TAG, username_material(submitted_username));
    const std::string address_key = blinded(key_secret_, ADDRESS_KEY_TAG, login_address_material(client_address));
    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    std::optional<std::int64_t> by_user = refusal(logins_, user_key, now);
    std::optional<std::int64_t> by_address = refusal(addresses_, address_key, now);
    if (by_user || by_address) {
        throw AuthenticationRateLimited(std::max(by_user.value_or(1), by_address.value_or(1)));
    }
    count(logins_, user_key, now);
    count(addresses_, address_key, now);
}

void AuthenticationAbuseControl::admit_registration(std::optional<std::string_view> client_address) {
    const std::string address_key = blinded(key_secret_, ADDRESS_KEY_TAG, login_address_material(client_address));
    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    const double window = static_cast<double>(config_.registration_window_seconds);
    prune(registrations_, now, window);
    std::optional<std::int64_t> by_process;
    if (static_cast<std::int64_t>(registrations_.size()) >= config_.registration_attempts) {
        by_process = retry_after(registrations_.front() + window, now);
    }
    std::optional<std::int64_t> by_address = refusal(registration_addresses_, address_key, now);
    if (by_process || by_address) {
        throw AuthenticationRateLimited(std::max(by_process.value_or(1), by_address.value_or(1)));
    }
    count(registration_addresses_, address_key, now);
    registrations_.push_back(now);
}

std::size_t AuthenticationAbuseControl::tracked_login_keys() const {
    std::lock_guard lock(mutex_);
    return logins_.windows.size();
}

std::size_t AuthenticationAbuseControl::tracked_login_attempts() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [key, times] : logins_.windows) total += times.size();
    return total;
}

std::size_t AuthenticationAbuseControl::tracked_address_keys() const {
    std::lock_guard lock(mutex_);
    return addresses_.windows.size();
}

std::size_t AuthenticationAbuseControl::tracked_registration_addresses() const {
    std::lock_guard lock(mutex_);
    return registration_addresses_.windows.size();
}

std::size_t AuthenticationAbuseControl::tracked_registration_attempts() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

}  // namespace brackmoor::server::accounts
