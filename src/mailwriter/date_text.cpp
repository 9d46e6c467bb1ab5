/*
 * Turns a day-first date text into 100-ns ticks since 1601, reading from left to right. Number and
 * Skip advance one shared position, and ParseDateText gives up at the first piece that does not
 * fit, so no partial date comes out.
 */
#include "mailwriter/date_text.h"

#include <array>

namespace kestrova::mailwriter {
namespace {

// Reads an unsigned number of 1 to `maxDigits` digits at `pos`.
std::optional<int> Number(std::string_view text, std::size_t& pos, std::size_t maxDigits) {
  const std::size_t start = pos;
  int value = 0;
  while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
    value = value * 10 + (text[pos++] - '0');
  // A digit left over is an error too: with two digits allowed, "123" is refused and not read as
  // 12.
  if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return std::nullopt;
  return value;
}

bool Skip(std::string_view text, std::size_t& pos, std::string_view separators) {
  if (pos >= text.size() || separators.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysSince1601(int y, int m, int d) {
  // 1601 opens a 400-year cycle, so plain divisions count the leap days of the years gone by. For
  // 2024-01-01: 423 years give 154395 + 105 - 4 + 1 = 154497 days.
  const std::int64_t years = y - 1601;
  std::int64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  for (int month = 1; month < m; ++month) days += DaysInMonth(y, month);
  return days + d - 1;
}

}  // namespace

std::optional<DateText> ParseDateText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t pos = 0;
  const auto day = Number(text, pos, 2);
  if (!day || !Skip(text, pos, "/")) return std::nullopt;
  const auto month = Number(text, pos, 2);
  if (!month || !Skip(text, pos, "/")) return std::nullopt;
  const std::size_t yearStart = pos;
  auto year = Number(text, pos, 4);
  if (!year) return std::nullopt;
  // The number of digits decides, not the value: "24" becomes 2024 and "95" becomes 1995, but
  // "0024" stays 24 and fails the range check.
  if (pos - yearStart <= 2) *year += *year < 30 ? 2000 : 1900;
  // The month is tested before DaysInMonth uses it as an index into its table.
  if (*year < 1601 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month))
    return std::nullopt;

  DateText result;
  std::int64_t seconds = 0;
  if (pos < text.size()) {
    if (!Skip(text, pos, " ")) return std::nullopt;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const auto hour = Number(text, pos, 2);
    if (!hour || !Skip(text, pos, ".:")) return std::nullopt;
    const auto minute = Number(text, pos, 2);
    if (!minute) return std::nullopt;
    // Starts at 0 so that "9.30" is complete; "9.30." is refused, because a separator must be
    // followed by a number.
    std::optional<int> second = 0;
    if (Skip(text, pos, ".:")) second = Number(text, pos, 2);
    if (!second || pos != text.size() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    seconds = *hour * 3600 + *minute * 60 + *second;
    result.hasTime = true;
  }
  result.fileTime = static_cast<std::uint64_t>(DaysSince1601(*year, *month, *day)) * kFileTimeTicksPerDay +
                    static_cast<std::uint64_t>(seconds) * 10000000ull;
  return result;
}

}  // namespace kestrova::mailwriter
