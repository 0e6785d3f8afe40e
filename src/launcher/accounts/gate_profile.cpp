/*
 * Turns one account's saved state document, plus seed tables, into the JSON bodies a game client's
 * profile, hunt history, achievement, skill and rank requests expect. read_account_state loads the
 * document; the projections take it as a pointer, and a missing or misshapen part becomes an empty
 * or default value. build_history is the shared step for hunts: it joins harvest, score, reward
 * and session records, sorts the hunts and numbers them, and hunt_history, public_user_expedition
 * and harvest_detail each rebuild it and read it. Ranks take a separate path: build_define_maps
 * turns seed defines into ids, and derive_rank_values sums the statistics that each rank
 * expression names. Nothing is cached between calls, so the hunt numbers hold only for the
 * document they came from.
 */
#include "launcher/accounts/gate_profile.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace brackmoor::launcher::gate_profile {

namespace {

using json::Value;

// Null-tolerant lookup, so calls can be nested through several levels and a gap at any level gives
// nullptr. The result points into `object`, which must outlive it.
const Value* member(const Value* object, std::string_view key) {
    return object != nullptr && object->is_object() ? object->find(key) : nullptr;
}

// Passing this check is what permits as_int64 on the value. A big integer or a value held as a
// double fails it, so ids of those kinds are skipped.
bool is_int(const Value* v) { return v != nullptr && v->is_int64(); }
// Also admits big integers and doubles, so a caller must read the value through number_of or cut
// and not through as_int64.
bool is_number(const Value* v) { return v != nullptr && (v->is_integer() || v->is_double()); }
// A big integer is kept as digit text, so it goes through std::stod, which throws when the value
// is beyond a double's range. A value that is no number gives 0.
double number_of(const Value& v) {
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_double()) return v.as_double();
    if (v.is_big_integer()) return std::stod(v.as_big_integer().digits);
    return 0.0;
}
// int() of a number: toward zero, saturated.
std::int64_t cut(const Value& v) {
    // Returned without a trip through double, which would lose the low digits of integers above
    // 2^53.
    if (v.is_int64()) return v.as_int64();
    const double d = number_of(v);
    if (!std::isfinite(d)) return 0;
    // The limits lie just inside the int64 range of about 9.223e18, because converting a double
    // outside that range is undefined. A double of 9.21e18 therefore already becomes the maximum.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

// Null, false, zero and empty strings, arrays and objects are false; the rest is true. The final
// return reads the value as an object, so the checks for the other kinds must stay ahead of it.
bool truthy(const Value* v) {
    if (v == nullptr || v->is_null()) return false;
    if (v->is_bool()) return v->as_bool();
    if (v->is_int64()) return v->as_int64() != 0;
    if (v->is_big_integer()) return true;
    if (v->is_double()) return v->as_double() != 0.0;
    if (v->is_string()) return !v->as_string().empty();
    if (v->is_array()) return !v->as_array().empty();
    return !v->as_object().empty();
}

// Turns an absent member into JSON null, so the rows built from it keep the same keys whatever the
// document holds.
Value copy_or_null(const Value* v) { return v != nullptr ? *v : Value(); }

// Rows of a table stored as a list or as an object's values.
std::vector<const Value*> rows_of(const Value* table) {
    // The pointers refer to elements of `table` and are valid only while it lives unchanged. A
    // null or scalar table gives no rows.
    std::vector<const Value*> rows;
    if (table == nullptr) return rows;
    if (table->is_array()) {
        for (const Value& row : table->as_array()) rows.push_back(&row);
    } else if (table->is_object()) {
        for (const auto& [key, row] : table->as_object()) rows.push_back(&row);
    }
    return rows;
}

// Maps species id to display name. Rows without an integer id or a non-empty name are left out,
// and emplace keeps the first name when an id repeats.
std::map<std::int64_t, std::string> species_names(const Value* seed) {
    std::map<std::int64_t, std::string> names;
    for (const Value* row : rows_of(member(seed, "species"))) {
        const Value* id = member(row, "id");
        const Value* name = member(row, "name");
        if (is_int(id) && name != nullptr && name->is_string() && !name->as_string().empty()) {
            names.emplace(id->as_int64(), name->as_string());
        }
    }
    return names;
}

// ---- Hunt history model ------------------------------------------------------

struct Harvest {
    // Joins this harvest to its score row, its reward row and its progression operation, and
    // orders harvests within a hunt.
    std::int64_t kill_id = 0;
    Value row;  // the harvest row without `hunt`
    // Set when the score is a number below zero. A missing score or a score of 0 does not
    // disqualify.
    bool disqualified = false;
    // This and the values below are kept as raw JSON, null when the document has none, so readers
    // must check the kind before using them.
    Value score;
    Value scored_at;
    Value species_id;
    Value species;
    Value score_type;
};

// One hunt: the harvests and the session row that share a fingerprint. Either side may be missing,
// so a hunt can have no harvests or no recorded times.
struct Hunt {
    std::string fingerprint;
    std::vector<Harvest> harvests;
    // Null unless the session row holds a value of the expected type. The times and the duration
    // are doubles in seconds.
    Value started_at, ended_at, duration, reserve_id, multiplayer, is_host;
    // The start time in seconds, or the earliest score time when no start is recorded; 0 when
    // neither exists.
    double order_time = 0;
    std::int64_t first_kill = 0;
    // One-based position after sorting. It serves as the hunt and expedition id in the answers, so
    // a hunt that sorts earlier shifts the numbers after it.
    std::int64_t index = 0;
};

// The joined result. With `available` false only `reason` carries meaning and `hunts` is empty.
struct History {
    bool available = false;
    std::string reason;
    // True only for a non-empty sessions object. It selects the sort order and decides which
    // fields hunt_history lists as not recorded.
    bool has_sessions = false;
    std::vector<Hunt> hunts;  // numbered, in order
};

// Reads the kill id from an operation name: "harvest:42" gives 42, while "harvest:" and
// "harvest:4x" give nothing. The limit of 18 digits means std::stoll cannot overflow, since int64
// holds every 18-digit number.
std::optional<std::int64_t> harvest_operation_kill(const std::string& text) {
    constexpr std::string_view prefix = "harvest:";
    if (!std::string_view(text).starts_with(prefix)) return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(prefix.size());
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(std::string(digits));
}

// Works in four steps: index the score and reward rows by kill id, build the harvests grouped by
// fingerprint, merge in the sessions, then sort and number. Numbering has to come last because it
// depends on the final order.
History build_history(const Value* document, const Value* seed) {
    History history;
    if (document == nullptr || !document->is_object()) {
        history.reason = "no-state";
        return history;
    }
    const Value* domains = document->find("domains");
    if (domains == nullptr || !domains->is_object()) {
        history.reason = "no-domains";
        return history;
    }
    history.available = true;
    // Index from kill id to score row, pointing into the document. Assignment makes the last row
    // of a repeated kill id win, and the reward index below does the same.
    std::map<std::int64_t, const Value*> scores;
    for (const Value* row : rows_of(member(member(domains, "harvestScores"), "records"))) {
        if (const Value* id = member(row, "killId"); is_int(id)) scores[id->as_int64()] = row;
    }
    std::map<std::int64_t, const Value*> rewards;
    for (const Value* row : rows_of(member(member(domains, "harvestRewards"), "records"))) {
        if (const Value* id = member(row, "killId"); is_int(id)) rewards[id->as_int64()] = row;
    }
    // Kill ids that progression has processed. The operations may be a list of names or an object
    // keyed by name, and both forms fill the same set.
    std::set<std::int64_t> counted;
    const Value* operations = member(member(domains, "progression"), "operations");
    if (operations != nullptr && operations->is_array()) {
        for (const Value& op : operations->as_array()) {
            if (op.is_string()) {
                if (auto kill = harvest_operation_kill(op.as_string())) counted.insert(*kill);
            }
        }
    } else if (operations != nullptr && operations->is_object()) {
        for (const auto& [op, ignored] : operations->as_object()) {
            if (auto kill = harvest_operation_kill(op)) counted.insert(*kill);
        }
    }
    const auto names = species_names(seed);

    // Harvests by fingerprint, the part of a record key before its first colon.
    std::map<std::string, std::vector<Harvest>> groups;
    const Value* records = member(member(domains, "harvest"), "records");
    if (records != nullptr && records->is_object()) {
        for (const auto& [key, entry] : records->as_object()) {
            // An entry counts only when its result is an object with an integer kill_id; without
            // that id it could not be joined to a score, a reward or an operation.
            const Value* result = member(&entry, "result");
            const Value* kill = member(result, "kill_id");
            if (result == nullptr || !result->is_object() || !is_int(kill)) continue;
            Harvest h;
            h.kill_id = kill->as_int64();
            // The contains check keeps operator[] from adding an empty entry for a kill without a
            // score row. Such a harvest stays in the history with null species id and score time.
            const Value* score_row = scores.contains(h.kill_id) ? scores[h.kill_id] : nullptr;
            const Value* reward_row = rewards.contains(h.kill_id) ? rewards[h.kill_id] : nullptr;
            h.score = copy_or_null(result->find("score"));
            h.disqualified = is_number(&h.score) && number_of(h.score) < 0;
            // The species id is taken from the score row alone, and the name then comes from the
            // seed. An id the seed does not name keeps its number and leaves `species` null.
            h.species_id = copy_or_null(member(score_row, "baseSpeciesId"));
            if (h.species_id.is_int64() && names.contains(h.species_id.as_int64())) {
                h.species = names.at(h.species_id.as_int64());
            }
            const Value* result_type = result->find("score_type");
            // The result's own score type wins when it is a string; otherwise the score row's
            // value is copied, whatever its kind.
            h.score_type = result_type != nullptr && result_type->is_string() ? *result_type
                                                                               : copy_or_null(member(score_row, "scoreType"));
            Value em = copy_or_null(member(reward_row, "emAwarded"));
            // gmAwarded is used only when the emAwarded key is absent. An emAwarded that is
            // present but null stays null.
            if (member(reward_row, "emAwarded") == nullptr) em = copy_or_null(member(reward_row, "gmAwarded"));
            h.scored_at = copy_or_null(member(score_row, "at"));
            // The answer row is built here without `hunt`, because the hunt's number is not known
            // until all hunts are sorted. harvest_row_with_hunt adds it later.
            json::Object row;
            row.insert_or_assign("kill_id", h.kill_id);
            row.insert_or_assign("individual", copy_or_null(result->find("individual")));
            row.insert_or_assign("score", h.score);
            row.insert_or_assign("score_text", copy_or_null(result->find("score_text")));
            row.insert_or_assign("css", copy_or_null(result->find("css")));
            row.insert_or_assign("trophy_shot", copy_or_null(result->find("trophy_shot")));
            row.insert_or_assign("pending", truthy(entry.is_object() ? entry.find("pending") : nullptr));
            row.insert_or_assign("disqualified", h.disqualified);
            row.insert_or_assign("species_id", h.species_id);
            row.insert_or_assign("species", h.species);
            row.insert_or_assign("score_type", h.score_type);
            row.insert_or_assign("em_awarded", em);
            row.insert_or_assign("scored_at", h.scored_at);
            row.insert_or_assign("counted_toward_progression", counted.contains(h.kill_id));
            h.row = Value(std::move(row));
            // A key "abc:7" goes to group "abc". Without a colon find returns npos and the whole
            // key becomes the fingerprint. `h` is moved from here, so nothing may read it
            // afterwards.
            groups[key.substr(0, key.find(':'))].push_back(std::move(h));
        }
    }
    const Value* sessions = member(member(domains, "huntSessions"), "sessions");
    // Sessions of another kind are treated as absent, which lets the code below call as_object and
    // find after a null check alone.
    if (sessions != nullptr && !sessions->is_object()) sessions = nullptr;
    history.has_sessions = sessions != nullptr && !sessions->as_object().empty();
    // The union of both sources: a session without a harvest still forms a hunt, and so does a
    // group of harvests without a session.
    std::set<std::string> fingerprints;
    for (const auto& [fingerprint, ignored] : groups) fingerprints.insert(fingerprint);
    if (sessions != nullptr) {
        for (const auto& [fingerprint, ignored] : sessions->as_object()) fingerprints.insert(fingerprint);
    }
    for (const std::string& fingerprint : fingerprints) {  // sorted as text
        Hunt hunt;
        hunt.fingerprint = fingerprint;
        if (auto found = groups.find(fingerprint); found != groups.end()) hunt.harvests = std::move(found->second);
        // Null when this hunt has no session row. The member calls below accept that, and the
        // session fields then stay null.
        const Value* life = sessions != nullptr ? sessions->find(fingerprint) : nullptr;
        const Value* start = member(life, "startedAtUs");
        const Value* end = member(life, "endedAtUs");
        // Microseconds to seconds as a double: 1500000 becomes 1.5.
        if (is_int(start)) hunt.started_at = static_cast<double>(start->as_int64()) / 1'000'000.0;
        if (is_int(end)) hunt.ended_at = static_cast<double>(end->as_int64()) / 1'000'000.0;
        if (is_int(start) && is_int(end)) {
            // An end before the start gives 0 rather than a negative duration: a start of 5.0 s
            // and an end of 3.0 s give 0.0.
            hunt.duration = std::max(0.0, hunt.ended_at.as_double() - hunt.started_at.as_double());
        }
        if (const Value* reserve = member(life, "reserveId"); is_int(reserve)) hunt.reserve_id = *reserve;
        if (const Value* mp = member(life, "multiplayer"); mp != nullptr && mp->is_bool()) hunt.multiplayer = *mp;
        if (const Value* host = member(life, "isHost"); host != nullptr && host->is_bool()) hunt.is_host = *host;
        if (hunt.started_at.is_double()) {
            hunt.order_time = hunt.started_at.as_double();
        } else {
            // Without a start time the earliest integer score time stands in, so scores at 300 and
            // 200 give 200. A hunt with neither gets 0 and sorts ahead of hunts with later times.
            std::optional<std::int64_t> earliest;
            for (const Harvest& h : hunt.harvests) {
                if (h.scored_at.is_int64() && (!earliest || h.scored_at.as_int64() < *earliest)) {
                    earliest = h.scored_at.as_int64();
                }
            }
            hunt.order_time = earliest ? static_cast<double>(*earliest) : 0.0;
        }
        // min_element returns end() for an empty range, which must not be dereferenced. A hunt
        // without harvests keeps first_kill 0.
        if (!hunt.harvests.empty()) {
            hunt.first_kill = std::min_element(hunt.harvests.begin(), hunt.harvests.end(), [](const auto& a, const auto& b) {
                                  return a.kill_id < b.kill_id;
                              })->kill_id;
        }
        // Record keys are text and arrive in the document's own order, so the harvests are put
        // into numeric kill order here. Every reader of the history relies on this order.
        std::stable_sort(hunt.harvests.begin(), hunt.harvests.end(),
                         [](const Harvest& a, const Harvest& b) { return a.kill_id < b.kill_id; });
        history.hunts.push_back(std::move(hunt));
    }
    // With sessions, time decides and the first kill id breaks ties. Without them the kill id
    // alone decides, even where score times exist. The sorts are stable, so remaining ties keep
    // the order of the fingerprint text.
    if (history.has_sessions) {
        std::stable_sort(history.hunts.begin(), history.hunts.end(), [](const Hunt& a, const Hunt& b) {
            return std::tie(a.order_time, a.first_kill) < std::tie(b.order_time, b.first_kill);
        });
    } else {
        std::stable_sort(history.hunts.begin(), history.hunts.end(),
                         [](const Hunt& a, const Hunt& b) { return a.first_kill < b.first_kill; });
    }
    // Numbers from 1 and must follow the sort, because these numbers are what callers use to ask
    // for a hunt.
    for (std::size_t i = 0; i < history.hunts.size(); ++i) history.hunts[i].index = static_cast<std::int64_t>(i + 1);
    return history;
}

// Works on a copy, so the history's row stays without a hunt number.
Value harvest_row_with_hunt(const Harvest& h, std::int64_t index) {
    Value row = h.row;
    row.as_object().insert_or_assign("hunt", index);
    return row;
}

const Value* domain_of(const Value* document, std::string_view name) {
    return member(member(document, "domains"), name);
}

// ---- Rank expressions -----------------------------------------------------------

std::string trim_ascii_space(std::string_view text) {
    // If the strip throws, the text is used as it stands, so one odd term does not abort the whole
    // rank evaluation.
    try {
        return std::string(text::strip(text));
    } catch (const std::exception&) {
        return std::string(text);
    }
}

// Splits the subject of a rank expression: "[A, B]" gives A and B, a bare "A" gives A alone, and
// "[]" gives none. Empty parts between commas are dropped.
std::vector<std::string> subject_list(std::string_view subject_text) {
    const std::string subject = trim_ascii_space(subject_text);
    std::vector<std::string> out;
    if (subject.size() >= 2 && subject.front() == '[' && subject.back() == ']') {
        std::string_view inner = std::string_view(subject).substr(1, subject.size() - 2);
        while (true) {
            const auto comma = inner.find(',');
            // With no comma left `comma` is npos and substr takes the whole remainder, so the last
            // part is handled before the loop breaks.
            const std::string part = trim_ascii_space(inner.substr(0, comma));
            if (!part.empty()) out.push_back(part);
            if (comma == std::string_view::npos) break;
            inner = inner.substr(comma + 1);
        }
    } else if (!subject.empty()) {
        out.push_back(subject);
    }
    return out;
}

// An exact sum while every term is an integer; a double once one is not.
struct RankSum {
    // Holds the sum while `exact` is true. After the switch `real` holds it and this value is
    // stale.
    std::int64_t whole = 0;
    double real = 0;
    bool exact = true;

    // A missing metric, a bool or another non-number adds nothing. Integers add exactly: 5 plus 2
    // leaves 7 in `whole`, and a following 0.5 moves the sum to `real` as 7.5.
    void add(const Value* metric) {
        if (metric == nullptr || metric->is_bool()) return;
        if (metric->is_int64() && exact) {
            std::int64_t next = 0;
            // On overflow `whole` keeps its old value and control falls through to the double
            // path, which adds the same metric there. The sum loses precision but does not wrap.
            if (!__builtin_add_overflow(whole, metric->as_int64(), &next)) {
                whole = next;
                return;
            }
        }
        if (!metric->is_integer() && !metric->is_double()) return;
        // A one-way switch: the exact sum is carried over once, and later integers are added as
        // doubles too.
        if (exact) {
            real = static_cast<double>(whole);
            exact = false;
        }
        real += number_of(*metric);
    }
    double value() const { return exact ? static_cast<double>(whole) : real; }
    // A double sum that comes out whole is written as an integer, so 2.5 plus 0.5 gives 3 and not
    // 3.0. The bound keeps the cast within int64, and larger or fractional sums stay doubles.
    Value json() const {
        if (exact) return Value(whole);
        if (std::isfinite(real) && real == std::trunc(real) && std::fabs(real) < 9.2e18) {
            return Value(static_cast<std::int64_t>(real));
        }
        return Value(real);
    }
};

// Evaluates text such as "animal.[A, B].kills": the part before the first dot picks the domain, A
// and B become ids through `defines`, and the metric `kills` is summed over their rows. If A has 3
// and B has 4 the result is 7. A malformed expression or an unknown domain gives an exact 0.
RankSum eval_rank_sum(const Value& expression, const Value& data, const DefineMaps& defines) {
    RankSum sum;
    if (!expression.is_string()) return sum;
    const std::string& text = expression.as_string();
    const auto dot = text.find('.');
    if (dot == std::string::npos) return sum;
    const std::string domain = text.substr(0, dot);
    const std::string rest = text.substr(dot + 1);
    // Statistics tables are objects keyed by the id in decimal text, so the id is turned into a
    // string for the lookup.
    const auto row_in = [&](std::string_view table, std::int64_t id) -> const Value* {
        const Value* rows = member(&data, table);
        const Value* row = member(rows, std::to_string(id));
        return row != nullptr && row->is_object() ? row : nullptr;
    };
    if (domain == "animal" || domain == "collectable") {
        // The last dot separates the metric, so a define may itself contain dots. Without a second
        // dot there is no metric, and the sum stays 0.
        const auto last = rest.rfind('.');
        if (last == std::string::npos) return sum;
        const auto& map = domain == "animal" ? defines.animal : defines.collectable;
        // The domain is singular in the expression, but the statistics table is named
        // "collectables".
        const std::string_view table = domain == "animal" ? "animal" : "collectables";
        const std::string metric = rest.substr(last + 1);
        for (const std::string& define : subject_list(std::string_view(rest).substr(0, last))) {
            const auto found = map.find(define);
            // A define the seed does not know adds nothing, and the other subjects still count.
            if (found == map.end()) continue;
            if (const Value* row = row_in(table, found->second)) sum.add(row->find(metric));
        }
        return sum;
    }
    if (domain == "weapon") {
        // Weapon expressions look like "weapon.A.*.kills", because their statistics have one more
        // level, per ammunition.
        std::vector<std::string> parts;
        std::string_view remaining = rest;
        while (true) {
            const auto next = remaining.find('.');
            parts.emplace_back(remaining.substr(0, next));
            if (next == std::string_view::npos) break;
            remaining = remaining.substr(next + 1);
        }
        // The part before the metric must be "*". An expression that names one ammunition is not
        // evaluated and gives 0.
        if (parts.size() < 3 || parts[parts.size() - 2] != "*") return sum;
        // Joins the parts before "*" again with dots, so a define containing dots comes back as it
        // was written.
        std::string subject;
        for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
            if (i > 0) subject += '.';
            subject += parts[i];
        }
        const std::string& metric = parts.back();
        for (const std::string& define : subject_list(subject)) {
            const auto found = defines.weapon.find(define);
            if (found == defines.weapon.end()) continue;
            const Value* per_ammo = member(member(&data, "weapon"), std::to_string(found->second));
            if (per_ammo == nullptr || !per_ammo->is_object()) continue;
            // The "*" means every ammunition row of the weapon: rows with 2 and 5 for the metric
            // add 7.
            for (const auto& [ammo, row] : per_ammo->as_object()) {
                if (row.is_object()) sum.add(row.find(metric));
            }
        }
    }
    return sum;
}

// Pairs each rank group's integer id with its object rows. The row pointers refer into
// `ranks_seed`, which must outlive the result; a group without an integer id is skipped with all
// its ranks.
std::vector<std::pair<std::int64_t, std::vector<const Value*>>> rank_groups(const Value& ranks_seed) {
    std::vector<std::pair<std::int64_t, std::vector<const Value*>>> groups;
    if (!ranks_seed.is_object()) return groups;
    for (const auto& [name, group] : ranks_seed.as_object()) {
        const Value* id = member(&group, "id");
        if (!is_int(id)) continue;
        std::vector<const Value*> rows;
        for (const Value* row : rows_of(group.find("ranks"))) {
            if (row->is_object()) rows.push_back(row);
        }
        groups.emplace_back(id->as_int64(), std::move(rows));
    }
    return groups;
}

// All or nothing: one invalid sequence rejects the whole text, so no caller works on a partly
// decoded string. Empty input gives an empty string, not nullopt.
std::optional<std::u32string> decode_all(std::string_view bytes) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::optional<char32_t> cp = utf8::decode(bytes, pos);
        if (!cp) return std::nullopt;
        out.push_back(*cp);
    }
    return out;
}

// Python's str.isalnum: a letter or a number of any script.
bool is_alphanumeric(char32_t cp) {
    const std::string_view category = text::category_name(text::general_category(cp));
    return !category.empty() && (category.front() == 'L' || category.front() == 'N');
}

// Rounds down to a whole second, also before 1970: -0.5 becomes 1969-12-31T23:59:59Z. Input that
// cannot be formatted gives an empty string.
std::string utc_text(double seconds) {
    const double floored = std::floor(seconds);
    // Bounds the value before the cast to time_t and keeps the year at no more than four digits,
    // as the upper limit falls in the 99th century. Infinities and NaN are rejected here too.
    if (!std::isfinite(floored) || floored < -6.2e10 || floored > 2.5e11) return {};
    const std::time_t t = static_cast<std::time_t>(floored);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

}  // namespace

// ---- Paths -------------------------------------------------------------------------

namespace {
std::optional<std::string> single_segment(std::string_view path, std::string_view prefix, std::string_view suffix) {
    // The length check stops prefix and suffix from sharing a slash. "/game/user/ranks" has 16
    // characters and matches both ends, but they need 17 together; without the check the
    // subtraction below would wrap round.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    const std::string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // A slash inside means more than one segment. An empty middle does count as a match and
    // returns an empty string.
    if (middle.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(middle);
}
}  // namespace

bool matches_ranks_path(std::string_view path) noexcept {
    // Building the segment's string can throw on allocation, and an exception leaving a noexcept
    // function would end the process.
    try {
        return single_segment(path, "/game/user/", "/ranks").has_value();
    } catch (...) {
        return false;
    }
}
std::optional<std::string> match_user_profile_path(std::string_view path) {
    // The segment is returned as it appears in the path, with no percent-decoding.
    return single_segment(path, "/game/user/", "/profile");
}
std::optional<std::string> match_harvest_path(std::string_view path) {
    // The empty suffix lets the id run to the end of the path. Its digits are not checked here;
    // harvest_detail parses its id text itself.
    return single_segment(path, "/game/user/harvest/", "");
}

// ---- Operations -----------------------------------------------------------------------

Value public_user_by_hostname(std::string_view hostname, const Value* account, const Value* statistics_total,
                              const Value* me_body) {
    json::Object body;
    body.insert_or_assign("hostname", std::string(hostname));
    body.insert_or_assign("stats", statistics_total != nullptr && statistics_total->is_object() ? *statistics_total
                                                                                               : Value(json::Object{}));
    body.insert_or_assign("online", false);
    // Without an account the hostname doubles as the handle, the id is 0, and the function returns
    // before any field of `me_body` is read.
    if (account == nullptr || !account->is_object()) {
        body.insert_or_assign("id", 0);
        body.insert_or_assign("handle", std::string(hostname));
        body.insert_or_assign("avatar", "");
        return Value(std::move(body));
    }
    body.insert_or_assign("id", copy_or_null(account->find("id")));
    body.insert_or_assign("handle", copy_or_null(account->find("username")));
    const Value* avatar = member(me_body, "avatar");
    // Only a local avatar route is passed on. Any other value, a foreign address included, is
    // replaced by the default route.
    body.insert_or_assign("avatar", avatar != nullptr && server::state::is_local_avatar_route(*avatar)
                                        ? *avatar
                                        : Value(server::state::default_avatar_route()));
    // These keys, like `membership` below, are left out when the value has the wrong type; no
    // placeholder is written.
    for (const char* key : {"hunterscore", "rank"}) {
        if (const Value* v = member(me_body, key); is_number(v)) body.insert_or_assign(key, *v);
    }
    if (const Value* title = member(me_body, "membershipTitle"); title != nullptr && title->is_string()) {
        body.insert_or_assign("membership", *title);
    }
    return Value(std::move(body));
}

// Builds the define-to-id tables that eval_rank_sum looks subjects up in. Seed tables must be
// arrays here, unlike those read through rows_of, and a row needs a non-empty define and an
// integer id.
DefineMaps build_define_maps(const Value* seed) {
    DefineMaps maps;
    const std::pair<const char*, std::map<std::string, std::int64_t>*> tables[] = {
        {"species", &maps.animal}, {"items", &maps.weapon}, {"collectables", &maps.collectable}};
    for (const auto& [key, map] : tables) {
        const Value* rows = member(seed, key);
        if (rows == nullptr || !rows->is_array()) continue;
        for (const Value& row : rows->as_array()) {
            const Value* define = member(&row, "define");
            const Value* id = member(&row, "id");
            if (define != nullptr && define->is_string() && !define->as_string().empty() && is_int(id)) {
                map->emplace(define->as_string(), id->as_int64());  // the first row of a define wins
            }
        }
    }
    return maps;
}

std::vector<std::int64_t> rank_ids(const Value& ranks_seed) {
    // The set removes ids repeated across groups and returns them in ascending order, the same
    // order derive_rank_values uses for its rows.
    std::set<std::int64_t> ids;
    for (const auto& [category, rows] : rank_groups(ranks_seed)) {
        for (const Value* row : rows) {
            if (const Value* id = row->find("id"); is_int(id)) ids.insert(id->as_int64());
        }
    }
    return {ids.begin(), ids.end()};
}

Value derive_rank_values(const Value& ranks_seed, const DefineMaps& defines, const Value* statistics_total) {
    const Value* data = member(statistics_total, "data");
    // `table` may refer to this object, so it has to live as long as the evaluation. With no
    // statistics every rank evaluates to 0 rather than vanishing.
    const Value empty{json::Object{}};
    const Value& table = data != nullptr && data->is_object() ? *data : empty;
    std::map<std::int64_t, Value> rows;
    for (const auto& [category, group_rows] : rank_groups(ranks_seed)) {
        for (const Value* row : group_rows) {
            const Value* id = row->find("id");
            if (!is_int(id)) continue;
            const Value* expression = row->find("value");
            const RankSum sum = eval_rank_sum(expression != nullptr ? *expression : Value(), table, defines);
            // If a rank id appears in two groups, the later row replaces the earlier one together
            // with its category. A row without an expression is kept with value 0.
            rows.insert_or_assign(id->as_int64(),
                                  Value(json::Object{{"category_id", category}, {"id", id->as_int64()}, {"value", sum.json()}}));
        }
    }
    json::Array out;
    for (auto& [id, row] : rows) out.push_back(std::move(row));
    return Value(std::move(out));
}

// Separates two outcomes without a document: nothing to read, and a read or parse that failed,
// which sets the second member to true. A caller can therefore avoid mistaking a damaged document
// for a new account.
AccountStateRead read_account_state(const std::optional<std::filesystem::path>& state_dir,
                                    std::string_view compat_account_id) {
    if (!state_dir || state_dir->empty()) return {};
    std::string id(compat_account_id);
    for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The id becomes a file name, so it must be exactly 32 hex digits after lower-casing. This
    // check has to come before the path is built: it keeps separators and dots out of the name.
    if (id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return {};
    }
    try {
        files::ReadOptions options;
        options.max_bytes = MAX_STATE_BYTES;
        const std::optional<files::ReadResult> read = files::read_guarded_if_present(*state_dir / (id + ".json"), options);
        if (!read) return {};
        Value document = json::parse(read->bytes, json::ReadOptions::lax());
        // A document that parses but is not an object counts as a failure, since the projections
        // look for its members.
        if (!document.is_object()) return {std::nullopt, true};
        return {std::move(document), false};
    } catch (const files::FileError& error) {
        // A folder that is not there yet holds no document yet.
        if (error.kind() == files::FileErrorKind::not_found) return {};
        return {std::nullopt, true};
    } catch (...) {
        return {std::nullopt, true};
    }
}

std::optional<Value> load_account_state(const std::optional<std::filesystem::path>& state_dir,
                                        std::string_view compat_account_id) {
    // Drops the failure flag, so an absent document and an unreadable one look the same to this
    // caller.
    return read_account_state(state_dir, compat_account_id).document;
}

// Lists the hunts and, separately, all harvests in one flat array, in which each row's `hunt`
// refers to a hunt's `index`. The unavailable form still carries both arrays, empty, so a reader
// can iterate without checking.
Value hunt_history(const Value* document, const Value* seed) {
    try {
        const History history = build_history(document, seed);
        if (!history.available) {
            return Value(json::Object{{"available", false},
                                      {"reason", history.reason},
                                      {"hunts", json::Array{}},
                                      {"harvests", json::Array{}}});
        }
        json::Array hunts;
        json::Array harvests;
        std::int64_t counted = 0;
        std::int64_t em_total = 0;
        for (const Hunt& hunt : history.hunts) {
            hunts.emplace_back(json::Object{{"index", hunt.index},
                                            {"harvests", static_cast<std::int64_t>(hunt.harvests.size())},
                                            {"started_at", hunt.started_at},
                                            {"ended_at", hunt.ended_at},
                                            {"duration", hunt.duration},
                                            {"reserve_id", hunt.reserve_id},
                                            {"multiplayer", hunt.multiplayer},
                                            {"is_host", hunt.is_host}});
            for (const Harvest& h : hunt.harvests) {
                Value row = harvest_row_with_hunt(h, hunt.index);
                if (row.at("counted_toward_progression").as_bool()) ++counted;
                const Value& em = row.at("em_awarded");
                // Only int64 awards are added. An award that would overflow the total is passed
                // over and the total keeps its last valid value.
                if (em.is_int64()) {
                    std::int64_t next = 0;
                    if (!__builtin_add_overflow(em_total, em.as_int64(), &next)) em_total = next;
                }
                harvests.push_back(std::move(row));
            }
        }
        json::Array not_recorded;
        // Without sessions no hunt has a start, duration or reserve, so these are named as gaps.
        // The two entries below are listed in either case.
        if (!history.has_sessions) {
            not_recorded = {"hunt start time", "hunt duration", "reserve"};
        }
        not_recorded.emplace_back("lodge");
        not_recorded.emplace_back("species (except where an authoritative score row exists)");
        // Both sizes must be read before the arrays are moved into the result below, since a
        // moved-from array no longer has a dependable size.
        const auto harvest_count = static_cast<std::int64_t>(harvests.size());
        const auto hunt_count = static_cast<std::int64_t>(hunts.size());
        return Value(json::Object{{"available", true},
                                  {"hunts", std::move(hunts)},
                                  {"harvests", std::move(harvests)},
                                  {"totals", json::Object{{"hunts", hunt_count},
                                                          {"harvests", harvest_count},
                                                          {"counted_toward_progression", counted},
                                                          {"em_awarded", em_total}}},
                                  {"not_recorded", std::move(not_recorded)}});
    } catch (...) {
        // An unexpected exception gives the same answer as a missing document, so the caller has
        // one unavailable shape to handle.
        return Value(json::Object{
            {"available", false}, {"reason", "no-state"}, {"hunts", json::Array{}}, {"harvests", json::Array{}}});
    }
}

// Tries the shared progression projection first and rebuilds the rows from the raw unlocks only if
// that throws. A missing domain, or a failure in both, gives an empty array.
Value achievement_stats(const Value* document) {
    const Value* progression = domain_of(document, "progression");
    if (progression == nullptr || !progression->is_object()) return Value(json::Array{});
    try {
        server::progression::AchievementStatsSources sources;
        sources.statistics_state = domain_of(document, "statistics");
        return server::progression::build_achievement_stats(*progression, sources);
    } catch (const std::exception&) {
        // The service's projection refuses this domain: read the unlock rows.
    }
    try {
        struct Row {
            std::map<std::int64_t, std::int64_t> triggers;  // threshold -> at
            std::int64_t category_id = 0, group_id = 0, value = 0;
        };
        std::map<std::int64_t, Row> rows;
        const Value* unlocks = progression->find("unlocks");
        // Only a list of unlocks is used; passing nullptr makes rows_of return nothing for any
        // other kind.
        for (const Value* unlock : rows_of(unlocks != nullptr && unlocks->is_array() ? unlocks : nullptr)) {
            const Value* id = member(unlock, "id");
            const Value* threshold = member(unlock, "threshold");
            const Value* at = member(unlock, "at");
            if (!is_int(id) || !is_number(threshold) || !is_number(at)) continue;
            // Must be evaluated before operator[] on the next line, which creates the row and
            // would make the id look already seen. Category and group thus come from the first
            // valid unlock of an id.
            const bool first = !rows.contains(id->as_int64());
            Row& row = rows[id->as_int64()];
            if (first) {
                const Value* category = member(unlock, "category_id");
                const Value* group = member(unlock, "group_id");
                row.category_id = is_int(category) ? category->as_int64() : 0;
                row.group_id = is_int(group) ? group->as_int64() : 0;
            }
            const std::int64_t earned = cut(*threshold);
            // A repeated threshold keeps the time of the last unlock. Thresholds are cut to
            // integers, so 10.7 and 10 share one entry.
            row.triggers.insert_or_assign(earned, cut(*at));
            if (const Value* value = member(unlock, "value"); is_number(value)) row.value = std::max(row.value, cut(*value));
            // The value is at least the highest threshold earned: unlocks at 10 and 50 with a
            // reported value of 37 give 50.
            row.value = std::max(row.value, earned);
        }
        json::Array out;
        for (const auto& [id, row] : rows) {
            json::Object triggers;
            for (const auto& [threshold, at] : row.triggers) triggers.insert_or_assign(std::to_string(threshold), at);
            out.emplace_back(json::Object{{"triggers", std::move(triggers)},
                                          {"category_id", row.category_id},
                                          {"group_id", row.group_id},
                                          {"value", row.value},
                                          {"id", id}});
        }
        return Value(std::move(out));
    } catch (...) {
        return Value(json::Array{});
    }
}

// Counts earned thresholds, not achievements: one achievement unlocked at 10 and at 50 adds 2.
std::int64_t earned_achievement_count(const Value* document) {
    std::int64_t count = 0;
    const Value rows = achievement_stats(document);
    for (const Value& row : rows.as_array()) {
        if (const Value* triggers = member(&row, "triggers"); triggers != nullptr && triggers->is_object()) {
            count += static_cast<std::int64_t>(triggers->as_object().size());
        }
    }
    return count;
}

// Values of the wrong type fall back to an empty background and a score of 0, so the four fields
// are present with a usable type.
Value user_profile(const Value* document, const Value& hunterscore, const Value& background) {
    return Value(json::Object{{"background", background.is_string() ? background : Value("")},
                              {"earned_achievements", earned_achievement_count(document)},
                              {"hunterscore", hunterscore.is_integer() ? hunterscore : Value(0)},
                              {"ribbon", ""}});
}

Value public_user_expedition(const Value* document, const Value* seed, std::optional<std::int64_t> expedition_id) {
    json::Array kills;
    Value expedition;
    try {
        const History history = build_history(document, seed);
        const Hunt* latest = nullptr;
        for (const Hunt& hunt : history.hunts) {
            // The expedition id is compared with the hunt's number from build_history. Hunts
            // without harvests are passed over even when asked for by number; without an id the
            // highest-numbered hunt with a harvest is chosen.
            if (hunt.harvests.empty() || (expedition_id && hunt.index != *expedition_id)) continue;
            if (latest == nullptr || hunt.index > latest->index) latest = &hunt;
        }
        if (latest != nullptr) {
            std::vector<std::pair<double, Value>> ordered;
            for (const Harvest& h : latest->harvests) {
                const bool scored = is_number(&h.score);
                // Kept beside the row as the sort key. A harvest without a score time gets 0 and
                // so lands after those with a positive time.
                const double confirm = is_number(&h.scored_at) ? number_of(h.scored_at) : 0.0;
                json::Object kill{{"ethical", !h.disqualified},
                                  {"trophy_integrity", 100.0},
                                  {"score", h.disqualified ? Value() : h.score},
                                  {"wound_time", 0.0},
                                  {"confirmTs", is_number(&h.scored_at) ? h.scored_at : Value(0)},
                                  {"photo", nullptr},
                                  {"harvest_value", 100.0},
                                  {"scoreType", h.score_type.is_string() ? h.score_type : Value("")}};
                // A disqualified kill has `ethical` false, a null score and weight 0. Otherwise
                // the weight is the whole part of the score, so 123.9 gives 123.
                json::Object row{{"hits", json::Array{}},
                                 {"expeditionId", latest->index},
                                 {"speciesName", h.species.is_string() ? h.species : Value("")},
                                 {"weight", scored && !h.disqualified ? cut(h.score) : 0},
                                 {"gender", 0},
                                 {"kill", std::move(kill)},
                                 {"userId", 0},
                                 {"species", h.species_id.is_int64() ? h.species_id : Value()},
                                 {"texture", 0},
                                 {"id", h.kill_id}};
                ordered.emplace_back(confirm, Value(std::move(row)));
            }
            // Newest first. The sort is stable, so kills with equal times keep the ascending kill
            // order set by build_history.
            std::stable_sort(ordered.begin(), ordered.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (auto& [ignored, row] : ordered) kills.push_back(std::move(row));
            // Only `id` comes from the history; the other fields are fixed values that complete
            // the shape.
            expedition = Value(json::Object{{"map", 0},
                                            {"z", 0.0},
                                            {"x", 0.0},
                                            {"y", 0.0},
                                            {"location_id", nullptr},
                                            {"end_ts", 0},
                                            {"start_ts", 0.0},
                                            {"id", latest->index},
                                            {"reserve", 0}});
        }
    } catch (...) {
        // Discards kills already collected, so the answer never pairs them with a null expedition.
        kills.clear();
        expedition = Value();
    }
    json::Object stats{{"data", json::Object{{"achievements", json::Array{}}, {"weapon", json::Object{}}, {"animal", json::Object{}}}},
                       {"distance", 0},
                       {"duration", 0}};
    return Value(json::Object{{"stats", std::move(stats)},
                              {"antler_collectables", json::Array{}},
                              {"kills", std::move(kills)},
                              {"expedition", std::move(expedition)}});
}

std::optional<Value> harvest_detail(const Value* document, std::string_view harvest_id, const Value* seed) {
    try {
        // Text that is not an integer ends here, before the history is built.
        const std::optional<std::int64_t> wanted = detail::lenient_integer(harvest_id);
        if (!wanted) return std::nullopt;
        const History history = build_history(document, seed);
        for (const Hunt& hunt : history.hunts) {
            for (const Harvest& h : hunt.harvests) {
                if (h.kill_id != *wanted) continue;
                // The first match settles the answer: a disqualified or unscored harvest, or one
                // without a species id, has no detail and the search does not go on.
                if (h.disqualified || !is_number(&h.score) || !is_number(&h.scored_at) || !h.species_id.is_int64()) {
                    return std::nullopt;
                }
                // A species without a known name gives an empty define, and then the base texture
                // stays empty too. For "Red Fox" the define is RED_FOX and the texture
                // red_fox_tset1_DIF.dds.
                const std::string define = detail::species_define(h.species.is_string() ? &h.species : nullptr);
                std::string lower_define = define;
                for (char& c : lower_define) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                return Value(json::Object{{"antlers_score_percentage", 0.0},
                                          {"antlers_seed", h.kill_id},
                                          {"base_texture", define.empty() ? std::string() : lower_define + "_tset1_DIF.dds"},
                                          {"expedition_id", hunt.index},
                                          {"expedition_is_closed", true},
                                          {"fur_texture", ""},
                                          {"gender", 0},
                                          {"holed", 0},
                                          {"is_skull", false},
                                          {"reserve_id", 0},
                                          {"scale", 1},
                                          {"score", h.score},
                                          {"score_type", h.score_type.is_string() ? h.score_type : Value("")},
                                          {"species", h.species_id},
                                          {"species_define", define},
                                          {"taxidermized", false},
                                          {"texture_id", 0},
                                          {"timestamp", utc_text(number_of(h.scored_at))},
                                          {"weight", cut(h.score)}});
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

Value skill_list(const Value* document) {
    // The same empty shape answers both a missing skills domain and a projection that throws, so
    // the three keys are there either way.
    const Value empty{json::Object{{"spotting", json::Array{}}, {"tracking", json::Array{}}, {"weapon", json::Object{}}}};
    const Value* skills = domain_of(document, "skills");
    if (skills == nullptr) return empty;
    try {
        return server::progression::project_skill_list_read(*skills);
    } catch (...) {
        return empty;
    }
}

namespace detail {

// Same evaluation as derive_rank_values, but returned as a double, so an exact sum above 2^53 may
// be rounded.
double eval_rank_expression(const Value& expression, const Value& data, const DefineMaps& defines) {
    return eval_rank_sum(expression, data, defines).value();
}

// Turns a display name into a define: letters and digits are upper-cased, each run of other
// characters becomes one underscore, and the ends are trimmed. "Red Fox (Male)" gives
// RED_FOX_MALE. A missing name or invalid UTF-8 gives an empty string.
std::string species_define(const Value* name) {
    if (name == nullptr || !name->is_string()) return {};
    std::string out;
    try {
        const std::optional<std::u32string> cps = decode_all(name->as_string());
        if (!cps) return {};
        for (const char32_t cp : *cps) {
            std::string one;
            // Each code point is encoded again on its own, so text::upper receives a whole
            // character and not single bytes of one.
            utf8::append(one, cp);
            const bool alnum = is_alphanumeric(cp);
            if (alnum) {
                out += text::upper(one);
            } else if (out.empty() || out.back() != '_') {
                out += '_';
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    while (!out.empty() && out.front() == '_') out.erase(out.begin());
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// Accepts what Python's int() accepts for decimal text: surrounding whitespace, one sign, digits
// of any script and single underscores between digits. " +1_000 " gives 1000, while "1__0", "1_"
// and "+" give nothing.
std::optional<std::int64_t> lenient_integer(std::string_view text) {
    const std::optional<std::u32string> decoded = decode_all(text);
    if (!decoded) return std::nullopt;
    const std::u32string& cps = *decoded;
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && text::is_whitespace(cps[begin])) ++begin;
    while (end > begin && text::is_whitespace(cps[end - 1])) --end;
    bool negative = false;
    if (begin < end && (cps[begin] == U'+' || cps[begin] == U'-')) {
        negative = cps[begin] == U'-';
        ++begin;
    }
    if (begin == end) return std::nullopt;
    std::int64_t value = 0;
    bool last_underscore = true;  // no leading underscore
    for (std::size_t i = begin; i < end; ++i) {
        if (cps[i] == U'_') {
            if (last_underscore) return std::nullopt;
            last_underscore = true;
            continue;
        }
        const std::optional<int> digit = text::decimal_digit_value(cps[i]);
        if (!digit) return std::nullopt;
        // The magnitude is built as a positive number, so anything above 9223372036854775807 is
        // refused with either sign. This also means the negation at the end cannot overflow.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, *digit, &value)) {
            return std::nullopt;
        }
        last_underscore = false;
    }
    // Still set when the text ended in an underscore.
    if (last_underscore) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace detail

}  // namespace brackmoor::launcher::gate_profile
