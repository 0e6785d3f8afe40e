// The NAT admission channel against the sidecar stand-in on real loopback
// TCP and UDP sockets, its construction and argument checks, and the frames
// checked byte for byte against python3's struct and hmac.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "common/json_oracle.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using brackmoor::testing::NatSidecarStandin;
using brackmoor::testing::send_presence_datagram;
using testing::expect_error;
using Fault = NatSidecarStandin::Fault;

// The Python script in RequestAndResponseBytesMatchPython spells this key out again as b'\x5a' *
// 32, so the two have to change together. Its 32 bytes are also the one length the constructor
// takes: ConstructionRows sees 31 and 33 refused.
const std::string KEY(32, '\x5a');

// Hashing a short label gives a repeatable fingerprint of 64 hex digits, so separate numbers stand
// for separate sessions without any stored constants. Lower case matters because receipts report
// their fingerprints that way and are compared with this text.
std::string lower_session(std::uint64_t n) { return crypto::sha256_hex("session:" + std::to_string(n), crypto::HexCase::lower); }
std::string scope_of(std::uint64_t n) { return crypto::sha256_hex("scope:" + std::to_string(n), crypto::HexCase::lower); }

// Only the address varies between principals, since the attestation tests turn on whether it
// equals the source address that was armed.
MultiplayerPrincipal principal_at(std::string_view address) {
    return MultiplayerPrincipal(std::string(64, 'a'), 7, "Hunter", "", 10, "a1b2c3", address, "GB", "EU");
}

class NatAdmissionChannel : public ::testing::Test {
protected:
    std::unique_ptr<NatAdmissionEndpointAttestor> attestor(
        double timeout = 1.0, NatAdmissionEndpointAttestor::NonceSource nonces = NatAdmissionEndpointAttestor::secure_nonces()) {
        return attestor_for(standin, timeout, std::move(nonces));
    }
    std::unique_ptr<NatAdmissionEndpointAttestor> attestor_for(
        NatSidecarStandin& sidecar, double timeout = 1.0,
        NatAdmissionEndpointAttestor::NonceSource nonces = NatAdmissionEndpointAttestor::secure_nonces()) {
        return std::make_unique<NatAdmissionEndpointAttestor>(
            sidecar.endpoint_id(), "127.0.0.1", sidecar.control_port(), "127.0.0.1", sidecar.udp_port(), "127.0.0.1",
            sidecar.udp_port(), sidecar.maximum_peers(), KEY, clock, std::move(nonces), timeout);
    }

    ManualClock clock;
    NatSidecarStandin standin{KEY, clock};
};

TEST_F(NatAdmissionChannel, ArmAttestRevokeAndCountersThroughTheStandIn) {
    auto nat = attestor();
    // Upper-case hex goes in here and the receipt is compared with the lower-case form below,
    // which pins that arm normalises the case of both fingerprints.
    const std::string upper = crypto::sha256_hex("session:1", crypto::HexCase::upper);
    const std::string scope_upper = crypto::sha256_hex("scope:1", crypto::HexCase::upper);
    const auto lease = nat->arm(upper, "127.0.0.1", scope_upper, 119, 77, true);
    ASSERT_NE(lease, nullptr);
    // A cast to a reference throws std::bad_cast if the receipt is of another type, so the test
    // fails here instead of going on with a null pointer.
    const auto& receipt = dynamic_cast<const NatAdmissionLeaseReceipt&>(*lease);
    EXPECT_EQ(receipt.session_fingerprint(), lower_session(1));
    EXPECT_EQ(receipt.scope_fingerprint(), scope_of(1));
    EXPECT_EQ(receipt.trusted_source_ipv4(), "127.0.0.1");
    EXPECT_EQ(receipt.target_guid(), std::optional<std::uint64_t>(77));
    // A repeated arm of the same session refreshes it.
    const auto second = nat->arm(upper, "127.0.0.1", scope_upper, 45);
    ASSERT_NE(second, nullptr);
    // The new arm named no GUID, so its receipt has none: the 77 of the first arm is not carried
    // over. The lease count stays at one because the session is the same.
    EXPECT_FALSE(dynamic_cast<const NatAdmissionLeaseReceipt&>(*second).target_guid().has_value());
    EXPECT_EQ(standin.live_leases(), 1u);

    // Only a GUID the facilitator saw from the armed source is attested.
    const auto source_port = send_presence_datagram(standin.udp_port(), 0x1122334455667788ULL);
    standin.wait_for_guid(0x1122334455667788ULL);
    const EndpointClaim claim(upper, 0x1122334455667788ULL, 9999);
    // The endpoint that comes back has the port the datagram was really sent from, not the 9999 in
    // the claim. The call operator is used here and attest below, so both entry points are
    // covered.
    EXPECT_EQ((*nat)(principal_at("127.0.0.1"), claim), PeerEndpoint("127.0.0.1", source_port));
    // Three misses follow, with one thing wrong in each: a GUID that was not seen, a source that
    // was not armed, and a session that was not armed. A miss is an empty result and not an
    // exception, and it adds one to rejected_total.
    EXPECT_EQ(nat->attest(principal_at("127.0.0.1"), EndpointClaim(upper, 5, 9999)), std::nullopt);
    EXPECT_EQ(nat->attest(principal_at("127.0.0.2"), claim), std::nullopt);
    EXPECT_EQ(nat->attest(principal_at("127.0.0.1"), EndpointClaim(lower_session(2), 0x1122334455667788ULL, 1)),
              std::nullopt);

    const auto counters = nat->counters();
    EXPECT_EQ(counters.active_leases, 1u);
    EXPECT_EQ(counters.observed_peers, 1u);
    EXPECT_EQ(counters.attested_peers, 1u);
    // Totals count calls while active_leases counts what is live. Two arms of one session
    // therefore give 2 here and 1 there, and the three misses above give the 3 in rejected_total.
    EXPECT_EQ(counters.armed_total, 2u);
    EXPECT_EQ(counters.attested_total, 1u);
    EXPECT_EQ(counters.rejected_total, 3u);

    // The receipt or the bare fingerprint; a lease already gone is gone too.
    EXPECT_TRUE(nat->revoke(lease));
    // The lease went with the line before, so this second revoke finds nothing and still returns
    // true. It is not counted: revoked_total below is 2, one for the first lease and one for
    // session 3.
    EXPECT_TRUE(nat->revoke(upper));
    ASSERT_NE(nat->arm(lower_session(3), "127.0.0.1", scope_of(3), 10), nullptr);
    EXPECT_TRUE(nat->revoke(lower_session(3)));
    EXPECT_EQ(nat->counters().revoked_total, 2u);

    // Printing must give fixed text, so that logging either object cannot leak a fingerprint, an
    // address or the key.
    std::ostringstream printed;
    printed << *nat << " " << receipt;
    EXPECT_EQ(printed.str(), "NatAdmissionEndpointAttestor(<redacted>) NatAdmissionLeaseReceipt(<redacted>)");
}

TEST_F(NatAdmissionChannel, LeasesExpireOnTheSidecarClockAndRefusedStatusesAreNull) {
    auto nat = attestor();
    ASSERT_NE(nat->arm(lower_session(1), "127.0.0.1", scope_of(1), 5), nullptr);
    // With a TTL of 5 the lease is live at 4 seconds and gone at exactly 5, so the last second is
    // not included. Time moves only through the manual clock, and the test needs no sleep.
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(standin.live_leases(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(standin.live_leases(), 0u);
    EXPECT_TRUE(nat->revoke(lower_session(1)));  // "not found": the lease is gone, as wanted

    // These four statuses are proper answers, not failures, so arm returns null and does not
    // throw. For revoke, status 1 means the lease is not there, which is the wanted outcome and
    // reads as true, while 2, 3 and 4 read as false. Status 5 is outside the range and is rejected
    // as an invalid response in FaultyAnswersFailClosed.
    for (const std::uint16_t status : {1, 2, 3, 4}) {
        standin.force_status(status);
        EXPECT_EQ(nat->arm(lower_session(2), "127.0.0.1", scope_of(2), 5), nullptr) << status;
        EXPECT_EQ(nat->revoke(lower_session(2)), status == 1) << status;
    }
    // counters has no empty result to return, so a refusal that would be null from arm has to be
    // an exception here.
    standin.force_status(3);
    expect_error<NatAdmissionUnavailable>([&] { nat->counters(); }, "NAT admission counters are unavailable");
}

TEST_F(NatAdmissionChannel, FaultyAnswersFailClosed) {
    // Some faults show only in the answer to a particular call. An address is wrong in the answer
    // to an arm, and an observed address or port of zero matters only where attest would hand it
    // on as an endpoint.
    enum class Op { arm, attest, counters };
    struct Row {
        Fault fault;
        Op op;
        const char* message;  // nullptr: accepted
    };
    // A response is 188 bytes, 156 of body and a 32-byte HMAC, so flipping the last byte damages
    // the HMAC and gives the one "unauthenticated" row. The time rows fix the tolerance at 30
    // seconds inclusive in both directions: 30 passes and 31 is refused.
    const Row rows[] = {
        {Fault::short_response, Op::counters, "NAT admission control response is invalid"},
        {Fault::long_response, Op::counters, "NAT admission control response is invalid"},
        {Fault::close_without_answer, Op::counters, "NAT admission control response is invalid"},
        {Fault::flip_last_byte, Op::counters, "NAT admission control response is unauthenticated"},
        {Fault::time_ahead_31, Op::counters, "NAT admission control response is invalid"},
        {Fault::time_behind_31, Op::counters, "NAT admission control response is invalid"},
        {Fault::time_ahead_30, Op::counters, nullptr},
        {Fault::time_behind_30, Op::counters, nullptr},
        {Fault::other_nonce, Op::counters, "NAT admission control response is invalid"},
        {Fault::other_opcode, Op::counters, "NAT admission control response is invalid"},
        {Fault::status_5, Op::counters, "NAT admission control response is invalid"},
        {Fault::reserved_set, Op::counters, "NAT admission control response is invalid"},
        {Fault::zero_sidecar_nonce, Op::counters, "NAT admission control response is invalid"},
        {Fault::address_set, Op::arm, "NAT admission control response is invalid"},
        {Fault::zero_observed_address, Op::attest, "NAT admission endpoint observation is invalid"},
        {Fault::zero_observed_port, Op::attest, "NAT admission endpoint observation is invalid"},
    };
    auto nat = attestor();
    // The attest rows need a live lease and an observed GUID, or they would end as a plain miss
    // before the faulty endpoint is looked at. The clock is not advanced in this test, so the
    // lease of 120 seconds, the longest accepted, lasts through the rows.
    ASSERT_NE(nat->arm(lower_session(1), "127.0.0.1", scope_of(1), 120), nullptr);
    send_presence_datagram(standin.udp_port(), 42);
    standin.wait_for_guid(42);
    for (const auto& row : rows) {
        // The messages repeat across rows, so the fault's number is added to a failure to tell
        // which row it came from.
        SCOPED_TRACE(static_cast<int>(row.fault));
        standin.set_fault(row.fault);
        const auto run = [&] {
            switch (row.op) {
                case Op::arm: nat->arm(lower_session(1), "127.0.0.1", scope_of(1), 120); break;
                case Op::attest: nat->attest(principal_at("127.0.0.1"), EndpointClaim(lower_session(1), 42, 1)); break;
                case Op::counters: nat->counters(); break;
            }
        };
        // The two accepted rows guard against a tolerance that is too tight, which rows expecting
        // a failure could not show.
        if (row.message == nullptr) {
            EXPECT_NO_THROW(run());
        } else {
            expect_error<NatAdmissionUnavailable>(run, row.message);
        }
    }
    standin.set_fault(Fault::none);
    // The same attestor and the same lease still work after the whole run of bad answers, so a
    // failed exchange leaves no lasting damage on either side.
    EXPECT_TRUE(nat->attest(principal_at("127.0.0.1"), EndpointClaim(lower_session(1), 42, 1)).has_value());
}

TEST_F(NatAdmissionChannel, AHeldConnectionOrAnotherEndpointIsUnavailable) {
    // 188 bytes without the close: the read waits out its time-out.
    auto nat = attestor(0.1);
    standin.set_fault(Fault::hold_open);
    // A time-out is reported as an unavailable endpoint, whereas a connection closed without an
    // answer is an invalid response. The time-out of 0.1 seconds keeps this wait short.
    expect_error<NatAdmissionUnavailable>([&] { nat->counters(); }, "NAT admission control endpoint is unavailable");
    standin.set_fault(Fault::none);
    EXPECT_NO_THROW(nat->counters());

    // A sidecar started for another bind port fails every exchange.
    NatSidecarStandin other(KEY, clock, "standin-facilitator", 16, static_cast<std::uint16_t>(standin.udp_port() ^ 1));
    // This attestor takes the UDP port that other really listens on, while other was given
    // standin's port with its lowest bit flipped, 40000 becoming 40001 for example. Both hold the
    // same key, so what fails is the endpoint identity and not the authentication.
    auto mismatched = std::make_unique<NatAdmissionEndpointAttestor>(
        other.endpoint_id(), "127.0.0.1", other.control_port(), "127.0.0.1", other.udp_port(), "127.0.0.1",
        other.udp_port(), other.maximum_peers(), KEY, clock);
    expect_error<NatAdmissionUnavailable>([&] { mismatched->counters(); },
                                          "NAT admission control response is invalid");

    // Another key: the stand-in drops the request, and its answer would not verify.
    auto wrong_key = std::make_unique<NatAdmissionEndpointAttestor>(
        standin.endpoint_id(), "127.0.0.1", standin.control_port(), "127.0.0.1", standin.udp_port(), "127.0.0.1",
        standin.udp_port(), standin.maximum_peers(), std::string(32, 'k'), clock);
    // The message is "invalid" and not "unauthenticated" because a dropped request brings no
    // answer to verify. It ends like the close_without_answer fault.
    expect_error<NatAdmissionUnavailable>([&] { wrong_key->counters(); }, "NAT admission control response is invalid");
}

// Binding to port 0 makes the kernel pick a free port. The socket is closed again before the
// attestor uses that number, so the connection meets a port where nobody listens.
TEST_F(NatAdmissionChannel, APortWithoutAListenerFailsAtOnce) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // getsockname reads this as the size of the buffer and writes back the size it used, so it has
    // to be set before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);
    ::close(fd);
    // The time-out is the longest the constructor accepts. A refused connection comes back at once
    // on loopback, so if the code waited out its limit instead, the test would visibly take ten
    // seconds.
    NatAdmissionEndpointAttestor nat("id", "127.0.0.1", port, "127.0.0.1", 4000, "127.0.0.1", 4000, 4, KEY, clock,
                                     NatAdmissionEndpointAttestor::secure_nonces(), 10.0);
    expect_error<NatAdmissionUnavailable>([&] { nat.counters(); }, "NAT admission control endpoint is unavailable");
}

TEST_F(NatAdmissionChannel, RefusedArgumentsOpenNoConnection) {
    auto nat = attestor();
    const auto s = lower_session(1);
    const auto scope = scope_of(1);
    const std::uint64_t max_guid = std::numeric_limits<std::uint64_t>::max();
    // Each call has one bad argument among good ones, so the expected message shows which check
    // refused it. The edges are covered too: a fingerprint of 63 or 65 digits, a TTL of 0 or 121,
    // and the two GUID values 0 and the 64-bit maximum, which are not usable as targets.
    const std::pair<std::function<void()>, const char*> rows[] = {
        {[&] { nat->arm(std::string(64, '0'), "127.0.0.1", scope, 10); }, "NAT admission session fingerprint is invalid"},
        {[&] { nat->arm(s.substr(1), "127.0.0.1", scope, 10); }, "NAT admission session fingerprint is invalid"},
        {[&] { nat->arm(s, "127.0.0.01", scope, 10); }, "NAT admission IPv4 address is invalid"},
        {[&] { nat->arm(s, "0.0.0.0", scope, 10); }, "NAT admission IPv4 address is invalid"},
        {[&] { nat->arm(s, "224.0.0.1", scope, 10); }, "NAT admission IPv4 address is invalid"},
        {[&] { nat->arm(s, "255.255.255.255", scope, 10); }, "NAT admission IPv4 address is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", scope + "0", 10); }, "NAT admission scope fingerprint is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", std::string(64, '0'), 10); }, "NAT admission scope fingerprint is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", scope, 10, 0); }, "NAT admission target GUID is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", scope, 10, max_guid); }, "NAT admission target GUID is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", scope, 0); }, "NAT admission TTL is invalid"},
        {[&] { nat->arm(s, "127.0.0.1", scope, 121); }, "NAT admission TTL is invalid"},
        {[&] { nat->revoke(std::string(64, '0')); }, "NAT admission session fingerprint is invalid"},
        {[&] { nat->revoke(std::shared_ptr<const NatAdmissionReceipt>()); }, "NAT admission session fingerprint is invalid"},
        {[&] { nat->scope_fingerprint(0); }, "NAT admission network ID is invalid"},
    };
    for (const auto& [call, message] : rows) expect_error<NatAdmissionError>(call, message);
    // An order check: the source is checked before the TTL.
    expect_error<NatAdmissionError>([&] { nat->arm(s, "x", scope, 0); }, "NAT admission IPv4 address is invalid");
    // A malformed claim session or an unusable principal address is no exchange.
    EXPECT_EQ(nat->attest(principal_at("127.0.0.1"), EndpointClaim(std::string(64, '0'), 1, 1)), std::nullopt);
    EXPECT_EQ(standin.connections(), 0u);
    EXPECT_EQ(nat->arm(s, "127.0.0.1", scope, 1, max_guid - 1) != nullptr, true);
    EXPECT_EQ(standin.connections(), 1u);

    // The receipt checks its own fields as well, so one built directly, without going through arm,
    // cannot hold an unusable address.
    expect_error<NatAdmissionError>([] { NatAdmissionLeaseReceipt(lower_session(1), "0.0.0.0", scope_of(1), {}); },
                                    "NAT admission IPv4 address is invalid");
    // The scope is computed locally from the key and the network ID, with no exchange, and comes
    // out as 64 hex digits.
    EXPECT_EQ(nat->scope_fingerprint(1'000'000'000).size(), 64u);
}

TEST_F(NatAdmissionChannel, BadNonceSourcesAreUnavailable) {
    int calls = 0;
    // A nonce that is a byte short of the 16 in the frame, or that is all zero bytes, is drawn
    // again up to eight times. A source that throws is not asked again, hence one call.
    const std::pair<NatAdmissionEndpointAttestor::NonceSource, int> rows[] = {
        {[&](std::size_t) { ++calls; return std::string(15, 'n'); }, 8},
        {[&](std::size_t n) { ++calls; return std::string(n, '\0'); }, 8},
        {[&](std::size_t) -> std::string { ++calls; throw std::runtime_error("no entropy"); }, 1},
    };
    for (const auto& [source, expected_calls] : rows) {
        // The lambdas capture this counter by reference, so it has to go back to zero before each
        // row.
        calls = 0;
        auto nat = attestor(1.0, source);
        expect_error<NatAdmissionUnavailable>([&] { nat->counters(); }, "NAT admission nonce is unavailable");
        EXPECT_EQ(calls, expected_calls);
    }
    // The same nonce again is drawn eight times, then refused.
    calls = 0;
    auto repeating = attestor(1.0, [&](std::size_t n) { ++calls; return std::string(n, 'r'); });
    EXPECT_NO_THROW(repeating->counters());
    expect_error<NatAdmissionUnavailable>([&] { repeating->counters(); }, "NAT admission nonce is unavailable");
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(standin.connections(), 1u);
}

TEST_F(NatAdmissionChannel, ClockFailuresAreUnavailable) {
    auto nat = attestor();
    // One second before the epoch is a negative time, which the unsigned seconds field of a
    // request cannot hold. It is refused before a connection is made.
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
    expect_error<NatAdmissionUnavailable>([&] { nat->counters(); }, "NAT admission clock is unavailable");
    EXPECT_EQ(standin.connections(), 0u);
}

TEST_F(NatAdmissionChannel, ConstructionRows) {
    // The defaults form a valid configuration and each row edits one field, so a refusal can only
    // come from that field. Ports and capacity are 64-bit to let values such as 65536 reach the
    // constructor without being cut down first.
    struct Row {
        std::string id = "facilitator-1";
        std::string control = "127.0.0.1";
        std::int64_t control_port = 9000;
        std::string bind = "0.0.0.0";
        std::int64_t bind_port = 61111;
        std::string advertised = "203.0.114.7";
        std::int64_t port = 61111;
        std::int64_t peers = 512;
        std::string key = KEY;
        double timeout = 1.0;
        // When false, a null function is passed as the nonce source, which the constructor must
        // refuse.
        bool nonces = true;
        const char* message = nullptr;
    };
    const auto row = [](auto edit, const char* message) {
        Row r;
        edit(r);
        r.message = message;
        return r;
    };
    const Row rows[] = {
        row([](Row&) {}, nullptr),
        row([](Row& r) { r.id = std::string(128, 'a'); }, nullptr),
        row([](Row& r) { r.id = std::string(129, 'a'); }, "NAT admission endpoint ID is invalid"),
        row([](Row& r) { r.id = "-a"; }, "NAT admission endpoint ID is invalid"),
        row([](Row& r) { r.id = "a b"; }, "NAT admission endpoint ID is invalid"),
        row([](Row& r) { r.id = "a.b_c:d-e"; }, nullptr),
        row([](Row& r) { r.control = "10.0.0.1"; }, "NAT admission IPv4 address is invalid"),
        row([](Row& r) { r.control = "localhost"; }, "NAT admission IPv4 address is invalid"),
        row([](Row& r) { r.control_port = 0; }, "NAT admission control port is invalid"),
        row([](Row& r) { r.control_port = 65536; }, "NAT admission control port is invalid"),
        row([](Row& r) { r.key = std::string(31, 'k'); }, "NAT admission authentication key is invalid"),
        row([](Row& r) { r.key = std::string(33, 'k'); }, "NAT admission authentication key is invalid"),
        row([](Row& r) { r.nonces = false; }, "NAT admission providers are invalid"),
        row([](Row& r) { r.timeout = 0.049; }, "NAT admission timeout is invalid"),
        row([](Row& r) { r.timeout = 10.001; }, "NAT admission timeout is invalid"),
        row([](Row& r) { r.timeout = std::numeric_limits<double>::quiet_NaN(); }, "NAT admission timeout is invalid"),
        row([](Row& r) { r.timeout = 0.05; }, nullptr),
        row([](Row& r) { r.bind = "169.254.0.1"; }, "NAT facilitator bind IPv4 is invalid"),
        row([](Row& r) { r.bind = "224.0.0.1"; }, "NAT facilitator bind IPv4 is invalid"),
        row([](Row& r) { r.bind = "240.0.0.1"; }, "NAT facilitator bind IPv4 is invalid"),
        row([](Row& r) { r.bind = "100.64.0.1"; }, "NAT facilitator bind IPv4 is invalid"),
        row([](Row& r) { r.bind = "00.0.0.0"; }, "NAT facilitator bind IPv4 is invalid"),
        row([](Row& r) { r.bind = "192.168.1.2"; }, nullptr),
        row([](Row& r) { r.bind = "127.0.0.2"; }, nullptr),
        row([](Row& r) { r.advertised = "0.0.0.0"; }, "NAT admission IPv4 address is invalid"),
        row([](Row& r) { r.advertised = "198.18.0.1"; }, "NAT facilitator advertised IPv4 is invalid"),
        row([](Row& r) { r.advertised = "169.254.1.1"; }, "NAT facilitator advertised IPv4 is invalid"),
        row([](Row& r) { r.advertised = "10.1.2.3"; }, nullptr),
        row([](Row& r) { r.bind_port = 0; }, "NAT facilitator bind port is invalid"),
        row([](Row& r) { r.port = 65536; }, "NAT facilitator port is invalid"),
        row([](Row& r) { r.peers = 0; }, "NAT facilitator capacity is invalid"),
        row([](Row& r) { r.peers = 513; }, "NAT facilitator capacity is invalid"),
    };
    ManualClock clock;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message == nullptr ? "accepted" : r.message);
        // The object is built and dropped at once. Validation happens wholly in the constructor,
        // so no sidecar has to be running at these ports.
        const auto build = [&] {
            NatAdmissionEndpointAttestor(r.id, r.control, r.control_port, r.bind, r.bind_port, r.advertised, r.port,
                                         r.peers, r.key, clock,
                                         r.nonces ? NatAdmissionEndpointAttestor::secure_nonces() : nullptr, r.timeout);
        };
        if (r.message == nullptr) {
            EXPECT_NO_THROW(build());
        } else {
            expect_error<NatAdmissionError>(build, r.message);
        }
    }
}

TEST_F(NatAdmissionChannel, FromRuntimeConfigSpeaksForTheConfiguredEndpoint) {
    testing::runtime::Files files;
    // This sidecar takes the key from the generated files, not KEY, because from_runtime_config
    // reads its key through the configuration.
    NatSidecarStandin sidecar(files.key, clock);
    // The edits are made in place and the files are loaded again, so a second call with another
    // capacity keeps the same ports and ID. Both UDP port settings get the one port that the
    // sidecar has.
    const auto configure = [&](std::int64_t max_sessions) {
        auto& facilitator = files.at({"facilitator"});
        facilitator.insert_or_assign("port", sidecar.udp_port());
        facilitator.insert_or_assign("bind_port", sidecar.udp_port());
        auto& attestor = files.at({"endpoint_attestor"});
        attestor.insert_or_assign("endpoint_id", sidecar.endpoint_id());
        attestor.insert_or_assign("control_port", sidecar.control_port());
        files.at({"capacities"}).insert_or_assign("max_sessions", max_sessions);
        return files.load();
    };
    const auto config = configure(sidecar.maximum_peers());
    const auto configured = NatAdmissionEndpointAttestor::from_runtime_config(config, clock);
    // A fresh sidecar reports zeros throughout. That the call returns at all shows that the
    // configured key and endpoint identity match the sidecar's.
    EXPECT_EQ(configured->counters(), NatAdmissionCounters{});
    const auto receipt = configured->arm(lower_session(1), "127.0.0.1", configured->scope_fingerprint(1'000'000'000), 30);
    EXPECT_NE(receipt, nullptr);
    EXPECT_TRUE(configured->revoke(receipt));
    // Another capacity is another endpoint identity: every exchange fails.
    const auto other = NatAdmissionEndpointAttestor::from_runtime_config(configure(sidecar.maximum_peers() + 1), clock);
    expect_error<NatAdmissionUnavailable>([&] { other->counters(); }, "NAT admission control response is invalid");
}

// A free loopback port of the type (free when asked; the program binds it).
std::uint16_t free_port(int type) {
    // The zeroed address asks for port 0, so the kernel chooses. The socket is closed before
    // returning so that the started program can bind the port itself. The type matters because TCP
    // and UDP ports are separate.
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(NatAdmissionChannel, TheStandInProgramServesTheConfiguredEndpoint) {
    testing::runtime::Files files;
    const auto control = free_port(SOCK_STREAM);
    const auto facilitator = free_port(SOCK_DGRAM);
    files.at({"facilitator"}).insert_or_assign("port", facilitator);
    files.at({"facilitator"}).insert_or_assign("bind_port", facilitator);
    files.at({"endpoint_attestor"}).insert_or_assign("endpoint_id", "road-facilitator");
    files.at({"endpoint_attestor"}).insert_or_assign("control_port", control);
    const auto config = files.load();
    // The program reads its own JSON, so the ID, ports, capacity and key file are given a second
    // time and must agree with the runtime configuration. The capacity of 16 in particular has to
    // equal the session limit there, which this test leaves alone.
    const auto standin_config = files.dir / "standin.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child is started and reads the file.
    std::ofstream(standin_config) << R"({"endpoint_id":"road-facilitator","control_port":)" << control
                                  << R"(,"facilitator_port":)" << facilitator
                                  << R"(,"maximum_peers":16,"key_file":")" << files.key_path().string() << "\"}";

    // The pipe carries the child's standard output, which is how the parent learns that the
    // program is ready.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    // The child must never return into the test. Either exec replaces it, or _exit ends it without
    // running the destructors and exit handlers it inherited from the parent.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string program = std::string(BRACKMOOR_BIN_DIR) + "/nat-sidecar-standin";
        ::execl(program.c_str(), program.c_str(), "--config", standin_config.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. If the program fails to start, the last
    // writer is gone, the read reports end of file and the check on the line fails, instead of the
    // test hanging.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Connecting before this line arrives could meet a port that is not open yet.
    ASSERT_EQ(line, "ready");

    // No clock is passed, as the program runs in another process and cannot follow the fixture's
    // manual clock. Both sides have to use real time for the timestamps to agree.
    const auto attestor = NatAdmissionEndpointAttestor::from_runtime_config(config);
    EXPECT_EQ(attestor->counters(), NatAdmissionCounters{});
    const auto receipt = attestor->arm(lower_session(1), "127.0.0.1", attestor->scope_fingerprint(1'000'000'000), 30);
    EXPECT_NE(receipt, nullptr);
    EXPECT_EQ(attestor->counters().active_leases, 1u);

    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    // Waiting reaps the child and also makes sure its listener is closed, so the refused exchange
    // below does not race with the shutdown. An exit status of 0 shows that the program handled
    // SIGTERM and was not killed by it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_error<NatAdmissionUnavailable>([&] { attestor->counters(); },
                                          "NAT admission control endpoint is unavailable");
}

TEST_F(NatAdmissionChannel, RequestAndResponseBytesMatchPython) {
    // The extra 900 milliseconds show that the time is cut down to whole seconds: the script
    // expects 1767225600, where rounding would give 1767225601.
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600) +
                                                         std::chrono::milliseconds(900)));
    // The first draw returns 16 bytes of value 1, which the script writes as bytes([1]) * 16. A
    // random nonce could not be predicted there.
    std::uint8_t counter = 0;
    auto nat = attestor(1.0, [&](std::size_t n) { return std::string(n, static_cast<char>(++counter)); });
    const std::string session = crypto::sha256_hex("session:python", crypto::HexCase::upper);
    const std::string scope = nat->scope_fingerprint(1'000'000'001);
    // The eight bytes of this GUID all differ, so a wrong byte order would show in the comparison.
    ASSERT_NE(nat->arm(session, "127.0.0.1", scope, 119, 0xFEDCBA9876543210ULL, true), nullptr);
    const std::string request = standin.last_request();
    const std::string response = standin.last_response();

    const auto lines = brackmoor::testing::run_python(
        "import hashlib, hmac, struct, sys\n"
        "a = sys.argv[2].split(',')\n"
        "key = b'\\x5a' * 32\n"
        "eid = a[0].encode('ascii'); port = int(a[1]); cport = int(a[2])\n"
        "lo = bytes([127, 0, 0, 1])\n"
        "digest = hashlib.sha256(b'brackmoor-veltane-nat-endpoint-identity-v1\\x00' + struct.pack('>H', len(eid))"
        " + eid + lo + struct.pack('>H', port) + lo + struct.pack('>H', port) + struct.pack('>H', 16)).digest()\n"
        "scope = hmac.new(key, b'brackmoor-veltane-nat-lobby-scope-v1\\x00' + struct.pack('>Q', 1000000001),"
        " hashlib.sha256).digest()\n"
        "session = hashlib.sha256(b'session:python').digest()\n"
        "body = struct.pack('>8sBBHQ16s32s32s4sQHH32s', b'BMNATC1\\x00', 1, 1, 1, 1767225600, bytes([1]) * 16,"
        " digest, session, lo, 0xFEDCBA9876543210, 0, 119, scope)\n"
        "print(scope.hex())\n"
        "print((body + hmac.new(key, body, hashlib.sha256).digest()).hex())\n"
        "resp = bytes.fromhex(open(sys.argv[1]).read().strip())\n"
        "f = struct.unpack('>8sBBHQ16s16s32s4sHH8Q32s', resp)\n"
        "ok = hmac.compare_digest(f[-1], hmac.new(key, resp[:156], hashlib.sha256).digest())\n"
        "print(ok, f[0] == b'BMNATR1\\x00', f[2], f[3], f[5] == bytes([1]) * 16, f[7] == digest, f[11:19])\n",
        crypto::hex_encode(response, crypto::HexCase::lower),
        standin.endpoint_id() + "," + std::to_string(standin.udp_port()) + "," + std::to_string(standin.control_port()));
    // The script prints three lines, so any other number means it did not run to its end, and
    // indexing the result would be out of range.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], scope);
    EXPECT_EQ(lines[1], crypto::hex_encode(request, crypto::HexCase::lower));
    // The first True is the HMAC over the first 156 bytes. In the last eight numbers the two ones
    // fit a single arm, with one live lease and one lease armed, and nothing observed, attested,
    // rejected or revoked.
    EXPECT_EQ(lines[2], "True True 1 0 True True (1, 0, 0, 1, 0, 0, 0, 0)");
}

TEST(Ipv4AddressClasses, RegistryBlocksAndTheirEdges) {
    struct Row {
        const char* address;
        bool loopback, global, global_unicast, private_lan, production_bind;
    };
    const Row rows[] = {
        {"0.0.0.0", false, false, false, false, true},
        {"0.255.255.255", false, false, false, false, false},
        {"1.0.0.0", false, true, true, false, true},
        {"9.255.255.255", false, true, true, false, true},
        {"10.0.0.0", false, false, false, true, true},
        {"11.0.0.0", false, true, true, false, true},
        {"100.63.255.255", false, true, true, false, true},
        {"100.64.0.0", false, false, false, false, false},
        {"100.127.255.255", false, false, false, false, false},
        {"100.128.0.0", false, true, true, false, true},
        {"127.0.0.1", true, false, false, false, false},
        {"127.255.255.255", true, false, false, false, false},
        {"128.0.0.0", false, true, true, false, true},
        {"169.254.0.1", false, false, false, false, false},
        {"169.255.0.1", false, true, true, false, true},
        {"172.15.255.255", false, true, true, false, true},
        {"172.16.0.0", false, false, false, true, true},
        {"172.31.255.255", false, false, false, true, true},
        {"172.32.0.0", false, true, true, false, true},
        {"192.0.0.8", false, false, false, false, false},
        {"192.0.0.9", false, true, true, false, true},
        {"192.0.0.10", false, true, true, false, true},
        {"192.0.0.11", false, false, false, false, false},
        {"192.0.0.170", false, false, false, false, false},
        {"192.0.0.171", false, false, false, false, false},
        {"192.0.1.0", false, true, true, false, true},
        {"192.0.2.1", false, false, false, false, false},
        {"192.167.255.255", false, true, true, false, true},
        {"192.168.0.1", false, false, false, true, true},
        {"192.169.0.0", false, true, true, false, true},
        {"198.17.255.255", false, true, true, false, true},
        {"198.18.0.0", false, false, false, false, false},
        {"198.19.255.255", false, false, false, false, false},
        {"198.20.0.0", false, true, true, false, true},
        {"198.51.100.1", false, false, false, false, false},
        {"203.0.113.255", false, false, false, false, false},
        {"203.0.114.0", false, true, true, false, true},
        {"224.0.0.1", false, true, false, false, false},
        {"239.255.255.255", false, true, false, false, false},
        {"240.0.0.0", false, false, false, false, false},
        {"255.255.255.255", false, false, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        const auto a = ipv4::parse(r.address);
        // This has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(ipv4::is_loopback(*a), r.loopback);
        EXPECT_EQ(ipv4::is_globally_reachable(*a), r.global);
        EXPECT_EQ(ipv4::is_global_unicast(*a), r.global_unicast);
        EXPECT_EQ(ipv4::is_private_lan(*a), r.private_lan);
        EXPECT_EQ(ipv4::is_production_bind(*a), r.production_bind);
    }
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
