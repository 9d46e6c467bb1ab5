#include "saving/item_source.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "items/mapping.h"
#include "items/read_item.h"
#include "reader/text.h"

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

// Bytes that read the same in every code page but EBCDIC ones (which iconv
// knows, so they never meet this test).
bool IsAscii(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// An 8-bit text (up to its first zero byte) as UTF-16.
std::vector<std::uint8_t> Utf16Of(ByteView text8, int codePage) { return pw::Utf16FromUtf8(Text8ToUtf8(text8, codePage)); }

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

class Converter {
 public:
  Converter(const PstSource& source, const Bytes& storeKey, const std::unordered_map<std::uint32_t, std::uint16_t>& duplicates,
            ItemLosses& losses)
      : source_(source), storeKey_(storeKey), duplicates_(duplicates), losses_(losses) {}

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
      ++losses_.values;  // its value could not be read
      return std::nullopt;
    }
    pw::ContentProperty p;
    p.type = static_cast<std::uint16_t>(v.type);
    p.id = v.storedId;
    if (v.storedId >= 0x8000) {
      auto entry = source_.namedProps.find(v.storedId);
      if (entry == source_.namedProps.end() || !entry->second.guid ||
          (entry->second.kind == 2 && (!entry->second.name || entry->second.name->empty()))) {
        ++losses_.values;  // a named property whose name the map does not give
        return std::nullopt;
      }
      p.named = true;
      p.id = 0;
      p.set = *entry->second.guid;
      if (entry->second.kind == 2) p.name = *entry->second.name;
      else p.number = entry->second.numericId;
      if (auto d = duplicates_.find(v.storedId); d != duplicates_.end()) p.duplicate = d->second;
    }
    const ByteView data = *v.data;
    switch (p.type) {
      case 0x0000:
        ++losses_.values;  // a type the reader does not know
        return std::nullopt;
      case 0x000D:
        return std::nullopt;  // objects are tables and attached messages, carried as such
      case 0x001E:
        if (v.storedId == 0x1013) {
          // An HTML body stays the bytes it is, as it is stored: its markup
          // may name its own character set, which a conversion would contradict.
          p.value.assign(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
          p.value.push_back(0);
          break;
        }
        if (!CodePageKnown(codePage) && !IsAscii(data)) {
          // Kept as the bytes it is, never read in a code page it is not in.
          ++losses_.textsNotConverted;
          p.value.assign(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
          p.value.push_back(0);
          break;
        }
        p.type = 0x001F;
        p.value = Utf16Of(data, codePage);
        break;
      case 0x101E: {
        if (!CodePageKnown(codePage) && !IsAscii(data)) {
          ++losses_.textsNotConverted;
          p.value.assign(data.begin(), data.end());
          break;
        }
        auto texts = MultiUtf16Of(data, codePage);
        if (!texts) {
          ++losses_.values;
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
      ++losses_.values;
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
  const std::unordered_map<std::uint32_t, std::uint16_t>& duplicates_;
  ItemLosses& losses_;
};

// The rows of a table a node owns (its subnode `id`), in the order of the
// row matrix; null when the node has no such table or it cannot be read (a
// table without rows is read as none).
const std::vector<PropRow>* TableRows(StoredNode& node, std::uint32_t id) {
  const StoredNode::Table* table = node.TableAt(id);
  return table && table->readable ? &table->rows : nullptr;
}

std::int32_t IntegerOf(const PropRow& row, std::uint16_t id) {
  for (const PropValue& v : row.values)
    if (v.storedId == id && v.data && v.data->size() >= 4) return static_cast<std::int32_t>(Le32(*v.data, 0));
  return -1;
}

}  // namespace

SourceItemReader::SourceItemReader(const PstSource& source) : source_(source) {
  std::map<std::tuple<std::array<std::uint8_t, 16>, int, std::uint32_t, std::string>, std::uint16_t> seen;
  for (const auto& [id, entry] : source.namedProps) {
    if (!entry.guid) continue;
    const std::uint16_t n = seen[{*entry.guid, entry.kind, entry.numericId, entry.name.value_or("")}]++;
    if (n > 0) duplicates_.emplace(id, n);
  }
  const NodeEntry* store = FindNode(source, format::nid::kMessageStore);
  if (!store || !store->dataBlock) return;
  for (const PropRow& row : ReadProperties(source, store->dataBlock->id, nullptr))
    for (const PropValue& v : row.values)
      if (v.storedId == 0x0FF9 && v.data) storeKey_ = *v.data;
}

std::optional<pw::ItemContent> SourceItemReader::ReadMessage(const NodeEntry& node, StoredNode* stored) {
  losses_ = {};
  attachmentBytes_.clear();
  if (stored) return Message(*stored, 0);
  StoredNode own(source_, node.dataBlock, node.subnodeBlock, true);
  return Message(own, 0);
}

std::optional<pw::ItemContent> SourceItemReader::ReadFolder(const NodeEntry& node) {
  losses_ = {};
  if (!node.dataBlock) return std::nullopt;
  SubnodeList subnodes;
  if (node.subnodeBlock) ReadSubnodes(source_, node.subnodeBlock, subnodes);
  std::vector<PropRow> rows = ReadProperties(source_, node.dataBlock->id, &subnodes);
  if (rows.empty()) return std::nullopt;
  pw::ItemContent content;
  content.properties = Converter(source_, storeKey_, duplicates_, losses_)
                           .Convert(rows.front(), Owner::Folder, CodePageOfRows(rows, source_.storeCodePage));
  return content;
}

std::optional<pw::ItemContent> SourceItemReader::Message(StoredNode& node, int depth) {
  // Every value is looked up among the subnodes of the object that owns it:
  // the message's, a table's, an attachment's.
  const std::vector<PropRow>& rows = node.rows();
  if (rows.empty()) return std::nullopt;
  const int codePage = CodePageOfRows(rows, source_.storeCodePage);
  Converter convert(source_, storeKey_, duplicates_, losses_);
  pw::ItemContent content;
  content.properties = convert.Convert(rows.front(), Owner::Message, codePage);

  // The tables' rows come last-first.
  if (const std::vector<PropRow>* recipients = TableRows(node, format::nid::kRecipientTable)) {
    for (auto row = recipients->rbegin(); row != recipients->rend(); ++row) {
      const std::int64_t before = losses_.values;
      content.recipients.push_back(convert.Convert(*row, Owner::Recipient, codePage));
      if (losses_.values != before) ++losses_.recipients;
    }
    content.hasRecipientTable = true;
  }

  const std::vector<PropRow>* attachments = TableRows(node, format::nid::kAttachmentTable);
  if (!attachments) return content;
  content.hasAttachmentTable = true;
  for (auto row = attachments->rbegin(); row != attachments->rend(); ++row) {
    const std::int32_t nid = IntegerOf(*row, 0x67F2);
    StoredNode::Object* own = nid > 0 ? node.ObjectAt(static_cast<std::uint32_t>(nid)) : nullptr;
    if (!own) {
      ++losses_.values;  // an attachment whose properties are gone
      ++losses_.attachments;
      continue;
    }
    std::vector<PropRow>& props = own->rows;
    if (props.empty()) {
      ++losses_.values;
      ++losses_.attachments;
      continue;
    }
    pw::AttachmentContent attachment;
    attachment.properties = convert.Convert(props.front(), Owner::Attachment, codePage);
    const std::int32_t method = IntegerOf(props.front(), 0x3705);
    for (PropValue& v : props.front().values) {
      if (v.storedId != 0x3701) continue;
      if (v.type == 0x000D && method == 5) {
        // An attached message: the subnode the object names holds a whole message.
        const SubnodeRef* object = v.subnodeId ? FindSubnode(own->subnodes, v.subnodeId) : nullptr;
        if (object && object->block && depth < pw::kMaxContentDepth) {
          StoredNode message(source_, object->block, object->subnodeBlock, true);
          if (auto read = Message(message, depth + 1))
            attachment.message = std::make_unique<pw::ItemContent>(std::move(*read));
        }
      } else if (v.data && (v.type == 0x0102 || v.type == 0x000D)) {
        // Bytes by value, or an object kept as it is stored (an OLE object),
        // taken from the node read.
        attachment.data = std::move(*v.data);
        attachment.dataIsObject = v.type == 0x000D;
        const SubnodeRef* held = v.subnodeId ? FindSubnode(own->subnodes, v.subnodeId) : nullptr;
        if (depth == 0 && !attachment.dataIsObject && held && held->block)
          attachmentBytes_.push_back({held->block->id, content.attachments.size()});
      }
    }
    if (!attachment.message && !attachment.data && method != 2 && method != 3 && method != 4 && method != 7) {
      // Its data could not be read: it still has a data value, an empty one.
      ++losses_.values;
      ++losses_.attachments;
      attachment.data.emplace();
    }
    content.attachments.push_back(std::move(attachment));
  }
  return content;
}

}  // namespace kestrova
