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

// Folders are found by a hash of their names: names that compare equal must
// hash alike, at every length and position (the hash folds eight bytes at a
// time), and the bytes next to the capitals and above 0x7F are not letters.
TEST(Text, FolderNamesCompareAndHashWithoutAsciiCaseOnly) {
  const std::string longName(1000, 'q');
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Inbox", "INBOX", true},
      {"Inbox", "Inbox ", false},
      {"Ä", "ä", false},
      {"", "", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
      {"@[`{", "`{@[", false},                     // the neighbours of the letters
      {"@", "`", false},
      {"[", "{", false},
      {"\xC1\xDA", "\xE1\xFA", false},                 // 8-bit bytes are no letters
      {longName + "X", longName + "x", true},
      {longName + "X", longName + "y", false},
      {"Archive 2023 Q1", "ARCHIVE 2023 q1", true},
  };
  const FolderNameHash hash;
  for (const Case& c : cases) {
    EXPECT_EQ(SameFolderName(c.a, c.b), c.same) << c.a << " / " << c.b;
    if (c.same) EXPECT_EQ(hash(c.a), hash(c.b)) << c.a;
  }
  // Every split of a name with capitals at each position of a word.
  for (std::size_t n = 0; n < 20; ++n)
    for (std::size_t at = 0; at < n; ++at) {
      std::string lower(n, 'm'), upper = lower;
      upper[at] = 'M';
      EXPECT_EQ(hash(lower), hash(upper)) << n << " " << at;
      upper[at] = 'N';
      EXPECT_NE(hash(lower), hash(upper)) << n << " " << at;
    }
}

}  // namespace
}  // namespace kestrova::pstwriter
