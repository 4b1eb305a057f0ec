// MD5 through OpenSSL's libcrypto.
#include "base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace base {

Md5 md5(const std::uint8_t* data, std::size_t n) {
  Md5 digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; a reported length other than 16 throws too, so a returned
  // digest was filled whole.
  if (EVP_Digest(data, n, digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("MD5 digest failed");
  }
  return digest;
}

}  // namespace base
