// Checksums, signatures and the permutation encoding of data blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrova::pstwriter {

// The file's CRC-32: reflected polynomial 0xEDB88320, no final inversion.
std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t seed = 0);

// Signature of a page or block from its file offset and id.
std::uint16_t BlockSignature(std::uint64_t offset, std::uint64_t id);

// Permutation encoding (crypt method 1) of data block bytes, in place or
// from `in` to `out`.
void PermuteEncode(std::uint8_t* data, std::size_t length);
void PermuteEncode(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
// The inverse, for tests and for reading back what was written.
void PermuteDecode(std::uint8_t* data, std::size_t length);

}  // namespace kestrova::pstwriter
