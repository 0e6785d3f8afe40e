// A recording HTTP/1.1 server on 127.0.0.1 (Boost.Beast), optionally over
// TLS with a given certificate: every request is kept with its headers in
// order, and each is answered by a script (a status, headers and body, or
// raw bytes written as they are). One request per connection; the
// connection closes after the answer.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    // Kept as a list of pairs, not a map, so repeated fields and their order survive.
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // Every value of a field (ASCII case-blind name).
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> found;
        for (const auto& [key, value] : headers) {
            // The lengths must be compared first: std::equal reads as many characters of the name
            // as the key has, and would run past the end of a shorter one.
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                found.push_back(value);
            }
        }
        return found;
    }
};

struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, written as the whole answer instead of the fields above.
    std::optional<std::string> raw{};

    static ScriptedAnswer json(int status, std::string body) {
        return ScriptedAnswer{status, {{"Content-Type", "application/json"}}, std::move(body), std::nullopt};
    }
    // The status 0 is never sent, because exchange writes the raw bytes and returns before it
    // looks at the other fields.
    static ScriptedAnswer bytes(std::string raw) { return ScriptedAnswer{0, {}, {}, std::move(raw)}; }
};

// A PEM certificate and key.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// A fresh self-signed certificate for the IP address or host name, valid for
// a day; its PEM doubles as the CA file a client trusts.
inline TlsIdentity make_self_signed_identity(const std::string& ip = "127.0.0.1") {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a minute in the past, so a client whose clock is slightly behind still finds the
    // certificate valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions such
    // as the alternative name added below.
    X509_set_version(cert, 2);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    boost::system::error_code not_ip;
    boost::asio::ip::make_address(ip, not_ip);
    const std::string san = (not_ip ? "DNS:" : "IP:") + ip;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    // Signing comes after all fields and extensions are set, since the signature covers them and a
    // later change would break it.
    X509_sign(cert, key, EVP_sha256());
    auto to_pem = [](auto writer) {
        BIO* bio = BIO_new(BIO_s_mem());
        writer(bio);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is
        // freed.
        std::string text(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return text;
    };
    TlsIdentity identity;
    identity.certificate_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    identity.key_pem =
        to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

// One background thread accepts, reads, runs the script and answers, one connection after another.
// The mutex guards the script and the recorded requests, which the test's threads share with it;
// the connection count is atomic instead.
class RecordingHttpServer {
public:
    using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

    explicit RecordingHttpServer(Script script = {}, std::optional<TlsIdentity> tls = std::nullopt)
        : script_(std::move(script)), acceptor_(io_) {
        namespace asio = boost::asio;
        if (tls) {
            tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(tls->certificate_pem));
            tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
        }
        // Port 0 lets the system choose a free port, so servers in parallel tests do not collide;
        // the chosen one is read back before the constructor returns.
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Must be queued before the thread starts, because io_context::run returns at once when it
        // has no work.
        accept_next();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~RecordingHttpServer() {
        // Stopping does not interrupt a handler that is already running; the join waits for it, so
        // the thread is gone before the members it uses are destroyed.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

    // Takes effect from the next request recorded; an exchange that has already copied the old
    // script finishes with it.
    void set_script(Script script) {
        const std::lock_guard<std::mutex> guard(mutex_);
        script_ = std::move(script);
    }
    // Returns a copy, which stays unchanged while more requests arrive. A request is recorded
    // before it is answered, so a client that has its answer will find it here.
    std::vector<RecordedRequest> requests() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    // Connections accepted, whether or not a request followed.
    int connections() const { return connections_.load(); }

private:
    void accept_next() {
        acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            if (error) return;
            // Counted before the handshake, so a client that refuses the certificate still shows
            // up here though it leaves no request.
            ++connections_;
            serve(std::move(socket));
            // Queued again only after serve returns, which keeps the exchanges in sequence. serve
            // catches standard exceptions, so a failed connection does not end the accepting.
            accept_next();
        });
    }

    template <typename Stream>
    void exchange(Stream& stream) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // 64u << 20 is 67,108,864 bytes, or 64 MiB, in place of Beast's much smaller default for
        // requests. A larger body makes the read throw, and the request is not recorded.
        parser.body_limit(64u << 20);
        http::read(stream, buffer, parser);
        const auto& message = parser.get();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message.base()) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        // The script is copied under the lock but called outside it, so it may itself call
        // requests() or set_script() without a deadlock.
        Script script;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(request);
            script = script_;
        }
        const ScriptedAnswer answer = script ? script(request) : ScriptedAnswer::json(200, "{}");
        if (answer.raw) {
            boost::asio::write(stream, boost::asio::buffer(*answer.raw));
            return;
        }
        http::response<http::string_body> response;
        response.version(11);
        response.result(static_cast<unsigned>(answer.status));
        // insert keeps repeated names, such as two Set-Cookie fields, where set would replace the
        // first. Connection is set afterwards and so overrides a value from the script.
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.set(http::field::connection, "close");
        response.body() = answer.body;
        // A Content-Length given by the script is left as it is, so a test can announce a length
        // that differs from the body; otherwise it is computed here.
        if (response.find(http::field::content_length) == response.end()) response.prepare_payload();
        http::write(stream, response);
    }

    void serve(boost::asio::ip::tcp::socket socket) {
        // Errors while closing are dropped: the client may have gone first, and by then the
        // exchange is complete.
        boost::system::error_code ignored;
        try {
            if (tls_) {
                boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
                stream.handshake(boost::asio::ssl::stream_base::server);
                exchange(stream);
                stream.shutdown(ignored);
                stream.lowest_layer().close(ignored);
            } else {
                exchange(socket);
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            }
        } catch (const std::exception&) {
            // A refused handshake or a client that went away: nothing to record.
        }
    }

    mutable std::mutex mutex_;
    Script script_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> connections_{0};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Null means plain HTTP. It is set only in the constructor, before the thread starts, so both
    // threads read it without the lock.
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace brackmoor::testing
