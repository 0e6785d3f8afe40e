// What the launcher's own token says about itself, and the native Program
// Files value, behind small interfaces so that tests can stand in for them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace brackmoor::platform {

class TokenQueryError : public std::runtime_error {
public:
    explicit TokenQueryError(const char* sentence) : std::runtime_error(sentence) {}
};

class TokenQuery {
public:
    virtual ~TokenQuery() = default;
    // Whether this process runs with administrator rights; TokenQueryError
    // when that cannot be read.
    virtual bool elevated() const = 0;
    // The SID text of this process's user; TokenQueryError when unreadable.
    virtual std::string user_sid() const = 0;
};

// This process: elevated when its effective user is root; the user's SID is
// the real user id in the Unix-user SID form "S-1-22-1-<uid>".
class ProcessToken final : public TokenQuery {
public:
    bool elevated() const override;
    std::string user_sid() const override;
};

enum class RegistryValueType { sz, expand_sz, other };

struct RegistryText {
    RegistryValueType type = RegistryValueType::sz;
    std::string value{};
};

class ProgramFilesSource {
public:
    virtual ~ProgramFilesSource() = default;
    // The native (64-bit view) ProgramFilesDir value as stored; nothing when absent.
    virtual std::optional<RegistryText> program_files_dir() const = 0;
};

// The host's native Program Files directory: the standard drive path.
class NativeProgramFiles final : public ProgramFilesSource {
public:
    std::optional<RegistryText> program_files_dir() const override;
};

}  // namespace brackmoor::platform
