/*
 * Moves buffers from the writer through a queue to one thread that puts them in the file. Write
 * appends to the queue, Run takes from its front, and a buffer leaves the queue only after its
 * write succeeded. One mutex guards the queue and its counters, but is released during file
 * access. A failure parks the thread until Resume trims the queue or the destructor stops it.
 * Since destruction drops what is queued, Drain must come first when the data matters.
 */
#include "pstwriter/write_behind.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include "pstwriter/error.h"
#include "pstwriter/output_file.h"

namespace kestrova::pstwriter {

// The thread starts at once and uses the other members, so thread_ has to stay the last member
// declared.
WriteBehind::WriteBehind(OutputFile& file) : file_(file), thread_([this] { Run(); }) {}

WriteBehind::~WriteBehind() {
  {
    // Setting the flag under the lock keeps the thread from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::uint64_t WriteBehind::Write(std::uint64_t offset, std::vector<std::uint8_t>& data) {
  std::unique_lock lock(mutex_);
  // After a failure nothing leaves the queue, so waiting would never end; the buffer is then taken
  // even beyond the limit. An empty queue also lets a buffer through, or one of 40 MiB could never
  // be handed over.
  if (heldBytes_ + data.size() > kMaxHeld && !failed_) {
    ++waiting_;
    done_.wait(lock, [&] { return failed_ || held_.empty() || heldBytes_ + data.size() <= kMaxHeld; });
    --waiting_;
  }
  heldBytes_ += data.size();
  held_.push_back({++handed_, offset, std::move(data)});
  data.clear();
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  // A busy thread needs no signal, because it tests the queue again under the lock before it
  // sleeps.
  if (idle_) work_.notify_one();
  return handed_;
}

bool WriteBehind::WaitFor(std::uint64_t upTo) {
  std::unique_lock lock(mutex_);
  if (written_ < upTo && !failed_) {
    ++waiting_;
    done_.wait(lock, [&] { return failed_ || written_ >= upTo; });
    --waiting_;
  }
  // Tests the count and not failed_: when write 8 failed, waiting for write 7 still succeeds.
  return written_ >= upTo;
}

std::string WriteBehind::failure(int* error) const {
  std::lock_guard lock(mutex_);
  if (error) *error = error_;
  return failure_;
}

void WriteBehind::Resume(std::uint64_t end) {
  std::lock_guard lock(mutex_);
  // Entries can be cut or erased here because a failed thread sleeps and holds none of them. With
  // `end` 1000, a write of 300 bytes at 900 keeps 100 bytes.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->offset >= end) {
      heldBytes_ -= it->data.size();
      it = held_.erase(it);
      continue;
    }
    if (it->offset + it->data.size() > end) {
      heldBytes_ -= it->offset + it->data.size() - end;
      it->data.resize(static_cast<std::size_t>(end - it->offset));
    }
    ++it;
  }
  // Dropped writes count as done, so that no one waits for them. If 5, 6 and 7 were held and only
  // 5 is kept, this gives 4, and 7 once 5 is written.
  written_ = held_.empty() ? handed_ : held_.front().number - 1;
  failed_ = false;
  failedFlag_.store(false, std::memory_order_release);
  failure_.clear();
  error_ = 0;
  if (!held_.empty()) work_.notify_one();
}

void WriteBehind::Run() {
  ::pthread_setname_np(::pthread_self(), "pst-write");  // as profilers and debuggers show it
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return stop_ || (!failed_ && !held_.empty()); });
    idle_ = false;
    if (stop_) return;
    // The write stays held while it is under way: a failure keeps it.
    Held& write = held_.front();
    // The reference stays valid without the lock, since adding to the end of a deque does not move
    // its elements.
    lock.unlock();
    std::string failure;
    int error = 0;
    try {
      file_.WriteAt(write.offset, write.data.data(), write.data.size());
    } catch (const PstFileError& e) {
      failure = e.what();
      error = e.error();
    } catch (const std::exception& e) {
      failure = e.what();
      error = EIO;
    }
    if (failure.empty()) {
      // Only this thread uses the writeback fields, so they need no lock.
      writebackFrom_ = std::min(writebackFrom_, write.offset);
      writebackTo_ = std::max(writebackTo_, write.offset + write.data.size());
      sinceWriteback_ += write.data.size();
      if (sinceWriteback_ >= kWritebackEvery) {
        file_.StartWriteback(writebackFrom_, writebackTo_ - writebackFrom_);
        sinceWriteback_ = 0;
        writebackFrom_ = UINT64_MAX;
        writebackTo_ = 0;
      }
    }
    lock.lock();
    if (!failure.empty()) {
      failed_ = true;
      failedFlag_.store(true, std::memory_order_release);
      failure_ = std::move(failure);
      error_ = error;
    } else {
      heldBytes_ -= write.data.size();
      write.data.clear();
      if (spare_.size() < 4) spare_.push_back(std::move(write.data));
      held_.pop_front();
      written_ = held_.empty() ? handed_ : held_.front().number - 1;
    }
    if (waiting_ > 0) done_.notify_all();
  }
}

}  // namespace kestrova::pstwriter
