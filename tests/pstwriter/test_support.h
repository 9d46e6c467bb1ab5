// Shared helpers of the writer tests: scratch files, a structural check of a
// finished file, and reading nodes back through the project's own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "reader/pst.h"

namespace kestrova::pstwriter::testing {

// A scratch directory removed with the object.
class ScratchDir : public platform::TempFolder {
 public:
  ScratchDir() : TempFolder("kestrova-pstwriter-") {
    if (empty()) throw std::runtime_error("cannot make a scratch folder");
  }
};

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);

// Checks what the reader does not: header CRCs, size on a section boundary,
// every allocation map page (CRC, signature, bits), that every indexed block
// lies in allocated space with a valid trailer, and the free-space total;
// then the strict checker must find neither an error nor a warning.
// Returns an empty string when all is well, else the first problem found.
// `wholeStore` false: a file of nodes that is no message store.
std::string CheckFileStructure(const std::filesystem::path& path, bool wholeStore = true);

// Opens a file with the reader and loads its indexes; fails the test if not.
struct OpenedFile {
  PstSource source;
  bool ok = false;
};
void OpenWithReader(const std::filesystem::path& path, OpenedFile& out);

Bytes NodeData(const PstSource& source, std::uint32_t nid);
SubnodeList NodeSubnodes(const PstSource& source, std::uint32_t nid);
// The rows of a node's property or table context, in row-matrix order.
std::vector<PropRow> NodeRows(const PstSource& source, std::uint32_t nid);
const PropValue* FindProp(const PropRow& row, std::uint32_t tag);
std::string Utf16ToUtf8(const Bytes& data);
// A stored subject as text: the U+0001 marker and its length unit removed.
std::string SubjectText(const Bytes& data);
// A named property of a row read with the named-property map loaded.
const PropValue* FindNamed(const PropRow& row, std::uint32_t numericId, std::uint16_t type);
std::string TextOf(const PropValue* value);  // "<absent>" when missing
std::uint32_t U32Of(const PropValue* value);  // 0xDEADBEEF when missing

// A saved message read back: its properties (named ones resolved when the
// map was loaded), recipient rows and attachments with their data.
struct MessageView {
  PropRow props;
  std::vector<PropRow> recipients;
  std::vector<PropRow> attachments;  // each attachment's own properties, data included
};
MessageView ReadMessage(const PstSource& source, std::uint32_t nid);
// Node ids of the messages in a folder's contents table, in table order.
std::vector<std::uint32_t> FolderMessages(const PstSource& source, std::uint32_t folderNid);

bool HaveTool(const char* name);
// Runs a shell command; returns its exit status and fills `output`.
int RunCommand(const std::string& command, std::string* output);

}  // namespace kestrova::pstwriter::testing
