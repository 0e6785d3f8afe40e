// The signed-repository metadata the client reads: the four top-level roles
// in their envelope, parsed strictly, each keeping the members this client
// does not know so that callers can refuse them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"

namespace brackmoor::launcher::tuf {

using TimePoint = std::chrono::system_clock::time_point;

// The metadata format version this client reads (its major version is the
// one every document's `spec_version` must carry).
inline constexpr std::string_view METADATA_FORMAT_VERSION = "1.0.31";

enum class RoleType { root, timestamp, snapshot, targets };

// "root", "timestamp", "snapshot" or "targets".
std::string_view role_name(RoleType type) noexcept;

// One public key of the root's key map. `verifier` is present when this
// client can verify its signatures.
struct Key {
    std::string keytype;
    std::string scheme;
    json::Object keyval;
    json::Object unrecognized;
    std::optional<crypto::VerifyingKey> verifier{};
    crypto::SignatureScheme signature_scheme = crypto::SignatureScheme::ed25519;

    // True when the hex signature verifies over the message.
    bool verify(std::string_view message, std::string_view signature_hex) const;
};

struct Role {
    std::vector<std::string> keyids;  // in document order; distinct unless read as listed
    std::int64_t threshold = 1;
    json::Object unrecognized;
};

// Hashes in document order: algorithm name, hex digest.
using Hashes = std::vector<std::pair<std::string, std::string>>;

// Checks bytes against a signed length and hashes; LengthOrHashMismatchError
// otherwise (an algorithm this client lacks never verifies).
void verify_length_and_hashes(std::string_view data, std::optional<std::int64_t> length, const Hashes& hashes);
// The same over bytes given in pieces by `read`.
void verify_stream_length_and_hashes(const std::function<void(const std::function<void(std::string_view)>&)>& read,
                                     std::optional<std::int64_t> length, const Hashes& hashes);

struct MetaFile {
    std::int64_t version = 1;
    std::optional<std::int64_t> length{};
    Hashes hashes{};
    json::Object unrecognized;

    void verify_length_and_hashes(std::string_view data) const;
};

struct TargetFile {
    std::string path;
    std::int64_t length = 0;
    Hashes hashes;
    json::Object unrecognized;  // "custom" among them

    void verify_length_and_hashes(std::string_view data) const;
};

// What every signed part has.
struct Common {
    RoleType type = RoleType::root;
    std::string spec_version;
    std::int64_t version = 1;
    TimePoint expires{};
    json::Object unrecognized;

    bool is_expired(TimePoint reference) const noexcept { return reference >= expires; }
};

struct Root {
    Common common;
    bool consistent_snapshot = false;
    std::map<std::string, Key, std::less<>> keys;
    std::map<std::string, Role, std::less<>> roles;  // the four top-level roles, and any others listed
    std::vector<std::string> role_order;             // role names in document order
};

struct Timestamp {
    Common common;
    MetaFile snapshot_meta;
};

struct Snapshot {
    Common common;
    std::map<std::string, MetaFile, std::less<>> meta;
};

struct Targets {
    Common common;
    std::map<std::string, TargetFile, std::less<>> targets;
    bool has_delegations = false;
};

// A signed document with the canonical bytes its signatures cover.
template <class T>
struct Envelope {
    T signed_part;
    std::string signed_bytes;
    std::map<std::string, std::string, std::less<>> signatures;  // key id -> hex signature
};

// How a root's keys and roles are read. `strict` refuses what the client
// cannot use: a missing top-level role, a key id listed twice in a role, a
// threshold below 1, a key of a known kind whose public value is unreadable.
// `as_listed` keeps them (such a key without a verifier) for a caller that
// judges the root by rules of its own before it trusts anything in it.
enum class RootReading { strict, as_listed };

// Parse one document of the given role; MetadataFormatError when it is not
// one (wrong type, bad shape, unsupported format version).
Envelope<Root> parse_root(std::string_view bytes, RootReading reading = RootReading::strict);
Envelope<Timestamp> parse_timestamp(std::string_view bytes);
Envelope<Snapshot> parse_snapshot(std::string_view bytes);
Envelope<Targets> parse_targets(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SSZ" and back; nothing for any other text.
std::optional<TimePoint> parse_expiry(std::string_view text);
std::string format_expiry(TimePoint when);

// Checks that at least the role's threshold of its distinct keys signed
// `signed_bytes`; UnsignedMetadataError otherwise (RepositoryError when the
// root lists no such role).
void verify_delegate(const Root& delegator, std::string_view role, std::string_view signed_bytes,
                     const std::map<std::string, std::string, std::less<>>& signatures);

// Checks that `next` may follow `trusted`: signed to the threshold of the
// trusted root's root role and of its own, and exactly one version up
// (UnsignedMetadataError, BadVersionNumberError).
void verify_root_rotation(const Root& trusted, const Envelope<Root>& next);

}  // namespace brackmoor::launcher::tuf
