// Text conversion: everything inside the program is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reader/bytes.h"

namespace kestrova {

// UTF-16LE bytes to UTF-8, stopping at `byteCount` or at the first zero unit.
// Unpaired surrogates become U+FFFD; an odd trailing byte is ignored.
std::string Utf16ToUtf8(ByteView bytes);

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace kestrova

namespace kestrova {

// Windows-1252 bytes to UTF-8, stopping at the first zero byte.
std::string Cp1252ToUtf8(ByteView bytes);

// The name iconv knows a Windows code page by ("CP932", "ISO-2022-JP",
// "KOI8-R" ...); null for a code page we have no name for.
const char* CodePageCharset(int codePage);

// True when 8-bit texts in this code page can be turned into UTF-8 here: a
// code page of the table that this system's iconv opens, UTF-8 itself, or
// 1252 (which needs no iconv). 0 and below mean 1252.
bool CodePageKnown(int codePage);

// 8-bit text in a Windows code page to UTF-8 (all of it, zero bytes too).
// Invalid sequences become U+FFFD; so do the non-ASCII bytes of a code page
// that is not known (see CodePageKnown): such a text is never guessed to be
// Windows-1252. UTF-8 (65001) is checked like any other.
std::string CodePageToUtf8(ByteView bytes, int codePage);
// The same up to the first zero byte.
std::string Text8ToUtf8(ByteView bytes, int codePage);

// The text with every invalid UTF-8 sequence replaced by U+FFFD; `replaced`
// counts them when given.
std::string ValidUtf8(std::string_view text, std::size_t* replaced = nullptr);

}  // namespace kestrova
