/*
 * Serves the leaderboard bodies as JSON from a shared snapshot of the accounts' gameplay state.
 * The constructor derives the species and antler tables from the catalogue; the ranked views then
 * call hunters() for a snapshot, rank the rows they need and turn them into JSON. hunters() hands
 * out the cached snapshot while it is fresh and lets one caller at a time rebuild it through
 * build_snapshot, which reuses the hunters of unchanged accounts. mutex_ guards the snapshot, its
 * time, the building flag and the counters, while facts_ belongs to the running rebuild. Rows
 * carry an internal "_account" member, which public_body strips.
 */
#include "server/community/leaderboards.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "server/accounts/account_service.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::community {

using json::Array;
using json::Object;
using json::Value;

// Everything the boards need from one account, copied out of its state so that ranking touches no
// document.
struct LeaderboardService::Hunter {
    std::string account_id;
    Value user;            // {id, handle, hostname, avatar}
    std::string name_key;  // the username in lower case
    std::int64_t hunter_score = 0;
    Value scores;          // harvestScores rows
    Value ranges;          // leaderboardRanges rows
    Value trophy_details;  // trophyDetails rows
    Value collectables;    // collectable records
};

// Immutable once built: a rebuild shares the hunters whose facts are still
// current with the snapshot before it.
struct LeaderboardService::Snapshot {
    // Account order, the last tie-break of the boards. A reader that holds an older snapshot keeps
    // its hunters alive while a rebuild replaces it.
    std::vector<std::shared_ptr<const Hunter>> hunters;
};

namespace {

constexpr std::int64_t MAX_ID = 2147483647;

using Hunter = LeaderboardService::Hunter;

// One ranked row before it becomes JSON: the hunter, the value and the id
// that names the kill or the find.
struct Ranked {
    // This pointer and id are borrowed from a snapshot, so the caller must hold that snapshot
    // until the rows have become JSON.
    const Hunter* hunter;
    double score;
    const Value* id;
    std::size_t arrival = 0;  // account order, the last tie-break
};

// All rows a view needs ranked: a summary only its first few.
constexpr std::size_t ALL_ROWS = std::numeric_limits<std::size_t>::max();

// Score descending, then lower-case username, then account order (what a
// stable sort gives); only the first `keep` rows are put in order.
void rank_order(std::vector<Ranked>& rows, std::size_t keep) {
    // The arrival order is noted before sorting because neither std::sort nor std::partial_sort
    // keeps equal rows in place.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].arrival = i;
    const auto before = [](const Ranked& a, const Ranked& b) {
        if (a.score != b.score) return a.score > b.score;
        const int names = a.hunter->name_key.compare(b.hunter->name_key);
        if (names != 0) return names < 0;
        return a.arrival < b.arrival;
    };
    // Rows past keep are discarded, so a view that reports a total or looks for one account's rank
    // must rank with ALL_ROWS.
    if (keep < rows.size()) {
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
        rows.resize(keep);
    } else {
        std::sort(rows.begin(), rows.end(), before);
    }
}

// A finite JSON number (never a boolean).
std::optional<double> number_of(const Value* v) {
    if (v == nullptr) return std::nullopt;
    double d = 0;
    if (v->is_int64()) {
        d = static_cast<double>(v->as_int64());
    } else if (v->is_double()) {
        d = v->as_double();
    } else if (v->is_big_integer()) {
        // An integer too large for int64 comes as digits. std::stod throws when it exceeds the
        // range of a double, and such a value counts as no number.
        try {
            d = std::stod(v->as_big_integer().digits);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // A NaN would break the strict ordering that the sorts depend on.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Accepts the null pointer of a missing member, so the result of find can be passed straight in. A
// double such as 5.0 is not taken as an id.
std::optional<std::int64_t> int_of(const Value* v) {
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return v->as_int64();
}

// Anything but an array reads as no rows. The empty array is static so that the returned reference
// outlives the call.
const Array& rows_of(const Value& v) {
    static const Array empty;
    return v.is_array() ? v.as_array() : empty;
}

// The same id goes out under two keys, and "_account" marks the owner until public_body removes
// it.
Value board_row(const Ranked& row, std::int64_t score_type, std::int64_t rank) {
    Object out;
    out.reserve(7);
    out.insert_or_assign("id", *row.id);
    out.insert_or_assign("animal_id", *row.id);
    out.insert_or_assign("score", row.score);
    out.insert_or_assign("scoretype", score_type);
    out.insert_or_assign("user", row.hunter->user);
    out.insert_or_assign("rank", rank);
    out.insert_or_assign("_account", row.hunter->account_id);
    return Value(std::move(out));
}

// The rank is the position plus one, so ties do not share one: two hunters with score 300 at the
// top get ranks 1 and 2.
Array board_rows(const std::vector<Ranked>& rows, std::int64_t score_type, std::size_t count) {
    Array out;
    const std::size_t n = std::min(count, rows.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(board_row(rows[i], score_type, static_cast<std::int64_t>(i) + 1));
    return out;
}

// The first row of the caller's account: (rank, row), or none.
std::optional<std::pair<std::int64_t, const Ranked*>> own_row(const std::vector<Ranked>& rows,
                                                               std::string_view account_id) {
    // The rank is a position in the list as given, so in a shortened list an account below the cut
    // is not found. The returned pointer is valid as long as rows is.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].hunter->account_id == account_id) return std::pair{static_cast<std::int64_t>(i) + 1, &rows[i]};
    }
    return std::nullopt;
}

// Called before hunters(), so a bad request does not start a rebuild.
void check_board_type(std::int64_t board_type) {
    if (board_type != LEADERBOARD_TYPE_SCORE && board_type != LEADERBOARD_TYPE_RANGE) {
        throw LeaderboardRequestError("leaderboard type is invalid");
    }
}

// Turns the kind into the doubleAntler value to match. Any other word is refused.
bool double_kind(std::string_view kind) {
    if (kind == "single") return false;
    if (kind == "double") return true;
    throw LeaderboardRequestError("antler leaderboard type is invalid");
}

// An offset past the end is accepted and gives an empty page.
void check_page(std::int64_t offset, std::int64_t limit) {
    if (offset < 0 || limit < 1 || limit > MAX_LIMIT) throw LeaderboardRequestError("leaderboard page is invalid");
}

// The Dedazi Rivud board: every hunter, by score then lower-case username.
std::vector<const Hunter*> hunter_score_order(const std::vector<std::shared_ptr<const Hunter>>& hunters) {
    std::vector<const Hunter*> order;
    order.reserve(hunters.size());
    for (const auto& h : hunters) order.push_back(h.get());
    // The stable sort leaves hunters with equal score and name in account order, as rank_order
    // does for the other boards.
    std::stable_sort(order.begin(), order.end(), [](const Hunter* a, const Hunter* b) {
        if (a->hunter_score != b->hunter_score) return a->hunter_score > b->hunter_score;
        return a->name_key < b->name_key;
    });
    return order;
}

Value hunter_score_row(const Hunter& h, std::int64_t rank) {
    return Value(Object{{"rank", rank}, {"score", h.hunter_score}, {"user", h.user}, {"_account", h.account_id}});
}

}  // namespace

// A missing or null appearance means the default avatar. An appearance that is present but has no
// avatar_id, or is not an object, is an error.
std::string profile_avatar_route(const Value& profile_state, const FirstPartyHosts& hosts) {
    const Value* appearance = profile_state.is_object() ? profile_state.find("appearance") : nullptr;
    if (appearance == nullptr || appearance->is_null()) return state::default_avatar_route(hosts);
    const Value* avatar = appearance->is_object() ? appearance->find("avatar_id") : nullptr;
    if (avatar == nullptr) throw LeaderboardError("profile appearance is malformed");
    return state::local_avatar_route(*avatar, hosts);
}

// Copies the value and leaves out "_account" at every depth, inside nested objects and arrays too.
// The argument keeps it.
Value public_body(const Value& value) {
    if (value.is_object()) {
        Object out;
        out.reserve(value.as_object().size());
        for (const auto& [key, member] : value.as_object()) {
            if (key != "_account") out.insert_or_assign(key, public_body(member));
        }
        return Value(std::move(out));
    }
    if (value.is_array()) {
        Array out;
        out.reserve(value.as_array().size());
        for (const Value& element : value.as_array()) out.push_back(public_body(element));
        return Value(std::move(out));
    }
    return value;
}

LeaderboardService::LeaderboardService(accounts::AccountService& accounts, state::AccountGameplayStateRegistry& registry,
                                       const store::PurchaseCatalog& catalog, const Clock& clock, double cache_seconds,
                                       const FirstPartyHosts& hosts)
    : accounts_(accounts),
      registry_(registry),
      catalog_(catalog),
      clock_(clock),
      cache_seconds_(cache_seconds),
      hosts_(hosts) {
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // as well.
    if (!(cache_seconds >= 0.0 && cache_seconds <= MAX_LEADERBOARD_CACHE_SECONDS)) {
        throw LeaderboardError("leaderboard cache policy is invalid");
    }
    Value binding;
    try {
        binding = catalog.application_binding_payload();
    } catch (const std::exception&) {
        throw LeaderboardError("leaderboard catalogue is unavailable");
    }
    const Value* species_rows = binding.is_object() ? binding.find("species") : nullptr;
    // Catalogue order decides which species an antler names.
    std::vector<std::pair<std::string, std::int64_t>> define_order;
    // The fallback may pass a temporary because rows_of answers a non-array with its static empty
    // array, not with a reference into the argument.
    for (const Value& row : species_rows != nullptr ? rows_of(*species_rows) : rows_of(Value())) {
        if (!row.is_object()) continue;
        const auto id = int_of(row.find("id"));
        const Value* name = row.find("name");
        const Value* define = row.find("define");
        // defines_ decides which species have a board, so a suppressed one is neither listed nor
        // accepted by details().
        if (!id || *id < 0 || *id > MAX_ID || launch::is_suppressed_species_id(*id)) continue;
        if (name == nullptr || !name->is_string() || define == nullptr || !define->is_string()) continue;
        // The first row of a repeated id wins, which keeps species_, defines_ and define_order in
        // step.
        if (defines_.contains(*id)) continue;
        species_.push_back(Species{*id, name->as_string()});
        defines_.emplace(*id, define->as_string());
        define_order.emplace_back(define->as_string(), *id);
    }
    if (species_.empty()) throw LeaderboardError("leaderboard species catalogue is empty");
    // The views list species by name, then id. define_order is left unsorted because the antler
    // lookup below depends on catalogue order.
    std::stable_sort(species_.begin(), species_.end(), [](const Species& a, const Species& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    const Value* collectables = binding.is_object() ? binding.find("collectables") : nullptr;
    for (const Value& row : collectables != nullptr ? rows_of(*collectables) : rows_of(Value())) {
        if (!row.is_object()) continue;
        const Value* cat = row.find("cat");
        const auto id = int_of(row.find("id"));
        const Value* define = row.find("species_define");
        if (cat == nullptr || !cat->is_string() || cat->as_string() != "ANTLER") continue;
        if (!id || *id < 0 || *id > MAX_ID || define == nullptr || !define->is_string()) continue;
        // Several species may share a define, and the first in the catalogue is taken. An antler
        // whose species is not listed gets no board.
        const auto species = std::find_if(define_order.begin(), define_order.end(),
                                          [&](const auto& entry) { return entry.first == define->as_string(); });
        if (species == define_order.end()) continue;
        // If antlers 40 and 41 both name species 7, antler_species_ maps 40 and 41 to 7, while
        // species_antler_ keeps 7 to 40. Both then have a board, and trophies of species 7 count
        // on the board of 40.
        antler_species_.insert_or_assign(*id, species->second);
        // Finds bind to the first antler of a species; trophy fallbacks share its board.
        species_antler_.emplace(species->second, *id);
    }
}

LeaderboardService::~LeaderboardService() = default;

std::uint64_t LeaderboardService::snapshot_builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

// A read is counted when it starts, so one that fails counts too, while an account whose facts are
// reused does not.
std::uint64_t LeaderboardService::documents_read() const {
    std::lock_guard lock(mutex_);
    return documents_read_;
}

std::vector<std::int64_t> LeaderboardService::species_ids() const {
    std::vector<std::int64_t> out;
    for (const Species& s : species_) out.push_back(s.id);
    return out;
}

// Returns the current snapshot, rebuilding it first if it has aged out. The result may be older
// than cache_seconds_ while another caller is rebuilding.
std::shared_ptr<const LeaderboardService::Snapshot> LeaderboardService::hunters() {
    const auto now = clock_.monotonic();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (snapshot_ && std::chrono::duration<double>(now - snapshot_time_).count() <= cache_seconds_) return snapshot_;
        if (!building_) break;
        // One rebuild at a time: meanwhile the previous snapshot serves, and
        // only the very first build is waited for.
        if (snapshot_) return snapshot_;
        // The loop checks again after waking: if the first build failed there is still no
        // snapshot, and one of the waiters becomes the builder.
        built_.wait(lock);
    }
    building_ = true;
    // The build runs unlocked so that other callers can be served the previous snapshot.
    // build_snapshot also takes mutex_ itself, which would deadlock if it were still held.
    lock.unlock();
    std::shared_ptr<Snapshot> snapshot;
    try {
        snapshot = build_snapshot();
    } catch (...) {
        // Clears the flag and wakes the waiters, which would otherwise block for good. The
        // previous snapshot stays, and the exception reaches this caller alone.
        lock.lock();
        building_ = false;
        built_.notify_all();
        throw;
    }
    lock.lock();
    building_ = false;
    snapshot_ = std::move(snapshot);
    // The age counts from before the build, when the reading began. With a cache of 30 seconds and
    // a build of 4, the snapshot serves as fresh for another 26.
    snapshot_time_ = now;
    ++builds_;
    built_.notify_all();
    return snapshot_;
}

namespace {
// A rebuild reads up to this many documents at once: one more thread per so
// many accounts.
constexpr std::size_t SNAPSHOT_READERS = 4;
// 255 accounts get no helper and are swept by the calling thread alone. 600 accounts get 600 / 256
// = 2 helpers beside it.
constexpr std::size_t ACCOUNTS_PER_SNAPSHOT_READER = 256;
}  // namespace

// Must run without mutex_ held and with building_ set by the caller, which is what keeps facts_ to
// a single rebuild.
std::shared_ptr<LeaderboardService::Snapshot> LeaderboardService::build_snapshot() {
    std::vector<accounts::PublicAccountIdentity> identities;
    try {
        identities = accounts_.leaderboard_accounts(MAX_ACCOUNTS);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on as it is and is not reported as unavailable accounts.
        throw;
    } catch (const std::exception&) {
        throw LeaderboardUnavailableError();
    }
    // Only this rebuild touches facts_ (one at a time); its readers only
    // look entries up. The documents are read by a few threads at once, so
    // the one request that rebuilds waits for a fraction of the sweep; the
    // order stays the accounts' own.
    std::vector<std::optional<Facts>> read(identities.size());
    // Hands out the indexes: an index goes to one thread, so read[i] is written without a lock.
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> documents{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto sweep = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < identities.size();) {
            const auto& identity = identities[i];
            try {
                Facts facts;
                const std::string& account_id = identity.account().account_id();
                facts.username = identity.account().username();
                facts.user_id = Value(identity.game_identity().veltane_user_id());
                // The version first: content read after it is at least that new.
                facts.version = registry_.standing_version(account_id);
                // The name and the user id come from the identity, not from the gameplay document,
                // so they are compared besides the version. A renamed account is read again even
                // if its gameplay did not change.
                const auto kept = facts_.find(account_id);
                if (kept != facts_.end() && kept->second.version == facts.version &&
                    kept->second.username == facts.username && kept->second.user_id == facts.user_id) {
                    facts.hunter = kept->second.hunter;
                    read[i] = std::move(facts);
                    continue;
                }
                // A new object rather than an update in place, because earlier snapshots may still
                // share the old one.
                auto h = std::make_shared<Hunter>();
                h->account_id = account_id;
                h->name_key = text::lower(facts.username);
                // Read without opening: the requests' open documents stay open.
                documents.fetch_add(1, std::memory_order_relaxed);
                registry_.read(account_id, [&](const state::GameplayState& s) {
                    h->scores = s.harvest_scores_snapshot().at("records");
                    h->ranges = s.leaderboard_ranges_snapshot().at("records");
                    h->trophy_details = s.trophy_details_snapshot().at("records");
                    // Kept in a local because the statistics projection below takes its address,
                    // and so that records and total come from one copy.
                    const Value collectables = s.collectables_snapshot();
                    h->collectables = collectables.at("records");
                    const Value total =
                        progression::project_statistics_total_read(s.statistics_snapshot(), &collectables);
                    h->hunter_score = catalog_.hunter_score(total);
                    h->user = Value(Object{{"id", facts.user_id},
                                           {"handle", facts.username},
                                           {"hostname", h->name_key},
                                           {"avatar", profile_avatar_route(s.profile_snapshot(), hosts_)}});
                });
                facts.hunter = std::move(h);
                read[i] = std::move(facts);
            } catch (const std::bad_alloc&) {
                std::lock_guard lock(failure_mutex);
                // The first failure is kept for the calling thread, as an exception that left a
                // helper's function would end the process.
                if (!failure) failure = std::current_exception();
                // Moves the counter to the end so that the other threads stop after the account
                // they are on.
                next = identities.size();
            } catch (const std::exception&) {
                // An account that cannot be read stays off every board (and
                // is read again by the next rebuild).
            }
        }
    };
    {
        // The calling thread is one of the readers, so at most SNAPSHOT_READERS - 1 helpers are
        // started.
        const std::size_t helpers =
            std::min<std::size_t>(SNAPSHOT_READERS - 1, identities.size() / ACCOUNTS_PER_SNAPSHOT_READER);
        // The jthreads join when this block closes, so the sweep is finished before read,
        // documents and failure are used below.
        std::vector<std::jthread> threads;
        try {
            for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(sweep);
        } catch (const std::system_error&) {
            // Fewer helpers: this thread sweeps what they do not.
        }
        sweep();
    }
    {
        // hunters() has released mutex_, and documents_read() may be called during a rebuild.
        std::lock_guard lock(mutex_);
        documents_read_ += documents.load();
    }
    // Thrown before facts_ is replaced, so a failed rebuild leaves the earlier facts for the next
    // one to reuse.
    if (failure) std::rethrow_exception(failure);
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->hunters.reserve(identities.size());
    // Accounts no longer listed, or unreadable this time, keep no facts.
    std::unordered_map<std::string, Facts> kept;
    kept.reserve(identities.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!read[i]) continue;
        // The pointer is copied before the next line moves the facts away. Walking by index keeps
        // the accounts' order whichever thread read them.
        snapshot->hunters.push_back(read[i]->hunter);
        kept.insert_or_assign(identities[i].account().account_id(), std::move(*read[i]));
    }
    facts_ = std::move(kept);
    return snapshot;
}

namespace {

// Per listed species, every hunter's best row of the board, ranked.
std::map<std::int64_t, std::vector<Ranked>> ranked_species(const std::vector<std::shared_ptr<const Hunter>>& hunters,
                                                           const std::map<std::int64_t, std::string>& listed,
                                                           std::int64_t board_type, std::size_t keep = ALL_ROWS) {
    // Both boards share this code: the range board reads other rows and another value key, and
    // converts its unit at the end.
    const bool range = board_type == LEADERBOARD_TYPE_RANGE;
    const std::string_view value_key = range ? "distanceCm" : "rawScore";
    std::map<std::int64_t, std::vector<Ranked>> boards;
    // The best row per species of the current hunter, cleared for the next, so that a hunter
    // appears once on a board. The pointers lead into the hunter's own rows.
    std::map<std::int64_t, std::pair<double, const Value*>> best;
    for (const auto& hunter : hunters) {
        const Hunter& h = *hunter;
        best.clear();
        for (const Value& row : rows_of(range ? h.ranges : h.scores)) {
            if (!row.is_object()) continue;
            const auto species = int_of(row.find("baseSpeciesId"));
            if (!species || !listed.contains(*species)) continue;
            const auto value = number_of(row.find(value_key));
            // Zero and negative values do not enter the board.
            if (!value || !(*value > 0.0)) continue;
            const Value* kill = row.find("killId");
            if (kill == nullptr) continue;
            auto [at, inserted] = best.try_emplace(*species, *value, kill);
            // The strict comparison keeps the earlier row when two are equal, and with it the
            // earlier kill id.
            if (!inserted && *value > at->second.first) at->second = {*value, kill};
        }
        for (const auto& [species, entry] : best) {
            // Centimetres become metres: 25430 goes out as 254.3.
            boards[species].push_back(Ranked{&h, range ? entry.first / 100.0 : entry.first, entry.second});
        }
    }
    for (auto& [species, rows] : boards) rank_order(rows, keep);
    return boards;
}

}  // namespace

namespace {

// Per listed antler, every hunter's best find (or trophy) of the kind, ranked.
std::map<std::int64_t, std::vector<Ranked>> ranked_antlers(const std::vector<std::shared_ptr<const Hunter>>& hunters,
                                                           const std::map<std::int64_t, std::int64_t>& antler_species,
                                                           const std::map<std::int64_t, std::int64_t>& species_antler,
                                                           bool double_antler, std::size_t keep = ALL_ROWS) {
    std::map<std::int64_t, std::vector<Ranked>> boards;
    std::map<std::int64_t, std::pair<double, const Value*>> best;
    // Leads from a kill to its species for the trophy fallback, since the species is taken from
    // the score rows and not from the trophy.
    std::map<std::int64_t, std::int64_t> kill_species;
    for (const auto& hunter : hunters) {
        const Hunter& h = *hunter;
        best.clear();
        bool has_finds = false;
        for (const Value& find : rows_of(h.collectables)) {
            if (!find.is_object()) continue;
            const Value* category = find.find("category");
            if (category == nullptr || !category->is_string() || category->as_string() != "ANTLER") continue;
            // Set before the other checks, so a find of the other kind, or one skipped below,
            // still rules out the trophies. A hunter whose one antler find is single gets no row
            // on the double boards.
            has_finds = true;
            const auto type = int_of(find.find("typeId"));
            if (!type || !antler_species.contains(*type)) continue;
            const Value* record = find.find("recordId");
            if (record == nullptr || !record->is_integer()) continue;
            const Value* pair = find.find("doubleAntler");
            if (pair == nullptr || !pair->is_bool() || pair->as_bool() != double_antler) continue;
            const auto measurement = number_of(find.find("measurement"));
            // A measurement of zero counts here, whereas the trophy fallback needs a quality above
            // zero.
            if (!measurement || *measurement < 0.0) continue;
            auto [at, inserted] = best.try_emplace(*type, *measurement, record);
            if (!inserted && *measurement > at->second.first) at->second = {*measurement, record};
        }
        if (!has_finds) {
            // No find at all: the trophies' antler quality stands in.
            kill_species.clear();
            for (const Value& score : rows_of(h.scores)) {
                if (!score.is_object()) continue;
                const auto kill = int_of(score.find("killId"));
                const auto species = int_of(score.find("baseSpeciesId"));
                // If several score rows name one kill, the first gives the species.
                if (kill && species) kill_species.try_emplace(*kill, *species);
            }
            for (const Value& trophy : rows_of(h.trophy_details)) {
                if (!trophy.is_object()) continue;
                const Value* kill = trophy.find("killId");
                if (kill == nullptr || !kill->is_int64()) continue;
                const auto species = kill_species.find(kill->as_int64());
                if (species == kill_species.end()) continue;
                const auto antler = species_antler.find(species->second);
                if (antler == species_antler.end()) continue;
                const auto p = number_of(trophy.find("antlersScorePercentage"));
                // The quality is a fraction, so a value outside 0 (excluded) to 1 (included) is
                // skipped.
                if (!p || !(*p > 0.0) || *p > 1.0) continue;
                // A quality of 0.873 becomes 87.3 on the single board and 174.6 on the double one.
                // Rounding clears binary residue: 0.07 * 100 gives 7.000000000000001 and goes out
                // as 7.
                const double value = numbers::round_to_decimal_places(*p * (double_antler ? 200.0 : 100.0), 6);
                auto [at, inserted] = best.try_emplace(antler->second, value, kill);
                // The row's id is a kill id in this branch and a find's recordId in the one above.
                if (!inserted && value > at->second.first) at->second = {value, kill};
            }
        }
        for (const auto& [antler, entry] : best) boards[antler].push_back(Ranked{&h, entry.first, entry.second});
    }
    for (auto& [antler, rows] : boards) rank_order(rows, keep);
    return boards;
}

// A species or antler without rows has no entry in the map and reads as an empty board.
const std::vector<Ranked>& board_of(const std::map<std::int64_t, std::vector<Ranked>>& boards, std::int64_t id) {
    static const std::vector<Ranked> empty;
    const auto it = boards.find(id);
    return it == boards.end() ? empty : it->second;
}

// Rank 0 with id 0 stands for no row. The rows must be a full board, or a hunter below the cut
// would look absent.
Value personal_entry(const std::vector<Ranked>& rows, std::string_view account_id) {
    if (const auto own = own_row(rows, account_id)) {
        return Value(Object{{"rank", own->first}, {"score", own->second->score}, {"animal_id", *own->second->id}});
    }
    return Value(Object{{"rank", 0}, {"score", 0.0}, {"animal_id", 0}});
}

}  // namespace

// Every listed species gets an entry, with empty records when nobody has a row.
Value LeaderboardService::summary(std::int64_t board_type) {
    check_board_type(board_type);
    // This local must outlive boards, whose rows point into its hunters. The same holds in the
    // other ranked views.
    const auto snapshot = hunters();
    const auto boards = ranked_species(snapshot->hunters, defines_, board_type, SUMMARY_RECORDS);
    Array out;
    out.reserve(species_.size());
    for (const Species& s : species_) {
        out.push_back(Value(Object{{"id", s.id},
                                   {"scoretype", board_type},
                                   {"records", board_rows(board_of(boards, s.id), board_type, SUMMARY_RECORDS)}}));
    }
    return Value(std::move(out));
}

Value LeaderboardService::details(std::int64_t board_type, std::int64_t species_id) {
    check_board_type(board_type);
    if (!defines_.contains(species_id)) throw LeaderboardRequestError("leaderboard species is unknown");
    const auto snapshot = hunters();
    // Ranks whole boards without a cut, because total counts all hunters that have a row.
    const auto boards = ranked_species(snapshot->hunters, defines_, board_type);
    const auto& rows = board_of(boards, species_id);
    return Value(Object{{"scoretype", board_type},
                        {"total", static_cast<std::int64_t>(rows.size())},
                        {"records", board_rows(rows, board_type, rows.size())}});
}

Value LeaderboardService::current_personal(std::string_view account_id) {
    const auto snapshot = hunters();
    const auto scores = ranked_species(snapshot->hunters, defines_, LEADERBOARD_TYPE_SCORE);
    const auto ranges = ranked_species(snapshot->hunters, defines_, LEADERBOARD_TYPE_RANGE);
    Array out;
    for (const Species& s : species_) {
        const auto& score_rows = board_of(scores, s.id);
        const auto& range_rows = board_of(ranges, s.id);
        // One row on either board is enough for an entry. The other side is then filled with the
        // rank 0 entry.
        if (!own_row(score_rows, account_id) && !own_row(range_rows, account_id)) continue;
        out.push_back(Value(Object{{"species_id", s.id},
                                   {"score", personal_entry(score_rows, account_id)},
                                   {"distance_min", personal_entry(range_rows, account_id)}}));
    }
    return Value(std::move(out));
}

Value LeaderboardService::hunter_scores(std::string_view account_id, std::int64_t offset, std::int64_t limit) {
    check_page(offset, limit);
    const auto snapshot = hunters();
    const auto order = hunter_score_order(snapshot->hunters);
    // Stays null if the account is not in the snapshot. It is searched over the full order, so it
    // does not depend on the requested page.
    Value position;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i]->account_id == account_id) {
            position = hunter_score_row(*order[i], static_cast<std::int64_t>(i) + 1);
            break;
        }
    }
    Array records;
    const auto total = static_cast<std::int64_t>(order.size());
    // Offset 20 with limit 10 gives ranks 21 to 30, or 21 to 25 when total is 25. Testing i <
    // total first also means that offset + limit is not computed for an offset past the end.
    for (std::int64_t i = offset; i < total && i < offset + limit; ++i) {
        records.push_back(hunter_score_row(*order[static_cast<std::size_t>(i)], i + 1));
    }
    return Value(Object{{"position", std::move(position)}, {"total", total}, {"records", Value(std::move(records))}});
}

Value LeaderboardService::hall_of_fame() {
    const auto snapshot = hunters();
    // One row per species is enough for a leader, so the rest is dropped while ranking.
    const auto scores = ranked_species(snapshot->hunters, defines_, LEADERBOARD_TYPE_SCORE, 1);
    const auto ranges = ranked_species(snapshot->hunters, defines_, LEADERBOARD_TYPE_RANGE, 1);
    auto leader = [](const Ranked& row) {
        return Value(Object{{"rank", 1}, {"score", row.score}, {"animal_id", *row.id}, {"user", row.hunter->user},
                            {"_account", row.hunter->account_id}});
    };
    Array out;
    for (const Species& s : species_) {
        const auto& score_rows = board_of(scores, s.id);
        const auto& range_rows = board_of(ranges, s.id);
        // A species appears once it has a leader on both boards. One with scores but no ranges is
        // left out.
        if (score_rows.empty() || range_rows.empty()) continue;
        out.push_back(Value(
            Object{{"speciesId", s.id}, {"score", leader(score_rows.front())}, {"range", leader(range_rows.front())}}));
    }
    return Value(std::move(out));
}

// Checks the page like hunter_scores and answers with an empty board of the same shape.
Value LeaderboardService::minigame(std::int64_t offset, std::int64_t limit) {
    check_page(offset, limit);
    return Value(Object{{"position", Value()}, {"total", 0}, {"records", Value(Array{})}});
}

Value LeaderboardService::antler_summary(std::string_view kind) {
    const bool pair = double_kind(kind);
    const auto snapshot = hunters();
    const auto boards = ranked_antlers(snapshot->hunters, antler_species_, species_antler_, pair, SUMMARY_RECORDS);
    Array out;
    // The antlers come in id order. An antler nobody has a row for is listed with empty records.
    for (const auto& [antler, species] : antler_species_) {
        out.push_back(Value(Object{
            {"id", antler}, {"records", board_rows(board_of(boards, antler), LEADERBOARD_TYPE_ANTLERS, SUMMARY_RECORDS)}}));
    }
    return Value(std::move(out));
}

Value LeaderboardService::antler_details(std::string_view kind, std::int64_t antler_id) {
    const bool pair = double_kind(kind);
    // Refused before hunters() is called, so an unknown id does not cost a rebuild.
    if (!antler_species_.contains(antler_id)) throw LeaderboardRequestError("antler leaderboard is unknown");
    const auto snapshot = hunters();
    const auto boards = ranked_antlers(snapshot->hunters, antler_species_, species_antler_, pair);
    const auto& rows = board_of(boards, antler_id);
    return Value(Object{{"total", static_cast<std::int64_t>(rows.size())},
                        {"records", board_rows(rows, LEADERBOARD_TYPE_ANTLERS, rows.size())}});
}

Value LeaderboardService::antler_personal(std::string_view kind, std::int64_t antler_id, std::string_view account_id) {
    const bool pair = double_kind(kind);
    if (!antler_species_.contains(antler_id)) throw LeaderboardRequestError("antler leaderboard is unknown");
    const auto snapshot = hunters();
    // Needs the full ranking, since the account may stand anywhere on the board.
    const auto boards = ranked_antlers(snapshot->hunters, antler_species_, species_antler_, pair);
    if (const auto own = own_row(board_of(boards, antler_id), account_id)) {
        return Value(Object{{"id", antler_id}, {"rank", own->first}, {"score", own->second->score}});
    }
    return Value(Object{{"id", antler_id}, {"rank", 0}, {"score", 0.0}});
}

// Uses the same order as hunter_scores, so both give the same rank for one snapshot. An account
// that is not in the snapshot gets 0.
std::int64_t LeaderboardService::rank_for_account(std::string_view account_id) {
    const auto snapshot = hunters();
    const auto order = hunter_score_order(snapshot->hunters);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i]->account_id == account_id) return static_cast<std::int64_t>(i) + 1;
    }
    return 0;
}

}  // namespace brackmoor::server::community
