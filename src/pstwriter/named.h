// The store's map of named properties: each (property set, number or name)
// pair gets a property id from 0x8000 up, recorded in the map node with its
// hash bucket.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pstwriter/ltp.h"

namespace kestrova::pstwriter {

// A GUID in its stored byte order (first three fields little-endian).
using Guid = std::array<std::uint8_t, 16>;
Guid MakeGuid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3, std::array<std::uint8_t, 8> data4);

namespace property_set {
extern const Guid kMapi;           // PS_MAPI
extern const Guid kPublicStrings;  // PS_PUBLIC_STRINGS
extern const Guid kCommon;         // PSETID_Common
extern const Guid kAddress;        // PSETID_Address
extern const Guid kAppointment;    // PSETID_Appointment
extern const Guid kTask;           // PSETID_Task
extern const Guid kLog;            // PSETID_Log
extern const Guid kNote;           // PSETID_Note
}  // namespace property_set

class NameIdMap {
 public:
  // The property id of a numbered or string-named property, allocated on
  // first use. Throws when the 0x8000-0xFFFE range is used up. A
  // `duplicate` above 0 asks for a further id under the same name (a
  // source's map may name one property under several ids, each with a value
  // of its own).
  std::uint16_t IdOf(const Guid& set, std::uint32_t number, std::uint16_t duplicate = 0);
  std::uint16_t IdOf(const Guid& set, const std::string& name, std::uint16_t duplicate = 0);
  std::size_t size() const { return entries_.size(); }

  // The map node's properties: bucket count, the three streams, the buckets.
  PropertyMap Build() const;

 private:
  std::uint16_t GuidIndex(const Guid& set);
  std::uint16_t Add(std::uint32_t key, std::uint16_t guidIndex, bool isString, std::uint32_t hash);

  struct Entry {
    std::uint32_t propertyId;  // number, or offset of the name in the string stream
    std::uint16_t guidAndKind;
    std::uint32_t hashKey;     // number, or CRC of the name
  };
  std::vector<Guid> guids_;
  std::vector<Entry> entries_;
  Bytes strings_;
  std::map<std::tuple<std::uint16_t, bool, std::uint32_t, std::string, std::uint16_t>, std::uint16_t> known_;
};

}  // namespace kestrova::pstwriter
