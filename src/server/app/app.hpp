// The service's frame: one entry point, `handle`, through which every
// request is answered. It passes each request through a fixed order of
// gates (the first that answers wins), runs the mounted route table with
// its typed failures answered as JSON errors, and otherwise replays the
// verified captured response of the exact route. What the gates and the
// table hold is mounted by the composition before the listener starts.
//
// It starts no threads and keeps no per-request state; the listener may call
// `handle` from many threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/constructor_arguments.hpp"
#include "server/app/contracts.hpp"
#include "server/app/replay_safety.hpp"
#include "server/app/response.hpp"
#include "server/app/route_table.hpp"

namespace brackmoor::server {

class PrivateAccountApi;

inline constexpr std::string_view SERVICE_NAME = "brackmoor-veltane-compat";

// The administrator HTTP application. Once mounted it is offered every
// request before any other gate and may claim any target on any host.
class AdminApplication {
public:
    virtual ~AdminApplication() = default;
    // Whether it answers this raw request target.
    virtual bool handles(std::string_view target) = 0;
    // `method` upper-cased; host, target, headers and body as received.
    virtual Response handle(std::string_view method, std::string_view host, std::string_view target,
                            const HeaderList& headers, std::string_view body,
                            const RequestTransportContext* transport) = 0;
};

// What the composition mounts beside the route table.
struct MountedGates {
    // The photograph surface: an answer for its own requests, else nothing.
    std::function<std::optional<Response>(const detail::RouteRequest&)> photographs;
    // Present in private account mode.
    PrivateAccountApi* private_api = nullptr;
    // Per-account state: the community fail-closed gates apply.
    bool per_account_state = false;
    // The operator pinned the reviewed replays.
    bool reviewed_replays_pinned = false;
};

class RequestGates {
public:
    // `contracts` outlives the gates.
    explicit RequestGates(const ContractStore& contracts);
    RequestGates(const RequestGates&) = delete;
    RequestGates& operator=(const RequestGates&) = delete;

    // Once, at construction, before any request.
    void mount(MountedGates gates, std::vector<detail::GeneratedRoute> routes);

    // Once, before the listener starts. Throws std::invalid_argument
    // "administrator application is already mounted" or "administrator
    // application is invalid" (no application).
    void mount_admin_application(std::shared_ptr<AdminApplication> application);

    // `headers`: every received header line in arrival order, repeats kept.
    Response handle(std::string_view method, std::string_view host, std::string_view target,
                    const HeaderList& headers, std::string_view body,
                    const RequestTransportContext* transport) const;

private:
    Response replay(const detail::RouteRequest& request) const;

    const ContractStore& contracts_;
    Response health_;
    // Set once by mount_admin_application and kept alive by admin_owner_;
    // handle reads it once per request.
    std::mutex mount_mutex_;
    std::shared_ptr<AdminApplication> admin_owner_;
    std::atomic<AdminApplication*> admin_{nullptr};
    MountedGates gates_;
    std::vector<detail::GeneratedRoute> routes_;
};

}  // namespace brackmoor::server
