// The writes of a new file done on a thread of their own, in the order they
// are handed over, while the writer goes on making the next bytes.
//
// The first write that fails stops the thread: that write and every one
// after it stay held, to be dropped or tried again (Resume). Held bytes are
// bounded: handing over waits while kMaxHeld bytes are not written yet.
// Every so often the thread asks the file to start putting what was written
// on the disk (OutputFile::StartWriteback), so that the sync at the end has
// little left to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::pstwriter {

class OutputFile;

class WriteBehind {
 public:
  static constexpr std::size_t kMaxHeld = std::size_t{8} << 20;
  static constexpr std::uint64_t kWritebackEvery = std::uint64_t{2} << 20;

  explicit WriteBehind(OutputFile& file);
  // Stops after the write under way; what is held is dropped.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Hands `data` over to be written at `offset` and leaves in its place an
  // empty buffer (the memory of one written before). Returns the write's
  // number: they count up from 1.
  std::uint64_t Write(std::uint64_t offset, std::vector<std::uint8_t>& data);
  std::uint64_t lastHanded() const { return handed_; }
  // Waits until the writes up to number `upTo` are done (true) or one has
  // failed (false).
  bool WaitFor(std::uint64_t upTo);
  bool Drain() { return WaitFor(handed_); }
  // A write failed; its message and error number.
  bool failed() const { return failedFlag_.load(std::memory_order_acquire); }
  std::string failure(int* error) const;
  // After a failure: drops the held writes at `end` and beyond (cutting one
  // that crosses it) and tries the others again.
  void Resume(std::uint64_t end);

 private:
  struct Held {
    std::uint64_t number;
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  void Run();

  OutputFile& file_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // the thread waits for writes
  std::condition_variable done_;  // the writer waits for the thread
  std::deque<Held> held_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t heldBytes_ = 0;
  std::uint64_t handed_ = 0;  // the writer's own
  std::uint64_t written_ = 0;
  bool failed_ = false;
  std::atomic<bool> failedFlag_{false};  // failed_, read without the lock
  std::string failure_;
  int error_ = 0;
  bool stop_ = false;
  bool idle_ = false;
  int waiting_ = 0;
  // Writeback: the bytes written since it was last asked for, and where.
  std::uint64_t sinceWriteback_ = 0;
  std::uint64_t writebackFrom_ = UINT64_MAX, writebackTo_ = 0;
  std::thread thread_;
};

}  // namespace kestrova::pstwriter
