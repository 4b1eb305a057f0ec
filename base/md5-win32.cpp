// MD5 through Windows' CNG (BCrypt): the system's own implementation, so the
// Windows build needs no OpenSSL.
#include "base/md5.h"

#include <windows.h>
#include <bcrypt.h>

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

std::string md5Hex(const void* data, std::size_t size) {
  HashHandles h;
  check(::BCryptOpenAlgorithmProvider(&h.algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0));
  // With no object buffer given, CNG allocates the hash object itself.
  check(::BCryptCreateHash(h.algorithm, &h.hash, nullptr, 0, nullptr, 0, 0));
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {  // BCryptHashData takes at most 4 GiB at a time
    const ULONG part = static_cast<ULONG>(
        std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    check(::BCryptHashData(h.hash, bytes, part, 0));
    bytes += part;
    size -= part;
  }
  unsigned char digest[16];
  check(::BCryptFinishHash(h.hash, digest, sizeof digest, 0));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

}  // namespace base
