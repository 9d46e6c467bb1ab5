// Header and file access.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <thread>

#include "reader/internal.h"
#include "reader/pst.h"

namespace kestrova {

namespace {
std::atomic<int> gAnsiVersion{14};
std::atomic<int> gCurrentVersion{0};
constexpr std::size_t kHeaderBytes = 564;

// Every file opened gets a number of its own, so that what a thread read
// of one is never taken for another's.
std::atomic<std::uint64_t> gLastOpened{0};

// The bytes around the last small read of each thread: a node's blocks and
// the index pages next to each other come from one read. (A thread reads
// the items of a folder one after the other, and a writer puts a message's
// blocks together.)
constexpr std::uint64_t kWindow = std::uint64_t{32} << 10;
constexpr std::uint64_t kWindowAlign = 4096;
struct ReadWindow {
  std::uint64_t opened = 0;  // which file: gLastOpened's number for it
  std::uint64_t offset = 0;
  Bytes data;
};
thread_local ReadWindow tWindow;
}  // namespace

std::size_t ReadFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

int AnsiVersionValue() { return gAnsiVersion.load(); }
int CurrentVersionValue() { return gCurrentVersion.load(); }

const char* FormatName(PstFormat format) {
  switch (format) {
    case PstFormat::Ansi: return "ansi";
    case PstFormat::Unicode: return "unicode";
    case PstFormat::Unicode4K: return "unicode-4k";
    default: return "unknown";
  }
}

PageLayout LayoutOf(PstFormat format) {
  const format::Layout& f = format::LayoutOf(format);
  return {static_cast<unsigned>(f.page),          static_cast<unsigned>(f.entryArea),
          f.btEntry,                              f.blockLeafEntry,
          f.nodeLeafEntry,                        f.idWidth,
          static_cast<unsigned>(f.blockTrailer),  static_cast<unsigned>(f.maxBlockData)};
}

PstSource::~PstSource() { CloseSource(*this); }

NodeEntry& NodeList::Add(std::uint32_t parentId) {
  Stream* stream = &shared_;
  if (auto it = streams_.find(parentId); it != streams_.end()) stream = &it->second;
  else if (streams_.size() < kMostStreams) stream = &streams_[parentId];
  if (stream->runSize == 0 || runs_[stream->run].used == runs_[stream->run].size) {
    const std::uint32_t size = stream->runSize == 0 ? 1 : std::min(stream->runSize * 2, kLargestRun);
    runs_.reserve(runs_.size() + 1);  // so that the room is never lost
    auto* room = static_cast<NodeEntry*>(memory_->allocate(sizeof(NodeEntry) * size, alignof(NodeEntry)));
    runs_.push_back(Run{room, size, 0});
    stream->run = runs_.size() - 1;
    stream->runSize = size;
  }
  order_.push_back(nullptr);  // its place in the order first: nothing is taken should that fail
  Run& run = runs_[stream->run];
  NodeEntry* node = new (run.room + run.used) NodeEntry();
  ++run.used;
  order_.back() = node;
  return *node;
}

void NodeList::clear() {
  // Nodes hold nothing to free: their room is given back a run at a time.
  for (const Run& run : runs_) memory_->deallocate(run.room, sizeof(NodeEntry) * run.size, alignof(NodeEntry));
  runs_.clear();
  runs_.shrink_to_fit();
  order_.clear();
  order_.shrink_to_fit();
  streams_.clear();
  shared_ = Stream{};
}

NodeEntry* NodeIdMap::Find(std::uint32_t id) const {
  if (tableSize_ > 0)
    if (NodeEntry* node = TableFind(id)) return node;
  return FindInOrder(id);
}

NodeEntry* NodeIdMap::FindInOrder(std::uint32_t id) const {
  if (inOrderIds_.empty() || id < inOrderIds_.front() || id > inOrderIds_.back()) return nullptr;
  std::size_t lo = 0, hi = inOrderIds_.size() - 1;
  // Ids a writer counts up are spread evenly: a few guesses, then halving.
  for (int guesses = 0; lo <= hi; ++guesses) {
    const std::uint32_t low = inOrderIds_[lo], high = inOrderIds_[hi];
    if (id < low || id > high) return nullptr;
    std::size_t at = lo + (hi - lo) / 2;
    if (guesses < 4 && high > low) at = lo + static_cast<std::size_t>(std::uint64_t{id - low} * (hi - lo) / (high - low));
    const std::uint32_t here = inOrderIds_[at];
    if (here == id) return const_cast<NodeEntry*>(&list_[at]);  // the list holds the nodes it is asked for
    if (here < id) lo = at + 1;
    else if (at == 0) return nullptr;
    else hi = at - 1;
  }
  return nullptr;
}

bool NodeIdMap::Put(std::uint32_t id, NodeEntry* node, bool replace) {
  if (!node) return false;
  if (NodeEntry* existing = Find(id)) {
    if (!replace) return false;
    if (existing != node) TablePut(id, node);
    return true;
  }
  ++size_;
  const std::size_t next = inOrderIds_.size();
  if (next < list_.size() && node == &list_[next] && node->id == id && (next == 0 || id > inOrderIds_.back())) {
    inOrderIds_.push_back(id);
    return true;
  }
  TablePut(id, node);
  return true;
}

NodeEntry* NodeIdMap::TableFind(std::uint32_t id) const {
  if (nodes_.empty()) return nullptr;
  const std::size_t mask = nodes_.size() - 1;
  for (std::size_t i = Home(id);; i = (i + 1) & mask) {
    if (!nodes_[i]) return nullptr;
    if (ids_[i] == id) return nodes_[i];
  }
}

void NodeIdMap::TablePut(std::uint32_t id, NodeEntry* node) {
  if ((tableSize_ + 1) * 4 > nodes_.size() * 3) Grow();
  const std::size_t mask = nodes_.size() - 1;
  for (std::size_t i = Home(id);; i = (i + 1) & mask) {
    if (!nodes_[i]) {
      ids_[i] = id;
      nodes_[i] = node;
      ++tableSize_;
      return;
    }
    if (ids_[i] == id) {
      nodes_[i] = node;
      return;
    }
  }
}

void NodeIdMap::Grow() {
  std::pmr::vector<std::uint32_t> ids = std::move(ids_);
  std::pmr::vector<NodeEntry*> nodes = std::move(nodes_);
  const std::size_t capacity = nodes.empty() ? 64 : nodes.size() * 2;
  ids_.assign(capacity, 0);
  nodes_.assign(capacity, nullptr);
  shift_ = 64 - std::countr_zero(capacity);
  tableSize_ = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i]) TablePut(ids[i], nodes[i]);
}

void NodeIdMap::clear() {
  inOrderIds_.clear();
  inOrderIds_.shrink_to_fit();
  ids_.clear();
  ids_.shrink_to_fit();
  nodes_.clear();
  nodes_.shrink_to_fit();
  tableSize_ = size_ = 0;
  shift_ = 64;
}

unsigned DefaultReadingThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, 8u);
}

Bytes ReadAt(const PstSource& source, std::uint64_t offset, std::uint64_t length) {
  Bytes out;
  if (source.fd < 0 || length == 0 || offset >= source.fileSize) return out;
  if (length > source.fileSize - offset) length = source.fileSize - offset;
  if (length <= kWindow / 2 && source.opened != 0) {
    ReadWindow& w = tWindow;
    auto holds = [&] { return w.opened == source.opened && offset >= w.offset && offset + length <= w.offset + w.data.size(); };
    if (!holds()) {
      const std::uint64_t start = offset / kWindowAlign * kWindowAlign;
      w.data.resize(static_cast<std::size_t>(std::min(kWindow, source.fileSize - start)));
      w.data.resize(ReadFully(source.fd, w.data.data(), w.data.size(), start));
      w.offset = start;
      w.opened = source.opened;
    }
    if (holds()) {
      const auto from = w.data.begin() + static_cast<std::ptrdiff_t>(offset - w.offset);
      return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
    }
    w.opened = 0;  // a short read: the file is read directly
  }
  return ReadAtOnce(source, offset, length);
}

Bytes ReadAtOnce(const PstSource& source, std::uint64_t offset, std::uint64_t length) {
  Bytes out;
  if (source.fd < 0 || length == 0 || offset >= source.fileSize) return out;
  if (length > source.fileSize - offset) length = source.fileSize - offset;
  out.resize(static_cast<std::size_t>(length));
  out.resize(ReadFully(source.fd, out.data(), out.size(), offset));
  if (out.size() < length) {
    // Short of the size the file had when opened: cut short since, or an
    // error of the disk (a damaged disk is read on past it).
    struct stat st {};
    if (::fstat(source.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < source.fileSize)
      source.readsPastEnd.fetch_add(1, std::memory_order_relaxed);
  }
  return out;
}

void CloseSource(PstSource& source) {
  if (source.fd >= 0) {
    ::flock(source.fd, LOCK_UN);
    ::close(source.fd);
  }
  source.fd = -1;
}

void DiscardSources(PstSource& source) {
  CloseSource(source);
  source.path.clear();
  source.fileSize = 0;
  source.readsPastEnd = 0;
  source.version = 0;
  source.format = PstFormat::Unknown;
  source.clientMagic = 0;
  source.blockIndexRootOffset = source.blockIndexRootId = 0;
  source.nodeIndexRootOffset = source.nodeIndexRootId = 0;
  source.endOfFile = 0;
  source.headerCryptMethod = 0;
  source.encodingMethod = 1;
  source.blockLeafDepth = source.nodeLeafDepth = 255;
  source.blockLeafReached = source.nodeLeafReached = false;
  source.blockById.clear();
  source.blocks.clear();
  source.nodeById.clear();
  source.nodes.clear();
  source.firstTopNode = source.lastTopNode = nullptr;
  source.namedProps.clear();
  source.report = LoadReport{};
  source.scan = DeepScanReport{};
  source.madeFolderNames.clear();
  source.madeStoreTop = 0;
}

namespace {
// The file opened for reading with a shared lock, and what it is; -1 when it
// cannot be.
int OpenShared(const std::string& path, struct stat& st) {
  // Without waiting: a pipe or a device is refused below, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t ModifiedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

int ReopenSource(PstSource& source) {
  if (source.IsOpen()) return 0;
  if (source.path.empty() || source.opened == 0) return -1;
  struct stat st {};
  const int fd = OpenShared(source.path, st);
  if (fd < 0) return -1;
  if (static_cast<std::uint64_t>(st.st_size) != source.fileSize || ModifiedNs(st) != source.modified) {
    ::close(fd);
    return -1;
  }
  source.fd = fd;
  source.opened = ++gLastOpened;
  return 0;
}

bool SourceChanged(const PstSource& source) {
  if (source.readsPastEnd.load(std::memory_order_relaxed) != 0) return true;
  struct stat st {};
  if (source.fd < 0 || ::fstat(source.fd, &st) != 0) return true;
  return static_cast<std::uint64_t>(st.st_size) != source.fileSize || ModifiedNs(st) != source.modified;
}

int OpenSource(PstSource& source, const std::string& path) {
  struct stat st {};
  const int fd = OpenShared(path, st);
  if (fd < 0) return -1;
  DiscardSources(source);
  source.fd = fd;
  source.opened = ++gLastOpened;
  source.path = path;
  source.fileSize = static_cast<std::uint64_t>(st.st_size);
  source.modified = ModifiedNs(st);

  // Bytes beyond the end of a short file count as zero.
  Bytes header = ReadAt(source, 0, kHeaderBytes);
  header.resize(kHeaderBytes, 0);
  LeReader h(header);

  source.version = h.U16(10);
  source.clientMagic = h.U16(8);
  if (source.version == 14 || source.version == 15) gAnsiVersion = source.version;
  gCurrentVersion = source.version;

  if (source.version == 14 || source.version == 15) {
    source.format = PstFormat::Ansi;
    source.endOfFile = h.U32(168);
    source.nodeIndexRootId = h.U32(184);
    source.nodeIndexRootOffset = h.U32(188);
    source.blockIndexRootId = h.U32(192);
    source.blockIndexRootOffset = h.U32(196);
    source.headerCryptMethod = h.U8(461);
  } else if (source.version >= 16 && source.version <= 37) {
    // 23 is the Unicode format; other values between come from third-party
    // writers and use the same layout; 36 and 37 use 4 KiB pages.
    source.format = source.version >= 36 ? PstFormat::Unicode4K : PstFormat::Unicode;
    source.endOfFile = h.U64(184);
    source.nodeIndexRootId = h.U64(216);
    source.nodeIndexRootOffset = h.U64(224);
    source.blockIndexRootId = h.U64(232);
    source.blockIndexRootOffset = h.U64(240);
    source.headerCryptMethod = h.U8(513);
  } else {
    source.format = PstFormat::Unknown;
  }
  // The encoding is confirmed against the data blocks once the indexes are
  // loaded; until then the header's word is taken when it names a known method.
  source.encodingMethod = (source.headerCryptMethod <= 2) ? source.headerCryptMethod : 1;
  source.blockLeafDepth = source.nodeLeafDepth = 255;
  source.blockLeafReached = source.nodeLeafReached = false;
  return 0;
}

}  // namespace kestrova
