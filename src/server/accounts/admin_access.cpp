/*
 * Checks where a request came from against two operator lists and records sign-ins under the
 * client address that passes. Address texts become a family flag plus bytes, so comparisons work
 * on values, not spellings. The policy's constructor turns its configuration into peer keys and
 * networks once. Each request then goes through trusted_source, which judges the peer, and
 * authorize goes on to match the client against the networks. The recorder relies on the peer rule
 * alone, so a sign-in from outside the client networks is still recorded.
 */
#include "server/accounts/admin_access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace brackmoor::server::accounts {
namespace {

// An IPv4 address fills the first four bytes and leaves the other twelve zero, so whole arrays can
// be compared. v6 has no default and must be set before a value is returned.
struct Parsed {
    bool v6;
    std::array<std::uint8_t, 16> bytes{};
};

// An IP address text without zone; an IPv4-mapped IPv6 address is its IPv4 address.
std::optional<Parsed> parse_address(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.find('%') != std::string_view::npos) return std::nullopt;
    // inet_pton reads up to a terminating zero, which a string_view does not promise.
    std::string copy(text);
    Parsed parsed;
    if (inet_pton(AF_INET, copy.c_str(), parsed.bytes.data()) == 1) {
        parsed.v6 = false;
        return parsed;
    }
    if (inet_pton(AF_INET6, copy.c_str(), parsed.bytes.data()) != 1) return std::nullopt;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, parsed.bytes.begin())) {
        // Mapped bytes ending in 10, 1, 2, 3 become those four bytes at the front and twelve
        // zeros, the same result as the plain IPv4 text. Leaving the old tail in place would break
        // equality in peer_key.
        std::array<std::uint8_t, 16> v4{};
        std::copy(parsed.bytes.begin() + 12, parsed.bytes.end(), v4.begin());
        parsed.bytes = v4;
        parsed.v6 = false;
    } else {
        parsed.v6 = true;
    }
    return parsed;
}

// The leading 4 or 6 keeps an IPv4 address apart from an IPv6 address that has the same first four
// bytes and zeros after them.
std::array<std::uint8_t, 17> peer_key(const Parsed& p) {
    std::array<std::uint8_t, 17> key{};
    key[0] = p.v6 ? 6 : 4;
    std::copy(p.bytes.begin(), p.bytes.end(), key.begin() + 1);
    return key;
}

// Bits count from the most significant bit of the first byte: bit 10 is in byte 1, shifted right
// by 5. The caller keeps bit within 0..127.
bool bit_set(const std::array<std::uint8_t, 16>& bytes, int bit) {
    return (bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
}

// Whether the first `prefix` bits of both are equal.
bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int prefix) {
    // A prefix of 0 compares nothing and so matches every address.
    for (int bit = 0; bit < prefix; ++bit) {
        if (bit_set(a, bit) != bit_set(b, bit)) return false;
    }
    return true;
}

// Reads "address" or "address/prefix"; without a prefix the network is that single address, 32 or
// 128 bits wide. Malformed text and networks that could not name ordinary clients give nullopt,
// which the policy constructor turns into its error.
std::optional<AdminAccessPolicy::Network> parse_network(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.find('%') != std::string_view::npos) return std::nullopt;
    std::string_view address_text = text;
    std::optional<int> prefix;
    if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        address_text = text.substr(0, slash);
        std::string_view digits = text.substr(slash + 1);
        // Three digits keep value at 999 or less, so the sum cannot overflow; the limit for the
        // family is applied once the family is known.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        prefix = value;
    }
    // A network is written in its own family: no mapped form.
    std::string copy(address_text);
    // Zero-filled, so the twelve bytes after an IPv4 address compare equal and do not disturb the
    // all-zero test.
    AdminAccessPolicy::Network network{};
    if (inet_pton(AF_INET, copy.c_str(), network.address.data()) == 1) {
        network.v6 = false;
    } else if (inet_pton(AF_INET6, copy.c_str(), network.address.data()) == 1) {
        network.v6 = true;
    } else {
        return std::nullopt;
    }
    const int width = network.v6 ? 128 : 32;
    network.prefix = prefix.value_or(width);
    if (network.prefix > width) return std::nullopt;
    // The address must be the network's own start. A third byte of 16 sets bit 19, which a /20
    // accepts and a /19 refuses.
    for (int bit = network.prefix; bit < width; ++bit) {
        if (bit_set(network.address, bit)) return std::nullopt;  // host bits set
    }
    const bool all_zero = std::all_of(network.address.begin(), network.address.end(), [](auto b) { return b == 0; });
    // The zero address with a shorter prefix passes, so a prefix of 0 admits the whole family.
    if (all_zero && network.prefix == width) return std::nullopt;  // only the unspecified address
    if (!network.v6) {
        // A /3 starting at 224 also reaches past multicast, so only prefixes of 4 or more are
        // judged here.
        if (network.prefix >= 4 && (network.address[0] & 0xf0) == 0xe0) return std::nullopt;  // inside multicast
        if (network.prefix == 32 && network.address[0] == 255 && network.address[1] == 255 &&
            network.address[2] == 255 && network.address[3] == 255) {
            return std::nullopt;
        }
    } else if (network.prefix >= 8 && network.address[0] == 0xff) {
        return std::nullopt;
    }
    return network;
}

}  // namespace

// The parse is only a check: the texts are kept as given, and authorize parses the client again.
// It reads the members because the parameters have already been moved from.
AdminClientSource::AdminClientSource(std::string client_address, std::string apache_peer_address)
    : client_address_(std::move(client_address)), apache_peer_address_(std::move(apache_peer_address)) {
    if (!parse_address(client_address_) || !parse_address(apache_peer_address_)) {
        throw AdminTransportError("admin transport address is invalid");
    }
}

// A bad count, a malformed entry or a duplicate throws, so no policy exists with part of its
// lists.
AdminAccessPolicy::AdminAccessPolicy(const std::vector<std::string>& trusted_apache_peers,
                                     const std::vector<std::string>& allowed_client_networks) {
    if (trusted_apache_peers.empty() || trusted_apache_peers.size() > ADMIN_MAX_APACHE_PEERS) {
        throw AdminTransportError("admin Apache peer allowlist is invalid");
    }
    for (const std::string& peer : trusted_apache_peers) {
        std::optional<Parsed> parsed = parse_address(peer);
        if (!parsed) throw AdminTransportError("admin Apache peer allowlist is invalid");
        // Duplicates are found after parsing, so a plain IPv4 peer and its mapped IPv6 spelling
        // count as the same one.
        auto key = peer_key(*parsed);
        if (std::find(peers_.begin(), peers_.end(), key) != peers_.end()) {
            throw AdminTransportError("admin Apache peer allowlist is invalid");
        }
        peers_.push_back(key);
    }
    if (allowed_client_networks.empty() || allowed_client_networks.size() > ADMIN_MAX_ALLOWED_NETWORKS) {
        throw AdminTransportError("admin client allowlist is invalid");
    }
    for (const std::string& text : allowed_client_networks) {
        std::optional<Network> network = parse_network(text);
        if (!network) throw AdminTransportError("admin client allowlist is invalid");
        // Only an identical network is a duplicate; a /16 inside a listed /8 is kept beside it.
        for (const Network& other : networks_) {
            if (other.v6 == network->v6 && other.prefix == network->prefix && other.address == network->address) {
                throw AdminTransportError("admin client allowlist is invalid");
            }
        }
        networks_.push_back(*network);
    }
}

// The listener's flag and this policy's own peer list must both agree. The result owns copies of
// the texts, so it may outlive the views in facts, and building it also refuses a malformed client
// address.
AdminClientSource AdminAccessPolicy::trusted_source(const AdminTransportFacts* facts) const {
    if (facts == nullptr) throw AdminTransportError("admin transport context is invalid");
    std::optional<Parsed> peer = parse_address(facts->peer_address);
    if (!facts->via_trusted_proxy || !peer ||
        std::find(peers_.begin(), peers_.end(), peer_key(*peer)) == peers_.end()) {
        throw AdminTransportError("admin request did not arrive through trusted Apache");
    }
    return AdminClientSource(std::string(facts->client_address), std::string(facts->peer_address));
}

std::string AdminAccessPolicy::trusted_client_address(const AdminTransportFacts* facts) const {
    return trusted_source(facts).client_address();
}

// The peer is judged first, so a client address reported through any other peer is never compared
// with the networks.
AdminClientSource AdminAccessPolicy::authorize(const AdminTransportFacts* facts) const {
    AdminClientSource source = trusted_source(facts);
    // Dereferenced below without a test, because the AdminClientSource constructor has already
    // parsed this same text.
    std::optional<Parsed> client = parse_address(source.client_address());
    for (const Network& network : networks_) {
        // The family is compared first, since IPv4 bytes could otherwise match a short IPv6
        // prefix.
        if (network.v6 == client->v6 && same_prefix(network.address, client->bytes, network.prefix)) return source;
    }
    throw AdminTransportError("admin client source is not allowlisted");
}

TrustedSuccessfulAccessRecorder::TrustedSuccessfulAccessRecorder(std::shared_ptr<const AdminAccessPolicy> policy,
                                                                 std::shared_ptr<SuccessfulAccessHistoryPort> history)
    : policy_(std::move(policy)), history_(std::move(history)) {
    // Both pointers are checked here because the methods dereference them without a test.
    if (!policy_) throw AdminTransportError("admin access-history policy is invalid");
    if (!history_) throw AdminTransportError("admin access-history store is invalid");
}

// Throws the transport errors that recording would throw, so a caller can meet them before
// anything is written.
void TrustedSuccessfulAccessRecorder::preflight(const AdminTransportFacts* facts) const {
    (void)policy_->trusted_client_address(facts);
}

// The account id and the transport are checked before the store is called, so a refused request
// leaves no record. The address comes from facts, not from the caller.
std::int64_t TrustedSuccessfulAccessRecorder::record_successful_sign_in(const std::string& account_id,
                                                                        const AdminTransportFacts* facts,
                                                                        UtcTime accessed_at) const {
    if (!detail::is_account_id(account_id)) throw AdminTransportError("account identifier is invalid");
    std::string client = policy_->trusted_client_address(facts);
    std::int64_t count;
    try {
        count = history_->record_successful_sign_in(account_id, client, accessed_at);
    } catch (const AdminTransportError&) {
        // The store's own AdminTransportError keeps its sentence; any other exception is replaced
        // by a fixed one, so its details do not travel on.
        throw;
    } catch (...) {
        throw AdminTransportError("admin access history is unavailable");
    }
    // The count includes the sign-in just recorded, so 0 cannot be right. The largest 64-bit value
    // is refused too, which leaves a caller room to add one.
    if (count < 1 || count > std::numeric_limits<std::int64_t>::max() - 1) {
        throw AdminTransportError("admin access history is unavailable");
    }
    return count;
}

}  // namespace brackmoor::server::accounts
