#include "server/app/json_answers.hpp"

#include <gtest/gtest.h>

#include "server/corpus_fixture.hpp"

namespace brackmoor::server {
namespace {

using testing::CorpusFixture;
using testing::get_flow;

TEST(JsonAnswer, WithoutTemplateCarriesOneHeader) {
    json::Object value;
    value.insert_or_assign("name", "Élan \"x\"\n");
    value.insert_or_assign("n", 1);
    value.insert_or_assign("f", 1.0);
    value.insert_or_assign("big", 1e16);
    value.insert_or_assign("small", 1.5e-5);
    value.insert_or_assign("none", nullptr);
    const Response response = detail::json(value, 201);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(response.body,
              "{\"name\":\"\xc3\x89lan \\\"x\\\"\\n\",\"n\":1,\"f\":1.0,\"big\":1e+16,\"small\":1.5e-05,\"none\":null}");
}

TEST(JsonAnswer, TemplateGivesStatusAndHeadersWithOneContentTypeLast) {
    ContractResponse tmpl;
    tmpl.status = 202;
    tmpl.headers = {{"content-type", "application/vnd.first"},
                    {"ETag", "\"1\""},
                    {"CONTENT-TYPE", "application/vnd.last"},
                    {"Vary", "Origin"}};
    const Response response = detail::json(json::Array{1, 2}, 200, &tmpl);
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.headers,
              (HeaderList{{"ETag", "\"1\""}, {"Vary", "Origin"}, {"Content-Type", "application/vnd.last"}}));
    EXPECT_EQ(response.body, "[1,2]");

    tmpl.headers = {{"Cache-Control", "no-cache"}};
    EXPECT_EQ(detail::json(json::Object{}, 200, &tmpl).headers,
              (HeaderList{{"Cache-Control", "no-cache"}, {"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(TemplateJson, LoadsIndependentCopiesAndRefusesWhatDoesNotFit) {
    CorpusFixture fixture;
    fixture.writer.add(get_flow(3, "https://api.brackmoor.test/v1/list", "[1,2]"));
    fixture.writer.add(get_flow(4, "https://api.brackmoor.test/v1/text", "not json"));
    fixture.writer.add(get_flow(5, "https://api.brackmoor.test/v1/dup", "{\"a\":1,\"a\":2}"));
    fixture.writer.add(get_flow(6, "https://api.brackmoor.test/v1/nothing", "null"));
    fixture.writer.write_manifest();
    const ContractStore store = ContractStore::load(fixture.root());

    detail::TemplateJson first =
        detail::template_json(store, "GET", "api.brackmoor.test", "/v1/thing", detail::ExpectedJson::object);
    first.value.at("thing") = 99;
    const detail::TemplateJson second =
        detail::template_json(store, "get", "API.brackmoor.test:80", "/v1/thing?x", detail::ExpectedJson::object);
    EXPECT_EQ(second.value.at("thing").as_int64(), 1);
    EXPECT_EQ(&first.contract, &second.contract);
    EXPECT_EQ(second.contract.body, "{\"thing\":1}");

    EXPECT_EQ(detail::template_json(store, "GET", "api.brackmoor.test", "/v1/dup", detail::ExpectedJson::object)
                  .value.at("a")
                  .as_int64(),
              2);
    EXPECT_TRUE(detail::template_json(store, "GET", "api.brackmoor.test", "/v1/list", detail::ExpectedJson::array)
                    .value.is_array());
    EXPECT_TRUE(detail::template_json(store, "GET", "api.brackmoor.test", "/v1/nothing", detail::ExpectedJson::null)
                    .value.is_null());

    const std::vector<std::pair<std::string, detail::ExpectedJson>> unavailable = {
        {"/v1/absent", detail::ExpectedJson::object},
        {"/v1/list", detail::ExpectedJson::object},
        {"/v1/thing", detail::ExpectedJson::array},
        {"/v1/text", detail::ExpectedJson::object},
        {"/V1/thing", detail::ExpectedJson::object},
    };
    for (const auto& [path, type] : unavailable) {
        EXPECT_THROW(detail::template_json(store, "GET", "api.brackmoor.test", path, type), detail::TemplateUnavailable)
            << path;
    }
}

TEST(StrictJson, RefusesAtEveryDepthWithFixedSentences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"a\":{\"b\":{\"c\":1,\"c\":2}}}", "duplicate JSON object key"},
        {"[1,{\"x\":NaN}]", "unsupported JSON constant: NaN"},
        {"{\"x\":-Infinity}", "unsupported JSON constant: -Infinity"},
        {"[1e999]", "non-finite JSON number"},
    };
    for (const auto& [body, sentence] : cases) {
        try {
            detail::read_strict_json(body);
            ADD_FAILURE() << body;
        } catch (const json::ParseError& error) {
            EXPECT_EQ(detail::strict_json_refusal(error), sentence);
        }
    }
    EXPECT_THROW(detail::read_strict_json("{\"a\":\"\xff\"}"), json::ParseError);
    EXPECT_EQ(detail::read_strict_json("{\"a\":{\"b\":[1.5]}}").at("a").at("b").at(0).as_double(), 1.5);
}

}  // namespace
}  // namespace brackmoor::server
