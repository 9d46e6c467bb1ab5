// kestrova inspect: what the reader finds in a file's header and indexes.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "reader/pst.h"

namespace kestrova::cli {

namespace {

// The returned names are string literals, so nobody has to free them, and an unlisted method gives
// "unknown" rather than null. Callers can pass the result straight to printf's %s.
const char* EncodingName(int method) {
  switch (method) {
    case 0: return "none";
    case 1: return "permute";
    case 2: return "cyclic";
    default: return "unknown";
  }
}

// The low byte comes first: 0x4D53 splits into 0x53 and 0x4D and reads "SM".
std::string ClientName(std::uint16_t magic) {
  std::string s;
  s.push_back(static_cast<char>(magic & 0xFF));
  s.push_back(static_cast<char>(magic >> 8));
  // Bytes outside printable ASCII become '?'. Where char is signed, a byte of 0x80 or more is
  // negative and falls under the first test, elsewhere under the second. This also keeps the
  // string valid UTF-8, without which the JSON dump would throw.
  for (char& c : s)
    if (c < 0x20 || c > 0x7E) c = '?';
  return s;
}

std::string Hex(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the closing zero, 19 bytes in all.
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

nlohmann::ordered_json Describe(const PstSource& src, int loadResult, int namedResult, bool withTree) {
  nlohmann::ordered_json j;
  j["file"] = src.path;
  j["format"] = FormatName(src.format);
  j["version"] = src.version;
  j["client"] = ClientName(src.clientMagic);
  j["fileSize"] = src.fileSize;
  // The method in the header and the one the reader used are kept apart because they can differ.
  // The name follows the used one: header 1 with used 2 is shown as "cyclic".
  j["encoding"] = {{"header", src.headerCryptMethod}, {"used", src.encodingMethod}, {"name", EncodingName(src.encodingMethod)}};
  j["blockIndexRoot"] = {{"offset", src.blockIndexRootOffset}, {"id", src.blockIndexRootId}};
  j["nodeIndexRoot"] = {{"offset", src.nodeIndexRootOffset}, {"id", src.nodeIndexRootId}};
  j["load"] = {{"result", loadResult},
               {"blocks", src.blocks.size()},
               {"nodes", src.nodes.size()},
               {"pagesRead", src.report.pagesRead},
               {"pagesRejected", src.report.pagesRejected},
               {"duplicateNodes", src.report.duplicateNodes},
               {"pendingJoinedTop", src.report.pendingJoinedTop},
               {"cyclesCut", src.report.cyclesCut}};
  j["namedProperties"] = {{"result", namedResult}, {"entries", src.namedProps.size()}};
  auto top = nlohmann::ordered_json::array();
  // The top level is a chain linked through nextSibling and ended by null. An empty chain leaves
  // an empty array, not a JSON null.
  for (const NodeEntry* n = src.firstTopNode; n; n = n->nextSibling) top.push_back(n->id);
  j["topLevel"] = top;
  if (withTree) {
    auto nodes = nlohmann::ordered_json::array();
    // The list is flat and the depth is ignored; the parent id carries the hierarchy. An id of 0
    // stands for a missing parent or block.
    ForEachNode(src, [&](const NodeEntry& n, int) {
      nodes.push_back({{"id", n.id},
                       {"parent", n.parent ? n.parent->id : 0},
                       {"dataBlock", n.dataBlock ? n.dataBlock->id : 0},
                       {"subnodeBlock", n.subnodeBlock ? n.subnodeBlock->id : 0},
                       {"children", n.childCount}});
    });
    j["nodes"] = nodes;
  }
  return j;
}

void PrintText(const PstSource& src, int loadResult, int namedResult, bool withTree) {
  std::printf("File: %s\n", src.path.c_str());
  std::printf("Format: %s (version %d, client %s), %llu bytes\n", FormatName(src.format), src.version,
              ClientName(src.clientMagic).c_str(), static_cast<unsigned long long>(src.fileSize));
  std::printf("Encoding: header %d, used %d (%s)\n", src.headerCryptMethod, src.encodingMethod,
              EncodingName(src.encodingMethod));
  std::printf("Block index root: offset %s, id %s\n", Hex(src.blockIndexRootOffset).c_str(), Hex(src.blockIndexRootId).c_str());
  std::printf("Node index root: offset %s, id %s\n", Hex(src.nodeIndexRootOffset).c_str(), Hex(src.nodeIndexRootId).c_str());
  std::printf("Index load: result %d, %zu blocks, %zu nodes, %llu pages read, %llu rejected\n", loadResult,
              src.blocks.size(), src.nodes.size(), static_cast<unsigned long long>(src.report.pagesRead),
              static_cast<unsigned long long>(src.report.pagesRejected));
  // The line appears when either count is nonzero and then prints both, so one of them may read 0.
  if (src.report.pendingJoinedTop || src.report.cyclesCut)
    std::printf("Repairs: %llu nodes without a parent joined the top level, %llu cycles cut\n",
                static_cast<unsigned long long>(src.report.pendingJoinedTop),
                static_cast<unsigned long long>(src.report.cyclesCut));
  // Here 0 means failure, the reverse of loadResult, where 0 is success.
  std::printf("Named properties: %zu%s\n", src.namedProps.size(), namedResult ? "" : " (map not found)");
  std::printf("Top-level nodes:\n");
  for (const NodeEntry* n = src.firstTopNode; n; n = n->nextSibling)
    std::printf("  %s  data %s  subnodes %s  children %d\n", Hex(n->id).c_str(),
                Hex(n->dataBlock ? n->dataBlock->id : 0).c_str(), Hex(n->subnodeBlock ? n->subnodeBlock->id : 0).c_str(),
                n->childCount);
  if (withTree) {
    std::printf("Node tree:\n");
    ForEachNode(src, [](const NodeEntry& n, int depth) {
      // An empty string padded to a computed width makes the indent: depth 0 gives 2 spaces, depth
      // 3 gives 8.
      std::printf("%*s%s  data %s  subnodes %s  children %d\n", 2 + 2 * depth, "", Hex(n.id).c_str(),
                  Hex(n.dataBlock ? n.dataBlock->id : 0).c_str(), Hex(n.subnodeBlock ? n.subnodeBlock->id : 0).c_str(),
                  n.childCount);
    });
  }
}

}  // namespace

int Inspect(const std::vector<std::string>& args) {
  std::string file;
  bool json = false, tree = false;
  // Options and the file may come in any order. An empty argument before the file leaves the name
  // empty and so ends at the usage message. A file whose name starts with '-' has to be written
  // with a path, as ./-name.
  for (const std::string& a : args) {
    if (a == "--json") json = true;
    else if (a == "--tree") tree = true;
    else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "kestrova inspect: unknown option '%s'\n", a.c_str());
      return 2;
    } else if (file.empty()) file = a;
    else {
      std::fprintf(stderr, "kestrova inspect: only one file at a time\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: kestrova inspect FILE [--json] [--tree]\n");
    return 2;
  }
  PstSource src;
  if (OpenSource(src, file) != 0) {
    std::fprintf(stderr, "kestrova: cannot open '%s' (missing, not a regular file, or in use by another program)\n",
                 file.c_str());
    return 1;
  }
  // Neither result ends the command here, so a damaged file still gets its header facts and
  // whatever was loaded printed.
  const int loadResult = LoadIndexes(src);
  const int namedResult = LoadNamedPropertyMap(src);
  // JSON output includes the node tree whether or not --tree was given; the option affects the
  // text form.
  if (json) std::cout << Describe(src, loadResult, namedResult, true).dump(2) << "\n";
  else PrintText(src, loadResult, namedResult, tree);
  // This test follows the printing on purpose: the header facts are on the standard output before
  // the error is reported.
  if (src.format == PstFormat::Unknown) {
    std::fprintf(stderr, "kestrova: '%s' is not a PST or OST file this reader knows (version %d)\n", file.c_str(),
                 src.version);
    return 1;
  }
  // A missing named property map does not change the exit status.
  return loadResult == 0 ? 0 : 1;
}

}  // namespace kestrova::cli
