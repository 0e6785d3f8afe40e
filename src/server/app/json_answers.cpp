#include "server/app/json_answers.hpp"

#include <string>

#include "common/ascii.hpp"
#include "common/json/writer.hpp"

namespace brackmoor::server::detail {
namespace {

bool has_type(const brackmoor::json::Value& value, ExpectedJson expected) {
    switch (expected) {
        case ExpectedJson::object: return value.is_object();
        case ExpectedJson::array: return value.is_array();
        case ExpectedJson::null: return value.is_null();
    }
    return false;
}

}  // namespace

Response json(const brackmoor::json::Value& value, int status, const ContractResponse* tmpl) {
    Response response;
    response.body = brackmoor::json::to_answer_json(value);
    if (tmpl == nullptr) {
        response.status = status;
        response.headers.emplace_back("Content-Type", JSON_TYPE);
        return response;
    }
    response.status = tmpl->status;
    std::string content_type(JSON_TYPE);
    response.headers.reserve(tmpl->headers.size() + 1);
    for (const auto& [name, header_value] : tmpl->headers) {
        if (ascii::iequals(name, "content-type")) {
            content_type = header_value;
        } else {
            response.headers.emplace_back(name, header_value);
        }
    }
    response.headers.emplace_back("Content-Type", std::move(content_type));
    return response;
}

TemplateJson template_json(const ContractStore& contracts, std::string_view method, std::string_view host,
                           std::string_view path, ExpectedJson expected_type) {
    const ContractResponse* contract = contracts.get(method, host, path);
    if (contract == nullptr) throw TemplateUnavailable();
    brackmoor::json::Value value;
    try {
        value = brackmoor::json::parse(contract->body, brackmoor::json::ReadOptions::lax());
    } catch (const brackmoor::json::Error&) {
        throw TemplateUnavailable();
    }
    if (!has_type(value, expected_type)) throw TemplateUnavailable();
    return TemplateJson{*contract, std::move(value)};
}

brackmoor::json::Value read_strict_json(std::string_view body) { return brackmoor::json::parse(body); }

std::string strict_json_refusal(const brackmoor::json::ParseError& error) {
    switch (error.kind()) {
        case brackmoor::json::ParseErrorKind::duplicate_key: return "duplicate JSON object key";
        case brackmoor::json::ParseErrorKind::constant: return "unsupported JSON constant: " + error.constant();
        case brackmoor::json::ParseErrorKind::non_finite: return "non-finite JSON number";
        default: return brackmoor::json::parse_error_sentence(error.kind());
    }
}

}  // namespace brackmoor::server::detail
