// The listener's shares of its two bounds, rule by rule, without sockets:
// who is counted together, who gives way when a bound is full, and that
// every table empties once its connections and bodies are gone.
#include "server/app/httpd_shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace brackmoor::server::detail {
namespace {

TEST(ListenerShares, AClientCountsInItsAddressOrItsSlash64AndSlash48) {
    const auto groups = client_groups;
    EXPECT_EQ(groups("203.0.113.7").size(), 1u);
    EXPECT_NE(groups("203.0.113.7"), groups("203.0.113.8"));
    // An IPv4-mapped peer is never one of the IPv6 groups.
    EXPECT_NE(groups("203.0.113.7").front(), groups("::ffff:203.0.113.7").front());

    const std::vector<std::string> host = groups("2001:db8:1:2:aaaa::1");
    ASSERT_EQ(host.size(), 2u);
    EXPECT_EQ(groups("2001:db8:1:2:ffff:ffff:ffff:ffff"), host);  // the same /64
    const std::vector<std::string> neighbour = groups("2001:db8:1:3::1");
    EXPECT_NE(neighbour.front(), host.front());  // another /64 ...
    EXPECT_EQ(neighbour.back(), host.back());    // ... of the same /48
    EXPECT_EQ(groups("2001:db8:1:ffff::1").back(), host.back());
    EXPECT_NE(groups("2001:db8:2::1").back(), host.back());  // the next /48
    EXPECT_NE(groups("2001:db8:1::").front(), groups("2001:db8:0:1::").front());

    EXPECT_EQ(groups("not an address"), std::vector<std::string>{"?not an address"});
}

using namespace std::chrono_literals;

// A connection in the table, with a record of whether it was asked to give
// way and with what count of activities.
struct Connection {
    ConnectionTable::Place place;
    std::uint64_t activity = 0;
    bool closed = false;
    std::optional<std::uint64_t> told;
    ConnectionTable::Admission admit(ConnectionTable& table, const std::string& client, bool shared = true) {
        return table.admit(place, client_groups(client), shared, [this](std::uint64_t at) {
            closed = true;
            told = at;
        });
    }
    bool act(ConnectionTable& table) { return table.active(place, ++activity); }
    bool handle(ConnectionTable& table) { return table.handling(place, ++activity); }
};

using Admission = ConnectionTable::Admission;

TEST(ListenerShares, AtTheConnectionBoundOnlyAConnectionDoingNothingGivesWay) {
    ManualClock clock;
    ConnectionTable table({.connections = 8, .share = 4, .refusals = 2, .closing = 2, .quiet = 3s}, clock);
    std::vector<std::unique_ptr<Connection>> a, b, newcomers;
    const auto open = [&](std::vector<std::unique_ptr<Connection>>& into, const std::string& client) {
        into.push_back(std::make_unique<Connection>());
        return into.back()->admit(table, client);
    };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(open(a, "192.0.2.1"), Admission::admitted);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(open(b, "192.0.2.2"), Admission::admitted);
    // Past its share a client is refused, and past twice its share (or with
    // the refusals' pool full) dropped; refusals never count in the bound.
    EXPECT_EQ(open(a, "192.0.2.1"), Admission::refused);
    EXPECT_EQ(open(b, "192.0.2.2"), Admission::refused);
    EXPECT_EQ(open(b, "192.0.2.2"), Admission::dropped);  // the pool holds two
    EXPECT_EQ(table.admitted(), 8u);
    EXPECT_EQ(table.refusals(), 2u);
    a.pop_back();
    b.pop_back();
    b.pop_back();

    b.pop_back();  // B holds three, and C one from a second later

    // A, the holder with the most, sends a request on each of its
    // connections every second (a hunter's game windows and launcher); B
    // and C idle. Just short of quiet nothing gives way; then only B's and
    // C's do, of the holder with the most the quietest first, while A's are
    // never touched.
    clock.advance(1s);
    std::vector<std::unique_ptr<Connection>> c;
    ASSERT_EQ(open(c, "192.0.2.3"), Admission::admitted);
    clock.advance(1999ms);
    for (auto& connection : a) ASSERT_TRUE(connection->act(table));
    EXPECT_EQ(open(newcomers, "192.0.2.9"), Admission::refused);
    newcomers.clear();
    clock.advance(1ms);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(open(newcomers, "192.0.2." + std::to_string(10 + round)), Admission::admitted) << round;
        EXPECT_TRUE(b[round]->closed) << round;
        EXPECT_EQ(b[round]->told, 0u);  // it had reported nothing since it was admitted
        for (auto& connection : a) ASSERT_TRUE(connection->act(table));
        clock.advance(1s);
    }
    // Two have given way but not closed yet, all the table lets go at once:
    // B's last, quiet too, stays until one of them has closed.
    EXPECT_EQ(open(newcomers, "192.0.2.20"), Admission::refused);
    newcomers.pop_back();
    EXPECT_FALSE(b[2]->closed);
    // Answered and lingering until its client is done, one that gave way
    // waits among the refusals instead, leaving room for the next.
    EXPECT_TRUE(table.closing(b[0]->place, ++b[0]->activity));
    EXPECT_EQ(table.refusals(), 1u);
    // B and C hold one each now: the quieter, B's, gives way.
    EXPECT_EQ(open(newcomers, "192.0.2.20"), Admission::admitted);
    EXPECT_TRUE(b[2]->closed);
    EXPECT_FALSE(c[0]->closed);
    // What gave way learns it when it next reports, whatever it does.
    EXPECT_FALSE(b[2]->act(table));
    EXPECT_FALSE(b[2]->handle(table));
    // With the refusals' pool full (two), one that gave way closes at once.
    EXPECT_TRUE(table.closing(b[1]->place, ++b[1]->activity));
    EXPECT_FALSE(table.closing(b[2]->place, ++b[2]->activity));
    EXPECT_EQ(table.refusals(), 2u);
    b.clear();

    // A connection handling a request never gives way, however long it
    // takes; one whose answer is out and only waits to close gives way at once.
    ASSERT_TRUE(a[0]->handle(table));
    ASSERT_EQ(open(newcomers, "192.0.2.21"), Admission::admitted);
    EXPECT_TRUE(c[0]->closed);
    c.clear();
    clock.advance(1h);
    for (std::size_t i = 1; i < a.size(); ++i) ASSERT_TRUE(a[i]->act(table));
    for (auto& connection : newcomers) ASSERT_TRUE(connection->act(table));
    EXPECT_EQ(open(newcomers, "192.0.2.22"), Admission::refused);
    newcomers.pop_back();
    table.closing(a[2]->place, ++a[2]->activity);
    EXPECT_EQ(open(newcomers, "192.0.2.22"), Admission::admitted);
    EXPECT_TRUE(a[2]->closed);
    EXPECT_EQ(a[2]->told, a[2]->activity);
    EXPECT_FALSE(a[0]->closed || a[1]->closed || a[3]->closed);

    a.clear();
    newcomers.clear();
    EXPECT_EQ(table.admitted(), 0u);
    EXPECT_EQ(table.refusals(), 0u);
    EXPECT_EQ(table.groups(), 0u);
}

TEST(ListenerShares, ANewcomerTakesOnlyFromAHolderWithMoreOrFromItself) {
    ManualClock clock;
    ConnectionTable table({.connections = 4, .share = 4, .refusals = 4, .closing = 4, .quiet = 3s}, clock);
    std::vector<std::unique_ptr<Connection>> held;
    const auto open = [&](const std::string& client) {
        held.push_back(std::make_unique<Connection>());
        const Admission admission = held.back()->admit(table, client);
        clock.advance(3s);  // each is quiet by the next one's arrival
        return admission;
    };
    for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.3"}) ASSERT_EQ(open(client), Admission::admitted);
    // 192.0.2.1 holds one, as many as 192.0.2.2: only 192.0.2.3, with two, gives way to it.
    ASSERT_EQ(open("192.0.2.1"), Admission::admitted);
    EXPECT_TRUE(held[2]->closed);
    EXPECT_FALSE(held[0]->closed || held[1]->closed || held[3]->closed);
    // Now 192.0.2.1 holds the most; 192.0.2.3's last one handles a request.
    // Nobody with fewer gives way to 192.0.2.1: its own quietest does.
    ASSERT_TRUE(held[3]->handle(table));
    ASSERT_EQ(open("192.0.2.1"), Admission::admitted);
    EXPECT_TRUE(held[0]->closed);
    EXPECT_FALSE(held[1]->closed || held[4]->closed);
    // A newcomer takes from the one with the most.
    ASSERT_EQ(open("192.0.2.4"), Admission::admitted);
    EXPECT_TRUE(held[4]->closed);
    EXPECT_FALSE(held[1]->closed || held[5]->closed);
    held.clear();
    EXPECT_EQ(table.groups(), 0u);
}

TEST(ListenerShares, OneIPv6ClientsManySlash64sAreOneHolder) {
    ConnectionTable table({.connections = 64, .share = 2, .refusals = 64, .closing = 4, .quiet = 3s});
    std::vector<std::unique_ptr<Connection>> held;
    const auto open = [&](const std::string& client) {
        held.push_back(std::make_unique<Connection>());
        return held.back()->admit(table, client);
    };
    // Each /64 holds its share of two ...
    ASSERT_EQ(open("2001:db8:7:1::1"), Admission::admitted);
    ASSERT_EQ(open("2001:db8:7:1::2"), Admission::admitted);
    EXPECT_EQ(open("2001:db8:7:1::3"), Admission::refused);
    // ... and all of the /48's together four shares.
    for (int net = 2; net <= 4; ++net) {
        for (int host = 1; host <= 2; ++host) {
            ASSERT_EQ(open("2001:db8:7:" + std::to_string(net) + "::" + std::to_string(host)), Admission::admitted);
        }
    }
    EXPECT_EQ(open("2001:db8:7:5::1"), Admission::refused);
    EXPECT_EQ(open("2001:db8:7:ffff::1"), Admission::refused);
    EXPECT_EQ(open("2001:db8:8:5::1"), Admission::admitted);  // another /48
    EXPECT_EQ(table.admitted(), 9u);
    // An allowlisted proxy has no share: only the bound holds it.
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<Connection>());
        ASSERT_EQ(held.back()->admit(table, "192.0.2.200", false), Admission::admitted) << i;
    }
    held.clear();
    EXPECT_EQ(table.refusals(), 0u);
    EXPECT_EQ(table.groups(), 0u);
}

// A request body in the budget, with a record of whether its connection was told to close.
struct Body {
    BodyBudget::Charge charge;
    bool closed = false;
    void start(BodyBudget& budget, const std::string& client, std::optional<std::size_t> declared) {
        budget.start(charge, client_groups(client), declared, [this] { closed = true; });
    }
};

using Take = BodyBudget::Take;

TEST(ListenerShares, AFullBodyBudgetKeepsItsReserveAndTheSlowestBodyGivesWay) {
    ManualClock clock;
    // 800 bytes for any body, 200 more for bodies of at most 100.
    BodyBudget budget({.total = 1000, .reserve = 200, .small_body = 100, .share = 400, .releasing = 300},
                      clock);
    std::vector<std::unique_ptr<Body>> bodies;
    const auto body = [&](const std::string& client, std::optional<std::size_t> declared) -> Body& {
        bodies.push_back(std::make_unique<Body>());
        bodies.back()->start(budget, client, declared);
        return *bodies.back();
    };
    Body& a1 = body("192.0.2.1", 400);
    Body& b1 = body("192.0.2.2", 300);
    Body& c1 = body("192.0.2.3", std::nullopt);  // chunked
    ASSERT_EQ(budget.take(a1.charge, 400), Take::taken);
    EXPECT_EQ(budget.take(a1.charge, 1), Take::refused);  // past its share
    ASSERT_EQ(budget.take(b1.charge, 300), Take::taken);
    ASSERT_EQ(budget.take(c1.charge, 100), Take::taken);  // small so far: the last of the general part
    // A's and B's bodies have arrived whole: they are handled, and never give way.
    ASSERT_TRUE(budget.finish(a1.charge));
    ASSERT_TRUE(budget.finish(b1.charge));
    // A large body finds no room outside the reserve, and C, with less than it would hold, gives none.
    Body& d1 = body("192.0.2.4", 300);
    EXPECT_FALSE(budget.fits(d1.charge, 300));
    EXPECT_EQ(budget.take(d1.charge, 300), Take::refused);
    // Small bodies still have the reserve.
    Body& e1 = body("192.0.2.5", 100);
    ASSERT_EQ(budget.take(e1.charge, 100), Take::taken);
    Body& c2 = body("192.0.2.3", 100);
    ASSERT_EQ(budget.take(c2.charge, 50), Take::taken);
    // The chunked body grows past the small bound: it would need room outside the reserve.
    EXPECT_EQ(budget.take(c1.charge, 1), Take::refused);
    EXPECT_EQ(budget.used(), 950u);
    EXPECT_FALSE(a1.closed || b1.closed || c1.closed || c2.closed || d1.closed || e1.closed);

    // Full: a newcomer's body takes the place of the slowest unfinished
    // one (C's second, 50 bytes in the same second as C's first and E's
    // 100; A and B, all handled, hold more).
    clock.advance(1s);
    Body& f1 = body("192.0.2.6", 80);
    EXPECT_TRUE(budget.fits(f1.charge, 80));
    ASSERT_EQ(budget.take(f1.charge, 80), Take::taken);
    EXPECT_TRUE(c2.closed);
    EXPECT_FALSE(a1.closed || b1.closed || c1.closed || e1.closed);
    EXPECT_EQ(budget.take(c2.charge, 1), Take::evicted);
    EXPECT_FALSE(budget.finish(c2.charge));
    EXPECT_EQ(budget.used(), 980u);
    bodies.clear();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.groups(), 0u);
}

TEST(ListenerShares, AChunkedBodyGrowingPastTheSmallBoundLeavesTheReserve) {
    BodyBudget budget({.total = 300, .reserve = 100, .small_body = 100, .share = 300, .releasing = 100});
    auto x = std::make_unique<Body>(), y = std::make_unique<Body>();
    Body z, w;
    x->start(budget, "192.0.2.1", std::nullopt);
    y->start(budget, "192.0.2.1", std::nullopt);
    z.start(budget, "192.0.2.1", std::nullopt);
    ASSERT_EQ(budget.take(x->charge, 100), Take::taken);
    ASSERT_EQ(budget.take(y->charge, 100), Take::taken);
    ASSERT_TRUE(budget.finish(y->charge));  // handled: it never gives way
    ASSERT_EQ(budget.take(z.charge, 50), Take::taken);  // in the reserve
    x.reset();
    EXPECT_EQ(budget.take(z.charge, 51), Take::refused);  // 101 outside the reserve, 100 free there
    ASSERT_EQ(budget.take(z.charge, 50), Take::taken);    // still small: 50 in each part
    y.reset();
    ASSERT_EQ(budget.take(z.charge, 1), Take::taken);  // all 101 outside the reserve now
    EXPECT_EQ(budget.used(), 101u);
    // The whole reserve is free again for a small body.
    w.start(budget, "192.0.2.2", 100);
    EXPECT_EQ(budget.take(w.charge, 100), Take::taken);
    EXPECT_EQ(budget.used(), 201u);
}

// An honest large upload arriving fast is never cut for being the largest:
// the slowest bodies give way, and only when they make room for all of the
// newcomer's bytes, so a refused newcomer closes nothing.
TEST(ListenerShares, TheSlowestBodiesGiveWayOnlyWhenThatMakesRoom) {
    ManualClock clock;
    BodyBudget budget({.total = 1000, .reserve = 0, .small_body = 0, .share = 1000, .releasing = 300}, clock);
    const auto start = [&](const char* client, std::size_t declared) {
        auto body = std::make_unique<Body>();
        body->start(budget, client, declared);
        return body;
    };
    auto slow_one = start("192.0.2.1", 100);
    auto upload = start("192.0.2.2", 600);
    ASSERT_EQ(budget.take(slow_one->charge, 100), Take::taken);
    clock.advance(1s);
    ASSERT_EQ(budget.take(upload->charge, 300), Take::taken);
    auto slow_two = start("192.0.2.3", 100);
    ASSERT_EQ(budget.take(slow_two->charge, 100), Take::taken);
    clock.advance(1s);
    ASSERT_EQ(budget.take(upload->charge, 300), Take::taken);
    // 800 held: the upload 600 at 300 a second, the others 100 each at 50 and 100 a second.
    auto newcomer = start("192.0.2.4", 300);
    EXPECT_TRUE(budget.fits(newcomer->charge, 300));
    ASSERT_EQ(budget.take(newcomer->charge, 300), Take::taken);
    EXPECT_TRUE(slow_one->closed);
    EXPECT_FALSE(upload->closed || slow_two->closed);

    // 250 more would need the second slow body and another whose bytes
    // exceed what may be freed at once (300, 100 of them still being
    // freed): refused, and nothing gives way.
    auto next = start("192.0.2.5", 250);
    const std::pair<std::size_t, bool> asks[] = {{250, false}, {101, false}, {100, true}};
    for (const auto& [bytes, fits] : asks) EXPECT_EQ(budget.fits(next->charge, bytes), fits) << bytes;
    EXPECT_EQ(budget.take(next->charge, 250), Take::refused);
    EXPECT_FALSE(slow_two->closed || upload->closed || newcomer->closed);
    ASSERT_EQ(budget.take(next->charge, 100), Take::taken);
    EXPECT_TRUE(slow_two->closed);
    EXPECT_FALSE(upload->closed || newcomer->closed);
    EXPECT_EQ(budget.used(), 1000u);
    // Once the bodies that gave way are freed, and the upload has finished,
    // the newcomer's own body can give way to the next one's rest.
    slow_one.reset();
    slow_two.reset();
    ASSERT_TRUE(budget.finish(upload->charge));
    clock.advance(1s);
    EXPECT_EQ(budget.take(next->charge, 150), Take::taken);
    EXPECT_TRUE(newcomer->closed);
    EXPECT_FALSE(upload->closed);
}

}  // namespace
}  // namespace brackmoor::server::detail
