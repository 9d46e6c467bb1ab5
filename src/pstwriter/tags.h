// Property tags the writer sets itself. Callers may put any other tag.
#pragma once

#include <cstdint>

namespace kestrova::pstwriter::tag {

// Names for the 32-bit property tags, each made of a property id in the high 16 bits and a value
// type in the low 16. For example 0x0037001F is id 0x0037 with type 0x001F. Five types occur here:
// 0x0003 is a 32-bit integer, 0x000B a boolean, 0x001F a UTF-16 string, 0x0040 a 64-bit time and
// 0x0102 binary. The type is part of the tag, so a value must be stored in the form its low half
// tells.
inline constexpr std::uint32_t kImportance = 0x00170003;
inline constexpr std::uint32_t kMessageClass = 0x001A001F;
inline constexpr std::uint32_t kSensitivity = 0x00360003;
inline constexpr std::uint32_t kSubject = 0x0037001F;
// Type 0x0040 is a FILETIME: 100-nanosecond steps since 1601 in UTC, eight bytes wide.
// ContentsTableLayout gives this tag an 8-byte cell for that reason.
inline constexpr std::uint32_t kClientSubmitTime = 0x00390040;
inline constexpr std::uint32_t kStartDate = 0x00600040;
inline constexpr std::uint32_t kEndDate = 0x00610040;
inline constexpr std::uint32_t kTransportMessageHeaders = 0x007D001F;
// The list is not strictly sorted: id 0x003B stands here after 0x007D. Code that needs tags in
// rising order must sort them itself.
inline constexpr std::uint32_t kSentRepresentingSearchKey = 0x003B0102;
inline constexpr std::uint32_t kSentRepresentingEntryId = 0x00410102;
inline constexpr std::uint32_t kSentRepresentingName = 0x0042001F;
inline constexpr std::uint32_t kSentRepresentingAddressType = 0x0064001F;
inline constexpr std::uint32_t kSentRepresentingEmailAddress = 0x0065001F;
inline constexpr std::uint32_t kConversationTopic = 0x0070001F;
inline constexpr std::uint32_t kSenderEntryId = 0x0C190102;
inline constexpr std::uint32_t kSenderName = 0x0C1A001F;
inline constexpr std::uint32_t kSenderSearchKey = 0x0C1D0102;
inline constexpr std::uint32_t kSenderAddressType = 0x0C1E001F;
inline constexpr std::uint32_t kSenderEmailAddress = 0x0C1F001F;
inline constexpr std::uint32_t kRecipientType = 0x0C150003;
inline constexpr std::uint32_t kDisplayBcc = 0x0E02001F;
inline constexpr std::uint32_t kDisplayCc = 0x0E03001F;
inline constexpr std::uint32_t kDisplayTo = 0x0E04001F;
inline constexpr std::uint32_t kMessageDeliveryTime = 0x0E060040;
inline constexpr std::uint32_t kMessageFlags = 0x0E070003;
inline constexpr std::uint32_t kMessageSize = 0x0E080003;
// A boolean takes one byte in a table row, as the width of 1 for 0x0E0F000B in
// RecipientTemplateLayout shows.
inline constexpr std::uint32_t kResponsibility = 0x0E0F000B;
inline constexpr std::uint32_t kMessageStatus = 0x0E170003;
inline constexpr std::uint32_t kAttachSize = 0x0E200003;
inline constexpr std::uint32_t kAttachNumber = 0x0E210003;
inline constexpr std::uint32_t kRecordKey = 0x0FF90102;
inline constexpr std::uint32_t kObjectType = 0x0FFE0003;
inline constexpr std::uint32_t kEntryId = 0x0FFF0102;
inline constexpr std::uint32_t kBody = 0x1000001F;
// Binary, unlike kBody: the HTML is kept as bytes in its own character set, which
// kInternetCodepage names, and not as UTF-16.
inline constexpr std::uint32_t kHtml = 0x10130102;
inline constexpr std::uint32_t kInternetMessageId = 0x1035001F;
inline constexpr std::uint32_t kNativeBody = 0x10160003;
// RecipientTableLayout adds this tag, kSmtpAddress and kRecipientDisplayName to the template's
// columns. It spells them as plain numbers, so a change here has to be made there too.
inline constexpr std::uint32_t kRowId = 0x30000003;
inline constexpr std::uint32_t kDisplayName = 0x3001001F;
inline constexpr std::uint32_t kAddressType = 0x3002001F;
inline constexpr std::uint32_t kEmailAddress = 0x3003001F;
inline constexpr std::uint32_t kCreationTime = 0x30070040;
inline constexpr std::uint32_t kLastModificationTime = 0x30080040;
inline constexpr std::uint32_t kSearchKey = 0x300B0102;
inline constexpr std::uint32_t kValidFolderMask = 0x35DF0003;
inline constexpr std::uint32_t kIpmSubtreeEntryId = 0x35E00102;
inline constexpr std::uint32_t kIpmOutboxEntryId = 0x35E20102;
inline constexpr std::uint32_t kIpmWastebasketEntryId = 0x35E30102;
inline constexpr std::uint32_t kIpmSentMailEntryId = 0x35E40102;
inline constexpr std::uint32_t kFinderEntryId = 0x35E70102;
// This tag and the next two are columns of HierarchyTableLayout as well, again written there as
// numbers.
inline constexpr std::uint32_t kContentCount = 0x36020003;
inline constexpr std::uint32_t kContentUnreadCount = 0x36030003;
inline constexpr std::uint32_t kSubfolders = 0x360A000B;
inline constexpr std::uint32_t kContainerClass = 0x3613001F;
inline constexpr std::uint32_t kIpmAppointmentEntryId = 0x36D00102;
inline constexpr std::uint32_t kIpmContactEntryId = 0x36D10102;
inline constexpr std::uint32_t kIpmJournalEntryId = 0x36D20102;
inline constexpr std::uint32_t kIpmNoteEntryId = 0x36D30102;
inline constexpr std::uint32_t kIpmTaskEntryId = 0x36D40102;
inline constexpr std::uint32_t kIpmDraftsEntryId = 0x36D70102;
// The type half matters here: with 0x0102 the attachment is held as plain bytes, while an embedded
// message uses the same id 0x3701 with the object type 0x000D.
inline constexpr std::uint32_t kAttachDataBinary = 0x37010102;
inline constexpr std::uint32_t kAttachExtension = 0x3703001F;
inline constexpr std::uint32_t kAttachFilename = 0x3704001F;
inline constexpr std::uint32_t kAttachMethod = 0x37050003;
inline constexpr std::uint32_t kAttachLongFilename = 0x3707001F;
inline constexpr std::uint32_t kRenderingPosition = 0x370B0003;
inline constexpr std::uint32_t kAttachMimeTag = 0x370E001F;
inline constexpr std::uint32_t kAttachContentId = 0x3712001F;
inline constexpr std::uint32_t kAttachFlags = 0x37140003;
inline constexpr std::uint32_t kDisplayType = 0x39000003;
inline constexpr std::uint32_t kSmtpAddress = 0x39FE001F;
inline constexpr std::uint32_t kSevenBitDisplayName = 0x39FF001F;
inline constexpr std::uint32_t kSendRichInfo = 0x3A40000B;
inline constexpr std::uint32_t kInternetCodepage = 0x3FDE0003;
inline constexpr std::uint32_t kSenderSmtpAddress = 0x5D01001F;
inline constexpr std::uint32_t kSentRepresentingSmtpAddress = 0x5D02001F;
inline constexpr std::uint32_t kRecipientDisplayName = 0x5FF6001F;
inline constexpr std::uint32_t kSearchFolderState = 0x660B0003;
inline constexpr std::uint32_t kPstHiddenCount = 0x66350003;
inline constexpr std::uint32_t kPstHiddenUnread = 0x66360003;
inline constexpr std::uint32_t kPstLrNoRestrictions = 0x6633000B;
inline constexpr std::uint32_t kLatestPstEnsure = 0x66FA0003;
// An integer type, so the property has room for a 32-bit number and not for the text of a
// password.
inline constexpr std::uint32_t kPstPassword = 0x67FF0003;

}  // namespace kestrova::pstwriter::tag
