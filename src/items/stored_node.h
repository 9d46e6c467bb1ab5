// A node of the source as it is stored: its own properties, and the tables
// and objects its subnodes hold, each read from the file once, when first
// asked for, however many readers make something of the node (its item
// record, the writer's source item).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "reader/pst.h"

namespace kestrova {

class StoredNode {
 public:
  // A block as the node index holds it.
  using Block = decltype(NodeEntry::dataBlock);

  // A node (or an attached message) by its data block and its subnode block;
  // either may be null. `objectValues`: the objects' values kept in their
  // own subnodes (an attachment's bytes) are read too.
  StoredNode(const PstSource& source, const Block& data, const Block& subnodeBlock, bool objectValues);
  StoredNode(const StoredNode&) = delete;
  StoredNode& operator=(const StoredNode&) = delete;

  const SubnodeList& subnodes() const { return subnodes_; }
  // Its own properties as ReadProperties gives them, values kept in its
  // subnodes read; empty when they cannot be read.
  const std::vector<PropRow>& rows() const { return rows_; }

  struct Table {
    std::vector<PropRow> rows;  // as ReadProperties gives them: the row made last first
    bool readable = false;      // the subnode held a table at all (one without rows gives none)
  };
  // The table the node's subnode `id` holds (the recipients', the
  // attachments'); null when the node has no such subnode.
  const Table* TableAt(std::uint32_t id);

  struct Object {
    SubnodeList subnodes;  // the object's own
    // A value kept in one of its subnodes has that subnode's id
    // (subnodeId), and holds the bytes when the node reads object values;
    // else it is read as ReadProperties reads it without subnodes.
    std::vector<PropRow> rows;
  };
  // The property context the node's subnode `id` holds (an attachment's);
  // null when the node has no such subnode. Its last reader may take its
  // values.
  Object* ObjectAt(std::uint32_t id);

 private:
  const PstSource& source_;
  bool objectValues_;
  SubnodeList subnodes_;
  std::vector<PropRow> rows_;
  std::map<std::uint32_t, Table> tables_;
  std::map<std::uint32_t, Object> objects_;
};

}  // namespace kestrova
