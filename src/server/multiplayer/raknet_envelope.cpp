/*
 * Converts between raw datagrams and envelopes, and gives message identifiers their family and
 * name. Incoming bytes pass one size check before any of them is read, then are either split into
 * an owned envelope or only classified. Envelopes are built through two factories whose limits
 * keep the serialized size within what the parser accepts, so the two directions round-trip. Names
 * come from one constant table built on first use, and classifications keep views into it. Bad
 * input is refused by throwing MultiplayerControlError.
 */
#include "server/multiplayer/raknet_envelope.hpp"

#include <array>
#include <ostream>

namespace brackmoor::server::multiplayer {

namespace {

[[noreturn]] void fail(const std::string& message) { throw MultiplayerControlError(message); }

// Both arrays are indexed directly by the identifier byte, and an empty view marks an identifier
// without a name. The views point at string literals, so they stay valid for the whole run.
struct NameTable {
    std::array<std::string_view, 256> stock{};
    std::array<std::string_view, 256> custom{};
};

const NameTable& names() {
    // A function-local static is initialized once, on the first call, even if several threads
    // arrive together. It is const afterwards, so lookups need no lock.
    static const NameTable table = [] {
        NameTable t;
        const std::pair<int, std::string_view> stock[] = {
            {13, "ID_OUT_OF_BAND_INTERNAL"},
            {16, "ID_CONNECTION_REQUEST_ACCEPTED"},
            {17, "ID_CONNECTION_ATTEMPT_FAILED"},
            {18, "ID_ALREADY_CONNECTED"},
            {19, "ID_NEW_INCOMING_CONNECTION"},
            {20, "ID_NO_FREE_INCOMING_CONNECTIONS"},
            {21, "ID_DISCONNECTION_NOTIFICATION"},
            {22, "ID_CONNECTION_LOST"},
            {23, "ID_CONNECTION_BANNED"},
            {24, "ID_INVALID_PASSWORD"},
            {25, "ID_INCOMPATIBLE_PROTOCOL_VERSION"},
            {27, "ID_TIMESTAMP"},
            {28, "ID_UNCONNECTED_PONG"},
            {31, "ID_REMOTE_DISCONNECTION_NOTIFICATION"},
            {32, "ID_REMOTE_CONNECTION_LOST"},
            {33, "ID_REMOTE_NEW_INCOMING_CONNECTION"},
            {39, "ID_REPLICA_MANAGER_CONSTRUCTION"},
            {40, "ID_REPLICA_MANAGER_SCOPE_CHANGE"},
            {41, "ID_REPLICA_MANAGER_SERIALIZE"},
            {42, "ID_REPLICA_MANAGER_DOWNLOAD_STARTED"},
            {43, "ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE"},
            {61, "ID_NAT_TARGET_NOT_CONNECTED"},
            {62, "ID_NAT_TARGET_UNRESPONSIVE"},
            {63, "ID_NAT_CONNECTION_TO_TARGET_LOST"},
            {64, "ID_NAT_ALREADY_IN_PROGRESS"},
            {65, "ID_NAT_PUNCHTHROUGH_FAILED"},
            {66, "ID_NAT_PUNCHTHROUGH_SUCCEEDED"},
        };
        const std::pair<int, std::string_view> custom[] = {
            {134, "ID_GAME_CLIENT_LOST_CONNECTION_TO_MAIN_SERVER"},
            {135, "ID_GAME_CLIENT_RECOVERED_CONNECTION_TO_MAIN_SERVER"},
            {136, "ID_GAME_SET_HOST_DATA"},
            {137, "ID_GAME_SET_PLAYER_INITIALIZATION_DATA"},
            {138, "ID_GAME_INITIALIZE_POPULATIONS"},
            {139, "ID_GAME_POPULATION_CREATION_DONE"},
            {140, "ID_GAME_ON_HOST_QUIT"},
            {141, "ID_GAME_ON_KICKED"},
            {143, "ID_GAME_INITIALIZE_CLUES"},
            {144, "ID_GAME_REMOTE_INVENTORY_INITIALIZED"},
            {145, "ID_GAME_CLIENT_DISCONNECTED"},
            {146, "ID_GAME_REPLICA_MANAGER_DOWNLOAD_COMPLETE"},
            {147, "ID_GAME_DONE_LOADING"},
            {148, "ID_GAME_CHAT_MESSAGE_OBSERVED"},
            {188, "ID_GAME_INITIALIZE_COLLECTABLES"},
            {223, "ID_GAME_WATERFOWL_AI_MANAGER_DATA"},
            {235, "ID_GAME_CREATE_BURROW_SYSTEMS"},
            {248, "ID_GAME_SET_WORLD_ITEMS_DATA"},
        };
        // The index is not range-checked, so the ids listed above must stay within 0..255. A
        // repeated id would silently replace the earlier name.
        for (const auto& [id, name] : stock) t.stock[static_cast<std::size_t>(id)] = name;
        for (const auto& [id, name] : custom) t.custom[static_cast<std::size_t>(id)] = name;
        return t;
    }();
    return table;
}

std::pair<std::string_view, std::string_view> family_and_name(std::uint8_t identifier) {
    const NameTable& t = names();
    // Custom names win if an identifier is ever listed in both tables. Today the ranges do not
    // meet: 66 gives stock, 136 gives custom, and 142, which falls in a gap, gives unknown.
    if (!t.custom[identifier].empty()) return {"custom", t.custom[identifier]};
    if (!t.stock[identifier].empty()) return {"stock", t.stock[identifier]};
    return {"unknown", "UNKNOWN"};
}

// Takes a wide integer so the range is tested before narrowing. Cast directly, 256 would become 0
// and pass as a valid identifier.
std::uint8_t require_identifier(std::int64_t value, const char* label) {
    if (value < 0 || value > 255) fail(std::string(label) + " is invalid");
    return static_cast<std::uint8_t>(value);
}

void require_datagram_size(std::string_view datagram) {
    // The empty case has to be refused first, because the next check reads datagram[0].
    if (datagram.empty() || datagram.size() > MAX_RAKNET_DATAGRAM_BYTES) fail("packet size is invalid");
    // A wrapped packet needs 1 marker byte, 8 timestamp bytes and 1 inner identifier, 10 in all.
    // This is what lets the callers below read offset 9 unchecked; a 9-byte datagram starting with
    // 27 is refused.
    if (static_cast<std::uint8_t>(datagram[0]) == RAKNET_TIMESTAMP_IDENTIFIER &&
        datagram.size() < RAKNET_TIMESTAMP_HEADER_BYTES) {
        fail("timestamp-wrapped packet is truncated");
    }
}

}  // namespace

// Accepts a classification stated by the caller and refuses it unless every part agrees with the
// others and with the name table. The result therefore equals what of() would build from the same
// identifiers.
PacketClassification::PacketClassification(std::int64_t outer_identifier, std::int64_t identifier,
                                           bool timestamp_wrapped, std::string_view family, std::string_view name) {
    outer_identifier_ = require_identifier(outer_identifier, "outer packet identifier");
    identifier_ = require_identifier(identifier, "packet identifier");
    if (timestamp_wrapped != (outer_identifier_ == RAKNET_TIMESTAMP_IDENTIFIER)) {
        fail("packet timestamp state is inconsistent");
    }
    // Without the wrapper there is only one identifier byte on the wire, so the outer and inner
    // values must be the same.
    if (!timestamp_wrapped && identifier_ != outer_identifier_) fail("packet identifier is inconsistent");
    const auto [expected_family, expected_name] = family_and_name(identifier_);
    if (family != expected_family || name != expected_name) fail("packet classification is inconsistent");
    timestamp_wrapped_ = timestamp_wrapped;
    // Keeps the table's views, not the caller's equal ones, since the caller's text may be gone
    // before this object is.
    family_ = expected_family;
    name_ = expected_name;
}

// Derives every field, so it has nothing to refuse. The second argument counts only behind a
// timestamp: (27, 136) yields identifier 136 and wrapped, while (136, 5) yields 136 and not
// wrapped.
PacketClassification PacketClassification::of(std::uint8_t outer_identifier, std::uint8_t identifier) {
    PacketClassification c;
    c.outer_identifier_ = outer_identifier;
    c.identifier_ = outer_identifier == RAKNET_TIMESTAMP_IDENTIFIER ? identifier : outer_identifier;
    c.timestamp_wrapped_ = outer_identifier == RAKNET_TIMESTAMP_IDENTIFIER;
    const auto [family, name] = family_and_name(c.identifier_);
    c.family_ = family;
    c.name_ = name;
    return c;
}

RakNetPacketEnvelope RakNetPacketEnvelope::direct(std::int64_t identifier, std::string_view payload) {
    const std::uint8_t id = require_identifier(identifier, "packet identifier");
    // A direct packet starting with 27 would be read back by the parser as a timestamp wrapper, so
    // the round trip would break.
    if (id == RAKNET_TIMESTAMP_IDENTIFIER) fail("a timestamp identifier requires its exact envelope");
    // One byte is left for the identifier, which keeps wire_size() at or below the datagram limit.
    if (payload.size() > MAX_RAKNET_DATAGRAM_BYTES - 1) fail("packet size is invalid");
    return RakNetPacketEnvelope(id, std::string(payload), std::nullopt);
}

RakNetPacketEnvelope RakNetPacketEnvelope::timestamp_wrapped(std::int64_t identifier,
                                                             std::string_view timestamp_field,
                                                             std::string_view payload) {
    const std::uint8_t id = require_identifier(identifier, "packet identifier");
    if (timestamp_field.size() != RAKNET_TIMESTAMP_FIELD_BYTES) fail("timestamp field must be eight bytes");
    if (payload.size() > MAX_RAKNET_DATAGRAM_BYTES - RAKNET_TIMESTAMP_HEADER_BYTES) fail("packet size is invalid");
    return RakNetPacketEnvelope(id, std::string(payload), std::string(timestamp_field));
}

// The outer identifier is not stored. It follows from whether a timestamp field is present, so the
// two cannot disagree.
std::uint8_t RakNetPacketEnvelope::outer_identifier() const noexcept {
    return timestamp_field_ ? static_cast<std::uint8_t>(RAKNET_TIMESTAMP_IDENTIFIER) : identifier_;
}

std::size_t RakNetPacketEnvelope::wire_size() const noexcept {
    // With a 5-byte payload this gives 1 + 5 = 6 bytes direct and 10 + 5 = 15 bytes wrapped.
    return (timestamp_field_ ? RAKNET_TIMESTAMP_HEADER_BYTES : 1) + payload_.size();
}

std::string RakNetPacketEnvelope::to_bytes() const {
    std::string out;
    out.reserve(wire_size());
    if (timestamp_field_) {
        out.push_back(static_cast<char>(RAKNET_TIMESTAMP_IDENTIFIER));
        out += *timestamp_field_;
    }
    // After the marker and the 8 timestamp bytes this lands at offset 9, where the parser looks
    // for it. In a direct packet it is byte 0.
    out.push_back(static_cast<char>(identifier_));
    out += payload_;
    return out;
}

PacketClassification RakNetPacketEnvelope::classification() const {
    return PacketClassification::of(outer_identifier(), identifier_);
}

// Reports names and byte counts but none of the payload or timestamp bytes. The texts are copied
// into strings, so the summary stands on its own.
RakNetPacketEnvelope::Summary RakNetPacketEnvelope::safe_summary() const {
    const auto c = classification();
    return Summary{identifier_,         std::string(c.family()), std::string(c.name()), is_timestamp_wrapped(),
                   payload_.size(), wire_size()};
}

RakNetPacketEnvelope parse_packet_envelope(std::string_view datagram) {
    // Must run before the indexing and substr calls below, which rely on the sizes it establishes.
    require_datagram_size(datagram);
    const auto outer = static_cast<std::uint8_t>(datagram[0]);
    if (outer == RAKNET_TIMESTAMP_IDENTIFIER) {
        // For a 13-byte datagram that starts with 27, bytes 1 to 8 are the timestamp, byte 9 is
        // the identifier and bytes 10 to 12 form a 3-byte payload.
        return RakNetPacketEnvelope::timestamp_wrapped(
            static_cast<std::uint8_t>(datagram[RAKNET_TIMESTAMP_INNER_IDENTIFIER_OFFSET]),
            datagram.substr(1, RAKNET_TIMESTAMP_FIELD_BYTES), datagram.substr(RAKNET_TIMESTAMP_HEADER_BYTES));
    }
    // The outer byte cannot be 27 here, so direct() does not refuse it. A one-byte datagram gives
    // an empty payload.
    return RakNetPacketEnvelope::direct(outer, datagram.substr(1));
}

std::string serialize_packet_envelope(const RakNetPacketEnvelope& envelope) { return envelope.to_bytes(); }

// Applies the same size check as parse_packet_envelope, so both accept and refuse the same
// datagrams.
PacketClassification classify_packet(std::string_view datagram) {
    require_datagram_size(datagram);
    const auto outer = static_cast<std::uint8_t>(datagram[0]);
    const auto inner = outer == RAKNET_TIMESTAMP_IDENTIFIER
                           ? static_cast<std::uint8_t>(datagram[RAKNET_TIMESTAMP_INNER_IDENTIFIER_OFFSET])
                           : outer;
    return PacketClassification::of(outer, inner);
}

std::ostream& operator<<(std::ostream& out, const RakNetPacketEnvelope& envelope) {
    // The cast makes the identifier print as a number; a std::uint8_t would be streamed as a
    // character.
    return out << "RakNetPacketEnvelope(identifier=" << static_cast<int>(envelope.identifier())
               << ", timestamp_wrapped=" << (envelope.is_timestamp_wrapped() ? "True" : "False")
               << ", payload_bytes=" << envelope.payload().size() << ", wire_bytes=" << envelope.wire_size() << ")";
}

// The outer identifier and the wrapped flag are left out, so a direct and a wrapped packet with
// the same identifier print alike although they compare unequal.
std::ostream& operator<<(std::ostream& out, const PacketClassification& c) {
    return out << "PacketClassification(identifier=" << static_cast<int>(c.identifier()) << ", family=" << c.family()
               << ", name=" << c.name() << ")";
}

}  // namespace brackmoor::server::multiplayer
