#include "server/app/launch_context.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"

namespace {

namespace json = brackmoor::json;
using brackmoor::server::decode_private_launch_context;
using brackmoor::server::decode_private_launch_context_record;
using brackmoor::server::encode_private_launch_context;
using brackmoor::server::encode_private_multiplayer_launch_context;
using brackmoor::server::LaunchContextError;
using brackmoor::server::MultiplayerSessionBinding;
using brackmoor::server::launch::CatalogVector;
using brackmoor::server::launch::CatalogWorldItemSpawn;
using brackmoor::server::launch::FixedLaunchSelection;

// Text with the characters whose escaping matters: quotes, backslashes,
// short escapes, other controls, U+007F, Latin and CJK letters, an astral
// character, the line separators.
std::string generated_text(std::mt19937& rng) {
    static const char* const pieces[] = {"a", "Z", "9", " ", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r",
                                         "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80",
                                         "\xe2\x80\xa8", "\xef\xbf\xbf"};
    std::uniform_int_distribution<int> length(1, 20);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string out;
    for (int i = length(rng); i > 0; --i) out += pieces[pick(rng)];
    return out;
}

CatalogWorldItemSpawn tent(bool dynamic) {
    CatalogWorldItemSpawn spawn{4711, 135, "TENT", {10000, 5400, 20000}, {1000, 0, 0}};
    if (dynamic) spawn.spawn_position = CatalogVector{12, 5, 20};
    return spawn;
}

FixedLaunchSelection generated_selection(std::mt19937& rng, int kind) {
    FixedLaunchSelection s;
    s.client_build = generated_text(rng);
    s.reserve_id = generated_text(rng);
    s.spawn_id = generated_text(rng);
    s.loadout_id = generated_text(rng);
    s.time_id = generated_text(rng);
    s.language = generated_text(rng);
    s.connect_variant = generated_text(rng);
    if (rng() % 2) s.world_reserve_id = static_cast<std::int64_t>(1 + rng() % 2147483647);
    if (kind == 2) s.world_item_spawn = tent(false);
    if (kind == 3) s.world_item_spawn = tent(true);
    if (kind == 4 && rng() % 3 != 0) s.world_item_spawn = tent(rng() % 2 == 0);
    return s;
}

// The document as this test spells it, independent of the codec.
json::Value vec(const CatalogVector& v) { return json::Object{{"z", std::int64_t{v.z}}, {"y", std::int64_t{v.y}}, {"x", std::int64_t{v.x}}}; }

json::Value expected_document(const FixedLaunchSelection& s, const MultiplayerSessionBinding* binding, int kind) {
    json::Object sel{{"time_id", s.time_id},       {"spawn_id", s.spawn_id},     {"reserve_id", s.reserve_id},
                     {"loadout_id", s.loadout_id}, {"language", s.language},     {"connect_variant", s.connect_variant},
                     {"client_build", s.client_build}};
    sel.insert_or_assign("world_reserve_id", s.world_reserve_id ? json::Value(*s.world_reserve_id) : json::Value());
    if (kind != 1) {
        json::Value spawn;
        if (s.world_item_spawn) {
            const auto& w = *s.world_item_spawn;
            json::Object o{{"position", vec(w.position)}, {"item_id", w.item_id}, {"guid", w.guid},
                           {"direction", vec(w.direction)}, {"define", w.define}};
            if (w.spawn_position) o.insert_or_assign("spawn_position", vec(*w.spawn_position));
            spawn = std::move(o);
        }
        sel.insert_or_assign("world_item_spawn", std::move(spawn));
    }
    json::Object doc{{"selection", std::move(sel)},
                     {"schema", "brackmoor-veltane-private-launch-context/v" + std::to_string(kind)}};
    if (binding != nullptr) {
        doc.insert_or_assign("multiplayer",
                             json::Object{{"network_id", binding->network_id()},
                                          {"is_host", binding->is_host()},
                                          {"authority_expires_at_us", binding->authority_expires_at_us()},
                                          {"account_session_fingerprint", std::string(64, 'c')}});
    }
    return doc;
}

TEST(LaunchContextCodec, GeneratedValuesRoundTripAndEqualPythonsCanonicalBytes) {
    std::mt19937 rng(20261214);
    std::vector<std::string> ours;
    std::string oracle_input;
    const MultiplayerSessionBinding binding(std::string(32, '\xcc'), 4'200'000'001, true, 1893456000.123457);
    for (int i = 0; i < 80; ++i) {
        const int kind = 1 + i % 4;
        FixedLaunchSelection s = generated_selection(rng, kind);
        std::string text = kind == 4 ? encode_private_multiplayer_launch_context(s, binding)
                                     : encode_private_launch_context(s);
        auto decoded = decode_private_launch_context_record(text);
        EXPECT_EQ(decoded.selection, s);
        EXPECT_EQ(decoded.multiplayer.has_value(), kind == 4);
        if (kind == 4) {
            EXPECT_EQ(*decoded.multiplayer, binding);
        }
        if (kind != 4) {
            // Dynamic spawns choose v3, static ones v2, none v1.
            EXPECT_NE(text.find("launch-context/v" + std::to_string(kind)), std::string::npos);
        }
        ours.push_back(text);
        oracle_input += json::to_answer_json(expected_document(s, kind == 4 ? &binding : nullptr, kind)) + "\n";
    }
    const std::vector<std::string> theirs = brackmoor::testing::run_python(R"(
import json, sys
for line in open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]:
    print(json.dumps(json.loads(line), sort_keys=True, separators=(",", ":")))
)", oracle_input);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << i;
    EXPECT_EQ(binding.authority_expires_at_us(), 1893456000123457);
}

TEST(LaunchContextCodec, RefusesEveryNonCanonicalOrInvalidDocument) {
    FixedLaunchSelection s{"build-1", "reserve.one", "spawn.one", "loadout.one", "time.0900", "en_US", "base", 3,
                           tent(true)};
    const std::string v3 = encode_private_launch_context(s);
    s.world_item_spawn = tent(false);
    const std::string v2 = encode_private_launch_context(s);
    s.world_item_spawn.reset();
    const std::string v1 = encode_private_launch_context(s);
    const MultiplayerSessionBinding binding(std::string(32, 'x'), 1'000'000'000, false, 1.0);
    const std::string v4 = encode_private_multiplayer_launch_context(s, binding);

    auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const char* invalid = "private launch context is invalid";
    const char* not_canonical = "private launch context is not canonical";
    struct Case {
        const char* name;
        std::string text;
        const char* sentence;
    };
    const Case cases[] = {
        {"empty", "", invalid},
        {"over 4096 bytes", v1.substr(0, v1.size() - 1) + std::string(4097 - v1.size(), ' ') + "}", invalid},
        {"non-ASCII byte", replaced(v1, "en_US", "en_\xc3\xa9S"), invalid},
        {"spacing", replaced(v1, "\"schema\":", "\"schema\": "), not_canonical},
        {"key order", "{\"selection\":" + v1.substr(v1.find("\"selection\":") + 12, v1.size() - v1.find("\"selection\":") - 13) + ",\"schema\":\"brackmoor-veltane-private-launch-context/v1\"}", not_canonical},
        {"upper-case escape", replaced(v1, "en_US", "en\\u005FUS"), not_canonical},
        {"unknown key", replaced(v1, "\"time_id\"", "\"extra\":1,\"time_id\""), invalid},
        {"missing key", replaced(v1, "\"language\":\"en_US\",", ""), invalid},
        {"duplicate key", replaced(v1, "\"language\":\"en_US\",", "\"language\":\"en_US\",\"language\":\"en_US\","),
         "private launch context contains duplicate keys"},
        {"NaN", replaced(v1, "\"world_reserve_id\":3", "\"world_reserve_id\":NaN"),
         "private launch context contains a non-finite number"},
        {"boolean integer", replaced(v1, "\"world_reserve_id\":3", "\"world_reserve_id\":true"), invalid},
        {"fractional integer", replaced(v1, "\"world_reserve_id\":3", "\"world_reserve_id\":3.0"), invalid},
        {"exponent integer", replaced(v1, "\"world_reserve_id\":3", "\"world_reserve_id\":3e0"), invalid},
        {"reserve id 0", replaced(v1, "\"world_reserve_id\":3", "\"world_reserve_id\":0"), invalid},
        {"empty text", replaced(v1, "\"en_US\"", "\"\""), invalid},
        {"129-character text", replaced(v1, "\"en_US\"", "\"" + std::string(129, 'a') + "\""), invalid},
        {"unknown schema", replaced(v1, "context/v1", "context/v5"), invalid},
        {"v1 with a spawn key", replaced(v2, "context/v2", "context/v1"), invalid},
        {"v2 holding a dynamic spawn", replaced(v3, "context/v3", "context/v2"), invalid},
        {"v3 without spawn position", replaced(v2, "context/v2", "context/v3"), invalid},
        {"tampered tent position", replaced(v3, "\"spawn_position\":{\"x\":12", "\"spawn_position\":{\"x\":13"), invalid},
        {"moved tent", replaced(v3, "\"position\":{\"x\":10000", "\"position\":{\"x\":11000"), invalid},
        {"bad define", replaced(v2, "\"TENT\"", "\"TENT!\""), invalid},
        {"guid 0", replaced(v2, "\"guid\":4711", "\"guid\":0"), invalid},
        {"v4 without multiplayer", replaced(v1, "context/v1", "context/v4"), invalid},
        {"v4 upper-case fingerprint", replaced(v4, "\"account_session_fingerprint\":\"78", "\"account_session_fingerprint\":\"7A"), invalid},
        {"v4 network id too small", replaced(v4, "\"network_id\":1000000000", "\"network_id\":999999999"),
         "multiplayer session binding is invalid"},
        {"v4 host as integer", replaced(v4, "\"is_host\":false", "\"is_host\":0"),
         "multiplayer session binding is invalid"},
        {"v4 expiry 0", replaced(v4, "\"authority_expires_at_us\":1000000", "\"authority_expires_at_us\":0"), invalid},
        {"array root", "[" + v1 + "]", invalid},
        {"trailing data", v1 + " ", not_canonical},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_private_launch_context_record(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const LaunchContextError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
    EXPECT_EQ(decode_private_launch_context(v4), s);
    // The encoder refuses what the decoder would refuse.
    FixedLaunchSelection bad = s;
    bad.language.clear();
    EXPECT_THROW(encode_private_launch_context(bad), LaunchContextError);
    bad = s;
    bad.world_item_spawn = tent(true);
    bad.world_item_spawn->spawn_position->x = 99;
    EXPECT_THROW(encode_private_launch_context(bad), LaunchContextError);
    EXPECT_THROW(MultiplayerSessionBinding(std::string(31, 'x'), 1'000'000'000, false, 1.0), LaunchContextError);
    EXPECT_THROW(MultiplayerSessionBinding(std::string(32, 'x'), 1'000'000'000, false, 0.0000001), LaunchContextError);
    EXPECT_THROW(MultiplayerSessionBinding(std::string(32, 'x'), 10'000'000'000, false, 1.0), LaunchContextError);
}

// A gate read session keeps its mark across a restart: the document holds
// the one member "gate_read": true beside the schema, and nothing else.
TEST(LaunchContextCodec, GateReadMarkRoundTripsAndNothingElseCounts) {
    FixedLaunchSelection s{"build-1", "reserve.one", "spawn.one", "loadout.one", "time.0900", "en_US", "base", 3,
                           std::nullopt};
    const std::string plain = encode_private_launch_context(s);
    const std::string marked = encode_private_launch_context(s, true);
    EXPECT_EQ(marked, "{\"gate_read\":true," + plain.substr(1));
    EXPECT_FALSE(decode_private_launch_context_record(plain).gate_read);
    const auto decoded = decode_private_launch_context_record(marked);
    EXPECT_TRUE(decoded.gate_read);
    EXPECT_EQ(decoded.selection, s);
    s.world_item_spawn = tent(true);
    EXPECT_TRUE(decode_private_launch_context_record(encode_private_launch_context(s, true)).gate_read);

    const MultiplayerSessionBinding binding(std::string(32, 'x'), 1'000'000'000, false, 1.0);
    const std::string v4 = encode_private_multiplayer_launch_context(s, binding);
    for (const std::string& text : {
             "{\"gate_read\":false," + plain.substr(1),
             "{\"gate_read\":1," + plain.substr(1),
             "{\"gate_read\":true," + v4.substr(1),
             plain.substr(0, plain.size() - 1) + ",\"gate_read\":true}",
         }) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(decode_private_launch_context_record(text), LaunchContextError);
    }
}

}  // namespace
