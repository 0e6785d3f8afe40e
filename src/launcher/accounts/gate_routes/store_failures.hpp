// What the gate says and offers for each kind of account-store failure,
// chosen here once: the notice the pages carry while it lasts, the status
// and sentence of a request the store refused, and the page action that
// can end it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"

namespace brackmoor::launcher {

struct StoreFailureTelling {
    // The notice the pages carry while the failure lasts; none for the
    // set-aside's own refusals, which only its answer says.
    std::optional<GateNotice> notice;
    // The status of a request the store refused with it.
    int status = 503;
    // The page action the notice names, when one can work.
    std::optional<std::string_view> remedy;
};

StoreFailureTelling store_failure_telling(LauncherStoreFailure kind) noexcept;

// The sentence of a request the store refused with this error.
std::string store_failure_sentence(const LauncherStoreError& error);

// The store's notices follow its latest look: a failure raises its own
// notice and clears the other store notices; a look that read the store
// clears them all but the one a read cannot disprove (that a change
// cannot be kept), which a look that also kept a change (`written`) clears.
void note_store_failure(GateNotices& notices, LauncherStoreFailure kind);
void note_store_usable(GateNotices& notices, bool written);

// Whether a store notice is raised that another look may clear (not that
// the store is busy: that look would wait).
bool store_look_wanted(const GateNotices& notices);

// What a look at the store can see changed without reading it: the store
// file's identity, kind, owner and size, and those of its lock file and its
// folder (each one lstat, never following a link). A failure that starts
// after a look (a damaged or replaced file, a folder at the lock file, a
// read-only folder) changes it; the look's own probe beside the store
// does not. Equal texts: nothing a look would see has changed.
std::string store_look_signature(const std::filesystem::path& store);

// The page actions of the raised store notices.
std::vector<std::string_view> store_remedies(const GateNotices& notices);

}  // namespace brackmoor::launcher
