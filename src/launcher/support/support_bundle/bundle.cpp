/*
 * Builds a one-member ZIP of redacted diagnostics in memory, saves it as a new file and can read
 * an archive back to test it. Building and creating share assemble(), which collects logs and
 * crash facts, turns the caller's snapshots into JSON and passes the encoded text to
 * encode_support_bundle_archive(). An export picks a folder, then tries the fixed file names in
 * turn through create_sanitized_support_bundle(). Paths, crash roots and the launcher version are
 * checked before the sources are read, and the destination file is not created until the whole
 * archive exists.
 */
#include "launcher/support/support_bundle/bundle.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/ascii.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

// Being noreturn, it can end a function that returns a value and lets code after a failed check
// rely on the condition. The sentences are fixed literals, so no path or input text gets into an
// error.
[[noreturn]] void refuse(const char* sentence) { throw SupportBundleError(sentence); }

constexpr std::size_t MAX_LAUNCHER_VERSION_CHARS = 32;
constexpr std::string_view LAUNCHER_FOLDER_NAME = "Brackmoor Vessaline Launcher";
constexpr std::string_view SUPPORT_FOLDER_NAME = "Support Bundles";

// ---- Archive -----------------------------------------------------------------

constexpr std::uint16_t ZIP_VERSION = 20;
// The high byte names the system whose attribute format the central header uses: 3 is Unix, which
// gives the mode bits in UNIX_REGULAR_0600 their meaning.
constexpr std::uint16_t ZIP_MADE_BY_UNIX = (3u << 8) | ZIP_VERSION;
// DOS dates pack years since 1980, month and day as year << 9 | month << 5 | day, so 0 << 9 | 1 <<
// 5 | 1 is 33. A fixed date keeps the bytes independent of the clock.
constexpr std::uint16_t DOS_DATE_1980_01_01 = 33;
// ZIP keeps the Unix mode in the upper half of the external attributes: 0100000 marks a regular
// file and 0600 its permissions.
constexpr std::uint32_t UNIX_REGULAR_0600 = 0100600u << 16;
// 46 fixed bytes plus the 12 of "support.json". A renamed member of another length needs this
// number changed, and SUPPORT_BUNDLE_OVERHEAD_BYTES too, which counts the name twice.
constexpr std::uint32_t CENTRAL_HEADER_BYTES = 46 + 12;

// Writes the low byte first, as ZIP requires, whatever the host's byte order: 20 becomes 14 00 in
// hex.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// Low byte first again, so the signature 0x04034B50 comes out as 50 4B 03 04, the "PK" that opens
// a ZIP file.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The fields the local and central headers share, from "version needed"
// to the extra field's length: stored, no flags, 1980-01-01 00:00.
void put_entry_fields(std::string& out, std::uint32_t crc, std::uint32_t size) {
    put16(out, ZIP_VERSION);
    put16(out, 0);  // flags: no data descriptor, no UTF-8 name
    put16(out, 0);  // stored
    put16(out, 0);  // 00:00:00
    put16(out, DOS_DATE_1980_01_01);
    put32(out, crc);
    // Compressed size, then uncompressed size; they are equal because the member is stored.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(SUPPORT_BUNDLE_MEMBER.size()));
    put16(out, 0);  // no extra field
}

// The first zlib call yields the starting value and the second runs over the bytes. The narrowing
// to uInt relies on the caller having bounded the length, which encode_support_bundle_archive()
// does first.
std::uint32_t crc32_of(std::string_view bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return static_cast<std::uint32_t>(crc);
}

// ---- Document ------------------------------------------------------------------

void check_launcher_version(const std::optional<std::string>& version) {
    if (!version) return;
    const std::string& text = *version;
    // The length is counted in bytes and the ranges are spelled out, so the locale has no say.
    // "1.4.2+build-7" passes; "1.4 beta" fails on its space, and an empty text fails too. An
    // absent version is accepted earlier and becomes null in the document.
    const bool valid = !text.empty() && text.size() <= MAX_LAUNCHER_VERSION_CHARS &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  c == '.' || c == '_' || c == '+' || c == '-';
                       });
    if (!valid) refuse("launcher version is invalid");
}

json::Value report_document(const std::optional<SupportReportSnapshot>& report) {
    if (!report) return nullptr;
    // The embedded object is exactly what the report's canonical bytes hold.
    return json::parse(encode_support_report(*report), json::ReadOptions{});
}

json::Value launch_document(const std::optional<LaunchDiagnosticSnapshot>& diagnostic) {
    if (!diagnostic) return nullptr;
    // The document takes its four fields from the summary, not from the diagnostic itself. The
    // dereferences below rely on from_diagnostic() setting each of them.
    const SupportLaunchSummary summary = SupportLaunchSummary::from_diagnostic(*diagnostic);
    return json::Object{{"terminalStage", std::string(to_string(*summary.terminal_stage()))},
                        {"durationBand", std::string(to_string(*summary.duration_band()))},
                        {"returnCodeClass", std::string(to_string(*summary.return_code_class()))},
                        {"cleanupOutcome", std::string(to_string(*summary.cleanup_outcome()))}};
}

json::Value multiplayer_document(const std::optional<MultiplayerDiagnosticSnapshot>& diagnostic) {
    if (!diagnostic) return nullptr;
    const MultiplayerDiagnosticReason reason = diagnostic->reason_code();
    // An enum can hold a value outside its named ones, for instance after a cast, so the reason
    // must be in the known table before its text is looked up.
    if (std::find(MULTIPLAYER_DIAGNOSTIC_REASONS.begin(), MULTIPLAYER_DIAGNOSTIC_REASONS.end(), reason) ==
        MULTIPLAYER_DIAGNOSTIC_REASONS.end()) {
        refuse("multiplayer diagnostic reason is invalid");
    }
    return json::Object{{"reasonCode", std::string(reason_text(reason))}};
}

// A record that is no object, or whose availability is missing or not a string, counts as
// unavailable; the type tests come before the reads that depend on them.
bool is_available(const json::Value& record) {
    return record.is_object() && record.as_object().contains("availability") &&
           record.at("availability").is_string() && record.at("availability").as_string() == SOURCE_AVAILABLE;
}

// The encoded document and the facts a result reports about it.
struct AssembledBundle {
    std::string archive;
    int available_log_count = 0;
    bool wer_available = false;
    bool dump_available = false;
};

// Sources first, the caller's records after, so a bad record is reported
// only once the sources were read.
AssembledBundle assemble(const fs::path& game_directory, const SensitiveValues& sensitive,
                         const std::vector<fs::path>& crash_roots, const SupportBundleInputs& inputs) {
    json::Array logs = collect_game_logs(game_directory, sensitive);
    CrashMetadata crash = collect_crash_metadata(crash_roots, inputs.include_dump_metadata);

    AssembledBundle assembled;
    // The facts are taken here because the records are moved into the document further down and
    // must not be read after that.
    for (const json::Value& record : logs) assembled.available_log_count += is_available(record) ? 1 : 0;
    assembled.wer_available = is_available(crash.wer);
    assembled.dump_available = is_available(crash.dump);

    // An absent version stays in the document as null, as do the absent snapshots below, so the
    // set of top-level keys is the same for every bundle.
    json::Value version = inputs.launcher_version ? json::Value(*inputs.launcher_version) : json::Value(nullptr);
    json::Value report = report_document(inputs.support_report);
    json::Value launch = launch_document(inputs.launch_diagnostic);
    json::Value multiplayer = multiplayer_document(inputs.multiplayer_diagnostic);

#ifdef _WIN32
    constexpr const char* platform_name = "windows";
#else
    constexpr const char* platform_name = "other";
#endif
    const json::Value document = json::Object{
        {"schemaVersion", SUPPORT_BUNDLE_SCHEMA_VERSION},
        {"reportKind", std::string(SUPPORT_BUNDLE_KIND)},
        {"privacy", json::Object{{"mode", "sanitized"},
                                 {"rawGameLogsIncluded", false},
                                 {"rawWerReportsIncluded", false},
                                 {"rawCrashDumpsIncluded", false},
                                 {"pathsIncluded", false}}},
        {"runtime", json::Object{{"platform", platform_name}}},
        {"launcherVersion", std::move(version)},
        {"launcherReport", std::move(report)},
        {"launchDiagnostic", std::move(launch)},
        {"multiplayerDiagnostic", std::move(multiplayer)},
        {"gameLogs", std::move(logs)},
        {"windowsCrash", json::Object{{"wer", std::move(crash.wer)}, {"dump", std::move(crash.dump)}}},
    };
    std::string encoded;
    try {
        encoded = json::to_ascii_canonical_json_line(document);
    } catch (const json::Error&) {
        // Only a non-finite number could fail, and no source writes one.
        refuse("sanitized support document exceeds its limit");
    }
    // The limit applies to the encoded text, before any ZIP bytes are added. The whole bundle is
    // refused when it is too large; nothing is cut to make it fit.
    if (encoded.empty() || encoded.size() > MAX_JSON_BYTES) refuse("sanitized support document exceeds its limit");
    assembled.archive = encode_support_bundle_archive(encoded);
    return assembled;
}

// ---- Destinations ------------------------------------------------------------

// Whether `inner` is `outer` or lies below it, both resolved.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not text. With outer /games/bv, inner /games/bv/out.zip
    // matches every component and is within; /games/bvx/out.zip differs at "bvx" and is not,
    // although the texts share a prefix.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// realpath() follows links and removes "." and ".." but needs the path to exist, so a missing one
// gives nothing. It allocates the result with malloc, hence the free() deleter.
std::optional<fs::path> resolved(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return fs::path(real.get());
}

// Runs before any source is read, so a bad destination costs little. The form of the path comes
// first, then its folder, then its place relative to the game, and last whether the name is taken.
void check_destination(const fs::path& destination, const fs::path& game_directory) {
    if (!is_valid_export_destination(destination, ".zip")) refuse("support bundle destination is invalid");
    const fs::path parent = destination.parent_path();
    check_support_directory(parent, true);

    const std::optional<fs::path> game = resolved(game_directory);
    const std::optional<fs::path> folder = resolved(parent);
    if (!game || !folder) refuse("support bundle destination is unavailable");
    // The file does not exist yet and cannot be resolved itself, so its folder is resolved and the
    // name put back. Comparing resolved paths also catches a folder that leads into the game
    // directory through a link.
    if (lies_within(*folder / destination.filename(), *game)) refuse("support bundle cannot modify the game directory");

    try {
        // An early answer only: the name can still be taken while the bundle is assembled, so
        // write_new_archive() creates the file as new and has its own refusals.
        if (files::examine_entry(destination)) refuse("support bundle destination already exists");
    } catch (const files::FileError&) {
        refuse("support bundle destination is unavailable");
    }
}

// Translates the file layer's errors into the bundle's fixed sentences. The archive is complete by
// now, so nothing that fails while collecting or encoding can leave a partial file.
void write_new_archive(const fs::path& destination, std::string_view archive) {
    try {
        files::create_new(destination, archive, {.mode = 0600});
    } catch (const files::FileError& error) {
        // Tested before about_folder(), so a change keeps its own sentence even when the error
        // concerns the folder.
        if (error.kind() == files::FileErrorKind::changed) refuse("support bundle destination changed");
        if (error.about_folder()) {
            // The folder's own re-check failed: its sentences, as on the way in.
            switch (error.kind()) {
                case files::FileErrorKind::invalid_path: refuse("support bundle directory is invalid");
                case files::FileErrorKind::link:
                case files::FileErrorKind::not_directory: refuse("support bundle directory is indirect");
                default: refuse("support bundle directory is unavailable");
            }
        }
        refuse("support bundle could not be saved");
    } catch (const SupportBundleError&) {
        throw;
    } catch (const std::exception&) {
        refuse("support bundle could not be saved");
    }
}

// A private folder `name` in `parent`: created 0700 when missing, refused
// when it is a link or no directory.
fs::path ensure_private_child(const fs::path& parent, std::string_view name) {
    // The parent is checked before anything is looked up or created in it.
    check_support_directory(parent, true);
    const fs::path child = parent / std::string(name);
    std::optional<files::EntryInfo> entry;
    try {
        entry = files::examine_entry(child);
    } catch (const files::FileError&) {
        refuse("default support directory is unavailable");
    }
    if (!entry) {
        // EEXIST means that another process made the entry after the look above. That is accepted
        // here because the check below runs on whatever now has the name. The umask can only take
        // bits away from 0700, and a folder that already existed keeps its mode.
        if (::mkdir(child.c_str(), 0700) != 0 && errno != EEXIST) refuse("default support directory is unavailable");
    } else if (entry->type != files::EntryType::directory) {
        refuse("default support directory is indirect");
    }
    check_support_directory(child, true);
    return child;
}

// The folder an export goes to and the word that tells the caller which choice was made. The kind
// is a view of one of the DESTINATION_ constants, which last as long as the program, so it never
// dangles.
struct Destination {
    fs::path folder;
    std::string_view kind;
};

// Off Windows there is no Desktop known folder to ask.
std::optional<fs::path> desktop_lookup() { return std::nullopt; }

// <local app data>/Brackmoor Vessaline Launcher/Support Bundles, both levels
// created 0700 when missing.
fs::path private_support_folder(const fs::path& local_app_data) {
    // With true the result is dereferenced untested, so an unusable folder has to be raised as an
    // error; default_destination() passes false and tests for an empty result instead.
    const fs::path folder = *coerce_support_directory(local_app_data, true);
    // The inner call makes or checks the launcher's folder first, and its result is the parent of
    // the second level.
    return ensure_private_child(ensure_private_child(folder, LAUNCHER_FOLDER_NAME), SUPPORT_FOLDER_NAME);
}

// Tries the Desktop first, then the app data folder given as a host path, then the Windows text or
// environment variable. An unusable Desktop moves on to the next choice, while a failure in either
// fallback reaches the caller.
Destination default_destination(const SupportBundleExportOptions& options, const SupportBundleHost& host) {
    const std::optional<fs::path> desktop = options.desktop_directory ? options.desktop_directory : desktop_lookup();
    if (desktop) {
        try {
            if (coerce_support_directory(*desktop, false)) return {*desktop, DESTINATION_DESKTOP};
        } catch (const SupportBundleError&) {
            // An indirect Desktop is not used.
        }
    }
    if (options.local_app_data_folder) {
        return {private_support_folder(*options.local_app_data_folder), DESTINATION_PRIVATE_FALLBACK};
    }
    return {default_support_bundle_directory(options.local_app_data, host), DESTINATION_PRIVATE_FALLBACK};
}

// Used after a failed create to tell a name lost to another writer from a real failure. An entry
// that cannot be examined counts as no file, so the caller then reports the original error.
bool regular_file_at(const fs::path& path) {
    try {
        const std::optional<files::EntryInfo> entry = files::examine_entry(path);
        return entry && entry->type == files::EntryType::regular;
    } catch (const files::FileError&) {
        return false;
    }
}

// ---- Archive read-back -------------------------------------------------------

struct ZipArchive {
    // Closes the archive on every way out, including the throws of refuse(). zip_discard() drops
    // the handle without writing anything back.
    zip_t* archive = nullptr;
    ~ZipArchive() {
        if (archive != nullptr) zip_discard(archive);
    }
};

// Must be declared after the ZipArchive it reads from: locals are destroyed in reverse order, so
// the member is closed while its archive is still open.
struct ZipMember {
    zip_file_t* file = nullptr;
    ~ZipMember() {
        if (file != nullptr) zip_fclose(file);
    }
};

}  // namespace

// The object stores plain pointers, so the defaults are function statics: created once, shared by
// all default hosts and alive until the program ends.
SupportBundleHost::SupportBundleHost() {
    static const platform::ProcessEnvironment process_environment;
    static const platform::DriveMapper no_drives(std::nullopt);
    environment_ = &process_environment;
    drives_ = &no_drives;
}

std::string encode_support_bundle_archive(std::string_view document) {
    // Checked before the narrowing below, so the 32-bit sizes and offsets cannot overflow.
    if (document.empty() || document.size() > MAX_JSON_BYTES) refuse("sanitized support document exceeds its limit");
    const auto size = static_cast<std::uint32_t>(document.size());
    const std::uint32_t crc = crc32_of(document);
    const std::string_view name = SUPPORT_BUNDLE_MEMBER;

    std::string out;
    // The overhead is 42 bytes for the local header with its name, 58 for the central one and 22
    // for the end record, 122 together, so the string need not grow.
    out.reserve(document.size() + SUPPORT_BUNDLE_OVERHEAD_BYTES);
    // Local file header: stored, no data descriptor, no UTF-8 flag.
    put32(out, 0x04034B50);
    put_entry_fields(out, crc, size);
    out.append(name);
    out.append(document);
    // Central directory header.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x02014B50);
    // This field exists only in the central header, so it is written before the shared fields
    // instead of among them.
    put16(out, ZIP_MADE_BY_UNIX);
    put_entry_fields(out, crc, size);
    put16(out, 0);  // no comment
    put16(out, 0);  // disk 0
    put16(out, 0);  // internal attributes
    put32(out, UNIX_REGULAR_0600);
    // Zero because the local header is the first thing in the archive.
    put32(out, 0);  // the local header's offset
    out.append(name);
    // End of central directory.
    put32(out, 0x06054B50);
    // This disk, the disk where the directory starts, the entries on this disk and the entries in
    // all: one archive on disk 0 with one member.
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, CENTRAL_HEADER_BYTES);
    // For a 100-byte document the directory starts at 42 + 100 = 142 and takes 58 bytes, and the
    // end record closes the archive at 222.
    put32(out, central_offset);
    put16(out, 0);

    // With the present limits the largest archive is 229,376 + 122 = 229,498 bytes, well below the
    // bound; the test matters if either limit or the layout changes.
    if (out.size() > MAX_BUNDLE_BYTES) refuse("sanitized support bundle exceeds its limit");
    return out;
}

std::string build_sanitized_support_bundle(const fs::path& game_directory, const SupportBundleInputs& inputs,
                                           const SupportBundleHost& host) {
    const fs::path game = *coerce_support_directory(game_directory, true);
    const SensitiveValues sensitive(inputs.sensitive_values);
    // Crash roots and version are settled before assemble() reads any log, so bad input is refused
    // without that work.
    const std::vector<fs::path> roots = normalize_crash_roots(inputs.crash_roots, host.environment(), host.drives());
    check_launcher_version(inputs.launcher_version);
    return assemble(game, sensitive, roots, inputs).archive;
}

SupportBundleResult create_sanitized_support_bundle(const fs::path& destination, const fs::path& game_directory,
                                                    const SupportBundleInputs& inputs, const SupportBundleHost& host) {
    const fs::path game = *coerce_support_directory(game_directory, true);
    // Uses the coerced game directory, the same one the logs are collected from, so the test for
    // writing into the game covers the right folder.
    check_destination(destination, game);

    const SensitiveValues sensitive(inputs.sensitive_values);
    const std::vector<fs::path> roots = normalize_crash_roots(inputs.crash_roots, host.environment(), host.drives());
    check_launcher_version(inputs.launcher_version);
    const AssembledBundle assembled = assemble(game, sensitive, roots, inputs);

    write_new_archive(destination, assembled.archive);
    return {destination, static_cast<std::int64_t>(assembled.archive.size()), assembled.available_log_count,
            assembled.wer_available, assembled.dump_available};
}

std::string support_bundle_filename(std::size_t index) {
    // Keeps the number at three digits or fewer, so the suffix, at most "-999" and its terminator,
    // fits the buffer.
    if (index >= SUPPORT_BUNDLE_FILENAME_COUNT) throw std::out_of_range("support bundle filename index");
    if (index == 0) return std::string(SUPPORT_BUNDLE_FILENAME);
    char suffix[8];
    // Zero padding keeps the names the same length: index 7 gives
    // "Brackmoor-Vessaline-Support-007.zip".
    std::snprintf(suffix, sizeof suffix, "-%03zu", index);
    return "Brackmoor-Vessaline-Support" + std::string(suffix) + ".zip";
}

fs::path default_support_bundle_directory(const std::optional<std::string>& local_app_data,
                                          const SupportBundleHost& host) {
    // A given text wins even when it is empty; it is then refused below, and the environment is
    // not asked instead.
    const std::optional<std::string> base = local_app_data ? local_app_data : host.environment().get("LOCALAPPDATA");
    if (!base) refuse("LOCALAPPDATA is unavailable");
    fs::path mapped;
    try {
        // An embedded NUL would end the path early in calls that take C strings, and a relative
        // path has no fixed place to map from.
        if (base->empty() || base->find('\0') != std::string::npos || !platform::is_absolute_windows_path(*base)) {
            refuse("support bundle directory is invalid");
        }
        mapped = host.drives().to_host(*base);
    } catch (const SupportBundleError&) {
        throw;
    } catch (const std::exception&) {
        refuse("support bundle directory is invalid");
    }
    return private_support_folder(mapped);
}

ExportedSupportBundle export_sanitized_support_bundle(const fs::path& game_directory,
                                                      const SupportBundleInputs& inputs,
                                                      const SupportBundleExportOptions& options,
                                                      const SupportBundleHost& host) {
    Destination destination;
    if (options.destination_directory) {
        // A folder the caller names gets no fallback: if it is unusable the export fails, unlike
        // an unusable Desktop.
        destination = {*coerce_support_directory(*options.destination_directory, true), DESTINATION_PROVIDED};
    } else {
        destination = default_destination(options, host);
    }
    // Changes a copy, as the caller's inputs are const.
    SupportBundleInputs with_dump = inputs;
    with_dump.include_dump_metadata = true;

    // Takes the first free name. Each attempt that gets as far as the create collects the sources
    // anew, so the contents belong to the moment of that attempt.
    for (std::size_t index = 0; index < SUPPORT_BUNDLE_FILENAME_COUNT; ++index) {
        const std::string name = support_bundle_filename(index);
        const fs::path target = destination.folder / name;
        try {
            // An entry of whatever type occupies the name, and one that cannot be examined is
            // passed over in the same way.
            if (files::examine_entry(target)) continue;
        } catch (const files::FileError&) {
            continue;
        }
        SupportBundleResult written;
        try {
            written = create_sanitized_support_bundle(target, game_directory, with_dump, host);
        } catch (const SupportBundleError&) {
            // Another writer took the name between the look and the create.
            if (regular_file_at(target)) continue;
            throw;
        }
        ExportedSupportBundle exported;
        exported.filename = name;
        if (written.available_log_count > 0) exported.included_categories.emplace_back("sanitized-game-logs");
        if (written.wer_metadata_available) exported.included_categories.emplace_back("wer-metadata");
        if (written.dump_metadata_available) exported.included_categories.emplace_back("dump-metadata");
        // Names a category only for what the bundle really holds. A launcher version alone does
        // not count as launcher state.
        if (inputs.support_report || inputs.launch_diagnostic || inputs.multiplayer_diagnostic) {
            exported.included_categories.emplace_back("launcher-state");
        }
        exported.size_bytes = written.size_bytes;
        exported.destination_kind = std::string(destination.kind);
        return exported;
    }
    refuse("support bundle filename space is exhausted");
}

void verify_support_bundle_archive(std::string_view archive) {
    if (archive.empty() || archive.size() > MAX_BUNDLE_BYTES) refuse("support bundle encoding self-test failed");

    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: it reads the caller's bytes in place, so they
    // must outlive the archive handle.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        refuse("support bundle ZIP self-test failed");
    }
    ZipArchive zip;
    // ZIP_CHECKCONS makes libzip compare the local and central headers, so a mistake in the
    // handwritten layout shows up here.
    zip.archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (zip.archive == nullptr) {
        // A successful open hands the source over to the archive; after a failed one it is still
        // ours to free.
        zip_source_free(source);
        refuse("support bundle ZIP self-test failed");
    }

    const zip_int64_t count = zip_get_num_entries(zip.archive, 0);
    if (count < 0) refuse("support bundle ZIP self-test failed");
    // The name is asked for only when there is exactly one entry, and raw, so that the stored
    // bytes are compared without any character set conversion.
    const char* name = count == 1 ? zip_get_name(zip.archive, 0, ZIP_FL_ENC_RAW) : nullptr;
    if (count != 1 || name == nullptr || std::string_view(name) != SUPPORT_BUNDLE_MEMBER) {
        refuse("support bundle member self-test failed");
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size is used only when libzip marks it valid, and it is bounded before memory is
    // allocated for it.
    if (zip_stat_index(zip.archive, 0, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > MAX_JSON_BYTES) {
        refuse("support bundle ZIP self-test failed");
    }
    std::string member(static_cast<std::size_t>(stat.size), '\0');
    ZipMember file;
    file.file = zip_fopen_index(zip.archive, 0, 0);
    if (file.file == nullptr) refuse("support bundle ZIP self-test failed");
    std::size_t read = 0;
    // A read may return fewer bytes than asked, so it repeats until the buffer is full. Zero here
    // means the member ended early and a negative value an error; both are refused.
    while (read < member.size()) {
        const zip_int64_t n = zip_fread(file.file, member.data() + read, member.size() - read);
        if (n <= 0) refuse("support bundle ZIP self-test failed");
        read += static_cast<std::size_t>(n);
    }
    // Reading to the end is what makes the reader compare the CRC.
    char extra = 0;
    // Zero is the only good answer: 1 would mean more data than the stated size, and a negative
    // value a failed read, such as a wrong CRC.
    if (zip_fread(file.file, &extra, 1) != 0) refuse("support bundle ZIP self-test failed");
    try {
        json::ReadOptions only_ascii;
        only_ascii.ascii_only = true;
        (void)json::parse(member, only_ascii);
    } catch (const json::Error&) {
        refuse("support bundle ZIP self-test failed");
    }
}

void verify_support_bundle_contract() {
    // Redaction of a line holding an identity, a token, a peer, a profile
    // path and a URL.
    {
        const std::string user = "fieldtester";
        const std::string line = "user=" + user +
                                 " token=k3v9q0z2m8x7c6b5n4a1s2d3f4g5h6j7k8l9 peer=192.0.2.41 path=C:\\Users\\" + user +
                                 "\\AppData\\Local\\game.log url=https://support.example.test/cases/elk";
        std::string redacted;
        try {
            // The identity is given both as the bare user name and as an address, in the form a
            // caller passes its sensitive values.
            redacted = sanitize_diagnostic_text(line, SensitiveValues({user, user + "@example.test"}));
        } catch (const std::exception&) {
            refuse("support bundle redaction self-test failed");
        }
        // Folded to lower case so that a fragment left in another case is found too. The word
        // "elk" occurs only in the URL's path, so its absence shows that more than the host was
        // removed.
        const std::string folded = ascii::to_lower(redacted);
        for (const std::string_view forbidden : {std::string_view("fieldtester"), std::string_view("192.0.2.41"),
                                                 std::string_view("c:\\users"), std::string_view("example.test"),
                                                 std::string_view("elk")}) {
            if (folded.find(forbidden) != std::string::npos) refuse("support bundle redaction self-test failed");
        }
    }
    // The multiplayer projection.
    {
        // Goes through the same function as a real bundle and compares the whole object, so an
        // extra key fails as well as a wrong text.
        const json::Value projected = multiplayer_document(
            MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason::start_internal_unavailable));
        if (projected != json::Value(json::Object{{"reasonCode", "start.internal-unavailable"}})) {
            refuse("support bundle multiplayer diagnostic self-test failed");
        }
    }
    // The encoding is deterministic and within its bound.
    std::string first;
    try {
        const json::Value document = json::Object{
            {"schemaVersion", SUPPORT_BUNDLE_SCHEMA_VERSION},
            {"reportKind", std::string(SUPPORT_BUNDLE_KIND)},
            {"privacy", json::Object{{"mode", "sanitized"}}},
        };
        first = encode_support_bundle_archive(json::to_ascii_canonical_json_line(document));
        // Serialised and encoded a second time from the same document, so a difference in either
        // step shows up in the comparison.
        const std::string second = encode_support_bundle_archive(json::to_ascii_canonical_json_line(document));
        if (first != second || first.size() > MAX_BUNDLE_BYTES) refuse("support bundle encoding self-test failed");
    } catch (const SupportBundleError&) {
        // Any refusal from the encoder is reworded, so the caller sees that the self-test failed
        // and not a complaint about its own document.
        refuse("support bundle encoding self-test failed");
    } catch (const std::exception&) {
        refuse("support bundle encoding self-test failed");
    }
    // Reads back the bytes just built, which ties the handwritten encoder to libzip's view of the
    // format.
    verify_support_bundle_archive(first);
}

}  // namespace brackmoor::launcher
