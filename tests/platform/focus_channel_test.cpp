#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/focus_channel.hpp"
#include "platform/process_info.hpp"
#include "platform/window_host.hpp"
#include "support/temp_dir.hpp"

namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> TITLES = {"Main Title", "Prompt Title"};

std::vector<std::string> fronted(const bp::RecordingWindowHost& host) {
    std::vector<std::string> out;
    for (const std::string& r : host.records()) {
        if (r.rfind("foreground ", 0) == 0) out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(FocusChannel, BringsForwardTheFirstTitleThatHasAWindow) {
    brackmoor::testing::TempDir tmp;
    const fs::path socket = tmp / "app.focus";
    const fs::path self = *bp::current_executable();
    bp::RecordingWindowHost host;
    bp::FocusServer server(socket, host, TITLES);

    EXPECT_FALSE(bp::request_focus_once(socket, self));  // no window yet: the asker polls again
    host.open_window("Some Browser");
    host.open_window("Prompt Title");
    EXPECT_TRUE(bp::request_focus_once(socket, self));
    host.open_window("Main Title");
    EXPECT_TRUE(bp::request_focus_once(socket, self));
    EXPECT_EQ(fronted(host), (std::vector<std::string>{"foreground Prompt Title", "foreground Main Title"}));
}

TEST(FocusChannel, AServerOfAnotherExecutableOrNoServerIsNotAsked) {
    brackmoor::testing::TempDir tmp;
    const fs::path socket = tmp / "app.focus";
    bp::RecordingWindowHost host;
    host.open_window("Main Title");
    EXPECT_FALSE(bp::request_focus_once(socket, *bp::current_executable()));
    {
        bp::FocusServer server(socket, host, TITLES);
        EXPECT_FALSE(bp::request_focus_once(socket, "/bin/sh"));
        EXPECT_FALSE(bp::request_focus_once(socket, "relative/exe"));
    }
    EXPECT_TRUE(fronted(host).empty());
    EXPECT_FALSE(fs::exists(socket));
}

TEST(FocusChannel, AStaleSocketIsReplacedButNothingElseIs) {
    brackmoor::testing::TempDir tmp;
    const fs::path socket = tmp / "app.focus";
    {
        // A socket file left behind by a holder that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    bp::RecordingWindowHost host;
    host.open_window("Main Title");
    bp::FocusServer server(socket, host, TITLES);
    EXPECT_TRUE(bp::request_focus_once(socket, *bp::current_executable()));

    { std::ofstream(tmp / "file.focus") << "x"; }
    EXPECT_THROW(bp::FocusServer(tmp / "file.focus", host, TITLES), bp::FocusChannelError);
    EXPECT_TRUE(fs::is_regular_file(tmp / "file.focus"));
}

TEST(RecordingWindowHost, AModalBoxWaitsUntilBroughtToFrontWhenSoConfigured) {
    bp::RecordingWindowHost::Options options;
    options.dismissal = bp::ModalDismissal{true, std::chrono::seconds(60)};
    bp::RecordingWindowHost host(options);
    std::thread box([&] { host.show_message_box("Main Title", "text"); });
    while (host.open_titles().empty()) std::this_thread::yield();
    EXPECT_TRUE(host.bring_to_front(TITLES));
    box.join();
    EXPECT_TRUE(host.open_titles().empty());
    EXPECT_EQ(host.records().back(), "box-dismissed Main Title");

    bp::RecordingWindowHost at_once;
    at_once.show_message_box("Main Title", "text");
    EXPECT_EQ(at_once.records(), (std::vector<std::string>{"box Main Title", "box-dismissed Main Title"}));
}
