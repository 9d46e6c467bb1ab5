// The walk over the folder hierarchy shared by the analysis run and the save
// run: from the top folder's first child, in pre-order, descending into
// folders only, keeping the current folder path ("Personal Folders\" plus one
// name and a backslash per level) and the folder stack.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "items/item_record.h"
#include "reader/pst.h"

namespace kestrova {

// A folder whose record says it holds mail: the class is "IPF.Note", the kind
// is mail, or the record has no part that tells otherwise.
bool IsMailFolderRecord(const ItemRecord& record);

// A record with no kind, no class and no part at all says nothing.
bool SaysNothing(const ItemRecord& record);

class HierarchyWalk {
 public:
  virtual ~HierarchyWalk() = default;

  // Walks from `first`; the current folder path starts as "Personal Folders\".
  void Walk(const PstSource& source, const NodeEntry* first);

  const std::string& currentFolderPath() const { return currentFolderPath_; }
  const std::string& currentFolderClass() const { return currentFolderClass_; }

 protected:
  // Checked before each node; true ends the walk.
  virtual bool StopBeforeNode() = 0;
  // A node with data was read (whether a record came of it or not).
  virtual void NodeRead() {}
  // A folder record; the current folder path already names it.
  virtual void Folder(const NodeEntry& node, ItemRecord& record) = 0;
  // Any other record.
  virtual void Message(const NodeEntry& node, ItemRecord& record) = 0;

 private:
  void CutPath();

  std::string currentFolderPath_;
  std::string currentFolderClass_;
};

}  // namespace kestrova
