// The `kestrova` command line as a user meets it: help, version, usage errors
// and their exit status, and the cause of a source that cannot be opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture/mailbox.h"
#include "fixture/run_command.h"
#include "fixture/scratch_folder.h"

namespace {

using Result = kestrova::fixture::CommandResult;
using kestrova::fixture::Kestrova;
using kestrova::fixture::Slurp;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CommandLine, HelpAndVersionGoToTheOutputWithStatusZero) {
  const Result version = Kestrova("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrova " KESTROVA_VERSION "\n");
  struct Case {
    const char* args;
    const char* shows;
  };
  for (const Case& c : {Case{"--help", "recover"}, Case{"help", "inspect"}, Case{"help recover", "kestrova recover"},
                        Case{"recover --help", "--folder"}, Case{"check -h", "kestrova check"}}) {
    const Result r = Kestrova(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_TRUE(Has(r.out, c.shows)) << c.args << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "Exit status:")) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
}

TEST(CommandLine, UsageErrorsGoToTheErrorOutputWithStatusTwo) {
  for (const char* args : {"", "frob", "analyze", "recover --bogus x.pst", "list x.pst", "check a.pst b.pst",
                           "help frob", "recover x.pst -o", "--version-please"}) {
    const Result r = Kestrova(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err, "") << args;
  }
}

// Every command names a source it cannot read the same way: "kestrova:
// PATH: cause" on the error output and nothing on the standard output (with
// --json one object with the outcome and the cause); exit status 1, and 2
// for check, which keeps 1 for a damaged file.
TEST(CommandLine, EveryCommandNamesTheCauseOfASourceItCannotRead) {
  const std::string folder = kestrova::fixture::ScratchFolder().string();
  const std::string fifo = folder + "/pipe.pst";  // no one writes to it: opening it must not wait
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = folder + "/letter.pst";  // a text file renamed
  std::ofstream(text) << "Dear reader,\nthis is no mailbox at all.\n";
  const std::string locked = kestrova::fixture::Mailbox().Write("locked");
  const int holder = ::open(locked.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // a writer holds it
  struct Cause {
    std::string path;
    const char* cause;
    const char* outcome;
  };
  std::vector<Cause> causes = {
      {folder + "/none.pst", "No such file or directory", "cannot-open-source"},
      {text + "/x.pst", "Not a directory", "cannot-open-source"},
      {folder, "Is a directory", "cannot-open-source"},
      {fifo, "not a regular file", "cannot-open-source"},
      {text, "not a PST or OST file", "not-a-pst-file"},
      {locked, "Selected Source File in use.", "source-in-use"},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode says
    const std::string unreadable = kestrova::fixture::Mailbox().Write("unreadable");
    ::chmod(unreadable.c_str(), 0);
    causes.push_back({unreadable, "Permission denied", "cannot-open-source"});
  }
  const std::string out = " -o '" + folder + "/out'";
  const std::vector<std::string> commands = {"analyze", "inspect", "check", "recover" + out, "export" + out, "list"};
  for (const Cause& c : causes) {
    for (const std::string& command : commands) {
      const std::string args = command + " '" + c.path + "'" + (command == "list" ? " Inbox" : "");
      const int status = command == "check" ? 2 : 1;
      const Result r = Kestrova(args);
      EXPECT_EQ(r.status, status) << args;
      EXPECT_EQ(r.out, "") << args;
      EXPECT_EQ(r.err, "kestrova: " + c.path + ": " + c.cause + "\n") << args;
      const Result json = Kestrova(command + " --json '" + c.path + "'" + (command == "list" ? " Inbox" : ""));
      EXPECT_EQ(json.status, status) << args;
      EXPECT_EQ(json.err, "") << args;
      EXPECT_TRUE(Has(json.out, std::string("\"outcome\": \"") + c.outcome + "\"")) << args << "\n" << json.out;
      EXPECT_TRUE(Has(json.out, std::string("\"cause\": \"") + c.cause + "\"")) << args << "\n" << json.out;
    }
  }
  ::close(holder);
  // A second reader is welcome: two analyses of one file at once.
  const std::string shared = kestrova::fixture::Mailbox().Write("shared");
  const int reader = ::open(shared.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  EXPECT_EQ(Kestrova("analyze '" + shared + "'").status, 0);
  ::close(reader);
}

// A folder of more mails than the analysis keeps: `list` says how many it
// lists of how many, and --all lists every one, in the file's order.
TEST(CommandLine, ListGivesTheTotalAndAllListsEveryItem) {
  kestrova::fixture::Mailbox m;
  const std::uint32_t inbox = m.Folder(0x8022, "Inbox");
  for (int i = 0; i < 60; ++i) m.Message(inbox, "IPM.Note", "mail " + std::to_string(i));
  const std::string file = (kestrova::fixture::ScratchFolder() / "sixty.pst").string();
  {
    const kestrova::Bytes bytes = m.Build();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string folder = " 'Personal Folders\\Inbox\\'";
  const Result kept = Kestrova("list '" + file + "'" + folder);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(Has(kept.out, "\tmail 49\t")) << kept.out;
  EXPECT_FALSE(Has(kept.out, "\tmail 50\t"));
  EXPECT_TRUE(Has(kept.out, "\n50 of 60 items listed (--all lists every item)\n")) << kept.out;
  const Result all = Kestrova("list --all '" + file + "'" + folder);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(Has(all.out, "\tmail 59\t")) << all.out;
  EXPECT_LT(all.out.find("\tmail 58\t"), all.out.find("\tmail 59\t"));
  EXPECT_TRUE(Has(all.out, "\n60 items\n"));
  const Result json = Kestrova("list --all --json '" + file + "'" + folder);
  EXPECT_TRUE(Has(json.out, "\"total\": 60")) << json.out;
  // The folder as recover names it; one that names none is a usage error with the closest names.
  EXPECT_TRUE(Has(Kestrova("list '" + file + "' inbox").out, "\n50 of 60 items listed"));
  const Result none = Kestrova("list '" + file + "' Inbx");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "kestrova: no such folder: Inbx (closest: \"Personal Folders\\Inbox\\\")\n");
}

}  // namespace

namespace {

// A mailbox of two mails in Inbox; `damaged`: the second one's data is gone.
std::string TwoMails(const std::string& name, bool damaged) {
  kestrova::fixture::Mailbox m;
  const std::uint32_t inbox = m.Folder(0x8022, "Inbox");
  m.Message(inbox, "IPM.Note", "kept");
  if (damaged) m.builder().AddNode(m.NewMessageId(), 0x7FFF8, 0, inbox);
  else m.Message(inbox, "IPM.Note", "also kept");
  return m.Write(name);
}

std::string LastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// Exit 0 only when everything found was saved whole; 4 when the target is
// whole but something was lost, said in the last line, in --json and in the
// report; -O names the target and never replaces a file.
TEST(CommandLine, RecoverSaysWhatWasLostInItsStatusAndReport) {
  const std::string dir = (kestrova::fixture::ScratchFolder() / "recover").string();
  const Result whole = Kestrova("recover -q -o '" + dir + "' '" + TwoMails("whole", false) + "'");
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(LastLine(whole.out), "Saved 2 of 2 items");

  const std::string damaged = TwoMails("damaged", true), report = dir + "/report.json";
  const Result lossy = Kestrova("recover -q -o '" + dir + "' --report '" + report + "' '" + damaged + "'");
  EXPECT_EQ(lossy.status, 4) << lossy.err;
  EXPECT_EQ(LastLine(lossy.out), "Saved 1 of 2 items; 1 could not be read (see " + report + ")");
  const auto doc = nlohmann::json::parse(Slurp(report));
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["files"].size(), 1u);
  const auto& file = doc["files"][0];
  EXPECT_EQ(file["outcome"], "saved-with-losses");
  EXPECT_EQ(file["totals"]["found"], 2);
  EXPECT_EQ(file["totals"]["notRead"], 1);
  ASSERT_EQ(file["items"].size(), 1u);
  EXPECT_EQ(file["items"][0]["fate"], "not-read");
  EXPECT_EQ(file["items"][0]["folder"], "Personal Folders\\Inbox\\");

  // The export keeps the same report, and says the same by its status.
  const Result exported = Kestrova("export -q -o '" + dir + "/mail' --report '" + report + "' '" + damaged + "'");
  EXPECT_EQ(exported.status, 4) << exported.err;
  EXPECT_EQ(LastLine(exported.out), "Export completed with losses: Saved 1 of 2 items; 1 could not be read");
  EXPECT_EQ(nlohmann::json::parse(Slurp(report))["files"][0]["totals"]["notRead"], 1);
  EXPECT_EQ(nlohmann::json::parse(Slurp(report))["files"][0]["outcome"], "exported-with-losses");

  const std::string named = dir + "/chosen name.pst";
  const Result json = Kestrova("recover --json -O '" + named + "' '" + damaged + "'");
  EXPECT_EQ(json.status, 4) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["outcome"], "saved-with-losses");
  EXPECT_EQ(j["targets"][0], named);
  EXPECT_FALSE(j["counters"].contains("Inbox    "));
  EXPECT_EQ(j["counters"]["inbox"], 1);
  const std::string before = Slurp(named);
  const Result again = Kestrova("recover -O '" + named + "' '" + damaged + "'");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "kestrova: " + named + ": File exists\n");
  EXPECT_EQ(Slurp(named), before);

  // A target that cannot grow (a file-size limit): the cause, and what is left.
  const Result limited = Kestrova("recover -q -o '" + dir + "/limited' '" + damaged + "'", "ulimit -f 64; ");
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "");
  EXPECT_TRUE(Has(limited.err, "kestrova: " + dir + "/limited/Repair/")) << limited.err;
  EXPECT_TRUE(Has(limited.err, "File too large")) << limited.err;
  EXPECT_TRUE(Has(limited.err, "\nThe target failed when ")) << limited.err;

  if (::geteuid() != 0) {  // a read-only folder for the target (root writes whatever the mode says)
    std::filesystem::create_directories(dir + "/readonly");
    ::chmod((dir + "/readonly").c_str(), 0555);
    const Result refused = Kestrova("recover -o '" + dir + "/readonly' '" + damaged + "'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kestrova: " + dir + "/readonly/Repair: Permission denied\n");
    ::chmod((dir + "/readonly").c_str(), 0755);
  }

  // The folder for the target is a file: the cause, with the path.
  const Result notDir = Kestrova("recover -o '" + named + "' '" + damaged + "'");
  EXPECT_EQ(notDir.status, 1);
  EXPECT_EQ(notDir.err, "kestrova: " + named + "/Repair: Not a directory\n");
}

// Several sources, one of them no PST at all, and a folder of them: each is
// recovered whatever becomes of the others, and one report holds them all.
TEST(CommandLine, RecoverOfManyFilesGoesOnPastOneThatFails) {
  const auto root = kestrova::fixture::ScratchFolder() / "batch";
  std::filesystem::create_directories(root / "in" / "deeper");
  std::filesystem::copy_file(TwoMails("b-whole", false), root / "in" / "a.pst");
  std::filesystem::copy_file(TwoMails("b-damaged", true), root / "in" / "deeper" / "b.PST");
  std::ofstream(root / "in" / "notes.txt") << "not a source";
  std::ofstream(root / "bad.pst") << "no mailbox";
  const std::string report = (root / "all.json").string();
  const Result r = Kestrova("recover -q --jobs 2 --recursive -o '" + (root / "out").string() + "' --report '" + report +
                            "' '" + (root / "bad.pst").string() + "' '" + (root / "in").string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "kestrova: " + (root / "bad.pst").string() + ": not a PST or OST file\n")) << r.err;
  EXPECT_TRUE(Has(r.out, (root / "in" / "a.pst").string() + ": Saved 2 of 2 items\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "3 sources: 1 saved whole, 1 saved with losses, 1 failed\n")) << r.out;
  const auto doc = nlohmann::json::parse(Slurp(report));
  ASSERT_EQ(doc["files"].size(), 3u);
  EXPECT_EQ(doc["files"][0]["outcome"], "not-a-pst-file");
  EXPECT_EQ(doc["files"][1]["outcome"], "completed");
  EXPECT_EQ(doc["files"][2]["outcome"], "saved-with-losses");
  EXPECT_EQ(doc["files"][2]["totals"]["notRead"], 1);
}

// Without a home (cron, a service account) the settings and the writers'
// registry go to a folder of the user's own in the temporary folder; when
// that cannot be made either, the command names the path and the cause.
TEST(CommandLine, RecoverWithoutAHome) {
  const auto root = kestrova::fixture::ScratchFolder() / "homeless";
  std::filesystem::create_directories(root / "tmp");
  const std::string source = TwoMails("homeless", false);
  auto run = [&](const std::string& tmp) {
    // The home lies below a file: it can never be made, not even by root.
    const std::string command = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME='" + (root / "file" / "home").string() +
                                "' TMPDIR='" + tmp + "' " +
                                KESTROVA_CLI + " recover -q -o '" + (root / "out").string() + "' '" + source + "' >'" +
                                (root / "out.txt").string() + "' 2>'" + (root / "err.txt").string() + "'";
    const int raw = std::system(command.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(root / "out.txt"), Slurp(root / "err.txt")};
  };
  std::ofstream(root / "file") << "x";
  const Result fine = run((root / "tmp").string());
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_TRUE(std::filesystem::exists(root / "tmp" / ("kestrova-" + std::to_string(::getuid())) / "config" / "kestrova"));
  const Result nowhere = run((root / "file").string());  // the temporary folder is a file
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err, "kestrova: " + (root / "file" / "home" / ".config" / "kestrova").string() + ": Not a directory\n");
  EXPECT_FALSE(Has(nowhere.err, "Redemption")) << nowhere.err;
}
