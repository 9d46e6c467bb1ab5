// Source items for the export tests, built value by value as the source item
// reader hands them over (UTF-16 texts, FILETIMEs, named properties by set).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/props.h"
#include "pstwriter/item_content.h"

namespace kestrova::exporting::test {

namespace pw = pstwriter;

// Builds property values in their stored byte form, so the tests exercise the same decoding that
// real items need. The typed helpers encode a value and pass it here with its type code, and Named
// then turns the result into a named property. Lists of texts or byte strings are packed into a
// single value with a table of offsets.
inline pw::ContentProperty Prop(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  pw::ContentProperty p;
  p.id = id;
  p.type = type;
  p.value = std::move(value);
  return p;
}
// Clears the id, because a named property is identified by its set and its number or name.
// Whatever id the inner helper was given is lost.
inline pw::ContentProperty Named(const PropertySetId& set, std::uint32_t number, pw::ContentProperty p) {
  p.named = true;
  p.set = set;
  p.number = number;
  p.id = 0;
  return p;
}
inline pw::ContentProperty Named(const PropertySetId& set, const std::string& name, pw::ContentProperty p) {
  p = Named(set, 0, std::move(p));
  p.name = name;
  return p;
}
// Low byte first. The width is in bytes and may be at most 8, since a shift by 64 bits or more is
// undefined.
inline std::vector<std::uint8_t> Le(std::uint64_t v, int width) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
inline pw::ContentProperty Text(std::uint16_t id, const std::string& utf8) { return Prop(id, 0x001F, pw::Utf16FromUtf8(utf8)); }
inline pw::ContentProperty Int(std::uint16_t id, std::int32_t v) { return Prop(id, 0x0003, Le(static_cast<std::uint32_t>(v), 4)); }
inline pw::ContentProperty Bool(std::uint16_t id, bool v) { return Prop(id, 0x000B, {static_cast<std::uint8_t>(v)}); }
// Takes the bytes of the string as they are, zeros included, provided the string was built with an
// explicit length.
inline pw::ContentProperty Binary(std::uint16_t id, const std::string& bytes) {
  return Prop(id, 0x0102, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
inline pw::ContentProperty Binary(std::uint16_t id, std::vector<std::uint8_t> bytes) { return Prop(id, 0x0102, std::move(bytes)); }
// A FILETIME of Unix seconds.
inline pw::ContentProperty Time(std::uint16_t id, std::int64_t unixSeconds) {
  // Counts units of 100 nanoseconds since 1601, ten million to the second. The offset is added
  // before the cast, so dates between 1601 and 1970 work too. Unix time 0 becomes
  // 116444736000000000.
  return Prop(id, 0x0040, Le(static_cast<std::uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL, 8));
}
inline pw::ContentProperty Texts(std::uint16_t id, const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint8_t>> parts;
  for (const auto& t : texts) parts.push_back(pw::Utf16FromUtf8(t));
  std::vector<std::uint8_t> out = Le(texts.size(), 4);
  // Offsets count from the start of the value, so the first text begins after the count and the
  // table. For "Max" and "Mia" that is 4 + 8 = 12; each text takes 6 bytes, so the second begins
  // at 18 and the value ends at 24.
  std::size_t offset = 4 + 4 * texts.size();
  for (const auto& p : parts) {
    auto o = Le(offset, 4);
    out.insert(out.end(), o.begin(), o.end());
    offset += p.size();
  }
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return Prop(id, 0x101F, out);
}
inline pw::ContentProperty Binaries(std::uint16_t id, const std::vector<std::vector<std::uint8_t>>& values) {
  std::vector<std::uint8_t> out = Le(values.size(), 4);
  // The same layout as in Texts. No lengths are stored: an entry ends where the next begins, and
  // the last at the end of the value.
  std::size_t offset = 4 + 4 * values.size();
  for (const auto& p : values) {
    auto o = Le(offset, 4);
    out.insert(out.end(), o.begin(), o.end());
    offset += p.size();
  }
  for (const auto& p : values) out.insert(out.end(), p.begin(), p.end());
  return Prop(id, 0x1102, out);
}

// A one-off entry id (Unicode strings) of a name and an SMTP address.
inline std::vector<std::uint8_t> OneOffEntry(const std::string& name, const std::string& address) {
  std::vector<std::uint8_t> out(4, 0);
  const std::uint8_t uid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  out.insert(out.end(), uid, uid + 16);
  for (std::uint8_t b : {0x00, 0x00, 0x01, 0x80}) out.push_back(b);
  // The order is fixed: name, address type, address. Each ends with a two-byte zero, the only mark
  // between them.
  for (const std::string& s : {name, std::string("SMTP"), address}) {
    auto u = pw::Utf16FromUtf8(s);
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

// Returns a plain list, so a test can append further properties, such as an attendee's answer.
inline pw::ContentProperties Recipient(const std::string& name, const std::string& address, int type) {
  return {Text(0x3001, name), Text(0x3002, "SMTP"), Text(0x3003, address), Int(0x0C15, type)};
}

}  // namespace kestrova::exporting::test
