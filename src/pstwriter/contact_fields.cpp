/*
 * Maps contact dispatch ids to message properties and writes values to an item through that map.
 * The table is built and sorted on first use, and lookups search it by halves. A field has either
 * a fixed property tag or a named property whose tag is asked of the item when the value is
 * written. Integers are turned into text and take the same path, except for the gender, which is
 * stored as a 16-bit number; the e-mail address also fills in the rest of its address slot.
 */
#include "pstwriter/contact_fields.h"

#include <algorithm>
#include <charconv>

#include "pstwriter/tags.h"

namespace kestrova::pstwriter {
namespace {

constexpr std::uint32_t kGenderTag = 0x3A4D0002;
constexpr std::uint32_t kEmailField = 0x60040035;
constexpr std::uint32_t kGenderField = 0x60040054;
constexpr std::uint16_t kText = prop_type::kString;

const Guid* const kAddress = &property_set::kAddress;
const Guid* const kCommon = &property_set::kCommon;

// The null set marks the tag as complete, so TagOf returns it as it stands.
constexpr ContactField Fixed(std::uint32_t id, const char* meaning, std::uint32_t tag) {
  return {id, meaning, tag, nullptr, 0};
}
// Here the tag member holds only the property type. The file-under field, for example, keeps set
// kAddress and lid 0x8005, and TagOf gets the full tag from the item being written.
ContactField Named(std::uint32_t id, const char* meaning, const Guid* set, std::uint32_t lid) {
  return {id, meaning, kText, set, lid};
}

// The static is initialized once, even when threads race for the first call, and is never changed
// afterwards, so pointers and spans into it stay valid. Ids 0x00000000 and 0x600400C6 share one
// tag, so on the same item the later put of the two replaces the earlier.
const std::vector<ContactField>& Table() {
  static const std::vector<ContactField> fields = [] {
    std::vector<ContactField> f = {
        Fixed(0x00000000, "generation", 0x3A05001F),
        Fixed(0x0000000B, "body", tag::kBody),
        Named(0x0000001F, "mileage (named 0x8534)", kCommon, 0x8534),
        Fixed(0x60040004, "assistant", 0x3A30001F),
        Fixed(0x60040006, "assistant phone", 0x3A2E001F),
        Fixed(0x6004000A, "business phone 2", 0x3A1B001F),
        Named(0x6004000C, "work address (named 0x801B; also the postal address)", kAddress, 0x801B),
        Fixed(0x6004000E, "city", 0x3A27001F),
        Fixed(0x60040010, "country", 0x3A26001F),
        Fixed(0x60040012, "postal code", 0x3A2A001F),
        Fixed(0x60040016, "state", 0x3A28001F),
        Fixed(0x60040018, "street", 0x3A29001F),
        Fixed(0x6004001A, "business fax", 0x3A24001F),
        Fixed(0x6004001C, "business home page", 0x3A51001F),
        Fixed(0x6004001E, "business phone", 0x3A08001F),
        Fixed(0x60040020, "callback phone", 0x3A02001F),
        Fixed(0x60040022, "car phone", 0x3A1E001F),
        Fixed(0x6004002B, "company main phone", 0x3A57001F),
        Fixed(0x6004002D, "company", 0x3A16001F),
        Fixed(0x60040031, "customer id", 0x3A4A001F),
        Fixed(0x60040033, "department", 0x3A18001F),
        Named(kEmailField, "e-mail address (first address slot)", kAddress, 0x8083),
        Fixed(0x6004004B, "display name", tag::kDisplayName),
        Fixed(0x6004004D, "given name", 0x3A06001F),
        Named(0x60040051, "file-under text", kAddress, 0x8005),
        Fixed(kGenderField, "gender", kGenderTag),
        Fixed(0x60040056, "government id", 0x3A07001F),
        Fixed(0x60040059, "hobbies", 0x3A43001F),
        Fixed(0x6004005B, "home phone 2", 0x3A2F001F),
        Fixed(0x6004005F, "home city", 0x3A59001F),
        Fixed(0x60040061, "home country", 0x3A5A001F),
        Fixed(0x60040063, "home postal code", 0x3A5B001F),
        Fixed(0x60040067, "home state", 0x3A5C001F),
        Fixed(0x60040069, "home street", 0x3A5D001F),
        Fixed(0x6004006B, "home fax", 0x3A25001F),
        Fixed(0x6004006D, "home phone", 0x3A09001F),
        Named(0x60040073, "free/busy address (named 0x80D8)", kAddress, 0x80D8),
        Fixed(0x60040075, "ISDN number", 0x3A2D001F),
        Fixed(0x60040077, "title", 0x3A17001F),
        Fixed(0x6004007B, "language", 0x3A0C001F),
        Fixed(0x60040083, "surname", 0x3A11001F),
        Fixed(0x60040094, "manager name", 0x3A4E001F),
        Fixed(0x60040096, "middle name", 0x3A44001F),
        Fixed(0x60040098, "mobile phone", 0x3A1C001F),
        Fixed(0x6004009E, "nickname", 0x3A4F001F),
        Fixed(0x600400A0, "office location", 0x3A19001F),
        Fixed(0x600400A2, "organizational id", 0x3A10001F),
        Named(0x600400A4, "other address (named 0x801C)", kAddress, 0x801C),
        Fixed(0x600400A6, "other city", 0x3A5F001F),
        Fixed(0x600400A8, "other country", 0x3A60001F),
        Fixed(0x600400AA, "other postal code", 0x3A61001F),
        Fixed(0x600400AE, "other state", 0x3A62001F),
        Fixed(0x600400B0, "other street", 0x3A63001F),
        Fixed(0x600400B4, "other phone", 0x3A1F001F),
        Fixed(0x600400B6, "pager", 0x3A21001F),
        Fixed(0x600400B8, "personal home page", 0x3A50001F),
        Fixed(0x600400BC, "profession", 0x3A46001F),
        Fixed(0x600400BE, "radio phone", 0x3A1D001F),
        Fixed(0x600400C4, "spouse name", 0x3A48001F),
        Fixed(0x600400C6, "generation", 0x3A05001F),
        Fixed(0x600400C8, "telex", 0x3A2C001F),
        Fixed(0x600400CC, "TTY/TDD phone", 0x3A4B001F),
    };
    // ContactFieldOf searches by halves and relies on this order. Entries may therefore be listed
    // in any order above, but each id should appear once.
    std::sort(f.begin(), f.end(), [](const ContactField& a, const ContactField& b) { return a.dispatchId < b.dispatchId; });
    return f;
  }();
  return fields;
}

// The throwing form of ContactFieldOf, for the put functions, where an unknown id must stop the
// call before the item is touched.
const ContactField& Require(std::uint32_t dispatchId) {
  const ContactField* field = ContactFieldOf(dispatchId);
  if (!field) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", dispatchId);
    throw PstWriteError(std::string("no contact field has the dispatch id ") + text);
  }
  return *field;
}

// A named property has no fixed tag, so the item is asked for one with the set, the lid and the
// type. The item must be the one the value goes to.
std::uint32_t TagOf(Item& item, const ContactField& field) {
  return field.set ? item.NamedTag(*field.set, field.lid, static_cast<std::uint16_t>(field.tag)) : field.tag;
}

void PutGender(Item& item, std::int32_t value) {
  // Checked before the cast, which would otherwise wrap without notice: 40000 would be stored as
  // -25536.
  if (value < -32768 || value > 32767) throw PstWriteError("gender value out of range: " + std::to_string(value));
  item.SetInt16(kGenderTag, static_cast<std::int16_t>(value));
}

}  // namespace

std::span<const ContactField> ContactFields() { return Table(); }

// Returns null for an unknown id. The search stops at the first id not below the one sought, so
// equality must still be tested: 0x60040005 lands on 0x60040006 and gives null, and an id above
// the last entry lands on end, which is tested before it is read.
const ContactField* ContactFieldOf(std::uint32_t dispatchId) {
  const auto& fields = Table();
  auto it = std::lower_bound(fields.begin(), fields.end(), dispatchId,
                             [](const ContactField& f, std::uint32_t id) { return f.dispatchId < id; });
  return it != fields.end() && it->dispatchId == dispatchId ? &*it : nullptr;
}

void PutContactField(Item& item, std::uint32_t dispatchId, std::string_view text) {
  const ContactField& field = Require(dispatchId);
  if (dispatchId == kGenderField) {
    std::int32_t value = 0;
    // from_chars skips no blanks and takes no plus sign, so " 2" and "+2" are refused, and an
    // empty text fails as well.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test catches trailing characters: "2x" parses as 2 without an error but stops before
    // the x.
    if (ec != std::errc() || end != text.data() + text.size())
      throw PstWriteError("the gender needs a number, not \"" + std::string(text) + "\"");
    PutGender(item, value);
    return;
  }
  item.SetString(TagOf(item, field), text);
  if (dispatchId == kEmailField) {
    // The rest of the first address slot, so that readers show the address.
    item.SetString(item.NamedTag(property_set::kAddress, 0x8082, kText), "SMTP");
    // The address itself went to 0x8083 through the table entry; the same text is repeated under
    // these two lids.
    item.SetString(item.NamedTag(property_set::kAddress, 0x8080, kText), text);
    item.SetString(item.NamedTag(property_set::kAddress, 0x8084, kText), text);
    item.SetInt32(item.NamedTag(property_set::kAddress, 0x8029, prop_type::kInt32), 1);
    item.SetProperty(item.NamedTag(property_set::kAddress, 0x8028, 0x1003), Bytes{0, 0, 0, 0});
  }
}

void PutContactField(Item& item, std::uint32_t dispatchId, std::int32_t value) {
  // Called for its check alone, so that an unknown id throws here whatever the value.
  Require(dispatchId);
  // Other fields hold text, so 7 is written as "7". Going through the text overload also gives the
  // e-mail field its extra slot properties.
  if (dispatchId == kGenderField) PutGender(item, value);
  else PutContactField(item, dispatchId, std::to_string(value));
}

}  // namespace kestrova::pstwriter
