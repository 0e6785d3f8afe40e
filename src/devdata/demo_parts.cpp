/*
 * Writes catalogue files and then pins them by digest. The pins are computed from what lies in the
 * folder at that moment, so write_demo_pins() has to run after the last write_catalogue_file()
 * call, or a digest will be missing or stale.
 */
#include "devdata/demo_parts.hpp"

#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/file_modes.hpp"

namespace brackmoor::devdata {
namespace fs = std::filesystem;
namespace json = brackmoor::json;

fs::path write_catalogue_file(const DemoContext& context, std::string_view relative, std::string_view bytes) {
    const fs::path target = context.catalogues / fs::path(std::string(relative));
    files::make_directories(target.parent_path(), DEMO_FOLDER_MODE);
    files::replace_durably(target, bytes, {.mode = DEMO_FILE_MODE, .flush_folder = false});
    return target;
}

void write_demo_pins(const DemoContext& context) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : fs::recursive_directory_iterator(context.catalogues)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), context.catalogues).generic_string();
        // The pin file from an earlier run may still be here, and it cannot hold its own digest.
        if (relative == "pins.json") continue;
        // The read limit is 64 MiB (64 * 1,048,576 bytes).
        const files::ReadResult read = files::read_guarded(entry.path(), {.max_bytes = 64u << 20});
        entries.emplace_back(relative, crypto::sha256_hex(read.bytes, crypto::HexCase::upper));
    }
    json::Object pins;
    for (auto& [name, digest] : entries) pins.insert_or_assign(name, digest);
    // Named pins go in second, so one that shares a file's relative path replaces that file's
    // digest.
    for (const auto& [name, digest] : context.pins) pins.insert_or_assign(name, digest);
    files::replace_durably(context.catalogues / "pins.json", json::to_document_json(json::Value(std::move(pins))),
                           {.mode = DEMO_FILE_MODE, .flush_folder = false});
}

}  // namespace brackmoor::devdata
