/*
 * Stores each flow's bodies on disk at once, while its manifest entry only gathers in memory. The
 * constructor sets up an empty manifest and the folder for bodies, add() extends both, and
 * write_manifest() saves what has gathered up to then. A flow added after the last
 * write_manifest() call has its files on disk but no entry in the saved manifest.
 */
#include "devdata/corpus_writer.hpp"

#include <cstdio>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "devdata/file_modes.hpp"

namespace brackmoor::devdata {
namespace fs = std::filesystem;
namespace json = brackmoor::json;

namespace {

// Length and digest come from the bytes in memory, not from a file, so an entry is complete even
// when its body is not written.
json::Object body_fields(const std::string& file, std::string_view bytes) {
    json::Object fields;
    fields.insert_or_assign("bodyFile", file);
    fields.insert_or_assign("bodyLength", static_cast<std::int64_t>(bytes.size()));
    fields.insert_or_assign("bodySha256", crypto::sha256_hex(bytes, crypto::HexCase::lower));
    return fields;
}

}  // namespace

// An absolute root keeps later paths valid if the working directory changes.
CorpusWriter::CorpusWriter(fs::path root) : root_(fs::absolute(std::move(root))) {
    json::Object manifest;
    manifest.insert_or_assign("schemaVersion", 1);
    manifest.insert_or_assign("flows", json::Array{});
    manifest_ = std::move(manifest);
    files::make_directories(root_ / "bodies", DEMO_FOLDER_MODE);
}

json::Array& CorpusWriter::flows() { return manifest_.at("flows").as_array(); }

void CorpusWriter::write_file(const std::string& relative, std::string_view bytes) const {
    files::replace_durably(root_ / relative, bytes, {.mode = DEMO_FILE_MODE, .flush_folder = false});
}

std::string CorpusWriter::add(const CapturedFlow& flow) {
    char stem[48];
    // The first number is the flow's place in the manifest, so flows sharing a sequence still get
    // separate files. A flow of sequence 401 added after 39 others gets the stem bodies/0040-401.
    std::snprintf(stem, sizeof stem, "bodies/%04zu-%lld", flows().size() + 1,
                  static_cast<long long>(flow.sequence));

    json::Object request;
    request.insert_or_assign("method", flow.method);
    request.insert_or_assign("url", flow.url);
    if (flow.request_body) {
        const std::string file = std::string(stem) + "-request.json";
        write_file(file, *flow.request_body);
        for (auto& [key, value] : body_fields(file, *flow.request_body)) request.insert_or_assign(key, value);
    }

    const std::string response_file = std::string(stem) + "-response" + flow.extension;
    if (flow.write_response_body) write_file(response_file, flow.response_body);
    json::Object response;
    response.insert_or_assign("statusCode", flow.status);
    json::Array headers;
    for (const auto& [name, value] : flow.response_headers) headers.emplace_back(json::Array{name, value});
    response.insert_or_assign("headers", std::move(headers));
    for (auto& [key, value] : body_fields(response_file, flow.response_body)) {
        response.insert_or_assign(key, value);
    }

    json::Object entry;
    entry.insert_or_assign("sequence", flow.sequence);
    entry.insert_or_assign("request", std::move(request));
    entry.insert_or_assign("response", std::move(response));
    // Appended after the body files are written, so an exception on the way leaves the flow out of
    // the manifest.
    flows().emplace_back(std::move(entry));
    return response_file;
}

void CorpusWriter::write_manifest() const {
    files::replace_durably(root_ / "manifest.private.json", json::to_document_json(manifest_),
                           {.mode = DEMO_FILE_MODE});
}

}  // namespace brackmoor::devdata
