/*
 * Brings a local copy of the repository metadata up to date and answers lookups of targets from
 * it. A refresh goes through root, timestamp, snapshot and targets in that order, because each
 * step is checked against documents accepted before it. The load functions choose between cached
 * and downloaded bytes, while the update functions check those bytes and put them into the trusted
 * set. The update functions refuse a document once the role that depends on it is loaded, so the
 * order cannot be reversed. Expiry is judged against one time taken at construction.
 */
#include "launcher/shell/tuf/updater.hpp"

#include <algorithm>
#include <utility>

#include "common/files.hpp"
#include "launcher/shell/tuf/errors.hpp"

namespace brackmoor::launcher::tuf {

namespace fs = std::filesystem;

namespace {

// Local metadata that is missing, unreadable or refused is simply not used.
template <class F>
bool try_local(F&& action) {
    // Only these two kinds of error count as "not used"; others pass through. Nothing the action
    // did is undone, so a document that was stored before a later check threw stays in the trusted
    // set. The timestamp and snapshot steps depend on that.
    try {
        action();
        return true;
    } catch (const RepositoryError&) {
    } catch (const files::FileError&) {
    }
    return false;
}

// The download bound of a listed document: its signed length, but never more
// than the configured maximum (a huge signed length must not lift it).
std::uint64_t signed_bound(const MetaFile& meta, std::uint64_t maximum) {
    if (!meta.length || *meta.length <= 0) return maximum;
    // With a maximum of 500, a signed length of 300 gives 300 and one of 900 gives 500. This only
    // limits the download; the exact length is checked by the update functions.
    return std::min(static_cast<std::uint64_t>(*meta.length), maximum);
}

}  // namespace

// Does no network or cache work: it only checks the bootstrap root and makes it the trusted one.
// The fetcher is an abstract class used by reference, so it must outlive the updater.
Updater::Updater(fs::path metadata_dir, std::string metadata_base_url, fs::path target_dir,
                 std::string target_base_url, Fetcher& fetcher, UpdaterConfig config, std::string_view bootstrap_root,
                 const Clock& clock)
    : metadata_dir_(std::move(metadata_dir)),
      metadata_base_url_(std::move(metadata_base_url)),
      target_dir_(std::move(target_dir)),
      target_base_url_(std::move(target_base_url)),
      fetcher_(fetcher),
      config_(config),
      clock_(clock),
      reference_time_(clock.now()),
      bootstrap_bytes_(bootstrap_root) {
    Envelope<Root> root = parse_root(bootstrap_root);
    // The bootstrap root has no predecessor to vouch for it, so it is held to its own root role's
    // threshold.
    verify_delegate(root.signed_part, "root", root.signed_bytes, root.signatures);
    root_ = std::move(root);
    trusted_root_bytes_ = bootstrap_bytes_;
}

// Throws as soon as a step cannot be completed; documents accepted and stored before that remain.
void Updater::refresh() {
    if (!bootstrapped_) {
        // On the first run root_ is still the bootstrap root, so its version and the bootstrap
        // bytes belong together. The flag is set before load_root, because on a retry root_ may
        // already be a later version and the bytes would be stored under the wrong number.
        persist_root(root_->signed_part.common.version, bootstrap_bytes_);
        update_root_copy();
        bootstrapped_ = true;
    }
    load_root();
    load_timestamp();
    load_snapshot();
    load_targets();
}

std::optional<TargetFile> Updater::get_targetinfo(std::string_view target_path) {
    // The first lookup triggers the refresh, whose errors reach the caller. Later lookups use the
    // loaded targets, and an unlisted path gives nothing.
    if (!targets_) refresh();
    const auto& map = targets_->signed_part.targets;
    const auto found = map.find(target_path);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// ---- Hooks ---------------------------------------------------------------------

std::optional<std::string> Updater::load_local_root(std::int64_t version) {
    // The history keeps one file per version, such as 5.root.json, so that the chain of rotations
    // can be replayed without the network.
    const fs::path path = metadata_dir_ / "root_history" / (std::to_string(version) + ".root.json");
    auto read = files::read_guarded_if_present(path, {.max_bytes = config_.root_max_length, .single_link = true});
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

std::optional<std::string> Updater::load_local_metadata(std::string_view role) {
    const fs::path path = metadata_dir_ / (std::string(role) + ".json");
    auto read = files::read_guarded_if_present(path, {.max_bytes = 65536, .single_link = true});
    // No file gives an empty result, which the load functions turn into a RepositoryError so that
    // try_local treats it like a refused document.
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

void Updater::persist_root(std::int64_t version, std::string_view bytes) {
    const fs::path path = metadata_dir_ / "root_history" / (std::to_string(version) + ".root.json");
    // The same document already stored (every refresh stores the bootstrap
    // root again): nothing to flush.
    std::optional<files::ReadResult> held;
    try {
        // If the stored file cannot be read, held stays empty and the file is simply written anew.
        held = files::read_guarded_if_present(path, {.max_bytes = config_.root_max_length, .single_link = true});
    } catch (const files::FileError&) {
    }
    if (held && held->bytes == bytes) return;
    files::replace_durably(path, bytes, {.temp_prefix = ".metadata."});
}

// The load functions call this only after the matching update function has accepted the bytes, so
// a refused download never replaces the cached document.
void Updater::persist_metadata(std::string_view role, std::string_view bytes) {
    files::replace_durably(metadata_dir_ / (std::string(role) + ".json"), bytes, {.temp_prefix = ".metadata."});
}

// Writes the bytes of the root trusted at this moment, which is why it runs once after the
// bootstrap and again when the rotations are done.
void Updater::update_root_copy() {
    files::replace_durably(metadata_dir_ / "root.json", trusted_root_bytes_, {.temp_prefix = ".root."});
}

// ---- Workflow ------------------------------------------------------------------

void Updater::load_root() {
    const std::int64_t lower = root_->signed_part.common.version + 1;
    // Bounds the loop: from trusted version 5 with 3 rotations allowed, versions 6, 7 and 8 are
    // tried.
    const std::int64_t upper = lower + static_cast<std::int64_t>(config_.max_root_rotations);
    for (std::int64_t next = lower; next < upper; ++next) {
        if (try_local([&] {
                auto local = load_local_root(next);
                if (!local) throw RepositoryError("TUF root is not cached");
                update_root(*local);
            })) {
            continue;
        }
        try {
            const std::string data = download_metadata(RoleType::root, config_.root_max_length, next);
            update_root(data);
            // Stored only after update_root accepted it, so the history grows by verified roots.
            persist_root(next, data);
        } catch (const DownloadHttpError& e) {
            // These two statuses are taken to mean that no later root is published, which is the
            // normal end of the loop. Any other status fails the refresh.
            if (e.status_code() != 403 && e.status_code() != 404) throw;
            break;
        }
    }
    // Also reached after the break, so the copy matches the last accepted root.
    update_root_copy();
}

void Updater::load_timestamp() {
    // The result is ignored on purpose: the cached timestamp only sets the version floor, and a
    // new one is downloaded in any case.
    try_local([&] {
        auto local = load_local_metadata("timestamp");
        if (!local) throw RepositoryError("TUF timestamp is not cached");
        update_timestamp(*local);
    });
    const std::string data = download_metadata(RoleType::timestamp, config_.timestamp_max_length, std::nullopt);
    try {
        update_timestamp(data);
    } catch (const EqualVersionNumberError&) {
        return;  // the same version as the trusted one: discarded, not stored
    }
    // Not reached for an expired timestamp, because update_timestamp throws after accepting it.
    persist_metadata("timestamp", data);
}

// The cached snapshot suffices when its version is the one the timestamp names. If it is older, it
// is refused but stays in the trusted set as the floor for the download.
void Updater::load_snapshot() {
    if (try_local([&] {
            auto local = load_local_metadata("snapshot");
            if (!local) throw RepositoryError("TUF snapshot is not cached");
            update_snapshot(*local, true);
        })) {
        return;
    }
    const MetaFile& meta = timestamp_->signed_part.snapshot_meta;
    const std::uint64_t length = signed_bound(meta, config_.snapshot_max_length);
    std::optional<std::int64_t> version;
    // With consistent snapshots the file name carries the version, so the request cannot hit a
    // file of another version that is being published meanwhile.
    if (root_->signed_part.consistent_snapshot) version = meta.version;
    const std::string data = download_metadata(RoleType::snapshot, length, version);
    update_snapshot(data, false);
    persist_metadata("snapshot", data);
}

// The cached targets are used without a download if they match the snapshot's entry; an outdated
// copy fails the hash or version check and is fetched again.
void Updater::load_targets() {
    if (try_local([&] {
            auto local = load_local_metadata("targets");
            if (!local) throw RepositoryError("TUF targets are not cached");
            update_targets(*local);
        })) {
        return;
    }
    // The result needs no test, since parse_snapshot refuses a snapshot without this entry.
    const auto found = snapshot_->signed_part.meta.find("targets.json");
    const MetaFile& meta = found->second;
    const std::uint64_t length = signed_bound(meta, config_.targets_max_length);
    std::optional<std::int64_t> version;
    if (root_->signed_part.consistent_snapshot) version = meta.version;
    const std::string data = download_metadata(RoleType::targets, length, version);
    update_targets(data);
    persist_metadata("targets", data);
}

std::string Updater::download_metadata(RoleType role, std::uint64_t length, std::optional<std::int64_t> version) {
    // Nothing is put between the base and the name, so the base URL must end in its own separator.
    // Version 7 of the snapshot becomes 7.snapshot.json, and without a version snapshot.json.
    std::string url = metadata_base_url_;
    if (version) url.append(std::to_string(*version)).append(".");
    url.append(role_name(role)).append(".json");
    return fetcher_.download_bytes(url, length);
}

// ---- Trusted set -----------------------------------------------------------------

void Updater::update_root(std::string_view data) {
    // The timestamp was verified with keys from the current root, so changing the root under it
    // would leave it unjustified.
    if (timestamp_) throw RepositoryError("TUF root cannot change after the timestamp");
    Envelope<Root> next = parse_root(data);
    verify_root_rotation(root_->signed_part, next);
    // Runs before the assignment, so a root refused here leaves the trusted one and its bytes
    // unchanged.
    check_root_policy(data);
    root_ = std::move(next);
    trusted_root_bytes_ = std::string(data);
}

void Updater::update_timestamp(std::string_view data) {
    if (snapshot_) throw RepositoryError("TUF timestamp cannot change after the snapshot");
    // Root expiry is checked only here, after the rotations: an expired root may still lead to its
    // successor, but it cannot vouch for a timestamp.
    if (root_->signed_part.common.is_expired(reference_time_)) throw ExpiredMetadataError();
    Envelope<Timestamp> next = parse_timestamp(data);
    verify_delegate(root_->signed_part, "timestamp", next.signed_bytes, next.signatures);
    if (timestamp_) {
        const std::int64_t trusted = timestamp_->signed_part.common.version;
        if (next.signed_part.common.version < trusted) throw BadVersionNumberError();
        if (next.signed_part.common.version == trusted) throw EqualVersionNumberError();
        // Even a newer timestamp may not point back: if the trusted one names snapshot 8, a
        // successor naming 7 is refused.
        if (next.signed_part.snapshot_meta.version < timestamp_->signed_part.snapshot_meta.version) {
            throw BadVersionNumberError();
        }
    }
    // Expiry is checked after it is trusted: an expired timestamp still
    // serves as the rollback floor of the next one.
    timestamp_ = std::move(next);
    check_final_timestamp();
}

void Updater::check_final_timestamp() const {
    if (timestamp_->signed_part.common.is_expired(reference_time_)) throw ExpiredMetadataError();
}

// The flag marks bytes from the local cache. An older cached snapshot cannot match the hashes in a
// newer timestamp, so that check is left out for it, while its signatures and expiry are still
// checked.
void Updater::update_snapshot(std::string_view data, bool trusted) {
    if (!timestamp_) throw RepositoryError("TUF snapshot needs a timestamp");
    if (targets_) throw RepositoryError("TUF snapshot cannot change after the targets");
    check_final_timestamp();
    if (!trusted) timestamp_->signed_part.snapshot_meta.verify_length_and_hashes(data);
    Envelope<Snapshot> next = parse_snapshot(data);
    verify_delegate(root_->signed_part, "snapshot", next.signed_bytes, next.signatures);
    if (snapshot_) {
        // Compares with a snapshot accepted earlier: with targets.json at 4 before, the new one
        // must still list it, at 4 or higher.
        for (const auto& [name, file] : snapshot_->signed_part.meta) {
            const auto found = next.signed_part.meta.find(name);
            if (found == next.signed_part.meta.end()) throw RepositoryError("TUF snapshot dropped a role");
            if (found->second.version < file.version) throw BadVersionNumberError();
        }
    }
    // Assigned before the final check, so that an outdated cached snapshot can still serve as this
    // floor.
    snapshot_ = std::move(next);
    check_final_snapshot();
}

void Updater::check_final_snapshot() const {
    if (snapshot_->signed_part.common.is_expired(reference_time_)) throw ExpiredMetadataError();
    // The versions must be equal, not merely high enough, so the snapshot is exactly the one the
    // timestamp names.
    if (snapshot_->signed_part.common.version != timestamp_->signed_part.snapshot_meta.version) {
        throw BadVersionNumberError();
    }
}

void Updater::update_targets(std::string_view data) {
    if (!snapshot_) throw RepositoryError("TUF targets need a snapshot");
    // Repeated here because an expired or outdated snapshot may have been left in place by a
    // failed load.
    check_final_snapshot();
    const auto meta = snapshot_->signed_part.meta.find("targets.json");
    // Applies to cached and downloaded bytes alike, before they are parsed.
    meta->second.verify_length_and_hashes(data);
    Envelope<Targets> next = parse_targets(data);
    verify_delegate(root_->signed_part, "targets", next.signed_bytes, next.signatures);
    if (next.signed_part.common.version != meta->second.version) throw BadVersionNumberError();
    if (next.signed_part.common.is_expired(reference_time_)) throw ExpiredMetadataError();
    // Assigned only when all checks have passed, since get_targetinfo takes its presence as proof
    // of a completed refresh.
    targets_ = std::move(next);
}

}  // namespace brackmoor::launcher::tuf
