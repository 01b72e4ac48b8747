/*
 * Runs SHA-256 on one OpenSSL context that the constructor starts, update() feeds and hex()
 * finalises and spells out.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

namespace zuvo {

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->md.get(), EVP_sha256(), nullptr); }

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->md.get(), data.data(), data.size()); }

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md.get(), digest.data(), &len);
  std::string out;
  out.reserve(2 * len);
  // Zero-padding keeps two digits per byte: 10 becomes 0a, so 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace zuvo
