// What the preview pane shows of one item, read whole from the source: the
// header lines, a page for the pane (a mail's body; a card for a contact, an
// appointment, a task, a note or a journal entry), the attachments with their
// names, sizes and types, and how many values could not be read. Attached
// messages are previewed the same way, from the item that holds them.
//
// The page never refers to anything outside the item: inline pictures are
// named "cid:<content id>" as the mail names them, and the pictures a card
// shows "attachment:<index>"; the pane resolves both from the item's own
// attachments (InlineResource).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pstwriter/item_content.h"
#include "reader/pst.h"
#include "saving/item_source.h"

namespace kestrova {

enum class PreviewKind { kMail, kContact, kAppointment, kTask, kNote, kJournal };

struct PreviewAttachment {
  std::size_t index = 0;     // in the item's attachment list
  std::string name;          // a file name to show and to save under (never a path)
  std::uint64_t size = 0;    // bytes; an attached message has none of its own
  std::string mimeType;      // as the item names it; empty when it names none
  std::string contentId;     // how an HTML body refers to it ("cid:...")
  bool isMessage = false;    // an attached message: opens in a preview of its own
  bool hidden = false;       // marked hidden (an inline picture, a contact's photo)
  bool linked = false;       // a reference to a file elsewhere: no bytes in the item
  bool bytesLost = false;    // it holds no bytes at all (a file attachment without data)
  bool hasBytes() const { return !isMessage && !linked && !bytesLost; }
};

struct ItemPreview {
  PreviewKind kind = PreviewKind::kMail;
  std::string messageClass;
  // The header lines; names with their addresses ("Ann Lee <ann@example.com>"),
  // several joined by "; ". Empty when the item has none.
  std::string from, to, cc, bcc, subject, date;
  // The page of the pane (UTF-8 HTML). A mail: its HTML body, else its plain
  // body, else its RTF body as text, the last two escaped with their lines
  // kept. Empty for a mail without any body.
  std::string page;
  std::vector<PreviewAttachment> attachments;
  std::int64_t lostValues = 0;       // values of the item that could not be read
  std::int64_t lostAttachments = 0;  // attachments whose contents could not be read
};

// The kind of preview a message class asks for.
PreviewKind PreviewKindOf(std::string_view messageClass);

// A message node read whole; null when its properties cannot be read.
struct SourceItem {
  pstwriter::ItemContent content;
  ItemLosses losses;  // what the read could not carry
};

// The preview of an item's content, with what its read could not carry.
ItemPreview BuildPreview(const pstwriter::ItemContent& content, const ItemLosses& losses = {});
std::optional<SourceItem> ReadSourceItem(const PstSource& source, std::uint32_t nodeId);

// The bytes of an attachment; null when it has none (a message, a link, lost bytes).
const std::vector<std::uint8_t>* AttachmentBytes(const pstwriter::ItemContent& content, std::size_t index);
// The message an attachment holds; null for any other attachment.
const pstwriter::ItemContent* AttachedMessage(const pstwriter::ItemContent& content, std::size_t index);
// The bytes a page refers to as "cid:<content id>" or "attachment:<index>";
// null for anything else (nothing outside the item is ever reached).
const std::vector<std::uint8_t>* InlineResource(const pstwriter::ItemContent& content, std::string_view url);

// A name to save an attachment under: its last path component, without
// control characters, slashes or a leading dot; `fallback` when nothing is left.
std::string SafeFileName(std::string_view name, std::string_view fallback);
// A path in `folder` for `name` that names no existing file: the name itself,
// else "stem (2).ext", "stem (3).ext" ...
std::filesystem::path FreePathFor(const std::filesystem::path& folder, std::string_view name);
// Writes a new file (never replacing one); on failure the cause, and nothing is left behind.
bool WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string* error);

// Escapes the five characters HTML gives a meaning.
std::string EscapeHtml(std::string_view text);

}  // namespace kestrova
