#include "analysis/hierarchy_walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "analysis/analysis_state.h"
#include "items/read_item.h"

namespace kestrova {

bool SaysNothing(const ItemRecord& r) {
  return r.kind == kKindNone && !r.classText && !r.folder && !r.mail && !r.contact && r.attachments.empty() &&
         !r.store && !r.journal && !r.appointment;
}

bool IsMailFolderRecord(const ItemRecord& r) {
  if (r.classText == std::optional<std::string>("IPF.Note") || r.kind == kKindMail) return true;
  return !(r.appointment || r.classText || !r.attachments.empty() || r.contact || r.mail || r.journal || r.store);
}

// The nodes the walk may visit, read on threads of their own: every node in
// pre-order from the first, descending into any node with data and children
// (the walk descends into folders only, so it visits a subsequence of them),
// climbing no higher than the first node's parent. A reading thread takes a
// run of nodes not yet taken, at most `kWindow` ahead of the walk; the walk
// takes each node's record from its slot once it is read. The threads and the
// walk wait for each other only when the window is full or the next record is
// not read yet.
class HierarchyWalk::ReadAhead {
 public:
  ReadAhead(const HierarchyWalk& walk, const PstSource& source, const NodeEntry* first, unsigned threads)
      : walk_(walk), source_(source), order_(&source.memory), at_(&source.memory) {
    const NodeEntry* stop = first->parent;
    for (const NodeEntry* node = first; node;) {
      order_.push_back(node);
      if (node->firstChild && HasRecord(source, *node)) {
        node = node->firstChild;
        continue;
      }
      while (!node->nextSibling && node->parent && node->parent != stop) node = node->parent;
      node = node->nextSibling;
    }
    slots_ = std::make_unique<Slot[]>(kWindow);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { Read(); });
  }

  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    roomMade_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The record of a node the walk reaches, read ahead; false when the node is
  // not among those read ahead (the walk then reads it itself).
  bool Take(const NodeEntry* node, std::unique_ptr<ItemRecord>& record, std::unique_ptr<PreparedNode>& prepared) {
    std::size_t next = next_.load();
    // The walk mostly takes the very next node; else its place is looked up.
    std::size_t index = next;
    if (next >= order_.size() || order_[next] != node) {
      index = PlaceOf(node, next);
      if (index == kNone) return false;
    }
    // Nodes the walk passes over (what lies below a record that is no
    // folder) are dropped as they come.
    std::exception_ptr failure;
    for (; next <= index; ++next) {
      Slot& slot = slots_[next % kWindow];
      if (slot.state.load() != kRead) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The node may not be taken yet, the readers waiting for room.
        if (readersWait_.load() > 0) roomMade_.notify_all();
        waitingFor_ = next;
        read_.wait(lock, [&] { return slot.state.load() == kRead; });
        waitingFor_ = kNone;
      }
      if (next == index) {
        record = std::move(slot.record);
        prepared = std::move(slot.prepared);
        failure = slot.failure;
      }
      held_ -= slot.held;
      slot.held = 0;
      slot.record.reset();
      slot.prepared.reset();
      slot.failure = nullptr;
      slot.state.store(kFree);
    }
    // The waiting readers are woken once kRefill slots were made free (and
    // whenever the walk waits, above): they take those slots a run at a
    // time, rather than each being woken for a run of its own.
    const bool refilled = next / kRefill != next_.load() / kRefill;
    next_.store(next);
    if (refilled && readersWait_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      roomMade_.notify_all();
    }
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  // Where `node` is in order_, at `from` or after; kNone when it is not
  // there. The walk passes over what lies below a record that is no folder,
  // mostly a few nodes: those are looked through first; the places of all
  // nodes are sorted only for a walk that passes over more.
  std::size_t PlaceOf(const NodeEntry* node, std::size_t from) {
    constexpr std::size_t kLookedThrough = 4096;
    const std::size_t end = std::min(order_.size(), from + kLookedThrough);
    for (std::size_t i = from; i < end; ++i)
      if (order_[i] == node) return i;
    if (end == order_.size()) return kNone;
    if (at_.empty()) {
      at_.reserve(order_.size());
      for (std::size_t i = 0; i < order_.size(); ++i) at_.push_back({order_[i], i});
      std::sort(at_.begin(), at_.end(), ByNode);
    }
    const auto found = std::lower_bound(at_.begin(), at_.end(), Place{node, 0}, ByNode);
    if (found == at_.end() || found->node != node || found->index < from) return kNone;
    return found->index;
  }

  // A record the walk is done with. Records are freed on the reading
  // threads, which made them, a batch of kRefill at a time (freeing them on
  // the walking thread took a twentieth of its time); once every node is
  // claimed, or while batches wait, the walk frees them itself.
  void Discard(std::unique_ptr<ItemRecord> record) {
    spent_.push_back(std::move(record));
    if (spent_.size() < kRefill) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (claimed_ < order_.size() && spentBatches_.size() < kSpentBatches) {
        spentBatches_.push_back(std::move(spent_));
      }
    }
    spent_.clear();
    spent_.reserve(kRefill);
  }

 private:
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kRun = 16;  // nodes a reading thread takes at once
  static constexpr std::size_t kRefill = 128;  // slots freed before waiting readers are woken
  static_assert(kWindow % kRefill == 0 && kRefill % kRun == 0);
  static constexpr std::size_t kSpentBatches = 4;  // batches of spent records waiting for a reader
  static constexpr std::size_t kHeldLimit = std::size_t{8} << 20;  // bytes prepared ahead
  static constexpr int kFree = 0, kRead = 1;
  struct Slot {
    std::atomic<int> state{kFree};
    std::unique_ptr<ItemRecord> record;
    std::unique_ptr<PreparedNode> prepared;
    std::exception_ptr failure;  // what reading the node threw, thrown again on the walking thread
    std::size_t held = 0;        // bytes of `prepared`
  };

  void Read() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++readersWait_;
      roomMade_.wait(lock, [&] {
        if (ending_ || claimed_ >= order_.size()) return true;
        const std::size_t next = next_.load();
        return claimed_ + kRun <= next / kRun * kRun + kWindow && (held_.load() < kHeldLimit || claimed_ <= next);
      });
      --readersWait_;
      if (ending_ || claimed_ >= order_.size()) return;
      const std::size_t begin = claimed_;
      const std::size_t end = std::min({begin + (held_.load() < kHeldLimit ? kRun : 1), order_.size(), next_.load() + kWindow});
      claimed_ = end;
      std::vector<std::unique_ptr<ItemRecord>> spent;
      if (!spentBatches_.empty()) {
        spent = std::move(spentBatches_.back());
        spentBatches_.pop_back();
      }
      lock.unlock();
      spent.clear();
      for (std::size_t index = begin; index < end; ++index) ReadOne(index);
      lock.lock();
    }
  }

  void ReadOne(std::size_t index) {
    Slot& slot = slots_[index % kWindow];
    const NodeEntry* node = order_[index];
    try {
      if (HasRecord(source_, *node)) {
        // What the record reads of the node serves Prepare too.
        std::optional<StoredNode> stored;
        const bool prepares = !format::IsAssociatedNid(node->id) && walk_.MayPrepare(*node);
        slot.record = prepares ? ReadItem(source_, node, stored) : ReadItem(source_, node);
        if (prepares && slot.record && !slot.record->folder && !SaysNothing(*slot.record))
          slot.prepared = walk_.Prepare(source_, *node, *slot.record, stored ? &*stored : nullptr);
        if (slot.prepared) held_ += slot.held = slot.prepared->size();
      }
    } catch (...) {
      slot.failure = std::current_exception();
    }
    slot.state.store(kRead);
    // Only the reader of the slot the walk waits for wakes it (the walk sets
    // what it waits for before it looks at the slot, the reader the slot
    // before it looks at that: one of the two sees the other).
    if (waitingFor_.load() == index) {
      std::lock_guard<std::mutex> lock(mutex_);
      read_.notify_one();
    }
  }

  const HierarchyWalk& walk_;
  const PstSource& source_;
  // Both grow with the file: they are kept where its lists are.
  std::pmr::vector<const NodeEntry*> order_;
  // Where each node is in order_ (its first place), sorted by node, made
  // when first needed: a few bytes a node where a hash table took several
  // times as many.
  struct Place {
    const NodeEntry* node;
    std::size_t index;
  };
  static bool ByNode(const Place& a, const Place& b) {
    return std::less<const NodeEntry*>()(a.node, b.node) || (a.node == b.node && a.index < b.index);
  }
  std::pmr::vector<Place> at_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable read_;      // the slot the walk waits for was read
  std::condition_variable roomMade_;  // the walk took slots, or the end
  std::size_t claimed_ = 0;           // next node a reading thread takes (under the lock)
  std::atomic<std::size_t> next_{0};  // next node the walk takes
  static constexpr std::size_t kNone = SIZE_MAX;
  std::atomic<std::size_t> waitingFor_{kNone};  // the node the walk waits for, under the lock
  std::atomic<int> readersWait_{0};
  std::atomic<std::size_t> held_{0};  // bytes prepared and not taken yet
  bool ending_ = false;
  std::vector<std::unique_ptr<ItemRecord>> spent_;                      // the walk's own
  std::vector<std::vector<std::unique_ptr<ItemRecord>>> spentBatches_;  // under the lock
};

HierarchyWalk::HierarchyWalk() = default;
HierarchyWalk::~HierarchyWalk() = default;

std::unique_ptr<PreparedNode> HierarchyWalk::Prepare(const PstSource&, const NodeEntry&, const ItemRecord&,
                                                     StoredNode*) const {
  return nullptr;
}

void HierarchyWalk::Walk(const PstSource& source, const NodeEntry* top, RecoveryPlan& plan) {
  currentFolderClass_.clear();
  if (!top) return;
  {
    std::unique_lock<std::mutex> lock;
    if (planLock_) lock = std::unique_lock<std::mutex>(*planLock_);
    plan.SetTop(top->id);
  }
  const NodeEntry* node = top->firstChild;
  std::unique_ptr<ReadAhead> ahead;
  if (readingThreads_ > 0 && node) ahead = std::make_unique<ReadAhead>(*this, source, node, readingThreads_);
  // The folders the walk is in, the top first; a folder the plan could not
  // take is walked as part of the one around it.
  std::vector<PlannedFolder*> folders{plan.Find(top->id)};
  while (node && !StopBeforeNode(*node)) {
    bool descended = false;
    if (HasRecord(source, *node)) {
      std::unique_ptr<ItemRecord> record;
      prepared_.reset();
      if (!ahead || !ahead->Take(node, record, prepared_)) record = ReadItem(source, node);
      NodeRead();
      if (record && !SaysNothing(*record)) {
        if (record->folder) {
          currentFolderClass_ = record->classText.value_or("");
          PlannedFolder* folder = nullptr;
          {
            std::unique_lock<std::mutex> lock;
            if (planLock_) lock = std::unique_lock<std::mutex>(*planLock_);
            folder = plan.Add(node->id, folders.back()->node, record->displayName.value_or(""), currentFolderClass_);
            if (folder) folder->mailFolder = IsMailFolderRecord(*record);
          }
          Folder(*node, *record, folder);
          if (node->firstChild) {
            folders.push_back(folder ? folder : folders.back());
            descended = true;
          }
        } else if (!format::IsAssociatedNid(node->id)) {
          {
            std::unique_lock<std::mutex> lock;
            if (planLock_) lock = std::unique_lock<std::mutex>(*planLock_);
            ++folders.back()->items;
          }
          Message(*node, *record, *folders.back());
        } else {
          Associated(*node, *record, *folders.back());
        }
      }
      prepared_.reset();
      if (ahead && record) ahead->Discard(std::move(record));
    }
    if (descended) {
      node = node->firstChild;
      continue;
    }
    // Up to the next sibling, leaving the folders walked to their end.
    while (!node->nextSibling && node->parent && folders.size() > 1) {
      folders.pop_back();
      node = node->parent;
    }
    if (folders.size() == 1 && !node->nextSibling) break;
    node = node->nextSibling;
  }
}

}  // namespace kestrova
