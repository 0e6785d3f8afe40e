// A launch diagnostic record of a whole launch: the session issued, the game
// run for an hour and ended with code 0, the cleanup succeeded.
#pragma once

#include "launcher/launch/launch_diagnostics.hpp"

namespace brackmoor::testing {

inline launcher::LaunchDiagnosticFields finalized_launch_fields() {
    launcher::LaunchDiagnosticFields f;
    f.session_received_at_utc = "2026-03-01T10:00:00Z";
    f.process_started_at_utc = "2026-03-01T10:00:05Z";
    f.process_exited_at_utc = "2026-03-01T11:00:05Z";
    f.duration_milliseconds = 3'600'000;
    f.duration_band = "10-seconds-or-more";
    f.return_code_class = "zero";
    f.cleanup_outcome = "succeeded";
    f.terminal_stage = "finalized";
    return f;
}

}  // namespace brackmoor::testing
