#include "server/state/account_gameplay_state_registry.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "server/log/document_refusals.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;

// Fixed for as long as stored documents exist: every document carries the
// fingerprint derived from it.
constexpr std::string_view OWNERSHIP_TAG = "brackmoor-veltane-gameplay-state-owner/v1";

const std::string& checked_account_id(const std::string& id) {
    if (!crypto::is_hex(id, 32, crypto::HexCase::lower)) throw AccountGameplayStateArgumentError("account ID is invalid");
    return id;
}

fs::path resolve_root(const fs::path& given) {
    auto resolved = files::resolved_path(given);
    if (!resolved) throw AccountGameplayStateArgumentError("account gameplay-state root is invalid");
    return std::move(*resolved);
}

// The service log says why an account's document cannot be opened: once,
// and again when the reason changes.
void note_read_refusal(const std::string& account_id, std::string_view sentence) {
    log::forget_dropped_records();
    log::note_document_refusal(account_id, log::DocumentAccess::read, sentence);
}

void note_read_refusal(const std::string& account_id, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        note_read_refusal(account_id, e.what());
    } catch (...) {
        note_read_refusal(account_id, "an unknown failure");
    }
}

}  // namespace

std::string account_state_subject_fingerprint(std::string_view account_id) {
    const std::string id = checked_account_id(std::string(account_id));
    return crypto::tagged_sha256_hex(OWNERSHIP_TAG, crypto::hex_decode(id), crypto::HexCase::upper);
}

GameplayStateFactory gameplay_state_factory(std::size_t max_document_bytes) {
    return [max_document_bytes](const fs::path& path, const std::string& fingerprint) {
        return std::make_shared<GameplayState>(path, fingerprint, max_document_bytes);
    };
}

// ---- Lease ------------------------------------------------------------------

AccountGameplayStateRegistry::Lease::Lease(AccountGameplayStateRegistry* registry, std::string account_id,
                                           std::shared_ptr<Entry> entry)
    : registry_(registry), account_id_(std::move(account_id)), entry_(std::move(entry)), state_(entry_->state.get()) {}

AccountGameplayStateRegistry::Lease::Lease(Lease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      account_id_(std::move(other.account_id_)),
      entry_(std::move(other.entry_)),
      state_(other.state_) {}

AccountGameplayStateRegistry::Lease::~Lease() {
    if (registry_ != nullptr) registry_->end_lease(account_id_, entry_);
}

// ---- Registry ---------------------------------------------------------------

AccountGameplayStateRegistry::AccountGameplayStateRegistry(const fs::path& root, std::int64_t max_open_states,
                                                           GameplayStateFactory state_factory,
                                                           GameplayStateInitializer state_initializer) {
    if (max_open_states < 1 || max_open_states > MAX_OPEN_STATES_LIMIT) {
        throw AccountGameplayStateArgumentError("account gameplay-state cache size is invalid");
    }
    if (!state_factory) throw AccountGameplayStateArgumentError("account gameplay-state factory is invalid");
    root_ = resolve_root(root);
    max_open_states_ = static_cast<std::size_t>(max_open_states);
    factory_ = std::move(state_factory);
    initializer_ = std::move(state_initializer);
}

AccountGameplayStateRegistry::~AccountGameplayStateRegistry() { close(); }

std::size_t AccountGameplayStateRegistry::open_state_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<AccountGameplayStateRegistry::Entry> AccountGameplayStateRegistry::open_entry_locked(
    const std::string& account_id) {
    std::shared_ptr<GameplayState> state;
    log::forget_dropped_records();
    try {
        try {
            files::make_directories(root_, 0700);
        } catch (const files::FileError&) {
            throw StateIoError("gameplay-state root could not be created");
        }
        state = factory_(root_ / (account_id + ".json"), account_state_subject_fingerprint(account_id));
        if (!state) throw AccountGameplayStateError("account gameplay state is unavailable");
        state->acquire_ownership();
        if (initializer_) initializer_(account_id, *state);
    } catch (const AccountGameplayStateError& e) {
        if (state) state->close();
        note_read_refusal(account_id, e.what());
        throw;
    } catch (...) {
        // Whatever failed (the document, its ownership, the initializer), the
        // request sees one sentence and nothing is cached.
        if (state) state->close();
        note_read_refusal(account_id, std::current_exception());
        throw AccountGameplayStateError("account gameplay state is unavailable");
    }
    log::note_document_success(account_id, log::DocumentAccess::read);
    log::note_document_read_dropped_records(account_id);
    auto entry = std::make_shared<Entry>();
    entry->state = std::move(state);
    return entry;
}

AccountGameplayStateRegistry::Lease AccountGameplayStateRegistry::lease(std::string_view account_id) {
    const std::string id(account_id);
    checked_account_id(id);
    std::lock_guard lock(mutex_);
    if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
    if (pending_deletion_.contains(id)) throw AccountGameplayStateError("account gameplay state is unavailable");
    auto found = entries_.find(id);
    if (found == entries_.end()) {
        auto entry = open_entry_locked(id);
        entry->recency = recency_.insert(recency_.end(), id);
        found = entries_.emplace(id, std::move(entry)).first;
    } else {
        recency_.splice(recency_.end(), recency_, found->second->recency);
    }
    std::shared_ptr<Entry> entry = found->second;
    ++entry->leases;
    Lease out(this, id, entry);
    evict_idle_locked();
    return out;
}

void AccountGameplayStateRegistry::end_lease(const std::string& account_id, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(account_id);
    if (found == entries_.end() || found->second != entry) return;
    if (entry->leases <= 0) std::terminate();  // lease underflow: an internal invariant is broken
    if (--entry->leases == 0 && pending_deletion_.contains(account_id)) {
        unregister_locked(account_id);
        entry->state->close();
        if (delete_files_locked(account_id)) pending_deletion_.erase(account_id);
    } else if (entry->leases == 0 && closed_) {
        unregister_locked(account_id);
        entry->state->close();
    } else if (!closed_ && !pending_deletion_.contains(account_id)) {
        evict_idle_locked();
    }
}

void AccountGameplayStateRegistry::unregister_locked(const std::string& account_id) {
    const auto found = entries_.find(account_id);
    if (found == entries_.end()) return;
    recency_.erase(found->second->recency);
    entries_.erase(found);
}

void AccountGameplayStateRegistry::evict_idle_locked() {
    auto it = recency_.begin();
    while (entries_.size() > max_open_states_ && it != recency_.end()) {
        const auto found = entries_.find(*it);
        ++it;
        if (found->second->leases != 0) continue;
        const auto state = found->second->state;
        unregister_locked(found->first);
        state->close();
    }
}

bool AccountGameplayStateRegistry::delete_files_locked(const std::string& account_id) const {
    const fs::path document = root_ / (account_id + ".json");
    const fs::path marker = root_ / (account_id + ".json.lock");
    // One owner at a time: the files go only while this call holds the
    // marker's lock, so a document another process owns is never removed
    // under it (its next commit would bring the deleted data back).
    files::LockFile ownership;
    try {
        ownership = files::LockFile::acquire(marker);
    } catch (const files::FileError& e) {
        // No root: neither file can exist. Held elsewhere, or anything else:
        // nothing is removed and the account stays pending.
        if (e.kind() != files::FileErrorKind::not_found) return false;
        std::error_code ec;
        return !fs::exists(root_, ec) && !ec;
    }
    for (const fs::path& path : {document, marker}) {
        std::error_code ec;
        fs::remove(path, ec);  // an absent file counts as removed
        if (ec) return false;
    }
    return true;
}

bool AccountGameplayStateRegistry::delete_account(std::string_view account_id) {
    const std::string id(account_id);
    checked_account_id(id);
    std::lock_guard lock(mutex_);
    if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
    pending_deletion_.insert(id);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        if (found->second->leases > 0) return false;
        const auto state = found->second->state;
        unregister_locked(id);
        state->close();
    }
    if (!delete_files_locked(id)) return false;
    pending_deletion_.erase(id);
    return true;
}

void AccountGameplayStateRegistry::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto it = recency_.begin(); it != recency_.end();) {
        const std::string id = *it++;
        const auto entry = entries_.at(id);
        if (entry->leases != 0) continue;
        unregister_locked(id);
        entry->state->close();
        if (pending_deletion_.contains(id) && delete_files_locked(id)) pending_deletion_.erase(id);
    }
}

}  // namespace brackmoor::server::state
