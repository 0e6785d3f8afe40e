/*
 * Runs the trophy media store from several processes on one tree, using fork and pipes to control
 * the order of events. One test holds a writer between linking an object and recording it, and
 * checks that the start-up collection of a second store waits for it. The other kills writers at
 * varying moments, opens the tree after each kill and then completes the drafts left behind. A
 * child that ends by itself leaves through _exit, so it does not run on into the rest of the test
 * program.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/community/trophy_media_store.hpp"
#include "store_fixtures.hpp"
#include "support/open_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = brackmoor::testing;
using brackmoor::server::community::sanitize_jpeg;
using brackmoor::server::community::TrophyMediaStore;
using brackmoor::server::community::TrophyMediaStoreOptions;

void write_byte(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }
// Blocks until a byte arrives; false means that the last write end was closed or the read failed.
bool read_byte(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

// A death by signal is reported as 128 plus the signal, 137 for SIGKILL, which can't be confused
// with the children's own codes 0 and 3 to 5.
int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TrophyMediaStoreProcesses, CollectionWaitsForPublication) {
    t::TempDir dir;
    const fs::path root = dir / "media";
    const t::Photo p = t::photo();
    TrophyMediaStore store(root);
    const std::string capability = store.issue_upload_capability(t::ACCOUNT_A, 1);
    // With the thumbnail staged first, the child's original completes the pair and so goes on to
    // publication.
    ASSERT_FALSE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));

    int linked[2], go[2];
    ASSERT_EQ(::pipe(linked), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            TrophyMediaStoreOptions options;
            // The hook runs while the child holds store.lock. It tells the parent that the object
            // is linked, then blocks until the parent answers on go.
            options.after_object_linked = [&] {
                if (::write(linked[1], "l", 1) != 1 || !read_byte(go[0])) ::_exit(5);
            };
            TrophyMediaStore writer(root, options);
            ::_exit(writer.store_upload_variant(capability, "original", p.original) ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
    }
    // The child has linked the original's object and not yet recorded it.
    ASSERT_TRUE(read_byte(linked[0]));
    std::optional<TrophyMediaStore> collected;
    std::string failure;
    std::atomic<bool> finished = false;
    // An exception leaving the thread function would end the process, so its text is kept for the
    // assertion after the join.
    std::jthread constructor([&] {
        try {
            collected.emplace(root);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        finished = true;
    });
    // The constructor has opened store.lock, which the child holds: it waits
    // for the child's publication.
    t::wait_until_open(fs::canonical(root / "store.lock"), 1, [&] { return finished.load(); });
    write_byte(go[1]);
    constructor.join();
    EXPECT_EQ(exit_code(child), 0);
    ASSERT_TRUE(collected) << failure;
    const auto record = collected->find_record(t::ACCOUNT_A, 1);
    ASSERT_TRUE(record);
    // Without the wait, the collection would meet an object that no record names and could remove
    // it; the served bytes show that it survived.
    EXPECT_EQ(collected->read_public_digest(record->original.sha256).data, sanitize_jpeg(p.original).data);
    EXPECT_EQ(collected->read_public_digest(record->thumbnail.sha256).data, sanitize_jpeg(p.thumbnail).data);
    for (int fd : {linked[0], linked[1], go[0], go[1]}) ::close(fd);
}

TEST(TrophyMediaStoreProcesses, KilledWritersLeaveARecoverableTree) {
    t::TempDir dir;
    const fs::path root = dir / "media";
    std::vector<t::Photo> photos;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) photos.push_back(t::photo(seed));
    auto photo_for = [&](std::int64_t kill) { return photos[static_cast<std::size_t>(kill % 4)]; };
    { TrophyMediaStore create(root); }

    // Each child reports every stored variant on a pipe; the kill comes at a
    // random point after its first report, so every round leaves a draft to
    // recover however slowly the child runs.
    std::mt19937 random(7);
    constexpr int ROUNDS = 30;
    for (int round = 0; round < ROUNDS; ++round) {
        int stored[2];
        ASSERT_EQ(::pipe(stored), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(stored[0]);
            try {
                TrophyMediaStore writer(root);
                // Ids start at round * 1000 + 1, for example 2001 in round 2, so rounds don't
                // share ids while each begins fewer than 1000 pairs. Odd ids send the original
                // first and even ids the thumbnail, so the kills meet both orders.
                for (std::int64_t kill = round * 1000 + 1;; ++kill) {
                    const t::Photo& p = photo_for(kill);
                    const std::string capability = writer.issue_upload_capability(t::ACCOUNT_A, kill);
                    writer.store_upload_variant(capability, kill % 2 ? "original" : "thumbnail",
                                                kill % 2 ? p.original : p.thumbnail);
                    if (::write(stored[1], "v", 1) != 1) ::_exit(5);
                    writer.store_upload_variant(capability, kill % 2 ? "thumbnail" : "original",
                                                kill % 2 ? p.thumbnail : p.original);
                    if (::write(stored[1], "v", 1) != 1) ::_exit(5);
                }
            } catch (...) {
                ::_exit(4);
            }
        }
        ::close(stored[1]);
        // One to four variants stored, then a point somewhere inside the next ones.
        const int reports = std::uniform_int_distribution<int>(1, 4)(random);
        bool running = true;
        // Stops early at end of file, which comes when the child has died, because the parent
        // closed its own write end.
        for (int i = 0; i < reports && running; ++i) running = read_byte(stored[0]);
        if (running) std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5'000)(random)));
        ::kill(child, SIGKILL);
        EXPECT_EQ(exit_code(child), 128 + SIGKILL) << "the writer stopped by itself in round " << round;
        ::close(stored[0]);
        EXPECT_NO_THROW(TrophyMediaStore after(root)) << "round " << round;
    }

    // Every pair a writer began completes on retry.
    TrophyMediaStore store(root);
    std::size_t pairs = 0;
    const fs::path drafts = root / "drafts" / t::ACCOUNT_A;
    for (const auto& entry : fs::exists(drafts) ? fs::directory_iterator(drafts) : fs::directory_iterator()) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(name.ends_with(".json")) << name;
        // Drops the five characters of ".json": 2001.json gives 2001. photo_for then picks the
        // photo the writer used, since a different one would conflict with the staged variant.
        const std::int64_t kill = std::stoll(name.substr(0, name.size() - 5));
        const t::Photo& p = photo_for(kill);
        const auto record = store.store_upload(store.issue_upload_capability(t::ACCOUNT_A, kill), p.original, p.thumbnail);
        EXPECT_EQ(record.original.sha256, sanitize_jpeg(p.original).sha256);
        EXPECT_EQ(store.find_record(t::ACCOUNT_A, kill), record);
        ++pairs;
    }
    EXPECT_GT(pairs, 0u);
    // Drafts stay after publication, so a pair is counted once whether a child or this loop
    // completed it.
    EXPECT_EQ(store.records_for_account(t::ACCOUNT_A).size(), pairs);
    EXPECT_EQ(t::shell("find '" + root.string() + "' -name '.tmp-*'"), "");
}

}  // namespace
