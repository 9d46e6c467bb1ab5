/*
 * Turns the content of a source item into one byte string and back, and holds the checks and the
 * text conversion that stored values need. Encoding measures the content, then appends a four-byte
 * mark and a depth-first walk of properties, recipients and attachments, with attached messages
 * nested in place. Decoding mirrors that walk field by field, so the Writer and Reader methods of
 * the same name must change together. A failed read sets a flag that makes later reads yield zero
 * or nothing, and the decoder then refuses the whole content.
 */
#include "pstwriter/item_content.h"

namespace kestrova::pstwriter {

// Defined here because the header declares ItemContent while AttachmentContent is still
// incomplete, and destroying or moving the vector of attachments needs the full type. Declaring
// the moves leaves the type without a copy.
ItemContent::ItemContent() = default;
ItemContent::~ItemContent() = default;
ItemContent::ItemContent(ItemContent&&) noexcept = default;
ItemContent& ItemContent::operator=(ItemContent&&) noexcept = default;

namespace {

constexpr char kMagic[4] = {'K', 'I', 'C', '3'};

enum : std::uint8_t { kByTag = 0, kByNumber = 1, kByName = 2 };

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out_.append(b, 2);
  }
  void U32(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out_.append(b, 4);
  }
  void Block(const void* data, std::size_t size) {
    U32(static_cast<std::uint32_t>(size));
    out_.append(static_cast<const char*>(data), size);
  }

  void Properties(const ContentProperties& props) {
    U32(static_cast<std::uint32_t>(props.size()));
    for (const ContentProperty& p : props) {
      U16(p.type);
      U16(p.id);
      if (!p.named) {
        U8(kByTag);
      } else {
        // An empty name is what marks a property as named by number, so number and name never go
        // out together; the reader refuses an empty name under kByName.
        U8(p.name.empty() ? kByNumber : kByName);
        out_.append(reinterpret_cast<const char*>(p.set.data()), p.set.size());
        if (p.name.empty()) U32(p.number);
        else Block(p.name.data(), p.name.size());
        U16(p.duplicate);
      }
      Block(p.value.data(), p.value.size());
    }
  }

  void Item(const ItemContent& c) {
    Properties(c.properties);
    U8(c.hasRecipientTable);
    U32(static_cast<std::uint32_t>(c.recipients.size()));
    for (const ContentProperties& row : c.recipients) Properties(row);
    U8(c.hasAttachmentTable);
    U32(static_cast<std::uint32_t>(c.attachments.size()));
    for (const AttachmentContent& a : c.attachments) {
      Properties(a.properties);
      // 0 stands for no data, 1 for bytes by value, 2 for an object. Data that is present but
      // empty still goes out as 1 or 2 with a zero length, which keeps it apart from no data.
      U8(a.data.has_value() ? (a.dataIsObject ? 2 : 1) : 0);
      if (a.data) Block(a.data->data(), a.data->size());
      U8(a.message != nullptr);
      if (a.message) Item(*a.message);
    }
  }

  std::string out_;
};

// Reads the encoding; every count and length is checked against the bytes
// that remain before anything is sized by it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == in_.size(); }

  // Little-endian. The position never passes the end, so the subtraction cannot wrap; after a
  // failure the result is 0 and the position stays where it was.
  std::uint64_t Number(int width) {
    if (!ok_ || in_.size() - at_ < static_cast<std::size_t>(width)) return Fail();
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(in_[at_ + i])} << (8 * i);
    at_ += static_cast<std::size_t>(width);
    return v;
  }
  std::string_view Span(std::size_t size) {
    if (!ok_ || in_.size() - at_ < size) {
      Fail();
      return {};
    }
    std::string_view s = in_.substr(at_, size);
    at_ += size;
    return s;
  }
  std::string_view Block() { return Span(static_cast<std::size_t>(Number(4))); }
  // A count of things each taking at least `minimum` bytes.
  std::size_t Count(std::size_t minimum) {
    const std::size_t n = static_cast<std::size_t>(Number(4));
    // Dividing the remaining bytes avoids an overflowing product: with 20 bytes left and a minimum
    // of 9, a count of 2 passes and 3 fails. A failure returns 0, so callers resize to nothing.
    if (ok_ && n > (in_.size() - at_) / minimum) Fail();
    return ok_ ? n : 0;
  }

  void Properties(ContentProperties& props) {
    // Nine bytes make the smallest property: type 2, id 2, kind 1 and a value length of 4.
    const std::size_t n = Count(9);
    props.resize(n);
    for (ContentProperty& p : props) {
      p.type = static_cast<std::uint16_t>(Number(2));
      p.id = static_cast<std::uint16_t>(Number(2));
      const auto kind = static_cast<std::uint8_t>(Number(1));
      if (kind > kByName) Fail();
      if (kind != kByTag) {
        p.named = true;
        const std::string_view set = Span(16);
        if (ok_) std::copy(set.begin(), set.end(), reinterpret_cast<char*>(p.set.data()));
        if (kind == kByNumber) {
          p.number = static_cast<std::uint32_t>(Number(4));
        } else {
          p.name = std::string(Block());
          if (ok_ && p.name.empty()) Fail();
        }
        p.duplicate = static_cast<std::uint16_t>(Number(2));
      }
      const std::string_view value = Block();
      p.value.assign(value.begin(), value.end());
      if (!ok_) return;
    }
  }

  void Item(ItemContent& c, int depth) {
    // The item itself is depth 0, so twelve levels of attached messages pass and a thirteenth
    // fails, which bounds the recursion whatever the bytes say.
    if (depth > kMaxContentDepth) {
      Fail();
      return;
    }
    Properties(c.properties);
    c.hasRecipientTable = Number(1) != 0;
    c.recipients.resize(Count(4));
    for (ContentProperties& row : c.recipients) Properties(row);
    c.hasAttachmentTable = Number(1) != 0;
    // An attachment takes at least a property count of 4 bytes and two marker bytes.
    c.attachments.resize(Count(6));
    for (AttachmentContent& a : c.attachments) {
      Properties(a.properties);
      if (const auto kind = Number(1)) {
        if (kind > 2) Fail();
        const std::string_view data = Block();
        a.data.emplace(data.begin(), data.end());
        a.dataIsObject = kind == 2;
      }
      if (Number(1)) {
        a.message = std::make_unique<ItemContent>();
        Item(*a.message, depth + 1);
      }
      if (!ok_) return;
    }
  }

 private:
  std::uint64_t Fail() {
    ok_ = false;
    return 0;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::size_t ElementWidth(std::uint16_t type) {
  switch (type) {
    case 0x000B: return 1;
    case 0x0002: return 2;
    case 0x0003: case 0x0004: case 0x000A: return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: return 8;
    case 0x0048: return 16;
    default: return 0;
  }
}

std::uint32_t Le32(std::span<const std::uint8_t> v, std::size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

}  // namespace

namespace {
// An upper bound of the encoding's size, so that it is made in one piece.
std::size_t EncodedSize(const ContentProperties& props) {
  // The fixed parts of a property take at most 31 bytes (2 + 2 + 1 + 16 + 4 + 2 + 4), so 35 is
  // enough. Too low a figure would cost a reallocation, not a wrong result.
  std::size_t n = 4;
  for (const ContentProperty& p : props) n += 35 + p.name.size() + p.value.size();
  return n;
}
std::size_t EncodedSize(const ItemContent& c) {
  std::size_t n = EncodedSize(c.properties) + 10;
  for (const ContentProperties& row : c.recipients) n += EncodedSize(row);
  for (const AttachmentContent& a : c.attachments)
    n += EncodedSize(a.properties) + 6 + (a.data ? a.data->size() : 0) + (a.message ? EncodedSize(*a.message) : 0);
  return n;
}
}  // namespace

std::string EncodeItemContent(const ItemContent& content) {
  Writer w;
  w.out_.reserve(sizeof kMagic + EncodedSize(content));
  w.out_.append(kMagic, sizeof kMagic);
  w.Item(content);
  return std::move(w.out_);
}

std::optional<ItemContent> DecodeItemContent(std::string_view bytes) {
  // Input shorter than the mark fails this comparison, so the substr that skips the mark cannot
  // start past the end.
  if (bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) return std::nullopt;
  Reader r(bytes.substr(sizeof kMagic));
  ItemContent content;
  r.Item(content, 0);
  if (!r.ok() || !r.AtEnd()) return std::nullopt;
  return content;
}

bool IsStorableValue(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (const std::size_t width = ElementWidth(type)) return value.size() == width;
  switch (type) {
    case 0x001F: return value.size() % 2 == 0;
    case 0x001E:  // an 8-bit text whose code page could not be converted, kept as its bytes
    case 0x0102: case 0x00FB: case 0x00FD: case 0x00FE: return true;
    case 0x101F: case 0x101E: case 0x1102: {
      // A count, an offset per element from the start of the value, then the
      // elements in order; nothing at all for an empty list.
      if (value.empty()) return true;
      if (value.size() < 4) return false;
      const std::uint32_t count = Le32(value, 0);
      if (count > (value.size() - 4) / 4) return false;
      // The first element may not start inside the offset table. Two one-letter UTF-16 texts give
      // a count of 2, offsets 12 and 14 and a size of 16; the lowest start allowed is 4 + 4 * 2 =
      // 12.
      std::uint64_t previous = 4 + 4 * std::uint64_t{count};
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t offset = Le32(value, 4 + 4 * std::size_t{i});
        if (offset < previous || offset > value.size()) return false;
        if (type == 0x101F && i > 0 && (offset - previous) % 2 != 0) return false;
        previous = offset;
      }
      return type != 0x101F || (value.size() - previous) % 2 == 0;
    }
    default: break;
  }
  // Lists of fixed-size elements are plain arrays: for 0x1003, with elements of 4 bytes, 12 bytes
  // pass and 10 do not. Testing the width for 0 first also keeps the remainder from dividing by
  // zero.
  if ((type & 0xF000) == 0x1000 && type != 0x100B) {
    const std::size_t width = ElementWidth(type & 0x0FFF);
    return width != 0 && value.size() % width == 0;
  }
  return false;
}

namespace {

void PutUnit(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

}  // namespace

std::vector<std::uint8_t> Utf16FromUtf8(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII goes over in one piece.
    std::size_t ascii = i;
    while (ascii < text.size() && static_cast<std::uint8_t>(text[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      const std::size_t at = out.size();
      out.resize(at + 2 * (ascii - i));
      for (std::uint8_t* o = out.data() + at; i < ascii; ++i, o += 2) o[0] = static_cast<std::uint8_t>(text[i]);
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    std::size_t extra = 0;
    // The lowest code point that needs this many bytes; a smaller result is an overlong form.
    // Leads 0xC0 and 0xC1 could only begin such forms and 0xF5 upwards would pass 0x10FFFF, so
    // they become U+FFFD at once.
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
      cp = 0xFFFD;
    }
    if (extra > 0) {
      std::size_t k = 1;
      for (; k <= extra && i + k < text.size(); ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) break;
        cp = (cp << 6) | (next & 0x3F);
      }
      // A sequence cut short stops at the byte that does not belong: E2 82 41 leaves k at 2, so
      // one U+FFFD stands for the first two bytes and 41 is read anew as a letter.
      if (k <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        cp = 0xFFFD;
        length = k;  // skip the bytes that looked like one character
      } else {
        length = extra + 1;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and goes out as D83D DE00.
      cp -= 0x10000;
      PutUnit(out, 0xD800 + (cp >> 10));
      PutUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      PutUnit(out, cp);
    }
    i += length;
  }
  return out;
}

}  // namespace kestrova::pstwriter
