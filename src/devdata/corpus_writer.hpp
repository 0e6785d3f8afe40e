// Writes captured-contract corpus roots: body files plus
// `manifest.private.json`. Every value it writes is synthetic. The manifest
// is written last, so an interrupted run leaves no root that loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::devdata {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct CapturedFlow {
    std::int64_t sequence = 0;
    std::string method{};
    std::string url{};
    int status = 200;
    std::string response_body{};
    HeaderPairs response_headers{};
    // Written with request.bodyFile/bodyLength/bodySha256 when present.
    std::optional<std::string> request_body{};
    // File name extension of the response body file.
    std::string extension = ".json";
    // False for flows the store passes over: their body file is not written.
    bool write_response_body = true;
};

class CorpusWriter {
public:
    explicit CorpusWriter(std::filesystem::path root);

    // Writes the flow's body files now and appends its manifest entry, whose
    // relative response body file name it returns.
    std::string add(const CapturedFlow& flow);

    // The manifest as it will be written; tests may change it first.
    brackmoor::json::Value& manifest() noexcept { return manifest_; }
    // The flow entries in order.
    brackmoor::json::Array& flows();

    void write_manifest() const;

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    void write_file(const std::string& relative, std::string_view bytes) const;

    std::filesystem::path root_;
    brackmoor::json::Value manifest_;
};

}  // namespace brackmoor::devdata
