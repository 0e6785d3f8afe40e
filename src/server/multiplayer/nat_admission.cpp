/*
 * Client side of a small binary control protocol that arms, attests and revokes NAT admission
 * leases and reads counters on a loopback endpoint. Each operation checks its arguments, then goes
 * through exchange, which builds a fixed-layout request, tags it with HMAC-SHA256, sends it over a
 * fresh TCP connection and verifies the answer before its fields are used. Bad arguments raise
 * NatAdmissionError, and a failed or unacceptable exchange raises NatAdmissionUnavailable. A
 * well-formed refusal comes back as an ordinary result in arm, attest and revoke. The key and
 * identity digest are set in the constructor, and concurrent calls share the nonce history under a
 * mutex.
 */
#include "server/multiplayer/nat_admission.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <limits>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"

namespace brackmoor::server::multiplayer {
namespace {

// The explicit length of 8 keeps the trailing zero byte, which a plain string literal conversion
// would drop.
constexpr std::string_view REQUEST_MAGIC{"BMNATC1\0", 8};
constexpr std::string_view RESPONSE_MAGIC{"BMNATR1\0", 8};
constexpr std::size_t REQUEST_TAGGED_BYTES = 148;
// The tag of a response covers the bytes before this offset, and the tag itself is everything from
// here on.
constexpr std::size_t RESPONSE_TAGGED_BYTES = 156;
constexpr std::uint8_t OP_ARM = 1;
constexpr std::uint8_t OP_ATTEST = 2;
constexpr std::uint8_t OP_REVOKE = 3;
constexpr std::uint8_t OP_COUNTERS = 4;
constexpr std::uint16_t STATUS_OK = 0;
constexpr std::uint16_t STATUS_NOT_FOUND = 1;

[[noreturn]] void fail(const char* message) { throw NatAdmissionError(message); }
[[noreturn]] void unavailable(const char* message) { throw NatAdmissionUnavailable(message); }

// Also true for an empty view, so callers that need a length check it separately.
bool all_zero(std::string_view bytes) noexcept {
    for (const char c : bytes) {
        if (c != 0) return false;
    }
    return true;
}

// 64 hex digits of either case, decoded; nothing otherwise.
std::optional<std::string> fingerprint_bytes(std::string_view text) {
    if (!crypto::is_hex(text, 64)) return std::nullopt;
    return crypto::hex_decode(text);
}

// Returns the 32 raw bytes, not the hex text. All zeros are refused because exchange fills the
// session field with zeros when a request has no session.
std::string checked_session(std::string_view text) {
    const auto bytes = fingerprint_bytes(text);
    if (!bytes || all_zero(*bytes)) fail("NAT admission session fingerprint is invalid");
    return *bytes;
}

std::uint32_t to_host_order(const ipv4::Octets& b) noexcept {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<ipv4::Octets> usable(std::string_view text) {
    const auto parsed = ipv4::parse(text);
    if (!parsed || ipv4::is_unusable(*parsed)) return std::nullopt;
    return parsed;
}

// The range is tested on the 64-bit value before narrowing; after the cast, 65537 would look like
// port 1.
std::uint16_t checked_port(std::int64_t port, const char* message) {
    if (port < 1 || port > 65535) fail(message);
    return static_cast<std::uint16_t>(port);
}

bool valid_endpoint_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Punctuation is allowed from the second character on, so "a.b-1" passes and "-a" does
        // not.
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != ':' && c != '-'))) return false;
    }
    return true;
}

// Writes the lowest bytes of value, most significant first: put(out, 258, 2) appends 01 02. Higher
// bits that do not fit are dropped, so the caller picks a width that holds the value.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads back what put writes. It has no bounds check and relies on transfer having enforced the
// exact response length.
std::uint64_t get(std::string_view in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
    return value;
}

// One socket, closed on every path.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is disabled because two owners of one descriptor would close it twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Waits for one readiness event; a time-out or an error ends the exchange.
void wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    while (true) {
        const int n = ::poll(&p, 1, timeout_ms);
        // poll also returns a positive count for an error or hang-up, so the caller learns of
        // those from its next socket call.
        if (n > 0) return;
        // A signal is not a failure; the wait starts again.
        if (n < 0 && errno == EINTR) continue;
        unavailable("NAT admission control endpoint is unavailable");
    }
}

// One connection: send the request, half-close, read until the peer closes
// or one byte more than a response has arrived.
std::string transfer(std::uint32_t address, std::uint16_t port, std::string_view request, double timeout_seconds) {
    // Rounded up so that a fraction of a millisecond is not lost: 1.2345 seconds becomes 1235 ms.
    // The value bounds each single wait.
    const int timeout_ms = static_cast<int>(std::ceil(timeout_seconds * 1000.0));
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) unavailable("NAT admission control endpoint is unavailable");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(address);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on
        // success and on failure alike, so SO_ERROR is read afterwards to tell which one it was.
        if (errno != EINPROGRESS) unavailable("NAT admission control endpoint is unavailable");
        wait_for(socket.fd(), POLLOUT, timeout_ms);
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            unavailable("NAT admission control endpoint is unavailable");
        }
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        wait_for(socket.fd(), POLLOUT, timeout_ms);
        // send may take just part of the request, hence the offset. MSG_NOSIGNAL makes a closed
        // peer show up as an error here instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            unavailable("NAT admission control endpoint is unavailable");
        }
        sent += static_cast<std::size_t>(n);
    }
    // Closing the sending side marks the end of the request for the peer while the answer can
    // still be received.
    if (::shutdown(socket.fd(), SHUT_WR) != 0) unavailable("NAT admission control endpoint is unavailable");
    std::string response;
    // The one spare byte makes an overlong answer visible: without it, a longer response would be
    // cut to the right size and accepted by the length check below.
    char buffer[MAX_CONTROL_RESPONSE_BYTES + 1];
    while (response.size() <= MAX_CONTROL_RESPONSE_BYTES) {
        wait_for(socket.fd(), POLLIN, timeout_ms);
        // The loop condition keeps the requested length at one byte or more, so a result of 0 can
        // only mean that the peer has closed its side.
        const ssize_t n = ::recv(socket.fd(), buffer, MAX_CONTROL_RESPONSE_BYTES + 1 - response.size(), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            unavailable("NAT admission control endpoint is unavailable");
        }
        response.append(buffer, static_cast<std::size_t>(n));
    }
    // The maximum is also the exact size. A short answer must stop here because later code reads
    // at fixed offsets.
    if (response.size() != MAX_CONTROL_RESPONSE_BYTES) unavailable("NAT admission control response is invalid");
    return response;
}

}  // namespace

// Hashes a tag followed by the endpoint's settings in a fixed order. The id is the one field of
// variable length, so its two-byte length goes first and keeps its end distinct from the address
// that follows. The order and widths are part of the protocol: a peer that computes the digest
// differently fails the comparison in exchange.
std::string nat_endpoint_identity_digest(std::string_view endpoint_id, std::string_view bind_ipv4,
                                         std::uint16_t bind_port, std::string_view advertised_ipv4,
                                         std::uint16_t advertised_port, std::uint16_t maximum_peers) {
    const auto bind = ipv4::parse(bind_ipv4);
    const auto advertised = ipv4::parse(advertised_ipv4);
    if (!bind || !advertised || endpoint_id.size() > 0xFFFF) fail("NAT admission IPv4 address is invalid");
    std::string input(NAT_ENDPOINT_IDENTITY_TAG);
    put(input, endpoint_id.size(), 2);
    input.append(endpoint_id);
    put(input, to_host_order(*bind), 4);
    put(input, bind_port, 2);
    put(input, to_host_order(*advertised), 4);
    put(input, advertised_port, 2);
    put(input, maximum_peers, 2);
    return crypto::sha256(input);
}

// Validates its arguments and then stores them in one normal form, fingerprints as lower-case hex
// and the address as formatted by ipv4, so later decoding in arm and revoke cannot meet malformed
// text.
NatAdmissionLeaseReceipt::NatAdmissionLeaseReceipt(std::string_view session_fingerprint,
                                                   std::string_view trusted_source_ipv4,
                                                   std::string_view scope_fingerprint,
                                                   std::optional<std::uint64_t> target_guid)
    : target_guid_(target_guid) {
    const auto session = checked_session(session_fingerprint);
    const auto source = usable(trusted_source_ipv4);
    if (!source) fail("NAT admission IPv4 address is invalid");
    const auto scope = fingerprint_bytes(scope_fingerprint);
    if (!scope) fail("NAT admission scope fingerprint is invalid");
    // Zero is refused as an explicit target because arm sends 0 when no target is given, and the
    // two would look the same in the request.
    if (target_guid && (*target_guid == 0 || *target_guid == std::numeric_limits<std::uint64_t>::max())) {
        fail("NAT admission target GUID is invalid");
    }
    // Tested after the GUID, so if both are wrong the GUID message is the one raised.
    if (all_zero(*scope)) fail("NAT admission scope fingerprint is invalid");
    session_fingerprint_ = crypto::hex_encode(session, crypto::HexCase::lower);
    trusted_source_ipv4_ = ipv4::format(*source);
    scope_fingerprint_ = crypto::hex_encode(*scope, crypto::HexCase::lower);
}

// The part of a verified answer that the operations need. exchange fills it after authentication;
// address and port are nonzero just for a successful attest.
struct NatAdmissionEndpointAttestor::Response {
    std::uint16_t status = 0;
    std::uint32_t observed_address = 0;
    std::uint16_t observed_port = 0;
    NatAdmissionCounters counters;
};

NatAdmissionEndpointAttestor::NonceSource NatAdmissionEndpointAttestor::secure_nonces() {
    return [](std::size_t count) { return crypto::random_bytes(count); };
}

NatAdmissionEndpointAttestor::NatAdmissionEndpointAttestor(
    std::string_view endpoint_id, std::string_view control_ipv4, std::int64_t control_port,
    std::string_view facilitator_bind_ipv4, std::int64_t facilitator_bind_port, std::string_view facilitator_ipv4,
    std::int64_t facilitator_port, std::int64_t maximum_peers, std::string_view authentication_key,
    const Clock& clock, NonceSource nonce_factory, double timeout_seconds)
    : clock_(clock), nonce_factory_(std::move(nonce_factory)), timeout_seconds_(timeout_seconds) {
    if (!valid_endpoint_id(endpoint_id)) fail("NAT admission endpoint ID is invalid");
    const auto control = usable(control_ipv4);
    // The control channel is restricted to loopback addresses; any other usable address is
    // refused.
    if (!control || !ipv4::is_loopback(*control)) fail("NAT admission IPv4 address is invalid");
    control_address_ = to_host_order(*control);
    control_port_ = checked_port(control_port, "NAT admission control port is invalid");
    if (authentication_key.size() != CONTROL_KEY_BYTES) fail("NAT admission authentication key is invalid");
    if (!nonce_factory_) fail("NAT admission providers are invalid");
    // isfinite is needed because NaN compares false with both limits and would otherwise pass.
    if (!std::isfinite(timeout_seconds) || timeout_seconds < 0.05 || timeout_seconds > 10.0) {
        fail("NAT admission timeout is invalid");
    }
    const auto bind = ipv4::parse(facilitator_bind_ipv4);
    const bool bind_class = bind && (ipv4::format(*bind) == "0.0.0.0" || ipv4::is_loopback(*bind) ||
                                     ipv4::is_globally_reachable(*bind) || ipv4::is_private_lan(*bind));
    if (!bind || ipv4::is_link_local(*bind) || ipv4::is_multicast(*bind) || ipv4::is_reserved(*bind) || !bind_class) {
        fail("NAT facilitator bind IPv4 is invalid");
    }
    const auto advertised = usable(facilitator_ipv4);
    if (!advertised) fail("NAT admission IPv4 address is invalid");
    if (!ipv4::is_loopback(*advertised) && !ipv4::is_globally_reachable(*advertised) &&
        !ipv4::is_private_lan(*advertised)) {
        fail("NAT facilitator advertised IPv4 is invalid");
    }
    const auto bind_port = checked_port(facilitator_bind_port, "NAT facilitator bind port is invalid");
    const auto port = checked_port(facilitator_port, "NAT facilitator port is invalid");
    if (maximum_peers < 1 || maximum_peers > MAX_ADMISSION_PEERS) fail("NAT facilitator capacity is invalid");
    // Both ports and the capacity have been range-checked by now, so the narrowed values equal the
    // configured ones. The digest is computed once and reused in every request.
    identity_digest_ = nat_endpoint_identity_digest(endpoint_id, facilitator_bind_ipv4, bind_port, facilitator_ipv4,
                                                    port, static_cast<std::uint16_t>(maximum_peers));
    // Copied last, so a refused configuration leaves no key in this object.
    key_.assign(authentication_key);
}

// Maps the runtime configuration to constructor arguments after checking that protocol and scheme
// are the ones implemented here. The session capacity serves as maximum_peers and therefore enters
// the identity digest; changing it on one side alone makes exchanges fail.
std::shared_ptr<NatAdmissionEndpointAttestor> NatAdmissionEndpointAttestor::from_runtime_config(
    const MultiplayerRuntimeConfig& config, const Clock& clock, NonceSource nonce_factory, double timeout_seconds) {
    const auto& attestor = config.endpoint_attestor();
    const auto& facilitator = config.facilitator();
    if (attestor.protocol != NAT_ADMISSION_PROTOCOL || attestor.authentication_scheme != NAT_ADMISSION_AUTHENTICATION_SCHEME) {
        throw NatAdmissionError("NAT admission endpoint configuration is invalid");
    }
    return std::make_shared<NatAdmissionEndpointAttestor>(
        attestor.endpoint_id, attestor.control_ipv4, attestor.control_port, facilitator.bind_ipv4,
        facilitator.bind_port, facilitator.ipv4, facilitator.port, config.capacities().max_sessions,
        attestor.control_key, clock, std::move(nonce_factory), timeout_seconds);
}

NatAdmissionEndpointAttestor::~NatAdmissionEndpointAttestor() {
    std::fill(key_.begin(), key_.end(), '\0');
}

// Returns whole seconds since the epoch, fractions dropped. The result is not negative, which
// exchange relies on when it converts to unsigned and subtracts.
std::int64_t NatAdmissionEndpointAttestor::read_clock() const {
    try {
        const auto since_epoch = clock_.now().time_since_epoch();
        if (since_epoch.count() < 0) unavailable("NAT admission clock is unavailable");
        return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    } catch (const NatAdmissionError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("NAT admission clock is unavailable");
    }
}

// Returns a nonce that is not in the recent history. A wrong length, all zeros or a repeat uses up
// one attempt, while an exception from the factory ends the search at once. The lock covers the
// factory call too, so the factory is not entered by two threads of this object together.
std::string NatAdmissionEndpointAttestor::draw_nonce() {
    std::lock_guard lock(nonce_mutex_);
    for (int attempt = 0; attempt < MAX_NONCE_ATTEMPTS; ++attempt) {
        std::string nonce;
        try {
            nonce = nonce_factory_(CONTROL_NONCE_BYTES);
        } catch (const std::exception&) {
            break;
        }
        if (nonce.size() != CONTROL_NONCE_BYTES || all_zero(nonce) || nonce_seen_.contains(nonce)) continue;
        // The set answers lookups and the deque remembers age; both must change together. Once the
        // limit is exceeded the oldest nonce leaves both, which bounds memory and lets that value
        // be accepted again. A nonce stays recorded even if its exchange fails.
        nonce_seen_.insert(nonce);
        nonce_order_.push_back(nonce);
        if (nonce_order_.size() > MAX_CLIENT_NONCE_HISTORY) {
            nonce_seen_.erase(nonce_order_.front());
            nonce_order_.pop_front();
        }
        return nonce;
    }
    unavailable("NAT admission nonce is unavailable");
}

// Performs one authenticated round trip for all four operations. Fields an operation does not use
// are sent as zero, so every request has the same length. The nonce lock is released before any
// network wait, so one slow exchange does not block another.
NatAdmissionEndpointAttestor::Response NatAdmissionEndpointAttestor::exchange(
    std::uint8_t opcode, std::uint16_t flags, std::string_view session, std::uint32_t source, std::uint64_t guid,
    std::uint16_t port, std::uint16_t ttl, std::string_view scope) {
    const std::int64_t now = read_clock();
    const std::string nonce = draw_nonce();
    // Order and widths are fixed by the protocol. The fields end at offsets 8, 9, 10, 12, 20, 36,
    // 68, 100, 104, 112, 114, 116 and 148, from the magic to the scope, and the 32-byte tag
    // follows.
    std::string request;
    request.reserve(CONTROL_REQUEST_BYTES);
    request.append(REQUEST_MAGIC);
    put(request, CONTROL_PROTOCOL_VERSION, 1);
    put(request, opcode, 1);
    put(request, flags, 2);
    put(request, static_cast<std::uint64_t>(now), 8);
    request.append(nonce);
    request.append(identity_digest_);
    request.append(session.empty() ? std::string(SESSION_FINGERPRINT_BYTES, '\0') : std::string(session));
    put(request, source, 4);
    put(request, guid, 8);
    put(request, port, 2);
    put(request, ttl, 2);
    request.append(scope.empty() ? std::string(SCOPE_FINGERPRINT_BYTES, '\0') : std::string(scope));
    // The tag is computed over everything appended so far, so it has to come last.
    request.append(crypto::hmac_sha256(key_, request));

    const std::string response = transfer(control_address_, control_port_, request, timeout_seconds_);
    const std::string_view view(response);
    // The tag is checked before any field is interpreted, so the checks below work on bytes
    // written by a holder of the key.
    const std::string expected_tag = crypto::hmac_sha256(key_, view.substr(0, RESPONSE_TAGGED_BYTES));
    if (!crypto::constant_time_equal(expected_tag, view.substr(RESPONSE_TAGGED_BYTES))) {
        unavailable("NAT admission control response is unauthenticated");
    }
    // The clock is read again because the transfer may have taken seconds; the answer's time is
    // compared with the moment of its arrival.
    const std::int64_t checked_at = read_clock();
    const auto answered_at = get(view, 12, 8);
    // The upper bound is tested first so that the cast cannot turn a huge value negative. Both
    // operands are then non-negative and their difference cannot overflow.
    const bool fresh = answered_at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                       std::abs(static_cast<std::int64_t>(answered_at) - checked_at) <= MAX_CONTROL_CLOCK_SKEW_SECONDS;
    Response out;
    out.status = static_cast<std::uint16_t>(get(view, 10, 2));
    // Ties the answer to this request: same opcode, same nonce and same endpoint identity. A valid
    // tag alone would also fit an earlier answer made with the same key. Status values above 4 and
    // nonzero bytes at offset 90 are refused as well.
    if (view.substr(0, 8) != RESPONSE_MAGIC || get(view, 8, 1) != CONTROL_PROTOCOL_VERSION ||
        get(view, 9, 1) != opcode || out.status > 4 || get(view, 90, 2) != 0 ||
        !crypto::constant_time_equal(view.substr(20, 16), nonce) || all_zero(view.substr(36, 16)) ||
        !crypto::constant_time_equal(view.substr(52, 32), identity_digest_) || !fresh) {
        unavailable("NAT admission control response is invalid");
    }
    out.observed_address = static_cast<std::uint32_t>(get(view, 84, 4));
    out.observed_port = static_cast<std::uint16_t>(get(view, 88, 2));
    // An observed endpoint belongs to a successful attest and must then be usable. For every other
    // opcode or status both fields have to be zero.
    if (opcode == OP_ATTEST && out.status == 0) {
        const ipv4::Octets observed{static_cast<std::uint8_t>(out.observed_address >> 24),
                                    static_cast<std::uint8_t>(out.observed_address >> 16),
                                    static_cast<std::uint8_t>(out.observed_address >> 8),
                                    static_cast<std::uint8_t>(out.observed_address)};
        if (ipv4::is_unusable(observed) || out.observed_port == 0) {
            unavailable("NAT admission endpoint observation is invalid");
        }
    } else if (out.observed_address != 0 || out.observed_port != 0) {
        unavailable("NAT admission control response is invalid");
    }
    auto& c = out.counters;
    std::uint64_t* fields[] = {&c.active_leases,  &c.observed_peers, &c.attested_peers, &c.armed_total,
                               &c.attested_total, &c.revoked_total,  &c.expired_total,  &c.rejected_total};
    // Eight counters of eight bytes start at offset 92 and end at 156, where the tag begins. The
    // order of the pointers above is the wire order, so it must not be rearranged.
    for (std::size_t i = 0; i < 8; ++i) *fields[i] = get(view, 92 + 8 * i, 8);
    return out;
}

// Returns the receipt once the endpoint has answered with status 0, and null if it answers with
// any other status. Transport and authentication failures throw instead, so null means an actual
// refusal.
std::shared_ptr<const NatAdmissionReceipt> NatAdmissionEndpointAttestor::arm(
    std::string_view session_fingerprint, std::string_view trusted_source_ipv4, std::string_view scope_fingerprint,
    std::int64_t ttl_seconds, std::optional<std::uint64_t> target_guid, bool reset_if_disconnected) {
    // The receipt checks the fields in arm's order; the TTL comes after them.
    auto receipt = std::make_shared<const NatAdmissionLeaseReceipt>(session_fingerprint, trusted_source_ipv4,
                                                                    scope_fingerprint, target_guid);
    // Checked before the value is narrowed to 16 bits for the request.
    if (ttl_seconds < 1 || ttl_seconds > MAX_ADMISSION_TTL_SECONDS) fail("NAT admission TTL is invalid");
    const auto source = ipv4::parse(receipt->trusted_source_ipv4());
    // The fields are taken from the receipt, so what is sent matches what the caller gets back.
    // The reset option travels as flag value 1.
    const auto response =
        exchange(OP_ARM, reset_if_disconnected ? 1 : 0, crypto::hex_decode(receipt->session_fingerprint()),
                 to_host_order(*source), target_guid.value_or(0), 0, static_cast<std::uint16_t>(ttl_seconds),
                 crypto::hex_decode(receipt->scope_fingerprint()));
    if (response.status != 0) return nullptr;
    return receipt;
}

// Derives the scope locally without contacting the endpoint. The result depends on the key and the
// network id alone, so equal ids give equal scopes, and its 64 lower-case hex digits have the form
// arm expects.
std::string NatAdmissionEndpointAttestor::scope_fingerprint(std::int64_t network_id) {
    if (network_id < 1) fail("NAT admission network ID is invalid");
    std::string input(NAT_LOBBY_SCOPE_TAG);
    put(input, static_cast<std::uint64_t>(network_id), 8);
    return crypto::hmac_sha256_hex(key_, input, crypto::HexCase::lower);
}

bool NatAdmissionEndpointAttestor::revoke(const std::shared_ptr<const NatAdmissionReceipt>& lease) {
    // The cast gives null both for an empty pointer and for a receipt of another type, so both end
    // in the same error.
    const auto* receipt = dynamic_cast<const NatAdmissionLeaseReceipt*>(lease.get());
    if (receipt == nullptr) fail("NAT admission session fingerprint is invalid");
    return revoke(receipt->session_fingerprint());
}

bool NatAdmissionEndpointAttestor::revoke(std::string_view session_fingerprint) {
    const auto session = checked_session(session_fingerprint);
    const auto status = exchange(OP_REVOKE, 0, session, 0, 0, 0, 0, {}).status;
    // A lease that is already gone counts as revoked, so repeating the call still returns true.
    // Other statuses return false.
    return status == STATUS_OK || status == STATUS_NOT_FOUND;
}

// Asks the endpoint which address and port it has observed for this session, and returns those
// rather than the claimed ones. Malformed input or a refusal gives no value, but a failed exchange
// still throws.
std::optional<PeerEndpoint> NatAdmissionEndpointAttestor::attest(const MultiplayerPrincipal& principal,
                                                                 const EndpointClaim& claim) {
    const auto session = fingerprint_bytes(claim.session_fingerprint());
    if (!session || all_zero(*session)) return std::nullopt;
    // The source address comes from the principal, not from the claim.
    const auto source = usable(principal.client_address());
    if (!source) return std::nullopt;
    const auto response = exchange(OP_ATTEST, 0, *session, to_host_order(*source), claim.guid(), claim.port(), 0, {});
    if (response.status != 0) return std::nullopt;
    const auto a = response.observed_address;
    // Formats the numeric address from the highest byte down: 0xC0000201 becomes 192.0.2.1.
    const std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                             std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    try {
        // PeerEndpoint applies its own checks; an endpoint it rejects is treated as not attested.
        return PeerEndpoint(text, response.observed_port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unlike arm and attest, a nonzero status throws here, so a refusal cannot be mistaken for
// counters that are all zero.
NatAdmissionCounters NatAdmissionEndpointAttestor::counters() {
    const auto response = exchange(OP_COUNTERS, 0, {}, 0, 0, 0, 0, {});
    if (response.status != 0) unavailable("NAT admission counters are unavailable");
    return response.counters;
}

// Prints a fixed text so that the key and the endpoint settings stay out of logs; the receipt
// below does the same for its fingerprints and address.
std::ostream& operator<<(std::ostream& out, const NatAdmissionEndpointAttestor&) {
    return out << "NatAdmissionEndpointAttestor(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const NatAdmissionLeaseReceipt&) {
    return out << "NatAdmissionLeaseReceipt(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const NatAdmissionCounters& c) {
    return out << "NatAdmissionCounters(active_leases=" << c.active_leases << ", observed_peers=" << c.observed_peers
               << ", attested_peers=" << c.attested_peers << ", armed_total=" << c.armed_total
               << ", attested_total=" << c.attested_total << ", revoked_total=" << c.revoked_total
               << ", expired_total=" << c.expired_total << ", rejected_total=" << c.rejected_total << ")";
}

}  // namespace brackmoor::server::multiplayer
