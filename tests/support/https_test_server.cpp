/*
 * Serves canned HTTPS answers on loopback from a background thread, with keys and certificates
 * made in memory through OpenSSL. The constructor writes the CA to a temp folder, loads the
 * server's identity into the TLS context, queues the first accept and only then starts the thread.
 * Each accepted socket goes through handshake, read, lookup and answer with blocking calls before
 * the next accept is queued. The path maps and the request log are shared with the calling threads
 * under one mutex. Stopping closes the acceptor, which leaves io without work so that the thread
 * can be joined.
 */
#include "support/https_test_server.hpp"

#include <poll.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace brackmoor::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// OpenSSL objects must be released by their own free functions, not by delete; held this way they
// are also freed when make_cert throws part-way.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The context lets OpenSSL derive values from the certificates: "hash" reads the subject's public
// key and "keyid" the issuer's key identifier, so both must be set before the call that needs
// them.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("certificate extension failed");
    // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
    // appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer name, and
// issuer_key must then be its own key. host is used only when ca is false.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca, const std::string& host) {
    Cert cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so that a small clock difference does not make it "not yet valid",
    // until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
    if (ca) {
        add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
        // Clients match the host name against this entry rather than the CN when it is present.
        add_extension(cert.get(), issuer_cert, NID_subject_alt_name, ("DNS:" + host).c_str());
        // "always" makes this fail if the issuer has no subject key identifier, which is why the
        // CA branch adds one.
        add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all fields and extensions, so it has to come last; a later change would
    // invalidate it.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer and is not terminated by a zero, so the bytes are
    // copied by length before BIO_free.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written unencrypted, so the TLS context can load
    // it without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

struct Redirect {
    int status;
    std::string location;
};

}  // namespace

// Members are destroyed in reverse order, so the acceptor goes before the io context it refers to;
// the thread must have been joined by then.
struct HttpsTestServer::Impl {
    std::string host;
    TempDir dir;
    std::filesystem::path ca_path;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::string, Redirect> redirects;
    std::map<std::string, int> stalls;
    std::vector<HttpsRecordedRequest> requests;
    bool stopped = false;

    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            // Closing the acceptor ends the pending accept with an error; not queuing another lets
            // io.run() return.
            if (ec) return;
            serve(std::move(socket));
            accept();
        });
    }

    void serve(tcp::socket socket) {
        boost::system::error_code ec;
        ssl::stream<tcp::socket> stream(std::move(socket), tls);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) return;
        int stall = 0;
        {
            // The stall is copied out and the lock dropped before waiting, so tests can change
            // paths or read the log during the silence.
            std::lock_guard lock(mutex);
            if (auto s = stalls.find(std::string(request.target())); s != stalls.end()) stall = s->second;
        }
        if (stall > 0) {
            // Silent until the client gives up (closes its end) or the stall
            // has passed, whichever comes first.
            pollfd peer{stream.next_layer().native_handle(), POLLIN | POLLRDHUP, 0};
            // The wait is in milliseconds, so a stall of 2 waits up to 2000. A signal only
            // restarts it; input or a close from the client ends it early, and the request is
            // still logged and answered below.
            while (::poll(&peer, 1, stall * 1000) < 0 && errno == EINTR) {
            }
        }
        http::response<http::string_body> response;
        response.version(11);
        response.keep_alive(false);
        {
            std::lock_guard lock(mutex);
            requests.push_back({std::string(request.target()), std::string(request[http::field::user_agent]),
                                std::string(request[http::field::accept])});
            const std::string target(request.target());
            // A redirect wins over a file on the same path and applies to any method, while a file
            // is given only to GET. The target is matched exactly, query string included.
            if (auto r = redirects.find(target); r != redirects.end()) {
                response.result(static_cast<unsigned>(r->second.status));
                response.set(http::field::location, r->second.location);
            } else if (auto f = files.find(target); f != files.end() && request.method() == http::verb::get) {
                response.result(http::status::ok);
                response.set(http::field::content_type, "application/octet-stream");
                response.body() = f->second;
            } else {
                response.result(http::status::not_found);
            }
        }
        response.prepare_payload();
        // The client may already have gone, as after a stall, so errors here and in the shutdown
        // are ignored.
        http::write(stream, response, ec);
        stream.shutdown(ec);
    }
};

// The CA's private key is dropped on return, so nothing more can be signed by this CA. The serials
// 1 and 2 keep the issuer's two certificates distinct.
CaSignedIdentity make_ca_signed_identity(const std::string& host, const std::string& ca_name) {
    Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Cert ca = make_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), 1, true, "");
    Cert server = make_cert(server_key.get(), host, ca.get(), ca_key.get(), 2, false, host);
    return CaSignedIdentity{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

HttpsTestServer::HttpsTestServer(std::string host) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    const CaSignedIdentity identity = make_ca_signed_identity(impl_->host);
    impl_->ca_path = impl_->dir / "ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anyone can ask for its path.
    std::ofstream(impl_->ca_path) << identity.ca_pem;
    impl_->tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
    impl_->tls.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);

    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Port 0 let the system choose; the real number is known only after bind.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts, since io.run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() { stop(); }

std::uint16_t HttpsTestServer::port() const { return impl_->port; }
const std::filesystem::path& HttpsTestServer::ca_file() const { return impl_->ca_path; }
std::string HttpsTestServer::connect_to() const {
    return impl_->host + ":443:127.0.0.1:" + std::to_string(impl_->port);
}

void HttpsTestServer::set_file(const std::string& path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[path] = std::move(body);
}
void HttpsTestServer::remove_file(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->files.erase(path);
}
// Redirects and stalls stay in force.
void HttpsTestServer::clear_files() {
    std::lock_guard lock(impl_->mutex);
    impl_->files.clear();
}
void HttpsTestServer::set_redirect(const std::string& path, int status, std::string location) {
    std::lock_guard lock(impl_->mutex);
    impl_->redirects[path] = Redirect{status, std::move(location)};
}
void HttpsTestServer::set_stall(const std::string& path, int seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->stalls[path] = seconds;
}
// Gives a copy, so the caller can inspect it while the server goes on logging.
std::vector<HttpsRecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}
void HttpsTestServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

// The close is posted so that it runs on the server's thread, between handlers. The join therefore
// waits for a connection being served, including what is left of its stall.
void HttpsTestServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    asio::post(impl_->io, [this] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace brackmoor::testing
