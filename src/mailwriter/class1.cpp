/*
 * Carries late-bound calls to the PST writer: IdOfName turns a method name into a dispatch id, and
 * Invoke checks the arguments for that id, calls the method and turns what it throws into a
 * ComponentError. The methods share the one session in session_, so OutlookStart has to come
 * before those that work on a store. Items all take the same path: find the folder, add an item to
 * it, fill in its properties, then Save.
 */
#include "mailwriter/class1.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "mailwriter/date_text.h"
#include "mailwriter/folder_types.h"
#include "pstwriter/session.h"
#include "pstwriter/tags.h"

namespace kestrova::mailwriter {

using platform::ComponentError;
using platform::Variant;
namespace pw = pstwriter;

namespace {

// MSGFLAG_READ; MSGFLAG_UNSENT (0x08) stays clear.
constexpr std::int32_t kReadAndSent = 0x01;

// A new method needs an entry here and a case in Invoke; with the entry alone its name would
// resolve to an id that Invoke then refuses.
constexpr std::pair<const char*, std::int32_t> kMethods[] = {
    {"OutlookStart", dispid::kOutlookStart}, {"CreatePST", dispid::kCreatePST},
    {"FolderCreate", dispid::kFolderCreate}, {"MailSave", dispid::kMailSave},
    {"CalendarSave", dispid::kCalendarSave}, {"Add_journal", dispid::kAdd_journal},
    {"Add_notes", dispid::kAdd_notes},       {"Add_task", dispid::kAdd_task},
    {"OutlookRelease", dispid::kOutlookRelease},
};

// This form of std::equal also compares the lengths, so "Add_" does not match "Add_notes". The
// casts matter because std::tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The arguments of one call, checked against the method's parameters.
class Arguments {
 public:
  // Both checks run before the method is entered, so a wrong count or a null pointer fails with
  // nothing written. Only a reference to the vector is kept, so the vector has to outlive this
  // object.
  Arguments(std::vector<Variant*>& arguments, std::size_t expected, const char* method) : args_(arguments) {
    if (args_.size() != expected)
      throw ComponentError(std::string(method) + " takes " + std::to_string(expected) + " arguments, not " +
                           std::to_string(args_.size()));
    for (Variant* a : args_)
      if (!a) throw ComponentError(std::string(method) + ": a missing argument reference");
  }

  // A text parameter by reference; an argument holding nothing is an empty text.
  std::string& Text(std::size_t i, const char* name) {
    // The empty variant is changed in place, because the methods take a std::string by reference
    // and need a real one to refer to. The caller's variant holds an empty text afterwards.
    Variant& v = *args_[i];
    if (std::holds_alternative<std::monostate>(v)) v = std::string();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    throw ComponentError(std::string("the parameter ") + name + " must be a text");
  }

  std::int16_t Int16(std::size_t i, const char* name) {
    const Variant& v = *args_[i];
    if (auto* n = std::get_if<std::int16_t>(&v)) return *n;
    // A 32-bit value passes only if it fits: 32767 is taken, 32768 falls through to the error.
    if (auto* n = std::get_if<std::int32_t>(&v); n && *n >= -32768 && *n <= 32767) return static_cast<std::int16_t>(*n);
    if (std::holds_alternative<std::monostate>(v)) return 0;
    throw ComponentError(std::string("the parameter ") + name + " must be a 16-bit integer");
  }

 private:
  std::vector<Variant*>& args_;
};

// Keeps a date that was not given apart from one that is wrong: an empty text gives nothing and
// the caller leaves the date unset, while a text that does not parse throws. A text of blanks
// alone is not empty, so it throws too.
std::optional<DateText> DateOf(const std::string& text, const char* parameter) {
  if (text.empty()) return std::nullopt;
  auto date = ParseDateText(text);
  if (!date) throw ComponentError(std::string(parameter) + " is not a date: \"" + text + "\"");
  return date;
}

// The parts of a list whose entries are each followed by ";" (the last one
// may go without); empty parts are skipped.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < list.size()) {
    // For "a;;b" the ends found are 1, 2 and 4, which gives "a", nothing and "b"; the position
    // then becomes 5, past the size, and the loop stops.
    std::size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) parts.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

}  // namespace

// Defined here because the header only declares Session, and std::unique_ptr needs the complete
// type to destroy it.
Class1::Class1() = default;
Class1::~Class1() = default;

std::int32_t Class1::IdOfName(std::string_view name) {
  for (const auto& [methodName, id] : kMethods)
    if (SameName(name, methodName)) return id;
  throw ComponentError("_Class1 has no member named " + std::string(name));
}

Variant Class1::Invoke(std::int32_t dispatchId, std::vector<Variant*> arguments) {
  try {
    switch (dispatchId) {
      case dispid::kOutlookStart: {
        Arguments args(arguments, 0, "OutlookStart");
        OutlookStart();
        return {};
      }
      case dispid::kCreatePST: {
        Arguments args(arguments, 2, "CreatePST");
        return CreatePST(args.Text(0, "PstPath"), args.Text(1, "PstDisplayName"));
      }
      case dispid::kFolderCreate: {
        Arguments args(arguments, 1, "FolderCreate");
        return FolderCreate(args.Text(0, "FolderPath"));
      }
      case dispid::kMailSave: {
        Arguments args(arguments, 10, "MailSave");
        // MailSave takes the body type by reference while Int16 returns a value, so the number
        // needs a variable of its own.
        std::int16_t bodyType = args.Int16(7, "sBodyType");
        return MailSave(args.Text(0, "FolderPath"), args.Text(1, "sSubject"), args.Text(2, "sReceipentsName"),
                        args.Text(3, "sFromUserName"), args.Text(4, "sRecivedTime"), args.Text(5, "sAttachment"),
                        args.Text(6, "sBody"), bodyType, args.Text(8, "sCCName"), args.Text(9, "sBCCName"));
      }
      case dispid::kCalendarSave: {
        Arguments args(arguments, 5, "CalendarSave");
        return CalendarSave(args.Text(0, "FolderName"), args.Text(1, "sCalSubject"), args.Text(2, "sCalBody"),
                            args.Text(3, "sStartTime"), args.Text(4, "sEndTime"));
      }
      case dispid::kAdd_journal: {
        Arguments args(arguments, 4, "Add_journal");
        return Add_journal(args.Text(0, "FolderName"), args.Text(1, "body"), args.Text(2, "common_name"),
                           args.Text(3, "proc_subject"));
      }
      case dispid::kAdd_notes: {
        Arguments args(arguments, 2, "Add_notes");
        return Add_notes(args.Text(0, "FolderName"), args.Text(1, "body"));
      }
      case dispid::kAdd_task: {
        Arguments args(arguments, 4, "Add_task");
        return Add_task(args.Text(0, "FolderName"), args.Text(1, "body"), args.Text(2, "SenderName"),
                        args.Text(3, "SubjectName"));
      }
      case dispid::kOutlookRelease: {
        Arguments args(arguments, 0, "OutlookRelease");
        OutlookRelease();
        return {};
      }
      default: {
        char text[16];
        // "0x", eight hex digits and the terminator take 11 of the 16 bytes.
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(dispatchId));
        throw ComponentError(std::string("_Class1 has no member with the dispatch id ") + text);
      }
    }
  } catch (const ComponentError&) {
    // Has to stand before the general handler, so that an error that already carries its code
    // passes on unchanged instead of being wrapped again.
    throw;
  } catch (const pw::PstFileError& e) {
    // Only CreatePST gives EEXIST its own code, which tells the caller that another path may work;
    // from other methods the same error is a write fault.
    if (dispatchId == dispid::kCreatePST && e.error() == EEXIST) throw ComponentError(e.what(), kFileExists);
    throw ComponentError(e.what(), platform::hresult::kWriteFault);
  } catch (const std::exception& e) {
    throw ComponentError(e.what());
  }
}

// The store methods reach the writer through here, so a call before OutlookStart or after
// OutlookRelease ends in this error and not in a null dereference.
pw::Session& Class1::session() {
  if (!session_) throw ComponentError("no session: OutlookStart has not been called");
  return *session_;
}

pw::Folder& Class1::FolderOf(const std::string& path) { return session().FolderFromPath(path); }

void Class1::OutlookStart() {
  auto session = std::make_unique<pw::Session>();
  session->Logon();
  // Stored only after Logon has returned, so a logon that throws leaves session_ as it was.
  session_ = std::move(session);
}

std::string Class1::CreatePST(std::string& PstPath, std::string& PstDisplayName) {
  session().AddPstStore(PstPath, pw::store_format::kUnicodePst, PstDisplayName);
  return {};
}

std::string Class1::FolderCreate(std::string& FolderPath) {
  // Splits at the last backslash: "\\Store\Inbox\Work" gives the parent "\\Store\Inbox" and the
  // name "Work". Without a backslash both parts are empty.
  const std::size_t p = FolderPath.rfind('\\');
  const std::string parentPath = p == std::string::npos ? std::string() : FolderPath.substr(0, p);
  const std::string name = p == std::string::npos ? std::string() : FolderPath.substr(p + 1);
  // Looked up before the name is tested, so a failing lookup is reported for "Deleted Items" as
  // well.
  pw::Folder& parent = FolderOf(parentPath);
  if (name != kDeletedItemsName) parent.AddSubfolder(name, FolderTypeOfName(name));
  return {};
}

std::string Class1::MailSave(std::string& FolderPath, std::string& sSubject, std::string& sReceipentsName,
                             std::string& sFromUserName, std::string& sRecivedTime, std::string& sAttachment,
                             std::string& sBody, std::int16_t& sBodyType, std::string& sCCName,
                             std::string& sBCCName) {
  pw::Item mail = FolderOf(FolderPath).AddItem(pw::item_type::kMail);
  // A message made ready ahead is written as it was made: nothing put below
  // would be used.
  if (mail.madeReady()) {
    mail.Save();
    return {};
  }
  // The two flags: the message has been read, and it has been sent (it is
  // no draft waiting in the Outbox).
  mail.SetInt32(pw::tag::kMessageFlags, kReadAndSent);
  // The sFromUserName argument is passed on as the message file to import. The import comes before
  // the setters below, so the values given as arguments are applied after whatever it brings.
  mail.ImportMessageFile(sFromUserName, pw::message_format::kInternetMessage);

  mail.SetSubject(sSubject);
  // Copy lists name one person each between the ";" separators.
  const std::pair<const std::string*, std::pair<std::uint32_t, int>> copies[] = {
      {&sCCName, {pw::tag::kDisplayCc, pw::recipient_type::kCc}},
      {&sBCCName, {pw::tag::kDisplayBcc, pw::recipient_type::kBcc}}};
  // The display text keeps the list as given, separators included, while recipients are added one
  // by one. An empty list sets neither.
  for (const auto& [text, target] : copies) {
    if (text->empty()) continue;
    mail.SetString(target.first, *text);
    for (const std::string& person : SplitList(*text)) {
      // "Ann; Bob" splits into "Ann" and " Bob"; the blank in front is cut off here, and a part
      // made of blanks alone adds nobody.
      const auto first = person.find_first_not_of(' ');
      if (first != std::string::npos) mail.AddRecipient(std::string_view(person).substr(first), target.second);
    }
  }

  if (!sBody.empty()) {
    // 0 means plain text and any other number HTML; an argument holding nothing arrives as 0.
    if (sBodyType == 0) mail.SetBody(sBody);
    else mail.SetHtmlBody(sBody);
  }
  // One recipient per ";"-separated part, as for the copy lists.
  for (const std::string& person : SplitList(sReceipentsName)) {
    const auto first = person.find_first_not_of(' ');
    if (first != std::string::npos) mail.AddRecipient(std::string_view(person).substr(first), pw::recipient_type::kTo);
  }
  // Unlike the names, paths keep their leading blanks, which a file name may have.
  for (const std::string& path : SplitList(sAttachment)) mail.AddAttachmentFromFile(path);

  // One time serves as both delivery and submit time. A text that is no date throws here, before
  // Save is reached.
  if (const auto received = DateOf(sRecivedTime, "sRecivedTime")) {
    mail.SetDeliveryTime(received->fileTime);
    mail.SetSubmitTime(received->fileTime);
  }
  mail.Save();
  return {};
}

std::string Class1::CalendarSave(std::string& FolderName, std::string& sCalSubject, std::string& sCalBody,
                                 std::string& sStartTime, std::string& sEndTime) {
  pw::Item appointment = FolderOf(FolderName).AddItem(pw::item_type::kAppointment);
  appointment.SetUnread(true);
  appointment.SetSubject(sCalSubject);
  if (!sCalBody.empty()) appointment.SetBody(sCalBody);
  // Both texts are parsed before either is used, so a wrong end throws even when no start is
  // given. Without a start, a valid end is not used.
  const auto start = DateOf(sStartTime, "sStartTime");
  const auto end = DateOf(sEndTime, "sEndTime");
  if (start) {
    // Dates without a time of day mark an event lasting whole days.
    const bool allDay = !start->hasTime && (!end || !end->hasTime);
    appointment.SetStart(start->fileTime);
    appointment.SetAllDayEvent(allDay);
    // An end that is not later than the start is dropped, not refused: with the start "5/3/2024
    // 9.00" the end "5/3/2024" means midnight, nine hours earlier, and is left out.
    if (end && end->fileTime > start->fileTime) appointment.SetEnd(end->fileTime);
  }
  appointment.Save();
  return {};
}

void Class1::SaveSimpleItem(const std::string& folderPath, int itemType, const std::string& body,
                            const std::string& senderName, const std::string& subject) {
  pw::Item item = FolderOf(folderPath).AddItem(itemType);
  if (!body.empty()) item.SetBody(body);
  if (!senderName.empty()) item.SetSender(senderName, "");
  if (!subject.empty()) item.SetSubject(subject);
  item.Save();
}

std::string Class1::Add_journal(std::string& FolderName, std::string& body, std::string& common_name,
                                std::string& proc_subject) {
  // common_name goes in as the sender and proc_subject as the subject.
  SaveSimpleItem(FolderName, pw::item_type::kJournal, body, common_name, proc_subject);
  return {};
}

std::string Class1::Add_notes(std::string& FolderName, std::string& body) {
  // The two empty texts leave sender and subject unset, so a note gets its body alone.
  SaveSimpleItem(FolderName, pw::item_type::kNote, body, "", "");
  return {};
}

std::string Class1::Add_task(std::string& FolderName, std::string& body, std::string& SenderName,
                             std::string& SubjectName) {
  SaveSimpleItem(FolderName, pw::item_type::kTask, body, SenderName, SubjectName);
  return {};
}

void Class1::OutlookRelease() {
  // Ending the session completes the files of the stores no other session
  // uses; a failure to complete one is reported.
  const std::unique_ptr<pw::Session> session = std::move(session_);
  // session_ was emptied by the move, so even when End throws the component is back to having no
  // session, and the local pointer frees the old one. A second release finds nothing and does
  // nothing.
  if (session) session->End();
}

}  // namespace kestrova::mailwriter
