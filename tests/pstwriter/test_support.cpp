/*
 * Checks a written store twice, first from its raw bytes at fixed offsets, then through the
 * project's own reader and strict checker, and reads nodes back in forms a test can compare. A
 * node id goes through FindNode to ReadNodeData or ReadProperties, with the node's subnode list
 * alongside; ReadMessage and FolderMessages build on NodeRows, FindProp and U32Of. Nothing is kept
 * between calls: the caller owns the PstSource, and its indexes must be loaded before the helpers
 * that take it are used. Absent nodes and values come back as empty results or marker values, not
 * as test failures.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <sstream>

#include "check/pst_check.h"
#include "pstwriter/checksum.h"

namespace kestrova::pstwriter::testing {
namespace {

// Reads a little-endian number: bytes 17 00 (hex) with width 2 give 23. The caller keeps off +
// width within the buffer and width at most 8.
std::uint64_t Le(const std::vector<std::uint8_t>& b, std::size_t off, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{b[off + i]} << (8 * i);
  return v;
}

std::string Hex(std::uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

}  // namespace

// A file that cannot be opened yields an empty vector, which CheckFileStructure then reports as
// too small.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string CheckFileStructure(const std::filesystem::path& path, bool wholeStore) {
  const auto file = ReadFileBytes(path);
  // The header and first map page are read at fixed offsets below, so this size test must come
  // first.
  if (file.size() < 0x4400 + 512) return "file too small";
  auto crc = [&](std::size_t off, std::size_t len) { return Crc32({file.data() + off, len}); };
  // Both CRCs start at byte 8: the partial one covers bytes 8 to 478, the full one bytes 8 to 523,
  // ending just before its own stored value at 524.
  if (Le(file, 4, 4) != crc(8, 471)) return "partial header CRC";
  if (Le(file, 524, 4) != crc(8, 516)) return "full header CRC";
  if (Le(file, 10, 2) != 23) return "not a Unicode file";
  const std::uint64_t eof = Le(file, 184, 8);
  if (eof != file.size()) return "end of file " + Hex(eof) + " but size " + Hex(file.size());
  // The size test above keeps this subtraction from wrapping, and a file that passes has at least
  // one section, so sections - 1 below cannot wrap either. One section gives 0x4400 + 0x3E000 =
  // 0x42400 bytes.
  if ((eof - 0x4400) % 0x3E000 != 0) return "file size not on a section boundary";
  const std::size_t sections = (eof - 0x4400) / 0x3E000;
  if (Le(file, 192, 8) != 0x4400 + (sections - 1) * 0x3E000) return "last AMap offset";

  std::uint64_t freeBytes = 0;
  for (std::size_t n = 0; n < sections; ++n) {
    const std::size_t at = 0x4400 + n * 0x3E000;
    if (file[at + 496] != 0x84 || file[at + 497] != 0x84) return "AMap type at " + Hex(at);
    if (Le(file, at + 500, 4) != crc(at, 496)) return "AMap CRC at " + Hex(at);
    if (Le(file, at + 504, 8) != at) return "AMap id at " + Hex(at);
    // One bit stands for 64 bytes, so the eight bits of the first byte cover the 512-byte map page
    // itself.
    if (file[at] != 0xFF) return "AMap does not map itself at " + Hex(at);
    // Sections 0, 8, 16 and so on carry a second page right after the first, which the second map
    // byte must mark as taken.
    if (n % 8 == 0) {
      if (file[at + 512 + 496] != 0x83 || Le(file, at + 512 + 500, 4) != crc(at + 512, 496)) return "PMap at " + Hex(at);
      if (file[at + 1] != 0xFF) return "PMap not marked at " + Hex(at);
    }
    // Each clear bit is 64 free bytes: a map byte of 0xF0 adds 256. The sum must match the
    // header's total.
    for (std::size_t i = 0; i < 496; ++i) freeBytes += 64 * (8 - std::popcount(file[at + i]));
  }
  if (Le(file, 200, 8) != freeBytes) return "free-space total " + Hex(Le(file, 200, 8)) + " vs " + Hex(freeBytes);

  // Finds the map bit of an offset, highest bit first. Offset 0x4400 + 0x3E000 + 576 is slot 9 of
  // section 1: byte 1 of that map, mask 0x40.
  auto allocated = [&](std::uint64_t off) {
    const std::size_t n = (off - 0x4400) / 0x3E000;
    const std::uint64_t slot = (off - 0x4400 - n * 0x3E000) / 64;
    return (file[0x4400 + n * 0x3E000 + slot / 8] & (0x80 >> (slot % 8))) != 0;
  };

  PstSource source;
  if (OpenSource(source, path.string()) != 0 || LoadIndexes(source) != 0) return "reader cannot load the indexes";
  for (const BlockRef& b : source.blocks) {
    // Data plus a 16-byte trailer, rounded up to 64: 48 bytes take 64, 49 take 128.
    const std::uint64_t total = (b.size + 16 + 63) / 64 * 64;
    if (b.offset % 64 != 0 || b.offset + total > file.size()) return "block placement " + Hex(b.id);
    for (std::uint64_t off = b.offset; off < b.offset + total; off += 64)
      if (!allocated(off)) return "block in free space " + Hex(b.id);
    // The trailer ends the rounded space instead of following the data: for a 100-byte block it
    // starts at 112, after 12 bytes of padding.
    const std::size_t trailer = b.offset + total - 16;
    if (Le(file, trailer, 2) != b.size) return "block size " + Hex(b.id);
    if (Le(file, trailer + 2, 2) != BlockSignature(b.offset, b.id)) return "block signature " + Hex(b.id);
    if (Le(file, trailer + 4, 4) != crc(b.offset, b.size)) return "block CRC " + Hex(b.id);
    if (Le(file, trailer + 8, 8) != b.id) return "block id " + Hex(b.id);
    if (b.references != 2) return "block reference count " + Hex(b.id);
  }
  if (source.report.duplicateNodes != 0) return "duplicate nodes";
  check::CheckOptions options;
  options.nodeDatabaseOnly = !wholeStore;
  const check::CheckReport strict = check::CheckPstFile(path.string(), options);
  // An empty string means success to callers, so a failed check that lists no problem still needs
  // a text.
  if (!strict.spotless())
    return strict.problems.empty() ? "strict check failed" : "strict check: " + check::FormatProblem(strict.problems.front());
  return "";
}

// ASSERT_EQ only returns from this function, not from the calling test, so callers must look at
// out.ok, which is set last.
void OpenWithReader(const std::filesystem::path& path, OpenedFile& out) {
  out.ok = false;
  ASSERT_EQ(OpenSource(out.source, path.string()), 0);
  ASSERT_EQ(LoadIndexes(out.source), 0);
  out.ok = true;
}

Bytes NodeData(const PstSource& source, std::uint32_t nid) {
  const NodeEntry* node = FindNode(source, nid);
  if (!node || !node->dataBlock) return {};
  Bytes out;
  ReadTarget target;
  target.output = &out;
  ReadNodeData(source, node->dataBlock, target);
  return out;
}

SubnodeList NodeSubnodes(const PstSource& source, std::uint32_t nid) {
  SubnodeList list;
  const NodeEntry* node = FindNode(source, nid);
  if (node && node->subnodeBlock) ReadSubnodes(source, node->subnodeBlock, list);
  return list;
}

// The reader hands rows over last first; reversing them restores the table's order.
std::vector<PropRow> NodeRows(const PstSource& source, std::uint32_t nid) {
  const NodeEntry* node = FindNode(source, nid);
  if (!node) return {};
  SubnodeList subnodes = NodeSubnodes(source, nid);
  auto rows = ReadProperties(source, node->dataBlockId, &subnodes);
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The high half of the tag is the id and the low half the type, and both must match: 0x67F20003 is
// id 0x67F2 of type 3. The result points into the row and lives no longer than it.
const PropValue* FindProp(const PropRow& row, std::uint32_t tag) {
  for (const PropValue& v : row.values)
    if (static_cast<std::uint32_t>(v.storedId) == (tag >> 16) && static_cast<std::uint32_t>(v.type) == (tag & 0xFFFF))
      return &v;
  return nullptr;
}

std::string Utf16ToUtf8(const Bytes& data) {
  std::string out;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint32_t c = data[i] | (data[i + 1] << 8);
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, written as F0 9F
    // 98 80. The extra step over i keeps the low half from being read again.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < data.size()) {
      const std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string SubjectText(const Bytes& data) {
  if (data.size() >= 4 && data[0] == 1 && data[1] == 0) return Utf16ToUtf8(Bytes(data.begin() + 4, data.end()));
  return Utf16ToUtf8(data);
}

// Matches the resolved id, while a stored id of 0x8000 or more keeps out an ordinary property with
// the same number.
const PropValue* FindNamed(const PropRow& row, std::uint32_t numericId, std::uint16_t type) {
  for (const PropValue& v : row.values)
    if (static_cast<std::uint32_t>(v.id) == numericId && v.storedId >= 0x8000 && static_cast<std::uint16_t>(v.type) == type)
      return &v;
  return nullptr;
}

std::string TextOf(const PropValue* value) {
  return value && value->data ? Utf16ToUtf8(*value->data) : std::string("<absent>");
}

// Values shorter than four bytes are filled with zeros at the top, so the single byte 05 reads as
// 5; an empty value counts as missing.
std::uint32_t U32Of(const PropValue* value) {
  if (!value || !value->data || value->data->empty()) return 0xDEADBEEF;
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < 4 && i < value->data->size(); ++i) x |= std::uint32_t{(*value->data)[i]} << (8 * i);
  return x;
}

MessageView ReadMessage(const PstSource& source, std::uint32_t nid) {
  MessageView view;
  const auto rows = NodeRows(source, nid);
  if (rows.empty()) return view;
  view.props = rows[0];
  const SubnodeList subnodes = NodeSubnodes(source, nid);
  auto tableRows = [&](std::uint32_t subnodeNid) {
    std::vector<PropRow> out;
    if (const SubnodeRef* table = FindSubnode(subnodes, subnodeNid)) {
      out = ReadProperties(source, table->block->id, &subnodes);
      std::reverse(out.begin(), out.end());
    }
    return out;
  };
  view.recipients = tableRows(0x692);
  // A row names its attachment's subnode in 0x67F20003. Rows whose subnode is not found are
  // skipped, so there can be fewer attachments than rows.
  for (const PropRow& row : tableRows(0x671)) {
    const SubnodeRef* attachment = FindSubnode(subnodes, U32Of(FindProp(row, 0x67F20003)));
    if (!attachment) continue;
    SubnodeList own;
    if (attachment->subnodeBlock) ReadSubnodes(source, attachment->subnodeBlock, own);
    // Subnode ids are unique only within one list, so an attachment with its own subnodes must be
    // read against those and not the message's.
    auto props = ReadProperties(source, attachment->block->id, attachment->subnodeBlock ? &own : &subnodes);
    if (!props.empty()) view.attachments.push_back(props[0]);
  }
  return view;
}

std::vector<std::uint32_t> FolderMessages(const PstSource& source, std::uint32_t folderNid) {
  std::vector<std::uint32_t> nids;
  // The contents table shares the folder's number and differs in the low five bits: folder 0x8022
  // has its table at 0x802E.
  for (const PropRow& row : NodeRows(source, (folderNid & ~0x1Fu) | 0x0E)) nids.push_back(U32Of(FindProp(row, 0x67F20003)));
  return nids;
}

bool HaveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns -1 when the pipe cannot be opened, leaving `output` untouched, and also when the shell
// ends by a signal.
int RunCommand(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer;
  std::string text;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  // The pipe is read to its end first, since a child still writing could block or be stopped by a
  // closed pipe.
  const int status = ::pclose(pipe);
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrova::pstwriter::testing
