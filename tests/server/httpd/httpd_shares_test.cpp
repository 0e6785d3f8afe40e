// The listener's shares of its two bounds, rule by rule, without sockets:
// who is counted together, who gives way when a bound is full, and that
// every table empties once its connections and bodies are gone.
#include "server/app/httpd_shares.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A connection in the table, with a record of whether it was told to close.
struct Connection {
    ConnectionTable::Place place;
    bool closed = false;
    ConnectionTable::Admission admit(ConnectionTable& table, const std::string& client, bool shared = true) {
        return table.admit(place, client_groups(client), shared, [this] { closed = true; });
    }
};

using Admission = ConnectionTable::Admission;

TEST(ListenerShares, AtTheConnectionBoundTheHolderWithTheMostGivesWay) {
    ConnectionTable table({.connections = 8, .share = 4, .refusals = 2, .closing = 2});
    std::vector<std::unique_ptr<Connection>> a, b;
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

    // Every connection handles a request: none may give way, so the newcomer is refused.
    for (auto& c : a) ASSERT_TRUE(table.busy(c->place));
    for (auto& c : b) ASSERT_TRUE(table.busy(c->place));
    std::vector<std::unique_ptr<Connection>> newcomers;
    EXPECT_EQ(open(newcomers, "192.0.2.9"), Admission::refused);
    newcomers.clear();

    // A's third waits for a request, then its second; B's second reads a
    // body and its third a header. At a tie either holder may give way,
    // each its oldest waiting connection first.
    table.waiting(a[2]->place);
    table.waiting(a[1]->place);
    ASSERT_TRUE(table.reading_body(b[1]->place));
    table.waiting(b[2]->place);
    EXPECT_EQ(open(newcomers, "192.0.2.9"), Admission::admitted);
    EXPECT_TRUE(a[2]->closed != b[2]->closed);
    Connection& first = a[2]->closed ? *a[2] : *b[2];
    // What gave way is not served any more, whatever arrives on it.
    EXPECT_FALSE(table.busy(first.place));
    EXPECT_FALSE(table.reading_body(first.place));
    EXPECT_EQ(table.admitted(), 8u);
    // The other holder has more now and gives way next.
    EXPECT_EQ(open(newcomers, "192.0.2.10"), Admission::admitted);
    EXPECT_TRUE(a[2]->closed && b[2]->closed);
    a[2].reset();  // both have closed
    b[2].reset();

    // A's next waits for a request; B's reading a body goes when nothing of B's waits.
    EXPECT_EQ(open(newcomers, "192.0.2.11"), Admission::admitted);
    EXPECT_EQ(open(newcomers, "192.0.2.12"), Admission::admitted);
    EXPECT_TRUE(a[1]->closed && b[1]->closed);
    EXPECT_FALSE(a[0]->closed || a[3]->closed || b[0]->closed || b[3]->closed);

    // Two have given way but not closed yet, all the table lets go at once:
    // the next newcomer is refused until one of them has closed.
    table.waiting(a[0]->place);
    EXPECT_EQ(open(newcomers, "192.0.2.13"), Admission::refused);
    newcomers.pop_back();
    a[1].reset();
    EXPECT_EQ(open(newcomers, "192.0.2.13"), Admission::admitted);
    EXPECT_TRUE(a[0]->closed);

    a.clear();
    b.clear();
    newcomers.clear();
    EXPECT_EQ(table.admitted(), 0u);
    EXPECT_EQ(table.refusals(), 0u);
    EXPECT_EQ(table.groups(), 0u);
}

TEST(ListenerShares, ANewcomerTakesOnlyFromAHolderWithMoreOrFromItself) {
    ConnectionTable table({.connections = 4, .share = 4, .refusals = 4, .closing = 4});
    std::vector<std::unique_ptr<Connection>> held;
    const auto open = [&](const std::string& client) {
        held.push_back(std::make_unique<Connection>());
        const Admission admission = held.back()->admit(table, client);
        table.waiting(held.back()->place);
        return admission;
    };
    for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.3"}) ASSERT_EQ(open(client), Admission::admitted);
    // 192.0.2.1 holds one, as many as 192.0.2.2: only 192.0.2.3, with two, gives way to it.
    ASSERT_EQ(open("192.0.2.1"), Admission::admitted);
    EXPECT_TRUE(held[2]->closed);
    EXPECT_FALSE(held[0]->closed || held[1]->closed || held[3]->closed);
    // Now 192.0.2.1 holds the most; 192.0.2.3's last one handles a request.
    // Nobody with fewer gives way to 192.0.2.1: its own oldest does.
    ASSERT_TRUE(table.busy(held[3]->place));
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
    ConnectionTable table({.connections = 64, .share = 2, .refusals = 64, .closing = 4});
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

TEST(ListenerShares, AFullBodyBudgetKeepsItsReserveAndTakesFromTheHolderWithTheMost) {
    // 800 bytes for any body, 200 more for bodies of at most 100.
    BodyBudget budget({.total = 1000, .reserve = 200, .small_body = 100, .share = 400, .releasing = 300});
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

    // Full: a newcomer's body takes the place of the oldest unfinished body
    // of the holder with the most (C, 150; A and B hold more, all handled).
    Body& f1 = body("192.0.2.6", 80);
    EXPECT_TRUE(budget.fits(f1.charge, 80));
    ASSERT_EQ(budget.take(f1.charge, 80), Take::taken);
    EXPECT_TRUE(c1.closed);
    EXPECT_FALSE(a1.closed || b1.closed || c2.closed || e1.closed);
    EXPECT_EQ(budget.take(c1.charge, 1), Take::evicted);
    EXPECT_FALSE(budget.finish(c1.charge));
    EXPECT_EQ(budget.used(), 930u);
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

TEST(ListenerShares, BodiesGiveWayToAHolderWithLessAndOnlyWhileTheyAreFreed) {
    BodyBudget budget({.total = 750, .reserve = 0, .small_body = 0, .share = 800, .releasing = 400});
    std::vector<std::unique_ptr<Body>> held;
    const std::pair<const char*, std::size_t> bodies[] = {
        {"192.0.2.1", 200}, {"192.0.2.1", 200}, {"192.0.2.1", 200}, {"192.0.2.2", 150}};
    for (const auto& [client, size] : bodies) {
        held.push_back(std::make_unique<Body>());
        held.back()->start(budget, client, size);
        ASSERT_EQ(budget.take(held.back()->charge, size), Take::taken);
    }
    // The holder with the most never takes from itself, nor from one with less.
    Body own;
    own.start(budget, "192.0.2.1", 10);
    EXPECT_FALSE(budget.fits(own.charge, 10));
    EXPECT_EQ(budget.take(own.charge, 10), Take::refused);
    // A newcomer of 300 takes two bodies' places, each the oldest of the holder with the most.
    Body newcomer;
    newcomer.start(budget, "192.0.2.3", 300);
    ASSERT_EQ(budget.take(newcomer.charge, 300), Take::taken);
    EXPECT_TRUE(held[0]->closed && held[1]->closed);
    EXPECT_FALSE(held[2]->closed || held[3]->closed);
    ASSERT_TRUE(budget.finish(newcomer.charge));
    // 400 bytes are being freed: no more may give way until some of them are.
    Body next;
    next.start(budget, "192.0.2.4", 101);
    ASSERT_EQ(budget.take(next.charge, 100), Take::taken);  // the room the newcomer left
    EXPECT_EQ(budget.take(next.charge, 1), Take::refused);
    EXPECT_FALSE(held[2]->closed);
    held[0].reset();
    EXPECT_EQ(budget.take(next.charge, 1), Take::taken);
    EXPECT_TRUE(held[2]->closed);
    EXPECT_FALSE(held[3]->closed);
}

}  // namespace
}  // namespace brackmoor::server::detail
