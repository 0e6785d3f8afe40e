/*
 * Decides which web UI pack may be served and returns its record, or nothing when no pack can be
 * proven. Under one update lock, select_remote_web_payload first verifies each of two metadata
 * banks from disk and picks the active one, then refreshes another usable bank online and prefers
 * that result if it passes the comparison with the active one. Both passes go through
 * select_with_updater, which turns signed metadata into a checked pack; without a target fetcher
 * it can use only packs already on disk. The active bank is never written, so a failed refresh
 * still leaves it to fall back on. Old packs are removed last, once the selection is known.
 */
#include "launcher/shell/remote_web_payload/selection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "launcher/shell/tuf/errors.hpp"
#include "launcher/shell/web_payload.hpp"

namespace brackmoor::launcher::remote_web_payload {

namespace fs = std::filesystem;
using detail::read_stable_regular;
using detail::validate_direct_directory;

namespace {

// Being noreturn lets functions such as choose_active_candidate end in a call to it without a
// return value.
[[noreturn]] void fail(const char* sentence) { throw RemoteWebPayloadError(sentence); }

constexpr std::string_view DOWNLOAD_PREFIX = ".launcher-ui.";
constexpr std::string_view DOWNLOAD_SUFFIX = ".download";
constexpr std::string_view DOWNLOAD_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// The digest must already be lower-case: is_cache_file_name accepts no other form, and
// garbage_collect_targets stops at a name it does not recognize.
std::string cache_file_name(std::string_view lower_digest) {
    return std::string(lower_digest).append(".").append(TARGET_NAME);
}

// 65 is the 64 digest digits plus the dot. The size test comes first, so the fixed offsets that
// follow stay inside the name.
bool is_cache_file_name(std::string_view name) {
    return name.size() == 65 + TARGET_NAME.size() && crypto::is_hex(name.substr(0, 64), 64, crypto::HexCase::lower) &&
           name[64] == '.' && name.substr(65) == TARGET_NAME;
}

// Accepts exactly the names download_file_name can produce: 13 characters of prefix, 8 from the
// alphabet and 9 of suffix, 30 in all. The exact size also keeps prefix and suffix from
// overlapping in a short name.
bool is_download_file_name(std::string_view name) {
    if (name.size() != DOWNLOAD_PREFIX.size() + 8 + DOWNLOAD_SUFFIX.size() || !name.starts_with(DOWNLOAD_PREFIX) ||
        !name.ends_with(DOWNLOAD_SUFFIX)) {
        return false;
    }
    const std::string_view middle = name.substr(DOWNLOAD_PREFIX.size(), 8);
    return std::all_of(middle.begin(), middle.end(),
                       [](char c) { return DOWNLOAD_ALPHABET.find(c) != std::string_view::npos; });
}

std::string download_file_name() {
    std::string name(DOWNLOAD_PREFIX);
    // The upper bound is the last valid index, 36 for the 37 characters of the alphabet.
    for (int i = 0; i < 8; ++i) name.push_back(DOWNLOAD_ALPHABET[crypto::random_uniform(0, DOWNLOAD_ALPHABET.size() - 1)]);
    return name.append(DOWNLOAD_SUFFIX);
}

// The object must hold min and max and no other key, with 1 <= min <= value <= max <=
// MAX_UI_VERSION. For core version 9, min 8 and max 9 pass, while min 10 and max 12 do not.
bool is_range_containing(const json::Value* v, std::int64_t value) {
    if (v == nullptr || !v->is_object() || v->as_object().size() != 2) return false;
    const json::Value* min = v->find("min");
    const json::Value* max = v->find("max");
    if (min == nullptr || max == nullptr || !min->is_int64() || !max->is_int64()) return false;
    return 1 <= min->as_int64() && min->as_int64() <= value && value <= max->as_int64() &&
           max->as_int64() <= MAX_UI_VERSION;
}

// True when no version in a is lower than its counterpart in b, so equal sets dominate each other.
// This is only a partial order: of (3, 5) and (4, 4) neither dominates, and callers must handle
// that case.
bool dominates(const TrustedVersions& a, const TrustedVersions& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i]) return false;
    }
    return true;
}

// Removes `path` when it still names the file that was created.
void remove_if_same(const fs::path& path, const files::FileIdentity& created) {
    // Cleanup runs while another error is being handled, so a file error here is dropped and the
    // first error stays the one reported.
    try {
        const auto info = files::examine_entry(path);
        if (info && info->type == files::EntryType::regular && info->identity.same_file(created)) {
            (void)::unlink(path.c_str());
        }
    } catch (const files::FileError&) {
    }
}

// Downloads the signed pack into the cache and gives its record.
RemoteWebPayload download_and_cache(tuf::Fetcher& fetcher, const tuf::TargetFile& target, const SignedTarget& signed_,
                                    const fs::path& target_dir) {
    // Staging and final file share one directory, which keeps the later rename on one file system
    // and therefore atomic.
    const fs::path staging = target_dir / download_file_name();
    const fs::path final_path = target_dir / cache_file_name(signed_.digest);
    // Set only once the staging file has been completely written; the handlers below use it to
    // decide whether there is a file of this call to remove.
    std::optional<files::FileIdentity> created;
    try {
        tuf::DownloadedFile downloaded = fetcher.download_file(
            TARGET_BASE_URL + cache_file_name(signed_.digest), static_cast<std::uint64_t>(signed_.length), target_dir);
        // Length and hashes are checked while the bytes are still in the unnamed download file, so
        // content that fails never gets a name in the cache.
        tuf::verify_stream_length_and_hashes(
            [&](const std::function<void(std::string_view)>& sink) { downloaded.read(sink); }, target.length,
            target.hashes);

        try {
            created = files::create_new_streamed(staging, [&](const files::ChunkWriter& write) {
                std::int64_t total = 0;
                downloaded.read([&](std::string_view chunk) {
                    // total never exceeds the signed length, so the subtraction cannot go
                    // negative, and comparing this way avoids overflowing a sum. With a length of
                    // 100 and 90 bytes written, a chunk of 10 passes and one of 11 fails.
                    if (static_cast<std::int64_t>(chunk.size()) > signed_.length - total) {
                        fail("TUF target exceeded its signed length");
                    }
                    total += static_cast<std::int64_t>(chunk.size());
                    write(chunk);
                });
                // The loop above catches only an excess; this catches a copy that ended short.
                if (total != signed_.length) fail("TUF target length changed while cached");
            });
        } catch (const files::FileError& e) {
            // I/O errors and missing paths go on to the outer handlers; the other kinds of file
            // error get the sentence about the staging file.
            if (e.kind() == files::FileErrorKind::io || e.kind() == files::FileErrorKind::not_found) throw;
            fail("TUF target staging file is unsafe");
        }

        // Matching hashes prove only that these are the signed bytes. Opening them as a pack must
        // succeed too before the file receives its final name.
        web_payload::WebPayloadPack(staging, signed_.digest, signed_.length).close();
        if (::rename(staging.c_str(), final_path.c_str()) != 0) fail("TUF launcher target could not be cached");
        // The staging name is gone after the rename, so a later failure has nothing to clean up.
        created.reset();
        files::flush_folder_quietly(target_dir);
    } catch (const RemoteWebPayloadError&) {
        if (created) remove_if_same(staging, *created);
        throw;
    } catch (const std::exception&) {
        if (created) remove_if_same(staging, *created);
        fail("TUF launcher target could not be cached");
    }
    // The pack is opened again under its final name, so the returned record describes the file as
    // it now stands in the cache and not the staging copy.
    auto cached = detail::cached_pack(target_dir, signed_.digest, signed_.length, signed_.ui_version);
    if (!cached) fail("cached TUF target changed");
    return *cached;
}

}  // namespace

// The digest is accepted in either case but stored in upper case, so two records of one pack
// compare equal. The check reads path_ because the parameter has been moved from, and it tests
// length < 1 before the cast so that a negative length cannot wrap to a huge one.
RemoteWebPayload::RemoteWebPayload(fs::path path, std::string_view sha256, std::int64_t length,
                                   std::int64_t ui_version)
    : path_(std::move(path)), sha256_(ascii::to_upper(sha256)), length_(length), ui_version_(ui_version) {
    if (!path_.is_absolute() || !crypto::is_hex(sha256, 64) || length < 1 ||
        static_cast<std::uint64_t>(length) > web_payload::MAX_PACK_BYTES || ui_version < 1 ||
        ui_version > MAX_UI_VERSION) {
        fail("TUF launcher target is invalid");
    }
}

// Works from the outside in: the target record, the exact key set of its custom data, the fixed
// values, then the version ranges. The result carries only values that passed, which is why
// select_with_updater calls this before it looks at any pack.
SignedTarget validate_target_info(const tuf::TargetFile& target) {
    const json::Value* custom = target.unrecognized.find("custom");
    if (target.path != TARGET_NAME || target.length < 1 ||
        static_cast<std::uint64_t>(target.length) > web_payload::MAX_PACK_BYTES || target.hashes.size() != 1 ||
        target.hashes[0].first != "sha256" || !crypto::is_hex(target.hashes[0].second, 64, crypto::HexCase::lower) ||
        target.unrecognized.size() != 1 || custom == nullptr) {
        fail("TUF launcher target is invalid");
    }
    static constexpr std::string_view KEYS[] = {"schema", "packSchema", "entrypoint", "uiVersion", "bridgeProtocol",
                                                "coreCompatibility"};
    // Six members in total and each of the six keys found means there is no unknown key. It also
    // guarantees that the at() calls below find their members.
    if (!custom->is_object() || custom->as_object().size() != std::size(KEYS)) {
        fail("TUF launcher target custom data is invalid");
    }
    for (std::string_view key : KEYS) {
        if (custom->find(key) == nullptr) fail("TUF launcher target custom data is invalid");
    }
    const json::Value& schema = custom->at("schema");
    const json::Value& pack_schema = custom->at("packSchema");
    const json::Value& entrypoint = custom->at("entrypoint");
    const json::Value& ui_version = custom->at("uiVersion");
    if (!schema.is_string() || schema.as_string() != TARGET_CUSTOM_SCHEMA || !pack_schema.is_string() ||
        pack_schema.as_string() != web_payload::PACK_SCHEMA || !entrypoint.is_string() ||
        entrypoint.as_string() != "/" || !ui_version.is_int64() || ui_version.as_int64() < 1 ||
        ui_version.as_int64() > MAX_UI_VERSION) {
        fail("TUF launcher target is incompatible");
    }
    // The pack states ranges, and this launcher's own protocol and core versions must lie inside
    // them.
    if (!is_range_containing(custom->find("bridgeProtocol"), BRIDGE_PROTOCOL_VERSION) ||
        !is_range_containing(custom->find("coreCompatibility"), CORE_COMPATIBILITY_VERSION)) {
        fail("TUF launcher target protocol is incompatible");
    }
    return SignedTarget{target.hashes[0].second, target.length, ui_version.as_int64()};
}

namespace detail {

// Compares what was signed, not where it lies: path and metadata_dir are left out because the same
// state may be held by two different banks.
bool VerifiedPayload::same_identity(const VerifiedPayload& other) const {
    return payload.sha256() == other.payload.sha256() && payload.length() == other.payload.length() &&
           payload.ui_version() == other.payload.ui_version() && metadata_fingerprints == other.metadata_fingerprints;
}

// Each directory is validated before a path below it is used. The order of the banks matters:
// index 0 is tried first and wins a tie when no bank is active.
CacheDirectories cache_directories(const fs::path& state_root) {
    if (!state_root.is_absolute()) fail("launcher state root is invalid");
    const fs::path root = validate_direct_directory(state_root);
    CacheDirectories dirs;
    dirs.update = validate_direct_directory(root / "ui-update");
    dirs.banks[0] = validate_direct_directory(dirs.update / "metadata");
    dirs.banks[1] = validate_direct_directory(dirs.update / "metadata-staging");
    validate_direct_directory(dirs.banks[0] / "root_history");
    validate_direct_directory(dirs.banks[1] / "root_history");
    dirs.targets = validate_direct_directory(dirs.update / "targets");
    // Checks the validated paths rather than the requested ones: both banks and the target cache
    // must be direct children of the update directory, and the banks must differ, since one gets
    // rewritten while the other is relied on.
    if (dirs.banks[0].parent_path() != dirs.update || dirs.banks[1].parent_path() != dirs.update ||
        dirs.targets.parent_path() != dirs.update || dirs.banks[0] == dirs.banks[1]) {
        fail("launcher update cache escaped its state root");
    }
    return dirs;
}

files::LockFile exclusive_update_lock(const fs::path& update_dir, const RepositorySettings& settings) {
    try {
        return files::LockFile::acquire(update_dir / std::string(LOCK_FILENAME),
                                        {.mode = 0600, .fill_if_empty = true, .single_link = true, .max_size = 1});
    } catch (const files::FileError& e) {
        // A lock held elsewhere, an I/O error and a missing path are reported as busy; every other
        // kind counts as an unsafe lock file.
        switch (e.kind()) {
            case files::FileErrorKind::locked:
            case files::FileErrorKind::io:
            case files::FileErrorKind::not_found: settings.fail(settings.sentences.lock_busy);
            default: settings.fail(settings.sentences.lock_unsafe);
        }
    }
}

// A missing, damaged or mismatched file gives nullopt instead of an error, so the caller can
// download the pack again or report it as unavailable.
std::optional<RemoteWebPayload> cached_pack(const fs::path& target_dir, std::string_view digest, std::int64_t length,
                                            std::int64_t ui_version) {
    const std::string lower = ascii::to_lower(digest);
    const fs::path path = target_dir / cache_file_name(lower);
    try {
        web_payload::WebPayloadPack(path, lower, length).close();
        return RemoteWebPayload(path, lower, length, ui_version);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Proves one bank and finds its pack, trying the bundled pack, the cache and the network in that
// order. The refresh must come first: the target, the versions and the fingerprints are all read
// from the state it leaves. Any step that fails throws, so a returned payload has passed them all.
VerifiedPayload select_with_updater(TufUpdater& updater, const fs::path& metadata_dir, const fs::path& target_dir,
                                    tuf::Fetcher* target_fetcher, const std::optional<BundledPayload>& bundled_payload) {
    updater.refresh();
    updater.validate_final_expiry_horizons();
    validate_all_cached_roots(metadata_dir);
    const std::optional<tuf::TargetFile> target = updater.get_targetinfo(TARGET_NAME);
    if (!target) fail("TUF launcher target is absent");
    const SignedTarget signed_ = validate_target_info(*target);
    const TrustedVersions versions = updater.trusted_versions();
    const std::array<std::string, 4> fingerprints = metadata_fingerprints(metadata_dir);
    auto candidate = [&](RemoteWebPayload payload) {
        return VerifiedPayload{std::move(payload), versions, metadata_dir, fingerprints};
    };

    // Bundled digests may be in either case, hence the case-insensitive comparison. A bundled pack
    // that does not match the signed target is simply passed over.
    if (bundled_payload && ascii::iequals(bundled_payload->sha256, signed_.digest) &&
        bundled_payload->length == signed_.length) {
        try {
            web_payload::WebPayloadPack(bundled_payload->path, signed_.digest, signed_.length).close();
            return candidate(RemoteWebPayload(bundled_payload->path, signed_.digest, signed_.length, signed_.ui_version));
        } catch (const std::exception&) {
            // Once digest and length match, a bundled pack that cannot be opened ends the
            // selection for this bank; there is no fallback to the cache or the network.
            fail("launcher-bundled signed target changed");
        }
    }
    if (auto cached = cached_pack(target_dir, signed_.digest, signed_.length, signed_.ui_version)) {
        return candidate(std::move(*cached));
    }
    // A null fetcher marks the offline pass over cached banks, which must not download.
    if (target_fetcher == nullptr) fail("signed cached TUF target is unavailable");
    return candidate(download_and_cache(*target_fetcher, *target, signed_, target_dir));
}

// With two candidates, equal metadata versions must mean equal content. Otherwise the higher UI
// version wins, and only equal UI versions are settled by the metadata: (3, 5) beats (3, 4), but
// (3, 5) against (4, 4) is refused, as there is no order to choose by.
std::optional<VerifiedPayload> choose_active_candidate(const std::vector<VerifiedPayload>& candidates) {
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates[0];
    if (candidates.size() > 2) fail("TUF metadata bank count is invalid");
    const VerifiedPayload& first = candidates[0];
    const VerifiedPayload& second = candidates[1];
    if (first.versions == second.versions) {
        if (!first.same_identity(second)) fail("TUF metadata banks equivocate at one version");
        return first;
    }
    if (first.payload.ui_version() != second.payload.ui_version()) {
        return first.payload.ui_version() > second.payload.ui_version() ? first : second;
    }
    if (dominates(first.versions, second.versions)) return first;
    if (dominates(second.versions, first.versions)) return second;
    fail("TUF metadata banks are incomparable");
}

// Metadata versions and UI version may stay or rise, never fall. If the active pack has UI version
// 5, the same digest and length must still say 5, while a changed pack needs 6 or more.
void validate_online_candidate(const VerifiedPayload& online, const VerifiedPayload& active) {
    if (!dominates(online.versions, active.versions) || online.payload.ui_version() < active.payload.ui_version()) {
        fail("online TUF metadata did not dominate active metadata");
    }
    // Equal versions must describe the same signed state, down to the metadata fingerprints.
    if (online.versions == active.versions && !online.same_identity(active)) {
        fail("online TUF metadata equivocates at the active version");
    }
    if (online.payload.sha256() == active.payload.sha256() && online.payload.length() == active.payload.length()) {
        if (online.payload.ui_version() != active.payload.ui_version()) {
            fail("unchanged TUF target changed launcher UI version");
        }
    } else if (online.payload.ui_version() <= active.payload.ui_version()) {
        fail("changed TUF target did not advance launcher UI version");
    }
}

// Works in two passes: every entry is reviewed before the first one is removed, so a single
// unexpected file stops the cleanup with the cache untouched. All staging files go, as do packs
// whose digest is not kept; the caller holds the update lock, so no other holder of it is still
// writing one.
void garbage_collect_targets(const fs::path& target_dir, const std::set<std::string>& keep_digests) {
    const fs::path dir = validate_direct_directory(target_dir);
    // Lower-casing first makes the set merge two spellings of one digest before the limit of two
    // is applied, and matches the digests taken from file names.
    std::set<std::string> keep;
    for (const std::string& digest : keep_digests) {
        const std::string lower = ascii::to_lower(digest);
        if (!crypto::is_hex(lower, 64, crypto::HexCase::lower)) fail("TUF target retention set is invalid");
        keep.insert(lower);
    }
    if (keep.size() > 2) fail("TUF target retention set is invalid");

    struct Reviewed {
        fs::path path;
        files::FileIdentity identity;
        bool download;
        std::string digest;
    };
    std::vector<Reviewed> reviewed;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) fail("TUF target cache is unavailable");
    // On error, increment sets the iterator to the end and leaves the reason in ec. The loop then
    // stops normally, so the check after it is what tells a failed listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool download = is_download_file_name(name);
        if (!download && !is_cache_file_name(name)) fail("TUF target cache contains an extra entry");
        std::optional<files::EntryInfo> info;
        try {
            info = files::examine_entry(it->path());
        } catch (const files::FileError&) {
            fail("TUF target cache changed");
        }
        if (!info) fail("TUF target cache changed");
        const auto size = info->identity.size;
        // An interrupted download may have left an empty staging file, so size 0 is allowed there,
        // while a cached pack needs at least 1 byte. A link count other than 1 means the file also
        // has a name elsewhere.
        if (info->type != files::EntryType::regular || info->links != 1 || size < (download ? 0 : 1) ||
            static_cast<std::uint64_t>(size) > web_payload::MAX_PACK_BYTES) {
            fail("TUF target cache contains an unsafe file");
        }
        reviewed.push_back({it->path(), info->identity, download, download ? std::string() : name.substr(0, 64)});
    }
    if (ec) fail("TUF target cache is unavailable");

    // Looks at the entry again just before unlinking: file, size and modification time must equal
    // those of the review, or the removal fails.
    auto remove = [](const Reviewed& r, const char* sentence) {
        try {
            const auto now = files::examine_entry(r.path);
            if (!now || now->type != files::EntryType::regular || !now->identity.same_file(r.identity) ||
                now->identity.size != r.identity.size || now->identity.mtime_ns != r.identity.mtime_ns ||
                ::unlink(r.path.c_str()) != 0) {
                fail(sentence);
            }
        } catch (const files::FileError&) {
            fail(sentence);
        }
    };
    for (const Reviewed& r : reviewed) {
        if (r.download) remove(r, "orphan TUF target staging file could not be removed safely");
    }
    for (const Reviewed& r : reviewed) {
        if (!r.download && keep.find(r.digest) == keep.end()) {
            remove(r, "stale TUF target could not be removed safely");
        }
    }
}

}  // namespace detail

// ---- Selection -------------------------------------------------------------------------------

std::optional<RemoteWebPayload> select_remote_web_payload(const fs::path& state_root, const SelectionOptions& options) {
    const auto report = [&](std::string_view sentence) {
        if (options.observer) options.observer(sentence);
    };
    try {
        const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();
        verify_tuf_runtime_versions(options.version_provider);
        const std::string bootstrap = options.bootstrap_root_provider();
        validate_root_profile(bootstrap);
        const detail::CacheDirectories dirs = detail::cache_directories(state_root);
        // Held until the try block ends, so it covers the bank checks, the refresh and the removal
        // of old packs.
        const files::LockFile lock = detail::exclusive_update_lock(dirs.update);

        std::vector<detail::VerifiedPayload> candidates;
        std::array<bool, 2> usable{false, false};
        for (std::size_t i = 0; i < dirs.banks.size(); ++i) {
            const fs::path& bank = dirs.banks[i];
            // Each bank has its own handler: a bank that fails is reported and yields no
            // candidate, and the other is still tried.
            try {
                detail::metadata_bank_contents(bank, false);
                // Set before the signatures are checked, so a bank with expired metadata can still
                // be refreshed. A bank whose contents are refused stays unusable and is never
                // cleared or rewritten.
                usable[i] = true;
                detail::validate_all_cached_roots(bank);
                detail::validate_bank_bootstrap(bank, bootstrap);
                CachedMetadataFetcher fetcher(bank);
                std::unique_ptr<TufUpdater> updater =
                    options.cached_updater_factory(bank, dirs.targets, bootstrap, fetcher, clock);
                candidates.push_back(
                    detail::select_with_updater(*updater, bank, dirs.targets, nullptr, options.bundled_payload));
            } catch (const std::exception& e) {
                report(e.what());
            }
        }

        // Two conflicting banks make this throw, which ends the whole selection with no payload
        // and no refresh.
        const std::optional<detail::VerifiedPayload> active = detail::choose_active_candidate(candidates);
        std::optional<fs::path> inactive;
        if (active) {
            // If the other bank is not usable, inactive stays empty, the online refresh is skipped
            // and the active pack is served.
            for (std::size_t i = 0; i < dirs.banks.size() && !inactive; ++i) {
                if (usable[i] && dirs.banks[i] != active->metadata_dir) inactive = dirs.banks[i];
            }
        } else {
            // Without an active bank the refresh starts from the roots the
            // bank keeps: take the usable bank that reached the newest root
            // (the first one on a tie), so trust never goes back to an older
            // root than either bank reached.
            std::optional<std::int64_t> best;
            for (std::size_t i = 0; i < dirs.banks.size(); ++i) {
                if (!usable[i]) continue;
                // A bank without a trusted root counts as 0. Newest roots 3 and 4 select the
                // second bank, 4 and 4 the first.
                const std::optional<std::int64_t> newest = detail::newest_trusted_root(dirs.banks[i], bootstrap);
                if (!inactive || newest.value_or(0) > best.value_or(0)) {
                    inactive = dirs.banks[i];
                    best = newest;
                }
            }
        }

        std::optional<detail::VerifiedPayload> online;
        if (inactive) {
            std::optional<BankContents> before_refresh;
            try {
                const BankContents seeded =
                    detail::clear_and_seed_metadata_bank(*inactive, active ? &active->metadata_dir : nullptr, bootstrap);
                // Needed only without an active bank; with one, a failed refresh is undone by
                // copying the active bank again.
                if (!active) before_refresh = seeded;
                // The fetcher is declared before the updater that uses it, so it is destroyed
                // after it.
                std::unique_ptr<tuf::Fetcher> fetcher = options.online_fetcher_factory();
                std::unique_ptr<TufUpdater> updater =
                    options.updater_factory(*inactive, dirs.targets, bootstrap, *fetcher, clock);
                detail::VerifiedPayload found = detail::select_with_updater(*updater, *inactive, dirs.targets,
                                                                            fetcher.get(), options.bundled_payload);
                // A refused result throws into the handler below before online is set, so the
                // selection falls back to the active pack.
                if (active) detail::validate_online_candidate(found, *active);
                online = std::move(found);
            } catch (const std::exception& e) {
                report(e.what());
                online.reset();
                // The bank goes back to what it held before the refresh: a
                // copy of the active bank, or the roots it kept, so nothing
                // a failed refresh wrote can leave it out of use.
                try {
                    if (active) {
                        detail::clear_and_seed_metadata_bank(*inactive, &active->metadata_dir, bootstrap);
                    } else if (before_refresh) {
                        detail::restore_metadata_bank(*inactive, *before_refresh);
                    }
                } catch (const std::exception& repair) {
                    report(repair.what());
                }
            }
        }

        const std::optional<detail::VerifiedPayload>& selected = online ? online : active;
        // Returns before the cleanup, so the cached packs stay on disk when nothing could be
        // proven.
        if (!selected) return std::nullopt;
        // Keeps at most two digests, the limit garbage_collect_targets enforces. After a refresh
        // these are the new pack and the previously active one; otherwise the active pack and that
        // of the other verified bank, which may be the same digest.
        std::set<std::string> keep{ascii::to_lower(selected->payload.sha256())};
        if (online && active) keep.insert(ascii::to_lower(active->payload.sha256()));
        if (!online) {
            for (const detail::VerifiedPayload& c : candidates) {
                if (keep.size() >= 2) break;
                keep.insert(ascii::to_lower(c.payload.sha256()));
            }
        }
        // A failure here is reported by the outer handler, and the call then returns no payload.
        detail::garbage_collect_targets(dirs.targets, keep);
        return selected->payload;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("remote web payload selection failed");
    }
    return std::nullopt;
}

}  // namespace brackmoor::launcher::remote_web_payload
