// When the game of each connected game session was last heard, kept in the
// process beside the game-session ledger: a row whose game has been silent
// for GAME_SESSION_SILENCE holds no place in a full ledger. At a full bound
// the silent row of the account holding the most of them gives way, its
// least recently heard one first, so a client that fills the ledger and
// goes silent gives way before any hunter, and a game heard within the
// silence is never taken.
//
// Nothing of it is stored: a row not heard since the process started counts
// as heard when the ledger first asks about it, so a restart gives every
// game one silence to be heard again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts {

class GameSessionHearing {
public:
    // One connected row of the ledger.
    struct Row {
        std::string fingerprint;
        std::string account_id;
        std::int64_t connected_us = 0;
    };

    // The game of the session of `fingerprint` was heard at `at_us`. False
    // when that session has given way (its game is then refused).
    bool hear(const std::string& fingerprint, std::int64_t at_us);

    // Of `rows` (connected rows of one account or of the whole ledger), the
    // fingerprint of the one that gives way at `now_us`, which is then
    // forgotten and refused when heard again; nothing when none is silent.
    // With `whole_ledger`, times of sessions not in `rows` are forgotten.
    std::optional<std::string> give_way(const std::vector<Row>& rows, std::int64_t now_us, bool whole_ledger);

    // Whether the times heard outnumber what the ledger can hold, so the
    // ledger should pass its whole list to `forget_absent`.
    bool needs_pruning() const;
    void forget_absent(const std::vector<Row>& rows);

private:
    std::int64_t heard_locked(const Row& row, std::int64_t now_us);
    void forget_absent_locked(const std::vector<Row>& rows);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> heard_;
    // Sessions that gave way, oldest first, at most the ledger's size.
    std::unordered_set<std::string> given_way_;
    std::deque<std::string> given_way_order_;
};

}  // namespace brackmoor::server::accounts
