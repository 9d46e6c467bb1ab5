// The source side of completing written items: a message, folder or attached
// message of the source file read into the form the PST writer completes new
// items from (pstwriter/item_content.h). Every property comes as it is
// stored, 8-bit texts turned into UTF-16 through the item's code page, named
// properties by their property set and name or number; the recipient rows
// with all their columns; the attachments with their properties and bytes;
// attached messages, recursively.
//
// What the source store gave its objects is left out, since the target gives
// its own: entry ids, record, search, source and change keys, sizes and
// attachment numbers, parent ids, and values that refer to other objects of
// the source store. A value that cannot be read is left out and counted; the
// rest of the item still comes.
#pragma once

#include <cstdint>
#include <optional>

#include "pstwriter/item_content.h"
#include "reader/pst.h"

namespace kestrova {

class SourceItemReader {
 public:
  explicit SourceItemReader(const PstSource& source);

  // Null when the node's own properties cannot be read at all.
  std::optional<pstwriter::ItemContent> ReadMessage(const NodeEntry& node);
  std::optional<pstwriter::ItemContent> ReadFolder(const NodeEntry& node);

  // Values the last read met but could not read (damaged, or named
  // properties the source's map does not name), attachments and attached
  // messages included.
  std::int64_t lastLosses() const { return losses_; }

 private:
  std::optional<pstwriter::ItemContent> Message(const NodeEntry& node, int depth);

  const PstSource& source_;
  Bytes storeKey_;  // the source store's record key, which its entry ids hold
  std::int64_t losses_ = 0;
};

}  // namespace kestrova
