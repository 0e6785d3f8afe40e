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
//
// What gives way when a bound is full is chosen by what a client is not
// doing, never by what it is: a connection that has done nothing for a
// while, a body that arrives the slowest. A client busy with live requests
// keeps them, however many it holds within its share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"

namespace brackmoor::server::detail {

// The /48 of an IPv6 client may hold this many shares of its /64.
inline constexpr std::size_t WIDE_GROUP_SHARES = 4;

// The groups a client address counts in, narrowest first (compact keys,
// never shown). Text that is no address is a group of its own.
std::vector<std::string> client_groups(const std::string& client);

// The tables' times, read from the monotonic time of a brackmoor::Clock
// (tests pass their own).
using Clock = std::chrono::steady_clock;

// Ends a request body's connection from any thread; called at most once,
// never under a table's lock.
using CloseConnection = std::function<void()>;
// Asks a connection to give way, from any thread, with the count of
// activities it had reported when it was chosen (see ConnectionTable);
// called at most once, never under a table's lock.
using GiveWay = std::function<void(std::uint64_t activity)>;

// The open connections. Each client group may hold its share of them; past
// it a connection is refused (answered busy, which takes a place in a pool
// of refusals of its own, never one of the bound's), and past twice its
// share, or with that pool full, dropped unanswered.
//
// When the bound is full the newcomer is admitted in place of a connection
// that is doing nothing: one that has been quiet for `quiet` (no request
// byte arrived and no answer byte went out: idle between requests or since
// accept, a header begun that long ago, a body or an answer stalled that
// long), or one whose answer is out and that only waits to close. Of the
// holders with such a connection the one with the most connections gives
// way, its connection quiet the longest; a holder gives way only to a
// holder with fewer, or to itself. A connection handling a request, or
// doing anything within `quiet`, never gives way.
//
// The connection reports each thing it does with a count that it raises
// each time (its activity); the one that gives way is told the count it had
// reported when it was chosen, so it knows whether it has done something
// since: then it finishes that request, answering it with the connection's
// close, instead of being cut.
class ConnectionTable {
public:
    struct Limits {
        std::size_t connections = 0;  // admitted at once
        std::size_t share = 0;        // one group's admitted (its /48: WIDE_GROUP_SHARES of them)
        std::size_t refusals = 0;     // refused connections whose answer is still going out
        std::size_t closing = 0;      // connections given way but not yet closed
        Clock::duration quiet{};      // doing nothing this long, a connection may give way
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
        ConnectionTable* table_ = nullptr;
        std::vector<std::string> groups_;
        bool shared_ = true;
        Kind kind_ = Kind::none;
        bool handling_ = false;
        Clock::time_point since_{};  // its last activity; min(): only waits to close
        std::uint64_t activity_ = 0;
        std::list<Place*>::iterator at_;
        GiveWay give_way_;
    };

    explicit ConnectionTable(Limits limits, const brackmoor::Clock& clock = default_clock());

    // Admits, refuses or drops the connection of `client` (of `groups`); an
    // admitted one has just done something (activity 0). An unshared client
    // (an allowlisted proxy carrying many) has no share, only the bound.
    // `give_way` is called should it have to give way.
    Admission admit(Place& place, std::vector<std::string> groups, bool shared, GiveWay give_way);
    // It did something now (waits for a request, a request's first byte or
    // body bytes arrived, answer bytes went out). False once it has been given way.
    bool active(Place& place, std::uint64_t activity);
    // It handles a request: it never gives way until its next activity.
    // False once it has been given way.
    bool handling(Place& place, std::uint64_t activity);
    // Its last answer is out and it only waits to close (reading what its
    // client still sends, so that the answer is not reset away): it gives
    // way first. One that has been given way waits in the refusals' pool
    // instead, leaving room for the next to give way; false when that pool
    // is full (then it closes at once).
    bool closing(Place& place, std::uint64_t activity);

    // For tests: admitted connections, refusals, and groups listed.
    std::size_t admitted() const;
    std::size_t refusals() const;
    std::size_t groups() const;

private:
    struct Group {
        std::size_t admitted = 0;
        std::size_t refused = 0;
        // Its admitted connections, kept for a holder (widest group) only:
        // those handling a request, and the others by their last activity,
        // the quietest first.
        std::list<Place*> handling;
        std::list<Place*> others;
    };

    void leave(Place& place) noexcept;
    void detach(Place& place) noexcept;
    bool note(Place& place, std::uint64_t activity, bool handling, Clock::time_point since);
    Place* victim_for(const std::string& holder, Clock::time_point now);
    // Whether a holder of `holds` connections gives one up to an asker
    // holding `asker_holds` (or to itself): the listener's "fewer or itself".
    static bool gives_way_to(std::size_t holds, std::size_t asker_holds, bool itself);
    void forget_if_empty(const std::string& key) noexcept;
    std::size_t share_of(const Place& place, std::size_t index) const;

    const Limits limits_;
    const brackmoor::Clock& clock_;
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
// so large bodies cannot take it all. When the budget is full, unfinished
// bodies give way to the newcomer's bytes, the slowest first (fewest bytes
// a second since its header arrived; at a tie the oldest), whoever holds
// them: a fast upload is never cut for being large. They give way only
// when they make room for all of the newcomer's bytes; otherwise the
// newcomer is refused and nothing gives way. A body that gives way has its
// connection ended (answered busy) and its bytes leave the count at once,
// while its memory is freed as its connection closes (at most `releasing`
// bytes at a time).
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
        Clock::time_point started_{};
        std::size_t total_ = 0;
        std::size_t general_ = 0;  // outside the reserve
        std::size_t reserve_ = 0;
        std::list<Charge*>::iterator at_;
        CloseConnection close_;
    };

    explicit BodyBudget(Limits limits, const brackmoor::Clock& clock = default_clock());

    // Starts counting a body for a client (of `groups`), before any byte has
    // arrived; `declared` is its length when announced. `close` ends its
    // connection should the body have to give way.
    void start(Charge& charge, std::vector<std::string> groups, std::optional<std::size_t> declared,
               CloseConnection close);
    // Whether `take` would take `length` more bytes now; takes nothing.
    bool fits(const Charge& charge, std::size_t length) const;
    // Takes `bytes` more as they arrive: refused when past the client's
    // share or when not enough can give way (then nothing does); evicted
    // when this body gave way.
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
    };

    void give(Charge& charge) noexcept;
    bool within_shares(const Charge& charge, std::size_t bytes) const;
    bool victims_for(const Charge& charge, std::size_t bytes, bool small, std::vector<Charge*>& victims) const;
    void evict(Charge& victim, std::vector<CloseConnection>& closes);
    void add_held(const Charge& charge, std::size_t bytes);
    void remove_held(const Charge& charge, std::size_t bytes) noexcept;
    void forget_if_empty(const std::string& key) noexcept;

    const Limits limits_;
    const brackmoor::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Group> groups_;
    std::list<Charge*> unfinished_;  // oldest first
    std::size_t general_used_ = 0;
    std::size_t reserve_used_ = 0;
    std::size_t releasing_ = 0;
};

}  // namespace brackmoor::server::detail
