// The `kestrova` command line: sub-commands parsed with CLI11. Help and the
// version go to the standard output with exit status 0; usage errors go to
// the error output with exit status 2.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

#ifndef KESTROVA_VERSION
// The value has to be a string literal, because it is joined to neighbouring literals below. A
// build that defines it must include the quotes.
#define KESTROVA_VERSION "unknown"
#endif

namespace kestrova::cli {
namespace {

// This text is the footer of the main help and of each command's help. It has to be kept in step
// with the statuses the commands return. As an example of the last rule, SIGINT is signal 2, so an
// interrupted recover ends with 130.
constexpr const char* kExitStatus =
    "Exit status: 0 done; 1 the file could not be opened, read or saved (check: the file is damaged); 2 usage\n"
    "error (check: the file could not be opened); 3 (check) the file's format is beyond the check; 4 (recover)\n"
    "the target is whole but not everything found is in it (see --report); 128+N (recover, export) stopped by\n"
    "signal N.";

// Both flags write into scan while the command line is parsed, and the lambda holds it by
// reference, so scan must live until parsing is over. Without --deep the callback does not run and
// the mode keeps its default.
void AddDeepScanFlags(CLI::App& command, DeepScanOptions& scan) {
  command.add_flag_callback(
      "--deep", [&scan] { scan.mode = DeepScanMode::Force; },
      "scan the whole file even when the indexes look sound (damage starts it by itself)");
  command.add_flag("--deleted", scan.keepDeleted, "also recover deleted items into \"Recovered Items\\Deleted\"");
}

// A command over one file: its FILE argument and --json.
CLI::App* AddFileCommand(CLI::App& app, const char* name, const char* description, std::string& file, bool& json) {
  CLI::App* command = app.add_subcommand(name, description);
  // A missing FILE becomes a parse error and so exit status 2. The empty type name keeps CLI11's
  // type word out of the help.
  command->add_option("FILE", file, "the PST or OST file")->required()->type_name("");
  command->add_flag("--json", json, "print JSON");
  return command;
}

// Which sub-command ran, for the error messages.
std::string CommandName(const CLI::App& app) {
  // Called without a filter, get_subcommands gives the commands met while parsing, not all that
  // exist. An error inside recover is thus reported as "kestrova recover", one before any command
  // as "kestrova".
  std::string name = app.get_name();
  for (const CLI::App* sub : app.get_subcommands()) name += " " + sub->get_name();
  return name;
}

}  // namespace

// Works in four steps: describe the commands, turn away a bare call or an unknown command, parse,
// then hand the filled options to the chosen command. CLI11 keeps references to the option structs
// below and writes to them during parse, so they are locals of this function and must not move
// into a narrower scope.
int Main(int argc, char** argv) {
  CLI::App app("Kestrova: gets mail back out of damaged Outlook PST and OST files.", "kestrova");
  app.set_version_flag("--version", "kestrova " KESTROVA_VERSION);
  // Exactly one command is required, which is why the order of the tests at the end does not
  // matter.
  app.require_subcommand(1);
  app.footer(kExitStatus);
  auto formatter = app.get_formatter();
  formatter->column_width(26);
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("SUBCOMMANDS", "COMMANDS");
  formatter->label("Subcommands", "Commands");
  formatter->label("Positionals", "Arguments");
  // An empty label drops the word REQUIRED from the help.
  formatter->label("REQUIRED", "");

  InspectOptions inspect;
  CLI::App* inspectCommand = AddFileCommand(
      app, "inspect", "header facts, index load and node tree of a PST/OST file; --items: every node read as an item",
      inspect.file, inspect.json);
  inspectCommand->add_flag("--tree", inspect.tree, "add the node tree");
  inspectCommand->add_flag("--items", inspect.items, "every node read as an item");
  AddDeepScanFlags(*inspectCommand, inspect.scan);

  AnalyzeOptions analyze;
  CLI::App* analyzeCommand = AddFileCommand(app, "analyze", "the analysis run: folder tree, the twelve counters, the lists",
                                            analyze.file, analyze.json);
  analyzeCommand->add_flag("-q,--quiet", analyze.quiet, "no progress bar (shown on a terminal only)");
  AddDeepScanFlags(*analyzeCommand, analyze.scan);

  ListOptions list;
  CLI::App* listCommand =
      AddFileCommand(app, "list", "the rows the item list shows for a folder path", list.file, list.json);
  // CLI11 fills positional arguments in the order they were added. FILE was added by
  // AddFileCommand, so the folder path is the second word.
  listCommand->add_option("FOLDERPATH", list.folderPath, "a folder path, as \"Personal Folders\\Inbox\\\"")
      ->required()
      ->type_name("");
  listCommand->add_flag("--all", list.all, "every item of the folder, read from the file (the list shows the first 50 of a mail folder)");
  AddDeepScanFlags(*listCommand, list.scan);

  SearchOptions search;
  CLI::App* searchCommand = app.add_subcommand("search", "the PST files the search screen lists below DIR");
  searchCommand->add_option("DIR", search.folder, "the folder to search")->required()->type_name("");
  // The flag is the negative of the field, so it needs a callback that clears subfolders instead
  // of a plain binding.
  searchCommand->add_flag_callback("--no-subdirs", [&search] { search.subfolders = false; }, "only DIR itself");

  RecoverOptions recover;
  CLI::App* recoverCommand = app.add_subcommand(
      "recover", "the analysis, then the selected folders (default: all) saved into a new PST in DIR/Repair");
  // This command takes a list of files, so it cannot use AddFileCommand and declares FILE and
  // --json itself.
  recoverCommand->add_option("FILE", recover.files, "the PST or OST files (folders of them with --recursive)")
      ->required()
      ->type_name("");
  recoverCommand->add_flag("--json", recover.json, "print JSON");
  recoverCommand->add_option("-o,--output-dir", recover.output, "where the Repair folder is made (default: .)")
      ->type_name("DIR");
  recoverCommand->add_option("-O,--output", recover.targetFile, "the target's own name (never an existing file)")
      ->type_name("FILE");
  recoverCommand->add_option("--report", recover.report, "write the recovery report (JSON) to FILE")->type_name("FILE");
  // A list option would otherwise go on taking the words after it: in "--folder Inbox mail.pst"
  // the file name would become a second folder. With extra arguments off, each --folder takes one
  // value and is repeated for more.
  recoverCommand->add_option("--folder", recover.folders, "a folder path to save; may be given several times")
      ->type_name("PATH")
      ->allow_extra_args(false);
  recoverCommand->add_flag("-r,--recursive", recover.recursive, "a folder given stands for the PST and OST files below it");
  // 0 and 257 are refused while parsing, with exit status 2. The empty description keeps the range
  // out of the help text.
  recoverCommand->add_option("-j,--jobs", recover.jobs, "recover N files at a time (several files; default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  recoverCommand->add_flag("-q,--quiet", recover.quiet, "no progress (shown on a terminal only)");
  AddDeepScanFlags(*recoverCommand, recover.scan);

  ExportOptions exportOptions;
  CLI::App* exportCommand = AddFileCommand(
      app, "export", "the analysis, then the selected folders (default: all) as Maildir, mbox or EML, vCard and iCalendar files",
      exportOptions.file, exportOptions.json);
  exportCommand->add_option("-o,--output", exportOptions.output, "where the export's folder is made")
      ->required()
      ->type_name("DIR");
  // The comparison is case-sensitive, so "Mbox" is a usage error.
  exportCommand->add_option("--format", exportOptions.format, "maildir (default), mbox or eml")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"maildir", "mbox", "eml"}));
  exportCommand->add_option("--folder", exportOptions.folders, "a folder path to export; may be given several times")
      ->type_name("PATH")
      ->allow_extra_args(false);
  exportCommand->add_option("--report", exportOptions.report, "write the recovery report (JSON) to FILE")
      ->type_name("FILE");
  exportCommand->add_flag("-q,--quiet", exportOptions.quiet, "no progress (shown on a terminal only)");
  AddDeepScanFlags(*exportCommand, exportOptions.scan);

  CheckOptions check;
  // The returned pointer is not kept; the dispatch at the end asks for this command by name, so
  // the two strings must stay equal.
  AddFileCommand(app, "check", "strict check of a PST's structure; every problem with its offset", check.file,
                 check.json);

  std::string topic;
  CLI::App* helpCommand = app.add_subcommand("help", "the help of kestrova, or of one command");
  // The argument is optional: an empty topic means the general help.
  helpCommand->add_option("COMMAND", topic, "a command")->type_name("");

  // The empty filter returns every command, parsed or not, so this has to come after the last
  // add_subcommand.
  for (CLI::App* command : app.get_subcommands({})) command->footer(kExitStatus);

  // A bare call is a usage error, so its help goes to the error output. Returning here also
  // guarantees that argv[1] exists below.
  if (argc < 2) {
    std::cerr << app.help();
    return kExitUsage;
  }
  // The first word is checked before parsing so that a mistyped command gets its own message
  // instead of a CLI11 error. Words starting with '-' are left to the parser, which knows --help
  // and --version.
  if (argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known = known || command->get_name() == argv[1];
    if (!known) {
      std::cerr << "kestrova: unknown command '" << argv[1] << "'\nRun 'kestrova --help' for the commands.\n";
      return kExitUsage;
    }
  }
  // In CLI11 the help and version requests derive from ParseError, so their handlers must come
  // first; otherwise --help would end as a usage error. After a command name, app.help() gives
  // that command's help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitDone;
  } catch (const CLI::CallForVersion&) {
    std::cout << "kestrova " KESTROVA_VERSION "\n";
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    std::cerr << CommandName(app) << ": " << e.what() << "\n"
              << "Run '" << CommandName(app) << " --help' for its usage.\n";
    return kExitUsage;
  }

  if (helpCommand->parsed()) {
    // app.help() would show the help command's own help now that it ran
    const std::string overview = app.get_formatter()->make_help(&app, "kestrova", CLI::AppFormatMode::Normal);
    if (topic.empty()) {
      std::cout << overview;
      return kExitDone;
    }
    // The help command is skipped, so "help help" ends below as an unknown topic with status 2.
    for (CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == topic && command != helpCommand) {
        std::cout << command->help("kestrova");
        return kExitDone;
      }
    }
    std::cerr << "kestrova help: no command '" << topic << "'\n" << overview;
    return kExitUsage;
  }
  if (inspectCommand->parsed()) return Inspect(inspect);
  if (analyzeCommand->parsed()) return Analyze(analyze);
  if (listCommand->parsed()) return List(list);
  if (searchCommand->parsed()) return Search(search);
  if (recoverCommand->parsed()) return Recover(recover);
  if (exportCommand->parsed()) return Export(exportOptions);
  if (app.got_subcommand("check")) return Check(check);
  return kExitUsage;
}

}  // namespace kestrova::cli

int main(int argc, char** argv) { return kestrova::cli::Main(argc, argv); }
