/*
 * Follows one named event through its life as a FIFO in a directory: create, an unsuccessful wait,
 * a signal by name, a successful wait, close. The name links both sides, since
 * signal_fifo_named_event gets only the directory and the name, not the event object. After close
 * the test puts a link at the same path and checks that neither side uses it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/named_event.hpp"
#include "support/temp_dir.hpp"

namespace {

using brackmoor::testing::TempDir;
namespace platform = brackmoor::platform;
namespace fs = std::filesystem;

TEST(NamedEvent, FifoEventsAreOneUseAndPerName) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all, fs::perm_options::replace);
    platform::FifoNamedEventApi api(tmp.path());
    const std::string name = "Local\\Test.Event.1";
    auto event = api.create(name);
    // The file name drops the "Local\" prefix and adds ".event".
    const fs::path fifo = tmp.path() / "Test.Event.1.event";
    struct ::stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing name is refused.
    try {
        api.create(name);
        ADD_FAILURE() << "a second event of the same name";
    } catch (const platform::NamedEventError& e) {
        EXPECT_EQ(e.failure(), platform::NamedEventFailure::exists);
    }
    // Nothing has signalled yet, so the wait runs out and returns false; a timeout is not an
    // error.
    EXPECT_FALSE(event->wait(std::chrono::milliseconds(1)));
    platform::signal_fifo_named_event(tmp.path(), name);
    EXPECT_TRUE(event->wait(std::chrono::milliseconds(10'000)));
    event->close();
    // symlink_status looks at the entry itself, so this shows that close removed the name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
    // Nobody holds it any more: signalling fails instead of creating it.
    EXPECT_THROW(platform::signal_fifo_named_event(tmp.path(), name), platform::NamedEventError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
    // A link in its place is never written through.
    { std::ofstream(tmp.path() / "target"); }
    fs::create_symlink(tmp.path() / "target", fifo);
    EXPECT_THROW(platform::signal_fifo_named_event(tmp.path(), name), platform::NamedEventError);
    EXPECT_THROW(api.create(name), platform::NamedEventError);
    // Still 0 bytes, so the refused signal wrote nothing through the link.
    EXPECT_EQ(fs::file_size(tmp.path() / "target"), 0u);
    // Only the "Local\" prefix is accepted here.
    EXPECT_THROW(api.create("Global\\Test"), platform::NamedEventError);
}

}  // namespace
