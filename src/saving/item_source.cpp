#include "saving/item_source.h"

#include <algorithm>

#include "items/read_item.h"
#include "items/rtf.h"

namespace kestrova {

namespace pw = pstwriter;

namespace {

// Which object a set of properties belongs to: what the store owns differs.
enum class Owner { Message, Recipient, Attachment, Folder };

bool StoreOwned(std::uint16_t id, Owner owner) {
  // The table's own row id and version are never values of the object.
  if (id == 0x67F2 || id == 0x67F3) return true;
  if (owner == Owner::Recipient) return false;  // entry ids of recipients name address-book entries
  switch (id) {
    case 0x0E08:  // message size
    case 0x0E09:  // parent entry id
    case 0x0E0A:  // the entry id of the store's Sent Items
    case 0x0E20:  // attachment size
    case 0x0E21:  // attachment number
    case 0x0FF4:  // access
    case 0x0FF6:  // instance key
    case 0x0FF7:  // access level
    case 0x0FF8:  // mapping signature
    case 0x0FF9:  // record key
    case 0x0FFA:  // store record key
    case 0x0FFB:  // store entry id
    case 0x0FFE:  // object type
    case 0x0FFF:  // entry id
    case 0x300B:  // search key
    case 0x65E0: case 0x65E1: case 0x65E2: case 0x65E3:  // source, parent source and change keys
    case 0x661D:  // the best body, which the store works out
    case 0x6748: case 0x6749: case 0x674A: case 0x67A4: case 0x67AA:  // folder, parent and message ids
    case 0x67F1: case 0x67F4: case 0x67F5: case 0x67F6: case 0x67F7:   // the store's own table columns
      return true;
    default: break;
  }
  if (owner == Owner::Folder) {
    switch (id) {
      case 0x3001:  // the name the folder is made with
      case 0x3602: case 0x3603: case 0x360A: case 0x3617:  // counts and subfolders
      case 0x6635: case 0x6636:                            // hidden counts
        return true;
      default: break;
    }
  }
  return false;
}

std::uint32_t Le32(ByteView v, std::size_t at) { return LeReader(v).U32(at); }

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> Utf16Of(ByteView text8, int codePage) {
  const auto zero = std::find(text8.begin(), text8.end(), std::uint8_t{0});
  return pw::Utf16FromUtf8(CodePageToUtf8(text8.first(static_cast<std::size_t>(zero - text8.begin())), codePage));
}

// A multi-valued 8-bit text as the multi-valued UTF-16 text it becomes; null
// when its count and offsets do not hold.
std::optional<Bytes> MultiUtf16Of(ByteView value, int codePage) {
  if (!pw::IsStorableValue(0x1102, value)) return std::nullopt;  // the same layout
  if (value.empty()) return Bytes{};
  const std::uint32_t count = Le32(value, 0);
  std::vector<Bytes> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t from = Le32(value, 4 + 4 * std::size_t{i});
    const std::size_t to = i + 1 < count ? Le32(value, 8 + 4 * std::size_t{i}) : value.size();
    texts.push_back(Utf16Of(value.subspan(from, to - from), codePage));
  }
  Bytes out;
  PutLe32(out, count);
  std::size_t offset = 4 + 4 * std::size_t{count};
  for (const Bytes& t : texts) {
    PutLe32(out, static_cast<std::uint32_t>(offset));
    offset += t.size();
  }
  for (const Bytes& t : texts) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The code page of an object's 8-bit texts: its own, else its Internet one, else 1252.
int CodePageOf(const PropRow& row) {
  int message = 0, internet = 0;
  for (const PropValue& v : row.values) {
    if (!v.data || v.data->size() < 4) continue;
    if (v.storedId == 0x3FFD && v.type == 0x0003) message = static_cast<int>(Le32(*v.data, 0));
    if (v.storedId == 0x3FDE && v.type == 0x0003) internet = static_cast<int>(Le32(*v.data, 0));
  }
  return message > 0 ? message : internet > 0 ? internet : 1252;
}

class Converter {
 public:
  Converter(const PstSource& source, const Bytes& storeKey, std::int64_t& losses)
      : source_(source), storeKey_(storeKey), losses_(losses) {}

  // The values of one property context or table row that go along.
  pw::ContentProperties Convert(const PropRow& row, Owner owner, int codePage) {
    pw::ContentProperties out;
    out.reserve(row.values.size());
    for (const PropValue& v : row.values)
      if (auto p = Property(v, owner, codePage)) out.push_back(std::move(*p));
    return out;
  }

 private:
  std::optional<pw::ContentProperty> Property(const PropValue& v, Owner owner, int codePage) {
    if (v.storedId < 0x8000 && StoreOwned(v.storedId, owner)) return std::nullopt;
    if (owner == Owner::Attachment && v.storedId == 0x3701) return std::nullopt;  // the bytes go on their own
    if (!v.data) {
      ++losses_;  // its value could not be read
      return std::nullopt;
    }
    pw::ContentProperty p;
    p.type = static_cast<std::uint16_t>(v.type);
    p.id = v.storedId;
    if (v.storedId >= 0x8000) {
      auto entry = source_.namedProps.find(v.storedId);
      if (entry == source_.namedProps.end() || !entry->second.guid ||
          (entry->second.kind == 2 && (!entry->second.name || entry->second.name->empty()))) {
        ++losses_;  // a named property whose name the map does not give
        return std::nullopt;
      }
      p.named = true;
      p.id = 0;
      p.set = *entry->second.guid;
      if (entry->second.kind == 2) p.name = *entry->second.name;
      else p.number = entry->second.numericId;
    }
    const ByteView data = *v.data;
    switch (p.type) {
      case 0x0000:
        ++losses_;  // a type the reader does not know
        return std::nullopt;
      case 0x000D:
        return std::nullopt;  // objects are tables and attached messages, carried as such
      case 0x001E:
        if (v.storedId == 0x1013) {
          // An HTML body stays the bytes it is, in its code page: the form
          // a Unicode file keeps it in.
          p.type = 0x0102;
          p.value.assign(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
          break;
        }
        p.type = 0x001F;
        p.value = Utf16Of(data, codePage);
        break;
      case 0x101E: {
        auto texts = MultiUtf16Of(data, codePage);
        if (!texts) {
          ++losses_;
          return std::nullopt;
        }
        p.type = 0x101F;
        p.value = std::move(*texts);
        break;
      }
      case 0x000B: p.value = {static_cast<std::uint8_t>(data.empty() ? 0 : data[0] != 0)}; break;
      case 0x0002: p.value.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, data.size()))); break;
      case 0x001F: p.value.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() & ~std::size_t{1})); break;
      default: p.value.assign(data.begin(), data.end()); break;
    }
    if (!pw::IsStorableValue(p.type, p.value)) {
      ++losses_;
      return std::nullopt;
    }
    if (RefersToSourceStore(p)) return std::nullopt;
    return p;
  }

  // An entry id of an object of the source store (or a list holding one):
  // the target has no such object, so the reference is left out.
  bool RefersToSourceStore(const pw::ContentProperty& p) const {
    if (storeKey_.size() != 16) return false;
    auto isStoreEntryId = [&](ByteView id) {
      return id.size() == 24 && Le32(id, 0) == 0 && std::equal(storeKey_.begin(), storeKey_.end(), id.begin() + 4);
    };
    if (p.type == 0x0102) return isStoreEntryId(p.value);
    if (p.type != 0x1102) return false;
    const ByteView v = p.value;
    const std::uint32_t count = Le32(v, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t from = Le32(v, 4 + 4 * std::size_t{i});
      const std::size_t to = i + 1 < count ? Le32(v, 8 + 4 * std::size_t{i}) : v.size();
      if (isStoreEntryId(v.subspan(from, to - from))) return true;
    }
    return false;
  }

  const PstSource& source_;
  const Bytes& storeKey_;
  std::int64_t& losses_;
};

// Rows of a table context in the order of its row matrix.
std::vector<PropRow> TableRows(const PstSource& source, const SubnodeRef& table, const SubnodeList& subnodes) {
  std::vector<PropRow> rows = ReadProperties(source, table.block->id, &subnodes);
  std::reverse(rows.begin(), rows.end());  // they come last-first
  return rows;
}

}  // namespace

SourceItemReader::SourceItemReader(const PstSource& source) : source_(source) {
  const NodeEntry* store = FindNode(source, 0x21);
  if (!store || !store->dataBlock) return;
  for (const PropRow& row : ReadProperties(source, store->dataBlock->id, nullptr))
    for (const PropValue& v : row.values)
      if (v.storedId == 0x0FF9 && v.data) storeKey_ = *v.data;
}

std::optional<pw::ItemContent> SourceItemReader::ReadMessage(const NodeEntry& node) {
  losses_ = 0;
  return Message(node, 0);
}

std::optional<pw::ItemContent> SourceItemReader::ReadFolder(const NodeEntry& node) {
  losses_ = 0;
  if (!node.dataBlock) return std::nullopt;
  SubnodeList subnodes;
  if (node.subnodeBlock) ReadSubnodes(source_, node.subnodeBlock, subnodes);
  std::vector<PropRow> rows = ReadProperties(source_, node.dataBlock->id, &subnodes);
  if (rows.empty()) return std::nullopt;
  pw::ItemContent content;
  content.properties = Converter(source_, storeKey_, losses_).Convert(rows.front(), Owner::Folder, CodePageOf(rows.front()));
  return content;
}

std::optional<pw::ItemContent> SourceItemReader::Message(const NodeEntry& node, int depth) {
  if (!node.dataBlock) return std::nullopt;
  SubnodeList subnodes;
  if (node.subnodeBlock) ReadSubnodes(source_, node.subnodeBlock, subnodes);
  std::vector<PropRow> rows = ReadProperties(source_, node.dataBlock->id, &subnodes);
  if (rows.empty()) return std::nullopt;
  const int codePage = CodePageOf(rows.front());
  Converter convert(source_, storeKey_, losses_);
  pw::ItemContent content;
  content.properties = convert.Convert(rows.front(), Owner::Message, codePage);
  // HTML bytes that were an 8-bit text say which code page they are in.
  auto has = [&](std::uint32_t tag) {
    return std::any_of(content.properties.begin(), content.properties.end(),
                       [&](const pw::ContentProperty& p) { return !p.named && p.tag() == tag; });
  };
  const bool htmlText = std::any_of(rows.front().values.begin(), rows.front().values.end(),
                                    [](const PropValue& v) { return v.storedId == 0x1013 && v.type == 0x001E; });
  if (htmlText && has(0x10130102) && !has(0x3FDE0003)) {
    pw::ContentProperty cp;
    cp.type = 0x0003;
    cp.id = 0x3FDE;
    PutLe32(cp.value, static_cast<std::uint32_t>(codePage));
    content.properties.push_back(std::move(cp));
  }

  if (const SubnodeRef* table = FindOwnSubnode(subnodes, 0x692); table && table->block) {
    for (const PropRow& row : TableRows(source_, *table, subnodes))
      content.recipients.push_back(convert.Convert(row, Owner::Recipient, codePage));
    content.hasRecipientTable = !content.recipients.empty();
  }

  const SubnodeRef* table = FindOwnSubnode(subnodes, 0x671);
  if (!table || !table->block) return content;
  for (const PropRow& row : TableRows(source_, *table, subnodes)) {
    std::uint32_t nid = 0;
    for (const PropValue& v : row.values)
      if (v.storedId == 0x67F2 && v.data) nid = Le32(*v.data, 0);
    const SubnodeRef* own = nid ? FindOwnSubnode(subnodes, nid) : nullptr;
    if (!own || !own->block) {
      ++losses_;  // an attachment whose properties are gone
      continue;
    }
    // The attachment's values live among its own subnodes (else the message's).
    SubnodeList valueNodes;
    if (own->subnodeBlock) ReadSubnodes(source_, own->subnodeBlock, valueNodes);
    valueNodes.insert(valueNodes.end(), subnodes.begin(), subnodes.end());
    std::vector<PropRow> props = ReadProperties(source_, own->block->id, &valueNodes);
    if (props.empty()) {
      ++losses_;
      continue;
    }
    pw::AttachmentContent attachment;
    attachment.properties = convert.Convert(props.front(), Owner::Attachment, codePage);
    for (const PropValue& v : props.front().values) {
      if (v.storedId != 0x3701) continue;
      if (v.type == 0x0102 && v.data) {
        attachment.data = *v.data;
      } else if (v.type == 0x000D) {
        // An attached message: the subnode the object names holds a whole message.
        std::uint32_t objectNid = 0;
        for (const PropRow& raw : ReadProperties(source_, own->block->id, nullptr))
          for (const PropValue& r : raw.values)
            if (r.storedId == 0x3701 && !r.data) objectNid = static_cast<std::uint32_t>(r.type);
        const SubnodeRef* object = objectNid ? FindSubnode(valueNodes, objectNid) : nullptr;
        if (object && object->block && depth < pw::kMaxContentDepth) {
          NodeEntry embedded;
          embedded.id = objectNid;
          embedded.dataBlock = object->block;
          embedded.subnodeBlock = object->subnodeBlock;
          if (auto message = Message(embedded, depth + 1))
            attachment.message = std::make_unique<pw::ItemContent>(std::move(*message));
        }
        if (!attachment.message) ++losses_;
      } else {
        ++losses_;  // the bytes could not be read
      }
    }
    content.attachments.push_back(std::move(attachment));
  }
  content.hasAttachmentTable = !content.attachments.empty();
  return content;
}

}  // namespace kestrova
