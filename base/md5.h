// MD5 digest of a byte range as 32 lower-case hexadecimal digits. One
// implementation per platform: OpenSSL (md5-openssl.cpp) or Windows' BCrypt
// (md5-win32.cpp).
//
// Thread rules: a pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// Throws std::runtime_error when the platform's digest fails.
std::string md5Hex(const void* data, std::size_t size);

}  // namespace base
