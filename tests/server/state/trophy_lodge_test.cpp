// The lodge byte form against python3's json module, and the lodge domain:
// its refusals, bounds, slot replacement, projections, id allocation
// (against python3's hashlib) and a real document that stores a rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/trophy_lodge_wire.hpp"
#include "state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

using brackmoor::testing::TempDir;
using json::Array;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

std::string lodge_error(const std::function<void()>& f) { return message_of<TrophyLodgeDomainError>(f); }

// A schema-2 domain with one lodge whose fields can be overridden.
Value domain_with(const std::string& lodge_fields = "", const std::string& lodge_id = "1900000001") {
    // lodge_id is spliced in as raw JSON text, so it must be a valid JSON value. The other fields
    // hold values the normaliser accepts, which leaves an override as the one possible cause of a
    // refusal.
    std::string lodge = R"({"animal_slots":[],"id":)" + lodge_id +
                        R"(,"locked":false,"lodge_engine_id":1,"lodge_type_define":"TROPHY_LODGE_CLASSY","lodge_type_id":746,"name":"Rook's Lodge #1","style_id":0,"weapon_slots":[],"weapon_slots_unlocked":false})";
    Value v = J(lodge);
    if (!lodge_fields.empty()) {
        // The overrides are a JSON object merged key by key: a known key is replaced and an
        // unknown one is added, which is how the tests build a bad key set. A key cannot be
        // removed this way, so tests that need one gone erase it afterwards.
        const Value fields = J(lodge_fields);
        for (const auto& [key, value] : fields.as_object()) v.as_object().insert_or_assign(key, value);
    }
    // Assembled by hand rather than through create_lodge, so malformed lodges reach the code under
    // test unaltered.
    Value domain = J(R"({"schemaVersion":2,"lodges":[]})");
    domain.at("lodges").as_array().push_back(v);
    return domain;
}

// Holds exactly the 16 keys normalize_trophy_details insists on. The scale is written 1.0 so that
// a test can see it shortened to 1, while 12.25 has a fraction and must stay a float.
const std::string DETAILS =
    R"({"antlers_score_percentage":0.5,"antlers_seed":1,"base_texture":"a","fur_texture":"b","gender":1,"holed":0,"is_skull":false,"reserve_id":2,"scale":1.0,"score":12.25,"score_type":"x","species":3,"species_define":"DEER","texture_id":4,"timestamp":"t","weight":5})";

TEST(TrophyLodgeWire, BytesMatchPythonJson) {
    // Gathers the inputs where JSON writers tend to differ: a two-byte character, DEL, a character
    // beyond U+FFFF, escaped quotes and backslashes, keys in both cases, negative zero, very small
    // and very large floats, and an integer too wide for 64 bits.
    const std::string fixture =
        "{\"name\":\"R\xC3\xA9\x7F\xF0\x9F\x98\x80 /\\\"\\\\\\n\",\"B\":1,\"b\":[90.0,-0.0,1e-05,1e300,0.5,0.000015,0.0001,2233.0,"
        "12345678901234567890123],\"a\":{\"Z\":true,\"z\":null,\"\xC3\xA9\":\"x\",\"A\":[{}, []]}}";
    // shorten mirrors shortest_float on the Python side: a whole float becomes an int, so 90.0
    // gives 90, -0.0 gives 0 and 1e300 gives its full run of digits. Booleans, nulls and strings
    // pass through. The dump then sorts keys, drops spaces and escapes non-ASCII text.
    const std::string script = R"(import json, sys
def shorten(x):
    if isinstance(x, float):
        return int(x) if x.is_integer() else x
    if isinstance(x, list):
        return [shorten(e) for e in x]
    if isinstance(x, dict):
        return {k: shorten(v) for k, v in x.items()}
    return x
v = shorten(json.loads(open(sys.argv[1], encoding='utf-8').read()))
sys.stdout.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True) + "\n")
)";
    const auto lines = brackmoor::testing::run_python(script, fixture);
    // The line feed inside the name is escaped by the dump, so the script prints a single line;
    // the closing line feed is added back in the comparison.
    ASSERT_EQ(lines.size(), 1u);
    const std::string bytes = encode_lodge_json(J(fixture));
    EXPECT_EQ(bytes, lines[0] + "\n");
    // With ASCII-only output U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose
    // upper ten bits give d83d and lower ten bits de00. DEL is escaped too, although it is an
    // ASCII character.
    EXPECT_NE(bytes.find("\\u00e9\\u007f\\ud83d\\ude00"), std::string::npos);
    // Spells out the number forms so they hold even apart from the script: 0.000015 turns into
    // 1.5e-05 while 0.0001 keeps its plain form, because Python switches to an exponent below
    // 1e-4.
    EXPECT_NE(bytes.find("[90,0,1e-05,1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160,0.5,1.5e-05,0.0001,2233,"), std::string::npos);
    // Keys sort by code point, so upper-case B comes before lower-case a.
    EXPECT_LT(bytes.find("\"B\""), bytes.find("\"a\""));
    EXPECT_EQ(encode_lodge_json(Value(Array{})), "[]\n");

    // NaN anywhere: no bytes at all.
    Value bad = J(fixture);
    // The NaN sits in an array inside an object, so the check has to reach nested values and not
    // just the top level.
    bad.at("a").at("A").as_array().push_back(Value(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(message_of<TrophyLodgeWireError>([&] { encode_lodge_json(bad); }), "document is not JSON-encodable");
}

TEST(TrophyLodgeWire, ShortestFloat) {
    EXPECT_EQ(shortest_float(Value(90.0)), Value(90));
    // An integer zero has no sign, so the minus is lost on purpose.
    EXPECT_EQ(shortest_float(Value(-0.0)), Value(0));
    EXPECT_EQ(shortest_float(Value(1.5)), Value(1.5));
    // 1e300 is a whole number of 301 digits, far past 64 bits, so the result has to be a big
    // integer read through integer_text.
    EXPECT_EQ(shortest_float(Value(1e300)).integer_text().size(), 301u);
    // The digits are the exact value of the double nearest to 1e300, not a 1 followed by zeros.
    // Converting through decimal text would give the wrong ones.
    EXPECT_TRUE(shortest_float(Value(1e300)).integer_text().starts_with("10000000000000000525047602552044"));
    // An integer is returned as it is; passing it through a double would lose its low digits.
    const Value huge = Value::integer_from_text("123456789012345678901234567890");
    EXPECT_EQ(shortest_float(huge), huge);
    // A boolean is refused here, although Python would count True as an int.
    EXPECT_EQ(message_of<TrophyLodgeWireError>([] { shortest_float(Value(true)); }), "value is not a number");
    EXPECT_EQ(message_of<TrophyLodgeWireError>([] { shortest_float(Value("1")); }), "value is not a number");
    EXPECT_EQ(message_of<TrophyLodgeWireError>([] { shortest_float(Value(INFINITY)); }), "value is not finite");
    EXPECT_EQ(std::string(LODGE_COLLECTION_CONTENT_TYPE), std::string(LODGE_CONTENT_TYPE) + "; type=collection");
}

TEST(TrophyLodgeDomain, NormaliserRefusesEachDefect) {
    const std::string slot = R"({"slot_id":1,"trophy_id":7})";
    // Each row spoils one thing in an otherwise valid domain, so its message identifies one rule.
    // The schema version must be an integer, so 2.0 is refused although it equals 2. A weapon slot
    // must carry a rotation, while an animal slot may leave it out.
    const std::vector<std::pair<Value, std::string>> cases = {
        {J(R"({"schemaVersion":2})"), "trophy lodge state has an unsupported shape"},
        {J(R"({"schemaVersion":3,"lodges":[]})"), "trophy lodge state has an unsupported schema version"},
        {J(R"({"schemaVersion":2.0,"lodges":[]})"), "trophy lodge state has an unsupported schema version"},
        {J(R"({"schemaVersion":2,"lodges":{}})"), "trophy lodge state has an unsupported collection"},
        {J(R"({"schemaVersion":2,"lodges":[1]})"), "lodge is not an object"},
        {domain_with(R"({"extra":1})"), "lodge record has an unsupported key set"},
        {domain_with(R"({"locked":1})"), "lodge boolean field is invalid"},
        {domain_with(R"({"weapon_slots_unlocked":null})"), "lodge boolean field is invalid"},
        {domain_with(R"({"animal_slots":{}})"), "lodge animal_slots is invalid"},
        {domain_with(R"({"weapon_slots":[{"slot_id":1,"weapon_id":2}]})"), "weapon slot has an unsupported key set"},
        {domain_with(R"({"animal_slots":[)" + slot + "," + R"({"slot_id":1,"trophy_id":8}]})"), "two trophies occupy one slot"},
        {domain_with(R"({"animal_slots":[)" + slot + "," + R"({"slot_id":2,"trophy_id":7}]})"), "one trophy occupies two slots"},
        {domain_with(R"({"weapon_slots":[{"slot_id":1,"weapon_id":2,"rotation":0},{"slot_id":1,"weapon_id":3,"rotation":0}]})"),
         "two weapons occupy one slot"},
        {domain_with(R"({"animal_slots":[2]})"), "slot is not an object"},
        {domain_with(R"({"animal_slots":[{"slot_id":1}]})"), "slot has an unsupported key set"},
        {domain_with(R"({"animal_slots":[{"slot_id":1,"trophy_id":7,"is_skull":true}]})"), "slot has an unsupported key set"},
        {domain_with(R"({"animal_slots":[{"slot_id":1,"trophy_id":0}]})"), "lodge trophy id is invalid"},
        {domain_with(R"({"animal_slots":[{"slot_id":1,"trophy_id":7,"rotation":true}]})"), "slot rotation is invalid"},
        {domain_with(R"({"animal_slots":[{"slot_id":1,"trophy_id":7,"base_texture":")" + std::string(129, 'x') + "\"}]}"),
         "slot base_texture is invalid"},
        {domain_with(R"({"weapon_slots":[{"slot_id":1,"weapon_id":0,"rotation":0}]})"), "lodge weapon id is invalid"},
        {domain_with(R"({"weapon_slots":[{"slot_id":-1,"weapon_id":1,"rotation":0}]})"), "lodge weapon slot id is invalid"},
        {domain_with(R"({"weapon_slots":[{"slot_id":1,"weapon_id":1,"rotation":false}]})"), "lodge weapon rotation is invalid"},
        {domain_with(R"({"id":0})"), "lodge id is invalid"},
        {domain_with(R"({"lodge_type_define":"trophy"})"), "lodge type define is invalid"},
        {domain_with(R"({"lodge_type_define":")" + std::string(65, 'A') + "\"}"), "lodge type define is invalid"},
        {domain_with(R"({"name":""})"), "lodge name is invalid"},
        {domain_with(R"({"name":")" + std::string(129, 'n') + "\"}"), "lodge name is invalid"},
        {domain_with(R"({"slot_id":1})"), "lodge record has an unsupported key set"},
    };
    for (const auto& [domain, message] : cases) {
        // The rows have no label, so a failure prints the offending domain instead.
        EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(domain); }), message) << json::to_compact_json(domain);
    }
    // Two lodges sharing an id.
    Value twice = domain_with();
    // A second copy of the same lodge is valid by itself, which leaves the repeated id as the
    // fault.
    twice.at("lodges").as_array().push_back(twice.at("lodges").at(0));
    EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(twice); }), "duplicate lodge id");
    // A non-finite rotation passed in directly (the reader refuses NaN).
    Value nan_slot = J(R"({"slot_id":1,"trophy_id":7})");
    nan_slot.as_object().insert_or_assign("rotation", Value(std::numeric_limits<double>::quiet_NaN()));
    // A rotation of the wrong type gives "slot rotation is invalid", as in the table above; a
    // number that is not finite gets this other sentence.
    EXPECT_EQ(lodge_error([&] { normalize_stored_slot(nan_slot); }), "lodge rotation is invalid");
}

TEST(TrophyLodgeDomain, BoundsAcceptTheLimitAndRefuseOnePast) {
    struct Case {
        std::string fields;
        std::string refused;  // empty: accepted
    };
    // The upper limits are inclusive powers of two: 2147483648 is 2^31 and 65536 is 2^16, so the
    // first does not fit a signed 32-bit integer. Trophy ids stop at 2^63 - 1 instead, the largest
    // signed 64-bit value. A base_texture may be empty, unlike a lodge name.
    const std::vector<Case> cases = {
        {R"({"animal_slots":[{"slot_id":2147483648,"trophy_id":1}]})", ""},
        {R"({"animal_slots":[{"slot_id":2147483649,"trophy_id":1}]})", "lodge slot id is invalid"},
        {R"({"animal_slots":[{"slot_id":1,"trophy_id":9223372036854775807,"pose_id":65536}]})", ""},
        {R"({"animal_slots":[{"slot_id":1,"trophy_id":9223372036854775808}]})", "lodge trophy id is invalid"},
        {R"({"animal_slots":[{"slot_id":1,"trophy_id":1,"pose_id":65537}]})", "lodge pose id is invalid"},
        {R"({"style_id":65536})", ""},
        {R"({"style_id":65537})", "lodge style id is invalid"},
        {R"({"lodge_engine_id":2147483648,"lodge_type_id":2147483648})", ""},
        {R"({"lodge_engine_id":2147483649})", "lodge engine id is invalid"},
        {R"({"lodge_type_id":2147483649})", "lodge type id is invalid"},
        {R"({"name":")" + std::string(128, 'n') + "\"}", ""},
        {R"({"animal_slots":[{"slot_id":1,"trophy_id":1,"base_texture":""}]})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(domain_with(c.fields)); }), c.refused.empty() ? "<none>" : c.refused)
            << c.fields;
    }
    // 512 slots fit; 513 do not.
    Array slots;
    // Slot ids start at 0 and trophy ids at 1, because 0 is a valid slot but not a valid trophy.
    // All ids differ, so the duplicate checks stay quiet and the count alone decides.
    for (int i = 0; i < 513; ++i) slots.push_back(J(R"({"slot_id":)" + std::to_string(i) + R"(,"trophy_id":)" + std::to_string(i + 1) + "}"));
    Value full = domain_with();
    // Leaves out the last of the 513 entries to land exactly on the limit.
    full.at("lodges").at(0).at("animal_slots") = Value(Array(slots.begin(), slots.end() - 1));
    EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(full); }), "<none>");
    full.at("lodges").at(0).at("animal_slots") = Value(slots);
    EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(full); }), "lodge animal_slots is invalid");
}

TEST(TrophyLodgeDomain, WriteSlotsReplaceWholeArrays) {
    const Value id(1900000001);
    const Value domain = domain_with();
    // A write slot must state pose_id and is_skull, while rotation and base_texture are optional.
    // The second entry lists its keys in another order, which makes no difference.
    const Value writes = J(R"([{"slot_id":9,"trophy_id":7,"pose_id":2,"is_skull":true,"rotation":90.0},
                               {"is_skull":false,"trophy_id":8,"slot_id":3,"pose_id":0,"rotation":1.5,"base_texture":"oak"}])");
    // The result carries a new domain and a changed flag. The input domain is left alone, which is
    // why the refusals further down can still start from it.
    auto placed = replace_animal_slots(domain, id, writes);
    ASSERT_TRUE(placed.changed);
    // Refers into placed.domain, so placed must outlive it and keep its value while it is in use.
    const Value& stored = placed.domain.at("lodges").at(0).at("animal_slots");
    EXPECT_EQ(stored.at(0), J(R"({"slot_id":9,"trophy_id":7,"pose_id":2,"rotation":90})"));  // is_skull dropped, 90.0 -> 90
    // Checks the stored type as well, since the document should hold the integer 90 and not a
    // float that happens to equal it.
    EXPECT_TRUE(stored.at(0).at("rotation").is_int64());
    EXPECT_EQ(stored.at(1).at("rotation"), Value(1.5));
    // The same write again changes nothing.
    EXPECT_FALSE(replace_animal_slots(placed.domain, id, writes).changed);

    // Only weapons: trophies stay. An empty animal array clears the room.
    auto weapons = replace_slots(placed.domain, id, Value(), Value(false), J(R"([{"slot_id":1,"weapon_id":5,"rotation":0.0}])"), Value(true));
    // The false selector leaves the animal slots untouched, and the null passed beside it is not
    // refused. A true selector demands an array.
    EXPECT_EQ(weapons.domain.at("lodges").at(0).at("animal_slots").as_array().size(), 2u);
    EXPECT_EQ(weapons.domain.at("lodges").at(0).at("weapon_slots"), J(R"([{"slot_id":1,"weapon_id":5,"rotation":0}])"));
    auto cleared = replace_animal_slots(weapons.domain, id, J("[]"));
    EXPECT_TRUE(cleared.domain.at("lodges").at(0).at("animal_slots").as_array().empty());
    // Starts again from the two placed trophies and writes one. Slot 3 is gone afterwards because
    // a write replaces the whole array and does not merge by slot id.
    auto omitted = replace_animal_slots(placed.domain, id, J(R"([{"slot_id":9,"trophy_id":7,"pose_id":2,"is_skull":false}])"));
    EXPECT_EQ(omitted.domain.at("lodges").at(0).at("animal_slots").as_array().size(), 1u);

    // The calls are stored as lambdas and run in the loop below. The order of checks differs
    // between operations: a slot write reports a faulty body before a missing lodge, whereas
    // apply_settings on lodge 5 reports the missing lodge even though the empty name and the style
    // of -1 are bad too.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { replace_animal_slots(domain, id, J(R"([{"slot_id":1,"trophy_id":7,"is_skull":false}])")); },
         "write slot has an unsupported key set"},
        {[&] { replace_animal_slots(domain, id, J(R"([{"slot_id":1,"trophy_id":7,"pose_id":1,"is_skull":0}])")); },
         "slot is_skull is invalid"},
        {[&] { replace_animal_slots(domain, id, J(R"([{"slot_id":1,"trophy_id":7,"pose_id":1,"is_skull":true,"rotation":true}])")); },
         "slot rotation is invalid"},
        {[&] { replace_animal_slots(domain, id, J("{}")); }, "animal_slots must be an array"},
        {[&] { replace_slots(domain, id, J("[]"), Value(true), J("1"), Value(true)); }, "weapon_slots must be an array"},
        {[&] { replace_slots(domain, id, J("[]"), Value(1), J("[]"), Value(false)); }, "lodge replacement selector is invalid"},
        // The body's fault is reported before the missing lodge.
        {[&] { replace_animal_slots(domain, Value(5), J("{}")); }, "animal_slots must be an array"},
        {[&] { replace_animal_slots(domain, Value(5), J("[]")); }, "no such lodge"},
        {[&] { replace_animal_slots(domain, id, J(R"([{"slot_id":1,"trophy_id":7,"pose_id":1,"is_skull":true},{"slot_id":2,"trophy_id":7,"pose_id":1,"is_skull":true}])")); },
         "one trophy occupies two slots"},
        {[&] { apply_settings(domain, Value(5), Value(""), Value(1), Value(-1)); }, "no such lodge"},
        {[&] { apply_settings(domain, id, Value(""), Value(false), Value(0)); }, "lodge name is invalid"},
        {[&] { apply_settings(domain, id, Value("n"), Value(1), Value(0)); }, "lodge boolean field is invalid"},
        {[&] { apply_settings(domain, id, Value("n"), Value(true), Value(65537)); }, "lodge style id is invalid"},
    };
    for (const auto& [call, message] : refusals) EXPECT_EQ(lodge_error(call), message);

    // One trophy in two different lodges is fine.
    auto two = create_lodge(placed.domain, Value(1900000002), Value("TROPHY_LODGE_TEXAS"), Value("Second"));
    // The first lodge in this domain already holds trophy 7 in slot 9, so the same pair here shows
    // that the duplicate checks stay within one lodge.
    auto both = replace_animal_slots(two.domain, Value(1900000002), J(R"([{"slot_id":9,"trophy_id":7,"pose_id":2,"is_skull":true}])"));
    EXPECT_TRUE(both.changed);
    auto settings = apply_settings(both.domain, Value(1900000002), Value("Renamed"), Value(true), Value(4));
    EXPECT_EQ(settings.domain.at("lodges").at(1).at("name"), Value("Renamed"));
    // Applying the settings already stored reports no change, just as a repeated slot write does.
    EXPECT_FALSE(apply_settings(settings.domain, Value(1900000002), Value("Renamed"), Value(true), Value(4)).changed);
}

TEST(TrophyLodgeDomain, CreationAndNames) {
    auto first = create_lodge(empty_trophy_lodge_domain(), Value(1900000001), Value("TROPHY_LODGE_RUSTIC"), Value("A"));
    ASSERT_TRUE(first.changed);
    // The caller gives id, type define and name; the engine id 3 and type id 780 are looked up
    // from the define, and the rest start out empty, false or zero.
    EXPECT_EQ(first.domain.at("lodges").at(0),
              J(R"({"animal_slots":[],"id":1900000001,"locked":false,"lodge_engine_id":3,"lodge_type_define":"TROPHY_LODGE_RUSTIC","lodge_type_id":780,"name":"A","style_id":0,"weapon_slots":[],"weapon_slots_unlocked":false})"));
    // An id that already exists makes creation a no-op, even with another type and name, so the
    // stored lodge is neither replaced nor renamed.
    EXPECT_FALSE(create_lodge(first.domain, Value(1900000001), Value("TROPHY_LODGE_TEXAS"), Value("B")).changed);
    // The define is well formed but not in the table of known types, which gives a different
    // sentence from a malformed one.
    EXPECT_EQ(lodge_error([&] { create_lodge(first.domain, Value(2), Value("TROPHY_LODGE_CASTLE"), Value("B")); }),
              "item is not a captured lodge type");
    EXPECT_EQ(lodge_error([&] { create_lodge(first.domain, Value(0), Value("TROPHY_LODGE_TEXAS"), Value("B")); }), "lodge id is invalid");
    EXPECT_EQ(lodge_error([&] { create_lodge(first.domain, Value(2), Value("TROPHY_LODGE_TEXAS"), Value("")); }), "lodge name is invalid");
    Value domain = empty_trophy_lodge_domain();
    // Fills the domain to its limit of 64 lodges, with ids 1 to 64.
    for (int i = 1; i <= 64; ++i) domain = create_lodge(domain, Value(i), Value("TROPHY_LODGE_CLASSY"), Value("L")).domain;
    EXPECT_EQ(lodge_error([&] { create_lodge(domain, Value(65), Value("TROPHY_LODGE_CLASSY"), Value("L")); }), "lodge limit reached");
    // Id 64 exists, so the repeat is a no-op even in a full domain. The check for an existing id
    // must therefore come before the limit check, or a retried creation would fail.
    EXPECT_FALSE(create_lodge(domain, Value(64), Value("TROPHY_LODGE_CLASSY"), Value("L")).changed);

    EXPECT_EQ(default_lodge_name(Value("Rook"), Value(2)), "Rook's Lodge #2");
    // The suffix "'s Lodge #1" has 11 characters, so a handle of 117 gives exactly the 128 a lodge
    // name may have, and 118 gives one too many. The name is refused, not cut short.
    EXPECT_EQ(default_lodge_name(Value(std::string(117, 'h')), Value(1)).size(), 128u);
    EXPECT_EQ(lodge_error([] { default_lodge_name(Value(std::string(118, 'h')), Value(1)); }), "lodge name is invalid");
    EXPECT_EQ(lodge_error([] { default_lodge_name(Value(""), Value(1)); }), "lodge owner handle is invalid");
    EXPECT_EQ(lodge_error([] { default_lodge_name(Value(5), Value(1)); }), "lodge owner handle is invalid");
    // Ordinals start at 1, and the next line shows that true does not pass for 1.
    EXPECT_EQ(lodge_error([] { default_lodge_name(Value("R"), Value(0)); }), "lodge name ordinal is invalid");
    EXPECT_EQ(lodge_error([] { default_lodge_name(Value("R"), Value(true)); }), "lodge name ordinal is invalid");
}

TEST(TrophyLodgeDomain, SchemaOneSlotsLoseTheirDerivedKeys) {
    // A schema 1 slot carries is_full_body and a whole trophy_details object beside the placement.
    // Normalising drops both and keeps slot id, trophy id and rotation.
    Value v1 = domain_with(R"({"animal_slots":[{"is_full_body":true,"slot_id":4,"trophy_details":)" + DETAILS +
                           R"(,"trophy_id":7,"rotation":2.0}]})");
    v1.at("schemaVersion") = Value(1);
    // The helper builds a schema 2 lodge, so weapon_slots is taken out by hand; the normaliser has
    // to supply it as an empty array.
    v1.at("lodges").at(0).as_object().erase("weapon_slots");
    const Value normal = normalize_trophy_lodge_domain(v1);
    EXPECT_EQ(normal.at("schemaVersion"), Value(2));
    EXPECT_EQ(normal.at("lodges").at(0).at("animal_slots"), J(R"([{"slot_id":4,"trophy_id":7,"rotation":2}])"));
    EXPECT_EQ(normal.at("lodges").at(0).at("weapon_slots"), J("[]"));
    // trophy_details is required in a schema 1 slot even though it would be dropped, so a slot
    // without it is refused and not quietly upgraded.
    Value missing = domain_with(R"({"animal_slots":[{"is_full_body":true,"slot_id":4,"trophy_id":7}]})");
    missing.at("schemaVersion") = Value(1);
    EXPECT_EQ(lodge_error([&] { normalize_trophy_lodge_domain(missing); }), "slot has an unsupported key set");
    Value nested = J(DETAILS);
    // A field of the wrong kind is refused as not a scalar, while the infinity below is a scalar
    // and fails on its value, with a different sentence.
    nested.at("score") = J("[1]");
    EXPECT_EQ(lodge_error([&] { normalize_trophy_details(nested); }), "trophy_details.score is not a scalar");
    nested.at("score") = Value(std::numeric_limits<double>::infinity());
    EXPECT_EQ(lodge_error([&] { normalize_trophy_details(nested); }), "lodge trophy_details.score is invalid");
    // With score erased 15 keys remain, and the key set must match exactly.
    nested.as_object().erase("score");
    EXPECT_EQ(lodge_error([&] { normalize_trophy_details(nested); }), "trophy_details must carry exactly the 16 captured keys");
    EXPECT_EQ(normalize_trophy_details(J(DETAILS)).at("scale"), Value(1));
}

TEST(TrophyLodgeDomain, Projections) {
    const Value id(1900000001);
    // The slots are written in the order 9, 3, 5 so that the sorting by slot id can be seen in the
    // projection.
    Value domain = replace_animal_slots(domain_with(), id,
                                        J(R"([{"slot_id":9,"trophy_id":7,"pose_id":2,"is_skull":true,"rotation":45.5},
                                              {"slot_id":3,"trophy_id":8,"pose_id":0,"is_skull":false,"base_texture":"oak"},
                                              {"slot_id":5,"trophy_id":99,"pose_id":0,"is_skull":false}])"))
                       .domain;
    const Value lodge = domain.at("lodges").at(0);
    const Value details = J(DETAILS);
    // Trophy 99 has no details; slot 3 sits on a mount that cannot rotate.
    auto projector = [&](const Value& placement) -> std::optional<Value> {
        // Returning nullopt leaves this placement out of the projection; the other slots are still
        // shown.
        if (placement.at("trophy_id") == Value(99)) return std::nullopt;
        const bool rotates = placement.at("slot_id") != Value(3);
        // The last argument says whether the mount rotates, and so whether the projected slot gets
        // a rotation at all.
        return project_animal_slot(placement, details, !rotates, rotates);
    };
    const Value detail = project_lodge_detail(lodge, projector);
    const Array& slots = detail.at("animal_slots").as_array();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].at("slot_id"), Value(3));  // ascending whatever the written order
    // Slot 3 has no stored rotation; on a rotating mount it would have been given 0, as the bare
    // slot further down is.
    EXPECT_EQ(slots[0].find("rotation"), nullptr);
    EXPECT_EQ(slots[0].at("base_texture"), Value("oak"));
    EXPECT_EQ(slots[1].at("rotation"), Value(45.5));
    EXPECT_EQ(slots[1].at("trophy_details"), details);
    // An empty slot array is left out of the detail, not written as [].
    EXPECT_EQ(detail.find("weapon_slots"), nullptr);
    // Sorted keys put animal_slots first; the opening brace, the quoted key and the colon make 16
    // characters.
    EXPECT_EQ(encode_lodge_json(detail).substr(0, 16), "{\"animal_slots\":");

    // An occupied room whose slots all fail reads as an empty room.
    const Value empty_read = project_lodge_detail(lodge, [](const Value&) { return std::optional<Value>(); });
    EXPECT_EQ(empty_read.find("animal_slots"), nullptr);
    // With animal_slots left out, id becomes the first key in sorted order.
    EXPECT_EQ(encode_lodge_json(empty_read).substr(0, 6), "{\"id\":");
    // A stored slot without pose or rotation on a rotating mount.
    const Value bare = project_animal_slot(J(R"({"slot_id":1,"trophy_id":2})"), details, false, true);
    // The two missing fields are treated differently: pose_id stays absent, while rotation is
    // filled in with 0.
    EXPECT_EQ(bare.find("pose_id"), nullptr);
    EXPECT_EQ(bare.at("rotation"), Value(0));

    Value weapons = replace_slots(domain_with(), id, Value(), Value(false),
                                  J(R"([{"slot_id":7,"weapon_id":1,"rotation":1.0},{"slot_id":2,"weapon_id":3,"rotation":0.25}])"), Value(true))
                        .domain;
    const Value rack = project_lodge_detail(weapons.at("lodges").at(0), projector);
    EXPECT_EQ(rack.find("animal_slots"), nullptr);
    // Weapon slots are sorted by slot id as well, 2 before 7, and the whole rotation 1.0 comes out
    // as 1.
    EXPECT_EQ(rack.at("weapon_slots"), J(R"([{"slot_id":2,"weapon_id":3,"rotation":0.25},{"slot_id":7,"weapon_id":1,"rotation":1}])"));
    // weapon_slots_unlocked sorts after weapon_slots, which is a prefix of it, and so closes the
    // object ahead of the final line feed.
    EXPECT_TRUE(encode_lodge_json(rack).ends_with("\"weapon_slots_unlocked\":false}\n"));

    // A null pointer stands for having no lodges and gives an empty array, not an error.
    EXPECT_EQ(encode_lodge_json(project_lodge_collection(nullptr)), "[]\n");
    const Value collection = project_lodge_collection(&domain.at("lodges"));
    // A stored lodge has ten fields, while a collection entry has seven and leaves out
    // weapon_slots_unlocked.
    EXPECT_EQ(collection.at(0).as_object().size(), 7u);
    EXPECT_EQ(collection.at(0).find("weapon_slots_unlocked"), nullptr);
}

TEST(TrophyLodgeDomain, AllocatedIdsMatchPythonHashlib) {
    // Mixes upper and lower case on purpose. Python decodes the text to 32 bytes, so the ids agree
    // only if the C++ side also hashes the decoded bytes and not the characters.
    const std::string fingerprint = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789ABCDEF";
    // Hashes a fixed tag ending in a zero byte, the fingerprint, the item and ordinal as four
    // big-endian bytes each, and a two-byte counter. The first eight digest bytes modulo 247483648
    // are added to 1900000000, so the largest id is 2147483647, the top of a signed 32-bit
    // integer.
    const std::string script = R"(import hashlib, sys
fp, item, ordinal = open(sys.argv[1]).read().split()
seed = b"brackmoor-veltane-trophy-lodge\x00" + bytes.fromhex(fp) + int(item).to_bytes(4, "big") + int(ordinal).to_bytes(4, "big")
for counter in range(2):
    d = hashlib.sha256(seed + counter.to_bytes(2, "big")).digest()
    print(1900000000 + int.from_bytes(d[:8], "big") % 247483648)
)";
    // The second pair uses the largest 32-bit ordinal, which fills all four of its bytes.
    for (const auto& [item, ordinal] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{746, 0}, {1149, 4294967295u}}) {
        const auto lines = brackmoor::testing::run_python(script, fingerprint + " " + std::to_string(item) + " " + std::to_string(ordinal));
        ASSERT_EQ(lines.size(), 2u);
        const std::int64_t c0 = std::stoll(lines[0]);
        const std::int64_t c1 = std::stoll(lines[1]);
        EXPECT_EQ(allocate_lodge_id(fingerprint, item, ordinal, {}), c0);
        // With the first candidate already taken, allocation moves on to counter 1 and must give
        // the script's second line.
        EXPECT_EQ(allocate_lodge_id(fingerprint, item, ordinal, {c0}), c1);
        EXPECT_GE(c0, LODGE_ID_MIN);
        EXPECT_LE(c0, LODGE_ID_MAX);
    }
}

TEST(TrophyLodgeDomain, HugeRotationSurvivesCommitAndReopen) {
    // Declared before the states, so it is destroyed after them and the directory outlasts both
    // uses of the file.
    TempDir dir;
    const auto path = dir / "state.json";
    {
        // The inner block ends this state before the file is opened again, so the second state has
        // to rely on what was stored.
        GameplayState state(path, FINGERPRINT);
        ASSERT_TRUE(state.create_lodge(Value(1900000001), Value("TROPHY_LODGE_TROPICAL"), Value("R\xC3\xA9")));
        Value slots = J(R"([{"slot_id":1,"trophy_id":2,"pose_id":3,"is_skull":false}])");
        slots.at(0).as_object().insert_or_assign("rotation", Value(1e300));
        ASSERT_TRUE(state.replace_lodge_animal_slots(Value(1900000001), slots));
        EXPECT_FALSE(state.replace_lodge_animal_slots(Value(1900000001), slots));
        // Creation and the first slot write account for revision 2; the repeated write returned
        // false and did not raise it.
        EXPECT_EQ(state.document_snapshot().at("revision"), Value(2));
    }
    GameplayState reopened(path, FINGERPRINT);
    const Value rotation = reopened.trophy_lodges_snapshot().at("lodges").at(0).at("animal_slots").at(0).at("rotation");
    // The file holds the rotation as 301 plain digits. Reading them back as a double would lose
    // the integer form, and a later identical write could then look like a change.
    ASSERT_TRUE(rotation.is_big_integer());
    EXPECT_EQ(rotation.integer_text().size(), 301u);
    EXPECT_EQ(rotation, shortest_float(Value(1e300)));
}

}  // namespace
}  // namespace brackmoor::server::state
