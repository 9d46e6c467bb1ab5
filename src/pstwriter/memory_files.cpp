/*
 * Keeps a mutex-guarded map from path to immutable bytes; paths are compared as plain text, so two
 * spellings of one file are two entries.
 */
#include "pstwriter/memory_files.h"

#include <mutex>
#include <unordered_map>

namespace kestrova::pstwriter {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> files;
};

Table& Files() {
  static Table table;
  return table;
}

}  // namespace

void KeepFileInMemory(const std::string& path, std::string bytes) {
  Table& t = Files();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (bytes.empty()) {
    t.files.erase(path);
    return;
  }
  // A replaced path gets a new string, so a reader still holding the old pointer goes on with the
  // old bytes.
  t.files[path] = std::make_shared<const std::string>(std::move(bytes));
}

std::shared_ptr<const std::string> FileInMemory(const std::string& path) {
  Table& t = Files();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.files.empty()) return nullptr;
  const auto found = t.files.find(path);
  return found == t.files.end() ? nullptr : found->second;
}

}  // namespace kestrova::pstwriter
