/*
 * Puts the changes of several writers on the in-memory document one after another and lands or
 * withdraws them together. While a batch is open, the state's `batch_` points at the batch's
 * `BatchOriginals`, where both staging paths leave what an undo needs. `stage_locked` replaces
 * whole domains and keeps each one's first former value; `land_rolled_locked` changes a ledger in
 * place and keeps a step that reverses it. `commit` raises the revision, writes the document and
 * then counts a standing change, while `discard` puts the former values back. Both finish through
 * `end`, which detaches the batch before it gives up the lock.
 */
#include "server/state/gameplay_state_batch.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/state/document.hpp"

namespace brackmoor::server::state {

using json::Array;
using json::Object;
using json::Value;

GameplayStateBatch GameplayState::batch() { return GameplayStateBatch(*this); }

// The mutex is recursive, so a second batch on the same thread gets past the lock and has to be
// caught by the pointer check. When that check throws, the destructor does not run, so the batch
// already open keeps its pointer.
GameplayStateBatch::GameplayStateBatch(GameplayState& state) : state_(state), lock_(state.mutex_) {
    if (state_.batch_ != nullptr) throw std::logic_error("gameplay state batch is already open");
    state_.batch_ = &originals_;
    open_ = true;
}

GameplayStateBatch::~GameplayStateBatch() { discard(); }

// Each former value is moved out of the document, either into the batch (first touch of that
// domain) or into the local undo list (staged before in this batch). If a check refuses the
// changes, only this call's are reversed and the earlier staged ones stay.
void GameplayState::stage_locked(std::map<std::string, Value>& changes) {
    struct Undo {
        std::string key;
        bool first_touch;
        std::optional<Value> previous;
    };
    std::vector<Undo> undo;
    undo.reserve(changes.size());
    bool standing = false;
    Object& domains = value_.at("domains").as_object();
    try {
        for (auto& [key, value] : changes) {
            Value* current = domains.find(key);
            // Compared before the moves below empty both values.
            standing = standing || detail::changes_standing(key, current, &value);
            std::optional<Value> previous;
            if (current != nullptr) previous = std::move(*current);
            if (!batch_->domains.contains(key)) {
                // The first change of a domain keeps what the batch started from.
                batch_->domains.emplace(key, std::move(previous));
                undo.push_back({key, true, std::nullopt});
            } else {
                undo.push_back({key, false, std::move(previous)});
            }
            domains.insert_or_assign(key, std::move(value));
        }
        if (changes.contains("testingGrant")) {
            value_ = detail::normalize_document(value_, subject_fingerprint_);
        } else {
            detail::check_cross_domain_rules(domains);
        }
    } catch (...) {
        Object& restore = value_.at("domains").as_object();
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            std::optional<Value> previous = std::move(it->previous);
            // A first touch takes its original back out of the batch, so the domain counts as
            // untouched again; otherwise the value staged earlier in the batch returns.
            if (it->first_touch) {
                auto original = batch_->domains.find(it->key);
                previous = std::move(original->second);
                batch_->domains.erase(original);
            }
            if (previous) {
                restore.insert_or_assign(it->key, std::move(*previous));
            } else {
                restore.erase(it->key);
            }
        }
        throw;
    }
    // Set only after the checks, so refused changes do not count.
    if (standing) batch_->standing = true;
}

namespace {

// What puts a ledger domain changed in place back as it was: the appended
// ids out, the dropped ones in front again, the other members and their
// order as stored.
struct RolledUndo {
    std::string key;
    std::string ledger_key;
    Value previous;  // the stored domain but its ledger
    Array dropped;
    std::size_t appended = 0;

    // With a stored ledger a, b, c, one id dropped and d appended, the ledger reads b, c, d. The
    // undo cuts one id off the end and puts a in front, giving a, b, c.
    void operator()(Object& domains) {
        Value& current = *domains.find(key);
        Array& ledger = current.at(ledger_key).as_array();
        // The ledger's room covers its old length: nothing allocates here.
        ledger.erase(ledger.end() - static_cast<std::ptrdiff_t>(appended), ledger.end());
        ledger.insert(ledger.begin(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
        previous.at(ledger_key) = Value(std::move(ledger));
        current = std::move(previous);
    }
};

}  // namespace

void GameplayState::land_rolled_locked(std::string_view key, std::string_view ledger_key, Value next,
                                       detail::LedgerRoll roll) {
    Object& domains = value_.at("domains").as_object();
    Value& stored = *domains.find(key);
    if (batch_ == nullptr) {
        next.at(ledger_key) = Value(detail::rolled_ledger(stored.at(ledger_key).as_array(), std::move(roll)));
        std::map<std::string, Value> changes;
        changes.emplace(std::string(key), std::move(next));
        land_locked(changes);
        return;
    }
    // A domain the batch already keeps whole needs no undo of its own.
    const bool kept_whole = batch_->domains.contains(key);
    // Must be asked while `stored` and `next` are both still complete.
    const bool standing = detail::changes_standing(key, &stored, &next);
    // Everything that allocates comes first: once the ledger starts moving
    // nothing can fail half way.
    auto undo = std::make_shared<RolledUndo>();
    undo->key = std::string(key);
    undo->ledger_key = std::string(ledger_key);
    undo->appended = roll.appended.size();
    std::function<void(Object&)> step = [undo](Object& all) { (*undo)(all); };
    // Reserved here so that the `push_back` after the ledger has moved needs no allocation.
    if (!kept_whole) batch_->in_place.reserve(batch_->in_place.size() + 1);
    Array& ledger = stored.at(ledger_key).as_array();
    // The length after the roll: 5 ids with 2 dropped and 3 appended need room for 6.
    ledger.reserve(ledger.size() - roll.dropped + roll.appended.size());
    undo->dropped.reserve(roll.dropped);

    undo->dropped.assign(std::make_move_iterator(ledger.begin()),
                         std::make_move_iterator(ledger.begin() + static_cast<std::ptrdiff_t>(roll.dropped)));
    ledger.erase(ledger.begin(), ledger.begin() + static_cast<std::ptrdiff_t>(roll.dropped));
    for (std::string& id : roll.appended) ledger.emplace_back(std::move(id));
    next.at(ledger_key) = Value(std::move(ledger));
    undo->previous = std::move(stored);
    stored = std::move(next);
    if (standing) batch_->standing = true;
    if (kept_whole) return;
    batch_->in_place.push_back(std::move(step));
    try {
        detail::check_cross_domain_rules(domains);
    } catch (...) {
        // The step just added reverses this change alone, then leaves the list so that `discard`
        // cannot run it twice.
        batch_->in_place.back()(domains);
        batch_->in_place.pop_back();
        throw;
    }
}

bool GameplayStateBatch::commit() {
    if (!open_) throw std::logic_error("gameplay state batch is not open");
    // An unchanged batch uses up no revision.
    if (originals_.domains.empty() && originals_.in_place.empty()) {
        end();
        return false;
    }
    Value& document = state_.value_;
    const std::int64_t revision = document.at("revision").as_int64();
    try {
        if (revision >= INT64_MAX) throw InvalidValueError("gameplay state revision is exhausted");
        document.at("revision") = Value(revision + 1);
        state_.write_atomic(document);
    } catch (...) {
        // `discard` restores domains only, so the revision is put back here.
        document.at("revision") = Value(revision);
        discard();
        throw;
    }
    // Counted once the new revision is on disk and in memory, still under
    // the batch's lock.
    if (originals_.standing) state_.note_standing_locked();
    end();
    return true;
}

// Whole domains go back first because an in-place step expects the ledger as its own roll left it.
// After a roll and then a full replacement of the same domain, the kept original is the rolled
// value, which the step then unrolls. Once the batch has ended this does nothing, so the
// destructor may call it after a commit.
void GameplayStateBatch::discard() noexcept {
    if (!open_) return;
    Object& domains = state_.value_.at("domains").as_object();
    for (auto& [key, original] : originals_.domains) {
        if (original) {
            domains.insert_or_assign(key, std::move(*original));
        } else {
            domains.erase(key);
        }
    }
    originals_.domains.clear();
    for (auto undo = originals_.in_place.rbegin(); undo != originals_.in_place.rend(); ++undo) (*undo)(domains);
    originals_.in_place.clear();
    originals_.standing = false;
    end();
}

void GameplayStateBatch::end() noexcept {
    // Cleared before the unlock, so the next thread to take the lock does not find a pointer to a
    // finished batch.
    state_.batch_ = nullptr;
    open_ = false;
    lock_.unlock();
}

}  // namespace brackmoor::server::state
