// Sub-commands of the `kestrova` command line.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_run.h"
#include "reader/pst.h"

namespace kestrova::cli {

// The deep scan's figures, for the commands that report them.
nlohmann::ordered_json DescribeScan(const DeepScanReport& report);
void PrintScan(const DeepScanReport& report);
// ... with the folders and items an analysis got from it.
nlohmann::ordered_json DescribeAnalysisScan(const AnalysisContext& context);
void PrintAnalysisScan(const nlohmann::ordered_json& described);

// kestrova inspect FILE [--json] [--tree] [--items] [--deep [--deleted]]
int Inspect(const std::vector<std::string>& args);
// kestrova analyze FILE [--json]
int Analyze(const std::vector<std::string>& args);
// kestrova list FILE FOLDERPATH [--json]
int List(const std::vector<std::string>& args);
// kestrova search DIR [--no-subdirs]
int Search(const std::vector<std::string>& args);
// kestrova recover FILE [-o DIR] [--folder PATH]... [--json]
int Recover(const std::vector<std::string>& args);
// kestrova check FILE [--json]: 0 when the file has no error, 1 when it has, 2 on bad usage
int Check(const std::vector<std::string>& args);

}  // namespace kestrova::cli
