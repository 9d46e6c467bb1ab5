// How every command reports a failure, and what it says of a source that
// cannot be read.
#include <cstdio>
#include <iostream>

#include "cli/commands.h"
#include "job/source_check.h"

namespace kestrova::cli {

std::string JsonText(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int Fail(bool json, const std::string& path, const std::string& cause, const std::string& outcome, int status) {
  if (json) {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["outcome"] = outcome;
    j["cause"] = cause;
    std::cout << JsonText(j);
  } else {
    std::fprintf(stderr, "kestrova: %s: %s\n", path.c_str(), cause.c_str());
  }
  return status;
}

std::optional<int> FailOnSource(const std::string& path, bool json, int status) {
  if (auto failure = ExamineSource(path)) return Fail(json, path, failure->cause, failure->outcome, status);
  return std::nullopt;
}

}  // namespace kestrova::cli
