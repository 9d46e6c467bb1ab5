// Heap-on-node: the allocations inside a node's data blocks, and the
// B-trees kept on such a heap.
#pragma once

#include <optional>
#include <vector>

#include "reader/pst.h"

namespace kestrova {

class Heap {
 public:
  Heap(std::vector<Bytes> blocks, PstFormat format) : blocks_(std::move(blocks)), format_(format) {}

  // True when block 0 carries a heap header.
  bool Valid() const { return !blocks_.empty() && LooksLikeHeap(blocks_[0]); }
  std::uint8_t ClientSignature() const { return Valid() ? blocks_[0][3] : 0; }
  std::uint32_t UserRoot() const { return Valid() ? LeReader(blocks_[0]).U32(4) : 0; }

  // The allocation a heap id names; nothing when the id names none that lies
  // within its block.
  std::optional<ByteView> Lookup(std::uint32_t hid) const;

 private:
  std::vector<Bytes> blocks_;
  PstFormat format_;
};

struct BthHeader {
  std::uint8_t keySize = 0;
  std::uint8_t entrySize = 0;
  std::uint8_t indexLevels = 0;
  std::uint32_t root = 0;
};

// Reads the header at `hid` and every leaf record below it (index levels
// followed). Nothing when the header is not a B-tree header with the given
// key size.
std::optional<std::vector<ByteView>> ReadBthRecords(const Heap& heap, std::uint32_t hid, unsigned keySize,
                                                    BthHeader* header = nullptr);

}  // namespace kestrova
