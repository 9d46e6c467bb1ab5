/*
 * Fills an ItemRecord from the property rows of one node. MapProperties first settles one code
 * page from the rows, then a single Mapper takes the values in row order and sends each by its
 * property id to a field of the record. A part such as mail or contact comes into being with the
 * first value that needs it, so the parts present tell what the node is. Order matters: where
 * several values write one field the last stands, the RTF body must come before the body text made
 * from it, and the attachment records must already be in the record. Class texts also set the kind
 * code, through two matchers with different rules.
 */
#include "items/mapping.h"

#include <cctype>
#include <cstring>

#include "items/rtf.h"
#include "reader/text.h"

namespace kestrova {

namespace {

using ContactText = Text ContactPart::*;

// Ties a property id to the member it fills, so one loop serves the whole table. An id that has
// its own case in Mapper::Value never gets as far as this table.
struct ContactField {
  std::uint16_t id;
  ContactText field;
};

// Contact properties kept as text, by property id (named ids as mapped).
constexpr ContactField kContactTexts[] = {
    {0x3A16, &ContactPart::company},          {0x3A05, &ContactPart::generation},
    {0x3A15, &ContactPart::postalAddress},    {0x3A17, &ContactPart::title},
    {0x8005, &ContactPart::fileUnder},        {0x3A4A, &ContactPart::customerId},
    {0x3A1C, &ContactPart::mobilePhone},      {0x3A43, &ContactPart::hobbies},
    {0x3A11, &ContactPart::surname},          {0x3A06, &ContactPart::givenName},
    {0x3A44, &ContactPart::middleName},       {0x3A09, &ContactPart::homePhone},
    {0x3A08, &ContactPart::businessPhone},    {0x3A24, &ContactPart::businessFax},
    {0x3A25, &ContactPart::homeFax},          {0x3A0C, &ContactPart::language},
    {0x3A19, &ContactPart::officeLocation},   {0x3A21, &ContactPart::pager},
    {0x3A2D, &ContactPart::isdnNumber},       {0x3A2E, &ContactPart::assistantPhone},
    {0x3A30, &ContactPart::assistant},        {0x3A46, &ContactPart::profession},
    {0x3A48, &ContactPart::spouseName},       {0x3A57, &ContactPart::companyMainPhone},
    {0x3A59, &ContactPart::homeCity},         {0x3A4E, &ContactPart::managerName},
    {0x3A4F, &ContactPart::nickname},         {0x3A50, &ContactPart::personalHomePage},
    {0x3A51, &ContactPart::businessHomePage}, {0x3A5A, &ContactPart::homeCountry},
    {0x3A5B, &ContactPart::homePostalCode},   {0x3A5C, &ContactPart::homeState},
    {0x3A5D, &ContactPart::homeStreet},       {0x3A5F, &ContactPart::otherCity},
    {0x3A60, &ContactPart::otherCountry},     {0x3A62, &ContactPart::otherState},
    {0x3A63, &ContactPart::otherStreet},      {0x3A1F, &ContactPart::otherPhone},
    {0x801C, &ContactPart::named801C},        {0x3A61, &ContactPart::otherPostalCode},
    {0x3A02, &ContactPart::callbackPhone},    {0x3A27, &ContactPart::city},
    {0x3A26, &ContactPart::country},          {0x3A28, &ContactPart::state},
    {0x3A29, &ContactPart::street},           {0x3A2A, &ContactPart::postalCode},
    {0x801B, &ContactPart::named801B},        {0x3A1E, &ContactPart::carPhone},
    {0x3A18, &ContactPart::department},       {0x3A00, &ContactPart::account},
    {0x3A2F, &ContactPart::homePhone2},       {0x8534, &ContactPart::named8534},
    {0x3A2C, &ContactPart::telex},            {0x3A1D, &ContactPart::radioPhone},
    {0x3A1B, &ContactPart::businessPhone2},   {0x3A4B, &ContactPart::ttyTddPhone},
    {0x3A07, &ContactPart::governmentId},     {0x3A10, &ContactPart::organizationalId},
    {0x80D8, &ContactPart::named80D8},        {0x3A45, &ContactPart::displayNamePrefix},
};

// Makes the part on first use. Call it only when there is something to store, since a part that
// exists, even an empty one, says the node has that kind of content.
template <typename T>
T& Part(std::unique_ptr<T>& part) {
  if (!part) part = std::make_unique<T>();
  return *part;
}

// Reads at most the first four bytes, fewer when the value is shorter. The value must have data,
// as `v.data` is dereferenced unchecked.
std::int32_t Integer(const PropValue& v) {
  const Bytes& d = *v.data;
  LeReader r(d);
  return static_cast<std::int32_t>(r.Get(0, static_cast<unsigned>(std::min<std::size_t>(4, d.size()))));
}

// A control character marks a subject prefix: the marker and the prefix length.
bool IsPrintable(std::uint32_t unit) { return unit >= 0x20 && unit != 0x7F; }

// The state of one mapping run. It holds a reference to the record, so it must not outlive it, and
// its attachment cursor and named-text counter carry over from row to row.
class Mapper {
 public:
  Mapper(ItemRecord& record, bool unicodeFile, int codePage, bool subnodeValuesUnread)
      : r_(record), unicode_(unicodeFile), codePage_(codePage), cursor_(record.currentAttachment),
        subnodeValuesUnread_(subnodeValuesUnread) {}

  void Row(const PropRow& row) {
    for (const PropValue& v : row.values) Value(v);
    // The move to the next attachment is only noted here and made by the next row that has an
    // attachment value. Rows without one therefore do not use up an attachment, however many
    // follow each other.
    advance_ = true;
  }

 private:
  // Type 0x001F is always UTF-16 and 0x001E always code-page bytes; a value of any other type
  // follows the file's own format.
  bool Wide(const PropValue& v) const { return v.type == 0x001F || (v.type != 0x001E && unicode_); }

  std::string TextOf(const PropValue& v) const { return TextOf(v, 0); }
  // `skipUnits` counts characters as stored, not bytes: 2 skips four bytes of a wide text and two
  // of a narrow one. The skip is held to the data size because `subspan` must not start past the
  // end. Narrow text ends at its first zero byte, so "ab", zero, "cd" gives "ab"; wide text is
  // handed on in full.
  std::string TextOf(const PropValue& v, std::size_t skipUnits) const {
    const Bytes& d = *v.data;
    if (Wide(v)) {
      const std::size_t skip = std::min(d.size(), 2 * skipUnits);
      return Utf16ToUtf8(ByteView(d).subspan(skip));
    }
    const std::size_t skip = std::min(d.size(), skipUnits);
    ByteView bytes = ByteView(d).subspan(skip);
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return CodePageToUtf8(bytes.first(static_cast<std::size_t>(zero - bytes.begin())), codePage_);
  }

  // The attachment the current row describes, or null when there are more rows than records;
  // callers then drop the value. With two records and three rows of attachment values, starting at
  // cursor 0, the rows get record 0, record 1 and null. Only the first call in a row moves the
  // cursor, so all values of a row reach the same record.
  AttachmentRecord* Attachment() {
    if (cursor_ >= r_.attachments.size()) return nullptr;
    if (advance_) {
      advance_ = false;
      if (++cursor_ >= r_.attachments.size()) return nullptr;
    }
    return &r_.attachments[cursor_];
  }

  void Subject(const PropValue& v) {
    MailPart& mail = Part(r_.mail);
    const Bytes& d = *v.data;
    const bool wide = Wide(v);
    const std::size_t unit = wide ? 2 : 1;
    // Too short for a single character: an empty subject removes one set earlier.
    if (d.size() < unit) {
      mail.subject.reset();
      return;
    }
    auto unitAt = [&](std::size_t i) -> std::uint32_t {
      LeReader r(d);
      return static_cast<std::uint32_t>(r.Get(i * unit, static_cast<unsigned>(unit)));
    };
    auto info = std::make_unique<SubjectInfo>();
    if (IsPrintable(unitAt(0))) {
      info->text = TextOf(v);
    } else {
      // The two leading units are kept as numbers and left out of the text. Units 0x01, 0x05 and
      // then "RE: Hi" give prefix1 = 1, prefix2 = 5 and the text "RE: Hi"; the prefix itself stays
      // in the text.
      info->prefix1 = static_cast<std::int32_t>(unitAt(0));
      info->prefix2 = static_cast<std::int32_t>(unitAt(1));
      info->text = TextOf(v, 2);
    }
    mail.subject = std::move(info);
  }

  void Value(const PropValue& v) {
    const std::int32_t id = v.id;
    // A value counts as unread when it has no data, or when it lies in a subnode and the caller
    // said such values were not fetched; its bytes must then not be taken for the content.
    const bool unread = !v.data || (subnodeValuesUnread_ && v.subnodeId != 0);
    // The attachment data row applies to an absent value too.
    if (id == 0x3701) {
      if (AttachmentRecord* a = Attachment()) {
        if (!unread) {
          a->data = *v.data;
          a->size = static_cast<std::int32_t>(v.data->size());
        } else {
          // `size` is left alone here, as the length is not known. Id 0x67F2 writes `subnodeId`
          // too, so the later of the two in the row stands.
          a->subnodeId = v.data ? v.subnodeId : static_cast<std::uint32_t>(v.type);
        }
      }
      return;
    }
    if (unread) return;
    // An empty value tells the record nothing (an empty subject clears one).
    if (v.data->empty() && id != 0x0037) return;
    switch (id) {
      case 0x001A:
        r_.classText = TextOf(v);
        // Message classes and container classes write the same two fields, so the one mapped last
        // decides both the text and the kind.
        r_.kind = KindFromMessageClass(*r_.classText);
        return;
      case 0x3613:
        r_.classText = TextOf(v);
        r_.kind = KindFromContainerClass(*r_.classText);
        return;
      case 0x3001: r_.displayName = TextOf(v); return;
      case 0x0FF9: r_.recordKey = *v.data; return;
      case 0x0002: {
        // Values with this id are told apart only by their order over all rows: the first two are
        // kept, later ones are counted and dropped. Empty values returned above and do not count.
        MailPart& mail = Part(r_.mail);
        if (namedTexts_ == 0) mail.firstNamedText = *v.data;
        else if (namedTexts_ == 1) mail.secondNamedText = *v.data;
        ++namedTexts_;
        return;
      }
      case 0x0037: Subject(v); return;
      case 0x0039: Part(r_.mail).submitTime = *v.data; return;
      case 0x0042: Part(r_.mail).senderName = TextOf(v); return;
      case 0x0050: Part(r_.mail).replyToNames = TextOf(v); return;
      case 0x0064:
      // Both ids write one field, so the later value replaces the earlier; the pair below works
      // the same way.
      case 0x0065: Part(r_.mail).senderAddress = TextOf(v); return;
      case 0x0070: Part(r_.mail).conversationTopic = TextOf(v); return;
      case 0x0075:
      case 0x0076: Part(r_.mail).receivedByAddress = TextOf(v); return;
      case 0x0E03: Part(r_.mail).ccDisplay = TextOf(v); return;
      case 0x0E04: Part(r_.mail).toDisplay = TextOf(v); return;
      case 0x0E06: Part(r_.mail).deliveryTime = *v.data; return;
      case 0x0E07: Part(r_.mail).messageFlags = Integer(v); return;
      case 0x1000: Part(r_.mail).plainBody = TextOf(v); return;
      case 0x1009: {
        MailPart& mail = Part(r_.mail);
        // Only a successful expansion (0) sets the flag that the 0x6619 case relies on.
        if (DecompressRtf(*v.data, mail.rtf) == 0) mail.rtfWritten = 1;
        return;
      }
      case 0x1013: Part(r_.mail).htmlBody = *v.data; return;
      case 0x1042: Part(r_.mail).inReplyToId = TextOf(v); return;
      case 0x3A0F: Part(r_.mail).commonName = TextOf(v); return;
      case 0x6619: {
        MailPart& mail = Part(r_.mail);
        // Works only if 0x1009 was mapped before, as it is when values come in ascending id order.
        // Without an expanded RTF body the value's own text is used. If no 0x6619 value arrives,
        // `bodyText` stays unset even though `rtf` is filled.
        if (mail.rtfWritten == 1) {
          std::string text;
          RtfToText(mail.rtf, text);
          mail.bodyText = std::move(text);
        } else {
          mail.bodyText = TextOf(v);
        }
        return;
      }
      case 0x3602: Part(r_.folder).contentCount = Integer(v); return;
      case 0x3603: Part(r_.folder).unreadCount = Integer(v); return;
      case 0x360A: Part(r_.folder).hasSubfolders = Integer(v) != 0 ? 1 : 0; return;
      case 0x35DF: Part(r_.store).validFolderMask = Integer(v); return;
      case 0x35E0: Part(r_.store).ipmSubtreeEntryId = *v.data; return;
      case 0x35E3: Part(r_.store).wastebasketEntryId = *v.data; return;
      case 0x35E7: Part(r_.store).finderEntryId = *v.data; return;
      case 0x7C07: {
        std::array<std::uint8_t, 24> value{};
        // A shorter value leaves the rest of the 24 bytes zero; a longer one is cut.
        std::copy_n(v.data->begin(), std::min<std::size_t>(24, v.data->size()), value.begin());
        Part(r_.store).value7C07 = value;
        return;
      }
      case 0x8700:
      case 0x8712: Part(r_.journal).entryType = TextOf(v); return;
      case 0x8208: Part(r_.appointment).location = TextOf(v); return;
      case 0x8235: Part(r_.appointment).start = *v.data; return;
      case 0x8236: Part(r_.appointment).end = *v.data; return;
      case 0x820D: Part(r_.appointment).startWhole = *v.data; return;
      case 0x820E: Part(r_.appointment).endWhole = *v.data; return;
      case 0x8215: Part(r_.appointment).allDay = Integer(v) != 0; return;
      case 0x3704:
        if (AttachmentRecord* a = Attachment()) a->fileName = TextOf(v);
        return;
      case 0x3707:
        if (AttachmentRecord* a = Attachment()) a->longFileName = TextOf(v);
        return;
      case 0x67F2:
        if (AttachmentRecord* a = Attachment()) a->subnodeId = static_cast<std::uint32_t>(Integer(v));
        return;
      case 0x3705:
        if (AttachmentRecord* a = Attachment()) a->method = Integer(v);
        return;
      case 0x3003:
      case 0x8048:
      case 0x8084: {
        std::string address = TextOf(v);
        // Text without an "@" is passed over, so it neither replaces an address already found nor
        // creates a contact part.
        if (address.find('@') != std::string::npos) Part(r_.contact).emailAddress = std::move(address);
        return;
      }
      case 0x3A4D: {
        LeReader r(*v.data);
        // A one-byte value is read as one byte, so the read stays within the data.
        Part(r_.contact).gender = static_cast<std::int16_t>(r.Get(0, v.data->size() >= 2 ? 2 : 1));
        return;
      }
      case 0x3A42: Part(r_.contact).birthday = *v.data; return;
      case 0x3A41: Part(r_.contact).weddingAnniversary = *v.data; return;
      default: break;
    }
    for (const ContactField& f : kContactTexts) {
      if (f.id != id) continue;
      ContactPart& contact = Part(r_.contact);
      contact.*(f.field) = TextOf(v);
      // In a Unicode file the given name also serves as `fileUnder`, until a 0x8005 value coming
      // later replaces it.
      if (id == 0x3A06 && unicode_) contact.fileUnder = contact.givenName;
      return;
    }
  }

  ItemRecord& r_;
  bool unicode_;
  int codePage_;
  std::size_t cursor_;
  bool subnodeValuesUnread_;
  bool advance_ = false;
  int namedTexts_ = 0;
};

}  // namespace

// Needs all rows before any text is converted, because the code page may come after texts that
// depend on it. 0x3FFD wins over 0x3FDE whatever their order, and zero or negative numbers are
// passed over: 0 and 65001 give 65001. With neither, the fallback is used if positive, else 1252.
int CodePageOfRows(const std::vector<PropRow>& rows, int fallback) {
  int message = 0, internet = 0;
  for (const PropRow& row : rows)
    for (const PropValue& v : row.values) {
      if (!v.data || v.data->size() < 4 || v.type != 0x0003) continue;
      if (v.storedId == 0x3FFD) message = Integer(v);
      if (v.storedId == 0x3FDE) internet = Integer(v);
    }
  if (message > 0) return message;
  if (internet > 0) return internet;
  return fallback > 0 ? fallback : 1252;
}

// Compares without regard to case up to n + 1 characters, but stops at the end of the shorter
// text, which is not a difference. So "IPM.Note.Custom" matches "IPM.Note", and so do "IPM" and an
// empty class.
bool ClassEquals(std::string_view known, std::string_view cls, std::size_t n) {
  const std::size_t m = std::min({n + 1, known.size(), cls.size()});
  for (std::size_t i = 0; i < m; ++i)
    if (std::tolower(static_cast<unsigned char>(known[i])) != std::tolower(static_cast<unsigned char>(cls[i])))
      return false;
  return true;
}

// The first match wins, so the order of the tests counts: a class cut short can fit several, and
// an empty one becomes mail at the first. Tasks and sticky notes have no test here and give
// kKindOther.
ItemKind KindFromMessageClass(std::string_view cls) {
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  if (ClassEquals("IPM.Note", cls, 8)) return kKindMail;
  if (ClassEquals("IPM.x-", cls, 8)) return kKindMail;
  if (iequals(cls, "IPM")) return kKindMail;
  if (ClassEquals("IPM.Contact", cls, 11)) return kKindContact;
  if (ClassEquals("IPF.Contact", cls, 11)) return kKindContact;
  // With n = 9 ten characters are compared, so "IPM.ContacX" is still a contact although the test
  // with 11 refused it.
  if (ClassEquals("IPM.Contact", cls, 9)) return kKindContact;
  if (ClassEquals("REPORT.IPM.Note", cls, 15)) return kKindReport;
  if (ClassEquals("IPM.Activity", cls, 12)) return kKindJournal;
  if (ClassEquals("IPM.Appointment", cls, 15)) return kKindAppointment;
  return kKindOther;
}

ItemKind KindFromContainerClass(std::string_view cls) {
  // Case-sensitive, with the semantics of a bounded C string comparison.
  auto begins = [&](const char* known, std::size_t n) {
    // The copy supplies the ending zero that `strncmp` needs and a string_view need not have.
    // Unlike ClassEquals, a class shorter than the n characters asked for does not match: "IPF"
    // gives kKindOther.
    const std::string c(cls);
    return std::strncmp(c.c_str(), known, n) == 0;
  };
  if (begins("IPF.Note", 8)) return kKindMail;
  if (begins("IPF.Contact", 11)) return kKindContact;
  if (begins("IPF.Contact", 9)) return kKindContact;
  if (begins("IPM.Contact", 9)) return kKindContact;
  if (begins("IPF.Journal", 11)) return kKindJournal;
  if (begins("IPF.Appointment", 15)) return kKindAppointment;
  if (begins("IPF.StickyNote", 14)) return kKindStickyNote;
  if (begins("IPF.Task", 8)) return kKindTask;
  return kKindOther;
}

// Returns -1 without a record, else 0, even when values were unknown or dropped. Fields for which
// no value comes keep what the record held before. Attachment values start at `currentAttachment`,
// which is read but not moved on.
int MapProperties(const std::vector<PropRow>& rows, ItemRecord* record, bool unicodeFile, int fallbackCodePage,
                  bool subnodeValuesUnread) {
  if (!record) return -1;
  Mapper mapper(*record, unicodeFile, CodePageOfRows(rows, fallbackCodePage), subnodeValuesUnread);
  for (const PropRow& row : rows) mapper.Row(row);
  return 0;
}

}  // namespace kestrova
