/*
 * Looks variables up in the process environment or in an in-memory map, giving callers their own
 * copy of the value and keeping an unset variable distinct from an empty one.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace brackmoor::platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    // getenv needs a terminating NUL, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

MapEnvironment::MapEnvironment(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MapEnvironment::set(std::string name, std::string value) {
    values_.insert_or_assign(std::move(name), std::move(value));
}

void MapEnvironment::unset(std::string_view name) {
    auto it = values_.find(name);
    // Erases through the iterator, so the string_view needs no conversion to a key; an unset name
    // is left as a no-op.
    if (it != values_.end()) values_.erase(it);
}

}  // namespace brackmoor::platform
