/*
 * Keeps windows as entries in memory and turns actions on them into record lines, which can also
 * go to a file shared with other processes. The public methods work under mutex_, and
 * record_locked relies on its caller holding it, so this process's lines follow the order of its
 * actions. show_message_box is the one method that can wait: it gives up the lock meanwhile, and
 * bring_to_front or close_window on another thread wakes it through changed_.
 */
#include "platform/window_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brackmoor::platform {

WindowHostError::WindowHostError() : std::runtime_error("window host is unavailable") {}

namespace {

void append_line(const std::filesystem::path& file, const std::string& line) {
    // O_APPEND puts each write at the current end of the file even when other processes write too.
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and the mode
    // counts only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw WindowHostError();
    // Several processes may share one record file: each line names its writer.
    std::string data = "pid=" + std::to_string(::getpid()) + " " + line + "\n";
    std::size_t done = 0;
    // write may take only part of the data: if 25 of 40 bytes go out, the next turn sends the
    // remaining 15. A signal's interruption is retried, while a zero return counts as failure so
    // the loop cannot spin.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw WindowHostError();
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

RecordingWindowHost::RecordingWindowHost() : RecordingWindowHost(Options{}) {}

RecordingWindowHost::RecordingWindowHost(Options options) : options_(std::move(options)) {}

void RecordingWindowHost::record_locked(std::string line) {
    // The file comes first: when the append throws, the line is not added to records_ either.
    if (options_.record_file) append_line(*options_.record_file, line);
    records_.push_back(std::move(line));
}

void RecordingWindowHost::set_app_id(std::string_view app_id) {
    std::lock_guard lock(mutex_);
    app_id_ = std::string(app_id);
    record_locked("app-id " + app_id_);
}

WindowId RecordingWindowHost::open_window(std::string_view title) {
    std::lock_guard lock(mutex_);
    // Ids rise from 1 and are not reused, so the id of a closed window cannot match a later one.
    // Message boxes draw from the same counter.
    WindowId id = next_id_++;
    windows_.push_back(Window{id, std::string(title)});
    record_locked("open " + std::string(title));
    changed_.notify_all();
    return id;
}

void RecordingWindowHost::close_window(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == window; });
    if (it == windows_.end()) return;
    // Copied because erase destroys the entry that holds the title.
    std::string title = it->title;
    windows_.erase(it);
    record_locked("close " + title);
    changed_.notify_all();
}

bool RecordingWindowHost::bring_to_front(std::span<const std::string> titles) {
    std::lock_guard lock(mutex_);
    // The order of titles decides, not that of the windows: with B opened before A, asking for A
    // then B fronts A. Among windows with equal titles the earliest opened wins.
    for (const std::string& title : titles) {
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.title == title; });
        if (it == windows_.end()) continue;
        record_locked("restore " + title);
        record_locked("foreground " + title);
        record_locked("flash " + title);
        ++it->fronted;
        changed_.notify_all();
        return true;
    }
    return false;
}

void RecordingWindowHost::show_message_box(std::string_view title, std::string_view /*text*/) {
    std::unique_lock lock(mutex_);
    WindowId id = next_id_++;
    // Listed like an ordinary window, so that bring_to_front can find the box by its title.
    windows_.push_back(Window{id, std::string(title)});
    record_locked("box " + std::string(title));
    if (options_.dismissal.after_brought_to_front) {
        // Each check looks the box up by id again, since other threads may change windows_ during
        // the wait and invalidate iterators. A box closed meanwhile also ends the wait, and so
        // does the bound; the box is dismissed in each case.
        changed_.wait_for(lock, options_.dismissal.bound, [&] {
            auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == id; });
            return it == windows_.end() || it->fronted > 0;
        });
    }
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == id; });
    // close_window may already have removed the box; its dismissal is recorded all the same.
    if (it != windows_.end()) windows_.erase(it);
    record_locked("box-dismissed " + std::string(title));
}

std::vector<std::string> RecordingWindowHost::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingWindowHost::open_titles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> titles;
    for (const Window& w : windows_) titles.push_back(w.title);
    return titles;
}

std::string RecordingWindowHost::app_id() const {
    std::lock_guard lock(mutex_);
    return app_id_;
}

}  // namespace brackmoor::platform
