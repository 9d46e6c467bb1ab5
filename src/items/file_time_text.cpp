#include "items/file_time_text.h"

#include <cstdio>

namespace kestrova {

namespace {

std::uint64_t ReadFileTime(const Bytes& bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

}  // namespace

std::optional<FileTimeTexts> FileTimeToTexts(std::uint64_t fileTime) {
  if (fileTime > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  const std::int64_t seconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond);
  const std::int64_t days = seconds / kSecondsPerDay;  // since Monday, 1 January 1601
  const std::int64_t secondOfDay = seconds % kSecondsPerDay;

  // Proleptic Gregorian date of a day number (days since 1 March of year 0).
  const std::int64_t z = days - 134'774 + 719'468;  // 134774 days from 1601 to 1970
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int weekday = static_cast<int>((days + 1) % 7);  // 0 is Sunday
  const int hour = static_cast<int>(secondOfDay / 3'600);
  const int minute = static_cast<int>(secondOfDay / 60 % 60);
  const int second = static_cast<int>(secondOfDay % 60);

  FileTimeTexts texts;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", kDays[weekday], kMonths[month - 1], day,
                hour, minute, second, year);
  texts.display = buffer;
  std::snprintf(buffer, sizeof buffer, "%d/%d/%lld", day, month, year);
  texts.date = buffer;
  std::snprintf(buffer, sizeof buffer, "%d.%d.%d", hour, minute, second);
  texts.time = buffer;
  return texts;
}

std::optional<FileTimeTexts> FileTimeToTexts(const Blob& fileTime) {
  if (!fileTime || fileTime->size() < 8) return std::nullopt;
  return FileTimeToTexts(ReadFileTime(*fileTime));
}

std::string DateText(const Blob& fileTime) {
  auto texts = FileTimeToTexts(fileTime);
  return texts ? std::move(texts->display) : std::string();
}

}  // namespace kestrova
