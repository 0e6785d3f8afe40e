// The stock client's mission screen (list, activation, favourite groups and
// three preferences) and its daily-mission calendar. The captured mission
// list (or a testing account's projection of it) is the read-only baseline;
// the account's changes live in the durable missions domain of the unit of
// work when the construction composes one over a durable repository, else in
// the gameplay state's mission domain.
//
// Handlers raise detail::BadRequest, detail::TemplateUnavailable and
// detail::AccountStateUnavailable for the dispatcher. The caller holds the
// account's context (and so its state lease) for the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json/value.hpp"
#include "server/app/contracts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::state {
class GameplayState;
class MissionPreferenceUnitOfWork;
}  // namespace brackmoor::server::state

namespace brackmoor::server::gameplay {

struct TestingReadSources;

enum class MissionRoute {
    calendar,
    missions,
    activate,
    activate_all,
    update_favourite,
    auto_activate,
    activate_only_favourite,
    hide_completed_favourite,
};

// The route of a lower-case dispatch route on the API host, if it is one.
std::optional<MissionRoute> mission_route(std::string_view dispatch_route);

struct MissionSources {
    const ContractStore& contracts;
    const Clock& clock;
    // Only when the construction composes a durable repository.
    const state::MissionPreferenceUnitOfWork* unit_of_work = nullptr;
    // For accounts with a testing grant; absent: their reads are 503.
    const TestingReadSources* testing = nullptr;
};

struct MissionAccount {
    state::GameplayState& state;
    std::optional<std::string> account_id;
    // Null when no testing grant is assigned.
    json::Value testing_grant;
};

// The form check every mission route makes first (the calendar's comes
// before authentication); detail::BadRequest on any breach.
void check_mission_form(MissionRoute route, std::string_view body);

// `host` and `path` as sent (the corpus compares paths with their case).
Response mission_request(const MissionSources& sources, MissionRoute route, std::string_view host,
                         std::string_view path, std::string_view body, MissionAccount& account);

// One microsecond before the next UTC midnight after `now` (seconds since
// the epoch), a day later when that is not more than a minute ahead.
double safe_daily_mission_end(double now);

}  // namespace brackmoor::server::gameplay
