#include "export/render.h"

#include <cctype>
#include <exception>

#include "export/exporter.h"
#include "export/icalendar.h"
#include "export/props.h"
#include "export/rtf_body.h"
#include "export/vcard.h"

namespace kestrova::exporting {

namespace {

// The casts matter: tolower is undefined for negative values other than EOF, and a byte above 0x7F
// is negative where char is signed.
bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// "IPM.Task" and "IPM.Task.Custom", not "IPM.TaskRequest".
bool IsClass(std::string_view cls, std::string_view base) {
  // The size test comes first, so the index is used only when a character follows the base.
  return StartsWith(cls, base) && (cls.size() == base.size() || cls[base.size()] == '.');
}

}  // namespace

ItemType TypeOfClass(std::string_view cls) {
  if (IsClass(cls, "IPM.Contact")) return ItemType::Contact;
  if (IsClass(cls, "IPM.DistList")) return ItemType::DistributionList;
  if (IsClass(cls, "IPM.Appointment")) return ItemType::Appointment;
  if (IsClass(cls, "IPM.Schedule.Meeting")) return ItemType::MeetingMessage;
  if (IsClass(cls, "IPM.Task")) return ItemType::Task;
  if (IsClass(cls, "IPM.Activity")) return ItemType::Journal;
  if (IsClass(cls, "IPM.StickyNote")) return ItemType::Note;
  return ItemType::Mail;
}

std::string LoadFormats() { return {}; }

RenderedItem RenderItem(const pstwriter::ItemContent& item) {
  const Props p(item.properties);
  RenderedItem out;
  // A missing class reads as IPM.Note, which matches no test in TypeOfClass and so ends up as
  // Mail.
  out.type = TypeOfClass(p.Text(0x001A).value_or("IPM.Note"));
  try {
    switch (out.type) {
      case ItemType::Mail:
      case ItemType::MeetingMessage: {
        std::optional<ExtraPart> calendar;
        if (out.type == ItemType::MeetingMessage) {
          const std::string cls = p.Text(0x001A).value_or("");
          // These are prefix matches, so IPM.Schedule.Meeting.Resp.Pos gives REPLY. The same
          // method goes into the part's content type and into the calendar object, as the two have
          // to agree.
          const char* method = StartsWith(cls, "IPM.Schedule.Meeting.Canceled") ? "CANCEL"
                               : StartsWith(cls, "IPM.Schedule.Meeting.Resp")   ? "REPLY"
                                                                                : "REQUEST";
          const CalendarEntry entry = AppointmentToICalendar(item);
          calendar = ExtraPart{std::string("text/calendar; method=") + method,
                               CalendarObject(entry.timezones, entry.components, method)};
        }
        MimeMessage m = BuildMimeMessage(item, calendar);
        out.bytes = std::move(m.bytes);
        out.title = std::move(m.subject);
        out.time = m.time;
        out.envelopeSender = std::move(m.envelopeSender);
        out.state = m.state;
        out.lost = m.lost;
        // Reads out.bytes because m.bytes has been moved from by now.
        out.mboxQuoting = NeedsMboxEscape(out.bytes);
        break;
      }
      case ItemType::Contact:
      case ItemType::DistributionList: {
        VCard card = out.type == ItemType::Contact ? ContactToVCard(item) : DistributionListToVCard(item);
        out.bytes = std::move(card.text);
        out.title = std::move(card.name);
        out.lost = card.lost;
        break;
      }
      case ItemType::Appointment:
      case ItemType::Task:
      case ItemType::Journal: {
        CalendarEntry entry = out.type == ItemType::Appointment ? AppointmentToICalendar(item)
                              : out.type == ItemType::Task      ? TaskToICalendar(item)
                                                                : JournalToICalendar(item);
        // Components and time zones stay apart here, without the CalendarObject wrapping that a
        // meeting's part gets.
        out.bytes = std::move(entry.components);
        out.timezones = std::move(entry.timezones);
        out.title = std::move(entry.title);
        out.lost = entry.lost;
        break;
      }
      case ItemType::Note: {
        out.title = ShownSubject(p.Text(0x0037).value_or(""));
        // A note without a body shows its title instead.
        out.bytes = PlainTextBody(p).value_or(out.title);
        if (!out.bytes.empty() && out.bytes.back() != '\n') out.bytes += "\n";
        break;
      }
    }
    // 0x0E06 replaces even the time the message builder gave; 0x3008 is asked only when there is
    // still no time.
    if (auto t = p.Time(0x0E06)) out.time = UnixSeconds(*t);
    if (!out.time)
      if (auto t = p.Time(0x3008)) out.time = UnixSeconds(*t);
  } catch (const std::exception&) {
    // The type, and whatever title or time zones were set before the throw, remain, so callers
    // have to test this flag.
    out.failed = true;
    out.bytes.clear();
  }
  return out;
}

}  // namespace kestrova::exporting
