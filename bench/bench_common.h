// Small pieces every benchmark uses: the peak memory of this process and the
// list of sizes given on the command line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrova::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
inline long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// The peak resident memory of this process so far, in KiB.
inline long PeakKb() { return StatusKb("VmHWM"); }

// "N,N,..." as numbers.
inline std::vector<std::uint32_t> ParseSizes(const std::string& text) {
  std::vector<std::uint32_t> sizes;
  std::stringstream list(text);
  for (std::string n; std::getline(list, n, ',');) sizes.push_back(static_cast<std::uint32_t>(std::stoul(n)));
  return sizes;
}

}  // namespace kestrova::bench
