#include "reader/spill_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "format/unnamed_file.h"

namespace kestrova {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kCommitStep = std::size_t{4} << 20;  // disk space reserved at a time
constexpr std::size_t kPunchFrom = std::size_t{64} << 10;  // pieces given back to the disk when freed

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The bytes of mapped files (and shared memory) the process holds resident;
// -1 when that cannot be read.
long MappedFileBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  unsigned long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) != 3) return -1;
  return static_cast<long>(shared * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace

std::size_t SpillMemory::DefaultHeapLimit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("KESTROVA_SPILL_AFTER");
    if (!text || !*text) return std::size_t{8} << 20;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::size_t>(value) : std::size_t{8} << 20;
  }();
  return limit;
}

SpillMemory::SpillMemory() : SpillMemory(Options{}) {}

SpillMemory::SpillMemory(Options options) : options_(std::move(options)) {
  options_.regionSize = RoundUp(std::max(options_.regionSize, kCommitStep), kPage);
}

SpillMemory::~SpillMemory() {
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    end_ = true;
  }
  ending_.notify_all();
  if (releasing_.joinable()) releasing_.join();
  for (auto& [base, region] : regions_) ::munmap(region.base, region.length);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SpillMemory::SizeClass(std::size_t bytes, std::size_t alignment) {
  bytes = std::max<std::size_t>(bytes, 1);
  if (bytes >= kPage) return RoundUp(bytes, kPage);
  return RoundUp(bytes, std::max<std::size_t>(alignment, 16));
}

bool SpillMemory::OpenFile() {
  if (fd_ >= 0) return true;
  if (fileFailed_) return false;
  std::vector<std::string> folders;
  if (!options_.folder.empty()) {
    folders.push_back(options_.folder);
  } else {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) folders.emplace_back(tmp);
    // Large temporary files belong in /var/tmp, which lies on a disk where
    // /tmp may be memory.
    folders.emplace_back("/var/tmp");
    folders.emplace_back("/tmp");
  }
  for (const std::string& folder : folders) {
    if ((fd_ = format::OpenUnnamedFile(folder, "kestrova-spill-")) >= 0) {
      StartReleasing();
      return true;
    }
  }
  fileFailed_ = true;
  return false;
}

void SpillMemory::StartReleasing() {
  if (releasing_.joinable() || options_.checkEveryMs == 0) return;
  const long before = MappedFileBytes();
  releasing_ = std::thread([this, before] {
    std::unique_lock<std::mutex> lock(endMutex_);
    while (!ending_.wait_for(lock, std::chrono::milliseconds(options_.checkEveryMs), [this] { return end_; })) {
      // Without /proc the pages are given up every time.
      const long now = MappedFileBytes();
      if (now < 0 || before < 0 || now - before > static_cast<long>(options_.releaseAbove)) Release();
    }
  });
}

bool SpillMemory::Commit(std::uint64_t offset, std::size_t bytes) {
  // Space on the disk is reserved before the pages are written: a full disk
  // then refuses the allocation rather than faulting a write to the mapping.
  return ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0;
}

void SpillMemory::GiveBack(std::uint64_t offset, std::size_t bytes) {
#ifdef FALLOC_FL_PUNCH_HOLE
  // The disk's space and the kernel's cache of the pieces go; where the file
  // system cannot, they stay until the file is closed.
  ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
#endif
}

const SpillMemory::Region* SpillMemory::RegionOf(const void* p) const {
  const auto* at = static_cast<const std::uint8_t*>(p);
  auto it = regions_.upper_bound(at);
  if (it == regions_.begin()) return nullptr;
  --it;
  return at < it->second.base + it->second.length ? &it->second : nullptr;
}

std::uint64_t SpillMemory::FileOffsetOf(const Region& region, const void* p) {
  return region.fileOffset + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(p) - region.base);
}

const SpillMemory::Region* SpillMemory::MapRegion(std::size_t length, bool commit) {
  if (::ftruncate(fd_, static_cast<off_t>(fileEnd_ + length)) != 0 || (commit && !Commit(fileEnd_, length)))
    return nullptr;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(fileEnd_));
  if (base == MAP_FAILED) return nullptr;
#ifdef MADV_NOHUGEPAGE
  // The lists are read a few bytes here and there: the kernel's large pages
  // of the file would be mapped 2 MiB a read.
  ::madvise(base, length, MADV_NOHUGEPAGE);
#endif
  Region region{static_cast<std::uint8_t*>(base), length, fileEnd_};
  fileEnd_ += length;
  std::lock_guard<std::mutex> lock(regionsMutex_);
  return &regions_.emplace(region.base, region).first->second;
}

void* SpillMemory::Carve(std::size_t bytes) {
  const std::size_t alignment = bytes >= kPage ? kPage : 16;
  std::size_t at = current_ ? RoundUp(used_, alignment) : 0;
  if (!current_ || at + bytes > current_->length) {
    // A new region: the rest of the old one stays unused (and never takes
    // space on the disk).
    current_ = MapRegion(options_.regionSize, false);
    if (!current_) return nullptr;
    used_ = committed_ = at = 0;
  }
  if (at + bytes > committed_) {
    const std::size_t to = std::min(current_->length, RoundUp(at + bytes, kCommitStep));
    if (!Commit(current_->fileOffset + committed_, to - committed_)) return nullptr;
    committed_ = to;
  }
  used_ = at + bytes;
  return current_->base + at;
}

void* SpillMemory::FromFile(std::size_t bytes) {
  if (!OpenFile()) return nullptr;
  auto reuse = free_.find(bytes);
  if (reuse != free_.end() && !reuse->second.empty()) {
    void* p = reuse->second.back();
    if (bytes >= kPunchFrom && !Commit(FileOffsetOf(*RegionOf(p), p), bytes)) return nullptr;
    reuse->second.pop_back();
    return p;
  }
  if (bytes > options_.regionSize / 4) {
    // A mapping of its own, unmapped when given back.
    const Region* region = MapRegion(RoundUp(bytes, kPage), true);
    return region ? region->base : nullptr;
  }
  return Carve(bytes);
}

void* SpillMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t size = SizeClass(bytes, alignment);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heapBytes_ + size > options_.heapLimit && alignment <= kPage) {
      if (void* p = FromFile(size)) {
        fileBytes_ += size;
        return p;
      }
    }
    heapBytes_ += size;
  }
  return ::operator new(size, std::align_val_t(alignment));
}

void SpillMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  const std::size_t size = SizeClass(bytes, alignment);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Region* region = RegionOf(p)) {
      fileBytes_ -= size;
      if (size > options_.regionSize / 4) {
        // A mapping of its own: the file's space goes back with it.
        std::lock_guard<std::mutex> regionsLock(regionsMutex_);
        ::munmap(region->base, region->length);
        GiveBack(region->fileOffset, region->length);
        regions_.erase(region->base);
        return;
      }
      if (size >= kPunchFrom) GiveBack(FileOffsetOf(*region, p), size);
      free_[size].push_back(p);
      return;
    }
    heapBytes_ -= size;
  }
  ::operator delete(p, std::align_val_t(alignment));
}

void SpillMemory::Release() const {
  // Not under the allocation's lock, which a load takes a million times a
  // second: only under the one that guards the list of regions.
  std::lock_guard<std::mutex> lock(regionsMutex_);
  for (const auto& [base, region] : regions_) ::madvise(region.base, region.length, MADV_DONTNEED);
}

std::size_t SpillMemory::heapBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heapBytes_;
}

std::size_t SpillMemory::fileBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileBytes_;
}

bool SpillMemory::spilling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !regions_.empty();
}

}  // namespace kestrova
