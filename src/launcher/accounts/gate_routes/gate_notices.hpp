// What the render gate says to a person about a failure its pages cannot
// show on their own: one fixed sentence per kind, raised where the failure
// happens and cleared when the same work succeeds again. The launch status
// and the support home carry the raised sentences; the gate's standard
// error goes nowhere a person looks. A sentence never holds a path, a
// value or a secret. Each gate owns one record and hands it to the parts
// that raise or read it (its sessions, its launch settings, its pages).
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher {

enum class GateNotice {
    // A page's browser session could not be read from the account store.
    store_unreadable,
    // The saved display settings could not be read; launches use the defaults.
    graphics_unreadable,
    // The background offer of pending forgets failed in a way it does not
    // expect; what waits stays kept and is offered again.
    forgets_unsent,
};

inline constexpr auto GATE_NOTICE_TEXTS = std::to_array<std::string_view>({
    "The launcher's account store could not be read, so the page shows no signed-in hunter. Close other launcher "
    "copies and try again.",
    "The saved display settings could not be read; hunts start with the default settings until they are saved "
    "again.",
    "The launcher could not tell the private server to forget a signed-out device. It keeps the request and tries "
    "again; if this stays, restart the launcher.",
});

inline constexpr std::string_view gate_notice_text(GateNotice notice) noexcept {
    return GATE_NOTICE_TEXTS[static_cast<std::size_t>(notice)];
}

class GateNotices {
public:
    void raise(GateNotice notice) noexcept {
        const std::lock_guard lock(mutex_);
        raised_[static_cast<std::size_t>(notice)] = true;
    }
    void clear(GateNotice notice) noexcept {
        const std::lock_guard lock(mutex_);
        raised_[static_cast<std::size_t>(notice)] = false;
    }
    // The raised sentences, in the order of their kinds.
    std::vector<std::string> sentences() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < raised_.size(); ++i) {
            if (raised_[i]) out.emplace_back(GATE_NOTICE_TEXTS[i]);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::array<bool, GATE_NOTICE_TEXTS.size()> raised_{};
};

}  // namespace brackmoor::launcher
