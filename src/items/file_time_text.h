// The date and time texts of a FILETIME value, shared by the item list's rows
// and the save run's writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "items/item_record.h"

namespace kestrova {

// The texts of a delivery time (a FILETIME). Its calendar fields are used as
// they are, without any time-zone change.
struct FileTimeTexts {
  std::string display;  // "Www Mmm dd hh:mm:ss yyyy", the day padded with a blank
  std::string date;     // "d/m/yyyy", the save run's date text
  std::string time;     // "h.m.s", the save run's time text
};
// None for values beyond 0x7FFFFFFFFFFFFFFF, which name no calendar time.
std::optional<FileTimeTexts> FileTimeToTexts(std::uint64_t fileTime);
// None when the value is missing or shorter than eight bytes.
std::optional<FileTimeTexts> FileTimeToTexts(const Blob& fileTime);
// The display text, empty when there is none.
std::string DateText(const Blob& fileTime);

}  // namespace kestrova
