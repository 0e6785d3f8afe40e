// What every gameplay unit-of-work adapter shares: a planner runs inside a
// repository's `execute` and must never reach back into that repository
// (each adapter marks the running planner per thread and refuses every call
// of its own while one is running), and the commit-boundary fault seam.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::state::detail {

struct PlannerFrame {
    const void* repository;
    bool violation;
};

// Per thread, so a planner on another thread never trips this one's check.
inline thread_local std::vector<PlannerFrame*> planner_frames;

inline PlannerFrame* running_planner(const void* repository) noexcept {
    for (PlannerFrame* frame : planner_frames) {
        if (frame->repository == repository) return frame;
    }
    return nullptr;
}

// Every call of a repository starts here: it fails (and marks the planner
// failed) while that repository's planner runs on this thread.
inline void reject_planner_repository_access(const void* repository) {
    if (PlannerFrame* frame = running_planner(repository)) {
        frame->violation = true;
        throw GameplayPlanningError("gameplay planner repository access is invalid");
    }
}

class PlannerScope {
public:
    explicit PlannerScope(PlannerFrame& frame) : frame_(frame) { planner_frames.push_back(&frame_); }
    ~PlannerScope() { std::erase(planner_frames, &frame_); }
    PlannerScope(const PlannerScope&) = delete;
    PlannerScope& operator=(const PlannerScope&) = delete;

private:
    PlannerFrame& frame_;
};

// Runs the planner marked as running for `repository`. A refusal passes on
// as GameplayCommandRejectedError; any other failure, or a planner that
// reached back into the repository (whatever it did with the refusal), is
// GameplayPlanningError.
inline GameplayPlan run_isolated_planner(const void* repository, const GameplayPlanner& planner,
                                         const GameplaySnapshot& snapshot) {
    std::optional<GameplayPlan> plan;
    std::optional<std::string> rejection;
    bool failed = false;
    PlannerFrame frame{repository, false};
    {
        PlannerScope scope(frame);
        try {
            plan.emplace(planner(snapshot));
        } catch (const GameplayCommandRejectedError& rejected) {
            rejection = rejected.code();
        } catch (...) {
            failed = true;
        }
    }
    if (frame.violation) {
        failed = true;
        rejection.reset();
    }
    if (rejection) throw GameplayCommandRejectedError(*rejection);
    if (failed || !plan) throw GameplayPlanningError("gameplay planner failed");
    return std::move(*plan);
}

// A test seam's fault at a commit boundary: up to "before_publish" nothing
// was published; at "after_publish" the commit is ambiguous.
inline void inject_commit_fault(const std::function<void(GameplayCommitBoundary)>& hook, GameplayCommitBoundary boundary) {
    if (!hook) return;
    try {
        hook(boundary);
    } catch (...) {
        if (boundary == GameplayCommitBoundary::AFTER_PUBLISH) throw GameplayCommitAmbiguousError();
        throw GameplayStorageUnavailableError();
    }
}

}  // namespace brackmoor::server::state::detail
