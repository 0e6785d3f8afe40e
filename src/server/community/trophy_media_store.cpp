/*
 * Keeps each account's trophy photo pairs on disk, with every image stored once under its SHA-256.
 * Issuing a capability writes a draft, plus an index from the capability's hash back to account
 * and kill. Uploads follow that index and stage variants in the draft; once both are there, the
 * pair is published as manifest, then public indexes, then receipt. Manifests decide what is
 * published, and collection works out from them and the live drafts which objects and indexes
 * stay. Writers hold the process mutex and store.lock, and the constructor makes the folders,
 * loads the key and collects before first use.
 */
#include "server/community/trophy_media_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace brackmoor::server::community {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

// The tags start the messages that are hashed, so the two capability forms and the camera ids
// can't share an input. Changing a capability tag changes what is derived for existing drafts, and
// their stored hashes would no longer match.
constexpr std::string_view CAPABILITY_TAG = "brackmoor-veltane-trophy-media-capability/v1";
constexpr std::string_view EPOCH_CAPABILITY_TAG = "brackmoor-veltane-trophy-media-capability/v2";
constexpr std::string_view CAMERA_TAG = "brackmoor-veltane-profile-camera-media-id/v1";
constexpr std::string_view MEDIA_TYPE = "image/jpeg";
// Equals the highest original byte limit the constructor accepts, as MAX_SIDE equals the highest
// dimension limit. A variant allowed by any valid configuration can therefore be read back from
// its record.
constexpr std::int64_t MAX_VARIANT_BYTES = 67'108'864;
constexpr std::int64_t MAX_SIDE = 65'535;
constexpr std::int64_t MAX_INT63 = INT64_MAX;
// These four sizes cap how much of a record file is read; a larger file counts as corrupt.
// write_draft also tests DRAFT_MAX before writing, so it does not leave a draft that read_draft
// would refuse.
constexpr std::size_t MANIFEST_MAX = 4'096;
constexpr std::size_t DRAFT_MAX = 2'048;
constexpr std::size_t INDEX_MAX = 2'048;
constexpr std::size_t PUBLIC_MAX = 1'024;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::array<const char*, 5> TOP_DIRECTORIES = {"accounts", "drafts", "capabilities", "objects", "public"};

[[noreturn]] void store_fail(const char* message) { throw TrophyMediaStoreError(message); }
[[noreturn]] void invalid(const char* message) { throw TrophyMediaValidationError(message); }

bool is_account_id(std::string_view text) { return crypto::is_hex(text, 32, crypto::HexCase::lower); }
bool is_digest(std::string_view text) { return crypto::is_hex(text, 64, crypto::HexCase::lower); }

bool is_capability_text(std::string_view text) {
    // A capability is a 32-byte HMAC in base64url without padding: 256 bits at 6 bits a character
    // need 43 characters.
    if (text.size() != 43) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The same prefix and suffix that replace gives its temporary files. Directory walks use this test
// to tell leftovers of an interrupted write from names that don't belong there.
bool is_temp_leaf(std::string_view name) { return name.starts_with(".tmp-") && name.ends_with(".part"); }

// The kill id a "<decimal>.json" name carries: 1 to 19 digits, no leading zero.
std::optional<std::int64_t> kill_id_of_name(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - 5);
    // Nineteen digits at most keep the sum below from overflowing: 9,999,999,999,999,999,999 still
    // fits in 64 unsigned bits. Refusing a leading zero leaves one name per id, the one kill_file
    // makes, so "42.json" gives 42 and "042.json" nothing.
    if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Nineteen digits can still exceed the signed range, which ends at 9,223,372,036,854,775,807.
    if (value > static_cast<std::uint64_t>(MAX_INT63)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

void check_account(std::string_view account_id) {
    // The id becomes a folder name, so this check has to run before any path is built from it.
    // Lowercase hex can't contain a slash or a dot.
    if (!is_account_id(account_id)) invalid("trophy media account ID is invalid");
}
void check_kill(std::int64_t kill_id) {
    // The readers use the same lower bound of 1, so a record written for 0 could not be read back.
    if (kill_id < 1) invalid("trophy media kill ID is invalid");
}
void check_epoch(std::optional<std::string_view> epoch) {
    if (epoch && !crypto::is_hex(*epoch, 32, crypto::HexCase::lower)) invalid("trophy media document epoch is invalid");
}
bool is_variant_name(std::string_view name) { return name == "original" || name == "thumbnail"; }

std::string kill_file(std::int64_t kill_id) { return std::to_string(kill_id) + ".json"; }

// ---- Records ---------------------------------------------------------------

std::string canonical(const Value& value) { return json::to_ascii_canonical_json_line(value); }

std::optional<Value> parse_strict(const std::string& bytes) {
    try {
        // Only parse errors become an empty result. The caller chooses what that means: corruption
        // for a stored record, an unknown capability in resolve.
        return json::parse(bytes);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

bool has_exact_keys(const Value& value, std::initializer_list<std::string_view> keys) {
    // Equal size plus presence of every listed key leaves no room for extra ones, provided the
    // list has no repeats. Callers rely on this to use at() without testing each key.
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return value.as_object().contains(k); });
}

std::optional<std::int64_t> int_in(const Value& value, std::int64_t low, std::int64_t high) {
    if (!value.is_int64()) return std::nullopt;
    const std::int64_t v = value.as_int64();
    if (v < low || v > high) return std::nullopt;
    return v;
}

bool is_digest_value(const Value& value) { return value.is_string() && is_digest(value.as_string()); }

Value variant_value(const TrophyMediaVariant& v) {
    return Object{{"byteLength", v.byte_length},
                  {"height", v.height},
                  {"mediaType", v.media_type},
                  {"sha256", v.sha256},
                  {"width", v.width}};
}

std::optional<TrophyMediaVariant> variant_of(const Value& value) {
    // Every field is checked before any is copied. The media type is compared but not stored: the
    // struct keeps its own default. Both sides are at most 65,535, so the casts to int below lose
    // nothing.
    if (!has_exact_keys(value, {"byteLength", "height", "mediaType", "sha256", "width"})) return std::nullopt;
    const auto length = int_in(value.at("byteLength"), 1, MAX_VARIANT_BYTES);
    const auto height = int_in(value.at("height"), 1, MAX_SIDE);
    const auto width = int_in(value.at("width"), 1, MAX_SIDE);
    const Value& type = value.at("mediaType");
    if (!length || !height || !width || !type.is_string() || type.as_string() != MEDIA_TYPE ||
        !is_digest_value(value.at("sha256"))) {
        return std::nullopt;
    }
    TrophyMediaVariant v;
    v.sha256 = value.at("sha256").as_string();
    v.byte_length = *length;
    v.width = static_cast<int>(*width);
    v.height = static_cast<int>(*height);
    return v;
}

Value manifest_value(const TrophyMediaRecord& r) {
    return Object{{"accountId", r.account_id},
                  {"createdAt", r.created_at},
                  {"killId", r.kill_id},
                  {"original", variant_value(r.original)},
                  {"schemaVersion", TROPHY_MEDIA_MANIFEST_SCHEMA_VERSION},
                  {"thumbnail", variant_value(r.thumbnail)}};
}

std::optional<TrophyMediaRecord> manifest_of(const Value& value, std::string_view account_id, std::int64_t kill_id) {
    if (!has_exact_keys(value, {"accountId", "createdAt", "killId", "original", "schemaVersion", "thumbnail"})) {
        return std::nullopt;
    }
    const Value& account = value.at("accountId");
    const auto created = int_in(value.at("createdAt"), 0, MAX_INT63);
    const auto kill = int_in(value.at("killId"), 1, MAX_INT63);
    const auto schema = int_in(value.at("schemaVersion"), 1, 1);
    auto original = variant_of(value.at("original"));
    auto thumbnail = variant_of(value.at("thumbnail"));
    // Account and kill come from the file's path and must agree with its content, so a manifest
    // copied under another account or name is refused. An out-of-range killId leaves kill empty,
    // which also differs from kill_id.
    if (!account.is_string() || account.as_string() != account_id || !created || kill != kill_id || !schema ||
        !original || !thumbnail) {
        return std::nullopt;
    }
    return TrophyMediaRecord{std::string(account_id), kill_id, *created, std::move(*original), std::move(*thumbnail)};
}

// The record of a finished publication, kept in the draft. Its three values are taken from the
// manifest, so comparing receipts shows whether a draft and a manifest describe the same
// publication.
struct Receipt {
    std::int64_t created_at = 0;
    std::string original_sha256;
    std::string thumbnail_sha256;
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The state of one upload, kept in a file per account and kill. It starts with nothing staged,
// gains one or both variants, and gets a receipt once the manifest exists. A draft with a receipt
// no longer expires and no longer counts as pending.
struct Draft {
    std::string account_id;
    std::int64_t kill_id = 0;
    std::string capability_sha256;
    std::int64_t issued_at = 0;
    std::optional<Receipt> receipt;
    std::optional<TrophyMediaVariant> original;
    std::optional<TrophyMediaVariant> thumbnail;

    // Any name other than "original" selects the thumbnail, so callers must have passed the name
    // through is_variant_name first.
    std::optional<TrophyMediaVariant>& staged(std::string_view name) {
        return name == "original" ? original : thumbnail;
    }
    bool stages_nothing() const { return !original && !thumbnail; }
    std::int64_t staged_bytes() const {
        return (original ? original->byte_length : 0) + (thumbnail ? thumbnail->byte_length : 0);
    }
    // Unpublished and issued a day or more ago: it no longer counts or opens an upload.
    bool expired(std::int64_t now) const {
        // Both times are zero or more, so the subtraction can't overflow. If the clock was set
        // back the difference is negative and the draft stays alive.
        return !receipt && now - issued_at >= TROPHY_MEDIA_PENDING_LIFETIME_SECONDS;
    }
};

Value draft_value(const Draft& d) {
    // An unpublished draft writes an explicit null, because draft_of demands the full set of keys.
    // A missing variant, by contrast, is simply left out of "staged".
    Value receipt = nullptr;
    if (d.receipt) {
        receipt = Object{{"createdAt", d.receipt->created_at},
                         {"originalSha256", d.receipt->original_sha256},
                         {"thumbnailSha256", d.receipt->thumbnail_sha256}};
    }
    Object staged;
    if (d.original) staged.insert_or_assign("original", variant_value(*d.original));
    if (d.thumbnail) staged.insert_or_assign("thumbnail", variant_value(*d.thumbnail));
    return Object{{"accountId", d.account_id},
                  {"capabilitySha256", d.capability_sha256},
                  {"issuedAt", d.issued_at},
                  {"killId", d.kill_id},
                  {"receipt", std::move(receipt)},
                  {"schemaVersion", TROPHY_MEDIA_CAPABILITY_SCHEMA_VERSION},
                  {"staged", std::move(staged)}};
}

std::optional<Draft> draft_of(const Value& value, std::string_view account_id, std::int64_t kill_id) {
    if (!has_exact_keys(value,
                        {"accountId", "capabilitySha256", "issuedAt", "killId", "receipt", "schemaVersion", "staged"})) {
        return std::nullopt;
    }
    Draft d;
    const Value& account = value.at("accountId");
    const auto issued = int_in(value.at("issuedAt"), 0, MAX_INT63);
    const auto kill = int_in(value.at("killId"), 1, MAX_INT63);
    // Equal lower and upper bounds accept exactly one schema version; a draft with any other is
    // read as corrupt.
    const auto schema = int_in(value.at("schemaVersion"), TROPHY_MEDIA_CAPABILITY_SCHEMA_VERSION,
                               TROPHY_MEDIA_CAPABILITY_SCHEMA_VERSION);
    if (!account.is_string() || account.as_string() != account_id || !issued || kill != kill_id || !schema ||
        !is_digest_value(value.at("capabilitySha256"))) {
        return std::nullopt;
    }
    d.account_id = std::string(account_id);
    d.kill_id = kill_id;
    d.issued_at = *issued;
    d.capability_sha256 = value.at("capabilitySha256").as_string();
    const Value& staged = value.at("staged");
    if (!staged.is_object()) return std::nullopt;
    for (const auto& [name, variant] : staged.as_object()) {
        // The name check must precede d.staged, which would put an unknown name into the
        // thumbnail. An empty staged object is valid and stands for a draft just issued.
        if (!is_variant_name(name)) return std::nullopt;
        auto parsed = variant_of(variant);
        if (!parsed) return std::nullopt;
        d.staged(name) = std::move(*parsed);
    }
    const Value& receipt = value.at("receipt");
    if (!receipt.is_null()) {
        if (!has_exact_keys(receipt, {"createdAt", "originalSha256", "thumbnailSha256"})) return std::nullopt;
        const auto created = int_in(receipt.at("createdAt"), 0, MAX_INT63);
        if (!created || !is_digest_value(receipt.at("originalSha256")) ||
            !is_digest_value(receipt.at("thumbnailSha256"))) {
            return std::nullopt;
        }
        d.receipt = Receipt{*created, receipt.at("originalSha256").as_string(),
                            receipt.at("thumbnailSha256").as_string()};
        // A receipt is accepted only together with both variants and with the same digests. Later
        // code can thus take a draft with a receipt to hold the full published pair.
        if (!d.original || !d.thumbnail || d.original->sha256 != d.receipt->original_sha256 ||
            d.thumbnail->sha256 != d.receipt->thumbnail_sha256) {
            return std::nullopt;
        }
    }
    return d;
}

Value capability_index_value(std::string_view account_id, std::int64_t kill_id) {
    return Object{{"accountId", account_id},
                  {"killId", kill_id},
                  {"schemaVersion", TROPHY_MEDIA_CAPABILITY_INDEX_SCHEMA_VERSION}};
}

Value public_index_value(const TrophyMediaVariant& v, std::string_view variant) {
    return Object{{"byteLength", v.byte_length},
                  {"height", v.height},
                  {"mediaType", v.media_type},
                  {"schemaVersion", TROPHY_MEDIA_PUBLIC_INDEX_SCHEMA_VERSION},
                  {"sha256", v.sha256},
                  {"variant", variant},
                  {"width", v.width}};
}

// (variant name, metadata) of a valid public index for the digest.
std::optional<std::pair<std::string, TrophyMediaVariant>> public_index_of(const Value& value,
                                                                          std::string_view digest) {
    if (!has_exact_keys(value, {"byteLength", "height", "mediaType", "schemaVersion", "sha256", "variant", "width"})) {
        return std::nullopt;
    }
    const auto schema = int_in(value.at("schemaVersion"), 1, 1);
    const Value& variant = value.at("variant");
    if (!schema || !variant.is_string() || !is_variant_name(variant.as_string())) return std::nullopt;
    // variant_of insists on exactly its five keys, so the two that only the index has are removed
    // from a copy first.
    Object meta = value.as_object();
    meta.erase("schemaVersion");
    meta.erase("variant");
    auto parsed = variant_of(Value(std::move(meta)));
    // The digest comes from the file's name. An index whose content names another image is
    // refused, even if it is well formed.
    if (!parsed || parsed->sha256 != digest) return std::nullopt;
    return std::make_pair(variant.as_string(), std::move(*parsed));
}

// ---- File primitives -------------------------------------------------------

bool is_real_directory(const fs::path& path) {
    auto info = files::examine_entry(path);
    return info && info->type == files::EntryType::directory;
}

void ensure_directory(const fs::path& path) {
    try {
        // An existing folder returns early without a flush, so the parent is flushed only when
        // this call had to create something.
        if (auto info = files::examine_entry(path)) {
            if (info->type != files::EntryType::directory) store_fail("trophy media directory is unavailable");
            return;
        }
        files::make_directories(path, 0700);
        if (!is_real_directory(path)) store_fail("trophy media directory is unavailable");
    } catch (const files::FileError&) {
        store_fail("trophy media directory is unavailable");
    }
    // A new folder's own name must reach the disk too, or a crash could take
    // the files published in it along.
    files::flush_folder_quietly(path.parent_path());
}

// Names in a folder (without "." and ".."); nothing when the folder is absent.
std::optional<std::vector<std::string>> list_names(const fs::path& folder, const char* unavailable) {
    // The smart pointer closes the directory on every way out, including the throw when reading
    // fails part way.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) {
        if (errno == ENOENT) return std::nullopt;
        store_fail(unavailable);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, and errno is the only difference. It
        // must be cleared before each call or an older error would be mistaken for a failed read.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) store_fail(unavailable);
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // The system gives names in no fixed order. Sorting makes each walk, and the first problem it
    // reports, the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// A bounded read of a regular file (not a link) of 1 to max bytes; nothing
// when absent; every other failure is the caller's sentence.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t max, const char* failure) {
    std::optional<files::ReadResult> read;
    try {
        read = files::read_guarded_if_present(path, files::ReadOptions{.max_bytes = max});
    } catch (const files::FileError&) {
        store_fail(failure);
    }
    if (!read) return std::nullopt;
    // No record or image is empty, so a file of zero bytes is treated as damage and not as
    // absence.
    if (read->bytes.empty()) store_fail(failure);
    return std::move(read->bytes);
}

// First-writer-wins: false when another writer published the name first.
// Only a record that collection rebuilds may skip the folder flush.
bool publish(const fs::path& target, std::string_view bytes, bool flush_folder = true) {
    files::CreateOptions options;
    options.mode = 0600;
    options.publish_by_link = true;
    options.flush_folder = flush_folder;
    try {
        files::create_new(target, bytes, options);
        return true;
    } catch (const files::FileError& e) {
        // Only a clash on the target itself means another writer came first. The same error about
        // the folder is a real failure and must not send the caller off to read a winner that
        // isn't there.
        if (e.kind() == files::FileErrorKind::exists && !e.about_folder()) return false;
        store_fail("trophy media write is unavailable");
    }
}

// Overwrites the target, unlike publish. Only write_draft uses it, since drafts are the one kind
// of record that changes after creation.
void replace(const fs::path& target, std::string_view bytes) {
    files::ReplaceOptions options;
    options.mode = 0600;
    options.temp_prefix = ".tmp-";
    options.temp_suffix = ".part";
    try {
        files::replace_durably(target, bytes, options);
    } catch (const files::FileError&) {
        store_fail("trophy media write is unavailable");
    }
}

void remove_file(const fs::path& path, const char* failure) {
    // A file that is already gone counts as removed, so an interrupted clean-up can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) store_fail(failure);
}

// Drafts and index names carry this hash, not the capability itself. The capability is derived
// again from the key whenever it has to be handed out.
std::string capability_fingerprint(std::string_view capability) {
    return crypto::sha256_hex(capability, crypto::HexCase::lower);
}

// What a capability resolves to: the pair it belongs to and the draft as read under the current
// lock. It goes stale once that lock is released, which is why an upload resolves twice.
struct Binding {
    std::string account_id;
    std::int64_t kill_id = 0;
    fs::path draft_path;
    Draft draft;
};

// An account's use as the quota check sees it. Published pairs are counted from manifests, staged
// ones from drafts without a receipt, so no pair is counted twice.
struct Usage {
    std::int64_t published_images = 0;
    std::int64_t published_bytes = 0;
    std::int64_t staged_drafts = 0;
    std::int64_t staged_bytes = 0;
};

}  // namespace

// ---- Store internals -------------------------------------------------------

struct TrophyMediaStore::Impl {
    // The in-process lock, and for writers the root's store.lock once per
    // outermost hold, so collection in one process never removes what a
    // writer of another has linked but not yet recorded.
    class Hold {
    public:
        // The mutex is taken in the initialiser list, before write_depth_ is touched, and so
        // guards the counter. A nested write hold only raises the depth: delete_account holds at
        // 1, collection inside it at 2, and the file lock is taken once.
        Hold(TrophyMediaStore& store, bool write) : store_(store), lock_(store.mutex_), write_(write) {
            if (!write_ || store_.write_depth_++ > 0) return;
            try {
                files::LockOptions options;
                options.mode = 0600;
                options.wait = store_.lock_wait_;
                store_.write_lock_ = files::LockFile::acquire(store_.root_ / "store.lock", options);
            } catch (const files::FileError&) {
                // A constructor that throws gets no destructor call, so the depth is put back by
                // hand. Otherwise the next writer would see a depth above zero and skip the file
                // lock.
                --store_.write_depth_;
                store_fail("trophy media write is unavailable");
            }
        }
        ~Hold() {
            // This body runs before the lock_ member is destroyed, so store.lock is released while
            // the mutex is still held and no other thread can see the two out of step.
            if (write_ && --store_.write_depth_ == 0) store_.write_lock_.release();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        TrophyMediaStore& store_;
        // Recursive because holds nest on one thread: read_public holds the store while it calls
        // read_public_digest, which takes its own hold.
        std::lock_guard<std::recursive_mutex> lock_;
        bool write_;
    };

    static fs::path accounts(const TrophyMediaStore& s) { return s.root_ / "accounts"; }
    static fs::path drafts(const TrophyMediaStore& s) { return s.root_ / "drafts"; }
    static fs::path manifest_path(const TrophyMediaStore& s, std::string_view account, std::int64_t kill) {
        return accounts(s) / std::string(account) / kill_file(kill);
    }
    static fs::path draft_path(const TrophyMediaStore& s, std::string_view account, std::int64_t kill) {
        return drafts(s) / std::string(account) / kill_file(kill);
    }
    static fs::path sharded(const TrophyMediaStore& s, const char* top, std::string_view name,
                            std::string_view suffix) {
        // Spreads files over at most 256 folders by the first two hex digits: a digest beginning
        // "ab12" goes to <top>/ab/ab12... plus the suffix. Callers pass names of 64 hex digits.
        return s.root_ / top / std::string(name.substr(0, 2)) / (std::string(name) + std::string(suffix));
    }

    static std::int64_t now_seconds(const TrophyMediaStore& s) {
        std::int64_t micros = 0;
        try {
            micros = unix_microseconds(s.clock_->now());
        } catch (const ClockError&) {
            store_fail("trophy media clock is unavailable");
        }
        // Drops the fraction, so 1,999,999 microseconds is second 1. Records store whole seconds,
        // and their readers refuse negative ones.
        const std::int64_t seconds = micros / 1'000'000;
        if (seconds < 0) store_fail("trophy media clock is unavailable");
        return seconds;
    }

    // Kill ids start again when an account's gameplay state is deleted and
    // made anew; its document epoch does not, so an address issued for the
    // old document never opens the new document's pair. A document without
    // an epoch (written before epochs existed) keeps the form it was issued
    // with, so its retries still find their drafts.
    static std::string derive_capability(const TrophyMediaStore& s, std::string_view account, std::int64_t kill,
                                         std::optional<std::string_view> epoch) {
        // The result depends only on the key and these inputs, so asking again for the same pair
        // gives the same capability without its being stored. Zero bytes separate the fields; hex
        // and decimal text can't contain one, so two different sets of fields can't give the same
        // message.
        std::string message(epoch ? EPOCH_CAPABILITY_TAG : CAPABILITY_TAG);
        message.push_back('\0');
        message.append(account);
        if (epoch) {
            message.push_back('\0');
            message.append(*epoch);
        }
        message.push_back('\0');
        message.append(std::to_string(kill));
        return base64::url_encode(crypto::hmac_sha256(s.key_, message), base64::Padding::without);
    }

    static std::optional<TrophyMediaRecord> read_manifest(const TrophyMediaStore& s, std::string_view account,
                                                          std::int64_t kill) {
        constexpr const char* corrupt = "trophy media manifest is corrupt";
        // An absent file means nothing is published and gives an empty result. Anything present
        // but unreadable, malformed or for another pair is an error, so damage is not mistaken for
        // a free place.
        const auto bytes = read_bounded(manifest_path(s, account, kill), MANIFEST_MAX, corrupt);
        if (!bytes) return std::nullopt;
        auto value = parse_strict(*bytes);
        if (!value) store_fail(corrupt);
        auto record = manifest_of(*value, account, kill);
        if (!record) store_fail(corrupt);
        return record;
    }

    static std::optional<Draft> read_draft(const fs::path& path, std::string_view account, std::int64_t kill) {
        constexpr const char* corrupt = "trophy media draft is corrupt";
        // As with manifests, absence is an ordinary result and a bad file is an error. Expiry is
        // not judged here; callers that care must ask expired themselves.
        const auto bytes = read_bounded(path, DRAFT_MAX, corrupt);
        if (!bytes) return std::nullopt;
        auto value = parse_strict(*bytes);
        if (!value) store_fail(corrupt);
        auto draft = draft_of(*value, account, kill);
        if (!draft) store_fail(corrupt);
        return draft;
    }

    static void write_draft(const fs::path& path, const Draft& draft) {
        const std::string bytes = canonical(draft_value(draft));
        // Checked before the old draft is replaced, so a draft that is too large leaves the
        // previous one in place.
        if (bytes.size() > DRAFT_MAX) store_fail("trophy media write is unavailable");
        replace(path, bytes);
    }

    static void ensure_capability_index(TrophyMediaStore& s, const std::string& fingerprint,
                                        std::string_view account, std::int64_t kill) {
        const fs::path path = sharded(s, "capabilities", fingerprint, ".json");
        ensure_directory(path.parent_path());
        const Value expected = capability_index_value(account, kill);
        // The usual case on a repeated issue is that the index already exists. It is then compared
        // with what would have been written, so an index leading to another account or kill is
        // reported and not used.
        if (publish(path, canonical(expected))) return;
        constexpr const char* corrupt = "trophy media capability index is corrupt";
        const auto bytes = read_bounded(path, INDEX_MAX, corrupt);
        const auto value = bytes ? parse_strict(*bytes) : std::nullopt;
        if (!value || !(*value == expected) || !value->at("accountId").is_string() ||
            !value->at("killId").is_int64() || !value->at("schemaVersion").is_int64()) {
            store_fail(corrupt);
        }
    }

    static void ensure_public_indexes(TrophyMediaStore& s, const TrophyMediaRecord& record) {
        for (const auto& [name, variant] : {std::pair<const char*, const TrophyMediaVariant*>{"original", &record.original},
                                           {"thumbnail", &record.thumbnail}}) {
            const fs::path path = sharded(s, "public", variant->sha256, ".json");
            ensure_directory(path.parent_path());
            // A public index lost in a crash is made again by the next collection.
            if (publish(path, canonical(public_index_value(*variant, name)), false)) continue;
            constexpr const char* corrupt = "trophy media public index is corrupt";
            const auto bytes = read_bounded(path, PUBLIC_MAX, corrupt);
            const auto value = bytes ? parse_strict(*bytes) : std::nullopt;
            const auto index = value ? public_index_of(*value, variant->sha256) : std::nullopt;
            // The variant name is left out of this comparison on purpose. Images are shared by
            // digest, so the same bytes may be one kill's original and another's thumbnail, and
            // the index keeps the name of whoever published first. Size and dimensions must agree,
            // as they belong to the bytes.
            if (!index || !(index->second == *variant)) store_fail(corrupt);
        }
    }

    // The account's draft directory, expired drafts removed; each valid draft
    // with its path.
    static std::vector<Draft> live_drafts(TrophyMediaStore& s, std::string_view account, std::int64_t now) {
        // Deletes files, so callers need a write hold. A removed draft's capability index stays
        // until the next collection; until then resolve finds the index but no draft and refuses
        // the capability.
        const fs::path folder = drafts(s) / std::string(account);
        const auto names = list_names(folder, "trophy media drafts are unavailable");
        std::vector<Draft> live;
        if (!names) return live;
        for (const std::string& name : *names) {
            if (name.starts_with(".tmp-")) continue;
            const auto kill = kill_id_of_name(name);
            // One unknown name fails the whole listing. Skipping it could make the account appear
            // to use less of its quota than it does.
            if (!kill) store_fail("trophy media drafts are corrupt");
            auto draft = read_draft(folder / name, account, *kill);
            if (!draft) continue;  // gone meanwhile
            if (draft->expired(now)) {
                remove_file(folder / name, "trophy media write is unavailable");
                continue;
            }
            live.push_back(std::move(*draft));
        }
        return live;
    }

    static std::vector<TrophyMediaRecord> manifests(const TrophyMediaStore& s, std::string_view account) {
        const fs::path folder = accounts(s) / std::string(account);
        if (auto info = files::examine_entry(folder); info && info->type != files::EntryType::directory) {
            store_fail("trophy media account is corrupt");
        }
        const auto names = list_names(folder, "trophy media account is unavailable");
        std::vector<TrophyMediaRecord> records;
        // An account that has published nothing has no folder, which gives an empty list.
        if (!names) return records;
        for (const std::string& name : *names) {
            if (is_temp_leaf(name)) continue;
            const auto kill = kill_id_of_name(name);
            if (!kill) store_fail("trophy media account is corrupt");
            // Empty only when the file vanished after listing; a corrupt manifest throws and is
            // not skipped.
            if (auto record = read_manifest(s, account, *kill)) records.push_back(std::move(*record));
        }
        return records;
    }

    // Follows capability to hash, hash to index, index to account and kill, and those to the
    // draft. The draft has the last word: its stored hash must match, so an index left over from
    // an earlier issue for the same pair opens nothing.
    static Binding resolve(TrophyMediaStore& s, std::string_view capability, std::int64_t now) {
        if (!is_capability_text(capability)) throw TrophyMediaCapabilityError();
        const std::string fingerprint = capability_fingerprint(capability);
        std::optional<Value> index;
        try {
            const auto bytes =
                read_bounded(sharded(s, "capabilities", fingerprint, ".json"), INDEX_MAX, "unreadable");
            if (bytes) index = parse_strict(*bytes);
        } catch (const TrophyMediaStoreError&) {
            // An unreadable index is answered like an unknown capability, so the holder learns no
            // more than that it doesn't work. A corrupt draft further down still surfaces as a
            // store error.
            throw TrophyMediaCapabilityError();
        }
        if (!index || !has_exact_keys(*index, {"accountId", "killId", "schemaVersion"})) {
            throw TrophyMediaCapabilityError();
        }
        const Value& account = index->at("accountId");
        const auto kill = int_in(index->at("killId"), 1, MAX_INT63);
        const auto schema = int_in(index->at("schemaVersion"), TROPHY_MEDIA_CAPABILITY_INDEX_SCHEMA_VERSION,
                                   TROPHY_MEDIA_CAPABILITY_INDEX_SCHEMA_VERSION);
        // The account read from the index becomes part of a path next, so it is checked here just
        // like one given by a caller.
        if (!account.is_string() || !is_account_id(account.as_string()) || !kill || !schema) {
            throw TrophyMediaCapabilityError();
        }
        Binding binding;
        binding.account_id = account.as_string();
        binding.kill_id = *kill;
        binding.draft_path = draft_path(s, binding.account_id, binding.kill_id);
        auto draft = read_draft(binding.draft_path, binding.account_id, binding.kill_id);
        if (!draft || draft->expired(now) || !crypto::constant_time_equal(draft->capability_sha256, fingerprint)) {
            throw TrophyMediaCapabilityError();
        }
        binding.draft = std::move(*draft);
        return binding;
    }

    static TrophyMediaRecord complete_draft(Binding& binding, const TrophyMediaRecord& record) {
        const Receipt receipt{record.created_at, record.original.sha256, record.thumbnail.sha256};
        Draft& draft = binding.draft;
        // An existing receipt must describe the same publication, down to its creation time. If it
        // doesn't, draft and manifest contradict each other and neither is changed.
        if (draft.receipt && !(*draft.receipt == receipt)) store_fail("trophy media receipt is corrupt");
        // A repeated upload usually ends here: everything is recorded already, so the draft is not
        // written again.
        if (draft.receipt && draft.original == record.original && draft.thumbnail == record.thumbnail) return record;
        draft.receipt = receipt;
        draft.original = record.original;
        draft.thumbnail = record.thumbnail;
        write_draft(binding.draft_path, draft);
        return record;
    }

    // Steps 9 to 12: the account's published quota, the manifest, the public
    // indexes and the receipt.
    static TrophyMediaRecord publish_pair(TrophyMediaStore& s, Binding& binding);

    // Makes the key on first start and reads it on later ones. Capabilities are derived from it,
    // so with another key, issuing for a draft that is still live would fail on the hash
    // comparison.
    static void load_key(TrophyMediaStore& s) {
        const fs::path path = s.root_ / "capability.key";
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) store_fail("trophy media file is unavailable");
            (void)publish(path, crypto::random_bytes(KEY_BYTES));  // a lost race leaves the winner's key
            if (::lstat(path.c_str(), &st) != 0) store_fail("trophy media file is unavailable");
        }
        // The mask 077 covers every permission of group and others: mode 0600 leaves 0 and passes,
        // 0640 leaves 040 and is refused. A second hard link is refused because the key could then
        // be reached under another name.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 077) != 0) store_fail("trophy media file is unsafe");
        files::ReadOptions options;
        options.max_bytes = KEY_BYTES;
        options.single_link = true;
        try {
            s.key_ = files::read_guarded(path, options).bytes;
        } catch (const files::FileError& e) {
            const auto kind = e.kind();
            if (kind == files::FileErrorKind::link || kind == files::FileErrorKind::multiple_links ||
                kind == files::FileErrorKind::not_regular) {
                store_fail("trophy media file is unsafe");
            }
            store_fail("trophy media file is unavailable");
        }
        // max_bytes limits the size only from above, so a shorter key has to be caught here.
        if (s.key_.size() != KEY_BYTES) store_fail("trophy media file is unavailable");
        // The mode is tested once more because it could have been changed between the first look
        // and the read.
        if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) store_fail("trophy media file is unsafe");
    }

    // One sharded folder: temporary leaves go; every other leaf must be a
    // regular file named by a digest under its prefix; leaves not kept go.
    template <typename Check>
    static void sweep(TrophyMediaStore& s, const char* top, std::string_view suffix,
                      const std::function<bool(const std::string&)>& keep, Check check) {
        constexpr const char* corrupt = "trophy media index is corrupt";
        const fs::path base = s.root_ / top;
        if (!is_real_directory(base)) store_fail("trophy media directory is corrupt");
        const auto prefixes = list_names(base, "trophy media index is unavailable");
        if (!prefixes) store_fail("trophy media directory is corrupt");
        for (const std::string& prefix : *prefixes) {
            const fs::path folder = base / prefix;
            // An unknown entry stops the sweep instead of being deleted, so nothing that the store
            // didn't put there is removed.
            if (!crypto::is_hex(prefix, 2, crypto::HexCase::lower) || !is_real_directory(folder)) store_fail(corrupt);
            const auto leaves = list_names(folder, "trophy media index is unavailable");
            if (!leaves) continue;
            std::size_t kept = 0;
            for (const std::string& leaf : *leaves) {
                const fs::path path = folder / leaf;
                if (is_temp_leaf(leaf)) {
                    remove_file(path, "trophy media write is unavailable");
                    continue;
                }
                const std::string_view name(leaf);
                // The full name is 64 digits plus the suffix, 68 characters for ".jpg" and 69 for
                // ".json". The prefix test catches a file lying in the wrong folder, where sharded
                // would not look for it.
                if (!name.ends_with(suffix) || name.size() != 64 + suffix.size() || !name.starts_with(prefix)) {
                    store_fail(corrupt);
                }
                const std::string digest(name.substr(0, 64));
                if (!is_digest(digest)) store_fail(corrupt);
                const auto info = files::examine_entry(path);
                if (!info) continue;
                if (info->type != files::EntryType::regular) store_fail("trophy media file is unsafe");
                // Files that aren't kept go without being read, so a damaged index that nobody
                // needs can't block collection. The check runs only on those that stay.
                if (!keep(digest)) {
                    remove_file(path, "trophy media write is unavailable");
                    continue;
                }
                check(digest, path);
                ++kept;
            }
            // The result is ignored because a folder that can't be removed does no harm.
            // ensure_directory makes it again when the next file needs it.
            if (kept == 0) (void)::rmdir(folder.c_str());
        }
    }

    // Works in two passes. The first reads every manifest and draft and notes what they refer to;
    // the second sweeps the three sharded trees against those notes. A corrupt record throws in
    // the first pass, before any object or index has been removed on incomplete knowledge.
    static void collect_garbage(TrophyMediaStore& s) {
        Hold hold(s, true);
        const std::int64_t now = now_seconds(s);
        // published holds the digests of manifests and referenced those of live drafts, later
        // joined by the published ones. active maps each live draft's capability hash to its
        // account and kill.
        std::set<std::string> published;
        std::set<std::string> referenced;
        std::map<std::string, std::pair<std::string, std::int64_t>> active;
        std::vector<TrophyMediaRecord> records;

        for (const char* top : {"accounts", "drafts"}) {
            const fs::path base = s.root_ / top;
            if (!is_real_directory(base)) store_fail("trophy media directory is corrupt");
            const auto children = list_names(base, "trophy media directory is corrupt");
            if (!children) store_fail("trophy media directory is corrupt");
            for (const std::string& account : *children) {
                if (!is_account_id(account) || !is_real_directory(base / account)) {
                    store_fail("trophy media directory is corrupt");
                }
                const bool is_drafts = std::string_view(top) == "drafts";
                const auto names = list_names(base / account, is_drafts ? "trophy media drafts are unavailable"
                                                                        : "trophy media account is unavailable");
                if (!names) continue;
                for (const std::string& name : *names) {
                    // Only writers holding store.lock make temporaries, and
                    // this collection holds it: any left is from a crash.
                    if (is_temp_leaf(name)) {
                        remove_file(base / account / name, "trophy media write is unavailable");
                        continue;
                    }
                    const auto kill = kill_id_of_name(name);
                    if (!kill) store_fail(is_drafts ? "trophy media drafts are corrupt" : "trophy media account is corrupt");
                    if (!is_drafts) {
                        if (auto record = read_manifest(s, account, *kill)) {
                            published.insert(record->original.sha256);
                            published.insert(record->thumbnail.sha256);
                            records.push_back(std::move(*record));
                        }
                        continue;
                    }
                    auto draft = read_draft(base / account / name, account, *kill);
                    if (!draft) continue;
                    // An expired draft is dropped before its digests are noted, so its staged
                    // images and its capability index go in the same run unless something else
                    // refers to them.
                    if (draft->expired(now)) {
                        remove_file(base / account / name, "trophy media write is unavailable");
                        continue;
                    }
                    // Staged images protect their object file but not a public index, since they
                    // are not published yet.
                    if (draft->original) referenced.insert(draft->original->sha256);
                    if (draft->thumbnail) referenced.insert(draft->thumbnail->sha256);
                    active.emplace(draft->capability_sha256, std::make_pair(account, *kill));
                }
            }
        }
        // Joined only after both trees have been walked: an image is kept if any account's
        // manifest or draft uses it.
        referenced.insert(published.begin(), published.end());

        // Objects are matched by name and not hashed here; read_public_digest checks their bytes
        // each time one is served.
        sweep(s, "objects", ".jpg", [&](const std::string& d) { return referenced.contains(d); },
              [](const std::string&, const fs::path&) {});
        // Tested against published alone, so an index for an image that is merely staged or no
        // longer in any manifest is removed and the image can't be read by its digest.
        sweep(s, "public", ".json", [&](const std::string& d) { return published.contains(d); },
              [](const std::string& digest, const fs::path& path) {
                  constexpr const char* corrupt = "trophy media public index is corrupt";
                  const auto bytes = read_bounded(path, PUBLIC_MAX, corrupt);
                  const auto value = bytes ? parse_strict(*bytes) : std::nullopt;
                  if (!value || !public_index_of(*value, digest)) store_fail(corrupt);
              });
        sweep(s, "capabilities", ".json", [&](const std::string& d) { return active.contains(d); },
              [&](const std::string& fingerprint, const fs::path& path) {
                  constexpr const char* corrupt = "trophy media capability index is corrupt";
                  // The lookup can't fail, because sweep calls the check only for names that
                  // active contains.
                  const auto& [account, kill] = active.at(fingerprint);
                  const auto bytes = read_bounded(path, INDEX_MAX, corrupt);
                  const auto value = bytes ? parse_strict(*bytes) : std::nullopt;
                  if (!value || !(*value == capability_index_value(account, kill))) store_fail(corrupt);
              });
        // A lost public index is made again.
        for (const TrophyMediaRecord& record : records) ensure_public_indexes(s, record);
    }
};

// ---- Public interface ------------------------------------------------------

std::int64_t profile_camera_media_id(std::string_view hunt_session, std::int64_t photo_hash) {
    if (!crypto::is_hex(hunt_session, 40, crypto::HexCase::lower)) invalid("profile camera hunt session is invalid");
    if (photo_hash < INT32_MIN || photo_hash > INT32_MAX) invalid("profile camera hash is invalid");
    std::string message(CAMERA_TAG);
    message.push_back('\0');
    message.append(hunt_session);
    // The cast keeps the two's complement bits, which are then appended as four bytes, highest
    // first: 258 becomes 00 00 01 02 and -1 becomes FF FF FF FF. This gives the same bytes on
    // every machine.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(photo_hash));
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((bits >> shift) & 0xFF));
    const std::string digest = crypto::sha256(message);
    std::uint64_t head = 0;
    // Reads the first eight digest bytes as one big-endian number. Without the unsigned cast a
    // byte of 0x80 or more could be sign-extended and overwrite the higher bits.
    for (int i = 0; i < 8; ++i) head = (head << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    // The masked part is at most the base minus one, so the id lies between the base and twice the
    // base minus one. The same session and hash give the same id, so a retry reaches the same
    // draft.
    return PROFILE_CAMERA_MEDIA_ID_BASE +
           static_cast<std::int64_t>(head & static_cast<std::uint64_t>(PROFILE_CAMERA_MEDIA_ID_BASE - 1));
}

TrophyMediaStore::TrophyMediaStore(const fs::path& root, TrophyMediaStoreOptions options)
    : limits_(options.limits),
      clock_(options.clock),
      lock_wait_(options.lock_wait),
      after_object_linked_(std::move(options.after_object_linked)) {
    const TrophyMediaLimits& l = limits_;
    auto check = [](std::int64_t value, std::int64_t low, std::int64_t high, const char* message) {
        if (value < low || value > high) invalid(message);
    };
    check(l.max_original_bytes, 128, 67'108'864, "trophy media original byte limit is invalid");
    check(l.max_thumbnail_bytes, 128, 8'388'608, "trophy media thumbnail byte limit is invalid");
    check(l.max_dimension, 1, 65'535, "trophy media dimension limit is invalid");
    check(l.max_pixels, 1, 1'000'000'000, "trophy media pixel limit is invalid");
    // Uses max_dimension as its upper bound and so relies on the check two lines up having passed.
    check(l.max_thumbnail_dimension, 1, l.max_dimension, "trophy media thumbnail dimension limit is invalid");
    check(l.max_images_per_account, 1, 1'000'000, "trophy media account image limit is invalid");
    // The cap of 2 to the power of 50 leaves the byte sums in the quota checks far from the 64-bit
    // limit.
    check(l.max_account_bytes, 256, std::int64_t{1} << 50, "trophy media account byte limit is invalid");
    check(l.max_pending_capabilities_per_account, 1, 100'000, "trophy media pending capability limit is invalid");
    if (clock_ == nullptr) invalid("trophy media clock is invalid");

    auto resolved = files::resolved_path(root);
    if (!resolved) store_fail("trophy media directory is unavailable");
    root_ = std::move(*resolved);
    // The folders must exist before the write hold below, because store.lock lies in the root.
    ensure_directory(root_);
    for (const char* top : TOP_DIRECTORIES) ensure_directory(root_ / top);
    Impl::Hold hold(*this, true);
    Impl::load_key(*this);
    // Run at every start, so whatever a crash left behind is removed and lost public indexes are
    // back before the first request.
    Impl::collect_garbage(*this);
}

std::string TrophyMediaStore::issue_upload_capability(std::string_view account_id, std::int64_t kill_id,
                                                      std::optional<std::string_view> document_epoch) {
    check_account(account_id);
    check_kill(kill_id);
    check_epoch(document_epoch);
    // Held from here to the end, so reading the draft, counting the pending ones and writing a new
    // one are one step for other writers.
    Impl::Hold hold(*this, true);
    const std::string capability = Impl::derive_capability(*this, account_id, kill_id, document_epoch);
    const std::string fingerprint = capability_fingerprint(capability);
    const std::int64_t now = Impl::now_seconds(*this);
    ensure_directory(Impl::drafts(*this) / std::string(account_id));
    const fs::path path = Impl::draft_path(*this, account_id, kill_id);

    auto settle = [&](const Draft& draft) {
        // Passes only if key and epoch are those the draft was issued under. A different hash
        // means the capability just derived would not open this draft.
        if (!crypto::constant_time_equal(draft.capability_sha256, fingerprint)) {
            store_fail("trophy media draft is corrupt");
        }
        // Done for existing drafts as well. If a crash came between writing the draft and its
        // index, asking again repairs it.
        Impl::ensure_capability_index(*this, fingerprint, account_id, kill_id);
        return capability;
    };
    // A repeated request returns the same capability without touching the quota or the issue time.
    // An expired draft falls through and is issued anew.
    if (auto draft = Impl::read_draft(path, account_id, kill_id); draft && !draft->expired(now)) return settle(*draft);

    // Counting removes expired drafts, this pair's among them.
    const auto live = Impl::live_drafts(*this, account_id, now);
    const auto pending = std::count_if(live.begin(), live.end(), [](const Draft& d) { return !d.receipt; });
    // The new draft is not yet counted, hence the test for equality: with a limit of 2, two
    // pending drafts already refuse a third. Published drafts don't take up a place.
    if (pending >= limits_.max_pending_capabilities_per_account) {
        throw TrophyMediaQuotaError("trophy media pending capability quota is exhausted");
    }
    Draft fresh;
    fresh.account_id = std::string(account_id);
    fresh.kill_id = kill_id;
    fresh.capability_sha256 = fingerprint;
    fresh.issued_at = now;
    if (publish(path, canonical(draft_value(fresh)))) return settle(fresh);
    // The name was taken after all, so the draft that is there is used. settle then makes sure
    // that it carries the same capability.
    auto winner = Impl::read_draft(path, account_id, kill_id);
    if (!winner) store_fail("trophy media draft is corrupt");
    return settle(*winner);
}

std::pair<std::int64_t, std::string> TrophyMediaStore::issue_profile_camera_upload_capability(
    std::string_view account_id, std::string_view hunt_session, std::int64_t photo_hash,
    std::optional<std::string_view> document_epoch) {
    check_account(account_id);
    const std::int64_t media_id = profile_camera_media_id(hunt_session, photo_hash);
    // The derived media id takes the place of a kill id, so camera photos share the drafts, quotas
    // and manifests of trophies.
    return {media_id, issue_upload_capability(account_id, media_id, document_epoch)};
}

std::optional<TrophyMediaRecord> TrophyMediaStore::store_upload_variant(std::string_view capability,
                                                                        std::string_view variant,
                                                                        std::string_view jpeg) {
    if (!is_variant_name(variant)) invalid("trophy media upload variant is invalid");
    {
        // Under store.lock too: another process may be replacing the draft.
        Impl::Hold hold(*this, true);
        // An early test whose result is dropped: a bad capability is refused before the costly
        // image work. The hold ends with the block, so decoding one image doesn't hold up other
        // users of the store.
        Impl::resolve(*this, capability, Impl::now_seconds(*this));
    }
    const bool original = variant == "original";
    // The thumbnail's pixel limit is the smaller of the general one and the square of its side
    // limit: a side limit of 512 allows at most 262,144 pixels.
    const SanitizedJpeg clean =
        original ? sanitize_jpeg(jpeg, limits_.max_original_bytes, limits_.max_dimension, limits_.max_pixels)
                 : sanitize_jpeg(jpeg, limits_.max_thumbnail_bytes, limits_.max_thumbnail_dimension,
                                 std::min(limits_.max_pixels,
                                          limits_.max_thumbnail_dimension * limits_.max_thumbnail_dimension));
    // Digest and sizes describe the bytes that sanitize_jpeg returned, not the upload as received.
    // Conflicts and repeats are judged by these.
    TrophyMediaVariant incoming;
    incoming.sha256 = clean.sha256;
    incoming.byte_length = static_cast<std::int64_t>(clean.byte_length());
    incoming.width = clean.width;
    incoming.height = clean.height;

    Impl::Hold hold(*this, true);
    const std::int64_t now = Impl::now_seconds(*this);
    // Resolved again because the store was unlocked during decoding: the draft may have expired,
    // gained a variant or been deleted since.
    Binding binding = Impl::resolve(*this, capability, now);
    const std::string& account = binding.account_id;

    // The pair is already published. The same image again counts as a successful retry and also
    // repairs a missing index or receipt; a different one is a conflict, as published pairs are
    // not replaced.
    if (auto published = Impl::read_manifest(*this, account, binding.kill_id)) {
        const TrophyMediaVariant& mine = original ? published->original : published->thumbnail;
        if (!crypto::constant_time_equal(mine.sha256, incoming.sha256)) {
            throw TrophyMediaConflictError("trophy media already exists for this kill");
        }
        Impl::ensure_public_indexes(*this, *published);
        return Impl::complete_draft(binding, *published);
    }

    Draft& draft = binding.draft;
    // A receipt is written only after its manifest: without the manifest
    // (a deletion cut short) the pair is gone and must not publish again.
    if (draft.receipt) store_fail("trophy media receipt is corrupt");
    // True only while the draft in memory has a variant that its file lacks. The handler at the
    // end uses it to decide whether the draft must be saved.
    bool stage_unwritten = false;
    if (const auto& staged = draft.staged(variant)) {
        // The same image sent again skips the quota and the object write. If the other variant is
        // staged too, control goes on to publication, which is how an earlier refusal can be tried
        // again.
        if (!crypto::constant_time_equal(staged->sha256, incoming.sha256)) {
            throw TrophyMediaConflictError("trophy media upload variant already differs");
        }
    } else {
        // The variants may arrive in either order, so the size comparison is made by whichever
        // comes second.
        const auto& other = draft.staged(original ? "thumbnail" : "original");
        if (other) {
            const TrophyMediaVariant& big = original ? incoming : *other;
            const TrophyMediaVariant& small = original ? *other : incoming;
            if (small.width > big.width || small.height > big.height) {
                invalid("trophy media thumbnail exceeds original dimensions");
            }
        }
        Usage usage;
        for (const auto& record : Impl::manifests(*this, account)) {
            ++usage.published_images;
            usage.published_bytes += record.original.byte_length + record.thumbnail.byte_length;
        }
        for (const Draft& d : Impl::live_drafts(*this, account, now)) {
            // Published drafts are already counted through their manifests, and a draft with
            // nothing staged takes up no image place. This upload's own draft is part of the walk.
            if (d.receipt || d.stages_nothing()) continue;
            ++usage.staged_drafts;
            usage.staged_bytes += d.staged_bytes();
        }
        const std::int64_t reserved =
            usage.published_images + usage.staged_drafts + (draft.stages_nothing() ? 1 : 0);
        // A pair takes one place, claimed by its first variant. With a limit of 3 and 2 published
        // pairs, a fresh draft gives 2 + 0 + 1 = 3 and passes; its second variant gives 2 + 1 + 0
        // = 3 and passes as well.
        if (reserved > limits_.max_images_per_account) {
            throw TrophyMediaQuotaError("trophy media image quota is exhausted");
        }
        // Anything this draft staged before is already in staged_bytes, so only the incoming
        // variant is added.
        if (usage.published_bytes + usage.staged_bytes + incoming.byte_length > limits_.max_account_bytes) {
            throw TrophyMediaQuotaError("trophy media byte quota is exhausted");
        }

        const fs::path object = Impl::sharded(*this, "objects", incoming.sha256, ".jpg");
        ensure_directory(object.parent_path());
        // The object is written before the draft that names it, so a crash leaves at worst an
        // unused file and not a draft without its image. If the name exists, the same image was
        // stored earlier and its bytes are verified before being shared.
        if (!publish(object, clean.data)) {
            const auto existing = read_bounded(object, clean.data.size(), "trophy media object is unavailable");
            if (!existing) store_fail("trophy media object is unavailable");
            if (existing->size() != clean.data.size() ||
                !crypto::constant_time_equal(crypto::sha256_hex(*existing, crypto::HexCase::lower), incoming.sha256)) {
                store_fail("trophy media object is corrupt");
            }
        }
        // Called when the object is on disk but no draft names it yet, the moment at which
        // store.lock keeps another process's collection from removing it.
        if (after_object_linked_) after_object_linked_();
        draft.staged(variant) = incoming;
        // The variant that completes the pair is recorded together with the
        // receipt after publication (one draft write instead of two); a
        // refusal at publication records it first, so it stays staged, and a
        // crash before then leaves an object that collection removes.
        if (!draft.original || !draft.thumbnail) {
            Impl::write_draft(binding.draft_path, draft);
            return std::nullopt;
        }
        stage_unwritten = true;
    }

    // Reached without a full pair when a single staged variant is sent again; there is nothing to
    // publish yet.
    if (!draft.original || !draft.thumbnail) return std::nullopt;
    try {
        return Impl::publish_pair(*this, binding);
    } catch (const TrophyMediaStoreError&) {
        // Saves the second variant before passing the error on, so the client can retry without
        // losing it. If the draft's file already had both, there is nothing to save.
        if (stage_unwritten) Impl::write_draft(binding.draft_path, draft);
        throw;
    }
}

TrophyMediaRecord TrophyMediaStore::Impl::publish_pair(TrophyMediaStore& s, Binding& binding) {
    const Draft& draft = binding.draft;
    const std::string& account = binding.account_id;

    const fs::path account_folder = accounts(s) / account;
    // Must precede the manifest write, since an account's folder does not exist before its first
    // publication.
    ensure_directory(account_folder);
    std::int64_t published_images = 0;
    std::int64_t published_bytes = 0;
    for (const auto& record : manifests(s, account)) {
        ++published_images;
        published_bytes += record.original.byte_length + record.thumbnail.byte_length;
    }
    // Checked again because a retry with both variants staged skips the test made at staging. Only
    // published pairs count here, and equality refuses because this pair would add one more.
    if (published_images >= s.limits_.max_images_per_account) {
        throw TrophyMediaQuotaError("trophy media image quota is exhausted");
    }
    if (published_bytes + draft.original->byte_length + draft.thumbnail->byte_length > s.limits_.max_account_bytes) {
        throw TrophyMediaQuotaError("trophy media byte quota is exhausted");
    }
    TrophyMediaRecord record{account, binding.kill_id, now_seconds(s), *draft.original, *draft.thumbnail};
    // Creating the manifest is the moment of publication. If one is already there, it counts as
    // this pair's only when both digests agree.
    if (!publish(manifest_path(s, account, binding.kill_id), canonical(manifest_value(record)))) {
        auto winner = read_manifest(s, account, binding.kill_id);
        if (!winner) store_fail("trophy media manifest is corrupt");
        if (winner->original.sha256 != record.original.sha256 || winner->thumbnail.sha256 != record.thumbnail.sha256) {
            throw TrophyMediaConflictError("trophy media already exists for this kill");
        }
        // Takes over the existing record with its creation time, so that the receipt written next
        // agrees with the manifest on disk.
        record = std::move(*winner);
    }
    // Indexes and receipt follow the manifest, so neither can refer to a pair that isn't
    // published. A crash in between is mended by sending a variant again, and collection also
    // restores the indexes.
    ensure_public_indexes(s, record);
    return complete_draft(binding, record);
}

TrophyMediaRecord TrophyMediaStore::store_upload(std::string_view capability, std::string_view original,
                                                 std::string_view thumbnail) {
    // An empty string stands for a variant that was not sent, so either one may be given alone.
    if (original.empty() && thumbnail.empty()) store_fail("trophy media upload is incomplete");
    std::optional<TrophyMediaRecord> first;
    std::optional<TrophyMediaRecord> second;
    // Each variant is stored by its own call, not as one step: if the thumbnail is refused, the
    // original stays staged.
    if (!original.empty()) first = store_upload_variant(capability, "original", original);
    if (!thumbnail.empty()) second = store_upload_variant(capability, "thumbnail", thumbnail);
    if (second) return std::move(*second);
    if (first) return std::move(*first);
    // Reached when only one variant of the pair is there so far. It remains staged although the
    // call reports an error, and a later call with the other one completes the pair.
    store_fail("trophy media upload is incomplete");
}

std::optional<TrophyMediaRecord> TrophyMediaStore::find_record(std::string_view account_id,
                                                               std::int64_t kill_id) const {
    check_account(account_id);
    check_kill(kill_id);
    const fs::path folder = Impl::accounts(*this) / std::string(account_id);
    // Takes no hold of its own: it reads a single manifest, which is created once and not
    // rewritten. read_public calls it inside its own hold.
    const auto info = files::examine_entry(folder);
    if (!info) return std::nullopt;
    if (info->type != files::EntryType::directory) store_fail("trophy media manifest is corrupt");
    return Impl::read_manifest(*this, account_id, kill_id);
}

std::vector<TrophyMediaRecord> TrophyMediaStore::records_for_account(std::string_view account_id) {
    check_account(account_id);
    // A read hold takes only the process mutex, so listing does not wait for writers in other
    // processes.
    Impl::Hold hold(*this, false);
    auto records = Impl::manifests(*this, account_id);
    std::sort(records.begin(), records.end(), [](const TrophyMediaRecord& a, const TrophyMediaRecord& b) {
        // Newest first, with the higher kill id first when times are equal: (time 100, kill 5),
        // (100, 9) and (90, 1) come out as kills 9, 5, 1.
        return std::tie(a.created_at, a.kill_id) > std::tie(b.created_at, b.kill_id);
    });
    return records;
}

bool TrophyMediaStore::delete_account(std::string_view account_id) {
    // Stands outside the try block, so a malformed id throws, while failures during the deletion
    // are reported as false.
    check_account(account_id);
    try {
        Impl::Hold hold(*this, true);
        const std::string account(account_id);
        // Manifests are removed before drafts. If the deletion stops in between, the drafts left
        // over have receipts without manifests, which an upload refuses.
        const std::array<fs::path, 2> folders = {Impl::accounts(*this) / account, Impl::drafts(*this) / account};
        // Everything is read and checked before the first removal.
        std::vector<std::pair<fs::path, std::vector<std::string>>> plan;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const auto info = files::examine_entry(folders[i]);
            if (!info) continue;
            if (info->type != files::EntryType::directory) store_fail("trophy media delete target is unsafe");
            const auto names = list_names(folders[i], "trophy media delete is unavailable");
            if (!names) continue;
            for (const std::string& name : *names) {
                // Temporaries too: stopping at one after the manifests are
                // gone would leave completed drafts that publish again.
                const auto entry = files::examine_entry(folders[i] / name);
                if (entry && entry->type != files::EntryType::regular) {
                    store_fail("trophy media delete target is unsafe");
                }
                // A temporary file is accepted unread but stays in the plan, because the folder
                // must be empty for rmdir.
                if (is_temp_leaf(name)) continue;
                const auto kill = kill_id_of_name(name);
                if (!kill) store_fail("trophy media delete target is unsafe");
                if (i == 0) {
                    (void)Impl::read_manifest(*this, account, *kill);
                } else {
                    (void)Impl::read_draft(folders[i] / name, account, *kill);
                }
            }
            // Folders that don't exist never get this far. An account without any media therefore
            // has an empty plan and its deletion succeeds.
            plan.emplace_back(folders[i], *names);
        }
        for (const auto& [folder, names] : plan) {
            for (const std::string& name : names) {
                // Looked at again because the entry could have changed since the plan was made.
                const auto info = files::examine_entry(folder / name);
                if (!info) continue;
                if (info->type != files::EntryType::regular) store_fail("trophy media delete target is unsafe");
                remove_file(folder / name, "trophy media delete is unavailable");
            }
            if (::rmdir(folder.c_str()) != 0) store_fail("trophy media delete is unavailable");
        }
        // Removes the images and indexes that only this account used; an image that another
        // account also refers to stays. If this fails the result is false though the account's own
        // records are gone, and calling again repeats the collection.
        Impl::collect_garbage(*this);
        return true;
    } catch (const TrophyMediaStoreError&) {
        return false;
    } catch (const TrophyMediaValidationError&) {
        return false;
    } catch (const files::FileError&) {
        return false;
    }
}

PublicTrophyMedia TrophyMediaStore::read_public_digest(std::string_view digest) {
    // The digest becomes part of a path, so its form is checked first. A malformed one is answered
    // like an unknown one.
    if (!is_digest(digest)) throw TrophyMediaNotFoundError();
    Impl::Hold hold(*this, false);
    constexpr const char* corrupt = "trophy media public index is corrupt";
    const auto bytes = read_bounded(Impl::sharded(*this, "public", digest, ".json"), PUBLIC_MAX, corrupt);
    // No index means not published, even when the object exists for a draft. From here on a
    // missing or wrong file is an error of the store, not an unknown address.
    if (!bytes) throw TrophyMediaNotFoundError();
    const auto value = parse_strict(*bytes);
    auto index = value ? public_index_of(*value, digest) : std::nullopt;
    if (!index) store_fail(corrupt);
    const TrophyMediaVariant& meta = index->second;
    const auto data = read_bounded(Impl::sharded(*this, "objects", digest, ".jpg"),
                                   static_cast<std::size_t>(meta.byte_length), "trophy media object is unavailable");
    if (!data) store_fail("trophy media object is unavailable");
    // The bytes are hashed on every read, so a file damaged on disk is reported and not served
    // under a digest it no longer has.
    if (static_cast<std::int64_t>(data->size()) != meta.byte_length ||
        !crypto::constant_time_equal(crypto::sha256_hex(*data, crypto::HexCase::lower), meta.sha256)) {
        store_fail("trophy media object is corrupt");
    }
    PublicTrophyMedia result;
    result.variant = index->first;
    result.data = std::move(*data);
    result.sha256 = meta.sha256;
    result.etag = meta.etag();
    result.byte_length = meta.byte_length;
    result.width = meta.width;
    result.height = meta.height;
    result.media_type = meta.media_type;
    return result;
}

PublicTrophyMedia TrophyMediaStore::read_public(std::string_view account_id, std::int64_t kill_id,
                                                std::string_view variant, std::string_view expected_digest) {
    check_account(account_id);
    check_kill(kill_id);
    if (!is_variant_name(variant) || !is_digest(expected_digest)) throw TrophyMediaNotFoundError();
    // A write hold although this is a read, because a missing public index is made again below.
    Impl::Hold hold(*this, true);
    const auto record = find_record(account_id, kill_id);
    if (!record) throw TrophyMediaNotFoundError();
    const TrophyMediaVariant& meta = variant == "original" ? record->original : record->thumbnail;
    // The record exists but its image isn't the one asked for, so the address is treated as
    // unknown and other bytes are not served in its place.
    if (meta.sha256 != expected_digest) throw TrophyMediaNotFoundError();
    Impl::ensure_public_indexes(*this, *record);
    PublicTrophyMedia result = read_public_digest(expected_digest);
    // The index may name the variant under which these bytes were first published, perhaps for
    // another kill. The caller gets the name it asked for and the figures of its own record.
    result.variant = std::string(variant);
    result.byte_length = meta.byte_length;
    result.width = meta.width;
    result.height = meta.height;
    result.media_type = meta.media_type;
    return result;
}

}  // namespace brackmoor::server::community
