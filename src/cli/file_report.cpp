// kestrova inspect: what the reader finds in a file's header and indexes.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "items/read_item.h"
#include "job/source_check.h"
#include "reader/pst.h"

namespace kestrova::cli {

namespace {

// Opens a source, loads its indexes and named properties, and prints either a summary of them or a
// list of the items. The summary has a JSON and a text form, built separately from the same source
// structure, so a figure added to one has to be added to the other by hand. The deep scan's part
// is split off into two functions declared in the shared header, which other commands can use as
// well. Items are instead described once as JSON, and the text line is taken from that.
const char* EncodingName(int method) {
  switch (method) {
    case 0: return "none";
    case 1: return "permute";
    case 2: return "cyclic";
    default: return "unknown";
  }
}

// The low byte comes first, so 0x4D53 gives "SM". A byte outside printable ASCII becomes '?'; one
// of 0x80 or more is caught by either test, depending on whether char is signed.
std::string ClientName(std::uint16_t magic) {
  std::string s;
  s.push_back(static_cast<char>(magic & 0xFF));
  s.push_back(static_cast<char>(magic >> 8));
  for (char& c : s)
    if (c < 0x20 || c > 0x7E) c = '?';
  return s;
}

// Needs at most 19 bytes: "0x", 16 digits and the closing zero.
std::string Hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The type is used as an index without a check, so callers must keep it from 0 to 6, as both loops
// here do. The order of the names has to match that of the scan's page counters.
const char* PageTypeName(int type) {
  static const char* const kNames[7] = {"blockIndex", "nodeIndex", "freeMap", "pageMap", "allocationMap",
                                        "freePageMap", "densityList"};
  return kNames[type];
}

}  // namespace

nlohmann::ordered_json DescribeScan(const DeepScanReport& s) {
  nlohmann::ordered_json j;
  j["ran"] = s.ran;
  // A scan that did not run is described by "ran": false alone, so readers of the JSON must not
  // expect the other keys then.
  if (!s.ran) return j;
  j["forced"] = s.forced;
  j["format"] = FormatName(s.format);
  j["formatLearned"] = s.formatLearned;
  j["bytesScanned"] = s.bytesScanned;
  j["seconds"] = s.seconds;
  nlohmann::ordered_json pages;
  // All seven types are listed, even those with no pages; the text form leaves such types out.
  for (int t = 0; t < 7; ++t) pages[PageTypeName(t)] = {{"intact", s.pagesIntact[t]}, {"badCrc", s.pagesBadCrc[t]}};
  j["pages"] = pages;
  j["blocks"] = {{"intact", s.blocksIntact}, {"badCrc", s.blocksBadCrc}, {"added", s.blocksAdded},
                 {"fromPages", s.blocksFromPages}};
  j["fromScanAlone"] = {{"blockIndex", s.blockRootFromScan}, {"nodeIndex", s.nodeRootFromScan}};
  j["nodes"] = {{"fromPages", s.nodesFromPages},     {"orphanMessages", s.orphanMessages},
                {"subnodesTied", s.subnodesTied},    {"orphanDuplicates", s.orphanDuplicates},
                {"placedByTables", s.placedByTables}, {"madeFolders", s.madeFolders},
                {"relocated", s.relocated}};
  j["deleted"] = {{"found", s.deletedFound}, {"freedMessages", s.orphanDeleted}, {"kept", s.deletedKept}};
  return j;
}

// Prints nothing at all when no scan ran, so callers need not test for it.
void PrintScan(const DeepScanReport& s) {
  if (!s.ran) return;
  // The counters are fixed-width integers, while %llu needs an unsigned long long; every such
  // argument goes through this.
  auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("Deep scan%s: %s%s, %llu bytes in %.3f s\n", s.forced ? " (asked for)" : " (damage found)",
              FormatName(s.format), s.formatLearned ? " (learned from the scan)" : "", u(s.bytesScanned), s.seconds);
  std::printf("  pages (intact/bad CRC):");
  for (int t = 0; t < 7; ++t)
    if (s.pagesIntact[t] || s.pagesBadCrc[t]) std::printf(" %s %llu/%llu", PageTypeName(t), u(s.pagesIntact[t]), u(s.pagesBadCrc[t]));
  std::printf("\n  blocks: %llu intact, %llu bad CRC; %llu index entries added or mended, %llu from pages no root reaches\n",
              u(s.blocksIntact), u(s.blocksBadCrc), u(s.blocksAdded), u(s.blocksFromPages));
  // The line appears only if at least one index was rebuilt this way, and names just the ones that
  // were.
  if (s.blockRootFromScan || s.nodeRootFromScan)
    std::printf("  rebuilt from the scan alone (no root held):%s%s\n", s.blockRootFromScan ? " block index" : "",
                s.nodeRootFromScan ? " node index" : "");
  std::printf("  nodes: %llu from pages no root reaches, %llu orphan messages (%llu with subnodes, %llu older copies dropped)\n",
              u(s.nodesFromPages), u(s.orphanMessages), u(s.subnodesTied), u(s.orphanDuplicates));
  std::printf("  placed: %llu by folder tables, %llu in made folders (%llu made)\n", u(s.placedByTables),
              u(s.relocated), u(s.madeFolders));
  std::printf("  deleted: %llu nodes on stale pages, %llu messages in freed blocks, %llu recovered\n",
              u(s.deletedFound), u(s.orphanDeleted), u(s.deletedKept));
}

namespace {

// Takes the results of the two loading steps as arguments, since the source itself does not tell
// them. The load result is nonzero on failure, whereas the named property result is zero when the
// map was not found.
nlohmann::ordered_json Describe(const PstSource& src, int loadResult, int namedResult, bool withTree) {
  nlohmann::ordered_json j;
  j["file"] = src.path;
  j["format"] = FormatName(src.format);
  j["version"] = src.version;
  j["client"] = ClientName(src.clientMagic);
  j["fileSize"] = src.fileSize;
  // The method in the header and the one used for reading can differ, so both are given; the name
  // belongs to the one used.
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
  j["deepScan"] = DescribeScan(src.scan);
  auto top = nlohmann::ordered_json::array();
  for (const NodeEntry* n = src.firstTopNode; n; n = n->nextSibling) top.push_back(n->id);
  j["topLevel"] = top;
  if (withTree) {
    auto nodes = nlohmann::ordered_json::array();
    // The nodes go into a flat array, and the parent ids carry the tree. An id of 0 stands for no
    // parent, no data block or no subnode block.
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
  // Left out when both counts are zero, unlike the JSON form, which has them in every case.
  if (src.report.pendingJoinedTop || src.report.cyclesCut)
    std::printf("Repairs: %llu nodes without a parent joined the top level, %llu cycles cut\n",
                static_cast<unsigned long long>(src.report.pendingJoinedTop),
                static_cast<unsigned long long>(src.report.cyclesCut));
  PrintScan(src.scan);
  std::printf("Named properties: %zu%s\n", src.namedProps.size(), namedResult ? "" : " (map not found)");
  std::printf("Top-level nodes:\n");
  for (const NodeEntry* n = src.firstTopNode; n; n = n->nextSibling)
    std::printf("  %s  data %s  subnodes %s  children %d\n", Hex(n->id).c_str(),
                Hex(n->dataBlock ? n->dataBlock->id : 0).c_str(), Hex(n->subnodeBlock ? n->subnodeBlock->id : 0).c_str(),
                n->childCount);
  if (withTree) {
    std::printf("Node tree:\n");
    ForEachNode(src, [](const NodeEntry& n, int depth) {
      // The empty string padded to the given width makes the indent: depth 0 gives 2 spaces, depth
      // 3 gives 8.
      std::printf("%*s%s  data %s  subnodes %s  children %d\n", 2 + 2 * depth, "", Hex(n.id).c_str(),
                  Hex(n.dataBlock ? n.dataBlock->id : 0).c_str(), Hex(n.subnodeBlock ? n.subnodeBlock->id : 0).c_str(),
                  n.childCount);
    });
  }
}

// FILETIME (100 ns since 1601) as "YYYY-MM-DD HH:MM:SS" UTC; empty when absent or out of range.
std::string FileTimeText(const Blob& value) {
  // A value with fewer than 8 bytes is treated like an absent one, since U64 reads 8 bytes from
  // the start.
  if (!value || value->size() < 8) return "";
  const std::uint64_t ticks = LeReader(*value).U64(0);
  const std::uint64_t kUnixEpoch = 116444736000000000ull;
  // Times before 1970 give an empty text as well, so the arithmetic below has no negative numbers
  // to divide. The upper bound, 8000 years of 366 days, ends in the year 9986 and so keeps the
  // year to four digits.
  if (ticks < kUnixEpoch || ticks > kUnixEpoch + 10000000ull * 86400ull * 366ull * 8000ull) return "";
  // Fractions of a second are dropped, not rounded.
  std::int64_t seconds = static_cast<std::int64_t>((ticks - kUnixEpoch) / 10000000ull);
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  // Days now count from 1 March of year 0, so a leap day is the last day of its year. An era is
  // 400 years, or 146097 days. For 2000-02-29, day 11016 since 1970 becomes 730484, which gives
  // era 4 and day 146096 within it.
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  // The divisions take out the leap days before dividing by 365. In the example, (146096 - 100 + 4
  // - 1) / 365 gives year 399 of the era, and the next line gives day 365 of that year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and 153 is the length of each run of five months from
  // there. Day 365 gives month 11, day 29, which the next lines turn into February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the 1 added: 399 +
  // 1600 + 1 is 2000.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

nlohmann::ordered_json DescribeItem(const PstSource& src, const NodeEntry& node, ItemRecord& item) {
  nlohmann::ordered_json j;
  j["id"] = node.id;
  j["kind"] = item.kind;
  j["class"] = item.classText.value_or("");
  // The display name serves items without a mail subject; a subject replaces it whenever present,
  // even if it is empty.
  std::string title = item.displayName.value_or("");
  if (item.mail && item.mail->subject) title = item.mail->subject->text;
  j["title"] = title;
  j["sender"] = item.mail ? item.mail->senderName.value_or("") : "";
  j["delivered"] = item.mail ? FileTimeText(item.mail->deliveryTime) : "";
  auto attachments = nlohmann::ordered_json::array();
  for (AttachmentRecord& a : item.attachments) {
    // Data already held in memory gives its size directly. Otherwise the attachment is streamed
    // into a sink just to learn its length, so listing a file with large attachments can take
    // time. With neither data nor a block id the size is 0.
    std::uint64_t size = a.data ? a.data->size() : 0;
    if (!a.data && a.dataBlockId) {
      CountingSink sink;
      size = StreamAttachment(src, a, sink);
    }
    attachments.push_back({{"name", a.longFileName.value_or(a.fileName.value_or(""))}, {"size", size}});
  }
  j["attachments"] = attachments;
  return j;
}

// Text lines are printed as each item is read, but JSON is collected and printed after the walk,
// so it is one valid array, and an empty one when there are no items.
void PrintItems(const PstSource& src, bool json) {
  auto all = nlohmann::ordered_json::array();
  ForEachNode(src, [&](const NodeEntry& node, int) {
    std::unique_ptr<ItemRecord> item = ReadItem(src, &node);
    // Nodes for which no item is read are passed over without a message.
    if (!item) return;
    nlohmann::ordered_json j = DescribeItem(src, node, *item);
    if (json) {
      all.push_back(std::move(j));
      return;
    }
    // Fields are separated by tabs, with one more field for each attachment, so the number of
    // columns varies from line to line.
    std::printf("%s\tkind %d\t%s\t%s\t%s\t%s", Hex(node.id).c_str(), j["kind"].get<int>(),
                j["class"].get<std::string>().c_str(), j["title"].get<std::string>().c_str(),
                j["sender"].get<std::string>().c_str(), j["delivered"].get<std::string>().c_str());
    for (const auto& a : j["attachments"])
      std::printf("\t[%s %llu]", a["name"].get<std::string>().c_str(),
                  static_cast<unsigned long long>(a["size"].get<std::uint64_t>()));
    std::printf("\n");
  });
  if (json) std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

// The order matters: the source is examined, opened, its indexes loaded, and only then its named
// properties read, as the later steps work on what the earlier ones put into src.
int Inspect(const InspectOptions& options) {
  const std::string& file = options.file;
  const bool json = options.json;
  if (auto failed = FailOnSource(file, json)) return *failed;
  PstSource src;
  // The source passed the examination above, so it is examined once more to find a cause; if that
  // finds none, it is reported as being in use.
  if (OpenSource(src, file) != 0) {
    const auto failure = ExamineSource(file);
    return Fail(json, file, failure ? failure->cause : "Selected Source File in use.",
                failure ? failure->outcome : "source-in-use", kExitFailed);
  }
  const int loadResult = LoadIndexesOrScan(src, options.scan);
  if (src.format == PstFormat::Unknown)
    return Fail(json, file, "a PST or OST format this reader does not know (version " + std::to_string(src.version) + ")",
                "unknown-format", kExitFailed);
  const int namedResult = LoadNamedPropertyMap(src);
  // Listing the items replaces the summary altogether, so --tree has no effect with it. The JSON
  // summary includes the nodes even without --tree.
  if (options.items) PrintItems(src, json);
  else if (json) std::cout << JsonText(Describe(src, loadResult, namedResult, true));
  else PrintText(src, loadResult, namedResult, options.tree);
  // A failed index load still prints what was found, and shows only in the exit status and the
  // load result. A missing named property map does not change the status.
  return loadResult == 0 ? 0 : 1;
}

}  // namespace kestrova::cli
