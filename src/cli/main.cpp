#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace {
void Usage() {
  std::fputs(
      "usage: kestrova COMMAND ...\n"
      "  inspect FILE [--json] [--tree] [--items] [--deep [--deleted]]\n"
      "        header facts, index load and node tree of a PST/OST file; --items: every node read as an item;\n"
      "        --deep: the deep scan and what it found\n"
      "  analyze FILE [--json] [--deep] [--deleted]\n"
      "        the analysis run: folder tree, the twelve counters, the lists\n"
      "  list FILE FOLDERPATH [--json]    the rows the item list shows for a folder path\n"
      "  search DIR [--no-subdirs]        the PST files the search screen lists below DIR\n"
      "  recover FILE [-o DIR] [--folder PATH]... [--json] [--deep] [--deleted]\n"
      "        the analysis, then the selected folders (default: all) saved into a new PST in DIR/Repair\n"
      "  check FILE [--json]              strict check of a PST's structure; every problem with its offset\n"
      "  --deep: scan the whole file for intact pages and blocks even when the indexes look sound (it runs\n"
      "  by itself when they are damaged); --deleted: also recover deleted items into \"Recovered Items\\Deleted\"\n",
      stderr);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "inspect") return kestrova::cli::Inspect(args);
  if (command == "analyze") return kestrova::cli::Analyze(args);
  if (command == "list") return kestrova::cli::List(args);
  if (command == "recover") return kestrova::cli::Recover(args);
  if (command == "search") return kestrova::cli::Search(args);
  if (command == "check") return kestrova::cli::Check(args);
  if (command == "--help" || command == "-h" || command == "help") {
    Usage();
    return 0;
  }
  std::fprintf(stderr, "kestrova: unknown command '%s'\n", command.c_str());
  Usage();
  return 2;
}
