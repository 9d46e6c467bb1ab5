// The walk over the folder hierarchy shared by the analysis run and the save
// run: below the top folder, in pre-order, descending into folders only. It
// makes the recovery plan as it meets the folders (analysis/recovery_plan.h):
// every callback is handed the planned folder it concerns.
//
// The records are read ahead of the walk on reading threads of its own when
// asked (SetReadingThreads): the nodes the walk may visit are read in its
// order, at most a window of them ahead, and handed to the callbacks in that
// same order on the walking thread. What the callbacks see, and when the walk
// stops or waits, does not change.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/recovery_plan.h"
#include "items/item_record.h"
#include "items/stored_node.h"
#include "reader/pst.h"

namespace kestrova {

// A folder whose record says it holds mail: the class is "IPF.Note", the kind
// is mail, or the record has no part that tells otherwise.
bool IsMailFolderRecord(const ItemRecord& record);

// A record with no kind, no class and no part at all says nothing.
bool SaysNothing(const ItemRecord& record);

// What a reading thread made of a node besides its record (the save run's
// source item, say); owned by whoever asked for it.
struct PreparedNode {
  virtual ~PreparedNode() = default;
  // The bytes it holds: what is prepared ahead of the walk is kept below a
  // limit (one node, however large, is always prepared).
  virtual std::size_t size() const { return 0; }
};

class HierarchyWalk {
 public:
  HierarchyWalk();
  virtual ~HierarchyWalk();

  // Walks the folders below `top` (the top of the hierarchy), starting the
  // plan anew with the top as its "Personal Folders".
  void Walk(const PstSource& source, const NodeEntry* top, RecoveryPlan& plan);

  // Reads ahead on this many threads (0, the default: each node is read when
  // the walk reaches it).
  void SetReadingThreads(unsigned threads) { readingThreads_ = threads; }
  // A lock the walk holds while it adds to the plan, for readers of the plan
  // on other threads (none by default).
  void SetPlanLock(std::mutex* lock) { planLock_ = lock; }

  // The class of the folder record read last.
  const std::string& currentFolderClass() const { return currentFolderClass_; }

 protected:
  // Checked before each node; true ends the walk there.
  virtual bool StopBeforeNode(const NodeEntry& next) = 0;
  // A node with data was read (whether a record came of it or not).
  virtual void NodeRead() {}
  // A folder record, with the folder the plan made of it (null when the
  // plan could not take it: its node met twice).
  virtual void Folder(const NodeEntry& node, ItemRecord& record, PlannedFolder* folder) = 0;
  // Any other record, with the folder it lies in.
  virtual void Message(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) = 0;
  // One of a folder's associated messages (views, rules, settings): no item
  // of the folder. Nothing by default.
  virtual void Associated(const NodeEntry& node, ItemRecord& record, PlannedFolder& folder) {}
  // Called on a reading thread for each node read ahead that is no
  // associated message, before its record is read: whether Prepare may be
  // asked for it (false by default). The node's record is then read with
  // what Prepare may want of it (the values of its attachments).
  virtual bool MayPrepare(const NodeEntry& node) const { return false; }
  // Called on a reading thread for each record read ahead that Message may
  // be called for, when MayPrepare said so: more work for the node, handed
  // to it through prepared(). `stored` is what reading the record read of
  // the node (null when nothing), to be read rather than the file. Must be
  // safe to run on several threads at once, beside the callbacks of the
  // walking thread; null by default.
  virtual std::unique_ptr<PreparedNode> Prepare(const PstSource& source, const NodeEntry& node,
                                                const ItemRecord& record, StoredNode* stored) const;
  // Within Message: what Prepare made of the node (null when the node was
  // not read ahead, or Prepare made nothing). The callee may take it.
  std::unique_ptr<PreparedNode>& prepared() { return prepared_; }

 private:
  class ReadAhead;

  std::string currentFolderClass_;
  unsigned readingThreads_ = 0;
  std::mutex* planLock_ = nullptr;
  std::unique_ptr<PreparedNode> prepared_;
};

}  // namespace kestrova
