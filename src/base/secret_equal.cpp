/*
 * Compares lengths, then bytes through OpenSSL.
 */
#include "base/secret_equal.h"

#include <openssl/crypto.h>

namespace zuvo {

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Sizes first: a longer `a` would be read past `b`'s end.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zuvo
