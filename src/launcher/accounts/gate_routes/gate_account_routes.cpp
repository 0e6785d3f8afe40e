/*
 * Answers the profile page's account requests, for which is_gate_account_route decides the claim
 * and handle_gate_account_route produces the response. Fixed routes such as health, media, writes,
 * backgrounds and boot come first, then the signed-in hunter's own pages, built from the launcher
 * record and the gameplay document, then the proxied reads and forwards with their fallbacks. One
 * BridgeRequest serves a whole request, so its call list covers each lookup made on the way. An
 * empty response means the request was not answered here, which differs from an error status. The
 * remembered service user ids are shared between requests and guarded by a mutex.
 */
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"

#include <cstdio>
#include <limits>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "launcher/accounts/gate_profile.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

constexpr std::string_view STATISTICS_PATH = "/v1/Statistics/total";
constexpr std::string_view ACHIEVEMENTS_PATH = "/v1/Achievement/stats";
constexpr std::string_view SKILLS_PATH = "/v1/Skill/list";
constexpr std::string_view ME_PATH = "/v1/Me/me";
constexpr std::string_view POLL_PATH = "/v1/Me/poll";
constexpr std::string_view EXPEDITION_PATH = "/v1/Public_user/expedition";
constexpr std::string_view FRIENDS_PATH = "/v1/Me/friends";
// Bounds the ServiceUserIds map; remember() empties the whole map when a new id would pass it.
constexpr std::size_t MAX_KNOWN_USER_IDS = 1024;

GatePageResponse json_answer(int status, const Value& body) {
    GatePageResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json::to_answer_json(body);
    return response;
}

GatePageResponse typed_answer(std::string_view content_type, const Value& body) {
    GatePageResponse response = json_answer(200, body);
    // Assigns the whole header list, so the JSON type set by json_answer is replaced and not sent
    // twice.
    response.headers = {{"Content-Type", std::string(content_type)}};
    return response;
}

GatePageResponse empty_answer(int status) {
    GatePageResponse response;
    response.status = status;
    return response;
}

// Gives 0 to 15, or -1 for any other character, which form_decode takes as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one form name or value: "a+b%21" becomes "a b!", and a literal plus has to arrive as
// "%2B". A broken escape yields none for the whole text, not a partial result.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it,
            // while "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the finished bytes, since one character may span several escapes: "%C3%A9" is
    // valid together, "%C3" alone is not.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

// A null account, a missing key and a value that is not a string all read as empty text, so
// callers cannot tell them apart.
std::string record_text(const Value* account, std::string_view key) {
    const Value* v = account != nullptr && account->is_object() ? account->find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Callers take empty text to mean that no service account is linked, and then skip the state
// folder and the service lookup.
std::string compat_account_id(const Value* account) {
    const Value* compat = account != nullptr && account->is_object() ? account->find("compat") : nullptr;
    return detail::record_id_text(compat != nullptr && compat->is_object() ? compat->find("account_id") : nullptr);
}

// A decimal id of 1 to 19 ASCII digits without a leading zero.
std::optional<std::int64_t> decimal_id(std::string_view text) {
    // This also refuses "0" itself, so a parsed id is at least 1; own_expedition relies on that
    // when it uses 0 as an index no request can name.
    if (text.empty() || text.size() > 19 || text.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, because 19 digits can pass the int64 maximum. For
        // 9223372036854775808 the value before the last digit is 922337203685477580, above (max -
        // 8) / 10 = 922337203685477579, so it is refused; with a final 7 the bound is
        // 922337203685477580 and it fits.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool is_own_hostname(const Value* account, std::string_view hostname) {
    // An empty hostname has to be refused here: record_text gives empty text for a field the
    // record lacks, and the two would compare equal.
    if (account == nullptr || hostname.empty()) return false;
    return hostname == record_text(account, "hostname") || hostname == record_text(account, "username");
}

// A field sent twice is stored as an array by parse_form_body, so it reads as empty here, the same
// as an absent one.
std::string form_text(const Value& form, std::string_view key) {
    const Value* v = form.is_object() ? form.find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Thrown by Own::document() and turned into a 503 by answer_gate_account_route, so the page
// builders need no error path of their own.
class StateUnreadable : public std::exception {};

// The view of one request that the own-page builders share. It holds references and a pointer it
// does not own, so it must not outlive the request. `account` may be null when nobody is signed
// in; the helpers that take it as a pointer allow for that.
struct Own {
    const GateAccountContext& context;
    const Value* account;
    BridgeRequest& bridge;  // the request's own bridge calls

    // The id the service knows the hunter by (its Me/friends `selfUserId`),
    // remembered per linked account; none while the service has not told.
    std::optional<std::int64_t> service_user_id() const {
        const std::string linked = compat_account_id(account);
        if (linked.empty()) return std::nullopt;
        // The cache is optional; without one, each call asks the service again.
        if (context.service_user_ids != nullptr) {
            if (const auto known = context.service_user_ids->find(linked)) return known;
        }
        const ForwardOutcome outcome = bridge.forward(FRIENDS_PATH, "", account);
        const Value* self = outcome.delivered && outcome.body && outcome.body->is_object()
                                ? outcome.body->find("selfUserId")
                                : nullptr;
        // A failed call, a missing field or an id that is not positive is not remembered, so a
        // later request asks again instead of keeping the failure.
        if (self == nullptr || !self->is_int64() || self->as_int64() <= 0) return std::nullopt;
        if (context.service_user_ids != nullptr) context.service_user_ids->remember(linked, self->as_int64());
        return self->as_int64();
    }
    // True when `text` is the hunter's own service user id.
    bool is_own_user_id(std::string_view text) const {
        // Parsed before the lookup, so text that cannot be an id costs no service call.
        const std::optional<std::int64_t> wanted = decimal_id(text);
        if (!wanted) return false;
        const std::optional<std::int64_t> own = service_user_id();
        return own && *own == *wanted;
    }

    // The hunter's gameplay document; StateUnreadable when it is there but
    // cannot be read (the page then sees a failure, not an empty record).
    std::optional<Value> document() const {
        const std::string id = compat_account_id(account);
        if (id.empty()) return std::nullopt;
        gate_profile::AccountStateRead read = gate_profile::read_account_state(context.account_state_dir, id);
        if (read.unreadable) throw StateUnreadable();
        // The move is explicit because a member of a local is not moved implicitly on return.
        return std::move(read.document);
    }
    std::optional<Value> read(std::string_view path, const Value* stub = nullptr) const {
        return std::move(bridge.read(path, "", account, stub).body);
    }
    std::optional<Value> statistics() const { return read(STATISTICS_PATH); }
    Value me() const {
        // The launcher's own fields serve twice: they go to the bridge along with the read, and
        // they are the result when the read brings no body. The own pages therefore still get a
        // value while the service is away.
        const Value stub = account != nullptr ? LauncherStore::me_fields(*account) : Value(json::Object{});
        std::optional<Value> merged = read(ME_PATH, &stub);
        return merged ? *merged : stub;
    }
    const Value* seed() const { return context.catalogue_seed; }
};

// The id segment of "/game/user/{id}/ranks".
std::optional<std::string> ranks_user(std::string_view path) {
    constexpr std::string_view prefix = "/game/user/";
    constexpr std::string_view suffix = "/ranks";
    // The shape test must pass before the subtraction below, which is unsigned. "/game/user/ranks"
    // has 16 characters and meets both the prefix and the suffix test by sharing a slash, but 16 -
    // 11 - 6 would wrap around.
    if (!gate_profile::matches_ranks_path(path) || !path.starts_with(prefix) || !path.ends_with(suffix)) {
        return std::nullopt;
    }
    // For "/game/user/42/ranks" this takes 19 - 11 - 6 = 2 characters from position 11, which is
    // "42".
    return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// The hunter's own latest (or named) expedition from the state document,
// when the page asks about the hunter's own service id; none otherwise.
std::optional<GatePageResponse> own_expedition(const Own& own, const GatePageRequest& request) {
    const std::optional<Value> form = parse_form_body(request.body);
    // None sends the caller back to the forwarded outcome, so a request about another hunter keeps
    // the service's own status.
    if (!form || !own.is_own_user_id(form_text(*form, "user_id"))) return std::nullopt;
    std::optional<std::int64_t> expedition_id;
    if (const std::string named = form_text(*form, "expedition_id"); !named.empty()) {
        expedition_id = decimal_id(named);
        // Left as none, a malformed id would select the latest hunt, an answer to a question the
        // page did not ask.
        if (!expedition_id) expedition_id = 0;  // names no hunt
    }
    const std::optional<Value> document = own.document();
    return json_answer(200, gate_profile::public_user_expedition(document ? &*document : nullptr, own.seed(),
                                                                 expedition_id));
}

// A body the service delivered goes out as 200; otherwise its status goes out alone, with no body
// or content type.
GatePageResponse forward_answer(const ForwardOutcome& outcome) {
    if (outcome.delivered && outcome.body) return json_answer(200, *outcome.body);
    return empty_answer(outcome.status);
}

// Sends a purchase to the service and, once that succeeds, mirrors it in the launcher's store. The
// store is touched after delivery is known, so a refused purchase leaves no trace in it.
GatePageResponse write_answer(const GateAccountContext& context, const GatePageRequest& request,
                              const Value* account, BridgeRequest& bridge) {
    const std::optional<Value> form = parse_form_body(request.body);
    // A body that does not decode is passed on as a null value; the bridge's write decides its
    // outcome.
    const Value fields = form ? *form : Value();
    const WriteOutcome outcome = bridge.write(request.path, fields, account);
    // The page gets a failed purchase as 200 with success false, not as an error status.
    if (!outcome.delivered || !outcome.price) return json_answer(200, Value(json::Object{{"success", false}}));
    if (context.store != nullptr && account != nullptr) {
        const std::string username = record_text(account, "username");
        const CanonicalWrite canonical = canonical_write_fields(request.path, fields);
        const Value items = context.catalogue_items != nullptr ? *context.catalogue_items : Value();
        try {
            // The canonical fields are read by position: the item id, the amount, then a text
            // passed on unchanged.
            if (canonical.fields && request.path == BUY_PATH) {
                const FormFields& sent = *canonical.fields;
                const Value item_id = Value::integer_from_text(sent[0].second);
                // stoll throws on text that is not a number or does not fit; the catch below takes
                // that as a failure of the mirror, not of the purchase.
                const std::int64_t amount = std::stoll(sent[1].second);
                // The service's price is the total; the mirror takes a unit price.
                const double total = outcome.price->is_double() ? outcome.price->as_double()
                                                                : static_cast<double>(outcome.price->as_int64());
                context.store->record_purchase(username, item_id, Value(amount), Value(sent[2].second),
                                               Value(total / static_cast<double>(amount)), items);
            } else if (canonical.fields && context.bundle_members) {
                if (const std::optional<Value> members = context.bundle_members((*canonical.fields)[0].second)) {
                    context.store->record_bundle_purchase(username, *members, Value("GOLD"), *outcome.price, items);
                }
            }
        } catch (const std::exception&) {
            // The service already committed the purchase: acknowledge it even
            // when the display ledger could not be saved.
        }
    }
    return json_answer(200, Value(json::Object{{"success", true}, {"price", *outcome.price}}));
}

GatePageResponse media_answer(const MediaOutcome& outcome) {
    // An undelivered image keeps the bridge's status and goes out without cache headers.
    if (!outcome.delivered || !outcome.body) return empty_answer(outcome.status);
    GatePageResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "image/jpeg"},
                        {"Cache-Control", std::string(TROPHY_CACHE_CONTROL)},
                        {"ETag", outcome.etag.value_or("")}};
    response.body = *outcome.body;
    return response;
}

// Builds the pages that concern the signed-in hunter. The caller must have checked that
// own.account is not null, since it is dereferenced below. None means the request is about someone
// else or is no own page, and the caller goes on to the proxy and forward routes.
std::optional<GatePageResponse> own_profile(const Own& own, const GatePageRequest& request, std::string_view method) {
    if (method == "GET" && request.path == gate_profile::HUNT_HISTORY_PATH) {
        // document() may throw StateUnreadable here and in the other branches, which ends the
        // request as a 503 instead of showing an empty history.
        const std::optional<Value> document = own.document();
        return json_answer(200, gate_profile::hunt_history(document ? &*document : nullptr, own.seed()));
    }
    if (method == "GET") {
        if (const auto harvest = gate_profile::match_harvest_path(request.path)) {
            const std::optional<Value> document = own.document();
            const std::optional<Value> body =
                gate_profile::harvest_detail(document ? &*document : nullptr, *harvest, own.seed());
            // An unknown harvest ends here with a 404 and is not passed on to the later routes.
            if (!body) return empty_answer(404);
            return typed_answer(gate_profile::HARVEST_CONTENT_TYPE, *body);
        }
        // The path is matched before the id is compared, because the comparison may cost a call to
        // the service.
        if (const auto user = gate_profile::match_user_profile_path(request.path); user && own.is_own_user_id(*user)) {
            const std::optional<Value> document = own.document();
            const Value me = own.me();
            const Value* score = me.is_object() ? me.find("hunterscore") : nullptr;
            // Without a backgrounds table the profile carries empty text.
            const std::string background =
                own.context.backgrounds != nullptr
                    ? own.context.backgrounds->background_text(LauncherStore::profile_background(*own.account))
                    : std::string();
            return typed_answer(gate_profile::USER_PROFILE_CONTENT_TYPE,
                                gate_profile::user_profile(document ? &*document : nullptr,
                                                           score != nullptr ? *score : Value(0), Value(background)));
        }
        if (const auto user = ranks_user(request.path); user && own.is_own_user_id(*user)) {
            const std::optional<Value> statistics = own.statistics();
            // A seed that is missing, or has no ranks, becomes a null value for
            // derive_rank_values, and the request still gets an answer.
            const Value* ranks = own.seed() != nullptr && own.seed()->is_object() ? own.seed()->find("ranks") : nullptr;
            return json_answer(200, gate_profile::derive_rank_values(ranks != nullptr ? *ranks : Value(),
                                                                     gate_profile::build_define_maps(own.seed()),
                                                                     statistics ? &*statistics : nullptr));
        }
    }
    if (method == "POST" && request.path == gate_profile::PUBLIC_USER_PATH) {
        const std::optional<Value> form = parse_form_body(request.body);
        const std::string hostname = form ? form_text(*form, "hostname") : std::string();
        // Tested before the reads below, so a lookup of another hunter leaves without spending
        // bridge calls on this one's statistics.
        if (!is_own_hostname(own.account, hostname)) return std::nullopt;
        const std::optional<Value> statistics = own.statistics();
        const Value me = own.me();
        // The model's id is what the page posts back as `user_id` to routes
        // the service answers: the service's id of this hunter, never the
        // launcher's own record id (which may name another account there);
        // 0 while the service has not told it.
        Value model_account = *own.account;
        const std::optional<std::int64_t> user_id = own.service_user_id();
        model_account.as_object().insert_or_assign("id", user_id ? Value(*user_id) : Value(0));
        return json_answer(200, gate_profile::public_user_by_hostname(hostname, &model_account,
                                                                      statistics ? &*statistics : nullptr, &me));
    }
    return std::nullopt;
}

// The backgrounds document with the hunter's choice marked; a POST of
// {"id": n} chooses one the document lists.
GatePageResponse backgrounds_answer(const GateAccountContext& context, const GatePageRequest& request,
                                    std::string_view method, const Value* account) {
    // The caller has checked that the context has a backgrounds table.
    const ProfileBackgrounds& backgrounds = *context.backgrounds;
    const auto document = [&](std::optional<std::int64_t> chosen) {
        GatePageResponse response;
        response.headers = {{"Content-Type", backgrounds.content_type()}};
        response.body = backgrounds.served(chosen);
        return response;
    };
    // Anyone may read the list; a signed-out reader gets it with no choice marked. Everything
    // below handles a POST.
    if (method == "GET") return document(account != nullptr ? LauncherStore::profile_background(*account) : std::nullopt);
    if (account == nullptr) return json_answer(401, Value(json::Object{{"error", "signed_out"}}));
    std::optional<Value> body;
    try {
        body = json::parse(request.body);
    } catch (const std::exception&) {
    }
    const Value* id = body && body->is_object() ? body->find("id") : nullptr;
    if (id == nullptr || !id->is_int64()) return json_answer(400, Value(json::Object{{"error", "invalid_request"}}));
    // Checked before the save, so an id the document does not list cannot reach the store.
    if (!backgrounds.has(id->as_int64())) {
        return json_answer(400, Value(json::Object{{"error", "unknown_background"}}));
    }
    if (context.store == nullptr) return json_answer(503, Value(json::Object{{"error", "unavailable"}}));
    try {
        // False from the store is answered as signed out, while an exception means the save failed
        // and gives a 503.
        if (!context.store->set_profile_background(record_text(account, "username"), *id)) {
            return json_answer(401, Value(json::Object{{"error", "signed_out"}}));
        }
    } catch (const LauncherStoreError& e) {
        std::fprintf(stderr, "The profile background could not be saved: %s\n", e.what());
        return json_answer(503, Value(json::Object{{"error", "unavailable"}}));
    }
    // Marks the id just saved, without relying on `account`, which was handed in before the save.
    return document(id->as_int64());
}

// The page boot model of the signed-in hunter.
GatePageResponse boot_answer(const Value* account) {
    if (account == nullptr) return json_answer(401, Value(json::Object{{"error", "signed_out"}}));
    const std::optional<std::int64_t> background = LauncherStore::profile_background(*account);
    // With no background chosen the member is still present, as null.
    return json_answer(200, Value(json::Object{{"boot", LauncherStore::boot_state(*account)},
                                               {"profileBackground", background ? Value(*background) : Value()}}));
}

}  // namespace

// Returns a copy taken under the lock, so the result stays valid when another thread clears the
// map.
std::optional<std::int64_t> ServiceUserIds::find(const std::string& linked_id) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = ids_.find(linked_id);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
}

void ServiceUserIds::remember(const std::string& linked_id, std::int64_t user_id) {
    const std::lock_guard<std::mutex> guard(mutex_);
    // At 1024 entries a new linked id empties the map before it is added, leaving one entry;
    // updating an id already present evicts nothing.
    if (ids_.size() >= MAX_KNOWN_USER_IDS && !ids_.contains(linked_id)) ids_.clear();  // asked again when needed
    ids_.insert_or_assign(linked_id, user_id);
}

// An unreadable document counts as absent here, because load_account_state gives none for both;
// the health answer then shows false where a page would answer 503.
bool has_service_state(const std::optional<std::filesystem::path>& dir, const Value* account) {
    const std::string id = compat_account_id(account);
    return !id.empty() && gate_profile::load_account_state(dir, id).has_value();
}

// Turns a form body into an object of texts: "a=1&a=2&b" gives a as the array "1", "2" and b as
// empty text. An empty body gives an empty object; none is kept for a body with a malformed name
// or value.
std::optional<Value> parse_form_body(std::string_view body) {
    json::Object fields;
    if (body.empty()) return Value(std::move(fields));
    std::string_view rest = body;
    while (true) {
        const auto amp = rest.find('&');
        // With no further "&", find gives npos and substr takes all that is left; the test after
        // the pair then ends the loop.
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Split before decoding, so an escaped "%3D" or "%26" stays part of its name or value.
            // A pair without "=" is all name.
            const std::optional<std::string> name = form_decode(pair.substr(0, eq));
            const std::optional<std::string> value =
                form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (!name || !value) return std::nullopt;
            if (Value* existing = fields.find(*name)) {
                // The second occurrence wraps the first text in an array; later ones find the
                // array and are appended, which keeps the order sent.
                if (!existing->is_array()) *existing = Value(json::Array{*existing});
                existing->as_array().emplace_back(*value);
            } else {
                fields.insert_or_assign(*name, *value);
            }
        }
        if (amp == std::string_view::npos) break;
        // After a trailing "&" the rest is empty, which the next round skips as an empty pair
        // before it stops.
        rest = rest.substr(amp + 1);
    }
    return Value(std::move(fields));
}

// Tells whether a request belongs to this handler, by method and path alone. It must stay in step
// with the branches of answer_gate_account_route. True does not promise a response: a path that
// names another hunter can match here and still be left unanswered.
bool is_gate_account_route(std::string_view method, std::string_view path) {
    const std::string verb = ascii::to_upper(method);
    if (verb == "GET" && (path == BRIDGE_HEALTH_PATH || path == gate_profile::HUNT_HISTORY_PATH ||
                          is_trophy_media_image_route(path) || gate_profile::match_harvest_path(path) ||
                          gate_profile::match_user_profile_path(path) || gate_profile::matches_ranks_path(path))) {
        return true;
    }
    if (verb == "POST" && is_write_path(path)) return true;
    if ((verb == "GET" || verb == "POST") && path == PROFILE_BACKGROUNDS_PATH) return true;
    if (verb == "GET" && path == BOOT_STATE_PATH) return true;
    return is_proxy_route(path, verb) || is_forward_route(path, verb);
}

// Looks up the id outside a page request, with a BridgeRequest of its own. None covers a missing
// bridge, an unlinked account, a service that has not told and an exception alike, so callers
// cannot tell these apart.
std::optional<std::int64_t> gate_account_service_user_id(const GateAccountContext& context,
                                                         const Value& account) noexcept {
    try {
        if (context.bridge == nullptr) return std::nullopt;
        BridgeRequest bridge(*context.bridge);
        return Own{context, &account, bridge}.service_user_id();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Tries the routes in a fixed order, in which the first match decides. The method is upper-cased
// once here, as in is_gate_account_route, so "get" and "GET" take the same path.
std::optional<GatePageResponse> answer_gate_account_route(const GateAccountContext& context,
                                                          const GatePageRequest& request, const Value* account,
                                                          BridgeRequest& bridge) {
    try {
        const std::string method = ascii::to_upper(request.method);
        const std::optional<std::string_view> content_type =
            request.content_type ? std::optional<std::string_view>(*request.content_type) : std::nullopt;
        if (method == "GET" && request.path == BRIDGE_HEALTH_PATH) {
            Value health = bridge.bridge().health_snapshot(account);
            // The bridge does not supply the state folder's condition, so it is added to its
            // snapshot here.
            health.as_object().insert_or_assign("state_folder", has_service_state(context.account_state_dir, account));
            return json_answer(200, health);
        }
        if (method == "GET" && is_trophy_media_image_route(request.path)) {
            return media_answer(bridge.media(request.path, account));
        }
        if (method == "POST" && is_write_path(request.path)) return write_answer(context, request, account, bridge);
        if (request.path == PROFILE_BACKGROUNDS_PATH && (method == "GET" || method == "POST")) {
            // Without a backgrounds table the route counts as unanswered, not as an error.
            if (context.backgrounds == nullptr) return std::nullopt;
            return backgrounds_answer(context, request, method, account);
        }
        if (method == "GET" && request.path == BOOT_STATE_PATH) return boot_answer(account);

        const Own own{context, account, bridge};
        if (account != nullptr) {
            // Own pages come before the proxy, so a path both could serve is answered from the
            // hunter's own data.
            if (auto answer = own_profile(own, request, method)) return answer;
        }
        if (const std::optional<BridgeRoute> route = proxy_route(request.path, method)) {
            const bool me = request.path == ME_PATH;
            const bool poll = request.path == POLL_PATH;
            std::optional<Value> stub;
            // The two routes with launcher fields of their own get a stub, which goes into the
            // read and is also the answer when the read gives no body.
            if (account != nullptr && me) stub = LauncherStore::me_fields(*account);
            if (account != nullptr && poll) stub = LauncherStore::poll_fields(*account);
            // A body is sent on for POST alone; for GET it is replaced by empty text.
            ReadOutcome read = bridge.read(request.path, method == "POST" ? request.body : "", account,
                                           stub ? &*stub : nullptr, content_type, method);
            // The fallbacks run from best to poorest: the service's body, the stub, the gameplay
            // document for achievements and skills, then the route's empty shape. A signed-out
            // request has none of these and is left unanswered.
            if (read.body) return json_answer(200, *read.body);
            if (stub) return json_answer(200, *stub);
            if (account != nullptr && request.path == ACHIEVEMENTS_PATH) {
                const std::optional<Value> document = own.document();
                return json_answer(200, gate_profile::achievement_stats(document ? &*document : nullptr));
            }
            if (account != nullptr && request.path == SKILLS_PATH) {
                const std::optional<Value> document = own.document();
                return json_answer(200, gate_profile::skill_list(document ? &*document : nullptr));
            }
            // The hunter's read failed: the route's empty shape, which the
            // page shows as no data rather than as a broken page.
            if (account != nullptr && route->empty != nullptr) return json_answer(200, route->empty());
            return std::nullopt;
        }
        if (forward_route(request.path, method)) {
            const ForwardOutcome outcome = bridge.forward(request.path, method == "POST" ? request.body : "", account,
                                                          content_type, method);
            // The local document stands in just when the service did not deliver, so a delivered
            // expedition takes precedence.
            if (!outcome.delivered && account != nullptr && request.path == EXPEDITION_PATH) {
                if (auto answer = own_expedition(own, request)) return answer;
            }
            return forward_answer(outcome);
        }
        return std::nullopt;
    } catch (const StateUnreadable&) {
        // The hunter's own record is there but unreadable: said as a failure.
        return json_answer(503, Value(json::Object{{"error", "state_unavailable"}}));
    } catch (...) {
        // Never "not found": the page sees a failure, and the log says one happened.
        std::fprintf(stderr, "An account page route failed unexpectedly.\n");
        return empty_answer(500);
    }
}

}  // namespace

GateAccountAnswer handle_gate_account_route(const GateAccountContext& context, const GatePageRequest& request,
                                            const Value* account) {
    GateAccountAnswer answer;
    // Without a bridge the default answer goes back, with no response, even for routes that would
    // not need the service.
    if (context.bridge == nullptr) return answer;
    BridgeRequest bridge(*context.bridge);
    answer.response = answer_gate_account_route(context, request, account, bridge);
    // Read after the response is built, so it includes the calls made by lookups and fallbacks
    // along the way.
    answer.calls = bridge.calls();
    return answer;
}

// These two act on the long-lived bridge directly, since a sign-in or sign-out is no page request
// whose calls need collecting.
void gate_account_signed_in(AccountReadProxy& bridge, const Value& account) { bridge.note_auth_recovered(account); }
void gate_account_signed_out(AccountReadProxy& bridge, const Value& account) { bridge.forget_account(account); }

}  // namespace brackmoor::launcher
