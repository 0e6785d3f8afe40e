/*
 * Checks which administrator requests the access policy admits and what the access recorder stores
 * about a sign-in. Each request starts as a transport context, either through a proxy or direct,
 * and is then reduced to the facts the policy reads. Refusals are compared by their exact message,
 * which a shared helper captures, so rewording an error in the policy or recorder breaks these
 * tests. The recorder runs over an in-memory history whose next answer can be swapped, which shows
 * how store results and store failures reach the caller.
 */
#include "server/accounts/admin_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "server/app/transport.hpp"

namespace {

namespace accounts = brackmoor::server::accounts;
using accounts::AdminAccessPolicy;
using accounts::AdminTransportError;
using accounts::AdminTransportFacts;
using accounts::TrustedSuccessfulAccessRecorder;
using brackmoor::server::RequestTransportContext;
using brackmoor::server::TrustedProxyAddressResolver;

// Apache at 10.1.0.5 and 10.1.0.6; a second proxy 10.1.0.9 the transport trusts but the policy does not.
const TrustedProxyAddressResolver RESOLVER({"10.1.0.5", "10.1.0.6", "10.1.0.9"}, "X-Forwarded-For");

// The resolver reads the client from the forwarding header because the peer is on its list, so the
// second argument becomes the client address the policy sees.
RequestTransportContext via(const char* peer, const char* client) {
    return RESOLVER.resolve(peer, {{"X-Forwarded-For", client}});
}

// Callers keep the context in a named object that outlives the returned facts.
AdminTransportFacts facts(const RequestTransportContext& c) {
    return {c.peer_address(), c.client_address(), c.via_trusted_proxy()};
}

// Turns the outcome of a call into text. Only AdminTransportError is caught, so an exception of
// another type escapes and fails the test: a matching message also proves the error type.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const AdminTransportError& e) {
        return e.what();
    }
    return "accepted";
}

const AdminAccessPolicy POLICY({"10.1.0.5", "10.1.0.6"}, {"192.0.2.0/24", "2001:db8::/32"});

TEST(AdminAccessPolicy, TransportRuleAndAllowlist) {
    struct Case {
        const char* name;
        RequestTransportContext context;
        // authorize adds the client allowlist to the transport rule, so the two columns differ
        // only where Apache delivered a client outside both networks.
        const char* authorize;
        const char* trusted;  // trusted_client_address and preflight alike
    };
    const char* not_apache = "admin request did not arrive through trusted Apache";
    const Case cases[] = {
        {"allowlisted client through Apache", via("10.1.0.5", "192.0.2.44"), "accepted", "accepted"},
        {"client outside every network", via("10.1.0.6", "198.51.100.1"), "admin client source is not allowlisted",
         "accepted"},
        {"direct request from an Apache peer", brackmoor::server::direct_transport_context("10.1.0.5"), not_apache,
         not_apache},
        {"direct request from an allowlisted address", brackmoor::server::direct_transport_context("192.0.2.7"),
         not_apache, not_apache},
        {"trusted proxy that is not Apache", via("10.1.0.9", "192.0.2.44"), not_apache, not_apache},
        {"IPv4 client never matches an IPv6 network", via("10.1.0.5", "198.51.100.2"),
         "admin client source is not allowlisted", "accepted"},
        {"IPv4-mapped client matched as IPv4", via("10.1.0.5", "::ffff:192.0.2.9"), "accepted", "accepted"},
        {"IPv6 client", via("10.1.0.5", "2001:db8:5::1"), "accepted", "accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdminTransportFacts f = facts(c.context);
        EXPECT_EQ(refusal([&] { POLICY.authorize(&f); }), c.authorize);
        EXPECT_EQ(refusal([&] { POLICY.trusted_client_address(&f); }), c.trusted);
    }
    // A null context is refused with its own message rather than dereferenced.
    EXPECT_EQ(refusal([&] { POLICY.authorize(nullptr); }), "admin transport context is invalid");
    const RequestTransportContext mapped_context = via("10.1.0.5", "::ffff:192.0.2.9");
    AdminTransportFacts mapped = facts(mapped_context);
    // The result carries the plain IPv4 form, so a client has one spelling however the proxy wrote
    // it.
    EXPECT_EQ(POLICY.authorize(&mapped).client_address(), "192.0.2.9");
}

TEST(AdminAccessPolicy, ConstructionRefusals) {
    const char* peers_bad = "admin Apache peer allowlist is invalid";
    const char* nets_bad = "admin client allowlist is invalid";
    struct Case {
        std::vector<std::string> peers;
        std::vector<std::string> networks;
        const char* outcome;
    };
    // Networks must have no host bits set, and a range that is wholly multicast is refused: the
    // IPv4 multicast /4 fails, while the /3 with the same base also covers non-multicast addresses
    // and passes. Peers must be single addresses, and they are compared after an IPv4-mapped form
    // is reduced to IPv4, so the two spellings of one peer count as a duplicate.
    const Case cases[] = {
        {{"10.1.0.5"}, {"10.0.0.1/8"}, nets_bad},
        {{"10.1.0.5"}, {"10.0.0.0/8"}, "accepted"},
        {{"10.1.0.5"}, {"0.0.0.0/0"}, "accepted"},
        {{"10.1.0.5"}, {"255.255.255.255"}, nets_bad},
        {{"10.1.0.5"}, {"0.0.0.0"}, nets_bad},
        {{"10.1.0.5"}, {"::/128"}, nets_bad},
        {{"10.1.0.5"}, {"224.0.0.0/4"}, nets_bad},
        {{"10.1.0.5"}, {"224.0.0.0/3"}, "accepted"},
        {{"10.1.0.5"}, {"ff02::/16"}, nets_bad},
        {{"10.1.0.5"}, {"10.0.0.0/8", "10.0.0.0/8"}, nets_bad},
        {{"10.1.0.5"}, {"10.0.0.0/33"}, nets_bad},
        {{"10.1.0.5"}, {"fe80::1%eth0/128"}, nets_bad},
        {{"10.1.0.5"}, {}, nets_bad},
        {{"10.1.0.5"}, std::vector<std::string>(65, "10.0.0.0/8"), nets_bad},
        {{}, {"10.0.0.0/8"}, peers_bad},
        {{"10.1.0.5", "10.1.0.5"}, {"10.0.0.0/8"}, peers_bad},
        {{"10.1.0.5", "::ffff:10.1.0.5"}, {"10.0.0.0/8"}, peers_bad},
        {{"10.1.0.0/24"}, {"10.0.0.0/8"}, peers_bad},
        {std::vector<std::string>(9, "10.1.0.5"), {"10.0.0.0/8"}, peers_bad},
    };
    for (const Case& c : cases) {
        // front() on an empty vector is undefined, so the case without networks gets a label of
        // its own.
        SCOPED_TRACE(c.networks.empty() ? std::string("none") : c.networks.front());
        EXPECT_EQ(refusal([&] { AdminAccessPolicy(c.peers, c.networks); }), c.outcome);
    }
}

struct CountingHistory : accounts::SuccessfulAccessHistoryPort {
    std::function<std::int64_t()> answer = [] { return 1; };
    std::vector<std::string> addresses;
    std::int64_t record_successful_sign_in(const std::string&, const std::string& client_address,
                                           accounts::UtcTime) override {
        // Stored before the answer runs, so the address is kept even when the answer throws.
        addresses.push_back(client_address);
        return answer();
    }
};

TEST(AdminAccessPolicy, RecorderWritesTheTransportAddressAndChecksTheCount) {
    auto history = std::make_shared<CountingHistory>();
    // The recorder shares this history object, so assigning a new answer later changes what its
    // next call receives.
    TrustedSuccessfulAccessRecorder recorder(std::make_shared<AdminAccessPolicy>(POLICY), history);
    const std::string account(32, 'a');
    const RequestTransportContext outside_context = via("10.1.0.5", "198.51.100.1");
    AdminTransportFacts outside = facts(outside_context);
    recorder.preflight(&outside);
    // This client is outside the allowlist, yet both calls succeed: the recorder asks only for the
    // transport rule. The returned 1 is the history's default answer passed through.
    EXPECT_EQ(recorder.record_successful_sign_in(account, &outside, {}), 1);
    EXPECT_EQ(history->addresses, std::vector<std::string>{"198.51.100.1"});

    const char* unavailable = "admin access history is unavailable";
    struct Case {
        std::function<std::int64_t()> answer;
        const char* outcome;
    };
    // A usable count is positive and below the 64-bit maximum. A general store exception is turned
    // into the unavailable message, while an AdminTransportError keeps its own text.
    const Case cases[] = {
        {[] { return 0; }, unavailable},
        {[] { return -3; }, unavailable},
        {[] { return std::numeric_limits<std::int64_t>::max(); }, unavailable},
        {[]() -> std::int64_t { throw std::runtime_error("disk"); }, unavailable},
        {[]() -> std::int64_t { throw AdminTransportError("admin client source is not allowlisted"); },
         "admin client source is not allowlisted"},
        {[] { return 41; }, "accepted"},
    };
    for (const Case& c : cases) {
        history->answer = c.answer;
        EXPECT_EQ(refusal([&] { recorder.record_successful_sign_in(account, &outside, {}); }), c.outcome);
    }
    const RequestTransportContext direct_context = brackmoor::server::direct_transport_context("10.1.0.5");
    AdminTransportFacts direct = facts(direct_context);
    EXPECT_EQ(refusal([&] { recorder.preflight(&direct); }), "admin request did not arrive through trusted Apache");
    // The last case left the store answering 41, which is acceptable, so this refusal comes from
    // the identifier alone.
    EXPECT_EQ(refusal([&] { recorder.record_successful_sign_in("ABC", &outside, {}); }),
              "account identifier is invalid");
    EXPECT_EQ(refusal([&] { TrustedSuccessfulAccessRecorder(nullptr, history); }),
              "admin access-history policy is invalid");
    EXPECT_EQ(refusal([&] { TrustedSuccessfulAccessRecorder(std::make_shared<AdminAccessPolicy>(POLICY), nullptr); }),
              "admin access-history store is invalid");
}

}  // namespace
