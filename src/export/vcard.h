// Contacts and distribution lists as vCard 4.0 (RFC 6350): names, addresses,
// phones, e-mail addresses, organisation, dates, notes and the photo; a
// distribution list as a group whose members are its one-off addresses.
#pragma once

#include <string>

#include "pstwriter/item_content.h"

namespace kestrova::exporting {

struct VCard {
  std::string text;  // lines ending in CRLF, folded at 75 octets
  std::string name;  // the formatted name, for reports
  int lost = 0;      // members of a list known only by a reference to another item
};

VCard ContactToVCard(const pstwriter::ItemContent& item);
VCard DistributionListToVCard(const pstwriter::ItemContent& item);

// A text value escaped for vCard and iCalendar (backslash, comma, semicolon, newline).
std::string EscapeText(const std::string& text);
// One content line ("NAME;PARAM:value") folded at 75 octets, never inside a
// UTF-8 sequence, ending in CRLF.
std::string FoldLine(const std::string& line);

}  // namespace kestrova::exporting
