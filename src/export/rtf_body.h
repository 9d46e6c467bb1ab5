// The body an RTF body stands for: RTF made from an HTML or a plain-text
// body keeps the original inside it (the HTML tags in \*\htmltag groups, the
// text outside the \htmlrtf runs), and taking it out gives the original back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::exporting {

struct RtfBody {
  bool html = false;  // else plain text
  std::string text;   // UTF-8
};

// The HTML or text an RTF document (decompressed) encapsulates; none when it
// encapsulates nothing (it is RTF of its own): then `RtfToText` gives its text.
std::optional<RtfBody> DeEncapsulateRtf(std::string_view rtf);

}  // namespace kestrova::exporting

#include "export/props.h"

namespace kestrova::exporting {

// The body of an item as plain text: its plain body, else the text its RTF
// body encapsulates or holds (HTML taken as it is); none when it has none.
std::optional<std::string> PlainTextBody(const Props& p);

}  // namespace kestrova::exporting
