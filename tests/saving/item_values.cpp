/*
 * Turns the items of a PST file into flat maps of key to text and compares two files by those
 * maps. ItemsOf opens the file, loads its indexes and then the named property map, and passes one
 * message node after another to a single ValueReader. The reader goes from the message's own
 * properties to its recipient rows, its attachments and the messages attached to it, all writing
 * into one map under longer and longer prefixes. UnkeptValues does this for both files and pairs
 * the items, using up a target item once it has matched.
 */
#include "saving/item_values.h"

#include <algorithm>
#include <set>

#include "items/read_item.h"
#include "items/rtf.h"
#include "reader/text.h"

namespace kestrova::compare {
namespace {

// Tells which property ids to leave out. A recipient row loses only its row id and row version,
// 0x67F2 and 0x67F3, so 0x0FF6 is dropped from a message but compared in a recipient row.
bool StoreOwned(std::uint16_t id, bool recipient) {
  if (id == 0x67F2 || id == 0x67F3) return true;
  if (recipient) return false;
  static const std::set<std::uint16_t> kOwned = {
      0x0E08, 0x0E09, 0x0E0A, 0x0E20, 0x0E21, 0x0FF4, 0x0FF6, 0x0FF7, 0x0FF8, 0x0FF9, 0x0FFA, 0x0FFB, 0x0FFE,
      0x0FFF, 0x300B, 0x65E0, 0x65E1, 0x65E2, 0x65E3, 0x661D, 0x6748, 0x6749, 0x674A, 0x67A4, 0x67AA, 0x67F1,
      0x67F4, 0x67F5, 0x67F6, 0x67F7};
  return kOwned.count(id) > 0;
}

class ValueReader {
 public:
  // Node 0x21 is the message store and 0x0FF9 its record key. Without one storeKey_ stays empty
  // and StoreReference matches nothing. The source is held by reference and must outlive the
  // reader.
  explicit ValueReader(const PstSource& src) : src_(src) {
    if (const NodeEntry* store = FindNode(src, 0x21); store && store->dataBlock)
      for (const PropRow& row : ReadProperties(src, store->dataBlock->id, nullptr))
        for (const PropValue& v : row.values)
          if (v.storedId == 0x0FF9 && v.data) storeKey_ = *v.data;
  }

  ItemValues Message(const NodeEntry& node) {
    ItemValues out;
    Read(node, "", out, 0);
    return out;
  }

 private:
  static std::string Hex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // Long values shrink to size and hash, so 100 bytes become "100#" and a number. std::hash is
    // only promised to repeat within one run of the program, so these texts must not be stored and
    // compared later.
    if (b.size() > 64) return std::to_string(b.size()) + "#" + std::to_string(std::hash<std::string_view>()(
                                  std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    for (std::uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
  }

  // A store's own entry id (of this file's store): a reference, not a value.
  bool StoreReference(ByteView b) const {
    // An entry id is 4 flag bytes, the 16-byte store key and a 4-byte node id, 24 in all. The size
    // tests come first because they guard the reads after them.
    return b.size() == 24 && storeKey_.size() == 16 && LeReader(b).U32(0) == 0 &&
           std::equal(storeKey_.begin(), storeKey_.end(), b.begin() + 4);
  }

  // Elements of a multi-valued text or binary.
  static std::vector<ByteView> Elements(ByteView v) {
    // The value starts with a count, then one offset per element. With count 2, offsets 12 and 15
    // and 20 bytes in all, the elements are bytes 12 to 14 and 15 to 19. Offsets that run
    // backwards or past the end are skipped.
    std::vector<ByteView> out;
    LeReader r(v);
    const std::uint32_t n = r.U32(0);
    for (std::uint32_t i = 0; i < n && 4 + 4 * std::size_t{i} < v.size(); ++i) {
      const std::size_t from = r.U32(4 + 4 * i), to = i + 1 < n ? r.U32(8 + 4 * i) : v.size();
      if (from <= to && to <= v.size()) out.push_back(v.subspan(from, to - from));
    }
    return out;
  }

  void Values(const PropRow& row, const std::string& prefix, bool recipient, int codePage, ItemValues& out) {
    for (const PropValue& v : row.values) {
      // 0x3701, the attachment's content, is left to Read, which stores it under "data".
      if (!v.data || v.storedId == 0x3701 || v.type == 0x000D || (v.storedId < 0x8000 && StoreOwned(v.storedId, recipient)))
        continue;
      int type = v.type;
      const ByteView data = *v.data;
      std::string value;
      auto text8 = [&](ByteView b) { return CodePageToUtf8(b.first(std::find(b.begin(), b.end(), 0) - b.begin()), codePage); };
      if (type == 0x001F) {
        value = Utf16ToUtf8(data);
      } else if (type == 0x001E && v.storedId == 0x1013) {
        // The type becomes binary, so HTML stored as 8-bit text and as binary share the key
        // 10130102.
        value = Hex(data.first(std::find(data.begin(), data.end(), 0) - data.begin()));  // HTML stays bytes
        type = 0x0102;
      } else if (type == 0x001E) {
        // Takes the key of wide text: 0037001E is stored as 0037001F.
        value = text8(data), type = 0x001F;
      } else if (type == 0x101F || type == 0x101E) {
        // The separator after each element keeps "ab" apart from "a" and "b".
        for (ByteView e : Elements(data)) value += (type == 0x101F ? Utf16ToUtf8(e) : text8(e)) + "\x1F";
        type = 0x101F;
      } else if (type == 0x000B) {
        value = data.empty() || !data[0] ? "0" : "1";
      } else if (type == 0x0002) {
        // A 16-bit number may sit in a wider slot: 05 00 and 05 00 00 00 both give "0500".
        value = Hex(data.first(std::min<std::size_t>(2, data.size())));
      } else if (type == 0x0102 && StoreReference(data)) {
        continue;
      } else if (type == 0x1102) {
        bool reference = false;
        // One reference among the elements drops the whole value.
        for (ByteView e : Elements(data)) reference = reference || StoreReference(e);
        if (reference) continue;
        value = Hex(data);
      } else {
        value = Hex(data);
      }
      char key[32];
      if (v.storedId < 0x8000) {
        std::snprintf(key, sizeof key, "%04X%04X", v.storedId, type);
        out[prefix + key] = value;
        continue;
      }
      // Ids from 0x8000 up are handed out per file, so the key is built from the property set and
      // the name or number the id maps to.
      auto named = src_.namedProps.find(v.storedId);
      if (named == src_.namedProps.end() || !named->second.guid) continue;  // the map does not name it
      std::string name = Hex(*named->second.guid) + "/";
      if (named->second.kind == 2) name += named->second.name.value_or("");
      else name += std::to_string(named->second.numericId);
      std::snprintf(key, sizeof key, "/%04X", type);
      out[prefix + name + key] = value;
    }
  }

  // Fills out for one message and calls itself for attached ones, down to depth 8. A node without
  // data or properties adds nothing.
  void Read(const NodeEntry& node, const std::string& prefix, ItemValues& out, int depth) {
    if (!node.dataBlock || depth > 8) return;
    SubnodeList subs;
    if (node.subnodeBlock) ReadSubnodes(src_, node.subnodeBlock, subs);
    const std::vector<PropRow> rows = ReadProperties(src_, node.dataBlock->id, &subs);
    if (rows.empty()) return;
    // 0x3FFD is taken whenever it is present, 0x3FDE only while the page is still 1252.
    int codePage = 1252;
    for (const PropValue& v : rows.front().values)
      if ((v.storedId == 0x3FFD || (v.storedId == 0x3FDE && codePage == 1252)) && v.data && v.data->size() == 4)
        codePage = static_cast<int>(LeReader(*v.data).U32(0));
    Values(rows.front(), prefix + "p:", false, codePage, out);
    // Rows are numbered from the last one back, and a missing table gives no rows.
    auto table = [&](std::uint32_t id) {
      const SubnodeRef* t = FindSubnode(subs, id);
      const SubnodeList own = t ? SubnodesOf(src_, *t) : SubnodeList{};
      std::vector<PropRow> r = t ? ReadProperties(src_, t->block->id, &own) : std::vector<PropRow>{};
      std::reverse(r.begin(), r.end());
      return r;
    };
    int n = 0;
    for (const PropRow& row : table(0x692)) Values(row, prefix + "r" + std::to_string(n++) + ":", true, codePage, out);
    n = 0;
    for (const PropRow& row : table(0x671)) {
      // The number is used up even when the attachment is skipped below, so later ones keep their
      // place.
      const std::string at = prefix + "a" + std::to_string(n++) + ":";
      std::uint32_t nid = 0;
      for (const PropValue& v : row.values)
        if (v.storedId == 0x67F2 && v.data) nid = LeReader(*v.data).U32(0);
      const SubnodeRef* own = FindSubnode(subs, nid);
      if (!own) continue;
      const SubnodeList values = SubnodesOf(src_, *own);
      const std::vector<PropRow> props = ReadProperties(src_, own->block->id, &values);
      if (props.empty()) continue;
      Values(props.front(), at, false, codePage, out);
      // Read again without the subnode list, content kept in a subnode stays unresolved: it has no
      // data, and its type field is used as the subnode's id.
      for (const PropRow& raw : ReadProperties(src_, own->block->id, nullptr))
        for (const PropValue& v : raw.values) {
          if (v.storedId != 0x3701) continue;
          if (v.data) {
            out[at + "data"] = Hex(*v.data);
          } else if (const SubnodeRef* object = FindSubnode(values, static_cast<std::uint32_t>(v.type))) {
            // The bytes in a subnode of their own, or an attached message.
            const bool message = std::any_of(props.front().values.begin(), props.front().values.end(), [](const PropValue& p) {
              return p.storedId == 0x3705 && p.data && p.data->size() >= 4 && LeReader(*p.data).U32(0) == 5;
            });
            if (message) {
              // Read needs only these two blocks. The attached message's subject ends up under a
              // key such as "a0:m.p:0037001F".
              NodeEntry embedded;
              embedded.dataBlock = object->block;
              embedded.subnodeBlock = object->subnodeBlock;
              Read(embedded, at + "m.", out, depth + 1);
            } else {
              out[at + "data"] = Hex(ReadSubnodeData(src_, object->id, values));
            }
          }
        }
    }
  }

  const PstSource& src_;
  Bytes storeKey_;
};

}  // namespace

std::vector<ItemValues> ItemsOf(const std::string& path, bool belowTopOnly) {
  std::vector<ItemValues> out;
  PstSource src;
  if (OpenSource(src, path) != 0) return out;
  LoadIndexes(src);
  LoadNamedPropertyMap(src);
  std::uint32_t top = 0;
  if (auto store = ReadItem(src, FindNode(src, 0x21)))
    if (const NodeEntry* t = FindIpmSubtree(src, store.get())) top = t->id;
  ValueReader reader(src);
  ForEachNode(src, [&](const NodeEntry& node, int) {
    // The low five bits of a node id are its type, and 4 is an ordinary message.
    if ((node.id & 0x1F) != 0x04) return;
    bool below = !belowTopOnly;
    for (const NodeEntry* p = node.parent; p && !below; p = p->parent) below = p->id == top;
    if (below) out.push_back(reader.Message(node));
  });
  return out;
}

std::vector<std::string> UnkeptValues(const std::string& source, const std::string& target) {
  const std::vector<ItemValues> from = ItemsOf(source, true);
  std::vector<ItemValues> to = ItemsOf(target, false);
  // A target item matches once, so two equal source items need two copies.
  std::vector<bool> used(to.size());
  std::vector<std::string> problems;
  const std::string subject = "p:0037001F";
  for (const ItemValues& s : from) {
    // Looks only at the source item's keys; extra values in the target are not reported.
    auto lacks = [&](const ItemValues& t) {
      std::vector<std::string> missing;
      for (const auto& [k, v] : s) {
        auto it = t.find(k);
        if (it == t.end()) missing.push_back(k + " missing");
        else if (it->second != v) missing.push_back(k + " = " + it->second.substr(0, 40) + " instead of " + v.substr(0, 40));
      }
      return missing;
    };
    bool kept = false;
    std::vector<std::string> closest;
    for (std::size_t i = 0; i < to.size() && !kept; ++i) {
      if (used[i]) continue;
      auto missing = lacks(to[i]);
      // A full match ends the search. Otherwise the item of the same subject with the fewest
      // differences is remembered for the report.
      if (missing.empty()) kept = used[i] = true;
      else if (s.count(subject) && to[i].count(subject) && to[i].at(subject) == s.at(subject) &&
               (closest.empty() || missing.size() < closest.size()))
        closest = missing;
    }
    if (kept) continue;
    if (closest.empty()) closest.push_back("no message with its subject");
    std::string text = "\"" + (s.count(subject) ? s.at(subject) : std::string()) + "\":";
    for (std::size_t i = 0; i < closest.size() && i < 8; ++i) text += "\n    " + closest[i];
    problems.push_back(text);
  }
  return problems;
}

}  // namespace kestrova::compare
