// Text conversion: everything inside the program is UTF-8.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace kestrova
