// Test stand-in for the native installer: it records the command it was
// given, then behaves as its test asks (BRACKMOOR_TEST_INSTALLER_MODE):
//   signal       take hold of the parent, signal the hand-off event, wait
//                for the parent to end (bounded), then exit 0;
//   signal-exit  signal the event and exit at once;
//   silent       never signal; end on termination;
//   stubborn     never signal; ignore termination (only a kill ends it).
// Each step is appended as one line to BRACKMOOR_TEST_INSTALLER_RECORD.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/named_event.hpp"
#include "platform/session_objects.hpp"

namespace {

int record_fd = -1;

void record(const std::string& line) {
    if (record_fd < 0) return;
    const std::string text = line + "\n";
    (void)::write(record_fd, text.data(), text.size());
}

std::string value_of(const std::vector<std::string>& args, std::string_view key) {
    for (const std::string& a : args) {
        if (a.starts_with(key)) return a.substr(key.size());
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brackmoor;
    const char* record_path = std::getenv("BRACKMOOR_TEST_INSTALLER_RECORD");
    if (record_path != nullptr) record_fd = ::open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char* mode_text = std::getenv("BRACKMOOR_TEST_INSTALLER_MODE");
    const std::string mode = mode_text != nullptr ? mode_text : "signal";

    const std::vector<std::string> args(argv, argv + argc);
    record("pid " + std::to_string(::getpid()));
    record("count " + std::to_string(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) record("arg " + std::to_string(i + 1) + " " + args[i]);
    record("session " + std::to_string(::getsid(0) == ::getpid() ? 1 : 0));
    // Descriptors beyond the three standard ones that this process got.
    int extra = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != record_fd && ::fcntl(fd, F_GETFD) >= 0) ++extra;
    }
    record("extra-descriptors " + std::to_string(extra));

    if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
    if (mode == "silent" || mode == "stubborn") {
        record("waiting");
        for (;;) ::pause();
    }

    const std::string parent = value_of(args, "/PARENTPID=");
    const int pidfd = parent.empty() ? -1
                                     : static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(parent.c_str()), 0));
    if (pidfd < 0) {
        record("parent-unavailable");
        return 3;
    }
    try {
        platform::signal_fifo_named_event(platform::user_runtime_directory(platform::ProcessEnvironment()),
                                          value_of(args, "/HANDOFFEVENT="));
    } catch (const std::exception&) {
        record("signal-failed");
        return 4;
    }
    record("signalled");
    if (mode == "signal-exit") return 0;
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) == 1) record("parent-exited");
    return 0;
}
