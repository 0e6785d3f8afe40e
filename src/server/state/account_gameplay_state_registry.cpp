#include "server/state/account_gameplay_state_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Reads of what an account shows that run without its state's lock before
// one runs under it.
constexpr int SHOWN_READ_ATTEMPTS = 2;

const std::string& checked_account_id(const std::string& id) {
    if (!crypto::is_hex(id, 32, crypto::HexCase::lower)) throw AccountGameplayStateArgumentError("account ID is invalid");
    return id;
}

fs::path resolve_root(const fs::path& given) {
    auto resolved = files::resolved_path(given);
    if (!resolved) throw AccountGameplayStateArgumentError("account gameplay-state root is invalid");
    return std::move(*resolved);
}

// Whether this process is out of file descriptors now: a failed opening is
// then no fault of the document.
bool descriptors_exhausted() {
    const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return errno == EMFILE;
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
    // Unread: taking ownership reads the document, once.
    return [max_document_bytes](const fs::path& path, const std::string& fingerprint) {
        return std::make_shared<GameplayState>(path, fingerprint, max_document_bytes, GameplayState::Unread{});
    };
}

// ---- Lease ------------------------------------------------------------------

AccountGameplayStateRegistry::Lease::Lease(AccountGameplayStateRegistry* registry, std::string account_id,
                                           std::shared_ptr<Entry> entry, std::optional<std::thread::id> holder)
    : registry_(registry),
      account_id_(std::move(account_id)),
      entry_(std::move(entry)),
      state_(entry_->state.get()),
      holder_(holder) {}

AccountGameplayStateRegistry::Lease::Lease(Lease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      account_id_(std::move(other.account_id_)),
      entry_(std::move(other.entry_)),
      state_(other.state_),
      holder_(other.holder_) {}

AccountGameplayStateRegistry::Lease::~Lease() {
    if (registry_ != nullptr) registry_->end_lease(account_id_, entry_, holder_);
}

// ---- Registry ---------------------------------------------------------------

AccountGameplayStateRegistry::AccountGameplayStateRegistry(const fs::path& root, std::int64_t max_open_states,
                                                           GameplayStateFactory state_factory,
                                                           GameplayStateInitializer state_initializer,
                                                           std::int64_t max_threads_per_account,
                                                           std::chrono::milliseconds share_wait)
    : share_wait_(share_wait) {
    if (max_open_states < 1 || max_open_states > MAX_OPEN_STATES_LIMIT) {
        throw AccountGameplayStateArgumentError("account gameplay-state cache size is invalid");
    }
    if (max_threads_per_account < 1 || max_threads_per_account > MAX_OPEN_STATES_LIMIT) {
        throw AccountGameplayStateArgumentError("account gameplay-state thread share is invalid");
    }
    if (share_wait < std::chrono::milliseconds::zero() || share_wait > std::chrono::seconds(60)) {
        throw AccountGameplayStateArgumentError("account gameplay-state thread share is invalid");
    }
    max_threads_per_account_ = static_cast<std::size_t>(max_threads_per_account);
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

std::shared_ptr<GameplayState> AccountGameplayStateRegistry::open_state(const std::string& account_id, bool own) {
    std::shared_ptr<GameplayState> state;
    log::forget_dropped_records();
    try {
        state = factory_(root_ / (account_id + ".json"), account_state_subject_fingerprint(account_id));
        if (!state) throw AccountGameplayStateError("account gameplay state is unavailable");
        if (own) {
            // Makes the folder, takes the lock, then reads the document.
            state->acquire_ownership();
            // Under the lock nobody else replaces the file: the one read is
            // the one looked at. Counted from here on, the initializer too.
            const auto now = look_at_file(account_id);
            std::shared_ptr<std::atomic<std::uint64_t>> counter;
            {
                std::lock_guard lock(mutex_);
                counter = note_file_locked(account_id, now).version;
            }
            state->count_standing_changes(std::move(counter));
            if (initializer_) initializer_(account_id, *state);
        } else {
            state->load();
        }
    } catch (const AccountGameplayStateError& e) {
        if (state) state->close();
        note_read_refusal(account_id, e.what());
        throw;
    } catch (...) {
        // Whatever failed (the document, its ownership, the initializer), the
        // request sees one sentence and nothing is cached.
        if (state) state->close();
        if (descriptors_exhausted_ && descriptors_exhausted()) descriptors_exhausted_();
        note_read_refusal(account_id, std::current_exception());
        throw AccountGameplayStateError("account gameplay state is unavailable");
    }
    log::note_document_success(account_id, log::DocumentAccess::read);
    log::note_document_read_dropped_records(account_id);
    return state;
}

AccountGameplayStateRegistry::Lease AccountGameplayStateRegistry::lease(std::string_view account_id) {
    const std::string id(account_id);
    checked_account_id(id);
    return acquire(id, /*counted=*/true);
}

void AccountGameplayStateRegistry::read_shown(std::string_view account_id,
                                              const std::function<void(const GameplayState&)>& reader) {
    const std::string id(account_id);
    checked_account_id(id);
    const Lease lease = acquire(id, /*counted=*/false);
    const GameplayState& state = lease.state();
    // Each snapshot holds the state only while it is copied; the projection
    // (and a photograph's record, say) runs outside its lock, so the
    // hunter's own writes never wait behind a stranger's reading. A revision
    // only grows, and only a commit moves it: the same revision before and
    // after means every snapshot was of it. A read a commit overtook is read
    // again, at last under the lock, which no commit passes.
    for (int attempt = 0; attempt < SHOWN_READ_ATTEMPTS; ++attempt) {
        const std::int64_t before = state.revision();
        reader(state);
        if (state.revision() == before) return;
    }
    state.read_whole(reader);
}

AccountGameplayStateRegistry::Lease AccountGameplayStateRegistry::acquire(const std::string& id, bool counted) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Entry> entry;
    std::optional<std::thread::id> holder;
    for (;;) {
        if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
        if (pending_deletion_.contains(id)) throw AccountGameplayStateError("account gameplay state is unavailable");
        const auto found = entries_.find(id);
        if (found == entries_.end()) break;
        entry = found->second;
        if (counted && (entry->stage == Stage::open || entry->stage == Stage::opening)) {
            holder = hold_locked(lock, *entry);
            if (!holder) continue;
        }
        if (entry->stage == Stage::open) {
            ++entry->leases;
            recency_.splice(recency_.end(), recency_, entry->recency);
            return Lease(this, id, entry, holder);
        }
        if (entry->stage == Stage::opening) {
            // Shares the opening: its lease is counted when the opening ends.
            ++entry->waiters;
            changed_.wait(lock, [&] { return entry->stage != Stage::opening; });
            if (entry->failure) std::rethrow_exception(entry->failure);
            return Lease(this, id, entry, holder);
        }
        // Closing: the next opening waits for the lock it gives back.
        changed_.wait(lock, [&] { return entry->stage == Stage::gone; });
    }
    entry = std::make_shared<Entry>();
    if (counted) holder = hold_locked(lock, *entry);  // a new entry has no holder to wait for
    entries_.emplace(id, entry);
    ++live_;
    ++in_flight_;
    lock.unlock();
    std::shared_ptr<GameplayState> state;
    std::exception_ptr failure;
    try {
        state = open_state(id, /*own=*/true);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    --in_flight_;
    if (failure) {
        entry->stage = Stage::gone;
        entry->failure = failure;
        entries_.erase(id);
        --live_;
        changed_.notify_all();
        std::rethrow_exception(failure);
    }
    entry->state = std::move(state);
    entry->stage = Stage::open;
    entry->leases = 1 + std::exchange(entry->waiters, 0);
    entry->recency = recency_.insert(recency_.end(), id);
    changed_.notify_all();
    // Nothing may throw between the lease and the unlock: ending the lease
    // takes the lock.
    Victims victims;
    victims.reserve(live_ > max_open_states_ ? live_ - max_open_states_ : 0);
    Lease out(this, id, entry, holder);
    evict_idle_locked(victims);
    lock.unlock();
    close_victims(victims);
    return out;
}

void AccountGameplayStateRegistry::read(std::string_view account_id,
                                        const std::function<void(const GameplayState&)>& reader) {
    const std::string id(account_id);
    checked_account_id(id);
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
            if (pending_deletion_.contains(id)) throw AccountGameplayStateError("account gameplay state is unavailable");
            const auto found = entries_.find(id);
            if (found == entries_.end()) break;
            const std::shared_ptr<Entry> entry = found->second;
            if (entry->stage == Stage::open) {
                ++entry->leases;  // no touch: the least-recently-used order stays the requests'
                lock.unlock();
                const Lease lease(this, id, entry);
                // A write in progress holds the state for its disk flush: the
                // document it replaces is read instead of waiting for it. That
                // read may meet the replacement itself; then the state is
                // waited for after all. Either way nothing is said: the owner
                // read this document when it opened.
                if (lease.state().read_if_idle(reader)) return;
                std::shared_ptr<GameplayState> on_disk;
                try {
                    on_disk = factory_(root_ / (id + ".json"), account_state_subject_fingerprint(id));
                    if (on_disk) on_disk->load();
                } catch (...) {
                    on_disk.reset();
                }
                log::forget_dropped_records();
                reader(on_disk ? *on_disk : lease.state());
                return;
            }
            changed_.wait(lock, [&] { return entry->stage == Stage::open || entry->stage == Stage::gone; });
        }
    }
    // Not open: the document as it is on disk, neither owned nor kept. A
    // commit replaces the file whole, so the read sees one revision.
    reader(*open_state(id, /*own=*/false));
}

std::optional<std::thread::id> AccountGameplayStateRegistry::hold_locked(std::unique_lock<std::mutex>& lock,
                                                                          Entry& entry) {
    const std::thread::id self = std::this_thread::get_id();
    const auto room = [&] { return entry.holders.size() < max_threads_per_account_; };
    if (!entry.holders.contains(self) && !(room() && entry.queued == 0)) {
        // Those already waiting go first; as many may wait as the share.
        if (entry.queued >= max_threads_per_account_) {
            throw AccountGameplayStateError("account gameplay state is unavailable");
        }
        ++entry.queued;
        const bool placed = changed_.wait_for(lock, share_wait_, [&] {
            return room() || closed_ || (entry.stage != Stage::open && entry.stage != Stage::opening);
        });
        --entry.queued;
        if (!placed) throw AccountGameplayStateError("account gameplay state is unavailable");
        if (closed_ || !room() || (entry.stage != Stage::open && entry.stage != Stage::opening)) {
            changed_.notify_all();  // the place, if any, goes to the next waiter
            return std::nullopt;
        }
    }
    ++entry.holders[self];
    return self;
}

std::size_t AccountGameplayStateRegistry::threads_waiting_for_share(std::string_view account_id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(std::string(account_id));
    return found == entries_.end() ? 0 : found->second->queued;
}

void AccountGameplayStateRegistry::end_lease(const std::string& account_id, const std::shared_ptr<Entry>& entry,
                                             const std::optional<std::thread::id>& holder) {
    std::unique_lock lock(mutex_);
    if (holder) {
        const auto held = entry->holders.find(*holder);
        if (held != entry->holders.end() && --held->second == 0) {
            entry->holders.erase(held);
            if (entry->queued > 0) changed_.notify_all();  // a place for a thread waiting for one
        }
    }
    const auto found = entries_.find(account_id);
    if (found == entries_.end() || found->second != entry) return;
    if (entry->leases <= 0) std::terminate();  // lease underflow: an internal invariant is broken
    if (--entry->leases == 0 && pending_deletion_.contains(account_id)) {
        unregister_locked(account_id);
        note_closing_locked(account_id, look_at_file(account_id));
        entry->state->close();
        if (delete_files_locked(account_id)) pending_deletion_.erase(account_id);
    } else if (entry->leases == 0 && closed_) {
        unregister_locked(account_id);
        note_closing_locked(account_id, look_at_file(account_id));
        entry->state->close();
    } else if (!closed_ && !pending_deletion_.contains(account_id)) {
        Victims victims;
        evict_idle_locked(victims);
        lock.unlock();
        close_victims(victims);
    }
}

// Takes an open entry out of the registry at once (its state is closed by
// the caller).
void AccountGameplayStateRegistry::unregister_locked(const std::string& account_id) {
    const auto found = entries_.find(account_id);
    if (found == entries_.end()) return;
    const std::shared_ptr<Entry> entry = found->second;
    recency_.erase(entry->recency);
    entries_.erase(found);
    --live_;
    entry->stage = Stage::gone;
    changed_.notify_all();
}

void AccountGameplayStateRegistry::evict_idle_locked(Victims& victims) {
    auto it = recency_.begin();
    while (live_ > max_open_states_ && it != recency_.end()) {
        const auto found = entries_.find(*it);
        ++it;
        const std::shared_ptr<Entry>& entry = found->second;
        if (entry->leases != 0) continue;
        // Stays listed while it closes, so nobody opens it again before its
        // lock is given back.
        recency_.erase(entry->recency);
        entry->stage = Stage::closing;
        --live_;
        ++in_flight_;
        victims.emplace_back(found->first, entry);
    }
}

void AccountGameplayStateRegistry::close_victims(Victims& victims) {
    if (victims.empty()) return;
    std::vector<std::optional<SeenFile>> left;
    left.reserve(victims.size());
    for (auto& [id, entry] : victims) {
        left.push_back(look_at_file(id));
        entry->state->close();
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < victims.size(); ++i) note_closing_locked(victims[i].first, left[i]);
    for (auto& [id, entry] : victims) {
        entries_.erase(id);
        entry->stage = Stage::gone;
        --in_flight_;
    }
    changed_.notify_all();
}

bool AccountGameplayStateRegistry::delete_files_locked(const std::string& account_id) {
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
    bool removed = true;
    for (const fs::path& path : {document, marker}) {
        std::error_code ec;
        fs::remove(path, ec);  // an absent file counts as removed
        if (ec) {
            removed = false;
            break;
        }
    }
    // Removed, or partly: what a read finds now is new.
    forget_file_locked(account_id);
    return removed;
}

std::optional<AccountGameplayStateRegistry::SeenFile> AccountGameplayStateRegistry::look_at_file(
    const std::string& account_id) const {
    struct ::stat st {};
    const fs::path document = root_ / (account_id + ".json");
    if (::lstat(document.c_str(), &st) == 0) return SeenFile(files::identity_of(st));
    if (errno == ENOENT || errno == ENOTDIR) return SeenFile();
    return std::nullopt;
}

AccountGameplayStateRegistry::Standing& AccountGameplayStateRegistry::note_file_locked(
    const std::string& account_id, const std::optional<SeenFile>& now) {
    Standing& standing = standings_[account_id];
    if (!now || !standing.seen || *standing.seen != *now) standing.version->fetch_add(1, std::memory_order_acq_rel);
    standing.seen = now;
    return standing;
}

void AccountGameplayStateRegistry::note_closing_locked(const std::string& account_id,
                                                       const std::optional<SeenFile>& now) {
    // Every change the state landed was counted while it was open: the file
    // it leaves holds what the count says.
    standings_[account_id].seen = now;
}

void AccountGameplayStateRegistry::forget_file_locked(const std::string& account_id) {
    Standing& standing = standings_[account_id];
    standing.version->fetch_add(1, std::memory_order_acq_rel);
    standing.seen.reset();
}

std::uint64_t AccountGameplayStateRegistry::standing_version(std::string_view account_id) {
    const std::string id(account_id);
    checked_account_id(id);
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
        // Open here (or on its way in or out): its changes are counted as
        // they land, and the file is looked at when it opens and closes.
        if (entries_.contains(id)) return standings_[id].version->load(std::memory_order_acquire);
    }
    const auto now = look_at_file(id);
    std::lock_guard lock(mutex_);
    return note_file_locked(id, now).version->load(std::memory_order_acquire);
}

bool AccountGameplayStateRegistry::delete_account(std::string_view account_id) {
    const std::string id(account_id);
    checked_account_id(id);
    std::unique_lock lock(mutex_);
    if (closed_) throw AccountGameplayStateError("account gameplay-state registry is closed");
    pending_deletion_.insert(id);
    // An opening or closing of the account ends first: an opening's leases
    // then defer the deletion as any other lease does.
    changed_.wait(lock, [&] {
        const auto found = entries_.find(id);
        return found == entries_.end() || found->second->stage == Stage::open;
    });
    if (const auto found = entries_.find(id); found != entries_.end()) {
        if (found->second->leases > 0) return false;
        const auto state = found->second->state;
        unregister_locked(id);
        note_closing_locked(id, look_at_file(id));
        state->close();
    }
    if (!delete_files_locked(id)) return false;
    pending_deletion_.erase(id);
    return true;
}

void AccountGameplayStateRegistry::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Openings finish (their leases close their states when they end) and
    // closings give their locks back before the registry may go.
    changed_.wait(lock, [&] { return in_flight_ == 0; });
    for (auto it = recency_.begin(); it != recency_.end();) {
        const std::string id = *it++;
        const auto entry = entries_.at(id);
        if (entry->leases != 0) continue;
        unregister_locked(id);
        note_closing_locked(id, look_at_file(id));
        entry->state->close();
        if (pending_deletion_.contains(id) && delete_files_locked(id)) pending_deletion_.erase(id);
    }
}

}  // namespace brackmoor::server::state
