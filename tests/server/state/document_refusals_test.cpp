// An account whose document the service cannot read or write is said in the
// service log: once, with the account id and the refusal's own sentence
// (never the document's content), and again only when that changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/compat_log_capture.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
const std::string OTHER = "fedcba9876543210fedcba9876543210";
const std::string SESSION = "0123456789abcdef0123456789abcdef01234567";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Value evidence(std::int64_t individual, std::int64_t shots) {
    Array list;
    for (std::int64_t id = 0; id < shots; ++id) {
        list.push_back(Value(Object{{"event", 1}, {"individual", individual}, {"shot_id", id}}));
    }
    return Value(Object{{"event1", Value(std::move(list))},
                        {"event7", Value(Object{{"event", 7}, {"individual", individual}, {"species", 3}})},
                        {"event22", Value()},
                        {"quarantined", false}});
}

bool any_line_has(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

// A registry over an empty state folder, the log captured.
struct Refusals {
    brackmoor::testing::TempDir dir;
    const testing::CompatLogCapture log;
    AccountGameplayStateRegistry registry{dir / "state"};
    fs::path document = dir / "state" / (ACCOUNT + ".json");
    std::string said = "gameplay state of account " + ACCOUNT + " could not be read: ";
    Refusals() { fs::create_directories(dir / "state"); }
};

TEST(DocumentRefusals, AnUnreadableDocumentIsSaidOnceWithItsAccountAndAgainWhenItChanges) {
    Refusals f;
    auto& [dir, log, registry, document, said] = f;

    write_file(document, R"({"secret-content": )");
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_THROW(registry.lease(ACCOUNT), AccountGameplayStateError);
    ASSERT_EQ(log.lines(), std::vector<std::string>{said + "gameplay state is not valid JSON"});

    // Another reason is said; the same one again is not.
    write_file(document, R"({"secret-content": 1})");
    EXPECT_THROW(registry.lease(ACCOUNT), AccountGameplayStateError);
    EXPECT_THROW(registry.lease(ACCOUNT), AccountGameplayStateError);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], said + "gameplay state has an unsupported shape");

    // Read once more, then broken again: said again.
    fs::remove(document);
    { auto lease = registry.lease(ACCOUNT); }
    registry.close();
    AccountGameplayStateRegistry reopened(dir / "state");
    write_file(document, R"({"secret-content": )");
    EXPECT_THROW(reopened.lease(ACCOUNT), AccountGameplayStateError);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2], said + "gameplay state is not valid JSON");
    EXPECT_FALSE(any_line_has(log.lines(), "secret"));
    // Nothing was written by the refusals.
    EXPECT_EQ(read_file(document), R"({"secret-content": )");
}

// A read of an account that is not open (the leaderboard's sweep) shares the
// leases' memory of what was said: one line per refusal, whichever came first.
TEST(DocumentRefusals, AReadOfAnUnopenedDocumentIsSaidAsALeaseIs) {
    Refusals f;
    auto& [dir, log, registry, document, said] = f;
    const auto read = [&] { registry.read(ACCOUNT, [](const GameplayState&) {}); };

    write_file(document, R"({"secret-content": )");
    EXPECT_THROW(read(), AccountGameplayStateError);
    EXPECT_THROW(registry.lease(ACCOUNT), AccountGameplayStateError);
    EXPECT_THROW(read(), AccountGameplayStateError);
    ASSERT_EQ(log.lines(), std::vector<std::string>{said + "gameplay state is not valid JSON"});

    // Read once, then broken again: said again.
    fs::remove(document);
    read();
    EXPECT_EQ(registry.open_state_count(), 0u);
    write_file(document, R"({"secret-content": 1})");
    EXPECT_THROW(read(), AccountGameplayStateError);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], said + "gameplay state has an unsupported shape");
    EXPECT_FALSE(any_line_has(log.lines(), "secret"));
}

// A kept hunt observation that fails its checks costs only itself: the
// account's document reads, the record is said dropped with the account,
// and the other observations stay.
TEST(DocumentRefusals, ABrokenKeptObservationIsDroppedAndTheDocumentReads) {
    brackmoor::testing::TempDir dir;
    const fs::path document = dir / "state" / (OTHER + ".json");
    {
        AccountGameplayStateRegistry registry(dir / "state");
        auto lease = registry.lease(OTHER);
        ASSERT_TRUE(lease->keep_hunt_telemetry(SESSION, {{5, evidence(5, 1)}, {6, evidence(6, 2)}}));
    }
    Value stored = json::parse(read_file(document));
    stored.at("domains").at("huntTelemetry").at("animals").as_array()[0].at("quarantined") = Value(0);
    const std::string broken = json::to_compact_json(stored);
    write_file(document, broken);

    const testing::CompatLogCapture log;
    AccountGameplayStateRegistry registry(dir / "state");
    auto lease = registry.lease(OTHER);
    const auto kept = lease->kept_hunt_telemetry(SESSION);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].individual, 6);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"gameplay state of account " + OTHER +
                                                    " was read without a record it kept: hunt telemetry record is "
                                                    "invalid"});
    // Reading wrote nothing.
    EXPECT_EQ(read_file(document), broken);
}

TEST(DocumentRefusals, AWriteRefusalIsSaidOnceWithItsAccount) {
    brackmoor::testing::TempDir dir;
    const testing::CompatLogCapture log;
    AccountGameplayStateRegistry registry(dir / "state", 8, gameplay_state_factory(2000));
    auto lease = registry.lease(ACCOUNT);
    const std::string said = "gameplay state of account " + ACCOUNT + " could not be written: gameplay state is too large";
    EXPECT_THROW(lease->keep_hunt_telemetry(SESSION, {{5, evidence(5, 64)}}), GameplayStateTooLargeError);
    EXPECT_THROW(lease->keep_hunt_telemetry(SESSION, {{6, evidence(6, 64)}}), GameplayStateTooLargeError);
    EXPECT_EQ(log.lines(), std::vector<std::string>{said});
    // Written once more, then refused again: said again.
    EXPECT_TRUE(lease->keep_hunt_telemetry(SESSION, {{7, evidence(7, 0)}}));
    EXPECT_THROW(lease->keep_hunt_telemetry(SESSION, {{5, evidence(5, 64)}}), GameplayStateTooLargeError);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{said, said}));
}

}  // namespace
}  // namespace brackmoor::server::state
