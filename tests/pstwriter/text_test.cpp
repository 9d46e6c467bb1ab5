#include <gtest/gtest.h>

#include "pstwriter/text.h"

namespace kestrova::pstwriter {
namespace {

std::vector<std::uint16_t> Units(const Bytes& b) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::uint16_t>(b[i] | b[i + 1] << 8));
  return out;
}

TEST(Text, Utf8BecomesUtf16AndMalformedBytesBecomeReplacementCharacters) {
  struct Case {
    std::string input;
    std::vector<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"Az", {'A', 'z'}},
      {"Ωé", {0x03A9, 0x00E9}},
      {"中", {0x4E2D}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},          // outside the basic plane: a surrogate pair
      {"a\x80" "b", {'a', 0xFFFD, 'b'}},               // stray continuation byte
      {"\xC3", {0xFFFD}},                              // cut short at the end
      {"\xE4\xB8" "x", {0xFFFD, 'x'}},                 // cut short before another character
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                  // overlong form of '/'
      {"\xED\xA0\x80", {0xFFFD}},                      // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD}},                  // beyond U+10FFFF
      {std::string("a\0b", 3), {'a', 0, 'b'}},
  };
  for (const Case& c : cases) EXPECT_EQ(Units(Utf16FromUtf8(c.input)), c.expected) << c.input;
}

TEST(Text, FolderNamesCompareWithoutAsciiCaseOnly) {
  EXPECT_TRUE(SameFolderName("Inbox", "INBOX"));
  EXPECT_FALSE(SameFolderName("Inbox", "Inbox "));
  EXPECT_FALSE(SameFolderName("Ä", "ä"));
  EXPECT_TRUE(SameFolderName("", ""));
}

}  // namespace
}  // namespace kestrova::pstwriter
