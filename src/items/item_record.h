// One node read from a source file: a bundle of optional parts, one per kind
// of content. The parts present tell what the node is; the kind code and the
// class text tell it more precisely. Texts are UTF-8; "bytes" are values as
// stored in the file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/bytes.h"

namespace kestrova {

enum ItemKind : std::int32_t {
  kKindNone = 0,
  kKindMail = 1,
  kKindAppointment = 8,
  kKindContact = 9,
  kKindJournal = 10,
  kKindStickyNote = 11,
  kKindTask = 12,
  kKindOther = 13,
  kKindReport = 14,
};

using Text = std::optional<std::string>;
using Blob = std::optional<Bytes>;

struct SubjectInfo {
  std::int32_t prefix1 = 0;  // the subject-prefix marker and the prefix length, when present
  std::int32_t prefix2 = 0;
  std::string text;
};

struct MailPart {
  Blob deliveryTime;        // 0x0E06, FILETIME bytes
  std::int32_t messageFlags = 0;
  Text bodyText;            // the RTF body as text, else 0x6619
  Text ccDisplay;
  Blob htmlBody;
  Text commonName;
  Text senderName;
  Text senderAddress;
  Text conversationTopic;
  Text replyToNames;
  Text inReplyToId;
  std::int32_t rtfWritten = 0;  // 1 when the compressed RTF body was expanded
  std::string rtf;              // the expanded RTF body
  Text receivedByAddress;
  Blob firstNamedText;
  Blob secondNamedText;
  Text plainBody;
  Blob submitTime;
  Text toDisplay;
  std::unique_ptr<SubjectInfo> subject;
};

struct FolderPart {
  std::int32_t contentCount = 0;
  std::int32_t unreadCount = 0;
  std::uint8_t hasSubfolders = 0;
};

struct StorePart {
  Blob wastebasketEntryId;
  Blob finderEntryId;
  Blob ipmSubtreeEntryId;
  std::optional<std::array<std::uint8_t, 24>> value7C07;
  std::int32_t validFolderMask = 0;
};

struct JournalPart {
  Text entryType;
};

struct AppointmentPart {
  Blob end;    // 0x8236, clip end
  Text location;
  Blob start;  // 0x8235, clip start
  Blob startWhole;  // 0x820D
  Blob endWhole;    // 0x820E
  std::optional<bool> allDay;  // 0x8215: an all-day event
};

struct ContactPart {
  Text company, generation, emailAddress, postalAddress, title, fileUnder, customerId, mobilePhone, hobbies;
  std::optional<std::int16_t> gender;
  Text surname, givenName, middleName, homePhone, businessPhone, businessFax, homeFax, language, officeLocation,
      pager, isdnNumber, assistantPhone, assistant, profession, spouseName, companyMainPhone, homeCity;
  Blob weddingAnniversary, birthday;
  Text managerName, nickname, personalHomePage, businessHomePage, homeCountry, homePostalCode, homeState,
      homeStreet, otherCity, otherCountry, otherState, otherStreet, otherPhone, named801C, otherPostalCode,
      callbackPhone, city, country, state, street, postalCode, named801B, carPhone, department, account,
      homePhone2, named8534, telex, radioPhone, businessPhone2, ttyTddPhone, governmentId, organizationalId,
      named80D8, displayNamePrefix;
};

struct AttachmentRecord {
  Text fileName;
  Text longFileName;
  Blob data;                    // 0x3701 when held in the attachment's property context
  std::int32_t size = 0;
  std::int32_t method = 0;      // 0x3705: 1 by value, 5 an embedded message, ...
  std::uint32_t subnodeId = 0;  // the attachment's subnode; then the subnode holding the data
  std::uint64_t dataBlockId = 0;
  std::uint64_t dataSubnodeBlockId = 0;  // an embedded message's own subnodes
};

// One row of a message's recipient table.
struct RecipientRecord {
  std::string name;
  std::string address;  // the SMTP address when there is one, else the e-mail address
  std::int32_t type = 1;  // 1 To, 2 Cc, 3 Bcc
};

struct ItemRecord {
  std::unique_ptr<MailPart> mail;
  std::unique_ptr<FolderPart> folder;
  std::unique_ptr<ContactPart> contact;
  std::vector<AttachmentRecord> attachments;  // in chain order
  std::vector<RecipientRecord> recipients;    // in table order
  std::size_t currentAttachment = 0;          // cursor used while mapping
  std::unique_ptr<StorePart> store;
  std::unique_ptr<JournalPart> journal;
  std::unique_ptr<AppointmentPart> appointment;
  std::int32_t kind = kKindNone;
  Text classText;
  Text displayName;
  Blob recordKey;
};

}  // namespace kestrova
