// A test stand-in for the NAT facilitator sidecar on real loopback sockets:
// it speaks the control channel with the same key and tags, keeps leases on
// an injected clock, and records each UDP datagram's source under its GUID
// (own framing: an identifier byte, then the 8-byte GUID). It attests only
// GUIDs seen from an armed session's source address. Switches make each
// faulty answer.
#pragma once

#include <chrono>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/clock.hpp"

namespace brackmoor::testing {

class NatSidecarStandin {
public:
    enum class Fault {
        none,
        short_response,      // 187 bytes
        long_response,       // 189 bytes
        hold_open,           // 188 bytes, then the connection stays open
        flip_last_byte,      // tag no longer matches
        time_ahead_31,
        time_behind_31,
        time_ahead_30,
        time_behind_30,
        other_nonce,
        other_opcode,
        status_5,
        reserved_set,
        zero_sidecar_nonce,
        address_set,         // a non-zero observed address in any answer
        zero_observed_address,
        zero_observed_port,
        close_without_answer,
    };
    struct Counters {
        std::uint64_t active_leases = 0, observed_peers = 0, attested_peers = 0, armed_total = 0,
                      attested_total = 0, revoked_total = 0, expired_total = 0, rejected_total = 0;
    };

    // `digest_bind_port` (default: the UDP port it binds) lets a test start a
    // stand-in for another endpoint.
    // Fixed ports; 0 takes a free one.
    struct Ports {
        std::uint16_t control = 0;
        std::uint16_t udp = 0;
    };
    NatSidecarStandin(std::string key, const Clock& clock, std::string endpoint_id = "standin-facilitator",
                      std::uint16_t maximum_peers = 16, std::optional<std::uint16_t> digest_bind_port = std::nullopt,
                      Ports ports = {0, 0});
    ~NatSidecarStandin();
    NatSidecarStandin(const NatSidecarStandin&) = delete;
    NatSidecarStandin& operator=(const NatSidecarStandin&) = delete;

    std::uint16_t control_port() const noexcept { return control_port_; }
    std::uint16_t udp_port() const noexcept { return udp_port_; }
    const std::string& endpoint_id() const noexcept { return endpoint_id_; }
    std::uint16_t maximum_peers() const noexcept { return maximum_peers_; }

    void set_fault(Fault fault);
    // Answers every request with this status (nothing: the real answer).
    void force_status(std::optional<std::uint16_t> status);

    // Waits until a datagram with this GUID has been recorded.
    void wait_for_guid(std::uint64_t guid);
    // False when the datagram has not arrived within the time-out (UDP may drop it).
    bool wait_for_guid(std::uint64_t guid, std::chrono::milliseconds timeout);
    // Leases not yet expired at the clock's time.
    std::size_t live_leases();
    Counters counters();
    std::uint64_t connections();
    // The raw bytes of the last request and of the last answer sent.
    std::string last_request();
    std::string last_response();

private:
    struct Lease {
        std::uint32_t source = 0;
        std::string scope;
        std::uint64_t guid = 0;
        std::int64_t expires_at = 0;
    };
    void serve_control();
    void serve_udp();
    void handle(int fd);
    std::string answer(const std::string& request);
    std::int64_t now_seconds() const;
    void expire_locked(std::int64_t now);

    std::string key_;
    const Clock& clock_;
    std::string endpoint_id_;
    std::uint16_t maximum_peers_;
    int control_fd_ = -1;
    int udp_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t control_port_ = 0;
    std::uint16_t udp_port_ = 0;
    std::string digest_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Fault fault_ = Fault::none;
    std::optional<std::uint16_t> forced_status_;
    std::map<std::string, Lease> leases_;
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint16_t>> observed_;
    std::set<std::uint64_t> attested_;
    Counters counters_;
    std::uint64_t connections_ = 0;
    std::string last_request_;
    std::string last_response_;
    std::thread control_thread_;
    std::thread udp_thread_;
};

// Sends one presence datagram (identifier byte, 8-byte GUID) from a fresh
// UDP socket on 127.0.0.1 to the port; returns the source port it used.
std::uint16_t send_presence_datagram(std::uint16_t port, std::uint64_t guid);

}  // namespace brackmoor::testing
