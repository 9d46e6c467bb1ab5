/*
 * Computes the file's CRC-32 and applies the byte substitution of data blocks, each in a plain
 * form and in a vector form for x86-64. The processor is asked once at start-up which forms it can
 * run, and the public functions go by that answer. A long CRC is split: whole 16-byte runs are
 * folded, and PstCrc finishes the rest from the register reached. Encoding and decoding share one
 * substitution routine and differ only in the table passed.
 */
#include "pstwriter/checksum.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined only where the compiler offers per-function targets and the CPU queries used below;
// elsewhere only the plain forms are built.
#define KESTROVA_X86_SIMD 1
#endif

#include "format/format.h"
#include "reader/crc.h"

namespace kestrova::pstwriter {
namespace {

// Encoding table: byte b is stored as kEncode[b].
constexpr std::uint8_t kEncode[256] = {
    0x41, 0x36, 0x13, 0x62, 0xA8, 0x21, 0x6E, 0xBB, 0xF4, 0x16, 0xCC, 0x04, 0x7F, 0x64, 0xE8, 0x5D,
    0x1E, 0xF2, 0xCB, 0x2A, 0x74, 0xC5, 0x5E, 0x35, 0xD2, 0x95, 0x47, 0x9E, 0x96, 0x2D, 0x9A, 0x88,
    0x4C, 0x7D, 0x84, 0x3F, 0xDB, 0xAC, 0x31, 0xB6, 0x48, 0x5F, 0xF6, 0xC4, 0xD8, 0x39, 0x8B, 0xE7,
    0x23, 0x3B, 0x38, 0x8E, 0xC8, 0xC1, 0xDF, 0x25, 0xB1, 0x20, 0xA5, 0x46, 0x60, 0x4E, 0x9C, 0xFB,
    0xAA, 0xD3, 0x56, 0x51, 0x45, 0x7C, 0x55, 0x00, 0x07, 0xC9, 0x2B, 0x9D, 0x85, 0x9B, 0x09, 0xA0,
    0x8F, 0xAD, 0xB3, 0x0F, 0x63, 0xAB, 0x89, 0x4B, 0xD7, 0xA7, 0x15, 0x5A, 0x71, 0x66, 0x42, 0xBF,
    0x26, 0x4A, 0x6B, 0x98, 0xFA, 0xEA, 0x77, 0x53, 0xB2, 0x70, 0x05, 0x2C, 0xFD, 0x59, 0x3A, 0x86,
    0x7E, 0xCE, 0x06, 0xEB, 0x82, 0x78, 0x57, 0xC7, 0x8D, 0x43, 0xAF, 0xB4, 0x1C, 0xD4, 0x5B, 0xCD,
    0xE2, 0xE9, 0x27, 0x4F, 0xC3, 0x08, 0x72, 0x80, 0xCF, 0xB0, 0xEF, 0xF5, 0x28, 0x6D, 0xBE, 0x30,
    0x4D, 0x34, 0x92, 0xD5, 0x0E, 0x3C, 0x22, 0x32, 0xE5, 0xE4, 0xF9, 0x9F, 0xC2, 0xD1, 0x0A, 0x81,
    0x12, 0xE1, 0xEE, 0x91, 0x83, 0x76, 0xE3, 0x97, 0xE6, 0x61, 0x8A, 0x17, 0x79, 0xA4, 0xB7, 0xDC,
    0x90, 0x7A, 0x5C, 0x8C, 0x02, 0xA6, 0xCA, 0x69, 0xDE, 0x50, 0x1A, 0x11, 0x93, 0xB9, 0x52, 0x87,
    0x58, 0xFC, 0xED, 0x1D, 0x37, 0x49, 0x1B, 0x6A, 0xE0, 0x29, 0x33, 0x99, 0xBD, 0x6C, 0xD9, 0x94,
    0xF3, 0x40, 0x54, 0x6F, 0xF0, 0xC6, 0x73, 0xB8, 0xD6, 0x3E, 0x65, 0x18, 0x44, 0x1F, 0xDD, 0x67,
    0x10, 0xF1, 0x0C, 0x19, 0xEC, 0xAE, 0x03, 0xA1, 0x14, 0x7B, 0xA9, 0x0B, 0xFF, 0xF8, 0xA3, 0xC0,
    0xA2, 0x01, 0xF7, 0x2E, 0xBC, 0x24, 0x68, 0x75, 0x0D, 0xFE, 0xBA, 0x2F, 0xB5, 0xD0, 0xDA, 0x3D,
};

// Inverts kEncode at compile time: where b is stored as c, slot c receives b. This needs every
// value to occur exactly once in kEncode, as a repeated one would overwrite a slot and leave
// another at zero.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[kEncode[b]] = static_cast<std::uint8_t>(b);
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

namespace {

#ifdef KESTROVA_X86_SIMD
// The CRC of whole 16-byte runs (at least 64 bytes) by carry-less
// multiplication: four 128-bit lanes are folded forward 64 bytes at a time,
// then into one lane, to 64 bits and by a Barrett reduction to the 32-bit
// register. The constants are powers of x modulo the polynomial, in the
// bit-reflected form this CRC works in.
#define KESTROVA_CLMUL __attribute__((target("pclmul,sse4.1")))
// An unaligned load, so the data may start at any address.
KESTROVA_CLMUL inline __m128i Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
// a times x^n folded onto b: the lane's halves times the two constants.
KESTROVA_CLMUL inline __m128i Fold(__m128i a, __m128i k, __m128i b) {
  // Selector 0x00 multiplies the two low halves and 0x11 the two high halves. Adding polynomials
  // over bits is XOR, so the three terms join without carries.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The length must be at least 64 and a multiple of 16, since the first 64 bytes are loaded
// unchecked and a shorter tail would be dropped. With 112 bytes, 64 fill the lanes, the 48 left
// are too few for a four-lane step, and three single folds take them.
KESTROVA_CLMUL std::uint32_t CrcFolded(const std::uint8_t* p, std::size_t length, std::uint32_t crc) {
  // _mm_set_epi64x takes the high half first, so the second constant is the one that meets the low
  // half of a lane in Fold.
  const __m128i fold4 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // x^(512+32), x^(512-32)
  const __m128i fold1 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // x^(128+32), x^(128-32)
  const __m128i fold64 = _mm_set_epi64x(0, 0x0163cd6124);            // x^64
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // mu, the polynomial
  // Keeps the low 32 bits of each 64-bit half, so the products below take in only the part being
  // reduced.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  // The running register is XORed into the first four bytes, which has the same effect as starting
  // a bytewise CRC from it.
  __m128i lane[4] = {_mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc))), Load(p + 16), Load(p + 32),
                     Load(p + 48)};
  const std::uint8_t* end = p + length;
  for (p += 64; end - p >= 64; p += 64)
    for (int i = 0; i < 4; ++i) lane[i] = Fold(lane[i], fold4, Load(p + 16 * i));
  // Lane 0 holds the earliest bytes, so the lanes must be joined in this order, each moved 16
  // bytes forward onto the next.
  __m128i x = Fold(lane[0], fold1, lane[1]);
  x = Fold(x, fold1, lane[2]);
  x = Fold(x, fold1, lane[3]);
  for (; end - p >= 16; p += 16) x = Fold(x, fold1, Load(p));

  // 128 bits to 64, then to the 32-bit remainder.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, fold1, 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00));
  // Barrett reduction: selector 0x10 multiplies by mu in the high half to estimate the quotient,
  // and the next line multiplies that by the polynomial in the low half.
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  // In reflected form the remainder ends up in bits 32 to 63, which is element 1.
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

bool HaveFoldedCrc() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
// Asked at run time because the folding code is built for instructions that not every x86-64
// processor has.
const bool kFoldedCrc = HaveFoldedCrc();
#endif

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t seed) {
#ifdef KESTROVA_X86_SIMD
  // Whole 16-byte runs folded, what is left byte by byte.
  if (kFoldedCrc && data.size() >= 64) {
    // Rounds down to a multiple of 16: for 100 bytes, 96 are folded and 4 are left to PstCrc. As
    // the CRC has no final inversion, the folded result serves directly as the seed for them.
    const std::size_t folded = data.size() & ~std::size_t{15};
    return PstCrc(data.subspan(folded), CrcFolded(data.data(), folded, seed));
  }
#endif
  return PstCrc(data, seed);
}

std::uint16_t BlockSignature(std::uint64_t offset, std::uint64_t id) { return format::Signature(offset, id); }

namespace {

// Each byte is read before its place is written, so in and out may be the same buffer.
void Substitute(const std::uint8_t* table, const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = table[in[i]];
}

#ifdef KESTROVA_X86_SIMD
// 64 bytes at a time: each byte's low seven bits pick from one half of the
// table or the other, its high bit picks the half.
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi2"))) void SubstituteVbmi(const std::uint8_t* table,
                                                                            const std::uint8_t* in, std::uint8_t* out,
                                                                            std::size_t length) {
  const __m512i t0 = _mm512_loadu_si512(table);
  const __m512i t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128);
  const __m512i t3 = _mm512_loadu_si512(table + 192);
  std::size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    const __m512i x = _mm512_loadu_si512(in + i);
    // Index 0xC5 has low bits 0x45, that is 69, which picks entry 5 of the second register of a
    // pair. The high bit is set, so the upper pair wins and the result is table entry 197.
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
  if (i < length) {
    // One mask bit for each of the 1 to 63 bytes left: 3 bytes give binary 111. The masked load
    // and store touch only those bytes, so nothing past either buffer is read or written.
    const __mmask64 rest = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(length - i));
    const __m512i x = _mm512_maskz_loadu_epi8(rest, in + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_mask_storeu_epi8(out + i, rest, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
}
#endif

using SubstituteFunction = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);

SubstituteFunction ChooseSubstitute() {
#ifdef KESTROVA_X86_SIMD
  __builtin_cpu_init();
  // bmi2 is asked for as well because the tail mask is made with _bzhi_u64.
  if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2"))
    return SubstituteVbmi;
#endif
  return Substitute;
}

const SubstituteFunction kSubstitute = ChooseSubstitute();

}  // namespace

// The buffers must be either identical or fully apart; with a partial overlap, bytes already
// replaced could be read again as input.
void PermuteEncode(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  kSubstitute(kEncode, in, out, length);
}

void PermuteEncode(std::uint8_t* data, std::size_t length) { PermuteEncode(data, data, length); }

void PermuteDecode(std::uint8_t* data, std::size_t length) { kSubstitute(kDecode.data(), data, data, length); }

}  // namespace kestrova::pstwriter
