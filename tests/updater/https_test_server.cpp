/*
 * Runs a small HTTP/1.1 server on a background thread, with or without TLS, and makes the
 * certificates for it. A constructor calls listen, which binds a loopback port and starts serve;
 * that loop takes one connection at a time and hands it to serve_connection for one request and
 * one reply. The test's thread shares routes_ and requests_ with the server thread under mutex_,
 * so routes may change while the server runs. The destructor wakes the thread through the pipe
 * wake_, joins it and only then closes the descriptors.
 */
#include "updater/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>

#include "platform/process_spawn.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// A failed command throws here, so no later step works on a certificate or key that was not made.
void openssl(std::vector<std::string> args) {
  const platform::Status status = platform::run_program({"openssl", std::move(args)});
  if (!status) throw std::runtime_error("openssl failed: " + status.error());
}

// The -nodes option leaves the key unencrypted, so nothing stops to ask for a passphrase.
std::vector<std::string> new_key(const fs::path& key) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string()};
}

// A code that is not listed is still sent, with the plain word "Status" as its reason.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir) {
  TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "self.pem", dir / "self.key"};
  const fs::path ca_key = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  const fs::path ext = dir / "server.ext";
  write_file(ext,
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");

  std::vector<std::string> ca = {"req", "-x509"};
  for (auto& a : new_key(ca_key)) ca.push_back(a);
  for (const char* a : {"-days", "2", "-subj", "/CN=Tarnwick test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
    ca.push_back(a);
  ca.push_back("-out");
  ca.push_back(certs.ca_file.string());
  openssl(ca);

  std::vector<std::string> request = {"req"};
  for (auto& a : new_key(certs.server_key)) request.push_back(a);
  for (const char* a : {"-subj", "/CN=localhost", "-out"}) request.push_back(a);
  request.push_back(csr.string());
  openssl(request);
  // Signs the request with the CA's certificate and key, so both commands above must have run
  // first.
  openssl({"x509", "-req", "-in", csr.string(), "-CA", certs.ca_file.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", certs.server_cert.string()});

  // It carries the same names as the server certificate, so what sets it apart for a client is the
  // missing CA signature, not a wrong host.
  std::vector<std::string> self = {"req", "-x509"};
  for (auto& a : new_key(certs.self_signed_key)) self.push_back(a);
  for (const char* a : {"-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out"})
    self.push_back(a);
  self.push_back(certs.self_signed_cert.string());
  openssl(self);
  return certs;
}

Reply redirect_to(std::string location) {
  Reply reply;
  reply.status = 302;
  reply.content_type = "text/plain";
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// Owns the context. SSL_CTX_free accepts null, and tls_ is destroyed even when the constructor
// throws, so a failed load leaks no context.
struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsTestServer::HttpsTestServer(const fs::path& cert, const fs::path& key) : tls_(std::make_unique<Tls>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the test server's certificate could not be loaded");
  listen();
}

HttpsTestServer::HttpsTestServer(PlainHttp) {
  std::signal(SIGPIPE, SIG_IGN);
  listen();
}

void HttpsTestServer::listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. Several
  // servers can therefore run side by side in one test.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("the test server could not listen: ") + std::strerror(errno));
  port_ = ntohs(address.sin_port);
  // Started last, because serve polls listen_fd_ and wake_ as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  stop_ = true;
  // The byte is never read back, so the pipe stays readable and ends both the poll in serve and
  // the wait between trickled bytes.
  if (wake_[1] >= 0) static_cast<void>(::write(wake_[1], "x", 1));
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string HttpsTestServer::base() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpsTestServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

// Returns a copy, since the server thread may append to the list while the caller looks at it.
std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsTestServer::serve() {
  while (!stopping()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake-up is looked at before the listener, so a connection still pending at the stop is
    // not accepted.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another, so a silent client would hold up the next one and
    // the destructor's join. Each blocking read or write gives up after 5 seconds.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve_connection(fd);
    ::close(fd);
  }
}

void HttpsTestServer::serve_connection(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // Returning here leaves requests_ untouched, so a client that breaks off the handshake does
    // not show up in requests().
    if (SSL_accept(ssl) != 1) {  // a client that refused the certificate, among others
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  const auto read_some = [&](char* data, int size) {
    return ssl ? SSL_read(ssl, data, size) : static_cast<int>(::recv(fd, data, static_cast<std::size_t>(size), 0));
  };
  const auto write_all = [&](const char* data, int size) {
    // On a blocking socket in OpenSSL's default mode, SSL_write succeeds only once the whole
    // buffer is written. A plain send may take just a part, hence the loop below.
    if (ssl) return SSL_write(ssl, data, size) > 0;
    for (int sent = 0; sent < size;) {
      const ssize_t n = ::send(fd, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<int>(n);
    }
    return true;
  };
  std::string head;
  char buffer[4096];
  // Reads up to the blank line that ends the headers. A closed connection, a timeout or 64 KiB
  // without that line also ends the loop, and whatever arrived is parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = read_some(buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  // In "GET /manifest.json HTTP/1.1" the blanks are at 3 and 18, so the target is the 18 - 3 - 1 =
  // 14 characters from position 4. Without two blanks the target stays empty.
  const std::size_t first_blank = head.find(' ');
  const std::size_t second_blank = head.find(' ', first_blank + 1);
  if (first_blank != std::string::npos && second_blank != std::string::npos)
    request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);
  const std::size_t agent = head.find("\r\nUser-Agent: ");
  if (agent != std::string::npos) {
    // 14 is the length of the searched text, its leading line break included.
    const std::size_t from = agent + 14;
    request.user_agent = head.substr(from, head.find("\r\n", from) - from);
  }
  Reply reply;
  {
    // The request is recorded before the reply goes out, so a client that has its answer is
    // already in requests(). The reply is copied, so the lock is not held while a slow body is
    // sent.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto found = routes_.find(request.target);
    if (found != routes_.end()) {
      reply = found->second;
    } else {
      reply.status = 404;
      reply.content_type = "text/html";
      reply.body = "<html><body>Not Found</body></html>";
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  if (reply.send_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  bool ok = write_all(out.data(), static_cast<int>(out.size()));
  if (reply.trickle.count() == 0) {
    if (ok && !reply.body.empty()) write_all(reply.body.data(), static_cast<int>(reply.body.size()));
  } else {
    for (std::size_t i = 0; ok && i < reply.body.size() && !stopping(); ++i) {
      ok = write_all(reply.body.data() + i, 1);
      // Wait the interval, or less when the server stops.
      pollfd wake{wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(reply.trickle.count())) > 0) break;
    }
  }
  if (!ssl) return;
  // Sends TLS's close notice, which lets the client tell the end of a body without Content-Length
  // from a connection that was cut.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace tarnwick::testing
