#include "server/state/gameplay_state_batch.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/state/document.hpp"

namespace brackmoor::server::state {

using json::Object;
using json::Value;

GameplayStateBatch GameplayState::batch() { return GameplayStateBatch(*this); }

GameplayStateBatch::GameplayStateBatch(GameplayState& state) : state_(state), lock_(state.mutex_) {
    if (state_.batch_ != nullptr) throw std::logic_error("gameplay state batch is already open");
    state_.batch_ = &originals_;
    open_ = true;
}

GameplayStateBatch::~GameplayStateBatch() { discard(); }

void GameplayState::stage_locked(std::map<std::string, Value>& changes) {
    struct Undo {
        std::string key;
        bool first_touch;
        std::optional<Value> previous;
    };
    std::vector<Undo> undo;
    undo.reserve(changes.size());
    Object& domains = value_.at("domains").as_object();
    try {
        for (auto& [key, value] : changes) {
            Value* current = domains.find(key);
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
}

bool GameplayStateBatch::commit() {
    if (!open_) throw std::logic_error("gameplay state batch is not open");
    if (originals_.domains.empty()) {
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
        document.at("revision") = Value(revision);
        discard();
        throw;
    }
    end();
    return true;
}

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
    end();
}

void GameplayStateBatch::end() noexcept {
    state_.batch_ = nullptr;
    open_ = false;
    lock_.unlock();
}

}  // namespace brackmoor::server::state
