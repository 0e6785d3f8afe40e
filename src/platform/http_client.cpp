/*
 * Performs one blocking HTTP exchange per call, each on a libcurl handle of its own. Both public
 * functions end in run(), which checks the request, sets the options and lets on_write gather the
 * answer in a Transfer on its stack. Without callbacks the body collects in the response; with
 * them it is handed on piece by piece. Transport failures become HttpTransportError, while
 * statuses such as 404 or 302 come back as ordinary responses.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"

namespace brackmoor::platform {

namespace {

using Kind = HttpTransportError::Kind;

// libcurl's global setup must be complete before the first handle is made; call_once makes threads
// that arrive at the same time wait for it.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool has_line_break_or_nul(std::string_view text) {
    // The length 3 is spelled out because a view made from the bare literal would end at the NUL.
    // A line break could start another header line, and a NUL would cut the text short at c_str().
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts the characters allowed in HTTP methods and header names: "Content-Type" passes, while an
// empty name, "Bad Name" and "X:" fail.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    // Appending to a non-empty list returns the same head pointer, so ownership is let go first;
    // otherwise reset would free the list it is about to keep. If the append fails, the old list
    // is still owned and freed.
    list.release();
    list.reset(grown);
}

// The state of one exchange, reached by on_write through a void pointer. received never exceeds
// max_body, and failure carries an exception across libcurl's C frames, which it must not unwind.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t max_body = 0;
    std::size_t received = 0;
    bool oversize = false;
    bool head_delivered = false;
    HttpResponse response{};
    const std::function<void(const HttpResponse&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    std::exception_ptr failure{};
};

void read_head(Transfer& transfer) {
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    transfer.response.headers.clear();
    curl_header* previous = nullptr;
    // -1 picks the last response on the handle, and CURLH_HEADER leaves out trailers and interim
    // answers. Names and values are copied because libcurl's own records do not last.
    while (curl_header* header = curl_easy_nextheader(transfer.handle, CURLH_HEADER, -1, previous)) {
        transfer.response.headers.emplace_back(header->name, header->value);
        previous = header;
    }
    const char* url = nullptr;
    curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &url);
    transfer.response.effective_url = url != nullptr ? url : "";
}

void deliver_head(Transfer& transfer) {
    if (transfer.head_delivered) return;
    // Set before the callback runs, so an on_head that throws is not called a second time.
    transfer.head_delivered = true;
    read_head(transfer);
    if (transfer.on_head != nullptr && *transfer.on_head) (*transfer.on_head)(transfer.response);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        deliver_head(transfer);
        // Subtracting cannot wrap, as received + length could. With a limit of 10 and 8 received,
        // a chunk of 2 still fits and one of 3 is refused whole.
        if (length > transfer.max_body - transfer.received) {
            transfer.oversize = true;
            return 0;
        }
        transfer.received += length;
        if (transfer.on_chunk != nullptr) {
            (*transfer.on_chunk)(std::string_view(data, length));
        } else {
            transfer.response.body.append(data, length);
        }
        return length;
    } catch (...) {
        // Returning fewer bytes than were offered makes libcurl stop; run() then rethrows what is
        // kept here.
        transfer.failure = std::current_exception();
        return 0;
    }
}

// libcurl's progress call: a non-zero answer ends the exchange.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// status_received tells the caller whether the server had already sent a status when the exchange
// failed.
[[noreturn]] void fail(Kind kind, bool status_received = false) {
    switch (kind) {
        case Kind::invalid_request: throw HttpTransportError(kind, "HTTP request is invalid", status_received);
        case Kind::connect: throw HttpTransportError(kind, "HTTP connection failed", status_received);
        case Kind::timeout: throw HttpTransportError(kind, "HTTP request timed out", status_received);
        case Kind::tls: throw HttpTransportError(kind, "HTTPS certificate or handshake was refused", status_received);
        case Kind::protocol: throw HttpTransportError(kind, "HTTP answer is malformed", status_received);
        case Kind::body_too_large: throw HttpTransportError(kind, "HTTP answer body is too large", status_received);
    }
    throw HttpTransportError(Kind::protocol, "HTTP answer is malformed", status_received);
}

Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Kind::invalid_request;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
            return Kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK:  // cut by its caller's stop request
            return Kind::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return Kind::tls;
        // Other codes count as a malformed answer, among them a connection that breaks off in the
        // middle of the body.
        default:
            return Kind::protocol;
    }
}

HttpResponse run(const HttpRequest& request, const HttpClientOptions& options,
                 const std::function<void(const HttpResponse&)>* on_head,
                 const std::function<void(std::string_view)>* on_chunk) {
    if (!is_token(request.method) || request.url.empty() || has_line_break_or_nul(request.url)) {
        fail(Kind::invalid_request);
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || has_line_break_or_nul(value)) fail(Kind::invalid_request);
    }
    global_init_once();
    Easy easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    CURL* h = easy.get();

    // libcurl keeps pointers to both lists rather than copies, so they must live until the
    // transfer is over.
    List headers;
    for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
    append(headers, "Expect:");  // no 100-continue round trip
    List connect_to;
    for (const std::string& entry : options.connect_to) append(connect_to, entry);

    Transfer transfer;
    transfer.handle = h;
    transfer.max_body = options.max_body_bytes;
    transfer.on_head = on_head;
    transfer.on_chunk = on_chunk;

    // The first option that is refused makes ok false and skips the rest; the single check after
    // the last one reports it.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // Redirects are not followed: a 302 goes back to the caller with its Location header.
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // An empty proxy and a no-proxy list of "*": neither the environment nor
    // any other source can route the request elsewhere.
    ok = ok && curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // No compressed answer is asked for or unpacked, so the body limit counts bytes as the server
    // sent them.
    ok = ok && curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(options.connect_timeout.count())) == CURLE_OK;
    if (options.total_timeout) {
        ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count())) ==
                       CURLE_OK;
    }
    if (options.stall_timeout) {
        // libcurl takes whole seconds here, so the time is rounded up: 1500 ms becomes 2. A result
        // of 0 is raised to 1, because 0 would switch the check off.
        const long seconds = static_cast<long>((options.stall_timeout->count() + 999) / 1000);
        ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds) == CURLE_OK;
    }
    if (options.receive_buffer_bytes) {
        ok = ok && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(*options.receive_buffer_bytes)) ==
                       CURLE_OK;
    }
    if (options.ca_file) {
        ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
        // Clears the default certificate directory, so that only the given file decides which
        // issuers count.
        ok = ok && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    // Changes only where the connection goes; the certificate is still checked against the host in
    // the URL.
    if (connect_to) ok = ok && curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (request.method == "HEAD") {
        // Renaming the method to HEAD would leave libcurl waiting for a body that never comes;
        // NOBODY tells it there is none.
        ok = ok && curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method != "GET" || request.body) {
        // Only replaces the method word. A GET with a body needs it too, since setting POSTFIELDS
        // would otherwise send a POST.
        ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (request.body) {
        // The size lets the body hold NUL bytes, as libcurl would else measure it as a C string.
        // The data is not copied, so the request must stay unchanged until the transfer ends.
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(request.body->size())) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    }
    if (options.stop.stop_possible()) {
        // libcurl calls the progress function only when NOPROGRESS is off.
        ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&options.stop)) == CURLE_OK;
    }
    if (!ok) fail(Kind::invalid_request);
    // A stop asked for beforehand is reported as a timeout, like one during the transfer, and
    // nothing is sent.
    if (options.stop.stop_requested()) fail(Kind::timeout);

    const CURLcode code = curl_easy_perform(h);
    // The failure and the size limit come before the code: both show up in libcurl as a write
    // error, which kind_of would call a protocol fault.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.oversize) fail(Kind::body_too_large, true);
    if (code != CURLE_OK) {
        // The status stays 0 until a status line arrives, so a timeout in the middle of a 200
        // answer is marked as having received one.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        Kind kind = kind_of(code);
        // libcurl also reports an answer that is not HTTP at all (no status
        // line) as an unsupported protocol: the server's fault, not the request's.
        long connects = 0;
        if (kind == Kind::invalid_request && curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
            connects > 0) {
            kind = Kind::protocol;
        }
        fail(kind, status != 0);
    }
    // An answer without body bytes, such as a 204 or one to HEAD, never reaches on_write, so its
    // head is read and delivered here.
    deliver_head(transfer);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    return std::move(transfer.response);
}

}  // namespace

// Ignores case and keeps the order of arrival, with one entry for each repeated header; an absent
// name gives an empty list.
std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.push_back(value);
    }
    return values;
}

HttpResponse http_exchange(const HttpRequest& request, const HttpClientOptions& options) {
    return run(request, options, nullptr, nullptr);
}

HttpResponse http_stream(const HttpRequest& request, const HttpClientOptions& options,
                         const std::function<void(const HttpResponse& head)>& on_head,
                         const std::function<void(std::string_view chunk)>& on_chunk) {
    // Both callbacks run on the calling thread, the head before the first chunk, and the returned
    // body stays empty. The size limit holds here too, and a failure can follow chunks already
    // handed over.
    return run(request, options, &on_head, &on_chunk);
}

}  // namespace brackmoor::platform
