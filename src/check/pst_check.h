// A strict verifier of PST and OST files in the ANSI, Unicode and 4 KiB-page
// formats: the header and its CRCs, every index page (trailer, CRC, signature, key order, levels),
// every indexed block (placement, trailer, CRC, reference count), the data
// and subnode trees, the allocation maps against the space in use, the heap
// of every node with its property or table context, the mandatory nodes and
// the folder counts.
//
// Every problem carries the file offset where it was found. The checker
// reads the file once per structure and never trusts a size it has not
// bounded by the file, so a damaged file gives a list of problems, not a
// crash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova::check {

enum class Severity {
  kError,    // the file breaks a rule of the format
  kWarning,  // the file is readable but not as a careful writer leaves it (unused space, loose counts)
};

struct Problem {
  Severity severity = Severity::kError;
  std::uint64_t offset = 0;  // where in the file
  std::string where;         // the structure: "header", "NBT page", "block 0x1234", "node 0x8022" ...
  std::string what;
};

struct CheckReport {
  std::string path;
  std::uint64_t fileSize = 0;
  std::string format;         // "ANSI", "Unicode", "Unicode 4 KiB-page"; empty when unknown
  // Why the file, or its contents, could not be checked (an unknown version,
  // data encoded with a key of another system); empty when all was checked.
  std::string notChecked;
  std::uint64_t pages = 0;    // index pages read
  std::uint64_t blocks = 0;   // blocks indexed
  std::uint64_t nodes = 0;    // nodes indexed
  std::uint64_t heaps = 0;    // heaps checked (nodes and subnodes)
  std::vector<Problem> problems;  // the first ones found, up to the listing cap
  std::uint64_t errors = 0;       // all found, listed or not
  std::uint64_t warnings = 0;
  // No error: a reader can rely on every structure. Warnings may remain.
  bool clean() const { return errors == 0; }
  // Neither errors nor warnings: what the project's own writer must leave.
  bool spotless() const { return errors == 0 && warnings == 0; }
  // Checked in full and without error.
  bool passed() const { return errors == 0 && notChecked.empty(); }
};

struct CheckOptions {
  std::size_t maxProblems = 500;
  // Check the node database only (header, indexes, blocks, trees, maps): for
  // files that hold nodes but are no message store.
  bool nodeDatabaseOnly = false;
};

// Checks the file. A file that cannot be opened gives one problem at offset 0.
CheckReport CheckPstFile(const std::string& path, const CheckOptions& options = {});
// Checks a file held in memory.
CheckReport CheckPstBytes(std::span<const std::uint8_t> bytes, const CheckOptions& options = {});

// "error at 0x4400 (AMap): ..." lines, one per problem.
std::string FormatProblem(const Problem& problem);

}  // namespace kestrova::check
