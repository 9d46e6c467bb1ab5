/*
 * Makes mails whose content follows from their number alone, so equal arguments give the same
 * mails, and deals them out in turn over new folders of a fresh store. Each mail may gain an
 * attachment before it is saved, and the store is closed before its path is returned.
 */
#include "synthetic_file.h"

#include <fstream>
#include <memory>
#include <vector>

#include "pstwriter/store.h"

namespace kestrova::bench {

pstwriter::Item SyntheticMail(pstwriter::Folder& folder, std::uint32_t m) {
  const std::string n = std::to_string(m);
  pstwriter::Item item = folder.AddItem(pstwriter::item_type::kMail);
  item.SetSubject("Message number " + n);
  item.SetSender("Sender " + n, "sender" + n + "@example.com");
  item.SetDeliveryTime(0x01D0000000000000ull + m);
  item.SetBody(std::string(400, 'b') + n);
  return item;
}

std::string BuildMessageFile(std::uint32_t messages, const std::string& dir, int folderCount) {
  namespace pw = kestrova::pstwriter;
  // Only a folder count other than 100 shows in the name: 5000 mails in 20 folders give
  // kestrova-bench-5000-in-20.pst.
  const std::string path = dir + "/kestrova-bench-" + std::to_string(messages) +
                           (folderCount == 100 ? std::string() : "-in-" + std::to_string(folderCount)) + ".pst";
  const std::string attachment = dir + "/kestrova-bench-report.bin";
  {
    std::ofstream out(attachment, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 20000; ++i) out.put(static_cast<char>(i * 31));
  }
  std::remove(path.c_str());
  auto store = pw::PstStore::Create(path, "Benchmark");
  std::vector<pw::Folder*> folders;
  for (int f = 0; f < folderCount; ++f) folders.push_back(&store->topFolder().AddSubfolder("Folder " + std::to_string(f)));
  for (std::uint32_t m = 0; m < messages; ++m) {
    // With 100 folders, mail 250 goes into folder 50. The modulo needs at least one folder
    // whenever there are mails.
    pw::Item item = SyntheticMail(*folders[m % folders.size()], m);
    if (m % 10 == 0) item.AddAttachmentFromFile(attachment);
    item.Save();
  }
  store->Close();
  std::remove(attachment.c_str());
  return path;
}

}  // namespace kestrova::bench
