/*
 * Decides which failures on gameplay-state documents reach the log, so a document that keeps
 * failing the same way is not reported at every attempt. Refusals live in one process-wide table
 * under a mutex, where a repeated sentence is silenced and a success clears the entry. Dropped
 * records take another path: the reading thread collects them in its own list, without a lock,
 * until it names the account and the notes are written out. The noting functions swallow
 * exceptions, so logging cannot fail a read or write.
 */
#include "server/log/document_refusals.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/crypto.hpp"
#include "server/log/compat_logger.hpp"

namespace brackmoor::server::log {
namespace {

constexpr std::size_t MAX_SENTENCE = 256;

const char* verb(DocumentAccess access) { return access == DocumentAccess::read ? "read" : "written"; }

// The standing refusal of each account and access, oldest first.
struct Standing {
    // Lets every commit of a healthy service skip the lock.
    std::atomic<std::size_t> size{0};
    std::mutex mutex;
    std::list<std::string> order;
    struct Entry {
        std::string sentence;
        // Position of this key in order, so a success can remove it without walking the list; list
        // iterators stay valid while other nodes come and go.
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> entries;
};

Standing& standing() {
    static Standing s;
    return s;
}

// The suffix keeps an account's read and write refusals apart, so a successful read leaves a
// standing write refusal in place.
std::string key_of(std::string_view account, DocumentAccess access) {
    std::string key(account);
    key += access == DocumentAccess::read ? "/read" : "/write";
    return key;
}

// A fixed sentence kept to one short line.
std::string bounded(std::string_view sentence) {
    // Repeats are compared in this shortened form, so sentences that differ only past byte 256
    // count as the same.
    std::string out(sentence.substr(0, MAX_SENTENCE));
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return out;
}

thread_local std::vector<std::string> dropped_records;

}  // namespace

bool note_document_refusal(std::string_view account, DocumentAccess access, std::string_view sentence) noexcept {
    try {
        const std::string said = bounded(sentence);
        Standing& s = standing();
        {
            const std::lock_guard lock(s.mutex);
            const std::string key = key_of(account, access);
            const auto found = s.entries.find(key);
            if (found != s.entries.end()) {
                if (found->second.sentence == said) return false;
                found->second.sentence = said;
            } else {
                // At 4096 entries the front key leaves the map before the list, since the erase
                // reads the key from the list node; the new entry brings the count back to 4096.
                if (s.entries.size() >= MAX_REMEMBERED_DOCUMENT_REFUSALS) {
                    s.entries.erase(s.order.front());
                    s.order.pop_front();
                }
                s.order.push_back(key);
                s.entries.emplace(key, Standing::Entry{said, std::prev(s.order.end())});
                s.size = s.entries.size();
            }
        }
        // Written after the lock is released, so a slow sink does not hold up other threads.
        compat_logger()->warn("gameplay state of account {} could not be {}: {}", account, verb(access), said);
        return true;
    } catch (...) {
        return false;
    }
}

void note_document_success(std::string_view account, DocumentAccess access) noexcept {
    try {
        Standing& s = standing();
        if (s.size.load() == 0) return;
        const std::lock_guard lock(s.mutex);
        const auto found = s.entries.find(key_of(account, access));
        if (found == s.entries.end()) return;
        s.order.erase(found->second.place);
        s.entries.erase(found);
        s.size = s.entries.size();
    } catch (...) {
    }
}

void note_dropped_record(std::string_view sentence) noexcept {
    try {
        std::string said = bounded(sentence);
        if (dropped_records.size() >= MAX_DROPPED_RECORD_NOTES ||
            std::find(dropped_records.begin(), dropped_records.end(), said) != dropped_records.end()) {
            return;
        }
        dropped_records.push_back(std::move(said));
    } catch (...) {
    }
}

std::size_t note_document_read_dropped_records(std::string_view account) noexcept {
    std::vector<std::string> notes;
    // Swapping first empties the thread's list, so a note whose write throws is not repeated under
    // the next account.
    notes.swap(dropped_records);
    std::size_t written = 0;
    for (const std::string& sentence : notes) {
        try {
            compat_logger()->warn("gameplay state of account {} was read without a record it kept: {}", account,
                                  sentence);
            ++written;
        } catch (...) {
        }
    }
    return written;
}

void forget_dropped_records() noexcept { dropped_records.clear(); }

std::string document_account(const std::string& file_name) {
    constexpr std::string_view suffix = ".json";
    if (file_name.size() == 32 + suffix.size() && file_name.ends_with(suffix)) {
        const std::string_view stem = std::string_view(file_name).substr(0, 32);
        if (crypto::is_hex(stem, 32, crypto::HexCase::lower)) return std::string(stem);
    }
    return "legacy";
}

void reset_document_refusals() noexcept {
    Standing& s = standing();
    const std::lock_guard lock(s.mutex);
    s.entries.clear();
    s.order.clear();
    s.size = 0;
    dropped_records.clear();
}

}  // namespace brackmoor::server::log
