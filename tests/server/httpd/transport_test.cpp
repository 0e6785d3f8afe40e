/*
 * Checks how client addresses are brought into canonical form, how a request's peer and client are
 * held together, and how a forwarded header is read when the peer is a trusted proxy. Tables pair
 * inputs with an expected address or refusal text and are run in a loop. The refusal helper turns
 * a thrown RequestTransportError into its message, so that both outcomes compare as strings. The
 * resolver table catches the error itself, because it also inspects the context that a successful
 * call returns.
 */
#include "server/app/transport.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::server {
namespace {

constexpr const char* INVALID = "transport address is invalid";
constexpr const char* UNAVAILABLE = "trusted forwarded source is unavailable";

// Only RequestTransportError is caught, so another exception type escapes and fails the test. The
// word "accepted" marks a call that returned, which lets a table hold successes and error messages
// in one column.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const RequestTransportError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(CanonicalIp, AcceptsAndWritesCanonicalForms) {
    // An empty out marks an input that must be refused, as with the trailing x in the last row.
    struct Case { std::string in, out; };
    // Surrounding blanks and tabs are trimmed, and IPv4-mapped IPv6 becomes plain IPv4: in
    // ::FFFF:c000:0201 the bytes c0 00 02 01 read as 192.0.2.1.
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.1"},
        {"  198.51.100.7\t", "198.51.100.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::FFFF:c000:0201", "192.0.2.1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
        {"::102:304", "::102:304"},  // IPv4-compatible stays hexadecimal
        {"1::", "1::"},
        {"223.255.255.255", "223.255.255.255"},
        {"239.0.0.1x", ""},
    };
    for (const Case& c : cases) {
        if (c.out.empty()) {
            EXPECT_EQ(refusal([&] { canonical_ip(c.in); }), INVALID) << c.in;
        } else {
            EXPECT_EQ(canonical_ip(c.in), c.out) << c.in;
        }
    }
}

TEST(CanonicalIp, RefusesUnusableAddresses) {
    // The mapped rows show that unwrapping to IPv4 does not get an unspecified, multicast or
    // zero-padded address past the checks. The last literal is split because a hex escape takes in
    // the hex digits that follow it, so \xa0 would swallow the 192. Its no-break space is not
    // trimmed as a blank or tab is.
    const std::vector<std::string> refused = {
        "", "   ", "0.0.0.0", "::", "::ffff:0.0.0.0", "224.0.0.1", "239.255.255.250", "::ffff:224.0.0.1",
        "ff02::1", "255.255.255.255", "fe80::1%eth0", "192.0.2.1%1", "192.0.2.01", "192.0.2", "192.0.2.1.5",
        "192.0.2.256", "1.2.3.-4", "::ffff:01.2.3.4", "host.test", "2001:db8::1::2", "12345::1",
        "192.0.2.1/32", std::string(129, '1'), "\xc2\xa0" "192.0.2.1",
    };
    for (const std::string& text : refused) EXPECT_EQ(refusal([&] { canonical_ip(text); }), INVALID) << text;
}

TEST(RequestTransportContextTest, ConsistencyIpv4AndRedactedText) {
    RequestTransportContext direct = direct_transport_context("::ffff:198.51.100.7");
    EXPECT_EQ(direct.peer_address(), "198.51.100.7");
    EXPECT_EQ(direct.client_address(), "198.51.100.7");
    EXPECT_FALSE(direct.via_trusted_proxy());
    EXPECT_EQ(direct.require_ipv4_client(), "198.51.100.7");

    // With the proxy flag false, peer and client must be the same address.
    EXPECT_EQ(refusal([] { RequestTransportContext("192.0.2.1", "192.0.2.2", false); }),
              "direct transport source is inconsistent");
    // The proxy flag lifts the equality rule but not the address check on the client.
    EXPECT_EQ(refusal([] { RequestTransportContext("192.0.2.1", "0.0.0.0", true); }), INVALID);

    // An IPv6 client behind an IPv4 peer is a valid context; the refusal comes only when a caller
    // asks for IPv4.
    RequestTransportContext v6("192.0.2.1", "2001:db8::1", true);
    EXPECT_EQ(refusal([&] { v6.require_ipv4_client(); }), "transport client address is not IPv4");

    // The whole text is compared, so an address or header name printed by either stream operator
    // would fail here.
    std::ostringstream out;
    out << v6 << ' ' << TrustedProxyAddressResolver({"192.0.2.1"}, "X-Forwarded-For");
    EXPECT_EQ(out.str(), "RequestTransportContext(<redacted>) TrustedProxyAddressResolver(<redacted>)");
}

TEST(TrustedProxyAddressResolverTest, RefusesBadConfiguration) {
    std::vector<std::string> too_many;
    for (int i = 1; i <= 65; ++i) too_many.push_back("10.0.0." + std::to_string(i));
    std::vector<std::string> exactly_max(too_many.begin(), too_many.begin() + 64);
    struct Case { std::vector<std::string> allow; std::string header; int hops; std::string error; };
    const std::vector<Case> cases = {
        {{}, "X-Forwarded-For", 1, "trusted proxy allowlist is invalid"},
        {too_many, "X-Forwarded-For", 1, "trusted proxy allowlist is invalid"},
        {exactly_max, "X-Forwarded-For", 1, "accepted"},
        {{"192.0.2.1", "::ffff:192.0.2.1"}, "X-Forwarded-For", 1, "trusted proxy allowlist is invalid"},
        {{"192.0.2.0/24"}, "X-Forwarded-For", 1, "trusted proxy allowlist is invalid"},
        {{"192.0.2.1"}, "", 1, "forwarded header name is invalid"},
        {{"192.0.2.1"}, "X Forwarded", 1, "forwarded header name is invalid"},
        {{"192.0.2.1"}, "X-Forwarded:", 1, "forwarded header name is invalid"},
        {{"192.0.2.1"}, std::string(129, 'x'), 1, "forwarded header name is invalid"},
        {{"192.0.2.1"}, std::string(128, 'x'), 1, "accepted"},
        {{"192.0.2.1"}, "a!#$%&'*+-.^_`|~9", 1, "accepted"},
        {{"192.0.2.1"}, "X-Real-IP", 0, "trusted proxy depth is invalid"},
        {{"192.0.2.1"}, "X-Real-IP", 9, "trusted proxy depth is invalid"},
        {{"192.0.2.1"}, "X-Real-IP", 8, "accepted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { TrustedProxyAddressResolver(c.allow, c.header, c.hops); }), c.error)
            << c.header << " hops " << c.hops;
    }
}

TEST(TrustedProxyAddressResolverTest, ResolvesFromTheTrustedEnd) {
    const std::string seventeen = [] {
        std::string s = "192.0.2.1";
        for (int i = 0; i < 16; ++i) s += ", 192.0.2.1";
        return s;
    }();
    const std::string sixteen = seventeen.substr(11);
    struct Case {
        const char* what;
        std::vector<std::string> allow;
        int hops;
        std::string peer;
        HeaderList headers;
        std::string client;  // or the refusal text
        // Compared only when resolve returns, so its value in the refusal rows has no effect.
        bool via;
    };
    const std::vector<std::string> proxy = {"10.0.0.1"};
    const std::vector<std::string> two = {"10.0.0.1", "192.0.2.1"};
    const std::vector<Case> cases = {
        {"direct peer ignores the header", proxy, 1, "198.51.100.7", {{"X-Fwd", "203.0.113.9"}, {"X-Fwd", "x"}},
         "198.51.100.7", false},
        {"right-most entry", proxy, 1, "10.0.0.1", {{"x-fwd", "203.0.113.9, 192.0.2.1"}}, "192.0.2.1", true},
        {"mapped peer and entry", proxy, 1, "::ffff:10.0.0.1", {{"X-FWD", " ::ffff:192.0.2.7 "}}, "192.0.2.7", true},
        {"two hops, inner proxy trusted", two, 2, "10.0.0.1", {{"X-Fwd", "203.0.113.9,192.0.2.1"}}, "203.0.113.9",
         true},
        {"two hops, inner proxy not trusted", proxy, 2, "10.0.0.1", {{"X-Fwd", "203.0.113.9,192.0.2.1"}},
         UNAVAILABLE, false},
        {"two hops, inner entry not an address", two, 2, "10.0.0.1", {{"X-Fwd", "203.0.113.9,proxy"}},
         UNAVAILABLE, false},
        {"two hops, one entry", two, 2, "10.0.0.1", {{"X-Fwd", "192.0.2.1"}}, UNAVAILABLE, false},
        {"left entries never read", proxy, 1, "10.0.0.1", {{"X-Fwd", "garbage, 192.0.2.5"}}, "192.0.2.5", true},
        {"missing header", proxy, 1, "10.0.0.1", {{"Host", "a.test"}}, UNAVAILABLE, false},
        {"header twice", proxy, 1, "10.0.0.1", {{"X-Fwd", "192.0.2.5"}, {"x-fwd", "192.0.2.5"}}, UNAVAILABLE,
         false},
        {"empty value", proxy, 1, "10.0.0.1", {{"X-Fwd", ""}}, UNAVAILABLE, false},
        {"empty entry", proxy, 1, "10.0.0.1", {{"X-Fwd", "192.0.2.5,,192.0.2.6"}}, UNAVAILABLE, false},
        {"trailing comma", proxy, 1, "10.0.0.1", {{"X-Fwd", "192.0.2.5,"}}, UNAVAILABLE, false},
        {"sixteen entries", proxy, 1, "10.0.0.1", {{"X-Fwd", sixteen}}, "192.0.2.1", true},
        {"seventeen entries", proxy, 1, "10.0.0.1", {{"X-Fwd", seventeen}}, UNAVAILABLE, false},
        {"oversized value", proxy, 1, "10.0.0.1", {{"X-Fwd", std::string(1020, ' ') + "1.2.3.4, 192.0.2.5"}},
         UNAVAILABLE, false},
        {"value of exactly the limit", proxy, 1, "10.0.0.1", {{"X-Fwd", std::string(1015, ' ') + "192.0.2.5"}},
         "192.0.2.5", true},
        {"client not an address", proxy, 1, "10.0.0.1", {{"X-Fwd", "unknown"}}, INVALID, false},
        {"client refused address", proxy, 1, "10.0.0.1", {{"X-Fwd", "0.0.0.0"}}, INVALID, false},
        {"peer refused", proxy, 1, "fe80::1%lo", {{"X-Fwd", "192.0.2.5"}}, INVALID, false},
    };
    for (const Case& c : cases) {
        // Built outside the try block, so a configuration error fails the test instead of being
        // compared with a row's refusal text.
        TrustedProxyAddressResolver resolver(c.allow, "X-Fwd", c.hops);
        try {
            RequestTransportContext context = resolver.resolve(c.peer, c.headers);
            EXPECT_EQ(context.client_address(), c.client) << c.what;
            EXPECT_EQ(context.via_trusted_proxy(), c.via) << c.what;
            EXPECT_EQ(context.peer_address(), canonical_ip(c.peer)) << c.what;
        } catch (const RequestTransportError& e) {
            // A refusal where an address was expected fails here, as the message differs from the
            // address. A success where a refusal was expected fails at the client_address
            // comparison in the same way.
            EXPECT_EQ(std::string(e.what()), c.client) << c.what;
        }
    }
}

}  // namespace
}  // namespace brackmoor::server
