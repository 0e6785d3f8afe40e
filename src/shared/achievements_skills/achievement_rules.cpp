/*
 * Turns a JSON document of achievement definitions into checked rules and works out, from a
 * statistics value, how far a rule has got and which of its triggers are reached. Loading hashes
 * the evidence configuration into a contract digest, checks the source bytes against their lengths
 * and SHA-256 digests, parses the definitions, and lets the catalogue constructor compare a digest
 * of the resulting rules. A selector text becomes a family and, for three families, a symbol.
 * Evaluation resolves that symbol to an id through the symbol table and looks the id up as a
 * decimal key. No state outlives a call, and a refusal leaves no partial result.
 */
#include "shared/achievements_skills/achievement_rules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::int64_t MAX_ID = 2'147'483'647;
// 2^63-1, the largest int64, so a sum of counters has to be guarded before the addition and not
// after it.
constexpr std::int64_t MAX_COUNTER = 9'223'372'036'854'775'807;
constexpr std::size_t MAX_DEFINE_LENGTH = 64;
// MAX_ID has ten decimal digits, so the text of a valid id always fits.
constexpr std::size_t MAX_COUNTER_KEY_DIGITS = 10;

// The noreturn mark matters to callers: selector_of ends in a call to fail without a return, and
// the switch in parse_definitions has no break after its cases.
[[noreturn]] void fail(const char* sentence) { throw AchievementRuleError(sentence); }
[[noreturn]] void fail_label(const char* label, const char* tail) {
    throw AchievementRuleError(std::string(label) + tail);
}

// Indexed by the enumeration value, so the order must follow AchievementValueFamily. The names go
// into both the input contract and the rule projection, so renaming one changes both digests.
constexpr std::array<std::string_view, ACHIEVEMENT_VALUE_FAMILY_COUNT> FAMILY_NAMES = {
    "animal_all",          "animal_species", "weapon_all_ammunition",
    "distance_kilometres", "duration_hours", "daily_mission_days"};

// The supported document's family counts, in enumeration order.
constexpr std::array<std::size_t, ACHIEVEMENT_VALUE_FAMILY_COUNT> SUPPORTED_FAMILY_COUNTS = {1, 51, 117, 1, 1, 3};

// The exact member set of one definition. rule_of compares the count as well as the names, so a
// key added here becomes required in each definition.
constexpr std::array<std::string_view, 17> DEFINITION_KEYS = {
    "id",          "type",        "group",        "title",          "value",         "hidden",
    "titles",      "category",    "icon_url",     "triggers",       "conditions",    "difficulty",
    "description", "group_title", "steam_prefix", "category_title", "steam_triggers"};

// Guards the arrays indexed by family, since an enum class can hold a value outside its
// enumerators after a cast.
std::size_t family_index(AchievementValueFamily family) {
    const auto index = static_cast<std::size_t>(family);
    if (index >= ACHIEVEMENT_VALUE_FAMILY_COUNT) fail("achievement family is invalid");
    return index;
}

bool is_upper_or_digit(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Stricter than a define only in its first character: "A7" passes, while "7A" is a define but no
// store prefix. The define check runs first and refuses empty text, which makes front() valid
// here.
bool is_store_prefix(std::string_view text) noexcept {
    return is_achievement_define(text) && text.front() >= 'A' && text.front() <= 'Z';
}

// Uppercase is required because the digests computed here are uppercase and are compared as text;
// a lowercase digest of the same bytes would not match.
bool is_upper_digest(std::string_view text) { return crypto::is_hex(text, 64, crypto::HexCase::upper); }

// Both bounds are inclusive. A value that is not an int64 gives the same empty result as one out
// of range, and each caller picks its own sentence.
std::optional<std::int64_t> int_in(const Value& v, std::int64_t low, std::int64_t high) {
    if (!v.is_int64() || v.as_int64() < low || v.as_int64() > high) return std::nullopt;
    return v.as_int64();
}

// A ladder: 1 to 32 (or 0 to 32) strictly ascending integers 1..2^63-1.
bool is_ladder(const std::vector<std::int64_t>& values, bool allow_empty) {
    if (values.size() > ACHIEVEMENT_MAX_TRIGGERS || (!allow_empty && values.empty())) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The first value has no predecessor, so only the lower bound applies to it. Equal
        // neighbours are refused: 1, 10, 10 fails where 1, 10, 11 passes. The threshold projection
        // and the binary search in rule_of depend on this order.
        if (values[i] < 1 || (i > 0 && values[i] <= values[i - 1])) return false;
    }
    return true;
}

// Converts the elements first and leaves length and order to is_ladder, so a single wrong element
// refuses the whole array.
std::optional<std::vector<std::int64_t>> ladder_of(const Value& v, bool allow_empty) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Value& item : v.as_array()) {
        const auto n = int_in(item, 1, MAX_COUNTER);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    if (!is_ladder(out, allow_empty)) return std::nullopt;
    return out;
}

bool is_display_string(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    // The limit counts code points, not bytes, so text outside ASCII may take more bytes than the
    // limit.
    const auto count = utf8::code_point_count(s);
    if (!count || *count > ACHIEVEMENT_MAX_DISPLAY_CHARACTERS) return false;
    for (const char c : s) {
        // The cast is needed where char is signed: bytes of 0x80 and above would be negative there
        // and be taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return text::is_nfc(s);
}

// Whether a number written with a fraction or an exponent appears in the
// text before `offset` (the reader stops at the first repeated key; the
// document's first fault decides the sentence).
bool fractional_number_before(std::string_view raw, std::size_t offset) {
    // The clamp keeps the scan inside the text even if the reported offset lies past its end.
    const std::size_t end = std::min(offset, raw.size());
    for (std::size_t i = 0; i < end; ++i) {
        const char c = raw[i];
        if (c == '"') {
            // String contents are skipped, so the dot in a title such as "No. 5" is not taken for
            // a fraction. The loop ends on the closing quote and the outer loop steps past it.
            for (++i; i < end && raw[i] != '"'; ++i) {
                // Steps over the escaped character, so that an escaped quote does not end the
                // string early.
                if (raw[i] == '\\') ++i;
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            for (; i < end; ++i) {
                const char d = raw[i];
                if (d == '.' || d == 'e' || d == 'E') return true;
                // The character ending a number is skipped by the outer loop's step. In JSON it is
                // white space, a comma or a closing bracket, never the quote that opens a string,
                // so nothing is missed.
                if (!(d == '-' || d == '+' || (d >= '0' && d <= '9'))) break;
            }
        }
    }
    return false;
}

// Searches nested arrays and objects to any depth, so a non-integer number is refused even under a
// member that rule_of would not read as a number.
bool holds_double(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::number: return true;
        case Value::Kind::array: return std::any_of(v.as_array().begin(), v.as_array().end(), holds_double);
        case Value::Kind::object:
            return std::any_of(v.as_object().begin(), v.as_object().end(),
                               [](const auto& m) { return holds_double(m.second); });
        default: return false;
    }
}

// The size limit is tested before the parser sees the text, and the kind of fault picks one of
// three sentences.
Value parse_definitions(std::string_view raw) {
    if (raw.empty() || raw.size() > ACHIEVEMENT_DOCUMENT_MAX_BYTES) fail("achievement definition document is invalid");
    Value doc;
    try {
        doc = json::parse(raw);
    } catch (const json::ParseError& error) {
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key:
                // A parse that stopped at a repeated key leaves no tree for holds_double to
                // search, so the raw text before the key is scanned instead. In {"id":1.5,"id":2}
                // the 1.5 comes first, and the number sentence wins over the duplicate one.
                if (fractional_number_before(raw, error.offset())) fail("achievement definition number is invalid");
                fail("achievement definition contains a duplicate JSON key");
            case json::ParseErrorKind::constant:
            case json::ParseErrorKind::non_finite: fail("achievement definition number is invalid");
            default: fail("achievement definition document is invalid");
        }
    }
    if (holds_double(doc)) fail("achievement definition number is invalid");
    return doc;
}

// Maps the selector text to a family by its dot-separated parts. Text that is no string, empty or
// too long is called invalid; well-formed text matching no pattern is called unsupported.
AchievementValueSelector selector_of(const Value& v) {
    if (!v.is_string()) fail("achievement value selector is invalid");
    const std::string& text = v.as_string();
    const auto count = utf8::code_point_count(text);
    if (!count || *count < 1 || *count > ACHIEVEMENT_MAX_SELECTOR_CHARACTERS)
        fail("achievement value selector is invalid");
    // The parts are views into the string held by the JSON value, so a symbol is copied into its
    // own std::string before it goes into the selector.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (true) {
        const std::size_t dot = rest.find('.');
        // At the last part dot is npos and substr takes the rest. Empty parts are kept:
        // "distance." gives "distance" and "", two parts, and so is not the distance selector.
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    using F = AchievementValueFamily;
    if (parts.size() == 1 && parts[0] == "distance") return {F::distance_kilometres, std::nullopt};
    if (parts.size() == 1 && parts[0] == "duration") return {F::duration_hours, std::nullopt};
    if (parts.size() == 3 && parts[0] == "animal" && parts[2] == "ethical_kills") {
        // The star has to be tested before the define: it selects the total over the animal rows,
        // and it could not pass as a define anyway. For "animal.BEAR.ethical_kills" the symbol is
        // BEAR.
        if (parts[1] == "*") return {F::animal_all, std::nullopt};
        if (is_achievement_define(parts[1])) return {F::animal_species, std::string(parts[1])};
    }
    if (parts.size() == 4 && parts[0] == "weapon" && parts[2] == "*" && parts[3] == "ethical_kills" &&
        is_achievement_define(parts[1])) {
        return {F::weapon_all_ammunition, std::string(parts[1])};
    }
    if (parts.size() == 3 && parts[0] == "daily_missions" && parts[2] == "days" &&
        (parts[1] == "EASY" || parts[1] == "HARD" || parts[1] == "MEDIUM")) {
        return {F::daily_mission_days, std::string(parts[1])};
    }
    fail("achievement value selector is unsupported");
}

// Checks one definition and keeps only its ids, selector and triggers; the display and Steam
// members are validated and then dropped. The two sets belong to the caller and carry the
// identities seen so far from one definition to the next. The order of checks decides which
// sentence a definition with several faults gets.
AchievementRule rule_of(const Value& item, std::set<std::int64_t>& ids,
                        std::set<std::pair<std::int64_t, std::int64_t>>& pairs) {
    // Equal size plus the presence of each expected key means that no unknown key can be there,
    // and the at() calls below find their members.
    if (!item.is_object() || item.as_object().size() != DEFINITION_KEYS.size() ||
        !std::all_of(DEFINITION_KEYS.begin(), DEFINITION_KEYS.end(),
                     [&](std::string_view k) { return item.as_object().contains(k); })) {
        fail("achievement definition schema is invalid");
    }
    const auto id = int_in(item.at("id"), 0, MAX_ID);
    const auto category = int_in(item.at("category"), 0, MAX_ID);
    const auto group = int_in(item.at("group"), 0, MAX_ID);
    if (!id || !category || !group) fail("achievement identifier is invalid");
    // An id must be unique by itself, and so must the pair of category and group. Two definitions
    // may share category 3 if their groups differ.
    if (!ids.insert(*id).second || !pairs.insert({*category, *group}).second) {
        fail("achievement definition identity is invalid");
    }
    const Value& type = item.at("type");
    if (!type.is_string() || type.as_string() != "incremental") fail("achievement rule type is unsupported");
    // The member must be present and null. A definition with conditions is refused, not loaded
    // with the conditions ignored, because evaluation has no step that would apply them.
    if (!item.at("conditions").is_null()) fail("achievement conditions are unsupported");
    if (!item.at("difficulty").is_null() || !item.at("hidden").is_null()) {
        fail("achievement definition variant is unsupported");
    }
    for (const char* key : {"category_title", "description", "group_title", "icon_url", "title"}) {
        if (!is_display_string(item.at(key))) fail("achievement display metadata is invalid");
    }
    const Value& prefix = item.at("steam_prefix");
    if (!prefix.is_string() || !is_store_prefix(prefix.as_string())) fail("achievement Steam metadata is invalid");
    const Value& titles = item.at("titles");
    if (!titles.is_array() || titles.as_array().size() > ACHIEVEMENT_MAX_TITLES ||
        !std::all_of(titles.as_array().begin(), titles.as_array().end(), is_display_string)) {
        fail("achievement string array is invalid");
    }
    const auto triggers = ladder_of(item.at("triggers"), false);
    if (!triggers) fail_label("achievement triggers", " are invalid");
    // There may be fewer titles than triggers but not more: three triggers allow at most three
    // titles.
    if (titles.as_array().size() > triggers->size()) fail("achievement titles are invalid");
    const auto steam = ladder_of(item.at("steam_triggers"), true);
    // Each Steam trigger must also be one of the rule's own triggers; an empty list passes. With
    // triggers 1, 10, 50 the list 10, 50 is accepted and 10, 20 is not. The binary search is valid
    // because ladder_of has already proved the ascending order.
    if (!steam || !std::all_of(steam->begin(), steam->end(), [&](std::int64_t t) {
            return std::binary_search(triggers->begin(), triggers->end(), t);
        })) {
        fail("achievement Steam triggers are invalid");
    }
    return AchievementRule(*id, *category, *group, selector_of(item.at("value")), *triggers);
}

// ---- evaluation ------------------------------------------------------------

bool is_counter_key(std::string_view key) {
    if (key.empty() || key.size() > MAX_COUNTER_KEY_DIGITS) return false;
    if (key.size() > 1 && key.front() == '0') return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses an absent section (a null pointer from find) as well as a malformed one, unlike a
// missing row, which counts as zero. The shape of each row is checked even when the caller needs
// just one, but the counters inside are checked only when read. The returned reference points into
// the statistics value.
const Object& counter_map(const Value* map, const char* label) {
    if (map == nullptr || !map->is_object() || map->as_object().size() > ACHIEVEMENT_MAX_COUNTER_ROWS) {
        fail_label(label, " are invalid");
    }
    for (const auto& [key, row] : map->as_object()) {
        if (!is_counter_key(key) || !row.is_object()) fail_label(label, " are invalid");
    }
    return map->as_object();
}

// An absent member counts as zero. One that is present but negative or not an integer is refused,
// so damaged data cannot pass for no progress.
std::int64_t counter_of(const Value& row, const char* member) {
    const Value* counter = row.find(member);
    if (counter == nullptr) return 0;
    const auto n = int_in(*counter, 0, MAX_COUNTER);
    if (!n) fail_label("achievement counter", " is invalid");
    return *n;
}

std::int64_t add_guarded(std::int64_t sum, std::int64_t term) {
    // Comparing with the remaining room avoids signed overflow, which is undefined behaviour. Both
    // operands must be non-negative: with sum at MAX_COUNTER - 5, a term of 5 is accepted and 6 is
    // refused.
    if (term > MAX_COUNTER - sum) fail("achievement counter sum is invalid");
    return sum + term;
}

std::int64_t symbol_id(const AchievementSymbolTable::Map& map, const std::optional<std::string>& symbol) {
    // Dereferences without a test, relying on the selector constructor, which guarantees a symbol
    // for the families that reach this call.
    const auto found = map.find(*symbol);
    if (found == map.end()) fail("achievement symbol is unresolved");
    return found->second;
}

// A missing total is refused here, whereas a missing counter in a row is zero. The division rounds
// down: 1999 by 1000 gives 1, and 3599 by 3600 gives 0.
std::int64_t total_of(const Value& statistics, const char* member, const char* label, std::int64_t divisor) {
    const Value* total = statistics.find(member);
    const auto n = total == nullptr ? std::nullopt : int_in(*total, 0, MAX_COUNTER);
    if (!n) fail_label(label, " is invalid");
    return *n / divisor;
}

Value digest_value(const std::string& digest, std::size_t length) {
    return Value(Object{{"length", static_cast<std::int64_t>(length)}, {"sha256", digest}});
}

}  // namespace

std::string_view family_name(AchievementValueFamily family) { return FAMILY_NAMES[family_index(family)]; }

bool family_has_symbol(AchievementValueFamily family) {
    // Called only for its range check; the result is not needed.
    family_index(family);
    return family == AchievementValueFamily::animal_species ||
           family == AchievementValueFamily::weapon_all_ammunition ||
           family == AchievementValueFamily::daily_mission_days;
}

// Plain ASCII comparison, independent of the locale. The first character may not be an underscore,
// so "A_1" passes and "_A1" does not. The define grammar quoted in the input contract states the
// same rule and has to change with it.
bool is_achievement_define(std::string_view text) noexcept {
    if (text.empty() || text.size() > MAX_DEFINE_LENGTH || !is_upper_or_digit(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return is_upper_or_digit(c) || c == '_'; });
}

AchievementValueSelector::AchievementValueSelector(AchievementValueFamily family, std::optional<std::string> symbol)
    : family_(family), symbol_(std::move(symbol)) {
    // Tested before family_has_symbol, which would throw the family sentence instead of the
    // selector one.
    if (static_cast<std::size_t>(family) >= ACHIEVEMENT_VALUE_FAMILY_COUNT) fail("achievement selector is invalid");
    const bool named = family_has_symbol(family);
    // Keeps the invariant that a symbol exists exactly when the family needs one, and that it is a
    // valid define. symbol_id and the coverage check dereference the symbol because of this.
    if (named != symbol_.has_value() || (named && !is_achievement_define(*symbol_))) {
        fail("achievement selector is invalid");
    }
}

// Repeats the range and ladder checks of the parser, so a rule built directly obeys the same
// limits as one read from a document. Zero is a valid id, but an empty trigger list is not valid.
AchievementRule::AchievementRule(std::int64_t achievement_id, std::int64_t category_id, std::int64_t group_id,
                                 AchievementValueSelector selector, std::vector<std::int64_t> triggers)
    : achievement_id_(achievement_id),
      category_id_(category_id),
      group_id_(group_id),
      selector_(std::move(selector)),
      triggers_(std::move(triggers)) {
    for (const std::int64_t id : {achievement_id_, category_id_, group_id_}) {
        if (id < 0 || id > MAX_ID) fail("achievement identity is invalid");
    }
    if (!is_ladder(triggers_, false)) fail_label("achievement triggers", " are invalid");
}

// Describes the inputs, limits and evaluation rules as one JSON value whose digest identifies
// them. Each literal is part of the hashed text, so even a change of wording gives a new digest.
Value achievement_rule_input_contract(const AchievementRuleEvidence& evidence) {
    for (const std::string* digest :
         {&evidence.definitions_sha256, &evidence.achievement_source_sha256, &evidence.condition_source_sha256,
          &evidence.hunter_constants_source_sha256, &evidence.associated_client_executable_sha256,
          &evidence.supported_rule_projection_sha256}) {
        if (!is_upper_digest(*digest)) fail("achievement rule evidence configuration is invalid");
    }
    Object family_counts;
    for (std::size_t i = 0; i < ACHIEVEMENT_VALUE_FAMILY_COUNT; ++i) {
        family_counts.insert_or_assign(FAMILY_NAMES[i], static_cast<std::int64_t>(SUPPORTED_FAMILY_COUNTS[i]));
    }
    Object selectors{
        {"animal_all", "animal.*.ethical_kills"},
        {"animal_species", "animal.<DEFINE>.ethical_kills"},
        {"weapon_all_ammunition", "weapon.<DEFINE>.*.ethical_kills"},
        {"distance_kilometres", "distance"},
        {"duration_hours", "duration"},
        {"daily_mission_days", "daily_missions.<EASY|MEDIUM|HARD>.days"},
    };
    // The grammars and the evaluation section are written out by hand. The divisors 1000 and 3600,
    // for instance, appear again in evaluate_achievement_value, and a change to one place must be
    // made in the other.
    Object contract{
        {"schema", std::string(achievement_rules::INPUT_CONTRACT_SCHEMA_VERSION)},
        {"algorithm_version", std::string(achievement_rules::ALGORITHM_VERSION)},
        {"catalogue_schema", std::string(achievement_rules::CATALOGUE_SCHEMA_VERSION)},
        {"provenance_schema", std::string(achievement_rules::PROVENANCE_SCHEMA_VERSION)},
        {"rule_projection_schema", std::string(achievement_rules::RULE_PROJECTION_SCHEMA_VERSION)},
        {"evidence",
         Value(Object{
             {std::string(DEFINITIONS_EVIDENCE_NAME),
              digest_value(evidence.definitions_sha256, DEFINITIONS_EVIDENCE_LENGTH)},
             {std::string(ACHIEVEMENT_SOURCE_EVIDENCE_NAME),
              digest_value(evidence.achievement_source_sha256, ACHIEVEMENT_SOURCE_EVIDENCE_LENGTH)},
             {std::string(CONDITION_SOURCE_EVIDENCE_NAME),
              digest_value(evidence.condition_source_sha256, CONDITION_SOURCE_EVIDENCE_LENGTH)},
             {std::string(HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME),
              digest_value(evidence.hunter_constants_source_sha256, HUNTER_CONSTANTS_SOURCE_EVIDENCE_LENGTH)},
         })},
        {"associated_client_executable_sha256", evidence.associated_client_executable_sha256},
        {"supported_rule_projection_sha256", evidence.supported_rule_projection_sha256},
        {"definition_count", static_cast<std::int64_t>(SUPPORTED_ACHIEVEMENT_COUNT)},
        {"family_counts", Value(std::move(family_counts))},
        {"grammars", Value(Object{
                         {"define", "[A-Z0-9][A-Z0-9_]{0,63}"},
                         {"store_prefix", "[A-Z][A-Z0-9_]{0,63}"},
                         {"counter_key", "canonical decimal, at most 10 digits"},
                         {"selectors", Value(std::move(selectors))},
                     })},
        {"limits", Value(Object{
                       {"document_bytes", static_cast<std::int64_t>(ACHIEVEMENT_DOCUMENT_MAX_BYTES)},
                       {"definitions", static_cast<std::int64_t>(ACHIEVEMENT_MAX_DEFINITIONS)},
                       {"display_characters", static_cast<std::int64_t>(ACHIEVEMENT_MAX_DISPLAY_CHARACTERS)},
                       {"titles", static_cast<std::int64_t>(ACHIEVEMENT_MAX_TITLES)},
                       {"triggers", static_cast<std::int64_t>(ACHIEVEMENT_MAX_TRIGGERS)},
                       {"identifier_max", MAX_ID},
                       {"counter_max", MAX_COUNTER},
                       {"counter_rows", static_cast<std::int64_t>(ACHIEVEMENT_MAX_COUNTER_ROWS)},
                   })},
        {"evaluation", Value(Object{
                           {"distance_divisor", 1000},
                           {"duration_divisor", 3600},
                           {"rounding", "floor"},
                           {"missing_row", "zero"},
                           {"trigger_reached", "value >= trigger"},
                           {"sum_guard", "refuse above counter_max"},
                       })},
        {"authority", Value(Object{
                          {"historical_service_equivalent", false},
                          {"progression_authoritative", false},
                          {"reward_eligible", false},
                          {"steam_sync_eligible", false},
                          {"persistence_enabled", false},
                      })},
    };
    return Value(std::move(contract));
}

std::string achievement_rule_input_contract_sha256(const AchievementRuleEvidence& evidence) {
    return crypto::sha256_hex(json::to_achievement_rule_digest_json(achievement_rule_input_contract(evidence)),
                              crypto::HexCase::upper);
}

// Recomputes the contract digest from the evidence and compares it with the one passed in, so an
// instance cannot pair evidence with a digest that belongs to other evidence. A malformed evidence
// digest already throws during the recomputation.
AchievementRuleProvenance::AchievementRuleProvenance(const AchievementRuleEvidence& evidence,
                                                     std::string_view input_contract_sha256)
    : evidence_(evidence), input_contract_sha256_(input_contract_sha256) {
    if (achievement_rule_input_contract_sha256(evidence_) != input_contract_sha256_) {
        fail("achievement provenance is inconsistent");
    }
}

Value AchievementRuleProvenance::as_record() const {
    Object out;
    out.insert_or_assign("schema_version", std::string(achievement_rules::PROVENANCE_SCHEMA_VERSION));
    out.insert_or_assign("associated_client_executable_sha256", evidence_.associated_client_executable_sha256);
    out.insert_or_assign("achievement_source_sha256", evidence_.achievement_source_sha256);
    out.insert_or_assign("condition_source_sha256", evidence_.condition_source_sha256);
    out.insert_or_assign("hunter_constants_source_sha256", evidence_.hunter_constants_source_sha256);
    out.insert_or_assign("definitions_sha256", evidence_.definitions_sha256);
    // The record uses a shorter key than the evidence field and the contract, which both say
    // supported_rule_projection_sha256.
    out.insert_or_assign("rule_projection_sha256", evidence_.supported_rule_projection_sha256);
    out.insert_or_assign("algorithm_version", std::string(achievement_rules::ALGORITHM_VERSION));
    out.insert_or_assign("input_contract_sha256", input_contract_sha256_);
    out.insert_or_assign("provenance_exact", provenance_exact);
    out.insert_or_assign("historical_service_equivalent", historical_service_equivalent);
    out.insert_or_assign("progression_authoritative", progression_authoritative);
    out.insert_or_assign("reward_eligible", reward_eligible);
    out.insert_or_assign("steam_sync_eligible", steam_sync_eligible);
    out.insert_or_assign("persistence_enabled", persistence_enabled);
    return Value(std::move(out));
}

// Reduces the rules to what evaluation depends on; titles and other display text have no influence
// on the digest. The rules stay in the order given, so the same rules in another order hash
// differently.
Value achievement_rule_projection(const std::vector<AchievementRule>& rules) {
    Array out;
    out.reserve(rules.size());
    for (const AchievementRule& rule : rules) {
        Array triggers;
        for (const std::int64_t t : rule.triggers()) triggers.emplace_back(t);
        // Written as an explicit null for families without a symbol, so that each projected rule
        // has the same members.
        const auto& symbol = rule.selector().symbol();
        out.emplace_back(Object{
            {"achievement_id", rule.achievement_id()},
            {"category_id", rule.category_id()},
            {"group_id", rule.group_id()},
            {"selector_family", std::string(family_name(rule.selector().family()))},
            {"selector_symbol", symbol ? Value(*symbol) : Value()},
            {"triggers", Value(std::move(triggers))},
        });
    }
    return Value(Object{{"schema", std::string(achievement_rules::RULE_PROJECTION_SCHEMA_VERSION)},
                        {"rules", Value(std::move(out))}});
}

std::string achievement_rule_projection_sha256(const std::vector<AchievementRule>& rules) {
    return crypto::sha256_hex(json::to_achievement_rule_digest_json(achievement_rule_projection(rules)),
                              crypto::HexCase::upper);
}

// Accepts only the supported rule set, whoever built the vector. The cheap checks of schema, count
// and unique ids come first and give more exact sentences than the digest comparison that follows.
AchievementRuleCatalogue::AchievementRuleCatalogue(std::string_view schema_version, std::vector<AchievementRule> rules,
                                                   AchievementRuleProvenance provenance)
    : rules_(std::move(rules)), provenance_(std::move(provenance)) {
    if (schema_version != achievement_rules::CATALOGUE_SCHEMA_VERSION) fail("achievement catalogue schema is invalid");
    if (rules_.size() != SUPPORTED_ACHIEVEMENT_COUNT) fail("achievement catalogue coverage is invalid");
    std::set<std::int64_t> ids;
    for (const AchievementRule& rule : rules_) {
        if (!ids.insert(rule.achievement_id()).second) fail("achievement catalogue identity is invalid");
    }
    if (achievement_rule_projection_sha256(rules_) != provenance_.rule_projection_sha256()) {
        fail("achievement catalogue projection is invalid");
    }
}

// Ids are limited to 0..MAX_ID, so their decimal text is always a key that is_counter_key accepts.
// The row limit is the one used for the statistics maps.
AchievementSymbolTable::AchievementSymbolTable(Map animal_ids, Map weapon_ids, Map daily_mission_difficulty_ids)
    : animal_ids_(std::move(animal_ids)),
      weapon_ids_(std::move(weapon_ids)),
      daily_mission_difficulty_ids_(std::move(daily_mission_difficulty_ids)) {
    for (const Map* map : {&animal_ids_, &weapon_ids_, &daily_mission_difficulty_ids_}) {
        if (map->size() > ACHIEVEMENT_MAX_COUNTER_ROWS) fail("achievement symbol table is invalid");
        for (const auto& [name, id] : *map) {
            if (!is_achievement_define(name) || id < 0 || id > MAX_ID) fail("achievement symbol table is invalid");
        }
    }
}

// Checks the definitions without comparing them with the supported set, so a valid document of
// another size passes here. An empty array is refused.
std::vector<AchievementRule> parse_achievement_rule_document(std::string_view raw) {
    const Value doc = parse_definitions(raw);
    if (!doc.is_array() || doc.as_array().empty() || doc.as_array().size() > ACHIEVEMENT_MAX_DEFINITIONS) {
        fail("achievement definition document is invalid");
    }
    std::vector<AchievementRule> out;
    out.reserve(doc.as_array().size());
    // Both sets span the whole loop; this is how a definition is checked against the ones before
    // it.
    std::set<std::int64_t> ids;
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const Value& item : doc.as_array()) out.push_back(rule_of(item, ids, pairs));
    return out;
}

AchievementRuleCatalogue load_supported_achievement_rule_catalogue(const AchievementEvidenceSources& evidence_sources,
                                                                   const AchievementRuleEvidence& evidence) {
    // The contract digest first: a malformed configuration is its own fault.
    const std::string contract_sha256 = achievement_rule_input_contract_sha256(evidence);
    // Holds views and a reference into the evidence argument, so it must not outlive this call.
    struct Expected {
        std::string_view name;
        std::size_t length;
        const std::string& sha256;
    };
    const Expected expected[] = {
        {DEFINITIONS_EVIDENCE_NAME, DEFINITIONS_EVIDENCE_LENGTH, evidence.definitions_sha256},
        {ACHIEVEMENT_SOURCE_EVIDENCE_NAME, ACHIEVEMENT_SOURCE_EVIDENCE_LENGTH, evidence.achievement_source_sha256},
        {CONDITION_SOURCE_EVIDENCE_NAME, CONDITION_SOURCE_EVIDENCE_LENGTH, evidence.condition_source_sha256},
        {HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME, HUNTER_CONSTANTS_SOURCE_EVIDENCE_LENGTH,
         evidence.hunter_constants_source_sha256},
    };
    // The count refuses extra sources and the loop refuses missing ones. Since the names are known
    // to be present after it, the find calls below can be dereferenced directly.
    if (evidence_sources.size() != std::size(expected)) fail("achievement evidence set is invalid");
    for (const Expected& e : expected) {
        if (!evidence_sources.contains(e.name)) fail("achievement evidence set is invalid");
    }
    for (const Expected& e : expected) {
        const std::string& bytes = evidence_sources.find(e.name)->second;
        // The length is compared first, so that bytes of the wrong size are refused without being
        // hashed.
        if (bytes.size() != e.length ||
            !crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), e.sha256)) {
            fail("achievement evidence is not supported");
        }
    }
    // Parsing starts only after each source has matched its digest, so a fault found here concerns
    // the expected bytes and not a damaged copy.
    std::vector<AchievementRule> rules =
        parse_achievement_rule_document(evidence_sources.find(DEFINITIONS_EVIDENCE_NAME)->second);
    std::array<std::size_t, ACHIEVEMENT_VALUE_FAMILY_COUNT> counts{};
    for (const AchievementRule& rule : rules) ++counts[family_index(rule.selector().family())];
    // Both tests must hold, and each rule is counted once. The family counts add up to
    // 1+51+117+1+1+3 = 174, so they and SUPPORTED_ACHIEVEMENT_COUNT have to be changed together.
    if (rules.size() != SUPPORTED_ACHIEVEMENT_COUNT || counts != SUPPORTED_FAMILY_COUNTS) {
        fail("achievement catalogue coverage is invalid");
    }
    return AchievementRuleCatalogue(achievement_rules::CATALOGUE_SCHEMA_VERSION, std::move(rules),
                                    AchievementRuleProvenance(evidence, contract_sha256));
}

// Looks up each rule's symbol in the map for its family, so that missing entries are found before
// evaluation. A table that passes cannot make symbol_id fail for a rule of this catalogue.
void validate_achievement_symbol_coverage(const AchievementRuleCatalogue& catalogue,
                                          const AchievementSymbolTable& symbols) {
    for (const AchievementRule& rule : catalogue.rules()) {
        const AchievementSymbolTable::Map* map = nullptr;
        switch (rule.selector().family()) {
            case AchievementValueFamily::animal_species: map = &symbols.animal_ids(); break;
            case AchievementValueFamily::weapon_all_ammunition: map = &symbols.weapon_ids(); break;
            case AchievementValueFamily::daily_mission_days: map = &symbols.daily_mission_difficulty_ids(); break;
            // Continues the loop over the rules, not the switch: families without a symbol need no
            // entry, and map would still be null below.
            default: continue;
        }
        if (!map->contains(*rule.selector().symbol())) fail("achievement symbol coverage is incomplete");
    }
}

// Computes one non-negative value for a rule. Distance and duration are read from the top level
// and return early, so they work without a "data" member; the other families require one.
std::int64_t evaluate_achievement_value(const AchievementRule& rule, const Value& statistics,
                                        const AchievementSymbolTable& symbols) {
    if (!statistics.is_object()) fail("achievement evaluation input is invalid");
    const AchievementValueSelector& selector = rule.selector();
    switch (selector.family()) {
        case AchievementValueFamily::distance_kilometres:
            return total_of(statistics, "distance", "achievement distance", 1000);
        case AchievementValueFamily::duration_hours:
            return total_of(statistics, "duration", "achievement duration", 3600);
        default: break;
    }
    const Value* data = statistics.find("data");
    if (data == nullptr || !data->is_object()) fail("achievement statistics are invalid");
    switch (selector.family()) {
        case AchievementValueFamily::animal_all: {
            const Object& animal = counter_map(data->find("animal"), "achievement animal statistics");
            std::int64_t sum = 0;
            // Adds the counter of each animal row: rows with 3, none and 4 give 7. The guard
            // refuses the sum if it would pass MAX_COUNTER.
            for (const auto& [key, row] : animal) sum = add_guarded(sum, counter_of(row, "ethical_kills"));
            return sum;
        }
        case AchievementValueFamily::animal_species: {
            const Object& animal = counter_map(data->find("animal"), "achievement animal statistics");
            // The symbol goes through the table to an id and then to a decimal key: a symbol
            // mapped to 12 reads the row "12". The section is validated before the symbol is
            // resolved, so a malformed section is reported first.
            const Value* row = animal.find(std::to_string(symbol_id(symbols.animal_ids(), selector.symbol())));
            return row == nullptr ? 0 : counter_of(*row, "ethical_kills");
        }
        case AchievementValueFamily::weapon_all_ammunition: {
            const Object& weapons = counter_map(data->find("weapon"), "achievement weapon statistics");
            const Value* entry = weapons.find(std::to_string(symbol_id(symbols.weapon_ids(), selector.symbol())));
            // A weapon without an entry counts as zero; the ammunition level below it is checked
            // only when the entry exists.
            if (entry == nullptr) return 0;
            std::int64_t sum = 0;
            // Weapon statistics are nested one level deeper than the animal ones: weapon id, then
            // a second decimal key, then the counters. The inner map has to pass the same key and
            // row checks.
            for (const auto& [key, row] : counter_map(entry, "achievement ammunition statistics")) {
                sum = add_guarded(sum, counter_of(row, "ethical_kills"));
            }
            return sum;
        }
        case AchievementValueFamily::daily_mission_days: {
            const Object& missions = counter_map(data->find("daily_missions"), "achievement daily mission statistics");
            const Value* row =
                missions.find(std::to_string(symbol_id(symbols.daily_mission_difficulty_ids(), selector.symbol())));
            return row == nullptr ? 0 : counter_of(*row, "days");
        }
        default: fail("achievement evaluation input is invalid");
    }
}

// Zero is a valid value and reaches nothing, because triggers start at 1. The two output lists run
// in parallel, one entry each per reached trigger.
AchievementThresholdProjection project_achievement_thresholds(const AchievementRule& rule, std::int64_t value) {
    if (value < 0) fail_label("achievement value", " is invalid");
    AchievementThresholdProjection out;
    out.achievement_id = rule.achievement_id();
    out.value = value;
    // Stops at the first trigger above the value, which is enough because the ladder ascends. With
    // triggers 1, 10, 50 and value 10, the indexes are 0 and 1 and the values 1 and 10; reaching a
    // trigger exactly counts.
    for (std::size_t i = 0; i < rule.triggers().size() && rule.triggers()[i] <= value; ++i) {
        out.reached_trigger_indexes.push_back(i);
        out.reached_trigger_values.push_back(rule.triggers()[i]);
    }
    return out;
}

// The evaluated value is never negative, so the refusals seen here come from the evaluation step.
AchievementThresholdProjection evaluate_achievement_rule(const AchievementRule& rule, const Value& statistics,
                                                         const AchievementSymbolTable& symbols) {
    return project_achievement_thresholds(rule, evaluate_achievement_value(rule, statistics, symbols));
}

}  // namespace brackmoor::server::progression
