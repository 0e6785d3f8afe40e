// The store against a tree that someone else has written into.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "common/clock.hpp"
#include "store_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = brackmoor::testing;
using brackmoor::ManualClock;
using brackmoor::server::community::TrophyMediaStoreOptions;
using Store = brackmoor::server::community::TrophyMediaStore;

class TrophyMediaStoreHostile : public ::testing::Test {
protected:
    TrophyMediaStoreOptions options() {
        TrophyMediaStoreOptions o;
        o.clock = &clock;
        return o;
    }
    fs::path root() const { return dir.path() / "media"; }
    std::set<std::string> tree() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            names.insert(fs::relative(entry.path(), root()).string());
        }
        return names;
    }
    void publish(Store& store, const std::string& account, std::int64_t kill) {
        const t::Photo p = t::photo();
        const std::string capability = store.issue_upload_capability(account, kill);
        ASSERT_FALSE(store.store_upload_variant(capability, "original", p.original));
        ASSERT_TRUE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));
    }

    t::TempDir dir;
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

// A temporary name that is not a regular file stops the deletion before the
// first removal, in either folder: removing the manifests and then stopping
// at the drafts would leave completed drafts that publish the pair again.
TEST_F(TrophyMediaStoreHostile, ATemporaryNameThatIsNoFileStopsDeletionBeforeAnyRemoval) {
    Store store(root(), options());
    publish(store, t::ACCOUNT_A, 1);
    for (const char* folder : {"accounts", "drafts"}) {
        for (const char* kind : {"directory", "link", "fifo"}) {
            SCOPED_TRACE(std::string(folder) + " " + kind);
            const fs::path planted = root() / folder / t::ACCOUNT_A / ".tmp-planted.part";
            if (std::string_view(kind) == "directory") fs::create_directory(planted);
            if (std::string_view(kind) == "link") fs::create_symlink(root() / "capability.key", planted);
            if (std::string_view(kind) == "fifo") {
                ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            }
            const auto before = tree();
            EXPECT_FALSE(store.delete_account(t::ACCOUNT_A));
            EXPECT_EQ(tree(), before);
            EXPECT_TRUE(store.find_record(t::ACCOUNT_A, 1));
            fs::remove(planted);
        }
    }
    EXPECT_TRUE(store.delete_account(t::ACCOUNT_A));
    EXPECT_FALSE(store.find_record(t::ACCOUNT_A, 1));
}

}  // namespace

namespace {

// A deletion cut short (a crash) after the manifests went leaves completed
// drafts behind: an upload through such a draft must not publish the pair
// again.
TEST_F(TrophyMediaStoreHostile, ACompletedDraftWithoutItsManifestNeverPublishesAgain) {
    Store store(root(), options());
    const t::Photo p = t::photo();
    const std::string capability = store.issue_upload_capability(t::ACCOUNT_A, 1);
    ASSERT_FALSE(store.store_upload_variant(capability, "original", p.original));
    ASSERT_TRUE(store.store_upload_variant(capability, "thumbnail", p.thumbnail));
    fs::remove(root() / "accounts" / t::ACCOUNT_A / "1.json");
    for (const char* variant : {"original", "thumbnail"}) {
        SCOPED_TRACE(variant);
        const auto before = tree();
        EXPECT_THROW(store.store_upload_variant(capability, variant,
                                                std::string_view(variant) == "original" ? p.original : p.thumbnail),
                     brackmoor::server::community::TrophyMediaStoreError);
        EXPECT_FALSE(store.find_record(t::ACCOUNT_A, 1));
        EXPECT_EQ(tree(), before);
    }
    EXPECT_TRUE(store.delete_account(t::ACCOUNT_A));
    EXPECT_FALSE(store.find_record(t::ACCOUNT_A, 1));
}

}  // namespace
