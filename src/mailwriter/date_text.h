// Dates given as text to the mail writer: "d/m/y" (day, month, year), or
// "d/m/y h.m.s" with a time of day. The time separators may also be colons,
// and the seconds may be left out. Years of one or two digits are read as
// 2000 to 2029 (0 to 29) and 1930 to 1999 (30 to 99). Texts are taken as UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::mailwriter {

struct DateText {
  std::uint64_t fileTime = 0;  // 100-ns intervals since 1601-01-01 UTC
  bool hasTime = false;        // false: a date alone (midnight)
};

// The date a text names, or nothing when it names none (wrong shape, a day
// the month does not have, a year before 1601 or after 9999, a time out of
// range). Blanks around the text are ignored.
std::optional<DateText> ParseDateText(std::string_view text);

inline constexpr std::uint64_t kFileTimeTicksPerDay = 864000000000ull;

}  // namespace kestrova::mailwriter
