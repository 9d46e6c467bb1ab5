// Files the writer reads from memory instead of the disk. A program that
// hands the writer a file only for it to read back (the header of a mail, an
// attachment) keeps the bytes here under the path it passes; whatever in the
// writer opens that path then reads them from here, and the disk is never
// touched. One table per process, shared by every component that uses the
// writer.
#pragma once

#include <memory>
#include <string>

namespace kestrova::pstwriter {

// Keeps `bytes` as the content of `path`; empty bytes forget the path (an
// empty file is left on the disk).
void KeepFileInMemory(const std::string& path, std::string bytes);

// The bytes kept for `path`, or null when it is not kept.
std::shared_ptr<const std::string> FileInMemory(const std::string& path);

}  // namespace kestrova::pstwriter
