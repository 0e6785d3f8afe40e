/*
 * Takes a launch through its checks, the session and the game start, then makes sure the session
 * is ended whether or not the game ran. end_session() turns the service's failures into two
 * exception types, which the monitor thread and the failed-start path both catch to keep the end
 * for a later retry(). LaunchCleanupResult holds the shared state under one mutex, while clocks,
 * sink and cleanup callbacks run outside it. Its calls follow an order: the mark methods, then
 * keep_retry() if needed, then complete(), and after that retry().
 */
#include "launcher/launch/community_launch.hpp"

#include <cmath>

#include "common/text.hpp"
#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* CLEANUP_INVALID = "The private-server launch cleanup is invalid.";

// The end of the game session did not reach the service, or the service
// answered it with something other than its end: a later try can mend it.
// `cause` is the client's sentence for an answer it gave, none when it did
// not answer (unreachable, or not taking requests now).
class SessionNotEnded : public std::runtime_error {
public:
    explicit SessionNotEnded(std::optional<std::string> cause = std::nullopt)
        : std::runtime_error("launch session was not ended"), cause_(std::move(cause)) {}
    const std::optional<std::string>& cause() const noexcept { return cause_; }

private:
    std::optional<std::string> cause_;
};

// The service refused the bearer the end was sent with (her sign-in ended
// since): a later try with a newer bearer of the same hunter ends it.
class SessionEndRefused : public std::runtime_error {
public:
    SessionEndRefused() : std::runtime_error("launch session end was refused") {}
};

// Runs the revoke with retries and reports a final failure as SessionEndRefused or
// SessionNotEnded. The retry helper throws away what the callback threw, so the lambda notes the
// reason in local flags before rethrowing. One success among the attempts returns normally,
// whatever the earlier attempts noted.
void end_session(const std::function<void(const std::string&)>& revoke, const std::string& id, Sleeper& sleeper) {
    bool refused = false;
    bool answered = false;
    std::optional<std::string> cause;
    try {
        retry_idempotent_cleanup(
            [&] {
                try {
                    revoke(id);
                } catch (const AccountSessionRefusedError&) {
                    // Never reset: if every attempt fails and a single one was refused, the result
                    // is SessionEndRefused, even when the last attempt found the service
                    // unreachable.
                    refused = true;
                    throw;
                } catch (const PrivateServerUnavailableError&) {
                    // The latest attempt decides. After an answered failure and then an
                    // unreachable service, `cause` still holds the old sentence, but `answered` is
                    // false, so it is not passed on.
                    answered = false;
                    throw;
                } catch (const PrivateServerUnreachableError&) {
                    answered = false;
                    throw;
                } catch (const LauncherError& e) {
                    // The more specific types are caught above, so this branch takes only the
                    // other launcher errors. Their text is sanitized and stripped before it is
                    // kept.
                    answered = true;
                    cause = std::string(text::strip(sanitize_helper_output(e.what())));
                    throw;
                } catch (...) {
                    answered = true;
                    cause = "The private-server request could not be completed.";
                    throw;
                }
            },
            sleeper);
    } catch (...) {
        if (refused) throw SessionEndRefused();
        // A sentence that is empty after sanitizing counts as no cause, so kept_end() then reports
        // the end as unanswered.
        throw SessionNotEnded(answered && cause && !cause->empty() ? cause : std::nullopt);
    }
}

std::string sanitized_failure(const std::string& text) {
    const std::string clean(text::strip(sanitize_helper_output(text)));
    return clean;
}

}  // namespace

// ---- LaunchCleanupResult ------------------------------------------------------

LaunchCleanupResult::LaunchCleanupResult(Sink sink, UtcClock utcnow, Monotonic monotonic)
    : sink_(std::move(sink)), utcnow_(std::move(utcnow)), monotonic_(std::move(monotonic)) {
    // An empty function selects the real clock. Wall time is used for the recorded timestamps and
    // the steady clock for the duration, because wall time can be set back while the game runs.
    if (!utcnow_) {
        utcnow_ = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
    }
    if (!monotonic_) {
        monotonic_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

// Turns every failure into an absent reading, so a broken clock cannot stop a launch. The trial
// utc_seconds() call is made here, before the mark methods convert the same value under the lock.
std::optional<LaunchCleanupResult::UtcTime> LaunchCleanupResult::read_utc() const {
    try {
        const UtcTime now = utcnow_();
        (void)utc_seconds(now);  // a time the record cannot write is no reading
        return now;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> LaunchCleanupResult::read_monotonic() const {
    try {
        const double value = monotonic_();
        // An infinite or NaN reading would spoil the later subtraction, so it counts as no
        // reading.
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

bool LaunchCleanupResult::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

std::optional<bool> LaunchCleanupResult::succeeded() const {
    std::lock_guard lock(mutex_);
    return succeeded_;
}

bool LaunchCleanupResult::process_exited() const {
    std::lock_guard lock(mutex_);
    return process_exited_;
}

std::optional<LaunchDiagnosticSnapshot> LaunchCleanupResult::diagnostic_snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
}

// The predicate covers both a completion that came before the call and a spurious wake-up. With a
// time-out, false means the cleanup had not completed when the time ran out.
bool LaunchCleanupResult::wait(std::optional<std::chrono::milliseconds> timeout) const {
    std::unique_lock lock(mutex_);
    if (!timeout) {
        completed_cv_.wait(lock, [&] { return completed_; });
        return true;
    }
    return completed_cv_.wait_for(lock, *timeout, [&] { return completed_; });
}

// The caller must hold mutex_. Gives nothing before a session was received, and nothing when the
// snapshot cannot be built from the fields, so neither case reaches the sink.
std::optional<LaunchDiagnosticSnapshot> LaunchCleanupResult::snapshot_locked() const {
    if (!session_received_) return std::nullopt;
    try {
        return LaunchDiagnosticSnapshot(fields_);
    } catch (...) {
        return std::nullopt;
    }
}

// Called with mutex_ released, so the sink may call back into this object without a deadlock. What
// the sink throws is dropped, because reporting must not change the outcome of the launch or the
// cleanup.
void LaunchCleanupResult::publish(const std::optional<LaunchDiagnosticSnapshot>& snapshot) const {
    if (!sink_ || !snapshot) return;
    try {
        sink_(*snapshot);
    } catch (...) {
    }
}

bool LaunchCleanupResult::session_received() const {
    std::lock_guard lock(mutex_);
    return session_received_;
}

// Opens the record: until this has run, mark_process_started() does nothing and no snapshot is
// made. Only the first call counts, and a missing clock reading leaves the time empty but still
// moves the stage on.
void LaunchCleanupResult::mark_session_received() {
    const auto now = read_utc();
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (session_received_) return;
        session_received_ = true;
        session_received_at_ = now;
        fields_.session_received_at_utc = now ? std::optional<std::string>(utc_seconds(*now)) : std::nullopt;
        fields_.terminal_stage = "session-received";
        snapshot = snapshot_locked();
    }
    publish(snapshot);
}

// Counts once, and only after a session was received. The monotonic reading taken here is the base
// for the duration worked out in mark_process_exited().
void LaunchCleanupResult::mark_process_started() {
    auto now = read_utc();
    const auto reading = read_monotonic();
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (process_started_ || !session_received_) return;
        process_started_ = true;
        // The wall clock was set back between the two marks. The start time is left out so that
        // the record never shows a start earlier than its session.
        if (now && session_received_at_ && *now < *session_received_at_) now.reset();
        process_started_at_ = now;
        fields_.process_started_at_utc = now ? std::optional<std::string>(utc_seconds(*now)) : std::nullopt;
        started_monotonic_ = reading;
        fields_.terminal_stage = "process-started";
        snapshot = snapshot_locked();
    }
    publish(snapshot);
}

// Records the exit time, the class of the return code and the duration. The monitor calls it
// before the cleanup runs, so the exit is on record even if the cleanup then fails.
void LaunchCleanupResult::mark_process_exited(std::optional<int> return_value) {
    auto now = read_utc();
    const auto reading = read_monotonic();
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Set before the check on the start, so process_exited() is true even when no start was
        // recorded; the diagnostic fields stay untouched in that case.
        process_exited_ = true;
        if (!process_started_) return;
        // An exit time earlier than either recorded time is dropped. The duration is not affected,
        // since it comes from the monotonic readings.
        if (now && ((session_received_at_ && *now < *session_received_at_) ||
                    (process_started_at_ && *now < *process_started_at_))) {
            now.reset();
        }
        process_exited_at_ = now;
        fields_.process_exited_at_utc = now ? std::optional<std::string>(utc_seconds(*now)) : std::nullopt;
        fields_.return_code_class = !return_value ? "unavailable" : (*return_value == 0 ? "zero" : "nonzero");
        fields_.duration_milliseconds.reset();
        if (reading && started_monotonic_) {
            const double elapsed = *reading - *started_monotonic_;
            if (std::isfinite(elapsed) && elapsed >= 0) {
                // Above 604,800 seconds (seven days) only the band is recorded and the
                // milliseconds stay empty.
                if (elapsed <= MAX_RECORDED_DURATION_SECONDS) {
                    // Rounds half up to whole milliseconds: 1.2346 s gives 1234.6, plus 0.5 is
                    // 1235.1, and the floor is 1235. The band is chosen from this rounded value,
                    // so the two fields agree.
                    const auto ms = static_cast<std::int64_t>(std::floor(elapsed * 1000.0 + 0.5));
                    fields_.duration_milliseconds = ms;
                    fields_.duration_band = ms < EARLY_EXIT_THRESHOLD_MILLISECONDS ? "under-10-seconds" : "10-seconds-or-more";
                } else {
                    fields_.duration_band = "10-seconds-or-more";
                }
            } else {
                fields_.duration_band = "unavailable";
            }
        } else {
            fields_.duration_band = "unavailable";
        }
        fields_.terminal_stage = "process-exited";
        snapshot = snapshot_locked();
    }
    publish(snapshot);
}

// Fixes the result once; later calls are ignored, and only retry() can still turn a failure into a
// success. Waiters are woken before the sink is called, so wait() can return before the sink has
// seen the final record.
void LaunchCleanupResult::complete(bool succeeded) {
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        succeeded_ = succeeded;
        // A kept end is still to run: pending (and not finalized), not
        // failed for good.
        const bool kept = !succeeded && static_cast<bool>(retry_);
        fields_.cleanup_outcome = succeeded ? "succeeded" : (kept ? "pending" : "failed");
        if (session_received_) {
            // With a kept end the stage stays where the last mark left it, for example
            // "process-exited", until retry() settles it.
            if (!kept) fields_.terminal_stage = "finalized";
            snapshot = snapshot_locked();
        }
        completed_ = true;
    }
    completed_cv_.notify_all();
    publish(snapshot);
}

// Has to run before complete(), which looks at retry_ to choose between "pending" and "failed".
// Without `why`, the reason reported by kept_end() stays as it was.
void LaunchCleanupResult::keep_retry(std::function<void()> again, std::exception_ptr why) {
    std::lock_guard lock(mutex_);
    retry_ = std::move(again);
    if (why) note_kept(why);
}

bool LaunchCleanupResult::retriable() const {
    std::lock_guard lock(mutex_);
    return completed_ && succeeded_ != true && static_cast<bool>(retry_);
}

LaunchCleanupResult::KeptEnd LaunchCleanupResult::kept_end() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

// Rethrows the stored exception to get its type back and maps it to a reason. Another type resets
// kept_ to its default, which is unanswered without a cause.
void LaunchCleanupResult::note_kept(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SessionEndRefused&) {
        kept_ = {KeptEnd::Reason::refused, std::nullopt};
    } catch (const SessionNotEnded& e) {
        kept_ = {e.cause() ? KeptEnd::Reason::answered : KeptEnd::Reason::unanswered, e.cause()};
    } catch (...) {
        kept_ = {};
    }
}

// May run long, as the kept end makes up to three attempts of its own. It works on a copy of
// retry_ outside the lock, so the getters stay usable meanwhile. Two callers at once may both run
// the end, which is why it must be idempotent.
bool LaunchCleanupResult::retry() {
    std::function<void()> again;
    {
        std::lock_guard lock(mutex_);
        // Already ended: reports success without calling the service again.
        if (succeeded_ == true) return true;
        again = retry_;
    }
    if (!again) return false;
    try {
        again();
    } catch (const SessionNotEnded&) {
        std::lock_guard lock(mutex_);
        note_kept(std::current_exception());
        return false;  // still not ended: kept for the next try
    } catch (const SessionEndRefused&) {
        std::lock_guard lock(mutex_);
        note_kept(std::current_exception());
        return false;  // kept for a newer bearer of the same hunter
    } catch (...) {
        // Ended, but what follows it (the routing's release) failed: nothing
        // to try again, and the record says the cleanup failed.
        std::optional<LaunchDiagnosticSnapshot> snapshot;
        {
            std::lock_guard lock(mutex_);
            // Clearing retry_ makes retriable() false, and a further retry() returns false without
            // running anything.
            retry_ = nullptr;
            kept_ = {};
            fields_.cleanup_outcome = "failed";
            fields_.terminal_stage = "finalized";
            if (session_received_) snapshot = snapshot_locked();
        }
        publish(snapshot);
        return false;
    }
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        // completed_ is already true at this point in the usual order, so waiters are not notified
        // again; they learn of the change through succeeded() or the published snapshot.
        succeeded_ = true;
        retry_ = nullptr;
        kept_ = {};
        fields_.cleanup_outcome = "succeeded";
        fields_.terminal_stage = "finalized";
        if (session_received_) snapshot = snapshot_locked();
    }
    publish(snapshot);
    return true;
}

// ---- Retry and monitor ----------------------------------------------------------

void retry_idempotent_cleanup(const std::function<void()>& callback, Sleeper& sleeper) {
    static constexpr std::chrono::milliseconds PAUSES[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(250)};
    for (const auto pause : PAUSES) {
        try {
            if (pause.count() > 0) sleeper.sleep_for(pause);
        } catch (...) {
            // A sleeper that throws ends the retries early, and the call then fails like one whose
            // attempts are used up.
            break;
        }
        try {
            callback();
            return;
        } catch (...) {
        }
    }
    throw std::runtime_error("launch cleanup failed");
}

// The monitor waits for the exit, runs the cleanup, waits for the launcher's routing cleanup and
// then completes the result. False means no monitor was started; a given cleanup_result is then
// already completed as failed, so nobody waits on it for good.
bool revoke_after_process_exit(const std::shared_ptr<GameProcess>& process, std::function<void()> cleanup,
                               const std::shared_ptr<LaunchCleanupResult>& cleanup_result,
                               const ThreadFactory& threads) {
    const auto fail = [&] {
        if (cleanup_result) cleanup_result->complete(false);
        return false;
    };
    if (!process || !cleanup || !threads) return fail();
    try {
        // The thread owns its copies of the shared pointers and the cleanup, so the caller may
        // drop the game and the result while the monitor still runs.
        threads("brackmoor-session-cleanup", [process, cleanup = std::move(cleanup), cleanup_result] {
            int code = 0;
            try {
                code = process->wait();
            } catch (...) {
                // The game's state is unknown: nothing is revoked.
                if (cleanup_result) cleanup_result->complete(false);
                return;
            }
            if (cleanup_result) cleanup_result->mark_process_exited(code);
            bool cleaned = true;
            bool ended = true;
            std::exception_ptr not_ended;
            // These two exception types come only from end_session(). Another failure, such as
            // that of the binding release, ends in the last branch and keeps nothing to retry.
            try {
                cleanup();
            } catch (const SessionNotEnded&) {
                cleaned = ended = false;
                not_ended = std::current_exception();
            } catch (const SessionEndRefused&) {
                cleaned = ended = false;
                not_ended = std::current_exception();
            } catch (...) {
                cleaned = false;
            }
            bool routing = true;
            try {
                // Waited for even when the session's end failed, so the result completes only
                // after both parts are settled. A failure here also rules out a retry, because
                // running the end again would not mend the routing.
                if (process->offers_launcher_cleanup()) routing = process->wait_for_launcher_cleanup();
            } catch (...) {
                routing = false;
            }
            // Only the session's end failed: it can be run again later.
            if (cleanup_result && !ended && routing) cleanup_result->keep_retry(cleanup, not_ended);
            if (cleanup_result) cleanup_result->complete(cleaned && routing);
        });
    } catch (...) {
        return fail();
    }
    return true;
}

// ---- Orchestration -------------------------------------------------------------------

std::shared_ptr<GameProcess> orchestrate_community_launch(const PrivateServerEndpoint& endpoint,
                                                          const std::optional<PrivateServerEndpoint>& expected_local,
                                                          const CommunityLaunchCallbacks& callbacks,
                                                          const std::shared_ptr<LaunchCleanupResult>& cleanup_result,
                                                          Sleeper& sleeper, const ThreadFactory& threads) {
    if (callbacks.revoke && callbacks.revoke_session_id) throw LauncherError(CLEANUP_INVALID);
    const bool local = endpoint.is_loopback();
    // A loopback endpoint is accepted only when its origin equals that of the configured local
    // service; a remote endpoint is not compared with anything.
    if (local && (!expected_local || !expected_local->is_loopback() || expected_local->origin() != endpoint.origin())) {
        throw LauncherError("The private-server address does not match the configured local compatibility service.");
    }
    // The binding release works by session id, so it needs the local route and the revoke form
    // that takes an id.
    if (callbacks.release_local_binding_session_id && (!local || !callbacks.revoke_session_id || callbacks.revoke)) {
        throw LauncherError(CLEANUP_INVALID);
    }
    // With the check at the top, this leaves exactly one revoke form set, so `immediate` is always
    // filled below.
    if (!callbacks.revoke && !callbacks.revoke_session_id) throw LauncherError(CLEANUP_INVALID);
    const auto& preflight = local ? callbacks.local_preflight : callbacks.remote_preflight;
    const auto& start = local ? callbacks.local_start : callbacks.remote_start;

    // What the preflight or the mint throws passes to the caller unchanged and leaves
    // cleanup_result untouched, since there is no session yet.
    preflight();
    const LaunchSession session = callbacks.mint();
    if (cleanup_result) cleanup_result->mark_session_received();

    std::function<void()> immediate;
    std::function<void()> post_exit;
    if (callbacks.revoke_session_id) {
        const std::string id = session.session();
        const auto revoke = callbacks.revoke_session_id;
        immediate = [revoke, id, &sleeper] { end_session(revoke, id, sleeper); };
        if (callbacks.release_local_binding_session_id) {
            const auto release = callbacks.release_local_binding_session_id;
            // The order matters: the release runs only after the session has ended. If
            // end_session() throws, the release is skipped, and a later retry() runs both steps
            // again.
            post_exit = [revoke, release, id, &sleeper] {
                end_session(revoke, id, sleeper);
                release(id);
            };
        }
    } else if (callbacks.revoke) {
        const auto revoke = callbacks.revoke;
        // This form has no retries and does not throw the two session exceptions, so its failure
        // is final and keeps no end for later.
        immediate = [revoke, session] { revoke(session); };
    }

    std::string failure;
    try {
        std::shared_ptr<GameProcess> game = start(session);
        if (!game) throw std::runtime_error("no process");
        if (cleanup_result) cleanup_result->mark_process_started();
        // The game is returned even when the monitor could not be started; that case shows only in
        // cleanup_result.
        if (immediate) revoke_after_process_exit(game, post_exit ? post_exit : immediate, cleanup_result, threads);
        return game;
    } catch (const LauncherError& error) {
        failure = sanitized_failure(error.what());
    } catch (...) {
        // The text of an unexpected exception is not shown to the user; only a LauncherError's
        // sanitized sentence is.
        failure = std::string(GAME_NOT_STARTED);
    }
    // The message is held back until the session has ended. This path uses `immediate`, not
    // `post_exit`, so the binding release does not run when no game was started.
    if (immediate) {
        bool cleaned = true;
        try {
            immediate();
        } catch (const SessionNotEnded&) {
            cleaned = false;
            if (cleanup_result) cleanup_result->keep_retry(immediate, std::current_exception());
        } catch (const SessionEndRefused&) {
            cleaned = false;
            if (cleanup_result) cleanup_result->keep_retry(immediate, std::current_exception());
        } catch (...) {
            cleaned = false;
        }
        if (cleanup_result) cleanup_result->complete(cleaned);
    }
    throw LauncherError(failure.empty() ? std::string(GAME_NOT_STARTED) : failure);
}

}  // namespace brackmoor::launcher
