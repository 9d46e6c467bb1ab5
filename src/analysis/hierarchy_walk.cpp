#include "analysis/hierarchy_walk.h"

#include "analysis/analysis_state.h"
#include "items/read_item.h"

namespace kestrova {

bool SaysNothing(const ItemRecord& r) {
  return r.kind == kKindNone && !r.classText && !r.folder && !r.mail && !r.contact && r.attachments.empty() &&
         !r.store && !r.journal && !r.appointment;
}

bool IsMailFolderRecord(const ItemRecord& r) {
  if (r.classText == std::optional<std::string>("IPF.Note") || r.kind == kKindMail) return true;
  return !(r.appointment || r.classText || !r.attachments.empty() || r.contact || r.mail || r.journal || r.store);
}

void HierarchyWalk::CutPath() {
  std::string& path = currentFolderPath_;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  const auto slash = path.rfind('\\');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void HierarchyWalk::Walk(const PstSource& source, const NodeEntry* node) {
  currentFolderPath_ = kPersonalFolders;
  currentFolderClass_.clear();
  std::vector<std::uint32_t> stack{0};  // the initial empty frame
  while (node && !StopBeforeNode()) {
    bool descended = false;
    if (HasRecord(source, *node)) {
      std::unique_ptr<ItemRecord> record = ReadItem(source, node);
      NodeRead();
      if (record && !SaysNothing(*record)) {
        if (record->folder) {
          currentFolderClass_ = record->classText.value_or("");
          stack.push_back(node->id);
          currentFolderPath_ += record->displayName.value_or("") + "\\";
          Folder(*node, *record);
          if (node->firstChild) {
            descended = true;
          } else {
            stack.pop_back();
            CutPath();
          }
        } else if ((node->id & 0x1F) != 0x08) {
          // A folder's associated messages (views, rules, settings) are not
          // items: they are neither counted nor saved.
          Message(*node, *record);
        }
      }
    }
    if (descended) {
      node = node->firstChild;
      continue;
    }
    while (!node->nextSibling && node->parent) {
      stack.pop_back();
      if (stack.empty()) break;
      CutPath();
      node = node->parent;
    }
    node = node->nextSibling;
  }
}

}  // namespace kestrova
