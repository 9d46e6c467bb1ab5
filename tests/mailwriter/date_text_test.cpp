// Dates given as text and the folder-type table.
#include <gtest/gtest.h>

#include "mailwriter/date_text.h"
#include "mailwriter/folder_types.h"
#include "support.h"

namespace kestrova::testing {
namespace {

using mailwriter::ParseDateText;

// Dates are day/month/year, with dots or colons in the time. hasTime records whether a time was
// written, not whether it differs from midnight.
TEST(DateText, ReadsDatesWithAndWithoutTime) {
  struct Case {
    const char* text;
    std::uint64_t fileTime;
    bool hasTime;
  };
  // Two-digit years split at 30: 29 gives 2029 and 30 gives 1930. Left-out seconds count as 0. The
  // start of 1601 yields file time 0, a valid result, so callers must test the optional and not
  // the number.
  const Case cases[] = {
      {"5/3/2010 14.7.9", FileTime(2010, 3, 5, 14, 7, 9), true},
      {"05/03/2010 14:07:09", FileTime(2010, 3, 5, 14, 7, 9), true},
      {"5/3/2010 14.7", FileTime(2010, 3, 5, 14, 7, 0), true},
      {" 5/3/2010 ", FileTime(2010, 3, 5), false},
      {"29/2/2012 23.59.59", FileTime(2012, 2, 29, 23, 59, 59), true},
      {"31/12/9999", FileTime(9999, 12, 31), false},
      {"1/1/1601 0.0.0", 0, true},
      {"1/1/29", FileTime(2029, 1, 1), false},
      {"1/1/30", FileTime(1930, 1, 1), false},
      {"7/8/99 1.2.3", FileTime(1999, 8, 7, 1, 2, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto date = ParseDateText(c.text);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->fileTime, c.fileTime);
    EXPECT_EQ(date->hasTime, c.hasTime);
  }
}

TEST(DateText, RefusesWhatNamesNoDate) {
  // Covers both range ends: 31/12/1600 is one day too early and year 10000 one too late. 29/2/2011
  // fails where 29/2/2012 passes, since 2011 is no leap year. An hour without minutes is refused.
  for (const char* text : {"", "5/3", "5-3-2010", "29/2/2011", "31/4/2010", "0/1/2010", "1/13/2010", "31/12/1600",
                           "1/1/10000", "5/3/2010 24.0.0", "5/3/2010 12.60", "5/3/2010 12", "5/3/2010 1.2.3.4",
                           "5/3/2010x", "5/3/2010 1.2.3 PM", "a/b/c"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDateText(text));
  }
}

TEST(FolderTypes, NamesAreComparedExactly) {
  // 0 means no known type. Case and trailing blanks count, so "inbox" and "Inbox " give 0.
  const std::pair<const char*, int> cases[] = {
      {"Inbox", 6},         {"Calendar", 9},        {"Contacts", 10},      {"Journal", 11},
      {"Junk E-mail", 23},  {"Notes", 12},          {"Tasks", 13},         {"Sent Items", 5},
      {"Outbox", 4},        {"Drafts", 16},         {"Sync Issues", 20},   {"Conflicts", 19},
      {"Local Failures", 21}, {"Server Failures", 22}, {"inbox", 0},       {"Inbox ", 0},
      {"Deleted Items", 0}, {"Archive", 0},         {"", 0},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(mailwriter::FolderTypeOfName(name), code) << name;
}

}  // namespace
}  // namespace kestrova::testing
