/*
 * Checks the two steps from a compressed RTF body to readable text: DecompressRtf restores the RTF
 * source, and RtfToText reduces it to UTF-8. Both are also given damaged input, where the part
 * recovered before the damage must still come out.
 */
#include "items/rtf.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Two digits make a byte, and a space may even split a pair, as in "3 20AF" of the first stream,
// because v and n survive it. A single digit left at the end is dropped.
Bytes Hex(const char* s) {
  Bytes out;
  unsigned v = 0;
  int n = 0;
  for (; *s; ++s) {
    if (*s == ' ') continue;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(*s)) ? *s - '0' : (*s | 0x20) - 'a' + 10);
    if (++n == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// Returns the text even when the conversion fails, so error cases can check both.
std::string Text(const std::string& rtf, int* rc = nullptr) {
  std::string out;
  int r = RtfToText(rtf, out);
  if (rc) *rc = r;
  return out;
}

}  // namespace

TEST(DecompressRtf, KnownAnswers) {
  struct Case {
    const char* stream;
    const char* expected;
  } cases[] = {
      {"2D0000002B0000004C5A4675F1C5C7A703000A0072637067313235423 20AF32068656C090020627705B06C647D0A800FA0",
       "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
      {"1A0000001C0000004C5A4675E2D44B5141000420575859 5A0D6E7D010EB0", "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
  };
  for (const auto& c : cases) {
    std::string rtf;
    EXPECT_EQ(DecompressRtf(Hex(c.stream), rtf), 0);
    EXPECT_EQ(rtf, c.expected);
  }
}

TEST(DecompressRtf, UncompressedShortAndDamagedStreams) {
  // MELA: taken as it is, whatever the CRC.
  Bytes mela = Hex("0F000000030000004D454C4112345678");
  // The first size field counts what follows it: 12 more header bytes and these 3 make 0x0F.
  mela.insert(mela.end(), {'{', 'x', '}'});
  std::string rtf;
  EXPECT_EQ(DecompressRtf(mela, rtf), 0);
  EXPECT_EQ(rtf, "{x}");
  // Four bytes cannot hold the header, hence the error result.
  EXPECT_EQ(DecompressRtf(Hex("2D000000"), rtf), 1);
  // A stream cut in the middle of a reference, or with a size that lies: no crash, the prefix comes out.
  Bytes cut = Hex("FFFFFF7F2B0000004C5A4675F1C5C7A703000A");
  // A cut stream also returns 0, so success does not promise the full length.
  EXPECT_EQ(DecompressRtf(cut, rtf), 0);
  EXPECT_EQ(rtf, "{\\rtf1\\ansi\\");
}

TEST(RtfToText, VisibleText) {
  struct Case {
    std::string rtf, text;
  } cases[] = {
      {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}}Text}", "Text"},
      {"{\\rtf1 caf\\'e9 \\'41}", "caf\xC3\xA9 A"},
      {"{\\rtf1{\\*\\generator Writer;}Body}", "Body"},
      {"{\\rtf1 a\\tab b\\ldblquote c\\rdblquote\\{\\}\\\\}", "a\tb\"c\"{}\\"},
      {"{\\rtf1 caf\\u233?}", "caf\xC3\xA9"},
      {"{\\rtf1\\uc2 x\\u8364??y}", "x\xE2\x82\xAC" "y"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa}", "\xE6\x97\xA5"},
      {"{\\rtf1\\u-3913?}", "\xEF\x82\xB7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtf);
    int rc = -1;
    EXPECT_EQ(Text(c.rtf, &rc), c.text);
    EXPECT_EQ(rc, kRtfOk);
  }
}

TEST(RtfToText, Errors) {
  struct Case {
    std::string rtf, text;
    int rc;
  } cases[] = {
      {"{\\rtf1 a}}b", "a", kRtfStackUnderflow},
      {"{\\rtf1 a", "a", kRtfUnmatchedBrace},
      {"{\\rtf1 a\\'zz}", "a", kRtfInvalidHex},
      {"{\\rtf1 a\\", "a", kRtfEndOfFile},
  };
  // Output stops at the error: the "b" after the extra brace is lost. A lone backslash at the end
  // reports kRtfEndOfFile, although its group is open too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtf);
    int rc = -1;
    EXPECT_EQ(Text(c.rtf, &rc), c.text);
    EXPECT_EQ(rc, c.rc);
  }
  // Each conversion starts afresh: an unbalanced document leaves nothing behind.
  EXPECT_EQ(Text("{\\rtf1{\\fonttbl x"), "");
  // If the open font table group carried over, "next" would be skipped as part of it.
  EXPECT_EQ(Text("{\\rtf1 next}"), "next");
}
