// Encoded public lodge details, kept so a popular lodge is not joined and
// encoded again for every visitor.
//
// An answer is a pure function of the account's gameplay-state document
// (lodges, trophy details, harvest scores, taxidermy, grant and purchases),
// the lodge id and the fixed catalogues. Every commit to a document draws a
// new revision, and a recreated document a new epoch, so an entry is served
// only while the account's epoch and revision and the catalogues it was
// built with are exactly those of the read; anything else is a miss.
// Bounded in entries and in bytes; the least recently used go first.
//
// It also remembers which account a legacy user id names: a game identity
// is written once with its account and never changed or removed, so a
// found pair stays true; an unknown id is asked again every time (the
// account may be made later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::server::gameplay {

inline constexpr std::size_t LODGE_DETAIL_CACHE_ENTRIES = 1024;
inline constexpr std::size_t LODGE_DETAIL_CACHE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t LODGE_DETAIL_CACHE_ACCOUNTS = 4096;

class LodgeDetailCache {
public:
    // Everything an answer depends on besides its own lodge and account.
    struct Version {
        std::optional<std::string> epoch;
        std::int64_t revision = 0;
        const void* engine = nullptr;
        const void* catalog = nullptr;
        const void* scoring = nullptr;
        bool operator==(const Version&) const = default;
    };
    struct Answer {
        std::shared_ptr<const std::string> body;
        // Fewer slots were read back than are stored (noted on every read).
        bool short_of_slots = false;
    };

    explicit LodgeDetailCache(std::size_t max_entries = LODGE_DETAIL_CACHE_ENTRIES,
                              std::size_t max_bytes = LODGE_DETAIL_CACHE_BYTES);

    std::optional<Answer> find(const std::string& account_id, std::int64_t lodge_id, const Version& version);
    // Replaces the lodge's earlier answer; an answer over the byte bound is
    // not kept.
    void store(const std::string& account_id, std::int64_t lodge_id, const Version& version, Answer answer);

    std::optional<std::string> account_for_user(std::int64_t user_id) const;
    // Starts over once the bound is reached.
    void remember_account(std::int64_t user_id, const std::string& account_id);

    std::size_t size() const;
    std::size_t bytes() const;

private:
    using Key = std::pair<std::string, std::int64_t>;
    struct Entry {
        Version version;
        Answer answer;
        std::list<Key>::iterator recency;
    };
    void erase_locked(std::map<Key, Entry>::iterator it);

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::list<Key> recency_;  // least recently used first
    std::size_t bytes_ = 0;
    std::map<std::int64_t, std::string> accounts_;
};

}  // namespace brackmoor::server::gameplay
