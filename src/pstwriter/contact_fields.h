// Contact fields by dispatch id: the ids under which the contact writer puts
// each field of a contact, the property each one stands for, and a put by id.
//
// Text fields are stored as Unicode strings. The gender takes a 32-bit
// integer (stored as the 16-bit gender property). Two ids share a target
// where the contact writer relies on it: 0x6004000C holds the full work
// address (written from the named 0x801B text and from the postal address,
// the later put winning), and 0x00 and 0x600400C6 both hold the generation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pstwriter/named.h"
#include "pstwriter/store.h"

namespace kestrova::pstwriter {

struct ContactField {
  std::uint32_t dispatchId;
  const char* meaning;     // what the field holds
  std::uint32_t tag;       // the property tag; for a named property only its type (the id is per store)
  const Guid* set;         // property set of a named property; null for a fixed tag
  std::uint32_t lid;       // number of the named property
};

// Every dispatch id the contact writer uses, in ascending order.
std::span<const ContactField> ContactFields();
// The field of a dispatch id, or null.
const ContactField* ContactFieldOf(std::uint32_t dispatchId);

// Puts a text to the contact property a dispatch id stands for. The gender
// takes a text holding a decimal integer. An unknown id, a gender text that
// is no number or a gender outside 16 bits is an error.
void PutContactField(Item& item, std::uint32_t dispatchId, std::string_view text);
// Puts an integer: the gender as is, a text field as its decimal text.
void PutContactField(Item& item, std::uint32_t dispatchId, std::int32_t value);

}  // namespace kestrova::pstwriter
