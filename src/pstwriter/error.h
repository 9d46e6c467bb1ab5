// The one exception type of the PST writer. Every failure a caller can meet
// (a path naming no folder, a duplicate folder name, an unreadable attachment
// file, a disk write that fails, a value the format cannot hold) arrives as a
// PstWriteError carrying a readable message.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova::pstwriter {

class PstWriteError : public std::runtime_error {
 public:
  explicit PstWriteError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kestrova::pstwriter
