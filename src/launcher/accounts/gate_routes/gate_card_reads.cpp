/*
 * Runs account reads on their own threads and lets callers with the same key share one that is
 * still running. A caller gets an entry from start(), then blocks in wait() until run() has filled
 * it, the deadline passes or the stop token fires. One mutex guards the entries and both
 * containers.
 */
#include "launcher/accounts/gate_routes/gate_card_reads.hpp"

#include <system_error>

namespace brackmoor::launcher {

CardReads::CardReads(Read read, std::stop_token cut) : read_(std::move(read)), cut_(std::move(cut)) {}

CardReads::~CardReads() {
    std::list<Running> threads;
    {
        // Joining happens after the lock is released, because run() needs this mutex to finish.
        const std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    threads.clear();  // joins
}

std::shared_ptr<CardReads::Entry> CardReads::start(const GateMountRequest& page, const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (cut_.stop_requested()) return nullptr;
    // A finished read's thread has left the lock for good: joined at once.
    threads_.remove_if([](const Running& running) { return running.entry->done; });
    if (const auto found = running_.find(key); found != running_.end()) return found->second;
    auto entry = std::make_shared<Entry>();
    try {
        threads_.push_back(Running{entry, std::jthread([this, page, key, entry] { run(page, key, entry); })});
    } catch (const std::system_error&) {
        return nullptr;
    }
    // The new thread may already be done reading, but run() waits for the mutex held here, so its
    // erase comes after this insert.
    running_.emplace(key, entry);
    return entry;
}

bool CardReads::wait(const std::shared_ptr<Entry>& entry, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // False means the read was still unfinished at the deadline or stop.
    return changed_.wait_until(lock, cut_, deadline, [&] { return entry->done; });
}

void CardReads::run(const GateMountRequest& page, const std::string& key, const std::shared_ptr<Entry>& entry) {
    std::optional<json::Value> account;
    try {
        account = read_(page);
    } catch (const std::exception&) {
        account.reset();  // the card then shows the hunter as the store resolves her
    }
    const std::lock_guard lock(mutex_);
    entry->account = std::move(account);
    entry->done = true;
    if (const auto found = running_.find(key); found != running_.end() && found->second == entry) {
        running_.erase(found);
    }
    changed_.notify_all();
}

}  // namespace brackmoor::launcher
