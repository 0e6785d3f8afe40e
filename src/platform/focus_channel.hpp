// Bringing a running launcher's window forward from another process. The
// holder of the singleton listens on an abstract Unix socket (a name, no
// file, so no folder path can make it too long) and hands each request to
// its window host; the asking process first makes sure the peer is the same
// user and the same executable, as a window's owner would be checked.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_host.hpp"

namespace brackmoor::platform {

class FocusChannelError : public std::runtime_error {
public:
    FocusChannelError();  // "focus channel is unavailable"
};

class FocusServer {
public:
    // Binds the abstract socket `name` (1 to 107 bytes, no NUL) and serves
    // until destroyed; a name already bound is FocusChannelError. Each
    // request brings forward the first window carrying one of `titles`, in
    // order.
    FocusServer(std::string name, WindowHost& host, std::vector<std::string> titles);
    ~FocusServer();
    FocusServer(const FocusServer&) = delete;
    FocusServer& operator=(const FocusServer&) = delete;

private:
    void serve(std::stop_token stop);
    void answer(int connection);

    WindowHost& host_;
    std::vector<std::string> titles_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::jthread thread_;
};

// One focus attempt: true when a server owned by this user and running
// `executable` answered that it brought a window forward. Never throws.
bool request_focus_once(const std::string& name, const std::filesystem::path& executable) noexcept;

}  // namespace brackmoor::platform
