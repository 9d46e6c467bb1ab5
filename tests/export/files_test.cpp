// The files an export writes: Maildir++ with flags and times, mboxrd with its
// escaping, .eml files with safe unique names, the side files of contacts,
// calendars and notes; and names safe on every file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "export/exporter.h"
#include "fixture/scratch_folder.h"

namespace kestrova::exporting {
namespace {

namespace fs = std::filesystem;

// The tests make rendered items by hand and play the part of the caller: begin a folder, hand over
// its items, end it, and finish the export. They then compare the directory tree and the exact
// bytes on disk. Folders come as full paths from the top, and the top folder has an empty path.
// Files are read in binary mode here, so line ends are compared as they were written.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes what an earlier run left, since old files would change names and counts. The directory
// itself is not created here.
fs::path Fresh(const std::string& name) {
  const fs::path dir = fixture::ScratchFolder() / name;
  fs::remove_all(dir);
  return dir;
}

// The default time is Monday, 4 March 2024, 10:00 UTC, which the separator lines and Maildir names
// below repeat. The mboxQuoting mark is not worked out from the body; a test that needs it sets
// it.
RenderedItem Mail(const std::string& subject, const std::string& body, std::int64_t time = 1709546400) {
  RenderedItem r;
  r.type = ItemType::Mail;
  r.title = subject;
  r.bytes = "Subject: " + subject + "\n\n" + body;
  r.time = time;
  r.envelopeSender = "maria@example.com";
  return r;
}

RenderedItem Other(ItemType type, const std::string& title, const std::string& bytes) {
  RenderedItem r;
  r.type = type;
  r.title = title;
  r.bytes = bytes;
  return r;
}

TEST(SafeNames, EveryFileSystemTakesThem) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A forbidden character becomes one underscore each, but a run of line break characters becomes
  // a single space. Windows reserves device names even with an extension, hence "_lpt1.txt". Dots
  // and spaces at the end are dropped, and if nothing remains the fallback is used.
  for (const Case& c : {Case{"Re: a/b\\c*?", "Re_ a_b_c__"}, Case{"CON", "_CON"}, Case{"lpt1.txt", "_lpt1.txt"},
                        Case{"trailing dots...  ", "trailing dots"}, Case{"", "fallback"}, Case{"...", "fallback"},
                        Case{".hidden", "_hidden"}, Case{"tab\tand\r\nlines", "tab and lines"},
                        Case{"bad \xFF byte", "bad _ byte"}, Case{"Grüße 猫", "Grüße 猫"}})
    EXPECT_EQ(SafeName(c.in, "fallback"), c.out) << c.in;
  // The third argument names further characters to replace, here the dot that Maildir++ uses
  // between folder levels.
  EXPECT_EQ(SafeName("a.b", "x", "."), "a_b");
  // Long names are cut at a character, never inside one.
  const std::string cut = SafeName(std::string(119, 'a') + "猫猫", "x");
  // The first cat would end at byte 122, past the limit, so it is dropped whole and the name stops
  // at 119 bytes.
  EXPECT_EQ(cut, std::string(119, 'a'));
  // Remembers the names it has handed out, so the order of these calls decides the numbers. The
  // spelling asked for is kept, although the comparison ignores case.
  NameSpace names;
  EXPECT_EQ(names.Unique("Report", ".eml"), "Report.eml");
  EXPECT_EQ(names.Unique("report", ".eml"), "report (2).eml");  // file systems that ignore case
  EXPECT_EQ(names.Unique("Report", ".eml"), "Report (3).eml");
}

TEST(Mbox, LinesThatLookLikeSeparatorsAreQuotedOnceMore) {
  // A line counts if it starts with any number of > signs followed by "From" and a space. Since
  // already quoted lines get one more sign too, a reader can remove exactly one and has the
  // original text back.
  EXPECT_EQ(MboxEscape("From me\nFrom: header\n>From you\n>>From them\nFrom\nfrom x\n From y\n"),
            ">From me\nFrom: header\n>>From you\n>>>From them\nFrom\nfrom x\n From y\n");
  EXPECT_EQ(MboxEscape("a\n\nFrom x"), "a\n\n>From x");  // the last line, without its end
  // The text ends while the > signs are still being counted, with no "From" after them.
  EXPECT_EQ(MboxEscape(">>"), ">>");
  EXPECT_FALSE(NeedsMboxEscape("Subject: From here\n\nfrom\n>From"));
  EXPECT_TRUE(NeedsMboxEscape("x\n>>From y"));
}

TEST(Mbox, FoldersBecomeAThunderbirdTreeOfMboxrdFiles) {
  const fs::path root = Fresh("mbox");
  FileExporter out(ExportFormat::Mbox, root);
  out.BeginFolder({1, {}, "", true});
  out.BeginFolder({2, {"Inbox"}, "IPF.Note", true});
  RenderedItem read = Mail("Hello", "From here on\n");
  // Tells the exporter that this body has a line to quote. The expected file shows the line with
  // its > sign.
  read.mboxQuoting = true;
  read.state.read = true;
  read.state.replied = true;
  out.Item(read);
  out.BeginFolder({3, {"Inbox", "Sub"}, "IPF.Note", true});
  out.Item(Mail("Second", "x"));
  out.EndFolder();
  out.EndFolder();
  out.Finish();
  // The read and replied marks become the two status lines before the mail's own header. A blank
  // line closes each mail; the second body, which lacks a final line end, gets one first.
  EXPECT_EQ(Slurp(root / "Inbox"),
            "From maria@example.com Mon Mar  4 10:00:00 2024\nStatus: RO\nX-Status: A\nSubject: Hello\n\n>From here on\n\n");
  EXPECT_EQ(Slurp(root / "Inbox.sbd" / "Sub"), "From maria@example.com Mon Mar  4 10:00:00 2024\nStatus: O\nSubject: Second\n\nx\n\n");
  EXPECT_FALSE(fs::exists(root / "Personal Folders"));  // the top folder held no mail
  EXPECT_EQ(out.counts().mails, 2);
}

TEST(Maildir, MailsAreDeliveredIntoCurWithFlagsAndTheirTime) {
  const fs::path root = Fresh("maildir");
  FileExporter out(ExportFormat::Maildir, root);
  out.BeginFolder({1, {}, "", true});
  out.BeginFolder({2, {"Inbox"}, "IPF.Note", true});
  out.BeginFolder({3, {"Inbox", "v1.2 notes"}, "IPF.Note", true});
  RenderedItem m = Mail("Hello", "body");
  // All five marks are set, so all five letters are expected, in alphabetical order as Maildir
  // requires.
  m.state = {true, true, true, true, true};
  out.Item(m);
  out.Finish();
  for (const char* dir : {"cur", "new", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    EXPECT_TRUE(fs::is_directory(root / ".Inbox" / dir)) << dir;
  }
  EXPECT_TRUE(fs::exists(root / ".Inbox" / "maildirfolder"));
  const fs::path folder = root / ".Inbox.v1_2 notes";  // the separator cannot stand in a name
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder / "cur")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The name starts with the time of the mail, and the file's modification time is set to it as
  // well, so it does not show the moment of the export.
  EXPECT_EQ(name.rfind("1709546400.", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 8), ":2,DFPRS");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1709546400);
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
  EXPECT_EQ(MaildirInfo({}), ":2,");
  EXPECT_EQ(MaildirInfo({true, false, false, false, false}), ":2,S");
}

TEST(Eml, OneFilePerItemWithSafeUniqueNamesAndTheSideFiles) {
  const fs::path root = Fresh("eml");
  FileExporter out(ExportFormat::Eml, root);
  out.BeginFolder({1, {}, "", true});
  // The slash is part of one folder name and must not create two directory levels.
  out.BeginFolder({2, {"In/box"}, "IPF.Note", true});
  out.Item(Mail("Re: news?", "a"));
  // Differs from the first subject by case alone, which would overwrite the first file on some
  // file systems.
  out.Item(Mail("RE: NEWS?", "b"));
  out.Item(Mail("", "c"));
  out.EndFolder();
  out.BeginFolder({3, {"Contacts"}, "IPF.Contact", true});
  out.Item(Other(ItemType::Contact, "Maria", "BEGIN:VCARD\r\nEND:VCARD\r\n"));
  out.Item(Other(ItemType::Contact, "Tom", "BEGIN:VCARD\r\nEND:VCARD\r\n"));
  out.EndFolder();
  out.BeginFolder({4, {"Calendar"}, "IPF.Appointment", true});
  RenderedItem event = Other(ItemType::Appointment, "Review", "BEGIN:VEVENT\r\nEND:VEVENT\r\n");
  // The event refers to its zone by name, so the calendar file has to define the zone before the
  // event.
  event.timezones["Zone"] = "BEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\n";
  out.Item(event);
  out.EndFolder();
  out.BeginFolder({5, {"Notes"}, "IPF.StickyNote", true});
  out.Item(Other(ItemType::Note, "Wi-Fi: on the board", "Wi-Fi: on the board\n"));
  out.Finish();
  const fs::path inbox = root / "In_box";
  EXPECT_EQ(Slurp(inbox / "Re_ news_.eml"), "Subject: Re: news?\n\na");
  EXPECT_EQ(Slurp(inbox / "RE_ NEWS_ (2).eml"), "Subject: RE: NEWS?\n\nb");
  EXPECT_TRUE(fs::exists(inbox / "No subject.eml"));
  // Both contacts go into one file named after their folder, one after the other.
  EXPECT_EQ(Slurp(root / "Contacts.vcf"), "BEGIN:VCARD\r\nEND:VCARD\r\nBEGIN:VCARD\r\nEND:VCARD\r\n");
  EXPECT_FALSE(fs::exists(root / "Contacts"));  // no mail came into it
  const std::string ics = Slurp(root / "Calendar.ics");
  EXPECT_EQ(ics.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", 0), 0u);
  EXPECT_LT(ics.find("BEGIN:VTIMEZONE"), ics.find("BEGIN:VEVENT"));
  EXPECT_EQ(Slurp(root / "Notes" / "Wi-Fi_ on the board.txt"), "Wi-Fi: on the board\n");
  const ExportCounts& c = out.counts();
  // The top folder is counted too.
  EXPECT_EQ(c.folders, 5);
  EXPECT_EQ(c.mails, 3);
  EXPECT_EQ(c.contacts, 2);
  EXPECT_EQ(c.appointments, 1);
  EXPECT_EQ(c.notes, 1);
}

TEST(ExportFiles, NothingIsWrittenOverAndAFailureNamesThePath) {
  const fs::path dir = Fresh("fresh");
  // With "mailbox" already taken, the next free number is used. The extension is dropped in upper
  // case as well.
  fs::create_directories(dir / "mailbox");
  EXPECT_EQ(FreshExportRoot(dir, "mailbox.pst"), dir / "mailbox-2");
  EXPECT_EQ(FreshExportRoot(dir, "other.OST"), dir / "other");
  // A file stands where the folder's directory goes: the write fails, and says where.
  const fs::path root = Fresh("blocked");
  FileExporter out(ExportFormat::Eml, root);
  out.BeginFolder({1, {}, "", true});
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // folder begins. It can be created only if the exporter has made the root directory by then.
  std::ofstream(root / "Inbox") << "in the way";
  // Stands outside the try block: beginning the folder must not fail, and the error is expected
  // with the first mail.
  out.BeginFolder({2, {"Inbox"}, "IPF.Note", true});
  try {
    out.Item(Mail("x", "y"));
    ADD_FAILURE() << "a mail was written below a file";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find((root / "Inbox").string()), std::string::npos) << e.what();
  }
  // A mail counts once it is written, so the failed one leaves the count at zero.
  EXPECT_EQ(out.counts().mails, 0);
}

}  // namespace
}  // namespace kestrova::exporting
