// Fuzz target: the input is a compressed RTF value, expanded and converted
// to text; and the input taken as an RTF document of its own.
#include <cstdint>
#include <string>

#include "items/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  std::string rtf, text;
  if (DecompressRtf(ByteView(data, size), rtf) == 0) RtfToText(rtf, text);
  std::string direct;
  RtfToText(std::string_view(reinterpret_cast<const char*>(data), size), direct);
  // Every conversion's output is valid to read in full.
  volatile std::size_t sink = text.size() + direct.size();
  for (char c : text) sink = sink + static_cast<unsigned char>(c);
  return 0;
}
