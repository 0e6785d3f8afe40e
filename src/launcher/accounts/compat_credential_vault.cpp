/*
 * Keeps account bearers and refresh tokens sealed in one JSON file beside the launcher store, one
 * record per case-folded account key. A store validates its arguments, seals the payload through
 * the protector, reads the current file and then replaces it whole; a load unseals one record and
 * drops it when its inside disagrees with its plain fields. Errors steer the healing: unavailable
 * and race errors leave the file alone, while the base error makes read_healing remove it. The
 * const queries call read_snapshot directly and so leave the file as it is.
 */
#include "launcher/accounts/compat_credential_vault.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// The text bound limits decoding work and is looser than the byte bound: 32,768 base64 characters
// can decode to 24,576 bytes, which MAX_CIPHERTEXT then refuses. The largest accepted ciphertext,
// 16,384 bytes, takes 21,848 padded characters and fits.
constexpr std::size_t MAX_BLOB_CHARS = 32'768;
constexpr std::size_t MAX_CIPHERTEXT = 16'384;
constexpr std::size_t MAX_PLAINTEXT = 4'096;
// Seconds by which an issue time may lie ahead of the local clock before store treats it as not
// current.
constexpr std::int64_t CLOCK_SKEW = 300;

// Throws the base error, which read_healing answers by removing the sidecar. A failure that must
// leave the file in place has to throw the race or unavailable type instead.
[[noreturn]] void fail(const char* sentence) { throw CompatCredentialVaultError(sentence); }

// Zero and negative times are refused, so an issue time that passes can have the lifetime
// subtracted or compared without a sign case.
bool is_valid_integer(const json::Value& v) { return v.is_int64() && v.as_int64() > 0; }

// One letter case only: the id goes into the binding byte for byte, so a second spelling of the
// same id would produce another binding.
bool is_account_id(std::string_view text) { return crypto::is_hex(text, 32, crypto::HexCase::lower); }

bool is_record_fingerprint(std::string_view text) { return crypto::is_hex(text, 64, crypto::HexCase::upper); }

// Expects a key already folded by folded_account_key, otherwise "Anna" and "anna" would land in
// two records. The upper-case form must match is_record_fingerprint, or read_snapshot would
// discard the record at the next read.
std::string record_fingerprint(std::string_view folded_key) {
    return crypto::sha256_hex(folded_key, crypto::HexCase::upper);
}

// The record survives only in its exact stored shape.
bool record_is_valid(const json::Value& record) {
    // A size of exactly three together with the three lookups below leaves no room for an unknown
    // member.
    if (!record.is_object() || record.as_object().size() != 3) return false;
    const json::Value* blob = record.find("blob");
    const json::Value* issued = record.find("issued");
    const json::Value* expires = record.find("expires");
    if (blob == nullptr || issued == nullptr || expires == nullptr) return false;
    if (!blob->is_string() || blob->as_string().size() > MAX_BLOB_CHARS) return false;
    if (!is_valid_integer(*issued) || !is_valid_integer(*expires)) return false;
    const std::int64_t i = issued->as_int64();
    const std::int64_t e = expires->as_int64();
    if (e <= i) return false;
    // Two expiry shapes are legal. An access-only record ends exactly one lifetime after issue:
    // issued 1,000 needs expires 87,400, and 87,401 fails. The bound on the left is tested first
    // so that the sum cannot overflow.
    const bool access_only = i <= PERSISTENT_CREDENTIAL_EXPIRES - COMPAT_TOKEN_TTL_SECONDS && e == i + COMPAT_TOKEN_TTL_SECONDS;
    // A record with a refresh token carries the largest int64 as its expiry; anything between the
    // two shapes is refused.
    if (!access_only && e != PERSISTENT_CREDENTIAL_EXPIRES) return false;
    try {
        // Decoded here only to prove that the text is base64 of an acceptable length; load decodes
        // it again when it needs the bytes.
        const std::string bytes = base64::decode(blob->as_string());
        return !bytes.empty() && bytes.size() <= MAX_CIPHERTEXT;
    } catch (const base64::Base64Error&) {
        return false;
    }
}

// Puts the caller's sentence in place of a file error. An empty result means that nothing stands
// at the path, which callers treat as a normal state.
std::optional<files::EntryInfo> examine(const fs::path& path, const char* on_failure) {
    try {
        return files::examine_entry(path);
    } catch (const files::FileError&) {
        fail(on_failure);
    }
}

}  // namespace

CompatCredentialVaultUnavailableError::CompatCredentialVaultUnavailableError()
    : CompatCredentialVaultError("credential sidecar is unavailable for now") {}

CompatCredentialVaultRaceError::CompatCredentialVaultRaceError()
    : CompatCredentialVaultError("credential sidecar changed while being read") {}

// The records that passed validation. The flag is set when at least one entry was left out, so the
// file on disk holds more than this copy.
struct EncryptedCompatCredentialVault::Snapshot {
    json::Object records;
    bool changed = false;
};

namespace detail {

// Length and control characters are checked on the folded text, since that is the text that gets
// hashed and bound. The length counts code points, not bytes.
std::optional<std::string> folded_account_key(std::string_view account_key) {
    std::string folded;
    try {
        folded = text::casefold(account_key);
    } catch (const text::TextError&) {
        return std::nullopt;
    }
    const auto count = utf8::code_point_count(folded);
    if (!count || *count < 1 || *count > 128) return std::nullopt;
    // Refusing control characters also rules out NUL, which binding_entropy relies on as its
    // separator.
    for (const char c : folded) {
        if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) return std::nullopt;
    }
    return folded;
}

// Spelled-out ranges keep the check independent of the process locale, which isalnum would follow.
bool is_compat_bearer(std::string_view text) noexcept {
    if (text.size() != 43) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace detail

// The clock is kept by reference and must outlive the vault. With a null protector the paths are
// still worked out, so sidecar_path and path_fingerprint answer on a disabled vault too.
EncryptedCompatCredentialVault::EncryptedCompatCredentialVault(const fs::path& launcher_store_path,
                                                               std::shared_ptr<platform::CredentialProtector> protector,
                                                               const Clock& clock)
    : protector_(std::move(protector)), clock_(clock) {
    // As the store names its file: the folder's links are resolved, one at
    // the store's own name is not. Resolved, it would bind the records to
    // what the link names and put the sidecar beside that, outside the
    // folder, and keep it there after the link is gone.
    const fs::path given = fs::absolute(launcher_store_path).lexically_normal();
    // The error_code form does not throw for a folder that cannot be resolved; the plain absolute
    // path is then used instead.
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(given.parent_path(), ec);
    store_path_ = ec ? given : folder / given.filename();
    // The suffix follows the whole file name, extension included: "store.json" gives
    // "store.json.compat-credentials.v1".
    sidecar_ = store_path_.parent_path() / (store_path_.filename().string() + std::string(COMPAT_SIDECAR_SUFFIX));
    path_identity_ = store_path_.string();
    // This value is part of each record's binding and is also sealed inside it, so records stop
    // loading when the store moves to another path.
    path_fingerprint_ = crypto::sha256_hex(path_identity_, crypto::HexCase::upper);
}

std::string EncryptedCompatCredentialVault::binding_entropy(std::string_view folded_account_key,
                                                            std::string_view account_id) const {
    // The NUL bytes keep the fields apart: without them key "ab" with id "c" would hash like key
    // "a" with id "bc". A folded key holds no NUL. Changing the order or the separators changes
    // the binding of records already on disk.
    std::string value = path_fingerprint_;
    value.push_back('\0');
    value += folded_account_key;
    value.push_back('\0');
    value += account_id;
    return crypto::tagged_sha256(COMPAT_CREDENTIALS_BINDING_TAG, value);
}

std::int64_t EncryptedCompatCredentialVault::now_seconds() const {
    const std::int64_t micros = unix_microseconds(clock_.now());
    // Rounds towards minus infinity, where plain division would round towards zero: -1 microsecond
    // gives -1 second, -1,000,000 gives -1 and -1,000,001 gives -2.
    return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
}

// Looks at each folder from the root down to the sidecar's own. lstat reports a link as a link, so
// a linked folder on the way is refused even when it leads to a real one.
void EncryptedCompatCredentialVault::check_ancestry() const {
    fs::path walked;
    for (const fs::path& part : sidecar_.parent_path()) {
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) {
            // A part that does not exist yet is no error, since write_document creates missing
            // folders.
            if (errno == ENOENT) continue;
            fail("credential sidecar path is unsafe");
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) fail("credential sidecar path is unsafe");
    }
}

// Reads and checks without repairing, so const callers can use it. A missing file gives an empty,
// unchanged snapshot; the type of the thrown error tells the caller whether the contents are bad,
// changing or out of reach.
EncryptedCompatCredentialVault::Snapshot EncryptedCompatCredentialVault::read_snapshot() const {
    check_ancestry();
    Snapshot snapshot;
    const auto entry = examine(sidecar_, "credential sidecar is unreadable");
    if (!entry) return snapshot;
    // Type and size are judged before the file is opened, so a folder, a FIFO, an empty file or an
    // oversized one is not read at all.
    if (entry->type != files::EntryType::regular || entry->identity.size < 1 ||
        entry->identity.size > static_cast<std::int64_t>(COMPAT_SIDECAR_MAX_BYTES)) {
        fail("credential sidecar is invalid");
    }
    // A file whose owner has taken away its own read permission is not read
    // (by a process that could read it all the same, as root can), as the
    // store reads its own file: kept as it is until it is given back.
    struct stat mode {};
    // When this lstat fails, the guarded read below decides what is reported.
    if (::lstat(sidecar_.c_str(), &mode) == 0 && S_ISREG(mode.st_mode) && (mode.st_mode & S_IRUSR) == 0) {
        throw CompatCredentialVaultUnavailableError();
    }
    files::ReadResult read;
    try {
        read = files::read_guarded(sidecar_, {.max_bytes = COMPAT_SIDECAR_MAX_BYTES});
    } catch (const files::FileError& error) {
        // A file that cannot be opened or read now (its permissions, a
        // failing disk) may hold live device credentials: kept as it is,
        // to be read once it can, never healed by removal.
        if (error.kind() == files::FileErrorKind::io) throw CompatCredentialVaultUnavailableError();
        throw CompatCredentialVaultRaceError();  // it changed between the two looks
    }
    // The bytes must come from the entry examined above. A file renamed into place in between has
    // another identity, and one that grew has another size; both count as a race and not as
    // damage.
    if (!read.identity.same_file(entry->identity) || read.identity.size != entry->identity.size) {
        throw CompatCredentialVaultRaceError();
    }
    json::Value document;
    try {
        document = json::parse(read.bytes);
    } catch (const json::Error&) {
        fail("credential sidecar JSON is invalid");
    }
    const json::Value* schema = document.is_object() ? document.find("schema") : nullptr;
    const json::Value* records = document.is_object() ? document.find("records") : nullptr;
    // Exactly two members are accepted. The null tests come first because the lookups above leave
    // both pointers null when the document is not an object, and as_object must not be reached
    // then. Too many records condemn the whole file.
    if (schema == nullptr || records == nullptr || document.as_object().size() != 2 || !schema->is_int64() ||
        schema->as_int64() != COMPAT_CREDENTIAL_SCHEMA_VERSION || !records->is_object() ||
        records->as_object().size() > COMPAT_SIDECAR_MAX_RECORDS) {
        fail("credential sidecar schema is invalid");
    }
    // One bad record costs only itself: the others are kept, and the flag tells read_healing to
    // rewrite the file without it.
    for (const auto& [key, record] : records->as_object()) {
        if (is_record_fingerprint(key) && record_is_valid(record)) {
            snapshot.records.insert_or_assign(key, record);
        } else {
            snapshot.changed = true;
        }
    }
    return snapshot;
}

// Used by the calls that may change the file. The two derived errors have to be caught before the
// base type, or a passing read problem would end in removal of good records.
EncryptedCompatCredentialVault::Snapshot EncryptedCompatCredentialVault::read_healing() {
    Snapshot snapshot;
    try {
        snapshot = read_snapshot();
    } catch (const CompatCredentialVaultRaceError&) {
        throw;
    } catch (const CompatCredentialVaultUnavailableError&) {
        throw;
    } catch (const CompatCredentialVaultError&) {
        // When the path itself is the trouble, remove_safely throws in turn and the caller gets
        // that error instead of an empty snapshot.
        remove_safely();
        return Snapshot{};
    }
    // Writes the surviving records back at once; if none survived, write_document removes the
    // file.
    if (snapshot.changed) {
        write_document(snapshot.records);
        snapshot.changed = false;
    }
    return snapshot;
}

// Looks twice and unlinks only if both looks show the same regular file, so a file put there in
// between is left standing. A missing file counts as done at either look.
void EncryptedCompatCredentialVault::remove_safely() {
    check_ancestry();
    const auto first = examine(sidecar_, "credential sidecar could not be removed");
    if (!first) return;
    if (first->type != files::EntryType::regular) fail("credential sidecar path is unsafe");
    check_ancestry();
    const auto second = examine(sidecar_, "credential sidecar could not be removed");
    if (!second) return;
    if (second->type != files::EntryType::regular || !second->identity.same_file(first->identity)) {
        fail("credential sidecar changed before removal");
    }
    // ENOENT means that someone else removed it first, which is the wanted end state.
    if (::unlink(sidecar_.c_str()) != 0 && errno != ENOENT) fail("credential sidecar could not be removed");
}

// Replaces the whole document, so callers must pass the full set of records and not just the one
// they changed. An empty set removes the file.
void EncryptedCompatCredentialVault::write_document(const json::Object& records) {
    if (records.empty()) {
        remove_safely();
        return;
    }
    json::Object document;
    document.insert_or_assign("records", records);
    document.insert_or_assign("schema", COMPAT_CREDENTIAL_SCHEMA_VERSION);
    std::string bytes;
    try {
        bytes = json::to_digest_json(json::Value(std::move(document)));
    } catch (const json::Error&) {
        fail("credential sidecar is not serializable");
    }
    // Checked before the disk is touched, so the old file stays when the new one is too large.
    // read_snapshot applies the same upper bound and would reject such a file later.
    if (bytes.empty() || bytes.size() > COMPAT_SIDECAR_MAX_BYTES) fail("credential sidecar exceeds its size bound");

    check_ancestry();
    try {
        files::make_directories(sidecar_.parent_path(), 0700);
    } catch (const files::FileError&) {
        fail("credential sidecar path is unsafe");
    }
    // Repeated because the folders may have just been made, or replaced since the first walk.
    check_ancestry();
    // The state the replacement is based on; the hook below compares against it.
    const auto before = examine(sidecar_, "credential sidecar path is unsafe");
    if (before && before->type != files::EntryType::regular) fail("credential sidecar path is unsafe");

    files::ReplaceOptions options;
    options.mode = 0600;
    // For a sidecar "store.json.compat-credentials.v1" the prefix is
    // ".store.json.compat-credentials.v1.tmp-".
    options.temp_prefix = std::string(1, '.').append(sidecar_.filename().string()).append(".tmp-");
    options.temp_suffix = "";
    // The target must still be what was seen above: the same regular file, or still nothing if
    // nothing was there. Its error is not a FileError, so the catch below does not reword it.
    options.before_rename = [&] {
        check_ancestry();
        std::optional<files::EntryInfo> now;
        try {
            now = files::examine_entry(sidecar_);
        } catch (const files::FileError&) {
            fail("credential sidecar changed before persistence");
        }
        const bool same = before ? (now && now->type == files::EntryType::regular &&
                                    now->identity.same_file(before->identity))
                                 : !now.has_value();
        if (!same) fail("credential sidecar changed before persistence");
    };
    try {
        files::replace_durably(sidecar_, bytes, options);
    } catch (const files::FileError&) {
        fail("credential sidecar could not be persisted");
    }
}

// Malformed arguments throw, while a disabled vault or a bearer that is not current returns false.
// Sealing is finished before the sidecar is read, so a protector failure leaves the file
// untouched.
bool EncryptedCompatCredentialVault::store(std::string_view account_key, std::string_view account_id,
                                           std::string_view session_token, std::int64_t issued,
                                           std::optional<std::string_view> refresh_token,
                                           std::optional<std::int64_t> refresh_issued) {
    if (!enabled()) return false;
    const auto folded = detail::folded_account_key(account_key);
    if (!folded || !is_account_id(account_id)) fail("credential identity is invalid");
    if (!detail::is_compat_bearer(session_token) || issued <= 0 || refresh_token.has_value() != refresh_issued.has_value() ||
        (refresh_token && (!detail::is_compat_bearer(*refresh_token) || *refresh_issued <= 0))) {
        fail("credential payload is invalid");
    }
    // Must precede the sum on the next line, which would otherwise overflow for very large issue
    // times.
    if (issued > PERSISTENT_CREDENTIAL_EXPIRES - COMPAT_TOKEN_TTL_SECONDS) fail("credential payload is invalid");
    const std::int64_t expires = issued + COMPAT_TOKEN_TTL_SECONDS;
    const std::int64_t now = now_seconds();
    // With now at 100,000, an issue time of 100,300 passes and 100,301 does not. At the other end
    // 13,601 passes and 13,600 does not, because it expires at exactly 100,000.
    if (issued > now + CLOCK_SKEW || now >= expires) {
        delete_record(account_key);
        return false;
    }
    // The sealed object repeats the path, key, id and times so that load can compare them with its
    // own values. It has seven members, or nine with the refresh pair; load counts them, so a new
    // member needs a change there as well.
    json::Object plain;
    plain.insert_or_assign("schema", COMPAT_CREDENTIAL_SCHEMA_VERSION);
    plain.insert_or_assign("path", path_fingerprint_);
    plain.insert_or_assign("account_key", *folded);
    plain.insert_or_assign("account_id", std::string(account_id));
    plain.insert_or_assign("session_token", std::string(session_token));
    plain.insert_or_assign("issued", issued);
    plain.insert_or_assign("expires", expires);
    // These are the plain times outside the seal. With a refresh token they describe that token,
    // so the record outlives the one-day bearer sealed beside it.
    std::int64_t record_issued = issued;
    std::int64_t record_expires = expires;
    if (refresh_token) {
        // Unlike a bearer dated too far ahead, which deletes the record and returns false, a
        // refresh time too far ahead throws and leaves the stored record alone.
        if (*refresh_issued > now + CLOCK_SKEW) fail("credential payload is invalid");
        plain.insert_or_assign("refresh_token", std::string(*refresh_token));
        plain.insert_or_assign("refresh_issued", *refresh_issued);
        record_issued = *refresh_issued;
        record_expires = PERSISTENT_CREDENTIAL_EXPIRES;
    }
    const std::string plaintext = json::to_digest_json(json::Value(std::move(plain)));
    // The same bound that load applies after unsealing, so what is written here can be read back.
    if (plaintext.empty() || plaintext.size() > MAX_PLAINTEXT) fail("credential payload exceeds its size bound");
    std::string blob;
    try {
        // Failures of the protector are reduced to one fixed sentence; vault errors pass through
        // with their type.
        blob = protector_->protect(plaintext, binding_entropy(*folded, account_id));
    } catch (const CompatCredentialVaultError&) {
        throw;
    } catch (...) {
        fail("credential protection failed");
    }
    if (blob.empty() || blob.size() > MAX_CIPHERTEXT) fail("credential protection returned invalid data");

    // The file is rewritten whole, so the records of other accounts have to be carried over from
    // here.
    Snapshot snapshot = read_healing();
    json::Object record;
    record.insert_or_assign("blob", base64::encode(blob));
    record.insert_or_assign("issued", record_issued);
    record.insert_or_assign("expires", record_expires);
    // Replaces an earlier record of the same account key, even one stored under another account
    // id.
    snapshot.records.insert_or_assign(record_fingerprint(*folded), json::Value(std::move(record)));
    // Checked after the insertion: replacing a record in a full file of 1,024 passes, adding a
    // 1,025th does not.
    if (snapshot.records.size() > COMPAT_SIDECAR_MAX_RECORDS) fail("credential sidecar has too many records");
    write_document(snapshot.records);
    return true;
}

std::optional<json::Value> EncryptedCompatCredentialVault::load(std::string_view account_key,
                                                                std::string_view account_id) {
    // Failures inside, including a race or a failed write in drop, become an empty result; the
    // unavailable error alone gets out.
    try {
        if (!enabled()) return std::nullopt;
        const auto folded = detail::folded_account_key(account_key);
        if (!folded || !is_account_id(account_id)) return std::nullopt;
        Snapshot snapshot = read_healing();
        const std::string fingerprint = record_fingerprint(*folded);
        const json::Value* record = snapshot.records.find(fingerprint);
        if (record == nullptr) return std::nullopt;
        // record_is_valid has already confirmed the three members and their types during the read.
        const std::int64_t record_issued = record->at("issued").as_int64();
        const std::int64_t record_expires = record->at("expires").as_int64();
        const std::int64_t now = now_seconds();
        // Erases the record and rewrites the file. The record pointer is dead afterwards, so each
        // caller returns at once.
        auto drop = [&]() -> std::optional<json::Value> {
            snapshot.records.erase(fingerprint);
            write_document(snapshot.records);
            return std::nullopt;
        };
        // Ends access-only records. One with a refresh token expires at the largest int64 and
        // passes here long after its bearer has lapsed.
        if (now >= record_expires) return drop();

        std::string plaintext;
        try {
            // The binding is rebuilt from the caller's key and id and this vault's path, not from
            // anything in the file.
            plaintext = protector_->unprotect(base64::decode(record->at("blob").as_string()),
                                              binding_entropy(*folded, account_id));
        } catch (const platform::CredentialProtectionError& error) {
            // A key that cannot be used for now says nothing of the record.
            if (error.unavailable()) throw CompatCredentialVaultUnavailableError();
            return drop();
        } catch (...) {
            return drop();
        }
        if (plaintext.empty() || plaintext.size() > MAX_PLAINTEXT) return drop();
        json::Value plain;
        try {
            plain = json::parse(plaintext);
        } catch (const json::Error&) {
            return drop();
        }
        if (!plain.is_object()) return drop();
        const json::Object& p = plain.as_object();
        // Member count and names together fix the exact set: seven names and a size of seven leave
        // no room for an extra one.
        const bool with_refresh = p.size() == 9 && p.contains("refresh_token") && p.contains("refresh_issued");
        const bool access_only = p.size() == 7;
        // Has to run before the at() calls below, which expect these members to be present.
        for (const char* key : {"schema", "path", "account_key", "account_id", "session_token", "issued", "expires"}) {
            if (!p.contains(key)) return drop();
        }
        if (!with_refresh && !access_only) return drop();
        const json::Value& schema = p.at("schema");
        const json::Value& issued = p.at("issued");
        const json::Value& expires = p.at("expires");
        if (!schema.is_int64() || schema.as_int64() != COMPAT_CREDENTIAL_SCHEMA_VERSION ||
            p.at("path") != json::Value(path_fingerprint_) || p.at("account_key") != json::Value(*folded) ||
            p.at("account_id") != json::Value(std::string(account_id)) || !p.at("session_token").is_string() ||
            !detail::is_compat_bearer(p.at("session_token").as_string()) || !is_valid_integer(issued) ||
            !is_valid_integer(expires) || issued.as_int64() > PERSISTENT_CREDENTIAL_EXPIRES - COMPAT_TOKEN_TTL_SECONDS ||
            expires.as_int64() != issued.as_int64() + COMPAT_TOKEN_TTL_SECONDS) {
            return drop();
        }
        if (access_only) {
            // The plain times can be edited without the key, so they must equal the sealed ones.
            if (issued.as_int64() != record_issued || expires.as_int64() != record_expires ||
                now >= expires.as_int64()) {
                return drop();
            }
        } else {
            const json::Value& refresh = p.at("refresh_token");
            const json::Value& refresh_issued = p.at("refresh_issued");
            // Here the plain issue time belongs to the refresh token, so it is compared with
            // refresh_issued and not with issued.
            if (!refresh.is_string() || !detail::is_compat_bearer(refresh.as_string()) ||
                !is_valid_integer(refresh_issued) || refresh_issued.as_int64() != record_issued ||
                record_expires != PERSISTENT_CREDENTIAL_EXPIRES) {
                return drop();
            }
        }
        json::Object result;
        result.insert_or_assign("account_id", std::string(account_id));
        // A lapsed bearer is left out while the refresh pair is still returned. Issued at
        // 1,000,000 it expires at 1,086,400, and at that very second only the refresh pair
        // remains.
        if (now < expires.as_int64()) {
            result.insert_or_assign("session_token", p.at("session_token"));
            result.insert_or_assign("token_issued", issued);
        }
        if (with_refresh) {
            result.insert_or_assign("refresh_token", p.at("refresh_token"));
            result.insert_or_assign("refresh_issued", p.at("refresh_issued"));
        }
        return json::Value(std::move(result));
    } catch (const CompatCredentialVaultUnavailableError&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<bool> EncryptedCompatCredentialVault::holds_device_record() const {
    if (!enabled()) return false;
    try {
        const Snapshot snapshot = read_snapshot();
        // Judges by the plain expiry alone and does not call the protector, so it answers even
        // while the key cannot be used. Invalid records are skipped in memory and stay in the
        // file.
        return std::any_of(snapshot.records.begin(), snapshot.records.end(), [](const auto& record) {
            const json::Value* expires = record.second.find("expires");
            return expires != nullptr && expires->is_int64() && expires->as_int64() == PERSISTENT_CREDENTIAL_EXPIRES;
        });
    } catch (const CompatCredentialVaultUnavailableError&) {
        return std::nullopt;
    } catch (const CompatCredentialVaultRaceError&) {
        return std::nullopt;
    } catch (const CompatCredentialVaultError&) {
        return false;
    }
}

bool EncryptedCompatCredentialVault::readable_now() const {
    // A disabled vault has no sidecar to wait for.
    if (!enabled()) return true;
    try {
        (void)read_snapshot();
        return true;
    } catch (const CompatCredentialVaultUnavailableError&) {
        return false;
    } catch (const CompatCredentialVaultRaceError&) {
        return true;  // it changed while being read: the next access reads it again
    } catch (const CompatCredentialVaultError&) {
        // A file of bytes that are no sidecar is healed (removed) by the
        // next access. Anything else at its name (a folder, a FIFO, a link)
        // or a link on the way to it stays, and no record written now is
        // kept in it.
        try {
            check_ancestry();
        } catch (const CompatCredentialVaultError&) {
            return false;
        }
        struct stat st {};
        // Nothing at the name, or a regular file that the next access can heal, counts as usable.
        // lstat does not follow a link, so a link at the name gives false.
        return ::lstat(sidecar_.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    }
}

// Needs no account id because records are filed under the account key alone. A key that cannot be
// folded is ignored, as store would have refused it; removing the last record removes the file.
// Errors from reading or writing reach the caller.
void EncryptedCompatCredentialVault::delete_record(std::string_view account_key) {
    if (!enabled()) return;
    const auto folded = detail::folded_account_key(account_key);
    if (!folded) return;
    Snapshot snapshot = read_healing();
    if (snapshot.records.erase(record_fingerprint(*folded))) write_document(snapshot.records);
}

std::optional<fs::path> launcher_web_state_root(const platform::Environment& environment,
                                                const platform::DriveMapper& drives) {
    const std::optional<std::string> local = environment.get("LOCALAPPDATA");
    // An unset, empty or relative value yields no root instead of a path that depends on the
    // working folder.
    if (!local || local->empty() || !platform::is_absolute_windows_path(*local)) return std::nullopt;
    try {
        return drives.to_host(*local) / "BrackmoorVeltaneVessaline" / "launcher-web";
    } catch (const platform::DriveMappingError&) {
        return std::nullopt;
    }
}

std::shared_ptr<platform::CredentialProtector> default_credential_protector(const platform::Environment& environment,
                                                                            const platform::DriveMapper& drives) {
    const auto root = launcher_web_state_root(environment, drives);
    // The null result is what switches the vault off: enabled() tests for it.
    if (!root) return nullptr;
    return std::make_shared<platform::KeyFileCredentialProtector>(*root / platform::CREDENTIAL_KEY_FILE_NAME);
}

}  // namespace brackmoor::launcher
