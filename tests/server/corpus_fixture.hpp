// A small synthetic corpus root for store and application tests: a captured
// Me/me subject and one plain route, built with the corpus writer.
#pragma once

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/app/replay_safety.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::testing {

inline constexpr std::int64_t FIXTURE_SUBJECT_ID = 77;

inline devdata::CapturedFlow me_flow(std::int64_t sequence, std::int64_t id = FIXTURE_SUBJECT_ID) {
    return {.sequence = sequence,
            .method = "POST",
            .url = "https://api.brackmoor.test/v1/Me/me",
            .response_body = "{\"id\":" + std::to_string(id) + ",\"handle\":\"fixture\"}",
            .response_headers = {{"Content-Type", "application/json"}},
            .request_body = std::string("{}")};
}

inline devdata::CapturedFlow get_flow(std::int64_t sequence, std::string url, std::string body) {
    return {.sequence = sequence, .method = "GET", .url = std::move(url), .response_body = std::move(body)};
}

// The reviewed-replay pins the demo data writes for its corpus.
inline ReviewedReplayPins demo_reviewed_replays(const devdata::DemoCorpus& corpus) {
    return ReviewedReplayPins::parse(
        files::read_guarded(corpus.catalogues / "reviewed-replays.json", {.max_bytes = MAX_REVIEWED_REPLAYS_BYTES})
            .bytes);
}

struct CorpusFixture {
    explicit CorpusFixture(const std::string& name = "root") : writer(dir.path() / name) {
        writer.add(me_flow(1));
        thing_file = writer.add(get_flow(2, "https://api.brackmoor.test/v1/thing", "{\"thing\":1}"));
    }
    std::filesystem::path root() const { return writer.root(); }
    std::filesystem::path file(const std::string& relative) const { return writer.root() / relative; }

    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer;
    std::string thing_file;
};

}  // namespace brackmoor::server::testing
