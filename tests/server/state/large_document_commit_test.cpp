// Commits of a document of about ten megabytes: killed writers, a write that
// fails on disk part way through, and one past the size ceiling.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/json/writer.hpp"
#include "server/state/gameplay_state.hpp"
#include "state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::kill_and_reap;
using brackmoor::testing::read_all;
using brackmoor::testing::start_child;
using brackmoor::testing::TempDir;
using json::Object;
using json::Value;
using testing::FINGERPRINT;

std::size_t temporary_count(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".tmp" ? 1 : 0;
    return n;
}

Value vector3(int x, int y, int z) { return Value(Object{{"x", x}, {"y", y}, {"z", z}}); }

// 20,000 placed items with a 400-byte label each: about ten megabytes of
// document. Item "1" names the revision its commit produces.
Value large_world_items(std::int64_t revision) {
    Object items;
    items.reserve(20000);
    for (int i = 1; i <= 20000; ++i) {
        Object metadata{{"label", std::string(400, static_cast<char>('a' + i % 26))}, {"rev", i == 1 ? revision : 0}};
        items.insert_or_assign(std::to_string(i), Value(Object{{"slot", 23},
                                                               {"position", vector3(i, 2 * i, -i)},
                                                               {"direction", vector3(0, 0, 1000)},
                                                               {"reserveId", 1 + i % 12},
                                                               {"metadata", Value(std::move(metadata))}}));
    }
    return Value(Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}});
}

std::int64_t named_revision(const Value& doc) {
    return doc.at("domains").at("worldItems").at("items").at("1").at("metadata").at("rev").as_int64();
}

// Each round kills the owner at another point of a commit in flight: while
// it serialises, as soon as its temporary file appears, once some bytes are
// in it, and once all are (while it flushes or renames).
TEST(GameplayStateLargeDocuments, KilledWritersLeaveOneCompleteRevision) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    const fs::path temp = dir / "a.json.owner.tmp";
    std::int64_t last = 0;
    std::uintmax_t full_size = 0;
    for (int round = 0; round < 4; ++round) {
        const pid_t writer = start_child([&](auto ready) {
            GameplayState state(path, FINGERPRINT);
            state.acquire_ownership();
            std::int64_t next = state.document_snapshot().at("revision").as_int64() + 1;
            Value domain = large_world_items(next);
            for (bool first = true;; first = false, ++next) {
                domain.at("items").at("1").at("metadata").at("rev") = Value(next);
                state.commit_domains({{"worldItems", domain}});
                if (first) ready();
            }
        });
        const int point = round % 4;
        std::error_code ec;
        for (;;) {
            if (point == 0) break;
            const auto size = fs::file_size(temp, ec);
            if (!ec && (point == 1 || (point == 2 && size > 0) || (point == 3 && size >= full_size))) break;
            int status = 0;
            ASSERT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer ended by itself";
            std::this_thread::yield();
        }
        ASSERT_TRUE(kill_and_reap(writer));

        GameplayState reader(path, FINGERPRINT);  // parses, or throws and fails the test
        const Value doc = reader.document_snapshot();
        const std::int64_t revision = doc.at("revision").as_int64();
        ASSERT_GE(revision, last);
        ASSERT_GT(revision, 0);
        ASSERT_EQ(named_revision(doc), revision);
        full_size = fs::file_size(path);
        ASSERT_GT(full_size, 9'000'000U);
        last = revision;
    }
    GameplayState next(path, FINGERPRINT);
    next.acquire_ownership();
    next.commit_domains({{"worldItems", large_world_items(last + 1)}});
    EXPECT_EQ(temporary_count(dir.path()), 0u);
    // What is on disk is the document's one text.
    EXPECT_EQ(read_all(path), json::to_document_json(next.document_snapshot()));
    EXPECT_EQ(named_revision(GameplayState(path, FINGERPRINT).document_snapshot()), last + 1);
}

// The child may write at most 4 MiB per file: the new text fails part way. Document, revision and file stay, and no temporary is left.
TEST(GameplayStateLargeDocuments, AWriteThatFailsPartWayChangesNothing) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    {
        GameplayState state(path, FINGERPRINT);
        state.commit_domains({{"worldItems", large_world_items(1)}});
    }
    const std::string before = read_all(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4U << 20, 4U << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        try {
            GameplayState state(path, FINGERPRINT);
            state.acquire_ownership();
            const Value snapshot = state.document_snapshot();
            try {
                state.commit_domains({{"worldItems", large_world_items(2)}});
                ::_exit(11);
            } catch (const StateIoError&) {
            }
            if (!(state.document_snapshot() == snapshot)) ::_exit(12);
        } catch (...) {
            ::_exit(13);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(temporary_count(dir.path()), 0u);
}

TEST(GameplayStateLargeDocuments, OnePastTheCeilingChangesNothing) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    Value domain = large_world_items(1);
    std::size_t size = 0;
    {
        GameplayState state(path, FINGERPRINT);
        state.commit_domains({{"worldItems", domain}});
        size = fs::file_size(path);
    }
    const std::string before = read_all(path);
    // The ceiling is one byte above the stored text; the next text is two.
    GameplayState state(path, FINGERPRINT, size + 1);
    state.acquire_ownership();
    const Value snapshot = state.document_snapshot();
    domain.at("items").at("1").at("metadata").at("rev") = Value(123);
    EXPECT_THROW(state.commit_domains({{"worldItems", domain}}), GameplayStateTooLargeError);
    EXPECT_EQ(state.document_snapshot(), snapshot);
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(temporary_count(dir.path()), 0u);
    // At the ceiling exactly, it lands.
    domain.at("items").at("1").at("metadata").at("rev") = Value(12);
    state.commit_domains({{"worldItems", domain}});
    EXPECT_EQ(fs::file_size(path), size + 1);
}

}  // namespace
}  // namespace brackmoor::server::state
