// The `kestrova` command line as a user meets it: help, version, usage errors
// and their exit status, and the cause of a source that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(CommandLine, ASourceThatCannotBeOpenedIsNamedWithItsCause) {
  const std::string folder = kestrova::fixture::ScratchFolder().string();
  // A pipe no one writes to: opening it must not wait.
  const std::string fifo = folder + "/pipe.pst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string args;
    const char* says;
  };
  // --folder takes one path each time: the file after it is still the file.
  for (const Case& c : {Case{"recover --folder 'Personal Folders\\Inbox' --folder X '" + folder + "/none.pst'",
                             "Selected Source File does not exist."},
                        Case{"recover -o '" + folder + "' '" + folder + "'", "Selected Source File is a folder."},
                        Case{"list /dev/null Inbox", "Selected Source File is not a regular file."},
                        Case{"inspect '" + folder + "'", "Selected Source File is a folder."},
                        Case{"analyze '" + fifo + "'", "Selected Source File is not a regular file."},
                        Case{"check '" + fifo + "'", "cannot open the file: it is not a regular file"}}) {
    const Result r = Kestrova(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_TRUE(Has(r.out + r.err, c.says)) << c.args << "\n" << r.out << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "in use")) << c.args;
  }
  const Result json = Kestrova("analyze --json '" + folder + "/none.pst'");
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(Has(json.out, "\"outcome\": \"cannot-open-source\"")) << json.out;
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
}

}  // namespace
