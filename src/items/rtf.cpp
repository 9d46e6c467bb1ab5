/*
 * Expands compressed RTF bodies and takes the readable text out of RTF; the two steps are
 * independent, and DecompressRtf has to come first when the body is compressed. RtfToText makes
 * one pass with a Converter: Run looks at the characters, ControlWord cuts out a control word with
 * its number, and Act carries it out. Braces save and restore the settings of a group on a stack.
 * Bytes from hex escapes wait in bytes_ and are converted before other text is appended, which
 * keeps the output in order.
 */
#include "items/rtf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "reader/text.h"

namespace kestrova {

namespace {

// Back references early in a stream point into this text by position, so changing a single byte
// would garble what DecompressRtf gives.
constexpr char kInitialDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr std::size_t kInitialLength = sizeof(kInitialDictionary) - 1;
static_assert(kInitialLength == 207, "the preset dictionary is 207 bytes");

// Act treats a Property as known but without output, writes a Character, skips the rest of the
// group after a Destination, and tells the Special words apart by name.
enum class Kind { Property, Character, Destination, Special };
struct Keyword {
  const char* word;
  Kind kind;
  char character;
};

// Control words the converter knows; any other is ignored (and makes its
// group skipped when it follows "\*").
constexpr Keyword kKeywords[] = {
    {"b", Kind::Property, 0},       {"u", Kind::Property, 0},        {"i", Kind::Property, 0},
    {"li", Kind::Property, 0},      {"ri", Kind::Property, 0},       {"fi", Kind::Property, 0},
    {"cols", Kind::Property, 0},    {"sbknone", Kind::Property, 0},  {"sbkcol", Kind::Property, 0},
    {"sbkeven", Kind::Property, 0}, {"sbkodd", Kind::Property, 0},   {"sbkpage", Kind::Property, 0},
    {"pgnx", Kind::Property, 0},    {"pgny", Kind::Property, 0},     {"pgndec", Kind::Property, 0},
    {"pgnucrm", Kind::Property, 0}, {"pgnlcrm", Kind::Property, 0},  {"pgnucltr", Kind::Property, 0},
    {"pgnlcltr", Kind::Property, 0}, {"qc", Kind::Property, 0},      {"ql", Kind::Property, 0},
    {"qr", Kind::Property, 0},      {"qj", Kind::Property, 0},       {"paperw", Kind::Property, 0},
    {"paperh", Kind::Property, 0},  {"margl", Kind::Property, 0},    {"margr", Kind::Property, 0},
    {"margt", Kind::Property, 0},   {"margb", Kind::Property, 0},    {"pgnstart", Kind::Property, 0},
    {"facingp", Kind::Property, 0}, {"landscape", Kind::Property, 0},
    {"par", Kind::Character, '\n'}, {"", Kind::Character, '\n'},     {"", Kind::Character, '\n'},
    {"tab", Kind::Character, '\t'}, {"ldblquote", Kind::Character, '"'}, {"rdblquote", Kind::Character, '"'},
    {"bin", Kind::Special, 0},      {"*", Kind::Special, 0},         {"'", Kind::Special, 0},
    {"author", Kind::Destination, 0},   {"buptim", Kind::Destination, 0},   {"colortbl", Kind::Destination, 0},
    {"comment", Kind::Destination, 0},  {"creatim", Kind::Destination, 0},  {"doccomm", Kind::Destination, 0},
    {"fonttbl", Kind::Destination, 0},  {"footer", Kind::Destination, 0},   {"footerf", Kind::Destination, 0},
    {"footerl", Kind::Destination, 0},  {"footerr", Kind::Destination, 0},  {"footnote", Kind::Destination, 0},
    {"ftncn", Kind::Destination, 0},    {"ftnsep", Kind::Destination, 0},   {"ftnsepc", Kind::Destination, 0},
    {"header", Kind::Destination, 0},   {"headerf", Kind::Destination, 0},  {"headerl", Kind::Destination, 0},
    {"headerr", Kind::Destination, 0},  {"info", Kind::Destination, 0},     {"keywords", Kind::Destination, 0},
    {"operator", Kind::Destination, 0}, {"pict", Kind::Destination, 0},     {"printim", Kind::Destination, 0},
    {"private1", Kind::Destination, 0}, {"revtim", Kind::Destination, 0},   {"rxe", Kind::Destination, 0},
    {"stylesheet", Kind::Destination, 0}, {"subject", Kind::Destination, 0}, {"tc", Kind::Destination, 0},
    {"title", Kind::Destination, 0},    {"txe", Kind::Destination, 0},      {"xe", Kind::Destination, 0},
    {"{", Kind::Character, '{'},    {"}", Kind::Character, '}'},     {"\\", Kind::Character, '\\'},
};
static_assert(std::size(kKeywords) == 77, "the keyword table has 77 entries");

const Keyword* Find(std::string_view word) {
  for (const Keyword& k : kKeywords)
    if (*k.word && word == k.word) return &k;
  return nullptr;
}

enum class State { Normal, Binary, Hex };

// What an opening brace puts by and its closing brace brings back; the code page is not part of it
// and outlasts the group.
struct Group {
  bool skip;
  State state;
  int unicodeSkip;
};

class Converter {
 public:
  Converter(std::string_view rtf, std::string& text) : in_(rtf), text_(text) {}

  int Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      // Binary data is tested first, since its bytes may look like braces or backslashes.
      if (state_ == State::Binary) {
        Emit(c);
        continue;
      }
      if (c == '{') {
        if (stack_.size() >= kMaxDepth) return kRtfOutOfMemory;
        stack_.push_back({skip_, state_, unicodeSkip_});
        // skip_ is left as it is, so a group inside a skipped destination is skipped too.
        state_ = State::Normal;
        continue;
      }
      if (c == '}') {
        if (stack_.empty()) return Finish(kRtfStackUnderflow);
        skip_ = stack_.back().skip;
        state_ = stack_.back().state;
        unicodeSkip_ = stack_.back().unicodeSkip;
        stack_.pop_back();
        continue;
      }
      if (c == '\\') {
        if (int rc = ControlWord(); rc != kRtfOk) return Finish(rc);
        continue;
      }
      // Line breaks in the source are layout, not text; this test stands before the hex digits, so
      // a break between two of them is passed over.
      if (c == '\r' || c == '\n') continue;
      if (state_ == State::Hex) {
        int v = HexValue(c);
        if (v < 0) return Finish(kRtfInvalidHex);
        // For \'e9 the two digits give 14 * 16 + 9 = 233.
        hex_ = hex_ * 16 + v;
        if (++hexDigits_ == 2) {
          state_ = State::Normal;
          EmitByte(static_cast<std::uint8_t>(hex_));
        }
        continue;
      }
      if (pendingFallback_ > 0) {
        --pendingFallback_;  // a \uN fallback character
        continue;
      }
      Emit(c);
    }
    return Finish(stack_.empty() ? kRtfOk : kRtfUnmatchedBrace);
  }

 private:
  static constexpr std::size_t kMaxDepth = 4096;

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Bytes still waiting are written out first, so that an error does not lose the text read before
  // it.
  int Finish(int rc) {
    FlushBytes();
    return rc;
  }

  // Bytes from "\'hh" escapes are collected so that multi-byte code pages
  // convert whole characters.
  void EmitByte(std::uint8_t b) {
    if (pendingFallback_ > 0) {
      --pendingFallback_;
      return;
    }
    if (skip_ || b == 0) return;
    bytes_.push_back(b);
  }

  void FlushBytes() {
    if (bytes_.empty()) return;
    text_ += CodePageToUtf8(bytes_, codePage_);
    bytes_.clear();
  }

  void Emit(char c) {
    if (state_ == State::Binary) {
      // Counted before the skip test, so that binary data in a skipped group still ends at the
      // right byte.
      if (--binaryLeft_ <= 0) state_ = State::Normal;
    }
    if (c == 0 || skip_) return;
    FlushBytes();
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) text_.push_back(c);
    else text_ += CodePageToUtf8(ByteView(&b, 1), codePage_);
  }

  void EmitCodePoint(std::uint32_t cp) {
    if (skip_) return;
    FlushBytes();
    AppendUtf8(text_, cp);
  }

  // Starts just after the backslash. A character that is no letter is a whole control word by
  // itself; otherwise letters, an optional minus and digits are read, so \li-720 gives the word li
  // and -720. One space after them is swallowed, while any other character is handed back to Run.
  int ControlWord() {
    if (pos_ >= in_.size()) return kRtfEndOfFile;
    char c = in_[pos_++];
    std::string word;
    long parameter = 0;
    bool hasParameter = false, negative = false;
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      word.assign(1, c);
    } else {
      while (std::isalpha(static_cast<unsigned char>(c))) {
        word.push_back(c);
        if (pos_ >= in_.size()) return kRtfEndOfFile;
        c = in_[pos_++];
      }
      if (c == '-') {
        negative = true;
        if (pos_ >= in_.size()) return kRtfEndOfFile;
        c = in_[pos_++];
      }
      while (std::isdigit(static_cast<unsigned char>(c))) {
        hasParameter = true;
        // Further digits are read but dropped once the number reaches 100000000, so it stays at or
        // below 999999999 and cannot overflow a long.
        if (parameter < 100000000) parameter = parameter * 10 + (c - '0');
        if (pos_ >= in_.size()) {
          // The document may end in a number; the space stands for the missing delimiter, so the
          // last digit is not handed back below.
          c = ' ';
          break;
        }
        c = in_[pos_++];
      }
      if (negative) parameter = -parameter;
      if (c != ' ') --pos_;
    }
    return Act(word, hasParameter, parameter);
  }

  int Act(const std::string& word, bool hasParameter, long parameter) {
    // Unicode characters and the code page are taken whatever the table says.
    if (word == "u" && hasParameter) {
      skipUnknown_ = false;
      // Numbers above 32767 are written as negative 16-bit values: -4051 becomes 61485.
      EmitCodePoint(static_cast<std::uint32_t>(parameter < 0 ? parameter + 65536 : parameter));
      pendingFallback_ = unicodeSkip_;
      return kRtfOk;
    }
    if (word == "uc" && hasParameter) {
      // The count is held to 0 through 16 and, being saved with the group, ends with it.
      unicodeSkip_ = static_cast<int>(std::max(0L, std::min(parameter, 16L)));
      return kRtfOk;
    }
    if (word == "ansicpg" && hasParameter) {
      // Bytes already collected belong to the old code page and are converted before it changes.
      FlushBytes();
      codePage_ = static_cast<int>(parameter);
      return kRtfOk;
    }
    const Keyword* k = Find(word);
    if (!k) {
      // After "\*" an unknown word makes everything up to the group's closing brace disappear;
      // without that mark the word alone is ignored.
      if (skipUnknown_) skip_ = true;
      skipUnknown_ = false;
      return kRtfOk;
    }
    skipUnknown_ = false;
    switch (k->kind) {
      case Kind::Character:
        if (pendingFallback_ > 0) {
          --pendingFallback_;
          return kRtfOk;
        }
        Emit(k->character);
        return kRtfOk;
      case Kind::Destination:
        skip_ = true;
        return kRtfOk;
      case Kind::Property:
        return kRtfOk;
      case Kind::Special:
        if (word == "bin") {
          // Done even in a skipped group, because the raw bytes may hold braces that would end it
          // too soon.
          if (parameter > 0) {
            state_ = State::Binary;
            binaryLeft_ = parameter;
          }
        } else if (skip_) {
          // Escapes in a skipped group are not decoded; their digits pass as plain characters,
          // which Emit drops.
          return kRtfOk;
        } else if (word == "'") {
          state_ = State::Hex;
          hex_ = 0;
          hexDigits_ = 0;
        } else if (word == "*") {
          skipUnknown_ = true;
        }
        return kRtfOk;
    }
    return kRtfInternal;
  }

  std::string_view in_;
  std::string& text_;
  std::size_t pos_ = 0;
  std::vector<Group> stack_;
  bool skip_ = false;
  bool skipUnknown_ = false;
  State state_ = State::Normal;
  long binaryLeft_ = 0;
  int hex_ = 0, hexDigits_ = 0;
  int codePage_ = 1252;
  int unicodeSkip_ = 1;
  int pendingFallback_ = 0;
  Bytes bytes_;
};

}  // namespace

int DecompressRtf(ByteView value, std::string& rtf) {
  rtf.clear();
  LeReader r(value);
  if (value.size() < 16) return 1;
  const std::uint32_t compressedSize = r.U32(0);
  const std::uint32_t rawSize = r.U32(4);
  const std::uint32_t type = r.U32(8);
  // The contents run to the end of the stream the header announces, or of the value.
  std::size_t end = value.size();
  // The announced size leaves out its own four bytes: 100 means that the stream ends at 104. Sizes
  // below 12 cannot cover the header and are ignored, so end is at least 16; the 64-bit sum keeps
  // a size near the 32-bit limit from wrapping.
  if (compressedSize >= 12 && std::uint64_t{compressedSize} + 4 < end) end = compressedSize + 4;
  if (type == 0x414C454D) {  // "MELA": stored as it is
    std::size_t n = std::min<std::size_t>(end - 16, rawSize ? rawSize : end - 16);
    rtf.assign(reinterpret_cast<const char*>(value.data()) + 16, n);
    return 0;
  }
  std::array<char, 4096> dict{};
  std::memcpy(dict.data(), kInitialDictionary, kInitialLength);
  // The window already holds the preset text, so the first output byte goes to position 207.
  std::size_t write = kInitialLength;
  std::size_t i = 16;
  // A raw size that is plausible bounds the output; a wrong one must not
  // stop a damaged stream early, so it only reserves.
  if (rawSize <= 64u * value.size() + 4096) rtf.reserve(rawSize);
  while (i < end) {
    // Eight flags, lowest bit first: a set bit announces a two-byte reference, a clear one a
    // literal byte.
    const std::uint8_t control = value[i++];
    for (int bit = 0; bit < 8 && i < end; ++bit) {
      if (control & (1u << bit)) {
        if (i + 1 >= end) return 0;
        const unsigned v = (unsigned{value[i]} << 8) | value[i + 1];
        i += 2;
        // Twelve bits of position and four of length, the latter counted from 2: at the start of a
        // stream, bytes 00 04 give position 0 and length 6, which is {\rtf1 from the preset text.
        const std::size_t offset = v >> 4;
        const std::size_t length = (v & 0x0F) + 2;
        // A reference to the place about to be written marks the end, so bytes 0C F0 as the first
        // reference of a stream give empty output.
        if (offset == write) return 0;  // end of stream
        // Copied a byte at a time because source and target may overlap: a position one before
        // write with length 5 repeats the last byte five times.
        for (std::size_t k = 0; k < length; ++k) {
          const char c = dict[(offset + k) % 4096];
          dict[write] = c;
          write = (write + 1) % 4096;
          rtf.push_back(c);
        }
      } else {
        const char c = static_cast<char>(value[i++]);
        dict[write] = c;
        write = (write + 1) % 4096;
        rtf.push_back(c);
      }
    }
  }
  return 0;
}

int RtfToText(std::string_view rtf, std::string& text) { return Converter(rtf, text).Run(); }


}  // namespace kestrova
