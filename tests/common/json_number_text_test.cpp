#include <gtest/gtest.h>

#include "common/json/reader.hpp"

namespace json = brackmoor::json;

namespace {

TEST(JsonReaderNumberText, KeepsFractionAndExponentTextsInDocumentOrder) {
    std::vector<std::string> texts;
    json::ReadOptions options;
    options.number_texts = &texts;
    const json::Value v = json::parse(R"({"a": 1.0, "b": [2, 0.10000000149011612, {"c": -1E+2}], "d": 3e-0})", options);
    EXPECT_EQ(texts, (std::vector<std::string>{"1.0", "0.10000000149011612", "-1E+2", "3e-0"}));
    EXPECT_TRUE(v.at("a").is_double());  // the value itself is unchanged
    EXPECT_TRUE(v.at("b").at(0).is_integer());

    // Without the option nothing is recorded; a failed read records what it met.
    EXPECT_NO_THROW(json::parse("[1.5]"));
    texts.clear();
    EXPECT_THROW(json::parse("[1.5, NaN]", options), json::ParseError);
}

}  // namespace
