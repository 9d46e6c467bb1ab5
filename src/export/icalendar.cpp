/*
 * Turns the properties of one appointment, task or journal entry into iCalendar text by way of
 * libical. The three converters read through Props, fill a component with the shared helpers, and
 * return a CalendarEntry with a title, the text, a count of what was lost and, for recurring
 * appointments in a known zone, the VTIMEZONE by its TZID. A single timed event is written in UTC,
 * while a recurring one keeps local time so that it holds its hour across clock changes. The texts
 * are bare components; CalendarObject puts them and the collected zones inside one VCALENDAR.
 */
#include "export/icalendar.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "export/props.h"
#include "export/recurrence.h"
#include "export/rtf_body.h"

namespace kestrova::exporting {

namespace {

namespace pw = pstwriter;

// These four helpers pair a numeric id with its property set. The same number in another set is
// another property, so the choice of helper matters as much as the id.
Name Appt(std::uint32_t lid) { return Name{&kSetAppointment, lid, {}}; }
Name Common(std::uint32_t lid) { return Name{&kSetCommon, lid, {}}; }
Name Task(std::uint32_t lid) { return Name{&kSetTask, lid, {}}; }
Name Log(std::uint32_t lid) { return Name{&kSetLog, lid, {}}; }

// Freeing a component also frees the properties and sub-components added to it, so only the
// outermost one is held in a Component.
struct ComponentFree {
  void operator()(icalcomponent* c) const {
    if (c) icalcomponent_free(c);
  }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// The _r call hands over a string that the caller has to free. A null result becomes an empty
// string.
std::string Text(icalcomponent* c) {
  char* text = icalcomponent_as_ical_string_r(c);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// The UTC zone makes libical write the time with a final Z, unlike the floating values from
// Fields.
icaltimetype Utc(std::int64_t seconds) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone());
}

// The calendar fields of Unix seconds, as a floating date-time or a date.
icaltimetype Fields(std::int64_t seconds, bool date) {
  // The seconds are read as they stand, with no zone applied, so a caller that wants local fields
  // must pass local seconds. std::tm counts years from 1900 and months from 0, hence the two
  // corrections.
  const std::tm t = UtcTime(seconds);
  icaltimetype v = date ? icaltime_null_date() : icaltime_null_time();
  v.year = t.tm_year + 1900;
  v.month = t.tm_mon + 1;
  v.day = t.tm_mday;
  if (!date) {
    v.hour = t.tm_hour;
    v.minute = t.tm_min;
    v.second = t.tm_sec;
  }
  return v;
}

// The date a time near a midnight stands for (dates of tasks, all-day
// events without a time zone).
icaltimetype NearestDate(std::int64_t seconds) { return Fields(seconds + 12 * 3600, true); }

// `make` is the libical constructor of the wanted property. A missing or empty value adds nothing,
// so no blank SUMMARY or LOCATION appears.
void AddText(icalcomponent* c, icalproperty* (*make)(const char*), const std::optional<std::string>& value) {
  if (value && !value->empty()) icalcomponent_add_property(c, make(value->c_str()));
}

void AddCategories(icalcomponent* c, const Props& p, const std::optional<std::string>& extra = std::nullopt) {
  std::vector<std::string> all = p.Texts(Name{&kSetPublicStrings, 0, "Keywords"});
  if (extra) all.push_back(*extra);
  // Each keyword gets a CATEGORIES property of its own, so a comma inside a keyword cannot be
  // confused with a separator between two.
  for (const std::string& k : all) icalcomponent_add_property(c, icalproperty_new_categories(k.c_str()));
}

void AddStamps(icalcomponent* c, const Props& p) {
  // Either stays unset when the property is missing or UnixSeconds gives nothing for it. An item
  // made on 1 May and changed on 3 May gets CREATED of the 1st, and DTSTAMP and LAST-MODIFIED of
  // the 3rd.
  std::optional<std::int64_t> modified, created;
  if (auto t = p.Time(0x3008)) modified = UnixSeconds(*t);
  if (auto t = p.Time(0x3007)) created = UnixSeconds(*t);
  // DTSTAMP is required: when the item was last changed, else made.
  if (modified || created) icalcomponent_add_property(c, icalproperty_new_dtstamp(Utc(modified ? *modified : *created)));
  if (created) icalcomponent_add_property(c, icalproperty_new_created(Utc(*created)));
  if (modified) icalcomponent_add_property(c, icalproperty_new_lastmodified(Utc(*modified)));
}

// Values other than 0 and 3 come out as PRIVATE, so an unexpected value hides the entry rather
// than showing it. An item without the property gets no CLASS at all.
void AddClass(icalcomponent* c, const Props& p) {
  const auto sensitivity = p.Int(0x0036);
  if (!sensitivity) return;
  icalcomponent_add_property(c, icalproperty_new_class(*sensitivity == 0   ? ICAL_CLASS_PUBLIC
                                                       : *sensitivity == 3 ? ICAL_CLASS_CONFIDENTIAL
                                                                           : ICAL_CLASS_PRIVATE));
}

// Two upper-case digits for each byte, the high half first, so the byte 0x4F gives "4F".
std::string Hex(const ByteString& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The item's UID: its meeting's global id when it has one, else one made of
// the item's creation time and subject (stable for the same source).
std::string Uid(const Props& p, const char* kind) {
  // The first non-empty of the two ids wins. Their order has to stay, since an item that holds
  // both would otherwise get another UID.
  if (auto id = p.Binary(Name{&kSetMeeting, 0x0023, {}}); id && !id->empty()) return Hex(*id);
  if (auto id = p.Binary(Name{&kSetMeeting, 0x0003, {}}); id && !id->empty()) return Hex(*id);
  std::uint64_t hash = 1469598103934665603ULL;
  auto mix = [&](const std::string& s) {
    // Each byte is mixed in by xor and then a multiplication that wraps at 64 bits. The start
    // value, the factor and the order of the mixes all shape the result, so changing one gives the
    // same items new UIDs on the next export.
    for (unsigned char ch : s) hash = (hash ^ ch) * 1099511628211ULL;
  };
  mix(p.Text(0x0037).value_or(""));
  mix(std::to_string(p.Time(0x3007).value_or(0)));
  // The appointment's time is tried first, then the task's, then 0. Missing values still mix in
  // fixed text, so the UID stays repeatable.
  mix(std::to_string(p.Time(Appt(0x820D)).value_or(p.Time(Task(0x8105)).value_or(0))));
  char text[64];
  std::snprintf(text, sizeof text, "%s-%016llx@kestrova", kind, static_cast<unsigned long long>(hash));
  return text;
}

// Adds a display alarm, either at a fixed moment (`absolute`) or a number of minutes before the
// start. Nothing is added when the reminder flag is missing or false, or when a fixed moment is
// asked for and cannot be read.
void AddReminder(icalcomponent* c, const Props& p, const std::optional<std::string>& summary, bool absolute) {
  if (!p.Bool(Common(0x8503)).value_or(false)) return;
  icaltriggertype trigger{};
  // Both halves begin as null and one of them is filled in below. libical writes a trigger as a
  // date-time if its time is set, else as a duration.
  trigger.time = icaltime_null_time();
  trigger.duration = icaldurationtype_null_duration();
  if (absolute) {
    auto when = p.Time(Common(0x8502));
    auto seconds = when ? UnixSeconds(*when) : std::nullopt;
    if (!seconds) return;
    trigger.time = Utc(*seconds);
  } else {
    const std::int64_t minutes = p.Int(Common(0x8501)).value_or(15);
    // Negative because the alarm comes before the start: the default of 15 minutes gives -900
    // seconds. The cap of 1000000 minutes makes at most 60000000 seconds, which fits an int.
    trigger.duration = icaldurationtype_from_int(static_cast<int>(-std::min<std::int64_t>(minutes, 1000000) * 60));
  }
  // Made after the early returns, so none of them can leak it. From icalcomponent_add_component on
  // it belongs to c.
  icalcomponent* alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
  icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
  icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
  // A DISPLAY alarm must have a DESCRIPTION, so an item without a summary gets an empty one.
  icalcomponent_add_property(alarm, icalproperty_new_description(summary.value_or("").c_str()));
  icalcomponent_add_component(c, alarm);
}

// The TZID and VTIMEZONE of an appointment's time zone rule.
std::pair<std::string, std::string> TimeZoneComponent(const TimeZoneRule& z, const std::optional<std::string>& description) {
  auto offsetText = [](std::int32_t minutes) {
    char text[16];
    // Sign, hours and minutes are taken apart so that a negative offset prints properly: -210
    // gives "-0330".
    std::snprintf(text, sizeof text, "%c%02d%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
    return std::string(text);
  };
  // The biases are minutes to add to local time to reach UTC, while iCalendar wants the offset
  // from UTC, so the sign turns round. A bias of 300 with a daylight bias of -60 gives -300 for
  // standard time and -240 for daylight time.
  const std::int32_t standard = -(z.bias + z.standardBias), daylight = -(z.bias + z.daylightBias);
  std::string tzid = description.value_or("");
  // The id is also written as a TZID parameter, where a double quote or control character may not
  // stand, so these become spaces. Property and parameter must carry the same cleaned text.
  for (char& ch : tzid)
    if (ch == '"' || static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  // Without a description the offsets make the name, as in "UTC-0500 daylight -0400".
  if (tzid.empty())
    tzid = "UTC" + offsetText(standard) + (z.HasDaylight() ? " daylight " + offsetText(daylight) : std::string());
  Component tz(icalcomponent_new(ICAL_VTIMEZONE_COMPONENT));
  icalcomponent_add_property(tz.get(), icalproperty_new_tzid(tzid.c_str()));
  // Adds one STANDARD or DAYLIGHT part: the offset in force before the change, the offset after
  // it, and the yearly rule. A null `change` means that the zone never changes, and the part then
  // starts on 1 January 1970 without a rule.
  auto observance = [&](icalcomponent_kind kind, const TimeZoneRule::Change* change, std::int32_t from, std::int32_t to) {
    icalcomponent* o = icalcomponent_new(kind);
    icaltimetype start = icaltime_null_time();
    start.year = 1970;
    start.month = 1;
    start.day = 1;
    if (change) {
      start.month = change->month;
      start.day = 1;
      start.hour = change->hour;
      start.minute = change->minute;
      static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
      // Week 5 or more means the last such day of the month, and a week below 1 is taken as the
      // first. Month 10, week 5, day 0 gives "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", whose first
      // onset is 25 October 1970.
      const std::string rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(change->month) + ";BYDAY=" +
                               (change->week >= 5 ? std::string("-1") : std::to_string(std::max<int>(1, change->week))) +
                               kDays[change->dayOfWeek % 7];
      // The first onset is the rule's day in 1970.
      icalrecurrencetype recur = icalrecurrencetype_from_string(rule.c_str());
      icalrecur_iterator* it = icalrecur_iterator_new(recur, start);
      if (it) {
        const icaltimetype first = icalrecur_iterator_next(it);
        // If the iterator yields nothing, the first day of the month stays as the start.
        if (!icaltime_is_null_time(first)) start = first;
        icalrecur_iterator_free(it);
      }
      icalcomponent_add_property(o, icalproperty_new_rrule(recur));
    }
    icalcomponent_add_property(o, icalproperty_new_dtstart(start));
    // libical takes the offsets in seconds, so -240 minutes becomes -14400.
    icalcomponent_add_property(o, icalproperty_new_tzoffsetfrom(from * 60));
    icalcomponent_add_property(o, icalproperty_new_tzoffsetto(to * 60));
    icalcomponent_add_component(tz.get(), o);
  };
  if (z.HasDaylight()) {
    // Each part names the other's offset as the one before it: standard time begins out of
    // daylight time, and the other way round. libical calls these kinds XSTANDARD and XDAYLIGHT.
    observance(ICAL_XSTANDARD_COMPONENT, &z.standard, daylight, standard);
    observance(ICAL_XDAYLIGHT_COMPONENT, &z.daylight, standard, daylight);
  } else {
    observance(ICAL_XSTANDARD_COMPONENT, nullptr, standard, standard);
  }
  return {tzid, Text(tz.get())};
}

// A date-time property in local time: with the TZID when there is one,
// else floating; a date for all-day events.
icalproperty* LocalTime(icalproperty* (*make)(icaltimetype), std::int64_t localSeconds, bool allDay, const std::string& tzid) {
  // localSeconds is wall-clock time counted as if it were UTC, so Fields reads it without a
  // conversion.
  icalproperty* prop = make(Fields(localSeconds, allDay));
  // A plain date has no zone, so the TZID is left off for all-day events.
  if (!allDay && !tzid.empty()) icalproperty_add_parameter(prop, icalparameter_new_tzid(tzid.c_str()));
  return prop;
}

// Writes one ATTENDEE for each recipient row that has a usable address and is not the organizer.
// `lost` goes up by one for each row passed over for want of an address.
void AddAttendees(icalcomponent* c, const pw::ItemContent& item, int& lost) {
  for (const pw::ContentProperties& row : item.recipients) {
    const Props r(row);
    if (r.Int(0x5FFD).value_or(0) & 0x2) continue;  // the organizer's own row
    const auto address = SmtpAddress(r, 0x39FE, 0x3002, 0x3003);
    if (!address) {
      ++lost;  // an attendee known by no address a calendar can use
      continue;
    }
    icalproperty* attendee = icalproperty_new_attendee(("mailto:" + *address).c_str());
    if (auto name = r.Text(0x3001)) icalproperty_add_parameter(attendee, icalparameter_new_cn(name->c_str()));
    // The low four bits hold the kind and the higher ones are ignored, so 0x10000001 counts as 1.
    // A row without the property is a required attendee.
    const std::int64_t type = r.Int(0x0C15).value_or(1) & 0xF;
    if (type == 3) {
      icalproperty_add_parameter(attendee, icalparameter_new_cutype(ICAL_CUTYPE_RESOURCE));
      icalproperty_add_parameter(attendee, icalparameter_new_role(ICAL_ROLE_NONPARTICIPANT));
    } else {
      icalproperty_add_parameter(attendee, icalparameter_new_role(type == 2 ? ICAL_ROLE_OPTPARTICIPANT : ICAL_ROLE_REQPARTICIPANT));
    }
    // Values outside 2 to 4, and a missing one, become NEEDS-ACTION, so no answer is claimed that
    // was not recorded.
    switch (r.Int(0x5FFF).value_or(0)) {
      case 2: icalproperty_add_parameter(attendee, icalparameter_new_partstat(ICAL_PARTSTAT_TENTATIVE)); break;
      case 3: icalproperty_add_parameter(attendee, icalparameter_new_partstat(ICAL_PARTSTAT_ACCEPTED)); break;
      case 4: icalproperty_add_parameter(attendee, icalparameter_new_partstat(ICAL_PARTSTAT_DECLINED)); break;
      default: icalproperty_add_parameter(attendee, icalparameter_new_partstat(ICAL_PARTSTAT_NEEDSACTION)); break;
    }
    icalcomponent_add_property(c, attendee);
  }
}

}  // namespace

// Builds the VEVENT in two stages. The properties that do not depend on time come first; then
// either the recurrence branch writes the series and its changed occurrences and returns, or the
// code below it writes a single event from start and end.
CalendarEntry AppointmentToICalendar(const pw::ItemContent& item) {
  const Props p(item.properties);
  CalendarEntry out;
  const auto subject = p.Text(0x0037);
  out.title = ShownSubject(subject.value_or(""));
  // Stays unset without a subject, so no SUMMARY is written although the title still has whatever
  // ShownSubject makes of an empty string.
  const std::optional<std::string> summary = subject ? std::optional<std::string>(out.title) : std::nullopt;
  const auto location = p.Text(Appt(0x8208));
  // Kept in a variable because the changed occurrences further down must repeat the very same UID
  // to belong to the series.
  const std::string uid = Uid(p, "event");
  const bool allDay = p.Bool(Appt(0x8215)).value_or(false);

  Component event(icalcomponent_new(ICAL_VEVENT_COMPONENT));
  icalcomponent* e = event.get();
  icalcomponent_add_property(e, icalproperty_new_uid(uid.c_str()));
  AddStamps(e, p);
  AddText(e, icalproperty_new_summary, summary);
  AddText(e, icalproperty_new_location, location);
  AddText(e, icalproperty_new_description, PlainTextBody(p));
  AddCategories(e, p);
  AddClass(e, p);
  if (auto seq = p.Int(Appt(0x8201))) icalcomponent_add_property(e, icalproperty_new_sequence(static_cast<int>(*seq)));
  // A missing value counts as 2, which makes the event opaque and confirmed. A value of 0 makes it
  // transparent, and 1 makes it tentative below.
  const std::int64_t busy = p.Int(Appt(0x8205)).value_or(2);
  icalcomponent_add_property(e, icalproperty_new_transp(busy == 0 ? ICAL_TRANSP_TRANSPARENT : ICAL_TRANSP_OPAQUE));
  const std::int64_t state = p.Int(Appt(0x8217)).value_or(0);
  // Cancellation is tested first, so a cancelled event that is also tentative is written as
  // CANCELLED.
  if (state & 0x4) icalcomponent_add_property(e, icalproperty_new_status(ICAL_STATUS_CANCELLED));
  else if (busy == 1) icalcomponent_add_property(e, icalproperty_new_status(ICAL_STATUS_TENTATIVE));
  else icalcomponent_add_property(e, icalproperty_new_status(ICAL_STATUS_CONFIRMED));

  // The organizer and the attendees of a meeting.
  if (state & 0x1 || !item.recipients.empty()) {
    // Without an address there is no ORGANIZER, as the property needs one, but the attendees are
    // still written.
    const std::string organizer = SmtpAddress(p, 0x5D02, 0x0064, 0x0065).value_or("");
    if (!organizer.empty()) {
      icalproperty* o = icalproperty_new_organizer(("mailto:" + organizer).c_str());
      if (auto name = p.Text(0x0042)) icalproperty_add_parameter(o, icalparameter_new_cn(name->c_str()));
      icalcomponent_add_property(e, o);
    }
    AddAttendees(e, item, out.lost);
  }

  std::optional<std::int64_t> start, end;
  if (auto t = p.Time(Appt(0x820D))) start = UnixSeconds(*t);
  if (auto t = p.Time(Appt(0x820E))) end = UnixSeconds(*t);
  // The common pair is read only when the appointment's own start is missing or unusable. An end
  // already read stays if 0x8517 is absent.
  if (!start) {
    if (auto t = p.Time(Common(0x8516))) start = UnixSeconds(*t);
    if (auto t = p.Time(Common(0x8517))) end = UnixSeconds(*t);
  }
  std::optional<TimeZoneRule> zone;
  if (auto blob = p.Binary(Appt(0x8233))) zone = ParseTimeZoneStruct(*blob);
  std::optional<Recurrence> recurrence;
  // Either the flag or the pattern itself marks a recurrence. With the flag but no pattern, the
  // test below counts one loss and a single event is written.
  if (p.Bool(Appt(0x8223)).value_or(false) || p.Binary(Appt(0x8216))) {
    if (auto blob = p.Binary(Appt(0x8216))) recurrence = ParseRecurrence(*blob, true);
    if (!recurrence || !RecurrenceRule(*recurrence)) {
      ++out.lost;  // a recurrence that cannot be read or said: the first occurrence stands alone
      recurrence.reset();
    }
  }

  // Stays empty without a zone and for all-day events; LocalTime then writes floating times or
  // dates.
  std::string tzid;
  if (recurrence) {
    // A recurrence repeats in local time: its times are the pattern's own.
    if (zone && !allDay) {
      auto [id, component] = TimeZoneComponent(*zone, p.Text(Appt(0x8234)));
      tzid = id;
      out.timezones.emplace(id, std::move(component));
    }
    const Recurrence& r = *recurrence;
    // The pattern counts in minutes: a start date plus offsets from its midnight. With startOffset
    // 540 and endOffset 600 the event runs from 09:00 to 10:00, and an endOffset of 1500 ends at
    // 01:00 the next day.
    const std::int64_t day = UnixSecondsOfMinutes(r.startDate);
    const std::int64_t localStart = day + std::int64_t{r.startOffset} * 60;
    const std::int64_t localEnd = day + std::int64_t{r.endOffset} * 60;
    icalcomponent_add_property(e, LocalTime(icalproperty_new_dtstart, localStart, allDay, tzid));
    // DTEND is the first day after an all-day event, so it must lie at least 86400 seconds beyond
    // the start.
    icalcomponent_add_property(e, LocalTime(icalproperty_new_dtend, allDay ? std::max(localEnd, localStart + 86400) : localEnd, allDay, tzid));
    std::string rule = *RecurrenceRule(r);
    if (r.endType == 0x2021) {
      // UNTIL is inclusive and compared with occurrence starts. The start offset is added so that
      // the occurrence on the last day still falls within it.
      const std::int64_t last = UnixSecondsOfMinutes(r.endDate) + std::int64_t{r.startOffset} * 60;
      char until[64];
      // UNTIL has to match the form of DTSTART: a date for all-day events, UTC when there is a
      // TZID, else a floating time.
      if (allDay) {
        const std::tm t = UtcTime(last);
        std::snprintf(until, sizeof until, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
      } else if (!tzid.empty()) {
        // OffsetAtLocal gives minutes that are taken off to reach UTC. A last start at 09:00 with
        // offset -300 becomes 14:00Z.
        const std::tm t = UtcTime(last - std::int64_t{zone->OffsetAtLocal(last)} * 60);
        std::snprintf(until, sizeof until, "%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
      } else {
        const std::tm t = UtcTime(last);
        std::snprintf(until, sizeof until, "%04d%02d%02dT%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
      }
      rule += ";UNTIL=" + std::string(until);
    }
    icalcomponent_add_property(e, icalproperty_new_rrule(icalrecurrencetype_from_string(rule.c_str())));
    const std::set<std::uint32_t> modified(r.modified.begin(), r.modified.end());
    for (std::uint32_t d : r.deleted) {
      // A deleted day that is also listed as modified gets no EXDATE.
      if (modified.count(d)) continue;
      // An EXDATE takes effect only if it equals an occurrence's start, so the start offset is
      // added to the day, and the form and TZID are those of DTSTART.
      icalcomponent_add_property(
          e, LocalTime(icalproperty_new_exdate, UnixSecondsOfMinutes(d) + std::int64_t{r.startOffset} * 60, allDay, tzid));
    }
    AddReminder(e, p, summary, false);
    // The text is a snapshot, so whatever belongs to the series must be added to e before this
    // line.
    out.components = Text(e);
    // Each changed occurrence: its own VEVENT of the same UID.
    for (const Recurrence::Exception& x : r.exceptions) {
      Component changed(icalcomponent_new(ICAL_VEVENT_COMPONENT));
      icalcomponent* c = changed.get();
      icalcomponent_add_property(c, icalproperty_new_uid(uid.c_str()));
      AddStamps(c, p);
      // RECURRENCE-ID is the start the occurrence would have had by the rule. Together with the
      // UID it tells a calendar which one is replaced, while DTSTART below gives the new time.
      icalcomponent_add_property(c, LocalTime(icalproperty_new_recurrenceid, UnixSecondsOfMinutes(x.originalStart), allDay, tzid));
      icalcomponent_add_property(c, LocalTime(icalproperty_new_dtstart, UnixSecondsOfMinutes(x.start), allDay, tzid));
      // These are minutes, so an all-day occurrence lasts at least 1440 of them, as DTEND is
      // exclusive.
      icalcomponent_add_property(c, LocalTime(icalproperty_new_dtend, UnixSecondsOfMinutes(std::max(x.end, x.start + (allDay ? 1440u : 0u))), allDay, tzid));
      // A subject or location that the exception does not set is taken from the series.
      AddText(c, icalproperty_new_summary, x.subject ? x.subject : summary);
      AddText(c, icalproperty_new_location, x.location ? x.location : location);
      if (x.busyStatus)
        icalcomponent_add_property(c, icalproperty_new_transp(*x.busyStatus == 0 ? ICAL_TRANSP_TRANSPARENT : ICAL_TRANSP_OPAQUE));
      out.components += Text(c);
    }
    return out;
  }

  if (start) {
    if (allDay) {
      // Midnight of the local day, kept as UTC: the zone's offset, else the
      // nearest midnight, names the day.
      auto date = [&](std::int64_t utc) {
        // With an offset of 60, 23:00 UTC on 9 March is local midnight of 10 March, and that date
        // is written.
        return zone ? Fields(utc + std::int64_t{zone->OffsetAtUtc(utc)} * 60, true) : NearestDate(utc);
      };
      const icaltimetype first = date(*start);
      icalcomponent_add_property(e, icalproperty_new_dtstart(first));
      icaltimetype last = end ? date(*end) : first;
      // A missing end, or one on or before the first day, becomes the day after it. An event that
      // starts and ends on 10 March gets a DTEND of 11 March.
      if (icaltime_compare(last, first) <= 0) icaltime_adjust(&(last = first), 1, 0, 0, 0);
      icalcomponent_add_property(e, icalproperty_new_dtend(last));
    } else {
      icalcomponent_add_property(e, icalproperty_new_dtstart(Utc(*start)));
      // An end before the start is left out, as DTEND may not come before DTSTART.
      if (end && *end >= *start) icalcomponent_add_property(e, icalproperty_new_dtend(Utc(*end)));
    }
  }
  AddReminder(e, p, summary, false);
  out.components = Text(e);
  return out;
}

// Builds one VTODO. Start and due are whole dates, while the completion and the reminder are exact
// moments in UTC.
CalendarEntry TaskToICalendar(const pw::ItemContent& item) {
  const Props p(item.properties);
  CalendarEntry out;
  const auto subject = p.Text(0x0037);
  out.title = ShownSubject(subject.value_or(""));
  const std::optional<std::string> summary = subject ? std::optional<std::string>(out.title) : std::nullopt;
  Component todo(icalcomponent_new(ICAL_VTODO_COMPONENT));
  icalcomponent* t = todo.get();
  icalcomponent_add_property(t, icalproperty_new_uid(Uid(p, "task").c_str()));
  AddStamps(t, p);
  AddText(t, icalproperty_new_summary, summary);
  AddText(t, icalproperty_new_description, PlainTextBody(p));
  AddCategories(t, p);
  AddClass(t, p);
  std::optional<icaltimetype> startDate, dueDate;
  if (auto v = p.Time(Task(0x8104)); v && UnixSeconds(*v)) startDate = NearestDate(*UnixSeconds(*v));
  if (auto v = p.Time(Task(0x8105)); v && UnixSeconds(*v)) dueDate = NearestDate(*UnixSeconds(*v));
  if (startDate) icalcomponent_add_property(t, icalproperty_new_dtstart(*startDate));
  // A due date before the start would make the VTODO invalid, so the start is kept and the due
  // date left out.
  if (dueDate && (!startDate || icaltime_compare(*dueDate, *startDate) >= 0))
    icalcomponent_add_property(t, icalproperty_new_due(*dueDate));
  const std::int64_t status = p.Int(Task(0x8101)).value_or(0);
  // The explicit flag decides when it is there, even against the status. Without it, status 2
  // means complete.
  const bool complete = p.Bool(Task(0x811C)).value_or(status == 2);
  icalcomponent_add_property(t, icalproperty_new_status(complete        ? ICAL_STATUS_COMPLETED
                                                        : status == 1   ? ICAL_STATUS_INPROCESS
                                                                        : ICAL_STATUS_NEEDSACTION));
  // A completion time is written only for a complete task, so COMPLETED and STATUS do not
  // contradict each other.
  if (auto v = p.Time(Task(0x810F)); v && complete && UnixSeconds(*v))
    icalcomponent_add_property(t, icalproperty_new_completed(Utc(*UnixSeconds(*v))));
  // The stored value is a fraction, so 0.35 becomes 35. NaN and infinity are skipped, and the
  // clamp holds the rest within 0 to 100.
  if (auto percent = p.Double(Task(0x8102)); percent && std::isfinite(*percent))
    icalcomponent_add_property(t, icalproperty_new_percentcomplete(static_cast<int>(std::lround(std::clamp(*percent, 0.0, 1.0) * 100))));
  if (auto importance = p.Int(0x0017))
    icalcomponent_add_property(t, icalproperty_new_priority(*importance == 2 ? 1 : *importance == 0 ? 9 : 5));
  if (p.Binary(Task(0x8116))) {
    auto r = ParseRecurrence(*p.Binary(Task(0x8116)), false);
    auto rule = r ? RecurrenceRule(*r) : std::nullopt;
    // The rule needs a start or due date to count from. If the pattern cannot be read or has no
    // date, a loss is counted only when flag 0x8126 is set.
    if (rule && (startDate || dueDate)) icalcomponent_add_property(t, icalproperty_new_rrule(icalrecurrencetype_from_string(rule->c_str())));
    else if (p.Bool(Task(0x8126)).value_or(false)) ++out.lost;
  }
  // The task's reminder is a moment of its own, so it works for tasks without a start date.
  AddReminder(t, p, summary, true);
  out.components = Text(t);
  return out;
}

// Builds one VJOURNAL, which has a start but no end. An entry whose start is missing or unusable
// is still written, without DTSTART.
CalendarEntry JournalToICalendar(const pw::ItemContent& item) {
  const Props p(item.properties);
  CalendarEntry out;
  const auto subject = p.Text(0x0037);
  out.title = ShownSubject(subject.value_or(""));
  Component journal(icalcomponent_new(ICAL_VJOURNAL_COMPONENT));
  icalcomponent* j = journal.get();
  icalcomponent_add_property(j, icalproperty_new_uid(Uid(p, "journal").c_str()));
  AddStamps(j, p);
  if (subject) icalcomponent_add_property(j, icalproperty_new_summary(out.title.c_str()));
  AddText(j, icalproperty_new_description, PlainTextBody(p));
  // The entry's type ("Phone call") is the nearest thing to a category.
  AddCategories(j, p, p.Text(Log(0x8700)));
  AddClass(j, p);
  if (auto v = p.Time(Log(0x8706)); v && UnixSeconds(*v)) icalcomponent_add_property(j, icalproperty_new_dtstart(Utc(*UnixSeconds(*v))));
  out.components = Text(j);
  return out;
}

// Joins parts that are already serialized, so each must end with its own line break. The map gives
// every TZID once and in a fixed order, ahead of the components that refer to it.
std::string CalendarObject(const std::map<std::string, std::string>& timezones, const std::string& components,
                           const char* method) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kestrova//Kestrova export//EN\r\n";
  // A null method leaves the METHOD line out.
  if (method) out += std::string("METHOD:") + method + "\r\n";
  for (const auto& [id, component] : timezones) out += component;
  out += components;
  out += "END:VCALENDAR\r\n";
  return out;
}

}  // namespace kestrova::exporting
