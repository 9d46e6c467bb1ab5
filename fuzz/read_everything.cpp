#include "fuzz/read_everything.h"

#include <memory>

#include "items/read_item.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::fuzzing {

namespace {

class SummarySink : public ByteSink {
 public:
  explicit SummarySink(ReadSummary& summary) : summary_(summary) {}
  bool Write(const std::uint8_t* data, std::size_t length) override {
    summary_.streamedBytes += length;
    for (std::size_t i = 0; i < length; ++i) summary_.checksum += data[i];
    return true;
  }

 private:
  ReadSummary& summary_;
};

void Touch(ReadSummary& summary, const Bytes& bytes) {
  for (std::uint8_t b : bytes) summary.checksum += b;
}

struct WalkOverrun {};

void ReadProps(const PstSource& source, std::uint64_t blockId, const SubnodeList* subnodes, ReadSummary& summary) {
  for (const PropRow& row : ReadProperties(source, blockId, subnodes)) {
    summary.propertyRows++;
    for (const PropValue& value : row.values) {
      summary.propertyValues++;
      if (value.data) Touch(summary, *value.data);
      if (value.name) summary.checksum += value.name->size();
    }
  }
}

// Every way of reading one data block or tree: into a buffer, streamed
// exactly, streamed up to the first zero byte, as attachment data, as blocks.
void ReadData(const PstSource& source, const BlockRef* block, ReadSummary& summary) {
  if (!block) return;
  Bytes buffer;
  ReadTarget intoBuffer;
  intoBuffer.output = &buffer;
  summary.dataBytes += ReadNodeData(source, block, intoBuffer);
  Touch(summary, buffer);

  SummarySink sink(summary);
  ReadTarget untilZero;
  untilZero.sink = &sink;
  untilZero.exactLength = false;
  ReadNodeData(source, block, untilZero);
  StreamAttachment(source, block->id, sink);

  for (const Bytes& leaf : ReadNodeBlocks(source, block)) Touch(summary, leaf);
}

void ReadNode(const PstSource& source, const NodeEntry& node, const ReadLimits& limits, ReadSummary& summary) {
  SubnodeList subnodes;
  if (node.subnodeBlock) ReadSubnodes(source, node.subnodeBlock, subnodes);
  summary.subnodes += subnodes.size();
  if (node.dataBlock) {
    ReadProps(source, node.dataBlock->id, &subnodes, summary);
    ReadData(source, node.dataBlock, summary);
  }
  // Subnodes hold attachments, tables and large values: read each as a
  // context of its own and as data.
  std::uint64_t done = 0;
  for (const SubnodeRef& sub : subnodes) {
    if (done++ >= limits.maxSubnodesPerNode) break;
    SubnodeList inner;
    if (sub.subnodeBlock) ReadSubnodes(source, sub.subnodeBlock, inner);
    if (sub.block) ReadProps(source, sub.block->id, &inner, summary);
    ReadData(source, sub.block, summary);
    Touch(summary, ReadSubnodeData(source, sub.id, subnodes));
  }
}

}  // namespace

namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == size;
}

}  // namespace

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, size);
  return ::close(fd) == 0 && written;
}

ReadSummary ReadEverythingInMemory(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
  // A file in memory, named by no folder: nothing is left behind, however the process ends.
  const int fd = ::memfd_create("kestrova-input", MFD_CLOEXEC);
  if (fd < 0) return {};
  ReadSummary summary;
  if (WriteAll(fd, data, size)) summary = ReadEverything("/proc/self/fd/" + std::to_string(fd), limits);
  ::close(fd);
  return summary;
}

// The node as the runs read it: an item record with its attachments, whose
// texts and streamed data are all touched.
void ReadAsItem(const PstSource& source, const NodeEntry& node, ReadSummary& summary) {
  std::unique_ptr<ItemRecord> item = ReadItem(source, &node);
  if (!item) return;
  auto text = [&](const Text& t) {
    if (t) summary.checksum += t->size() + (t->empty() ? 0 : static_cast<unsigned char>(t->back()));
  };
  text(item->classText);
  text(item->displayName);
  if (item->mail) {
    text(item->mail->bodyText);
    text(item->mail->plainBody);
    text(item->mail->senderName);
    if (item->mail->subject) summary.checksum += item->mail->subject->text.size();
  }
  if (item->contact) text(item->contact->fileUnder);
  for (AttachmentRecord& a : item->attachments) {
    text(a.fileName);
    if (a.dataBlockId && !a.data) {
      SummarySink sink(summary);
      StreamAttachment(source, a, sink);
    }
  }
}

ReadSummary ReadEverything(const std::string& path, const ReadLimits& limits) {
  ReadSummary summary;
  PstSource source;
  if (OpenSource(source, path) != 0) return summary;
  // The store's record and the top of the folder hierarchy, as the runs find them.
  auto findTop = [&] {
    std::unique_ptr<ItemRecord> store = ReadItem(source, source.firstTopNode);
    if (const NodeEntry* top = FindIpmSubtree(source, store.get())) summary.checksum += top->id;
  };
  summary.opened = true;
  summary.fileSize = source.fileSize;
  summary.loadResult = LoadIndexesOrScan(source, limits.scan);
  summary.namedMapResult = LoadNamedPropertyMap(source);
  summary.nodes = source.nodes.size();
  summary.blocks = source.blocks.size();
  summary.report = source.report;
  findTop();
  for (const auto& [id, entry] : source.namedProps)
    if (entry.name) summary.checksum += entry.name->size();

  std::uint64_t raw = 0;
  for (const BlockRef& block : source.blocks) {
    if (raw++ >= limits.maxRawBlocks) break;
    Touch(summary, ReadBlockRaw(source, block.id));
    Touch(summary, ReadBlock(source, block.id));
  }

  // A walk that meets more nodes than the tree holds is going round a cycle:
  // it is cut short and reported.
  try {
    ForEachNode(source, [&](const NodeEntry& node, int depth) {
      if (++summary.nodesVisited > summary.nodes) throw WalkOverrun{};
      if (depth > summary.maxDepth) summary.maxDepth = depth;
      if (depth < summary.minDepth) summary.minDepth = depth;
      ReadNode(source, node, limits, summary);
      ReadAsItem(source, node, summary);
    });
  } catch (const WalkOverrun&) {
    summary.walkOverrun = true;
  }
  CloseSource(source);
  return summary;
}

}  // namespace kestrova::fuzzing
