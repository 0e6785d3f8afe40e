// Letting go of a hunter's service credentials: the access bearer ends and
// the device credential is forgotten at the service. What the service did
// not hear is kept (in the store, or here while the store is busy) and
// offered to it again until it confirms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// The `bvx_session` value a browser gets in place of its ended session when
// its logout left a credential pending: the signed-out mark followed by a
// fingerprint of that credential (nothing of it can be recovered from it),
// so the mark names its own pending forget. No browser session has it.
std::string signed_out_mark(std::string_view token);

class GateForgets {
public:
    // `cut`, when given, is the owner's cut: once requested, it cuts these
    // calls as cut() does.
    GateForgets(std::shared_ptr<LauncherStore> store, std::shared_ptr<const DeviceCredentialClient> devices,
                const Clock& clock, std::stop_token cut = {});

    // Ends `bearer` and forgets `device` (either may be null) at the service,
    // each call bounded by `timeout_seconds`; what the service did not
    // confirm is kept pending. True when nothing of these is left pending;
    // otherwise `mark` (when given) is set to the signed-out mark of what is
    // left (the device credential before the bearer). Never raises.
    bool let_go(const std::string* bearer, const std::string* device, double timeout_seconds,
                std::string* mark = nullptr);

    // A device credential the store already keeps pending: the service is
    // asked to forget it now (bounded by `timeout_seconds`), and it is
    // settled once heard. False when the service did not hear it (it stays
    // pending). Never raises.
    bool offer_kept(const std::string& device, double timeout_seconds);
    // Offers everything pending to the service; what it confirms is
    // settled. What this process's memory alone holds is offered first,
    // whatever the store can take now (its file may be unreadable until its
    // key is narrowed), then handed to the store. The service's and the
    // store's failures keep the rest for a later offer; only a failure of
    // another kind is raised (the rest is then kept too).
    void send();
    // Whether anything still waits for the service.
    bool pending() const;
    // Whether the credential a signed-out mark names is known to wait for
    // the service still; false for any other value, and while the store
    // cannot be read now.
    bool pending(std::string_view mark) const;
    // Whether pending work should be offered again: something waits and the
    // retry interval has passed since the last offer.
    bool due() const;
    // False while something pending is held in this process's memory only
    // (the store busy, its file unwritable or unreadable, its key unusable):
    // it is lost if the launcher closes before the service hears it.
    bool saved() const;
    // Shutdown: every call in flight or to come fails at once, so what was
    // not sent stays pending and nothing waits on a silent service.
    void cut() noexcept { cut_.request_stop(); }
    std::stop_token cut_token() const noexcept { return cut_.get_token(); }

private:
    enum class Kind { bearer, device };
    using Item = std::pair<Kind, std::string>;
    bool call(Kind kind, const std::string& token, double timeout_seconds) const;
    void keep(Kind kind, const std::string& token);
    // True when the store holds it on disk.
    bool store_keep(Kind kind, const std::string& token) const;
    void store_settle(Kind kind, const std::string& token) const;
    // Offers the store's lists, skipping what the service heard this round.
    void send_kept(const std::vector<Item>& heard);
    std::int64_t now_seconds() const;

    std::shared_ptr<LauncherStore> store_;
    std::shared_ptr<const DeviceCredentialClient> devices_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    // Work the store could not put on disk (busy, its file unreadable or
    // unwritable, its key unusable), held here until the service hears it or
    // the store's disk takes it: (kind, token), oldest first.
    std::vector<Item> unkept_;
    std::optional<std::int64_t> tried_at_{};
    std::atomic<bool> pending_{false};
    std::stop_source cut_;
    // The owner's cut requests this one (last: it goes before cut_).
    std::stop_callback<std::function<void()>> owner_cut_;
};

}  // namespace brackmoor::launcher
