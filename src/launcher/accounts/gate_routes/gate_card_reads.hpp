// The home's account card reads, each on a thread of its own, so the home
// runs its health check beside the read and waits for the read no longer
// than the check may take. One read per browser session runs at a time
// (another home of that session waits on the same one), so a page cannot
// pile reads up; a read the home stopped waiting for finishes unseen and is
// joined when this object goes. Once the gate's cut is requested (the
// launcher closing) no read starts and no home waits for one; the reads'
// own calls end by the same cut (the bridge they go through is cut with
// it), so the join at exit does not wait on a silent service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/json/value.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"

namespace brackmoor::launcher {

class CardReads {
public:
    using Read = std::function<std::optional<json::Value>(const GateMountRequest&)>;
    explicit CardReads(Read read, std::stop_token cut = {});
    // Joins every read still running.
    ~CardReads();
    CardReads(const CardReads&) = delete;
    CardReads& operator=(const CardReads&) = delete;

    struct Entry {
        bool done = false;
        std::optional<json::Value> account;  // the read's answer, once done
    };

    // The read of this browser session (`key`, no secret), started now
    // unless one runs; none when no thread could be started or the cut was
    // requested.
    std::shared_ptr<Entry> start(const GateMountRequest& page, const std::string& key);
    // Whether the read was done by the deadline; once the cut is requested,
    // whether it is done now.
    bool wait(const std::shared_ptr<Entry>& entry, std::chrono::steady_clock::time_point deadline);

private:
    struct Running {
        std::shared_ptr<Entry> entry;
        std::jthread thread;
    };
    void run(const GateMountRequest& page, const std::string& key, const std::shared_ptr<Entry>& entry);

    Read read_;
    std::stop_token cut_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::shared_ptr<Entry>> running_;
    std::list<Running> threads_;
};

}  // namespace brackmoor::launcher
