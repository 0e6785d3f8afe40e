/*
 * Turns one versioned JSON record into bytes on disk and back, reporting its own failures as
 * RecordFileRefusal with a sentence built around the caller's noun. A save takes the path from
 * record_file_path and calls back for the bytes, which encode_record_document can supply; a load
 * passes what read_record_file returns to decode_record_document. Reading does not itself refuse
 * an oversize file, so the decoder must be given the same max_bytes. No state is kept between
 * calls.
 */
#include "launcher/launch/core/record_file.hpp"

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/local_app_data.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(std::string_view noun, std::string_view rest) {
    throw RecordFileRefusal(std::string(noun) + std::string(rest));
}

[[noreturn]] void refuse(std::string_view before, std::string_view noun, std::string_view after) {
    throw RecordFileRefusal(std::string(before) + std::string(noun) + std::string(after));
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
    // Reached only if refusal holds a value outside the enumerators above.
    throw RecordFileRefusal("LocalAppData path is invalid");
}

// With max_bytes 100, a file of 150 bytes comes back as its first 101, and decode_record_document
// then refuses it by size. An empty file comes back as an empty string, not as nothing, and is
// refused there too.
std::optional<std::string> read_record_file(const fs::path& path, std::string_view noun, std::size_t max_bytes) {
    check_file_name(path, noun);
    files::ReadOptions options;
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

// encode runs before the folder is made, so a record that cannot be encoded leaves the disk
// untouched. Its exceptions pass through unchanged, as it runs outside both try blocks.
void save_record_file(const fs::path& path, std::string_view noun, const std::function<std::string()>& encode) {
    check_file_name(path, noun);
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

std::string encode_record_document(const json::Value& latest, std::int64_t version, std::size_t max_bytes,
                                   std::string_view noun) {
    const json::Value document = json::Object{{"schemaVersion", version}, {"latest", latest}};
    std::string bytes = json::to_ascii_canonical_json_line(document);
    // Checked on the finished line, so whatever passes here also passes the decoder's size check
    // for the same max_bytes.
    if (bytes.size() > max_bytes) refuse(noun, " exceeds its size limit");
    return bytes;
}

json::Value decode_record_document(std::string_view data, std::int64_t version, std::size_t max_bytes,
                                   std::string_view noun) {
    if (data.empty() || data.size() > max_bytes) refuse(noun, " has an invalid size");
    json::ReadOptions options;
    options.ascii_only = true;
    json::Value document;
    try {
        document = json::parse(data, options);
    } catch (const json::ParseError& error) {
        if (error.kind() == json::ParseErrorKind::duplicate_key) refuse("duplicate ", noun, " key");
        if (error.kind() == json::ParseErrorKind::constant) refuse("invalid ", noun, " constant");
        refuse(noun, " is invalid JSON");
    }
    // Two keys in all, one of them latest here and schemaVersion found below, prove that no other
    // key is present.
    if (!document.is_object() || document.as_object().size() != 2 || !document.as_object().contains("latest")) {
        refuse(noun, " schema is invalid");
    }
    const json::Value* found = document.find("schemaVersion");
    if (found == nullptr || !found->is_int64() || found->as_int64() != version) refuse(noun, " schema is invalid");
    return document.at("latest");
}

}  // namespace brackmoor::launcher
