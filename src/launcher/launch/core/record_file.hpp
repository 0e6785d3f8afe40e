// Reading and replacing one small launcher record file under LocalAppData,
// with the refusal sentences every such record shares: "<noun> could not be
// read" and so on. Each record keeps its own error type through
// `as_record_error`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class RecordFileRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// launcher_record_path, refused as "<noun> path is too long" and the two
// LocalAppData sentences.
std::filesystem::path record_file_path(std::string_view file_name, std::string_view noun,
                                       const std::optional<std::string>& local_app_data,
                                       const platform::Environment& environment,
                                       const platform::DriveMapper& drives);

// The first max_bytes + 1 bytes, so that the decoder refuses an oversize
// file; nothing when the file does not exist.
std::optional<std::string> read_record_file(const std::filesystem::path& path, std::string_view noun,
                                            std::size_t max_bytes);

// The name is checked before `encode` runs; folder 0700 and file 0600, as
// the records share one folder that holds nothing for other users.
void save_record_file(const std::filesystem::path& path, std::string_view noun,
                      const std::function<std::string()>& encode);

// {"latest":<payload>,"schemaVersion":<version>} as one ASCII canonical JSON
// line of at most max_bytes; "<noun> exceeds its size limit" beyond.
std::string encode_record_document(const json::Value& latest, std::int64_t version, std::size_t max_bytes,
                                   std::string_view noun);
// The `latest` payload of such a document, for the record to validate:
// exactly the two keys, ASCII only, the version as an integer. Refused as
// "<noun> has an invalid size", "duplicate <noun> key", "invalid <noun>
// constant", "<noun> is invalid JSON" or "<noun> schema is invalid".
json::Value decode_record_document(std::string_view data, std::int64_t version, std::size_t max_bytes,
                                   std::string_view noun);

// Runs `step`, turning a RecordFileRefusal into the record's own Error.
template <class Error, class Step>
auto as_record_error(Step&& step) {
    try {
        return step();
    } catch (const RecordFileRefusal& refusal) {
        throw Error(refusal.what());
    }
}

}  // namespace brackmoor::launcher
