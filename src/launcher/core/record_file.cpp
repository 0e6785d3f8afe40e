/*
 * Finds, reads and saves small per-user record files, turning failures of the guarded file helpers
 * into RecordFileRefusal with a short fixed text. The caller supplies a noun that names the record
 * in most of those texts. Reading and saving both check the path's file name before they touch the
 * disk.
 */
#include "launcher/core/record_file.hpp"

#include "common/files.hpp"
#include "launcher/core/local_app_data.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// Callers pass rest with its leading space, so "profile" and " path is too long" give "profile
// path is too long".
[[noreturn]] void refuse(std::string_view noun, std::string_view rest) {
    throw RecordFileRefusal(std::string(noun) + std::string(rest));
}

void check_file_name(const fs::path& path, std::string_view noun) {
    if (!names_a_file(path)) throw RecordFileRefusal("path must name a " + std::string(noun) + " file");
}

}  // namespace

fs::path record_file_path(std::string_view file_name, std::string_view noun,
                          const std::optional<std::string>& local_app_data, const platform::Environment& environment,
                          const platform::DriveMapper& drives) {
    LocalAppDataPath place = launcher_record_path(file_name, local_app_data, environment, drives);
    switch (place.refusal) {
        case LocalAppDataRefusal::none: return std::move(place.path);
        case LocalAppDataRefusal::unavailable: throw RecordFileRefusal("LocalAppData is unavailable");
        case LocalAppDataRefusal::invalid: throw RecordFileRefusal("LocalAppData path is invalid");
        case LocalAppDataRefusal::too_long: refuse(noun, " path is too long");
    }
    // Reached only if refusal holds a value outside the listed cases, since refuse does not
    // return.
    throw RecordFileRefusal("LocalAppData path is invalid");
}

std::optional<std::string> read_record_file(const fs::path& path, std::string_view noun, std::size_t max_bytes) {
    check_file_name(path, noun);
    files::ReadOptions options;
    // One byte above the limit lets the caller detect an oversized record: with max_bytes 100, a
    // result of 101 bytes means too long.
    options.max_bytes = max_bytes + 1;
    options.oversize = files::Oversize::keep_head;
    std::optional<files::ReadResult> read;
    try {
        read = files::read_guarded_if_present(path, options);
    } catch (const std::exception&) {
        refuse(noun, " could not be read");
    }
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

void save_record_file(const fs::path& path, std::string_view noun, const std::function<std::string()>& encode) {
    check_file_name(path, noun);
    // Encoding comes first and outside the try blocks, so an exception from encode reaches the
    // caller unchanged, before any directory or file is touched.
    const std::string bytes = encode();
    try {
        files::make_directories(path.parent_path(), 0700);
    } catch (const std::exception&) {
        refuse(noun, " directory could not be created");
    }
    files::ReplaceOptions options;
    options.mode = 0600;
    options.flush_folder = false;
    try {
        files::replace_durably(path, bytes, options);
    } catch (const std::exception&) {
        refuse(noun, " could not be saved atomically");
    }
}

}  // namespace brackmoor::launcher
