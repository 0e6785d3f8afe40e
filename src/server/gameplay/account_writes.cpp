/*
 * Changes a player's avatar, records the accepted licence and commits the taxidermy of a kill,
 * each as a POST handler that answers 404 while its switch is off. A handler opens a context scope
 * from the request and reads or writes the account's state through it, mostly inside state_step so
 * that unexpected failures become the state-unavailable answer. The avatar and licence writes are
 * single calls. Taxidermy checks the kill first and then commits against a revision, trying again
 * when another write got in between. add_routes binds the handlers to their paths for the
 * dispatcher.
 */
#include "server/gameplay/account_writes.hpp"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <set>

#include "common/io_error.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/wallet_baseline.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/account_write_steps.hpp"
#include "server/state/account_transaction.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/taxidermy_domain.hpp"

namespace brackmoor::server::gameplay {

namespace {

using json::Object;
using json::Value;

constexpr std::string_view UPDATE_AVATAR_ROUTE = "/v1/me/updateavatar";
constexpr std::string_view ACCEPT_LICENSE_ROUTE = "/v1/me/accept_license";
constexpr std::string_view TAXIDERMIZE_PREFIX = "/game/user/harvest/";
constexpr std::string_view TAXIDERMIZE_SUFFIX = "/taxidermize";
// Bounds the commit loop in taxidermize: after eight revision conflicts in a row the request ends
// as state unavailable.
constexpr int TAXIDERMY_ATTEMPTS = 8;

[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }
[[noreturn]] void state_unavailable() { throw server::detail::AccountStateUnavailable(); }

Response success() { return server::detail::json(Value(Object{{"success", Value(true)}})); }

// The kill id of a taxidermy dispatch route: 1 to 19 decimal digits.
std::optional<std::uint64_t> taxidermy_kill_id(std::string_view route) {
    // Prefix and suffix may share one slash. For "/game/user/harvest/taxidermize" (30 characters
    // against 19 + 12) the length below wraps round, substr clamps it to the rest of the text, and
    // "taxidermize" then fails the digit test.
    if (!route.starts_with(TAXIDERMIZE_PREFIX) || !route.ends_with(TAXIDERMIZE_SUFFIX)) return std::nullopt;
    const std::string_view digits = route.substr(
        TAXIDERMIZE_PREFIX.size(), route.size() - TAXIDERMIZE_PREFIX.size() - TAXIDERMIZE_SUFFIX.size());
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the
    // loop below cannot overflow. It can still exceed INT64_MAX, which taxidermize deals with.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The service clock in whole seconds as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_timestamp(const std::shared_ptr<const Clock>& clock) {
    using namespace std::chrono;
    const system_clock::time_point now = clock ? clock->now() : system_clock::now();
    // Floor, unlike a truncating cast, also rounds times before 1970 down, so the time of day
    // computed below is never negative.
    const sys_seconds seconds = floor<std::chrono::seconds>(now);
    const sys_days day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss<std::chrono::seconds> time(seconds - day);
    const int year = static_cast<int>(date.year());
    // The format has room for four year digits; a clock outside years 1 to 9999 fails the request
    // instead of storing a misshapen timestamp.
    if (year < 1 || year > 9999) state_unavailable();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

using account_write_steps::state_step;

}  // namespace

TaxidermyChoice parse_taxidermize_body(std::string_view body) {
    // The size is checked before parsing, so an oversized body costs no JSON work.
    if (body.size() > TAXIDERMY_MAX_BODY_BYTES) bad_request();
    Value value;
    try {
        value = server::detail::read_strict_json(body);
    } catch (const json::ParseError&) {
        bad_request();
    }
    if (!value.is_object()) bad_request();
    // An unknown key is refused even when the required ones are present: {"currency":"gold","x":1}
    // is a bad request.
    for (const auto& [key, member] : value.as_object()) {
        if (key != "currency" && key != "is_skull") bad_request();
    }
    const Value* currency = value.find("currency");
    if (currency == nullptr || !currency->is_string()) bad_request();
    if (currency->as_string() != "gold" && currency->as_string() != "silver") bad_request();
    TaxidermyChoice out{currency->as_string(), false};
    if (const Value* skull = value.find("is_skull")) {
        // Only a missing is_skull takes the default; null, 0 or "true" are refused.
        if (!skull->is_bool()) bad_request();
        out.is_skull = skull->as_bool();
    }
    return out;
}

// Resolves the chosen avatar id against the stored appearance and writes the resulting appearance
// back.
Response AccountWrites::update_avatar(const server::detail::RouteRequest& request) const {
    if (!c_.profiles_enabled) return server::detail::error(404, "not_found");
    const GameplayContextScope scope = c_.contexts->connected_or_launch_token_context(request.headers, request.body);
    const std::optional<std::vector<form_fields::Field>> fields = form_fields::read(request.body, form_fields::STORE_FORM);
    // Exactly one avatarId is required, which is also why first_value can be dereferenced below
    // without a test.
    if (!fields || form_fields::count(*fields, "avatarId") != 1) bad_request();
    const std::optional<std::int64_t> avatar_id =
        account_write_steps::decimal_digits(*form_fields::first_value(*fields, "avatarId"), INT64_MAX);
    if (!avatar_id || !state::is_available_avatar_id(Value(*avatar_id))) bad_request();

    state::GameplayState& state = scope.state();
    const Value profile = state_step([&] { return state.profile_snapshot(); });
    const Value* stored = profile.is_object() ? profile.find("appearance") : nullptr;
    // An account with no appearance yet, or a null one, starts from the pinned default, so the
    // resolver is handed a base either way.
    const Value base = stored != nullptr && !stored->is_null() ? *stored
                                                               : state::appearance_value(state::PINNED_DEFAULT_APPEARANCE);
    Value appearance;
    try {
        // Runs outside state_step because a domain error here means the request's avatar cannot be
        // applied, which is a 400 and not a state failure.
        appearance = state::resolve_avatar_appearance(Value(*avatar_id), base);
    } catch (const state::ProfileDomainError&) {
        bad_request();
    }
    state_step([&] { return state.set_profile_appearance(appearance); });
    return success();
}

// The body only helps to find the context and is not parsed here. The write sets a fixed true, so
// repeating the request stores the same value.
Response AccountWrites::me_accept_license(const server::detail::RouteRequest& request) const {
    if (!c_.settings_enabled) return server::detail::error(404, "not_found");
    const GameplayContextScope scope = c_.contexts->connected_or_launch_token_context(request.headers, request.body);
    state::GameplayState& state = scope.state();
    state_step([&] { return state.set_license_accepted(Value(true)); });
    return success();
}

// Checks run from cheapest to dearest: switch, route, body, session, eligibility, then the commit.
Response AccountWrites::taxidermize(const server::detail::RouteRequest& request) const {
    if (!c_.taxidermy_enabled) return server::detail::error(404, "not_found");
    const std::optional<std::uint64_t> kill = taxidermy_kill_id(request.dispatch_route);
    if (!kill) return server::detail::error(404, "not_found");
    // Zero passes the route's digit test, so it is answered here as a bad request and not as an
    // unknown route.
    if (*kill < 1) bad_request();
    // A malformed body is refused before any session is looked at.
    const TaxidermyChoice choice = parse_taxidermize_body(request.body);
    const GameplayContextScope scope = c_.contexts->connected_gameplay_context(request.headers);
    state::GameplayState& state = scope.state();

    // Only a kill the harvest scores hold is eligible; larger ids name none.
    auto eligible = [&] {
        // Must come before the cast below: an id such as 9999999999999999999 does not fit in a
        // signed 64-bit value.
        if (*kill > static_cast<std::uint64_t>(INT64_MAX)) return false;
        const Value scores = state.harvest_scores_snapshot();
        // A linear search through the score rows. A snapshot without the expected members throws,
        // and state_step turns that into the state-unavailable answer.
        for (const Value& row : scores.at("records").as_array()) {
            if (row.at("killId") == Value(static_cast<std::int64_t>(*kill))) return true;
        }
        return false;
    };
    // Reads a fresh snapshot on each call, which lets the retry loop see a record another request
    // has just written. The cast relies on eligible having passed first.
    auto applied = [&] { return state::taxidermized_kill_ids(state.taxidermy_snapshot()).contains(static_cast<std::int64_t>(*kill)); };
    if (!state_step(eligible)) return server::detail::error(403, "taxidermy_ineligible");
    const auto kill_id = static_cast<std::int64_t>(*kill);
    if (state_step(applied)) return server::detail::error(403, "taxidermy_already_applied");

    // Built once, so each retry offers the same record and timestamp. The operation id follows
    // from the kill alone: kill 42 gives "taxidermy:42".
    const Value record(Object{{"operationId", Value("taxidermy:" + std::to_string(kill_id))},
                              {"killId", Value(kill_id)},
                              {"currency", Value(choice.currency)},
                              {"timestamp", Value(utc_timestamp(c_.clock))},
                              {"isSkull", Value(choice.is_skull)}});
    // The policy's start: the transaction adds the administrator adjustment
    // it commits against.
    state::AccountTransactionRequest transaction;
    transaction.starting_balance = wallet_policy_balance(state, c_.testing_policy.get()).to_value();
    transaction.taxidermy_record = record;

    for (int attempt = 0; attempt < TAXIDERMY_ATTEMPTS; ++attempt) {
        // A concurrent request may have taxidermised the kill meanwhile.
        if (attempt > 0 && state_step(applied)) return server::detail::error(403, "taxidermy_already_applied");
        // Read anew for each attempt; retrying with the revision that just conflicted would only
        // conflict again.
        const Value revision(state_step([&] { return state.revision(); }));
        state::AccountTransactionResult result;
        try {
            result = state.commit_account_transaction(revision, transaction);
        } catch (const state::AccountTransactionConflictError&) {
            // The state moved on since the revision was read; go round again.
            continue;
        } catch (const state::AccountTransactionEligibilityError&) {
            return server::detail::error(403, "taxidermy_ineligible");
        } catch (const state::AccountTransactionInsufficientFundsError&) {
            return server::detail::error(403, "taxidermy_insufficient_funds");
        } catch (const IoError&) {
            // Rethrown ahead of the std::exception handler, which would otherwise turn an
            // operating-system failure into the state-unavailable answer.
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            state_unavailable();
        }
        // A push needs a session to carry it and a record that this commit really wrote.
        if (result.taxidermy_recorded && scope->session_id && c_.queue_wallet_push) {
            c_.queue_wallet_push(scope->session_id->value(), "em");
        }
        return Response{200, {{"Content-Type", "text/plain"}, {"Content-Length", "0"}}, ""};
    }
    // Reached only when every attempt ended in a revision conflict.
    state_unavailable();
}

// The handlers stored in the rows capture this object by pointer, so it must outlive the table.
void AccountWrites::add_routes(std::vector<server::detail::GeneratedRoute>& rows) const {
    using Member = Response (AccountWrites::*)(const server::detail::RouteRequest&) const;
    auto row = [&](std::string_view method, HostRole host, std::function<bool(std::string_view)> matches,
                   Member member) {
        rows.push_back({std::string(method), host, std::move(matches),
                        [this, member](const server::detail::RouteRequest& r) { return (this->*member)(r); }});
    };
    auto exactly = [](std::string_view route) {
        // Copies only the view, not its text. That holds because the routes passed in are
        // constants that live as long as the program.
        return [route](std::string_view candidate) { return candidate == route; };
    };
    if (c_.profiles_enabled) row("POST", HostRole::api, exactly(UPDATE_AVATAR_ROUTE), &AccountWrites::update_avatar);
    if (c_.settings_enabled) row("POST", HostRole::api, exactly(ACCEPT_LICENSE_ROUTE), &AccountWrites::me_accept_license);
    if (c_.taxidermy_enabled) {
        row("POST", HostRole::engine_api,
            [](std::string_view candidate) { return taxidermy_kill_id(candidate).has_value(); },
            &AccountWrites::taxidermize);
    }
}

}  // namespace brackmoor::server::gameplay
