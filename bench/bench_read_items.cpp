// Item reading benchmark: builds synthetic Unicode files with N messages
// (subject, sender, plain body, every tenth with an attachment of 20 KB kept
// in a subnode) and times ReadItem over every node of each file; then times
// compressed-RTF expansion and RTF-to-text conversion over documents of
// growing size. Prints items/s, MB/s of source read and the growth ratios.
//
//   bench_read_items [--sizes N,N,...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/pst_builder.h"
#include "items/read_item.h"
#include "items/rtf.h"

using namespace kestrova;
using namespace kestrova::fixture;
using Clock = std::chrono::steady_clock;

namespace {

std::string BuildFile(std::uint32_t messages, const std::string& dir) {
  PstBuilder b(PstFormat::Unicode, 1);
  Bytes store(24, 0);
  PutLe(store, 20, 0x8022, 4);
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)); };
  b.AddNode(0x21, pc({{0x35E0, 0x0102, store}}).data, 0, 0);
  b.AddNode(0x122, pc({{0x3001, 0x001F, Utf16Value("")}}).data, 0, 0x122);
  b.AddNode(0x8022, pc({{0x3001, 0x001F, Utf16Value("Top of Personal Folders")}}).data, 0, 0x122);
  const std::uint32_t folders = 100;
  for (std::uint32_t f = 0; f < folders; ++f)
    b.AddNode(((0x500 + f) << 5) | 2, pc({{0x3001, 0x001F, Utf16Value("Folder " + std::to_string(f))},
                                         {0x3602, 0x0003, U32Value(0)}}).data, 0, 0x8022);
  Bytes attachment(20000);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 31);
  auto attach = pc({{0x3704, 0x001F, Utf16Value("report.bin")}, {0x3701, 0x0102, attachment}});
  LtpNode table = BuildTableContext({{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x3704001F, 8, 4, 2}},
                                    {{U32Value(0x8025), U32Value(0), Utf16Value("report.bin")}});
  auto t = AddLtpNode(b, table);
  const std::uint64_t attachmentSubnodes = b.AddSubnodeLeaf({{0x671, t.data, t.subnodes}, {0x8025, attach.data, attach.subnodes}});
  for (std::uint32_t m = 0; m < messages; ++m) {
    const std::string n = std::to_string(m);
    auto data = pc({{0x001A, 0x001F, Utf16Value("IPM.Note")},
                    {0x0037, 0x001F, Utf16Value("Message number " + n)},
                    {0x0042, 0x001F, Utf16Value("Sender " + n)},
                    {0x0E06, 0x0040, U64Value(0x01D0000000000000ull + m)},
                    {0x1000, 0x001F, Utf16Value(std::string(400, 'b') + n)}});
    b.AddNode(((0x10000 + m) << 5) | 4, data.data, m % 10 == 0 ? attachmentSubnodes : 0, ((0x500 + m % folders) << 5) | 2);
  }
  const std::string path = dir + "/bench-items-" + std::to_string(messages) + ".pst";
  Bytes bytes = b.Build();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

class CountSink : public ByteSink {
 public:
  bool Write(const std::uint8_t*, std::size_t n) override {
    bytes += n;
    return true;
  }
  std::uint64_t bytes = 0;
};

// An LZFu stream of literals only (a control byte of 0 before every eight).
Bytes LiteralLzfu(const std::string& rtf) {
  Bytes v(16, 0);
  for (std::size_t i = 0; i < rtf.size(); i += 8) {
    v.push_back(0);
    for (std::size_t k = i; k < std::min(rtf.size(), i + 8); ++k) v.push_back(static_cast<std::uint8_t>(rtf[k]));
  }
  PutLe(v, 0, v.size() - 4, 4);
  PutLe(v, 4, rtf.size(), 4);
  PutLe(v, 8, 0x75465A4C, 4);
  return v;
}

std::string RtfDocument(std::size_t bytes) {
  std::string doc = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}";
  while (doc.size() < bytes) doc += "Caf\\'e9 au lait \\u8364? costs \\b two\\b0  euros.\\par\n";
  return doc + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes{12500, 25000, 50000, 100000};
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--sizes") {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(static_cast<std::uint32_t>(std::stoul(n)));
    }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";

  std::printf("ReadItem over every node (Unicode, 1 in 10 messages with a 20 KB attachment streamed)\n");
  std::printf("%10s %10s %9s %12s %9s %7s\n", "messages", "file MB", "read s", "items/s", "MB/s", "ratio");
  double previous = 0;
  for (std::uint32_t n : sizes) {
    const std::string path = BuildFile(n, dir);
    PstSource src;
    if (OpenSource(src, path) != 0) return 1;
    LoadIndexes(src);
    LoadNamedPropertyMap(src);
    const auto start = Clock::now();
    std::uint64_t items = 0, streamed = 0;
    ForEachNode(src, [&](const NodeEntry& node, int) {
      auto item = ReadItem(src, &node);
      if (!item) return;
      ++items;
      for (AttachmentRecord& a : item->attachments) {
        CountSink sink;
        if (!a.data) streamed += StreamAttachment(src, a, sink);
      }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = static_cast<double>(src.fileSize) / 1e6;
    std::printf("%10u %10.1f %9.3f %12.0f %9.1f %7s\n", n, mb, seconds, items / seconds, mb / seconds,
                previous > 0 ? std::to_string(seconds / previous).substr(0, 4).c_str() : "-");
    previous = seconds;
    CloseSource(src);
    std::remove(path.c_str());
  }

  std::printf("\nCompressed RTF: expansion and conversion to text\n");
  std::printf("%10s %12s %12s %7s\n", "RTF MB", "expand MB/s", "to-text MB/s", "ratio");
  previous = 0;
  for (std::size_t mb : {2, 4, 8, 16}) {
    const std::string doc = RtfDocument(mb << 20);
    const Bytes value = LiteralLzfu(doc);
    auto t0 = Clock::now();
    std::string rtf;
    DecompressRtf(value, rtf);
    auto t1 = Clock::now();
    std::string text;
    RtfToText(rtf, text);
    auto t2 = Clock::now();
    const double expand = std::chrono::duration<double>(t1 - t0).count();
    const double convert = std::chrono::duration<double>(t2 - t1).count();
    const double total = expand + convert;
    std::printf("%10zu %12.1f %12.1f %7s\n", mb, doc.size() / 1e6 / expand, doc.size() / 1e6 / convert,
                previous > 0 ? std::to_string(total / previous).substr(0, 4).c_str() : "-");
    previous = total;
  }
  return 0;
}
