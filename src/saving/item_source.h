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
// rest of the item still comes. An attachment whose bytes cannot be read
// keeps an empty data value, so that the target stays whole for any reader.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "items/stored_node.h"
#include "pstwriter/item_content.h"
#include "reader/pst.h"

namespace kestrova {

// What reading an item could not carry over.
struct ItemLosses {
  std::int64_t values = 0;             // values that could not be read
  std::int64_t attachments = 0;        // attachments written without their data (or left out)
  std::int64_t textsNotConverted = 0;  // 8-bit texts in a code page this system cannot convert, kept as bytes
  std::int64_t recipients = 0;         // recipients written without some of their values (counted in `values` too)
  bool any() const { return values || attachments || textsNotConverted; }
  ItemLosses& operator+=(const ItemLosses& o) {
    values += o.values;
    attachments += o.attachments;
    textsNotConverted += o.textsNotConverted;
    recipients += o.recipients;
    return *this;
  }
};

class SourceItemReader {
 public:
  explicit SourceItemReader(const PstSource& source);

  // Null when the node's own properties cannot be read at all. `stored`:
  // what was read of the node already (ReadItem's, with the values of its
  // objects), read from there rather than from the file again; the bytes of
  // its attachments are taken from it.
  std::optional<pstwriter::ItemContent> ReadMessage(const NodeEntry& node, StoredNode* stored = nullptr);
  std::optional<pstwriter::ItemContent> ReadFolder(const NodeEntry& node);

  // What the last read met but could not read (damaged values, named
  // properties the source's map does not name, attachment bytes, texts in a
  // code page that cannot be converted), attachments and attached messages
  // included.
  const ItemLosses& lastLosses() const { return losses_; }
  // The attachments of the message read last (not of its attached
  // messages) whose bytes were read from a subnode: the id of the block
  // that holds them in the source, and where they are among the attachments
  // read.
  struct ReadBytes {
    std::uint64_t blockId;
    std::size_t index;
  };
  const std::vector<ReadBytes>& lastAttachmentBytes() const { return attachmentBytes_; }

 private:
  std::optional<pstwriter::ItemContent> Message(StoredNode& node, int depth);

  const PstSource& source_;
  Bytes storeKey_;  // the source store's record key, which its entry ids hold
  // Mapped ids of the source that name the same property as an earlier id
  // of its map: which further id of that name each is.
  std::unordered_map<std::uint32_t, std::uint16_t> duplicates_;
  ItemLosses losses_;
  std::vector<ReadBytes> attachmentBytes_;
};

}  // namespace kestrova
