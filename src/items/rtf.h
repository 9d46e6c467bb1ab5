// Compressed RTF bodies and their plain text.
#pragma once

#include <string>
#include <string_view>

#include "reader/bytes.h"
#include "reader/text.h"  // CodePageToUtf8

namespace kestrova {

// Expands a compressed RTF value (LZFu) in memory, up to its end-of-stream
// reference or the end of the data. An uncompressed value (MELA) is taken as
// it is. Neither the CRC nor the compression type has to be valid. Returns 0
// and fills `rtf`, or 1 when the value is too short to hold a header.
int DecompressRtf(ByteView value, std::string& rtf);

// Result codes of RtfToText.
enum RtfResult {
  kRtfOk = 0,
  kRtfStackUnderflow = 1,
  kRtfOutOfMemory = 2,
  kRtfUnmatchedBrace = 3,
  kRtfInvalidHex = 4,
  kRtfBadTable = 5,
  kRtfInternal = 6,
  kRtfEndOfFile = 7,
};

// Appends the visible text of an RTF document to `text` as UTF-8: "\par"
// gives a line feed, "\tab" a tab; destinations such as the font table are
// left out; "\'hh" is a byte in the document's code page ("\ansicpgN",
// Windows-1252 by default) and "\uN" a Unicode character whose "\ucN"
// fallback characters are skipped. Stops at the first error; the text
// appended so far stays.
int RtfToText(std::string_view rtf, std::string& text);

}  // namespace kestrova
