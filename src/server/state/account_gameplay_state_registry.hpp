// Owns the gameplay-state documents of every local account in one service
// process: hands a request a lease on one account's state, keeps a bounded
// least-recently-used set of idle open documents, and deletes an account's
// files on demand once no lease holds them. Documents open and close outside
// the registry's lock: a request for an open account never waits behind
// another account's disk work, and requests for one account share one open.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t DEFAULT_MAX_OPEN_STATES = 256;
inline constexpr std::int64_t MAX_OPEN_STATES_LIMIT = 4096;
// The most request threads one account's leases may hold at once. Its
// requests wait for one another (the state serializes its writers), so
// without a share one account's burst would hold every handler thread of
// the service while it waits for its own writer. A thread past the share
// waits a short while for one of them to end, as many as the share again;
// the next is refused at once. So an honest hunter's few simultaneous
// requests (two game windows and the launcher) are all answered, while one
// account's flood holds at most twice its share of threads, for a bounded
// time.
inline constexpr std::int64_t DEFAULT_MAX_THREADS_PER_ACCOUNT = 4;
inline constexpr std::chrono::milliseconds DEFAULT_THREAD_SHARE_WAIT{2000};

// "account gameplay-state registry is closed" or "account gameplay state is
// unavailable"; the service answers it 503 state_unavailable.
class AccountGameplayStateError : public std::runtime_error {
public:
    explicit AccountGameplayStateError(const char* message) : std::runtime_error(message) {}
};

// A bad argument of the registry or its construction.
class AccountGameplayStateArgumentError : public std::invalid_argument {
public:
    explicit AccountGameplayStateArgumentError(const char* message) : std::invalid_argument(message) {}
};

// SHA-256 over the gameplay-state ownership tag and the 16 bytes of the
// account id, as 64 upper-case hex digits.
std::string account_state_subject_fingerprint(std::string_view account_id);

using GameplayStateFactory =
    std::function<std::shared_ptr<GameplayState>(const std::filesystem::path& path, const std::string& fingerprint)>;
using GameplayStateInitializer = std::function<void(const std::string& account_id, GameplayState& state)>;

// The production factory: GameplayState with the given document ceiling.
GameplayStateFactory gameplay_state_factory(std::size_t max_document_bytes = MAX_GAMEPLAY_STATE_BYTES);

class AccountGameplayStateRegistry {
    struct Entry;

public:
    // The state of one account for the length of one request. The registry
    // must outlive its leases.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        GameplayState& state() const noexcept { return *state_; }
        GameplayState& operator*() const noexcept { return *state_; }
        GameplayState* operator->() const noexcept { return state_; }

    private:
        friend class AccountGameplayStateRegistry;
        Lease(AccountGameplayStateRegistry* registry, std::string account_id, std::shared_ptr<Entry> entry,
              std::optional<std::thread::id> holder = std::nullopt);
        AccountGameplayStateRegistry* registry_;
        std::string account_id_;
        std::shared_ptr<Entry> entry_;
        GameplayState* state_;
        std::optional<std::thread::id> holder_;  // the thread counted in the account's share
    };

    // Creates nothing; the root is made absolute (a leading "~" expanded,
    // links resolved). `max_threads_per_account` (1..MAX_OPEN_STATES_LIMIT)
    // is the account's share of the request threads; `share_wait` how long
    // a thread past it waits for one of them (0..60 s).
    explicit AccountGameplayStateRegistry(const std::filesystem::path& root,
                                          std::int64_t max_open_states = DEFAULT_MAX_OPEN_STATES,
                                          GameplayStateFactory state_factory = gameplay_state_factory(),
                                          GameplayStateInitializer state_initializer = {},
                                          std::int64_t max_threads_per_account = DEFAULT_MAX_THREADS_PER_ACCOUNT,
                                          std::chrono::milliseconds share_wait = DEFAULT_THREAD_SHARE_WAIT);
    // The bound is a count, never a flag.
    template <class Flag>
        requires std::same_as<Flag, bool>
    AccountGameplayStateRegistry(const std::filesystem::path&, Flag, GameplayStateFactory = {},
                                 GameplayStateInitializer = {}) = delete;
    ~AccountGameplayStateRegistry();
    AccountGameplayStateRegistry(const AccountGameplayStateRegistry&) = delete;
    AccountGameplayStateRegistry& operator=(const AccountGameplayStateRegistry&) = delete;

    // A thread that holds no lease of the account yet while its share of
    // threads already holds leases waits up to `share_wait` for one of them
    // to end, ahead of any newcomer, as long as fewer than the share are
    // waiting so; past that wait, or with the share waiting already, it is
    // refused "account gameplay state is unavailable". A thread's further
    // leases of an account it holds are never refused nor held up.
    Lease lease(std::string_view account_id);
    // Calls `reader` with the account's state for a request that reads what
    // the account shows to others (its public profile, ranks, lodges, a
    // friend row) and so is not the account's own: opened and kept open as
    // a lease's state is, refused as a lease is, but counted in no share of
    // request threads, so strangers' reads never spend the account's own.
    // The reader sees one revision whole, after waiting for a write in
    // progress, never an older one: it runs again when a commit landed while
    // it read (its last run is the read), at last under the state's lock, so
    // it must do nothing but read.
    void read_shown(std::string_view account_id, const std::function<void(const GameplayState&)>& reader);
    // How many threads wait now for a share of the account's threads.
    std::size_t threads_waiting_for_share(std::string_view account_id) const;
    // Calls `reader` with the account's document: its open state when it is
    // open and no write holds it, else the document on disk, read without
    // opening it, so a sweep over every account leaves the open set and its
    // order as they were and waits for no disk flush. Refuses as lease() does.
    void read(std::string_view account_id, const std::function<void(const GameplayState&)>& reader);
    // True when the account's files are gone now; false when the deletion
    // waits for its last lease, another process owns the document, or a
    // removal failed (the account then stays unavailable until a later
    // deletion succeeds). Files are removed only under the marker's lock.
    bool delete_account(std::string_view account_id);
    // Final; leased states close when their last lease ends.
    void close();

    // A number that changes whenever what the leaderboards read of the
    // account may have changed: a landed change of those domains while the
    // document is open here, a file on disk that is not the one this process
    // last saw (replaced by another process, deleted, never seen), a
    // deletion. Read it before the content: content read after it is at
    // least as new as the number says. Never reused for other content; the
    // count survives closing and reopening the document.
    std::uint64_t standing_version(std::string_view account_id);

    const std::filesystem::path& root() const noexcept { return root_; }
    // How many documents are open now (leased or idle, opening or closing).
    std::size_t open_state_count() const;
    // Called (outside the registry's lock) when an opening failed because the
    // process has no file descriptor left; set before the first lease.
    void on_descriptors_exhausted(std::function<void()> report) { descriptors_exhausted_ = std::move(report); }

private:
    enum class Stage { opening, open, closing, gone };
    struct Entry {
        std::shared_ptr<GameplayState> state;
        std::int64_t leases = 0;
        // The threads holding or awaiting its leases, each with its count.
        std::unordered_map<std::thread::id, std::int64_t> holders;
        std::size_t queued = 0;  // threads waiting for a place among the holders
        Stage stage = Stage::opening;
        std::int64_t waiters = 0;        // requests sharing the opening
        std::exception_ptr failure;      // why the opening failed, for them
        std::list<std::string>::iterator recency;  // valid while open
    };
    // Idle entries taken out of the open set, closed after the lock is let go.
    using Victims = std::vector<std::pair<std::string, std::shared_ptr<Entry>>>;

    // Reads the account's document, owned (locked and kept open) or not; a
    // refusal is said in the service log either way.
    std::shared_ptr<GameplayState> open_state(const std::string& account_id, bool own);
    // A lease of a checked account id; `counted`: this thread is counted in
    // the account's share of request threads (lease()), else in none.
    Lease acquire(const std::string& account_id, bool counted);
    void end_lease(const std::string& account_id, const std::shared_ptr<Entry>& entry,
                   const std::optional<std::thread::id>& holder);
    // Counts this thread among the entry's holders, waiting for a place
    // while the account's share of threads is taken by others, or refuses.
    // None: the entry left its stage while this thread waited; look again.
    std::optional<std::thread::id> hold_locked(std::unique_lock<std::mutex>& lock, Entry& entry);
    void evict_idle_locked(Victims& victims);
    void close_victims(Victims& victims);
    void unregister_locked(const std::string& account_id);
    bool delete_files_locked(const std::string& account_id);

    // The document file as a stat shows it: none when it is absent, an
    // identity that never matches (unknown) when the stat fails otherwise.
    using SeenFile = std::optional<files::FileIdentity>;
    struct Standing {
        std::shared_ptr<std::atomic<std::uint64_t>> version = std::make_shared<std::atomic<std::uint64_t>>(0);
        std::optional<SeenFile> seen;  // the file this process last saw; none: unknown
    };
    std::optional<SeenFile> look_at_file(const std::string& account_id) const;
    // Counts one change unless `now` is the file last seen, and remembers it.
    Standing& note_file_locked(const std::string& account_id, const std::optional<SeenFile>& now);
    // The file is gone or about to be: whatever is read next is new.
    void forget_file_locked(const std::string& account_id);
    // What a state closing here leaves on disk; looked at before the
    // ownership goes, so no other owner's file is taken for this one's.
    void note_closing_locked(const std::string& account_id, const std::optional<SeenFile>& now);

    std::filesystem::path root_;
    std::size_t max_open_states_;
    std::size_t max_threads_per_account_;
    std::chrono::milliseconds share_wait_;
    GameplayStateFactory factory_;
    GameplayStateInitializer initializer_;
    std::function<void()> descriptors_exhausted_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // an entry finished opening or closing, or a holder left
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
    std::list<std::string> recency_;  // open entries, least recently leased first
    std::size_t live_ = 0;            // entries opening or open: what the bound counts
    std::size_t in_flight_ = 0;       // openings and closings running outside the lock
    std::unordered_set<std::string> pending_deletion_;
    std::unordered_map<std::string, Standing> standings_;  // every account seen
    bool closed_ = false;
};

}  // namespace brackmoor::server::state
