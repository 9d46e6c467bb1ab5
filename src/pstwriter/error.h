// The exception types of the PST writer. Every failure a caller can meet
// (a path naming no folder, a duplicate folder name, an unreadable attachment
// file, a disk write that fails, a value the format cannot hold) arrives as a
// PstWriteError carrying a readable message; a failure of the file being
// written (no space left, an I/O error, a file that already exists) arrives
// as its PstFileError kind, after which the file can take nothing more.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova::pstwriter {

class PstWriteError : public std::runtime_error {
 public:
  explicit PstWriteError(const std::string& message) : std::runtime_error(message) {}
};

class PstFileError : public PstWriteError {
 public:
  // `error`: the system's error number (0 when there is none).
  PstFileError(const std::string& message, int error) : PstWriteError(message), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

}  // namespace kestrova::pstwriter
