// The PST writer's session as a component ("Kestrova.PstSession"), reached
// late-bound by dispatch id like the mail writer component:
//
//   session      4 Logon (up to six arguments, all ignored)
//                0x60020001 AddPstStore(path, format code, display name)
//                0x60020016 GetFolderFromPath(folder path) -> folder
//                0x60020030 CompleteNextItem(folder path, source item):
//                  the next item added to that folder is completed from the
//                  source when it is saved (pstwriter/item_content.h; an
//                  empty text withdraws it); a source PrepareItem made is
//                  kept as it is: its text, by reference, comes back empty
//                0x60020031 CompleteFolder(folder path, source folder)
//                0x60020032 KeepFileInMemory(path, bytes) -> 1: the writer
//                  reads that path from these bytes, not from the disk
//                  (pstwriter/memory_files.h; empty bytes forget the path)
//                0x60020034 LeaveStoreIncomplete(display name, reason): the
//                  store's file is completed as "NAME (incomplete).pst" and
//                  its close fails with the reason
//   folder       0x11 Items (property get) -> item collection
//                0x60050001 Folders -> folder collection; 0x60050002 Name
//                0x60050003 HiddenItems -> the collection of the folder's
//                  associated contents (views, rules, settings)
//   folders      0x60050101 Add(name[, folder-type code]) -> folder
//   items        4 Add(item-type code) -> item
//   item         6 Save; property puts: every contact field by its dispatch
//                id (pstwriter/contact_fields.h), and UnRead, Subject, body,
//                Start, End, AllDayEvent, SenderName
//
// Member names resolve through IdOfName, without regard to case. A failure
// of a store's file arrives with the code hresult::kWriteFault. Objects
// handed out keep the session alive, so a store the session uses stays open
// while any of its folders or items is held.
#pragma once

#include <cstdint>

namespace kestrova::pstsession {

inline constexpr const char* kPstSessionProgId = "Kestrova.PstSession";

namespace dispid {
// Session.
inline constexpr std::int32_t kLogon = 4;
inline constexpr std::int32_t kAddPstStore = 0x60020001;
inline constexpr std::int32_t kGetFolderFromPath = 0x60020016;
inline constexpr std::int32_t kCompleteNextItem = 0x60020030;
inline constexpr std::int32_t kCompleteFolder = 0x60020031;
inline constexpr std::int32_t kKeepFileInMemory = 0x60020032;
inline constexpr std::int32_t kPrepareItem = 0x60020033;
inline constexpr std::int32_t kLeaveStoreIncomplete = 0x60020034;
// Folder.
inline constexpr std::int32_t kItems = 0x11;
inline constexpr std::int32_t kFolders = 0x60050001;
inline constexpr std::int32_t kName = 0x60050002;
inline constexpr std::int32_t kHiddenItems = 0x60050003;
// Folder collection.
inline constexpr std::int32_t kFoldersAdd = 0x60050101;
// Item collection.
inline constexpr std::int32_t kItemsAdd = 4;
// Item.
inline constexpr std::int32_t kSave = 6;
inline constexpr std::int32_t kBody = 0x0B;  // also the contact table's body field
inline constexpr std::int32_t kUnRead = 0x60060001;
inline constexpr std::int32_t kSubject = 0x60060002;
inline constexpr std::int32_t kStart = 0x60060003;
inline constexpr std::int32_t kEnd = 0x60060004;
inline constexpr std::int32_t kAllDayEvent = 0x60060005;
inline constexpr std::int32_t kSenderName = 0x60060006;
}  // namespace dispid

}  // namespace kestrova::pstsession
