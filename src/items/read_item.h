// Reading one node of the node tree into an item record.
#pragma once

#include <memory>
#include <optional>

#include "items/item_record.h"
#include "items/stored_node.h"
#include "reader/pst.h"

namespace kestrova {

// The node's properties, mapped, with its attachments; null when the node is
// null, has no data block, or its properties cannot be read.
std::unique_ptr<ItemRecord> ReadItem(const PstSource& source, const NodeEntry* node);
// The same, leaving what it read of the node in `stored` for other readers of
// the node (nothing for a node the deep scan made), the values its objects
// keep in subnodes (attachment bytes) read too.
std::unique_ptr<ItemRecord> ReadItem(const PstSource& source, const NodeEntry* node, std::optional<StoredNode>& stored);

// True when ReadItem can make a record of the node: it has data, or the
// deep scan made it or named it.
bool HasRecord(const PstSource& source, const NodeEntry& node);

// The node at the top of the folder hierarchy, as named by the message
// store's record (0x2142 when the store names none); null when not found.
const NodeEntry* FindIpmSubtree(const PstSource& source, const ItemRecord* store);

// The message an attachment embeds (method 5), read like a node; null for any
// other attachment or when it cannot be read.
std::unique_ptr<ItemRecord> ReadEmbeddedMessage(const PstSource& source, const AttachmentRecord& attachment);

// Attachment data kept in a subnode, streamed to a sink; returns its size
// and stores it in the record.
std::uint64_t StreamAttachment(const PstSource& source, AttachmentRecord& attachment, ByteSink& sink);

}  // namespace kestrova
