/*
 * Checks JSON values through their public interface, on literals and short parsed texts. The
 * object tests grow and shrink an object and compare it with what the keys, or a separate list
 * kept beside it, say it should hold. The others fix rules for single values: kinds stay apart
 * under equality, integers keep every digit, and accessors throw TypeError where they could have
 * converted. numbers_equal is the one comparison here that crosses from integer to double. Each
 * test builds its own values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Small objects are searched linearly and large ones through their index:
// both must keep insertion order, replace in place and survive erasure.
TEST(JsonValue, ObjectKeepsOrderAndFindsAtEverySize) {
    // 16 and 17 are neighbours, so a change of search between those sizes would show; 3 and 1000
    // lie well to either side.
    for (int size : {3, 16, 17, 1000}) {
        Object o;
        // Counting down makes insertion order differ from sorted order: size 3 gives k2, k1, k0.
        for (int i = size - 1; i >= 0; --i) o.insert_or_assign("k" + std::to_string(i), i);
        ASSERT_EQ(o.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(o.members().front().first, "k" + std::to_string(size - 1));
        for (int i = 0; i < size; ++i) ASSERT_EQ(o.at("k" + std::to_string(i)), Value(i));
        EXPECT_FALSE(o.contains("missing"));
        EXPECT_EQ(o.find("missing"), nullptr);
        EXPECT_THROW(o.at("missing"), json::TypeError);

        o.insert_or_assign("k0", "replaced");
        EXPECT_EQ(o.members().back().first, "k0");  // k0 was inserted last and stays there
        EXPECT_EQ(o.size(), static_cast<std::size_t>(size));
        EXPECT_TRUE(o.erase("k1"));
        EXPECT_FALSE(o.erase("k1"));
        EXPECT_FALSE(o.contains("k1"));
        // The copy is taken after k1 is gone, which is why the loop below starts at 2. A later
        // insertion into the original must not reach it.
        const Object copy = o;
        o.insert_or_assign("new", true);
        for (int i = 2; i < size; ++i) ASSERT_TRUE(copy.contains("k" + std::to_string(i)));
        EXPECT_FALSE(copy.contains("new"));
        EXPECT_TRUE(o.contains("new"));
        EXPECT_EQ(o.at("k0").as_string(), "replaced");
    }
}

// Erasing from an indexed object moves later members down a place and
// takes one key out of its probe run: after every step each remaining key
// is found at its place in insertion order, as a plain list says.
TEST(JsonValue, IndexedObjectSurvivesManyErasures) {
    std::mt19937 random(7);
    Object o;
    std::vector<std::string> model;
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
        // Below 40 keys the object only grows; after that about one step in three erases. The
        // erasing branch therefore never sees an empty model, and its modulo never divides by
        // zero.
        const bool grow = model.size() < 40 || random() % 3 != 0;
        if (grow) {
            // 7919 and 100003 share no factor, so 4000 steps cannot repeat a key; a repeat would
            // replace in place and leave the model one entry too long. The numbers also jump
            // about: the 13th key is key-95028, the 14th key-2944.
            model.push_back("key-" + std::to_string(next++ * 7919 % 100003));
            o.insert_or_assign(model.back(), static_cast<std::int64_t>(model.size()));
        } else {
            // The oldest most often, as a capped collection evicts.
            const std::size_t at = random() % 2 == 0 ? 0 : random() % model.size();
            ASSERT_TRUE(o.erase(model[at]));
            EXPECT_FALSE(o.contains(model[at]));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (step % 97 != 0) continue;
        ASSERT_EQ(o.size(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(o.members()[i].first, model[i]);
            // Comparing addresses, not values, proves that the lookup lands on the member at this
            // very position.
            ASSERT_EQ(o.find(model[i]), &o.members()[i].second);
        }
    }
    // Down to the linear search and back up again.
    while (model.size() > 3) {
        ASSERT_TRUE(o.erase(model.back()));
        model.pop_back();
    }
    for (int i = 0; i < 100; ++i) o.insert_or_assign("again-" + std::to_string(i), i);
    for (const std::string& key : model) EXPECT_TRUE(o.contains(key));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(o.at("again-" + std::to_string(i)), Value(i));
}

TEST(JsonValue, EqualityKeepsKindsApart) {
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(0), Value(false));
    EXPECT_NE(Value(), Value(0));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ(Value(0.0), Value(-0.0));
    // Member order does not count for objects, while element order does for arrays; kinds still
    // count at every depth, so 1 and 1.0 differ inside an object too.
    EXPECT_EQ(Value(Object{{"a", 1}, {"b", Array{1.0}}}), Value(Object{{"b", Array{1.0}}, {"a", 1}}));
    EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"a", 1.0}}));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
}

TEST(JsonValue, IntegersBeyond64BitsStayExact) {
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).kind(), Value::Kind::big_integer);
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).integer_text(), "18446744073709551615");
    // Text that fits 64 bits becomes a plain integer, so one number never has two unequal
    // representations.
    EXPECT_EQ(Value(json::BigInteger{"-42"}).kind(), Value::Kind::integer);  // normalised
    EXPECT_EQ(Value::integer_from_text("-9223372036854775809").kind(), Value::Kind::big_integer);
    EXPECT_EQ(Value::integer_from_text("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "-", "01", "-0x1", "1.0", "+1", "1e3", " 1"}) {
        EXPECT_THROW(Value::integer_from_text(bad), json::TypeError) << bad;
    }
    EXPECT_TRUE(Value::integer_from_text("99999999999999999999").is_integer());
    EXPECT_FALSE(Value(true).is_integer());
}

TEST(JsonValue, AccessorsRefuseOtherKinds) {
    const Value v = json::parse(R"({"a":[1,"x",null]})");
    EXPECT_THROW(v.as_array(), json::TypeError);
    // An index past the end raises the same TypeError as a wrong kind: the array has three
    // elements, so 3 is the first bad index.
    EXPECT_THROW(v.at("a").at(3), json::TypeError);
    EXPECT_THROW(v.at("a").at(0).as_double(), json::TypeError);
    EXPECT_THROW(v.at("a").at(1).as_int64(), json::TypeError);
    EXPECT_THROW(Value(true).as_int64(), json::TypeError);
    EXPECT_THROW(Value(1).as_bool(), json::TypeError);
    EXPECT_THROW(Value(1).find("a"), json::TypeError);
    EXPECT_EQ(v.at("a").at(1).as_string(), "x");
}

}  // namespace

#include "common/json/compare.hpp"

namespace {

TEST(JsonNumbersEqual, ComparesIntegersAndDoublesByValueButNeverBooleans) {
    namespace json = brackmoor::json;
    EXPECT_TRUE(json::numbers_equal(json::Value(0), json::Value(0.0)));
    EXPECT_TRUE(json::numbers_equal(json::Value(0), json::Value(-0.0)));
    EXPECT_TRUE(json::numbers_equal(json::Value(0.3), json::parse("0.30")));
    EXPECT_TRUE(json::numbers_equal(json::parse("9007199254740993"), json::parse("9007199254740993")));
    // 9007199254740993 is 2^53 + 1, which no double can hold. Converting the integer to double
    // first would round it to 9007199254740992 and wrongly report equality.
    EXPECT_FALSE(json::numbers_equal(json::parse("9007199254740993"), json::Value(9007199254740992.0)));
    EXPECT_TRUE(json::numbers_equal(json::parse("100000000000000000000"), json::Value(1e20)));
    EXPECT_FALSE(json::numbers_equal(json::Value(1), json::Value(1.5)));
    EXPECT_FALSE(json::numbers_equal(json::Value(true), json::Value(1)));
    EXPECT_FALSE(json::numbers_equal(json::Value("1"), json::Value(1)));
}

}  // namespace
