/*
 * Gives the component tests a private registry, late-bound calls, and ways to read a written PST
 * file back. A ScratchConfig must exist before RegisterComponents or other registry work, because
 * it redirects XDG_CONFIG_HOME, a setting of the whole process. Read-back takes two paths:
 * ReadItems and ReadFolderPaths walk the nodes with the project's reader, while ReadpstFiles and
 * PffexportReads start external tools through RunCommand and judge their exit status and output.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "items/read_item.h"
#include "reader/pst.h"

namespace kestrova::testing {

ScratchConfig::ScratchConfig() : dir_("kestrova-mailwriter-") {
  if (dir_.empty()) throw std::runtime_error("cannot make a scratch folder");
  // The old value has to be saved before setenv replaces it. An unset variable leaves oldConfig_
  // empty, which tells the destructor to unset the variable again instead of setting it to an
  // empty string.
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = old;
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
}

ScratchConfig::~ScratchConfig() {
  if (oldConfig_) ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

void ScratchConfig::RegisterComponents() const {
  ASSERT_TRUE(platform::RegisterLibrary(KESTROVA_TARNWICK_LIBRARY, KESTROVA_REGSVR));
  ASSERT_TRUE(platform::RegisterLibrary(KESTROVA_PSTSESSION_LIBRARY, KESTROVA_REGSVR));
}

Variant Call(const Object& object, std::int32_t dispatchId, std::vector<Variant> values) {
  std::vector<Variant*> arguments;
  // The pointers refer to the elements of values, so that vector must not grow or be moved from
  // before Invoke returns.
  for (Variant& v : values) arguments.push_back(&v);
  return object->Invoke(dispatchId, arguments);
}

Object CallObject(const Object& object, std::int32_t dispatchId, std::vector<Variant> values) {
  return platform::AsObject(Call(object, dispatchId, std::move(values)));
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives -1 when the pipe cannot be opened or the shell did not exit normally, for example when a
// signal ended it. Standard error is merged into the captured text, so tool messages show up in
// test failures.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ReadpstFiles(const fs::path& pst, const fs::path& outputFolder) {
  fs::create_directories(outputFolder);
  std::string log;
  EXPECT_EQ(RunCommand("readpst -S -D -q -o '" + outputFolder.string() + "' '" + pst.string() + "'", &log), 0) << log;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(outputFolder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), outputFolder).string()] = ReadFile(entry.path());
  return files;
}

namespace {

struct OpenedSource {
  PstSource source;
  explicit OpenedSource(const fs::path& pst) {
    // A failed open throws, so the readers above never walk an unopened source. The indexes are
    // loaded before the property map and before a node walk begins.
    if (OpenSource(source, pst.string()) != 0) throw std::runtime_error("cannot open " + pst.string());
    LoadIndexes(source);
    LoadNamedPropertyMap(source);
  }
  ~OpenedSource() { DiscardSources(source); }
};

// The low five bits of a node ID give its type: 0x8022 & 0x1F is 0x02, a folder, and 0x200024 &
// 0x1F is 0x04, a message.
constexpr std::uint32_t kNodeTypeMask = 0x1F;
constexpr std::uint32_t kFolderNode = 0x02;
constexpr std::uint32_t kMessageNode = 0x04;

std::string NameOf(const PstSource& source, const NodeEntry* node) {
  auto record = ReadItem(source, node);
  return record && record->displayName ? *record->displayName : "";
}

}  // namespace

std::vector<ReadBackItem> ReadItems(const fs::path& pst) {
  OpenedSource opened(pst);
  std::vector<ReadBackItem> items;
  ForEachNode(opened.source, [&](const NodeEntry& node, int) {
    if ((node.id & kNodeTypeMask) != kMessageNode) return;
    items.push_back({NameOf(opened.source, node.parent), ReadItem(opened.source, &node)});
  });
  return items;
}

std::vector<std::string> ReadFolderPaths(const fs::path& pst) {
  OpenedSource opened(pst);
  std::vector<std::string> paths;
  ForEachNode(opened.source, [&](const NodeEntry& node, int) {
    if ((node.id & kNodeTypeMask) != kFolderNode || !node.parent) return;
    std::string path = NameOf(opened.source, &node);
    // Names are put in front while climbing, and the climb stops at the node without a parent, so
    // the root's name is left out. For root > Inbox > Projects the result is "Inbox/Projects".
    for (const NodeEntry* p = node.parent; p && p->parent; p = p->parent) path = NameOf(opened.source, p) + "/" + path;
    paths.push_back(path);
  });
  return paths;
}

std::uint64_t FileTimeOf(const Blob& value) {
  if (!value || value->size() != 8) return 0;
  std::uint64_t t = 0;
  // The value is stored with its lowest byte first, so the loop starts at the last byte. The bytes
  // 00 01 00 00 00 00 00 00 give 256.
  for (int i = 7; i >= 0; --i) t = t << 8 | (*value)[static_cast<std::size_t>(i)];
  return t;
}

std::uint64_t FileTime(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1970-01-01 (civil-from-days inverse).
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Years are counted from March, which puts the leap day at the end of the year. For 2024-03-04,
  // y is 2024, era 5, yoe 24, doy 3 and doe 8769, which gives 19786 days.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // FILETIME counts 100-nanosecond steps from 1601-01-01, which lies 11644473600 seconds before
  // 1970.
  return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

bool PffexportReads(const fs::path& pst, const fs::path& outputFolder) {
  std::string log;
  const int status = RunCommand("pffexport -q -t '" + outputFolder.string() + "' '" + pst.string() + "'", &log);
  // Exit status 0 alone is not enough: the output is searched as well, and "rror" matches both
  // "Error" and "error".
  return status == 0 && log.find("rror") == std::string::npos;
}

}  // namespace kestrova::testing
