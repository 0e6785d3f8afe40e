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
    // A page's browser session could not be read from the account store (a
    // failing disk, a file that changed while read).
    store_unreadable,
    // Another launcher copy holds the account store.
    store_busy,
    // The account store's file holds bytes that are no store.
    store_damaged,
    // A folder, FIFO or other entry that is not a file stands at the store's path.
    store_not_a_file,
    // A link stands at the store's path; the store never follows it.
    store_link,
    // This user's store file whose permissions do not let its owner read it.
    store_mode,
    // Another user's file at the store's path that the store cannot use.
    store_foreign,
    // A change to the account store cannot be kept (a read-only folder, a full disk).
    store_unwritable,
    // Something other than a lock file this user can open stands at the
    // account store's lock file.
    store_lock,
    // The saved display settings could not be read; launches use the defaults.
    graphics_unreadable,
    // Another user's entry or a folder, FIFO or device stands where the
    // display settings are kept: the reset leaves it, a person moves it.
    graphics_blocked,
    // The background offer of pending forgets failed in a way it does not
    // expect; what waits stays kept and is offered again.
    forgets_unsent,
    // A sign-in found the device credential of an earlier sign-in still
    // taken by the service (the service did not hear its forget): kept and
    // offered until the service forgets it.
    earlier_device_unforgotten,
    // The credential key is reachable by other users (a group or other
    // permission bit, a second link): sign-ins are kept in memory only.
    credential_key_exposed,
    // The credential key is not a key of this user's at all.
    credential_key_unusable,
    // Pending forgets that could never be read were removed (said once).
    pending_forgets_lost,
    // Something the launcher leaves alone stands at the pending forgets'
    // path: what waits is kept in memory only.
    pending_forgets_blocked,
    // This user's own lock file of the account store carries an attribute
    // that refuses every write (immutable, append-only, read-only).
    store_lock_protected,
    // The account store is too near its size bound to keep another sign-in.
    store_full,
};

// The page actions the sentences name, as the launch status lists them for
// the page's scripts (`remedies`): the button of each is labelled with its
// text in the sentence.
inline constexpr std::string_view RESET_DISPLAY_SETTINGS_REMEDY = "reset-display-settings";
inline constexpr std::string_view SET_ASIDE_STORE_REMEDY = "set-aside-damaged-store";

inline constexpr auto GATE_NOTICE_TEXTS = std::to_array<std::string_view>({
    "The launcher's account store could not be read, so the page shows no signed-in hunter. Reload the page; if "
    "this stays, close the launcher and make launcher-store.json in the launcher's data folder a file of your "
    "user again (nothing else may stand there).",
    "The launcher's account store is in use by another copy of the launcher, so the page shows no signed-in hunter. "
    "Close other launcher copies and try again.",
    "The launcher's account store (launcher-store.json in the launcher's data folder) is damaged and cannot be "
    "read, so nobody can sign in; the launcher keeps the file as it is. Reload the page and choose \"Set the "
    "damaged account store aside\" at its top: the file is kept beside the store as launcher-store.json.damaged-<n> "
    "and an empty store starts, in which hunters sign in again.",
    "A folder or another entry that is not a file stands where the launcher keeps its account store "
    "(launcher-store.json in the launcher's data folder), so nobody can sign in. Move that entry out of the "
    "launcher's data folder, then reload the page.",
    "A link stands where the launcher keeps its account store (launcher-store.json in the launcher's data folder); "
    "the launcher does not follow it, so nobody can sign in. Move the link out of the launcher's data folder (to "
    "keep the accounts of the file it names, put that file there in its place), then reload the page.",
    "The launcher's account store (launcher-store.json in the launcher's data folder) is a file of your user whose "
    "permissions do not let you read it, so nobody can sign in. Give your user permission to read and write that "
    "file, then reload the page.",
    "The launcher's account store (launcher-store.json in the launcher's data folder) is another user's file that "
    "the launcher cannot use, so it leaves it as it is and nobody can sign in. Move that file out of the launcher's "
    "data folder, then reload the page.",
    "The launcher cannot save changes to its account store (launcher-store.json in the launcher's data folder): the "
    "folder is read-only or the disk is full, so nobody can sign in now. Free some disk space or give your user "
    "permission to write to the launcher's data folder, then sign in again.",
    "The launcher cannot lock its account store: a folder, a link, a FIFO or a file your user cannot open stands at "
    ".launcher-store.json.lock in the launcher's data folder, so nobody can sign in. Move that entry out of the "
    "launcher's data folder (the launcher makes a new lock file), then reload the page.",
    "The saved display settings could not be read, so hunts start with the default settings. Choose \"Reset "
    "display settings\" in the settings or at the top of the page to keep the unreadable file aside and save the "
    "defaults.",
    "A folder, or another entry that is not a file of your user, stands where the launcher keeps its display "
    "settings (preferences-v2.json in the folder BrackmoorVeltaneVessaline\\launcher of your local application "
    "data), so hunts start with the default settings and the launcher cannot reset them. Move that entry out of that "
    "folder, then reload the page.",
    "The launcher could not tell the private server to forget a signed-out device. It keeps the request and tries "
    "again; if this stays, restart the launcher.",
    "The private server has not yet forgotten the device of an earlier sign-in on this launcher, so it still accepts "
    "that device's credential. The launcher tells it to forget it as soon as it answers again.",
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
    "Another user's file or a folder stands where the launcher keeps the sign-outs it has not yet told the private "
    "server (launcher-store.json.pending-forgets.v1 in the launcher's data folder); the launcher leaves it alone and "
    "keeps them only until it closes. Move that entry out of the folder so that they are kept on disk again.",
    "The launcher cannot lock its account store: its lock file .launcher-store.json.lock in the launcher's data "
    "folder is marked so that nothing may write to it (the read-only, immutable or append-only attribute), so nobody "
    "can sign in. Clear that attribute of the file (on Linux: chattr -i -a as its owner with the right to, or as "
    "root), or delete the file once it is cleared, then reload the page.",
    "The launcher's account store (launcher-store.json in the launcher's data folder) is too near its 16 MiB size "
    "bound to keep another sign-in, so nobody can sign in. Reload the page and choose \"Set the damaged account "
    "store aside\" at its top: the full file is kept beside the store as launcher-store.json.full-<n> and an empty "
    "store starts, in which hunters sign in again.",
});

inline constexpr std::string_view gate_notice_text(GateNotice notice) noexcept {
    return GATE_NOTICE_TEXTS[static_cast<std::size_t>(notice)];
}

class GateNotices {
public:
    void raise(GateNotice notice) noexcept {
        const std::lock_guard lock(mutex_);
        raised_[static_cast<std::size_t>(notice)] = true;
        once_[static_cast<std::size_t>(notice)] = false;
    }
    // Raised to be said once: the first page answer that carries it clears it.
    void raise_once(GateNotice notice) noexcept {
        const std::lock_guard lock(mutex_);
        raised_[static_cast<std::size_t>(notice)] = true;
        once_[static_cast<std::size_t>(notice)] = true;
    }
    void clear(GateNotice notice) noexcept {
        const std::lock_guard lock(mutex_);
        raised_[static_cast<std::size_t>(notice)] = false;
        once_[static_cast<std::size_t>(notice)] = false;
    }
    bool raised(GateNotice notice) const noexcept {
        const std::lock_guard lock(mutex_);
        return raised_[static_cast<std::size_t>(notice)];
    }
    // The raised sentences, in the order of their kinds.
    std::vector<std::string> sentences() const {
        const std::lock_guard lock(mutex_);
        return sentences_locked();
    }
    // The raised sentences as a page is told them: those raised to be said
    // once are cleared.
    std::vector<std::string> tell() {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> out = sentences_locked();
        for (std::size_t i = 0; i < raised_.size(); ++i) {
            if (once_[i]) raised_[i] = once_[i] = false;
        }
        return out;
    }

private:
    std::vector<std::string> sentences_locked() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < raised_.size(); ++i) {
            if (raised_[i]) out.emplace_back(GATE_NOTICE_TEXTS[i]);
        }
        return out;
    }

    mutable std::mutex mutex_;
    std::array<bool, GATE_NOTICE_TEXTS.size()> raised_{};
    std::array<bool, GATE_NOTICE_TEXTS.size()> once_{};
};

}  // namespace brackmoor::launcher
