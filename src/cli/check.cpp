// kestrova check: the strict verifier's findings for one PST file.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "check/pst_check.h"
#include "cli/commands.h"

namespace kestrova::cli {

namespace {

// What the check says of the file, and the command's exit status.
struct Verdict {
  const char* text;
  int status;
};
Verdict VerdictOf(const check::CheckReport& report) {
  if (!report.clean()) return {"damaged", 1};
  if (!report.notChecked.empty()) return {"not checked", 3};
  return {report.spotless() ? "no problems" : "no errors, warnings only", 0};
}

}  // namespace

// Exit status: 0 without errors (warnings may be listed), 1 with errors, 2 on
// bad usage or a file that cannot be opened or is no PST or OST file, 3 when
// the file's format (or its encoding) is beyond the check.
int Check(const CheckOptions& options) {
  const bool json = options.json;
  // A file that cannot be opened, or is no PST or OST file at all, is not a damaged one.
  if (auto failed = FailOnSource(options.file, json, kExitUsage)) return *failed;
  const check::CheckReport report = check::CheckPstFile(options.file);
  const Verdict verdict = VerdictOf(report);
  if (json) {
    nlohmann::ordered_json j;
    j["file"] = report.path;
    j["fileSize"] = report.fileSize;
    j["format"] = report.format;
    j["verdict"] = verdict.text;
    j["clean"] = report.clean();
    if (!report.notChecked.empty()) j["notChecked"] = report.notChecked;
    j["pages"] = report.pages;
    j["blocks"] = report.blocks;
    j["nodes"] = report.nodes;
    j["heaps"] = report.heaps;
    j["errors"] = report.errors;
    j["warnings"] = report.warnings;
    auto list = nlohmann::ordered_json::array();
    for (const check::Problem& p : report.problems)
      list.push_back({{"severity", p.severity == check::Severity::kError ? "error" : "warning"},
                      {"offset", p.offset},
                      {"where", p.where},
                      {"what", p.what}});
    j["problems"] = list;
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    for (const check::Problem& p : report.problems) std::cout << check::FormatProblem(p) << "\n";
    if (report.errors + report.warnings > report.problems.size())
      std::cout << report.errors + report.warnings - report.problems.size() << " more problems not listed\n";
    std::cout << report.path << ": " << verdict.text;
    if (!report.notChecked.empty()) std::cout << " (" << report.notChecked << ")";
    std::cout << " (" << (report.format.empty() ? "" : report.format + " file, ") << report.pages << " index pages, "
              << report.blocks << " blocks, " << report.nodes << " nodes, " << report.heaps << " heaps; "
              << report.errors << " errors, " << report.warnings << " warnings)\n";
  }
  return verdict.status;
}

}  // namespace kestrova::cli
