/*
 * Answers the leaderboard pages, the antler leaderboards and the application token, catalogue and
 * discount requests. For leaderboards, a path is first matched to an enum or AntlerRoute, then the
 * handler checks account and input and calls LeaderboardService through answer_from_service, which
 * maps failures to 400 or 503. The application answers instead start from a captured contract
 * response, which is replayed, given a new body or replaced by a derived token. Handlers report
 * failure by throwing BadRequest or TemplateUnavailable.
 */
#include "server/gameplay/leaderboard_routes.hpp"

#include <array>
#include <limits>
#include <new>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/community/leaderboards.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/route_support.hpp"

namespace brackmoor::server::gameplay {

namespace {

using form_fields::Field;
using Fields = std::vector<Field>;

constexpr std::int64_t INT64_MAXIMUM = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view ACCESS_TOKEN_FIELD = "oauth_access_token";

constexpr std::array<route_support::RoutePath<LeaderboardPost>, 6> POST_PATHS{{
    {"/v1/page_content/leaderboards_all", LeaderboardPost::all},
    {"/v1/page_content/leaderboard_details", LeaderboardPost::details},
    {"/v1/leaderboard/current_personal", LeaderboardPost::current_personal},
    {"/v1/page_content/hunterscores", LeaderboardPost::hunterscores},
    {"/v1/page_content/leaderboards_hall_of_fame", LeaderboardPost::hall_of_fame},
    {"/v1/page_content/minigames_list", LeaderboardPost::minigames},
}};

// Being noreturn lets callers dereference an optional right after the check, and lets a function
// end with this call instead of a return.
[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }

// The form with `oauth_access_token` removed unexamined (the stock pages may
// send "undefined"); every name once, required present, nothing else.
Fields leaderboard_form(std::string_view body, std::initializer_list<std::string_view> required,
                        std::initializer_list<std::string_view> optional) {
    std::optional<Fields> fields = form_fields::read(body, form_fields::LEADERBOARD_FORM);
    if (!fields) bad_request();
    Fields kept;
    for (Field& field : *fields) {
        // The count comes before the move into `kept`, so a duplicate is caught at its first
        // occurrence, while both names are still intact. It also comes before the token is
        // skipped, so a repeated token is refused too.
        if (form_fields::count(*fields, field.name) != 1) bad_request();
        if (field.name == ACCESS_TOKEN_FIELD) continue;
        const bool known = std::find(required.begin(), required.end(), field.name) != required.end() ||
                           std::find(optional.begin(), optional.end(), field.name) != optional.end();
        if (!known) bad_request();
        kept.push_back(std::move(field));
    }
    // Looks in `kept`, which by now holds only known names, each of them once.
    for (std::string_view name : required) {
        if (!form_fields::first_value(kept, name)) bad_request();
    }
    return kept;
}

// Reads a whole number within the inclusive range. A missing field, text that is not a decimal
// number and a value out of range are all answered with 400.
std::int64_t form_int(const Fields& form, std::string_view name, std::int64_t minimum, std::int64_t maximum) {
    const std::string* value = form_fields::first_value(form, name);
    if (!value) bad_request();
    auto number = form_fields::ascii_decimal(*value, minimum, maximum);
    if (!number) bad_request();
    return *number;
}

std::int64_t form_int_default(const Fields& form, std::string_view name, std::int64_t minimum, std::int64_t maximum,
                              std::int64_t fallback) {
    // The fallback applies only when the field is absent. A field that is present but invalid is
    // still refused.
    if (!form_fields::first_value(form, name)) return fallback;
    return form_int(form, name, minimum, maximum);
}

Response leaderboard_answer(const json::Value& result) { return server::detail::json(community::public_body(result)); }

// Runs a service call: its request errors are 400, anything else it cannot
// answer 503 contract_unavailable.
template <class F>
Response answer_from_service(F&& call) {
    return leaderboard_answer(route_support::unavailable_on_failure<server::detail::TemplateUnavailable>([&] {
        // This catch sits inside the wrapper so that a request error becomes a 400 before the
        // wrapper can treat it as an unavailable service.
        try {
            return call();
        } catch (const community::LeaderboardRequestError&) {
            bad_request();
        }
    }));
}

// Returns a reference into the caller's optional, which must outlive its use. A missing account is
// answered as unavailable, not as a bad request.
const std::string& require_account(const std::optional<std::string>& account_id) {
    if (!account_id) throw server::detail::TemplateUnavailable();
    return *account_id;
}

// Accepts one to nineteen digits, the length of the largest signed 64-bit number,
// 9223372036854775807. The length alone does not prove that the value fits: 9999999999999999999
// passes here and is dealt with when it is parsed.
bool is_id_segment(std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty segments, so "single/" gives "single" and "", and an empty input gives one empty
// segment. The views point into the path text and are valid only as long as it is.
std::vector<std::string_view> split_segments(std::string_view rest) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rest.find('/', start);
        segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

}  // namespace

std::optional<LeaderboardPost> leaderboard_post_route(std::string_view dispatch_route) {
    return route_support::find_route<LeaderboardPost>(POST_PATHS, dispatch_route);
}

Response leaderboard_post(community::LeaderboardService& service, LeaderboardPost route,
                          const std::optional<std::string>& account_id, std::string_view body) {
    // Checked before the form is read, so a request without an account gets the same answer
    // whatever its body holds, even on routes that do not use the account.
    const std::string& account = require_account(account_id);
    switch (route) {
        case LeaderboardPost::all: {
            Fields form = leaderboard_form(body, {"type"}, {});
            const std::int64_t type = form_int(form, "type", 1, 2);
            return answer_from_service([&] { return service.summary(type); });
        }
        case LeaderboardPost::details: {
            Fields form = leaderboard_form(body, {"type", "species"}, {});
            const std::int64_t type = form_int(form, "type", 1, 2);
            const std::int64_t species = form_int(form, "species", 0, 2147483647);
            return answer_from_service([&] { return service.details(type, species); });
        }
        case LeaderboardPost::current_personal: {
            Fields form = leaderboard_form(body, {"user_id"}, {});
            // The number must be valid, but it does not choose whose scores are shown: the result
            // is for the account passed in.
            form_int(form, "user_id", 0, INT64_MAXIMUM);
            return answer_from_service([&] { return service.current_personal(account); });
        }
        case LeaderboardPost::hunterscores: {
            Fields form = leaderboard_form(body, {}, {"offset", "limit"});
            // Both fields may be left out: the page then starts at 0 and holds 30 entries.
            const std::int64_t offset = form_int_default(form, "offset", 0, 1000000, 0);
            const std::int64_t limit = form_int_default(form, "limit", 1, 100, 30);
            return answer_from_service([&] { return service.hunter_scores(account, offset, limit); });
        }
        case LeaderboardPost::hall_of_fame: {
            Fields form = leaderboard_form(body, {"season_no"}, {});
            // Checked for form only; the season is not passed on to the service.
            form_int(form, "season_no", 0, 10000);
            return answer_from_service([&] { return service.hall_of_fame(); });
        }
        case LeaderboardPost::minigames: {
            Fields form = leaderboard_form(body, {"limit", "offset", "game_id", "user_id"}, {});
            const std::int64_t limit = form_int(form, "limit", 1, 100);
            const std::int64_t offset = form_int(form, "offset", 0, 1000000);
            // Both fields must be present and in range, though the service receives only offset
            // and limit.
            form_int(form, "game_id", 0, 1);
            form_int(form, "user_id", 0, INT64_MAXIMUM);
            return answer_from_service([&] { return service.minigame(offset, limit); });
        }
    }
    // Reached only if `route` holds a value outside the cases above, each of which returns.
    bad_request();
}

// Recognises three shapes after the prefix: "single/all" is the summary, "single/12" the details
// of antler 12, and "single/12/personal/34" the personal view. Any other shape is no match.
std::optional<AntlerRoute> match_antler_route(std::string_view dispatch_route) {
    constexpr std::string_view prefix = "/game/user/leaderboards/antlers/";
    if (!dispatch_route.starts_with(prefix)) return std::nullopt;
    const std::vector<std::string_view> parts = split_segments(dispatch_route.substr(prefix.size()));
    if (parts.empty() || parts[0].empty()) return std::nullopt;
    AntlerRoute route;
    // The kind is copied as it stands and not checked here, so an unknown kind still matches the
    // route and is refused with 400 in antler_leaderboard.
    route.kind = std::string(parts[0]);
    if (parts.size() == 2 && parts[1] == "all") {
        route.view = AntlerView::summary;
        return route;
    }
    // The last segment only has to look like an id. It is not stored, and the personal view uses
    // the account given to antler_leaderboard.
    if (parts.size() == 4 && is_id_segment(parts[1]) && parts[2] == "personal" && is_id_segment(parts[3])) {
        route.view = AntlerView::personal;
    } else if (parts.size() == 2 && is_id_segment(parts[1])) {
        route.view = AntlerView::details;
    } else {
        return std::nullopt;
    }
    // Nineteen digits may exceed 64 bits; such an id names no antler.
    route.antler_id = form_fields::ascii_decimal(parts[1], 0, INT64_MAXIMUM).value_or(-1);
    return route;
}

Response antler_leaderboard(community::LeaderboardService& service, const AntlerRoute& route,
                            const std::optional<std::string>& account_id) {
    const std::string& account = require_account(account_id);
    if (route.kind != "single" && route.kind != "double") bad_request();
    switch (route.view) {
        case AntlerView::summary:
            return answer_from_service([&] { return service.antler_summary(route.kind); });
        case AntlerView::details:
            return answer_from_service([&] { return service.antler_details(route.kind, route.antler_id); });
        case AntlerView::personal:
            return answer_from_service(
                [&] { return service.antler_personal(route.kind, route.antler_id, account); });
    }
    bad_request();
}

// Hashes the document, then hashes that digest under a tag, and keeps the first 32 of the 64 hex
// digits. The same document gives the same token, and a changed document gives a different one.
std::string purchase_application_cache_token(std::string_view merged_document) {
    return crypto::tagged_sha256_hex(PURCHASE_APPLICATION_CACHE_TAG, crypto::sha256(merged_document),
                                     crypto::HexCase::lower)
        .substr(0, 32);
}

Response application_cache_token(const ApplicationAnswers& answers) {
    const ContractResponse* captured = answers.contracts.get("POST", answers.api_host, APPLICATION_TOKEN_PATH);
    if (!captured) throw server::detail::TemplateUnavailable();
    // Without private accounts the captured answer is replayed unchanged and no token is derived.
    if (!answers.private_accounts) return Response{captured->status, captured->headers, captured->body};
    if (!answers.derive_community_token) throw server::detail::TemplateUnavailable();
    std::string token = route_support::unavailable_on_failure<server::detail::TemplateUnavailable>(
        [&] { return answers.derive_community_token(answers.contracts); });
    // A merged document replaces the token derived above. The derivation still runs first, so if
    // it fails the request is unavailable even when a document is present.
    if (answers.merged_document) token = purchase_application_cache_token(*answers.merged_document);
    return server::detail::json(json::Object{{"token", json::Value(token)}});
}

Response purchase_application_catalogue(const ApplicationAnswers& answers) {
    const ContractResponse* captured = answers.contracts.get("POST", answers.api_host, APPLICATION_CATALOGUE_PATH);
    // The captured answer supplies only status and headers, so it must be a 200; the body comes
    // from the merged document, and without one there is nothing to serve.
    if (!captured || captured->status != 200 || !answers.merged_document) throw server::detail::TemplateUnavailable();
    return Response{captured->status, captured->headers, *answers.merged_document};
}

Response application_discounts(const ApplicationAnswers& answers) {
    const ContractResponse* captured = answers.contracts.get("GET", answers.api_host, APPLICATION_DISCOUNTS_PATH);
    if (!captured) throw server::detail::TemplateUnavailable();
    return Response{captured->status, captured->headers, captured->body};
}

}  // namespace brackmoor::server::gameplay
