/*
 * Turns a FILETIME, a count of 100-nanosecond ticks from the start of 1601, into display, date and
 * time texts. The Blob overload reads the number from its first eight bytes and hands it to the
 * integer overload, which does the calendar arithmetic and builds the three texts together.
 * DateText goes through the same path and keeps just the display text. No state is shared between
 * calls, and neither locale nor time zone enters the result.
 */
#include "items/file_time_text.h"

#include <charconv>

namespace kestrova {

namespace {

// The lowest byte comes first. The caller must have checked that eight bytes are there, as the
// loop does not.
std::uint64_t ReadFileTime(const Bytes& bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// A signed 64-bit number needs at most 20 characters, so the buffer cannot be too small and the
// error code of to_chars is not looked at.
void AppendNumber(std::string& out, long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendTwoDigits(std::string& out, int value) {
  if (value < 10) out.push_back('0');
  AppendNumber(out, value);
}

}  // namespace

std::optional<FileTimeTexts> FileTimeToTexts(std::uint64_t fileTime) {
  if (fileTime > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  // Fractions of a second are dropped, not rounded.
  const std::int64_t seconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond);
  const std::int64_t days = seconds / kSecondsPerDay;  // since Monday, 1 January 1601
  const std::int64_t secondOfDay = seconds % kSecondsPerDay;

  // Proleptic Gregorian date of a day number (days since 1 March of year 0).
  const std::int64_t z = days - 134'774 + 719'468;  // 134774 days from 1601 to 1970
  // An era is 400 years, or 146097 days. As z is positive here, plain integer division rounds the
  // right way.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March (0) to February (11), which puts the leap day at the end of the year.
  // For tick 0, z is 584694, era 4, doe 306, yoe 0, doy 306 and mp 10, giving day 1, month 1 and
  // year 1601.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began the March before, hence the added one.
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int weekday = static_cast<int>((days + 1) % 7);  // 0 is Sunday
  const int hour = static_cast<int>(secondOfDay / 3'600);
  const int minute = static_cast<int>(secondOfDay / 60 % 60);
  const int second = static_cast<int>(secondOfDay % 60);

  // Put together by hand: formatting three texts through printf cost more
  // than the rest of a mail's writer calls.
  FileTimeTexts texts;
  std::string& d = texts.display;
  d.reserve(24);
  d.append(kDays[weekday], 3).append(1, ' ').append(kMonths[month - 1], 3);
  d.append(day < 10 ? "  " : " ");
  AppendNumber(d, day);
  d.push_back(' ');
  AppendTwoDigits(d, hour);
  d.push_back(':');
  AppendTwoDigits(d, minute);
  d.push_back(':');
  AppendTwoDigits(d, second);
  d.push_back(' ');
  AppendNumber(d, year);
  // Date and time carry no leading zeros: 09:05:00 becomes "9.5.0".
  AppendNumber(texts.date, day);
  texts.date.push_back('/');
  AppendNumber(texts.date, month);
  texts.date.push_back('/');
  AppendNumber(texts.date, year);
  AppendNumber(texts.time, hour);
  texts.time.push_back('.');
  AppendNumber(texts.time, minute);
  texts.time.push_back('.');
  AppendNumber(texts.time, second);
  return texts;
}

// Bytes after the eighth are ignored.
std::optional<FileTimeTexts> FileTimeToTexts(const Blob& fileTime) {
  if (!fileTime || fileTime->size() < 8) return std::nullopt;
  return FileTimeToTexts(ReadFileTime(*fileTime));
}

std::string DateText(const Blob& fileTime) {
  auto texts = FileTimeToTexts(fileTime);
  return texts ? std::move(texts->display) : std::string();
}

}  // namespace kestrova
