// Environment variables behind an interface, so start-up code can be run
// against a synthetic environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::platform {

class Environment {
public:
    virtual ~Environment() = default;
    // The value of the variable, or nothing when it is unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The running process's environment.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
};

// In-process environment for tests.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values);

    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value);
    void unset(std::string_view name);

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace brackmoor::platform
