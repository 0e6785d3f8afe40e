/*
 * Sets the rules that the web UI update client adds to a general TUF updater: which root is
 * acceptable, which URLs may be requested, how long metadata may stay valid and how files are
 * read. load_frozen_tuf_root supplies the compiled-in root that a RegularRootUpdater starts from,
 * and StrictHttpsFetcher passes each URL through validate_url before a request.
 * validate_root_profile is the common gate for the compiled-in root, downloaded roots and cached
 * ones. The calls trusted_versions and validate_final_expiry_horizons need the timestamp, snapshot
 * and targets roles loaded first and fail otherwise. RepositorySettings carries the origin, layout
 * and error sentences, so the URL, fetch and directory rules can serve another repository.
 */
#include "launcher/shell/remote_web_payload/foundation.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "launcher/launcher_ui_tuf_root.hpp"
#include "launcher/shell/tuf/errors.hpp"
#include "platform/http_client.hpp"

namespace brackmoor::launcher::remote_web_payload {

namespace fs = std::filesystem;
using detail::read_stable_regular;

namespace {

// Used as the raise entry of WEB_UI_REPOSITORY. RepositorySettings::fail calls through that
// pointer, so other settings can raise an error type of their own.
[[noreturn]] void raise_remote(const char* sentence) { throw RemoteWebPayloadError(sentence); }

[[noreturn]] void fail(const char* sentence) { throw RemoteWebPayloadError(sentence); }

// Replaces the detailed sentence of validate_root_profile with the caller's, so the message says
// which stored root was at fault.
std::int64_t profile_version_or(std::string_view raw, const char* sentence) {
    try {
        return validate_root_profile(raw);
    } catch (const RemoteWebPayloadError&) {
        fail(sentence);
    }
}

fs::path history_path(const fs::path& metadata_dir, std::int64_t version) {
    return metadata_dir / "root_history" / (std::to_string(version) + ".root.json");
}

// At most eighteen digits and no leading zero, as for the file names in a bank's history: 7
// passes, while 07, 0 and an empty text do not.
bool is_decimal_version(std::string_view text) {
    if (text.empty() || text.size() > 18 || text[0] == '0') return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// The sentences are matched to the fields of RepositorySentences by position, so swapping two of
// them reports the wrong fault without a compile error.
const RepositorySettings WEB_UI_REPOSITORY{
    launcher::REPOSITORY_ORIGIN,
    "/launcher-ui/tuf/",
    TARGET_NAME,
    USER_AGENT,
    RepositorySentences{
        "TUF URL is invalid",
        "TUF URL escaped the pinned HTTPS origin",
        "TUF URL escaped the frozen repository layout",
        "TUF timeout is invalid",
        "TUF server returned a non-canonical response",
        "TUF server returned an HTTP error",
        "TUF HTTPS request failed",
        "launcher update cache is unavailable",
        "launcher update cache is indirect",
        "launcher update lock is unsafe",
        "another launcher update is active",
        "TUF launcher targets role exceeds its fixed authority",
    },
    &raise_remote,
};

std::string RepositorySettings::metadata_base_url() const {
    return std::string(origin).append(prefix).append("metadata/");
}

std::string RepositorySettings::target_base_url() const {
    return std::string(origin).append(prefix).append("targets/");
}

// Gives the whole text after "://", a port included if the origin has one, because validate_url
// compares it with the entire authority. An origin without a scheme gives an empty host.
std::string_view RepositorySettings::host() const {
    const std::size_t at = origin.find("://");
    return at == std::string_view::npos ? std::string_view() : origin.substr(at + 3);
}

// Callers count on not getting control back: validate_url ends on this call without returning a
// value.
void RepositorySettings::fail(const char* sentence) const {
    raise(sentence);
    throw RemoteWebPayloadError(sentence);  // a raise that returned
}

std::string_view repository_origin() { return launcher::REPOSITORY_ORIGIN; }
// Variables of one source file are initialized from top to bottom, so these two must stay below
// WEB_UI_REPOSITORY, which they read.
const std::string METADATA_BASE_URL = WEB_UI_REPOSITORY.metadata_base_url();
const std::string TARGET_BASE_URL = WEB_UI_REPOSITORY.target_base_url();

tuf::UpdaterConfig detail::updater_config() {
    tuf::UpdaterConfig config;
    config.max_root_rotations = MAX_ROOT_ROTATIONS;
    // No delegations are followed, in line with get_targetinfo, which refuses a targets role that
    // has them.
    config.max_delegations = 0;
    config.root_max_length = MAX_ROOT_BYTES;
    config.timestamp_max_length = MAX_TIMESTAMP_BYTES;
    config.snapshot_max_length = MAX_SNAPSHOT_BYTES;
    config.targets_max_length = MAX_TARGETS_BYTES;
    // Targets are requested as digest, dot and name, the one form of target URL that validate_url
    // accepts.
    config.prefix_targets_with_hash = true;
    return config;
}

// ---- Updater ------------------------------------------------------------------------

RegularRootUpdater::RegularRootUpdater(const fs::path& metadata_dir, const fs::path& target_dir,
                                       std::string_view bootstrap_root, tuf::Fetcher& fetcher, const Clock& clock,
                                       const RepositorySettings& settings)
    : tuf::Updater(metadata_dir, settings.metadata_base_url(), target_dir, settings.target_base_url(), fetcher,
                   detail::updater_config(), bootstrap_root, clock),
      settings_(settings) {}

// Makes root.json a copy of the trusted root's history file. The history entry is the source, so
// it has to be stored before this runs; root.json is never used to repair the history.
void RegularRootUpdater::update_root_copy() {
    const std::int64_t version = trusted_root().common.version;
    const std::string current = read_stable_regular(history_path(metadata_dir(), version), MAX_ROOT_BYTES);
    // The file was found by its name, so its content must state the same version. Otherwise a root
    // stored under the wrong number would be copied.
    if (profile_version_or(current, "TUF current root profile is invalid") != version) {
        fail("TUF current root profile is invalid");
    }

    const fs::path copy = metadata_dir() / "root.json";
    std::optional<files::EntryInfo> entry;
    try {
        entry = files::examine_entry(copy);
    } catch (const files::FileError&) {
        fail("TUF compatibility root could not be persisted");
    }
    if (entry) {
        // A link, or a second name for the same file, is refused before the content is read.
        if (entry->type != files::EntryType::regular || entry->links != 1) fail("TUF compatibility root is indirect");
        const std::string existing = read_stable_regular(copy, MAX_ROOT_BYTES);
        const std::int64_t existing_version = profile_version_or(existing, "TUF current root profile is invalid");
        // The copy is never moved backwards. With a trusted root of version 4 and a root.json of
        // version 5, the copy stays if 5.root.json in the history holds the same bytes, and is
        // refused if that file is missing or differs.
        if (existing_version > version) {
            std::string history;
            try {
                history = read_stable_regular(history_path(metadata_dir(), existing_version), MAX_ROOT_BYTES);
            } catch (const RemoteWebPayloadError&) {
                fail("TUF compatibility root is not in root history");
            }
            if (history != existing) fail("TUF compatibility root is not in root history");
            return;
        }
        // Already the current root: writing it again would change nothing.
        if (existing_version == version && existing == current) return;
    }
    // Reached when root.json is absent, is older than the trusted root, or has the same version
    // with other bytes.
    try {
        files::replace_durably(copy, current, {.mode = 0600, .temp_prefix = ".root.", .temp_suffix = ".tmp"});
    } catch (const files::FileError&) {
        fail("TUF compatibility root could not be persisted");
    }
    // Read back from disk, so success means that the file now holds these bytes and not just that
    // the write reported no error.
    if (read_stable_regular(copy, MAX_ROOT_BYTES) != current) fail("TUF compatibility root copy changed");
}

// The version is dropped; what counts is the exception, which refuses a root that breaks the
// deployment profile.
void RegularRootUpdater::check_root_policy(std::string_view bytes) { validate_root_profile(bytes); }

// The lookup comes first and its result is held back until the whole targets role has been
// checked. A role that lists the expected file and one more is refused, even though the lookup
// itself succeeded. A path the role does not list can still give an empty result.
std::optional<tuf::TargetFile> RegularRootUpdater::get_targetinfo(std::string_view target_path) {
    std::optional<tuf::TargetFile> found = tuf::Updater::get_targetinfo(target_path);
    const tuf::Targets* targets = trusted_targets();
    if (targets == nullptr || targets->has_delegations || !targets->common.unrecognized.empty() ||
        targets->targets.size() != 1 || targets->targets.begin()->first != settings_.target_name) {
        settings_.fail(settings_.sentences.targets_authority);
    }
    return found;
}

// Gives the versions in the order root, timestamp, snapshot, targets, the same order as
// metadata_fingerprints uses for its digests.
TrustedVersions RegularRootUpdater::trusted_versions() {
    const tuf::Timestamp* timestamp = trusted_timestamp();
    const tuf::Snapshot* snapshot = trusted_snapshot();
    const tuf::Targets* targets = trusted_targets();
    // A null pointer means that the role has not been loaded, so this fails before a refresh and
    // target lookup have brought in all of them.
    if (timestamp == nullptr || snapshot == nullptr || targets == nullptr) fail("TUF trusted metadata is incomplete");
    if (trusted_root().common.type != tuf::RoleType::root || timestamp->common.type != tuf::RoleType::timestamp ||
        snapshot->common.type != tuf::RoleType::snapshot || targets->common.type != tuf::RoleType::targets) {
        fail("TUF trusted metadata types differ");
    }
    const TrustedVersions versions{trusted_root().common.version, timestamp->common.version, snapshot->common.version,
                                   targets->common.version};
    for (std::int64_t v : versions) {
        if (v < 1) fail("TUF trusted metadata version is invalid");
    }
    return versions;
}

void RegularRootUpdater::validate_final_expiry_horizons() {
    const tuf::Timestamp* timestamp = trusted_timestamp();
    const tuf::Snapshot* snapshot = trusted_snapshot();
    const tuf::Targets* targets = trusted_targets();
    if (timestamp == nullptr || snapshot == nullptr || targets == nullptr) fail("TUF trusted metadata is incomplete");
    // Read once, so the four roles are judged against the same moment.
    const auto now = clock().now();
    const std::pair<tuf::TimePoint, std::chrono::hours> checks[] = {
        {trusted_root().common.expires, MAX_ACTIVE_ROOT_HORIZON},
        {targets->common.expires, MAX_TARGETS_HORIZON},
        {snapshot->common.expires, MAX_SNAPSHOT_HORIZON},
        {timestamp->common.expires, MAX_TIMESTAMP_HORIZON},
    };
    for (const auto& [expires, horizon] : checks) {
        // For a horizon H, an expiry equal to now fails, one at now + H passes and one just after
        // it fails. The upper bound refuses metadata signed to stay valid longer than the policy
        // allows, even if its signatures are good.
        if (!(expires > now) || expires > now + horizon) fail("TUF trusted metadata expiry exceeds policy");
    }
}

std::unique_ptr<TufUpdater> default_updater_factory(const fs::path& metadata_dir, const fs::path& target_dir,
                                                    std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                    const Clock& clock) {
    return std::make_unique<RegularRootUpdater>(metadata_dir, target_dir, bootstrap_root, fetcher, clock);
}

// ---- Root profile -----------------------------------------------------------------

std::int64_t validate_root_profile(std::string_view raw) {
    // The size is checked before parsing, so an oversized document never reaches the JSON reader.
    if (raw.empty() || raw.size() > MAX_ROOT_BYTES) fail("TUF root metadata is invalid");
    // Read as listed: a missing role, a repeated key id or an unreadable
    // key is a profile fault with its own sentence below, not unreadable
    // metadata. Nothing in it is trusted before every step has passed.
    std::optional<tuf::Envelope<tuf::Root>> parsed;
    try {
        parsed = tuf::parse_root(raw, tuf::RootReading::as_listed);
    } catch (const tuf::TufError&) {
        fail("TUF root metadata is invalid");
    }
    const tuf::Root& root = parsed->signed_part;

    struct Profile {
        std::string_view role;
        std::int64_t threshold;
        std::size_t keys;
    };
    // Threshold and number of keys for each role: root and targets need two signatures out of
    // three keys, snapshot and timestamp one out of one. That makes 3 + 3 + 1 + 1 = 8 key ids in a
    // valid root.
    static constexpr Profile PROFILE[] = {{"root", 2, 3}, {"targets", 2, 3}, {"snapshot", 1, 1}, {"timestamp", 1, 1}};
    // Equal counts together with each expected name present leave no room for a fifth role.
    const bool four_roles = root.roles.size() == std::size(PROFILE) &&
                            std::all_of(std::begin(PROFILE), std::end(PROFILE),
                                        [&](const Profile& p) { return root.roles.count(p.role) == 1; });
    if (!root.consistent_snapshot || !four_roles || !root.common.unrecognized.empty() || root.common.version < 1) {
        fail("TUF root deployment profile is invalid");
    }

    std::set<std::string, std::less<>> listed;
    for (const Profile& p : PROFILE) {
        const tuf::Role& role = root.roles.find(p.role)->second;
        // A set beside the list exposes repeats: the ids a, a, b are three entries but two
        // distinct keys, which would weaken a threshold of two.
        const std::set<std::string_view> distinct(role.keyids.begin(), role.keyids.end());
        if (role.threshold != p.threshold || role.keyids.size() != p.keys || distinct.size() != p.keys ||
            !role.unrecognized.empty()) {
            fail("TUF role threshold profile is invalid");
        }
        for (const std::string& id : role.keyids) {
            // One set is shared by the four roles, so an id used by two of them fails on the
            // second insert and no key can sign for more than one role.
            if (!listed.insert(id).second) fail("TUF role keys must be pairwise disjoint");
        }
    }

    // Equal sizes, and each key found among the listed ids, prove both directions at once: no key
    // is unused and no listed id lacks its key. The lenient reading above leaves this check to be
    // made here.
    if (root.keys.size() != listed.size()) fail("TUF root contains unauthorized extra keys");
    for (const auto& [id, key] : root.keys) {
        if (listed.find(id) == listed.end()) fail("TUF root contains unauthorized extra keys");
    }

    std::set<std::string, std::less<>> publics;
    for (const auto& [id, key] : root.keys) {
        const json::Value* pub = key.keyval.find("public");
        // The key value must have exactly one field, "public", with 64 lower-case hex digits,
        // which is a 32-byte Ed25519 key.
        const bool shaped = crypto::is_hex(id, 64, crypto::HexCase::lower) && key.keytype == "ed25519" &&
                            key.scheme == "ed25519" && key.unrecognized.empty() && key.keyval.size() == 1 &&
                            pub != nullptr && pub->is_string() &&
                            crypto::is_hex(pub->as_string(), 64, crypto::HexCase::lower);
        if (!shaped) fail("TUF key profile is unsupported");
        // The key id has to be the SHA-256 of the key's canonical JSON. The object is rebuilt from
        // the checked fields and hashed, so an id cannot stand for another key. Changing a field
        // or the letter case here would make valid ids mismatch.
        const json::Value canonical = json::Object{{"keytype", "ed25519"},
                                                   {"keyval", json::Object{{"public", pub->as_string()}}},
                                                   {"scheme", "ed25519"}};
        const std::string expected = crypto::sha256_hex(json::to_tuf_canonical_json(canonical), crypto::HexCase::lower);
        if (expected != id || !publics.insert(pub->as_string()).second) fail("TUF key profile is unsupported");
    }

    try {
        // Comes last, when the root role and its keys are known to fit the profile. It shows that
        // the root is signed by its own keys, not that it descends from the bootstrap;
        // trusted_roots and the updater's rotation settle that.
        tuf::verify_delegate(root, "root", parsed->signed_bytes, parsed->signatures);
    } catch (const tuf::TufError&) {
        fail("TUF root does not meet its own signature threshold");
    }
    return root.common.version;
}

// ---- Compiled-in root ----------------------------------------------------------------

bool packaged_build() noexcept {
#ifdef BRACKMOOR_PACKAGED_BUILD
    return true;
#else
    return false;
#endif
}

std::optional<TufRootRecord> compiled_launcher_ui_tuf_root() {
    // Outside a template both branches must still compile, so the generated header has to declare
    // the three constants even when PRESENT is false.
    if constexpr (!launcher_ui_tuf_root::PRESENT) {
        return std::nullopt;
    } else {
        return TufRootRecord{launcher_ui_tuf_root::ROOT_JSON_BASE64, launcher_ui_tuf_root::ROOT_JSON_SHA256,
                             launcher_ui_tuf_root::ROOT_JSON_LENGTH};
    }
}

std::string load_frozen_tuf_root(bool packaged, const std::optional<TufRootRecord>& record) {
    if (!packaged) fail("TUF root is unavailable in source mode");
    // Only a record compiled into the executable exists here: there is no
    // module lookup that a loose file could answer.
    if (!record) fail("TUF root module is invalid");
    try {
        // Each case throws, so none runs into the next, and the three faults keep separate
        // sentences.
        const std::string decoded = detail::decode_root_record(*record, [](detail::RootPinFault fault) {
            switch (fault) {
                case detail::RootPinFault::invalid: fail("TUF root pin is invalid");
                case detail::RootPinFault::undecodable: fail("TUF root could not be loaded");
                case detail::RootPinFault::mismatch: fail("TUF root pin does not match");
            }
        });
        // A matching digest proves that the bytes are the pinned ones, not that they form an
        // acceptable root, so the profile is checked as well.
        validate_root_profile(decoded);
        return decoded;
    } catch (const RemoteWebPayloadError&) {
        // Rethrown ahead of the general handler, which would replace the specific sentence with
        // the one for loading.
        throw;
    } catch (const std::exception&) {
        fail("TUF root could not be loaded");
    }
}

// Checks the record's shape, then decodes, then compares length and digest. The caller's refuse
// function chooses the error to throw, so the same decoding can serve a root with other messages.
std::string detail::decode_root_record(const TufRootRecord& record, const std::function<void(RootPinFault)>& refuse) {
    const auto refused = [&](RootPinFault fault) {
        refuse(fault);
        throw std::runtime_error("root pin refused");  // a refusal that returned
    };
    const bool ascii = std::all_of(record.root_json_base64.begin(), record.root_json_base64.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The digest in the record is upper-case hex. The comparison below is made on text and hashes
    // to upper case for that reason, unlike key ids, which are lower case.
    if (!ascii || !crypto::is_hex(record.root_json_sha256, 64, crypto::HexCase::upper) || record.root_json_length < 1 ||
        record.root_json_length > static_cast<std::int64_t>(MAX_ROOT_BYTES)) {
        refused(RootPinFault::invalid);
    }
    std::string decoded;
    try {
        decoded = base64::decode(record.root_json_base64);
    } catch (const std::exception&) {
        refused(RootPinFault::undecodable);
    }
    // The length is known to be at least 1 here, so the cast to an unsigned size keeps its value.
    if (decoded.size() != static_cast<std::size_t>(record.root_json_length) ||
        !crypto::constant_time_equal(crypto::sha256_hex(decoded, crypto::HexCase::upper), record.root_json_sha256)) {
        refused(RootPinFault::mismatch);
    }
    return decoded;
}

// ---- Runtime versions ----------------------------------------------------------------

const std::array<ExpectedDistribution, 3>& expected_distributions() {
    // The OpenSSL and libcurl entries come from the headers this was compiled with, while
    // installed_component_version asks the libraries in use. Comparing them notices a library that
    // differs from its headers.
    static const std::array<ExpectedDistribution, 3> table = {{
        {TUF_CLIENT_COMPONENT, TUF_CLIENT_VERSION},
        {OPENSSL_COMPONENT, OPENSSL_VERSION_STR},
        {LIBCURL_COMPONENT, LIBCURL_VERSION},
    }};
    return table;
}

std::string installed_component_version(std::string_view component) {
    // This answer is the table's own constant; the other two components are asked at run time.
    if (component == TUF_CLIENT_COMPONENT) return std::string(TUF_CLIENT_VERSION);
    if (component == OPENSSL_COMPONENT) {
        const char* text = OpenSSL_version(OPENSSL_VERSION_STRING);
        if (text == nullptr) throw std::runtime_error("component version is unavailable");
        return text;
    }
    if (component == LIBCURL_COMPONENT) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info == nullptr || info->version == nullptr) throw std::runtime_error("component version is unavailable");
        return info->version;
    }
    throw std::runtime_error("component version is unavailable");
}

// Versions must be equal as text, so even a newer patch release is refused. An exception from the
// provider, of whatever type, counts as an unavailable component.
void verify_tuf_runtime_versions(const VersionProvider& get_version) {
    for (const ExpectedDistribution& expected : expected_distributions()) {
        std::string version;
        try {
            version = get_version(expected.name);
        } catch (...) {
            fail("TUF runtime dependency is unavailable");
        }
        if (version != expected.version) fail("TUF runtime dependency version differs");
    }
}

// ---- URL rule and fetcher --------------------------------------------------------------

std::string detail::validate_url(std::string_view url, bool allow_metadata, bool allow_target,
                                 const RepositorySettings& settings) {
    const auto& s = settings.sentences;
    for (char c : url) {
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) settings.fail(s.url_invalid);
    }
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) settings.fail(s.url_invalid);
    const std::string_view scheme = url.substr(0, scheme_end);
    std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first slash, question mark or hash, so a question mark straight
    // after the host is not taken for part of it.
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The port, when there is one, must be a number in range.
    const std::size_t at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::size_t colon = host_port.rfind(':');
    // A bracketed IPv6 host has colons of its own, so the port check is skipped for it. The
    // comparison of the whole authority below still decides.
    if (colon != std::string_view::npos && host_port.find(']') == std::string_view::npos) {
        const std::string_view port = host_port.substr(colon + 1);
        // Five digits keep the value at 99999 or less, so it cannot overflow before the range
        // check: 65535 passes and 65536 fails.
        if (port.size() > 5) settings.fail(s.url_invalid);
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') settings.fail(s.url_invalid);
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) settings.fail(s.url_invalid);
    }

    const std::size_t query = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, query);
    bool escaped = false;
    // A percent escape such as %2e or %2F is refused and not decoded, so the path matched below is
    // literally the one requested.
    for (std::size_t i = 0; i + 2 < path.size() + 0 && !escaped; ++i) {
        escaped = path[i] == '%' && crypto::hex_digit_value(path[i + 1]) >= 0 && crypto::hex_digit_value(path[i + 2]) >= 0;
    }
    // The comparison is exact: an upper-case scheme, user information, or a port that the origin
    // does not have is refused here. So is an empty query, since the bare question mark is enough.
    if (scheme != "https" || authority != settings.host() || query != std::string_view::npos || escaped) {
        settings.fail(s.url_escaped_origin);
    }

    const std::string metadata_prefix = std::string(settings.prefix) + "metadata/";
    const std::string target_prefix = std::string(settings.prefix) + "targets/";
    if (allow_metadata && path.starts_with(metadata_prefix)) {
        const std::string_view name = path.substr(metadata_prefix.size());
        if (name == "timestamp.json") return std::string(path);
        // Splits at the first dot, so 7.snapshot.json gives version 7 and role snapshot.json. A
        // bare snapshot.json and 7.timestamp.json both fail: timestamp is the one metadata file
        // requested without a version.
        const std::size_t dot = name.find('.');
        if (dot != std::string_view::npos && is_decimal_version(name.substr(0, dot))) {
            const std::string_view role = name.substr(dot + 1);
            if (role == "root.json" || role == "snapshot.json" || role == "targets.json") return std::string(path);
        }
    }
    if (allow_target && path.starts_with(target_prefix)) {
        const std::string_view name = path.substr(target_prefix.size());
        // 65 is the 64 digits of the digest plus the dot, so with a target name of 10 characters
        // the whole name must have 75. The length is tested first, which keeps the index and
        // substrings below in range.
        if (name.size() == 65 + settings.target_name.size() &&
            crypto::is_hex(name.substr(0, 64), 64, crypto::HexCase::lower) && name[64] == '.' &&
            name.substr(65) == settings.target_name) {
            return std::string(path);
        }
    }
    settings.fail(s.url_escaped_layout);
}

StrictHttpsFetcher::StrictHttpsFetcher(double timeout_seconds, std::optional<HttpsOpener> opener,
                                       const RepositorySettings& settings)
    : opener_(std::move(opener)), settings_(settings) {
    // The test for a finite number is needed because NaN compares false with both bounds and would
    // pass them.
    if (!std::isfinite(timeout_seconds) || timeout_seconds < 0.1 || timeout_seconds > 6.0) {
        settings.fail(settings.sentences.timeout_invalid);
    }
    // Rounds up to whole milliseconds, so 1.2345 seconds becomes 1235.
    timeout_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_seconds * 1000.0)));
}

// Checks the URL, streams the body to on_chunk and turns failures into the TUF client's download
// errors. Size and content of the body are for the caller to check.
void StrictHttpsFetcher::fetch(const std::string& url, const std::function<void(std::string_view)>& on_chunk) {
    detail::validate_url(url, true, true, settings_);
    const auto& s = settings_.sentences;

    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/octet-stream, application/json"},
                       {"User-Agent", std::string(settings_.user_agent)}};
    platform::HttpClientOptions options;
    options.connect_timeout = timeout_;
    options.total_timeout = std::nullopt;  // a pack may take long; each read is bounded instead
    // Each wait for data is limited, so a slow but steady download can go on while a silent server
    // is given up.
    options.stall_timeout = timeout_;
    options.max_body_bytes = std::numeric_limits<std::size_t>::max();  // the caller bounds the body
    options.receive_buffer_bytes = NETWORK_CHUNK_BYTES;
    // An opener changes the CA file and the connection target. The URL stays the one already
    // validated, and the same checks of the response apply.
    if (opener_) {
        options.ca_file = opener_->ca_file;
        options.connect_to = opener_->connect_to;
    }
    // A 301 or a 404 is an HTTP error, while a 204, or a 200 whose final URL is not the requested
    // one, is a non-canonical response. Both carry the status.
    const auto check_head = [&](const platform::HttpResponse& head) {
        if (head.status >= 300 || head.status < 200) throw tuf::DownloadHttpError(s.http_error, head.status);
        if (head.status != 200 || head.effective_url != url) {
            throw tuf::DownloadHttpError(s.non_canonical_response, head.status);
        }
    };
    try {
        platform::http_stream(request, options, check_head, [&](std::string_view chunk) {
            // Pieces handed on are never larger than NETWORK_CHUNK_BYTES: a chunk of two and a
            // half times that size gives three calls, and an empty one gives none.
            while (!chunk.empty()) {
                const std::size_t n = std::min(chunk.size(), NETWORK_CHUNK_BYTES);
                on_chunk(chunk.substr(0, n));
                chunk.remove_prefix(n);
            }
        });
    } catch (const tuf::DownloadError&) {
        throw;
    } catch (const RemoteWebPayloadError&) {
        throw;
    } catch (const std::exception&) {
        // Other exceptions, including one thrown by on_chunk, end up as the single request
        // sentence; the two types caught above pass through unchanged.
        throw tuf::DownloadError(s.request_failed);
    }
}

// ---- File rules ---------------------------------------------------------------------------

std::string detail::read_stable_regular(const fs::path& path, std::uint64_t maximum) {
    files::ReadResult read;
    try {
        // Asks for a single link, so a file that is also reachable under another name is refused.
        read = files::read_guarded(path, {.max_bytes = static_cast<std::size_t>(maximum), .single_link = true});
    } catch (const files::FileError& e) {
        if (e.kind() == files::FileErrorKind::changed) fail("trusted update file changed while read");
        fail("trusted update file is unavailable");
    }
    // An empty file is treated like a missing one, so callers never receive an empty string.
    if (read.bytes.empty()) fail("trusted update file is unavailable");
    // The explicit move is needed because a member of a local object is not moved on return by
    // itself.
    return std::move(read.bytes);
}

fs::path detail::validate_direct_directory(const fs::path& path, const RepositorySettings& settings) {
    try {
        files::check_direct_directory(path, true);
    } catch (const files::FileError& e) {
        // A directory that is missing or cannot be read is called unavailable; other refusals are
        // reported as an indirect path. The path returned is normalized as text only, which is the
        // form same_resolved compares.
        if (e.kind() == files::FileErrorKind::not_found || e.kind() == files::FileErrorKind::io) {
            settings.fail(settings.sentences.cache_unavailable);
        }
        settings.fail(settings.sentences.cache_indirect);
    }
    return path.lexically_normal();
}

}  // namespace brackmoor::launcher::remote_web_payload
