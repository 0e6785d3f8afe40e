// JSON answers of the service: the compact answer form, captured templates
// read as JSON, and strict reading of request bodies.
#pragma once

#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "server/app/contracts.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server {

inline constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";

namespace detail {

// A captured contract that a generated answer needs is missing, is not JSON
// of the expected type, or cannot take an overlay. Answered 503
// "contract_unavailable".
class TemplateUnavailable : public std::runtime_error {
public:
    TemplateUnavailable() : std::runtime_error("captured template is unavailable") {}
};

// The compact answer of a value. Without a template: the given status and
// one Content-Type header. With one: the template's status, its headers
// except Content-Type, then one Content-Type (its last one, or the default).
Response json(const brackmoor::json::Value& value, int status = 200, const ContractResponse* tmpl = nullptr);

enum class ExpectedJson { object, array, null };

struct TemplateJson {
    const ContractResponse& contract;
    brackmoor::json::Value value;  // a private copy the caller may change
};

// The captured contract for the route with its body parsed as ordinary JSON
// (a repeated key keeps its last value). Throws TemplateUnavailable.
TemplateJson template_json(const ContractStore& contracts, std::string_view method, std::string_view host,
                           std::string_view path, ExpectedJson expected_type);

// Reads a request body strictly: UTF-8 without replacement, and at every
// depth a repeated key, a NaN/Infinity literal or a number overflowing to an
// infinity refused. Throws json::ParseError, which each caller turns into its
// own refusal.
brackmoor::json::Value read_strict_json(std::string_view body);

// The fixed sentence of a strict-reading refusal ("duplicate JSON object
// key", "unsupported JSON constant: NaN", "non-finite JSON number", ...).
std::string strict_json_refusal(const brackmoor::json::ParseError& error);

}  // namespace detail
}  // namespace brackmoor::server
