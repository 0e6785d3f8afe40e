#include "server/accounts/auth_abuse_control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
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
constexpr std::string_view SOURCE_KEY_TAG = "brackmoor-veltane-login-source-throttle-key-v1";
constexpr std::string_view NETWORK_KEY_TAG = "brackmoor-veltane-registration-network-throttle-key-v1";
constexpr std::size_t KEY_SECRET_BYTES = 32;
constexpr std::size_t MAX_INVALID_USERNAME_BYTES = 128;

void check_field(std::int64_t value, std::int64_t high, const char* sentence) {
    if (value < 1 || value > high) throw AuthenticationAbuseControlError(sentence);
}

void validate_config(const AuthenticationAbuseConfig& c) {
    check_field(c.login_attempts, 32, "login attempt limit is invalid");
    check_field(c.login_window_seconds, 604800, "login window is invalid");
    check_field(c.login_key_capacity, 8192, "login key capacity is invalid");
    check_field(c.login_username_attempts, 1024, "username login attempt limit is invalid");
    check_field(c.login_source_capacity, 65536, "login source capacity is invalid");
    check_field(c.registration_attempts, 1000, "registration attempt limit is invalid");
    check_field(c.network_registration_attempts, 1000, "network registration attempt limit is invalid");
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

void prune(std::vector<double>& times, double now, double window) {
    auto kept = std::find_if(times.begin(), times.end(), [&](double t) { return t > now - window; });
    times.erase(times.begin(), kept);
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
// A new key gets an empty window only when the caller commits. A full table
// refuses a new key only when `full_refuses` (else `count` makes room).
std::optional<std::int64_t> refusal(Windows& w, const std::string& key, double now, bool full_refuses = true) {
    auto found = w.windows.find(key);
    if (found == w.windows.end()) {
        if (full_refuses && w.windows.size() >= w.capacity) {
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

// Counts one attempt. A new key in a full table first takes the place of
// the key whose window empties first.
void count(Windows& w, const std::string& key, double now) {
    if (w.windows.size() >= w.capacity && !w.windows.count(key)) {
        reclaim_expired(w, now);
        if (w.windows.size() >= w.capacity) {
            earliest_expiry(w);  // leaves the current pair of the stalest key on top
            const std::string stalest = w.heap.top().second;
            w.windows.erase(stalest);
            w.expiries.erase(stalest);
            w.heap.pop();
        }
    }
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

namespace {

// The leading `ipv4_bytes` or `ipv6_bytes` of an address, tagged by family.
std::string address_prefix_material(std::optional<std::string_view> client_address, std::size_t ipv4_bytes,
                                    std::size_t ipv6_bytes) {
    if (!client_address) return "none";
    std::string text(*client_address);
    unsigned char bytes[16];
    const char* raw = reinterpret_cast<char*>(bytes);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string("ipv4") + '\0' + std::string(raw, ipv4_bytes);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, bytes)) {
            return std::string("ipv4") + '\0' + std::string(raw + 12, ipv4_bytes);
        }
        return std::string("ipv6") + '\0' + std::string(raw, ipv6_bytes);
    }
    // Unreadable text shares the key of requests without a transport.
    return "none";
}

}  // namespace

std::string login_address_material(std::optional<std::string_view> client_address) {
    return address_prefix_material(client_address, 4, 8);
}

std::string registration_network_material(std::optional<std::string_view> client_address) {
    return address_prefix_material(client_address, 3, 6);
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
    logins_ = make_windows(config_.login_username_attempts, config_.login_window_seconds, config_.login_key_capacity);
    login_sources_ =
        make_windows(config_.login_attempts, config_.login_window_seconds, config_.login_source_capacity);
    remembered_.capacity = static_cast<std::size_t>(config_.login_key_capacity);
    addresses_ = make_windows(config_.address_login_attempts, config_.address_login_window_seconds,
                              config_.address_key_capacity);
    registration_addresses_ = make_windows(config_.address_registration_attempts,
                                           config_.address_registration_window_seconds, config_.address_key_capacity);
    registration_networks_ = make_windows(config_.network_registration_attempts, config_.registration_window_seconds,
                                          config_.registration_attempts);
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

namespace {

struct LoginKeys {
    std::string user;
    std::string address;
    std::string source;
};

LoginKeys login_keys(const std::string& secret, const json::Value& submitted_username,
                     std::optional<std::string_view> client_address) {
    LoginKeys keys;
    keys.user = blinded(secret, LOGIN_KEY_TAG, username_material(submitted_username));
    keys.address = blinded(secret, ADDRESS_KEY_TAG, login_address_material(client_address));
    keys.source = blinded(secret, SOURCE_KEY_TAG, keys.user + keys.address);
    return keys;
}

bool remembered(const AuthenticationAbuseControl::RememberedSources& r, const LoginKeys& keys) {
    auto found = r.accounts.find(keys.user);
    if (found == r.accounts.end()) return false;
    const std::vector<std::string>& sources = found->second.sources;
    return std::find(sources.begin(), sources.end(), keys.address) != sources.end();
}

std::int64_t latest(std::initializer_list<std::optional<std::int64_t>> refusals) {
    std::int64_t retry = 1;
    for (const auto& r : refusals) retry = std::max(retry, r.value_or(1));
    return retry;
}

}  // namespace

void AuthenticationAbuseControl::admit_login(const json::Value& submitted_username,
                                             std::optional<std::string_view> client_address) {
    const LoginKeys keys = login_keys(key_secret_, submitted_username, client_address);
    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    // The owner's own sources pass the username-wide backstop: guesses from
    // elsewhere cannot spend their way in.
    const bool known_source = remembered(remembered_, keys);
    std::optional<std::int64_t> by_user = known_source ? std::nullopt : refusal(logins_, keys.user, now);
    std::optional<std::int64_t> by_source = refusal(login_sources_, keys.source, now, false);
    std::optional<std::int64_t> by_address = refusal(addresses_, keys.address, now);
    if (by_user || by_source || by_address) throw AuthenticationRateLimited(latest({by_user, by_source, by_address}));
    if (!known_source) count(logins_, keys.user, now);
    count(login_sources_, keys.source, now);
    count(addresses_, keys.address, now);
}

void AuthenticationAbuseControl::remember_sign_in(const json::Value& submitted_username,
                                                  std::optional<std::string_view> client_address) {
    const LoginKeys keys = login_keys(key_secret_, submitted_username, client_address);
    std::lock_guard lock(mutex_);
    RememberedSources& r = remembered_;
    auto found = r.accounts.find(keys.user);
    if (found == r.accounts.end()) {
        if (r.accounts.size() >= r.capacity) {
            r.accounts.erase(r.order.back());
            r.order.pop_back();
        }
        r.order.push_front(keys.user);
        found = r.accounts.emplace(keys.user, RememberedSources::Entry{{}, r.order.begin()}).first;
    } else {
        r.order.splice(r.order.begin(), r.order, found->second.position);
    }
    std::vector<std::string>& sources = found->second.sources;
    std::erase(sources, keys.address);
    sources.insert(sources.begin(), keys.address);
    if (sources.size() > REMEMBERED_SOURCES_PER_ACCOUNT) sources.resize(REMEMBERED_SOURCES_PER_ACCOUNT);
}

void AuthenticationAbuseControl::admit_registration(std::optional<std::string_view> client_address) {
    const std::string address_key = blinded(key_secret_, ADDRESS_KEY_TAG, login_address_material(client_address));
    const std::string network_key =
        blinded(key_secret_, NETWORK_KEY_TAG, registration_network_material(client_address));
    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    std::optional<std::int64_t> by_network = refusal(registration_networks_, network_key, now);
    std::optional<std::int64_t> by_address = refusal(registration_addresses_, address_key, now);
    if (by_network || by_address) throw AuthenticationRateLimited(latest({by_network, by_address}));
    count(registration_addresses_, address_key, now);
    count(registration_networks_, network_key, now);
}

std::size_t AuthenticationAbuseControl::tracked_login_keys() const {
    std::lock_guard lock(mutex_);
    return logins_.windows.size();
}

namespace {

std::size_t attempts_in(const Windows& w) {
    std::size_t total = 0;
    for (const auto& [key, times] : w.windows) total += times.size();
    return total;
}

}  // namespace

std::size_t AuthenticationAbuseControl::tracked_login_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_in(login_sources_);
}

std::size_t AuthenticationAbuseControl::tracked_login_sources() const {
    std::lock_guard lock(mutex_);
    return login_sources_.windows.size();
}

std::size_t AuthenticationAbuseControl::tracked_remembered_accounts() const {
    std::lock_guard lock(mutex_);
    return remembered_.accounts.size();
}

std::size_t AuthenticationAbuseControl::tracked_registration_networks() const {
    std::lock_guard lock(mutex_);
    return registration_networks_.windows.size();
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
    return attempts_in(registration_networks_);
}

}  // namespace brackmoor::server::accounts
