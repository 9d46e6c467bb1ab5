#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "pstwriter/checksum.h"
#include "reader/crc.h"
#include "reader/pst.h"

namespace kestrova::pstwriter {
namespace {

std::vector<std::uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Checksum, CrcKnownAnswers) {
  EXPECT_EQ(Crc32(Ascii("123456789")), 0x2DFD2D88u);
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(std::vector<std::uint8_t>(100, 0)), 0u);
  // Seeding continues a running CRC.
  const auto all = Ascii("123456789");
  const std::uint32_t head = Crc32(std::span(all).first(4));
  EXPECT_EQ(Crc32(std::span(all).subspan(4), head), 0x2DFD2D88u);

  // Long runs are folded 16 bytes at a time where the processor can: the
  // same as the reader's CRC at every length and from any starting value.
  std::vector<std::uint8_t> data(20000);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t length = 0; length < 700; ++length)
    ASSERT_EQ(Crc32(std::span(data).first(length), 0x9E3779B9u * static_cast<std::uint32_t>(length)),
              PstCrc(std::span(data).first(length), 0x9E3779B9u * static_cast<std::uint32_t>(length)))
        << length;
  for (std::size_t length : {8176u, 20000u}) EXPECT_EQ(Crc32(std::span(data).first(length)), PstCrc(std::span(data).first(length)));
}

TEST(Checksum, SignatureKnownAnswers) {
  EXPECT_EQ(BlockSignature(0x8200, 0x206), 0x8006);
  EXPECT_EQ(BlockSignature(0x5400, 0x1BC), 0x55BC);
  EXPECT_EQ(BlockSignature(0x7000, 0x6B), 0x706B);
}

TEST(Checksum, PermutationEncodesHelloAndAgreesWithTheReader) {
  auto hello = Ascii("Hello");
  PermuteEncode(hello.data(), hello.size());
  EXPECT_EQ(hello, (std::vector<std::uint8_t>{0x07, 0xEA, 0xFD, 0xFD, 0x86}));

  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  auto encoded = all;
  PermuteEncode(encoded.data(), encoded.size());
  EXPECT_EQ(Crc32(encoded), 0x82A02835u);  // the encode table itself
  auto decoded = encoded;
  ASSERT_EQ(DecodeBlock(decoded.data(), decoded.size(), 1, 0), 0);
  EXPECT_EQ(decoded, all);
  PermuteDecode(encoded.data(), encoded.size());
  EXPECT_EQ(encoded, all);

  // Every length, whole runs of 64 bytes and what is left, into another buffer.
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 200u, 8176u}) {
    std::vector<std::uint8_t> in(length), out(length + 1, 0xAA);
    for (std::size_t i = 0; i < length; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
    PermuteEncode(in.data(), out.data(), length);
    EXPECT_EQ(out[length], 0xAA) << length;
    out.resize(length);
    if (length > 0) {
      ASSERT_EQ(DecodeBlock(out.data(), out.size(), 1, 0), 0);
    }
    EXPECT_EQ(out, in) << length;
  }
}

}  // namespace
}  // namespace kestrova::pstwriter
