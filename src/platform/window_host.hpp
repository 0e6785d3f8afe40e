// The native window services the launcher uses: top-level windows with a
// title, the shell identity that groups them, modal message boxes, and
// bringing a window to the front. Linux has no native host for the launcher's
// window, so the host here is in-process: it keeps the windows it was asked
// to open and records every action, optionally appending the record to a
// file that another process can read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::platform {

class WindowHostError : public std::runtime_error {
public:
    WindowHostError();  // "window host is unavailable"
};

using WindowId = std::uint64_t;

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Sets the shell identity under which the process's windows are grouped.
    virtual void set_app_id(std::string_view app_id) = 0;
    virtual WindowId open_window(std::string_view title) = 0;
    virtual void close_window(WindowId window) = 0;
    // Finds the first open window whose title is the first of `titles` that
    // any window carries; restores it, brings it to the foreground and
    // flashes it. False when no window carries any of the titles.
    virtual bool bring_to_front(std::span<const std::string> titles) = 0;
    // Shows a modal error box (OK button, error icon, no owner) and returns
    // once it is dismissed. While shown it is a window titled `title`.
    virtual void show_message_box(std::string_view title, std::string_view text) = 0;
};

// When the in-process host considers a modal box dismissed. Nobody can see a
// box of the in-process host, so by default it is dismissed at once. A host
// that stands in for a user who clicks OK once the box has come to the front
// keeps it open until then, or until the bound passes.
struct ModalDismissal {
    bool after_brought_to_front = false;
    std::chrono::milliseconds bound{0};
};

class RecordingWindowHost final : public WindowHost {
public:
    struct Options {
        // Each record line is also appended to this file as
        // "pid=<process id> <line>" (created with mode 0600, never through a
        // link).
        std::optional<std::filesystem::path> record_file;
        ModalDismissal dismissal;
    };

    RecordingWindowHost();
    explicit RecordingWindowHost(Options options);

    void set_app_id(std::string_view app_id) override;
    WindowId open_window(std::string_view title) override;
    void close_window(WindowId window) override;
    bool bring_to_front(std::span<const std::string> titles) override;
    void show_message_box(std::string_view title, std::string_view text) override;

    // Record lines, in order: "app-id <id>", "open <title>", "close <title>",
    // "box <title>", "box-dismissed <title>", "restore <title>",
    // "foreground <title>", "flash <title>".
    std::vector<std::string> records() const;
    std::vector<std::string> open_titles() const;
    std::string app_id() const;

private:
    struct Window {
        WindowId id;
        std::string title;
        std::uint64_t fronted = 0;
    };

    void record_locked(std::string line);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Window> windows_;
    std::vector<std::string> records_;
    std::string app_id_;
    WindowId next_id_ = 1;
};

}  // namespace brackmoor::platform
