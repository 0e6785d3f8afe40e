/*
 * Turns the JSON text of the four top-level roles into typed structures and checks signatures,
 * hashes and expiry times over them. Each public parser first goes through parse_envelope, which
 * checks the outer shape, reads the shared members and produces the canonical bytes, and then
 * reads the members of its own role. Parsing proves nothing about who signed: a caller passes the
 * resulting signed_bytes and signatures to verify_delegate, or to verify_root_rotation for a new
 * root. The functions share no state, and shape errors are reported through one exception type.
 */
#include "launcher/shell/tuf/metadata.hpp"

#include <cstdio>
#include <limits>
#include <set>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/shell/tuf/errors.hpp"

namespace brackmoor::launcher::tuf {

namespace {

// Shape errors end here without saying which member was at fault. Being noreturn, it also lets the
// callers dereference a pointer right after the check that it is not null.
[[noreturn]] void malformed() { throw MetadataFormatError(); }

const json::Object& object_of(const json::Value& v) {
    if (!v.is_object()) malformed();
    return v.as_object();
}

const std::string& string_of(const json::Value& v) {
    if (!v.is_string()) malformed();
    return v.as_string();
}

// The minimum is inclusive: with 1, a version of 0 is refused and 1 passes. A number not held as a
// 64-bit integer is refused as well, not rounded.
std::int64_t integer_of(const json::Value& v, std::int64_t minimum) {
    if (!v.is_int64() || v.as_int64() < minimum) malformed();
    return v.as_int64();
}

// The members other than `known`.
json::Object rest_of(const json::Object& o, std::initializer_list<std::string_view> known) {
    // Copies, so the source object stays whole. With version, length and hashes known, a member
    // "x" is the only one kept from {"version": 3, "x": 1}.
    json::Object rest;
    for (const auto& [name, value] : o) {
        bool listed = false;
        for (std::string_view k : known) listed = listed || name == k;
        if (!listed) rest.insert_or_assign(name, value);
    }
    return rest;
}

Hashes hashes_of(const json::Value& v) {
    const json::Object& o = object_of(v);
    // An empty object must not pass: the verify functions take an empty list as "no hashes were
    // signed" and would skip the digest check. Algorithm names are not judged here but when data
    // is verified.
    if (o.empty()) malformed();
    Hashes out;
    for (const auto& [algorithm, digest] : o) out.emplace_back(algorithm, string_of(digest));
    return out;
}

// Only the version is required. An absent length or absent hashes stay empty, and verification
// then leaves out that check.
MetaFile meta_file_of(const json::Value& v) {
    const json::Object& o = object_of(v);
    MetaFile m;
    const json::Value* version = o.find("version");
    if (version == nullptr) malformed();
    m.version = integer_of(*version, 1);
    if (const json::Value* length = o.find("length")) m.length = integer_of(*length, 0);
    if (const json::Value* hashes = o.find("hashes")) m.hashes = hashes_of(*hashes);
    m.unrecognized = rest_of(o, {"version", "length", "hashes"});
    return m;
}

// Reads the descriptive members first, then tries to build a verifier from the public value. The
// three required members and their types are checked in both readings; the reading only decides
// what happens when the public value of a known kind is unusable.
Key key_of(const json::Value& v, RootReading reading) {
    const json::Object& o = object_of(v);
    const json::Value* keytype = o.find("keytype");
    const json::Value* scheme = o.find("scheme");
    const json::Value* keyval = o.find("keyval");
    if (keytype == nullptr || scheme == nullptr || keyval == nullptr) malformed();
    Key key;
    key.keytype = string_of(*keytype);
    key.scheme = string_of(*scheme);
    key.keyval = object_of(*keyval);
    key.unrecognized = rest_of(o, {"keytype", "scheme", "keyval"});
    const json::Value* pub = key.keyval.find("public");
    // Null when the public value is missing or not a string. That is no error yet, since a key of
    // an unknown kind may keep its value in another form.
    const std::string* public_text = pub != nullptr && pub->is_string() ? &pub->as_string() : nullptr;

    // Keys of a known kind must be readable; others are kept, never verify.
    // Read as listed, an unreadable one is kept the same way.
    if (reading == RootReading::as_listed) {
        // Runs the strict reading on the same value and falls back to the key as read so far,
        // which has no verifier. The catch is wide so that a failure inside the crypto calls is
        // kept like a shape error.
        try {
            return key_of(v, RootReading::strict);
        } catch (const std::exception&) {
            return key;
        }
    }
    using S = crypto::SignatureScheme;
    if (key.keytype == "ed25519" && key.scheme == "ed25519") {
        // An Ed25519 public key is 32 bytes, hence exactly 64 hex digits. This is checked before
        // decoding.
        if (public_text == nullptr || public_text->size() != 64 || !crypto::is_hex(*public_text, 64)) malformed();
        key.verifier = crypto::VerifyingKey::ed25519(crypto::hex_decode(*public_text));
        key.signature_scheme = S::ed25519;
    } else if ((key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256" ||
                key.keytype == "ecdsa-sha2-nistp384") &&
               (key.scheme == "ecdsa-sha2-nistp256" || key.scheme == "ecdsa-sha2-nistp384")) {
        if (public_text == nullptr) malformed();
        key.verifier = crypto::VerifyingKey::from_public_pem(*public_text);
        // The scheme picks the hash, not the keytype, because the plain "ecdsa" keytype names no
        // curve or hash.
        key.signature_scheme = key.scheme == "ecdsa-sha2-nistp256" ? S::ecdsa_sha256 : S::ecdsa_sha384;
        // A PEM text can hold a key of another algorithm than the keytype claims, so the parsed
        // key is compared with it. An empty verifier falls through to the check at the end.
        if (key.verifier && key.verifier->algorithm() != crypto::KeyAlgorithm::ecdsa) malformed();
    } else if (key.keytype == "rsa" && (key.scheme == "rsassa-pss-sha256" || key.scheme == "rsa-pkcs1v15-sha256")) {
        if (public_text == nullptr) malformed();
        key.verifier = crypto::VerifyingKey::from_public_pem(*public_text);
        key.signature_scheme = key.scheme == "rsassa-pss-sha256" ? S::rsa_pss_sha256 : S::rsa_pkcs1v15_sha256;
        if (key.verifier && key.verifier->algorithm() != crypto::KeyAlgorithm::rsa) malformed();
    } else {
        // An unknown kind is no error: without a verifier Key::verify returns false, so the key
        // never counts towards a threshold.
        return key;
    }
    // Reached by the known kinds only, when no verifier came out of the public value.
    if (!key.verifier) malformed();
    return key;
}

// Key ids are not looked up in the root's key map here. An id without a key is accepted and later
// skipped by verify_delegate.
Role role_of(const json::Value& v, RootReading reading) {
    const json::Object& o = object_of(v);
    const json::Value* keyids = o.find("keyids");
    const json::Value* threshold = o.find("threshold");
    if (keyids == nullptr || threshold == nullptr || !keyids->is_array()) malformed();
    Role role;
    std::set<std::string, std::less<>> seen;
    for (const json::Value& id : keyids->as_array()) {
        // The insertion fails on a repeated id. Read as listed, the repeat stays in the list, and
        // verify_delegate still counts it once.
        if (!seen.insert(string_of(id)).second && reading == RootReading::strict) malformed();
        role.keyids.push_back(id.as_string());
    }
    // Strict reading needs at least 1, since with 0 verify_delegate would be satisfied by no
    // signatures at all. Read as listed, the minimum is the lowest 64-bit value, so 0 or -1 is
    // kept for the caller to judge.
    role.threshold = integer_of(*threshold, reading == RootReading::strict ? 1 : std::numeric_limits<std::int64_t>::min());
    role.unrecognized = rest_of(o, {"keyids", "threshold"});
    return role;
}

// Accepts two or three dot-separated runs of digits whose first equals this client's major
// version. "1.0" and "1.9.4" pass; "1", "2.0.0" and "1.0.x" do not.
bool spec_version_supported(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        // A trailing dot leaves start at the end of the text, so "1.0." yields an empty third
        // part, which is refused below.
        start = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    for (std::string_view p : parts) {
        if (p.empty()) return false;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
        }
    }
    // Compared as text: "1.0.31" gives "1", so "01.0" is refused although its number is the same.
    return parts[0] == METADATA_FORMAT_VERSION.substr(0, METADATA_FORMAT_VERSION.find('.'));
}

// What the role parsers take over from parse_envelope. signed_value is a copy of its own, so the
// pointers they look up in it stay valid while the Parsed object lives.
struct Parsed {
    json::Value signed_value;
    std::string signed_bytes;
    std::map<std::string, std::string, std::less<>> signatures;
    Common common;
};

// Does the work common to the four roles. own_members names what the calling parser reads itself,
// so that those members do not end up among the unrecognized ones.
Parsed parse_envelope(std::string_view bytes, RoleType expected, std::initializer_list<std::string_view> own_members) {
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::Error&) {
        malformed();
    }
    const json::Object& top = object_of(document);
    const json::Value* signatures = top.find("signatures");
    const json::Value* signed_part = top.find("signed");
    // The envelope must have exactly these two members, so an extra one beside them is refused,
    // not kept as unrecognized.
    if (top.size() != 2 || signatures == nullptr || signed_part == nullptr || !signatures->is_array()) malformed();

    Parsed parsed;
    for (const json::Value& s : signatures->as_array()) {
        const json::Object& so = object_of(s);
        const json::Value* keyid = so.find("keyid");
        const json::Value* sig = so.find("sig");
        if (keyid == nullptr || sig == nullptr) malformed();
        // A second signature under the same key id makes the document malformed; otherwise the
        // choice between the two would be arbitrary.
        if (!parsed.signatures.emplace(string_of(*keyid), string_of(*sig)).second) malformed();
    }

    const json::Object& o = object_of(*signed_part);
    const json::Value* type = o.find("_type");
    const json::Value* spec = o.find("spec_version");
    const json::Value* version = o.find("version");
    const json::Value* expires = o.find("expires");
    if (type == nullptr || spec == nullptr || version == nullptr || expires == nullptr) malformed();
    // Ties the document to the role it was asked for. Without it, a document of another role
    // signed by a shared key could be taken for this one.
    if (string_of(*type) != role_name(expected)) malformed();
    if (!spec_version_supported(string_of(*spec))) malformed();
    parsed.common.type = expected;
    parsed.common.spec_version = spec->as_string();
    parsed.common.version = integer_of(*version, 1);
    const auto when = parse_expiry(string_of(*expires));
    if (!when) malformed();
    parsed.common.expires = *when;
    json::Object rest = rest_of(o, {"_type", "spec_version", "version", "expires"});
    // What is left is known neither to the envelope nor to the role. A timestamp with "meta" and
    // "x" keeps only "x".
    for (std::string_view member : own_members) rest.erase(member);
    parsed.common.unrecognized = std::move(rest);
    try {
        // Signatures cover the canonical form, not the received text, so the signed part is
        // written out again here. Spacing in the download therefore does not affect verification.
        parsed.signed_bytes = json::to_tuf_canonical_json(*signed_part);
    } catch (const json::Error&) {
        malformed();  // a fraction: never in signed metadata
    }
    // A copy is needed, as the document it points into is destroyed on return.
    parsed.signed_value = *signed_part;
    return parsed;
}

}  // namespace

std::string_view role_name(RoleType type) noexcept {
    switch (type) {
        case RoleType::root: return "root";
        case RoleType::timestamp: return "timestamp";
        case RoleType::snapshot: return "snapshot";
        case RoleType::targets: return "targets";
    }
    // Reached only by a value outside the enumeration; it keeps the noexcept function from running
    // off its end.
    return "root";
}

// A missing verifier or a signature that is empty, of odd length or not hex gives false before any
// decoding. One unusable signature thus only fails to count, and verify_delegate can go on to the
// others.
bool Key::verify(std::string_view message, std::string_view signature_hex) const {
    if (!verifier || signature_hex.empty() || signature_hex.size() % 2 != 0 ||
        !crypto::is_hex(signature_hex, signature_hex.size())) {
        return false;
    }
    return verifier->verify(signature_scheme, message, crypto::hex_decode(signature_hex));
}

void verify_length_and_hashes(std::string_view data, std::optional<std::int64_t> length, const Hashes& hashes) {
    // Passes the data as a single chunk, so both forms follow the same rules.
    verify_stream_length_and_hashes([data](const std::function<void(std::string_view)>& sink) { sink(data); },
                                    length, hashes);
}

void verify_stream_length_and_hashes(const std::function<void(const std::function<void(std::string_view)>&)>& read,
                                     std::optional<std::int64_t> length, const Hashes& hashes) {
    bool wants_sha256 = false;
    for (const auto& [algorithm, digest] : hashes) {
        (void)digest;
        // Any algorithm but sha256 fails before a byte is read, even when a matching sha256 digest
        // is listed beside it.
        if (algorithm != "sha256") throw LengthOrHashMismatchError();
        wants_sha256 = true;
    }
    crypto::Sha256 hasher;
    std::int64_t total = 0;
    // The reader must deliver all its chunks before it returns, since the total and the digest are
    // used right after. Chunks of 65,536 and 10 bytes give a total of 65,546.
    read([&](std::string_view chunk) {
        total += static_cast<std::int64_t>(chunk.size());
        if (wants_sha256) hasher.update(chunk);
    });
    // Without a signed length any size passes; without hashes the digest step below is skipped
    // too.
    if (length && total != *length) throw LengthOrHashMismatchError();
    if (wants_sha256) {
        const std::string actual = crypto::hex_encode(hasher.finish(), crypto::HexCase::lower);
        for (const auto& [algorithm, digest] : hashes) {
            (void)algorithm;
            // Each listed digest must match, compared as lowercase hex text.
            if (!crypto::constant_time_equal(actual, digest)) throw LengthOrHashMismatchError();
        }
    }
}

void MetaFile::verify_length_and_hashes(std::string_view data) const {
    // The namespace is spelled out because the member's name hides the free function of the same
    // name.
    tuf::verify_length_and_hashes(data, length, hashes);
}

void TargetFile::verify_length_and_hashes(std::string_view data) const {
    tuf::verify_length_and_hashes(data, length, hashes);
}

// Builds the root from the envelope. The reading is handed down to key_of and role_of and also
// decides whether the four top-level roles must be present.
Envelope<Root> parse_root(std::string_view bytes, RootReading reading) {
    Parsed p = parse_envelope(bytes, RoleType::root, {"consistent_snapshot", "keys", "roles"});
    const json::Object& o = p.signed_value.as_object();
    Envelope<Root> out;
    out.signed_part.common = std::move(p.common);
    // When absent, the flag stays false and the updater asks for file names without a version
    // prefix.
    if (const json::Value* cs = o.find("consistent_snapshot")) {
        if (!cs->is_bool()) malformed();
        out.signed_part.consistent_snapshot = cs->as_bool();
    }
    const json::Value* keys = o.find("keys");
    const json::Value* roles = o.find("roles");
    if (keys == nullptr || roles == nullptr) malformed();
    for (const auto& [id, key] : object_of(*keys)) out.signed_part.keys.emplace(id, key_of(key, reading));
    for (const auto& [name, role] : object_of(*roles)) {
        out.signed_part.roles.emplace(name, role_of(role, reading));
        // The role map sorts by name, so the document's order is kept separately.
        out.signed_part.role_order.push_back(name);
    }
    for (std::string_view required : {"root", "timestamp", "snapshot", "targets"}) {
        if (reading == RootReading::strict && out.signed_part.roles.find(required) == out.signed_part.roles.end()) {
            malformed();
        }
    }
    out.signed_bytes = std::move(p.signed_bytes);
    out.signatures = std::move(p.signatures);
    return out;
}

Envelope<Timestamp> parse_timestamp(std::string_view bytes) {
    Parsed p = parse_envelope(bytes, RoleType::timestamp, {"meta"});
    const json::Value* meta = p.signed_value.as_object().find("meta");
    if (meta == nullptr) malformed();
    const json::Object& m = object_of(*meta);
    const json::Value* snapshot = m.find("snapshot.json");
    // Exactly one entry is allowed, so a timestamp listing anything beside the snapshot is
    // refused.
    if (m.size() != 1 || snapshot == nullptr) malformed();
    Envelope<Timestamp> out;
    out.signed_part.common = std::move(p.common);
    out.signed_part.snapshot_meta = meta_file_of(*snapshot);
    out.signed_bytes = std::move(p.signed_bytes);
    out.signatures = std::move(p.signatures);
    return out;
}

Envelope<Snapshot> parse_snapshot(std::string_view bytes) {
    Parsed p = parse_envelope(bytes, RoleType::snapshot, {"meta"});
    const json::Value* meta = p.signed_value.as_object().find("meta");
    if (meta == nullptr) malformed();
    Envelope<Snapshot> out;
    out.signed_part.common = std::move(p.common);
    for (const auto& [name, file] : object_of(*meta)) out.signed_part.meta.emplace(name, meta_file_of(file));
    // The updater looks this entry up without testing the result, so it relies on this refusal.
    if (out.signed_part.meta.find("targets.json") == out.signed_part.meta.end()) malformed();
    out.signed_bytes = std::move(p.signed_bytes);
    out.signatures = std::move(p.signatures);
    return out;
}

Envelope<Targets> parse_targets(std::string_view bytes) {
    Parsed p = parse_envelope(bytes, RoleType::targets, {"targets", "delegations"});
    const json::Object& o = p.signed_value.as_object();
    const json::Value* targets = o.find("targets");
    if (targets == nullptr) malformed();
    Envelope<Targets> out;
    out.signed_part.common = std::move(p.common);
    for (const auto& [path, value] : object_of(*targets)) {
        const json::Object& t = object_of(value);
        const json::Value* length = t.find("length");
        const json::Value* hashes = t.find("hashes");
        // Both are mandatory for a target, unlike for the entries read by meta_file_of.
        if (length == nullptr || hashes == nullptr) malformed();
        TargetFile file;
        file.path = path;
        file.length = integer_of(*length, 0);
        file.hashes = hashes_of(*hashes);
        file.unrecognized = rest_of(t, {"length", "hashes"});
        out.signed_part.targets.emplace(path, std::move(file));
    }
    if (const json::Value* delegations = o.find("delegations")) {
        // Called only for its type check. The delegations are not read further; the flag tells
        // callers that they exist.
        object_of(*delegations);
        out.signed_part.has_delegations = true;
    }
    out.signed_bytes = std::move(p.signed_bytes);
    out.signatures = std::move(p.signatures);
    return out;
}

std::optional<TimePoint> parse_expiry(std::string_view text) {
    // The length is tested first, which keeps the fixed positions within the text. Only the exact
    // form "2030-01-02T03:04:05Z" passes: no fractions and no offsets.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Reads a fixed run of digits and refuses signs and spaces. At most four digits are read, so
    // the value cannot overflow: "2030" grows as 2, 20, 203, 2030.
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2);
    // Seconds stop at 59, so a leap second written as 60 is refused. Month and day are left to the
    // calendar check.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    // Refuses dates that do not exist, such as month 13 or 2023-02-29, while 2024-02-29 passes.
    if (!date.ok()) return std::nullopt;
    const std::chrono::sys_seconds when = std::chrono::sys_days(date) + std::chrono::hours(*h) +
                                          std::chrono::minutes(*mi) + std::chrono::seconds(*s);
    // The clock counts nanoseconds, so only about 1678 to 2262 fits: a later
    // expiry (9999 is common) saturates rather than wrapping into the past.
    if (when >= std::chrono::floor<std::chrono::seconds>(TimePoint::max())) return TimePoint::max();
    // The lower end saturates likewise, so a very early date reads as long expired. The rounding
    // is upwards, to the first whole second that the clock can hold.
    if (when <= std::chrono::ceil<std::chrono::seconds>(TimePoint::min())) return TimePoint::min();
    return std::chrono::time_point_cast<TimePoint::duration>(when);
}

std::string format_expiry(TimePoint when) {
    // Floors instead of truncating, which matters before 1970: half a second before the epoch
    // becomes -1 second, then day -1 plus 86,399 seconds, or 1969-12-31T23:59:59Z.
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

// Walks the key ids of the role, not the signatures, so a signature by a key outside the role is
// never considered.
void verify_delegate(const Root& delegator, std::string_view role, std::string_view signed_bytes,
                     const std::map<std::string, std::string, std::less<>>& signatures) {
    const auto found = delegator.roles.find(role);
    if (found == delegator.roles.end()) throw RepositoryError("TUF role is not delegated by the root");
    std::int64_t verified = 0;
    std::set<std::string_view> counted;  // a key id listed twice counts once
    for (const std::string& keyid : found->second.keyids) {
        if (!counted.insert(keyid).second) continue;
        const auto key = delegator.keys.find(keyid);
        const auto sig = signatures.find(keyid);
        // An id without a key or without a signature is passed over; only the total decides.
        if (key == delegator.keys.end() || sig == signatures.end()) continue;
        if (key->second.verify(signed_bytes, sig->second)) ++verified;
    }
    // With ids A, A, B, a threshold of 2 and a valid signature by A alone, the count is 1 and this
    // throws.
    if (verified < found->second.threshold) throw UnsignedMetadataError();
}

// Needs the next root already parsed, and changes nothing itself. From trusted version 4 only
// version 5 passes, so each rotation has to be applied in turn.
void verify_root_rotation(const Root& trusted, const Envelope<Root>& next) {
    verify_delegate(trusted, "root", next.signed_bytes, next.signatures);
    if (next.signed_part.common.version != trusted.common.version + 1) throw BadVersionNumberError();
    // The new root must also meet its own threshold, which shows that its keys can sign; the
    // rotation after it will depend on them.
    verify_delegate(next.signed_part, "root", next.signed_bytes, next.signatures);
}

}  // namespace brackmoor::launcher::tuf
