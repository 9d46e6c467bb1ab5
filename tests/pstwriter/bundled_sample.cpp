/*
 * Builds a sample PST store through the writer's public interface, then makes a damaged copy by
 * zeroing parts of the finished file. WriteSoundSample fills the mail, contact, calendar, task,
 * note and journal folders with fixed texts and closes the store. WriteDamagedSample must run
 * after it on the same folder, since it reads that file and finds its targets through the index
 * roots in the header. A fixed seed and fixed times keep the bytes the same from run to run, so
 * any change to the content here also changes the files compared with it.
 */
#include "bundled_sample.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pstwriter/contact_fields.h"
#include "pstwriter/store.h"
#include "pstwriter/tags.h"

namespace kestrova::pstwriter::sample {
namespace {

// 2024-03-04 09:00:00 UTC, and steps from it.
constexpr std::int64_t kBase = 1709542800;
// Converts an hour offset from kBase to a FILETIME. At(0) is 09:00 on 4 March 2024 and At(26) is
// 11:00 on 5 March.
std::uint64_t At(int hours) { return FileTimeFromUnixSeconds(kBase + 3600LL * hours); }

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A small valid PNG (1x1, one red pixel).
Bytes TinyPng() {
  return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
          0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
          0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
          0x44, 0xAE, 0x42, 0x60, 0x82};
}

// A spreadsheet-like text large enough to need a data tree.
Bytes Figures() {
  // The rows are computed from the loop counters, not drawn at random, so the attachment is the
  // same on every run. There are 12 * 4 * 6 = 288 of them, and the first is
  // "2023-1;North;138;4138", from 100 + 38 and 4000 + 138.
  std::string csv = "month;region;orders;revenue\r\n";
  const char* regions[] = {"North", "South", "East", "West"};
  for (int m = 1; m <= 12; ++m)
    for (int r = 0; r < 4; ++r)
      for (int week = 1; week <= 6; ++week)
        csv += "2023-" + std::to_string(m) + ";" + regions[r] + ";" + std::to_string(100 + (m * 37 + r * 11 + week) % 250) +
               ";" + std::to_string(4000 + (m * 131 + r * 71 + week * 7) % 9000) + "\r\n";
  return TextBytes(csv);
}

// The texts of one mail. The pointers are not owned and must stay valid until SaveMail returns,
// which string literals do. A null cc means that no copy recipient is added.
struct Mail {
  const char* subject;
  const char* fromName;
  const char* fromAddress;
  const char* to;
  const char* cc;
  const char* body;
  const char* html;  // null: plain only
  int hour;
  bool unread;
};

// Creates one mail from its texts. The extra callback runs after the common properties are set and
// before Save, so that what it adds, such as an attachment, is saved with the item.
void SaveMail(Folder& folder, const Mail& m, const std::function<void(Item&)>& extra = nullptr) {
  Item item = folder.AddItem(item_type::kMail);
  item.SetSubject(m.subject);
  item.SetSender(m.fromName, m.fromAddress);
  item.AddRecipient(m.to, recipient_type::kTo);
  if (m.cc) item.AddRecipient(m.cc, recipient_type::kCc);
  item.SetBody(m.body);
  if (m.html) item.SetHtmlBody(m.html);
  // 600000000 steps of 100 nanoseconds are one minute, so a mail counts as sent three minutes
  // before it arrives: with hour 1 it is delivered at 10:00 and submitted at 09:57.
  item.SetSubmitTime(At(m.hour) - 600000000ull * 3);
  item.SetDeliveryTime(At(m.hour));
  item.SetUnread(m.unread);
  if (extra) extra(item);
  item.Save();
}

// Saves one contact. The full name serves as both subject and display name, while the file-under
// text turns it round: "Maria" and "Lopez" give "Maria Lopez" and "Lopez, Maria".
void Contact(Folder& folder, const char* given, const char* surname, const char* company, const char* email,
             const char* phone, const char* city, int gender) {
  Item c = folder.AddItem(item_type::kContact);
  const std::string full = std::string(given) + " " + surname;
  c.SetSubject(full);
  PutContactField(c, 0x6004004D, given);                                          // given name
  PutContactField(c, 0x60040083, surname);                                        // surname
  PutContactField(c, 0x6004004B, full);                                           // display name
  PutContactField(c, 0x60040051, std::string(surname) + ", " + given);            // file under
  PutContactField(c, 0x6004002D, company);                                        // company
  PutContactField(c, 0x60040035, email);                                          // e-mail address
  PutContactField(c, 0x6004001E, phone);                                          // business phone
  PutContactField(c, 0x6004000E, city);                                           // city
  // Passed as a 32-bit integer, unlike the other fields here, which are text.
  PutContactField(c, 0x60040054, std::int32_t{gender});                           // gender
  PutContactField(c, 0x0B, std::string("Met at the ") + city + " trade fair.");  // body
  c.Save();
}

}  // namespace

void WriteSoundSample(const std::filesystem::path& dir) {
  StoreOptions options;
  // Without a fixed seed and time the store could differ from run to run, and a comparison byte
  // for byte would fail.
  options.seed = 0x4B657374726F7661ull;
  options.fixedTime = At(0);
  auto store = PstStore::Create((dir / kSoundName).string(), "Kestrova Sample", options);
  Folder& top = store->topFolder();

  // The bundled sample test counts what pffexport finds in this folder: six mails and the Projects
  // folder. A mail added or removed here needs that count changed too.
  Folder& inbox = top.AddSubfolder("Inbox", folder_type::kInbox);
  SaveMail(inbox, {"Quarterly figures", "Maria Lopez", "maria.lopez@example.com", "Team <team@example.com>", nullptr,
                   "Hello team,\r\n\r\nthe figures for last year are attached.\r\n\r\nMaria", nullptr, 1, false},
           [](Item& item) { item.AddAttachmentData("figures-2023.csv", Figures()); });
  SaveMail(inbox, {"Grüße aus München", "Jürgen Weiß", "juergen.weiss@example.de", "Anna Schmidt <anna@example.com>",
                   "Team <team@example.com>", "Hallo Anna,\r\n\r\nviele Grüße aus München!\r\n\r\nJürgen",
                   "<html><body><p>Hallo Anna,</p><p>viele <b>Grüße</b> aus München!</p><p>Jürgen</p></body></html>",
                   2, true});
  SaveMail(inbox, {"Привет из Москвы", "Иван Петров", "ivan.petrov@example.ru", "anna@example.com", nullptr,
                   "Здравствуйте, Анна!\r\n\r\nОтчёт будет готов в пятницу.\r\n\r\nИван", nullptr, 3, false});
  // The HTML body shows its picture through "cid:logo", which has to match the content ID "logo"
  // given as the last argument of the attachment below.
  SaveMail(inbox, {"東京からのお知らせ", "佐藤 花子", "hanako.sato@example.jp", "anna@example.com", nullptr,
                   "アンナさん、\r\n\r\n来週の会議の資料を送ります。\r\n\r\n佐藤",
                   "<html><body><p>アンナさん、</p><p>来週の<b>会議</b>の資料を送ります。</p>"
                   "<p><img src=\"cid:logo\"></p></body></html>",
                   4, true},
           [](Item& item) { item.AddAttachmentData("logo.png", TinyPng(), "image/png", "logo"); });
  SaveMail(inbox, {"مرحبا من القاهرة", "أحمد علي", "ahmed.ali@example.eg", "anna@example.com", nullptr,
                   "مرحبا آنا،\r\n\r\nسنلتقي يوم الأحد.\r\n\r\nأحمد", nullptr, 5, false});
  SaveMail(inbox, {"Καλημέρα από την Αθήνα", "Νίκος Παππάς", "nikos@example.gr", "anna@example.com", nullptr,
                   "Καλημέρα Άννα,\r\n\r\nτα λέμε σύντομα.\r\n\r\nΝίκος", nullptr, 6, false});

  // Nested folders make the readers follow more than one level: the kick-off notes lie in
  // Inbox/Projects/Kestrel.
  Folder& projects = inbox.AddSubfolder("Projects");
  Folder& kestrel = projects.AddSubfolder("Kestrel");
  SaveMail(kestrel, {"Kestrel: kick-off notes", "Tom Baker", "tom.baker@example.com", "team@example.com", nullptr,
                     "Notes from the kick-off:\r\n- scope agreed\r\n- next review in two weeks\r\n", nullptr, 7, false},
           [](Item& item) { item.AddAttachmentData("notes.txt", TextBytes("Scope: recovery of mail.\r\nOwner: Tom.\r\n")); });
  SaveMail(kestrel, {"Re: Kestrel: kick-off notes", "Anna Schmidt", "anna@example.com", "tom.baker@example.com",
                     nullptr, "Thanks, Tom. Looks good to me.", nullptr, 8, true});
  Folder& archive = projects.AddSubfolder("Archive 2023");
  SaveMail(archive, {"Year-end summary", "Maria Lopez", "maria.lopez@example.com", "anna@example.com", nullptr,
                     "A short summary of the year is below.\r\n\r\nThank you all!", nullptr, 9, false});

  Folder& sent = top.AddSubfolder("Sent Items", folder_type::kSentItems);
  SaveMail(sent, {"Meeting on Thursday", "Anna Schmidt", "anna@example.com", "Tom Baker <tom.baker@example.com>",
                  "maria.lopez@example.com", "Hi Tom,\r\n\r\ncan we meet on Thursday at 10?\r\n\r\nAnna",
                  "<html><body><p>Hi Tom,</p><p>can we meet on <i>Thursday at 10</i>?</p><p>Anna</p></body></html>",
                  10, false});

  Folder& contacts = top.AddSubfolder("Contacts", folder_type::kContacts);
  Contact(contacts, "Maria", "Lopez", "Lopez Consulting", "maria.lopez@example.com", "+34 91 555 0100", "Madrid", 1);
  Contact(contacts, "Jürgen", "Weiß", "Weiß GmbH", "juergen.weiss@example.de", "+49 89 555 0101", "München", 2);
  Contact(contacts, "花子", "佐藤", "佐藤商事", "hanako.sato@example.jp", "+81 3 5555 0102", "東京", 1);

  Folder& calendar = top.AddSubfolder("Calendar", folder_type::kCalendar);
  struct Appointment {
    const char* subject;
    const char* body;
    int hour;
    bool allDay;
  };
  // The hours count from kBase, so 26 is 11:00 on 5 March, 48 is 09:00 on 6 March and 75 is 12:00
  // on 7 March.
  const Appointment appointments[] = {{"Project review", "Review of the Kestrel milestones.", 26, false},
                                      {"Company holiday", "Office closed.", 48, true},
                                      {"Dentist", "Bring the insurance card.", 75, false}};
  for (const Appointment& a : appointments) {
    Item item = calendar.AddItem(item_type::kAppointment);
    item.SetSubject(a.subject);
    item.SetBody(a.body);
    item.SetStart(At(a.hour));
    item.SetAllDayEvent(a.allDay);
    item.SetUnread(true);
    item.Save();
  }

  Folder& tasks = top.AddSubfolder("Tasks", folder_type::kTasks);
  const std::pair<const char*, const char*> taskTexts[] = {
      {"Send the figures to the auditors", "Before the end of the month."},
      {"Book the meeting room", "Room 3 for Thursday."}};
  for (const auto& [subject, body] : taskTexts) {
    Item item = tasks.AddItem(item_type::kTask);
    item.SetSubject(subject);
    item.SetBody(body);
    // The sender has a name but an empty address, as in the journal entries below.
    item.SetSender("Anna Schmidt", "");
    item.Save();
  }

  Folder& notes = top.AddSubfolder("Notes", folder_type::kNotes);
  // The text serves as both subject and body. The second note mixes Latin letters with marks and a
  // Chinese character, so text beyond ASCII is covered in this folder too.
  for (const char* text : {"Wi-Fi password of the meeting room: on the whiteboard", "Ideas: søk, ñandú, 猫"}) {
    Item item = notes.AddItem(item_type::kNote);
    item.SetSubject(text);
    item.SetBody(text);
    item.Save();
  }

  Folder& journal = top.AddSubfolder("Journal", folder_type::kJournal);
  const std::pair<const char*, const char*> entries[] = {{"Phone call with Maria", "Discussed the figures."},
                                                         {"Visit to München", "Met Jürgen at the office."}};
  for (const auto& [subject, body] : entries) {
    Item item = journal.AddItem(item_type::kJournal);
    item.SetSubject(subject);
    item.SetBody(body);
    item.SetSender("Anna Schmidt", "");
    item.Save();
  }

  // This folder comes from the store itself and is not added under the top folder like the others.
  SaveMail(store->deletedItems(), {"Newsletter 12/2023", "News", "news@example.com", "anna@example.com", nullptr,
                                   "This month's news.", "<html><body><h1>News</h1><p>This month.</p></body></html>",
                                   11, false});
  // The store has to be closed before the file is read, as WriteDamagedSample does.
  store->Close();
}

void WriteDamagedSample(const std::filesystem::path& dir) {
  std::ifstream in(dir / kSoundName, std::ios::binary);
  Bytes file(std::istreambuf_iterator<char>(in), {});
  // A file that cannot be opened reads as empty and ends here as well. The minimum is 0x4400 +
  // 0x3E000 = 271360 bytes, which covers the start of the data and one full section, so the header
  // reads below stay inside the buffer.
  if (file.size() < 0x4400 + 0x3E000) throw PstWriteError("the sound sample is missing or too small");
  // Reads eight bytes, lowest first, which is how the format stores file offsets.
  auto le = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{file[at + i]} << (8 * i);
    return v;
  };
  // The index pages follow the data, so the index roots' offsets split the
  // two: zero the last page of the block index below its root (the blocks
  // written last), and 3 KiB of data blocks at two fifths of the data.
  const std::uint64_t nbtRoot = le(224);
  const std::uint64_t bbtRoot = le(240);
  std::uint64_t indexPage = bbtRoot;
  // Byte 491 of an index page is its level and byte 488 its entry count. An entry above the leaves
  // takes 24 bytes, with the child page's offset at byte 16, so with 5 entries the last offset is
  // at 24 * 4 + 16 = 112. If the root is a leaf or has a single entry, the root itself is zeroed.
  if (file[bbtRoot + 491] > 0 && file[bbtRoot + 488] > 1) indexPage = le(bbtRoot + 24 * (file[bbtRoot + 488] - 1) + 16);
  // The order of the operations matters: multiplying before dividing keeps the fraction exact, and
  // / 64 * 64 rounds down to the 64-byte unit in which blocks are placed. With 1000100 bytes of
  // data, two fifths are 400040, rounded to 400000.
  const std::uint64_t dataStart = 0x4400 + (std::min(nbtRoot, bbtRoot) - 0x4400) * 2 / 5 / 64 * 64;
  // An index page is 512 bytes long, so exactly one page is cleared, its trailer included.
  for (std::uint64_t i = indexPage; i < indexPage + 512; ++i) file[i] = 0;
  for (std::uint64_t i = dataStart; i < dataStart + 3 * 1024; ++i) file[i] = 0;
  std::ofstream out(dir / kDamagedName, std::ios::binary | std::ios::trunc);
  // The length is unchanged, so the offsets and the file size recorded in the header still agree
  // with the copy.
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) throw PstWriteError("cannot write the damaged sample");
}

}  // namespace kestrova::pstwriter::sample
