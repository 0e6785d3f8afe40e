// Bringing a running launcher's window forward from another process. The
// holder of the singleton listens on a Unix socket in the user's runtime
// folder and hands each request to its window host; the asking process
// first makes sure the peer is the same user and the same executable, as a
// window's owner would be checked.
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
    // Binds `socket_path` (a stale socket file there is replaced; the caller
    // holds the singleton, so no live server owns it) and serves until
    // destroyed. Each request brings forward the first window carrying one
    // of `titles`, in order.
    FocusServer(std::filesystem::path socket_path, WindowHost& host, std::vector<std::string> titles);
    ~FocusServer();
    FocusServer(const FocusServer&) = delete;
    FocusServer& operator=(const FocusServer&) = delete;

private:
    void serve(std::stop_token stop);
    void answer(int connection);

    std::filesystem::path path_;
    WindowHost& host_;
    std::vector<std::string> titles_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::jthread thread_;
};

// One focus attempt: true when a server owned by this user and running
// `executable` answered that it brought a window forward. Never throws.
bool request_focus_once(const std::filesystem::path& socket_path, const std::filesystem::path& executable) noexcept;

}  // namespace brackmoor::platform
