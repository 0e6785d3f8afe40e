#include "support/relay_stand_in.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace brackmoor::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// 64 * 2^20 = 67,108,864 bytes, applied to request and response bodies alike. A larger request
// ends its connection without a reply; a larger response becomes a 502.
constexpr std::uint64_t BODY_LIMIT = 64u << 20;

}  // namespace

struct RelayStandIn::Impl {
    std::string service_host;
    std::uint16_t service_port = 0;
    std::string source_address;
    asio::io_context io;
    // Declared after io, so it is destroyed first; the acceptor must not outlive its context.
    tcp::acceptor acceptor{io};
    // Null means plain HTTP; accept() and origin() both choose by it.
    std::unique_ptr<asio::ssl::context> tls;
    std::uint16_t port = 0;
    // Atomic because the relay thread increments it while a test reads it.
    std::atomic<int> relayed{0};
    std::thread thread;

    // The service's answer to one relayed request; 502 when it cannot be reached.
    http::response<http::string_body> relay(http::request<http::string_body> request, const std::string& caller) {
        http::response<http::string_body> answer;
        try {
            const auto original = request.find("X-Brackmoor-Original-Host");
            if (original == request.end()) throw std::runtime_error("no original host");
            const std::string host(original->value());
            request.erase("X-Brackmoor-Original-Host");
            // set() replaces fields of that name, so the service sees this Host and caller address
            // rather than the ones the client sent.
            request.set(http::field::host, host);
            request.set("X-Forwarded-For", caller);
            request.set(http::field::connection, "close");
            asio::io_context upstream_io;
            tcp::socket upstream(upstream_io);
            upstream.open(tcp::v4());
            // Binding before connecting fixes the source address the service sees; port 0 lets the
            // system choose the port. The socket is IPv4, so both addresses must be too, or the
            // exception below yields a 502.
            upstream.bind(tcp::endpoint(asio::ip::make_address(source_address), 0));
            upstream.connect(tcp::endpoint(asio::ip::make_address(service_host), service_port));
            http::write(upstream, request);
            boost::beast::flat_buffer buffer;
            http::response_parser<http::string_body> parser;
            parser.body_limit(BODY_LIMIT);
            http::read(upstream, buffer, parser);
            answer = parser.release();
        } catch (const std::exception&) {
            // Drops anything partly filled in, so that the 502 carries no service headers.
            answer = {};
            answer.result(http::status::bad_gateway);
        }
        // Exactly one Content-Length, whatever the service framed.
        answer.erase(http::field::content_length);
        // The parser has already decoded a chunked body, so the old framing no longer fits;
        // prepare_payload() then sets the length from the body held here.
        answer.erase(http::field::transfer_encoding);
        answer.set(http::field::connection, "close");
        answer.version(11);
        answer.prepare_payload();
        // Counts 502 answers too, and before the reply is written, so a client holding its reply
        // finds it counted.
        ++relayed;
        return answer;
    }

    template <typename Stream>
    void serve(Stream& stream, const std::string& caller) {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        http::read(stream, buffer, parser);
        http::write(stream, relay(parser.release(), caller));
    }

    // Arms one asynchronous accept whose handler serves the connection and then arms the next. An
    // accept error returns without arming another, which leaves io.run() with no work.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) return;
            // One connection at a time is enough for the tests; the service
            // answers each relayed request before the next is read.
            boost::system::error_code ignored;
            // Read before the socket is moved into the TLS stream. On failure the caller is an
            // empty string.
            const auto remote = socket.remote_endpoint(ignored);
            const std::string caller = ignored ? std::string() : remote.address().to_string();
            try {
                if (tls) {
                    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                    stream.handshake(asio::ssl::stream_base::server);
                    serve(stream, caller);
                    stream.shutdown(ignored);
                } else {
                    serve(socket, caller);
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                }
            } catch (const std::exception&) {
                // A client that went away or a refused handshake.
            }
            // Outside the try block, so a failed exchange does not end the accepting.
            accept();
        });
    }
};

RelayStandIn::RelayStandIn(std::string service_host, std::uint16_t service_port, std::optional<TlsIdentity> tls,
                           std::string source_address)
    : impl_(std::make_unique<Impl>()) {
    impl_->service_host = std::move(service_host);
    impl_->source_address = std::move(source_address);
    impl_->service_port = service_port;
    if (tls) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
        impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The bind above asked for port 0, so the real number is known only now.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Armed before the thread starts: io.run() returns at once when it has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

RelayStandIn::~RelayStandIn() {
    // stop() does not interrupt a running handler, so the join waits for an exchange in progress.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t RelayStandIn::port() const { return impl_->port; }

std::string RelayStandIn::origin() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int RelayStandIn::relayed() const { return impl_->relayed.load(); }

}  // namespace brackmoor::testing
