// Reading the values of a source item (pstwriter::ItemContent) by tag or by
// name: texts as UTF-8, numbers, times, bytes, multi-valued texts. A value of
// the wrong type or width reads as missing.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pstwriter/item_content.h"

namespace kestrova::exporting {

using pstwriter::ContentProperties;
using pstwriter::ContentProperty;
using pstwriter::PropertySetId;
using ByteString = std::vector<std::uint8_t>;

// Property sets, in stored byte order.
extern const PropertySetId kSetAddress;      // contacts, distribution lists
extern const PropertySetId kSetAppointment;  // appointments
extern const PropertySetId kSetTask;
extern const PropertySetId kSetCommon;
extern const PropertySetId kSetLog;           // journal
extern const PropertySetId kSetMeeting;
extern const PropertySetId kSetPublicStrings;
extern const PropertySetId kSetInternetHeaders;

// One named property: by number, or by name when `name` is not empty.
struct Name {
  const PropertySetId* set;
  std::uint32_t number = 0;
  std::string_view name;
};

class Props {
 public:
  explicit Props(const ContentProperties& properties) : p_(properties) {}

  const ContentProperty* Find(std::uint16_t id) const;
  const ContentProperty* Find(const Name& name) const;

  // 0x001F texts (0x001E ones were made UTF-16 by the reader) as UTF-8; none when empty.
  std::optional<std::string> Text(std::uint16_t id) const { return TextOf(Find(id)); }
  std::optional<std::string> Text(const Name& n) const { return TextOf(Find(n)); }
  std::optional<std::int64_t> Int(std::uint16_t id) const { return IntOf(Find(id)); }
  std::optional<std::int64_t> Int(const Name& n) const { return IntOf(Find(n)); }
  std::optional<bool> Bool(std::uint16_t id) const { return BoolOf(Find(id)); }
  std::optional<bool> Bool(const Name& n) const { return BoolOf(Find(n)); }
  std::optional<double> Double(const Name& n) const;
  // A FILETIME value (0x0040): 100-ns ticks since 1601, as stored.
  std::optional<std::uint64_t> Time(std::uint16_t id) const { return TimeOf(Find(id)); }
  std::optional<std::uint64_t> Time(const Name& n) const { return TimeOf(Find(n)); }
  std::optional<ByteString> Binary(std::uint16_t id) const { return BinaryOf(Find(id)); }
  std::optional<ByteString> Binary(const Name& n) const { return BinaryOf(Find(n)); }
  // Multi-valued texts (0x101F); a single text reads as one value.
  std::vector<std::string> Texts(std::uint16_t id) const { return TextsOf(Find(id)); }
  std::vector<std::string> Texts(const Name& n) const { return TextsOf(Find(n)); }
  // Multi-valued binaries (0x1102).
  std::vector<ByteString> Binaries(const Name& n) const;

  const ContentProperties& all() const { return p_; }

  static std::optional<std::string> TextOf(const ContentProperty* p);
  static std::optional<std::int64_t> IntOf(const ContentProperty* p);
  static std::optional<bool> BoolOf(const ContentProperty* p);
  static std::optional<std::uint64_t> TimeOf(const ContentProperty* p);
  static std::optional<ByteString> BinaryOf(const ContentProperty* p);
  static std::vector<std::string> TextsOf(const ContentProperty* p);

 private:
  const ContentProperties& p_;
};

// FILETIME ticks to Unix seconds; none for values before 1601 + 1 day or
// beyond the year 9999 (which name no calendar time).
std::optional<std::int64_t> UnixSeconds(std::uint64_t fileTime);
// Unix seconds to broken-down UTC time.
std::tm UtcTime(std::int64_t seconds);
// Minutes since 1601 (the unit of recurrence data) to Unix seconds.
std::int64_t UnixSecondsOfMinutes(std::uint32_t minutes);

// The subject as shown: the stored form may begin with U+0001 and the prefix
// length, which are no part of it.
std::string ShownSubject(std::string subject);

// An entry id that names a one-off address: display name, address type and address.
struct OneOff {
  std::string name, type, address;
};
std::optional<OneOff> ParseOneOff(const std::uint8_t* data, std::size_t size);
// The entries of a flat entry list (reply recipients), each as an entry id.
std::vector<ByteString> FlatEntryList(const ByteString& list);

// An SMTP address when the object has one: the SMTP address property, else
// the e-mail address when its type is SMTP (or it holds an '@' and no type).
std::optional<std::string> SmtpAddress(const Props& p, std::uint16_t smtpId, std::uint16_t typeId,
                                       std::uint16_t addressId);

}  // namespace kestrova::exporting
