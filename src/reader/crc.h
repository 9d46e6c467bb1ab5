// The file's CRC-32, for the reader and the writer alike: the reflected
// polynomial 0xEDB88320 with the register starting at `seed` (0 for a whole
// value) and no final inversion, computed by zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "reader/bytes.h"

namespace kestrova {

inline std::uint32_t PstCrc(ByteView data, std::uint32_t seed = 0) {
  // zlib inverts before and after: handing it the inverted register and
  // inverting its answer gives the plain form.
  uLong crc = ~seed & 0xFFFFFFFFul;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(n, std::size_t{1} << 30));
    crc = crc32(crc, p, step);
    p += step;
    n -= step;
  }
  return static_cast<std::uint32_t>(crc ^ 0xFFFFFFFFul);
}

}  // namespace kestrova
