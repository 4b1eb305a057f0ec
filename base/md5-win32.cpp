// MD5 through Windows' CNG (BCrypt): the system's own implementation, so the
// Windows build needs no OpenSSL.
#include "base/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace base {

namespace {

// Closes the algorithm provider and the hash object on every path.
struct HashHandles {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~HashHandles() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("MD5 digest failed");
}

}  // namespace

Md5 md5(const std::uint8_t* data, std::size_t n) {
  HashHandles h;
  check(::BCryptOpenAlgorithmProvider(&h.algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0));
  // With no object buffer given, CNG allocates the hash object itself.
  check(::BCryptCreateHash(h.algorithm, &h.hash, nullptr, 0, nullptr, 0, 0));
  auto* bytes = const_cast<std::uint8_t*>(data);
  while (n > 0) {  // BCryptHashData takes at most 4 GiB at a time
    const ULONG part =
        static_cast<ULONG>(std::min<std::size_t>(n, std::numeric_limits<ULONG>::max()));
    check(::BCryptHashData(h.hash, bytes, part, 0));
    bytes += part;
    n -= part;
  }
  Md5 digest{};
  check(::BCryptFinishHash(h.hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace base
