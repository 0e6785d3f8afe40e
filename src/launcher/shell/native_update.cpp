/*
 * Decides whether the signed repository offers a newer launcher installer than the running build.
 * check_native_update drives the work: it obtains the build's identity and a bootstrap root,
 * checks the state directories, takes a lock and tries two metadata directories in turn. For each,
 * check_with_updater refreshes the metadata, turns the target description into a
 * NativeUpdateCandidate and compares it with the running build. The record constructors check
 * their own fields, so an object that exists has passed those rules. The helpers throw on failure,
 * and check_native_update turns that into the unavailable status.
 */
#include "launcher/shell/native_update.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "launcher/launcher_native_tuf_root.hpp"
#include "launcher/launcher_ui_tuf_root.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/tuf/errors.hpp"

namespace brackmoor::launcher::native_update {

namespace rwp = remote_web_payload;

namespace {

[[noreturn]] void fail(const char* sentence) { throw NativeUpdateError(sentence); }
// Given to NATIVE_REPOSITORY as its raising function, so that failures in the shared
// remote_web_payload code can surface as NativeUpdateError with the sentences listed there.
[[noreturn]] void raise_native(const char* sentence) { throw NativeUpdateError(sentence); }

bool digits(std::string_view text, std::size_t min, std::size_t max) noexcept {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The integer value of 1 to 10 decimal digits (leading zeros allowed).
std::int64_t decimal_value(std::string_view text) noexcept {
    // Ten digits give at most 9,999,999,999, far inside 64 bits, so the loop cannot overflow. The
    // caller must have checked that the text holds digits only.
    std::int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

bool bounded(std::int64_t value) noexcept { return value >= 1 && value <= MAX_BOUNDED_INTEGER; }

// A range object {"min","max"} of bounded integers with min <= max.
std::optional<VersionRange> range_of(const json::Value* v) {
    // Exactly two members, both found by name below, means that an object with any extra member is
    // refused.
    if (v == nullptr || !v->is_object() || v->as_object().size() != 2) return std::nullopt;
    const json::Value* min = v->find("min");
    const json::Value* max = v->find("max");
    if (min == nullptr || max == nullptr || !min->is_int64() || !max->is_int64()) return std::nullopt;
    const VersionRange r{min->as_int64(), max->as_int64()};
    // A single version is a valid range: min 1 with max 1 passes, while min 2 with max 1 does not.
    if (!bounded(r.min) || !bounded(r.max) || r.min > r.max) return std::nullopt;
    return r;
}

}  // namespace

// The one settings object behind the fetcher, the updater, the directory checks and the lock in
// this namespace. The sentences are matched to their fields by position, so adding or moving one
// must follow the order in RepositorySentences.
const rwp::RepositorySettings NATIVE_REPOSITORY{
    launcher::REPOSITORY_ORIGIN,
    REPOSITORY_PREFIX,
    TARGET_NAME,
    USER_AGENT,
    rwp::RepositorySentences{
        "native TUF URL is invalid",
        "native TUF URL escaped the pinned HTTPS origin",
        "native TUF URL escaped the frozen repository layout",
        "native TUF timeout is invalid",
        "native TUF server returned a non-canonical response",
        "native TUF server returned an HTTP error",
        "native TUF HTTPS request failed",
        "native update cache is unavailable",
        "native update cache is indirect",
        "native update lock is unsafe",
        "another native launcher update is active",
        "native TUF targets role exceeds its fixed authority",
    },
    &raise_native,
};

std::string metadata_base_url() { return NATIVE_REPOSITORY.metadata_base_url(); }
std::string target_base_url() { return NATIVE_REPOSITORY.target_base_url(); }

// ---- Text forms ---------------------------------------------------------------------

bool is_release_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 96) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(text[0])) return false;
    // Starting at begin() + 1 is valid only because empty text has already been refused.
    return std::all_of(text.begin() + 1, text.end(),
                       [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

namespace {

// A.B.C-internal-alpha.D.S split into D and S; nothing when malformed.
std::optional<std::pair<std::string_view, std::string_view>> app_version_parts(std::string_view text) {
    // For "0.0.0-internal-alpha.20260827.40" the head is "0.0.0" and the tail "20260827.40", which
    // gives the date "20260827" and the sequence "40". The returned views point into the caller's
    // text, which must outlive them.
    constexpr std::string_view MARK = "-internal-alpha.";
    const std::size_t mark = text.find(MARK);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view head = text.substr(0, mark);
    const std::string_view tail = text.substr(mark + MARK.size());
    const std::size_t d1 = head.find('.');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : head.find('.', d1 + 1);
    if (d2 == std::string_view::npos || !digits(head.substr(0, d1), 1, 5) ||
        !digits(head.substr(d1 + 1, d2 - d1 - 1), 1, 5) || !digits(head.substr(d2 + 1), 1, 5)) {
        return std::nullopt;
    }
    const std::size_t dot = tail.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view date = tail.substr(0, dot);
    const std::string_view seq = tail.substr(dot + 1);
    // The date is tested for eight digits, not for being a calendar day. A further dot in the tail
    // falls into the sequence piece and fails the digit test.
    if (!digits(date, 8, 8) || !digits(seq, 1, 5)) return std::nullopt;
    return std::pair{date, seq};
}

}  // namespace

bool is_app_version(std::string_view text) noexcept { return app_version_parts(text).has_value(); }

// ---- Records ---------------------------------------------------------------------------

NativeReleaseIdentity::NativeReleaseIdentity(std::int64_t release_sequence, std::string release_id,
                                             std::string app_version, std::int64_t updater_protocol,
                                             std::int64_t install_layout)
    : release_sequence_(release_sequence),
      release_id_(std::move(release_id)),
      app_version_(std::move(app_version)),
      updater_protocol_(updater_protocol),
      install_layout_(install_layout) {
    // Reads the member, not the parameter, which has been moved from by now; the two views stay
    // valid while app_version_ is unchanged.
    const auto parts = app_version_parts(app_version_);
    // Ties the three names of a release together. With sequence 40 and a version ending in
    // ".20260827.40", the id must be the prefix followed by "20260827-r40". The id is compared as
    // text, so a version ending in "040" still has the value 40 but needs an id ending in "-r040".
    // The test of parts must stay ahead of the two places that dereference it.
    if (!bounded(release_sequence_) || !bounded(updater_protocol_) || !bounded(install_layout_) || !parts ||
        !is_release_id(release_id_) || decimal_value(parts->second) != release_sequence_ ||
        release_id_ != std::string(RELEASE_ID_PREFIX).append(parts->first).append("-r").append(parts->second)) {
        fail("native release identity is invalid");
    }
}

NativeUpdateCandidate::NativeUpdateCandidate(NativeReleaseIdentity identity, std::string_view sha256,
                                             std::int64_t length, VersionRange updater_protocol,
                                             VersionRange install_layout, tuf::TargetFile target)
    : identity_(std::move(identity)),
      sha256_(sha256),
      length_(length),
      updater_protocol_(updater_protocol),
      install_layout_(install_layout),
      target_(std::move(target)) {
    const auto valid_range = [](const VersionRange& r) { return bounded(r.min) && bounded(r.max) && r.min <= r.max; };
    // The candidate holds the digest in upper case and the TUF target holds it in lower case,
    // hence the conversion before comparing. Path, length and digest must agree with the embedded
    // target, so that no user of the candidate can see two different answers.
    if (!crypto::is_hex(sha256_, 64, crypto::HexCase::upper) || length_ < 1 || length_ > MAX_INSTALLER_BYTES ||
        !valid_range(updater_protocol_) || !valid_range(install_layout_) || target_.path != TARGET_NAME ||
        target_.length != length_ || target_.hashes.size() != 1 || target_.hashes[0].first != "sha256" ||
        target_.hashes[0].second != ascii::to_lower(sha256_)) {
        fail("native update candidate is invalid");
    }
}

std::string_view to_string(NativeUpdateStatus status) noexcept {
    switch (status) {
        case NativeUpdateStatus::CURRENT: return "current";
        case NativeUpdateStatus::UPDATE_AVAILABLE: return "update-available";
        case NativeUpdateStatus::INCOMPATIBLE: return "incompatible";
        case NativeUpdateStatus::UNAVAILABLE: return "unavailable";
    }
    // Reached only for a value outside the enumeration, for example one made by a cast; it reads
    // as unavailable.
    return "unavailable";
}

NativeUpdateCheck::NativeUpdateCheck(NativeUpdateStatus status, std::optional<NativeUpdateCandidate> candidate)
    : status_(status), candidate_(std::move(candidate)) {
    // A candidate is present exactly when the status is UPDATE_AVAILABLE. An incompatible release
    // therefore carries no candidate, and callers may rely on the status alone before reading it.
    if ((status_ == NativeUpdateStatus::UPDATE_AVAILABLE) != candidate_.has_value()) {
        fail("native update check result is invalid");
    }
}

// ---- Target and assessment ----------------------------------------------------------------

NativeUpdateCandidate validate_native_target(const tuf::TargetFile& target) {
    // The target must carry one SHA-256 hash in lower case and no extra field except "custom". A
    // second hash or an unknown field is refused, not ignored.
    if (target.path != TARGET_NAME || target.length < 1 || target.length > MAX_INSTALLER_BYTES ||
        target.hashes.size() != 1 || target.hashes[0].first != "sha256" ||
        !crypto::is_hex(target.hashes[0].second, 64, crypto::HexCase::lower) || target.unrecognized.size() != 1 ||
        target.unrecognized.find("custom") == nullptr) {
        fail("native TUF target is invalid");
    }
    const json::Value* custom = target.unrecognized.find("custom");
    static constexpr std::string_view KEYS[] = {"schema",          "channel",    "platform",
                                                "installerFormat", "releaseSequence", "releaseId",
                                                "appVersion",      "updaterProtocol", "installLayout"};
    // Nine members in total and all nine names found means that no other name is present. The at()
    // calls further down depend on this, since a missing key is ruled out here.
    if (!custom->is_object() || custom->as_object().size() != std::size(KEYS) ||
        !std::all_of(std::begin(KEYS), std::end(KEYS), [&](std::string_view k) { return custom->find(k) != nullptr; })) {
        fail("native TUF target custom data is invalid");
    }
    // Tests the JSON type before reading the string, so a number or null in one of these fields
    // counts as a mismatch.
    const auto text_is = [&](std::string_view key, std::string_view expected) {
        const json::Value& v = custom->at(key);
        return v.is_string() && v.as_string() == expected;
    };
    const json::Value& sequence = custom->at("releaseSequence");
    const json::Value& release_id = custom->at("releaseId");
    const json::Value& app_version = custom->at("appVersion");
    if (!text_is("schema", TARGET_CUSTOM_SCHEMA) || !text_is("channel", TARGET_CHANNEL) ||
        !text_is("platform", TARGET_PLATFORM) || !text_is("installerFormat", TARGET_INSTALLER_FORMAT) ||
        !sequence.is_int64() || !bounded(sequence.as_int64()) || !release_id.is_string() ||
        !is_release_id(release_id.as_string()) || !app_version.is_string() || !is_app_version(app_version.as_string())) {
        fail("native TUF target is incompatible");
    }
    const std::optional<VersionRange> protocol = range_of(custom->find("updaterProtocol"));
    if (!protocol) fail("native target updater protocol range is invalid");
    const std::optional<VersionRange> layout = range_of(custom->find("installLayout"));
    if (!layout) fail("native target install layout range is invalid");
    // Only the sequence, the id and the version come from the target; the identity's own protocol
    // and layout numbers are left at their defaults, and the supported ranges go to the candidate.
    // The constructor also cross-checks the three: sequence 41 with a version ending in ".40"
    // passes the tests above but throws here.
    NativeReleaseIdentity identity(sequence.as_int64(), release_id.as_string(), app_version.as_string());
    return NativeUpdateCandidate(std::move(identity), ascii::to_upper(target.hashes[0].second), target.length,
                                 *protocol, *layout, target);
}

NativeUpdateCheck assess_native_candidate(const NativeReleaseIdentity& current, const NativeUpdateCandidate& candidate) {
    const NativeReleaseIdentity& offered = candidate.identity();
    // An older offer counts as current, so the check never proposes a downgrade.
    if (offered.release_sequence() < current.release_sequence()) return NativeUpdateCheck(NativeUpdateStatus::CURRENT);
    if (offered.release_sequence() == current.release_sequence()) {
        if (offered.release_id() == current.release_id() && offered.app_version() == current.app_version()) {
            return NativeUpdateCheck(NativeUpdateStatus::CURRENT);
        }
        // One sequence number must stand for one release. When the same number comes with another
        // id or version, neither can be preferred, so this is an error and not a status.
        fail("native release sequence has an equivocal identity");
    }
    // Both ranges must admit the running build. If the offer supports protocols 2 to 3 and the
    // build has protocol 1, the result is INCOMPATIBLE, even though the release is newer.
    if (candidate.updater_protocol().contains(current.updater_protocol()) &&
        candidate.install_layout().contains(current.install_layout())) {
        return NativeUpdateCheck(NativeUpdateStatus::UPDATE_AVAILABLE, candidate);
    }
    return NativeUpdateCheck(NativeUpdateStatus::INCOMPATIBLE);
}

NativeUpdateCheck check_with_updater(const NativeReleaseIdentity& current, rwp::TufUpdater& updater) {
    // The order matters: the target is looked up only after the metadata has been refreshed and
    // its expiry horizons checked. An exception from any of these steps goes to the caller, which
    // may then try its other metadata directory.
    updater.refresh();
    updater.validate_final_expiry_horizons();
    const std::optional<tuf::TargetFile> target = updater.get_targetinfo(TARGET_NAME);
    if (!target) fail("native TUF target is absent");
    return assess_native_candidate(current, validate_native_target(*target));
}

// ---- Network and updater ----------------------------------------------------------------------

StrictNativeHttpsFetcher::StrictNativeHttpsFetcher(double timeout_seconds, std::optional<rwp::HttpsOpener> opener)
    : rwp::StrictHttpsFetcher(timeout_seconds, std::move(opener), NATIVE_REPOSITORY) {}

NativeRegularRootUpdater::NativeRegularRootUpdater(const fs::path& metadata_dir, const fs::path& target_dir,
                                                   std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                   const Clock& clock)
    : rwp::RegularRootUpdater(metadata_dir, target_dir, bootstrap_root, fetcher, clock, NATIVE_REPOSITORY) {}

std::unique_ptr<rwp::TufUpdater> default_updater_factory(const fs::path& metadata_dir, const fs::path& target_dir,
                                                         std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                         const Clock& clock) {
    return std::make_unique<NativeRegularRootUpdater>(metadata_dir, target_dir, bootstrap_root, fetcher, clock);
}

// ---- Local state -------------------------------------------------------------------------------

fs::path detail::validate_direct_directory(const fs::path& path) {
    return rwp::detail::validate_direct_directory(path, NATIVE_REPOSITORY);
}

files::LockFile detail::exclusive_native_update_lock(const fs::path& update_dir) {
    return rwp::detail::exclusive_update_lock(update_dir, NATIVE_REPOSITORY);
}

NativeUpdateDirectories validate_native_update_state(const fs::path& state_root) {
    if (!state_root.is_absolute()) fail("launcher state root is invalid");
    fs::path root = state_root.lexically_normal();
    // A path with a trailing separator has an empty last component after normalising, so "/a/b/"
    // is cut back to "/a/b". The filesystem root is left alone because it has no name to recover.
    if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
    NativeUpdateDirectories d;
    // Parents are checked before their children, and each child path is built from the value
    // returned for its parent, not from the caller's text.
    d.state_root = detail::validate_direct_directory(root);
    d.update = detail::validate_direct_directory(d.state_root / "native-update");
    d.metadata = detail::validate_direct_directory(d.update / "metadata");
    d.root_history = detail::validate_direct_directory(d.metadata / "root_history");
    d.metadata_staging = detail::validate_direct_directory(d.update / "metadata-staging");
    d.staging_root_history = detail::validate_direct_directory(d.metadata_staging / "root_history");
    d.targets = detail::validate_direct_directory(d.update / "targets");
    d.staging = detail::validate_direct_directory(d.update / "installer-staging");
    // The parent tests catch a returned path that lies somewhere else than expected, and the set
    // catches two names that ended up as the same path. Adding a directory means changing the set,
    // the parent tests and the count of 8 together.
    const std::set<fs::path> distinct{d.state_root, d.update,        d.metadata, d.root_history, d.metadata_staging,
                                      d.staging_root_history, d.targets, d.staging};
    if (d.update.parent_path() != d.state_root || d.metadata.parent_path() != d.update ||
        d.root_history.parent_path() != d.metadata || d.metadata_staging.parent_path() != d.update ||
        d.staging_root_history.parent_path() != d.metadata_staging || d.targets.parent_path() != d.update ||
        d.staging.parent_path() != d.update || distinct.size() != 8) {
        fail("native update cache escaped its state root");
    }
    return d;
}

// ---- Compiled-in records ------------------------------------------------------------------------

NativeReleaseRecord compiled_launcher_native_release() {
    // The release this build is; a release changes these five values.
    return NativeReleaseRecord{40, "brackmoor-veltane-vessaline-launcher-internal-alpha-20260827-r40",
                               "0.0.0-internal-alpha.20260827.40", 1, 1};
}

std::optional<rwp::TufRootRecord> compiled_launcher_native_tuf_root() {
    // This is not a template, so the compiler checks both branches. The ROOT_JSON constants must
    // therefore be declared even when PRESENT is false.
    if constexpr (!launcher_native_tuf_root::PRESENT) {
        return std::nullopt;
    } else {
        return rwp::TufRootRecord{launcher_native_tuf_root::ROOT_JSON_BASE64, launcher_native_tuf_root::ROOT_JSON_SHA256,
                                  launcher_native_tuf_root::ROOT_JSON_LENGTH};
    }
}

NativeReleaseIdentity load_frozen_native_release_identity(bool packaged, const std::optional<NativeReleaseRecord>& record) {
    if (!packaged) fail("native release identity is unavailable in source mode");
    // Only a record compiled into the executable exists: no lookup that a
    // loose file could answer.
    if (!record) fail("native frozen module is invalid");
    // The five compiled values are checked against each other only when they are loaded, so a
    // release that changes the sequence but not the version or the id fails here at run time. The
    // constructor's sentence is replaced by one that names the loading step.
    try {
        return NativeReleaseIdentity(record->release_sequence, std::string(record->release_id),
                                     std::string(record->app_version), record->updater_protocol,
                                     record->install_layout);
    } catch (const std::exception&) {
        fail("native release identity could not be loaded");
    }
}

// Returns the version of the native root after proving that its key ids and those of the UI root
// do not overlap. With a shared key, one authority could sign for the other.
std::int64_t validate_distinct_trust_roots(std::string_view native_root, std::string_view ui_root) {
    std::int64_t version = 0;
    std::set<std::string> native_ids, ui_ids;
    try {
        version = rwp::validate_root_profile(native_root);
        const auto key_ids = [](std::string_view raw, std::set<std::string>& out) {
            rwp::validate_root_profile(raw);
            // The inner handler gives a parse failure its own sentence; without it the general
            // handler below would report it as invalid trust roots.
            tuf::Envelope<tuf::Root> parsed = [&] {
                try {
                    return tuf::parse_root(raw);
                } catch (const tuf::TufError&) {
                    fail("native TUF root metadata is invalid");
                }
            }();
            for (const auto& [id, key] : parsed.signed_part.keys) out.insert(id);
        };
        key_ids(native_root, native_ids);
        key_ids(ui_root, ui_ids);
    } catch (const NativeUpdateError&) {
        // Rethrown as it is, so that the more exact sentence is not replaced by the general one in
        // the next handler.
        throw;
    } catch (const std::exception&) {
        fail("TUF trust roots are invalid");
    }
    // A single common id is enough to fail: {a, b} against {b, c} stops at b. An empty native set
    // is refused separately, because it shares nothing and would otherwise pass. All listed keys
    // are compared, whatever role uses them.
    if (native_ids.empty() || std::any_of(native_ids.begin(), native_ids.end(),
                                          [&](const std::string& id) { return ui_ids.count(id) != 0; })) {
        fail("native and UI TUF trust authorities are not separate");
    }
    return version;
}

std::string load_frozen_native_tuf_root(bool packaged, const std::optional<rwp::TufRootRecord>& record,
                                        const std::optional<rwp::TufRootRecord>& ui_record) {
    if (!packaged) fail("native TUF root is unavailable in source mode");
    if (!record) fail("native frozen module is invalid");
    try {
        // The callback turns each decoding fault into a NativeUpdateError, which the first handler
        // below lets through unchanged.
        const std::string decoded = rwp::detail::decode_root_record(*record, [](rwp::detail::RootPinFault fault) {
            // A document that does not decode strictly is a broken pin here.
            fail(fault == rwp::detail::RootPinFault::mismatch ? "native TUF root pin does not match"
                                                              : "native TUF root pin is invalid");
        });
        // The UI root is loaded only for the comparison. If it cannot be loaded, the native root
        // is not returned either, since the separation of the two could not be shown.
        const std::string ui = rwp::load_frozen_tuf_root(packaged, ui_record);
        validate_distinct_trust_roots(decoded, ui);
        return decoded;
    } catch (const NativeUpdateError&) {
        throw;
    } catch (const std::exception&) {
        fail("native TUF root could not be loaded");
    }
}

// ---- The start-up check --------------------------------------------------------------------------

NativeUpdateCheck check_native_update(const fs::path& state_root, const CheckOptions& options) {
    // Exceptions from the observer are swallowed, so reporting cannot change the result of the
    // check. The text passed may belong to an exception that is about to be destroyed, so an
    // observer that keeps it must copy it.
    const auto report = [&](std::string_view sentence) {
        if (options.observer) {
            try {
                options.observer(sentence);
            } catch (...) {
            }
        }
    };
    try {
        // Everything from here to the lock runs before a fetcher is created, so a bad identity,
        // root or state directory ends the check without a request through it.
        const NativeReleaseIdentity current =
            options.current ? *options.current : load_frozen_native_release_identity();
        rwp::verify_tuf_runtime_versions(options.version_provider);
        const std::string bootstrap = options.bootstrap_root_provider();
        rwp::validate_root_profile(bootstrap);
        const NativeUpdateDirectories dirs = validate_native_update_state(state_root);
        const Clock& clock = options.clock != nullptr ? *options.clock : default_clock();

        // Held until the try block is left, so one lock covers both attempts below. It lies in the
        // update directory, which must have been validated first.
        const files::LockFile lock = detail::exclusive_native_update_lock(dirs.update);
        // The staging directory is tried first and the main one only if that attempt throws. A
        // failed assessment, such as an equivocal identity, also moves on to the second directory,
        // not just a network or metadata fault.
        for (const fs::path& bank : {dirs.metadata_staging, dirs.metadata}) {
            try {
                // Declared before the updater so that it is destroyed after it, because the
                // updater is built with a reference to this object. Each attempt gets a fresh
                // pair.
                std::unique_ptr<tuf::Fetcher> fetcher = options.fetcher_factory();
                std::unique_ptr<rwp::TufUpdater> updater =
                    options.updater_factory(bank, dirs.targets, bootstrap, *fetcher, clock);
                // Any status returned here is final: CURRENT or INCOMPATIBLE from the first
                // directory ends the loop just as UPDATE_AVAILABLE does.
                return check_with_updater(current, *updater);
            } catch (const std::exception& e) {
                report(e.what());
            }
        }
        // Reached only when both attempts have thrown. The handler just below catches it, so the
        // observer hears one sentence for each attempt and then this one.
        fail("native TUF metadata banks are unavailable");
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        // Takes whatever is not a std::exception. The loop does not catch such a value, so it
        // skips any remaining attempt and arrives here directly.
        report("native update check failed");
    }
    // Every caught failure ends here, so the caller gets a status instead of an exception; the
    // reason is passed only to the observer.
    return NativeUpdateCheck(NativeUpdateStatus::UNAVAILABLE);
}

}  // namespace brackmoor::launcher::native_update
