/*
 * Decodes stored recurrence and time zone blobs and turns a recurrence into an iCalendar rule.
 * ParseRecurrence and ParseTimeZoneStruct read through a Cursor, whose failure sticks, so they can
 * read several fields and test ok() once afterwards. RecurrenceRule works on the parsed pattern
 * and takes the month of yearly rules from the start date. The TimeZoneRule methods work out both
 * changes of a year and decide which offset holds at a given time.
 */
#include "export/recurrence.h"

#include <cstdlib>

#include "reader/bytes.h"
#include "reader/text.h"
#include "items/rtf.h"

namespace kestrova::exporting {

namespace {

// Reads forward; any read past the end makes the reader fail for good.
class Cursor {
 public:
  explicit Cursor(const ByteString& b) : r_(ByteView(b)) {}
  std::uint16_t U16() { return static_cast<std::uint16_t>(Get(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Get(4)); }
  ByteView Bytes(std::uint64_t n) {
    // After a failure every read gives zero or an empty view, even if later bytes would fit, so no
    // field is filled from a wrong position.
    if (!ok_ || !r_.Has(at_, n)) {
      ok_ = false;
      return {};
    }
    const ByteView v = r_.Slice(at_, n);
    at_ += n;
    return v;
  }
  void Skip(std::uint64_t n) { Bytes(n); }
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ >= r_.size(); }

 private:
  std::uint64_t Get(unsigned width) {
    bool good = false;
    const std::uint64_t v = r_.Get(at_, width, &good);
    if (!good) ok_ = false;
    at_ += width;
    return ok_ ? v : 0;
  }
  LeReader r_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

constexpr std::uint32_t kMaxInstances = 100000;

bool Dates(Cursor& c, std::vector<std::uint32_t>& out) {
  const std::uint32_t count = c.U32();
  // Checked before the reserve: a damaged count of 0xFFFFFFFF would otherwise ask for about 16 GB.
  if (!c.ok() || count > kMaxInstances) return false;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count && c.ok(); ++i) out.push_back(c.U32());
  return c.ok();
}

// Days since 1970 of a civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The inverse of the date part of UtcTime, again with years that start in March: 1 January 1970
  // counts as day 306 of 1969 and comes out as 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The local instant (Unix seconds) of a change in a year: the week-th
// day-of-week of the month (5: the last one).
std::int64_t ChangeAt(const TimeZoneRule::Change& c, int year) {
  const unsigned month = c.month;
  const std::int64_t first = DaysFromCivil(year, month, 1);
  const int firstDow = static_cast<int>(((first % 7) + 11) % 7);  // 0 Sunday
  // The first such weekday of the month, then whole weeks on; a week of 0 counts as 1. For the
  // last Sunday of October 2024, the 1st is a Tuesday, so this gives 1 + 5 + 28 = 34, and the loop
  // below steps back to 27.
  int day = 1 + ((c.dayOfWeek - firstDow) % 7 + 7) % 7 + 7 * (std::max<int>(1, c.week) - 1);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int length = kDays[(month - 1) % 12];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) length = 29;
  while (day > length) day -= 7;
  // Seconds on the local clock, to be compared with local times only, not with UTC.
  return (first + day - 1) * 86400 + c.hour * 3600 + c.minute * 60;
}

}  // namespace

// The order of the reads is the format: a read whose value is dropped still moves the cursor and
// cannot go. Damage within the pattern gives nothing; damage in the exceptions after it costs only
// those.
std::optional<Recurrence> ParseRecurrence(const ByteString& blob, bool appointment) {
  Cursor c(blob);
  Recurrence r;
  c.U16();  // reader version
  c.U16();  // writer version
  r.frequency = c.U16();
  r.patternType = c.U16();
  r.calendarType = c.U16();
  c.U32();  // first date-time
  r.period = c.U32();
  c.U32();  // sliding flag
  // The size of this block depends on the pattern: four bytes, eight, or none for daily and
  // unknown types. A wrong size would shift every field after it.
  switch (r.patternType) {
    case 0x1: r.dayMask = c.U32(); break;
    case 0x2: case 0x4: case 0xA: case 0xC: r.dayOfMonth = c.U32(); break;
    case 0x3: case 0xB:
      r.dayMask = c.U32();
      r.nth = c.U32();
      break;
    default: break;
  }
  r.endType = c.U32();
  r.occurrences = c.U32();
  r.firstDayOfWeek = c.U32();
  // The deleted dates are stored before the modified ones, and || keeps the two calls in that
  // order.
  if (!c.ok() || !Dates(c, r.deleted) || !Dates(c, r.modified)) return std::nullopt;
  r.startDate = c.U32();
  r.endDate = c.U32();
  if (!c.ok()) return std::nullopt;
  if (!appointment) return r;

  c.U32();  // reader version 2
  const std::uint32_t writerVersion2 = c.U32();
  r.startOffset = c.U32();
  r.endOffset = c.U32();
  const std::uint16_t count = c.U16();
  if (!c.ok()) return std::nullopt;
  // Holds the flags of each exception at the same index as r.exceptions, since the second pass
  // needs them again.
  std::vector<std::uint16_t> overrides;
  for (std::uint16_t i = 0; i < count && c.ok(); ++i) {
    Recurrence::Exception e;
    e.start = c.U32();
    e.end = c.U32();
    e.originalStart = c.U32();
    const std::uint16_t flags = c.U16();
    auto text8 = [&]() -> std::optional<std::string> {
      // Two lengths precede the text; the second is the one that counts its bytes.
      c.U16();
      const std::uint16_t length = c.U16();
      const ByteView bytes = c.Bytes(length);
      if (!c.ok()) return std::nullopt;
      return CodePageToUtf8(bytes, 1252);
    };
    // Each flag says that its field is present. The fields follow in this order, so those not kept
    // must be read as well.
    if (flags & 0x0001) e.subject = text8();
    if (flags & 0x0002) c.U32();  // meeting type
    if (flags & 0x0004) e.reminderDelta = static_cast<std::int32_t>(c.U32());
    if (flags & 0x0008) e.reminderSet = static_cast<std::int32_t>(c.U32());
    if (flags & 0x0010) e.location = text8();
    if (flags & 0x0020) e.busyStatus = static_cast<std::int32_t>(c.U32());
    if (flags & 0x0040) c.U32();  // attachment
    if (flags & 0x0080) c.U32();  // subtype
    if (flags & 0x0100) c.U32();  // colour
    overrides.push_back(flags);
    // An exception cut off by the end of the blob is not kept.
    if (c.ok()) r.exceptions.push_back(std::move(e));
  }
  if (!c.ok()) {
    r.exceptions.clear();
    return r;  // the pattern holds; what follows it is lost
  }
  // The extended exceptions carry the subjects and locations in Unicode.
  c.Skip(c.U32());  // reserved block 1
  // A failure in this pass ends the loop but loses nothing: the 8-bit texts from the first pass
  // stand where no Unicode one was read.
  for (std::size_t i = 0; i < r.exceptions.size() && c.ok(); ++i) {
    // Blobs with a lower writer version do not have this block, and reading it there would
    // misplace the rest.
    if (writerVersion2 >= 0x3009) c.Skip(c.U32());  // change highlight
    c.Skip(c.U32());                                // reserved block EE1
    // 0x0011 is the subject flag and the location flag together; with neither set, the entry ends
    // here.
    if (overrides[i] & 0x0011) {
      c.U32();
      c.U32();
      c.U32();
      auto wide = [&]() -> std::optional<std::string> {
        const std::uint16_t length = c.U16();
        // The length counts UTF-16 units, hence twice as many bytes.
        const ByteView bytes = c.Bytes(std::uint64_t{length} * 2);
        if (!c.ok()) return std::nullopt;
        return Utf16ToUtf8(bytes);
      };
      if (overrides[i] & 0x0001) {
        if (auto s = wide()) r.exceptions[i].subject = s;
      }
      if (overrides[i] & 0x0010) {
        if (auto s = wide()) r.exceptions[i].location = s;
      }
      c.Skip(c.U32());  // reserved block EE2
    }
  }
  return r;
}

std::optional<std::string> RecurrenceRule(const Recurrence& r) {
  if (r.patternType >= 0xA || r.calendarType > 1) return std::nullopt;  // Hijri and other calendars
  static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  // Bit 0 is Sunday: a mask of 0x2A gives "MO,WE,FR".
  auto days = [&] {
    std::string out;
    for (int d = 0; d < 7; ++d)
      if (r.dayMask & (1u << d)) out += (out.empty() ? "" : ",") + std::string(kDays[d]);
    return out;
  };
  std::string rule;
  const bool yearly = r.frequency == 0x200D;
  // The period of a yearly pattern is in months, so 24 gives an interval of 2. The floor of 1
  // keeps out INTERVAL=0, which iCalendar does not allow.
  const std::uint32_t interval = yearly ? std::max<std::uint32_t>(1, r.period / 12) : std::max<std::uint32_t>(1, r.period);
  // The month of a yearly pattern is the month of its start.
  const std::tm start = UtcTime(UnixSecondsOfMinutes(r.startDate));
  const std::string month = ";BYMONTH=" + std::to_string(start.tm_mon + 1);
  switch (r.patternType) {
    case 0x0:
      // The period of a daily pattern is in minutes: 2880 means every second day.
      rule = "FREQ=DAILY;INTERVAL=" + std::to_string(std::max<std::uint32_t>(1, r.period / 1440));
      break;
    case 0x1:
      if (r.dayMask == 0) return std::nullopt;
      rule = "FREQ=WEEKLY;INTERVAL=" + std::to_string(interval) + ";BYDAY=" + days();
      if (r.firstDayOfWeek < 7) rule += ";WKST=" + std::string(kDays[r.firstDayOfWeek]);
      break;
    case 0x2:
      // The day is held within 1 to 31, the range BYMONTHDAY takes.
      rule = std::string(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + ";INTERVAL=" + std::to_string(interval) +
             (yearly ? month : "") + ";BYMONTHDAY=" + std::to_string(std::min<std::uint32_t>(31, std::max<std::uint32_t>(1, r.dayOfMonth)));
      break;
    case 0x3:
      if (r.dayMask == 0) return std::nullopt;
      // BYSETPOS picks from all days of the mask taken together: Monday to Friday with nth 5 gives
      // -1, the last weekday of the month.
      rule = std::string(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + ";INTERVAL=" + std::to_string(interval) +
             (yearly ? month : "") + ";BYDAY=" + days() + ";BYSETPOS=" + (r.nth >= 5 ? "-1" : std::to_string(std::max<std::uint32_t>(1, r.nth)));
      break;
    case 0x4:
      rule = std::string(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY") + ";INTERVAL=" + std::to_string(interval) +
             (yearly ? month : "") + ";BYMONTHDAY=-1";
      break;
    default: return std::nullopt;
  }
  // Only this end type adds a COUNT; with any other the rule names no end, and endType tells the
  // caller so.
  if (r.endType == 0x2022 && r.occurrences > 0) rule += ";COUNT=" + std::to_string(r.occurrences);
  return rule;
}

std::optional<TimeZoneRule> ParseTimeZoneStruct(const ByteString& blob) {
  // Three 32-bit biases and two changes of nine 16-bit fields make 12 + 36 = 48 bytes.
  if (blob.size() < 48) return std::nullopt;
  Cursor c(blob);
  TimeZoneRule z;
  z.bias = static_cast<std::int32_t>(c.U32());
  z.standardBias = static_cast<std::int32_t>(c.U32());
  z.daylightBias = static_cast<std::int32_t>(c.U32());
  auto change = [&](TimeZoneRule::Change& ch) {
    c.U16();  // year
    c.U16();  // the SYSTEMTIME's year
    ch.month = c.U16();
    ch.dayOfWeek = c.U16();
    ch.week = c.U16();
    ch.hour = c.U16();
    ch.minute = c.U16();
    c.U16();
    c.U16();
  };
  change(z.standard);
  change(z.daylight);
  // Later code uses month and weekday in table lookups and date arithmetic without checking them
  // again.
  if (!c.ok() || z.standard.month > 12 || z.daylight.month > 12 || z.standard.dayOfWeek > 6 ||
      z.daylight.dayOfWeek > 6 || std::abs(z.bias) > 24 * 60)
    return std::nullopt;
  return z;
}

std::int32_t TimeZoneRule::OffsetAtLocal(std::int64_t local) const {
  // A bias is what is added to local time to reach UTC, so the offset is its negative: a bias of
  // -60 with a daylight bias of -60 gives 60 and 120 minutes.
  const std::int32_t standardOffset = -(bias + standardBias);
  const std::int32_t daylightOffset = -(bias + daylightBias);
  if (!HasDaylight()) return standardOffset;
  const int year = UtcTime(local).tm_year + 1900;
  const std::int64_t toDaylight = ChangeAt(daylight, year);
  const std::int64_t toStandard = ChangeAt(standard, year);
  // Where daylight time begins late in the year and ends early, as in the southern hemisphere, it
  // covers both ends of the year, so either comparison suffices.
  const bool inDaylight = toDaylight < toStandard ? local >= toDaylight && local < toStandard
                                                  : local >= toDaylight || local < toStandard;
  return inDaylight ? daylightOffset : standardOffset;
}

std::int32_t TimeZoneRule::OffsetAtUtc(std::int64_t utc) const {
  // Local time with the standard offset decides; an hour's error at the
  // change itself is the price of not knowing the local clock.
  return OffsetAtLocal(utc + std::int64_t{-(bias + standardBias)} * 60);
}

}  // namespace kestrova::exporting
