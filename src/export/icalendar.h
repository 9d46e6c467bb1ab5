// Appointments and meeting requests as VEVENT (with their recurrence, its
// exceptions, attendees and reminder), tasks as VTODO, journal entries as
// VJOURNAL: iCalendar (RFC 5545) made with libical.
#pragma once

#include <map>
#include <string>

#include "pstwriter/item_content.h"

namespace kestrova::exporting {

struct CalendarEntry {
  std::string components;  // the item's components, lines ending in CRLF
  // The time zones they name, by TZID (VTIMEZONE components).
  std::map<std::string, std::string> timezones;
  std::string title;
  int lost = 0;  // exceptions of a recurrence that could not be read, and such
};

CalendarEntry AppointmentToICalendar(const pstwriter::ItemContent& item);
CalendarEntry TaskToICalendar(const pstwriter::ItemContent& item);
CalendarEntry JournalToICalendar(const pstwriter::ItemContent& item);

// A whole iCalendar object: the time zones, then the components.
// `method` ("REQUEST") for a meeting request sent by mail.
std::string CalendarObject(const std::map<std::string, std::string>& timezones, const std::string& components,
                           const char* method = nullptr);

}  // namespace kestrova::exporting
