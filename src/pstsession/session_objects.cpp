#include "pstsession/session_objects.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "mailwriter/date_text.h"
#include "platform/component_export.h"
#include "pstwriter/contact_fields.h"
#include "pstwriter/memory_files.h"
#include "pstwriter/session.h"

namespace kestrova::pstsession {

using platform::ComponentError;
using platform::DispatchObject;
using platform::Variant;
namespace pw = pstwriter;

namespace {

struct Member {
  const char* name;
  std::int32_t id;
};

// The cast to unsigned keeps ids with the top bit set readable: -1 comes out as 0xFFFFFFFF. The
// result takes ten characters and a terminator, so it fits in the 16 bytes.
std::string IdText(std::int32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
  return text;
}

// Searches the table from the front and throws when nothing matches, so a caller of IdOfName never
// gets a made-up id. N is deduced from the array, so a table can grow without a count to keep in
// step.
template <std::size_t N>
std::int32_t IdIn(const Member (&members)[N], std::string_view name, const char* what) {
  for (const Member& m : members)
    if (platform::SameProgId(name, m.name)) return m.id;
  throw ComponentError(std::string(what) + " has no member named " + std::string(name));
}

// Marked noreturn so that a switch can end in it without a return value after it, as
// FolderObject::Invoke does.
[[noreturn]] void NoMember(const char* what, std::int32_t id) {
  throw ComponentError(std::string(what) + " has no member with the dispatch id " + IdText(id));
}

// Both bounds are inclusive. It counts the pointers only: a null pointer in the list still counts
// as an argument and is dealt with by Arg.
void RequireCount(const std::vector<Variant*>& args, std::size_t min, std::size_t max, const char* member) {
  if (args.size() < min || args.size() > max)
    throw ComponentError(std::string(member) + ": wrong number of arguments (" + std::to_string(args.size()) + ")");
}

// An index past the end and a null pointer both yield the same static empty Variant, so the
// reference returned is valid in either case and optional arguments need no test of their own.
const Variant& Arg(const std::vector<Variant*>& args, std::size_t i) {
  static const Variant kNothing;
  return i < args.size() && args[i] ? *args[i] : kNothing;
}

// A text argument where it stands (an item source can be large); nothing is an empty text.
const std::string& TextRef(const std::vector<Variant*>& args, std::size_t i, const char* member) {
  // Static because a reference to it is returned. Otherwise the reference points into the caller's
  // Variant and is good only while that argument lives and is left unchanged.
  static const std::string kEmpty;
  const Variant& v = Arg(args, i);
  if (std::holds_alternative<std::monostate>(v)) return kEmpty;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  throw ComponentError(std::string(member) + " takes a text");
}

// Copies the text, for callers that need a string of their own; TextRef is the one to use for
// large arguments.
std::string TextArg(const std::vector<Variant*>& args, std::size_t i, const char* member) {
  return TextRef(args, i, member);
}

// Accepts both integer widths and widens the 16-bit one. A bool or a number written as text is
// refused, not converted.
std::int32_t IntArg(const std::vector<Variant*>& args, std::size_t i, const char* member) {
  const Variant& v = Arg(args, i);
  if (auto* n = std::get_if<std::int32_t>(&v)) return *n;
  if (auto* n = std::get_if<std::int16_t>(&v)) return *n;
  throw ComponentError(std::string(member) + " takes an integer");
}

bool FlagArg(const std::vector<Variant*>& args, std::size_t i, const char* member) {
  const Variant& v = Arg(args, i);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  // Integers count as flags too: 0 is false and any other value, such as -1 or 1, is true. The
  // type is tested first, so IntArg cannot throw here.
  if (std::holds_alternative<std::int32_t>(v) || std::holds_alternative<std::int16_t>(v))
    return IntArg(args, i, member) != 0;
  throw ComponentError(std::string(member) + " takes true or false");
}

std::uint64_t DateArg(const std::vector<Variant*>& args, std::size_t i, const char* member) {
  // A missing date reaches the parser as an empty text, since TextArg reads nothing as empty. The
  // text is kept in a local so that the error can quote it.
  const std::string text = TextArg(args, i, member);
  const auto date = mailwriter::ParseDateText(text);
  if (!date) throw ComponentError(std::string(member) + ": not a date: \"" + text + "\"");
  return date->fileTime;
}

// Every library failure reaches the caller as a ComponentError.
template <typename F>
Variant Guarded(F&& f) {
  // Handlers are tried in order, so the specific ones stand before std::exception. A
  // ComponentError is rethrown untouched to keep the code it carries, and a PstFileError gets
  // kWriteFault so that the caller can tell a failing store file from a bad call.
  try {
    return f();
  } catch (const ComponentError&) {
    throw;
  } catch (const pw::PstFileError& e) {
    throw ComponentError(e.what(), platform::hresult::kWriteFault);
  } catch (const std::exception& e) {
    throw ComponentError(e.what());
  }
}

using SessionRef = std::shared_ptr<pw::Session>;

class ItemObject : public DispatchObject {
 public:
  ItemObject(SessionRef session, pw::Item item) : session_(std::move(session)), item_(std::move(item)) {}

  std::int32_t IdOfName(std::string_view name) override {
    static const Member kMembers[] = {{"Save", dispid::kSave},       {"UnRead", dispid::kUnRead},
                                      {"Subject", dispid::kSubject}, {"body", dispid::kBody},
                                      {"Start", dispid::kStart},     {"End", dispid::kEnd},
                                      {"AllDayEvent", dispid::kAllDayEvent},
                                      {"SenderName", dispid::kSenderName}};
    return IdIn(kMembers, name, "an item");
  }

  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    return Guarded([&]() -> Variant {
      if (id == dispid::kSave) {
        // Save is handled before the common argument check because it takes no argument, while
        // every other member of an item takes exactly one.
        RequireCount(args, 0, 0, "Save");
        item_.Save();
        return {};
      }
      RequireCount(args, 1, 1, "a property put");
      // The body has an id in the name table but no case here: 0x0B falls to the default, is found
      // in the contact table and is written there under the body tag.
      switch (id) {
        case dispid::kUnRead: item_.SetUnread(FlagArg(args, 0, "UnRead")); return {};
        case dispid::kSubject: item_.SetSubject(TextArg(args, 0, "Subject")); return {};
        case dispid::kStart: item_.SetStart(DateArg(args, 0, "Start")); return {};
        case dispid::kEnd: item_.SetEnd(DateArg(args, 0, "End")); return {};
        case dispid::kAllDayEvent: item_.SetAllDayEvent(FlagArg(args, 0, "AllDayEvent")); return {};
        case dispid::kSenderName: item_.SetSender(TextArg(args, 0, "SenderName"), ""); return {};
        default: break;
      }
      // Asking first gives an unknown id the same kind of error as the other objects give, before
      // PutContactField would throw its own.
      if (!pw::ContactFieldOf(static_cast<std::uint32_t>(id))) NoMember("an item", id);
      const Variant& value = Arg(args, 0);
      // Integers go to the integer overload, which stores the gender as a number and other fields
      // as digits. Anything else has to be a text or nothing, or TextArg throws.
      if (std::holds_alternative<std::int32_t>(value) || std::holds_alternative<std::int16_t>(value))
        pw::PutContactField(item_, static_cast<std::uint32_t>(id), IntArg(args, 0, "a contact field"));
      else
        pw::PutContactField(item_, static_cast<std::uint32_t>(id), TextArg(args, 0, "a contact field"));
      return {};
    });
  }

 private:
  SessionRef session_;  // keeps the item's store open
  // Declared after session_, so it is destroyed first, while the session is still held.
  pw::Item item_;
};

class ItemsObject : public DispatchObject {
 public:
  // The same class serves a folder's normal and associated contents; the flag only decides which
  // of the two add calls Invoke makes.
  ItemsObject(SessionRef session, pw::Folder& folder, bool associated = false)
      : session_(std::move(session)), folder_(folder), associated_(associated) {}

  std::int32_t IdOfName(std::string_view name) override {
    static const Member kMembers[] = {{"Add", dispid::kItemsAdd}};
    return IdIn(kMembers, name, "an item collection");
  }

  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    // This check can stand outside Guarded because NoMember throws a ComponentError already.
    if (id != dispid::kItemsAdd) NoMember("an item collection", id);
    return Guarded([&]() -> Variant {
      RequireCount(args, 0, 1, "Add");
      // Without an argument a mail item is made. An argument that is present must be an integer,
      // as a null one is not replaced by the default.
      const std::int32_t type = args.empty() ? pw::item_type::kMail : IntArg(args, 0, "Add");
      return platform::Object(
          std::make_shared<ItemObject>(session_, associated_ ? folder_.AddAssociatedItem(type) : folder_.AddItem(type)));
    });
  }

 private:
  SessionRef session_;
  // A plain reference that does not own the folder; the session is held beside it for as long as
  // this object lives.
  pw::Folder& folder_;
  bool associated_;
};

class FolderObject;

class FoldersObject : public DispatchObject {
 public:
  FoldersObject(SessionRef session, pw::Folder& folder) : session_(std::move(session)), folder_(folder) {}

  std::int32_t IdOfName(std::string_view name) override {
    static const Member kMembers[] = {{"Add", dispid::kFoldersAdd}};
    return IdIn(kMembers, name, "a folder collection");
  }

  // Defined after FolderObject, because it creates one and needs the complete type, while
  // FolderObject in turn creates this class.
  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override;

 private:
  SessionRef session_;
  pw::Folder& folder_;
};

class FolderObject : public DispatchObject {
 public:
  FolderObject(SessionRef session, pw::Folder& folder) : session_(std::move(session)), folder_(folder) {}

  std::int32_t IdOfName(std::string_view name) override {
    static const Member kMembers[] = {
        {"Items", dispid::kItems}, {"Folders", dispid::kFolders}, {"Name", dispid::kName},
        {"HiddenItems", dispid::kHiddenItems}};
    return IdIn(kMembers, name, "a folder");
  }

  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    // Members of a folder are read-only properties, so any argument is refused, even before the id
    // is looked at.
    RequireCount(args, 0, 0, "a folder property");
    switch (id) {
      // Each read makes a new wrapper around the same pw::Folder, so two collections got from one
      // folder add to the same place.
      case dispid::kItems: return platform::Object(std::make_shared<ItemsObject>(session_, folder_));
      case dispid::kHiddenItems: return platform::Object(std::make_shared<ItemsObject>(session_, folder_, true));
      case dispid::kFolders: return platform::Object(std::make_shared<FoldersObject>(session_, folder_));
      case dispid::kName: return folder_.name();
      default: NoMember("a folder", id);
    }
  }

 private:
  SessionRef session_;
  pw::Folder& folder_;
};

// Adds a subfolder and returns it wrapped with the shared session, so that it can be used to add
// items or deeper folders at once. The folder type is optional and falls back to kOther.
Variant FoldersObject::Invoke(std::int32_t id, std::vector<Variant*> args) {
  if (id != dispid::kFoldersAdd) NoMember("a folder collection", id);
  return Guarded([&]() -> Variant {
    RequireCount(args, 1, 2, "Add");
    const std::string name = TextArg(args, 0, "Add");
    const std::int32_t type = args.size() > 1 ? IntArg(args, 1, "Add") : pw::folder_type::kOther;
    return platform::Object(std::make_shared<FolderObject>(session_, folder_.AddSubfolder(name, type)));
  });
}

}  // namespace

// The creatable session object.
class SessionObject : public DispatchObject {
 public:
  // Every session object starts a pw::Session of its own; the folders and items reached from it
  // share that one.
  SessionObject() : session_(std::make_shared<pw::Session>()) {}

  std::int32_t IdOfName(std::string_view name) override {
    static const Member kMembers[] = {{"Logon", dispid::kLogon},
                                      {"AddPstStore", dispid::kAddPstStore},
                                      {"GetFolderFromPath", dispid::kGetFolderFromPath},
                                      {"CompleteNextItem", dispid::kCompleteNextItem},
                                      {"CompleteFolder", dispid::kCompleteFolder},
                                      {"KeepFileInMemory", dispid::kKeepFileInMemory},
                                      {"PrepareItem", dispid::kPrepareItem},
                                      {"LeaveStoreIncomplete", dispid::kLeaveStoreIncomplete}};
    return IdIn(kMembers, name, "a session");
  }

  Variant Invoke(std::int32_t id, std::vector<Variant*> args) override {
    return Guarded([&]() -> Variant {
      switch (id) {
        case dispid::kLogon:
          RequireCount(args, 0, 6, "Logon");
          session_->Logon();
          return {};
        case dispid::kAddPstStore:
          RequireCount(args, 3, 3, "AddPstStore");
          session_->AddPstStore(TextArg(args, 0, "AddPstStore"), IntArg(args, 1, "AddPstStore"),
                                TextArg(args, 2, "AddPstStore"));
          return {};
        case dispid::kGetFolderFromPath: {
          RequireCount(args, 1, 1, "GetFolderFromPath");
          pw::Folder& folder = session_->FolderFromPath(TextArg(args, 0, "GetFolderFromPath"));
          return platform::Object(std::make_shared<FolderObject>(session_, folder));
        }
        case dispid::kCompleteNextItem:
          RequireCount(args, 2, 2, "CompleteNextItem");
          // A message made ready goes to the writer as it is, by reference:
          // it keeps the bytes, and the text comes back empty.
          if (auto* source = args[1] ? std::get_if<std::string>(args[1]) : nullptr)
            session_->CompleteNextItemTaking(TextRef(args, 0, "CompleteNextItem"), *source);
          else
            session_->CompleteNextItem(TextRef(args, 0, "CompleteNextItem"), TextRef(args, 1, "CompleteNextItem"));
          return {};
        case dispid::kCompleteFolder:
          RequireCount(args, 2, 2, "CompleteFolder");
          session_->CompleteFolder(TextRef(args, 0, "CompleteFolder"), TextRef(args, 1, "CompleteFolder"));
          return {};
        case dispid::kPrepareItem:
          // Made on the caller's thread, whichever it is: it touches nothing
          // of this session.
          RequireCount(args, 2, 2, "PrepareItem");
          return pw::Session::PrepareItem(TextRef(args, 0, "PrepareItem"), TextRef(args, 1, "PrepareItem"));
        case dispid::kKeepFileInMemory:
          RequireCount(args, 2, 2, "KeepFileInMemory");
          pw::KeepFileInMemory(TextArg(args, 0, "KeepFileInMemory"), TextArg(args, 1, "KeepFileInMemory"));
          return std::int32_t{1};
        case dispid::kLeaveStoreIncomplete:
          RequireCount(args, 2, 2, "LeaveStoreIncomplete");
          session_->LeaveStoreIncomplete(TextArg(args, 0, "LeaveStoreIncomplete"), TextArg(args, 1, "LeaveStoreIncomplete"));
          return {};
        default: NoMember("a session", id);
      }
    });
  }

 private:
  SessionRef session_;
};

}  // namespace kestrova::pstsession

extern "C" {

KESTROVA_COMPONENT_EXPORT int kestrova_register_server(const char* libraryPath, const char* registryFile) {
  return kestrova::platform::RegisterComponentClass(kestrova::pstsession::kPstSessionProgId, libraryPath,
                                                    registryFile);
}

KESTROVA_COMPONENT_EXPORT int kestrova_unregister_server(const char* registryFile) {
  return kestrova::platform::UnregisterComponentClass(kestrova::pstsession::kPstSessionProgId, registryFile);
}

// The program id asked for is passed on together with the one this library serves, and the object
// made is a SessionObject.
KESTROVA_COMPONENT_EXPORT kestrova::platform::DispatchObject* kestrova_create_object(const char* progId) {
  return kestrova::platform::CreateComponentObject<kestrova::pstsession::SessionObject>(
      progId, kestrova::pstsession::kPstSessionProgId);
}

// The pointer has to come from kestrova_create_object, and null does nothing. The session itself
// may outlive this call, since folder and item objects still held share it.
KESTROVA_COMPONENT_EXPORT void kestrova_destroy_object(kestrova::platform::DispatchObject* object) { delete object; }

}  // extern "C"

KESTROVA_COMPONENT_BUILD_ID
