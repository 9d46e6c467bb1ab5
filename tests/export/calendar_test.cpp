// Contacts as vCards, appointments, tasks and journal entries as iCalendar:
// a contact with every field, a distribution list, a recurring meeting with
// a moved and a deleted occurrence, a task; the iCalendar read back with
// libical's parser. Damaged recurrence values end without fault.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstring>

#include "export/icalendar.h"
#include "export/recurrence.h"
#include "export/render.h"
#include "export/vcard.h"
#include "items.h"

namespace kestrova::exporting {
namespace {

using namespace test;

// Each test builds an item property by property, has it turned into text, and looks for whole
// expected lines in the result. Long lines arrive folded, so a search for a line goes through this
// function first, which joins the pieces by removing each line break and the space after it. The
// calendar tests also hand the text to libical, which finds structural errors that a search for
// lines would miss. The binary recurrence and time zone values are written field by field with a
// small byte builder, and the last test cuts and corrupts the same recurrence value.
std::string Unfolded(std::string text) {
  for (std::size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// The added line break in front lets the very first line match too. Both ends are anchored, so
// "TZOFFSETTO:+0100" is not found inside a longer line. The expected line is given unfolded.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\r\n" + Unfolded(text)).find("\r\n" + line + "\r\n") != std::string::npos;
}

// Named sets the property's own id to 0, so callers pass 0 inside p and the number in lid is what
// identifies the value.
pw::ContentProperty Address(std::uint32_t lid, pw::ContentProperty p) { return Named(kSetAddress, lid, std::move(p)); }

TEST(VCard, AContactWithEveryField) {
  pw::ItemContent c;
  // The birthday is 11 March 1980, 23:00 UTC, which is midnight of the 12th in Central Europe. The
  // card must say 19800312, so simply cutting the UTC time to its date would fail. The anniversary
  // is 01:46:40 UTC on 9 September 2001 and must stay on that day. Just one of the three mail
  // addresses comes with an "SMTP" type, yet all three are expected.
  c.properties = {
      Text(0x001A, "IPM.Contact"), Text(0x3001, "Dr. Jürgen Weiß"), Text(0x3A45, "Dr."), Text(0x3A06, "Jürgen"),
      Text(0x3A44, "K."), Text(0x3A11, "Weiß"), Text(0x3A05, "Jr."), Text(0x3A4F, "Jo"), Text(0x3A16, "Weiß GmbH; Munich"),
      Text(0x3A18, "Sales"), Text(0x3A17, "Head of sales"), Text(0x3A46, "Engineer"),
      Address(0x8083, Text(0, "juergen@example.de")), Address(0x8082, Text(0, "SMTP")),
      Address(0x8093, Text(0, "jw@home.example")), Address(0x80A3, Text(0, "j.weiss@example.org")),
      Text(0x3A08, "+49 89 1"), Text(0x3A09, "+49 89 2"), Text(0x3A1C, "+49 170 3"), Text(0x3A24, "+49 89 4"),
      Address(0x8045, Text(0, "Marienplatz 1")), Address(0x8046, Text(0, "München")), Address(0x8048, Text(0, "80331")),
      Address(0x8049, Text(0, "Germany")), Text(0x3A5D, "Home street 2\r\nBack house"), Text(0x3A59, "Augsburg"),
      Text(0x3A63, "Other street 3"), Time(0x3A42, 321663600), Time(0x3A41, 1000000000), Prop(0x3A4D, 0x0002, {2, 0}),
      Text(0x3A50, "https://home.example"), Text(0x3A51, "https://work.example"), Address(0x8062, Text(0, "xmpp:jw@example.de")),
      Text(0x3A48, "Anna"), Texts(0x3A58, {"Max", "Mia"}), Named(kSetPublicStrings, "Keywords", Texts(0, {"Fair", "VIP"})),
      Text(0x1000, "Met at the fair,\r\nbooth 7; hall B."), Text(0x3A0C, "de")};
  pw::AttachmentContent photo;
  photo.properties = {Bool(0x7FFF, true), Text(0x370E, "image/jpeg")};
  // 300 bytes become 400 base64 characters, so the photo has to be folded over several lines.
  // Three bytes of 0xAB encode as "q6ur", which the check further down looks for at the start of
  // the data.
  photo.data = std::vector<std::uint8_t>(300, 0xAB);
  c.attachments.push_back(std::move(photo));
  const VCard card = ContactToVCard(c);
  const std::string& v = card.text;
  EXPECT_EQ(v.rfind("BEGIN:VCARD\r\nVERSION:4.0\r\n", 0), 0u);
  // A semicolon inside a value is escaped, while the one between company and department stays
  // bare; the same goes for the commas of the note and of the categories. A line break in a value
  // becomes a backslash and an n. An address keeps its seven parts even when empty, so the home
  // address ends in three semicolons.
  for (const char* line : {"FN:Dr. Jürgen Weiß", "N:Weiß;Jürgen;K.;Dr.;Jr.", "NICKNAME:Jo", "ORG:Weiß GmbH\\; Munich;Sales",
                           "TITLE:Head of sales", "ROLE:Engineer", "EMAIL;PREF=1:juergen@example.de", "EMAIL:jw@home.example",
                           "EMAIL:j.weiss@example.org", "TEL;VALUE=text;TYPE=\"work,voice\":+49 89 1",
                           "TEL;VALUE=text;TYPE=\"home,voice\":+49 89 2", "TEL;VALUE=text;TYPE=\"cell\":+49 170 3",
                           "TEL;VALUE=text;TYPE=\"work,fax\":+49 89 4", "ADR;TYPE=work:;;Marienplatz 1;München;;80331;Germany",
                           "ADR;TYPE=home:;;Home street 2\\nBack house;Augsburg;;;", "ADR:;;Other street 3;;;;",
                           "BDAY;VALUE=date:19800312", "ANNIVERSARY;VALUE=date:20010909", "GENDER:M",
                           "URL;TYPE=home:https://home.example", "URL;TYPE=work:https://work.example",
                           "IMPP:xmpp:jw@example.de", "RELATED;TYPE=spouse;VALUE=text:Anna",
                           "RELATED;TYPE=child;VALUE=text:Max", "CATEGORIES:Fair,VIP", "LANG:de",
                           "NOTE:Met at the fair\\,\\nbooth 7\\; hall B."})
    EXPECT_TRUE(HasLine(v, line)) << line << "\n" << v;
  EXPECT_NE(Unfolded(v).find("PHOTO:data:image/jpeg;base64,q6ur"), std::string::npos);
  // Folded at 75 octets, never inside a character.
  std::size_t start = 0;
  // Walks the raw, still folded lines. The end is the position of the line break, so the length
  // leaves out its two bytes but counts the leading space of a continuation line.
  for (std::size_t end; (end = v.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 75u);
    EXPECT_NE(static_cast<unsigned char>(v[start]) & 0xC0, 0x80u);
  }
}

TEST(VCard, ADistributionListIsAGroupOfItsAddresses) {
  pw::ItemContent list;
  // The third member is three bytes long, less than the 20 bytes that OneOffEntry puts before its
  // first text. It must be counted as lost without taking the two good members with it.
  list.properties = {Text(0x001A, "IPM.DistList"), Address(0x8053, Text(0, "Team")),
                     Address(0x8054, Binaries(0, {OneOffEntry("Maria", "maria@example.com"), OneOffEntry("Tom", "tom@example.com"),
                                                  std::vector<std::uint8_t>(3, 1)}))};
  const VCard card = DistributionListToVCard(list);
  for (const char* line : {"KIND:group", "FN:Team", "MEMBER:mailto:maria@example.com", "MEMBER:mailto:tom@example.com"})
    EXPECT_TRUE(HasLine(card.text, line)) << line << "\n" << card.text;
  EXPECT_EQ(card.lost, 1);  // the entry that names no address
}

// Minutes since 1601 of a local date and time.
std::uint32_t Minutes(int y, int m, int d, int hour = 0, int minute = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = hour;
  t.tm_min = minute;
  // timegm reads the fields as UTC, so the time zone of the machine running the test does not
  // shift the result. The constant is the number of seconds from 1601 to 1970. Midnight of 4 March
  // 2024 is 1709510400 in Unix seconds, or 222566400 minutes here, which fits in 32 bits.
  return static_cast<std::uint32_t>((timegm(&t) + 11644473600LL) / 60);
}

// Appends fields in the order they are called; each call returns the blob, so a record reads as
// one chain. Nothing is padded or aligned, and the position of a field is the sum of the widths
// before it.
struct Blob {
  std::vector<std::uint8_t> b;
  Blob& U16(std::uint32_t v) { return Put(v, 2); }
  Blob& U32(std::uint32_t v) { return Put(v, 4); }
  // Writes the characters alone, without length or terminator. The caller writes the lengths
  // first.
  Blob& Bytes(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The width w is in bytes and the low byte comes first: 0x3004 with width 2 is stored as 04 30.
  // Higher bytes that do not fit the width are dropped.
  Blob& Put(std::uint64_t v, int w) {
    auto le = Le(v, w);
    b.insert(b.end(), le.begin(), le.end());
    return *this;
  }
};

// Weekly on Mondays and Wednesdays at 9:00 for ten times from 4 March 2024,
// in Central European time; the 6th deleted, the 11th moved to 11:00 with its
// own subject and room.
std::vector<std::uint8_t> WeeklyMeeting() {
  Blob r;
  r.U16(0x3004).U16(0x3004).U16(0x200B).U16(1).U16(0).U32(0).U32(1).U32(0).U32(0x0A);
  r.U32(0x2022).U32(10).U32(1);
  // The moved occurrence of the 11th is listed here with the deleted one of the 6th, and again in
  // the list of changed dates below. A reader has to take the second list into account, or the
  // moved meeting would be reported as deleted.
  r.U32(2).U32(Minutes(2024, 3, 6)).U32(Minutes(2024, 3, 11));
  r.U32(1).U32(Minutes(2024, 3, 11));
  // First and last day of the series. Two meetings a week from 4 March reach the tenth on 3 April,
  // in agreement with the count of 10 above.
  r.U32(Minutes(2024, 3, 4)).U32(Minutes(2024, 4, 3));
  // The last two values are minutes after midnight: 540 is 9:00 and 600 is 10:00.
  r.U32(0x3006).U32(0x3009).U32(540).U32(600);
  // New start, new end, then the original start, which is what ties the change to its place in the
  // series. The flags 0x11 announce the two texts that follow, subject and room; without them the
  // bytes after would be read as something else.
  r.U16(1).U32(Minutes(2024, 3, 11, 11)).U32(Minutes(2024, 3, 11, 12)).U32(Minutes(2024, 3, 11, 9)).U16(0x11);
  // Each text has two lengths before it, the first one larger than the second. The second is the
  // true count: 12 for "Moved review", 6 for "Room 2".
  r.U16(13).U16(12).Bytes("Moved review").U16(7).U16(6).Bytes("Room 2");
  r.U32(0);                          // reserved block 1
  r.U32(4).U32(0).U32(0);            // change highlight, reserved EE1
  r.U32(Minutes(2024, 3, 11, 11)).U32(Minutes(2024, 3, 11, 12)).U32(Minutes(2024, 3, 11, 9));
  // The length counts UTF-16 units, not bytes: "Moved review ✓" takes 28 bytes and is written as
  // 14. This text differs from the narrow one above by its check mark, so the test can tell which
  // of the two ended up in the summary.
  auto wide = [&](const std::string& s) {
    const auto u = pw::Utf16FromUtf8(s);
    r.U16(static_cast<std::uint32_t>(u.size() / 2));
    r.b.insert(r.b.end(), u.begin(), u.end());
  };
  wide("Moved review ✓");
  wide("Room 2");
  r.U32(0).U32(0);
  return r.b;
}

std::vector<std::uint8_t> CentralEurope() {
  Blob z;
  // Offsets are minutes to add to local time to get UTC, so -60 means one hour ahead. Winter is
  // -60 + 0, giving +0100; summer is -60 - 60, giving +0200. The casts keep the two's complement
  // bits of the negative numbers.
  z.U32(static_cast<std::uint32_t>(-60)).U32(0).U32(static_cast<std::uint32_t>(-60));
  // The 5 stands for the last such weekday of the month, not the fifth, and must come out as
  // BYDAY=-1SU.
  z.U16(0).U16(0).U16(10).U16(0).U16(5).U16(3).U16(0).U16(0).U16(0);  // October, last Sunday, 3:00
  z.U16(0).U16(0).U16(3).U16(0).U16(5).U16(2).U16(0).U16(0).U16(0);   // March, last Sunday, 2:00
  return z.b;
}

pw::ContentProperty Appt(std::uint32_t lid, pw::ContentProperty p) { return Named(kSetAppointment, lid, std::move(p)); }

TEST(ICalendar, ARecurringMeetingWithAMovedAndADeletedOccurrence) {
  pw::ItemContent m;
  // The start is 08:00 UTC, which the zone turns into 9:00 local time. The length 6 given with the
  // meeting id is needed because the bytes contain zeros; without it the string would end after
  // the first byte.
  m.properties = {Text(0x001A, "IPM.Appointment"), Text(0x0037, "Weekly review"), Appt(0x8208, Text(0, "Room 1")),
                  Appt(0x820D, Time(0, 1709539200)), Appt(0x820E, Time(0, 1709542800)), Appt(0x8223, Bool(0, true)),
                  Appt(0x8216, Binary(0, WeeklyMeeting())), Appt(0x8233, Binary(0, CentralEurope())),
                  Appt(0x8234, Text(0, "Berlin")), Appt(0x8217, Int(0, 1)), Text(0x0042, "Maria"), Text(0x0064, "SMTP"),
                  Text(0x0065, "maria@example.com"), Named(kSetCommon, 0x8503, Bool(0, true)),
                  Named(kSetCommon, 0x8501, Int(0, 15)), Time(0x3008, 1709000000),
                  Named(kSetMeeting, 0x0003, Binary(0, std::string("\x04\x00\x00\x00\x82\x00", 6)))};
  m.recipients = {Recipient("Tom", "tom@example.com", 1), Recipient("Eve", "eve@example.com", 2)};
  // The answers of the two attendees: 3 must come out as ACCEPTED and 4 as DECLINED.
  m.recipients[0].push_back(Int(0x5FFF, 3));
  m.recipients[1].push_back(Int(0x5FFF, 4));
  const CalendarEntry entry = AppointmentToICalendar(m);
  EXPECT_EQ(entry.lost, 0);
  ASSERT_EQ(entry.timezones.count("Berlin"), 1u);
  // The entry keeps its time zones apart from its events, keyed by name, and this call puts both
  // into one calendar. The key "Berlin" must equal the TZID that the event lines use.
  const std::string ics = CalendarObject(entry.timezones, entry.components);
  for (const char* line : {"UID:040000008200", "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,WE",
                           "DTSTART;TZID=Berlin:20240304T090000", "DTEND;TZID=Berlin:20240304T100000",
                           "EXDATE;TZID=Berlin:20240306T090000", "RECURRENCE-ID;TZID=Berlin:20240311T090000",
                           "DTSTART;TZID=Berlin:20240311T110000", "SUMMARY:Moved review ✓", "LOCATION:Room 2",
                           "ORGANIZER;CN=Maria:mailto:maria@example.com", "TRIGGER:-PT15M",
                           "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10", "TZOFFSETTO:+0100", "TZOFFSETTO:+0200"})
    EXPECT_TRUE(HasLine(ics, line)) << line << "\n" << ics;
  EXPECT_NE(Unfolded(ics).find("ATTENDEE;CN=Tom;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:tom@example.com"), std::string::npos) << ics;
  EXPECT_NE(Unfolded(ics).find("PARTSTAT=DECLINED:mailto:eve@example.com"), std::string::npos);
  EXPECT_EQ(ics.find("EXDATE;TZID=Berlin:20240311"), std::string::npos);  // moved, not deleted

  // libical reads it back: one calendar, one time zone, the series and its changed occurrence.
  icalcomponent* calendar = icalparser_parse_string(ics.c_str());
  ASSERT_TRUE(calendar);
  EXPECT_EQ(icalcomponent_count_components(calendar, ICAL_VTIMEZONE_COMPONENT), 1);
  EXPECT_EQ(icalcomponent_count_components(calendar, ICAL_VEVENT_COMPONENT), 2);
  // libical can return a calendar even when it could not read some lines, and records those as
  // errors inside it. A non-null result alone would therefore prove little.
  EXPECT_EQ(icalcomponent_count_errors(calendar), 0);
  icalcomponent_free(calendar);
}

TEST(ICalendar, ATaskBecomesAVtodo) {
  auto task = [](std::uint32_t lid, pw::ContentProperty p) { return Named(kSetTask, lid, std::move(p)); };
  double half = 0.5;
  std::vector<std::uint8_t> percent(8);
  // The property holds the raw eight bytes of a double, a fraction of the whole: 0.5 has to become
  // 50 percent.
  std::memcpy(percent.data(), &half, 8);
  pw::ItemContent t;
  // The due time is 7 March, 23:00 UTC, and the expected date is the 8th, while the start at
  // exactly midnight UTC stays on the 4th. Both must come out as plain dates without a time.
  t.properties = {Text(0x001A, "IPM.Task"), Text(0x0037, "File the report"), Text(0x1000, "Before Friday."),
                  task(0x8104, Time(0, 1709510400)), task(0x8105, Time(0, 1709856000 - 3600)),
                  task(0x8101, Int(0, 1)), task(0x8102, Prop(0, 0x0005, percent)), Int(0x0017, 2)};
  const RenderedItem r = RenderItem(t);
  ASSERT_EQ(r.type, ItemType::Task);
  for (const char* line : {"BEGIN:VTODO", "SUMMARY:File the report", "DESCRIPTION:Before Friday.", "DTSTART;VALUE=DATE:20240304",
                           "DUE;VALUE=DATE:20240308", "STATUS:IN-PROCESS", "PERCENT-COMPLETE:50", "PRIORITY:1"})
    EXPECT_TRUE(HasLine(r.bytes, line)) << line << "\n" << r.bytes;
  // The rendered task is a bare component without a calendar around it, so it is wrapped first,
  // with no time zones, before libical gets it.
  icalcomponent* c = icalparser_parse_string(CalendarObject({}, r.bytes).c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ(icalcomponent_count_components(c, ICAL_VTODO_COMPONENT), 1);
  icalcomponent_free(c);
}

TEST(ICalendar, ItemsGoToTheirFormsByClass) {
  struct Case {
    const char* cls;
    ItemType type;
  };
  // Case does not matter, as "ipm.distlist" shows. A class matches at whole name parts:
  // "IPM.TaskRequest" begins with "IPM.Task" but is still a mail.
  for (const Case& c : {Case{"IPM.Note", ItemType::Mail}, Case{"IPM.Post", ItemType::Mail},
                        Case{"REPORT.IPM.Note.NDR", ItemType::Mail}, Case{"IPM.Contact", ItemType::Contact},
                        Case{"ipm.distlist", ItemType::DistributionList}, Case{"IPM.Appointment", ItemType::Appointment},
                        Case{"IPM.Schedule.Meeting.Request", ItemType::MeetingMessage},
                        Case{"IPM.Task", ItemType::Task}, Case{"IPM.TaskRequest", ItemType::Mail},
                        Case{"IPM.Activity", ItemType::Journal}, Case{"IPM.StickyNote", ItemType::Note}})
    EXPECT_EQ(TypeOfClass(c.cls), c.type) << c.cls;
  // A meeting request is a mail that carries its event.
  pw::ItemContent request;
  // No time zone is given here, so the start is expected in UTC, with a Z at its end.
  request.properties = {Text(0x001A, "IPM.Schedule.Meeting.Request"), Text(0x0037, "Review"),
                        Appt(0x820D, Time(0, 1709539200)), Appt(0x820E, Time(0, 1709542800))};
  const RenderedItem r = RenderItem(request);
  EXPECT_NE(r.bytes.find("Content-Type: text/calendar; charset=utf-8; method=REQUEST"), std::string::npos) << r.bytes;
  EXPECT_NE(r.bytes.find("DTSTART:20240304T080000Z"), std::string::npos);
}

TEST(Recurrence, DamagedValuesReadAsNoneOrAsFarAsTheyHold) {
  const auto blob = WeeklyMeeting();
  ASSERT_TRUE(ParseRecurrence(blob, true));
  EXPECT_EQ(ParseRecurrence(blob, true)->exceptions.size(), 1u);
  // Cuts the value after every possible number of bytes, including none. Either outcome is
  // accepted, nothing or a partial recurrence; what matters is that parsing returns, and that a
  // partial result can still be turned into a rule.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto r = ParseRecurrence(cut, true)) RecurrenceRule(*r);
  }
  std::vector<std::uint8_t> huge = blob;
  // The count becomes 4294967295, and at four bytes a date the list would need about 17 GB. The
  // parser has to refuse it against the bytes really present.
  for (int i = 0; i < 4; ++i) huge[38 + i] = 0xFF;  // an absurd count of deleted dates
  EXPECT_FALSE(ParseRecurrence(huge, true));
  // CentralEurope builds 48 bytes, so 20 are too few for the structure.
  EXPECT_FALSE(ParseTimeZoneStruct(std::vector<std::uint8_t>(20, 0)));
}

}  // namespace
}  // namespace kestrova::exporting
