// A stand-in for the community game relay in front of the service: it takes
// one request per connection on 127.0.0.1 (HTTP, or TLS with a given
// identity, e.g. a test CA's certificate for a DNS name), sets `Host` from
// X-Brackmoor-Original-Host (and drops that header), adds the caller's
// address in X-Forwarded-For, sends the request to the service from
// 127.0.0.2 (the service's one trusted proxy) and returns the service's
// status, headers and body with exactly one Content-Length. Test code only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/recording_http_server.hpp"

namespace brackmoor::testing {

inline constexpr const char* RELAY_SOURCE_ADDRESS = "127.0.0.2";

class RelayStandIn {
public:
    // `service_host` and `service_port`: where the service listens.
    // `source_address`: where the relay connects from (a service in
    // loopback multiplayer mode has no trusted proxy: it binds a multiplayer
    // alias to the direct peer, so its relay shares the launcher's address).
    RelayStandIn(std::string service_host, std::uint16_t service_port, std::optional<TlsIdentity> tls = std::nullopt,
                 std::string source_address = RELAY_SOURCE_ADDRESS);
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (or https).
    std::string origin() const;
    // Requests relayed so far (each answered or failed).
    int relayed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::testing
