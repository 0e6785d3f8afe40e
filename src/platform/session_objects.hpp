// Named session objects: the user's runtime folder, named mutexes as
// exclusive flock locks on files in it, and the name of the focus channel
// that goes with them.
// A session-local name such as "Local\App.Name" maps to the file stem
// "App.Name" in the runtime folder, which is private to the user.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace brackmoor::platform {

class SessionObjectError : public std::runtime_error {
public:
    SessionObjectError();  // "session object is unavailable"
};

// $XDG_RUNTIME_DIR when set and non-empty; otherwise
// <fallback_base>/brackmoor-veltane-<uid>, created with mode 0700. Either
// must be an absolute path to a real directory (no link) owned by the
// effective user with no group or other access; anything else is refused
// rather than replaced by another folder.
std::filesystem::path user_runtime_directory(const Environment& environment,
                                             const std::filesystem::path& fallback_base = "/tmp");

// The file stem of a session-local object name; refuses names outside the
// local namespace and names that are not one plain component.
std::string session_object_stem(std::string_view name);

struct MutexClaim {
    // Closes this process's handle on the name; safe to call more than once.
    std::function<void()> release;
    // The name was already held by another handle.
    bool already_exists = false;
};

class NamedMutexApi {
public:
    virtual ~NamedMutexApi() = default;
    // Opens the named mutex without acquiring it as a wait object: holding
    // the handle is the claim. Throws SessionObjectError.
    virtual MutexClaim create(std::string_view name) = 0;
};

// flock(LOCK_EX | LOCK_NB) on <runtime>/<stem>.lock. The lock dies with the
// descriptor, so a crashed holder frees the name, as a closed handle does.
class FlockNamedMutex final : public NamedMutexApi {
public:
    explicit FlockNamedMutex(std::filesystem::path runtime_directory);
    MutexClaim create(std::string_view name) override;

private:
    std::filesystem::path dir_;
};

// In-process double: names are held in a shared table.
class InProcessNamedMutex final : public NamedMutexApi {
public:
    MutexClaim create(std::string_view name) override;
    bool held(std::string_view name) const;

private:
    struct Table {
        std::mutex mutex;
        std::map<std::string, int, std::less<>> handles;
    };
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// The abstract socket name on which the holder of a named singleton accepts
// requests to bring its window forward: per user and per runtime folder (the
// folder's device and inode), and short enough for any socket address
// whatever the folder's path. Anyone may bind an abstract name, so the
// asking side checks who answers (same user, same executable).
std::string focus_channel_name(const std::filesystem::path& runtime_directory, std::string_view name);

}  // namespace brackmoor::platform
