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
    // The credential key is reachable by other users (a group or other
    // permission bit, a second link): sign-ins are kept in memory only.
    credential_key_exposed,
    // The credential key is not a key of this user's at all.
    credential_key_unusable,
    // Pending forgets that could never be read were removed.
    pending_forgets_lost,
};

inline constexpr auto GATE_NOTICE_TEXTS = std::to_array<std::string_view>({
    "The launcher's account store could not be read, so the page shows no signed-in hunter. Close other launcher "
    "copies and try again.",
    "The saved display settings could not be read, so hunts start with the default settings. Choose \"Reset "
    "display settings\" in the settings to keep the unreadable file aside and save the defaults.",
    "The launcher could not tell the private server to forget a signed-out device. It keeps the request and tries "
    "again; if this stays, restart the launcher.",
    "The launcher's credential key can be read by other users of this computer, so the launcher does not use it: "
    "sign-ins last only until the launcher closes, and a remembered hunter is not signed in. Make the file "
    "credential-protection.key in the launcher's data folder readable and writable by your user only (no other "
    "link to it), then reload the page.",
    "The launcher's credential key cannot be used (it is not a key file of your user), so sign-ins last only until "
    "the launcher closes. Close the launcher, move the file credential-protection.key out of the launcher's data "
    "folder, and sign in again.",
    "Sign-outs the launcher had not yet told the private server could not be read and were removed, so the private "
    "server may still accept the devices signed out there. Ask the private server's operator to end them if that "
    "matters.",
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
