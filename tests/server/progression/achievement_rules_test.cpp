// The achievement rule catalogue from the demo evidence, the definitions
// parser's refusals, evaluation against Statistics/total bodies, threshold
// projection, symbol coverage and the unlock parameters read from a
// catalogue.
#include "shared/achievements_skills/achievement_rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json_oracle.hpp"
#include "read_model_fixture.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"

namespace brackmoor::server::progression {
namespace {

using brackmoor::testing::DemoProgressionFiles;
using brackmoor::testing::message_of;
using brackmoor::testing::J;
using json::Value;
using F = AchievementValueFamily;

// Loads and checks the demo evidence once, on the first call, and hands out the same object
// afterwards. Tests share it by const reference, so one that needs altered rules must copy the
// vector first, as CatalogueChecks does. If loading throws, the static stays unset and the next
// caller tries again.
const AchievementRuleCatalogue& demo_catalogue() {
    static const AchievementRuleCatalogue catalogue = load_supported_achievement_rule_catalogue(
        DemoProgressionFiles::get().evidence_sources(), DemoProgressionFiles::get().evidence());
    return catalogue;
}

// One definition as text with overridable members (raw JSON values).
std::string definition(std::map<std::string, std::string> overrides = {}) {
    // The defaults form one definition that the parser accepts, so a test overrides just the
    // member it wants to break. Values are raw JSON text, which is why strings carry their own
    // quotes. The map sorts its keys, so members are written in alphabetical order whatever order
    // they are listed in here: category comes first and description comes before id.
    std::map<std::string, std::string> members = {
        {"id", "1"},
        {"type", R"("incremental")"},
        {"group", "1"},
        {"title", R"("Title")"},
        {"value", R"("animal.WHITETAIL_DEER.ethical_kills")"},
        {"hidden", "null"},
        {"titles", R"(["One","Two"])"},
        {"category", "0"},
        {"icon_url", R"("icons/1.png")"},
        {"triggers", "[1,25,100]"},
        {"conditions", "null"},
        {"difficulty", "null"},
        {"description", "\"Line one\\nline two\""},
        {"group_title", R"("Group")"},
        {"steam_prefix", R"("ACH_1")"},
        {"category_title", R"("Category")"},
        {"steam_triggers", "[1,100]"},
    };
    // An override either replaces a default, adds a member the defaults lack, or removes one.
    // {"icon_url", ""} deletes the member, while an empty JSON string has to be passed as two
    // quote characters, as the empty selector case does.
    for (const auto& [key, value] : overrides) {
        if (value.empty()) {
            members.erase(key);
        } else {
            members[key] = value;
        }
    }
    std::string text = "{";
    // The text holds just the opening brace, size 1, before the first member, so that member gets
    // no comma and each later one does.
    for (const auto& [key, value] : members) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}";
}

// Joins ready-made definition texts into a JSON array without checking them, so broken definitions
// reach the parser unchanged. An empty vector gives "[]", and the index test keeps a comma from
// being written before the first element.
std::string document(const std::vector<std::string>& definitions) {
    std::string text = "[";
    for (std::size_t i = 0; i < definitions.size(); ++i) text += (i ? "," : "") + definitions[i];
    return text + "]";
}

// Maps the names used in selectors to the numeric ids that key the rows of a statistics body. The
// ids match the body in EvaluationAgainstStatisticsBodies: deer 7, moose 12, rifle 300, MEDIUM 1.
// BISON is left out, and a case there relies on that to get an unresolved symbol.
AchievementSymbolTable symbols() {
    AchievementSymbolTable::Map animals = {{"WHITETAIL_DEER", 7}, {"MOOSE", 12}};
    AchievementSymbolTable::Map weapons = {{"DEMO_RIFLE", 300}};
    AchievementSymbolTable::Map days = {{"EASY", 0}, {"MEDIUM", 1}, {"HARD", 2}};
    return AchievementSymbolTable(animals, weapons, days);
}

// Builds a rule with achievement id 40, category 2 and group 3, so that tests vary only the
// selector and the triggers. ThresholdProjection expects the 40 back. Both constructors check
// their arguments, so a bad symbol or an empty trigger list throws from here.
AchievementRule rule(F family, std::optional<std::string> symbol, std::vector<std::int64_t> triggers = {1, 5, 10}) {
    return AchievementRule(40, 2, 3, AchievementValueSelector(family, std::move(symbol)), std::move(triggers));
}

// Pins the loaded catalogue from several sides: the number of rules per family, the provenance
// record, a projection digest worked out independently, and the unlock parameters read back
// through the bridge functions.
TEST(AchievementRules, TheDemoEvidenceLoadsAsTheSupportedCatalogue) {
    const AchievementRuleCatalogue& catalogue = demo_catalogue();
    ASSERT_EQ(catalogue.rules().size(), SUPPORTED_ACHIEVEMENT_COUNT);
    std::map<F, int> counts;
    // operator[] creates an entry for a family only when a rule of that family turns up. The
    // comparison below therefore fails on an unexpected family as well as on a wrong count.
    for (const AchievementRule& r : catalogue.rules()) ++counts[r.selector().family()];
    // The counts add up to 1 + 51 + 117 + 1 + 1 + 3 = 174, so this and the size check above agree
    // only while the supported count is 174.
    EXPECT_EQ(counts, (std::map<F, int>{{F::animal_all, 1},
                                        {F::animal_species, 51},
                                        {F::weapon_all_ammunition, 117},
                                        {F::distance_kilometres, 1},
                                        {F::duration_hours, 1},
                                        {F::daily_mission_days, 3}}));
    const auto evidence = DemoProgressionFiles::get().evidence();
    const Value record = catalogue.provenance().as_record();
    std::string keys;
    // Joins the member names in the order the record yields them, with a comma after each, which
    // is why the expected text ends in a comma. A renamed, added, dropped or reordered member
    // changes the string.
    for (const auto& [key, value] : record.as_object()) keys += key + ",";
    EXPECT_EQ(keys,
              "schema_version,associated_client_executable_sha256,achievement_source_sha256,condition_source_sha256,"
              "hunter_constants_source_sha256,definitions_sha256,rule_projection_sha256,algorithm_version,"
              "input_contract_sha256,provenance_exact,historical_service_equivalent,progression_authoritative,"
              "reward_eligible,steam_sync_eligible,persistence_enabled,");
    // The contract digest is computed again from the evidence configuration instead of being
    // written out here, so new evidence does not need a new literal in this test.
    EXPECT_EQ(record.at("input_contract_sha256"), Value(achievement_rule_input_contract_sha256(evidence)));
    EXPECT_EQ(record.at("associated_client_executable_sha256"),
              Value(DemoProgressionFiles::get().pin("supported-client-build")));
    EXPECT_EQ(record.at("provenance_exact"), Value(true));
    EXPECT_EQ(record.at("reward_eligible"), Value(false));

    // The projection digest against Python's json and hashlib, read from the
    // definitions file on its own.
    const auto oracle = brackmoor::testing::run_python(
        R"(import json, hashlib, sys
def family(v):
    p = v.split('.')
    if v in ('distance', 'duration'):
        return ('distance_kilometres' if v == 'distance' else 'duration_hours', None)
    if p[0] == 'animal':
        return ('animal_all', None) if p[1] == '*' else ('animal_species', p[1])
    if p[0] == 'weapon':
        return ('weapon_all_ammunition', p[1])
    return ('daily_mission_days', p[1])
rules = []
for d in json.load(open(sys.argv[1])):
    f, s = family(d['value'])
    rules.append({'achievement_id': d['id'], 'category_id': d['category'], 'group_id': d['group'],
                  'selector_family': f, 'selector_symbol': s, 'triggers': d['triggers']})
p = {'schema': 'brackmoor-veltane-achievement-rule-projection/v1', 'rules': rules}
print(hashlib.sha256(json.dumps(p, sort_keys=True, separators=(',', ':')).encode()).hexdigest().upper())
)",
        brackmoor::testing::slurp(DemoProgressionFiles::get().evidence_path(DEFINITIONS_EVIDENCE_NAME)));
    // The script prints a single line. The check stops the test before oracle[0] is read if Python
    // gave no output or more than that line.
    ASSERT_EQ(oracle.size(), 1U);
    // The digest is compared twice: once recomputed from the parsed rules, and once as stored in
    // the provenance. A fault in the projection and a stale stored value therefore show up
    // separately.
    EXPECT_EQ(achievement_rule_projection_sha256(catalogue.rules()), oracle[0]);
    EXPECT_EQ(catalogue.provenance().rule_projection_sha256(), oracle[0]);

    // Its unlock parameters are the weapon table's and the built-in ones.
    const WeaponAchievementTable table =
        load_weapon_achievement_table(DemoProgressionFiles::get().weapon_table_path(),
                                      DemoProgressionFiles::get().pin("weapon-achievement-table.json"));
    // The same parameters come from two places, the evidence definitions and the tables used for
    // unlocks. Equality here means that a changed trigger, id, category or group in one of them
    // has to be matched in the other.
    EXPECT_EQ(weapon_unlock_params(catalogue), table.unlock_params_by_symbol());
    EXPECT_EQ(species_unlock_params(catalogue), SPECIES_UNLOCK_PARAMS_BY_SYMBOL);
    EXPECT_EQ(animal_all_unlock_params(catalogue), ANIMAL_ALL_UNLOCK_PARAMS);
    EXPECT_EQ(animal_all_rule(catalogue).achievement_id(), 0);
    EXPECT_EQ(per_symbol_unlock_params(catalogue, F::daily_mission_days).size(), 3U);
}

// Walks through the ways evidence can differ from what is configured. Altered bytes, a wrong set
// of names, a wrong projection digest, a malformed digest and a mismatched contract digest each
// have their own sentence, so the message shows which check refused.
TEST(AchievementRules, OnlyTheExactEvidenceBuildsTheCatalogue) {
    const auto& demo = DemoProgressionFiles::get();
    const auto evidence = demo.evidence();
    for (const auto& [name, bytes] : demo.evidence_sources()) {
        auto sources = demo.evidence_sources();
        // The XOR flips one bit of the byte a third of the way in, so the content changes while
        // the length stays the same. The file is altered in a fresh copy, and the other files
        // remain as they were.
        sources[name][bytes.size() / 3] ^= 0x20;
        EXPECT_EQ(message_of<AchievementRuleError>([&] { load_supported_achievement_rule_catalogue(sources, evidence); }),
                  "achievement evidence is not supported")
            << name;
        // Starts again from the unaltered sources so that the added space is the only difference.
        // JSON allows trailing white space, so a refusal here shows that the bytes count and not
        // just what they parse to.
        sources = demo.evidence_sources();
        sources[name] += " ";
        EXPECT_EQ(message_of<AchievementRuleError>([&] { load_supported_achievement_rule_catalogue(sources, evidence); }),
                  "achievement evidence is not supported")
            << name;
    }
    // Leaving out a file and adding one are both refused as a wrong set, with a different sentence
    // from altered content. The set of names has to match exactly, so an extra file is not
    // ignored.
    auto missing = demo.evidence_sources();
    missing.erase(missing.begin());
    EXPECT_EQ(message_of<AchievementRuleError>([&] { load_supported_achievement_rule_catalogue(missing, evidence); }),
              "achievement evidence set is invalid");
    auto extra = demo.evidence_sources();
    extra["notes.txt"] = "x";
    EXPECT_EQ(message_of<AchievementRuleError>([&] { load_supported_achievement_rule_catalogue(extra, evidence); }),
              "achievement evidence set is invalid");
    // A configured projection digest that is not the document's.
    auto other = evidence;
    // Sixty-four letters A have the form of an upper-case SHA-256 digest, so the configuration
    // itself is accepted and the refusal comes from the comparison with the projection.
    other.supported_rule_projection_sha256 = std::string(64, 'A');
    EXPECT_EQ(message_of<AchievementRuleError>(
                  [&] { load_supported_achievement_rule_catalogue(demo.evidence_sources(), other); }),
              "achievement catalogue projection is invalid");
    other = evidence;
    // The configuration is copied afresh to drop the changed projection digest. This value does
    // not have the form of a digest, so the configuration is refused and not the catalogue.
    other.definitions_sha256 = "not a digest";
    EXPECT_EQ(message_of<AchievementRuleError>(
                  [&] { load_supported_achievement_rule_catalogue(demo.evidence_sources(), other); }),
              "achievement rule evidence configuration is invalid");
    // The second argument has to be the contract digest of the same evidence. A well-formed digest
    // that belongs to something else is refused by the constructor, so a provenance object cannot
    // be built from unrelated halves.
    EXPECT_EQ(message_of<AchievementRuleError>([&] { AchievementRuleProvenance(evidence, std::string(64, 'B')); }),
              "achievement provenance is inconsistent");
}

// Feeds the catalogue constructor directly, with one fault at a time in otherwise valid arguments,
// then uses an unusual but accepted catalogue to reach the refusals of the bridge functions.
TEST(AchievementRules, CatalogueChecks) {
    const auto evidence = DemoProgressionFiles::get().evidence();
    const AchievementRuleProvenance provenance(evidence, achievement_rule_input_contract_sha256(evidence));
    std::vector<AchievementRule> rules = demo_catalogue().rules();
    EXPECT_EQ(message_of<AchievementRuleError>([&] {
                  AchievementRuleCatalogue("brackmoor-veltane-achievement-rule-catalogue/v2", rules, provenance);
              }),
              "achievement catalogue schema is invalid");
    // Dropping the last rule leaves 173 of 174, which is refused as missing coverage even though
    // each remaining rule is valid.
    std::vector<AchievementRule> short_rules(rules.begin(), rules.end() - 1);
    EXPECT_EQ(message_of<AchievementRuleError>([&] {
                  AchievementRuleCatalogue(achievement_rules::CATALOGUE_SCHEMA_VERSION, short_rules, provenance);
              }),
              "achievement catalogue coverage is invalid");
    std::vector<AchievementRule> twice = rules;
    // Overwriting one rule with its neighbour keeps the count at 174, so the coverage check passes
    // and the repeated identity is what gets refused.
    twice[5] = twice[4];
    EXPECT_EQ(message_of<AchievementRuleError>(
                  [&] { AchievementRuleCatalogue(achievement_rules::CATALOGUE_SCHEMA_VERSION, twice, provenance); }),
              "achievement catalogue identity is invalid");

    // A catalogue whose daily rules became duration rules and whose distance
    // rule became a second all-animals rule, under its own evidence.
    std::vector<AchievementRule> changed;
    // The ids, triggers and number of rules stay the same, so the catalogue still passes the
    // coverage and identity checks. Only the families move: duration goes from 1 rule to 4,
    // animal_all from 1 to 2, and daily_mission_days and distance_kilometres drop to none.
    for (const AchievementRule& r : rules) {
        F family = r.selector().family();
        std::optional<std::string> symbol = r.selector().symbol();
        // A duration selector must not carry a symbol, so the day name has to go along with the
        // family or the selector constructor would throw. The distance rule on the next line has
        // no symbol to clear.
        if (family == F::daily_mission_days) family = F::duration_hours, symbol.reset();
        if (family == F::distance_kilometres) family = F::animal_all;
        changed.emplace_back(r.achievement_id(), r.category_id(), r.group_id(),
                             AchievementValueSelector(family, symbol), r.triggers());
    }
    auto own = evidence;
    // The projection digest has to be set before the provenance is built, because the contract
    // digest is computed from the same configuration. With the demo's digest left in place, the
    // changed rules would not match their evidence.
    own.supported_rule_projection_sha256 = achievement_rule_projection_sha256(changed);
    const AchievementRuleCatalogue odd(achievement_rules::CATALOGUE_SCHEMA_VERSION, changed,
                                       AchievementRuleProvenance(own, achievement_rule_input_contract_sha256(own)));
    // Four separate refusals follow: a family that takes symbols but has no rules here, two
    // animal_all rules where one is needed, a family whose rules have no symbol to key by, and the
    // family count cast to the enum, which is not accepted as a family.
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>([&] { per_symbol_unlock_params(odd, F::daily_mission_days); }),
              "achievement catalogue exposes no such per-symbol family");
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>([&] { animal_all_rule(odd); }),
              "achievement catalogue has no unique animal_all rule");
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>([&] { per_symbol_unlock_params(odd, F::animal_all); }),
              "achievement catalogue per-symbol family is invalid");
    EXPECT_EQ(message_of<AchievementCatalogBridgeError>(
                  [&] { per_symbol_unlock_params(odd, static_cast<F>(ACHIEVEMENT_VALUE_FAMILY_COUNT)); }),
              "achievement family is invalid");
}

// Nearly every case is the accepted default definition with one thing changed, so the expected
// sentence points to the check concerned. A single bad definition refuses the whole document, even
// when a good one comes before it.
TEST(AchievementRules, DefinitionDocumentsAreRefusedAsAWhole) {
    struct Case {
        std::string text;
        const char* message;
    };
    // This unchanged definition serves as the good first entry in the two-definition cases. A
    // second definition needs its own id and its own group: repeating either one is an identity
    // fault.
    const std::string ok = definition();
    // The number comes before the repeated key: the first fault decides.
    const std::string fraction_first = definition({{"description", "1.5"}});
    // Some cases sit just past a limit: 2147483648 is one more than a signed 32-bit integer holds.
    // 2e1 equals 20 but is refused for the way it is written. Steam triggers must come from the
    // triggers, so [1,100] passes against [1,25,100] and [1,50] does not. Four titles are too many
    // for three triggers, though two are accepted. The repeated key is made by cutting off the
    // closing brace and adding a second id. The lone 0xC3 byte starts a UTF-8 sequence that the
    // quote cannot finish.
    const Case cases[] = {
        {document({ok, definition({{"id", "2"}, {"group", "2"}, {"triggers", "[1,1.5]"}})}),
         "achievement definition number is invalid"},
        {document({definition({{"triggers", "[1,2e1]"}})}), "achievement definition number is invalid"},
        {document({definition({{"triggers", "[1,NaN]"}})}), "achievement definition number is invalid"},
        {"[" + ok.substr(0, ok.size() - 1) + R"(,"id":1}])", "achievement definition contains a duplicate JSON key"},
        {"[" + fraction_first.substr(0, fraction_first.size() - 1) + R"(,"id":1}])",
         "achievement definition number is invalid"},
        {document({ok, definition({{"id", "2"}})}), "achievement definition identity is invalid"},
        {document({ok, definition({{"group", "2"}})}), "achievement definition identity is invalid"},
        {document({definition({{"steam_triggers", "[1,50]"}})}), "achievement Steam triggers are invalid"},
        {document({definition({{"value", R"("animal.whitetail_deer.ethical_kills")"}})}),
         "achievement value selector is unsupported"},
        {document({definition({{"value", R"("daily_missions.EXTREME.days")"}})}),
         "achievement value selector is unsupported"},
        {document({definition({{"value", R"("weapon.DEMO_RIFLE.ethical_kills")"}})}),
         "achievement value selector is unsupported"},
        {document({definition({{"value", R"("")"}})}), "achievement value selector is invalid"},
        {document({definition({{"value", "\"" + std::string(257, 'd') + "\""}})}),
         "achievement value selector is invalid"},
        {document({definition({{"type", R"("counter")"}})}), "achievement rule type is unsupported"},
        {document({definition({{"conditions", "[]"}})}), "achievement conditions are unsupported"},
        {document({definition({{"hidden", "false"}})}), "achievement definition variant is unsupported"},
        {document({definition({{"title", R"("bell\u0007")"}})}), "achievement display metadata is invalid"},
        {document({definition({{"group_title", R"("e\u0301")"}})}), "achievement display metadata is invalid"},
        {document({definition({{"icon_url", "\"" + std::string(4097, 'i') + "\""}})}),
         "achievement display metadata is invalid"},
        {document({definition({{"steam_prefix", R"("1ACH")"}})}), "achievement Steam metadata is invalid"},
        {document({definition({{"titles", R"("One")"}})}), "achievement string array is invalid"},
        {document({definition({{"titles", R"(["1","2","3","4"])"}})}), "achievement titles are invalid"},
        {document({definition({{"triggers", "[]"}, {"titles", "[]"}, {"steam_triggers", "[]"}})}),
         "achievement triggers are invalid"},
        {document({definition({{"triggers", "[25,1,100]"}})}), "achievement triggers are invalid"},
        {document({definition({{"triggers", "[0,1,100]"}})}), "achievement triggers are invalid"},
        {document({definition({{"id", "true"}})}), "achievement identifier is invalid"},
        {document({definition({{"category", "2147483648"}})}), "achievement identifier is invalid"},
        {document({definition({{"icon_url", ""}})}), "achievement definition schema is invalid"},
        {document({definition({{"extra", "1"}})}), "achievement definition schema is invalid"},
        {"[]", "achievement definition document is invalid"},
        {"{}", "achievement definition document is invalid"},
        {"", "achievement definition document is invalid"},
        {"[" + ok + "] x", "achievement definition document is invalid"},
        {document({definition({{"title", "\"\xC3\""}})}), "achievement definition document is invalid"},
        {document({ok}) + std::string(ACHIEVEMENT_DOCUMENT_MAX_BYTES, ' '),
         "achievement definition document is invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<AchievementRuleError>([&] { parse_achievement_rule_document(c.text); }), c.message)
            << c.text.substr(0, 200);
    }
    // Accepted: an empty Steam ladder, and each selector form.
    const auto rules = parse_achievement_rule_document(document(
        {definition({{"steam_triggers", "[]"}}), definition({{"id", "2"}, {"group", "2"}, {"value", R"("distance")"}}),
         definition({{"id", "3"}, {"group", "3"}, {"value", R"("weapon.DEMO_RIFLE.*.ethical_kills")"}}),
         definition({{"id", "4"}, {"group", "4"}, {"value", R"("daily_missions.MEDIUM.days")"}}),
         definition({{"id", "5"}, {"group", "5"}, {"value", R"("animal.*.ethical_kills")"}})}));
    // The elements are read by index below, so a wrong count has to stop the test here. Rules come
    // back in document order, which is what lets rules[1] stand for the distance definition.
    ASSERT_EQ(rules.size(), 5U);
    EXPECT_EQ(rules[0].selector(), AchievementValueSelector(F::animal_species, "WHITETAIL_DEER"));
    EXPECT_EQ(rules[0].triggers(), (std::vector<std::int64_t>{1, 25, 100}));
    EXPECT_EQ(rules[1].selector(), AchievementValueSelector(F::distance_kilometres, std::nullopt));
    EXPECT_EQ(rules[2].selector(), AchievementValueSelector(F::weapon_all_ammunition, "DEMO_RIFLE"));
    EXPECT_EQ(rules[3].selector(), AchievementValueSelector(F::daily_mission_days, "MEDIUM"));
    EXPECT_EQ(rules[4].selector(), AchievementValueSelector(F::animal_all, std::nullopt));
}

// Checks how each family reads a statistics body: by whole units for distance and duration, by a
// sum over rows for all animals and for one weapon's ammunition, and by a single row for a species
// or a day.
TEST(AchievementRules, EvaluationAgainstStatisticsBodies) {
    const AchievementSymbolTable table = symbols();
    // The body mixes rows that count with rows that must not. Animal 9 has no name in the symbol
    // table but still belongs to the all-animals sum, and animal 12 has kills but no
    // ethical_kills.
    const Value body = J(R"({"data":{"animal":{"7":{"ethical_kills":4},"9":{"ethical_kills":6},"12":{"kills":3}},)"
                         R"("collectables":{},"daily_missions":{"1":{"days":9}},)"
                         R"("weapon":{"300":{"98":{"ethical_kills":2},"120":{"ethical_kills":5}}}},)"
                         R"("distance":1999,"duration":7200})");
    // Units are divided and rounded down: 1999 / 1000 gives 1 kilometre, and 7200 / 3600 gives 2
    // hours.
    EXPECT_EQ(evaluate_achievement_value(rule(F::distance_kilometres, std::nullopt), body, table), 1);
    EXPECT_EQ(evaluate_achievement_value(rule(F::duration_hours, std::nullopt), body, table), 2);
    // Sums the ethical_kills of all rows, 4 + 6 + 0 = 10, with the missing counter of animal 12
    // taken as 0.
    EXPECT_EQ(evaluate_achievement_value(rule(F::animal_all, std::nullopt), body, table), 10);
    EXPECT_EQ(evaluate_achievement_value(rule(F::animal_species, "WHITETAIL_DEER"), body, table), 4);
    EXPECT_EQ(evaluate_achievement_value(rule(F::animal_species, "MOOSE"), body, table), 0) << "no counter member";
    // The rifle resolves to item 300, whose ammunition rows add up to 2 + 5 = 7.
    EXPECT_EQ(evaluate_achievement_value(rule(F::weapon_all_ammunition, "DEMO_RIFLE"), body, table), 7);
    EXPECT_EQ(evaluate_achievement_value(rule(F::daily_mission_days, "MEDIUM"), body, table), 9);
    EXPECT_EQ(evaluate_achievement_value(rule(F::daily_mission_days, "HARD"), body, table), 0);
    // An absent row counts as 0 as long as its map is there. A missing map is different: the
    // {"data":{}} case below is refused.
    const Value no_rows = J(R"({"data":{"animal":{},"weapon":{},"daily_missions":{}}})");
    EXPECT_EQ(evaluate_achievement_value(rule(F::animal_species, "MOOSE"), no_rows, table), 0);
    EXPECT_EQ(evaluate_achievement_value(rule(F::weapon_all_ammunition, "DEMO_RIFLE"), no_rows, table), 0);

    struct Case {
        AchievementRule rule;
        std::string body;
        const char* message;
    };
    // The largest signed 64-bit value as text, placed in a body so that adding a second row's 1
    // overflows the sum.
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    // Wrong shapes are refused here instead of being counted as 0. Row keys must be plain decimal
    // ids, so "01" and the eleven-digit key fail, the latter although the rule asks for item 300.
    // Values must be non-negative integers: -1, 1.0 and true are all refused. BISON is missing
    // from the symbol table, so its rule cannot be resolved, however well formed the body is.
    const Case cases[] = {
        {rule(F::animal_species, "BISON"), R"({"data":{"animal":{}}})", "achievement symbol is unresolved"},
        {rule(F::distance_kilometres, std::nullopt), R"({"distance":-1})", "achievement distance is invalid"},
        {rule(F::duration_hours, std::nullopt), R"({"duration":1.0})", "achievement duration is invalid"},
        {rule(F::animal_all, std::nullopt), R"({"data":[]})", "achievement statistics are invalid"},
        {rule(F::animal_all, std::nullopt), R"({"data":{"animal":{"01":{}}}})",
         "achievement animal statistics are invalid"},
        {rule(F::animal_all, std::nullopt), R"({"data":{"animal":{"1":3}}})",
         "achievement animal statistics are invalid"},
        {rule(F::animal_all, std::nullopt), R"({"data":{}})", "achievement animal statistics are invalid"},
        {rule(F::weapon_all_ammunition, "DEMO_RIFLE"), R"({"data":{"weapon":{"300":{"1":[]}}}})",
         "achievement ammunition statistics are invalid"},
        {rule(F::weapon_all_ammunition, "DEMO_RIFLE"), R"({"data":{"weapon":{"12345678901":{}}}})",
         "achievement weapon statistics are invalid"},
        {rule(F::daily_mission_days, "EASY"), R"({"data":{"daily_missions":null}})",
         "achievement daily mission statistics are invalid"},
        {rule(F::animal_species, "WHITETAIL_DEER"), R"({"data":{"animal":{"7":{"ethical_kills":true}}}})",
         "achievement counter is invalid"},
        {rule(F::animal_all, std::nullopt),
         R"({"data":{"animal":{"1":{"ethical_kills":)" + max + R"(},"2":{"ethical_kills":1}}}})",
         "achievement counter sum is invalid"},
        {rule(F::animal_all, std::nullopt), "[]", "achievement evaluation input is invalid"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<AchievementRuleError>([&] { evaluate_achievement_value(c.rule, J(c.body), table); }),
                  c.message)
            << c.body;
    }
    // The same large value alone is accepted, so the overflow case above marks the exact edge: the
    // maximum is allowed and one more is not.
    EXPECT_EQ(evaluate_achievement_value(rule(F::animal_all, std::nullopt),
                                         J(R"({"data":{"animal":{"1":{"ethical_kills":)" + max + R"(}}}})"), table),
              std::numeric_limits<std::int64_t>::max())
        << "the sum may reach the limit";
}

// Projects a value on the triggers 1, 5 and 10. A trigger counts as reached when the value equals
// it, so 5 reaches 1 and 5, at positions 0 and 1, while 0 reaches none and 99 reaches all three.
TEST(AchievementRules, ThresholdProjection) {
    const AchievementRule r = rule(F::animal_all, std::nullopt, {1, 5, 10});
    const auto at_trigger = project_achievement_thresholds(r, 5);
    EXPECT_EQ(at_trigger.reached_trigger_values, (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(at_trigger.reached_trigger_indexes, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(at_trigger.achievement_id, 40);
    EXPECT_TRUE(project_achievement_thresholds(r, 0).reached_trigger_values.empty());
    EXPECT_EQ(project_achievement_thresholds(r, 99).reached_trigger_values.size(), 3U);
    EXPECT_EQ(message_of<AchievementRuleError>([&] { project_achievement_thresholds(r, -1); }),
              "achievement value is invalid");
    // Evaluation and projection in one call: animal 3 supplies 7, which lies between 5 and 10, so
    // the first two triggers are reached.
    const auto evaluated =
        evaluate_achievement_rule(r, J(R"({"data":{"animal":{"3":{"ethical_kills":7}}}})"), symbols());
    EXPECT_EQ(evaluated.value, 7);
    EXPECT_EQ(evaluated.reached_trigger_values, (std::vector<std::int64_t>{1, 5}));
    // Read through the type and not through a result, so no evaluated value can make a projection
    // eligible for a reward.
    EXPECT_FALSE(AchievementThresholdProjection::reward_eligible);
}

// Selectors, rules and symbol tables check themselves on construction. A species needs an
// upper-case symbol, a distance must have none, and symbol ids must not be negative.
TEST(AchievementRules, RecordsAndSymbolTablesRefuseBadValues) {
    EXPECT_EQ(message_of<AchievementRuleError>([] { AchievementValueSelector(F::animal_species, std::nullopt); }),
              "achievement selector is invalid");
    EXPECT_EQ(message_of<AchievementRuleError>([] { AchievementValueSelector(F::distance_kilometres, "X"); }),
              "achievement selector is invalid");
    EXPECT_EQ(message_of<AchievementRuleError>([] { AchievementValueSelector(F::animal_species, "lower"); }),
              "achievement selector is invalid");
    EXPECT_EQ(message_of<AchievementRuleError>([] { rule(F::animal_all, std::nullopt, {}); }),
              "achievement triggers are invalid");
    EXPECT_EQ(message_of<AchievementRuleError>(
                  [] { AchievementRule(-1, 0, 0, AchievementValueSelector(F::animal_all, std::nullopt), {1}); }),
              "achievement identity is invalid");
    using Map = AchievementSymbolTable::Map;
    EXPECT_EQ(message_of<AchievementRuleError>([] {
                  AchievementSymbolTable(Map{{"moose", 1}}, {}, {});
              }),
              "achievement symbol table is invalid");
    EXPECT_EQ(message_of<AchievementRuleError>([] {
                  AchievementSymbolTable({}, Map{{"RIFLE", -1}}, {});
              }),
              "achievement symbol table is invalid");
    Map big;
    // The loop includes 4096, which makes 4097 entries, S0 to S4096. The names are upper case and
    // the ids are not negative, so neither of the two faults above explains the refusal; the size
    // does.
    for (int i = 0; i <= 4096; ++i) big.emplace("S" + std::to_string(i), i);
    EXPECT_EQ(message_of<AchievementRuleError>([&] { AchievementSymbolTable({}, {}, big); }),
              "achievement symbol table is invalid");

    // Coverage of the demo catalogue's named selectors.
    Map animals;
    // The numbers stored are achievement ids and not animal ids. Coverage still passes, because it
    // asks whether each name used by a rule can be found and not whether its number is the right
    // one.
    for (const auto& row : species_achievement_rows()) animals.emplace(std::string(row.define), row.achievement_id);
    Map weapons;
    for (const AchievementRule& r : demo_catalogue().rules()) {
        // The family test has to come before the symbol is dereferenced, since rules such as
        // animal_all have none. All weapons share the id 1, which the table accepts.
        if (r.selector().family() == F::weapon_all_ammunition) weapons.emplace(*r.selector().symbol(), 1);
    }
    const Map days = {{"EASY", 0}, {"MEDIUM", 1}, {"HARD", 2}};
    EXPECT_NO_THROW(
        validate_achievement_symbol_coverage(demo_catalogue(), AchievementSymbolTable(animals, weapons, days)));
    // Removing one name is enough to fail: one weapon rule can then no longer be resolved,
    // although the other selectors still can.
    weapons.erase(weapons.begin());
    EXPECT_EQ(message_of<AchievementRuleError>([&] {
                  validate_achievement_symbol_coverage(demo_catalogue(),
                                                       AchievementSymbolTable(animals, weapons, days));
              }),
              "achievement symbol coverage is incomplete");
}

}  // namespace
}  // namespace brackmoor::server::progression
