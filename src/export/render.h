// One source item made into what an export writes: a mail into an Internet
// message, a contact or distribution list into a vCard, an appointment, task
// or journal entry into iCalendar components, a note into text. Pure and
// safe to run on several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "export/mime.h"
#include "pstwriter/item_content.h"

namespace kestrova::exporting {

enum class ItemType {
  Mail,
  MeetingMessage,  // a meeting request, cancellation or response: a mail with its text/calendar
  Contact,
  DistributionList,
  Appointment,
  Task,
  Journal,
  Note,
};

// By the message class (case does not matter): IPM.Contact, IPM.DistList,
// IPM.Appointment, IPM.Schedule.Meeting.*, IPM.Task, IPM.Activity,
// IPM.StickyNote; every other class is a mail.
ItemType TypeOfClass(std::string_view messageClass);

struct RenderedItem {
  ItemType type = ItemType::Mail;
  std::string title;  // subject or name, for file names
  // The message (mails), the vCard, the iCalendar components, the note's text.
  std::string bytes;
  std::map<std::string, std::string> timezones;  // VTIMEZONEs the components name
  std::optional<std::int64_t> time;             // Unix seconds: delivery time of a mail
  std::string envelopeSender;
  MailState state;
  bool mboxQuoting = false;  // a line of the message reads "From " (after any '>'): an mbox quotes it
  int lost = 0;          // parts the output could not carry
  bool failed = false;   // nothing could be made of the item
};

RenderedItem RenderItem(const pstwriter::ItemContent& item);

// Makes the formats ready for RenderItem and CalendarObject (a program may
// load them when it first needs them): empty, or why they cannot be.
std::string LoadFormats();

}  // namespace kestrova::exporting
