// kestrova search DIR [--no-subdirs]: the rows the search screen lists for a
// folder, one per line (Name, In Folder, Size, Modified, separated by tabs),
// then the status line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "search/file_finder.h"

namespace kestrova::cli {

int Search(const SearchOptions& options) {
  const std::string& folder = options.folder;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::exists(folder, ec)) {
    std::fprintf(stderr, "%s\n", "Not a valid Directory, Please select another directory? ");
    return 1;
  }
  CFileFinder finder;
  finder.Bind(
      [](CFileFinder& f, CFileFinder::Event event, void*) {
        if (event != CFileFinder::kEntryFound) return;
        const SearchRow row = SearchRowFor(f.Entry(f.Count() - 1));
        std::printf("%s\t%s\t%s\t%s\n", row.name.c_str(), row.inFolder.c_str(), row.size.c_str(), row.modified.c_str());
      },
      nullptr);
  const int count = finder.Find({folder, kSourceSearchPattern, options.subfolders});
  std::printf("%s\n", SearchStatusText(count, nullptr).c_str());
  return 0;
}

}  // namespace kestrova::cli
