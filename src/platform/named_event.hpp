// Named one-use events of the user's session. On Linux an event is a FIFO
// "<stem>.event" in the user's runtime folder (per user, unlike POSIX
// semaphores): the creator holds both ends from the start and waits for a
// byte; whoever is told the name signals by writing one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::platform {

enum class NamedEventFailure { exists, unavailable };

class NamedEventError : public std::runtime_error {
public:
    explicit NamedEventError(NamedEventFailure failure);
    NamedEventFailure failure() const noexcept { return failure_; }

private:
    NamedEventFailure failure_;
};

class NamedEvent {
public:
    virtual ~NamedEvent() = default;
    virtual const std::string& name() const noexcept = 0;
    // True once signalled, false when `timeout` passes first. Throws
    // NamedEventError(unavailable) when the wait itself fails or the event
    // is closed.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    // Releases the event and its name; later calls do nothing.
    virtual void close() noexcept = 0;
};

class NamedEventApi {
public:
    virtual ~NamedEventApi() = default;
    // A new, unsignalled event; NamedEventError(exists) when the name is
    // already in use, (unavailable) for any other failure.
    virtual std::unique_ptr<NamedEvent> create(std::string_view name) = 0;
};

class FifoNamedEventApi final : public NamedEventApi {
public:
    explicit FifoNamedEventApi(std::filesystem::path runtime_directory);
    std::unique_ptr<NamedEvent> create(std::string_view name) override;
    const std::filesystem::path& runtime_directory() const noexcept { return dir_; }

private:
    std::filesystem::path dir_;
};

// The signalling side: writes one byte to the event's FIFO, never creating
// it and never following a link. NamedEventError(unavailable) when there is
// no such event or nobody holds it.
void signal_fifo_named_event(const std::filesystem::path& runtime_directory, std::string_view name);

// In-process double: events live in a shared table; a test signals by name.
class InProcessNamedEventApi final : public NamedEventApi {
public:
    InProcessNamedEventApi();
    std::unique_ptr<NamedEvent> create(std::string_view name) override;
    // Makes the name exist as if another process held it.
    void occupy(std::string_view name);
    // False when no open event has the name.
    bool signal(std::string_view name);
    std::set<std::string> open_names() const;

    struct Table;

private:
    std::shared_ptr<Table> table_;
};

}  // namespace brackmoor::platform
