/*
 * Turns each kind of account-store failure into what the gate shows for it, and keeps the raised
 * notices in step with the latest look at the store. One switch maps a kind to its notice, status
 * and remedy, and the sentence, notice and remedy functions all draw on it, so they cannot
 * disagree. The notices live in the caller's GateNotices; nothing is kept here between calls. A
 * separate text built from lstat results lets a caller compare two moments without opening the
 * store.
 */
#include "launcher/accounts/gate_routes/store_failures.hpp"

#include <sys/stat.h>

#include <array>

namespace brackmoor::launcher {

namespace {

// Walked by store_remedies to get from raised notices back to their kinds. A kind left out would
// never have its remedy offered, and the order here is the order of the remedies.
constexpr auto STORE_FAILURES = std::to_array<LauncherStoreFailure>({
    LauncherStoreFailure::refused,
    LauncherStoreFailure::lock,
    LauncherStoreFailure::busy,
    LauncherStoreFailure::damaged,
    LauncherStoreFailure::unreadable,
    LauncherStoreFailure::not_a_file,
    LauncherStoreFailure::link,
    LauncherStoreFailure::unreadable_mode,
    LauncherStoreFailure::foreign,
    LauncherStoreFailure::cannot_keep,
    LauncherStoreFailure::too_many_copies,
    LauncherStoreFailure::no_copy_number,
    LauncherStoreFailure::lock_protected,
    LauncherStoreFailure::full,
});

// The notices that the functions below may raise or clear; others in the same GateNotices stay as
// they are. A notice that store_failure_telling gives must stand here too, since
// note_store_failure raises only what it meets in this list.
constexpr auto STORE_NOTICES = std::to_array<GateNotice>({
    GateNotice::store_unreadable,
    GateNotice::store_busy,
    GateNotice::store_damaged,
    GateNotice::store_not_a_file,
    GateNotice::store_link,
    GateNotice::store_mode,
    GateNotice::store_foreign,
    GateNotice::store_unwritable,
    GateNotice::store_lock,
    GateNotice::store_lock_protected,
    GateNotice::store_full,
});

static_assert(MAX_DAMAGED_STORE_COPIES == 5, "the sentence names the bound of kept copies");
constexpr std::string_view TOO_MANY_COPIES_TEXT =
    "Five set-aside copies of the account store of this kind are kept already (launcher-store.json.damaged-<n> or "
    "launcher-store.json.full-<n> in the launcher's data folder). Move them out of that folder and try again.";
constexpr std::string_view NO_COPY_NUMBER_TEXT =
    "No number is left for another set-aside copy of the account store: a copy in the launcher's data folder "
    "(launcher-store.json.damaged-<n> or launcher-store.json.full-<n>) already has the highest one. Move those "
    "copies out of that folder and try again.";

}  // namespace

StoreFailureTelling store_failure_telling(LauncherStoreFailure kind) noexcept {
    using enum LauncherStoreFailure;
    switch (kind) {
        case busy: return {GateNotice::store_busy, 503, std::nullopt};
        case damaged: return {GateNotice::store_damaged, 503, SET_ASIDE_STORE_REMEDY};
        case unreadable: return {GateNotice::store_unreadable, 503, std::nullopt};
        // What stands at the path is not this user's store file: the set-aside
        // cannot move it, the person can.
        case not_a_file: return {GateNotice::store_not_a_file, 409, std::nullopt};
        case link: return {GateNotice::store_link, 409, std::nullopt};
        case unreadable_mode: return {GateNotice::store_mode, 409, std::nullopt};
        case foreign: return {GateNotice::store_foreign, 409, std::nullopt};
        case lock: return {GateNotice::store_lock, 409, std::nullopt};
        case cannot_keep: return {GateNotice::store_unwritable, 503, std::nullopt};
        case lock_protected: return {GateNotice::store_lock_protected, 409, std::nullopt};
        // A valid store the set-aside keeps aside, for an empty one.
        case full: return {GateNotice::store_full, 507, SET_ASIDE_STORE_REMEDY};
        // Said only by the answer of the request it refused: the store itself
        // stays usable.
        case refused:
        case too_many_copies:
        case no_copy_number: return {std::nullopt, 409, std::nullopt};
    }
    // Reached only by a value that is no named enumerator. The switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return {GateNotice::store_unreadable, 503, std::nullopt};
}

std::string store_failure_sentence(const LauncherStoreError& error) {
    switch (error.kind()) {
        case LauncherStoreFailure::too_many_copies: return std::string(TOO_MANY_COPIES_TEXT);
        case LauncherStoreFailure::no_copy_number: return std::string(NO_COPY_NUMBER_TEXT);
        // The store's own sentences are fixed and carry no path or value.
        case LauncherStoreFailure::refused:
            return std::string("The launcher's account store cannot take this change (") + error.what() + ").";
        // Dereferencing the notice needs one to be there: the three kinds without one have their
        // own cases above, and a new kind without a notice needs its own too.
        default: return std::string(gate_notice_text(*store_failure_telling(error.kind()).notice));
    }
}

// At most one store notice is left raised. If store_full stands and a look then meets busy,
// store_busy is raised and store_full cleared in the same pass.
void note_store_failure(GateNotices& notices, LauncherStoreFailure kind) {
    const std::optional<GateNotice> raised = store_failure_telling(kind).notice;
    if (!raised) return;  // a refusal of the set-aside says nothing of the store itself
    for (const GateNotice notice : STORE_NOTICES) {
        if (notice == *raised) {
            notices.raise(notice);
        } else {
            notices.clear(notice);
        }
    }
}

void note_store_usable(GateNotices& notices, bool written) {
    for (const GateNotice notice : STORE_NOTICES) {
        // A read cannot tell that a sign-in's writes can be kept.
        const bool kept_writes = notice == GateNotice::store_unwritable || notice == GateNotice::store_full;
        if (written || !kept_writes) notices.clear(notice);
    }
}

bool store_look_wanted(const GateNotices& notices) {
    for (const GateNotice notice : STORE_NOTICES) {
        // Busy alone gives false, but busy beside another store notice still gives true.
        if (notice != GateNotice::store_busy && notices.raised(notice)) return true;
    }
    return false;
}

std::string store_look_signature(const std::filesystem::path& store) {
    std::string signature;
    const auto add = [&](const std::filesystem::path& path, bool contents) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // A present entry starts with its device number, so a missing one cannot be mistaken
            // for it. Any other lstat failure gives the same mark.
            signature += "-;";
            return;
        }
        signature += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) +
                     ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_nlink);
        // The store's bytes: its size and times. A folder's times change
        // with every entry made in it (the look's own probe among them).
        if (contents) {
            // The change time also moves when a file is rewritten and its modification time put
            // back. Nanoseconds are not zero-padded (12 s and 5 ns give "12.5"), which is enough
            // for a text compared only for equality.
            signature += ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
                         std::to_string(st.st_ctim.tv_nsec);
        }
        signature += ";";
    };
    add(store, true);
    // For launcher-store.json this is .launcher-store.json.lock in the same folder.
    add(store.parent_path() / ("." + store.filename().string() + ".lock"), false);
    add(store.parent_path(), false);
    return signature;
}

std::vector<std::string_view> store_remedies(const GateNotices& notices) {
    std::vector<std::string_view> remedies;
    for (const LauncherStoreFailure kind : STORE_FAILURES) {
        const StoreFailureTelling told = store_failure_telling(kind);
        // The notice is tested before it is dereferenced, because the set-aside's refusals have
        // none. Of the kinds, only damaged and full carry a remedy, so other raised notices add
        // nothing.
        if (told.notice && told.remedy && notices.raised(*told.notice)) remedies.push_back(*told.remedy);
    }
    return remedies;
}

}  // namespace brackmoor::launcher
