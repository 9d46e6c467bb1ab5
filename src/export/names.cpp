/*
 * Turns arbitrary text into usable file names and keeps the names of one folder apart. SafeName
 * walks the text one UTF-8 sequence at a time, replaces what a name cannot hold, then repairs the
 * end and the start of the result. NameSpace remembers folded names, so a name put there by
 * something else has to go through Take before Unique is asked.
 */
#include "export/names.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrova::exporting {

namespace {

constexpr std::size_t kMaxNameBytes = 120;

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the part before the first dot counts, so "Con.txt" is caught like "CON"; "com" and "lpt"
// need exactly one digit after them.
bool IsDeviceName(std::string_view name) {
  const std::string stem = Fold(name.substr(0, name.find('.')));
  static constexpr std::array<const char*, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const char* d : kPlain)
    if (stem == d) return true;
  return stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// The length of the UTF-8 sequence starting with `lead`, 0 when it is no lead byte.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 lie beyond U+10FFFF.
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF5) return 4;
  return 0;
}

}  // namespace

std::string SafeName(std::string_view text, std::string_view fallback, std::string_view extraUnsafe) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxNameBytes));
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = SequenceLength(c);
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // A broken sequence costs one byte and scanning resumes at the next: E2 82 41 becomes "__A".
    if (!valid) length = 1;
    std::string_view piece = valid ? text.substr(i, length) : std::string_view("_");
    if (valid && length == 1 &&
        (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos ||
         extraUnsafe.find(static_cast<char>(c)) != std::string_view::npos))
      piece = c == '\t' || c == '\r' || c == '\n' ? " " : "_";
    // Tested before appending, so a character is never split: at 119 bytes a two-byte character
    // ends the name.
    if (out.size() + piece.size() > kMaxNameBytes) break;
    // Runs of blanks shrink to one.
    if (!(piece == " " && (out.empty() || out.back() == ' '))) out += piece;
    i += length;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return std::string(fallback);
  if (out[0] == '.') out[0] = '_';  // no hidden files
  if (IsDeviceName(out)) out.insert(0, "_");
  return out;
}

std::string NameSpace::Unique(const std::string& stem, std::string_view extension) {
  std::string name = stem + std::string(extension);
  for (int n = 2; taken_.count(Fold(name)); ++n) name = stem + " (" + std::to_string(n) + ")" + std::string(extension);
  taken_.insert(Fold(name));
  return name;
}

void NameSpace::Take(const std::string& name) { taken_.insert(Fold(name)); }

}  // namespace kestrova::exporting
