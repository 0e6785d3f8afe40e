// The outermost envelope of a RakNet application packet (its message
// identifier, optionally behind the timestamp wrapper) and the names of the
// identifiers the stock client uses. Body and timestamp bytes stay opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "server/multiplayer/multiplayer_control.hpp"

namespace brackmoor::server::multiplayer {

inline constexpr int RAKNET_TIMESTAMP_IDENTIFIER = 27;
inline constexpr std::size_t RAKNET_TIMESTAMP_FIELD_BYTES = 8;
inline constexpr std::size_t RAKNET_TIMESTAMP_INNER_IDENTIFIER_OFFSET = 9;
inline constexpr std::size_t RAKNET_TIMESTAMP_HEADER_BYTES = 10;
inline constexpr std::size_t MAX_RAKNET_DATAGRAM_BYTES = 65535;

class PacketClassification {
public:
    PacketClassification(std::int64_t outer_identifier, std::int64_t identifier, bool timestamp_wrapped,
                         std::string_view family, std::string_view name);

    // The family and name the tables give an identifier.
    static PacketClassification of(std::uint8_t outer_identifier, std::uint8_t identifier);

    std::uint8_t outer_identifier() const noexcept { return outer_identifier_; }
    std::uint8_t identifier() const noexcept { return identifier_; }
    bool timestamp_wrapped() const noexcept { return timestamp_wrapped_; }
    std::string_view family() const noexcept { return family_; }
    std::string_view name() const noexcept { return name_; }
    bool operator==(const PacketClassification&) const = default;

private:
    PacketClassification() = default;
    std::uint8_t outer_identifier_ = 0;
    std::uint8_t identifier_ = 0;
    bool timestamp_wrapped_ = false;
    std::string_view family_;  // static table text
    std::string_view name_;
};

class RakNetPacketEnvelope {
public:
    // Copies the payload; identifier 0..255 but 27; payload at most 65,534 bytes.
    static RakNetPacketEnvelope direct(std::int64_t identifier, std::string_view payload = {});
    // Copies both; the field is exactly 8 bytes; payload at most 65,525 bytes.
    static RakNetPacketEnvelope timestamp_wrapped(std::int64_t identifier, std::string_view timestamp_field,
                                                  std::string_view payload = {});

    std::uint8_t identifier() const noexcept { return identifier_; }
    const std::string& payload() const noexcept { return payload_; }
    const std::optional<std::string>& timestamp_field() const noexcept { return timestamp_field_; }
    bool is_timestamp_wrapped() const noexcept { return timestamp_field_.has_value(); }
    std::uint8_t outer_identifier() const noexcept;
    std::size_t wire_size() const noexcept;

    std::string to_bytes() const;
    PacketClassification classification() const;

    struct Summary {
        int identifier;
        std::string family;
        std::string name;
        bool timestamp_wrapped;
        std::size_t payload_bytes;
        std::size_t wire_bytes;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;

    bool operator==(const RakNetPacketEnvelope&) const = default;

private:
    RakNetPacketEnvelope(std::uint8_t identifier, std::string payload, std::optional<std::string> timestamp_field)
        : identifier_(identifier), payload_(std::move(payload)), timestamp_field_(std::move(timestamp_field)) {}

    std::uint8_t identifier_;
    std::string payload_;
    std::optional<std::string> timestamp_field_;
};

// Splits a datagram of 1..65,535 bytes into a private copy.
RakNetPacketEnvelope parse_packet_envelope(std::string_view datagram);
std::string serialize_packet_envelope(const RakNetPacketEnvelope& envelope);
// Reads at most the first 10 bytes; copies nothing.
PacketClassification classify_packet(std::string_view datagram);

// Payload and timestamp bytes are never printed.
std::ostream& operator<<(std::ostream& out, const RakNetPacketEnvelope& envelope);
std::ostream& operator<<(std::ostream& out, const PacketClassification& classification);

}  // namespace brackmoor::server::multiplayer
