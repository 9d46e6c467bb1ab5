/*
 * Hands out ids for named properties and turns the resulting table into the properties of the map
 * node. IdOf reduces the property set to an index through GuidIndex, looks the whole key up in
 * known_, and for a new key calls Add, which appends an entry whose position decides the id. Names
 * also go into strings_, where entries refer to them by offset. Entries are not removed or
 * reordered, so an id once given stays valid, and Build can write them out in order.
 */
#include "pstwriter/named.h"

#include "pstwriter/checksum.h"
#include "pstwriter/error.h"
#include "pstwriter/text.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::uint32_t kBucketCount = 251;
// Ids run from 0x8000 to 0xFFFE, which leaves room for 32,767 entries.
constexpr std::size_t kMaxNamedProperties = 0xFFFE - 0x8000 + 1;

void Append(Bytes& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Guid MakeGuid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3, std::array<std::uint8_t, 8> data4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = data4[i];
  return g;
}

namespace property_set {
namespace {
constexpr std::array<std::uint8_t, 8> kOle = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};
}
const Guid kMapi = MakeGuid(0x00020328, 0, 0, kOle);
const Guid kPublicStrings = MakeGuid(0x00020329, 0, 0, kOle);
const Guid kCommon = MakeGuid(0x00062008, 0, 0, kOle);
const Guid kAddress = MakeGuid(0x00062004, 0, 0, kOle);
const Guid kAppointment = MakeGuid(0x00062002, 0, 0, kOle);
const Guid kTask = MakeGuid(0x00062003, 0, 0, kOle);
const Guid kLog = MakeGuid(0x0006200A, 0, 0, kOle);
const Guid kNote = MakeGuid(0x0006200E, 0, 0, kOle);
}  // namespace property_set

// Indexes 1 and 2 stand for two fixed sets that are not kept in guids_; the first other set gets
// 3. The index must fit in 15 bits, because Add shifts it left by one to make room for the string
// flag.
std::uint16_t NameIdMap::GuidIndex(const Guid& set) {
  if (set == property_set::kMapi) return 1;
  if (set == property_set::kPublicStrings) return 2;
  for (std::size_t i = 0; i < guids_.size(); ++i)
    if (guids_[i] == set) return static_cast<std::uint16_t>(i + 3);
  if (guids_.size() >= 0x7FFF - 3) throw PstWriteError("too many property sets");
  guids_.push_back(set);
  return static_cast<std::uint16_t>(guids_.size() + 2);
}

// The id is the entry's position plus 0x8000, so the third entry gets 0x8002.
std::uint16_t NameIdMap::Add(std::uint32_t key, std::uint16_t guidIndex, bool isString, std::uint32_t hash) {
  if (entries_.size() >= kMaxNamedProperties) throw PstWriteError("too many named properties");
  entries_.push_back({key, static_cast<std::uint16_t>(guidIndex << 1 | (isString ? 1 : 0)), hash});
  return static_cast<std::uint16_t>(0x8000 + entries_.size() - 1);
}

std::uint16_t NameIdMap::IdOf(const Guid& set, std::uint32_t number, std::uint16_t duplicate) {
  const std::uint16_t guid = GuidIndex(set);
  auto [it, added] = known_.try_emplace({guid, false, number, std::string(), duplicate}, 0);
  if (added) it->second = Add(number, guid, false, number);
  return it->second;
}

std::uint16_t NameIdMap::IdOf(const Guid& set, const std::string& name, std::uint16_t duplicate) {
  if (name.empty()) throw PstWriteError("a property name cannot be empty");
  const std::uint16_t guid = GuidIndex(set);
  auto [it, added] = known_.try_emplace({guid, true, 0, name, duplicate}, 0);
  if (added) {
    const Bytes utf16 = Utf16FromUtf8(name);
    // The offset points at the 4-byte length, which leaves out the padding. A name of three ASCII
    // letters takes 4 + 6 bytes and 2 of padding, so the next offset is again a multiple of 4.
    const auto offset = static_cast<std::uint32_t>(strings_.size());
    Append(strings_, utf16.size(), 4);
    strings_.insert(strings_.end(), utf16.begin(), utf16.end());
    while (strings_.size() % 4) strings_.push_back(0);
    it->second = Add(offset, guid, true, Crc32(utf16));
  }
  return it->second;
}

PropertyMap NameIdMap::Build() const {
  PropertyMap props;
  props[0x0001] = {prop_type::kInt32, {kBucketCount, 0, 0, 0}, 0};
  Bytes guidStream;
  for (const Guid& g : guids_) guidStream.insert(guidStream.end(), g.begin(), g.end());
  Bytes entryStream;
  std::map<std::uint32_t, Bytes> buckets;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    Append(entryStream, e.propertyId, 4);
    Append(entryStream, e.guidAndKind, 2);
    Append(entryStream, i, 2);
    // Number 0x8501 in the set with index 3 has guidAndKind 6: 0x8501 ^ 6 = 34055, and 34055 % 251
    // = 170, so it lands in property 0x10AA.
    Bytes& bucket = buckets[(e.hashKey ^ e.guidAndKind) % kBucketCount];
    Append(bucket, e.hashKey, 4);
    Append(bucket, e.guidAndKind, 2);
    Append(bucket, i, 2);
  }
  props[0x0002] = {prop_type::kBinary, std::move(guidStream), 0};
  props[0x0003] = {prop_type::kBinary, std::move(entryStream), 0};
  props[0x0004] = {prop_type::kBinary, strings_, 0};
  for (auto& [index, bucket] : buckets)
    props[static_cast<std::uint16_t>(0x1000 + index)] = {prop_type::kBinary, std::move(bucket), 0};
  return props;
}

}  // namespace kestrova::pstwriter
