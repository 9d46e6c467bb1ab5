/*
 * Builds a PST store out of constants, so that tests can look for exact texts and counts in it.
 * Items get in by two roads. Most are filled through the setters of a pw::Item and saved one by
 * one; the mail with three attachments and the contact are put together as an ItemContent of raw
 * properties, which CompleteNextItem hands to the folder for the item added next. The helpers at
 * the top turn values into the little-endian bytes that such raw properties need. The store is
 * closed last, after the final Save.
 */
#include "desktop_sample.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pstwriter/item_content.h"
#include "pstwriter/named.h"
#include "pstwriter/store.h"

namespace kestrova::gui::test {

namespace pw = pstwriter;
namespace set = pstwriter::property_set;

namespace {

// 2024-03-04 09:00:00 UTC, and steps from it.
constexpr std::int64_t kBase = 1709542800;
// Hours after the base, as a file time: At(26) is 11:00 UTC on 5 March. The LL keeps the product
// in 64 bits.
std::uint64_t At(int hours) { return pw::FileTimeFromUnixSeconds(kBase + 3600LL * hours); }

// Takes the bytes as they are, with no change of encoding or line ends and no terminator.
std::vector<std::uint8_t> TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Type 0x001F is a Unicode string, stored as UTF-16, so the UTF-8 literals are converted here.
pw::ContentProperty Text(std::uint16_t id, const std::string& text) {
  pw::ContentProperty p;
  p.type = 0x001F;
  p.id = id;
  p.value = pw::Utf16FromUtf8(text);
  return p;
}

// Writes the value low byte first: one byte for a Boolean (0x000B), four for other types. It
// therefore suits only types of those two sizes; 8-byte times have their own helper.
pw::ContentProperty Number(std::uint16_t id, std::uint32_t value, std::uint16_t type = 0x0003) {
  pw::ContentProperty p;
  p.type = type;
  p.id = id;
  for (int i = 0; i < (type == 0x000B ? 1 : 4); ++i) p.value.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return p;
}

// An RTF body stored uncompressed ("MELA"), as some writers leave it.
std::vector<std::uint8_t> UncompressedRtf(const std::string& rtf) {
  // The layout is a header of 16 bytes and then the RTF unchanged.
  std::vector<std::uint8_t> value;
  value.reserve(16 + rtf.size());
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The first size leaves out its own four bytes but counts the other three header fields. For 100
  // bytes of RTF it is 112, the next field is 100 and the whole value is 116 bytes long.
  put(static_cast<std::uint32_t>(rtf.size() + 12));
  put(static_cast<std::uint32_t>(rtf.size()));
  put(0x414C454D);  // "MELA"
  put(0);           // no CRC for an uncompressed value
  for (char c : rtf) value.push_back(static_cast<std::uint8_t>(c));
  return value;
}

void SetDouble(pw::Item& item, std::uint32_t tag, double value) { item.SetDouble(tag, value); }

// A weekly recurrence on Monday and Wednesday, ten times, as an appointment keeps it.
std::vector<std::uint8_t> WeeklyRecurrence() {
  // The fields carry no tags: a reader knows them by position and width alone, so leaving one out
  // or changing its width shifts the meaning of all that follow.
  std::vector<std::uint8_t> b;
  // Low byte first; u32 builds on this and sends its low half first, which gives little-endian
  // order for both.
  auto u16 = [&](std::uint16_t v) { b.push_back(static_cast<std::uint8_t>(v)); b.push_back(static_cast<std::uint8_t>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v)); u16(static_cast<std::uint16_t>(v >> 16)); };
  const std::uint32_t start = 0x0D8A7E00;  // a date, in minutes since 1601
  u16(0x3004); u16(0x3004); u16(0x200B); u16(1); u16(0);  // versions, weekly, week pattern, Gregorian
  // The day mask has Sunday in bit 0, so Monday is 0x02 and Wednesday 0x08, together 0x0A.
  u32(0); u32(1); u32(0); u32(0x02 | 0x08);               // first date, every week, not sliding, Monday and Wednesday
  u32(0x2022); u32(10); u32(1);                           // ends after 10, the week starts on Monday
  u32(0); u32(0); u32(start); u32(start + 10 * 7 * 1440); // no deleted or modified instances; start and end
  // Times of day are minutes from midnight: 600 / 60 = 10:00 and 660 / 60 = 11:00.
  u32(0x3006); u32(0x3009); u32(600); u32(660); u16(0);   // 10:00 to 11:00, no exceptions
  u32(0); u32(0);                                         // the reserved blocks
  return b;
}

// The argument is a file time, in units of 100 ns since 1601, not Unix seconds. Callers convert
// first, with At or FileTimeFromUnixSeconds.
pw::ContentProperty Time(std::uint16_t id, std::uint64_t fileTime) {
  pw::ContentProperty p;
  p.type = 0x0040;
  p.id = id;
  for (int i = 0; i < 8; ++i) p.value.push_back(static_cast<std::uint8_t>(fileTime >> (8 * i)));
  return p;
}

// Turns a plain property into a named one, known by set and number instead of by id. Type and
// bytes are kept and the id is cleared, which is why callers pass 0 as the id to Text or Number.
pw::ContentProperty Named(const pw::Guid& set, std::uint32_t number, pw::ContentProperty value) {
  value.named = true;
  value.set = set;
  value.number = number;
  value.id = 0;
  return value;
}

// The properties of one recipient row, for mails given as an ItemContent. Type 1 is To and 2 is
// Cc.
pw::ContentProperties Recipient(const std::string& name, const std::string& address, std::uint32_t type) {
  return {Text(0x3001, name), Text(0x3002, "SMTP"), Text(0x3003, address), Text(0x39FE, address), Number(0x0C15, type)};
}

}  // namespace

// The same picture serves as the inline logo of a mail and as the contact's photo.
std::vector<std::uint8_t> SmallPng() {
  return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
          0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
          0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
          0x44, 0xAE, 0x42, 0x60, 0x82};
}

void WriteDesktopSample(const std::filesystem::path& file) {
  pw::StoreOptions options;
  // The seed and the time are fixed values, so neither is taken from the clock.
  options.seed = 0x6465736B746F70ull;
  options.fixedTime = At(0);
  auto store = pw::PstStore::Create(file.string(), "Desktop Sample", options);
  pw::Folder& top = store->topFolder();
  pw::Folder& inbox = top.AddSubfolder("Inbox", pw::folder_type::kInbox);

  {
    // Attachments of three kinds, the last an attached message with one of its own.
    auto source = std::make_unique<pw::ItemContent>();
    source->hasAttachmentTable = true;
    // Adds a file attachment held by value (method 1). It writes through source, so it can be used
    // only until source is moved away below.
    auto attach = [&](const std::string& name, const std::string& mime, const std::string& bytes) {
      pw::AttachmentContent a;
      a.properties = {Number(0x3705, 1), Text(0x3707, name), Text(0x3704, name), Text(0x370E, mime)};
      a.data = TextBytes(bytes);
      source->attachments.push_back(std::move(a));
    };
    attach("report.pdf", "application/pdf", "%PDF-1.4\n% a report\n%%EOF\n");
    attach("notes.txt", "text/plain", "First line of the notes.\r\nSecond line.\r\n");
    auto inner = std::make_unique<pw::ItemContent>();
    inner->properties = {Text(0x001A, "IPM.Note"), Text(0x0037, "Original: budget 2024"),
                         Text(0x0C1A, "Maria Lopez"), Text(0x5D01, "maria.lopez@example.com"),
                         Text(0x1000, "The budget as agreed.\r\nMaria")};
    inner->hasAttachmentTable = true;
    pw::AttachmentContent innerFile;
    innerFile.properties = {Number(0x3705, 1), Text(0x3707, "budget.csv"), Text(0x370E, "text/csv")};
    innerFile.data = TextBytes("item;amount\r\nrent;1200\r\n");
    // The inner mail must have its own attachment by now, since it is moved into the outer one a
    // few lines further down.
    inner->attachments.push_back(std::move(innerFile));
    pw::AttachmentContent message;
    // Method 5 marks an attached message. It has no data bytes; the content travels in the message
    // member.
    message.properties = {Number(0x3705, 5), Text(0x3001, "Original: budget 2024")};
    message.message = std::move(inner);
    source->attachments.push_back(std::move(message));
    // A completed item holds what its source holds: the whole mail is given here.
    source->properties = {Text(0x001A, "IPM.Note"), Text(0x0037, "Report with attachments"),
                          Text(0x0C1A, "Tom Baker"), Text(0x5D01, "tom.baker@example.com"),
                          Text(0x0042, "Tom Baker"), Text(0x0E04, "Anna Schmidt"), Text(0x0E03, "Team"),
                          Text(0x1000, "Hello Anna,\r\n\r\nthe report, my notes and the original mail are attached.\r\n\r\nTom"),
                          Number(0x0E07, 0x10 | 0x01), Time(0x0E06, At(1))};
    source->hasRecipientTable = true;
    source->recipients = {Recipient("Anna Schmidt", "anna@example.com", 1), Recipient("Team", "team@example.com", 2)};
    // The content belongs to the folder from here on and goes to the next item added. The two
    // calls must stay together: an AddItem put between them would receive this mail's content.
    inbox.CompleteNextItem(std::move(source));
    inbox.AddItem(pw::item_type::kMail).Save();
  }
  {
    pw::Item item = inbox.AddItem(pw::item_type::kMail);
    item.SetSubject("Inline picture");
    item.SetSender("Jürgen Weiß", "juergen.weiss@example.de");
    item.AddRecipient(pw::Recipient{"Anna Schmidt", "anna@example.com", pw::recipient_type::kTo});
    item.SetBody("Our logo is below.");
    // The first picture points into the mail: its cid is the content id given to logo.png below,
    // and the two have to stay equal. The second points to a web address, which is no part of the
    // mail.
    item.SetHtmlBody("<html><body><p>Our logo:</p><p><img src=\"cid:logo@kestrova\" width=\"32\" height=\"32\"></p>"
                     "<p><img src=\"http://tracker.example.com/pixel.gif\"></p></body></html>");
    item.AddAttachmentData("logo.png", SmallPng(), "image/png", "logo@kestrova");
    item.SetDeliveryTime(At(2));
    item.Save();
  }
  {
    pw::Item item = inbox.AddItem(pw::item_type::kMail);
    item.SetSubject("RTF only");
    item.SetSender("Ann Lee", "ann.lee@example.com");
    item.AddRecipient(pw::Recipient{"Anna Schmidt", "anna@example.com", pw::recipient_type::kTo});
    // The tag joins the property id 0x1009 with the type 0x0102 (binary). No plain or HTML body is
    // set, so the text can come only from the RTF. The & and the <b> in it are literal characters,
    // not markup.
    item.SetBinary(0x10090102, UncompressedRtf("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 From: Ann Lee\\line "
                                               "Sent: Monday 3:26 PM\\line To: Anna\\par Body text & <b>not bold</b>\\par}"));
    item.SetDeliveryTime(At(3));
    item.Save();
  }
  {
    // The RTF body Outlook makes of an HTML mail: the HTML kept inside it.
    pw::Item item = inbox.AddItem(pw::item_type::kMail);
    item.SetSubject("HTML inside RTF");
    item.SetSender("Ann Lee", "ann.lee@example.com");
    // The htmltag groups hold the tags, and the text between them is shared by the RTF and the
    // HTML. Put together they read <html><body><p>Kept as <b>bold</b></p></body></html>.
    item.SetBinary(0x10090102, UncompressedRtf("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag1 <html><body>}"
                                               "{\\*\\htmltag64 <p>}Kept as {\\*\\htmltag84 <b>}bold"
                                               "{\\*\\htmltag92 </b>}{\\*\\htmltag72 </p>}"
                                               "{\\*\\htmltag1 </body></html>}}"));
    item.SetDeliveryTime(At(4));
    item.Save();
  }

  pw::Folder& archive = inbox.AddSubfolder("Archive");
  // The delivery hour is 100 + (m * 37) % 230: mail 0 gets 100, mail 1 gets 137 and mail 7 gets
  // 129, as 259 wraps to 29. Since 37 and 230 share no factor, no two mails have the same time and
  // the order by date is definite. Another count in kArchiveMails must keep that.
  for (int m = 0; m < kArchiveMails; ++m) {
    // "Archived mail 229" needs 18 bytes with its terminator. The three padded digits make text
    // order equal to number order.
    char subject[32];
    std::snprintf(subject, sizeof subject, "Archived mail %03d", m);
    pw::Item item = archive.AddItem(pw::item_type::kMail);
    item.SetSubject(subject);
    item.SetSender(m % 2 ? "Bob Smith" : "Alice Jones", m % 2 ? "bob@example.com" : "alice@example.com");
    item.AddRecipient("anna@example.com");
    item.SetBody(std::string("Archived text ") + subject);
    // Not in the order of their subjects: the list sorts by date.
    item.SetDeliveryTime(At(100 + (m * 37) % kArchiveMails));
    item.Save();
  }

  pw::Folder& contacts = top.AddSubfolder("Contacts", pw::folder_type::kContacts);
  {
    auto source = std::make_unique<pw::ItemContent>();
    source->hasAttachmentTable = true;
    pw::AttachmentContent photo;
    // The two Booleans at the end mark the picture as the contact's photo and as hidden, so it is
    // not an ordinary attachment.
    photo.properties = {Number(0x3705, 1), Text(0x3707, "ContactPicture.png"), Text(0x370E, "image/png"),
                        Number(0x7FFF, 1, 0x000B), Number(0x7FFE, 1, 0x000B)};
    photo.data = SmallPng();
    source->attachments.push_back(std::move(photo));
    // The birthday lies before 1970, so its Unix seconds are negative: -1262304000 is 1 January
    // 1930, and 100 days lead to 11 April. Named properties stand beside plain ones in the same
    // list.
    source->properties = {
        Text(0x001A, "IPM.Contact"), Text(0x0037, "Maria Lopez"), Text(0x3001, "Maria Lopez"), Text(0x3A06, "Maria"),
        Text(0x3A11, "Lopez"), Text(0x3A16, "Lopez Consulting"), Text(0x3A17, "Director"),
        Text(0x3A08, "+34 91 555 0100"), Text(0x3A1C, "+34 600 555 0101"),
        Time(0x3A42, pw::FileTimeFromUnixSeconds(-1262304000LL + 86400LL * 100)),  // 1930-04-11
        Named(set::kAddress, 0x8005, Text(0, "Lopez, Maria")),
        Named(set::kAddress, 0x8083, Text(0, "maria.lopez@example.com")),
        Named(set::kAddress, 0x801B, Text(0, "Calle Mayor 1\r\n28013 Madrid\r\nSpain")),
        Named(set::kAddress, 0x8015, Number(0, 1, 0x000B)), Text(0x1000, "Met at the Madrid trade fair.")};
    contacts.CompleteNextItem(std::move(source));
    contacts.AddItem(pw::item_type::kContact).Save();
  }

  pw::Folder& calendar = top.AddSubfolder("Calendar", pw::folder_type::kCalendar);
  {
    pw::Item a = calendar.AddItem(pw::item_type::kAppointment);
    a.SetSubject("Project review");
    a.SetStart(At(26));
    a.SetEnd(At(27));
    // NamedTag gives the tag under which this store keeps the named property. Its last argument is
    // the type and has to fit the setter: 0x001F with SetString, 0x000B with SetBool, 0x0040 with
    // SetTime, 0x0003 with SetInt32.
    a.SetString(a.NamedTag(set::kAppointment, 0x8208, 0x001F), "Room 3");
    a.SetString(a.NamedTag(set::kAppointment, 0x8234, 0x001F), "(UTC+01:00) Amsterdam, Berlin");
    // This appointment has its recurrence as ready text and no pattern, the reverse of the weekly
    // one below.
    a.SetString(a.NamedTag(set::kAppointment, 0x8232, 0x001F), "every Monday from 10:00 to 11:00");
    a.SetBool(a.NamedTag(set::kAppointment, 0x8223, 0x000B), true);
    a.SetSender("Tom Baker", "tom.baker@example.com");
    a.AddRecipient(pw::Recipient{"Anna Schmidt", "anna@example.com", pw::recipient_type::kTo});
    a.AddRecipient(pw::Recipient{"Maria Lopez", "maria.lopez@example.com", pw::recipient_type::kCc});
    a.SetBody("Review of the milestones.");
    a.Save();
    // One that keeps its recurrence as the pattern alone (no text for it).
    pw::Item w = calendar.AddItem(pw::item_type::kAppointment);
    w.SetSubject("Weekly sync");
    w.SetStart(At(50));
    w.SetEnd(At(51));
    w.SetBinary(w.NamedTag(set::kAppointment, 0x8216, 0x0102), WeeklyRecurrence());
    w.SetBool(w.NamedTag(set::kAppointment, 0x8223, 0x000B), true);
    w.Save();
  }

  pw::Folder& tasks = top.AddSubfolder("Tasks", pw::folder_type::kTasks);
  {
    pw::Item t = tasks.AddItem(pw::item_type::kTask);
    t.SetSubject("Send the figures");
    t.SetTime(t.NamedTag(set::kTask, 0x8105, 0x0040), At(72));
    // Status 1 is a task in progress, and 0.5 below is half done; the percentage is kept as a
    // fraction.
    t.SetInt32(t.NamedTag(set::kTask, 0x8101, 0x0003), 1);
    SetDouble(t, t.NamedTag(set::kTask, 0x8102, 0x0005), 0.5);
    t.SetBody("Before the end of the month.");
    t.Save();
  }

  pw::Folder& notes = top.AddSubfolder("Notes", pw::folder_type::kNotes);
  {
    pw::Item n = notes.AddItem(pw::item_type::kNote);
    n.SetSubject("Wi-Fi password");
    n.SetBody("Wi-Fi password: on the whiteboard\r\nsecond line");
    n.SetInt32(n.NamedTag(set::kNote, 0x8B00, 0x0003), 3);
    n.Save();
  }

  pw::Folder& journal = top.AddSubfolder("Journal", pw::folder_type::kJournal);
  {
    pw::Item j = journal.AddItem(pw::item_type::kJournal);
    j.SetSubject("Phone call with Maria");
    j.SetString(j.NamedTag(set::kLog, 0x8700, 0x001F), "Phone call");
    j.SetTime(j.NamedTag(set::kLog, 0x8706, 0x0040), At(5));
    // One minute is 600000000 units of 100 ns, so the entry ends 25 minutes after its start, at
    // 14:25 UTC. The duration set next is in minutes and must be changed along with this.
    j.SetTime(j.NamedTag(set::kLog, 0x8708, 0x0040), At(5) + 600000000ull * 25);
    j.SetInt32(j.NamedTag(set::kLog, 0x8707, 0x0003), 25);
    j.SetBody("Discussed the figures.");
    j.Save();
  }
  store->Close();
}

}  // namespace kestrova::gui::test
