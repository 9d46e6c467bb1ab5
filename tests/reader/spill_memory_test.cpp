#include "reader/spill_memory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

SpillMemory::Options FileAtOnce(unsigned checkEveryMs = 0) {
  SpillMemory::Options options;
  options.heapLimit = 0;
  options.regionSize = std::size_t{8} << 20;
  options.checkEveryMs = checkEveryMs;
  options.releaseAbove = 0;
  return options;
}

// What is written stays as written while the pages are given up under the
// threads that write and read it (every millisecond here).
TEST(SpillMemory, KeepsWhatIsWrittenWhilePagesAreGivenUp) {
  SpillMemory memory(FileAtOnce(1));
  constexpr std::size_t kPerThread = 400000;
  std::vector<std::pmr::deque<std::uint64_t>> lists;
  for (int t = 0; t < 4; ++t) lists.emplace_back(&memory);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::pmr::deque<std::uint64_t>& list = lists[t];
      for (std::size_t i = 0; i < kPerThread; ++i) list.push_back(i * 4 + t);
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < kPerThread; ++i)
          if (list[i] != i * 4 + t) ++wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(memory.spilling());
  memory.Release();
  for (int t = 0; t < 4; ++t)
    for (std::size_t i = 0; i < kPerThread; i += 997) ASSERT_EQ(lists[t][i], i * 4 + t);
  EXPECT_EQ(wrong.load(), 0);
}

// Pieces of every size given back are taken again; a piece given back to the
// disk reads as written once it is taken again, and nothing stays counted.
TEST(SpillMemory, PiecesOfEverySizeAreGivenBackAndTakenAgain) {
  SpillMemory memory(FileAtOnce());
  const std::size_t sizes[] = {1, 24, 440, 4096, 5000, std::size_t{64} << 10, std::size_t{1} << 20,
                               std::size_t{3} << 20};  // the last is a mapping of its own
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* first = memory.allocate(size, 8);
    std::memset(first, 0x5A, size);
    memory.deallocate(first, size, 8);
    auto* again = static_cast<std::uint8_t*>(memory.allocate(size, 8));
    if (size <= (std::size_t{1} << 20)) EXPECT_EQ(again, first);  // the same piece
    for (std::size_t i = 0; i < size; ++i) again[i] = static_cast<std::uint8_t>(i * 7);
    memory.Release();
    for (std::size_t i = 0; i < size; i += 61) ASSERT_EQ(again[i], static_cast<std::uint8_t>(i * 7)) << i;
    memory.deallocate(again, size, 8);
    EXPECT_EQ(memory.fileBytes(), 0u);
  }
  EXPECT_EQ(memory.heapBytes(), 0u);
}

// The heap serves up to the limit, the file after it; where no file can be
// made, the heap serves everything.
TEST(SpillMemory, HeapFirstThenTheFileOrTheHeapAlone) {
  struct Case {
    const char* folder;
    bool spills;
  };
  for (const Case& c : {Case{"", true}, Case{"/nonexistent/folder", false}}) {
    SCOPED_TRACE(c.folder);
    SpillMemory::Options options;
    options.heapLimit = std::size_t{1} << 20;
    options.folder = c.folder;
    SpillMemory memory(options);
    std::pmr::vector<std::uint32_t> small(&memory);
    small.resize(1000, 7);
    EXPECT_FALSE(memory.spilling());
    EXPECT_GT(memory.heapBytes(), 0u);
    std::pmr::vector<std::uint32_t> large(&memory);
    large.resize(std::size_t{2} << 20, 9);
    EXPECT_EQ(memory.spilling(), c.spills);
    EXPECT_EQ(memory.fileBytes() > 0, c.spills);
    memory.Release();
    EXPECT_EQ(large[12345], 9u);
    EXPECT_EQ(small[999], 7u);
  }
}

// A file that cannot grow any further, as on a full disk (here a limit on
// the size of the files the process writes): what does not fit comes from
// the heap, and what is in the file stays as written.
TEST(SpillMemory, WhatTheFileCannotTakeComesFromTheHeap) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = rlim_t{12} << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    SpillMemory memory(FileAtOnce());
    std::vector<std::pmr::vector<std::uint8_t>> pieces;
    for (int i = 0; i < 12; ++i) {
      pieces.emplace_back(&memory);
      pieces.back().assign(std::size_t{1} << 20, static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(memory.spilling());
    EXPECT_GT(memory.fileBytes(), 0u);
    EXPECT_GT(memory.heapBytes(), 0u);
    memory.Release();
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(pieces[i].front(), i);
      ASSERT_EQ(pieces[i].back(), i);
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, signalBefore);
}

}  // namespace
}  // namespace kestrova
