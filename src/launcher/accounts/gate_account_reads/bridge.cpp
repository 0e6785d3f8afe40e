/*
 * Turns an account's bearer into a gate read session and caches it per linked account until it
 * ages out, is replaced or the account signs out. Minting takes three calls: the catalogue, a
 * launch built from its first entries, and a connect with the returned session. Each new bearer
 * gets a new generation number, and a mint that finishes under an older one is discarded. The maps
 * are shared under mutex_, which is released during network calls, and changed_ wakes threads
 * waiting for another's mint. Outcomes are counted in the notes, which have a lock of their own.
 */
#include "launcher/accounts/gate_account_reads/bridge.hpp"

#include <algorithm>
#include <cstdio>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/private_api/transport.hpp"

namespace brackmoor::launcher {

namespace {

using json::Value;

constexpr std::string_view MINT_ROUTE = "_mint";
constexpr std::string_view CATALOG_PATH = "/vessaline/v1/catalog";
constexpr std::string_view LAUNCH_PATH = "/vessaline/v1/launch";
constexpr std::string_view REVOKE_PATH = "/vessaline/v1/launch/revoke";
constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
constexpr std::size_t MEDIA_ERROR_BODY_LIMIT = 4'097;
// Distinct (route, reason) pairs counted: antler paths carry ids, so the
// table is bounded; later new pairs are still printed and kept in the ring.
constexpr std::size_t MAX_NOTE_PAIRS = 4'096;

// Reasons that a new bearer or session does away with. clear_recovered_locked erases failures with
// these reasons and leaves the others standing.
bool is_recovered_failure(const std::string& reason) {
    return reason == "unauthorized" || reason == "no_compat_link" || reason == "no_game_session";
}

// "catalog_" with 401 gives "catalog_401". is_bearer_refusal compares such texts literally, so a
// prefix must not change in one place alone.
std::string status_reason(std::string_view prefix, int status) {
    return std::string(prefix) + std::to_string(status);
}

// Folds three kinds of network failure into the one type the bridge's callers handle. Other
// exceptions, such as bad_alloc, pass through unchanged.
template <typename F>
auto transport_call(F&& call) {
    try {
        return call();
    } catch (const PrivateConnectionError&) {
        throw BridgeTransportError();
    } catch (const PrivateFramingError&) {
        throw BridgeTransportError();
    } catch (const platform::HttpTransportError&) {
        throw BridgeTransportError();
    }
}

}  // namespace

// ---- Openers -------------------------------------------------------------

OpenerResponse standard_opener(const std::string& method, const std::string& url,
                               const platform::HttpHeaders& headers, const std::optional<std::string>& body,
                               double timeout, std::stop_token stop) {
    PrivateRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.read_limit = BRIDGE_OPENER_READ_LIMIT;
    // An error status has to come back as a response and not as an exception, because mint builds
    // its reason from the number.
    request.error_status_as_response = true;
    request.stop = std::move(stop);
    const PrivateResponse response = transport_call([&] { return open_private_request(request, timeout); });
    return OpenerResponse{response.status, response.body};
}

MediaTransportResponse standard_media_opener(const std::string& url, const platform::HttpHeaders& headers,
                                             double timeout, std::size_t max_bytes, std::stop_token stop) {
    PrivateRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    // Asks for one byte beyond the limit, so that a body of exactly max_bytes can be told from a
    // longer one.
    request.read_limit = max_bytes + 1;
    request.error_status_as_response = true;
    request.stop = std::move(stop);
    PrivateResponse response = transport_call([&] { return open_private_request(request, timeout); });
    MediaTransportResponse out;
    out.status = response.status;
    // Only these four headers are passed on. One that occurs several times keeps all its values as
    // separate entries.
    for (const char* name : {"Content-Type", "Content-Length", "Cache-Control", "ETag"}) {
        for (std::string& value : response.header_values(name)) out.headers.emplace_back(name, std::move(value));
    }
    // A success keeps its whole body and a 401 a bounded piece of it. For other statuses the body
    // stays empty and the status alone tells what happened.
    if (response.status >= 200 && response.status <= 299) {
        out.body = std::move(response.body);
    } else if (response.status == 401) {
        out.body = response.body.substr(0, MEDIA_ERROR_BODY_LIMIT);
    }
    return out;
}

// ---- FallbackNotes ---------------------------------------------------------

FallbackNotes::FallbackNotes(Sink sink, std::size_t max_prints, std::size_t history)
    : sink_(std::move(sink)), max_prints_(max_prints), history_(history) {}

// Counts each outcome, while the ring of recent notes and the sink get failures only. The lock is
// held throughout, the sink call included, so a sink must not call back into this object: the
// mutex is not recursive.
void FallbackNotes::record(std::string_view route, std::string_view reason, std::string_view kind) {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::pair<std::string, std::string> key{std::string(route), std::string(reason)};
    // Pairs already in the table go on counting after it is full; only new pairs are turned away.
    if (auto found = counts_.find(key); found != counts_.end()) {
        ++found->second;
    } else if (counts_.size() < MAX_NOTE_PAIRS) {
        counts_.emplace(std::move(key), 1);
    }
    // A success is counted but takes no place in the ring and uses up no print.
    if (reason == "ok") return;
    // Added first and trimmed after, so a history of zero keeps nothing and the oldest note is the
    // first to go.
    recent_.emplace_back(std::string(route), std::string(reason));
    while (recent_.size() > history_) recent_.pop_front();
    // The limit covers the whole life of the object, not a period of time.
    if (!sink_ || printed_ >= max_prints_) return;
    ++printed_;
    std::string line = "note: ";
    line += kind == "write" ? "purchase NOT delivered (nothing was debited)" : "account read fell back to stub";
    line += ": ";
    line += route;
    line += " [";
    line += reason;
    line += "]";
    // The last permitted line announces the silence: with max_prints at 2 the second line carries
    // this text and a third is not printed.
    if (printed_ == max_prints_) line += " (further notes suppressed)";
    try {
        sink_(line);
    } catch (...) {
        // A failing sink must not break the request that noted.
    }
}

Value FallbackNotes::snapshot() const {
    // Copies both tables under one lock, so the counts and the recent notes describe the same
    // moment. Recent notes run from oldest to newest.
    const std::lock_guard<std::mutex> guard(mutex_);
    json::Array counts;
    for (const auto& [key, n] : counts_) {
        counts.emplace_back(json::Object{{"route", key.first}, {"reason", key.second}, {"n", n}});
    }
    json::Array recent;
    for (const auto& [route, reason] : recent_) recent.emplace_back(json::Object{{"route", route}, {"reason", reason}});
    return json::Object{{"counts", std::move(counts)}, {"recent", std::move(recent)}};
}

FallbackNotes::Sink FallbackNotes::standard_error_sink() {
    return [](std::string_view line) {
        // The newline joins the text before the write, so that each note goes out in a single
        // fwrite and lines from several threads do not mix.
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

// ---- Account identities ------------------------------------------------------

BridgeAccount BridgeAccount::from_record(const Value& record) {
    // Derives the keys under which state is kept for an account. A record that is not an object
    // gives an empty identity, which callers treat as unlinked.
    BridgeAccount who;
    if (!record.is_object()) return who;
    if (const Value* compat = record.find("compat"); compat != nullptr && compat->is_object()) {
        const std::string id = detail::record_id_text(compat->find("account_id"));
        const Value* token = compat->find("session_token");
        // The link counts only with both a usable id and a non-empty token. With either missing
        // the account stays unlinked and falls back to the local keys.
        if (!id.empty() && token != nullptr && token->is_string() && !token->as_string().empty()) {
            who.linked_id = id;
            who.bearer = token->as_string();
        }
    }
    std::string local_id;
    // Number and text forms meet in one key: id 7 and id "7" both become "local-id:7". The prefix
    // keeps it apart from a user who is named "7".
    if (const Value* id = record.find("id"); id != nullptr && (id->is_integer() || id->is_string())) {
        const std::string text = detail::record_id_text(id);
        if (!text.empty()) local_id = "local-id:" + text;
    }
    std::string local_user;
    if (const Value* name = record.find("username"); name != nullptr && name->is_string() && !name->as_string().empty()) {
        try {
            // Folded, so that the same name in another letter case shares its key.
            local_user = "local-user:" + text::casefold(name->as_string());
        } catch (const std::exception&) {
            local_user.clear();  // not UTF-8: no key from it
        }
    }
    // Order of preference: linked id, local id, then user name. An unlinked record with id 7 and
    // name "Anna" gets "local-id:7" as its health key, and "local-user:anna" is added as an alias.
    who.health_key = who.linked() ? who.linked_id : !local_id.empty() ? local_id : local_user;
    // Collects the distinct non-empty keys, the health key first. Sign-in and logout use them to
    // clear state noted under a local key before the account was linked.
    for (const std::string* key : {&who.health_key, &local_id, &local_user}) {
        if (!key->empty() && std::find(who.aliases.begin(), who.aliases.end(), *key) == who.aliases.end()) {
            who.aliases.push_back(*key);
        }
    }
    return who;
}

// ---- Launch body -------------------------------------------------------------

namespace detail {

std::string record_id_text(const Value* value) {
    // An absent value and one of another type both give empty text, so a caller that must tell
    // them from an empty string has to look at the value itself.
    if (value == nullptr) return {};
    if (value->is_string()) return value->as_string();
    if (value->is_integer()) return value->integer_text();
    return {};
}

bool is_gate_session_id(std::string_view text) noexcept {
    // Exactly 40 lower-case hex digits. The id is later sent as a header value, so no other
    // character may get through.
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Chooses the first entry of each catalogue list. If a needed list is missing or empty, or an
// entry has the wrong shape, there is no body and mint reports "catalog_incomplete".
std::optional<std::string> build_launch_body(const Value& catalogue) {
    if (!catalogue.is_object()) return std::nullopt;
    const auto first = [&](std::string_view key) -> const Value* {
        const Value* list = catalogue.find(key);
        if (list == nullptr || !list->is_array() || list->as_array().empty()) return nullptr;
        return &list->as_array().front();
    };
    const Value* build = catalogue.find("client_build");
    const Value* reserve = first("reserves");
    const Value* loadout = first("loadouts");
    const Value* time = first("time_options");
    if (build == nullptr || !build->is_string() || reserve == nullptr || loadout == nullptr || time == nullptr) {
        return std::nullopt;
    }
    if (!reserve->is_object() || !loadout->is_object() || !time->is_object()) return std::nullopt;
    // The spawn comes from the chosen reserve and not from a list of its own, so the two ids
    // belong together.
    const Value* spawns = reserve->find("spawns");
    if (spawns == nullptr || !spawns->is_array() || spawns->as_array().empty() ||
        !spawns->as_array().front().is_object()) {
        return std::nullopt;
    }
    const Value& spawn = spawns->as_array().front();
    json::Object body;
    body.insert_or_assign("client_build", *build);
    const std::pair<const char*, const Value*> ids[] = {
        {"reserve_id", reserve}, {"spawn_id", &spawn}, {"loadout_id", loadout}, {"time_id", time}};
    for (const auto& [key, holder] : ids) {
        // Numeric ids are sent as text, 5 as "5".
        const std::string id = detail::record_id_text(holder->find("id"));
        // Empty text alone does not decide: an id that is an empty string is accepted, while a
        // missing id or one of another type ends the build.
        if (holder->find("id") == nullptr || (id.empty() && !holder->find("id")->is_string())) return std::nullopt;
        body.insert_or_assign(key, id);
    }
    body.insert_or_assign("language", "en_US");
    try {
        return json::to_python_default_json(Value(std::move(body)));
    } catch (const json::Error&) {
        return std::nullopt;  // a build text that is not UTF-8
    }
}

}  // namespace detail

// ---- AccountReadProxy: construction --------------------------------------------

namespace {

// The owner's cut, checked before every call of an opener (given or
// standard): once requested, no call starts and each fails as a transport
// failure.
BridgeOpener cut_checked(std::stop_token stop, BridgeOpener opener) {
    return [stop = std::move(stop), opener = std::move(opener)](
               const std::string& method, const std::string& url, const platform::HttpHeaders& headers,
               const std::optional<std::string>& body, double timeout) {
        // Tested at each call and not once at construction, because the stop can be requested at
        // any time in the proxy's life.
        if (stop.stop_requested()) throw BridgeTransportError();
        return opener(method, url, headers, body, timeout);
    };
}

MediaOpener cut_checked(std::stop_token stop, MediaOpener opener) {
    return [stop = std::move(stop), opener = std::move(opener)](const std::string& url,
                                                                const platform::HttpHeaders& headers, double timeout,
                                                                std::size_t max_bytes) {
        if (stop.stop_requested()) throw BridgeTransportError();
        return opener(url, headers, timeout, max_bytes);
    };
}

}  // namespace

// Without a gameplay origin the account origin serves both roles. The standard openers also
// receive the stop token for the request itself, whereas an opener given in the options is only
// checked before each call. The fingerprint key is random per proxy, so fingerprints of two
// proxies cannot be compared.
AccountReadProxy::AccountReadProxy(std::string_view compat_origin, AccountReadProxyOptions options)
    : account_origin_(compat_origin),
      gameplay_origin_(options.gameplay_origin ? PrivateServerEndpoint(*options.gameplay_origin) : account_origin_),
      opener_(cut_checked(options.stop,
                          options.opener ? std::move(options.opener)
                                         : BridgeOpener([stop = options.stop](
                                                            const std::string& method, const std::string& url,
                                                            const platform::HttpHeaders& headers,
                                                            const std::optional<std::string>& body, double timeout) {
                                               return standard_opener(method, url, headers, body, timeout, stop);
                                           }))),
      media_opener_(cut_checked(options.stop,
                                options.media_opener
                                    ? std::move(options.media_opener)
                                    : MediaOpener([stop = options.stop](const std::string& url,
                                                                        const platform::HttpHeaders& headers,
                                                                        double timeout, std::size_t max_bytes) {
                                          return standard_media_opener(url, headers, timeout, max_bytes, stop);
                                      }))),
      enabled_(options.enabled),
      writes_enabled_(options.writes_enabled),
      timeout_(options.timeout),
      mint_timeout_(options.mint_timeout),
      clock_(options.clock != nullptr ? *options.clock : default_clock()),
      notes_(options.notes ? std::move(options.notes) : std::make_shared<FallbackNotes>()),
      hosts_(options.hosts != nullptr ? *options.hosts : FirstPartyHosts::defaults()),
      fingerprint_key_(crypto::random_bytes(32)) {}

AccountReadProxy::~AccountReadProxy() = default;

double AccountReadProxy::now_seconds() const {
    // Monotonic time, good for measuring the age of a session but not for dates. Setting the
    // system clock does not age a cached session.
    return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

std::string AccountReadProxy::gameplay_url(std::string_view path) const { return gameplay_origin_.url(path); }

platform::HttpHeaders AccountReadProxy::gameplay_headers(HostRole host, const std::string& session) const {
    // Carries the session and the first-party host name for the given role. The account's bearer
    // is not among these headers.
    return {{std::string(ORIGINAL_HOST_HEADER_NAME), hosts_.host(host)}, {std::string(SESSION_HEADER), session}};
}

// ---- Generations -----------------------------------------------------------------

bool AccountReadProxy::generation_is_current_locked(const std::string& linked_id, std::uint64_t generation) const {
    // The caller must hold mutex_. An account without an entry is not current, which is how work
    // still running at logout comes to be ignored.
    const auto found = generations_.find(linked_id);
    return found != generations_.end() && found->second.second == generation;
}

bool AccountReadProxy::generation_is_current(const std::string& linked_id, std::uint64_t generation) {
    // The answer may be outdated once the lock is released. Code that acts on it must use the
    // locked form inside the same critical section, as acquire_session does.
    const std::lock_guard<std::mutex> guard(mutex_);
    return generation_is_current_locked(linked_id, generation);
}

// Removes the failures that a working session cures and leaves successes and other failures. An
// account with no verdict left loses its entry as well. The caller must hold mutex_.
void AccountReadProxy::clear_recovered_locked(const std::string& health_key) {
    const auto found = route_health_.find(health_key);
    if (found == route_health_.end()) return;
    std::erase_if(found->second, [](const auto& entry) {
        return entry.second.state == READ_FAILED && is_recovered_failure(entry.second.reason);
    });
    if (found->second.empty()) route_health_.erase(found);
}

void AccountReadProxy::clear_recovered_session_failures(const std::string& health_key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    clear_recovered_locked(health_key);
}

// Ties a bearer to its account and returns the generation its work must carry. An unchanged bearer
// gets its present number back with nothing cleared, unless force_new asks for a fresh start.
std::uint64_t AccountReadProxy::bind_credential(const std::string& linked_id, const std::string& bearer,
                                                bool force_new, bool reset_health) {
    // The table keeps a keyed hash in place of the bearer. It is computed before the lock is
    // taken, to keep the locked part short.
    const std::string fingerprint = crypto::hmac_sha256(fingerprint_key_, bearer);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto current = generations_.find(linked_id);
    std::optional<std::uint64_t> previous;
    if (current != generations_.end()) {
        if (!force_new && crypto::constant_time_equal(current->second.first, fingerprint)) return current->second.second;
        previous = current->second.second;
    }
    // One counter serves all accounts and is not reset at logout, so an account that signs out and
    // in again cannot get a number that an old mint still carries.
    const std::uint64_t generation = ++generation_counter_;
    generations_.insert_or_assign(linked_id, std::make_pair(fingerprint, generation));
    // The session and the mint verdict belong to the former bearer and must not be credited to the
    // new one.
    sessions_.erase(linked_id);
    mint_health_.erase(linked_id);
    // Real data stays available across a new bearer of the same account.
    for (auto& [key, entry] : last_good_) {
        // Moves kept data along with the account: going from generation 3 to 4, an entry marked 3
        // becomes 4, while one still marked 2 stays behind. With no earlier generation known, each
        // entry of the account is taken over.
        if (key.first == linked_id && (!previous || entry.first == *previous)) entry.first = generation;
    }
    // A sign-in wipes the route verdicts. A plain change of bearer carries them to the new
    // generation, including those without one, and drops just the failures that a new session
    // cures.
    if (reset_health) {
        route_health_.erase(linked_id);
    } else {
        if (const auto health = route_health_.find(linked_id); health != route_health_.end()) {
            for (auto& [route, verdict] : health->second) {
                if (!previous || !verdict.generation || *verdict.generation == *previous) verdict.generation = generation;
            }
        }
        clear_recovered_locked(linked_id);
    }
    // Unlocked first, so that a woken thread does not run straight into a held lock. Threads
    // waiting on a mint for the old bearer then see that their generation has passed and give up.
    lock.unlock();
    changed_.notify_all();
    return generation;
}

namespace {

// Only these two steps send the bearer. A 401 from connect concerns the session and says nothing
// about the bearer.
bool is_bearer_refusal(std::string_view reason) { return reason == "catalog_401" || reason == "launch_401"; }

}  // namespace

// Answers from the last mint verdict without a network call. The bearer and the generation must
// both match, so a new bearer is not blamed for the refusal of the one before it.
bool AccountReadProxy::bearer_refused(const Value& account) {
    const BridgeAccount who = BridgeAccount::from_record(account);
    if (!who.linked()) return false;
    const std::string fingerprint = crypto::hmac_sha256(fingerprint_key_, who.bearer);
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto current = generations_.find(who.linked_id);
    if (current == generations_.end() || !crypto::constant_time_equal(current->second.first, fingerprint)) return false;
    const auto health = mint_health_.find(who.linked_id);
    return health != mint_health_.end() && health->second.first == current->second.second &&
           is_bearer_refusal(health->second.second);
}

// ---- Gate read session ----------------------------------------------------------

std::optional<std::string> AccountReadProxy::acquire_session(const std::string& linked_id, const std::string& bearer,
                                                             std::uint64_t generation, bool force_new,
                                                             const std::string* failed, BridgeCalls* calls) {
    // The generation is part of the key, so a slow mint for an old bearer does not hold up one for
    // the new bearer.
    const auto mint_key = std::make_pair(linked_id, generation);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        bool first_pass = true;
        while (true) {
            // Asked again after each wait, since a sign-in or logout may have happened meanwhile.
            if (!generation_is_current_locked(linked_id, generation)) return std::nullopt;
            if (const auto cached = sessions_.find(linked_id); cached != sessions_.end()) {
                // Two threads may fail on session A. The first replaces it with B; the second
                // finds B cached, which is not the id that failed, and uses it instead of minting
                // a third. Without a failed id, force_new replaces whatever is cached.
                const bool replace =
                    force_new && first_pass && (failed == nullptr || cached->second.id == *failed);
                if (cached->second.generation != generation || replace) {
                    sessions_.erase(cached);
                } else if (now_seconds() - cached->second.minted_at < SESSION_MAX_AGE_SECONDS) {
                    // Tells the caller that a session was at hand, also when it came from the
                    // cache.
                    if (calls != nullptr) calls->session_served = true;
                    return cached->second.id;
                } else {
                    sessions_.erase(cached);
                }
            }
            // After a wait the cached session is fresh from another thread's mint, so force_new no
            // longer applies and it is accepted.
            first_pass = false;
            // Another thread is minting for the same bearer. The loop repeats all checks on
            // waking, which also covers spurious wake-ups; if that mint failed, this thread tries
            // one itself.
            if (minting_.contains(mint_key)) {
                changed_.wait(lock);
                continue;
            }
            // The claim to mint. Each way out below has to erase it and notify, or the waiting
            // threads would sleep on.
            minting_.insert(mint_key);
            break;
        }
    }
    std::pair<std::optional<std::string>, std::string> result;
    try {
        // Runs without the lock, as it makes up to three network calls.
        result = mint(bearer);
    } catch (...) {
        {
            // Releases the claim and wakes the waiters before the exception travels on. The
            // verdict is recorded only if the bearer is still the current one.
            const std::lock_guard<std::mutex> guard(mutex_);
            minting_.erase(mint_key);
            if (generation_is_current_locked(linked_id, generation)) {
                mint_health_.insert_or_assign(linked_id, std::make_pair(generation, std::string("exception")));
            }
        }
        changed_.notify_all();
        throw;
    }
    std::optional<std::string> answer;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        minting_.erase(mint_key);
        // If the bearer changed during the mint, the result is dropped: nothing is cached and the
        // caller gets no session, even though the service issued one.
        if (generation_is_current_locked(linked_id, generation)) {
            // Stored for failures as well, since bearer_refused reads its answer from here.
            mint_health_.insert_or_assign(linked_id, std::make_pair(generation, result.second));
            if (result.first) {
                clear_recovered_locked(linked_id);
                // The age counts from the end of the mint, not from its start.
                sessions_.insert_or_assign(linked_id, CachedSession{*result.first, now_seconds(), generation});
                answer = result.first;
            }
        }
    }
    changed_.notify_all();
    // Merged and not assigned, so that what earlier calls of the same request reported is kept.
    if (calls != nullptr) *calls |= BridgeCalls{is_bearer_refusal(result.second), answer.has_value()};
    return answer;
}

std::pair<std::optional<std::string>, std::string> AccountReadProxy::mint(const std::string& bearer) {
    // Each ordinary result passes through here and is noted once, success as "ok". The note is
    // taken before the reason is moved into the result.
    const auto finish = [&](std::optional<std::string> session, std::string reason) {
        notes_->record(MINT_ROUTE, reason);
        return std::make_pair(std::move(session), std::move(reason));
    };
    try {
        const platform::HttpHeaders bearer_headers = {
            {"Authorization", "Bearer " + bearer},
            {std::string(NATIVE_LAUNCH_CAPABILITY_HEADER), std::string(NATIVE_LAUNCH_CAPABILITY_VALUE)}};
        const OpenerResponse catalogue =
            opener_("GET", account_origin_.url(CATALOG_PATH), bearer_headers, std::nullopt, mint_timeout_);
        // A status other than 200 ends the mint at once, and the reason names the step that
        // failed.
        if (catalogue.status != 200) return finish(std::nullopt, status_reason("catalog_", catalogue.status));
        const std::optional<Value> parsed = parse_bridge_body(catalogue.body);
        if (!parsed) return finish(std::nullopt, "catalog_unparsable");
        const std::optional<std::string> launch_body = detail::build_launch_body(*parsed);
        if (!launch_body) return finish(std::nullopt, "catalog_incomplete");

        // A copy, since the launch adds headers of its own to those the catalogue call used.
        platform::HttpHeaders launch_headers = bearer_headers;
        launch_headers.emplace_back("Content-Type", "application/json");
        launch_headers.emplace_back(std::string(GATE_READ_HEADER), "1");
        const OpenerResponse launch =
            opener_("POST", account_origin_.url(LAUNCH_PATH), launch_headers, *launch_body, mint_timeout_);
        if (launch.status != 200) return finish(std::nullopt, status_reason("launch_", launch.status));
        const std::optional<Value> answer = parse_bridge_body(launch.body);
        if (!answer || !answer->is_object()) return finish(std::nullopt, "launch_unparsable");
        const Value* session = answer->find("session");
        // The id's shape is checked before it goes into a header of the next call.
        if (session == nullptr || !session->is_string() || !detail::is_gate_session_id(session->as_string())) {
            return finish(std::nullopt, "launch_no_session");
        }
        const std::string id = session->as_string();

        // The body is an empty string and not an absent one. The session is handed out only after
        // this call has answered 200.
        const OpenerResponse connect = opener_("POST", gameplay_url(CONNECT_PATH),
                                               gameplay_headers(HostRole::game_server, id), std::string(), mint_timeout_);
        if (connect.status != 200) return finish(std::nullopt, status_reason("connect_", connect.status));
        return finish(id, "ok");
    } catch (...) {
        // Noted and passed on, because acquire_session still has to release its claim.
        notes_->record(MINT_ROUTE, "exception");
        throw;
    }
}

void AccountReadProxy::forget_cached_session(const std::string& linked_id, std::uint64_t generation,
                                             const std::string& session_id) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto cached = sessions_.find(linked_id);
    // Generation and id must both match. A late failure on an old session therefore does not throw
    // out the newer one cached since.
    if (cached != sessions_.end() && cached->second.generation == generation && cached->second.id == session_id) {
        sessions_.erase(cached);
    }
}

// ---- Sign-in and logout -----------------------------------------------------------

void AccountReadProxy::note_auth_recovered(const Value& account) {
    try {
        const BridgeAccount who = BridgeAccount::from_record(account);
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            // Clears what was noted under the local keys. The linked id is skipped because
            // bind_credential resets it below.
            for (const std::string& alias : who.aliases) {
                if (who.linked() && alias == who.linked_id) continue;
                mint_health_.erase(alias);
                route_health_.erase(alias);
            }
        }
        // Forces a new generation even for an unchanged bearer and wipes its route verdicts. It
        // takes mutex_ itself, so the lock above must already be released.
        if (who.linked()) bind_credential(who.linked_id, who.bearer, true, true);
    } catch (const std::exception&) {
        // Never raises: the next read binds again.
    }
}

// Clears the local state first and revokes afterwards, so a slow or failing service cannot keep a
// signed-out account's data in memory.
void AccountReadProxy::forget_account(const Value& account, bool revoke) {
    std::optional<std::string> revoked;
    BridgeAccount who;
    try {
        who = BridgeAccount::from_record(account);
        const std::string& linked_id = who.linked_id;
        if (linked_id.empty() && who.health_key.empty()) return;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!linked_id.empty()) {
                const auto current = generations_.find(linked_id);
                if (current != generations_.end()) {
                    const std::string fingerprint =
                        who.bearer.empty() ? std::string() : crypto::hmac_sha256(fingerprint_key_, who.bearer);
                    // A newer sign-in owns the state: a logout that lost the race keeps it.
                    if (!crypto::constant_time_equal(current->second.first, fingerprint)) return;
                }
                // The id is saved before the entry goes, as the revoke call below still needs it.
                if (const auto cached = sessions_.find(linked_id); cached != sessions_.end()) {
                    revoked = cached->second.id;
                    sessions_.erase(cached);
                }
                std::erase_if(last_good_, [&](const auto& entry) { return entry.first.first == linked_id; });
                // Also disowns mints under way: they find no generation for the account when they
                // return, and their session is not cached.
                generations_.erase(linked_id);
                mint_health_.erase(linked_id);
                route_health_.erase(linked_id);
            }
            // An unlinked account has just its local keys, so this loop is all the clearing it
            // gets.
            for (const std::string& alias : who.aliases) {
                mint_health_.erase(alias);
                route_health_.erase(alias);
            }
        }
        changed_.notify_all();
        // There is nothing to revoke unless a session was cached, the caller asked for it and a
        // bearer is at hand to authorise it.
        if (!revoked || !revoke || who.bearer.empty()) return;
        const std::string body = json::to_python_default_json(Value(json::Object{{"session", *revoked}}));
        // Made outside the lock; the answer is ignored because the local state is already gone.
        opener_("POST", account_origin_.url(REVOKE_PATH),
                {{"Authorization", "Bearer " + who.bearer}, {"Content-Type", "application/json"}}, body, timeout_);
    } catch (...) {
        // The session then ends by the service's own expiry.
    }
}

// ---- BridgeRequest -------------------------------------------------------------

ReadOutcome BridgeRequest::read(std::string_view path, std::string_view raw, const Value* account, const Value* stub,
                                std::optional<std::string_view> content_type, std::string_view method) {
    // These wrappers forward to the shared proxy and add up what its calls reported, so one object
    // tells at the end what a whole request did.
    ReadOutcome outcome = bridge_.read(path, raw, account, stub, content_type, method);
    calls_ |= outcome.calls;
    return outcome;
}

ForwardOutcome BridgeRequest::forward(std::string_view path, std::string_view raw, const Value* account,
                                      std::optional<std::string_view> content_type, std::string_view method) {
    ForwardOutcome outcome = bridge_.forward(path, raw, account, content_type, method);
    calls_ |= outcome.calls;
    return outcome;
}

WriteOutcome BridgeRequest::write(std::string_view path, const Value& fields, const Value* account) {
    WriteOutcome outcome = bridge_.write(path, fields, account);
    // Merged whatever the outcome says, failures included. If the proxy throws, nothing is added.
    calls_ |= outcome.calls;
    return outcome;
}

MediaOutcome BridgeRequest::media(std::string_view target, const Value* account) {
    MediaOutcome outcome = bridge_.media(target, account);
    calls_ |= outcome.calls;
    return outcome;
}

}  // namespace brackmoor::launcher
