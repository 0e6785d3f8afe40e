// What one client may hold of the listener's two shared bounds, the open
// connections and the request body bytes in memory, and who gives way when
// a bound is full. Kept apart from the sockets so each rule can be checked
// on its own; the listener (httpd.cpp) is the one user.
//
// A client counts in one or two groups. An IPv4 client is its address. An
// IPv6 client is its /64, which one host or site normally holds whole, and
// its /48 as well, so one client's many /64s are one holder: a /64 may hold
// one share, the /64s of one /48 together four. The widest group is the
// holder compared with the others when a bound is full.
//
// Every map here holds an entry only while a connection or body of its
// group is open, so none grows beyond the bound it counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackmoor::server::detail {

// The /48 of an IPv6 client may hold this many shares of its /64.
inline constexpr std::size_t WIDE_GROUP_SHARES = 4;

// The groups a client address counts in, narrowest first (compact keys,
// never shown). Text that is no address is a group of its own.
std::vector<std::string> client_groups(const std::string& client);

// Ends a connection from any thread; called at most once, never under a
// table's lock.
using CloseConnection = std::function<void()>;

// The open connections. Each client group may hold its share of them; past
// it a connection is refused (answered busy, which takes a place in a pool
// of refusals of its own, never one of the bound's), and past twice its
// share, or with that pool full, dropped unanswered. When the bound is full
// the newcomer is admitted in place of a connection of the holder with the
// most: its oldest one that waits for a request (idle between requests, or
// with a request header still arriving), else its oldest one whose body is
// still arriving. A holder gives way only to a holder with fewer, or to
// itself; a connection that is handling or answering a request never does.
class ConnectionTable {
public:
    struct Limits {
        std::size_t connections = 0;  // admitted at once
        std::size_t share = 0;        // one group's admitted (its /48: WIDE_GROUP_SHARES of them)
        std::size_t refusals = 0;     // refused connections whose answer is still going out
        std::size_t closing = 0;      // connections given way but not yet closed
    };
    enum class Admission { admitted, refused, dropped };

    // One connection's place in the table, left when it is destroyed.
    class Place {
    public:
        Place() = default;
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        friend class ConnectionTable;
        enum class Kind { none, admitted, refused, evicted };
        enum class Tier { none, busy, waiting, body };
        ConnectionTable* table_ = nullptr;
        std::vector<std::string> groups_;
        bool shared_ = true;
        Kind kind_ = Kind::none;
        Tier tier_ = Tier::none;
        std::list<Place*>::iterator at_;
        CloseConnection close_;
    };

    explicit ConnectionTable(Limits limits);

    // Admits, refuses or drops the connection of `client` (of `groups`).
    // An unshared client (an allowlisted proxy carrying many) has no share,
    // only the bound. `close` ends the connection should it have to give way.
    Admission admit(Place& place, std::vector<std::string> groups, bool shared, CloseConnection close);
    // Waiting for a request, or reading its header: the first to give way.
    void waiting(Place& place);
    // Reading a request body. False when the connection has been given way.
    bool reading_body(Place& place);
    // Handling a request or writing its answer. False when the connection has been given way.
    bool busy(Place& place);

    // For tests: admitted connections, refusals, and groups listed.
    std::size_t admitted() const;
    std::size_t refusals() const;
    std::size_t groups() const;

private:
    struct Group {
        std::size_t admitted = 0;
        std::size_t refused = 0;
        // Its admitted connections by what they are doing, each oldest
        // first; kept for a holder (widest group) only.
        std::list<Place*> busy;
        std::list<Place*> waiting;
        std::list<Place*> body;
        std::list<Place*>& tier(Place::Tier tier) noexcept;
    };

    void leave(Place& place) noexcept;
    void detach(Place& place) noexcept;
    void retier(Place& place, Place::Tier tier) noexcept;
    Place* victim_for(const std::string& holder);
    void forget_if_empty(const std::string& key) noexcept;
    std::size_t share_of(const Place& place, std::size_t index) const;

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Group> groups_;
    std::size_t admitted_ = 0;
    std::size_t refusals_ = 0;
    std::size_t closing_ = 0;
};

// The request body bytes held in memory at once. Bytes count as they
// arrive, never as a declared length claims them, and stay counted until
// the request has been handled. Each client group may hold its share. The
// last part of the budget, the reserve, takes only small bodies (the
// private account API's and the heartbeat's, at most `small_body` bytes),
// so large bodies cannot take it all. When the budget is full, the oldest
// unfinished body of the holder with the most bytes (more than the
// newcomer's holder would hold with its bytes) gives way: its connection is
// closed and its bytes leave the count at once, while its memory is freed
// as its connection closes (at most `releasing` bytes at a time).
class BodyBudget {
public:
    struct Limits {
        std::size_t total = 0;
        std::size_t reserve = 0;     // within total
        std::size_t small_body = 0;  // the largest body that may use the reserve
        std::size_t share = 0;       // one group's bytes (its /48: WIDE_GROUP_SHARES of them)
        std::size_t releasing = 0;   // bytes given way but not yet freed
    };
    enum class Take { taken, refused, evicted };

    // One request body's bytes, given back when it is destroyed.
    class Charge {
    public:
        Charge() = default;
        ~Charge();
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

    private:
        friend class BodyBudget;
        BodyBudget* budget_ = nullptr;
        std::vector<std::string> groups_;
        bool small_ = true;
        bool unfinished_ = false;
        bool evicted_ = false;
        std::size_t total_ = 0;
        std::size_t general_ = 0;  // outside the reserve
        std::size_t reserve_ = 0;
        std::list<Charge*>::iterator at_;
        CloseConnection close_;
    };

    explicit BodyBudget(Limits limits);

    // Starts counting a body for a client (of `groups`), before any byte has
    // arrived; `declared` is its length when announced. `close` ends its
    // connection should the body have to give way.
    void start(Charge& charge, std::vector<std::string> groups, std::optional<std::size_t> declared,
               CloseConnection close);
    // Whether `length` more bytes could be taken now, giving way included; takes nothing.
    bool fits(const Charge& charge, std::size_t length) const;
    // Takes `bytes` more as they arrive: refused when past the client's
    // share or when nothing can give way; evicted when this body gave way.
    Take take(Charge& charge, std::size_t bytes);
    // The whole body has arrived: it no longer gives way. False when it already has.
    bool finish(Charge& charge);

    // For tests: bytes counted, and groups listed.
    std::size_t used() const;
    std::size_t groups() const;

private:
    struct Group {
        std::size_t held = 0;
        std::size_t bodies = 0;
        std::list<Charge*> unfinished;  // oldest first; kept for a holder (widest group) only
    };

    void give(Charge& charge) noexcept;
    bool within_shares(const Charge& charge, std::size_t bytes) const;
    bool pool_fits(const Charge& charge, std::size_t bytes, bool small) const;
    Charge* victim_for(const Charge& charge, std::size_t bytes, bool small) const;
    void evict(Charge& victim, std::vector<CloseConnection>& closes);
    void add_held(const Charge& charge, std::size_t bytes);
    void remove_held(const Charge& charge, std::size_t bytes) noexcept;
    void forget_if_empty(const std::string& key) noexcept;

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Group> groups_;
    std::size_t general_used_ = 0;
    std::size_t reserve_used_ = 0;
    std::size_t releasing_ = 0;
};

}  // namespace brackmoor::server::detail
