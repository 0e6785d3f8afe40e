/*
 * Tests a diagnostics object that counts refusals per surface and reason while limiting how many
 * lines reach the log. The tests call its note methods and then check three things against each
 * other: the returned bool, which tells whether a line was written, the counts, and the log file.
 * They cover repeated and concurrent calls, the limits on keys and repeats, the cleaning of
 * labels, and sinks that fail or drop the line.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <thread>

#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/progression/static_scoring.hpp"

namespace {

namespace json = brackmoor::json;
using brackmoor::testing::read_file;
using brackmoor::testing::TempDir;
using brackmoor::server::progression::error_type_name;
using brackmoor::server::progression::ScoringConfigError;
using Diagnostics = brackmoor::server::progression::ProgressionDiagnostics;

// Used as exception text that must not reach the log; the tests search the file for a part of it.
const char* const SECRET = "token-4f1c9 at /home/hunter/state";

class ProgressionDiagnostics : public ::testing::Test {
protected:
    TempDir dir;
    // The initialiser uses dir, so dir has to stay declared before the logger: members are
    // initialised in the order of their declaration.
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "brackmoor.compat.test", std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "compat.log").string()));

    std::vector<std::string> lines() {
        // The file sink buffers its output, so without this flush the file could lack lines that
        // were already logged.
        logger->flush();
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "compat.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        // Adds at most one per line, so the result is a number of lines, not of occurrences.
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(ProgressionDiagnostics, IdenticalRefusalsWriteOneLineAndCount) {
    Diagnostics diagnostics(logger);
    const ScoringConfigError error(SECRET);
    EXPECT_TRUE(diagnostics.note_refusal("statistics.spot", error));
    // With the call before the loop this makes 1000 refusals: one line, but a count of 1000.
    // Silence in the log does not mean that counting stopped.
    for (int i = 1; i < 1000; ++i) EXPECT_FALSE(diagnostics.note_refusal("statistics.spot", error));
    EXPECT_EQ(count("surface="), 1U);
    EXPECT_EQ(diagnostics.refusal_counts().at("statistics.spot/ScoringConfigError"), 1000);
    const auto all = lines();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_NE(all[0].find("progression credit refused and swallowed (first occurrence; further identical refusals are "
                          "silent): surface=statistics.spot reason=ScoringConfigError"),
              std::string::npos);
    EXPECT_NE(all[0].find("warning"), std::string::npos);
    // Searches the raw file, since only the exception's type may be logged, not its message.
    EXPECT_EQ(read_file(dir / "compat.log").find("token-4f1c9"), std::string::npos);
}

TEST_F(ProgressionDiagnostics, EightThreadsAtOnce) {
    Diagnostics diagnostics(logger);
    const std::runtime_error error(SECRET);
    // Atomic because eight threads add to it. If checking for a first occurrence and recording it
    // were separate steps, two threads could both write a line and the sum would exceed 1.
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) written += diagnostics.note_refusal("feed.unresolved_name", error) ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(count("surface="), 1U);
    EXPECT_EQ(diagnostics.refusal_counts().at("feed.unresolved_name/runtime_error"), 8000);
    EXPECT_EQ(read_file(dir / "compat.log").find("token-4f1c9"), std::string::npos);
}

TEST_F(ProgressionDiagnostics, TableAndRepeatBounds) {
    Diagnostics diagnostics(logger);
    const std::invalid_argument error("x");
    // Fills the default table of 64 keys. From then on a new key is neither counted nor logged,
    // whichever note method brings it, as the next three calls show.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(diagnostics.note_reason("surface.k" + std::to_string(i), "first"));
    EXPECT_FALSE(diagnostics.note_reason("surface.k64", "first"));  // the 65th key
    EXPECT_FALSE(diagnostics.note_refusal("surface.k65", error));
    EXPECT_FALSE(diagnostics.note_heartbeat_rejection("envelope", json::Value(1)));
    EXPECT_EQ(diagnostics.refusal_counts().size(), 64U);
    EXPECT_EQ(count("surface.k64"), 0U);
    // A known key still counts, and logs up to eight times.
    for (int i = 0; i < 20; ++i) diagnostics.note_reason("surface.k0", "first");
    // One call while filling the table plus 20 here gives 21, while the lines stop at the default
    // budget of 8.
    EXPECT_EQ(diagnostics.refusal_counts().at("surface.k0/first"), 21);
    EXPECT_EQ(count("surface=surface.k0 reason=first"), 8U);

    // Room for 4 keys and 3 lines per key, so of five identical reasons the first three are
    // written.
    Diagnostics reasons(logger, 4, 3);
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i) results.push_back(reasons.note_reason("collectables.persistence", "no_slot"));
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, false}));
    // A refusal stored under the same key counts against the reason's budget.
    Diagnostics mixed(logger);
    const std::out_of_range lookup("y");
    EXPECT_TRUE(mixed.note_refusal("harvest.disqualified", lookup));
    // The exception's type name makes the same key as this reason, so its one line and these seven
    // use up the budget of 8, and the next call is silent.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(mixed.note_reason("harvest.disqualified", "out_of_range"));
    EXPECT_FALSE(mixed.note_reason("harvest.disqualified", "out_of_range"));
}

TEST_F(ProgressionDiagnostics, LabelsAreSanitised) {
    Diagnostics diagnostics(logger);
    const std::logic_error error("z");
    EXPECT_TRUE(diagnostics.note_refusal("statistics\nspot", error));
    // Both surfaces are replaced by the same label, so this is a repeat of one key and writes
    // nothing.
    EXPECT_FALSE(diagnostics.note_refusal("feed spot", error));  // also "unknown"
    // At 65 characters the surface is too long and becomes unknown. In the next call the reason is
    // replaced because it starts with a digit.
    EXPECT_TRUE(diagnostics.note_reason("a" + std::string(64, 'b'), "x"));
    EXPECT_TRUE(diagnostics.note_reason("skills.weapon", "9lives"));
    EXPECT_EQ(diagnostics.refusal_counts().at("unknown/logic_error"), 2);
    EXPECT_TRUE(diagnostics.refusal_counts().contains("unknown/x"));
    EXPECT_TRUE(diagnostics.refusal_counts().contains("skills.weapon/unknown"));
    EXPECT_EQ(count("statistics\n"), 0U);

    EXPECT_TRUE(diagnostics.note_heartbeat_rejection("harvest_event", json::Value(3)));
    EXPECT_TRUE(diagnostics.refusal_counts().contains("heartbeat.harvest_event/event3"));
    EXPECT_NE(count("heartbeat rejected (first occurrence; further identical rejections are silent): "
                    "stage=harvest_event discriminator=event3"),
              0U);
    // Each of these is replaced by one fixed label, so the count reaches 6 under a single key.
    // Even 3.0 is refused: the discriminator must be an integer, not merely equal to one.
    for (const json::Value& bad : {json::Value(10000), json::Value(-1), json::Value(true), json::Value("3"),
                                   json::Value(3.0), json::Value()}) {
        diagnostics.note_heartbeat_rejection("envelope", bad);
    }
    EXPECT_EQ(diagnostics.refusal_counts().at("heartbeat.envelope/event_unknown"), 6);

    const std::vector<std::pair<std::int64_t, std::int64_t>> ascending{{12, 3}, {25, 1}};
    EXPECT_TRUE(diagnostics.note_inventory_mapping_rejection("count_mismatch", 40, 38, ascending));
    EXPECT_NE(count("inventory mapping rejected (first occurrence; further identical rejections are silent): "
                    "reason=count_mismatch submitted=40 authority=38 missing_client_types=type12:3,type25:1"),
              0U);
    // The same pairs out of order are not sorted but reported as unknown, as are the counts 20001
    // and -1. The refusal itself is still recorded.
    const std::vector<std::pair<std::int64_t, std::int64_t>> descending{{25, 1}, {12, 3}};
    EXPECT_TRUE(diagnostics.note_inventory_mapping_rejection("order", 20001, -1, descending));
    EXPECT_NE(count("reason=order submitted=unknown authority=unknown missing_client_types=unknown"), 0U);
    // Both 0 and 20000 are accepted counts, and an omitted list reads none, which keeps it apart
    // from an unusable one.
    EXPECT_TRUE(diagnostics.note_inventory_mapping_rejection("empty", 0, 20000));
    EXPECT_NE(count("reason=empty submitted=0 authority=20000 missing_client_types=none"), 0U);
    EXPECT_EQ(diagnostics.refusal_counts().count("inventory.mapping/order"), 1U);
}

class ThrowingSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Runs for each message that passes the level check, so a logger with this sink never
    // completes a write.
    void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("disk full"); }
    void flush_() override {}
};

TEST_F(ProgressionDiagnostics, AFailingSinkLosesTheLineNotTheCaller) {
    auto failing = std::make_shared<spdlog::logger>("brackmoor.compat.failing", std::make_shared<ThrowingSink>());
    Diagnostics diagnostics(failing);
    const std::runtime_error error(SECRET);
    EXPECT_FALSE(diagnostics.note_refusal("statistics.spot", error));
    EXPECT_FALSE(diagnostics.note_reason("statistics.spot", "busy"));
    EXPECT_FALSE(diagnostics.note_heartbeat_rejection("envelope"));
    EXPECT_FALSE(diagnostics.note_inventory_mapping_rejection("x", 1, 1));
    // The refusal is counted although its line was lost, so the counts stay usable when logging
    // fails.
    EXPECT_EQ(diagnostics.refusal_counts().at("statistics.spot/runtime_error"), 1);

    // A logger whose level drops warnings writes nothing.
    logger->set_level(spdlog::level::err);
    Diagnostics quiet(logger);
    EXPECT_FALSE(quiet.note_reason("statistics.spot", "busy"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProgressionDiagnostics, ConstructorBoundsAndDefaultLogger) {
    // Returns the exception's text, or a marker when construction succeeds, so each limit can be
    // checked in one line. The null logger must be accepted for the last case to build.
    const auto message = [](std::int64_t pairs, std::int64_t repeats) {
        try {
            Diagnostics d(nullptr, pairs, repeats);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(built)");
    };
    EXPECT_EQ(message(0, 8), "progression diagnostics capacity is invalid");
    EXPECT_EQ(message(4097, 8), "progression diagnostics capacity is invalid");
    EXPECT_EQ(message(4096, 0), "progression diagnostics repeat budget is invalid");
    EXPECT_EQ(message(64, 1025), "progression diagnostics repeat budget is invalid");
    // The upper limits themselves are allowed: 4096 keys and 1024 repeats build, while one more of
    // either is refused.
    EXPECT_EQ(message(4096, 1024), "(built)");
    // The name comes without its namespace, which is the form used in the keys above.
    EXPECT_EQ(error_type_name(ScoringConfigError("m")), "ScoringConfigError");
    EXPECT_EQ(error_type_name(std::runtime_error("m")), "runtime_error");
}

}  // namespace
