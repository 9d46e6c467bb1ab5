// Memory for the lists that grow with a mailbox (a source's blocks and
// nodes, the walk's order of them): taken from the heap up to a limit, then
// from a temporary file mapped into memory. The kernel keeps the pages of
// that file in its cache while memory allows and writes them back to the
// disk when it does not, so a mailbox of any size can be read with little
// memory of its own. While the file is in use, a thread of its own looks at
// what the process holds of mapped files every few milliseconds and, above a
// budget, gives up the pages it holds of this one (their contents stay):
// what is resident of the lists is then what was used since, whatever their
// size.
//
// Where the file cannot be made (no folder for it, a full disk), the heap
// serves instead: nothing fails for want of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {

class SpillMemory : public std::pmr::memory_resource {
 public:
  struct Options {
    // Bytes taken from the heap before the file is used: 8 MiB, or what
    // $KESTROVA_SPILL_AFTER says.
    std::size_t heapLimit = DefaultHeapLimit();
    // Where the file is made; empty: $TMPDIR, else /var/tmp, else /tmp.
    std::string folder;
    // Bytes of the file mapped at a time (a larger allocation gets a mapping
    // of its own).
    std::size_t regionSize = std::size_t{256} << 20;
    // How often the process's resident pages of mapped files are looked at
    // (0: never; the pages are then given up by Release only) ...
    unsigned checkEveryMs = 10;
    // ... and how many of them, above what it held when the file was first
    // used, make it give up the file's.
    std::size_t releaseAbove = std::size_t{64} << 20;
  };

  static std::size_t DefaultHeapLimit();

  SpillMemory();
  explicit SpillMemory(Options options);
  ~SpillMemory() override;
  SpillMemory(const SpillMemory&) = delete;
  SpillMemory& operator=(const SpillMemory&) = delete;

  // Gives up the pages of the file the process holds (a later access reads
  // them back from the kernel's cache, or the disk). Safe while other
  // threads read and write the memory.
  void Release() const;

  std::size_t heapBytes() const;
  std::size_t fileBytes() const;  // handed out from the file and not given back
  bool spilling() const;          // the file is in use

 private:
  struct Region {
    std::uint8_t* base = nullptr;
    std::size_t length = 0;
    std::uint64_t fileOffset = 0;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  bool OpenFile();
  void* FromFile(std::size_t bytes);  // null when the file cannot take it
  void* Carve(std::size_t bytes);     // from the current region
  bool Commit(std::uint64_t offset, std::size_t bytes);
  void GiveBack(std::uint64_t offset, std::size_t bytes);
  const Region* RegionOf(const void* p) const;
  const Region* MapRegion(std::size_t length, bool commit);  // null when the file cannot grow
  static std::uint64_t FileOffsetOf(const Region& region, const void* p);
  static std::size_t SizeClass(std::size_t bytes, std::size_t alignment);

  void StartReleasing();

  Options options_;
  mutable std::mutex mutex_;         // what is handed out
  mutable std::mutex regionsMutex_;  // the list of regions, beside mutex_ where it changes
  std::mutex endMutex_;
  std::condition_variable ending_;
  bool end_ = false;
  std::thread releasing_;
  int fd_ = -1;
  bool fileFailed_ = false;
  std::uint64_t fileEnd_ = 0;                       // bytes of the file given to regions
  std::map<const std::uint8_t*, Region> regions_;  // by base
  const Region* current_ = nullptr;                // the region small and medium pieces are carved from
  std::size_t used_ = 0;                           // of the current region
  std::size_t committed_ = 0;                      // of the current region: disk space reserved
  std::map<std::size_t, std::vector<void*>> free_;  // pieces of the file given back, by size
  std::size_t heapBytes_ = 0;
  std::size_t fileBytes_ = 0;
};

}  // namespace kestrova
