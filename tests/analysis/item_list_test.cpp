/*
 * Puts hand-made items into AnalysisLists and checks the rows, page texts and clicks that come
 * out. Fill takes a folder path, picks a branch and column set from it, and turns the kept mails
 * or the special lists into rows, cutting and blanking text on the way. A fill with mails also
 * moves a cursor, which MailAtRow, PageTextForRow and MailClick then use to find the mail of a
 * row. ListFillWorker runs fills in the background under the mutex of the lists; the tests hold
 * that mutex to keep a fill unfinished, and must release it before Wait.
 */
#include "analysis/item_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/temp_folder.h"

using namespace kestrova;

namespace {

Blob FileTime(std::uint64_t v) {
  // Lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes. The value counts steps of
  // 100 nanoseconds from the start of 1601.
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

constexpr std::uint64_t kMar5th2010 = 129122716291234567;  // Fri 5 March 2010, 14:07:09.1234567
constexpr const char* kMar5th2010Text = "Fri Mar  5 14:07:09 2010";

std::unique_ptr<MailPart> Mail(std::optional<std::string> subject, Text sender = "Ann", Text to = "Bob",
                               Blob when = FileTime(kMar5th2010)) {
  auto mail = std::make_unique<MailPart>();
  // No subject leaves the pointer null, while an empty one makes a SubjectInfo with empty text.
  // The rows tell them apart: Unspecified for the first, an empty cell for the second.
  if (subject) {
    mail->subject = std::make_unique<SubjectInfo>();
    mail->subject->text = *subject;
  }
  mail->senderName = std::move(sender);
  mail->toDisplay = std::move(to);
  mail->deliveryTime = std::move(when);
  return mail;
}

// A folder of the plan at this path ("Personal Folders\\A\\B\\"), made with
// the levels it lacks.
std::uint32_t PlanFolder(RecoveryPlan& plan, std::string_view path) {
  if (!plan.top()) plan.SetTop(0x8022);
  std::uint32_t node = plan.top()->node;
  // The path has to begin with kPersonalFolders: its length is cut off without comparing the text,
  // and a shorter path makes substr throw.
  std::string_view rest = path.substr(std::string_view(kPersonalFolders).size());
  while (!rest.empty()) {
    const std::string_view level = rest.substr(0, rest.find('\\'));
    // Drops the level and its backslash. A last level without one, such as A, would ask for two
    // characters of one, and remove_prefix may not go past the end; min stops it there.
    rest.remove_prefix(std::min(rest.size(), level.size() + 1));
    const PlannedFolder* child = nullptr;
    for (const PlannedFolder* c : plan.ChildrenOf(node))
      if (c->label == level) child = c;
    // Steps of 32 leave the low five bits at 0x02, the mark of a folder in a node id, and the
    // growing count keeps the ids apart: with one folder planned the next id is 0x10022.
    if (!child) child = plan.Add(static_cast<std::uint32_t>(0x10002 + plan.folders().size() * 32), node, level, "");
    node = child->node;
  }
  return node;
}

void AddFolder(AnalysisLists& lists, std::string path, std::vector<std::unique_ptr<MailPart>> mails) {
  const std::uint32_t node = PlanFolder(lists.plan, path);
  MailFolderEntry& entry = lists.mailFolders.emplace_back();
  entry.folderNodeId = node;
  // The count has to be taken before the move below empties mails.
  entry.itemCount = static_cast<std::int32_t>(mails.size());
  entry.kept = std::move(mails);
}

std::vector<std::unique_ptr<MailPart>> Mails(std::initializer_list<const char*> subjects) {
  std::vector<std::unique_ptr<MailPart>> out;
  for (const char* s : subjects) out.push_back(Mail(s));
  return out;
}

// The cells of column `col` of every row.
std::vector<std::string> Column(const ListFill& fill, std::size_t col) {
  std::vector<std::string> out;
  for (const ListRow& row : fill.rows) out.push_back(row.cells.at(col));
  return out;
}

std::string Chars(std::size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace

TEST(ItemList, ColumnSets) {
  struct Case {
    ColumnSet set;
    std::vector<std::pair<std::string, int>> columns;
  } cases[] = {
      {ColumnSet::kInitial, {{"From", 150}, {"E-mail Subject", 150}, {"To", 150}, {"Received", 150}, {"", 0}, {"", 0}}},
      {ColumnSet::kMail, {{"From", 150}, {"E-mail Subject", 150}, {"Received", 150}, {"Date", 150}}},
      {ColumnSet::kContacts,
       {{"Contact Name", 150}, {"E-mail Address", 150}, {"Mobile Phone", 150}, {"Postal Address", 150}}},
      {ColumnSet::kTasks, {{"Task Subject", 260}, {"Due Date", 260}}},
      {ColumnSet::kJournal, {{"Journal Subject", 260}, {"Entry Type", 260}}},
      {ColumnSet::kNotes, {{"Notes Subject", 150}, {"Text", 150}, {"Date", 150}}},
      {ColumnSet::kCalendar, {{"Calendar Subject", 150}, {"Location", 150}, {"Date", 150}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const ListColumn& col : ColumnsOf(c.set)) got.emplace_back(std::string(col.heading), col.width);
    EXPECT_EQ(got, c.columns) << static_cast<int>(c.set);
  }
}

TEST(ItemList, BranchByPath) {
  struct Case {
    const char* path;
    ListBranch branch;
  } cases[] = {
      {"Personal Folders\\Contacts\\", ListBranch::kContacts},
      {"Personal Folders\\Tasks\\", ListBranch::kTasks},
      {"Personal Folders\\Journal\\", ListBranch::kJournal},
      {"Personal Folders\\Notes\\", ListBranch::kNotes},
      {"Personal Folders\\Calendar\\", ListBranch::kCalendar},
      {"Personal Folders\\calendar\\", ListBranch::kMail},
      {"Personal Folders\\Inbox\\Calendar\\", ListBranch::kMail},
      {"Personal Folders\\Calendar\\Work\\", ListBranch::kMail},
      {"Personal Folders\\Calendar", ListBranch::kMail},
      {"Personal Folders\\", ListBranch::kMail},
  };
  // Only the exact path one level below the top counts: another case, a folder deeper down or a
  // missing last backslash all give the mail branch. Fill can still overrule this, as it does for
  // Contacts without contacts.
  for (const Case& c : cases) EXPECT_EQ(BranchForPath(c.path), c.branch) << c.path;
}

TEST(ItemList, FileTimeTexts) {
  struct Case {
    std::uint64_t value;
    const char* display;
    const char* date;
    const char* time;
  } cases[] = {
      {0, "Mon Jan  1 00:00:00 1601", "1/1/1601", "0.0.0"},
      {116444736000000000, "Thu Jan  1 00:00:00 1970", "1/1/1970", "0.0.0"},
      {116302906600000000, "Sun Jul 20 20:17:40 1969", "20/7/1969", "20.17.40"},
      {kMar5th2010, kMar5th2010Text, "5/3/2010", "14.7.9"},
      {125963423999999999, "Tue Feb 29 23:59:59 2000", "29/2/2000", "23.59.59"},
      {125911047000000000, "Fri Dec 31 09:05:00 1999", "31/12/1999", "9.5.0"},
      {0x7FFFFFFFFFFFFFFF, "Thu Sep 14 02:48:05 30828", "14/9/30828", "2.48.5"},
  };
  for (const Case& c : cases) {
    // Seconds are cut, not rounded: 125963423999999999 is one step before midnight and still gives
    // 23:59:59 on 29 February. The date is day/month/year and the time uses dots, both without
    // leading zeros, so 14:07:09 becomes 14.7.9.
    const auto texts = FileTimeToTexts(FileTime(c.value));
    ASSERT_TRUE(texts) << c.value;
    EXPECT_EQ(texts->display, c.display);
    EXPECT_EQ(texts->date, c.date);
    EXPECT_EQ(texts->time, c.time);
  }
  // 0x7FFFFFFFFFFFFFFF in the table is the largest value taken; one more sets the top bit and is
  // refused. So are a missing value and one of four bytes instead of eight.
  EXPECT_FALSE(FileTimeToTexts(0x8000000000000000ull));
  EXPECT_FALSE(FileTimeToTexts(Blob{}));
  EXPECT_FALSE(FileTimeToTexts(Blob{Bytes{1, 2, 3, 4}}));
  EXPECT_EQ(DateText(Blob{}), "");
}

TEST(ItemList, LongTextCut) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {Chars(254), Chars(254)},
      {Chars(255), Chars(200) + "..."},
      {Chars(300), Chars(200) + "..."},
      // Characters, not bytes: 254 two-byte characters stay whole; 255 are cut after the 200th.
      {[] { std::string s; for (int i = 0; i < 254; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 254; ++i) s += "\xC3\xA9"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 255; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s + "..."; }()},
  };
  for (Case& c : cases) {
    // CutLongText changes its argument in place and returns whether it cut, so it works on a copy
    // and c.text stays for the comparison. A cut text has 200 characters and three dots, 203 in
    // all, below the 255 at which cutting starts, so cutting it again changes nothing.
    std::string text = c.text;
    EXPECT_EQ(CutLongText(text), c.text != c.shown);
    EXPECT_EQ(text, c.shown);
  }
}

TEST(ItemList, ReplacedCharacters) {
  EXPECT_EQ(BlankLineBreaks("a\tb\r\nc\x03"), "a b  c\x03");
  // All twenty characters of the mail rows, the eight Windows-1252 ones as UTF-8.
  const std::string all =
      "\x0A\x0D\x09\x03\x10\x1A\x17\x19\x18\x0F\x11\x1B"
      "\u2014\u00CD\u201E\u201C\u0160\u00E5\u017E\u2013";
  // Each character gives one space however many UTF-8 bytes it has: the em dash takes three bytes
  // and leaves one space, so twelve control characters and eight others make twenty.
  EXPECT_EQ(BlankMailControls("<" + all + ">"), "<" + std::string(20, ' ') + ">");
  // Neighbours of those characters are kept, multi-byte characters whole.
  const std::string kept = "\x01\x04\x1C\u0097\u00CC\u00E4\u2015\u0130\U0001F600 plain \x97";
  // U+00CC shares its first byte with U+00CD, which is replaced, so a character has to be compared
  // whole. The last byte, 0x97, is a dash in Windows-1252 but no UTF-8 character by itself, and
  // stays.
  EXPECT_EQ(BlankMailControls(kept), kept);
  // A stray lead byte at the end is left as it is.
  EXPECT_EQ(BlankMailControls("a\xC3"), "a\xC3");
}

TEST(ItemList, MailFolderRows) {
  AnalysisLists lists;
  std::vector<std::unique_ptr<MailPart>> mails;
  mails.push_back(Mail("Hello\tworld\r\n", "Ann\u2014", "Bob\u201C; Cy"));
  // Absent and empty differ by column: a missing sender or subject shows None or Unspecified,
  // while an empty one, as in the next mail, stays empty. For To both give None, and a missing
  // time gives an empty cell.
  mails.push_back(Mail(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  mails.push_back(Mail("", "", ""));
  mails.push_back(Mail("Caf\u00E9 \u00E5", "Ann", "Bob"));
  AddFolder(lists, "Personal Folders\\Inbox\\", std::move(mails));
  AddFolder(lists, "Personal Folders\\Empty\\", {});
  ItemListModel model(lists);

  const ListFill fill = model.Fill("Personal Folders\\Inbox\\");
  EXPECT_EQ(fill.branch, ListBranch::kMail);
  EXPECT_EQ(fill.columns, ColumnSet::kMail);
  ASSERT_EQ(fill.rows.size(), 4u);
  EXPECT_EQ(fill.rows[0].icon, ListIcon::kMailItem);
  const std::vector<std::vector<std::string>> expected{
      {"Ann ", "Hello world  ", "Bob ; Cy", kMar5th2010Text},
      {"None", "Unspecified", "None", ""},
      {"", "", "None", kMar5th2010Text},
      {"Ann", "Caf\u00E9  ", "Bob", kMar5th2010Text},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fill.rows[i].cells, expected[i]) << i;

  // A folder without kept mails, an unknown path, a path in another case: mail columns, no rows.
  for (const char* path : {"Personal Folders\\Empty\\", "Personal Folders\\Nowhere\\", "Personal Folders\\inbox\\"}) {
    const ListFill other = model.Fill(path);
    EXPECT_EQ(other.columns, ColumnSet::kMail) << path;
    EXPECT_TRUE(other.rows.empty()) << path;
  }
}

TEST(ItemList, SpecialFolderRowsAndOrder) {
  AnalysisLists lists;
  // Tasks and notes come out last first, while journal, calendar and contacts keep the order of
  // their lists; three entries of each make the order visible.
  for (const char* s : {"A", "B", "C"}) {
    lists.tasks.push_back(Mail(s));
    lists.notes.push_back(NoteEntry{std::string("Note ") + s, std::string("line1\nline2\t") + s, FileTime(kMar5th2010)});
    lists.journal.push_back(JournalEntry{std::string("Call"), std::string("Journal ") + s, std::nullopt});
    lists.calendar.push_back(CalendarEntry{std::string("Room ") + s, Mail(std::string("Meet ") + s)});
    auto contact = std::make_unique<ContactPart>();
    contact->fileUnder = std::string("Doe, ") + s;
    contact->emailAddress = std::string(s) + "@example.org";
    contact->mobilePhone = "555";
    contact->postalAddress = "1 Road\r\nTown";
    lists.contacts.push_back(std::move(contact));
  }
  lists.tasks.push_back(nullptr);  // a task item without a mail part still has a row
  auto givenOnly = std::make_unique<ContactPart>();
  // fileUnder is present but empty, and the name cell then falls back on givenName with its tab
  // blanked.
  givenOnly->fileUnder = "";
  givenOnly->givenName = "Zed\tZ";
  lists.contacts.push_back(std::move(givenOnly));
  // Neither place nor mail: the row stays, with three empty cells, instead of being skipped or
  // following the null pointer.
  lists.calendar.push_back(CalendarEntry{std::nullopt, nullptr});
  ItemListModel model(lists);

  struct Case {
    const char* path;
    ListBranch branch;
    ListIcon icon;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"Personal Folders\\Tasks\\", ListBranch::kTasks, ListIcon::kTask,
       {{"", ""}, {"C", kMar5th2010Text}, {"B", kMar5th2010Text}, {"A", kMar5th2010Text}}},
      {"Personal Folders\\Notes\\", ListBranch::kNotes, ListIcon::kNote,
       {{"Note C", "line1 line2 C", kMar5th2010Text},
        {"Note B", "line1 line2 B", kMar5th2010Text},
        {"Note A", "line1 line2 A", kMar5th2010Text}}},
      {"Personal Folders\\Journal\\", ListBranch::kJournal, ListIcon::kJournal,
       {{"Journal A", "Call"}, {"Journal B", "Call"}, {"Journal C", "Call"}}},
      {"Personal Folders\\Calendar\\", ListBranch::kCalendar, ListIcon::kCalendar,
       {{"Meet A", "Room A", kMar5th2010Text},
        {"Meet B", "Room B", kMar5th2010Text},
        {"Meet C", "Room C", kMar5th2010Text},
        {"", "", ""}}},
      {"Personal Folders\\Contacts\\", ListBranch::kContacts, ListIcon::kContact,
       {{"Doe, A", "A@example.org", "555", "1 Road  Town"},
        {"Doe, B", "B@example.org", "555", "1 Road  Town"},
        {"Doe, C", "C@example.org", "555", "1 Road  Town"},
        {"Zed Z", "", "", ""}}},
  };
  for (const Case& c : cases) {
    const ListFill fill = model.Fill(c.path);
    EXPECT_EQ(fill.branch, c.branch) << c.path;
    EXPECT_EQ(fill.columns, ColumnSetOf(c.branch)) << c.path;
    ASSERT_EQ(fill.rows.size(), c.rows.size()) << c.path;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(fill.rows[i].icon, c.icon) << c.path;
      EXPECT_EQ(fill.rows[i].cells, c.rows[i]) << c.path << " row " << i;
    }
  }
}

TEST(ItemList, LongJournalSubjectsAndNoteTextsAreCutInTheLists) {
  AnalysisLists lists;
  lists.journal.push_back(JournalEntry{std::nullopt, Chars(300, 'j'), std::nullopt});
  lists.journal.push_back(JournalEntry{std::nullopt, Chars(254, 'k'), std::nullopt});
  lists.notes.push_back(NoteEntry{Chars(300, 's'), Chars(299, 'n') + "\n", std::nullopt});
  ItemListModel model(lists);

  EXPECT_EQ(Column(model.Fill("Personal Folders\\Journal\\"), 0),
            (std::vector<std::string>{Chars(200, 'j') + "...", Chars(254, 'k')}));
  const ListFill notes = model.Fill("Personal Folders\\Notes\\");
  EXPECT_EQ(Column(notes, 0), (std::vector<std::string>{Chars(300, 's')}));  // note subjects are not cut
  EXPECT_EQ(Column(notes, 1), (std::vector<std::string>{Chars(200, 'n') + "..."}));

  // The cut is written back into the lists, so after a fill the full text is no longer in them.
  // The next fill finds 203 characters and leaves them alone.
  EXPECT_EQ(lists.journal[0].subject, Chars(200, 'j') + "...");
  EXPECT_EQ(lists.notes[0].body, Chars(200, 'n') + "...");
  EXPECT_EQ(Column(model.Fill("Personal Folders\\Journal\\"), 0)[0], Chars(200, 'j') + "...");
}

TEST(ItemList, ContactsFolderWithoutContactsIsAMailFolder) {
  AnalysisLists lists;
  ItemListModel model(lists);
  ListFill fill = model.Fill("Personal Folders\\Contacts\\");
  EXPECT_EQ(fill.branch, ListBranch::kMail);
  EXPECT_EQ(fill.columns, ColumnSet::kMail);
  EXPECT_TRUE(fill.rows.empty());

  // A mail folder of that path then shows its mails.
  AddFolder(lists, "Personal Folders\\Contacts\\", Mails({"In contacts"}));
  fill = model.Fill("Personal Folders\\Contacts\\");
  EXPECT_EQ(Column(fill, 1), (std::vector<std::string>{"In contacts"}));

  // Other special folders keep their set even when their list is empty.
  EXPECT_EQ(model.Fill("Personal Folders\\Tasks\\").columns, ColumnSet::kTasks);
}

TEST(ItemList, CalendarRowsEndFullRowSelection) {
  AnalysisLists lists;
  ItemListModel model(lists);
  EXPECT_TRUE(model.Fill("Personal Folders\\Calendar\\").fullRowSelect);  // empty calendar: no change
  lists.calendar.push_back(CalendarEntry{std::string("Room"), Mail("Meet")});
  // Calendar rows switch full row selection off, and it stays off: the fill for Inbox that follows
  // does not bring it back, Reset does.
  EXPECT_FALSE(model.Fill("Personal Folders\\Calendar\\").fullRowSelect);
  EXPECT_FALSE(model.Fill("Personal Folders\\Inbox\\").fullRowSelect);
  EXPECT_FALSE(model.FullRowSelect());
  model.Reset();
  EXPECT_TRUE(model.FullRowSelect());
}

namespace {
// The page of plain text holding this (already escaped) text.
std::string Plain(const std::string& escaped) {
  // The space that MailPageText puts after a body is not added here, so callers write it into
  // escaped: the body "plain" is expected as Plain("plain ").
  return "<html><head><meta charset=\"utf-8\"></head><body><pre style=\"white-space: pre-wrap\">" + escaped +
         "</pre></body></html>";
}
}  // namespace

TEST(ItemList, PageText) {
  struct Case {
    std::optional<Bytes> html;
    Text body;
    Text plainBody;
    std::optional<std::string> page;
  } cases[] = {
      // An HTML body is the page as it stands.
      {Bytes{'<', 'p', '>', 0, 'x'}, std::string("plain"), std::nullopt, std::string("<p> ")},
      {Bytes{'<', 'b', '>'}, std::nullopt, std::nullopt, std::string("<b> ")},
      {Bytes{0, 'x'}, std::string("plain"), std::nullopt, std::string(" ")},
      // Plain text is shown as text: markup characters escaped, line ends kept (CR LF and CR as LF).
      {std::nullopt, std::string("plain"), std::string("other"), Plain("plain ")},
      {std::nullopt, std::string(""), std::nullopt, Plain(" ")},
      {std::nullopt, std::nullopt, std::string(">From: \"A & B\" <ab@example.com>\r\n\r\n  x\ry\n"),
       Plain("&gt;From: &quot;A &amp; B&quot; &lt;ab@example.com&gt;\n\n  x\ny\n ")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The first body present wins in the order htmlBody, bodyText, plainBody, even if it holds
    // nothing: HTML that begins with a zero byte gives a page of one space, not the plain text.
    // HTML ends at its first zero byte, so of the first row only the three characters before it
    // are kept, and a space follows.
    MailPart mail;
    mail.htmlBody = c.html;
    mail.bodyText = c.body;
    mail.plainBody = c.plainBody;
    EXPECT_EQ(MailPageText(mail), c.page);
  }
}

TEST(ItemList, MailCursorNamesTheRowsOfTheLastMailFill) {
  AnalysisLists lists;
  AddFolder(lists, "Personal Folders\\Inbox\\", Mails({"i0", "i1"}));
  AddFolder(lists, "Personal Folders\\Sent Items\\", Mails({"s0"}));
  AddFolder(lists, "Personal Folders\\Empty\\", {});
  lists.mailFolders[0].kept[1]->bodyText = "second";
  ItemListModel model(lists);
  EXPECT_EQ(model.MailAtRow(0), nullptr);  // no mail fill yet

  model.Fill("Personal Folders\\Inbox\\");
  EXPECT_EQ(model.MailAtRow(1), lists.mailFolders[0].kept[1].get());
  EXPECT_EQ(model.PageTextForRow(1), Plain("second "));
  EXPECT_EQ(model.MailAtRow(2), nullptr);

  model.Fill("Personal Folders\\Sent Items\\");
  EXPECT_EQ(model.MailAtRow(0), lists.mailFolders[1].kept[0].get());
  EXPECT_EQ(model.MailAtRow(1), nullptr);

  // Fills without mails leave the cursor where it was.
  model.Fill("Personal Folders\\Empty\\");
  model.Fill("Personal Folders\\Tasks\\");
  EXPECT_EQ(model.MailAtRow(0), lists.mailFolders[1].kept[0].get());

  // The cursor still names a folder that is now gone; MailAtRow has to check it against the lists
  // and return null instead of an old pointer.
  lists.Clear();
  EXPECT_EQ(model.MailAtRow(0), nullptr);
}

TEST(ItemList, MailClick) {
  AnalysisLists lists;
  AddFolder(lists, "Personal Folders\\Inbox\\", Mails({"first"}));
  lists.mailFolders[0].kept[0]->bodyText = "text";
  ItemListModel model(lists);
  model.Fill("Personal Folders\\Inbox\\");
  ListFillWorker worker(model, nullptr);

  // The name of the folder alone decides, before the row is looked at: row 0 holds a mail, yet the
  // answer is kSpecialFolder.
  for (const char* text : {"Calendar", "Contacts", "Journal", "Tasks", "Notes"}) {
    EXPECT_EQ(worker.MailClick(text, 0).kind, MailClickResult::kSpecialFolder) << text;
  }
  EXPECT_EQ(worker.MailClick("Inbox", std::nullopt).kind, MailClickResult::kIgnored);
  const MailClickResult click = worker.MailClick("Inbox", 0);
  EXPECT_EQ(click.kind, MailClickResult::kMail);
  EXPECT_EQ(click.pageText, Plain("text "));
  const MailClickResult noBody = worker.MailClick("Inbox", 5);
  EXPECT_EQ(noBody.kind, MailClickResult::kMail);  // the header fields are still shown
  EXPECT_FALSE(noBody.pageText);

  // While a fill runs, clicks on the list are ignored.
  std::unique_lock<std::mutex> hold(lists.mutex);
  worker.Show("Personal Folders\\Inbox\\");
  EXPECT_EQ(worker.MailClick("Inbox", 0).kind, MailClickResult::kIgnored);
  EXPECT_EQ(worker.MailClick("Calendar", 0).kind, MailClickResult::kIgnored);
  hold.unlock();
  worker.Wait();
  EXPECT_EQ(worker.MailClick("Inbox", 0).kind, MailClickResult::kMail);
}

TEST(ItemList, OneFillAtATime) {
  AnalysisLists lists;
  AddFolder(lists, "Personal Folders\\A\\", Mails({"a"}));
  AddFolder(lists, "Personal Folders\\B\\", Mails({"b"}));
  AddFolder(lists, "Personal Folders\\C\\", Mails({"c"}));
  ItemListModel model(lists);
  // The mutex and done are declared before worker and so outlive it. Every access to done takes
  // the lock, because the callback can run on another thread.
  std::mutex doneMutex;
  std::vector<std::string> done;
  ListFillWorker worker(model, [&](ListFill fill) {
    std::lock_guard<std::mutex> lock(doneMutex);
    done.push_back(fill.path + "=" + fill.rows.at(0).cells.at(1));
  });

  // The analysis holds the lists: the fill for A waits, clicks on B and C are only recorded.
  std::unique_lock<std::mutex> hold(lists.mutex);
  worker.Show("Personal Folders\\A\\");
  EXPECT_TRUE(worker.Running());
  worker.Show("Personal Folders\\B\\");
  worker.Show("Personal Folders\\C\\");
  // The last click replaces the one before it; B is forgotten.
  EXPECT_EQ(worker.RecordedPath(), "Personal Folders\\C\\");
  hold.unlock();
  worker.Wait();
  EXPECT_FALSE(worker.Running());
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    // Recording does not queue: when the fill for A ends, C is not started by itself.
    EXPECT_EQ(done, (std::vector<std::string>{"Personal Folders\\A\\=a"}));
  }

  // The next click after the fill ends starts the next fill.
  worker.Show("Personal Folders\\B\\");
  worker.Wait();
  // Locked after Wait, never around it: the callback takes the same mutex, and the fill could not
  // end while this thread held it.
  std::lock_guard<std::mutex> lock(doneMutex);
  EXPECT_EQ(done, (std::vector<std::string>{"Personal Folders\\A\\=a", "Personal Folders\\B\\=b"}));
}

TEST(ItemList, MailPageIsWrittenOnlyWhenItExists) {
  const platform::TempFolder scratch("kestrova-item-list-");
  ASSERT_FALSE(scratch.empty());
  const std::filesystem::path& folder = scratch.path();
  EXPECT_EQ(PagePath(folder, Page::kMail), folder / "~MO.html");
  EXPECT_EQ(PagePath(folder, Page::kPreview), folder / "Preview.html");
  EXPECT_EQ(PagePath(folder, Page::kCompleted), folder / "completed.html");

  // With no page file in the folder nothing is written and none is created; the caller learns it
  // from the result.
  EXPECT_FALSE(WriteMailPage(folder, "page "));
  EXPECT_FALSE(std::filesystem::exists(PagePath(folder, Page::kMail)));

  {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the permissions change. It is longer than the new page, to show that no tail of it is left.
    std::ofstream(PagePath(folder, Page::kMail)) << "a much longer starting page";
  }
  // A read-only page must still be replaced: WriteMailPage has to return true and leave the new
  // text in it.
  std::filesystem::permissions(PagePath(folder, Page::kMail), std::filesystem::perms::owner_read);
  EXPECT_TRUE(WriteMailPage(folder, "page "));
  std::ifstream in(PagePath(folder, Page::kMail), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "page ");
}
