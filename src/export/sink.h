// Where an export's items go, folder by folder: the walk over the source
// (whichever front end runs it) opens a folder, hands over its items, made
// into their output forms (RenderItem, which may run ahead on other threads),
// closes it, and finishes. Folders nest: a folder is opened inside the one
// still open above it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/render.h"

namespace kestrova::exporting {

struct ExportFolder {
  std::uint32_t nodeId = 0;         // the source folder's node
  std::vector<std::string> levels;  // its names from below the top folder down; empty for the top folder
  std::string containerClass;       // "IPF.Note", "IPF.Contact", ...
  // Chosen for the export: an empty mail folder is made too. A folder that
  // is not (it only leads to one that is) is made only when something goes in.
  bool chosen = true;
};

class ExportSink {
 public:
  virtual ~ExportSink() = default;
  virtual void BeginFolder(const ExportFolder& folder) = 0;
  // An item of the folder opened last.
  virtual void Item(RenderedItem item) = 0;
  virtual void EndFolder() = 0;
  // Closes what is open; nothing comes after.
  virtual void Finish() = 0;
};

}  // namespace kestrova::exporting
