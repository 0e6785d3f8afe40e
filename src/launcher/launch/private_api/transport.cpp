#include "launcher/launch/private_api/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/ascii.hpp"

namespace brackmoor::launcher {

namespace {

std::vector<std::string> values_of(const platform::HttpHeaders& headers, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.push_back(value);
    }
    return values;
}

// Thrown from the body callback to stop reading at the caller's limit.
struct ReadLimitReached {};

// What every request without its own seams leaves with.
struct ProcessSeams {
    std::mutex mutex;
    PrivateTransportSeams seams;
};
ProcessSeams& process_seams() {
    static ProcessSeams process;
    return process;
}

PrivateTransportSeams process_transport_seams() {
    ProcessSeams& process = process_seams();
    const std::lock_guard lock(process.mutex);
    return process.seams;
}

}  // namespace

std::vector<std::string> PrivateResponse::header_values(std::string_view name) const {
    return values_of(headers, name);
}

PrivateHttpError::PrivateHttpError(int status, platform::HttpHeaders headers, std::string body)
    : std::runtime_error("private server answered with an error status"), status_(status),
      headers_(std::move(headers)), body_(std::move(body)) {}

std::vector<std::string> PrivateHttpError::header_values(std::string_view name) const {
    return values_of(headers_, name);
}

void set_process_transport_seams(PrivateTransportSeams seams) {
    ProcessSeams& process = process_seams();
    const std::lock_guard lock(process.mutex);
    process.seams = std::move(seams);
}

PrivateResponse open_private_request(const PrivateRequest& request, double timeout_seconds) {
    return open_private_request(request, timeout_seconds, process_transport_seams());
}

PrivateResponse open_private_request(const PrivateRequest& request, double timeout_seconds,
                                     const PrivateTransportSeams& seams) {
    if (!(timeout_seconds > 0) || !std::isfinite(timeout_seconds) || timeout_seconds > 86'400) {
        throw platform::HttpTransportError(platform::HttpTransportError::Kind::invalid_request,
                                           "HTTP request is invalid");
    }
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_seconds * 1000)));
    platform::HttpRequest http{request.method, request.url, request.headers, request.body};
    platform::HttpClientOptions options;
    options.connect_timeout = timeout;
    options.total_timeout = timeout;
    // The body callback below stops at the read limit, whatever the chunk
    // sizes; the client's own bound (which refuses a whole chunk) stays out
    // of its way.
    options.max_body_bytes = std::numeric_limits<std::size_t>::max() / 2;
    options.ca_file = seams.ca_file;
    options.connect_to = seams.connect_to;
    options.stop = request.stop;

    PrivateResponse response;
    // A 503 is read on for the cause its body names (bounded); any other
    // status outside 2xx ends the exchange at its head.
    bool unavailable = false;
    std::size_t read_limit = request.read_limit;
    const auto on_head = [&](const platform::HttpResponse& head) {
        if ((head.status < 200 || head.status > 299) && !request.error_status_as_response) {
            if (head.status != 503) throw PrivateHttpError(static_cast<int>(head.status), head.headers);
            unavailable = true;
            read_limit = std::min(read_limit, MAX_PRIVATE_UNAVAILABLE_BODY_BYTES + 1);
        }
        response.status = static_cast<int>(head.status);
        response.headers = head.headers;
    };
    const auto on_chunk = [&](std::string_view chunk) {
        const std::size_t room = read_limit - response.body.size();
        response.body.append(chunk.substr(0, room));
        if (response.body.size() >= read_limit) throw ReadLimitReached{};
    };
    // The 503 with its body when it arrived whole within the bound, else
    // without it.
    const auto refuse_unavailable = [&](bool whole) {
        throw PrivateHttpError(response.status, std::move(response.headers),
                               whole && response.body.size() < read_limit ? std::move(response.body) : std::string());
    };
    try {
        platform::http_stream(http, options, on_head, on_chunk);
    } catch (const ReadLimitReached&) {
        if (unavailable) refuse_unavailable(false);
        return response;
    } catch (const platform::HttpTransportError& error) {
        if (request.stop.stop_requested()) throw PrivateRequestCutError();
        if (unavailable) refuse_unavailable(false);
        using Kind = platform::HttpTransportError::Kind;
        switch (error.kind()) {
            case Kind::invalid_request: throw;
            case Kind::connect:
            case Kind::timeout:
            case Kind::tls: throw PrivateConnectionError();
            case Kind::protocol:
                if (error.status_received()) throw PrivateFramingError();
                throw PrivateConnectionError();
            case Kind::body_too_large: throw PrivateFramingError();
        }
        throw;
    }
    if (unavailable) refuse_unavailable(true);
    return response;
}

PrivateOpener private_opener(PrivateTransportSeams seams) {
    if (!seams.ca_file && seams.connect_to.empty()) {
        return [](const PrivateRequest& request, double timeout) { return open_private_request(request, timeout); };
    }
    return [seams = std::move(seams)](const PrivateRequest& request, double timeout) {
        return open_private_request(request, timeout, seams);
    };
}

}  // namespace brackmoor::launcher
