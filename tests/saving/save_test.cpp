#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "fixture/file_on_disk.h"
#include "fixture/pst_builder.h"
#include "reader/text.h"
#include "saving/save_run.h"

using namespace kestrova;
using namespace kestrova::fixture;
using platform::ComponentError;
using platform::Object;
using platform::Variant;

namespace {

// Records every call made to the mail writer component and the session.
struct Calls {
  // Method id and arguments as text, in call order. Only the component's calls land here; the
  // session's show up in contactPuts and contactSaves.
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> log;
  std::set<std::string> folders;  // folder paths created
  std::map<std::string, std::string> headerFiles;  // subject -> header file content at MailSave
  std::map<std::string, std::vector<std::string>> attachments;  // subject -> "name:content"
  std::vector<std::pair<std::int32_t, std::string>> contactPuts;
  int contactSaves = 0;
  bool failMail = false;
  bool failCreate = false;  // CreatePST fails
  bool mailRunsOutOfMemory = false;  // MailSave throws what no writer catches
};

// Text and the two integer kinds are turned into text; every other kind gives an empty string, so
// a test cannot tell such an argument from empty text.
std::string Text(const Variant& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int16_t>(&v)) return std::to_string(*i);
  if (auto i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  return "";
}

class FakeComponent : public platform::DispatchObject {
 public:
  explicit FakeComponent(Calls& calls) : calls_(calls) {}
  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    std::vector<std::string> texts;
    for (Variant* a : args) texts.push_back(Text(*a));
    // Logged before anything can throw, so refused calls are in the log too. The folder test
    // relies on this when it expects Inbox twice.
    calls_.log.push_back({id, texts});
    // The set refuses a path it already holds, which makes a second creation of the same folder
    // fail.
    if (id == class1::kFolderCreate && !calls_.folders.insert(texts[0]).second) throw ComponentError("exists");
    if (id == class1::kCreatePST && calls_.failCreate) throw ComponentError("disk full");
    if (id == class1::kMailSave) {
      // std::bad_alloc is not a ComponentError, so it gets past handlers that expect a failing
      // component.
      if (calls_.mailRunsOutOfMemory) throw std::bad_alloc();
      if (calls_.failMail) throw ComponentError("mail");
      // The header file is read during the call, because the run's temporary files are gone by the
      // time a test looks. Argument 1 is the subject, 3 the header file's path and 5 the list of
      // attachment files.
      std::ifstream header(texts[3], std::ios::binary);
      calls_.headerFiles[texts[1]] = std::string(std::istreambuf_iterator<char>(header), {});
      std::string list = texts[5];
      // Each path in the list has to end in a semicolon, the last one too, since the next path is
      // taken to start right after it.
      for (std::size_t at = 0; at < list.size();) {
        const auto semi = list.find(';', at);
        const std::string file = list.substr(at, semi - at);
        std::ifstream in(file, std::ios::binary);
        calls_.attachments[texts[1]].push_back(std::filesystem::path(file).filename().string() + ":" +
                                               std::string(std::istreambuf_iterator<char>(in), {}));
        at = semi + 1;
      }
    }
    return {};
  }
  std::int32_t IdOfName(std::string_view) override { throw ComponentError("no names"); }

 private:
  Calls& calls_;
};

// The session side of contacts: folder, items, a contact taking puts.
class FakeSession : public platform::DispatchObject {
 public:
  // The level says which object this is: 0 the session, 1 a folder, 2 its items, 3 a contact. Each
  // step returns a new object one level deeper on the same Calls.
  explicit FakeSession(Calls& calls, int level = 0) : calls_(calls), level_(level) {}
  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    if (level_ == 0 && id == 0x60020016) {
      // The folder must already have been created through FakeComponent, which fills the same set.
      // A contact written before its folder exists therefore fails here.
      if (!calls_.folders.count(Text(*args[0]))) throw ComponentError("no such folder");
      return Object(std::make_shared<FakeSession>(calls_, 1));
    }
    if (level_ == 1 && id == 0x11) return Object(std::make_shared<FakeSession>(calls_, 2));
    if (level_ == 2 && id == 4) return Object(std::make_shared<FakeSession>(calls_, 3));
    // On a contact, id 6 counts as the save and every other id as a put of its first argument.
    if (level_ == 3 && id == 6) {
      ++calls_.contactSaves;
    } else if (level_ == 3) {
      calls_.contactPuts.push_back({id, Text(*args[0])});
    }
    return {};
  }
  std::int32_t IdOfName(std::string_view) override { throw ComponentError("no names"); }

 private:
  Calls& calls_;
  int level_;
};

// Only "tarnwick.Class1" gives the component; any other name gives a session. The lambda keeps a
// reference to calls, so calls must outlive the options and what is built from them.
EngineOptions Options(Calls& calls) {
  EngineOptions o;
  o.create = [&calls](const std::string& progId) -> Object {
    if (progId == "tarnwick.Class1") return std::make_shared<FakeComponent>(calls);
    return std::make_shared<FakeSession>(calls);
  };
  o.now = [] {
    std::tm t{};
    // Months count from 0 and years from 1900, so this is 5 March 2010, 14:07:09. The stamp
    // "5-3-2010 14-7-9" in the expected names comes from here.
    t.tm_mday = 5, t.tm_mon = 2, t.tm_year = 110, t.tm_hour = 14, t.tm_min = 7, t.tm_sec = 9;
    return t;
  };
  return o;
}

// Keeps the messages instead of showing them, so a test can check the last one.
struct Quiet : SaveObserver {
  std::vector<std::string> messages;
  void ShowMessage(const std::string& t) override { messages.push_back(t); }
};

// A file with Inbox (mails), Inbox\Work, Calendar, Contacts, Friends (a contact), Tasks, Notes.
std::string SourceFile() {
  PstBuilder b;
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)).data; };
  // Node 0x21 is the message store; its 0x35E0 entry id points to 0x8022, the top of the visible
  // folders.
  b.AddNode(0x21, pc({{0x35E0, 0x0102, EntryIdOf(0x8022)}}), 0, 0);
  auto folder = [&](std::uint32_t nid, std::uint32_t parent, const std::string& name, const std::string& cls) {
    b.AddNode(nid, pc({TextProp(PstFormat::Unicode, 0x3001, name), {0x3602, 0x0003, U32Value(0)},
                       TextProp(PstFormat::Unicode, 0x3613, cls)}),
              0, parent);
  };
  // The root folder is its own parent.
  folder(0x122, 0x122, "", "");
  folder(0x8022, 0x122, "Top of Personal Folders", "");
  folder(0x8042, 0x8022, "Inbox", "IPF.Note");
  folder(0x8062, 0x8042, "Work", "IPF.Note");
  folder(0x8082, 0x8022, "Calendar", "IPF.Appointment");
  folder(0x80A2, 0x8022, "Contacts", "IPF.Contact");
  folder(0x80C2, 0x8022, "Friends", "IPF.Contact");
  folder(0x80E2, 0x8022, "Tasks", "IPF.Task");
  // Shifting by five leaves room for the node type, and 4 marks a message: the first id is
  // 0x200004, the next 0x200024.
  std::uint32_t next = 0x10000;
  auto message = [&](std::uint32_t parent, std::vector<Prop> props) { b.AddNode((next++ << 5) | 4, pc(props), 0, parent); };
  auto text = [](std::uint16_t id, const std::string& s) { return TextProp(PstFormat::Unicode, id, s); };
  // The only mail with a sender, recipients, a plain body and a delivery time, so the full set of
  // arguments is checked on it.
  message(0x8042, {text(0x001A, "IPM.Note"), text(0x0037, "hello"), text(0x0042, "Ann"), text(0x0065, "ann@x.org"),
                   text(0x0E04, "Bob"), text(0x0E03, "Cy"), text(0x1000, "short"),
                   {0x0E06, 0x0040, U64Value(129123000000000000ull)}});
  // Has an HTML body only and no sender, for the fallback header and the other body flag.
  message(0x8042, {text(0x001A, "IPM.Note"), text(0x0037, "no sender"), {0x1013, 0x0102, AsciiValue("<b>x</b>")}});
  message(0x8062, {text(0x001A, "IPM.Note"), text(0x0037, "work")});
  // The calendar item and the task carry no delivery time.
  message(0x8082, {text(0x001A, "IPM.Appointment"), text(0x0037, "meeting"), text(0x0070, "meeting")});
  message(0x80A2, {text(0x001A, "IPM.Contact"), text(0x3001, "Dee Doe"), text(0x3A06, "Dee"), text(0x3A11, "Doe")});
  message(0x80C2, {text(0x001A, "IPM.Contact"), text(0x3001, "Eve"), text(0x3A06, "Eve")});
  message(0x80E2, {text(0x001A, "IPM.Task"), text(0x0037, "a task")});  // no delivery time
  return WriteTempFile(b.Build(), "save-source");
}

// Selected folders are named from "Personal Folders" down and end in a backslash. "Top of Personal
// Folders" itself is not part of the path.
std::vector<std::string> AllFolders() {
  return {"Personal Folders\\Inbox\\", "Personal Folders\\Inbox\\Work\\", "Personal Folders\\Calendar\\",
          "Personal Folders\\Contacts\\", "Personal Folders\\Friends\\", "Personal Folders\\Tasks\\"};
}

// A save run against the recording writers, with its status, observer and log.
struct Saving {
  Calls calls;
  ControlFlags flags;
  SaveStatus status;
  Quiet observer;
  std::vector<std::string> log;
  // Must stay the last member: members are set up in the order declared, and run takes references
  // to the ones above. The log callback holds this, so a Saving must not be copied or moved.
  SaveRun run{Options(calls), flags, status, observer, [this](std::string_view s) { log.emplace_back(s); }};

  static SaveRequest Request(std::string source, std::vector<std::string> folders, const std::string& dir) {
    SaveRequest request;
    request.sourcePath = std::move(source);
    request.sourceFileName = "source.pst";
    request.selectedFolders = std::move(folders);
    // Each test passes a folder name of its own below the scratch folder, so targets of different
    // tests do not meet.
    request.destination = ScratchFolder() / dir;
    return request;
  }
};

}  // namespace

// Only a trailing extension makes way for the stamp; a name too long for the
// file system is cut (between two characters), never the stamp or the
// extension, and leaves room for what may still be added to it.
TEST(SaveEngine, TargetNames) {
  struct Case {
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"Outlook.pst", "Outlook-s.pst"},
      {"mail.ost", "mail-s.pst"},
      {"BIG.PST", "BIG-s.pst"},
      {"x.OsT", "x-s.pst"},
      {"Archive.pst.pst", "Archive.pst-s.pst"},
      {"mail.pst.part", "mail.pst.part-s.pst"},
      {"backup.pst.old", "backup.pst.old-s.pst"},
      {"backup", "backup-s.pst"},
      {".pst", "-s.pst"},
      {"a\xFF" "b.pst", "a\xEF\xBF\xBD" "b-s.pst"},  // invalid UTF-8 replaced
      {"a/b.pst", "a_b-s.pst"},
  };
  for (const Case& c : cases) EXPECT_EQ(TargetFileName(c.source, "s"), c.expected) << c.source;
  EXPECT_EQ(TargetFileName("Outlook.pst", "5-3-2010 14-7-9"), "Outlook-5-3-2010 14-7-9.pst");

  // Every part has two digits, which makes this 19-character stamp as long as one can get.
  const std::string stamp = "18-12-2026 23-59-59";
  std::string accents;
  // 150 letters make 300 bytes, so the name must be cut even at 255, and a cut at an odd byte
  // would split a letter.
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // é: two bytes each
  const struct {
    std::string source;
    std::size_t nameMax;
  } longNames[] = {{std::string(245, 'n') + ".pst", 255}, {accents + ".ost", 255}, {accents, 255},
                   {std::string(245, 'n') + ".pst", 60}};
  for (const auto& c : longNames) {
    const std::string name = TargetFileName(c.source, stamp, c.nameMax);
    // The name has to stay below the limit by kTargetNameGrowth, the room for what is added later.
    EXPECT_LE(name.size() + kTargetNameGrowth, c.nameMax) << name;
    EXPECT_TRUE(name.ends_with("-" + stamp + ".pst")) << name;
    // ValidUtf8 replaces broken sequences, so an unchanged name proves that no letter was cut in
    // half.
    EXPECT_EQ(ValidUtf8(name), name);
    EXPECT_EQ(name.compare(0, 3, c.source, 0, 3), 0) << name;
  }
  // A folder named with the root's words keeps its name.
  EXPECT_EQ(TargetFolderPath("Personal Folders\\Archive\\Personal Folders Old\\", "\\\\R"),
            "\\\\R\\Archive\\Personal Folders Old");
  EXPECT_EQ(TargetFolderPath("Personal Folders\\Inbox\\Work\\", "\\\\R"), "\\\\R\\Inbox\\Work");
  EXPECT_EQ(SafeFileName("report.pdf"), "report.pdf");
  // The slashes become underscores while the dots stay, so the result is one file name and not a
  // path.
  EXPECT_EQ(SafeFileName("../../etc/passwd"), ".._.._etc_passwd");
  // A bare ".." would name the parent folder, hence the word in front.
  EXPECT_EQ(SafeFileName(".."), "attachment..");
  EXPECT_EQ(SafeFileName(""), "attachment");
  // File times count 100-nanosecond steps from 1601; this one is 5 March 2010, 22:00 UTC. The
  // writer's text has the day first and no leading zeros.
  EXPECT_EQ(WriterDateTimeText(U64Value(129123000000000000ull)), "5/3/2010 22.0.0");
  EXPECT_EQ(WriterDateText(std::nullopt), "");
}

TEST(SaveEngine, SetUpCreatesTargetAndFoldersLevelByLevel) {
  Calls calls;
  USave_to_PST_Format engine(Options(calls));
  const auto dir = ScratchFolder() / "engine-test" / "Repair";
  // Removes the parent as well, so the check after SetUp proves that both levels were created.
  std::filesystem::remove_all(dir.parent_path());
  engine.SetUp(dir, "Outlook.pst");
  EXPECT_TRUE(std::filesystem::is_directory(dir));  // created when missing
  EXPECT_EQ(engine.targetPath(), (dir / "Outlook-5-3-2010 14-7-9.pst").string());
  EXPECT_EQ(engine.targetDisplayName(), "Kestrova_Tools_Personal_Folder5-3-2010 14-7-9");
  EXPECT_EQ(engine.targetRootPath(), "\\\\Kestrova_Tools_Personal_Folder5-3-2010 14-7-9");
  // The private folder of the run's temporary files is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(engine.privateFolder().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: read, write and search for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  engine.CreateFolderPath("Personal Folders\\Inbox\\Work\\");
  engine.CreateFolderPath("Personal Folders\\Inbox\\Work2\\");  // Inbox exists: ignored, Work2 still made
  std::vector<std::string> created;
  for (auto& [id, args] : calls.log)
    if (id == class1::kFolderCreate) created.push_back(args[0]);
  // The second path tries Inbox again, the fake refuses it, and the engine goes on to Work2. That
  // gives four attempts for three folders.
  const std::string root = engine.targetRootPath();
  EXPECT_EQ(created, (std::vector<std::string>{root + "\\Inbox", root + "\\Inbox\\Work", root + "\\Inbox",
                                               root + "\\Inbox\\Work2"}));
  // Outlook is started before the target is created, and both come before any folder.
  EXPECT_EQ(calls.log[0].first, class1::kOutlookStart);
  EXPECT_EQ(calls.log[1].first, class1::kCreatePST);
}

TEST(SaveEngine, WritersThatCannotBeCreatedEndTheSetUp) {
  for (const char* missing : {"Kestrova.PstSession", "tarnwick.Class1"}) {
    Calls calls;
    EngineOptions o = Options(calls);
    // A copy of the working create, taken before it is replaced; the new one calls it for the name
    // that is not missing.
    auto inner = o.create;
    o.create = [inner, missing](const std::string& progId) -> Object {
      if (progId == missing) throw ComponentError("not registered");
      return inner(progId);
    };
    USave_to_PST_Format engine(o);
    try {
      engine.SetUp(ScratchFolder(), "a.pst");
      // Reached only if SetUp did not throw, which fails the test.
      ADD_FAILURE() << "set-up went on without " << missing;
    } catch (const SetupError& e) {
      EXPECT_TRUE(e.fatal());
      // The first letter tells the two names apart: "Kestrova.PstSession" expects the session
      // message, "tarnwick.Class1" the component one.
      EXPECT_EQ(std::string(e.what()), std::string(missing)[0] == 'K' ? kSessionNotConfigured : kComponentNotConfigured);
    }
  }
}

TEST(SaveRun, SelectedFoldersAreWrittenIntoTheirOwnTargets) {
  Saving saving;
  // The names bind to the members of Saving by position, so a member added or moved there has to
  // be followed here.
  auto& [calls, flags, status, observer, log, run] = saving;
  ASSERT_EQ(run.Run(Saving::Request(SourceFile(), AllFolders(), "save-test/Repair")), SaveOutcome::Completed);

  // Two mails in Inbox and one in Work.
  EXPECT_EQ(run.counters()[kInbox], 3);  // Work counts as Inbox
  EXPECT_EQ(run.counters()[kCalendar], 1);
  EXPECT_EQ(run.counters()[kContacts], 2);  // every selected folder's contacts
  EXPECT_EQ(run.counters()[kTasks], 1);
  const std::string root = "\\\\Kestrova_Tools_Personal_Folder5-3-2010 14-7-9";
  // Mails are filed by subject, the calendar item and the task by method id. A second call with
  // the same key would replace the first, which works because the source has no such pair.
  std::map<std::string, std::vector<std::string>> byMethod;
  for (auto& [id, args] : calls.log) {
    if (id == class1::kMailSave) {
      byMethod["mail " + args[1]] = args;
    } else if (id == class1::kCalendarSave || id == class1::kAdd_task) {
      byMethod[std::to_string(id)] = args;
    }
  }
  const auto& hello = byMethod["mail hello"];
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], root + "\\Inbox");
  EXPECT_EQ(hello[2], "Bob");
  EXPECT_EQ(hello[4], "5/3/2010 22.0.0");
  EXPECT_EQ(hello[6], "short");
  // Argument 7 is 0 for this mail with its plain body and 1 further down for the one that has only
  // HTML.
  EXPECT_EQ(hello[7], "0");
  EXPECT_EQ(hello[8], "Cy");  // the CC text is passed on
  // The header was read during MailSave. A message without a sender still gets a From line.
  EXPECT_EQ(calls.headerFiles["hello"], "From:Ann<ann@x.org>\r\n");
  EXPECT_EQ(calls.headerFiles["no sender"], "From:UnKnown\r\n");
  EXPECT_EQ(byMethod["mail no sender"][7], "1");
  EXPECT_EQ(byMethod["mail work"][0], root + "\\Inbox\\Work");
  // The task without a delivery time still goes into its own folder.
  EXPECT_EQ(byMethod[std::to_string(class1::kAdd_task)][0], root + "\\Tasks");
  EXPECT_EQ(byMethod[std::to_string(class1::kCalendarSave)][0], root + "\\Calendar");
  // One save per contact, from two different folders, in step with the counter above.
  EXPECT_EQ(calls.contactSaves, 2);
  EXPECT_NE(std::find(calls.contactPuts.begin(), calls.contactPuts.end(), std::pair<std::int32_t, std::string>{0x6004004B, "Dee Doe"}),
            calls.contactPuts.end());
  ASSERT_FALSE(log.empty());
  // The last log entry holds the counts and ends with the completion text, so both are checked on
  // log.back().
  EXPECT_NE(log.back().find("Inbox    3\r\n"), std::string::npos);
  EXPECT_EQ(log.back().substr(log.back().size() - std::strlen(kSavingCompleted)), kSavingCompleted);
  EXPECT_EQ(status.Get().targetPath, run.targetPath());
}

TEST(SaveRun, OnlyTickedFoldersAndStops) {
  Saving saving;
  auto& [calls, flags, status, observer, log, run] = saving;
  SaveRequest request = Saving::Request(SourceFile(), {"Personal Folders\\Inbox\\Work\\"}, "save-test2");
  ASSERT_EQ(run.Run(request), SaveOutcome::Completed);
  int mails = 0;
  // The comparison adds 1 for each MailSave and 0 for other calls.
  for (auto& [id, args] : calls.log) mails += id == class1::kMailSave;
  EXPECT_EQ(mails, 1);
  EXPECT_EQ(run.counters()[kInbox], 1);

  // An analysis stopped before its first node: the walk ends at once.
  request.stopBefore = 0x8042;
  // All folders are selected, so the absence of mails can only come from stopBefore. The outcome
  // is still Completed.
  request.selectedFolders = AllFolders();
  // A fresh record, because the first run's MailSave would otherwise be found here. Flags, status
  // and observer are shared by both runs.
  Calls calls2;
  SaveRun stopped(Options(calls2), flags, status, observer, [&saving](std::string_view s) { saving.log.emplace_back(s); });
  ASSERT_EQ(stopped.Run(request), SaveOutcome::Completed);
  for (auto& [id, args] : calls2.log) EXPECT_NE(id, class1::kMailSave);

  // An unreadable source ends early with its message.
  request.sourcePath = "/nonexistent.pst";
  // The same run object is used again, this time with a source that cannot be opened.
  EXPECT_EQ(stopped.Run(request), SaveOutcome::CannotReadSource);
  EXPECT_EQ(observer.messages.back(), kMsgCannotReadPst);
}

TEST(SaveRun, AttachmentsKeepTheirOwnFiles) {
  PstBuilder b;
  auto pc = [&](const std::vector<Prop>& props) { return AddLtpNode(b, BuildPropertyContext(props)); };
  b.AddNode(0x21, pc({{0x35E0, 0x0102, EntryIdOf(0x8022)}}).data, 0, 0);
  // One property block serves all three folders, so they are all called Inbox. Only 0x8042 holds
  // the message, and the selected path leads to it.
  auto f = pc({TextProp(PstFormat::Unicode, 0x3001, "Inbox"), {0x3602, 0x0003, U32Value(0)}});
  b.AddNode(0x122, f.data, 0, 0x122);
  b.AddNode(0x8022, f.data, 0, 0x122);
  b.AddNode(0x8042, f.data, 0, 0x8022);
  // Two attachments share a name and differ in content; the third has a path in its name.
  auto a1 = pc({TextProp(PstFormat::Unicode, 0x3704, "same.txt"), {0x3701, 0x0102, AsciiValue("first")}});
  auto a2 = pc({TextProp(PstFormat::Unicode, 0x3704, "same.txt"), {0x3701, 0x0102, AsciiValue("second")}});
  auto a3 = pc({TextProp(PstFormat::Unicode, 0x3704, "../escape"), {0x3701, 0x0102, AsciiValue("third")}});
  // Two 4-byte columns at offsets 0 and 4: the row id and the row version. The row ids 0x8025,
  // 0x8045 and 0x8065 must equal the subnode ids given to the message below, since that is how a
  // row finds its attachment.
  auto table = AddLtpNode(b, BuildTableContext({{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}},
                                               {{U32Value(0x8025), U32Value(0)}, {U32Value(0x8045), U32Value(0)},
                                                {U32Value(0x8065), U32Value(0)}}));
  auto m = pc({TextProp(PstFormat::Unicode, 0x001A, "IPM.Note"), TextProp(PstFormat::Unicode, 0x0037, "files")});
  b.AddNode(0x200024, m.data,
            b.AddSubnodeLeaf({{0x671, table.data, 0}, {0x8025, a1.data, 0}, {0x8045, a2.data, 0}, {0x8065, a3.data, 0}}),
            0x8042);
  Saving saving;
  ASSERT_EQ(saving.run.Run(Saving::Request(WriteTempFile(b.Build(), "save-attachments"), {"Personal Folders\\Inbox\\"},
                                           "save-test3")),
            SaveOutcome::Completed);
  auto files = saving.calls.attachments["files"];
  // Sorted because the order of the attachments is not what is tested.
  std::sort(files.begin(), files.end());
  // Both same.txt files keep their name and their own content at MailSave, so one did not
  // overwrite the other. The slash of the third has become an underscore.
  EXPECT_EQ(files, (std::vector<std::string>{".._escape:third", "same.txt:first", "same.txt:second"}));
}

// Points the temporary folder ($TMPDIR) at a folder of the test's own while it lives.
class OwnTemporaryFolder {
 public:
  // The member is built before the body runs, so the folder itself is created while TMPDIR still
  // has its old value. The old value is copied, since setenv may invalidate the pointer getenv
  // returned.
  OwnTemporaryFolder() : folder_("kestrova-tmp-") {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  // TMPDIR is put back, or removed if it was not set, before folder_ is destroyed, because members
  // go after the destructor's body.
  ~OwnTemporaryFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) names.push_back(e.path().filename());
    return names;
  }

 private:
  platform::TempFolder folder_;
  std::optional<std::string> old_;
};

// The run's private folder of temporary files is gone however the run ends,
// and already when the end is reported: the desktop program ends itself then.
TEST(SaveRun, NothingStaysInTheTemporaryFolder) {
  // Made before TMPDIR changes, so the source file cannot turn up among the leftovers.
  const std::string source = SourceFile();
  const OwnTemporaryFolder temp;
  struct Watcher : Quiet {
    const OwnTemporaryFolder* temp = nullptr;
    ControlFlags* stopAtFirstCount = nullptr;
    // Starts with a text, so a run that never calls Finished fails the comparison with an empty
    // list.
    std::vector<std::string> leftAtFinish{"not finished"};
    void CounterChanged(Counter, std::int32_t) override {
      // Asks for the stop from inside the run, at the first counted item, when work has surely
      // begun.
      if (stopAtFirstCount) stopAtFirstCount->stopSaving = 1;
    }
    // Looks at the folder during the callback, which shows whether the clean-up came before the
    // report.
    void Finished(SaveOutcome) override { leftAtFinish = temp->Entries(); }
  };
  enum Way { kCompleted, kStopped, kEveryMailFails, kTargetNotCreated };
  const struct {
    Way way;
    const char* name;
    SaveOutcome outcome;
  } cases[] = {{kCompleted, "completed", SaveOutcome::Completed},
               {kStopped, "stopped", SaveOutcome::Aborted},
               {kEveryMailFails, "every mail fails", SaveOutcome::Completed},
               {kTargetNotCreated, "target not created", SaveOutcome::SetupFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    // Mails that fail do not end the run, so its outcome is still Completed. A target that cannot
    // be created ends it in the set-up.
    calls.failMail = c.way == kEveryMailFails;
    calls.failCreate = c.way == kTargetNotCreated;
    ControlFlags flags;
    SaveStatus status;
    Watcher watcher;
    watcher.temp = &temp;
    if (c.way == kStopped) watcher.stopAtFirstCount = &flags;
    SaveRun run(Options(calls), flags, status, watcher, [](std::string_view) {});
    EXPECT_EQ(run.Run(Saving::Request(source, AllFolders(), "way-" + std::to_string(c.way))), c.outcome);
    EXPECT_EQ(watcher.leftAtFinish, std::vector<std::string>{});
    // run is still alive here, so the folder must have been removed by Run and not by the
    // destructor.
    EXPECT_EQ(temp.Entries(), std::vector<std::string>{});
  }

  // An exception that leaves the run on the desktop program's save thread
  // ends the program without unwinding the stack.
  Calls calls;
  calls.mailRunsOutOfMemory = true;
  ControlFlags flags;
  SaveStatus status;
  Quiet quiet;
  SaveRun run(Options(calls), flags, status, quiet, [](std::string_view) {});
  const SaveRequest request = Saving::Request(source, AllFolders(), "way-exception");
  // The statement runs in a child process, where the exception leaving the thread function ends
  // the program. The empty pattern accepts any output. The child uses the same disk, so the check
  // below in the parent sees whatever it left.
  EXPECT_DEATH(std::thread([&] { run.Run(request); }).join(), "");
  EXPECT_EQ(temp.Entries(), std::vector<std::string>{});
}

// Appointments keep their times: the whole start and end, or the dates alone for an all-day event.
TEST(SaveEngine, AppointmentTimes) {
  Calls calls;
  USave_to_PST_Format engine(Options(calls));
  engine.SetUp(ScratchFolder() / "engine-times", "a.pst");
  ItemRecord timed;
  timed.appointment = std::make_unique<AppointmentPart>();
  // Against this start, startWhole is 3600 seconds later, 23:00, and endWhole 5400 seconds later,
  // 23:30. Getting 22.0.0 would mean that the clip start was used.
  timed.appointment->start = U64Value(129123000000000000ull);       // clip start: not used when the whole one exists
  timed.appointment->startWhole = U64Value(129123036000000000ull);  // one hour later
  timed.appointment->endWhole = U64Value(129123054000000000ull);
  ItemRecord allDay;
  allDay.appointment = std::make_unique<AppointmentPart>();
  allDay.appointment->start = U64Value(129123000000000000ull);
  // 86400 seconds after the start, so the dates are the 5th and the 6th.
  allDay.appointment->end = U64Value(129123864000000000ull);
  allDay.appointment->allDay = true;
  ItemRecord none;
  none.appointment = std::make_unique<AppointmentPart>();
  // The item without times goes last, so dates left over from the one before would show.
  for (ItemRecord* r : {&timed, &allDay, &none}) engine.WriteAppointment(*r, "Personal Folders\\Calendar\\");
  std::vector<std::vector<std::string>> sent;
  for (auto& [id, args] : calls.log)
    if (id == class1::kCalendarSave) sent.push_back({args[3], args[4]});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"5/3/2010 23.0.0", "5/3/2010 23.30.0"}));
  EXPECT_EQ(sent[1], (std::vector<std::string>{"5/3/2010", "6/3/2010"}));
  EXPECT_EQ(sent[2], (std::vector<std::string>{"", ""}));  // no time: no date, not the previous item's
}

// A target past the split limit continues in a file beside the first, marked "(n)".
TEST(SaveEngine, FollowOnTarget) {
  Calls calls;
  EngineOptions o = Options(calls);
  o.splitLimit = 0;  // any size passes it
  USave_to_PST_Format engine(o);
  const auto dir = ScratchFolder() / "engine-split";
  std::filesystem::remove_all(dir);
  engine.SetUp(dir, "big.pst");
  const std::string first = engine.targetPath();
  // The size is taken from the file being written, which has the part suffix. One byte is more
  // than the limit of 0, so the next mail causes the split.
  std::ofstream(first + kTargetPartSuffix) << "x";  // the component would be writing it
  PstSource source;
  ItemRecord mail;
  mail.mail = std::make_unique<MailPart>();
  engine.WriteMail(mail, source, "Personal Folders\\Inbox\\");
  // Stays set until ClearSplit. By now the path, the display name and the root path all belong to
  // the new target.
  ASSERT_TRUE(engine.splitPending());
  EXPECT_EQ(engine.targetPath(), (dir / "big-5-3-2010 14-7-9(1).pst").string());
  EXPECT_EQ(engine.targetDisplayName(), "Kestrova_Tools_Personal_Folder5-3-2010 14-7-9(1)");
  EXPECT_EQ(engine.targetRootPath(), "\\\\Kestrova_Tools_Personal_Folder5-3-2010 14-7-9(1)");
  // The next one is named after the first target, not after the follow-on.
  engine.ClearSplit();
  // targetPath now names the follow-on, so this file makes that one too large in turn.
  std::ofstream(engine.targetPath() + kTargetPartSuffix) << "x";
  engine.WriteMail(mail, source, "Personal Folders\\Inbox\\");
  EXPECT_EQ(engine.targetPath(), (dir / "big-5-3-2010 14-7-9(2).pst").string());
  int creates = 0;
  for (auto& [id, args] : calls.log) creates += id == class1::kCreatePST;
  // One from SetUp and one for each of the two follow-ons.
  EXPECT_EQ(creates, 3);
}

// An embedded message travels as an Internet message file.
TEST(SaveEngine, EmbeddedMessageFile) {
  ItemRecord message;
  message.mail = std::make_unique<MailPart>();
  message.mail->subject = std::make_unique<SubjectInfo>();
  // Four Greek letters, a slash and "report". The slash is replaced in the file name but kept in
  // the subject header.
  message.mail->subject->text = "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC/report";
  message.mail->senderName = "Ann (Sales)";
  message.mail->senderAddress = "ann@example.org";
  message.mail->plainBody = "Hello";
  // Type 1 is a To recipient.
  message.recipients.push_back({"Bob", "bob@example.org", 1});
  EXPECT_EQ(EmbeddedMessageFileName(message), "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC_report.eml");
  PstSource none;
  const std::string text = EmbeddedMessageText(message, none);
  // Parentheses start a comment in a mail header, so this name is quoted, while plain Bob is not.
  EXPECT_NE(text.find("From: \"Ann (Sales)\" <ann@example.org>\r\n"), std::string::npos);
  EXPECT_NE(text.find("To: Bob <bob@example.org>\r\n"), std::string::npos);
  // A header holds only ASCII, so the subject is sent as the Base64 of its UTF-8 bytes.
  EXPECT_NE(text.find("Subject: =?UTF-8?B?zpPOtc65zqwvcmVwb3J0?=\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(text.find("SGVsbG8=\r\n"), std::string::npos);  // "Hello"
  // An item without a mail part has no subject to take a name from and gets the fixed one.
  EXPECT_EQ(EmbeddedMessageFileName(ItemRecord{}), "message.eml");
}
