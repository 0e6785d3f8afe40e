// Sign-in and registration throttling inside the application.
//
// Sign-in: each (username, client address) pair has its own sliding window,
// so guesses from one source never spend another source's budget; every
// client address has one window across usernames, and every IPv6 /48 one
// more (a few times the address's), so one client's many /64s count as one;
// and each username has a larger window across all sources, a backstop
// against guessing spread over many addresses. The networks that signed an
// account in before (IPv4 /24, IPv6 /64; kept with the account, so they
// outlive a restart) pass that account's backstop without spending it, each
// with a window of its own on that username. Once the backstop is spent, a
// network that has spent nothing on the username still has a small
// allowance, so the owner can try from elsewhere, until the username's
// allowance total for the window is spent.
//
// Registration: one window per client address and one per network (IPv4
// /24; IPv6 /48, and its /40 as well, so one client's many /48s count as
// one). Only a registration that creates an account spends the process-wide
// window, and one network may hold at most its share of it.
//
// No table refuses a key it has not seen because other keys fill it: a full
// table drops the key with the fewest live attempts (among equals, the one
// whose window empties first). A dropped key is not handed a fresh count:
// its attempts go into a keyed count-min sketch of the table's dropped
// counts, one per quarter window, and when it comes back it starts from
// the least of its cells there. Sharing cells can only count a key too
// high, never too low, and a quarter window after its window has ended an
// attempt counts nowhere.
//
// What a client can make a sketch read for a key it never sent is bounded
// in one of two ways. A key within a network (IPv4 /24, IPv6 /48) is never
// read as having made more attempts than its network is counted in the
// address window, which is never shorter than the sign-in window: an
// address, a (username, address) pair, a (username, network) allowance
// and a remembered network's window on a username. The networks' own
// sketch holds a handful of keys per client, so a network the client never
// sent from reads nothing. That bound is only as good as the network is
// quiet: an IPv4 /24 is shared by an ISP's neighbours, an address by a
// carrier's customers, and what they send lifts it for everyone there. So
// every sign-in sketch but the networks' is also made wide enough for what
// one client may send in a window (`client_login_attempts`) against the
// limit of its keys, and start-up refuses limits too low for any width the
// control allows (`sign_in_sketch_shortfall`). A username has no wider
// key: that width is all that bounds it.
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
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "server/accounts/repository.hpp"

namespace brackmoor::json {
class Value;
}

namespace brackmoor::server::accounts {

// Every field is an integer from 1 to its value in
// `AUTHENTICATION_ABUSE_MAXIMA`, the address window is no shorter than
// the login window, and no limit falls short of what one client may send
// (`sign_in_sketch_shortfall`); `AuthenticationAbuseControl` checks them
// when it is built.
struct AuthenticationAbuseConfig {
    std::int64_t login_attempts = 8;                  // 1..32, per (username, address) and window
    std::int64_t login_window_seconds = 900;          // 1..604,800
    std::int64_t login_key_capacity = 4096;           // 1..8,192 usernames (and accounts remembered in memory)
    std::int64_t login_username_attempts = 64;        // 1..1,024, per username across sources
    std::int64_t login_source_capacity = 16384;       // 1..65,536 (username, address) pairs
    // Past a spent backstop: all networks' allowances on one username together, per window.
    std::int64_t login_allowance_attempts = 16;             // 1..1,024
    // Per username and remembered network, per window.
    std::int64_t remembered_network_login_attempts = 16;   // 1..1,024
    std::int64_t registration_attempts = 20;          // 1..1,000 accounts created per window
    std::int64_t network_registration_attempts = 10;  // 1..1,000, per network and window
    // Accounts one network may create per registration window.
    std::int64_t network_registration_share = 5;      // 1..1,000
    std::int64_t registration_window_seconds = 3600;  // 1..604,800
    std::int64_t address_login_attempts = 32;         // 1..1,024
    std::int64_t address_login_window_seconds = 900;  // 1..604,800
    std::int64_t network_login_attempts = 128;        // 1..65,536, per IPv6 /48 and address window
    std::int64_t address_key_capacity = 4096;         // 1..65,536 addresses (and registering networks)
    std::int64_t address_registration_attempts = 5;           // 1..1,000
    std::int64_t address_registration_window_seconds = 3600;  // 1..604,800
};

// The largest value of each field.
inline constexpr AuthenticationAbuseConfig AUTHENTICATION_ABUSE_MAXIMA{
    .login_attempts = 32,
    .login_window_seconds = 604800,
    .login_key_capacity = 8192,
    .login_username_attempts = 1024,
    .login_source_capacity = 65536,
    .login_allowance_attempts = 1024,
    .remembered_network_login_attempts = 1024,
    .registration_attempts = 1000,
    .network_registration_attempts = 1000,
    .network_registration_share = 1000,
    .registration_window_seconds = 604800,
    .address_login_attempts = 1024,
    .address_login_window_seconds = 604800,
    .network_login_attempts = 65536,
    .address_key_capacity = 65536,
    .address_registration_attempts = 1000,
    .address_registration_window_seconds = 604800,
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
    // random bytes for this process. `kept_networks`, when given, is where
    // the accounts keep their sign-in networks.
    explicit AuthenticationAbuseControl(AuthenticationAbuseConfig config = {},
                                        std::shared_ptr<const Clock> clock = nullptr,
                                        std::optional<std::string> key_secret = std::nullopt,
                                        std::shared_ptr<SignInNetworkStore> kept_networks = nullptr);
    AuthenticationAbuseControl(const AuthenticationAbuseControl&) = delete;
    AuthenticationAbuseControl& operator=(const AuthenticationAbuseControl&) = delete;

    // Admits and counts one sign-in attempt, or counts it nowhere
    // (AuthenticationRateLimited with the latest retry time). It needs room
    // in its pair window, its address window, its /48's window (unless its
    // network has room of its own, below), and on the username: in the
    // window of the source's network when that network is remembered for
    // it, else in the backstop, else (past a spent backstop) in the
    // network's allowance and the username's allowance total.
    // `submitted_username` is the value as the client sent it;
    // `client_address` the canonical address of the trusted transport,
    // absent when the request had none (all such share one key). What the
    // account keeps is read outside the lock, at most once per account
    // this process remembers, and only when the username's backstop is spent.
    void admit_login(const json::Value& submitted_username, std::optional<std::string_view> client_address);
    // Remembers that this source's network signed this username in (a
    // sign-in or a sign-up that issued a session). Each account keeps its
    // `MAX_SIGN_IN_NETWORKS` latest networks; with
    // `login_key_capacity` accounts remembered in memory, the account whose
    // last sign-in is oldest is forgotten first (what the account keeps
    // brings it back when it is needed).
    void remember_sign_in(const json::Value& submitted_username, std::optional<std::string_view> client_address);

    // One admitted registration. Until `created()` it holds a place in the
    // process-wide window; dropped without it, the place is given back and
    // only the address's and the networks' windows keep the attempt.
    class RegistrationAdmission {
    public:
        RegistrationAdmission(RegistrationAdmission&& other) noexcept
            : control_(std::exchange(other.control_, nullptr)), id_(other.id_) {}
        RegistrationAdmission& operator=(RegistrationAdmission&&) = delete;
        ~RegistrationAdmission();
        // The attempt created an account: its place stays for the window.
        void created() noexcept;

    private:
        friend class AuthenticationAbuseControl;
        RegistrationAdmission(AuthenticationAbuseControl* control, std::uint64_t id) : control_(control), id_(id) {}
        AuthenticationAbuseControl* control_;
        std::uint64_t id_;
    };

    // Admits one registration in its address window, its network windows and
    // the process-wide window of created accounts, or in none. A network
    // holding `network_registration_share` places of the process-wide window
    // waits for its own places to age out.
    [[nodiscard]] RegistrationAdmission admit_registration(std::optional<std::string_view> client_address);

    // What a network may spend on a username whose backstop is spent,
    // counting what it spent on that username in the window before.
    static constexpr std::int64_t SPENT_BACKSTOP_ALLOWANCE = 2;

    // Each table's dropped counts: one sketch per quarter of a window, the
    // four after the one now running and that one; each of
    // `DROPPED_ROWS` rows of `DROPPED_CELLS_PER_KEY` cells per key of the
    // table's capacity (at least `DROPPED_MIN_WIDTH`, and for every sign-in
    // table but the networks' at least `unseen_key_width`), two bytes a
    // cell.
    static constexpr std::int64_t DROPPED_QUARTERS = 4;
    static constexpr std::size_t DROPPED_ROWS = 8;
    static constexpr std::size_t DROPPED_CELLS_PER_KEY = 2;
    static constexpr std::size_t DROPPED_MIN_WIDTH = 1024;
    // The networks' sketch holds 257 keys of one client at most (256 /24s
    // and one /48): 4,096 cells a row leave a network it never sent from
    // reading anything about once in 4 x 10^9.
    static constexpr std::size_t NETWORK_MIN_WIDTH = 4096;
    // The widest sketch the control makes: 41.9 MB once made.
    static constexpr std::size_t DROPPED_MAX_WIDTH = std::size_t{1} << 19;
    // Of a sketch's cells a row, at most one in `UNSEEN_SPREAD` may be
    // filled to a limit by one client: a key it never sent then reads the
    // limit only if all 8 of its cells are among them, at most once in
    // 6^8 (1.7 million).
    static constexpr std::size_t UNSEEN_SPREAD = 6;
    static constexpr std::size_t dropped_width(std::size_t capacity) {
        const std::size_t width = capacity * DROPPED_CELLS_PER_KEY;
        return width < DROPPED_MIN_WIDTH ? DROPPED_MIN_WIDTH : width;
    }
    // The bytes of dropped counts `width` cells a row wide once made.
    static constexpr std::size_t sketch_bytes(std::size_t width) {
        return (DROPPED_QUARTERS + 1) * DROPPED_ROWS * width * sizeof(std::uint16_t);
    }
    // The bytes of one table's dropped counts, at its capacity's width.
    static constexpr std::size_t dropped_count_bytes(std::size_t capacity) {
        return sketch_bytes(dropped_width(capacity));
    }

    const AuthenticationAbuseConfig& config() const noexcept { return config_; }
    std::size_t tracked_login_keys() const;
    std::size_t tracked_login_attempts() const;
    std::size_t tracked_address_keys() const;
    std::size_t tracked_login_sources() const;
    std::size_t tracked_login_allowances() const;
    std::size_t tracked_login_networks() const;
    std::size_t tracked_remembered_accounts() const;
    // Places in the process-wide window: created accounts and registrations
    // under way.
    std::size_t tracked_registration_attempts() const;
    std::size_t tracked_registration_addresses() const;
    std::size_t tracked_registration_networks() const;

    std::string to_string() const { return "AuthenticationAbuseControl(<redacted>)"; }

    // One bounded family of sliding windows keyed by blinded keys. Every key
    // held has at least one attempt in its window.
    struct KeyedWindows {
        // A key's attempts in its window, oldest first; the first `sketched`
        // of them were brought back from the dropped counts, which still
        // hold them.
        struct Attempts {
            std::vector<double> times;
            std::size_t sketched = 0;
        };
        // What dropped keys had: for each quarter window in which their
        // attempts' windows end, a count-min sketch of `DROPPED_ROWS` rows
        // of `width` cells (the live ones in a ring), a key's cell in each
        // row chosen by its blinded bytes; a saturated cell counts as more
        // than any limit. Made on the first drop.
        struct DroppedCounts {
            double span = 0;  // seconds per quarter window
            std::size_t width = 0;
            std::vector<std::int64_t> epochs;  // the quarter each bucket of the ring holds
            std::vector<std::uint16_t> cells;  // bucket, then row, then cell
        };
        std::int64_t attempts;
        double window;
        std::size_t capacity;
        std::size_t width;  // the dropped counts' cells a row
        // A key keeps only its latest this many attempts (a count read
        // only up to that).
        std::size_t most_held = static_cast<std::size_t>(-1);
        std::map<std::string, Attempts> windows;
        // (oldest attempt, key): where aged attempts are found.
        std::set<std::pair<double, std::string>> by_oldest;
        // (attempts, expiry, key): the order in which keys give way.
        std::set<std::tuple<std::size_t, double, std::string>> by_weight;
        DroppedCounts dropped;
    };

    // Accounts (by blinded username key) and the networks that signed each
    // in, latest first; `order` holds the accounts, latest first.
    struct RememberedSources {
        struct Entry {
            std::vector<std::string> networks;
            bool read_recorded = false;
            std::list<std::string>::iterator position;
        };
        std::size_t capacity;
        std::map<std::string, Entry> accounts;
        std::list<std::string> order;
    };

    // The process-wide window: created accounts, and the places held by
    // registrations under way, with the blinded networks of each.
    struct Creations {
        struct Place {
            double at;
            std::uint64_t id;
            std::vector<std::string> networks;
            bool created;
        };
        std::vector<Place> places;
        std::uint64_t next_id = 1;
    };

private:
    double read_clock_locked();
    void settle_registration(std::uint64_t id, bool created) noexcept;

    AuthenticationAbuseConfig config_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<SignInNetworkStore> kept_networks_;
    std::string key_secret_;
    mutable std::mutex mutex_;
    std::optional<double> last_reading_;
    KeyedWindows logins_;
    KeyedWindows login_sources_;
    KeyedWindows login_allowances_;
    KeyedWindows login_allowance_totals_;
    KeyedWindows remembered_windows_;
    KeyedWindows addresses_;
    KeyedWindows login_networks_;
    KeyedWindows source_networks_;
    RememberedSources remembered_;
    KeyedWindows registration_addresses_;
    KeyedWindows registration_networks_;
    Creations creations_;
};

// What one client of the threat model may send in one address window: 256
// IPv4 addresses at their limit, and one IPv6 /48 at its own.
std::int64_t client_login_attempts(const AuthenticationAbuseConfig& config);

// The cells a row that a sketch of keys limited to `limit` attempts needs
// so that such a client cannot fill it for a key it never sent: its
// sketches hold what was sent in a window and a quarter, at most two
// address windows, so no more than 2 x client_login_attempts / limit cells
// of a row reach the limit, and the width is `UNSEEN_SPREAD` times that.
std::size_t unseen_key_width(const AuthenticationAbuseConfig& config, std::int64_t limit);

// A limit too low for what a client may send: no sketch the control makes
// (`DROPPED_MAX_WIDTH`) keeps a key it never sent below it.
// `network_allowance` is a network's allowance on a username past a spent
// backstop, whose limit is fixed (`SPENT_BACKSTOP_ALLOWANCE`): there the
// address limit is too high for it.
struct SignInSketchShortfall {
    enum class Limit { username, allowance, address, pair, remembered, network_allowance };
    Limit limit;
    // The option's value: for `network_allowance`, `address_login_attempts`.
    std::int64_t value;
    // The least value that would do, the other options as they are; for
    // `network_allowance` the largest address limit that would.
    std::int64_t least;
    std::size_t width;  // the cells a row it would need
};
std::optional<SignInSketchShortfall> sign_in_sketch_shortfall(const AuthenticationAbuseConfig& config);

// The address material of the address window: IPv4 by its four bytes, IPv6
// by its first eight (its /64), nothing for an absent or unreadable address.
std::string login_address_material(std::optional<std::string_view> client_address);
// The networks of the registration windows: IPv4 by its first three bytes
// (its /24); IPv6 by its first six (its /48) and its first five (its /40).
// An absent or unreadable address gives the one key all such share.
std::vector<std::string> registration_network_materials(std::optional<std::string_view> client_address);
// The sign-in network an account keeps: nine bytes, 4 and the /24 of an
// IPv4 address padded with zeros, or 6 and the /64 of an IPv6 address;
// absent for an absent or unreadable address.
std::optional<std::string> sign_in_network(std::optional<std::string_view> client_address);

}  // namespace brackmoor::server::accounts
