// The recovery report as a document: what `kestrova recover --report FILE`
// writes and what a front end may keep of a run (docs/cli.md, "The recovery
// report"). One document holds the report of every source of a run.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/recover_job.h"

namespace kestrova {

// Raised when a field is added or changes its meaning.
inline constexpr int kReportVersion = 1;

// What one source's report says of its folders and items: "totals",
// "losses", "folders" and "items".
nlohmann::ordered_json ReportJson(const JobReport& report);
// Its "totals" alone (a few numbers, whatever the number of items).
nlohmann::ordered_json TotalsJson(const JobReport& report);

// The document: the version and the reports of the sources, in the order given.
nlohmann::ordered_json ReportDocument(std::vector<nlohmann::ordered_json> files);

// Writes `document` to `file` (a new file, or one it replaces whole);
// empty on success, else "PATH: cause".
std::string WriteReport(const std::string& file, const nlohmann::ordered_json& document);

}  // namespace kestrova
