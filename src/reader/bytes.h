// Bounds-checked little-endian access to byte spans read from a file.
// Nothing here trusts an offset: a read that does not fit yields zero and
// reports failure through `ok`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrova {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class LeReader {
 public:
  explicit LeReader(ByteView data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  ByteView data() const { return data_; }

  // True when [offset, offset + length) lies within the data.
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }

  std::uint8_t U8(std::uint64_t offset, bool* ok = nullptr) const { return static_cast<std::uint8_t>(Get(offset, 1, ok)); }
  std::uint16_t U16(std::uint64_t offset, bool* ok = nullptr) const { return static_cast<std::uint16_t>(Get(offset, 2, ok)); }
  std::uint32_t U32(std::uint64_t offset, bool* ok = nullptr) const { return static_cast<std::uint32_t>(Get(offset, 4, ok)); }
  std::uint64_t U64(std::uint64_t offset, bool* ok = nullptr) const { return Get(offset, 8, ok); }

  // Little-endian unsigned value of `width` bytes (1..8).
  std::uint64_t Get(std::uint64_t offset, unsigned width, bool* ok = nullptr) const {
    if (width == 0 || width > 8 || !Has(offset, width)) {
      if (ok) *ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{data_[offset + i]} << (8 * i);
    if (ok) *ok = true;
    return v;
  }

  ByteView Slice(std::uint64_t offset, std::uint64_t length) const {
    if (!Has(offset, length)) return {};
    return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  ByteView data_;
};

inline void PutLe(Bytes& out, std::uint64_t offset, std::uint64_t value, unsigned width) {
  if (out.size() < offset + width) out.resize(offset + width);
  for (unsigned i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace kestrova
