/*
 * Answers the community requests: friend lists and friend changes, player search, and reads of
 * what one account shows to others. community_profile_post resolves the acting account, parses the
 * form and hands it to a helper, which settles whose data is meant and projects that account's
 * state. community_user_profile and user_ranks take the subject from the path instead and need no
 * actor. State is read through the registry's read_shown inside guarded, so an unexpected failure
 * becomes the state-unavailable answer, while bad input is a 400.
 */
#include "server/gameplay/community_routes.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "common/ascii.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/community/community_profiles.hpp"
#include "server/community/leaderboards.hpp"
#include "server/form_fields.hpp"
#include "server/gameplay/route_support.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {

namespace {

using accounts::PublicAccountIdentity;
using form_fields::Field;
using Fields = std::vector<Field>;

// The array size is written out, so a new route needs it raised as well: one row too many does not
// compile, and one too few leaves a row with an empty path. A new route must also get a case in
// community_profile_post or subject_read, or it ends in the latter's bad request.
constexpr std::array<route_support::RoutePath<CommunityPost>, 16> POST_PATHS{{
    {"/v1/me/friends", CommunityPost::me_friends},
    {"/v1/friend/add", CommunityPost::friend_add},
    {"/v1/friend/remove", CommunityPost::friend_remove},
    {"/v1/friend/find_friends", CommunityPost::find_friends},
    {"/v1/user/friendslist", CommunityPost::friends_list},
    {"/v1/public_user/getbyhostname", CommunityPost::get_by_hostname},
    {"/v1/public_user/expedition", CommunityPost::expedition},
    {"/v1/public_user/hunt_history", CommunityPost::hunt_history},
    {"/v1/gallery/list", CommunityPost::gallery_list},
    {"/v1/gallery/list_all", CommunityPost::gallery_list_all},
    {"/v1/statistics/total", CommunityPost::statistics_total},
    {"/v1/achievement/stats", CommunityPost::achievement_stats},
    {"/v1/skill/list", CommunityPost::skill_list},
    {"/v1/leaderboard/personal", CommunityPost::leaderboard_personal},
    {"/v1/expedition/list", CommunityPost::expedition_list},
    {"/v1/inventory/dict", CommunityPost::inventory_dict},
}};

// The largest signed 32-bit value. A well-formed id above it, such as "2147483648", is treated as
// an unknown user and not as malformed text.
constexpr std::int64_t MAX_LEGACY_USER_ID = 2147483647;

[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }
[[noreturn]] void unavailable() { throw server::detail::AccountStateUnavailable(); }

// Runs an account or state step: request errors pass, anything else it
// cannot do is 503 state_unavailable.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
    return route_support::unavailable_on_failure<server::detail::AccountStateUnavailable>(std::forward<F>(step));
}

// The projection of what an account shows to others, read as
// read_shown() reads it; failures other than request errors are 503.
json::Value shown(state::AccountGameplayStateRegistry& registry, const std::string& account_id,
                  const std::function<json::Value(const state::GameplayState&)>& project) {
    // The projection runs inside the guard as well as the read, so an exception thrown while
    // building the JSON is translated in the same way. The result is carried out through a local
    // because read_shown's callback returns nothing.
    return guarded([&] {
        json::Value out;
        registry.read_shown(account_id, [&](const state::GameplayState& s) { out = project(s); });
        return out;
    });
}

// Returns a reference into the form or to the fallback itself, so both must outlive the result.
// Callers therefore pass a named empty string; a temporary would dangle.
const std::string& field_or(const Fields& form, std::string_view name, const std::string& fallback) {
    const std::string* value = form_fields::first_value(form, name);
    return value ? *value : fallback;
}

// offset, limit and expedition ids: Python's int() over the text, in bounds.
std::int64_t lenient_number(const Fields& form, std::string_view name, std::int64_t minimum, std::int64_t maximum,
                            std::int64_t fallback) {
    const std::string* value = form_fields::first_value(form, name);
    // The fallback is not checked against the bounds, and it applies only when the field is
    // missing.
    if (!value) return fallback;
    auto number = form_fields::lenient_integer(*value);
    // Values out of range are refused, not clamped: with a maximum of 100, a limit of 101 is a bad
    // request.
    if (!number || *number < minimum || *number > maximum) bad_request();
    return *number;
}

// Empty text does not count as digits, which subject_of relies on to refuse an empty id.
bool ascii_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A legacy user id in its valid range, or nothing (it then names nobody).
std::optional<std::int64_t> legacy_user_id(std::string_view digits) {
    return form_fields::ascii_decimal(digits, 1, MAX_LEGACY_USER_ID);
}

// Gives the helpers guarded access to the collaborators for the length of one request. It keeps
// only a reference, so the collaborators must outlive it.
class Community {
public:
    explicit Community(const CommunityCollaborators& c) : c_(c) {
        // Checked once here so that the methods can dereference these three freely. The
        // leaderboard and media are optional and are tested where they are used.
        if (!c.accounts || !c.registry || !c.catalog) unavailable();
    }

    // An empty result means there is no account to show. List builders drop such a row, while a
    // missing actor fails the whole request.
    std::optional<PublicAccountIdentity> by_account(const std::string& account_id) const {
        return guarded([&] { return c_.accounts->public_account(account_id); });
    }
    std::optional<PublicAccountIdentity> by_legacy_id(std::string_view digits) const {
        const auto id = legacy_user_id(digits);
        // Ids out of range never reach the account service; to callers they look the same as
        // unknown ones.
        if (!id) return std::nullopt;
        return guarded([&] { return c_.accounts->public_account_for_veltane_user_id(*id); });
    }

    // A rank is an extra: without a leaderboard, or when it fails, the answer carries 0 and the
    // rest of the row survives.
    std::int64_t rank(const std::string& account_id) const {
        if (!c_.leaderboard) return 0;
        try {
            return c_.leaderboard->rank_for_account(account_id);
        } catch (const std::bad_alloc&) {
            // std::bad_alloc is itself a std::exception, so it has to be caught first or an
            // allocation failure would pass for rank 0.
            throw;
        } catch (const std::exception&) {
            return 0;
        }
    }

    // Projects the subject's state, one revision whole; failures other than
    // request errors are 503. What the subject shows to others is read
    // without spending anything of its share of request threads.
    json::Value with_state(const std::string& account_id,
                           const std::function<json::Value(const state::GameplayState&)>& project) const {
        return shown(*c_.registry, account_id, project);
    }

    json::Value friend_row(const PublicAccountIdentity& identity) const {
        const std::string& id = identity.account().account_id();
        // Fetched before the state is opened, so the leaderboard is not consulted from inside the
        // registry's callback.
        const std::int64_t rank_value = rank(id);
        return with_state(id, [&](const state::GameplayState& s) {
            return community::friend_row(identity, s, *c_.catalog, rank_value, c_.hosts);
        });
    }

    // Rows of the active accounts among the ids, in their order.
    json::Array friend_rows(const std::vector<std::string>& account_ids) const {
        json::Array rows;
        for (const std::string& id : account_ids) {
            // Accounts without a public identity are left out, so the result can be shorter than
            // the list of ids. Counts have to come from the rows, as me_friends takes them.
            if (auto identity = by_account(id)) rows.push_back(friend_row(*identity));
        }
        return rows;
    }

    const CommunityCollaborators& c() const { return c_; }

private:
    const CommunityCollaborators& c_;
};

// Says what an unknown but well-formed user_id leads to: the actor's own data, or a bad request.
enum class UnknownSubject { actor, refused };

// Settles whose data a form asks for. With a fallback given, a missing or empty user_id means the
// actor; without one it is refused. Text that is not all digits is refused in each case. For a
// number that names nobody, UnknownSubject::actor yields the actor, and the other settings yield a
// bad request.
PublicAccountIdentity subject_of(const Community& community, const Fields& form, const PublicAccountIdentity& actor,
                                 std::optional<UnknownSubject> fallback) {
    const std::string* user_id = form_fields::first_value(form, "user_id");
    // Tests whether a fallback was given, not which one, so even UnknownSubject::refused lets an
    // empty user_id stand for the actor.
    if ((!user_id || user_id->empty()) && fallback) return actor;
    if (!user_id || !ascii_digits(*user_id)) bad_request();
    if (auto identity = community.by_legacy_id(*user_id)) return std::move(*identity);
    // An empty optional compares unequal to the enumerator, so a call without a fallback goes on
    // to the refusal.
    if (fallback == UnknownSubject::actor) return actor;
    bad_request();
}

// Friends and incoming requests become full rows, each needing a state read, while outgoing
// requests are listed as bare user ids.
json::Value me_friends(const Community& community, const PublicAccountIdentity& actor) {
    const std::string& actor_id = actor.account().account_id();
    const accounts::FriendshipSnapshot snapshot =
        guarded([&] { return community.c().accounts->friendship_snapshot(actor_id); });
    json::Array friends = community.friend_rows(snapshot.friends());
    json::Array pending;
    for (const std::string& id : snapshot.outgoing()) {
        if (auto identity = community.by_account(id)) pending.emplace_back(identity->game_identity().veltane_user_id());
    }
    json::Array requests = community.friend_rows(snapshot.incoming());
    json::Object body;
    // The size has to be read before the next line moves the array away; the same goes for the
    // requests below.
    body.insert_or_assign("friendCount", static_cast<std::int64_t>(friends.size()));
    body.insert_or_assign("friends", std::move(friends));
    body.insert_or_assign("pending", std::move(pending));
    body.insert_or_assign("requestCount", static_cast<std::int64_t>(requests.size()));
    body.insert_or_assign("requests", std::move(requests));
    body.insert_or_assign("selfHandle", json::Value(actor.account().username()));
    body.insert_or_assign("selfUserId", actor.game_identity().veltane_user_id());
    return body;
}

// Adds or removes a friendship for the actor. Adding needs a target that exists, whereas removing
// someone who is not there still succeeds and reports removed as false.
Response friend_write(const Community& community, CommunityPost route, const Fields& form,
                      const PublicAccountIdentity& actor) {
    const std::string* target = form_fields::first_value(form, "friend_user_id");
    if (!target || !ascii_digits(*target)) bad_request();
    const std::int64_t own = actor.game_identity().veltane_user_id();
    const auto id = legacy_user_id(*target);
    // An id out of range leaves the optional empty, which never equals the actor's own id, so it
    // falls through to the handling of unknown users.
    if (id == own) return server::detail::error(400, "self_friend_request");
    const std::string& actor_id = actor.account().account_id();
    // Validation and inactive-account errors answer like an unknown id, so an account that goes
    // inactive between the lookup and the write is still a 404. Failures already turned into the
    // state-unavailable answer pass through unchanged.
    try {
        if (route == CommunityPost::friend_add) {
            // Only an active account can be asked.
            if (!id || !community.by_legacy_id(*target)) return server::detail::error(404, "not_found");
            const std::string status = community.c().accounts->add_or_accept_friend(actor_id, *id);
            return server::detail::json(json::Object{{"success", json::Value(true)}, {"status", json::Value(status)}});
        }
        // The short circuit keeps an id out of range from reaching the account service; removed is
        // then simply false.
        const bool removed = id && community.c().accounts->remove_friend_or_request(actor_id, *id);
        return server::detail::json(json::Object{{"success", json::Value(true)}, {"removed", json::Value(removed)}});
    } catch (const accounts::AccountValidationError&) {
        return server::detail::error(404, "not_found");
    } catch (const accounts::detail::AccountInactiveError&) {
        return server::detail::error(404, "not_found");
    } catch (const server::detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
}

// Searches by plain substring over the accounts the service lists, up to FIND_FRIENDS_SCAN of
// them. An account beyond that scan is not found even if its name matches.
json::Value find_friends(const Community& community, const Fields& form, const PublicAccountIdentity& actor) {
    const std::string empty;
    // The search text and the names below are both case-folded, which makes the match ignore case.
    // Stripping comes first, so a search of blanks counts as empty.
    const std::string search = text::casefold(text::strip(field_or(form, "search", empty)));
    if (utf8::code_point_count(search).value_or(0) > FIND_FRIENDS_MAX_SEARCH) bad_request();
    json::Array rows;
    // Needed because an empty string is found in every name and would list everyone.
    if (search.empty()) return rows;
    const std::vector<PublicAccountIdentity> listed = guarded(
        [&] { return community.c().accounts->leaderboard_accounts(static_cast<std::int64_t>(FIND_FRIENDS_SCAN)); });
    for (const PublicAccountIdentity& identity : listed) {
        // Tested before the next account is examined, so no state is projected for a row that
        // would not be returned.
        if (rows.size() == FIND_FRIENDS_MAX_ROWS) break;
        // Players do not find themselves; friend_write would refuse such a request anyway.
        if (identity.account().account_id() == actor.account().account_id()) continue;
        const bool found = text::casefold(identity.account().username()).find(search) != std::string::npos ||
                           text::casefold(identity.account().display_name()).find(search) != std::string::npos;
        // Only matches are projected, since a friend row costs a rank lookup and a state read.
        if (found) rows.push_back(community.friend_row(identity));
    }
    return rows;
}

// Returns one page of a subject's friends. No fallback is passed to subject_of, so user_id must be
// present and must name someone.
json::Value friends_list(const Community& community, const Fields& form, const PublicAccountIdentity& actor) {
    const PublicAccountIdentity subject = subject_of(community, form, actor, std::nullopt);
    const std::int64_t offset = lenient_number(form, "offset", 0, 100000, 0);
    const std::int64_t limit = lenient_number(form, "limit", 1, 100, 20);
    const accounts::FriendshipSnapshot snapshot =
        guarded([&] { return community.c().accounts->friendship_snapshot(subject.account().account_id()); });
    // Only the page is projected; the total counts every active friend.
    json::Array page;
    // Serves both as the running position and as the final count, so the loop must go on after the
    // page is full. With offset 20 and limit 20, the friends at positions 20 to 39 are projected
    // and the others only counted.
    std::int64_t total = 0;
    for (const std::string& id : snapshot.friends()) {
        auto identity = community.by_account(id);
        // Skipped before the count rises, so a friend who cannot be shown leaves no gap in a page
        // and does not swell the total.
        if (!identity) continue;
        if (total >= offset && total < offset + limit) page.push_back(community.friend_row(*identity));
        ++total;
    }
    return json::Object{{"friends", std::move(page)}, {"total", json::Value(total)}};
}

// Looks a player up by name and answers even when there is none, with a placeholder in place of an
// error.
json::Value get_by_hostname(const Community& community, const Fields& form) {
    const std::string empty;
    const std::string& requested = field_or(form, "hostname", empty);
    // The lookup uses the folded name, while the answer repeats the name exactly as it was sent.
    const std::string key = text::casefold(requested);
    auto identity = guarded([&] { return community.c().accounts->public_account_for_username_key(key); });
    // The placeholder has id 0 and echoes the requested name. Zero lies outside the range
    // legacy_user_id accepts, so sending it back as a user_id names nobody.
    if (!identity) {
        json::Object placeholder;
        placeholder.insert_or_assign("avatar", json::Value(""));
        placeholder.insert_or_assign("handle", json::Value(requested));
        placeholder.insert_or_assign("hostname", json::Value(requested));
        placeholder.insert_or_assign("hunterscore", std::int64_t{0});
        placeholder.insert_or_assign("id", std::int64_t{0});
        placeholder.insert_or_assign("membership", json::Value("Hunter"));
        placeholder.insert_or_assign("online", json::Value(false));
        placeholder.insert_or_assign("rank", std::int64_t{0});
        placeholder.insert_or_assign("stats", json::Object{});
        return placeholder;
    }
    const std::int64_t rank_value = community.rank(identity->account().account_id());
    json::Value hunter = community.with_state(identity->account().account_id(), [&](const state::GameplayState& s) {
        return community::public_hunter(*identity, s, *community.c().catalog, rank_value, community.c().hosts);
    });
    // Replaces whatever the projection put there: a search for "ALICE" gets "ALICE" back, however
    // the account itself spells it.
    hunter.as_object().insert_or_assign("hostname", json::Value(requested));
    return hunter;
}

// The keys of the form, each exactly once and nothing else.
void require_exact_keys(const Fields& form, std::initializer_list<std::string_view> names) {
    if (form.size() != names.size() || !form_fields::names_within_once(form, names)) bad_request();
}

// Handles the reads that concern one subject. The subject is settled first, so a bad user_id is
// refused before a route's other fields are looked at; each case then projects that account's
// state in a single read.
json::Value subject_read(const Community& community, CommunityPost route, const Fields& form,
                         const PublicAccountIdentity& actor) {
    const CommunityCollaborators& c = community.c();
    const auto& catalog = *c.catalog;
    // These routes show the actor's own data when the id names nobody. The others, such as
    // expedition and hunt_history, refuse it, but they still take a missing or empty id as the
    // actor.
    const bool to_actor = route == CommunityPost::statistics_total || route == CommunityPost::achievement_stats ||
                          route == CommunityPost::skill_list || route == CommunityPost::gallery_list ||
                          route == CommunityPost::gallery_list_all || route == CommunityPost::expedition_list;
    const PublicAccountIdentity subject =
        subject_of(community, form, actor, to_actor ? UnknownSubject::actor : UnknownSubject::refused);
    const std::string& subject_id = subject.account().account_id();
    using State = state::GameplayState;
    switch (route) {
        case CommunityPost::statistics_total:
            return community.with_state(subject_id, [&](const State& s) {
                // Kept in a local because the projection receives a pointer to it.
                const json::Value collectables = s.collectables_snapshot();
                return progression::project_statistics_total_read(s.statistics_snapshot(), &collectables);
            });
        case CommunityPost::achievement_stats:
            return community.with_state(subject_id, [&](const State& s) {
                const json::Value statistics = s.statistics_snapshot();
                progression::AchievementStatsSources sources;
                // The sources hold a pointer to the local above, which therefore has to live until
                // the projection has returned.
                sources.statistics_state = &statistics;
                sources.species_table = c.species_table;
                return progression::project_achievement_stats_read(s.progression_snapshot(), sources);
            });
        case CommunityPost::skill_list:
            return community.with_state(
                subject_id, [&](const State& s) { return progression::project_skill_list_read(s.skills_snapshot()); });
        case CommunityPost::expedition: {
            const std::string* text = form_fields::first_value(form, "expedition_id");
            std::optional<std::int64_t> expedition_id;
            // An empty expedition_id counts as not given, so no particular expedition is asked
            // for. Any other text must be a number from 1 upwards.
            if (text && !text->empty()) {
                expedition_id = lenient_number(form, "expedition_id", 1, std::numeric_limits<std::int64_t>::max(), 0);
            }
            const std::int64_t legacy_id = subject.game_identity().veltane_user_id();
            return community.with_state(subject_id, [&](const State& s) {
                return community::latest_expedition(s, catalog, legacy_id, expedition_id, c.media, subject_id);
            });
        }
        case CommunityPost::hunt_history:
            return community.with_state(
                subject_id, [&](const State& s) { return community::hunt_history(s, catalog, c.media, subject_id); });
        case CommunityPost::gallery_list:
        case CommunityPost::gallery_list_all: {
            // Without a media store the gallery is empty. This comes before the field checks, so
            // limit and offset are not validated in that case.
            if (!c.media) return json::Object{{"photos", json::Array{}}, {"total", std::int64_t{0}}};
            std::int64_t offset = 0;
            // Stays empty for gallery_list_all, which thereby asks for the photos without a limit.
            std::optional<std::int64_t> limit;
            if (route == CommunityPost::gallery_list) {
                // All three names must be present, so the fallback values passed below are never
                // used.
                require_exact_keys(form, {"limit", "offset", "user_id"});
                offset = lenient_number(form, "offset", 0, 100000, 0);
                limit = lenient_number(form, "limit", 1, 100, 0);
            } else {
                require_exact_keys(form, {"user_id"});
            }
            return community.with_state(subject_id, [&](const State& s) {
                return community::gallery(s, catalog, *c.media, subject_id, offset, limit);
            });
        }
        case CommunityPost::leaderboard_personal:
            return community.with_state(subject_id, [&](const State& s) {
                json::Object body{{"status", json::Value("done")}, {"data", json::Array{}}};
                json::Value bests = community::personal_bests(s, catalog);
                // The bests are merged in last, so one named status or data would replace the
                // entry set above.
                for (auto& [key, value] : bests.as_object()) body.insert_or_assign(key, std::move(value));
                return json::Value(std::move(body));
            });
        case CommunityPost::expedition_list: {
            // Checked before the state is read, so bad paging costs no projection.
            const std::int64_t offset = lenient_number(form, "offset", 0, 100000, 0);
            const std::int64_t limit = lenient_number(form, "limit", 1, 100, 40);
            return community.with_state(subject_id, [&](const State& s) {
                json::Value list = community::expedition_list(s, catalog);
                // A reference into the list, so assigning the page to it below trims the answer in
                // place and leaves the list's other members as they were.
                json::Array& all = list.at("expeditions").as_array();
                json::Array page;
                // An offset past the end gives an empty page, not an error. With 45 expeditions,
                // offset 40 and limit 40, the page holds the last 5.
                for (std::size_t i = static_cast<std::size_t>(offset);
                     i < all.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
                    page.push_back(std::move(all[i]));
                }
                all = std::move(page);
                return list;
            });
        }
        case CommunityPost::inventory_dict: {
            const std::string* category = form_fields::first_value(form, "category_id");
            // Compared as text, so "012" is refused just as a missing category is.
            if (!category || *category != "12") bad_request();
            return community.with_state(subject_id,
                                        [&](const State& s) { return community::dog_inventory(s, catalog); });
        }
        // Refuses a route that has no case here; community_profile_post sends everything it does
        // not handle itself to this function.
        default:
            bad_request();
    }
}

}  // namespace

std::optional<CommunityPost> community_post_route(std::string_view dispatch_route) {
    return route_support::find_route<CommunityPost>(POST_PATHS, dispatch_route);
}

// Entry point for the POST routes. The actor is resolved first because the answers are built for,
// or fall back on, that account.
Response community_profile_post(const CommunityCollaborators& collaborators, CommunityPost route,
                                const std::string& actor_account_id, std::string_view body) {
    const Community community(collaborators);
    const std::optional<PublicAccountIdentity> actor = community.by_account(actor_account_id);
    // The actor's id comes from the caller and not from the form, so failing to find it is a state
    // failure and not the client's mistake.
    if (!actor) unavailable();
    // Answered before the form is read, so the content of its body does not matter.
    if (route == CommunityPost::me_friends) return server::detail::json(me_friends(community, *actor));
    const std::optional<Fields> form = form_fields::read(body, form_fields::COMMUNITY_FORM);
    if (!form) bad_request();
    switch (route) {
        case CommunityPost::friend_add:
        case CommunityPost::friend_remove:
            return friend_write(community, route, *form, *actor);
        case CommunityPost::find_friends:
            return server::detail::json(find_friends(community, *form, *actor));
        case CommunityPost::friends_list:
            return server::detail::json(friends_list(community, *form, *actor));
        case CommunityPost::get_by_hostname:
            return server::detail::json(get_by_hostname(community, *form));
        default:
            return server::detail::json(subject_read(community, route, *form, *actor));
    }
}

// Splits the path at the first slash after the prefix: "/game/user/42/profile" gives id "42" and
// tail "profile". The tail has to match whole, so "42/profile/x" is no match.
std::optional<PublicUserRoute> match_public_user_route(std::string_view dispatch_route) {
    constexpr std::string_view prefix = "/game/user/";
    if (!dispatch_route.starts_with(prefix)) return std::nullopt;
    std::string_view rest = dispatch_route.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(0, slash);
    const std::string_view tail = rest.substr(slash + 1);
    // Only the form of the id is checked here. A number too large for a user, such as 9999999999,
    // still matches, and the handler answers it with 404. The digit test also leaves
    // "/game/user/harvest/5/taxidermize" to its own route.
    if (!ascii_digits(id) || id.size() > 19) return std::nullopt;
    if (tail == "profile") return PublicUserRoute{PublicUserRead::profile, std::string(id)};
    if (tail == "ranks") return PublicUserRoute{PublicUserRead::ranks, std::string(id)};
    return std::nullopt;
}

namespace {

// These reads take no parameters, so a query, a fragment or a body is refused instead of being
// ignored.
void require_bare_target(std::string_view target, std::string_view body) {
    if (target.find_first_of("?#") != std::string_view::npos || !body.empty()) bad_request();
}

}  // namespace

// Needs the account service to tell whether the user exists. The registry and catalog are tested
// only after that, so an unknown user is a 404 even while those two are absent.
Response community_user_profile(const CommunityCollaborators& c, std::string_view user_id, std::string_view target,
                                std::string_view body) {
    require_bare_target(target, body);
    if (!c.accounts) unavailable();
    const auto id = legacy_user_id(user_id);
    std::optional<PublicAccountIdentity> subject;
    if (id) subject = guarded([&] { return c.accounts->public_account_for_veltane_user_id(*id); });
    if (!subject) return server::detail::error(404, "not_found");
    if (!c.registry || !c.catalog) unavailable();
    return server::detail::json(shown(*c.registry, subject->account().account_id(), [&](const state::GameplayState& s) {
        return community::user_profile(s, *c.catalog);
    }));
}

Response user_ranks(const CommunityCollaborators& c, std::string_view user_id, std::string_view target,
                    const HeaderList& headers, std::string_view body) {
    require_bare_target(target, body);
    // Without these collaborators or score rules there are no ranks to serve, so the answer is
    // 404, where community_user_profile reports the state as unavailable.
    if (!c.accounts || !c.registry || !c.catalog || !c.catalog->has_hunter_score_rules()) {
        return server::detail::error(404, "not_found");
    }
    const auto id = legacy_user_id(user_id);
    if (!id) return server::detail::error(404, "not_found");
    std::optional<std::string> account_id;
    try {
        // Has its own handlers in place of guarded because a validation error must become a 404
        // here, not a state failure.
        account_id = c.accounts->account_id_for_veltane_user_id(*id);
    } catch (const accounts::AccountValidationError&) {
        return server::detail::error(404, "not_found");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
    if (!account_id) return server::detail::error(404, "not_found");
    const json::Value rows = shown(*c.registry, *account_id, [&](const state::GameplayState& s) {
        const json::Value collectables = s.collectables_snapshot();
        // Ranks are worked out from the same projection that the statistics_total route returns,
        // so the two answers rest on the same figures.
        const json::Value total = progression::project_statistics_total_read(s.statistics_snapshot(), &collectables);
        json::Array out;
        for (const auto& row : c.catalog->rank_rows(total)) out.push_back(row.to_json());
        return json::Value(std::move(out));
    });
    // A malformed Origin header fails the whole request with a 400; the header is not merely left
    // out of the answer.
    const std::optional<std::string> origin = optional_public_origin(headers);
    Response response;
    response.headers.emplace_back("Content-Type", "application/vnd.game_data.user.rank+json; type=collection");
    // Echoes the caller's own origin, and only when one was sent.
    if (origin) response.headers.emplace_back("access-control-allow-origin", *origin);
    response.headers.emplace_back("access-control-allow-credentials", "false");
    response.headers.emplace_back("access-control-max-age", "600");
    // Sent with or without an origin, because the headers depend on it and a cache must not hand
    // one origin's answer to another.
    response.headers.emplace_back("vary", "Origin");
    response.body = json::to_answer_json(rows);
    return response;
}

std::optional<std::string> optional_public_origin(const HeaderList& headers) {
    const std::string* found = nullptr;
    for (const auto& [name, value] : headers) {
        if (!ascii::iequals(name, "origin")) continue;
        // A second Origin header is refused, since choosing either one would be arbitrary.
        if (found) bad_request();
        found = &value;
    }
    if (!found) return std::nullopt;
    const std::string_view origin = *found;
    if (origin.empty() || origin.size() > 2048) bad_request();
    for (char ch : origin) {
        const auto byte = static_cast<unsigned char>(ch);
        // Keeps control characters, line breaks among them, and bytes beyond ASCII out of a value
        // that user_ranks copies into a response header.
        if (byte < 32 || byte >= 127) bad_request();
    }
    const std::size_t colon = origin.find("://");
    // This also refuses the literal "null" that browsers send for opaque origins.
    if (colon == std::string_view::npos) bad_request();
    const std::string scheme = ascii::to_lower(origin.substr(0, colon));
    if (scheme != "http" && scheme != "https") bad_request();
    const std::string_view authority = origin.substr(colon + 3);
    // Any path (even "/"), query, fragment or user information is refused.
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) bad_request();
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host is full of colons, so its end is found by the bracket: "[::1]:8080" gives host
    // "[::1]" and port "8080".
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // A closing bracket at position 1 means "[]", a host with nothing in it.
        if (close == std::string_view::npos || close == 1) bad_request();
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Only a port may follow the bracket; "[::1]x" is refused.
            if (after.front() != ':') bad_request();
            port = after.substr(1);
        }
    } else if (const std::size_t sep = authority.rfind(':'); sep != std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
        // The split is at the last colon, so a colon left in the host means an IPv6 address
        // without brackets or a second port; "a:b:80" is refused.
        if (host.find(':') != std::string_view::npos) bad_request();
    }
    // Catches an authority such as ":80", which has a port but no host.
    if (host.empty()) bad_request();
    // Ports run from 1 to 65535, so "0" and "65536" are both refused.
    if (!port.empty() && !form_fields::ascii_decimal(port, 1, 65535)) bad_request();
    return std::string(origin);
}

}  // namespace brackmoor::server::gameplay
