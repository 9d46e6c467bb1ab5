// kestrova check: the strict verifier's findings for one PST file.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "check/pst_check.h"
#include "cli/commands.h"

namespace kestrova::cli {

// Exit status: 0 without errors (warnings may be listed), 1 with errors, 2 on bad usage.
int Check(const std::vector<std::string>& args) {
  std::string path;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (path.empty() && (a.empty() || a[0] != '-')) {
      path = a;
    } else {
      std::fprintf(stderr, "usage: kestrova check FILE [--json]\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: kestrova check FILE [--json]\n");
    return 2;
  }
  const check::CheckReport report = check::CheckPstFile(path);
  if (json) {
    nlohmann::ordered_json j;
    j["file"] = report.path;
    j["fileSize"] = report.fileSize;
    j["clean"] = report.clean();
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
    std::cout << j.dump(2) << "\n";
  } else {
    for (const check::Problem& p : report.problems) std::cout << check::FormatProblem(p) << "\n";
    if (report.errors + report.warnings > report.problems.size())
      std::cout << report.errors + report.warnings - report.problems.size() << " more problems not listed\n";
    std::cout << report.path << ": "
              << (report.spotless() ? "no problems" : report.clean() ? "no errors, warnings only" : "damaged") << " ("
              << report.pages << " index pages, " << report.blocks << " blocks, " << report.nodes << " nodes, "
              << report.heaps << " heaps; " << report.errors << " errors, " << report.warnings << " warnings)\n";
  }
  return report.clean() ? 0 : 1;
}

}  // namespace kestrova::cli
