// The byte buffer every layer passes frames and payloads in.
//
// Thread rules: a plain value type.
#pragma once

#include <cstdint>
#include <vector>

namespace trov {

using Bytes = std::vector<std::uint8_t>;

}  // namespace trov
