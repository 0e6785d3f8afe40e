#include "launcher/accounts/gate_routes/gate_forgets.hpp"

#include <algorithm>

#include "launcher/accounts/gate_routes/device_credentials.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

GateForgets::GateForgets(std::shared_ptr<LauncherStore> store, std::shared_ptr<const DeviceCredentialClient> devices,
                         const Clock& clock)
    : store_(std::move(store)), devices_(std::move(devices)), clock_(clock) {}

std::int64_t GateForgets::now_seconds() const { return unix_microseconds(clock_.now()) / 1'000'000; }

bool GateForgets::call(Kind kind, const std::string& token, double timeout_seconds) const {
    try {
        if (kind == Kind::bearer) {
            devices_->end_bearer(token, timeout_seconds, cut_.get_token());
        } else {
            devices_->forget(token, timeout_seconds, cut_.get_token());
        }
        return true;
    } catch (const LauncherError&) {
        // Unreachable, silent or a strange answer: the service may still
        // take the credential.
        return false;
    }
}

bool GateForgets::store_keep(Kind kind, const std::string& token) const {
    return kind == Kind::bearer ? store_->keep_pending_bearer_end(token) : store_->keep_pending_forget(token);
}

void GateForgets::keep(Kind kind, const std::string& token) {
    bool kept = false;
    try {
        unsaved_.store(!store_keep(kind, token));
        kept = true;
    } catch (const LauncherStoreError&) {
        // A busy or unreadable store: held here until the store takes it.
        unsaved_.store(true);
    }
    pending_.store(true);
    const std::lock_guard lock(mutex_);
    if (!kept) unkept_.emplace_back(kind, token);
    if (!tried_at_) tried_at_ = now_seconds();
}

bool GateForgets::let_go(const std::string* bearer, const std::string* device, double timeout_seconds) {
    bool done = true;
    for (const auto& [kind, token] : {std::pair{Kind::bearer, bearer}, std::pair{Kind::device, device}}) {
        if (token == nullptr || call(kind, *token, timeout_seconds)) continue;
        keep(kind, *token);
        done = false;
    }
    return done;
}

void GateForgets::send() {
    std::vector<std::pair<Kind, std::string>> unkept;
    {
        const std::lock_guard lock(mutex_);
        tried_at_ = now_seconds();
        unkept = unkept_;
    }
    // Pending until this offer settles it: an offer cut short by a failure
    // it does not expect is made again once due.
    pending_.store(true);
    // Work the store could not take when it was made goes to it first; each
    // leaves memory only once the store holds it.
    for (const auto& item : unkept) {
        try {
            unsaved_.store(!store_keep(item.first, item.second));
        } catch (const LauncherStoreError&) {
            pending_.store(true);
            return;  // a busy store: offered again later
        }
        const std::lock_guard lock(mutex_);
        std::erase(unkept_, item);
    }
    try {
        // A cut (shutdown) ends the round: the rest waits, kept, for the next start.
        for (const std::string& bearer : store_->pending_bearer_ends()) {
            if (!call(Kind::bearer, bearer, PRIVATE_API_TIMEOUT_SECONDS)) break;  // the rest waits too
            store_->settle_pending_bearer_end(bearer);
        }
        for (const std::string& device : store_->pending_forgets()) {
            if (!call(Kind::device, device, PRIVATE_API_TIMEOUT_SECONDS)) break;
            store_->settle_pending_forget(device);
        }
        const bool left = !store_->pending_bearer_ends().empty() || !store_->pending_forgets().empty();
        pending_.store(left);
        if (!left) unsaved_.store(false);
    } catch (const LauncherStoreError&) {
        // A busy store, or a pending file that cannot be read for now: kept,
        // and offered again later.
        pending_.store(true);
    }
}

bool GateForgets::pending() const {
    {
        const std::lock_guard lock(mutex_);
        if (!unkept_.empty()) return true;
    }
    try {
        return !store_->pending_forgets().empty() || !store_->pending_bearer_ends().empty();
    } catch (const LauncherStoreBusyError&) {
        return pending_.load();
    } catch (const LauncherStoreError&) {
        return true;  // a pending file that cannot be read for now
    }
}

bool GateForgets::saved() const {
    const std::lock_guard lock(mutex_);
    return unkept_.empty() && !unsaved_.load();
}

bool GateForgets::due() const {
    const std::lock_guard lock(mutex_);
    return pending_.load() && tried_at_ && now_seconds() - *tried_at_ >= PENDING_FORGET_RETRY_SECONDS;
}

}  // namespace brackmoor::launcher
