// The recurrence of an appointment or task as stored (the recurrence pattern
// and, for appointments, the exceptions after it), and the time zone rule an
// appointment is kept in. Every read is bounds-checked: a damaged value reads
// as none, never past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/props.h"

namespace kestrova::exporting {

struct Recurrence {
  std::uint16_t frequency = 0;    // 0x200A daily, 0x200B weekly, 0x200C monthly, 0x200D yearly
  std::uint16_t patternType = 0;  // 0 day, 1 week, 2 month, 3 month nth, 4 month end (0xA.. Hijri alike)
  std::uint16_t calendarType = 0;
  std::uint32_t period = 0;       // minutes (daily), weeks, months
  std::uint32_t dayMask = 0;      // week, month nth: bit 0 Sunday .. bit 6 Saturday
  std::uint32_t dayOfMonth = 0;   // month
  std::uint32_t nth = 0;          // month nth: 1..4, 5 the last
  std::uint32_t endType = 0;      // 0x2021 by date, 0x2022 after a count, 0x2023 / 0xFFFFFFFF never
  std::uint32_t occurrences = 0;
  std::uint32_t firstDayOfWeek = 0;
  std::vector<std::uint32_t> deleted;   // original dates (minutes since 1601, local midnight)
  std::vector<std::uint32_t> modified;
  std::uint32_t startDate = 0, endDate = 0;  // minutes since 1601, local midnight

  // Appointments only.
  std::uint32_t startOffset = 0, endOffset = 0;  // minutes after local midnight
  struct Exception {
    std::uint32_t start = 0, end = 0, originalStart = 0;  // minutes since 1601, local
    std::optional<std::string> subject, location;          // UTF-8
    std::optional<std::int32_t> busyStatus, reminderDelta, reminderSet;
  };
  std::vector<Exception> exceptions;
};

// The pattern alone (tasks) or with the appointment's part.
std::optional<Recurrence> ParseRecurrence(const ByteString& blob, bool appointment);

// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10" (UNTIL left to the caller,
// which knows the time zone); none when the pattern is not one iCalendar
// can say (other calendars than the Gregorian one).
std::optional<std::string> RecurrenceRule(const Recurrence& r);

// A time zone as the appointment keeps it: a bias and the standard and
// daylight rules (month, day of week, week of the month, time).
struct TimeZoneRule {
  std::int32_t bias = 0, standardBias = 0, daylightBias = 0;  // minutes; UTC = local + bias
  struct Change {
    std::uint16_t month = 0, dayOfWeek = 0, week = 0, hour = 0, minute = 0;
  } standard, daylight;
  bool HasDaylight() const { return standard.month != 0 && daylight.month != 0; }
  // Minutes to add to UTC for local time at this UTC instant (Unix seconds).
  std::int32_t OffsetAtUtc(std::int64_t utcSeconds) const;
  // The same at a local instant.
  std::int32_t OffsetAtLocal(std::int64_t localSeconds) const;
};
std::optional<TimeZoneRule> ParseTimeZoneStruct(const ByteString& blob);

}  // namespace kestrova::exporting
