#include "support/nat_sidecar_standin.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/crypto.hpp"

namespace brackmoor::testing {
namespace {

// The explicit length keeps the closing NUL in the hashed bytes; built from the bare literal, the
// view would stop before it.
constexpr std::string_view IDENTITY_TAG{"brackmoor-veltane-nat-endpoint-identity-v1\0", 43};
constexpr std::size_t REQUEST_BYTES = 180;
constexpr std::size_t RESPONSE_BYTES = 188;

// Big-endian, high byte first: put(out, 0x1234, 2) appends 0x12, then 0x34. Higher bits that do
// not fit are dropped.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
std::uint64_t get(std::string_view in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended over the
    // bits already gathered.
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
    return value;
}

int bind_loopback(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("stand-in socket");
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("stand-in bind");
    }
    return fd;
}
// Asks the kernel for the port, since binding to port 0 lets it choose one.
std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}
// True when fd is readable before the stop event fires.
bool wait_readable(int fd, int stop_fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The stop event is checked first, so it wins when both are ready. Nobody reads the
        // eventfd, so once written it stays readable and ends every later wait on either thread.
        if (n < 0 || (p[1].revents & POLLIN)) return false;
        // Any event counts, hang-up and error included, so the caller's next read finds out what
        // happened.
        if (p[0].revents) return true;
    }
}

}  // namespace

NatSidecarStandin::NatSidecarStandin(std::string key, const Clock& clock, std::string endpoint_id,
                                     std::uint16_t maximum_peers, std::optional<std::uint16_t> digest_bind_port,
                                     Ports ports)
    : key_(std::move(key)), clock_(clock), endpoint_id_(std::move(endpoint_id)), maximum_peers_(maximum_peers) {
    control_fd_ = bind_loopback(SOCK_STREAM, ports.control);
    if (::listen(control_fd_, 64) != 0) throw std::runtime_error("stand-in listen");
    control_port_ = bound_port(control_fd_);
    udp_fd_ = bind_loopback(SOCK_DGRAM, ports.udp);
    udp_port_ = bound_port(udp_fd_);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // The digest covers tag, length-prefixed id, bind address and port, then public address and
    // port, then the peer limit. It needs the real UDP port, so it comes after the bind. A
    // different digest_bind_port changes the digest, and requests made for the other endpoint then
    // get status 4.
    std::string input(IDENTITY_TAG);
    put(input, endpoint_id_.size(), 2);
    input += endpoint_id_;
    put(input, INADDR_LOOPBACK, 4);
    put(input, digest_bind_port.value_or(udp_port_), 2);
    put(input, INADDR_LOOPBACK, 4);
    put(input, udp_port_, 2);
    put(input, maximum_peers_, 2);
    digest_ = crypto::sha256(input);
    // The threads start last because they use the descriptors and the digest without a lock;
    // neither changes while they run.
    control_thread_ = std::thread([this] { serve_control(); });
    udp_thread_ = std::thread([this] { serve_udp(); });
}

NatSidecarStandin::~NatSidecarStandin() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
    // Both threads must be gone before the descriptors close, or one could poll a closed or reused
    // number.
    control_thread_.join();
    udp_thread_.join();
    ::close(control_fd_);
    ::close(udp_fd_);
    ::close(stop_fd_);
}

void NatSidecarStandin::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}
void NatSidecarStandin::force_status(std::optional<std::uint16_t> status) {
    std::lock_guard lock(mutex_);
    forced_status_ = status;
}

void NatSidecarStandin::wait_for_guid(std::uint64_t guid) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a datagram that was recorded earlier returns at
    // once.
    changed_.wait(lock, [&] { return observed_.contains(guid); });
}

bool NatSidecarStandin::wait_for_guid(std::uint64_t guid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return observed_.contains(guid); });
}

std::size_t NatSidecarStandin::live_leases() {
    std::lock_guard lock(mutex_);
    // Expiring here also raises expired_total, so this query can change the counters.
    expire_locked(now_seconds());
    return leases_.size();
}
NatSidecarStandin::Counters NatSidecarStandin::counters() {
    // A snapshot that expires nothing: active_leases stays as the last request or live_leases()
    // left it, even if the clock has moved on.
    std::lock_guard lock(mutex_);
    return counters_;
}
std::uint64_t NatSidecarStandin::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}
std::string NatSidecarStandin::last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
}
std::string NatSidecarStandin::last_response() {
    std::lock_guard lock(mutex_);
    return last_response_;
}

std::int64_t NatSidecarStandin::now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

void NatSidecarStandin::expire_locked(std::int64_t now) {
    for (auto it = leases_.begin(); it != leases_.end();) {
        // A lease ends at its expiry second, not after it: armed at 100 for 30 seconds, it lives
        // through 129 and is gone at 130.
        if (it->second.expires_at <= now) {
            it = leases_.erase(it);
            ++counters_.expired_total;
        } else {
            ++it;
        }
    }
    counters_.active_leases = leases_.size();
}

// Connections are served one after another; the next is accepted only when handle() has returned.
void NatSidecarStandin::serve_control() {
    while (wait_readable(control_fd_, stop_fd_)) {
        const int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void NatSidecarStandin::serve_udp() {
    while (wait_readable(udp_fd_, stop_fd_)) {
        char buffer[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Only datagrams of exactly 9 bytes count. The larger buffer lets longer ones show their
        // excess length instead of being cut to 9.
        if (n != 9) continue;
        const std::uint64_t guid = get(std::string_view(buffer, 9), 1, 8);
        std::lock_guard lock(mutex_);
        // A later datagram with the same GUID replaces the earlier source, so attestation reports
        // the newest port.
        observed_[guid] = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        counters_.observed_peers = observed_.size();
        changed_.notify_all();
    }
}

void NatSidecarStandin::handle(int fd) {
    {
        std::lock_guard lock(mutex_);
        ++connections_;
    }
    std::string request;
    char buffer[256];
    // Reads on past 180 bytes so that an overlong request is noticed. A request of the right size
    // is complete only when the client shuts down its sending side, which ends the loop with a
    // zero read.
    while (request.size() < REQUEST_BYTES + 1) {
        if (!wait_readable(fd, stop_fd_)) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.size() != REQUEST_BYTES) return;
    std::string response = answer(request);
    // Empty means a wrong tag or the close_without_answer fault; the caller closes the connection
    // with nothing sent.
    if (response.empty()) return;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
    }
    // Held open (the client has nothing more to send) until the next
    // connection arrives or the stand-in stops.
    if (fault == Fault::hold_open) wait_readable(control_fd_, stop_fd_);
}

std::string NatSidecarStandin::answer(const std::string& request) {
    const std::string_view view(request);
    // The last 32 of the 180 bytes are the tag over the first 148. A mismatch returns before
    // anything is recorded or changed, so last_request_ holds only requests whose tag matched.
    if (crypto::hmac_sha256(key_, view.substr(0, 148)) != view.substr(148)) return {};
    std::lock_guard lock(mutex_);
    last_request_ = request;
    const std::int64_t now = now_seconds();
    // Expiry runs before the request is judged, so a lapsed lease neither fills a place nor can be
    // attested or revoked.
    expire_locked(now);
    const auto opcode = static_cast<std::uint8_t>(get(view, 9, 1));
    const std::string session(view.substr(68, 32));
    const auto source = static_cast<std::uint32_t>(get(view, 100, 4));
    const std::uint64_t guid = get(view, 104, 8);
    // Status 4 stands unless magic, version and digest all match; such a refusal is still signed
    // and sent.
    std::uint16_t status = 4;
    std::uint32_t observed_address = 0;
    std::uint16_t observed_port = 0;
    if (view.substr(0, 8) == std::string_view("BMNATC1\0", 8) && get(view, 8, 1) == 1 &&
        view.substr(36, 32) == digest_) {
        switch (opcode) {
            case 1: {
                const auto ttl = static_cast<std::int64_t>(get(view, 114, 2));
                const auto found = leases_.find(session);
                if (ttl < 1 || ttl > 120) {
                    // The limit stops only new sessions. With 16 places taken, a seventeenth
                    // session gets 3, while a session already holding a lease may arm again and
                    // replace it.
                    status = 4;
                } else if (found == leases_.end() && leases_.size() >= maximum_peers_) {
                    status = 3;
                } else {
                    leases_[session] = Lease{source, std::string(view.substr(116, 32)), guid, now + ttl};
                    ++counters_.armed_total;
                    status = 0;
                }
                break;
            }
            case 2: {
                const auto lease = leases_.find(session);
                const auto seen = observed_.find(guid);
                // The session must hold a lease, and the lease, the request and the GUID's last
                // datagram must all agree on the source address. The port is not compared but
                // reported back from the datagram.
                if (lease != leases_.end() && lease->second.source == source && seen != observed_.end() &&
                    seen->second.first == source) {
                    observed_address = seen->second.first;
                    observed_port = seen->second.second;
                    attested_.insert(guid);
                    ++counters_.attested_total;
                    status = 0;
                } else {
                    ++counters_.rejected_total;
                    status = 1;
                }
                break;
            }
            case 3:
                status = leases_.erase(session) != 0 ? 0 : 1;
                if (status == 0) ++counters_.revoked_total;
                break;
            case 4:
                // Changes no lease; the caller gets the counters that every answer carries.
                status = 0;
                break;
            default:
                status = 4;
        }
    }
    counters_.active_leases = leases_.size();
    counters_.attested_peers = attested_.size();
    // The forced status replaces only what is reported: the lease changes and counters above have
    // already happened, so an arm answered with a forced 3 still holds its lease.
    if (forced_status_) status = *forced_status_;
    // A refusal carries no address. This comes before the faults so that address_set can still put
    // one into a refused answer.
    if (status != 0) observed_address = 0, observed_port = 0;

    std::int64_t answered_at = now;
    std::string nonce(view.substr(20, 16));
    std::string own_nonce = crypto::random_bytes(16);
    // Keeps the nonce from ever being all zero by chance, which is what zero_sidecar_nonce
    // produces on purpose.
    own_nonce[0] = 1;
    std::uint8_t echoed_opcode = opcode;
    std::uint16_t reserved = 0;
    switch (fault_) {
        case Fault::time_ahead_31: answered_at += 31; break;
        case Fault::time_behind_31: answered_at -= 31; break;
        case Fault::time_ahead_30: answered_at += 30; break;
        case Fault::time_behind_30: answered_at -= 30; break;
        case Fault::other_nonce: nonce[0] = static_cast<char>(nonce[0] ^ 1); break;
        // Gives a valid opcode that differs from the one sent: 1 becomes 2, and 4 wraps round to
        // 1.
        case Fault::other_opcode: echoed_opcode = static_cast<std::uint8_t>(opcode % 4 + 1); break;
        case Fault::status_5: status = 5; break;
        case Fault::reserved_set: reserved = 1; break;
        case Fault::zero_sidecar_nonce: own_nonce.assign(16, '\0'); break;
        case Fault::address_set: observed_address = 0x7F000001; break;
        case Fault::zero_observed_address: observed_address = 0; break;
        case Fault::zero_observed_port: observed_port = 0; break;
        // The request has taken effect by now, and last_response_ keeps the previous answer.
        case Fault::close_without_answer: return {};
        default: break;
    }
    std::string out("BMNATR1\0", 8);
    put(out, 1, 1);
    put(out, echoed_opcode, 1);
    put(out, status, 2);
    put(out, static_cast<std::uint64_t>(answered_at), 8);
    out += nonce;
    out += own_nonce;
    out += digest_;
    put(out, observed_address, 4);
    put(out, observed_port, 2);
    put(out, reserved, 2);
    // The order here is the wire order. Eight counters of 8 bytes follow 92 bytes of fields, and
    // the 32-byte tag brings the answer to 188.
    for (const auto value : {counters_.active_leases, counters_.observed_peers, counters_.attested_peers,
                             counters_.armed_total, counters_.attested_total, counters_.revoked_total,
                             counters_.expired_total, counters_.rejected_total}) {
        put(out, value, 8);
    }
    // The field faults above are covered by the tag, so a client must reject them by their
    // content. The three below alter the bytes after signing.
    out += crypto::hmac_sha256(key_, out);
    if (fault_ == Fault::short_response) out.pop_back();
    if (fault_ == Fault::long_response) out.push_back('\0');
    if (fault_ == Fault::flip_last_byte) out.back() = static_cast<char>(out.back() ^ 1);
    // Stored after the last fault, so tests see the bytes as sent.
    last_response_ = out;
    return out;
}

std::uint16_t send_presence_datagram(std::uint16_t port, std::uint64_t guid) {
    const int fd = bind_loopback(SOCK_DGRAM, 0);
    // Read before the socket closes; tests can compare it with the port an attestation reports.
    const std::uint16_t source_port = bound_port(fd);
    std::string datagram(1, '\x13');
    put(datagram, guid, 8);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ::close(fd);
    return source_port;
}

}  // namespace brackmoor::testing
