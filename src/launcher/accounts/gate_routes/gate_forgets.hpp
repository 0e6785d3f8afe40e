// Letting go of a hunter's service credentials: the access bearer ends and
// the device credential is forgotten at the service. What the service did
// not hear is kept (in the store, or here while the store is busy) and
// offered to it again until it confirms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"

namespace brackmoor::launcher {

class DeviceCredentialClient;

// How often, at most, pending forgets are offered to the service again.
inline constexpr std::int64_t PENDING_FORGET_RETRY_SECONDS = 60;
// The bound of each call a page waits on when it lets go (a logout): the
// page is answered within a few seconds even when the service takes the
// request and never answers.
inline constexpr double LET_GO_CALL_SECONDS = 2.0;

// A logout's answer when what the service did not hear could not be kept
// on disk either.
inline constexpr std::string_view FORGET_UNSAVED_TEXT =
    "Signed out here, but the private server has not yet forgotten this device, and the launcher could not save "
    "that it still has to tell it: it tells it only while it stays open. Keep the launcher open until the private "
    "server answers again.";

class GateForgets {
public:
    GateForgets(std::shared_ptr<LauncherStore> store, std::shared_ptr<const DeviceCredentialClient> devices,
                const Clock& clock);

    // Ends `bearer` and forgets `device` (either may be null) at the service,
    // each call bounded by `timeout_seconds`; what the service did not
    // confirm is kept pending. True when nothing of these is left pending.
    // Never raises.
    bool let_go(const std::string* bearer, const std::string* device, double timeout_seconds);

    // Offers everything pending to the service; what it confirms is
    // settled. The service's and the store's failures keep the rest for a
    // later offer; only a failure of another kind is raised (the rest is
    // then kept too).
    void send();
    // Whether anything still waits for the service.
    bool pending() const;
    // Whether pending work should be offered again: something waits and the
    // retry interval has passed since the last offer.
    bool due() const;
    // False while something pending is held in this process's memory only
    // (the store busy, its file unwritable, its key unusable): it is lost
    // if the launcher closes before the service hears it.
    bool saved() const;
    // Shutdown: every call in flight or to come fails at once, so what was
    // not sent stays pending and nothing waits on a silent service.
    void cut() noexcept { cut_.request_stop(); }
    std::stop_token cut_token() const noexcept { return cut_.get_token(); }

private:
    enum class Kind { bearer, device };
    bool call(Kind kind, const std::string& token, double timeout_seconds) const;
    void keep(Kind kind, const std::string& token);
    // True when the store holds it on disk.
    bool store_keep(Kind kind, const std::string& token) const;
    std::int64_t now_seconds() const;

    std::shared_ptr<LauncherStore> store_;
    std::shared_ptr<const DeviceCredentialClient> devices_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    // Work the store could not keep when it was made (busy, or its disk
    // full), held here until it takes it: (kind, token).
    std::vector<std::pair<Kind, std::string>> unkept_;
    std::optional<std::int64_t> tried_at_{};
    std::atomic<bool> pending_{false};
    std::atomic<bool> unsaved_{false};
    std::stop_source cut_;
};

}  // namespace brackmoor::launcher
