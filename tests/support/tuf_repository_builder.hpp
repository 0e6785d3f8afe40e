// A signed repository made at test time: keys are generated and documents
// signed here (signing exists only in tests), so every case builds exactly
// the metadata it needs, validly signed or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::testing {

// A private key of one kind with its TUF key record.
class TestKey {
public:
    static TestKey ed25519();
    static TestKey ecdsa_p256();
    static TestKey rsa_2048();

    // {"keytype","keyval":{"public"},"scheme"}.
    json::Value key_json() const;
    // SHA-256 of the canonical key record (lower-case hex).
    std::string keyid() const;
    // Hex signature over the bytes.
    std::string sign_hex(std::string_view message) const;
    const std::string& public_value() const { return public_value_; }

private:
    std::shared_ptr<void> key_;
    std::string keytype_;
    std::string scheme_;
    std::string public_value_;
};

// A signature entry that a test wants in place of a real one.
struct ForcedSignature {
    std::string keyid;
    std::string sig;
};

// The envelope bytes of a signed part signed by the given keys (canonical form).
std::string sign_envelope(const json::Value& signed_part, const std::vector<const TestKey*>& signers,
                          const std::vector<ForcedSignature>& extra = {});

std::string expiry_text(std::chrono::system_clock::time_point when);

struct RootKeys {
    std::vector<TestKey> root;
    std::vector<TestKey> targets;
    std::vector<TestKey> snapshot;
    std::vector<TestKey> timestamp;

    static RootKeys generate();  // 3, 3, 1, 1 Ed25519 keys
};

// The signed part of a root listing `keys` with the deployment profile's
// thresholds (2, 2, 1, 1).
json::Value root_signed_part(const RootKeys& keys, std::int64_t version, std::chrono::system_clock::time_point expires);

// Versions to publish; an absent one is the next.
struct PublishVersions {
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> snapshot;
    std::optional<std::int64_t> targets;
};

class TufRepository {
public:
    explicit TufRepository(std::chrono::system_clock::time_point now);

    std::chrono::system_clock::time_point now;
    std::chrono::seconds root_lifetime{std::chrono::hours(24 * 365)};
    std::chrono::seconds targets_lifetime{std::chrono::hours(24 * 90)};
    std::chrono::seconds snapshot_lifetime{std::chrono::hours(24 * 7)};
    std::chrono::seconds timestamp_lifetime{std::chrono::hours(24)};

    RootKeys keys;
    std::int64_t root_version = 1;
    std::int64_t timestamp_version = 0;
    std::int64_t snapshot_version = 0;
    std::int64_t targets_version = 0;
    // Repository files by path below the repository prefix
    // ("metadata/1.root.json", "targets/<hex>.launcher-web-payload.v1.pack").
    std::map<std::string, std::string> files;

    const std::string& bootstrap_root() const { return roots_.at(1); }
    const std::string& root_bytes(std::int64_t version) const { return roots_.at(version); }

    // Publishes root version+1, signed by the old and the new root keys.
    void rotate_root();
    // Publishes root version+1 listing `next`, signed by the current root
    // keys and the new ones, and signs with `next` from then on.
    void rotate_root_keys(RootKeys next);

    // A target entry for the pack with the launcher's custom data.
    static json::Object pack_target(std::string_view pack, std::int64_t ui_version);
    // Adds the pack file under its hash-prefixed name; gives its lower-case digest.
    std::string put_pack(std::string_view pack);

    using Versions = PublishVersions;
    // Signs and publishes targets, snapshot and timestamp (each version the
    // given one or the next), with the targets map and extra targets members.
    void publish(const json::Object& targets, const PublishVersions& versions = PublishVersions{},
                 const json::Object& extra_targets_members = json::Object{});

    // Signs one document with the role's keys.
    std::string sign_role(const json::Value& signed_part, std::string_view role) const;

private:
    std::map<std::int64_t, std::string> roots_;
};

}  // namespace brackmoor::testing
