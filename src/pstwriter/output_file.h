// Where the bytes of a new PST file go. The file is written as PATH.part and
// takes the name PATH only once it is complete, flushed and synced: a file
// under its final name is always whole, and a writer that dies half-way
// leaves the .part file. No existing file is ever replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova::pstwriter {

inline constexpr const char* kPartSuffix = ".part";

// The name of a file completed with what was saved before its writing
// failed: "dir/NAME (incomplete).pst" for "dir/NAME.pst".
std::string IncompletePath(const std::string& path);

// WriteAt and StartWriteback are called from one thread, the other methods
// from another once the writes are done.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Where the bytes lie while they are written.
  virtual const std::string& path() const = 0;
  // Writes all `length` bytes at `offset`. Every method throws PstFileError.
  virtual void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) = 0;
  virtual void Resize(std::uint64_t size) = 0;
  // Starts putting what was written in this range on the disk, without
  // waiting for it (a hint: it may do nothing). Called from the thread that
  // writes.
  virtual void StartWriteback(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
  }
  // Makes the bytes durable, closes the file and names it `finalPath`,
  // which must not exist yet.
  virtual void Commit(const std::string& finalPath) = 0;
};

// The file on disk: PATH.part, created new. A file at PATH or PATH.part
// already is an error.
std::unique_ptr<OutputFile> OpenPartFile(const std::string& path);

// What the writer opens for the file it creates at `path`: OpenPartFile,
// unless another opener was put in place (process-wide; an empty function
// puts the default back). Tests and fuzz targets keep files in memory or
// make them fail on purpose this way.
using OutputOpener = std::function<std::unique_ptr<OutputFile>(const std::string& path)>;
void SetOutputOpener(OutputOpener opener);
std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path);

}  // namespace kestrova::pstwriter
