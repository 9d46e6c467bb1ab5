/*
 * Reads typed values out of a source item's property list and decodes the formats those values
 * use: times, subjects, one-off addresses and entry lists. A lookup by tag or name gives a pointer
 * or null, and the static converters take that pointer, check type and width, and give an empty
 * result when either is wrong. Props only refers to the list it was made from, so that list must
 * outlive it and any pointer Find returned. The date functions below are plain integer arithmetic
 * and need neither the C library's time zone nor its calendar.
 */
#include "export/props.h"

#include <algorithm>
#include <cstring>

#include "reader/text.h"

namespace kestrova::exporting {

namespace {

// The first three fields are stored low byte first, so 0x00062004 becomes 04 20 06 00. Of the last
// eight bytes only the outer two are parameters, the rest being zero in the sets built this way.
constexpr PropertySetId Guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t b0, std::uint8_t b7) {
  return {static_cast<std::uint8_t>(d1), static_cast<std::uint8_t>(d1 >> 8), static_cast<std::uint8_t>(d1 >> 16),
          static_cast<std::uint8_t>(d1 >> 24), static_cast<std::uint8_t>(d2), static_cast<std::uint8_t>(d2 >> 8),
          static_cast<std::uint8_t>(d3), static_cast<std::uint8_t>(d3 >> 8), b0, 0, 0, 0, 0, 0, 0, b7};
}

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

const PropertySetId kSetAddress = Guid(0x00062004, 0, 0, 0xC0, 0x46);
const PropertySetId kSetAppointment = Guid(0x00062002, 0, 0, 0xC0, 0x46);
const PropertySetId kSetTask = Guid(0x00062003, 0, 0, 0xC0, 0x46);
const PropertySetId kSetCommon = Guid(0x00062008, 0, 0, 0xC0, 0x46);
const PropertySetId kSetLog = Guid(0x0006200A, 0, 0, 0xC0, 0x46);
const PropertySetId kSetPublicStrings = Guid(0x00020329, 0, 0, 0xC0, 0x46);
const PropertySetId kSetInternetHeaders = Guid(0x00020386, 0, 0, 0xC0, 0x46);
const PropertySetId kSetMeeting = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                                   0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};

// A named property is passed over even when its id matches; such properties are found by set and
// name instead. The first match wins.
const ContentProperty* Props::Find(std::uint16_t id) const {
  for (const ContentProperty& p : p_)
    if (!p.named && p.id == id) return &p;
  return nullptr;
}

const ContentProperty* Props::Find(const Name& n) const {
  for (const ContentProperty& p : p_) {
    if (!p.named || p.set != *n.set) continue;
    // A lookup by number also demands that the stored property has no name, so a text-named
    // property whose number happens to match is not taken for it.
    if (n.name.empty() ? p.name.empty() && p.number == n.number : p.name == n.name) return &p;
  }
  return nullptr;
}

std::optional<std::string> Props::TextOf(const ContentProperty* p) {
  if (!p || p->value.empty()) return std::nullopt;
  std::string text;
  if (p->type == 0x001F) {
    text = Utf16ToUtf8(p->value);
  } else if (p->type == 0x001E) {
    // An 8-bit text in a code page the reader could not convert (counted
    // where it was read): what is ASCII of it stands, the rest is marked.
    const auto end = std::find(p->value.begin(), p->value.end(), std::uint8_t{0});
    for (auto it = p->value.begin(); it != end; ++it) {
      // Each byte above ASCII becomes one U+FFFD, so the loss stays visible and the result is
      // still valid UTF-8.
      if (*it < 0x80) text += static_cast<char>(*it);
      else text += "\xEF\xBF\xBD";
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::int64_t> Props::IntOf(const ContentProperty* p) {
  if (!p) return std::nullopt;
  const auto& v = p->value;
  switch (p->type) {
    case 0x0002:
      if (v.size() < 2) return std::nullopt;
      // The cast restores the sign: FF FF is 65535 when put together and -1 when returned.
      return static_cast<std::int16_t>(v[0] | v[1] << 8);
    case 0x0003:
      if (v.size() < 4) return std::nullopt;
      return static_cast<std::int32_t>(Le32(v.data()));
    case 0x0014: {
      if (v.size() < 8) return std::nullopt;
      std::uint64_t x = 0;
      // Starts at the highest byte, so the stored little-endian order does not depend on the host.
      for (int i = 7; i >= 0; --i) x = x << 8 | v[static_cast<std::size_t>(i)];
      return static_cast<std::int64_t>(x);
    }
    default: return std::nullopt;
  }
}

std::optional<bool> Props::BoolOf(const ContentProperty* p) {
  if (!p || p->type != 0x000B || p->value.empty()) return std::nullopt;
  return p->value[0] != 0;
}

std::optional<double> Props::Double(const Name& n) const {
  const ContentProperty* p = Find(n);
  if (!p || p->type != 0x0005 || p->value.size() < 8) return std::nullopt;
  double d;
  std::memcpy(&d, p->value.data(), 8);  // little-endian hosts only, as the reader
  return d;
}

std::optional<std::uint64_t> Props::TimeOf(const ContentProperty* p) {
  if (!p || p->type != 0x0040 || p->value.size() < 8) return std::nullopt;
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = x << 8 | p->value[static_cast<std::size_t>(i)];
  return x;
}

std::optional<ByteString> Props::BinaryOf(const ContentProperty* p) {
  // Unlike a text, an empty binary counts as present and comes back as an empty string of bytes.
  if (!p || p->type != 0x0102) return std::nullopt;
  return p->value;
}

std::vector<std::string> Props::TextsOf(const ContentProperty* p) {
  std::vector<std::string> out;
  if (!p) return out;
  if (p->type == 0x001F) {
    if (auto t = TextOf(p)) out.push_back(*t);
    return out;
  }
  // The loop below follows the stored count and offsets without checks of its own, so this test
  // has to stay ahead of it.
  if (p->type != 0x101F || !pstwriter::IsStorableValue(p->type, p->value) || p->value.size() < 4) return out;
  const auto& v = p->value;
  const std::uint32_t count = Le32(v.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t from = Le32(v.data() + 4 + 4 * std::size_t{i});
    // The value is a count, then one offset per text from the start of the value, then the texts.
    // A text ends where the next begins and the last at the end of the value; with two texts the
    // offsets stand at bytes 4 and 8.
    const std::size_t to = i + 1 < count ? Le32(v.data() + 8 + 4 * std::size_t{i}) : v.size();
    std::string t = Utf16ToUtf8(ByteView(v).subspan(from, to - from));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<ByteString> Props::Binaries(const Name& n) const {
  std::vector<ByteString> out;
  const ContentProperty* p = Find(n);
  if (!p || p->type != 0x1102 || !pstwriter::IsStorableValue(p->type, p->value) || p->value.size() < 4) return out;
  const auto& v = p->value;
  const std::uint32_t count = Le32(v.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t from = Le32(v.data() + 4 + 4 * std::size_t{i});
    const std::size_t to = i + 1 < count ? Le32(v.data() + 8 + 4 * std::size_t{i}) : v.size();
    // Same layout as in TextsOf, but empty entries are kept, so positions still match the stored
    // ones.
    out.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

std::optional<std::int64_t> UnixSeconds(std::uint64_t fileTime) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kUnixEpoch = 11'644'473'600;  // seconds from 1601 to 1970
  constexpr std::uint64_t kYear9999 = 2'650'467'743'999'999'999ULL;
  // The lower bound is one day in ticks; zero, a common "not set", falls below it.
  if (fileTime < 864'000'000'000ULL || fileTime > kYear9999) return std::nullopt;
  // Whole seconds are taken before the epoch is subtracted, since the unsigned tick count could
  // not go below zero. 116444736000000000 ticks give 0, and earlier times come out negative.
  return static_cast<std::int64_t>(fileTime / kTicksPerSecond) - kUnixEpoch;
}

std::tm UtcTime(std::int64_t seconds) {
  // Days to civil date (proleptic Gregorian), valid for the whole range.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // The days were rounded down, not toward zero, so the rest is within 0 to 86399 before 1970 too:
  // second -1 is day -1 with rest 86399, or 23:59:59.
  std::int64_t rest = seconds - days * 86400;
  std::tm t{};
  t.tm_hour = static_cast<int>(rest / 3600);
  t.tm_min = static_cast<int>(rest % 3600 / 60);
  t.tm_sec = static_cast<int>(rest % 60);
  // The remainder may be as low as -6; adding 11 makes it positive and puts day 0 on 4, Thursday.
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last and the
  // month lengths follow one formula; an era is 400 years, or 146097 days.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and so belong to the next civil one. For day
  // 0, era 4 and year 369 of it give 1969, month 1 adds one, and the result is 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  t.tm_year = static_cast<int>(y - 1900);
  t.tm_mon = static_cast<int>(m - 1);
  t.tm_mday = static_cast<int>(d);
  return t;
}

std::int64_t UnixSecondsOfMinutes(std::uint32_t minutes) {
  // Widened before multiplying, as 32 bits would overflow for present-day values.
  return static_cast<std::int64_t>(minutes) * 60 - 11'644'473'600LL;
}

std::string ShownSubject(std::string subject) {
  if (subject.size() >= 2 && subject[0] == '\x01') {
    // The second unit is the prefix length; it is a control character in
    // UTF-8 for any length below 32, else a longer sequence.
    std::size_t skip = 1;
    const auto c = static_cast<unsigned char>(subject[1]);
    // Skips one whole UTF-8 character after the U+0001, judged by its lead byte. "\x01\x05RE: Hi"
    // becomes "RE: Hi": the prefix text itself stays.
    skip += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    subject.erase(0, std::min(skip, subject.size()));
  }
  return subject;
}

std::optional<OneOff> ParseOneOff(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                                  0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  // The fixed head is 24 bytes: the uid at 4, the flags at 22, the strings right after.
  if (size < 24 || std::memcmp(data + 4, kOneOffUid, 16) != 0) return std::nullopt;
  const bool unicode = (data[22] | data[23] << 8) & 0x8000;
  std::size_t at = 24;
  auto next = [&]() -> std::optional<std::string> {
    if (unicode) {
      // Steps by whole units, because a single zero byte is half of any ASCII character in UTF-16.
      // A string without its terminator fails the parse.
      std::size_t end = at;
      while (end + 1 < size && (data[end] | data[end + 1]) != 0) end += 2;
      if (end + 1 >= size) return std::nullopt;
      std::string s = Utf16ToUtf8(ByteView(data + at, end - at));
      at = end + 2;
      return s;
    }
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data + at, 0, size - at));
    if (!zero) return std::nullopt;
    std::string s = Cp1252ToUtf8(ByteView(data + at, static_cast<std::size_t>(zero - (data + at))));
    at = static_cast<std::size_t>(zero - data) + 1;
    return s;
  };
  OneOff o;
  auto name = next();
  // Each call moves `at`, so the strings must be read in stored order, and a failed one stops
  // those after it.
  auto type = name ? next() : std::nullopt;
  auto address = type ? next() : std::nullopt;
  if (!address) return std::nullopt;
  o.name = *name;
  o.type = *type;
  o.address = *address;
  return o;
}

std::vector<ByteString> FlatEntryList(const ByteString& list) {
  std::vector<ByteString> out;
  if (list.size() < 8) return out;
  const std::uint32_t count = Le32(list.data());
  std::size_t at = 8;
  // The stored count is only an upper limit. Padding may carry `at` past the end, which this test
  // catches before the subtraction below could wrap.
  for (std::uint32_t i = 0; i < count && at + 4 <= list.size(); ++i) {
    const std::size_t size = Le32(list.data() + at);
    at += 4;
    // An entry longer than what remains ends the list; the entries before it are kept.
    if (size > list.size() - at) break;
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                     list.begin() + static_cast<std::ptrdiff_t>(at + size));
    // Entries are padded to four bytes: one of 21 bytes moves on by 24.
    at += (size + 3) & ~std::size_t{3};
  }
  return out;
}

std::optional<std::string> SmtpAddress(const Props& p, std::uint16_t smtpId, std::uint16_t typeId,
                                       std::uint16_t addressId) {
  if (auto smtp = p.Text(smtpId)) return smtp;
  auto address = p.Text(addressId);
  if (!address) return std::nullopt;
  const auto type = p.Text(typeId);
  // A stated type decides alone, so an address of another type is refused even with an '@' in it.
  if (type ? (type->size() == 4 && (*type == "SMTP" || *type == "smtp")) : address->find('@') != std::string::npos)
    return address;
  return std::nullopt;
}

}  // namespace kestrova::exporting
