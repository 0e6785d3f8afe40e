/*
 * Generates real keys and signs TUF metadata with them, keeping the resulting repository in memory
 * as a map from path to bytes. Key generation, hex signing and the envelope writer form the lower
 * layer, and the repository methods build root, targets, snapshot and timestamp documents on top
 * of it. A signature covers the canonical JSON of the signed part, while the hashes in snapshot
 * and timestamp cover the whole envelope, so documents have to be made from targets upwards. The
 * clock value, key lists and version counters are shared state: each publish or rotation reads
 * them as they stand, and documents already stored are not signed again.
 */
#include "support/tuf_repository_builder.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"

namespace brackmoor::testing {

namespace {

// The deleter is stored in the shared pointer, so the header can hold a void pointer and needs no
// OpenSSL types. Copies of a TestKey share one key, which is freed with the last copy. A null
// result from key generation ends here as an exception.
std::shared_ptr<void> own(EVP_PKEY* key) {
    if (key == nullptr) throw std::runtime_error("key generation failed");
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
    // is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

}  // namespace

// Unlike the other two kinds, the public value here is the raw key in hex and not PEM: 32 bytes
// become 64 lower-case characters.
TestKey TestKey::ed25519() {
    TestKey k;
    k.key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(k.key_.get()), raw, &len);
    k.keytype_ = "ed25519";
    k.scheme_ = "ed25519";
    k.public_value_ = crypto::hex_encode(std::string_view(reinterpret_cast<char*>(raw), len), crypto::HexCase::lower);
    return k;
}

TestKey TestKey::ecdsa_p256() {
    TestKey k;
    k.key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    k.keytype_ = "ecdsa";
    k.scheme_ = "ecdsa-sha2-nistp256";
    k.public_value_ = public_pem(static_cast<EVP_PKEY*>(k.key_.get()));
    return k;
}

TestKey TestKey::rsa_2048() {
    TestKey k;
    // The bit count is read as a size_t from a variadic argument list, where no conversion
    // happens, so the cast is needed.
    k.key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
    k.keytype_ = "rsa";
    k.scheme_ = "rsassa-pss-sha256";
    k.public_value_ = public_pem(static_cast<EVP_PKEY*>(k.key_.get()));
    return k;
}

json::Value TestKey::key_json() const {
    return json::Object{{"keytype", keytype_}, {"keyval", json::Object{{"public", public_value_}}}, {"scheme", scheme_}};
}

// Computed from the key record on each call. Signature entries and the root's key lists both take
// their ids from here, so they match; a change to any member of the record changes the id.
std::string TestKey::keyid() const {
    return crypto::sha256_hex(json::to_tuf_canonical_json(key_json()), crypto::HexCase::lower);
}

std::string TestKey::sign_hex(std::string_view message) const {
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 does its own hashing and OpenSSL requires a null digest name for it; ECDSA and RSA
    // sign a SHA-256 digest.
    const char* digest = keytype_ == "ed25519" ? nullptr : "SHA256";
    if (EVP_DigestSignInit_ex(ctx, &pctx, digest, nullptr, nullptr, key, nullptr) != 1) {
        throw std::runtime_error("sign init failed");
    }
    // OpenSSL defaults to PKCS#1 v1.5 padding for RSA, which would not fit the declared
    // rsassa-pss-sha256 scheme. The salt is as long as the digest, 32 bytes. The signing context
    // owns pctx, so it is not freed separately.
    if (keytype_ == "rsa") {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // With a null buffer this call only reports the largest possible signature size, for example
    // 256 bytes for a 2048-bit RSA key.
    EVP_DigestSign(ctx, nullptr, &len, data, message.size());
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size()) != 1) {
        throw std::runtime_error("sign failed");
    }
    // ECDSA signatures are DER encoded and vary in length, so the real one can be shorter than the
    // size reported first. Without the cut, trailing zero bytes would end up in the hex.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return crypto::hex_encode(sig, crypto::HexCase::lower);
}

// Every signer signs the same canonical bytes. Entries keep the order of the list, with no check
// for duplicates or for a threshold, so too few signers or none still give an envelope.
std::string sign_envelope(const json::Value& signed_part, const std::vector<const TestKey*>& signers,
                          const std::vector<ForcedSignature>& extra) {
    const std::string canonical = json::to_tuf_canonical_json(signed_part);
    json::Array signatures;
    for (const TestKey* key : signers) {
        signatures.push_back(json::Object{{"keyid", key->keyid()}, {"sig", key->sign_hex(canonical)}});
    }
    // Forced entries go in verbatim after the real ones. To replace a real signature, leave its
    // key out of the signers and pass its keyid here.
    for (const ForcedSignature& s : extra) signatures.push_back(json::Object{{"keyid", s.keyid}, {"sig", s.sig}});
    // Sorted and compact: the canonical form itself for documents without
    // control characters (PEM keys hold line feeds, escaped here).
    return json::to_digest_json(json::Object{{"signatures", std::move(signatures)}, {"signed", signed_part}});
}

// Gives UTC text with fractions of a second dropped. For example, 90061.9 seconds after the epoch
// is floored to 90061, which is one day plus 3661 seconds, so the text is 1970-01-02T01:01:01Z.
std::string expiry_text(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss<std::chrono::seconds> clock(seconds - days);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

RootKeys RootKeys::generate() {
    RootKeys keys;
    for (int i = 0; i < 3; ++i) keys.root.push_back(TestKey::ed25519());
    for (int i = 0; i < 3; ++i) keys.targets.push_back(TestKey::ed25519());
    keys.snapshot.push_back(TestKey::ed25519());
    keys.timestamp.push_back(TestKey::ed25519());
    return keys;
}

json::Value root_signed_part(const RootKeys& keys, std::int64_t version, std::chrono::system_clock::time_point expires) {
    json::Object key_map;
    json::Object roles;
    // Adds one role and, as a side effect, its keys to the shared key map. The map is indexed by
    // keyid, so a key used in two roles is listed once; the generated set gives eight entries.
    auto role = [&](std::string_view name, const std::vector<TestKey>& list, std::int64_t threshold) {
        json::Array ids;
        for (const TestKey& k : list) {
            ids.push_back(k.keyid());
            key_map.insert_or_assign(k.keyid(), k.key_json());
        }
        roles.insert_or_assign(name, json::Object{{"keyids", std::move(ids)}, {"threshold", threshold}});
    };
    role("root", keys.root, 2);
    role("targets", keys.targets, 2);
    role("snapshot", keys.snapshot, 1);
    role("timestamp", keys.timestamp, 1);
    return json::Object{{"_type", "root"},
                        {"consistent_snapshot", true},
                        {"expires", expiry_text(expires)},
                        {"keys", std::move(key_map)},
                        {"roles", std::move(roles)},
                        {"spec_version", "1.0.31"},
                        {"version", version}};
}

TufRepository::TufRepository(std::chrono::system_clock::time_point start) : now(start), keys(RootKeys::generate()) {
    std::vector<const TestKey*> signers;
    for (const TestKey& k : keys.root) signers.push_back(&k);
    // The envelope is kept twice. A test may alter or remove the entry in files while
    // bootstrap_root still returns the bytes as signed.
    roots_[1] = sign_envelope(root_signed_part(keys, 1, now + root_lifetime), signers);
    files["metadata/1.root.json"] = roots_[1];
}

// The key lists stay as they are; only the version and the expiry, counted from the current clock
// value, change. Earlier root files remain, so a client can walk through the versions one by one.
void TufRepository::rotate_root() {
    ++root_version;
    std::vector<const TestKey*> signers;
    for (const TestKey& k : keys.root) signers.push_back(&k);
    roots_[root_version] = sign_envelope(root_signed_part(keys, root_version, now + root_lifetime), signers);
    files["metadata/" + std::to_string(root_version) + ".root.json"] = roots_[root_version];
}

void TufRepository::rotate_root_keys(RootKeys next) {
    ++root_version;
    std::vector<const TestKey*> signers;
    for (const TestKey& k : keys.root) signers.push_back(&k);
    // The old keys let a client that trusts the previous root accept this one, and the new keys
    // meet the threshold the new root sets for itself. With two generated sets this makes six
    // signatures.
    for (const TestKey& k : next.root) signers.push_back(&k);
    roots_[root_version] = sign_envelope(root_signed_part(next, root_version, now + root_lifetime), signers);
    files["metadata/" + std::to_string(root_version) + ".root.json"] = roots_[root_version];
    // Must come last: the signers point into both key sets, and the old root keys are still needed
    // for the envelope above. Roles published earlier keep their old signatures until the next
    // publish.
    keys = std::move(next);
}

// Only describes the pack. The bytes are stored by put_pack, and the caller places this entry in
// the targets map given to publish.
json::Object TufRepository::pack_target(std::string_view pack, std::int64_t ui_version) {
    return json::Object{
        {"custom", json::Object{{"bridgeProtocol", json::Object{{"max", 1}, {"min", 1}}},
                                {"coreCompatibility", json::Object{{"max", 9}, {"min", 1}}},
                                {"entrypoint", "/"},
                                {"packSchema", "brackmoor-veltane-launcher-web-payload/v1"},
                                {"schema", "brackmoor-launcher-ui/v1"},
                                {"uiVersion", ui_version}}},
        {"hashes", json::Object{{"sha256", crypto::sha256_hex(pack, crypto::HexCase::lower)}}},
        {"length", static_cast<std::int64_t>(pack.size())},
    };
}

std::string TufRepository::put_pack(std::string_view pack) {
    const std::string digest = crypto::sha256_hex(pack, crypto::HexCase::lower);
    // The name follows from the content, so putting the same bytes twice leaves one file.
    files["targets/" + digest + ".launcher-web-payload.v1.pack"] = std::string(pack);
    return digest;
}

std::string TufRepository::sign_role(const json::Value& signed_part, std::string_view role) const {
    // Any role name other than the first three selects the timestamp keys.
    const std::vector<TestKey>& list = role == "root"        ? keys.root
                                       : role == "targets"   ? keys.targets
                                       : role == "snapshot"  ? keys.snapshot
                                                             : keys.timestamp;
    std::vector<const TestKey*> signers;
    for (const TestKey& k : list) signers.push_back(&k);
    return sign_envelope(signed_part, signers);
}

void TufRepository::publish(const json::Object& targets, const Versions& versions,
                            const json::Object& extra_targets_members) {
    // A given version also becomes the base for the next call: publishing targets version 5 makes
    // the following default 6. Lower values are accepted too, which lets a test roll a role back.
    targets_version = versions.targets.value_or(targets_version + 1);
    snapshot_version = versions.snapshot.value_or(snapshot_version + 1);
    timestamp_version = versions.timestamp.value_or(timestamp_version + 1);

    json::Object targets_part{{"_type", "targets"},
                              {"expires", expiry_text(now + targets_lifetime)},
                              {"spec_version", "1.0.31"},
                              {"targets", targets},
                              {"version", targets_version}};
    // Extra members replace standard ones of the same name. Overriding "version" this way changes
    // only the signed document; the file name and the snapshot entry still use targets_version.
    for (const auto& [name, value] : extra_targets_members) targets_part.insert_or_assign(name, value);
    const std::string targets_bytes = sign_role(targets_part, "targets");
    files["metadata/" + std::to_string(targets_version) + ".targets.json"] = targets_bytes;

    // Describes the complete signed file, signatures included, so the bytes passed in must be
    // exactly those stored.
    auto meta = [](const std::string& bytes, std::int64_t version) {
        return json::Object{{"hashes", json::Object{{"sha256", crypto::sha256_hex(bytes, crypto::HexCase::lower)}}},
                            {"length", static_cast<std::int64_t>(bytes.size())},
                            {"version", version}};
    };
    const std::string snapshot_bytes =
        sign_role(json::Object{{"_type", "snapshot"},
                               {"expires", expiry_text(now + snapshot_lifetime)},
                               {"meta", json::Object{{"targets.json", meta(targets_bytes, targets_version)}}},
                               {"spec_version", "1.0.31"},
                               {"version", snapshot_version}},
                  "snapshot");
    files["metadata/" + std::to_string(snapshot_version) + ".snapshot.json"] = snapshot_bytes;

    // This name carries no version, so each publish replaces the file, while targets and snapshot
    // files with other versions stay beside the new ones.
    files["metadata/timestamp.json"] =
        sign_role(json::Object{{"_type", "timestamp"},
                               {"expires", expiry_text(now + timestamp_lifetime)},
                               {"meta", json::Object{{"snapshot.json", meta(snapshot_bytes, snapshot_version)}}},
                               {"spec_version", "1.0.31"},
                               {"version", timestamp_version}},
                  "timestamp");
}

}  // namespace brackmoor::testing
