/*
 * Turns text in several encodings into UTF-8, putting U+FFFD where something cannot be decoded
 * instead of failing. CodePageToUtf8 picks the route by page number: 1252 is decoded by table,
 * UTF-8 is only checked, and other pages go through iconv, or keep just their ASCII when no
 * converter opens. Converters are cached per thread and carry state, so a conversion resets its
 * converter before feeding it. Utf16ToUtf8, Cp1252ToUtf8 and Text8ToUtf8 end at the first zero,
 * while CodePageToUtf8 carries zeros along.
 */
#include "reader/text.h"

#include <algorithm>

namespace kestrova {

// Appends one code point in one to four bytes; surrogates and values above 0x10FFFF become U+FFFD
// first, so callers may pass unchecked values. For example 0x20AC takes the three-byte branch and
// gives E2 82 AC. Zero is appended as a real zero byte, so stopping at a terminator is up to the
// caller.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads little-endian units up to the first zero unit or the end. An odd last byte is ignored,
// because the unit count is rounded down.
std::string Utf16ToUtf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) { return bytes[2 * k] | (std::uint32_t{bytes[2 * k + 1]} << 8); };
  std::size_t i = 0;
  while (i < units) {
    const std::uint32_t u = unit(i);
    if (u == 0) break;
    if (u < 0x80) {
      // A run of ASCII goes over in one piece.
      std::size_t end = i + 1;
      while (end < units && unit(end) != 0 && unit(end) < 0x80) ++end;
      // The string is grown once and the low bytes are written straight into it; this loop also
      // moves i to the end of the run.
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (char* o = out.data() + at; i < end; ++i) *o++ = static_cast<char>(bytes[2 * i]);
      continue;
    }
    // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. Otherwise just this unit is replaced, and the next is looked at on
    // its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, u);  // lone surrogates turn into U+FFFD there
    ++i;
  }
  return out;
}

}  // namespace kestrova

namespace kestrova {

std::string Cp1252ToUtf8(ByteView bytes) {
  // 0x80-0x9F differ from Latin-1; undefined positions become U+FFFD.
  static const std::uint16_t kHigh[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    // Byte 0x80 takes entry 0, 0x20AC. From 0xA0 up the byte value is already the code point.
    if (b >= 0x80 && b < 0xA0) AppendUtf8(out, kHigh[b - 0x80]);
    else AppendUtf8(out, b);
  }
  return out;
}

}  // namespace kestrova

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace kestrova {

namespace {

struct CodePageName {
  int codePage;
  const char* charset;
};

// Windows code page identifiers and the names iconv knows them by.
constexpr CodePageName kCodePages[] = {
    {37, "IBM037"},          {437, "CP437"},          {500, "IBM500"},        {708, "ASMO-708"},
    {737, "CP737"},          {775, "CP775"},          {850, "CP850"},         {852, "CP852"},
    {855, "CP855"},          {857, "CP857"},          {858, "CP858"},         {860, "CP860"},
    {861, "CP861"},          {862, "CP862"},          {863, "CP863"},         {864, "CP864"},
    {865, "CP865"},          {866, "CP866"},          {869, "CP869"},         {870, "IBM870"},
    {874, "CP874"},          {875, "IBM875"},         {932, "CP932"},         {936, "CP936"},
    {949, "CP949"},          {950, "CP950"},          {1026, "IBM1026"},      {1047, "IBM1047"},
    {1140, "IBM1140"},       {1141, "IBM1141"},       {1142, "IBM1142"},      {1143, "IBM1143"},
    {1144, "IBM1144"},       {1145, "IBM1145"},       {1146, "IBM1146"},      {1147, "IBM1147"},
    {1148, "IBM1148"},       {1149, "IBM1149"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
    {1250, "CP1250"},        {1251, "CP1251"},        {1252, "CP1252"},       {1253, "CP1253"},
    {1254, "CP1254"},        {1255, "CP1255"},        {1256, "CP1256"},       {1257, "CP1257"},
    {1258, "CP1258"},        {1361, "JOHAB"},         {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"},  {12000, "UTF-32LE"},    {12001, "UTF-32BE"},
    {20127, "ASCII"},        {20273, "IBM273"},       {20277, "IBM277"},      {20278, "IBM278"},
    {20280, "IBM280"},       {20284, "IBM284"},       {20285, "IBM285"},      {20290, "IBM290"},
    {20297, "IBM297"},       {20420, "IBM420"},       {20423, "IBM423"},      {20424, "IBM424"},
    {20866, "KOI8-R"},       {20871, "IBM871"},       {20880, "IBM880"},      {20905, "IBM905"},
    {20932, "EUC-JP"},       {20936, "GB2312"},       {21866, "KOI8-U"},      {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},  {38598, "ISO-8859-8"},  {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP-3"}, {50222, "ISO-2022-JP-3"}, {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"},
    {50229, "ISO-2022-CN-EXT"}, {51932, "EUC-JP"},    {51936, "EUC-CN"},      {51949, "EUC-KR"},
    {51950, "EUC-TW"},       {52936, "HZ-GB-2312"},   {54936, "GB18030"},     {65000, "UTF-7"},
};

// One converter per code page and thread (a converter keeps state between
// calls, so threads do not share one); a code page iconv cannot open is
// remembered as such.
class Converters {
 public:
  // Runs when the owning thread ends. Failed opens are stored in the map too and must not be
  // passed to iconv_close.
  ~Converters() {
    for (auto& [page, cd] : open_)
      if (cd != Unusable()) iconv_close(cd);
  }
  iconv_t Get(int codePage) {
    auto found = open_.find(codePage);
    if (found != open_.end()) return found->second;
    const char* name = CodePageCharset(codePage);
    // iconv_open takes the target first, then the source. Its failure value equals Unusable(), so
    // an unlisted page and a refused one are cached alike and not tried again.
    iconv_t cd = name ? iconv_open("UTF-8", name) : Unusable();
    return open_.emplace(codePage, cd).first->second;
  }
  static iconv_t Unusable() { return reinterpret_cast<iconv_t>(-1); }

 private:
  std::unordered_map<int, iconv_t> open_;
};

// The descriptor stays owned by this thread's cache: callers must not close it or hand it to
// another thread.
iconv_t ConverterFor(int codePage) {
  thread_local Converters converters;
  return converters.Get(codePage);
}

// U+FFFD in UTF-8. CodePageToUtf8 relies on its length of three bytes when it makes room and
// copies it.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// ASCII as it is, anything else a replacement character.
std::string AsciiOnly(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) out.push_back(static_cast<char>(b));
    else out += kReplacement;
  }
  return out;
}

}  // namespace

// Null for a page not in the table; 65001 is one of these, since callers handle it before looking
// for a converter.
const char* CodePageCharset(int codePage) {
  for (const CodePageName& c : kCodePages)
    if (c.codePage == codePage) return c.charset;
  return nullptr;
}

// The pages answered at once are those CodePageToUtf8 converts without iconv. For others the
// answer comes from opening the converter, which then stays cached for this thread.
bool CodePageKnown(int codePage) {
  if (codePage <= 0 || codePage == 1252 || codePage == 65001) return true;
  return ConverterFor(codePage) != Converters::Unusable();
}

// Copies valid sequences and replaces broken ones. The optional counter is added to, not reset, so
// it can run over several calls.
std::string ValidUtf8(std::string_view text, std::size_t* replaced) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length and the allowed range of the second byte (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    std::size_t length = 0;
    // The second byte's range depends on the lead: E0 80 would be overlong, ED A0 a surrogate, F4
    // 90 above U+10FFFF. Leads 80-C1 and F5-FF match no case and keep length 0.
    std::uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, high = 0x8F;
    // Counts the bytes that fit, lead included, or stays 0 when the second does not. E2 82 41
    // stops at 2, so one replacement is written and 41 is read next as a letter.
    std::size_t good = 0;
    if (length && i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
      good = 2;
      while (good < length && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xBF) ++good;
    }
    if (length && good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // One replacement for the longest start of a sequence.
      out += kReplacement;
      if (replaced) ++*replaced;
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

std::string CodePageToUtf8(ByteView bytes, int codePage) {
  if (codePage <= 0 || codePage == 1252) {
    // Zero bytes go along as they are here, as in every other code page.
    std::string out;
    std::size_t from = 0;
    // Cp1252ToUtf8 stops at a zero, so the input is cut into pieces there. The index runs one past
    // the last byte to flush the final piece: "a", 0, "b" gives "a", a zero, then "b".
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
      if (i < bytes.size() && bytes[i] != 0) continue;
      out += Cp1252ToUtf8(bytes.subspan(from, i - from));
      if (i < bytes.size()) out.push_back('\0');
      from = i + 1;
    }
    return out;
  }
  if (codePage == 65001) return ValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  iconv_t cd = ConverterFor(codePage);
  if (cd == Converters::Unusable()) return AsciiOnly(bytes);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  // A first guess at the room needed; the spare 16 bytes also leave space for an empty input.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      // Growing may move the buffer, so the write position is rebuilt from the bytes used. iconv
      // has already advanced the input past what it converted, so the loop simply resumes.
      const std::size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      o = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // An invalid or incomplete sequence: one replacement character, go on.
    ++in;
    --inLeft;
    // The replacement bypasses iconv and its E2BIG check, so room for its three bytes is ensured
    // here.
    if (outLeft < 3) {
      const std::size_t used = out.size() - outLeft;
      out.resize(out.size() * 2 + 3);
      o = out.data() + used;
      outLeft = out.size() - used;
    }
    std::memcpy(o, kReplacement, 3);
    o += 3;
    outLeft -= 3;
  }
  // Whatever a stateful code page still holds (the shift back).
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  // Cuts off the unused tail of the buffer; zeros converted from the input stay.
  out.resize(out.size() - outLeft);
  return out;
}

// Without a zero byte, find returns the end and the whole view is converted.
std::string Text8ToUtf8(ByteView bytes, int codePage) {
  const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return CodePageToUtf8(bytes.first(static_cast<std::size_t>(zero - bytes.begin())), codePage);
}

}  // namespace kestrova
