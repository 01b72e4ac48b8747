/*
 * Makes a small certificate authority with OpenSSL and runs a proxy that decrypts TLS in front of
 * a plain local server. The authority signs itself once, then issue() signs server certificates
 * and writes the PEM files that TlsProxy loads. In the proxy, one thread accepts connections and
 * starts a serve() thread for each, which does the handshake, connects to the backend and relays.
 * open_fds_ lets the destructor wake those threads by shutting their sockets down.
 */
#include "support/test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zuvo::testing {

namespace {

[[noreturn]] void tls_fail(const std::string& what) {
  throw std::runtime_error("test tls: " + what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives the certificates a value may refer to. The value "hash" is computed from the
  // public key of `cert`, so that key must be set beforehand.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) tls_fail("extension");
  // Position -1 appends. The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate that the caller owns, extends and then signs. With a null
// `issuer` it names itself as issuer, as a root does.
X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour back, so a peer whose clock lags a little still accepts it, and ends 7
  // * 86400 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
  return cert;
}

// Writes whichever of the two is not null; the key goes out without encryption.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test tls: cannot write " + path.string());
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. `mu` is held for the whole of issue(),
// which covers the serial counter and the signing key.
struct TestCertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  long serial = 1;
  std::mutex mu;
};

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& dir)
    : dir_(dir), keys_(std::make_unique<Keys>()) {
  std::filesystem::create_directories(dir_);
  keys_->key = EVP_EC_gen("P-256");
  if (keys_->key == nullptr) tls_fail("ca key");
  // The root takes serial 1, so the first certificate from issue() gets 2.
  keys_->cert = make_cert(keys_->key, "Zuvolant Test CA", keys_->serial++, nullptr);
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing has to come after the last of them.
  if (X509_sign(keys_->cert, keys_->key, EVP_sha256()) == 0) tls_fail("ca sign");
  write_pem(ca_file(), keys_->cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const std::string& label,
                                                                 const std::string& subject_alt_names) {
  std::lock_guard lock(keys_->mu);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) tls_fail("server key");
  X509* cert = make_cert(key, label.c_str(), keys_->serial++, keys_->cert);
  add_ext(cert, keys_->cert, NID_subject_alt_name, subject_alt_names.c_str());
  add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) tls_fail("server sign");
  // The label names the files: "web" gives web.pem and web-key.pem, and issuing "web" again
  // replaces both.
  Issued out{(dir_ / (label + ".pem")).string(), (dir_ / (label + "-key.pem")).string()};
  write_pem(out.cert_file, cert, nullptr);
  write_pem(out.key_file, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TlsProxy::TlsProxy(const TestCertificateAuthority::Issued& cert, int backend_port) : backend_port_(backend_port) {
  // OpenSSL writes to the socket with plain write(): a client that went away must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) tls_fail("server context");
  if (SSL_CTX_use_certificate_file(ctx, cert.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    tls_fail("server certificate");
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname() below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test tls: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and serve() uses ctx_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsProxy::~TlsProxy() {
  // Set before the shutdown, so that the accept call it wakes sees the flag and the loop returns.
  // Once the acceptor is joined, no new worker can appear.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close_fd(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since each serve() needs mu_ to
    // finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsProxy::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Listed before its worker starts, so the worker's clean-up finds the entry.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsProxy::serve(int client_fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client_fd);
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    ++failed_;
  } else {
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      {
        std::lock_guard lock(mu_);
        open_fds_.push_back(backend);
      }
      char buf[16384];
      bool open = true;
      while (open && !stopping_) {
        // Bytes already decrypted inside OpenSSL do not make the socket readable, and poll() could
        // wait although data is there. They are read at once instead.
        if (SSL_pending(ssl) == 0) {
          pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend, POLLIN, 0}};
          // A timeout goes back to the loop condition, so an idle connection checks stopping_
          // about every 200 ms.
          if (::poll(fds, 2, 200) <= 0) continue;
          if (fds[1].revents != 0) {
            const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          }
          if (fds[0].revents == 0) continue;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        for (int sent = 0; sent < n;) {
          // send() may take just a part: with n = 1000 and w = 600, the next round sends the 400
          // bytes from buf + 600.
          const ssize_t w = ::send(backend, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            // The break leaves the sending loop alone; this flag ends the outer one.
            open = false;
            break;
          }
          sent += static_cast<int>(w);
        }
      }
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  // Unlisting and closing under one lock keeps the destructor from shutting down a number that has
  // been reused. `backend` is still -1 after a failed handshake.
  for (int fd : {client_fd, backend}) {
    if (fd < 0) continue;
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace zuvo::testing
