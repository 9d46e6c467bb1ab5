// What a source item holds, as the PST writer takes it to complete a new item
// before it is saved: its properties (by tag, or named by property set and
// number or name), its recipient rows with all their columns, its attachments
// with their properties and bytes, and attached messages, recursively.
//
// It crosses from the saving engine into the writer's session component as
// bytes (EncodeItemContent / DecodeItemContent), so the two sides share no
// object but this format. Values are in stored form: little-endian numbers of
// the type's width, UTF-16LE texts without terminator, raw bytes; 8-bit texts
// are converted to UTF-16 before they are put here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::pstwriter {

using PropertySetId = std::array<std::uint8_t, 16>;  // a GUID in stored byte order

struct ContentProperty {
  std::uint16_t type = 0;
  std::uint16_t id = 0;         // the property id; unused for a named property
  bool named = false;
  PropertySetId set{};          // named: the property set
  std::uint32_t number = 0;     // named by number
  std::string name;             // named by name (UTF-8) when not empty
  // Named: a source whose map names the same property under several ids
  // keeps them apart; which of those ids this is (0: the first, or the only).
  std::uint16_t duplicate = 0;
  std::vector<std::uint8_t> value;

  std::uint32_t tag() const { return std::uint32_t{id} << 16 | type; }
};
using ContentProperties = std::vector<ContentProperty>;

struct AttachmentContent;

struct ItemContent {
  ContentProperties properties;
  // The source's recipient table could be read: its rows replace the
  // recipients the writer's calls added (an empty table leaves none).
  bool hasRecipientTable = false;
  std::vector<ContentProperties> recipients;
  // Likewise for the attachment table.
  bool hasAttachmentTable = false;
  std::vector<AttachmentContent> attachments;

  ItemContent();
  ~ItemContent();
  ItemContent(ItemContent&&) noexcept;
  ItemContent& operator=(ItemContent&&) noexcept;
};

struct AttachmentContent {
  ContentProperties properties;  // every property but the data (0x3701)
  // The bytes of an attachment by value (empty when they could not be
  // read: the attachment still has its data value), or of an object that is
  // not a message (an OLE object, kept as stored) when `dataIsObject`.
  std::optional<std::vector<std::uint8_t>> data;
  bool dataIsObject = false;
  std::unique_ptr<ItemContent> message;           // an attached message
};

// Attached messages nest at most this deep.
inline constexpr int kMaxContentDepth = 12;

std::string EncodeItemContent(const ItemContent& content);
// Null when the bytes are not a well-formed encoding.
std::optional<ItemContent> DecodeItemContent(std::string_view bytes);

// Whether the writer can store these bytes as a value of the type: a known
// type, the type's width for fixed-size values, whole elements and ordered
// offsets for multi-valued ones, whole UTF-16 units for texts. Objects
// (0x000D) are not stored as they are; 8-bit texts are (they come only where
// their code page could not be converted).
bool IsStorableValue(std::uint16_t type, std::span<const std::uint8_t> value);

// UTF-16LE bytes of a UTF-8 text, without terminator. Malformed sequences
// become U+FFFD, so any byte string can be stored.
std::vector<std::uint8_t> Utf16FromUtf8(std::string_view text);

}  // namespace kestrova::pstwriter
