/*
 * Checks the form of a mission request and then answers it as a calendar, a mission list or a
 * write. The list and the writes both start from mission_projection, which lays the account's
 * changes over the captured list. A write passes that projection as its baseline to the unit of
 * work when there is one, else to the gameplay state. The calendar takes its own path: the
 * captured answer is checked in full, and apart from a testing projection only its mission_end may
 * be replaced.
 */
#include "server/gameplay/mission_routes.hpp"

#include <array>
#include <cmath>
#include <new>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/route_support.hpp"
#include "server/gameplay/testing_reads.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"

namespace brackmoor::server::gameplay {

namespace {

using form_fields::Field;
using Fields = std::vector<Field>;

constexpr std::string_view MISSIONS_PATH = "/v1/Mission/missions";
constexpr double DAY_SECONDS = 86400.0;
// Seconds of countdown that must be left. It is used both to judge the captured end and to pick a
// new one, so a freshly computed end passes the same test.
constexpr double COUNTDOWN_MARGIN = 60.0;

constexpr std::array<route_support::RoutePath<MissionRoute>, 8> ROUTE_PATHS{{
    {"/v1/daily_mission/get_daily_missions_calendar", MissionRoute::calendar},
    {"/v1/mission/missions", MissionRoute::missions},
    {"/v1/mission/activate", MissionRoute::activate},
    {"/v1/mission/activate_all_available", MissionRoute::activate_all},
    {"/v1/mission/update_favourite", MissionRoute::update_favourite},
    {"/v1/mission/update_automatic_activation", MissionRoute::auto_activate},
    {"/v1/mission/update_activate_only_favourite", MissionRoute::activate_only_favourite},
    {"/v1/mission/update_hide_completed_favourite", MissionRoute::hide_completed_favourite},
}};

[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }
[[noreturn]] void contract_unavailable() { throw server::detail::TemplateUnavailable(); }
[[noreturn]] void state_unavailable() { throw server::detail::AccountStateUnavailable(); }

// An empty list means that the form may carry nothing besides the access token, as for the
// calendar, the list and activate_all.
std::vector<std::string_view> required_fields(MissionRoute route) {
    switch (route) {
        case MissionRoute::activate:
            return {"mission_id"};
        case MissionRoute::update_favourite:
            return {"group_id", "is_favourite"};
        case MissionRoute::auto_activate:
            return {"auto_mission_activate"};
        case MissionRoute::activate_only_favourite:
            return {"activate_only_favourite"};
        case MissionRoute::hide_completed_favourite:
            return {"hide_completed_favourite"};
        default:
            return {};
    }
}

// Accepts a form only if each field is the access token or one the route requires, each present
// field occurs once, and no required field is missing. The later value readers rely on this and
// dereference without a check.
Fields mission_form(MissionRoute route, std::string_view body) {
    std::optional<Fields> fields = form_fields::read(body, form_fields::MISSION_FORM);
    if (!fields) bad_request();
    const std::vector<std::string_view> required = required_fields(route);
    for (const Field& field : *fields) {
        const bool allowed = field.name == "oauth_access_token" ||
                             std::find(required.begin(), required.end(), field.name) != required.end();
        // Counting each field that is present also refuses a repeated access token, which the loop
        // over the required names would not notice.
        if (!allowed || form_fields::count(*fields, field.name) != 1) bad_request();
    }
    for (std::string_view name : required) {
        if (!form_fields::first_value(*fields, name)) bad_request();
    }
    return std::move(*fields);
}

// "0", or up to ten digits without a leading zero, at most 2^31-1.
std::int64_t unsigned_int(const Fields& form, std::string_view name) {
    // The dereference relies on mission_form having required this name for the route.
    const std::string& text = *form_fields::first_value(form, name);
    // "0" passes and "07" does not. 2147483648 has ten digits and passes this line, so the range
    // given to the conversion has to stop it.
    if (text.size() > 10 || (text.size() > 1 && text.front() == '0')) bad_request();
    auto value = form_fields::ascii_decimal(text, 0, 2147483647);
    if (!value) bad_request();
    return *value;
}

std::int64_t binary(const Fields& form, std::string_view name) {
    // Letter case does not matter, so "TRUE" gives 1. Any other text, an empty one included, is a
    // bad request. The result is an integer, not a bool, and is handed on in that form.
    const std::string text = ascii::to_lower(*form_fields::first_value(form, name));
    if (text == "1" || text == "true") return 1;
    if (text == "0" || text == "false") return 0;
    bad_request();
}

// The result points at the account's state, so the account must outlive it.
TestingReadAccount read_account(const MissionAccount& account) {
    return TestingReadAccount{account.account_id, account.testing_grant, &account.state};
}

json::Value projected(const MissionSources& sources, std::string_view host, std::string_view path,
                      const json::Value& captured, const MissionAccount& account) {
    // A granted account cannot be answered from the plain captured list, so missing testing
    // sources end the request instead of falling back to it.
    if (!sources.testing) contract_unavailable();
    json::Value value = project_testing_account_read(*sources.testing, "POST", host, path, captured,
                                                     read_account(account));
    if (!value.is_object()) contract_unavailable();
    return value;
}

// Holds the contract by reference, so the contract must outlive this value. `stored` tells whether
// the state or the unit of work reported changes of the account's own.
struct MissionRead {
    const ContractResponse& contract;
    json::Value projection;
    bool stored = false;
};

// Builds the list in layers: the captured answer, the testing projection for a granted account,
// the gameplay state's changes, and last the unit of work's changes. Each layer takes the result
// of the one before, so their order decides which value wins.
MissionRead mission_projection(const MissionSources& sources, MissionRoute route, std::string_view host,
                               std::string_view path, const MissionAccount& account) {
    // A write has no captured list under its own path, so it reads the fixed list path. The list
    // route uses the path as sent, since captured paths are compared with their case.
    const std::string_view read_path = route == MissionRoute::missions ? path : MISSIONS_PATH;
    server::detail::TemplateJson captured =
        server::detail::template_json(sources.contracts, "POST", host, read_path, server::detail::ExpectedJson::object);
    json::Value baseline = std::move(captured.value);
    if (!account.testing_grant.is_null()) baseline = projected(sources, host, read_path, baseline, account);
    std::pair<json::Value, bool> result;
    try {
        result = account.state.mission_projection(baseline);
    } catch (const state::InvalidValueError&) {
        // The baseline comes from the captured answer and not from the client, so a value the
        // state refuses here is reported as an unavailable template and not as a bad request.
        contract_unavailable();
    }
    if (sources.unit_of_work) {
        if (!account.account_id) state_unavailable();
        try {
            auto [overlaid, stored] = sources.unit_of_work->project(*account.account_id, result.first);
            // Changes reported by either source count. Dropping the first flag would make missions
            // send the captured body although the gameplay state had altered the list.
            result = {std::move(overlaid), result.second || stored};
        } catch (const std::bad_alloc&) {
            // Passed on ahead of the general handler, so that running out of memory is not
            // reported as unavailable account state.
            throw;
        } catch (const std::exception&) {
            state_unavailable();
        }
    }
    return MissionRead{captured.contract, std::move(result.first), result.second};
}

Response missions(const MissionSources& sources, std::string_view host, std::string_view path,
                  const MissionAccount& account) {
    MissionRead read = mission_projection(sources, MissionRoute::missions, host, path, account);
    // With no changes and no grant the captured body goes out byte for byte, without being encoded
    // again. A granted account gets the encoded projection even when nothing is stored.
    if (!read.stored && account.testing_grant.is_null()) {
        return Response{read.contract.status, read.contract.headers, read.contract.body};
    }
    return server::detail::json(read.projection, 200, &read.contract);
}

// Gives the field name, which is also the name under which the preference is written. The default
// stands for hide_completed_favourite, so call this for the three preference routes alone.
std::string_view preference_of(MissionRoute route) {
    switch (route) {
        case MissionRoute::auto_activate:
            return "auto_mission_activate";
        case MissionRoute::activate_only_favourite:
            return "activate_only_favourite";
        default:
            return "hide_completed_favourite";
    }
}

// Reads the form values, builds the baseline and applies one change, through the unit of work or
// the gameplay state but not both. Activations and favourites answer true; a preference answers
// with its value.
Response mission_write(const MissionSources& sources, MissionRoute route, std::string_view host,
                       std::string_view path, const Fields& form, MissionAccount& account) {
    const bool activation = route == MissionRoute::activate || route == MissionRoute::activate_all;
    std::optional<json::Value> mission_id;
    std::optional<json::Value> group_id;
    std::optional<json::Value> flag;
    // Values are converted before the projection is built, so a malformed number ends the request
    // before any state is read or changed.
    if (route == MissionRoute::activate) mission_id = json::Value(unsigned_int(form, "mission_id"));
    if (route == MissionRoute::update_favourite) {
        group_id = json::Value(unsigned_int(form, "group_id"));
        flag = json::Value(binary(form, "is_favourite"));
    }
    // mission_request sends the calendar and the list elsewhere, so what is left here is one of
    // the three preference routes.
    const bool preference = !activation && route != MissionRoute::update_favourite;
    if (preference) flag = json::Value(binary(form, preference_of(route)));

    const MissionRead read = mission_projection(sources, route, host, path, account);
    const json::Value& baseline = read.projection;
    json::Value answer(true);
    if (sources.unit_of_work) {
        if (!account.account_id) state_unavailable();
        const std::string& id = *account.account_id;
        const state::MissionPreferenceUnitOfWork& work = *sources.unit_of_work;
        try {
            switch (route) {
                case MissionRoute::activate:
                    work.activate_mission(id, baseline, *mission_id);
                    break;
                case MissionRoute::activate_all:
                    work.activate_all_available(id, baseline);
                    break;
                case MissionRoute::update_favourite:
                    work.set_favourite(id, baseline, *group_id, *flag);
                    break;
                default:
                    // The unit of work returns the value to answer with, whereas the gameplay
                    // state branch below echoes the submitted flag.
                    answer = json::Value(work.set_preference(id, baseline, preference_of(route), *flag));
            }
        } catch (const state::MissionPreferenceValidationError&) {
            // A refused activation is blamed on the request. For a favourite or a preference the
            // same error is reported as unavailable state.
            if (activation) bad_request();
            state_unavailable();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            state_unavailable();
        }
        return server::detail::json(answer);
    }
    try {
        switch (route) {
            case MissionRoute::activate:
                account.state.activate_mission(baseline, *mission_id);
                break;
            case MissionRoute::activate_all:
                account.state.activate_all_available_missions(baseline);
                break;
            case MissionRoute::update_favourite:
                account.state.update_mission_favourite(baseline, *group_id, *flag);
                break;
            default:
                account.state.update_mission_preference(baseline, preference_of(route), *flag);
                answer = *flag;
        }
    } catch (const state::InvalidValueError&) {
        bad_request();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        state_unavailable();
    }
    return server::detail::json(answer);
}

// ---- The daily calendar ----

bool has_exact_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
    // Equal size plus the presence of each name rules out extra keys, provided that the names
    // passed in are distinct.
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!value.as_object().contains(key)) return false;
    }
    return true;
}

bool is_plain_number(const json::Value& value) { return value.is_int64() || value.is_double(); }

// Checks one day against its place in the week, counted from 1. Keys beyond the listed ones are
// tolerated, unlike in has_exact_keys.
bool valid_day(const json::Value& day, std::int64_t position) {
    if (!day.is_object()) return false;
    for (std::string_view key : {"date", "image", "today", "mission", "rewards", "species", "character", "protected",
                                 "day_number", "difficulty", "objectives"}) {
        if (!day.as_object().contains(key)) return false;
    }
    const json::Value& number = day.at("day_number");
    // The days must be in order: the third element has to carry day_number 3, or the whole
    // calendar is refused.
    if (!number.is_int64() || number.as_int64() != position) return false;
    if (!day.at("today").is_bool() || !day.at("protected").is_bool()) return false;
    const json::Value& difficulty = day.at("difficulty");
    if (!difficulty.is_object() || !difficulty.as_object().contains("alias")) return false;
    const json::Value& alias = difficulty.at("alias");
    if (!alias.is_string() || (alias.as_string() != "EASY" && alias.as_string() != "MEDIUM" &&
                               alias.as_string() != "HARD")) {
        return false;
    }
    if (!day.at("rewards").is_array()) return false;
    for (const json::Value& reward : day.at("rewards").as_array()) {
        if (!reward.is_object() || !reward.as_object().contains("reward_type") ||
            !reward.at("reward_type").is_string()) {
            return false;
        }
    }
    return true;
}

// Call this only after is_plain_number has passed; any value that is not an int64 is read as a
// double.
double number_value(const json::Value& value) {
    return value.is_int64() ? static_cast<double>(value.as_int64()) : value.as_double();
}

// Runs after the testing projection, so a projected calendar meets the same rules as a captured
// one. Any breach makes the template unavailable, and daily_calendar can then read is_frozen and
// mission_end without checking their types again.
void check_calendar(const json::Value& calendar) {
    if (!has_exact_keys(calendar, {"calendar", "is_frozen", "mission_end", "broken_streak_info"})) {
        contract_unavailable();
    }
    const json::Value& frozen = calendar.at("is_frozen");
    if (!frozen.is_int64() || (frozen.as_int64() != 0 && frozen.as_int64() != 1)) contract_unavailable();
    const json::Value& streak = calendar.at("broken_streak_info");
    if (!has_exact_keys(streak, {"has_broken_streak", "streak_larger"}) || !streak.at("has_broken_streak").is_bool() ||
        !streak.at("streak_larger").is_int64() || streak.at("streak_larger").as_int64() < 0) {
        contract_unavailable();
    }
    const json::Value& days = calendar.at("calendar");
    if (!days.is_array() || days.as_array().size() != 7) contract_unavailable();
    int today = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        const json::Value& day = days.as_array()[i];
        if (!valid_day(day, static_cast<std::int64_t>(i) + 1)) contract_unavailable();
        // Exactly one day may be today, and that day must have a mission object. For the other
        // days the mission key has to exist, but its value is not looked at.
        if (day.at("today").as_bool()) {
            ++today;
            if (!day.at("mission").is_object()) contract_unavailable();
        }
    }
    if (today != 1) contract_unavailable();
    const json::Value& end = calendar.at("mission_end");
    if (!is_plain_number(end)) contract_unavailable();
    const double seconds = number_value(end);
    if (!std::isfinite(seconds) || !(seconds > 0)) contract_unavailable();
}

Response daily_calendar(const MissionSources& sources, std::string_view host, std::string_view path,
                        const MissionAccount& account) {
    // The captured answer is kept beside the parsed calendar because its status, headers and
    // original body may be sent as they are.
    const ContractResponse* captured = sources.contracts.get("POST", host, path);
    if (!captured) contract_unavailable();
    json::Value calendar;
    try {
        calendar = server::detail::read_strict_json(captured->body);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        contract_unavailable();
    }
    if (!calendar.is_object()) contract_unavailable();
    const bool granted = !account.testing_grant.is_null();
    if (granted) calendar = projected(sources, host, path, calendar, account);
    check_calendar(calendar);
    // An ungranted account gets the captured bytes back, while a granted one needs the projected
    // calendar encoded.
    auto unchanged = [&] {
        if (!granted) return Response{captured->status, captured->headers, captured->body};
        return server::detail::json(calendar, 200, captured);
    };
    // A frozen calendar keeps its mission_end even when that time has passed.
    if (calendar.at("is_frozen").as_int64() == 1) return unchanged();
    const double now =
        std::chrono::duration<double>(sources.clock.now().time_since_epoch()).count();
    if (!std::isfinite(now) || now < 0) contract_unavailable();
    // With now at 1000, an end of 1061 is kept, while 1060 is not greater than 1000 + 60 and is
    // replaced.
    if (number_value(calendar.at("mission_end")) > now + COUNTDOWN_MARGIN) return unchanged();
    calendar.as_object().insert_or_assign("mission_end", json::Value(safe_daily_mission_end(now)));
    return server::detail::json(calendar, 200, captured);
}

}  // namespace

std::optional<MissionRoute> mission_route(std::string_view dispatch_route) {
    return route_support::find_route<MissionRoute>(ROUTE_PATHS, dispatch_route);
}

// The parsed fields are dropped; what counts is whether mission_form throws.
void check_mission_form(MissionRoute route, std::string_view body) { mission_form(route, body); }

double safe_daily_mission_end(double now) {
    // For now = 100000 the floor is 1, so midnight is 2 * 86400 = 172800 and the end is
    // 172799.999999. A now exactly on midnight, such as 86400, also gives 172800, the midnight
    // that follows.
    const double midnight = (std::floor(now / DAY_SECONDS) + 1) * DAY_SECONDS;
    double end = midnight - 0.000001;
    // For now = 172750 the end 172799.999999 does not exceed 172810, so one day is added and the
    // result is 259199.999999.
    if (!(end > now + COUNTDOWN_MARGIN)) end += DAY_SECONDS;
    return end;
}

Response mission_request(const MissionSources& sources, MissionRoute route, std::string_view host,
                         std::string_view path, std::string_view body, MissionAccount& account) {
    // The form is checked for each route before dispatch, even for the calendar and the list,
    // which use none of its values.
    const Fields form = mission_form(route, body);
    switch (route) {
        case MissionRoute::calendar:
            return daily_calendar(sources, host, path, account);
        case MissionRoute::missions:
            return missions(sources, host, path, account);
        default:
            return mission_write(sources, route, host, path, form, account);
    }
}

}  // namespace brackmoor::server::gameplay
