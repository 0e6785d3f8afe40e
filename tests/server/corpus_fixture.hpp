// A small synthetic corpus root for store and application tests: a captured
// Me/me subject and one plain route, built with the corpus writer.
#pragma once

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/app/app.hpp"
#include "server/app/replay_safety.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::testing {

// The id that the captured Me/me answer carries unless a test passes its own to me_flow.
inline constexpr std::int64_t FIXTURE_SUBJECT_ID = 77;

inline devdata::CapturedFlow me_flow(std::int64_t sequence, std::int64_t id = FIXTURE_SUBJECT_ID) {
    // The id is written into the body as a JSON number, while the handle stays the same for any
    // id, so tests that need two subjects can tell them apart by id alone.
    return {.sequence = sequence,
            .method = "POST",
            .url = "https://api.brackmoor.test/v1/Me/me",
            .response_body = "{\"id\":" + std::to_string(id) + ",\"handle\":\"fixture\"}",
            .response_headers = {{"Content-Type", "application/json"}},
            .request_body = std::string("{}")};
}

inline devdata::CapturedFlow get_flow(std::int64_t sequence, std::string url, std::string body) {
    // Response headers and request body are left at their defaults, unlike in me_flow, which sets
    // both.
    return {.sequence = sequence, .method = "GET", .url = std::move(url), .response_body = std::move(body)};
}

// The reviewed-replay pins the demo data writes for its corpus.
inline ReviewedReplayPins demo_reviewed_replays(const devdata::DemoCorpus& corpus) {
    // The read is capped at MAX_REVIEWED_REPLAYS_BYTES, and its bytes go straight to the parser,
    // so a malformed demo file shows up here and not in the test's own checks.
    return ReviewedReplayPins::parse(
        files::read_guarded(corpus.catalogues / "reviewed-replays.json", {.max_bytes = MAX_REVIEWED_REPLAYS_BYTES})
            .bytes);
}

// The demo's stores of private account mode: the v2 launcher catalogue,
// its expedition variants and community reserve policy (each under its pin),
// and the reviewed-replay pins.
inline void add_demo_launch_stores(const devdata::DemoCorpus& corpus, ConstructorArguments& a) {
    // The pins file maps a catalogue's file name to its pin; the read is capped at 1 MiB (1u << 20
    // = 1048576 bytes).
    const json::Value pins =
        json::parse(files::read_guarded(corpus.catalogues / "pins.json", {.max_bytes = 1u << 20}).bytes);
    // Looks a pin up by the file name it belongs to, so the name given here must match the file
    // loaded beside it.
    const auto pin = [&](const char* name) { return pins.at(name).as_string(); };
    a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(
        launch::load_launcher_catalog(corpus.catalogues / "launcher-catalog.v2.json"));
    a.expedition_variants = std::make_shared<launch::ExpeditionVariantStore>(
        launch::load_expedition_variants(corpus.catalogues / "expedition-variants.json"));
    // The evidence has to be loaded before the reserve policy, whose loader takes it as an
    // argument. Both are loaded with their pins from pins.json.
    const launch::LodgeDirectionEvidence evidence = launch::load_lodge_direction_evidence(
        corpus.catalogues / "lodge-direction-evidence.json", pin("lodge-direction-evidence.json"));
    a.community_reserve_policy = std::make_shared<launch::CommunityReservePolicyStore>(
        launch::load_community_reserve_test_policy(corpus.catalogues / "community-reserve-policy.json",
                                                   pin("community-reserve-policy.json"), evidence));
    // Only these four stores are set; whatever else the caller has put in the arguments stays as
    // it was.
    a.reviewed_replays = demo_reviewed_replays(corpus);
}

struct CorpusFixture {
    // The corpus is written to a subdirectory of the temporary directory, named by the caller.
    // Both flows are added here, with sequences 1 and 2, so a test that adds more should go on
    // from 3.
    explicit CorpusFixture(const std::string& name = "root") : writer(dir.path() / name) {
        writer.add(me_flow(1));
        thing_file = writer.add(get_flow(2, "https://api.brackmoor.test/v1/thing", "{\"thing\":1}"));
    }
    std::filesystem::path root() const { return writer.root(); }
    // Takes a path relative to the root; an absolute one would replace the root, as operator/ does
    // for std::filesystem paths.
    std::filesystem::path file(const std::string& relative) const { return writer.root() / relative; }

    // Must stay declared before the writer: members are built in this order and the writer's root
    // is made from dir.path(). Destruction runs the other way, so the directory outlives the
    // writer.
    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer;
    std::string thing_file;
};

}  // namespace brackmoor::server::testing
