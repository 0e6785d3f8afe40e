#include "launcher/accounts/gate_routes/store_failures.hpp"

#include <array>

namespace brackmoor::launcher {

namespace {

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
});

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
});

static_assert(MAX_DAMAGED_STORE_COPIES == 5, "the sentence names the bound of kept copies");
constexpr std::string_view TOO_MANY_COPIES_TEXT =
    "Five damaged copies of the account store are kept already (launcher-store.json.damaged-<n> in the launcher's "
    "data folder). Move them out of that folder and try again.";
constexpr std::string_view NO_COPY_NUMBER_TEXT =
    "No number is left for another damaged copy of the account store: a copy in the launcher's data folder "
    "(launcher-store.json.damaged-<n>) already has the highest one. Move the damaged copies out of that folder and "
    "try again.";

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
        // Said only by the answer of the request it refused: the store itself
        // stays usable.
        case refused:
        case too_many_copies:
        case no_copy_number: return {std::nullopt, 409, std::nullopt};
    }
    return {GateNotice::store_unreadable, 503, std::nullopt};
}

std::string store_failure_sentence(const LauncherStoreError& error) {
    switch (error.kind()) {
        case LauncherStoreFailure::too_many_copies: return std::string(TOO_MANY_COPIES_TEXT);
        case LauncherStoreFailure::no_copy_number: return std::string(NO_COPY_NUMBER_TEXT);
        // The store's own sentences are fixed and carry no path or value.
        case LauncherStoreFailure::refused:
            return std::string("The launcher's account store cannot take this change (") + error.what() + ").";
        default: return std::string(gate_notice_text(*store_failure_telling(error.kind()).notice));
    }
}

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
        if (written || notice != GateNotice::store_unwritable) notices.clear(notice);
    }
}

bool store_look_wanted(const GateNotices& notices) {
    for (const GateNotice notice : STORE_NOTICES) {
        if (notice != GateNotice::store_busy && notices.raised(notice)) return true;
    }
    return false;
}

std::vector<std::string_view> store_remedies(const GateNotices& notices) {
    std::vector<std::string_view> remedies;
    for (const LauncherStoreFailure kind : STORE_FAILURES) {
        const StoreFailureTelling told = store_failure_telling(kind);
        if (told.notice && told.remedy && notices.raised(*told.notice)) remedies.push_back(*told.remedy);
    }
    return remedies;
}

}  // namespace brackmoor::launcher
