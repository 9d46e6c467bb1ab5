// Table rows kept in a temporary file instead of memory: a store's contents
// rows, one list per table, gathered while the items are saved and read back
// list by list when the store closes.
//
// Rows are gathered in memory up to kGathered bytes, then written together,
// each list's rows in one piece; a list remembers where its pieces lie.
// The file is made at the first write and has no name: it is gone with the
// object or the process, whatever happens. A store that never gathers
// kGathered bytes of rows never makes one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pstwriter/ltp.h"

namespace kestrova::pstwriter {

class SpilledRows {
 public:
  static constexpr std::size_t kGathered = std::size_t{1} << 20;

  // The file goes into `folder`, or the temporary folder ($TMPDIR, else
  // /tmp) when it is empty.
  explicit SpilledRows(std::string folder = "");
  ~SpilledRows();
  SpilledRows(const SpilledRows&) = delete;
  SpilledRows& operator=(const SpilledRows&) = delete;

  // Writes the rows gathered when they are enough, so that the next Add
  // needs no write. Throws PstFileError (its cause and the folder) when the
  // file cannot be made or written; the rows stay gathered then.
  void MakeRoom();
  // Adds a row to a list; never writes.
  void Add(std::uint32_t list, std::uint32_t rowId, std::span<const RowCell> cells);
  // Visits the rows of a list in the order added; a list is read once.
  void TakeEach(std::uint32_t list, const std::function<void(const TableRow&)>& visit);

 private:
  struct Piece {
    std::uint64_t offset;
    std::uint32_t length;
  };
  void Write();
  [[noreturn]] void Fail(const char* what, int error) const;

  std::string folder_;
  int fd_ = -1;
  std::uint64_t fileEnd_ = 0;
  Bytes gathered_;  // per row: its list, its length, the row
  std::unordered_map<std::uint32_t, std::vector<Piece>> pieces_;
};

}  // namespace kestrova::pstwriter
