// The "read everything" pass shared by the fuzz target and the robustness
// tests: open a file, load both indexes and the named-property map, then read
// every node the tree holds in every way the reader offers.
#pragma once

#include <cstdint>
#include <string>

#include "reader/pst.h"

namespace kestrova::fuzzing {

struct ReadSummary {
  bool opened = false;
  int loadResult = -1;
  int namedMapResult = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t nodes = 0;           // entries of the node tree
  std::uint64_t blocks = 0;          // entries of the block list
  std::uint64_t nodesVisited = 0;    // nodes the pre-order walk met
  bool walkOverrun = false;          // the walk met more nodes than the tree holds
  int maxDepth = 0;
  int minDepth = 0;                  // below 0: the walk's depth went wrong
  std::uint64_t subnodes = 0;
  std::uint64_t propertyRows = 0;
  std::uint64_t propertyValues = 0;
  std::uint64_t dataBytes = 0;       // ReadNodeData into a buffer
  std::uint64_t streamedBytes = 0;   // StreamAttachment and sink reads
  std::uint64_t checksum = 0;        // every byte delivered is read once
  LoadReport report;
};

// Limits that keep one pass over a hostile file short; a sound file never
// comes near them.
struct ReadLimits {
  std::uint64_t maxSubnodesPerNode = 256;
  std::uint64_t maxRawBlocks = 4096;
  // The index load as the runs make it: the deep scan when the load shows
  // damage (or always, when forced), deleted items kept.
  DeepScanOptions scan{DeepScanMode::Auto, true};
};

ReadSummary ReadEverything(const std::string& path, const ReadLimits& limits = {});

// ReadEverything over these bytes, held as a file in memory (Linux); a
// summary that did not open when that file cannot be made.
ReadSummary ReadEverythingInMemory(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {});

// Writes `data` to `path` (replacing it). False on an I/O error.
bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace kestrova::fuzzing
