/*
 * Keeps the launcher's saved choices as checked values and converts them to and from a one-line
 * JSON record. Loading reads the file under a size limit, parses it and ends in the constructors,
 * which hold the rules, so a decoded record and one built in code pass the same checks. Saving
 * runs the other way, through to_payload and encode_preferences. An absent file yields the
 * defaults, but a damaged one throws. Further functions judge the file's entry by owner and type
 * without reading its content, and move the file aside.
 */
#include "launcher/launch/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/core/local_app_data.hpp"
#include "launcher/launch/core/record_file.hpp"
#include "launcher/launch/private_api/records.hpp"
#include "launcher/launch/service_origins.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RECORD_NOUN = "preferences";
constexpr const char* VALUES_INVALID = "preferences values are invalid";
constexpr const char* NOT_SET_ASIDE = "preferences could not be set aside";

[[noreturn]] void refuse(const std::string& sentence) { throw PreferencesError(sentence); }

// A refusal that the decoder reports as "preferences values are invalid"
// (the kind errors of the record fields).
class PreferencesKindError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Equal size plus the presence of each listed key excludes both missing and extra keys. The listed
// keys must be distinct, or the size test would be wrong.
bool has_exact_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return value.as_object().contains(k); });
}

void check_id(std::string_view value, const char* name) {
    if (!detail::is_option_id(value)) refuse(std::string("invalid ") + name);
}

// Returns a reference into the payload, which must outlive it. A wrong kind throws
// PreferencesKindError, not PreferencesError, so that LauncherPreferences::from_payload can
// replace the wording.
const std::string& id_text(const json::Value& value, const char* name) {
    if (!value.is_string()) throw PreferencesKindError(std::string(name) + " must be text");
    return value.as_string();
}

}  // namespace

StableSelectionIds::StableSelectionIds(std::string reserve_id, std::string spawn_id, std::string loadout_id,
                                       std::string time_id)
    : reserve_id_(std::move(reserve_id)), spawn_id_(std::move(spawn_id)), loadout_id_(std::move(loadout_id)),
      time_id_(std::move(time_id)) {
    // The checks read the members, since the parameters have been moved from by now.
    check_id(reserve_id_, "reserve_id");
    check_id(spawn_id_, "spawn_id");
    check_id(loadout_id_, "loadout_id");
    check_id(time_id_, "time_id");
}

StableSelectionIds StableSelectionIds::from_payload(const json::Value& payload) {
    if (!has_exact_keys(payload, {"reserve_id", "spawn_id", "loadout_id", "time_id"})) {
        refuse("invalid last_selection object");
    }
    // Kind and pattern field by field, as the constructor checks them.
    const std::string& reserve = id_text(payload.at("reserve_id"), "reserve_id");
    // Checked here and not left to the constructor, so that the first bad field decides the
    // report: a malformed spawn_id followed by a numeric loadout_id gives "invalid spawn_id", not
    // a kind error.
    check_id(reserve, "reserve_id");
    const std::string& spawn = id_text(payload.at("spawn_id"), "spawn_id");
    check_id(spawn, "spawn_id");
    const std::string& loadout = id_text(payload.at("loadout_id"), "loadout_id");
    check_id(loadout, "loadout_id");
    // The pattern of the last field needs no check of its own here, as the constructor follows at
    // once.
    const std::string& time = id_text(payload.at("time_id"), "time_id");
    return StableSelectionIds(reserve, spawn, loadout, time);
}

// Writes exactly the keys that from_payload demands. A key added on one side only would make saved
// records unreadable.
json::Value StableSelectionIds::to_payload() const {
    return json::Object{{"reserve_id", reserve_id_},
                        {"spawn_id", spawn_id_},
                        {"loadout_id", loadout_id_},
                        {"time_id", time_id_}};
}

// Goes through the full constructor, so the default origins must themselves be canonical or no
// default object could be built.
LauncherPreferences::LauncherPreferences()
    : LauncherPreferences(PREFERENCES_VERSION, std::nullopt, default_graphics_settings(),
                          std::string(DEFAULT_ACCOUNT_ORIGIN), std::string(DEFAULT_RELAY_ORIGIN)) {}

LauncherPreferences::LauncherPreferences(std::int64_t version, std::optional<StableSelectionIds> last_selection,
                                         GraphicsSettings graphics, std::string account_origin,
                                         std::optional<std::string> relay_origin)
    : version_(version), last_selection_(std::move(last_selection)), graphics_(std::move(graphics)),
      account_origin_(std::move(account_origin)), relay_origin_(std::move(relay_origin)) {
    // Must stay the first check: from_payload may pass an empty account origin for a record of
    // another version and relies on the version being refused before the origins are parsed.
    if (version_ != PREFERENCES_VERSION) refuse("unsupported preferences version");
    std::optional<ServiceOrigins> origins;
    try {
        origins.emplace(ServiceOrigins::parse(
            account_origin_, relay_origin_ ? std::optional<std::string_view>(*relay_origin_) : std::nullopt));
    } catch (const LauncherError&) {
        refuse("service origins are invalid");
    }
    // The stored text must equal what the parser writes back; a spelling it accepts but writes
    // differently is refused, not rewritten. Without a parsed relay the stored one must be absent
    // too.
    const bool relay_canonical = origins->relay() ? (relay_origin_ && *relay_origin_ == origins->relay()->origin())
                                                  : !relay_origin_.has_value();
    if (account_origin_ != origins->account().origin() || !relay_canonical) refuse("service origins must be canonical");
}

LauncherPreferences LauncherPreferences::from_payload(const json::Value& payload) {
    if (!has_exact_keys(payload, {"account_origin", "graphics", "last_selection", "relay_origin", "version"})) {
        refuse("invalid preferences object");
    }
    const json::Value& selection_value = payload.at("last_selection");
    // The key must be present even when nothing was selected; null then stands for no selection.
    if (!selection_value.is_null() && !selection_value.is_object()) refuse("invalid last_selection object");
    try {
        std::optional<StableSelectionIds> selection;
        if (!selection_value.is_null()) selection = StableSelectionIds::from_payload(selection_value);
        // The selection and graphics are decoded before the version is judged, so a fault in
        // either is reported ahead of an unsupported version.
        GraphicsSettings graphics = GraphicsSettings::from_payload(payload.at("graphics"));
        const json::Value& version = payload.at("version");
        if (!version.is_integer()) throw PreferencesKindError("version must be an integer");
        // An integer outside the int64 range counts as 0, so as_int64 is not called on a value it
        // cannot hold, and the constructor's version check decides.
        const std::int64_t number = version.is_int64() ? version.as_int64() : 0;
        const json::Value& account = payload.at("account_origin");
        const json::Value& relay = payload.at("relay_origin");
        // Origin kinds are judged only for the current version. A record of another version with,
        // say, a numeric account_origin is reported as an unsupported version instead.
        if (number == PREFERENCES_VERSION && (!account.is_string() || (!relay.is_null() && !relay.is_string()))) {
            refuse("service origins are invalid");
        }
        return LauncherPreferences(number, std::move(selection), std::move(graphics),
                                   account.is_string() ? account.as_string() : std::string(),
                                   relay.is_string() ? std::optional<std::string>(relay.as_string()) : std::nullopt);
    } catch (const PreferencesError&) {
        // Lets a refusal raised above keep its own sentence; the handler below gives all kind
        // errors the same general one.
        throw;
    } catch (const std::invalid_argument&) {
        refuse(VALUES_INVALID);
    }
}

// Absent values are written as null, not left out, because from_payload requires all five keys.
json::Value LauncherPreferences::to_payload() const {
    return json::Object{{"version", version_},
                        {"last_selection", last_selection_ ? last_selection_->to_payload() : json::Value(nullptr)},
                        {"graphics", graphics_.to_payload()},
                        {"account_origin", account_origin_},
                        {"relay_origin", relay_origin_ ? json::Value(*relay_origin_) : json::Value(nullptr)}};
}

// Copies without running the constructor again. That holds as long as no constructor rule involves
// the graphics, since the version and origins are unchanged.
LauncherPreferences LauncherPreferences::with_graphics(const GraphicsSettings& graphics) const {
    LauncherPreferences copy = *this;
    copy.graphics_ = graphics;
    return copy;
}

// Built on the first call and shared from then on; initialization of a local static is
// thread-safe.
const LauncherPreferences& default_preferences() {
    static const LauncherPreferences preferences;
    return preferences;
}

std::string encode_preferences(const LauncherPreferences& preferences) {
    // The canonical form, UTF-8 as it is, on one line.
    std::string bytes = json::to_digest_json(preferences.to_payload()) + '\n';
    // The limit includes the closing newline and equals the one in decode_preferences, so a record
    // written here is never refused there for its size.
    if (bytes.size() > MAX_PREFERENCES_BYTES) refuse("encoded preferences exceed the size limit");
    return bytes;
}

LauncherPreferences decode_preferences(std::string_view data) {
    // Checked before parsing, so an empty document is reported by its size and not as bad JSON.
    if (data.empty() || data.size() > MAX_PREFERENCES_BYTES) refuse("preferences document has an invalid size");
    json::Value document;
    try {
        document = json::parse(data);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) refuse("duplicate JSON object key");
        if (error.kind() == json::ParseErrorKind::constant) refuse("invalid JSON constant: " + error.constant());
        refuse("preferences document is not valid JSON");
    }
    return LauncherPreferences::from_payload(document);
}

fs::path default_preferences_path(const platform::Environment& environment, const platform::DriveMapper& drives,
                                  const std::optional<std::string>& local_app_data) {
    return as_record_error<PreferencesError>([&] {
        return record_file_path("preferences-v2.json", RECORD_NOUN, local_app_data, environment, drives);
    });
}

LauncherPreferences load_preferences(const fs::path& path) {
    const std::optional<std::string> bytes =
        as_record_error<PreferencesError>([&] { return read_record_file(path, RECORD_NOUN, MAX_PREFERENCES_BYTES); });
    // Only an absent record becomes the defaults. Bytes that fail to decode throw, so the caller
    // can tell a damaged file from a first start.
    if (!bytes) return default_preferences();
    return decode_preferences(*bytes);
}

void save_preferences(const fs::path& path, const LauncherPreferences& preferences) {
    // The encoder is handed over as a function, so save_record_file decides when it runs, and a
    // record above the size limit is refused from inside that call.
    as_record_error<PreferencesError>(
        [&] { save_record_file(path, RECORD_NOUN, [&] { return encode_preferences(preferences); }); });
}

namespace {

// The folder of the preferences file, opened without following a link in
// its own name, and the file's own entry in it: nothing when absent.
struct PreferencesEntry {
    files::Fd folder;
    std::string name;
    // Describes the entry itself: for a link, the owner and type of the link and not of its
    // target.
    std::optional<struct stat> status;
};

PreferencesEntry examine_preferences_entry(const fs::path& path, const char* sentence) {
    if (!names_a_file(path)) refuse("path must name a preferences file");
    PreferencesEntry entry;
    entry.name = path.filename().string();
    // A bare file name has an empty parent, which open would reject, so the current directory
    // stands in.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // O_NOFOLLOW covers only the last component; links higher up in the path are still followed.
    entry.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (entry.folder.get() < 0) {
        // A missing folder means a missing file. Any other error, such as a denied permission, is
        // refused so that it does not pass for absence.
        if (errno == ENOENT) return entry;
        refuse(sentence);
    }
    struct stat status {};
    // Looks the name up relative to the opened folder, so renaming the path in between cannot
    // switch to another folder.
    if (::fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.status = status;
    } else if (errno != ENOENT) {
        refuse(sentence);
    }
    return entry;
}

}  // namespace

bool preferences_entry_is_foreign(const fs::path& path) {
    const PreferencesEntry entry = examine_preferences_entry(path, "preferences could not be read");
    // An absent entry is not foreign. Ownership is compared with the effective user, not the real
    // one.
    return entry.status && entry.status->st_uid != ::geteuid();
}

bool preferences_entry_is_blocked(const fs::path& path) {
    const PreferencesEntry entry = examine_preferences_entry(path, "preferences could not be read");
    if (!entry.status) return false;
    const mode_t type = entry.status->st_mode & S_IFMT;
    // Wider than foreign: a directory of the user's own under this name is blocked but not
    // foreign. A link of the user's own is not blocked, because setting aside moves the link
    // itself.
    return entry.status->st_uid != ::geteuid() || (type != S_IFREG && type != S_IFLNK);
}

std::optional<fs::path> set_aside_preferences(const fs::path& path) {
    if (!names_a_file(path)) refuse("path must name a preferences file");
    // Only this user's file (or the link itself) moves, to a free name; the
    // newest few kept copies stay, the oldest goes.
    try {
        return files::set_aside(path, {.suffix = std::string(UNREADABLE_PREFERENCES_SUFFIX),
                                       .keep = MAX_UNREADABLE_PREFERENCES_COPIES,
                                       .drop_oldest = true});
    } catch (const files::FileError&) {
        // One sentence covers each cause of a failed move; the path check above stays outside the
        // try and keeps its own.
        refuse(NOT_SET_ASIDE);
    }
}

}  // namespace brackmoor::launcher
