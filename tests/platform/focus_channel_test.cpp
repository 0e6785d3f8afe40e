/*
 * Runs a FocusServer and its askers in one process, joined by a channel name derived from a
 * temporary directory. A request names the executable it expects behind the channel; if that
 * matches, the server asks the window host to raise one of TITLES. RecordingWindowHost stands in
 * for the desktop and logs each action, so the tests read results from its records. The last test
 * uses that host alone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/focus_channel.hpp"
#include "platform/process_info.hpp"
#include "platform/session_objects.hpp"
#include "platform/window_host.hpp"
#include "support/temp_dir.hpp"

namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

// Order is priority: an open window with the first title wins over one with the second.
const std::vector<std::string> TITLES = {"Main Title", "Prompt Title"};

std::vector<std::string> fronted(const bp::RecordingWindowHost& host) {
    std::vector<std::string> out;
    for (const std::string& r : host.records()) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        if (r.rfind("foreground ", 0) == 0) out.push_back(r);
    }
    return out;
}

}  // namespace

// A channel name of its own for each test, as the launcher derives one.
std::string channel_of(const brackmoor::testing::TempDir& tmp) {
    return bp::focus_channel_name(tmp.path(), "Local\\Focus.Test");
}

TEST(FocusChannel, BringsForwardTheFirstTitleThatHasAWindow) {
    brackmoor::testing::TempDir tmp;
    const std::string channel = channel_of(tmp);
    // Server and asker are the same process here, so the test's own executable is the one that
    // must be found behind the channel.
    const fs::path self = *bp::current_executable();
    bp::RecordingWindowHost host;
    bp::FocusServer server(channel, host, TITLES);

    EXPECT_FALSE(bp::request_focus_once(channel, self));  // no window yet: the asker polls again
    host.open_window("Some Browser");
    host.open_window("Prompt Title");
    EXPECT_TRUE(bp::request_focus_once(channel, self));
    host.open_window("Main Title");
    // Both titles now have a window. "Main Title" was opened last but stands first in TITLES, so
    // it is raised; "Some Browser" is in no list and is never touched.
    EXPECT_TRUE(bp::request_focus_once(channel, self));
    EXPECT_EQ(fronted(host), (std::vector<std::string>{"foreground Prompt Title", "foreground Main Title"}));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the channel is a name, not a file";
}

TEST(FocusChannel, AServerOfAnotherExecutableOrNoServerIsNotAsked) {
    brackmoor::testing::TempDir tmp;
    const std::string channel = channel_of(tmp);
    bp::RecordingWindowHost host;
    host.open_window("Main Title");
    // With no server bound, the request returns false instead of throwing, even though a matching
    // window is open.
    EXPECT_FALSE(bp::request_focus_once(channel, *bp::current_executable()));
    {
        bp::FocusServer server(channel, host, TITLES);
        // A server does listen now, but it runs as the test program and not as /bin/sh, so the
        // request ends before any window is raised.
        EXPECT_FALSE(bp::request_focus_once(channel, "/bin/sh"));
        EXPECT_FALSE(bp::request_focus_once(channel, "relative/exe"));
    }
    EXPECT_TRUE(fronted(host).empty());
    // The name is free again once the server is gone.
    bp::FocusServer again(channel, host, TITLES);
    EXPECT_TRUE(bp::request_focus_once(channel, *bp::current_executable()));
}

TEST(FocusChannel, TheNameFitsWhateverTheRuntimeFolderAndIsPerFolder) {
    brackmoor::testing::TempDir tmp;
    // Far longer than a socket path may be.
    fs::path deep = tmp.path();
    // Eight components of 40 characters, each with a separator, add 328 characters to the path.
    for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const std::string channel = bp::focus_channel_name(deep, "Local\\Focus.Test");
    // sun_path holds 108 bytes on Linux, and an abstract name spends the first on a zero byte,
    // which leaves 107.
    EXPECT_LE(channel.size(), 107u);
    EXPECT_NE(channel, channel_of(tmp));
    // A trailing "." names the same folder and must give the same channel, or two launches could
    // miss each other over spelling.
    EXPECT_EQ(channel, bp::focus_channel_name(deep / ".", "Local\\Focus.Test"));
    EXPECT_NE(channel, bp::focus_channel_name(deep, "Local\\Focus.Other"));
    EXPECT_THROW(bp::focus_channel_name(tmp / "missing", "Local\\Focus.Test"), bp::SessionObjectError);

    bp::RecordingWindowHost host;
    host.open_window("Main Title");
    bp::FocusServer server(channel, host, TITLES);
    EXPECT_TRUE(bp::request_focus_once(channel, *bp::current_executable()));
}

TEST(FocusChannel, ANameAlreadyBoundFailsOnlyTheServer) {
    brackmoor::testing::TempDir tmp;
    const std::string channel = channel_of(tmp);
    // Someone else holds the name and answers nothing useful.
    int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Copying to offset 1 leaves the first byte zero from the initialisation, which puts the name
    // in the abstract namespace.
    std::memcpy(addr.sun_path + 1, channel.data(), channel.size());
    // For an abstract socket each byte within the length belongs to the name, so the length must
    // stop at its last character. Passing the whole struct would bind a different, zero-padded
    // name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), length), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);

    bp::RecordingWindowHost host;
    host.open_window("Main Title");
    EXPECT_THROW(bp::FocusServer(channel, host, TITLES), bp::FocusChannelError);
    ::close(squatter);
    // 108 characters is one more than fits after the zero byte.
    EXPECT_THROW(bp::FocusServer(std::string(108, 'x'), host, TITLES), bp::FocusChannelError);
    EXPECT_THROW(bp::FocusServer("", host, TITLES), bp::FocusChannelError);
    EXPECT_TRUE(fronted(host).empty());
}

TEST(RecordingWindowHost, AModalBoxWaitsUntilBroughtToFrontWhenSoConfigured) {
    bp::RecordingWindowHost::Options options;
    options.dismissal = bp::ModalDismissal{true, std::chrono::seconds(60)};
    bp::RecordingWindowHost host(options);
    // The box needs a thread of its own because show_message_box doesn't return until
    // bring_to_front is called below. The loop that follows waits for the box to be listed, as an
    // earlier call would find nothing to raise.
    std::thread box([&] { host.show_message_box("Main Title", "text"); });
    while (host.open_titles().empty()) std::this_thread::yield();
    EXPECT_TRUE(host.bring_to_front(TITLES));
    box.join();
    EXPECT_TRUE(host.open_titles().empty());
    EXPECT_EQ(host.records().back(), "box-dismissed Main Title");

    // With default options the same call dismisses the box itself, so it can run on this thread.
    bp::RecordingWindowHost at_once;
    at_once.show_message_box("Main Title", "text");
    EXPECT_EQ(at_once.records(), (std::vector<std::string>{"box Main Title", "box-dismissed Main Title"}));
}
