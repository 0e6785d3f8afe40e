#include "server/accounts/auth_abuse_control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <set>
#include <tuple>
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
constexpr std::string_view ALLOWANCE_KEY_TAG = "brackmoor-veltane-login-allowance-throttle-key-v1";
constexpr std::string_view REMEMBERED_KEY_TAG = "brackmoor-veltane-login-remembered-network-throttle-key-v1";
constexpr std::string_view LOGIN_NETWORK_KEY_TAG = "brackmoor-veltane-login-network-throttle-key-v1";
constexpr std::string_view SOURCE_NETWORK_KEY_TAG = "brackmoor-veltane-login-source-network-throttle-key-v1";
constexpr std::size_t KEY_SECRET_BYTES = 32;
constexpr std::size_t MAX_INVALID_USERNAME_BYTES = 128;

void check_field(std::int64_t value, std::int64_t high, const char* sentence) {
    if (value < 1 || value > high) throw AuthenticationAbuseControlError(sentence);
}

void validate_config(const AuthenticationAbuseConfig& c) {
    const AuthenticationAbuseConfig& most = AUTHENTICATION_ABUSE_MAXIMA;
    check_field(c.login_attempts, most.login_attempts, "login attempt limit is invalid");
    check_field(c.login_window_seconds, most.login_window_seconds, "login window is invalid");
    check_field(c.login_key_capacity, most.login_key_capacity, "login key capacity is invalid");
    check_field(c.login_username_attempts, most.login_username_attempts, "username login attempt limit is invalid");
    check_field(c.login_source_capacity, most.login_source_capacity, "login source capacity is invalid");
    check_field(c.login_allowance_attempts, most.login_allowance_attempts, "login allowance limit is invalid");
    check_field(c.remembered_network_login_attempts, most.remembered_network_login_attempts,
                "remembered network login attempt limit is invalid");
    check_field(c.registration_attempts, most.registration_attempts, "registration attempt limit is invalid");
    check_field(c.network_registration_attempts, most.network_registration_attempts,
                "network registration attempt limit is invalid");
    check_field(c.network_registration_share, most.network_registration_share,
                "network registration share is invalid");
    check_field(c.registration_window_seconds, most.registration_window_seconds, "registration window is invalid");
    check_field(c.address_login_attempts, most.address_login_attempts, "address login attempt limit is invalid");
    check_field(c.address_login_window_seconds, most.address_login_window_seconds,
                "address login window is invalid");
    check_field(c.network_login_attempts, most.network_login_attempts, "network login attempt limit is invalid");
    check_field(c.address_key_capacity, most.address_key_capacity, "address key capacity is invalid");
    check_field(c.address_registration_attempts, most.address_registration_attempts,
                "address registration attempt limit is invalid");
    check_field(c.address_registration_window_seconds, most.address_registration_window_seconds,
                "address registration window is invalid");
    // An address's window bounds what it can spend in every sign-in window
    // (and so what a client's addresses can push into the dropped counts in
    // one) only while it spans a whole sign-in window; it also bounds what
    // a (username, address) pair can have made in one, below.
    if (c.address_login_window_seconds < c.login_window_seconds) {
        throw AuthenticationAbuseControlError("address login window is shorter than the login window");
    }
    if (sign_in_sketch_shortfall(c)) {
        throw AuthenticationAbuseControlError("a sign-in limit is too low for what one client may send in a window");
    }
}

std::string blinded(const std::string& secret, std::string_view tag, std::string_view material) {
    std::string data;
    data.reserve(tag.size() + 1 + material.size());
    data.append(tag);
    data.push_back('\0');
    data.append(material);
    return crypto::hmac_sha256(secret, data);
}

// The username key of a submitted value that is a valid username.
std::optional<std::string> submitted_username_key(const json::Value& submitted) {
    if (!submitted.is_string()) return std::nullopt;
    std::string lower = ascii::to_lower(submitted.as_string());
    if (!detail::is_username_key(lower)) return std::nullopt;
    return lower;
}

std::string username_material(const json::Value& submitted, const std::optional<std::string>& username_key) {
    if (username_key) return std::string("valid") + '\0' + *username_key;
    if (submitted.is_string()) {
        const std::string& text = submitted.as_string();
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

using Control = AuthenticationAbuseControl;
using Windows = Control::KeyedWindows;
using Times = std::vector<double>;
using Held = std::map<std::string, Windows::Attempts>::iterator;

// Whether an attempt made at `t` is still in its window at `now`: the one
// comparison of a window's edge, for pruning and dropping alike.
bool live(const Windows& w, double t, double now) { return t > now - w.window; }

void index(Windows& w, const std::string& key, const Times& times) {
    w.by_oldest.emplace(times.front(), key);
    w.by_weight.emplace(times.size(), times.back() + w.window, key);
}

void unindex(Windows& w, const std::string& key, const Times& times) {
    w.by_oldest.erase({times.front(), key});
    w.by_weight.erase({times.size(), times.back() + w.window, key});
}

// The dropped counts. Quarter q covers the times t with floor(t / span) ==
// q; attempts made in quarter q are counted in the bucket of quarter q +
// DROPPED_QUARTERS + 1, which ends after every one of their windows, at
// most a quarter window later. At now, in quarter n, the live buckets are
// those of quarters n + 1 .. n + DROPPED_QUARTERS + 1, one per place of the
// ring: a place is reused only for a bucket that has ended.
constexpr std::size_t DROPPED_BUCKETS = Control::DROPPED_QUARTERS + 1;
constexpr std::uint16_t SATURATED = 0xffff;

std::int64_t quarter_of(const Windows& w, double t) {
    return static_cast<std::int64_t>(std::floor(t / w.dropped.span));
}

std::size_t ring_place(std::int64_t bucket) {
    return static_cast<std::size_t>(bucket % static_cast<std::int64_t>(DROPPED_BUCKETS));
}

// Keys are HMAC outputs under the process's secret: each four of their
// bytes choose a cell no client can predict.
std::size_t cell_of(const Windows& w, const std::string& key, std::size_t row) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(key[4 * row + i]);
    return row * w.dropped.width + static_cast<std::size_t>(value % w.dropped.width);
}

std::uint16_t* bucket_cells(Windows& w, std::size_t place) {
    return w.dropped.cells.data() + place * Control::DROPPED_ROWS * w.dropped.width;
}

// The least of a key's cells in one bucket: no fewer than it put there.
std::uint16_t least_cell(Windows& w, std::size_t place, const std::string& key) {
    const std::uint16_t* cells = bucket_cells(w, place);
    std::uint16_t least = SATURATED;
    for (std::size_t row = 0; row < Control::DROPPED_ROWS; ++row) least = std::min(least, cells[cell_of(w, key, row)]);
    return least;
}

// Counts a dropped key's attempts that the sketch does not hold yet. Each
// bucket is raised conservatively: every cell of the key to at least the
// key's least cell plus what it adds, saturating.
void keep_dropped(Windows& w, const std::string& key, const Times& times, std::size_t from, double now) {
    static_assert(Control::DROPPED_ROWS * 4 <= 32, "a blinded key has 32 bytes");
    Windows::DroppedCounts& d = w.dropped;
    if (d.cells.empty()) {
        d.span = w.window / static_cast<double>(Control::DROPPED_QUARTERS);
        d.width = w.width;
        d.epochs.assign(DROPPED_BUCKETS, -1);
        d.cells.assign(DROPPED_BUCKETS * Control::DROPPED_ROWS * d.width, 0);
    }
    const std::int64_t current = quarter_of(w, now);
    for (std::size_t i = from; i < times.size();) {
        const std::int64_t quarter = quarter_of(w, times[i]);
        std::size_t same = 0;
        while (i < times.size() && quarter_of(w, times[i]) == quarter) ++i, ++same;
        const std::int64_t bucket = quarter + Control::DROPPED_QUARTERS + 1;
        if (bucket <= current) continue;  // every one of these has aged out
        const std::size_t place = ring_place(bucket);
        std::uint16_t* cells = bucket_cells(w, place);
        if (d.epochs[place] != bucket) {
            // The bucket this place held has ended (see above).
            std::fill(cells, cells + Control::DROPPED_ROWS * d.width, std::uint16_t{0});
            d.epochs[place] = bucket;
        }
        const std::uint16_t least = least_cell(w, place, key);
        const auto raised =
            static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{least} + same, SATURATED));
        for (std::size_t row = 0; row < Control::DROPPED_ROWS; ++row) {
            std::uint16_t& cell = cells[cell_of(w, key, row)];
            cell = std::max(cell, raised);
        }
    }
}

// What a key not held had when it was dropped, as times that end no
// earlier than its attempts' windows (none later than now), oldest first;
// at most the window's limit of them, and at most `most`, the latest.
Times dropped_times(Windows& w, const std::string& key, double now, std::size_t most) {
    Times times;
    if (w.dropped.cells.empty()) return times;
    const std::int64_t current = quarter_of(w, now);
    for (std::int64_t bucket = current + 1; bucket <= current + Control::DROPPED_QUARTERS + 1; ++bucket) {
        const std::size_t place = ring_place(bucket);
        if (w.dropped.epochs[place] != bucket) continue;
        const std::uint16_t least = least_cell(w, place, key);
        const std::int64_t had = least == SATURATED ? w.attempts : std::min<std::int64_t>(least, w.attempts);
        const double made = std::min(static_cast<double>(bucket - Control::DROPPED_QUARTERS) * w.dropped.span, now);
        times.insert(times.end(), static_cast<std::size_t>(had), made);
    }
    most = std::min(most, static_cast<std::size_t>(w.attempts));
    if (times.size() > most) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(most));
    return times;
}

// Drops a key; a key with live attempts leaves them behind.
void drop(Windows& w, Held held, double now) {
    const Times& times = held->second.times;
    unindex(w, held->first, times);
    if (live(w, times.back(), now)) keep_dropped(w, held->first, times, held->second.sketched, now);
    w.windows.erase(held);
}

// Prunes one key's window; a key whose window is empty is dropped (false).
bool prune_held(Windows& w, Held held, double now) {
    Times& times = held->second.times;
    auto kept = std::find_if(times.begin(), times.end(), [&](double t) { return live(w, t, now); });
    if (kept == times.begin()) return true;
    if (kept == times.end()) {
        drop(w, held, now);
        return false;
    }
    const auto aged = static_cast<std::size_t>(kept - times.begin());
    held->second.sketched -= std::min(held->second.sketched, aged);
    unindex(w, held->first, times);
    times.erase(times.begin(), kept);
    index(w, held->first, times);
    return true;
}

// Makes room for one key in a full table: every key's aged attempts are
// pruned first (keys left empty go), so the counts compared are live; then
// the key with the fewest goes, among equals the one whose window empties
// first.
void make_room(Windows& w, double now) {
    while (!w.by_oldest.empty() && !live(w, w.by_oldest.begin()->first, now)) {
        prune_held(w, w.windows.find(w.by_oldest.begin()->second), now);
    }
    while (w.windows.size() >= w.capacity && !w.windows.empty()) {
        drop(w, w.windows.find(std::get<2>(*w.by_weight.begin())), now);
    }
}

// No bound from a wider key.
constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// A key's attempts in its window as every decision reads them: those held,
// else what it had when it was dropped, read as at most `most` (a bound
// the caller knows from a wider key). No fewer than it made.
struct Reading {
    std::size_t made = 0;
    double oldest = 0;
};

Reading reading(Windows& w, const std::string& key, double now, std::size_t most = UNBOUNDED) {
    Held held = w.windows.find(key);
    if (held != w.windows.end() && prune_held(w, held, now)) {
        return {held->second.times.size(), held->second.times.front()};
    }
    const Times times = dropped_times(w, key, now, most);
    return {times.size(), times.empty() ? now : times.front()};
}

// Decides one window without changing it: the retry time when it refuses.
std::optional<std::int64_t> refusal(Windows& w, const std::string& key, double now, std::size_t most = UNBOUNDED) {
    const Reading read = reading(w, key, now, most);
    if (static_cast<std::int64_t>(read.made) < w.attempts) return std::nullopt;
    return retry_after(read.oldest + w.window, now);
}

// Counts one attempt; a new key in a full table first makes room, and a
// key that was dropped starts from what it had (at most `most`, as read
// by `refusal`).
void count(Windows& w, const std::string& key, double now, std::size_t most = UNBOUNDED) {
    Held held = w.windows.find(key);
    if (held == w.windows.end()) {
        Times times = dropped_times(w, key, now, most);
        const std::size_t sketched = times.size();
        if (w.windows.size() >= w.capacity) make_room(w, now);
        held = w.windows.emplace(key, Windows::Attempts{std::move(times), sketched}).first;
    } else {
        unindex(w, key, held->second.times);
    }
    Windows::Attempts& attempts = held->second;
    attempts.times.push_back(now);
    if (attempts.times.size() > w.most_held) {
        // Only the latest are kept: the count reads no more than them.
        const std::size_t aged = attempts.times.size() - w.most_held;
        attempts.sketched -= std::min(attempts.sketched, aged);
        attempts.times.erase(attempts.times.begin(), attempts.times.begin() + static_cast<std::ptrdiff_t>(aged));
    }
    index(w, key, attempts.times);
}

// `width`: the dropped counts' cells a row, at least the capacity's.
Windows make_windows(std::int64_t attempts, std::int64_t window, std::int64_t capacity, std::size_t width = 0) {
    Windows w;
    w.attempts = attempts;
    w.window = static_cast<double>(window);
    w.capacity = static_cast<std::size_t>(capacity);
    w.width = std::max(width, Control::dropped_width(w.capacity));
    return w;
}

}  // namespace

AuthenticationRateLimited::AuthenticationRateLimited(std::int64_t retry_after_seconds)
    : std::runtime_error("authentication request rate limited"), retry_after_seconds_(retry_after_seconds) {
    if (retry_after_seconds < 1) throw std::invalid_argument("authentication retry interval is invalid");
}

std::int64_t client_login_attempts(const AuthenticationAbuseConfig& config) {
    return 256 * config.address_login_attempts + config.network_login_attempts;
}

std::size_t unseen_key_width(const AuthenticationAbuseConfig& config, std::int64_t limit) {
    const auto held = static_cast<std::size_t>(2 * client_login_attempts(config));
    const auto per_key = static_cast<std::size_t>(limit);
    return (Control::UNSEEN_SPREAD * held + per_key - 1) / per_key;
}

std::optional<SignInSketchShortfall> sign_in_sketch_shortfall(const AuthenticationAbuseConfig& config) {
    using Limit = SignInSketchShortfall::Limit;
    // A network's allowance on a username has a fixed limit: only fewer
    // tries from the client make room for it.
    const std::size_t allowance_width = unseen_key_width(config, Control::SPENT_BACKSTOP_ALLOWANCE);
    if (allowance_width > Control::DROPPED_MAX_WIDTH) {
        AuthenticationAbuseConfig lowered = config;
        std::int64_t most = config.address_login_attempts;
        while (most > 1) {
            lowered.address_login_attempts = --most;
            if (unseen_key_width(lowered, Control::SPENT_BACKSTOP_ALLOWANCE) <= Control::DROPPED_MAX_WIDTH) break;
        }
        return SignInSketchShortfall{Limit::network_allowance, config.address_login_attempts, most, allowance_width};
    }
    struct Checked {
        Limit limit;
        std::int64_t AuthenticationAbuseConfig::*field;
    };
    for (const Checked& checked : {Checked{Limit::username, &AuthenticationAbuseConfig::login_username_attempts},
                                   Checked{Limit::allowance, &AuthenticationAbuseConfig::login_allowance_attempts},
                                   Checked{Limit::address, &AuthenticationAbuseConfig::address_login_attempts},
                                   Checked{Limit::pair, &AuthenticationAbuseConfig::login_attempts},
                                   Checked{Limit::remembered,
                                           &AuthenticationAbuseConfig::remembered_network_login_attempts}}) {
        const std::int64_t value = config.*checked.field;
        const std::size_t width = unseen_key_width(config, value);
        if (width <= Control::DROPPED_MAX_WIDTH) continue;
        AuthenticationAbuseConfig raised = config;
        std::int64_t least = value;
        const std::int64_t most = AUTHENTICATION_ABUSE_MAXIMA.*checked.field;
        while (least <= most) {
            raised.*checked.field = least;
            if (unseen_key_width(raised, least) <= Control::DROPPED_MAX_WIDTH) break;
            ++least;
        }
        return SignInSketchShortfall{checked.limit, value, least, width};
    }
    return std::nullopt;
}

namespace {

enum class Family { none, ipv4, ipv6 };

// The address's family and bytes (an IPv4-mapped IPv6 address is IPv4; its
// four bytes lead).
Family parse_address(std::optional<std::string_view> client_address, unsigned char (&bytes)[16]) {
    if (!client_address) return Family::none;
    std::string text(*client_address);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return Family::ipv4;
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (!std::equal(mapped, mapped + 12, bytes)) return Family::ipv6;
        std::copy(bytes + 12, bytes + 16, bytes);
        return Family::ipv4;
    }
    return Family::none;
}

// The leading `ipv4_bytes` or `ipv6_bytes` of an address, tagged by family
// and length. Unreadable text shares the key of requests without a transport.
std::string address_prefix_material(std::optional<std::string_view> client_address, std::size_t ipv4_bytes,
                                    std::size_t ipv6_bytes) {
    unsigned char bytes[16];
    const char* raw = reinterpret_cast<const char*>(bytes);
    switch (parse_address(client_address, bytes)) {
        case Family::ipv4: return std::string("ipv4") + char(ipv4_bytes) + '\0' + std::string(raw, ipv4_bytes);
        case Family::ipv6: return std::string("ipv6") + char(ipv6_bytes) + '\0' + std::string(raw, ipv6_bytes);
        case Family::none: break;
    }
    return "none";
}

// The network of the allowance past a spent backstop: IPv4 /24, IPv6 /48.
std::string allowance_network_material(std::optional<std::string_view> client_address) {
    return address_prefix_material(client_address, 3, 6);
}

// The /48 of an IPv6 client, whose /64s are many addresses; none otherwise.
std::optional<std::string> login_network_material(std::optional<std::string_view> client_address) {
    unsigned char bytes[16];
    if (parse_address(client_address, bytes) != Family::ipv6) return std::nullopt;
    return address_prefix_material(client_address, 3, 6);
}

}  // namespace

std::string login_address_material(std::optional<std::string_view> client_address) {
    return address_prefix_material(client_address, 4, 8);
}

std::vector<std::string> registration_network_materials(std::optional<std::string_view> client_address) {
    std::vector<std::string> networks{address_prefix_material(client_address, 3, 6)};
    // An IPv6 client's /48s count under their /40 as well.
    std::string wider = address_prefix_material(client_address, 3, 5);
    if (wider != networks.front()) networks.push_back(std::move(wider));
    return networks;
}

std::optional<std::string> sign_in_network(std::optional<std::string_view> client_address) {
    unsigned char bytes[16];
    std::string packed(SIGN_IN_NETWORK_LENGTH, '\0');
    switch (parse_address(client_address, bytes)) {
        case Family::ipv4:
            packed[0] = 4;
            std::copy(bytes, bytes + 3, packed.begin() + 1);
            return packed;
        case Family::ipv6:
            packed[0] = 6;
            std::copy(bytes, bytes + 8, packed.begin() + 1);
            return packed;
        case Family::none: break;
    }
    return std::nullopt;
}

AuthenticationAbuseControl::AuthenticationAbuseControl(AuthenticationAbuseConfig config,
                                                       std::shared_ptr<const Clock> clock,
                                                       std::optional<std::string> key_secret,
                                                       std::shared_ptr<SignInNetworkStore> kept_networks)
    : config_(config), clock_(std::move(clock)), kept_networks_(std::move(kept_networks)) {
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
    logins_ = make_windows(config_.login_username_attempts, config_.login_window_seconds, config_.login_key_capacity,
                           unseen_key_width(config_, config_.login_username_attempts));
    // A network's count bounds the keys within it only while its other
    // hunters (an ISP's neighbours behind one /24, a carrier's shared
    // address) have sent little: the pair, allowance and remembered
    // sketches are made wide enough for the client's tries on their own.
    login_sources_ = make_windows(config_.login_attempts, config_.login_window_seconds, config_.login_source_capacity,
                                  unseen_key_width(config_, config_.login_attempts));
    login_allowances_ = make_windows(SPENT_BACKSTOP_ALLOWANCE, config_.login_window_seconds,
                                     config_.login_source_capacity,
                                     unseen_key_width(config_, SPENT_BACKSTOP_ALLOWANCE));
    login_allowance_totals_ =
        make_windows(config_.login_allowance_attempts, config_.login_window_seconds, config_.login_key_capacity,
                     unseen_key_width(config_, config_.login_allowance_attempts));
    remembered_windows_ = make_windows(config_.remembered_network_login_attempts, config_.login_window_seconds,
                                       config_.login_source_capacity,
                                       unseen_key_width(config_, config_.remembered_network_login_attempts));
    login_networks_ = make_windows(config_.network_login_attempts, config_.address_login_window_seconds,
                                   config_.address_key_capacity);
    remembered_.capacity = static_cast<std::size_t>(config_.login_key_capacity);
    addresses_ = make_windows(config_.address_login_attempts, config_.address_login_window_seconds,
                              config_.address_key_capacity, unseen_key_width(config_, config_.address_login_attempts));
    // A network's count bounds the keys within it, each read against a
    // limit of at most this many.
    const std::int64_t bounded = std::max({config_.address_login_attempts, config_.remembered_network_login_attempts,
                                           SPENT_BACKSTOP_ALLOWANCE});
    source_networks_ = make_windows(bounded, config_.address_login_window_seconds, config_.address_key_capacity,
                                    NETWORK_MIN_WIDTH);
    source_networks_.most_held = static_cast<std::size_t>(bounded);
    registration_addresses_ = make_windows(config_.address_registration_attempts,
                                           config_.address_registration_window_seconds, config_.address_key_capacity);
    registration_networks_ = make_windows(config_.network_registration_attempts, config_.registration_window_seconds,
                                          config_.address_key_capacity);
}

double AuthenticationAbuseControl::read_clock_locked() {
    double now;
    try {
        now = std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
    } catch (...) {  // any failure of the clock is the one answer: the limiter cannot decide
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
    std::string allowance;
    std::string source_network;                // IPv4 /24, IPv6 /48
    std::optional<std::string> login_network;  // the IPv6 /48's
    std::optional<std::string> network;        // the sign-in network an account keeps
    std::optional<std::string> remembered;     // the username's window for that network
    std::optional<std::string> username_key;   // a valid username's key
};

LoginKeys login_keys(const std::string& secret, const json::Value& submitted_username,
                     std::optional<std::string_view> client_address) {
    LoginKeys keys;
    keys.username_key = submitted_username_key(submitted_username);
    keys.user = blinded(secret, LOGIN_KEY_TAG, username_material(submitted_username, keys.username_key));
    keys.address = blinded(secret, ADDRESS_KEY_TAG, login_address_material(client_address));
    keys.source = blinded(secret, SOURCE_KEY_TAG, keys.user + keys.address);
    const std::string network_material = allowance_network_material(client_address);
    keys.allowance = blinded(secret, ALLOWANCE_KEY_TAG, keys.user + network_material);
    keys.source_network = blinded(secret, SOURCE_NETWORK_KEY_TAG, network_material);
    if (std::optional<std::string> wide = login_network_material(client_address)) {
        keys.login_network = blinded(secret, LOGIN_NETWORK_KEY_TAG, *wide);
    }
    keys.network = sign_in_network(client_address);
    if (keys.network) keys.remembered = blinded(secret, REMEMBERED_KEY_TAG, keys.user + *keys.network);
    return keys;
}

using Remembered = AuthenticationAbuseControl::RememberedSources;

// The account's entry, made the latest; a new one may forget the account
// whose last sign-in is oldest.
Remembered::Entry& touch(Remembered& r, const std::string& user) {
    auto found = r.accounts.find(user);
    if (found == r.accounts.end()) {
        if (r.accounts.size() >= r.capacity) {
            r.accounts.erase(r.order.back());
            r.order.pop_back();
        }
        r.order.push_front(user);
        found = r.accounts.emplace(user, Remembered::Entry{{}, false, r.order.begin()}).first;
    } else {
        r.order.splice(r.order.begin(), r.order, found->second.position);
    }
    return found->second;
}

void add_network(std::vector<std::string>& networks, const std::string& network, bool latest) {
    if (std::find(networks.begin(), networks.end(), network) != networks.end()) {
        if (!latest) return;
        std::erase(networks, network);
    }
    if (latest) {
        networks.insert(networks.begin(), network);
    } else {
        networks.push_back(network);
    }
    if (networks.size() > MAX_SIGN_IN_NETWORKS) networks.resize(MAX_SIGN_IN_NETWORKS);
}

bool remembered(const Remembered& r, const LoginKeys& keys) {
    if (!keys.network) return false;
    auto found = r.accounts.find(keys.user);
    if (found == r.accounts.end()) return false;
    const std::vector<std::string>& networks = found->second.networks;
    return std::find(networks.begin(), networks.end(), *keys.network) != networks.end();
}

bool read_recorded(const Remembered& r, const std::string& user) {
    auto found = r.accounts.find(user);
    return found != r.accounts.end() && found->second.read_recorded;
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
    std::optional<std::vector<std::string>> kept;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (kept) {
                // What the account keeps joins what this process saw; the
                // latest sign-ins of this process stay in front.
                Remembered::Entry& entry = touch(remembered_, keys.user);
                for (const std::string& network : *kept) add_network(entry.networks, network, false);
                entry.read_recorded = true;
            }
            const double now = read_clock_locked();
            // A key within a network has made no more attempts in its
            // window than its network has in the address window, which
            // spans it (see validate_config), and a pair no more than its
            // address: cells a key shares with other dropped keys cannot
            // read it as more.
            const std::size_t network_made = reading(source_networks_, keys.source_network, now).made;
            const std::size_t address_made = reading(addresses_, keys.address, now, network_made).made;
            std::optional<std::int64_t> by_source = refusal(login_sources_, keys.source, now, address_made);
            std::optional<std::int64_t> by_address = refusal(addresses_, keys.address, now, network_made);
            // The owner's own networks pass the username-wide backstop, each
            // within a window of its own: guesses from elsewhere cannot spend
            // their way in, and guesses from there are bounded too.
            const bool known_source = remembered(remembered_, keys);
            std::optional<std::int64_t> by_remembered =
                known_source ? refusal(remembered_windows_, *keys.remembered, now, network_made) : std::nullopt;
            // The attempt is spent in its remembered network's own window.
            const bool in_own_window = known_source && !by_remembered;
            // A /48 spent by others (an ISP's neighbours) does not hold back
            // a /64 that signed this account in before.
            std::optional<std::int64_t> by_network;
            if (keys.login_network && !in_own_window) {
                by_network = refusal(login_networks_, *keys.login_network, now);
            }
            std::optional<std::int64_t> by_user = in_own_window ? std::nullopt : refusal(logins_, keys.user, now);
            const bool ask = by_user && !known_source && !by_source && !by_address && !by_network && !kept &&
                             kept_networks_ && keys.username_key && !read_recorded(remembered_, keys.user);
            if (!ask) {
                // Past a spent backstop, a network that has spent (almost)
                // nothing on this username may still try, while the
                // username's allowance total lasts.
                std::optional<std::int64_t> by_allowance;
                if (by_user) {
                    std::optional<std::int64_t> pair = refusal(login_allowances_, keys.allowance, now, network_made);
                    std::optional<std::int64_t> total = refusal(login_allowance_totals_, keys.user, now);
                    if (pair || total) by_allowance = latest({pair, total});
                }
                // The username refuses when no way past it has room: the
                // answer is when the first of them has.
                std::optional<std::int64_t> spent;
                if (by_user && by_allowance) {
                    spent = std::min(*by_user, *by_allowance);
                    if (by_remembered) spent = std::min(*spent, *by_remembered);
                }
                if (spent || by_source || by_address || by_network) {
                    throw AuthenticationRateLimited(latest({spent, by_source, by_address, by_network}));
                }
                if (in_own_window) {
                    count(remembered_windows_, *keys.remembered, now, network_made);
                } else if (!by_user) {
                    count(logins_, keys.user, now);
                } else {
                    count(login_allowance_totals_, keys.user, now);
                }
                count(login_sources_, keys.source, now, address_made);
                count(addresses_, keys.address, now, network_made);
                count(source_networks_, keys.source_network, now);
                if (keys.login_network) count(login_networks_, *keys.login_network, now);
                count(login_allowances_, keys.allowance, now, network_made);
                return;
            }
        }
        kept = kept_networks_->sign_in_networks_for_username(*keys.username_key);
    }
}

void AuthenticationAbuseControl::remember_sign_in(const json::Value& submitted_username,
                                                  std::optional<std::string_view> client_address) {
    const LoginKeys keys = login_keys(key_secret_, submitted_username, client_address);
    if (!keys.network) return;
    std::lock_guard lock(mutex_);
    add_network(touch(remembered_, keys.user).networks, *keys.network, true);
}

AuthenticationAbuseControl::RegistrationAdmission::~RegistrationAdmission() {
    if (control_ != nullptr) control_->settle_registration(id_, false);
}

void AuthenticationAbuseControl::RegistrationAdmission::created() noexcept {
    if (control_ != nullptr) std::exchange(control_, nullptr)->settle_registration(id_, true);
}

void AuthenticationAbuseControl::settle_registration(std::uint64_t id, bool created) noexcept {
    std::lock_guard lock(mutex_);
    auto place = std::find_if(creations_.places.begin(), creations_.places.end(),
                              [&](const Creations::Place& p) { return p.id == id; });
    if (place == creations_.places.end()) return;
    if (created) {
        place->created = true;
    } else {
        creations_.places.erase(place);
    }
}

namespace {

using Creations = AuthenticationAbuseControl::Creations;

// When the process-wide window, or the share of one of these networks,
// has room again; absent when it has room now. A place still under way
// gives it back within one request: one second.
std::optional<std::int64_t> creation_refusal(Creations& c, const std::vector<std::string>& networks, double now,
                                             double window, std::size_t capacity, std::size_t share) {
    std::erase_if(c.places, [&](const Creations::Place& p) { return p.created && p.at <= now - window; });
    std::optional<std::int64_t> retry;
    auto consider = [&](std::size_t bound, auto&& holds) {
        std::size_t held = 0;
        std::optional<double> oldest;
        for (const Creations::Place& place : c.places) {
            if (!holds(place)) continue;
            ++held;
            if (place.created && !oldest) oldest = place.at;
        }
        if (held < bound) return;
        std::int64_t wait = oldest ? retry_after(*oldest + window, now) : 1;
        retry = std::max(retry.value_or(1), wait);
    };
    consider(capacity, [](const Creations::Place&) { return true; });
    for (const std::string& network : networks) {
        consider(share, [&](const Creations::Place& p) {
            return std::find(p.networks.begin(), p.networks.end(), network) != p.networks.end();
        });
    }
    return retry;
}

}  // namespace

AuthenticationAbuseControl::RegistrationAdmission AuthenticationAbuseControl::admit_registration(
    std::optional<std::string_view> client_address) {
    const std::string address_key = blinded(key_secret_, ADDRESS_KEY_TAG, login_address_material(client_address));
    std::vector<std::string> network_keys;
    for (const std::string& network : registration_network_materials(client_address)) {
        network_keys.push_back(blinded(key_secret_, NETWORK_KEY_TAG, network));
    }
    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    std::optional<std::int64_t> by_address = refusal(registration_addresses_, address_key, now);
    std::optional<std::int64_t> by_network;
    for (const std::string& key : network_keys) {
        if (std::optional<std::int64_t> r = refusal(registration_networks_, key, now)) {
            by_network = std::max(by_network.value_or(1), *r);
        }
    }
    std::optional<std::int64_t> by_creations =
        creation_refusal(creations_, network_keys, now, static_cast<double>(config_.registration_window_seconds),
                         static_cast<std::size_t>(config_.registration_attempts),
                         static_cast<std::size_t>(config_.network_registration_share));
    if (by_address || by_network || by_creations) {
        throw AuthenticationRateLimited(latest({by_address, by_network, by_creations}));
    }
    count(registration_addresses_, address_key, now);
    for (const std::string& key : network_keys) count(registration_networks_, key, now);
    const std::uint64_t id = creations_.next_id++;
    creations_.places.push_back(Creations::Place{now, id, std::move(network_keys), false});
    return RegistrationAdmission(this, id);
}

std::size_t AuthenticationAbuseControl::tracked_login_keys() const {
    std::lock_guard lock(mutex_);
    return logins_.windows.size();
}

namespace {

std::size_t attempts_in(const Windows& w) {
    std::size_t total = 0;
    for (const auto& [key, held] : w.windows) total += held.times.size();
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

std::size_t AuthenticationAbuseControl::tracked_login_allowances() const {
    std::lock_guard lock(mutex_);
    return login_allowances_.windows.size();
}

std::size_t AuthenticationAbuseControl::tracked_login_networks() const {
    std::lock_guard lock(mutex_);
    return login_networks_.windows.size();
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
    return creations_.places.size();
}

}  // namespace brackmoor::server::accounts
