// One commit for many writers. A heartbeat runs dozens of credit writers,
// and each commit of a large document costs a full write and fsync: inside
// a batch every writer of the state keeps its usual signature and checks,
// stages its change on the in-memory document (so later writers and reads
// of the same batch see it), and the batch lands them all under one new
// revision. A writer that refuses takes back only its own change.
#pragma once

#include <mutex>

#include "server/state/gameplay_state.hpp"

namespace brackmoor::server::state {

class GameplayStateBatch {
public:
    GameplayStateBatch(const GameplayStateBatch&) = delete;
    GameplayStateBatch& operator=(const GameplayStateBatch&) = delete;
    // An open batch that ends uncommitted takes every staged change back.
    ~GameplayStateBatch();

    // The state whose writers and snapshots now work on the staged document.
    GameplayState& state() const noexcept { return state_; }
    GameplayState* operator->() const noexcept { return &state_; }

    bool open() const noexcept { return open_; }
    // Whether any writer staged a change.
    bool changed() const noexcept { return open_ && (!originals_.domains.empty() || !originals_.in_place.empty()); }

    // Lands every staged change under one new revision and ends the batch;
    // nothing is written when nothing changed. Returns whether it wrote. On
    // a failure the batch ends with every staged change taken back, and the
    // state's error propagates.
    bool commit();
    // Ends the batch, taking every staged change back.
    void discard() noexcept;

private:
    friend class GameplayState;
    explicit GameplayStateBatch(GameplayState& state);
    void end() noexcept;

    GameplayState& state_;
    std::unique_lock<std::recursive_mutex> lock_;
    GameplayState::BatchOriginals originals_;
    bool open_ = false;
};

}  // namespace brackmoor::server::state
