/*
 * Answers account reads from the game service and falls back on the last good body when a fetch
 * fails. The call goes from read to read_through to fetch, which stores each checked body in
 * last_good_ before merging it with the caller's stub. The result is filed as a live, stale or
 * failed verdict in route_health_, which health_snapshot sums up. The shared maps are touched
 * under mutex_, which is released during the network call. The credential's generation is
 * therefore checked again after each relock, and a result that belongs to a replaced credential is
 * dropped.
 */
#include <algorithm>
#include <cmath>

#include "common/json/reader.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/accounts/gate_account_reads/reads.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

// Distinct route paths kept per account (last-good bodies and verdicts):
// the antler GET paths carry ids, so their number is bounded here.
constexpr std::size_t MAX_ROUTES_PER_ACCOUNT = 256;

// Folds the three numeric kinds into one, so that merge_stub can replace an integer in the stub
// with a double from the service.
enum class KindClass { null, boolean, number, string, list, object };

KindClass kind_class(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return KindClass::null;
        case Value::Kind::boolean: return KindClass::boolean;
        case Value::Kind::integer:
        case Value::Kind::big_integer:
        case Value::Kind::number: return KindClass::number;
        case Value::Kind::string: return KindClass::string;
        case Value::Kind::array: return KindClass::list;
        case Value::Kind::object: return KindClass::object;
    }
    return KindClass::null;
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// ---- Pure helpers ------------------------------------------------------------------

std::optional<Value> parse_bridge_body(std::string_view bytes) {
    // Reads leniently and answers nullopt on a parse error. The result may still hold numbers that
    // are not finite, so read and forward follow it with holds_non_finite, while write tests just
    // the price.
    json::ReadOptions options = json::ReadOptions::lax();
    options.allow_constants = true;
    try {
        return json::parse(bytes, options);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// Walks arrays and objects to their full depth and stops at the first infinity or NaN:
// {"a":[1,{"b":inf}]} gives true. Integers are finite by nature and take the default branch.
bool holds_non_finite(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::number: return !std::isfinite(value.as_double());
        case Value::Kind::array:
            return std::any_of(value.as_array().begin(), value.as_array().end(), holds_non_finite);
        case Value::Kind::object:
            return std::any_of(value.as_object().begin(), value.as_object().end(),
                               [](const auto& member) { return holds_non_finite(member.second); });
        default: return false;
    }
}

// Starts from a copy of the stub and lets the body change only the listed keys, so other members
// of the body never reach the result. If either side is not an object, the stub comes back
// unchanged.
Value merge_stub(const Value& stub, const Value& body, std::span<const std::string_view> keys) {
    Value merged = stub;
    if (!merged.is_object() || !body.is_object()) return merged;
    for (const std::string_view key : keys) {
        const Value* value = body.find(key);
        if (value == nullptr) continue;
        const Value* current = merged.find(key);
        // A value of another kind does not replace the stub's: with 5 in the stub, "5" from the
        // body is ignored. A null or absent member in the stub accepts each kind, subject to the
        // guard on the next line.
        if (current != nullptr && !current->is_null() && kind_class(*current) != kind_class(*value)) continue;
        if (!passes_me_value_guard(key, *value)) continue;
        // Items are united, not replaced, and the stub wins where both have an entry. Stub {a:1,
        // b:2} and body {b:9, c:3} give b:2, c:3 and a:1. If either side is not an object, the
        // plain overwrite below applies.
        if (key == "items" && current != nullptr && current->is_object() && value->is_object()) {
            json::Object united;
            for (const auto& [item, entry] : value->as_object()) {
                const Value* mine = current->find(item);
                united.insert_or_assign(item, mine != nullptr ? *mine : entry);
            }
            for (const auto& [item, entry] : current->as_object()) {
                // Adds the entries only the stub has; shared ones were already settled in the loop
                // above.
                if (!united.contains(item)) united.insert_or_assign(item, entry);
            }
            merged.as_object().insert_or_assign(key, Value(std::move(united)));
            continue;
        }
        merged.as_object().insert_or_assign(key, *value);
    }
    return merged;
}

namespace detail {

std::string_view degradation_cause(std::string_view mint_reason, std::span<const std::string> route_reasons) {
    // Order matters in these tests. This exact match must precede the catalog_ prefix, or an
    // expired sign-in would read as server_error.
    if (mint_reason == "catalog_401") return "signin_expired";
    // The _0 ending must also be tested before the prefixes: catalog_0 is unreachable, while
    // catalog_500 does not end in _0 and becomes server_error.
    if (mint_reason == "exception" || mint_reason.ends_with("_0")) return "unreachable";
    if (mint_reason.starts_with("catalog_") || mint_reason.starts_with("launch_") ||
        mint_reason.starts_with("connect_")) {
        return "server_error";
    }
    // The route reasons are asked only when the mint reason settles nothing. A sign-in problem on
    // one route outweighs an exception on another, and reasons such as status_500 leave the cause
    // unknown.
    const auto any = [&](auto pred) { return std::any_of(route_reasons.begin(), route_reasons.end(), pred); };
    if (any([](const std::string& r) { return r == "unauthorized" || r == "no_compat_link" || r == "no_game_session"; })) {
        return "signin_expired";
    }
    if (any([](const std::string& r) { return r == "exception"; })) return "unreachable";
    return "unknown";
}

}  // namespace detail

// ---- Route verdicts -------------------------------------------------------------------

void AccountReadProxy::record_verdict_locked(const std::string& health_key, std::string_view path,
                                             std::string_view state, std::string_view reason,
                                             std::optional<std::uint64_t> generation) {
    // The caller must already hold mutex_. An empty key means there is no account to file the
    // verdict under, so nothing is stored.
    if (health_key.empty()) return;
    auto& routes = route_health_[health_key];
    const std::string route(path);
    // A full account still gets updates for routes it already has; only a new route is turned
    // away.
    if (!routes.contains(route) && routes.size() >= MAX_ROUTES_PER_ACCOUNT) return;
    routes.insert_or_assign(route, Verdict{std::string(state), std::string(reason), generation});
}

bool AccountReadProxy::note_read_state(std::string_view account_key, std::string_view path, std::string_view state,
                                       std::string_view reason, std::optional<std::uint64_t> generation) {
    if (account_key.empty()) return false;
    const std::lock_guard<std::mutex> guard(mutex_);
    const std::string key(account_key);
    // A verdict that carries an outdated generation is refused, and the caller learns this from
    // the false. One without a generation is recorded with no such check.
    if (generation && !generation_is_current_locked(key, *generation)) return false;
    record_verdict_locked(key, path, state, reason, generation);
    return true;
}

Value AccountReadProxy::health_snapshot(const Value* account) {
    json::Object snapshot;
    snapshot.insert_or_assign("enabled", enabled());
    // The verdicts are copied here under the lock, so that the summary below can be built after it
    // is released.
    std::vector<std::pair<std::string, Verdict>> verdicts;
    std::string mint_reason = "unknown";
    try {
        if (account != nullptr) {
            const BridgeAccount who = BridgeAccount::from_record(*account);
            const std::lock_guard<std::mutex> guard(mutex_);
            if (!who.health_key.empty()) {
                if (const auto found = route_health_.find(who.health_key); found != route_health_.end()) {
                    verdicts.assign(found->second.begin(), found->second.end());
                }
                if (const auto mint = mint_health_.find(who.health_key); mint != mint_health_.end()) {
                    mint_reason = mint->second.second;
                }
            }
        }
    } catch (const std::exception&) {
        // A failure while collecting still yields a snapshot, one with no routes, both flags false
        // and the cause "none".
        verdicts.clear();
    }
    bool degraded = false;
    bool stale = false;
    std::vector<std::string> reasons;
    json::Array routes;
    for (const auto& [route, verdict] : verdicts) {  // a std::map: sorted by route path
        // Only a failed route makes the account degraded. A replayed body sets stale alone, so
        // with stale routes and no failed one the cause stays "none".
        degraded = degraded || verdict.state == READ_FAILED;
        stale = stale || verdict.state == READ_STALE;
        reasons.push_back(verdict.reason);
        routes.emplace_back(json::Object{{"route", route}, {"state", verdict.state}, {"reason", verdict.reason}});
    }
    snapshot.insert_or_assign("degraded", degraded);
    snapshot.insert_or_assign("stale", stale);
    snapshot.insert_or_assign("cause", degraded ? std::string(detail::degradation_cause(mint_reason, reasons))
                                                : std::string("none"));
    snapshot.insert_or_assign("routes", Value(std::move(routes)));
    return Value(std::move(snapshot));
}

// ---- Read ---------------------------------------------------------------------------

struct AccountReadProxy::FetchResult {
    // Set only together with the reason "ok". The reason "superseded" tells read_through to answer
    // nothing and to leave the verdicts alone.
    std::optional<Value> body{};
    std::string reason{};
};

// Gets one body from the service, checks it, keeps it as the last good one and merges it if the
// route asks for that. It lets exceptions through; read_through turns them into a reason.
AccountReadProxy::FetchResult AccountReadProxy::fetch(const BridgeAccount& who, std::uint64_t generation,
                                                      std::string_view path, const BridgeRoute& route,
                                                      std::string_view raw, std::string_view content_type,
                                                      const Value* stub, BridgeCalls& calls) {
    const std::string route_name(path);
    // Notes print the route, never an id from its path.
    const std::string_view note_name = route.name.empty() ? path : route.name;
    // Notes the failure and builds the empty result in one step. The superseded return below goes
    // around it and so leaves no note.
    const auto fail = [&](std::string reason) {
        notes_->record(note_name, reason);
        return FetchResult{std::nullopt, std::move(reason)};
    };
    std::string failed;  // the session a 401 invalid_session refused
    for (int attempt = 0; attempt < 2; ++attempt) {
        // On the second round the true flag and the refused session are passed along, so
        // acquire_session can tell this call from the first.
        const std::optional<std::string> session = acquire_session(who.linked_id, who.bearer, generation, attempt == 1, failed.empty() ? nullptr : &failed, &calls);
        if (!session) return fail("no_game_session");
        platform::HttpHeaders headers = gameplay_headers(route.host, *session);
        headers.emplace_back("Content-Type", std::string(content_type));
        const bool post = route.method == "POST";
        const OpenerResponse response =
            opener_(std::string(route.method), gameplay_url(path), headers,
                    post ? std::optional<std::string>(std::string(raw)) : std::nullopt, timeout_);
        if (response.status == 401) {
            // Only a first 401 that names invalid_session earns another round; the cached session
            // is forgotten before a new one is asked for.
            if (attempt == 0 && contains_bytes(response.body, "invalid_session")) {
                forget_cached_session(who.linked_id, generation, *session);
                failed = *session;
                continue;
            }
            return fail("unauthorized");
        }
        if (response.status != 200) return fail("status_" + std::to_string(response.status));
        if (response.body.size() > MAX_BODY_BYTES) return fail("oversize");
        std::optional<Value> parsed = parse_bridge_body(response.body);
        if (!parsed) return fail("unparsable");
        if (!route.shape(*parsed)) return fail("bad_shape");
        // The last check before storing, so last_good_ receives only bodies that have the route's
        // shape and finite numbers.
        if (holds_non_finite(*parsed)) return fail("unparsable");
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            // The credential may have been replaced while the request was under way. Storing the
            // body now would file an old credential's data as current, so it is dropped.
            if (!generation_is_current_locked(who.linked_id, generation)) return FetchResult{std::nullopt, "superseded"};
            const auto key = std::make_pair(who.linked_id, route_name);
            const bool known = last_good_.contains(key);
            // Counts this account's entries across the shared map, so one account cannot use up
            // another's share. With 256 held, a new route is still answered but not kept, while a
            // known one is refreshed.
            const auto held = std::count_if(last_good_.begin(), last_good_.end(),
                                            [&](const auto& entry) { return entry.first.first == who.linked_id; });
            if (known || static_cast<std::size_t>(held) < MAX_ROUTES_PER_ACCOUNT) {
                // The body is stored as it came, before the merge, so that a later replay can be
                // merged with the stub of that later request.
                last_good_.insert_or_assign(key, std::make_pair(generation, *parsed));
            }
        }
        if (route.merges) {
            // The body has already been stored by now. Without a usable stub the replay in
            // read_through fails the same test, so the read ends as failed, not stale.
            if (stub == nullptr || !stub->is_object() || !parsed->is_object()) return fail("no_stub");
            notes_->record(note_name, "ok");
            return FetchResult{merge_stub(*stub, *parsed, route.merge_keys), "ok"};
        }
        notes_->record(note_name, "ok");
        return FetchResult{std::move(parsed), "ok"};
    }
    return fail("unauthorized");  // not reached: the second attempt always returns
}

ReadOutcome AccountReadProxy::read(std::string_view path, std::string_view raw, const Value* account,
                                   const Value* stub, std::optional<std::string_view> content_type,
                                   std::string_view method) {
    ReadOutcome outcome;
    outcome.body = read_through(path, raw, account, stub, content_type, method, outcome.calls);
    return outcome;
}

std::optional<Value> AccountReadProxy::read_through(std::string_view path, std::string_view raw, const Value* account,
                                                    const Value* stub, std::optional<std::string_view> content_type,
                                                    std::string_view method, BridgeCalls& calls) {
    try {
        // A disabled bridge, a missing account and an unknown route all answer nothing, without a
        // note or a verdict.
        if (!enabled() || account == nullptr) return std::nullopt;
        const std::optional<BridgeRoute> route = proxy_route(path, method);
        if (!route) return std::nullopt;
        const BridgeAccount who = BridgeAccount::from_record(*account);
        const std::string route_name(path);
        const std::string_view note_name = route->name.empty() ? path : route->name;
        if (!who.linked()) {
            notes_->record(note_name, "no_compat_link");
            const std::lock_guard<std::mutex> guard(mutex_);
            // No credential has been bound yet, so the verdict is filed without a generation.
            record_verdict_locked(who.health_key, path, READ_FAILED, "no_compat_link", std::nullopt);
            return std::nullopt;
        }
        const std::uint64_t generation = bind_credential(who.linked_id, who.bearer);
        FetchResult result;
        try {
            result = fetch(who, generation, path, *route,
                           raw, content_type.value_or(DEFAULT_FORM_CONTENT_TYPE), stub, calls);
        } catch (const std::exception&) {
            // A throw from fetch becomes an ordinary failure, so the last good body can still be
            // replayed for it.
            notes_->record(note_name, "exception");
            result = FetchResult{std::nullopt, "exception"};
        }
        if (result.reason == "superseded") return std::nullopt;
        if (result.body) {
            const std::lock_guard<std::mutex> guard(mutex_);
            // The lock was released after fetch stored the body, so the generation has to be
            // checked again before the read is called live.
            if (!generation_is_current_locked(who.linked_id, generation)) return std::nullopt;
            record_verdict_locked(who.health_key, path, READ_LIVE, "ok", generation);
            return result.body;
        }
        Value replay;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (!generation_is_current_locked(who.linked_id, generation)) return std::nullopt;
            const auto found = last_good_.find(std::make_pair(who.linked_id, route_name));
            // A body stored under an earlier generation is not replayed, even for the same account
            // and route. The verdict then carries the reason the fetch failed.
            if (found == last_good_.end() || found->second.first != generation) {
                record_verdict_locked(who.health_key, path, READ_FAILED, result.reason, generation);
                return std::nullopt;
            }
            // Copied while the lock is held, since another thread may replace the stored body once
            // it is released.
            replay = found->second.second;
            if (route->merges) {
                if (stub == nullptr || !stub->is_object() || !replay.is_object()) {
                    record_verdict_locked(who.health_key, path, READ_FAILED, result.reason, generation);
                    return std::nullopt;
                }
                replay = merge_stub(*stub, replay, route->merge_keys);
            }
        }
        notes_->record(note_name, "stale");
        // The earlier guard ended with its block. A std::mutex must not be locked twice by one
        // thread, so the two guards may not overlap, and the gap between them is why the
        // generation is checked once more.
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!generation_is_current_locked(who.linked_id, generation)) return std::nullopt;
        // The stale verdict keeps the failure's reason, such as status_500, so a snapshot shows
        // why the body was replayed.
        record_verdict_locked(who.health_key, path, READ_STALE, result.reason, generation);
        return replay;
    } catch (...) {
        return std::nullopt;  // the bridge never raises to the gate
    }
}

}  // namespace brackmoor::launcher
