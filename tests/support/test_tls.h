// TLS for fake servers: a certificate authority made in the test, server certificates it signs for
// chosen names, and a proxy on 127.0.0.1 that ends TLS and passes the plain bytes to a local fake
// (an HTTP, WebSocket or line server), so every fake can also be reached over https or wss.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::testing {

// A fresh CA (key and certificate written as PEM files in `dir`). Thread-safe after construction.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::filesystem::path& dir);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate: what a client trusts (its ca_file).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  struct Issued {
    std::string cert_file;
    std::string key_file;
  };
  // A server certificate for `names` ("DNS:localhost", "IP:127.0.0.1", ...), signed by the CA.
  Issued issue(const std::string& label, const std::string& subject_alt_names);

  struct Keys;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Keys> keys_;
};

// Ends TLS on 127.0.0.1:<port()> with the given certificate and forwards each connection to
// 127.0.0.1:<backend_port>. Stops (and joins every connection) on destruction.
class TlsProxy {
 public:
  TlsProxy(const TestCertificateAuthority::Issued& cert, int backend_port);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  int port() const { return port_; }
  // Handshakes that failed (a client that refused the certificate, for instance).
  int failed_handshakes() const { return failed_.load(); }

 private:
  void accept_loop();
  void serve(int client_fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int backend_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
};

}  // namespace zuvo::testing
