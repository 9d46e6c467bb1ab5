#include "items/read_item.h"

#include "items/mapping.h"

#include <algorithm>

#include "reader/text.h"

namespace kestrova {

namespace {

void ReadAttachments(StoredNode& stored, ItemRecord& record, bool unicode, int codePage) {
  const StoredNode::Table* table = stored.TableAt(format::nid::kAttachmentTable);
  if (!table) return;
  record.attachments.clear();
  const std::vector<PropRow>& rows = table->rows;
  if (rows.empty()) return;
  record.attachments.resize(static_cast<std::size_t>(std::max(0, rows.front().rows)));
  if (record.attachments.size() > rows.size()) record.attachments.resize(rows.size());
  record.currentAttachment = 0;
  MapProperties(rows, &record, unicode, codePage);

  for (std::size_t i = 0; i < record.attachments.size(); ++i) {
    AttachmentRecord& attachment = record.attachments[i];
    const StoredNode::Object* own = stored.ObjectAt(attachment.subnodeId);
    if (!own) continue;
    // The record streams large data rather than holding it: a value read
    // from a subnode keeps the id of the subnode that holds it.
    record.currentAttachment = i;
    MapProperties(own->rows, &record, unicode, codePage, /*subnodeValuesUnread=*/true);
    // The data subnode lives among the attachment's own subnodes.
    if (const SubnodeRef* data = FindSubnode(own->subnodes, attachment.subnodeId)) {
      attachment.dataBlockId = data->block->id;
      attachment.dataSubnodeBlockId = data->subnodeBlock ? data->subnodeBlock->id : 0;
    }
  }
  record.currentAttachment = 0;
}

// The recipient table (subnode 0x692): names, addresses and kinds.
void ReadRecipients(StoredNode& stored, ItemRecord& record, bool unicode, int codePage) {
  const StoredNode::Table* table = stored.TableAt(format::nid::kRecipientTable);
  if (!table) return;
  // The rows come last-first.
  for (auto row = table->rows.rbegin(); row != table->rows.rend(); ++row) {
    RecipientRecord r;
    std::string email, smtp;
    for (const PropValue& v : row->values) {
      if (!v.data) continue;
      auto text = [&] {
        return v.type == 0x001F || (v.type != 0x001E && unicode) ? Utf16ToUtf8(*v.data) : Text8ToUtf8(*v.data, codePage);
      };
      switch (v.storedId) {
        case 0x3001: r.name = text(); break;
        case 0x3003: email = text(); break;
        case 0x39FE: smtp = text(); break;
        case 0x0C15: r.type = static_cast<std::int32_t>(LeReader(*v.data).U32(0) & 0x0F); break;
        default: break;
      }
    }
    r.address = !smtp.empty() ? smtp : email;
    if (!r.name.empty() || !r.address.empty()) record.recipients.push_back(std::move(r));
  }
}

// The record of a node the deep scan made, or of a folder whose own record
// is lost: a mail folder with its made name, or a message store that names
// the top folder.
std::unique_ptr<ItemRecord> MadeRecord(const PstSource& source, const NodeEntry& node) {
  auto record = std::make_unique<ItemRecord>();
  if (node.id == 0x21 && source.madeStoreTop) {
    record->store = std::make_unique<StorePart>();
    // The entry id is zero but for the node id in its last four bytes, at offset 20, where
    // FindIpmSubtree reads it.
    Bytes entryId(24, 0);
    PutLe(entryId, 20, source.madeStoreTop, 4);
    record->store->ipmSubtreeEntryId = std::move(entryId);
    return record;
  }
  auto name = source.madeFolderNames.find(node.id);
  if (name == source.madeFolderNames.end()) return nullptr;
  record->folder = std::make_unique<FolderPart>();
  record->displayName = name->second;
  record->classText = "IPF.Note";
  record->kind = KindFromContainerClass(*record->classText);
  return record;
}

}  // namespace

bool HasRecord(const PstSource& source, const NodeEntry& node) {
  return node.dataBlock || (node.origin == NodeOrigin::Made && node.id == format::nid::kMessageStore) ||
         source.madeFolderNames.count(node.id) != 0;
}

namespace {

std::unique_ptr<ItemRecord> Read(const PstSource& source, const NodeEntry* node, std::optional<StoredNode>& stored,
                                 bool objectValues) {
  stored.reset();
  if (!node) return nullptr;
  if (node->origin == NodeOrigin::Made) return MadeRecord(source, *node);
  stored.emplace(source, node->dataBlock, node->subnodeBlock, objectValues);
  const std::vector<PropRow>& rows = stored->rows();
  if (rows.empty()) return MadeRecord(source, *node);
  const bool unicode = source.format != PstFormat::Ansi;
  const int codePage = CodePageOfRows(rows, source.storeCodePage);
  auto record = std::make_unique<ItemRecord>();
  MapProperties(rows, record.get(), unicode, codePage);
  // A node whose id says folder is one, even when its record lacks the
  // folder counts (some writers leave them out).
  if (format::IsFolderNid(node->id) && !record->folder) record->folder = std::make_unique<FolderPart>();
  ReadAttachments(*stored, *record, unicode, codePage);
  ReadRecipients(*stored, *record, unicode, codePage);
  return record;
}

}  // namespace

std::unique_ptr<ItemRecord> ReadItem(const PstSource& source, const NodeEntry* node) {
  // Without the values its attachments keep in subnodes: the record
  // streams them when it needs them.
  std::optional<StoredNode> stored;
  return Read(source, node, stored, false);
}

std::unique_ptr<ItemRecord> ReadItem(const PstSource& source, const NodeEntry* node, std::optional<StoredNode>& stored) {
  return Read(source, node, stored, true);
}

const NodeEntry* FindIpmSubtree(const PstSource& source, const ItemRecord* store) {
  if (!store || !store->store) return nullptr;
  const Blob& id = store->store->ipmSubtreeEntryId;
  // An entry id that is present but short gives null; the default node serves only when the store
  // has no entry id at all.
  if (id) {
    if (id->size() < 24) return nullptr;
    return FindNode(source, LeReader(*id).U32(20));
  }
  return FindNode(source, 0x2142);
}

std::unique_ptr<ItemRecord> ReadEmbeddedMessage(const PstSource& source, const AttachmentRecord& attachment) {
  if (attachment.method != 5 || !attachment.dataBlockId) return nullptr;
  NodeEntry node;
  // This entry lives for the call alone and is in no tree; its blocks are found anew from their
  // ids.
  node.id = attachment.subnodeId;
  node.dataBlock = FindBlock(source, attachment.dataBlockId);
  node.subnodeBlock = FindBlock(source, attachment.dataSubnodeBlockId);
  return ReadItem(source, &node);
}

std::uint64_t StreamAttachment(const PstSource& source, AttachmentRecord& attachment, ByteSink& sink) {
  const std::uint64_t size = StreamAttachment(source, attachment.dataBlockId, sink);
  // The record's field holds 32 bits, so 3221225472 bytes are stored as 2147483647 while the
  // caller gets the full size.
  attachment.size = static_cast<std::int32_t>(std::min<std::uint64_t>(size, INT32_MAX));
  return size;
}

}  // namespace kestrova
