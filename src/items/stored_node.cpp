#include "items/stored_node.h"

namespace kestrova {

StoredNode::StoredNode(const PstSource& source, const Block& data, const Block& subnodeBlock, bool objectValues)
    : source_(source), objectValues_(objectValues) {
  if (subnodeBlock) ReadSubnodes(source, subnodeBlock, subnodes_);
  if (data) rows_ = ReadProperties(source, data->id, &subnodes_);
}

const StoredNode::Table* StoredNode::TableAt(std::uint32_t id) {
  if (auto known = tables_.find(id); known != tables_.end()) return &known->second;
  const SubnodeRef* ref = FindSubnode(subnodes_, id);
  if (!ref) return nullptr;
  Table& table = tables_[id];
  const SubnodeList own = SubnodesOf(source_, *ref);
  table.rows = ReadProperties(source_, ref->block->id, &own, table.readable);
  return &table;
}

StoredNode::Object* StoredNode::ObjectAt(std::uint32_t id) {
  if (auto known = objects_.find(id); known != objects_.end()) return &known->second;
  const SubnodeRef* ref = FindSubnode(subnodes_, id);
  if (!ref) return nullptr;
  Object& object = objects_[id];
  object.subnodes = SubnodesOf(source_, *ref);
  object.rows = ReadProperties(source_, ref->block->id, objectValues_ ? &object.subnodes : nullptr);
  return &object;
}

}  // namespace kestrova
