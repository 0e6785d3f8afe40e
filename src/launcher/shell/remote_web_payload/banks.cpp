/*
 * Reads, checks, seeds and restores directories that each hold one set of TUF metadata, and
 * replays such a set to the TUF client offline. read_bank_files turns a directory into a map of
 * names to bytes, and the decisions are made on those maps. Changes go through converge_bank,
 * which takes the map read before and the map wanted, applies the difference and reads the result
 * back. For the offline check, CachedMetadataFetcher serves the bank's files as if they were
 * downloaded, while ReadOnlyRegularRootUpdater keeps the updater from writing.
 */
#include "launcher/shell/remote_web_payload/banks.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "launcher/shell/tuf/errors.hpp"
#include "launcher/shell/tuf/metadata.hpp"

namespace brackmoor::launcher::remote_web_payload {

namespace fs = std::filesystem;
using detail::read_stable_regular;
using detail::validate_direct_directory;

namespace {

[[noreturn]] void fail(const char* sentence) { throw RemoteWebPayloadError(sentence); }

// metadata_fingerprints returns its digests in this order, so reordering the names changes what
// each position of its result means.
constexpr std::array<std::string_view, 4> TOP_LEVEL_FILES = {"root.json", "timestamp.json", "snapshot.json",
                                                              "targets.json"};
constexpr std::string_view HISTORY = "root_history";

// The names in a directory, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    // readdir gives null both at the end and on an error, and errno alone tells the two apart. It
    // is cleared before the loop and read before closedir, which may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(d);
    if (failed) return std::nullopt;
    // Directory order is arbitrary; sorting lets the same faulty bank fail on the same entry each
    // time.
    std::sort(names.begin(), names.end());
    return names;
}

// N of "<N>.root.json", N a positive decimal without leading zero.
std::optional<std::int64_t> history_version(std::string_view name) {
    constexpr std::string_view SUFFIX = ".root.json";
    if (!name.ends_with(SUFFIX)) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - SUFFIX.size());
    // Eighteen digits stay below the limit of a signed 64-bit integer, so the sum below cannot
    // overflow. Refusing a leading zero gives each version one spelling: 12.root.json is version
    // 12, while 012.root.json and 0.root.json are refused.
    if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The inverse of history_version with the directory put in front: 3 becomes
// root_history/3.root.json, the form of key that BankContents uses.
std::string history_name(std::int64_t version) {
    return std::string(HISTORY) + "/" + std::to_string(version) + ".root.json";
}

// Compares the paths as text after folding "." and ".." parts and does not look at the disk.
bool same_resolved(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

namespace {

// A bank's files: the top-level ones by name, the history by version.
struct BankFiles {
    BankContents top;
    // Keyed by number and not by name, so 10 follows 9 and the last entry is the highest version,
    // which metadata_bank_contents relies on.
    std::map<std::int64_t, std::string> history;
};

// Steps 1 to 4 of the inventory rule: every entry named and shaped as a bank
// file, each read with the stable read; with `check_profiles`, each history
// entry meets the root profile at the version of its name.
BankFiles read_bank_files(const fs::path& metadata_dir, bool check_profiles) {
    const fs::path bank = validate_direct_directory(metadata_dir);
    // The history directory must exist even for a bank without roots: a missing one cannot be
    // listed and is refused, not read as empty.
    const fs::path history = validate_direct_directory(metadata_dir / std::string(HISTORY));
    if (!same_resolved(history.parent_path(), bank)) fail("TUF root history escaped its metadata bank");

    const auto top = list_names(bank);
    const auto entries = list_names(history);
    if (!top || !entries) fail("TUF metadata bank is unavailable");

    BankFiles files;
    for (const std::string& name : *top) {
        if (name == HISTORY) {
            std::optional<files::EntryInfo> info;
            try {
                info = files::examine_entry(bank / name);
            } catch (const files::FileError&) {
                fail("TUF root history is unavailable");
            }
            if (!info) fail("TUF root history is unavailable");
            if (info->type != files::EntryType::directory) fail("TUF root history is indirect");
            try {
                // The listed name and the path built above must be the same directory on disk, so
                // that the entries read below belong to this bank.
                const auto resolved = files::check_direct_directory(bank / name, true);
                const auto expected = files::check_direct_directory(history, true);
                if (!resolved || !expected || !resolved->same_file(*expected)) fail("TUF root history is indirect");
            } catch (const files::FileError&) {
                fail("TUF root history is indirect");
            }
            continue;
        }
        if (std::find(TOP_LEVEL_FILES.begin(), TOP_LEVEL_FILES.end(), name) == TOP_LEVEL_FILES.end()) {
            fail("TUF metadata bank contains an extra entry");
        }
        // MAX_ROOT_BYTES bounds each top-level file here, not just root.json. The read refuses an
        // empty file, so a stored value is never an empty string.
        files.top.emplace(name, read_stable_regular(bank / name, MAX_ROOT_BYTES));
    }

    for (const std::string& name : *entries) {
        const auto version = history_version(name);
        if (!version) fail("TUF root history contains an extra file");
        std::string bytes = read_stable_regular(history / name, MAX_ROOT_BYTES);
        // Left out for restore_metadata_bank, which has to see what a failed refresh wrote. The
        // name must still give a version and the file must still pass the stable read.
        if (check_profiles) {
            std::int64_t profile = 0;
            try {
                profile = validate_root_profile(bytes);
            } catch (const RemoteWebPayloadError&) {
                fail("TUF root history version is inconsistent");
            }
            if (profile != *version) fail("TUF root history version is inconsistent");
        }
        // With one spelling per version, two names cannot meet on the same key, so emplace drops
        // nothing.
        files.history.emplace(*version, std::move(bytes));
    }
    return files;
}

// Takes the files by value so that their bytes can be moved. The root_history/ prefix keeps
// history keys apart from the top-level names.
BankContents flattened(BankFiles files) {
    BankContents contents = std::move(files.top);
    for (auto& [version, bytes] : files.history) contents.emplace(history_name(version), std::move(bytes));
    return contents;
}

// The roots of a bank that chain from the compiled-in root: the entry of
// the bootstrap's version holding exactly the bootstrap root, then each next
// version while it verifies as a rotation of the one before; with root.json
// when it is the newest of them.
BankContents trusted_roots(const BankContents& contents, std::string_view bootstrap) {
    BankContents kept;
    std::optional<tuf::Envelope<tuf::Root>> trusted;
    try {
        trusted = tuf::parse_root(bootstrap);
    } catch (const tuf::TufError&) {
        // Nothing can chain from an unreadable bootstrap, so the answer is empty;
        // clear_and_seed_metadata_bank without a source then clears the whole bank.
        return kept;
    }
    // With a bootstrap of version 2 and a history of 2, 3 and 4, entry 2 is compared with the
    // bootstrap, 3 is verified against 2, and 4 against 3. A missing version ends the walk.
    for (std::int64_t version = trusted->signed_part.common.version;; ++version) {
        const auto entry = contents.find(history_name(version));
        if (entry == contents.end()) break;
        if (kept.empty()) {
            // The first link is compared by bytes and not by signatures: another root that carries
            // the same version number is no starting point.
            if (entry->second != bootstrap) break;
        } else {
            try {
                tuf::Envelope<tuf::Root> next = tuf::parse_root(entry->second);
                tuf::verify_root_rotation(trusted->signed_part, next);
                validate_root_profile(entry->second);
                trusted = std::move(next);
            } catch (const std::exception&) {
                // A root that fails to parse, to rotate or to meet the profile ends the chain
                // without an error. Versions after it are left out as well, since each one is
                // proven only by the one before it.
                break;
            }
        }
        kept.insert(*entry);
    }
    const auto copy = contents.find("root.json");
    if (!kept.empty() && copy != contents.end() && copy->second == kept.rbegin()->second) kept.insert(*copy);
    return kept;
}

bool is_history_name(std::string_view name) { return name.starts_with(HISTORY); }

// Makes the bank hold exactly `wanted`: removes every file of `existing`
// that `wanted` lacks or holds other bytes for (history entries first, each
// group in descending name order), then writes the missing ones (history
// first, root.json last), then reads the bank back.
void converge_bank(const fs::path& target, const BankContents& existing, const BankContents& wanted,
                   bool require_complete) {
    std::vector<std::string> removal;
    for (const bool history : {true, false}) {
        std::vector<std::string> group;
        for (const auto& [name, bytes] : existing) {
            const auto kept = wanted.find(name);
            if (is_history_name(name) == history && (kept == wanted.end() || kept->second != bytes)) {
                group.push_back(name);
            }
        }
        std::sort(group.rbegin(), group.rend());
        removal.insert(removal.end(), group.begin(), group.end());
    }
    for (const std::string& name : removal) {
        const fs::path path = target / name;
        try {
            // Time has passed since the bank was read, so each entry is looked at again just
            // before the unlink. One that is gone, is no regular file or has a second link stops
            // the run.
            const auto info = files::examine_entry(path);
            if (!info || info->type != files::EntryType::regular || info->links != 1) {
                fail("inactive TUF metadata bank could not be cleared");
            }
        } catch (const files::FileError&) {
            fail("inactive TUF metadata bank could not be cleared");
        }
        if (::unlink(path.c_str()) != 0) fail("inactive TUF metadata bank could not be cleared");
    }

    std::vector<std::string> order;
    for (const auto& [name, bytes] : wanted) {
        if (is_history_name(name)) order.push_back(name);
    }
    // root.json has to match a history entry, so it is written once the history is in place. If
    // the writes stop midway, a root.json that needed replacing is absent, and a bank without it
    // fails the check for completeness.
    for (std::string_view name : {"timestamp.json", "snapshot.json", "targets.json", "root.json"}) {
        if (wanted.count(std::string(name))) order.emplace_back(name);
    }
    for (const std::string& name : order) {
        const auto held = existing.find(name);
        // A file whose bytes already match was not removed above and is not written again.
        if (held == existing.end() || held->second != wanted.at(name)) {
            detail::atomic_write_regular(target / name, wanted.at(name));
        }
    }

    BankContents after;
    try {
        // The read-back applies the inventory rule with its profile checks, and the comparison
        // covers names as well as bytes, so a file added or altered in the meantime is noticed.
        after = detail::metadata_bank_contents(target, require_complete);
    } catch (const RemoteWebPayloadError&) {
        fail("TUF metadata bank changed while seeded");
    }
    if (after != wanted) fail("TUF metadata bank changed while seeded");
}

}  // namespace

namespace detail {

// Adds to read_bank_files the rules that tie the files together: a history without gaps, a
// root.json equal to its highest version and, on request, no file missing. Without
// require_complete a bank with some or none of its files passes, which is the state that clearing
// leaves.
BankContents metadata_bank_contents(const fs::path& metadata_dir, bool require_complete) {
    BankFiles files = read_bank_files(metadata_dir, true);
    const auto& versions = files.history;
    if (versions.size() > MAX_ROOT_HISTORY_ENTRIES) fail("TUF root history length is invalid");
    // Versions are distinct, so the span equals the count exactly when there is no gap: 3, 4, 5
    // gives 5 - 3 + 1 = 3 for three entries, while 3, 5 gives 3 for two and is refused. The
    // history need not start at 1.
    if (!versions.empty() &&
        versions.rbegin()->first - versions.begin()->first + 1 != static_cast<std::int64_t>(versions.size())) {
        fail("TUF root history is not sequential");
    }
    const auto copy = files.top.find("root.json");
    if (!versions.empty() && copy != files.top.end() && copy->second != versions.rbegin()->second) {
        fail("TUF compatibility root is not the current root");
    }
    if (require_complete) {
        for (std::string_view name : TOP_LEVEL_FILES) {
            if (files.top.find(std::string(name)) == files.top.end()) fail("TUF metadata bank is incomplete");
        }
        if (versions.empty()) fail("TUF metadata bank is incomplete");
    }
    return flattened(std::move(files));
}

void validate_all_cached_roots(const fs::path& metadata_dir) { metadata_bank_contents(metadata_dir, true); }

// Hashes the same bytes that were just checked, not a second read of the files. Asking for a
// complete bank is what lets at() find each name.
std::array<std::string, 4> metadata_fingerprints(const fs::path& metadata_dir) {
    const BankContents contents = metadata_bank_contents(metadata_dir, true);
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < TOP_LEVEL_FILES.size(); ++i) {
        out[i] = crypto::sha256_hex(contents.at(std::string(TOP_LEVEL_FILES[i])), crypto::HexCase::lower);
    }
    return out;
}

// The bootstrap's own version picks the file to compare: a bootstrap of version 2 must be held
// byte for byte as root_history/2.root.json. Newer roots beside it do not matter here, but a
// history that lacks that version is refused.
void validate_bank_bootstrap(const fs::path& metadata_dir, std::string_view bootstrap) {
    const std::int64_t version = validate_root_profile(bootstrap);
    const std::string held =
        read_stable_regular(metadata_dir / std::string(HISTORY) / (std::to_string(version) + ".root.json"),
                            MAX_ROOT_BYTES);
    if (!crypto::constant_time_equal(held, bootstrap)) {
        fail("TUF metadata bank does not contain the frozen bootstrap root");
    }
}

std::optional<std::int64_t> newest_trusted_root(const fs::path& metadata_dir, std::string_view bootstrap) {
    try {
        // Completeness is not asked for, so a bank cleared down to its roots can still answer.
        const BankContents kept = trusted_roots(metadata_bank_contents(metadata_dir, false), bootstrap);
        std::optional<std::int64_t> newest;
        for (const auto& [name, bytes] : kept) {
            if (is_history_name(name)) newest = history_version(std::string_view(name).substr(HISTORY.size() + 1));
        }
        return newest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void atomic_write_regular(const fs::path& path, std::string_view raw) {
    try {
        files::replace_durably(path, raw, {.mode = 0600, .temp_prefix = ".metadata.", .temp_suffix = ".tmp"});
    } catch (const files::FileError& e) {
        // A path that is a link, is no regular file or changed during the write gets a sentence of
        // its own; other file errors count as a failed seed.
        if (e.kind() == files::FileErrorKind::changed || e.kind() == files::FileErrorKind::link ||
            e.kind() == files::FileErrorKind::not_regular) {
            fail("TUF metadata staging file is unsafe");
        }
        fail("TUF metadata bank could not be seeded");
    }
}

BankContents clear_and_seed_metadata_bank(const fs::path& destination, const fs::path* source,
                                          std::string_view bootstrap) {
    const fs::path target = validate_direct_directory(destination);
    // Both banks are read and checked before converge_bank touches a file, so a refused source or
    // destination leaves the bank as it was.
    const BankContents existing = metadata_bank_contents(target, false);
    BankContents wanted;
    if (source != nullptr) {
        const fs::path from = validate_direct_directory(*source);
        if (same_resolved(from, target)) fail("TUF metadata banks are not distinct");
        wanted = metadata_bank_contents(from, true);
    } else {
        // Trust never restarts below the newest root the bank reached: a
        // root key rotated out since stays out.
        wanted = trusted_roots(existing, bootstrap);
    }
    // Already the wanted contents (the steady state): nothing to flush.
    if (existing == wanted) return wanted;
    // A copy of a source has to be complete. A cleared bank holds roots at most, so the same
    // demand would refuse it.
    converge_bank(target, existing, wanted, source != nullptr);
    return wanted;
}

void restore_metadata_bank(const fs::path& destination, const BankContents& contents) {
    const fs::path target = validate_direct_directory(destination);
    // Read without the content rules: the bank may hold a root newer than
    // root.json, left by the failed refresh. Every entry must still be a
    // bank file, so nothing foreign is removed.
    const BankContents existing = flattened(read_bank_files(target, false));
    if (existing == contents) return;
    // The read-back does apply the content rules, so the contents put back must meet them; a bank
    // that was incomplete when they were taken may be incomplete again.
    converge_bank(target, existing, contents, false);
}

}  // namespace detail

// ---- Offline assessment ------------------------------------------------------------------

CachedMetadataFetcher::CachedMetadataFetcher(const fs::path& metadata_dir)
    : metadata_dir_(validate_direct_directory(metadata_dir)) {}

void CachedMetadataFetcher::fetch(const std::string& url, const std::function<void(std::string_view)>& on_chunk) {
    const std::string path = detail::validate_url(url, true, false);
    // After validate_url the name is timestamp.json or a decimal version followed by a fixed role
    // file name, so joining it to the bank directory cannot lead out of it.
    const std::string name = path.substr(path.rfind('/') + 1);
    fs::path file;
    if (name == "timestamp.json") {
        file = metadata_dir_ / "timestamp.json";
    } else if (name.ends_with(".root.json")) {
        file = metadata_dir_ / std::string(HISTORY) / name;
    } else {
        // Requests for snapshot and targets metadata end here, so the updater cannot obtain those
        // roles through this fetcher.
        throw tuf::DownloadHttpError("cached metadata is not remotely available", 404);
    }
    std::string bytes;
    try {
        bytes = read_stable_regular(file, MAX_ROOT_BYTES);
    } catch (const RemoteWebPayloadError&) {
        // An absent file reads as a 404 too. In the TUF root update, a missing next version means
        // the newest root is reached: with 3 and 4 held, the request for 5.root.json ends the
        // search.
        throw tuf::DownloadHttpError("cached metadata is unavailable", 404);
    }
    on_chunk(bytes);
}

// Does nothing instead of failing, because roots served by CachedMetadataFetcher come out of the
// bank's own history and are already stored.
void ReadOnlyRegularRootUpdater::persist_root(std::int64_t, std::string_view) {}

void ReadOnlyRegularRootUpdater::persist_metadata(std::string_view, std::string_view) {
    fail("read-only TUF assessment attempted to persist metadata");
}

// Checks the existing root.json where the base class would write it. With a trusted root of
// version 4, a copy at 3 is stale; a copy at 4 or 5 passes that test but must then equal the
// history file of its own version byte for byte.
void ReadOnlyRegularRootUpdater::update_root_copy() {
    const std::string copy = read_stable_regular(metadata_dir() / "root.json", MAX_ROOT_BYTES);
    std::int64_t version = 0;
    try {
        version = validate_root_profile(copy);
    } catch (const RemoteWebPayloadError&) {
        fail("read-only TUF compatibility root is stale");
    }
    if (version < trusted_root().common.version) fail("read-only TUF compatibility root is stale");
    std::string history;
    try {
        history = read_stable_regular(metadata_dir() / std::string(HISTORY) / (std::to_string(version) + ".root.json"),
                                      MAX_ROOT_BYTES);
    } catch (const RemoteWebPayloadError&) {
        fail("read-only TUF compatibility root is not in history");
    }
    if (history != copy) fail("read-only TUF compatibility root is not in history");
}

// Takes the same arguments as default_updater_factory, so an online and an offline run can be set
// up alike and differ in the updater class and the fetcher given.
std::unique_ptr<TufUpdater> default_cached_updater_factory(const fs::path& metadata_dir, const fs::path& target_dir,
                                                           std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                           const Clock& clock) {
    return std::make_unique<ReadOnlyRegularRootUpdater>(metadata_dir, target_dir, bootstrap_root, fetcher, clock);
}

}  // namespace brackmoor::launcher::remote_web_payload
