// What the gameplay route handlers share: their path tables and the step
// that turns a collaborator's failure into one of the dispatcher's errors.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "server/app/route_table.hpp"

namespace brackmoor::server::gameplay::route_support {

template <class Route>
struct RoutePath {
    std::string_view dispatch_route;  // lower case, no trailing slash
    Route route;
};

template <class Route>
std::optional<Route> find_route(std::span<const RoutePath<Route>> table, std::string_view dispatch_route) {
    for (const RoutePath<Route>& path : table) {
        if (path.dispatch_route == dispatch_route) return path.route;
    }
    return std::nullopt;
}

// Runs a collaborator step: a request refusal and an allocation failure
// pass, any other failure becomes `Unavailable` (its fixed sentence only).
template <class Unavailable, class F>
auto unavailable_on_failure(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const server::detail::BadRequest&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw Unavailable();
    }
}

}  // namespace brackmoor::server::gameplay::route_support
