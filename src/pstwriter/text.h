// Text conversion between the API's UTF-8 and the file's UTF-16LE.
#pragma once

#include <string_view>

#include "pstwriter/ndb.h"

namespace kestrova::pstwriter {

// UTF-16LE bytes of a UTF-8 text, without terminator. Malformed sequences
// become U+FFFD, so any byte string can be stored.
Bytes Utf16FromUtf8(std::string_view text);

// Lower-cases ASCII letters only; folder names compare this way.
bool SameFolderName(std::string_view a, std::string_view b);

}  // namespace kestrova::pstwriter
