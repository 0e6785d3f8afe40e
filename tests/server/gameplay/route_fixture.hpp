// Runs a route handler through the dispatcher's error mapping, as a mounted
// row would, so tests see the status and error code a client sees.
#pragma once

#include <functional>
#include <string>

#include "common/json/reader.hpp"
#include "server/app/app.hpp"
#include "server/app/response.hpp"

namespace brackmoor::server::testing {

inline Response answered(const std::function<Response()>& route) {
    const HeaderList headers;
    const detail::RouteRequest request{"POST", "", "", "", "", "/", headers, "", nullptr};
    return detail::call_generated([&](const detail::RouteRequest&) { return route(); }, request);
}

// The `error` code of an error answer, or "" for another body.
inline std::string error_code(const Response& response) {
    try {
        const json::Value body = json::parse(response.body);
        if (body.is_object() && body.as_object().contains("error")) return body.at("error").as_string();
    } catch (const std::exception&) {
    }
    return "";
}

inline std::string header(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "";
}

}  // namespace brackmoor::server::testing
