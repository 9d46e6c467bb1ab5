// Writes a large synthetic source with our PST writer, for measuring a whole
// recovery of it (README, "Measuring a large recovery"): mails spread over
// 100 folders, each with a 400-character body and a 20 KB attachment of its
// own bytes, until the file holds at least the size asked for.
//
//   make_large_source DIR GIB     -> DIR/kestrova-large-GIBgib.pst
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "synthetic_file.h"

namespace pw = kestrova::pstwriter;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_large_source DIR GIB\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  const double gib = std::atof(argv[2]);
  const std::uint64_t wanted = static_cast<std::uint64_t>(gib * (1ull << 30));
  const std::string path = (dir / ("kestrova-large-" + std::string(argv[2]) + "gib.pst")).string();
  auto store = pw::PstStore::Create(path, "Large source");
  std::vector<pw::Folder*> folders;
  for (int f = 0; f < 100; ++f) folders.push_back(&store->topFolder().AddSubfolder("Folder " + std::to_string(f)));
  pw::Bytes attachment(20000);
  std::uint64_t written = 0;  // the data put in, a lower bound of the file's size
  std::uint32_t m = 0;
  for (; written < wanted; ++m) {
    pw::Item item = kestrova::bench::SyntheticMail(*folders[m % folders.size()], m);
    for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 31 + m);
    item.AddAttachmentData("report-" + std::to_string(m) + ".bin", attachment);
    item.Save();
    written += attachment.size() + 1400;
    if (m % 20000 == 0) std::fprintf(stderr, "\r%u mails", m);
  }
  store->Close();
  std::fprintf(stderr, "\r%u mails, %ju bytes: %s\n", m, static_cast<std::uintmax_t>(std::filesystem::file_size(path)),
               path.c_str());
  return 0;
}
