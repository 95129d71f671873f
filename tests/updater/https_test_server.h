// An HTTPS server on 127.0.0.1 for the update checker's tests, with certificates made at
// test time by the openssl command: a test CA and a server certificate it signed for
// 127.0.0.1 and localhost, and a self-signed certificate no CA vouches for. The same server
// also serves plain HTTP, for an http address that really answers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path self_signed_cert;
  std::filesystem::path self_signed_key;
};

// Makes the certificates in `dir`; throws when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Not zero: the body goes out one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};
  // False: no Content-Length; the body ends when the connection closes.
  bool send_length = true;
};

// A reply that sends the client on to `location`.
Reply redirect_to(std::string location);

class HttpsTestServer {
 public:
  // Serves with the given certificate chain and key; paths without a route get 404.
  HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  // Serves plain HTTP, without TLS: the http address a redirect may point to.
  struct PlainHttp {};
  explicit HttpsTestServer(PlainHttp);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>", or "http://127.0.0.1:<port>" for plain HTTP.
  std::string base() const;
  void route(const std::string& path, Reply reply);

  struct Request {
    std::string target;
    std::string user_agent;
  };
  std::vector<Request> requests() const;

 private:
  void listen();
  void serve();
  void serve_connection(int fd);
  bool stopping() const { return stop_.load(); }

  struct Tls;
  std::unique_ptr<Tls> tls_;  // null: plain HTTP
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tarnwick::testing
