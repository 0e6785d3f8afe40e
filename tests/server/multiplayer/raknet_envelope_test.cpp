/*
 * Checks the packet envelope in both directions: datagrams are parsed and classified, and
 * envelopes are built, measured, serialised and printed. A direct packet is an identifier byte and
 * a payload; a wrapped one is byte 27, eight timestamp bytes, then the inner identifier and
 * payload. The same size limit and truncation rule are expected from parsing and from classifying,
 * and the random test ties parser, serialiser and classifier together. Failures are matched by
 * message, so rewording an error breaks these tests.
 */
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/raknet_envelope.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// Takes ints so that values above 127 can be listed without casts; 0x86 becomes the char whose
// unsigned value is 134.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(RakNetEnvelope, DirectAndWrappedForms) {
    // The shortest valid datagram: one identifier byte and no payload.
    const auto lost = parse_packet_envelope(bytes({0x86}));
    EXPECT_EQ(lost.identifier(), 134);
    EXPECT_TRUE(lost.payload().empty());
    EXPECT_FALSE(lost.is_timestamp_wrapped());
    EXPECT_EQ(lost.classification().family(), "custom");
    EXPECT_EQ(lost.classification().name(), "ID_GAME_CLIENT_LOST_CONNECTION_TO_MAIN_SERVER");

    // Ten bytes is the shortest wrapped form: 1 + 8 + 1. identifier() gives the inner 16, and the
    // outer 27 has its own accessor.
    const auto wrapped = parse_packet_envelope(bytes({27, 1, 2, 3, 4, 5, 6, 7, 8, 16}));
    EXPECT_TRUE(wrapped.is_timestamp_wrapped());
    EXPECT_EQ(wrapped.identifier(), 16);
    EXPECT_EQ(wrapped.outer_identifier(), 27);
    EXPECT_EQ(wrapped.timestamp_field(), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(wrapped.payload().empty());
    // Nine bytes end right after the timestamp, so there is no inner identifier to read.
    expect_error<MultiplayerControlError>([] { parse_packet_envelope(bytes({27, 1, 2, 3, 4, 5, 6, 7, 8})); },
                                          "timestamp-wrapped packet is truncated");
    expect_error<MultiplayerControlError>([] { classify_packet(bytes({27, 1, 2, 3, 4, 5, 6, 7, 8})); },
                                          "timestamp-wrapped packet is truncated");

    // An inner 27 is not unwrapped a second time.
    const std::string twice = bytes({27, 0, 0, 0, 0, 0, 0, 0, 0, 27, 27, 9});
    // The first 27 and eight zeros are the wrapper, the second 27 is the identifier, and 27, 9
    // remain as payload.
    const auto inner = parse_packet_envelope(twice);
    EXPECT_EQ(inner.identifier(), 27);
    EXPECT_EQ(inner.payload(), bytes({27, 9}));
    EXPECT_EQ(classify_packet(twice).name(), "ID_TIMESTAMP");
    EXPECT_EQ(classify_packet(twice).family(), "stock");

    // An identifier without a name is classified, not refused.
    const auto unknown = classify_packet(bytes({200, 1}));
    EXPECT_EQ(unknown.family(), "unknown");
    EXPECT_EQ(unknown.name(), "UNKNOWN");
}

TEST(RakNetEnvelope, SizeLimits) {
    // The limit of 65535 counts the whole datagram, identifier byte included.
    EXPECT_NO_THROW(parse_packet_envelope(std::string(65535, '\x10')));
    EXPECT_EQ(classify_packet(std::string(65535, '\x10')).identifier(), 16);
    for (const std::string& bad : {std::string(), std::string(65536, '\x10')}) {
        expect_error<MultiplayerControlError>([&] { parse_packet_envelope(bad); }, "packet size is invalid");
        expect_error<MultiplayerControlError>([&] { classify_packet(bad); }, "packet size is invalid");
    }
    // 1 identifier byte + 65534 of payload = 65535; one more byte is refused.
    EXPECT_EQ(RakNetPacketEnvelope::direct(1, std::string(65534, 'x')).wire_size(), 65535u);
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::direct(1, std::string(65535, 'x')); },
                                          "packet size is invalid");
    // The wrapper costs ten bytes: 1 + 8 + 1 + 65525 = 65535.
    EXPECT_EQ(RakNetPacketEnvelope::timestamp_wrapped(1, "12345678", std::string(65525, 'x')).wire_size(), 65535u);
    expect_error<MultiplayerControlError>(
        [] { RakNetPacketEnvelope::timestamp_wrapped(1, "12345678", std::string(65526, 'x')); }, "packet size is invalid");
}

TEST(RakNetEnvelope, BuilderFailures) {
    // A direct 27 would be read back as the start of a wrapper, so the builder refuses it.
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::direct(27); },
                                          "a timestamp identifier requires its exact envelope");
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::direct(256); }, "packet identifier is invalid");
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::direct(-1); }, "packet identifier is invalid");
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::timestamp_wrapped(1, "1234567"); },
                                          "timestamp field must be eight bytes");
    expect_error<MultiplayerControlError>([] { RakNetPacketEnvelope::timestamp_wrapped(1, ""); },
                                          "timestamp field must be eight bytes");
    // As an inner identifier 27 is allowed, because the parser unwraps once.
    EXPECT_EQ(RakNetPacketEnvelope::timestamp_wrapped(27, "12345678").identifier(), 27);

    // Arguments are outer identifier, identifier, wrapped flag, family and name. The cases below
    // break one rule each: range, wrapped without an outer 27, unwrapped with two different
    // identifiers, and a family that does not fit the identifier.
    expect_error<MultiplayerControlError>([] { PacketClassification(256, 1, false, "stock", "x"); },
                                          "outer packet identifier is invalid");
    expect_error<MultiplayerControlError>([] { PacketClassification(1, -1, false, "stock", "x"); },
                                          "packet identifier is invalid");
    expect_error<MultiplayerControlError>([] { PacketClassification(16, 16, true, "stock", "ID_CONNECTION_REQUEST_ACCEPTED"); },
                                          "packet timestamp state is inconsistent");
    expect_error<MultiplayerControlError>([] { PacketClassification(16, 17, false, "stock", "ID_CONNECTION_ATTEMPT_FAILED"); },
                                          "packet identifier is inconsistent");
    expect_error<MultiplayerControlError>([] { PacketClassification(16, 16, false, "custom", "ID_CONNECTION_REQUEST_ACCEPTED"); },
                                          "packet classification is inconsistent");
    EXPECT_EQ(PacketClassification(27, 248, true, "custom", "ID_GAME_SET_WORLD_ITEMS_DATA"), classify_packet(bytes({27, 0, 0, 0, 0, 0, 0, 0, 0, 248})));
}

TEST(RakNetEnvelope, RandomDatagramsRoundTrip) {
    // A fixed seed, so a failing datagram comes up again on the next run.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(1, 600);
    for (int i = 0; i < 4000; ++i) {
        std::string datagram(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : datagram) c = static_cast<char>(byte(random));
        // Chance alone would give a leading 27 about once in 256, so every third datagram is
        // forced to be wrapped.
        if (i % 3 == 0) datagram[0] = 27;
        // A wrapper under ten bytes is truncated and would throw instead of round-tripping.
        if (static_cast<unsigned char>(datagram[0]) == 27 && datagram.size() < 10) continue;
        const auto envelope = parse_packet_envelope(datagram);
        ASSERT_EQ(serialize_packet_envelope(envelope), datagram);
        ASSERT_EQ(envelope.classification(), classify_packet(datagram));
        ASSERT_EQ(envelope.wire_size(), datagram.size());
    }
}

TEST(RakNetEnvelope, PrintsNoBytes) {
    // The timestamp and payload are readable words, so a leak would show in the output. Wire size:
    // 1 + 8 + 1 + 14 = 24.
    const auto envelope = RakNetPacketEnvelope::timestamp_wrapped(134, "SECRETTS", "payload-secret");
    std::ostringstream out;
    out << envelope;
    EXPECT_EQ(out.str(), "RakNetPacketEnvelope(identifier=134, timestamp_wrapped=True, payload_bytes=14, wire_bytes=24)");
    const auto summary = envelope.safe_summary();
    EXPECT_EQ(summary, (RakNetPacketEnvelope::Summary{134, "custom", "ID_GAME_CLIENT_LOST_CONNECTION_TO_MAIN_SERVER",
                                                      true, 14, 24}));
    std::ostringstream direct;
    direct << RakNetPacketEnvelope::direct(16);
    EXPECT_EQ(direct.str(), "RakNetPacketEnvelope(identifier=16, timestamp_wrapped=False, payload_bytes=0, wire_bytes=1)");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
