#include "launcher/accounts/gate_routes/gate_forgets.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "launcher/accounts/gate_routes/device_credentials.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/private_api/client.hpp"

namespace brackmoor::launcher {

namespace {

// Separates the marks' fingerprints from every other digest of a credential.
constexpr std::string_view SIGNED_OUT_MARK_TAG = "brackmoor-veltane-signed-out-mark/v1";
constexpr std::size_t MARK_FINGERPRINT_DIGITS = 32;

}  // namespace

std::string signed_out_mark(std::string_view token) {
    return std::string(SIGNED_OUT_MARK) + "." +
           crypto::tagged_sha256_hex(SIGNED_OUT_MARK_TAG, token, crypto::HexCase::lower)
               .substr(0, MARK_FINGERPRINT_DIGITS);
}

GateForgets::GateForgets(std::shared_ptr<LauncherStore> store, std::shared_ptr<const DeviceCredentialClient> devices,
                         const Clock& clock, std::stop_token cut)
    : store_(std::move(store)),
      devices_(std::move(devices)),
      clock_(clock),
      owner_cut_(std::move(cut), std::function<void()>([this] { this->cut(); })) {}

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

void GateForgets::store_settle(Kind kind, const std::string& token) const {
    if (kind == Kind::bearer) {
        store_->settle_pending_bearer_end(token);
    } else {
        store_->settle_pending_forget(token);
    }
}

void GateForgets::keep(Kind kind, const std::string& token) {
    bool on_disk = false;
    try {
        on_disk = store_keep(kind, token);
    } catch (const LauncherStoreError&) {
        // A busy or unreadable store: held here until the store takes it.
    }
    pending_.store(true);
    const std::lock_guard lock(mutex_);
    if (!on_disk) {
        const Item item{kind, token};
        if (std::find(unkept_.begin(), unkept_.end(), item) == unkept_.end()) unkept_.push_back(item);
        // As the store's lists, at most MAX_PENDING_FORGETS of each kind: the oldest goes.
        if (std::count_if(unkept_.begin(), unkept_.end(), [&](const Item& i) { return i.first == kind; }) >
            static_cast<std::ptrdiff_t>(MAX_PENDING_FORGETS)) {
            unkept_.erase(std::find_if(unkept_.begin(), unkept_.end(), [&](const Item& i) { return i.first == kind; }));
        }
    }
    if (!tried_at_) tried_at_ = now_seconds();
}

bool GateForgets::let_go(const std::string* bearer, const std::string* device, double timeout_seconds,
                         std::string* mark) {
    const std::string* left = nullptr;
    for (const auto& [kind, token] : {std::pair{Kind::bearer, bearer}, std::pair{Kind::device, device}}) {
        if (token == nullptr || call(kind, *token, timeout_seconds)) continue;
        keep(kind, *token);
        left = token;  // the device credential, when both are left
    }
    if (left != nullptr && mark != nullptr) *mark = signed_out_mark(*left);
    return left == nullptr;
}

bool GateForgets::offer_kept(const std::string& device, double timeout_seconds) {
    if (!call(Kind::device, device, timeout_seconds)) {
        pending_.store(true);
        const std::lock_guard lock(mutex_);
        if (!tried_at_) tried_at_ = now_seconds();
        return false;
    }
    try {
        store_settle(Kind::device, device);
    } catch (const LauncherStoreError&) {
        // Still listed, so offered again: the service forgets it once more.
    }
    return true;
}

void GateForgets::send() {
    std::vector<Item> held;
    {
        const std::lock_guard lock(mutex_);
        tried_at_ = now_seconds();
        held = unkept_;
    }
    // Pending until this offer settles it: an offer cut short by a failure
    // it does not expect is made again once due.
    pending_.store(true);
    // What memory alone holds goes to the service first, whatever the store
    // can take now; each leaves memory once the service confirms it.
    std::vector<Item> heard;
    for (const Item& item : held) {
        if (!call(item.first, item.second, PRIVATE_API_TIMEOUT_SECONDS)) break;  // the rest waits too
        heard.push_back(item);
        const std::lock_guard lock(mutex_);
        std::erase(unkept_, item);
    }
    const bool answering = heard.size() == held.size();
    try {
        // The store may hold what the service just heard in its own memory.
        for (const Item& item : heard) store_settle(item.first, item.second);
        // What the service did not hear goes to the store's disk when it
        // takes it; until then it stays held here too.
        for (const Item& item : held) {
            if (std::find(heard.begin(), heard.end(), item) != heard.end() || !store_keep(item.first, item.second)) {
                continue;
            }
            const std::lock_guard lock(mutex_);
            std::erase(unkept_, item);
        }
        if (answering) send_kept(heard);
        bool left = !store_->pending_bearer_ends().empty() || !store_->pending_forgets().empty();
        {
            const std::lock_guard lock(mutex_);
            left = left || !unkept_.empty();
        }
        pending_.store(left);
    } catch (const LauncherStoreError&) {
        // A busy store, or a pending file that cannot be read for now: kept,
        // and offered again later.
        pending_.store(true);
    }
}

void GateForgets::send_kept(const std::vector<Item>& heard) {
    // A cut (shutdown) ends the round: the rest waits, kept, for the next start.
    for (const auto& [kind, listed] :
         {std::pair{Kind::bearer, store_->pending_bearer_ends()}, std::pair{Kind::device, store_->pending_forgets()}}) {
        for (const std::string& token : listed) {
            const bool known = std::find(heard.begin(), heard.end(), Item{kind, token}) != heard.end();
            if (!known && !call(kind, token, PRIVATE_API_TIMEOUT_SECONDS)) return;  // the rest waits too
            store_settle(kind, token);
            const std::lock_guard lock(mutex_);
            std::erase(unkept_, Item{kind, token});
        }
    }
}

bool GateForgets::pending() const {
    {
        const std::lock_guard lock(mutex_);
        if (!unkept_.empty()) return true;
    }
    try {
        return !store_->pending_forgets().empty() || !store_->pending_bearer_ends().empty();
    } catch (const LauncherStoreError& e) {
        // A busy store: as last known; a pending file that cannot be read
        // for now: still pending.
        return e.kind() == LauncherStoreFailure::busy ? pending_.load() : true;
    }
}

bool GateForgets::pending(std::string_view mark) const {
    if (!mark.starts_with(std::string(SIGNED_OUT_MARK) + ".")) return false;
    const auto named = [&](const std::string& token) { return signed_out_mark(token) == mark; };
    {
        const std::lock_guard lock(mutex_);
        if (std::any_of(unkept_.begin(), unkept_.end(), [&](const Item& item) { return named(item.second); })) {
            return true;
        }
    }
    try {
        const std::vector<std::string> devices = store_->pending_forgets();
        const std::vector<std::string> bearers = store_->pending_bearer_ends();
        return std::any_of(devices.begin(), devices.end(), named) || std::any_of(bearers.begin(), bearers.end(), named);
    } catch (const LauncherStoreError&) {
        return false;  // busy, or its file unreadable for now: not known, so not said
    }
}

bool GateForgets::saved() const {
    const std::lock_guard lock(mutex_);
    return unkept_.empty();
}

bool GateForgets::due() const {
    const std::lock_guard lock(mutex_);
    return pending_.load() && tried_at_ && now_seconds() - *tried_at_ >= PENDING_FORGET_RETRY_SECONDS;
}

}  // namespace brackmoor::launcher
