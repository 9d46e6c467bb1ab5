/*
 * Turns the stored properties of one item into a preview: header fields, a list of attachments and
 * an HTML page. ReadSourceItem fetches the content, and BuildPreview fills the fields and then
 * hands over to the page builder for the item's class. Mail shows its own body, while the other
 * kinds are laid out on a Card from values looked up through Values. Pictures appear in a page as
 * URLs, which InlineResource resolves against the same content. The last functions choose a file
 * name and write an attachment to disk without replacing an existing file.
 */
#include "browse/item_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "analysis/item_list.h"
#include "export/recurrence.h"
#include "export/rtf_body.h"
#include "items/file_time_text.h"
#include "items/rtf.h"
#include "reader/text.h"

namespace kestrova {

namespace pw = pstwriter;

namespace {

// Property sets, in their stored byte order.
constexpr pw::PropertySetId SetOf(std::uint32_t data1) {
  // Only the first four bytes differ between these sets. They are stored low byte first, so
  // 0x00062004 becomes 04 20 06 00.
  return {static_cast<std::uint8_t>(data1), static_cast<std::uint8_t>(data1 >> 8), static_cast<std::uint8_t>(data1 >> 16),
          static_cast<std::uint8_t>(data1 >> 24), 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
}
constexpr pw::PropertySetId kAddress = SetOf(0x00062004);
constexpr pw::PropertySetId kAppointment = SetOf(0x00062002);
constexpr pw::PropertySetId kTask = SetOf(0x00062003);
constexpr pw::PropertySetId kCommon = SetOf(0x00062008);
constexpr pw::PropertySetId kLog = SetOf(0x0006200A);
constexpr pw::PropertySetId kNote = SetOf(0x0006200E);

// The values of one object (a message, a recipient row, an attachment).
class Values {
 public:
  // Keeps a reference, not a copy, so the properties must outlive this object.
  explicit Values(const pw::ContentProperties& properties) : properties_(properties) {}

  // Named properties are left out because their ids are assigned per file and say nothing by
  // themselves. When an id occurs twice, the first one counts.
  const pw::ContentProperty* Find(std::uint16_t id) const {
    for (const auto& p : properties_)
      if (!p.named && p.id == id) return &p;
    return nullptr;
  }
  // Matches properties named by a number within a set. One named by a string is passed over even
  // if its number field happens to match.
  const pw::ContentProperty* Find(const pw::PropertySetId& set, std::uint32_t number) const {
    for (const auto& p : properties_)
      if (p.named && p.name.empty() && p.number == number && p.set == set) return &p;
    return nullptr;
  }

  // The key is either a plain property id or a set with a number, and overload resolution picks
  // the matching Find. The same holds for the getters below.
  template <typename... Key>
  std::string Text(Key... key) const {
    return TextOf(Find(key...));
  }
  template <typename... Key>
  std::optional<std::int64_t> Int(Key... key) const {
    return IntOf(Find(key...));
  }
  template <typename... Key>
  std::optional<std::uint64_t> Time(Key... key) const {
    const pw::ContentProperty* p = Find(key...);
    // A property of another type or with fewer than 8 bytes counts as absent, so callers can fall
    // back to another source.
    if (!p || p->type != 0x0040 || p->value.size() < 8) return std::nullopt;
    return LeReader(p->value).U64(0);
  }
  template <typename... Key>
  std::optional<double> Double(Key... key) const {
    const pw::ContentProperty* p = Find(key...);
    if (!p || p->type != 0x0005 || p->value.size() < 8) return std::nullopt;
    double d;
    // Copied byte by byte because the value need not be aligned for a double.
    std::memcpy(&d, p->value.data(), sizeof d);
    return d;
  }
  // A missing or non-integer property reads as false.
  template <typename... Key>
  bool Flag(Key... key) const {
    return Int(key...).value_or(0) != 0;
  }
  // Reads a multi-valued Unicode string: a 32-bit count, one 32-bit offset per string, then the
  // text. Offsets are counted from the start of the value.
  template <typename... Key>
  std::vector<std::string> Texts(Key... key) const {
    std::vector<std::string> out;
    const pw::ContentProperty* p = Find(key...);
    if (!p || p->type != 0x101F || p->value.size() < 4) return out;
    const ByteView v = p->value;
    const std::uint32_t count = LeReader(v).U32(0);
    // The offsets must fit behind the count before any is read. A value of 12 bytes has room for
    // (12 - 4) / 4 = 2 of them, so a count of 3 gives an empty list.
    if (count > (v.size() - 4) / 4) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t from = LeReader(v).U32(4 + 4 * std::size_t{i});
      // A string ends where the next one starts, and the last one ends with the value.
      const std::size_t to = i + 1 < count ? LeReader(v).U32(8 + 4 * std::size_t{i}) : v.size();
      // Offsets that run backwards or past the end stop the loop; the strings read so far are
      // kept.
      if (from > to || to > v.size()) break;
      out.push_back(Utf16ToUtf8(v.subspan(from, to - from)));
    }
    return out;
  }

  // 8-bit strings (0x001E) are taken as Windows-1252. A value that is not a string gives empty
  // text.
  static std::string TextOf(const pw::ContentProperty* p) {
    if (!p) return {};
    if (p->type == 0x001F) return Utf16ToUtf8(p->value);
    if (p->type == 0x001E) return Cp1252ToUtf8(p->value);
    return {};
  }
  // The signed casts keep negative numbers: the 16-bit value 0xFFFF comes back as -1, not 65535. A
  // value too short for its type counts as absent, except a Boolean without bytes, which is false.
  static std::optional<std::int64_t> IntOf(const pw::ContentProperty* p) {
    if (!p) return std::nullopt;
    LeReader r(p->value);
    switch (p->type) {
      case 0x000B: return p->value.empty() ? 0 : p->value[0] != 0;
      case 0x0002: return p->value.size() >= 2 ? std::optional<std::int64_t>(static_cast<std::int16_t>(r.U16(0))) : std::nullopt;
      case 0x0003: return p->value.size() >= 4 ? std::optional<std::int64_t>(static_cast<std::int32_t>(r.U32(0))) : std::nullopt;
      case 0x0014: return p->value.size() >= 8 ? std::optional<std::int64_t>(static_cast<std::int64_t>(r.U64(0))) : std::nullopt;
      default: return std::nullopt;
    }
  }

 private:
  const pw::ContentProperties& properties_;
};

// A subject without the marker some writers put before it (U+0001 and one
// character giving the length of the prefix).
std::string SubjectText(std::string subject) {
  if (subject.empty() || subject[0] != '\x01') return subject;
  std::size_t at = 1;
  if (at < subject.size()) {
    // The length character can take several bytes in UTF-8, so its continuation bytes (10xxxxxx)
    // are skipped along with the first one.
    ++at;
    while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
  }
  return subject.substr(at);
}

// Tests the pattern of lead and continuation bytes, not the characters they encode. Empty text and
// pure ASCII pass.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes are expected. 0
    // marks a byte that cannot start a character.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// "Name <address>", or whichever of the two there is.
std::string NameAndAddress(const std::string& name, const std::string& address) {
  // An address that merely repeats the name is shown once.
  if (address.empty() || name == address) return name.empty() ? address : name;
  if (name.empty()) return address;
  return name + " <" + address + ">";
}

// Empty parts are skipped together with their separator, so missing values leave no stray "; " or
// blank line.
std::string Join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += with;
    out += p;
  }
  return out;
}

// A FILETIME as a local date and time of this computer ("Mon 04 Mar 2024 10:00 CET").
std::string LocalTimeText(std::optional<std::uint64_t> fileTime, bool dateOnly = false) {
  // Zero stands for no time, and values above the signed 64-bit range are refused. The empty text
  // makes Card::Row leave the row out.
  if (!fileTime || *fileTime == 0 || *fileTime > 0x7FFFFFFFFFFFFFFFull) return {};
  // A FILETIME counts 100 ns steps since 1601. Dividing by 10,000,000 gives seconds, and
  // 11,644,473,600 is the number of seconds from 1601 to 1970, so 116444736000000000 becomes 0.
  const std::time_t seconds = static_cast<std::time_t>(*fileTime / 10000000ull) - 11644473600LL;
  std::tm t{};
  if (!localtime_r(&seconds, &t)) return {};
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, dateOnly ? "%a %d %b %Y" : "%a %d %b %Y %H:%M %Z", &t);
  return std::string(text, n);
}

// The body an RTF value holds: the HTML or text it encapsulates (as Outlook
// keeps a mail's HTML or plain body in RTF), else its own text.
std::optional<exporting::RtfBody> RtfBodyOf(ByteView compressed) {
  std::string rtf;
  // A result other than 0 means the value could not be decompressed.
  if (DecompressRtf(compressed, rtf) != 0) return std::nullopt;
  if (auto inside = exporting::DeEncapsulateRtf(rtf)) return inside;
  std::string text = RtfTextWithLines(rtf);
  if (text.empty()) return std::nullopt;
  return exporting::RtfBody{false, std::move(text)};
}

// Used for the cards, which take plain text. An RTF value that encapsulates HTML therefore gives
// nothing here, while MailBodyPage shows it.
std::string RtfBodyText(ByteView compressed) {
  auto body = RtfBodyOf(compressed);
  return body && !body->html ? body->text : std::string();
}

// The page of a mail's body, as the pane shows it.
std::string MailBodyPage(const Values& v) {
  // The bodies are tried in the order HTML, plain text, RTF. An HTML value that turns out empty
  // falls through to the next one.
  if (const pw::ContentProperty* html = v.Find(0x1013)) {
    std::string page;
    if (html->type == 0x001F) {
      page = Utf16ToUtf8(html->value);
    } else {
      // The binary form may carry a terminating zero, so the page ends at the first zero byte or
      // at the end of the value.
      const auto zero = std::find(html->value.begin(), html->value.end(), std::uint8_t{0});
      page.assign(html->value.begin(), zero);
      const int codePage = static_cast<int>(v.Int(0x3FDE).value_or(65001));
      // Bytes that already form valid UTF-8 are kept whatever the stated code page, since
      // converting them again would garble the text. After a conversion the charset line is put in
      // front, so that an older declaration in the page does not decide how it is read.
      if (codePage != 65001 && !IsUtf8(page))
        page = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">" +
               CodePageToUtf8(ByteView(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()), codePage);
    }
    if (!page.empty()) return page + ' ';
  }
  // A plain body of either string type ends the search even when it is empty; RTF is reached only
  // without one.
  if (const pw::ContentProperty* plain = v.Find(0x1000); plain && (plain->type == 0x001F || plain->type == 0x001E))
    return PlainTextPage(Values::TextOf(plain) + ' ');
  if (const pw::ContentProperty* rtf = v.Find(0x1009); rtf && rtf->type == 0x0102) {
    if (auto body = RtfBodyOf(rtf->value); body && !body->text.empty())
      return body->html ? body->text + ' ' : PlainTextPage(body->text + ' ');
  }
  return {};
}

// The text below a card. An HTML body is not looked at, and a plain body wins over RTF even when
// it is empty.
std::string PlainBody(const Values& v) {
  if (const pw::ContentProperty* plain = v.Find(0x1000)) return Values::TextOf(plain);
  if (const pw::ContentProperty* rtf = v.Find(0x1009); rtf && rtf->type == 0x0102) return RtfBodyText(rtf->value);
  return {};
}

// A card: a title, rows of a label and a value (empty values left out), a
// picture, then the item's text.
class Card {
 public:
  // `colour_` is set in the initialiser list because the body already builds it into `html_`. The
  // title is escaped later, in Page.
  explicit Card(std::string title, std::string colour = "#f3f6fa") : colour_(std::move(colour)) {
    html_ = "<html><head><meta charset=\"utf-8\"></head><body>"
            "<table width=\"100%\" cellpadding=\"8\" style=\"background: " +
            colour_ + "\"><tr><td>";
    title_ = std::move(title);
  }
  void Picture(std::string url) { picture_ = std::move(url); }
  void Row(std::string_view label, const std::string& value) {
    if (value.empty()) return;
    // Escaping comes before the line breaks are turned into tags; the other way round the <br>
    // would be shown as text. Carriage returns are dropped, so "\r\n" gives one break.
    std::string shown = EscapeHtml(value);
    std::string lines;
    for (char c : shown) lines += c == '\n' ? std::string("<br>") : c == '\r' ? std::string() : std::string(1, c);
    rows_ += "<tr><td style=\"color: #555555; padding-right: 16px\" valign=\"top\">" + EscapeHtml(label) +
             "</td><td valign=\"top\">" + lines + "</td></tr>";
  }
  std::string Page(const std::string& text) const {
    std::string page = html_;
    if (!picture_.empty()) page += "<img src=\"" + EscapeHtml(picture_) + "\" width=\"96\" align=\"right\">";
    page += "<h2>" + EscapeHtml(title_) + "</h2><table cellspacing=\"2\">" + rows_ + "</table></td></tr></table>";
    if (!text.empty()) {
      // Depends on PlainTextPage writing a "<pre" element and a closing "</body>". If it stopped
      // writing "<pre", `from` would be npos and substr would throw.
      const std::string body = PlainTextPage(text);
      // The text's page without its own head and body tags, below the card.
      const std::size_t from = body.find("<pre");
      const std::size_t to = body.rfind("</body>");
      page += body.substr(from, to - from);
    }
    return page + "</body></html>";
  }

 private:
  std::string html_, title_, colour_, picture_, rows_;
};

// Type 1 is To, 2 is Cc and 3 is Bcc; for a meeting these are the required and optional attendees
// and the resources.
std::string RecipientsOfType(const pw::ItemContent& content, std::int64_t type) {
  std::vector<std::string> names;
  for (const pw::ContentProperties& row : content.recipients) {
    const Values r(row);
    // The low four bits hold the type and higher bits carry flags, so 0x10000001 still counts as
    // 1. A row without a type is taken as To.
    if ((r.Int(0x0C15).value_or(1) & 0x0F) != type) continue;
    // The SMTP address is preferred; 0x3003 may hold an address of another type, such as an
    // Exchange one.
    std::string address = r.Text(0x39FE);
    if (address.empty()) address = r.Text(0x3003);
    names.push_back(NameAndAddress(r.Text(0x3001), address));
  }
  return Join(names, "; ");
}

// Builds the sender from the actual sender and the person represented. "on behalf of" appears only
// when both are known and their names differ.
std::string SenderOf(const Values& v) {
  std::string name = v.Text(0x0C1A);
  std::string address = v.Text(0x5D01);
  // The general address field is used only if it contains '@', since for an Exchange sender it
  // holds a directory name of the form "/o=...".
  if (address.empty() && v.Text(0x0C1F).find('@') != std::string::npos) address = v.Text(0x0C1F);
  std::string representing = v.Text(0x0042);
  std::string representingAddress = v.Text(0x5D02);
  if (representingAddress.empty() && v.Text(0x0065).find('@') != std::string::npos) representingAddress = v.Text(0x0065);
  // Without an actual sender the represented person is shown as the plain sender.
  if (name.empty() && address.empty()) return NameAndAddress(representing, representingAddress);
  std::string from = NameAndAddress(name, address);
  if (!representing.empty() && representing != name) from += " on behalf of " + NameAndAddress(representing, representingAddress);
  return from;
}

// 45 gives "45 minutes", 90 gives "1 hour 30 minutes" and 120 gives "2 hours". A missing or
// negative duration gives empty text and so no row.
std::string Minutes(std::optional<std::int64_t> minutes) {
  if (!minutes || *minutes < 0) return {};
  const std::int64_t h = *minutes / 60, m = *minutes % 60;
  if (h == 0) return std::to_string(m) + (m == 1 ? " minute" : " minutes");
  return std::to_string(h) + (h == 1 ? " hour" : " hours") + (m ? " " + std::to_string(m) + " minutes" : "");
}

// The address stored as one text wins. Otherwise it is put together as street, a line of postal
// code, city and state, and country, with absent parts left out.
std::string AddressOf(const Values& v, std::uint32_t full, std::uint16_t street, std::uint16_t city,
                      std::uint16_t state, std::uint16_t postalCode, std::uint16_t country) {
  std::string whole = v.Text(kAddress, full);
  if (!whole.empty()) return whole;
  const std::string cityLine = Join({v.Text(postalCode), v.Text(city), v.Text(state)}, " ");
  return Join({v.Text(street), cityLine, v.Text(country)}, "\n");
}

// Tries the whole address, then the parts kept as named properties, then the plain properties of
// the general postal address.
std::string WorkAddressOf(const Values& v) {
  std::string whole = v.Text(kAddress, 0x801B);
  if (!whole.empty()) return whole;
  const std::string cityLine =
      Join({v.Text(kAddress, 0x8048), v.Text(kAddress, 0x8046), v.Text(kAddress, 0x8047)}, " ");
  std::string named = Join({v.Text(kAddress, 0x8045), cityLine, v.Text(kAddress, 0x8049)}, "\n");
  // 0 is passed for `full` because the whole address was already tried above.
  return named.empty() ? AddressOf(v, 0, 0x3A29, 0x3A27, 0x3A28, 0x3A2A, 0x3A26) : named;
}

std::string ContactPage(const pw::ItemContent& content, const Values& v, const std::vector<PreviewAttachment>& attachments) {
  std::string name = v.Text(0x3001);
  // Without a display name the parts are joined in the order prefix, given name, middle name,
  // surname, suffix. After that the "file as" text and last the subject are tried.
  if (name.empty()) name = Join({v.Text(0x3A45), v.Text(0x3A06), v.Text(0x3A44), v.Text(0x3A11), v.Text(0x3A05)}, " ");
  if (name.empty()) name = v.Text(kAddress, 0x8005);
  if (name.empty()) name = SubjectText(v.Text(0x0037));
  Card card(name);
  // The contact's photo: the attachment marked as such (or named as Outlook names it).
  for (const PreviewAttachment& a : attachments) {
    if (!a.hasBytes()) continue;
    // `a.index` points into `content.attachments`, so the list must have been built from this same
    // content.
    if (Values(content.attachments[a.index].properties).Flag(0x7FFF) || a.name.rfind("ContactPicture", 0) == 0) {
      // The page carries a reference, not the bytes; InlineResource understands this form of URL.
      card.Picture("attachment:" + std::to_string(a.index));
      break;
    }
  }
  card.Row("File as", v.Text(kAddress, 0x8005));
  card.Row("Job title", v.Text(0x3A17));
  card.Row("Company", v.Text(0x3A16));
  card.Row("Department", v.Text(0x3A18));
  // The three e-mail slots lie 0x10 apart, with the display text at the base and the address three
  // above it: 0x8080 and 0x8083 for the first.
  for (std::uint32_t base : {0x8080u, 0x8090u, 0x80A0u}) {
    const std::string address = v.Text(kAddress, base + 3);
    std::string shown = v.Text(kAddress, base);
    // The display text is kept only if it contains the address, so that the address is not hidden
    // behind a name. An empty address is found in any text, so a display text without an address
    // stays.
    if (shown.empty() || shown.find(address) == std::string::npos) shown = address;
    card.Row(base == 0x8080 ? "E-mail" : base == 0x8090 ? "E-mail 2" : "E-mail 3", shown);
  }
  card.Row("Business phone", v.Text(0x3A08));
  card.Row("Business phone 2", v.Text(0x3A1B));
  card.Row("Company main phone", v.Text(0x3A57));
  card.Row("Home phone", v.Text(0x3A09));
  card.Row("Home phone 2", v.Text(0x3A2F));
  card.Row("Mobile phone", v.Text(0x3A1C));
  card.Row("Primary phone", v.Text(0x3A1A));
  card.Row("Other phone", v.Text(0x3A1F));
  card.Row("Car phone", v.Text(0x3A1E));
  card.Row("Pager", v.Text(0x3A21));
  card.Row("Assistant's phone", v.Text(0x3A2E));
  card.Row("Business fax", v.Text(0x3A24));
  card.Row("Home fax", v.Text(0x3A25));
  card.Row("Work address", WorkAddressOf(v));
  card.Row("Home address", AddressOf(v, 0x801A, 0x3A5D, 0x3A59, 0x3A5C, 0x3A5B, 0x3A5A));
  card.Row("Other address", AddressOf(v, 0x801C, 0x3A63, 0x3A5F, 0x3A62, 0x3A61, 0x3A60));
  card.Row("Postal address", v.Text(0x3A15));
  // The business page is preferred and the personal one is the fallback.
  card.Row("Web page", v.Text(0x3A51).empty() ? v.Text(0x3A50) : v.Text(0x3A51));
  card.Row("IM address", v.Text(kAddress, 0x8062));
  card.Row("Birthday", LocalTimeText(v.Time(0x3A42), true));
  card.Row("Anniversary", LocalTimeText(v.Time(0x3A41), true));
  card.Row("Nickname", v.Text(0x3A4F));
  card.Row("Spouse", v.Text(0x3A48));
  card.Row("Manager", v.Text(0x3A4E));
  card.Row("Assistant", v.Text(0x3A30));
  card.Row("Office", v.Text(0x3A19));
  card.Row("Profession", v.Text(0x3A46));
  return card.Page(PlainBody(v));
}

// An unknown status gives an empty string, which makes Card::Row leave the row out.
const char* BusyText(std::int64_t status) {
  switch (status) {
    case 0: return "Free";
    case 1: return "Tentative";
    case 2: return "Busy";
    case 3: return "Out of office";
    case 4: return "Working elsewhere";
    default: return "";
  }
}

// A date kept as minutes since 1601 (local midnight), as "Mon 04 Mar 2024".
std::string MinutesDate(std::uint32_t minutes) {
  // The minutes are already local time, so they are formatted with gmtime_r; localtime_r would
  // shift them by the zone and could change the day. 194,074,560 minutes give 0 seconds, which is
  // Thu 01 Jan 1970.
  const std::time_t seconds = static_cast<std::time_t>(minutes) * 60 - 11644473600LL;
  std::tm t{};
  if (!gmtime_r(&seconds, &t)) return {};
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%a %d %b %Y", &t));
}

// The recurrence an appointment keeps (its pattern blob) in words; empty
// when the blob cannot be read.
std::string RecurrenceText(const pw::ContentProperty* blob) {
  if (!blob || blob->type != 0x0102) return {};
  const auto r = exporting::ParseRecurrence(blob->value, true);
  if (!r) return {};
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kNth[] = {"", "first", "second", "third", "fourth", "last"};
  std::vector<std::string> days;
  // Bit 0 is Sunday, so a mask of 0x0A (bits 1 and 3) gives Monday and Wednesday.
  for (int d = 0; d < 7; ++d)
    if (r->dayMask & (1u << d)) days.emplace_back(kDays[d]);
  auto every = [](std::uint32_t n, const char* one, const char* many) {
    return n <= 1 ? std::string("every ") + one : "every " + std::to_string(n) + " " + many;
  };
  std::string text;
  switch (r->frequency) {
    // A daily period is counted in minutes: 2880 / 1440 = 2 gives "every 2 days".
    case 0x200A: text = every(r->period / 1440, "day", "days"); break;
    case 0x200B: text = every(r->period, "week", "weeks") + (days.empty() ? "" : " on " + Join(days, ", ")); break;
    case 0x200C:
    case 0x200D: {
      // Monthly and yearly patterns both count their period in months, so 12 / 12 = 1 gives "every
      // year" and 24 gives "every 2 years".
      const bool yearly = r->frequency == 0x200D;
      const std::string when = yearly ? every(r->period / 12, "year", "years") : every(r->period, "month", "months");
      // Pattern type 3 names a weekday within the month, where 5 means the last one, as in "the
      // last Friday, every month". The range test also keeps `nth` inside kNth. Other types name a
      // day of the month.
      if (r->patternType == 3 && r->nth >= 1 && r->nth <= 5)
        text = std::string("the ") + kNth[r->nth] + " " + Join(days, " or ") + ", " + when;
      else
        text = "day " + std::to_string(r->dayOfMonth) + ", " + when;
      break;
    }
    // An unknown frequency gives empty text, so that AppointmentPage can fall back to plain
    // "recurring".
    default: return {};
  }
  // Two kinds of end add words: a last date and a number of occurrences. With another end type the
  // pattern stands alone.
  if (r->endType == 0x2021) text += ", until " + MinutesDate(r->endDate);
  else if (r->endType == 0x2022) text += ", " + std::to_string(r->occurrences) + " times";
  return text;
}

std::string AppointmentPage(const pw::ItemContent& content, const Values& v, const ItemPreview& preview) {
  Card card(preview.subject.empty() ? "Appointment" : preview.subject, "#eef6ee");
  const bool allDay = v.Flag(kAppointment, 0x8215);
  // The appointment's own start and end are preferred; the common ones fill in when those are
  // absent.
  auto start = v.Time(kAppointment, 0x820D);
  if (!start) start = v.Time(kCommon, 0x8516);
  auto end = v.Time(kAppointment, 0x820E);
  if (!end) end = v.Time(kCommon, 0x8517);
  card.Row("Location", v.Text(kAppointment, 0x8208));
  card.Row("Start", LocalTimeText(start, allDay) + (allDay ? " (all day)" : ""));
  // An all-day event ends at the midnight after its last day.
  if (allDay && end && *end >= 864000000000ull) *end -= 864000000000ull;
  // For an all-day event `end` has been moved back by one day of 864,000,000,000 steps of 100 ns,
  // so an end stored as Tuesday 00:00 shows Monday.
  card.Row("End", LocalTimeText(end, allDay));
  card.Row("Time zone", v.Text(kAppointment, 0x8234));
  // The text stored with the appointment is preferred, then the decoded pattern. The recurring
  // flag alone gives a single word.
  std::string recurrence = v.Text(kAppointment, 0x8232);
  if (recurrence.empty()) recurrence = RecurrenceText(v.Find(kAppointment, 0x8216));
  if (recurrence.empty() && v.Flag(kAppointment, 0x8223)) recurrence = "recurring";
  card.Row("Recurrence", recurrence);
  if (auto busy = v.Int(kAppointment, 0x8205)) card.Row("Show as", BusyText(*busy));
  card.Row("Organiser", preview.from);
  // The recipient rows carry addresses as well as names, so they come first; the stored attendee
  // text is used when no row of that type has anything to show.
  std::string required = RecipientsOfType(content, 1);
  if (required.empty()) required = v.Text(kAppointment, 0x823B);
  std::string optional = RecipientsOfType(content, 2);
  if (optional.empty()) optional = v.Text(kAppointment, 0x823C);
  card.Row("Attendees", required);
  card.Row("Optional attendees", optional);
  card.Row("Resources", RecipientsOfType(content, 3));
  return card.Page(PlainBody(v));
}

const char* TaskStatusText(std::int64_t status) {
  switch (status) {
    case 0: return "Not started";
    case 1: return "In progress";
    case 2: return "Completed";
    case 3: return "Waiting on someone else";
    case 4: return "Deferred";
    default: return "";
  }
}

std::string TaskPage(const Values& v, const ItemPreview& preview) {
  Card card(preview.subject.empty() ? "Task" : preview.subject, "#f6f2e8");
  card.Row("Start", LocalTimeText(v.Time(kTask, 0x8104), true));
  card.Row("Due", LocalTimeText(v.Time(kTask, 0x8105), true));
  if (auto status = v.Int(kTask, 0x8101)) card.Row("Status", TaskStatusText(*status));
  // Progress is stored as a fraction, so 0.256 becomes 25.6 and is shown as "26%". NaN and
  // infinity are refused first, and the clamp keeps the result between 0 and 100.
  if (auto done = v.Double(kTask, 0x8102); done && std::isfinite(*done))
    card.Row("% complete", std::to_string(static_cast<int>(std::lround(std::clamp(*done, 0.0, 1.0) * 100))) + "%");
  card.Row("Completed", LocalTimeText(v.Time(kTask, 0x810F), true));
  card.Row("Owner", v.Text(kTask, 0x811F));
  card.Row("Estimated effort", Minutes(v.Int(kTask, 0x8111)));
  card.Row("Actual effort", Minutes(v.Int(kTask, 0x8110)));
  return card.Page(PlainBody(v));
}

const char* NoteColour(std::int64_t colour) {
  switch (colour) {
    case 0: return "#cfe2f3";
    case 1: return "#d9ead3";
    case 2: return "#f4cccc";
    case 4: return "#ffffff";
    // Colour 3, which NotePage assumes when none is stored, and unknown values get the same
    // yellow.
    default: return "#fff2cc";
  }
}

std::string NotePage(const Values& v, const ItemPreview& preview) {
  Card card(preview.subject.empty() ? "Note" : preview.subject, NoteColour(v.Int(kNote, 0x8B00).value_or(3)));
  card.Row("Modified", LocalTimeText(v.Time(0x3008)));
  return card.Page(PlainBody(v));
}

std::string JournalPage(const Values& v, const ItemPreview& preview) {
  Card card(preview.subject.empty() ? "Journal entry" : preview.subject, "#f0ecf6");
  // The descriptive type text is preferred over the other type field, which fills in when it is
  // empty.
  std::string type = v.Text(kLog, 0x8712);
  if (type.empty()) type = v.Text(kLog, 0x8700);
  card.Row("Entry type", type);
  card.Row("Start", LocalTimeText(v.Time(kLog, 0x8706)));
  card.Row("End", LocalTimeText(v.Time(kLog, 0x8708)));
  card.Row("Duration", Minutes(v.Int(kLog, 0x8707)));
  card.Row("Contacts", Join(v.Texts(kCommon, 0x853A), "; "));
  card.Row("Company", Join(v.Texts(kCommon, 0x8539), "; "));
  return card.Page(PlainBody(v));
}

// `index` must be the position in the item's attachment list, because the other functions find the
// bytes by it.
PreviewAttachment AttachmentOf(const pw::AttachmentContent& a, std::size_t index) {
  PreviewAttachment out;
  out.index = index;
  const Values v(a.properties);
  out.isMessage = a.message != nullptr;
  // A missing method counts as 1, an attachment stored by value. Methods 2 to 4 refer to a file
  // elsewhere.
  const std::int64_t method = v.Int(0x3705).value_or(1);
  out.linked = !out.isMessage && !a.data && method >= 2 && method <= 4;
  // An attached message, a link, and an attachment without its bytes are kept apart, so an
  // attachment is reported as lost only when it should have had bytes of its own.
  out.bytesLost = !out.isMessage && !out.linked && !a.data;
  out.size = a.data ? a.data->size() : 0;
  out.mimeType = v.Text(0x370E);
  out.contentId = v.Text(0x3712);
  // Either the hidden mark or the contact photo mark hides the attachment.
  out.hidden = v.Flag(0x7FFE) || v.Flag(0x7FFF);
  // The long file name is tried first, then the short one, then the display name. An attached
  // message without any of them goes by its subject.
  std::string name = v.Text(0x3707);
  if (name.empty()) name = v.Text(0x3704);
  if (name.empty()) name = v.Text(0x3001);
  if (out.isMessage && name.empty()) name = SubjectText(Values(a.message->properties).Text(0x0037));
  // Numbered from 1 for the reader, so index 0 becomes "Attachment 1".
  const std::string fallback = out.isMessage ? "Attached message" : "Attachment " + std::to_string(index + 1);
  out.name = SafeFileName(name, fallback);
  return out;
}

// The attachment a content id names: compared without the angle brackets a
// mail may keep around it.
bool SameContentId(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) {
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
    return s;
  };
  // Two empty ids do not match. Otherwise a bare "cid:" would pick the first attachment that has
  // no content id.
  return !bare(a).empty() && bare(a) == bare(b);
}

}  // namespace

// Compares without regard to ASCII case and only up to a dot or the end: "ipm.task.custom" is a
// task, while "IPM.TaskRequest" is not and falls to mail, as does an empty class.
PreviewKind PreviewKindOf(std::string_view cls) {
  auto is = [&](std::string_view prefix) {
    if (cls.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(cls[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    return cls.size() == prefix.size() || cls[prefix.size()] == '.';
  };
  if (is("IPM.Contact") || is("IPM.DistList")) return PreviewKind::kContact;
  if (is("IPM.Appointment") || is("IPM.Schedule.Meeting.Request")) return PreviewKind::kAppointment;
  if (is("IPM.Task")) return PreviewKind::kTask;
  if (is("IPM.StickyNote")) return PreviewKind::kNote;
  if (is("IPM.Activity")) return PreviewKind::kJournal;
  return PreviewKind::kMail;
}

// The order matters: the page builders read the subject, the sender and the attachments from
// `preview`, so these are filled before the switch.
ItemPreview BuildPreview(const pw::ItemContent& content, const ItemLosses& losses) {
  ItemPreview preview;
  preview.lostValues = losses.values;
  preview.lostAttachments = losses.attachments;
  const Values v(content.properties);
  preview.messageClass = v.Text(0x001A);
  preview.kind = PreviewKindOf(preview.messageClass);
  preview.subject = SubjectText(v.Text(0x0037));
  preview.from = SenderOf(v);
  preview.to = RecipientsOfType(content, 1);
  // The recipient rows come first; the stored display line is used when they give nothing. There
  // is no such fallback for Bcc.
  if (preview.to.empty()) preview.to = v.Text(0x0E04);
  preview.cc = RecipientsOfType(content, 2);
  if (preview.cc.empty()) preview.cc = v.Text(0x0E03);
  preview.bcc = RecipientsOfType(content, 3);
  // The delivery time is preferred. An item that was never delivered, such as a draft or a sent
  // mail, may have only the submit time.
  const pw::ContentProperty* time = v.Find(0x0E06);
  if (!time) time = v.Find(0x0039);
  if (time && time->type == 0x0040) preview.date = DateText(Bytes(time->value.begin(), time->value.end()));
  // Hidden attachments are listed too, so a position in this list equals the index in
  // `content.attachments`.
  for (std::size_t i = 0; i < content.attachments.size(); ++i)
    preview.attachments.push_back(AttachmentOf(content.attachments[i], i));

  switch (preview.kind) {
    case PreviewKind::kMail: preview.page = MailBodyPage(v); break;
    case PreviewKind::kContact: preview.page = ContactPage(content, v, preview.attachments); break;
    case PreviewKind::kAppointment: preview.page = AppointmentPage(content, v, preview); break;
    case PreviewKind::kTask: preview.page = TaskPage(v, preview); break;
    case PreviewKind::kNote: preview.page = NotePage(v, preview); break;
    case PreviewKind::kJournal: preview.page = JournalPage(v, preview); break;
  }
  return preview;
}

// Empty when the node is unknown or cannot be read. The losses are copied out because the reader
// ends with this function.
std::optional<SourceItem> ReadSourceItem(const PstSource& source, std::uint32_t nodeId) {
  const NodeEntry* node = FindNode(source, nodeId);
  if (!node) return std::nullopt;
  SourceItemReader reader(source);
  auto content = reader.ReadMessage(*node);
  if (!content) return std::nullopt;
  return SourceItem{std::move(*content), reader.lastLosses()};
}

// The pointer leads into `content` and is valid only as long as that lives unchanged. It is null
// for an index out of range and for an attachment without bytes.
const std::vector<std::uint8_t>* AttachmentBytes(const pw::ItemContent& content, std::size_t index) {
  if (index >= content.attachments.size()) return nullptr;
  const auto& data = content.attachments[index].data;
  return data ? &*data : nullptr;
}

// `content` keeps ownership of the message. Null when the attachment is not a message or the index
// is out of range.
const pw::ItemContent* AttachedMessage(const pw::ItemContent& content, std::size_t index) {
  if (index >= content.attachments.size()) return nullptr;
  return content.attachments[index].message.get();
}

// Understands "attachment:<index>", which ContactPage writes, and "cid:<content id>", which mail
// bodies use. Anything else gives null, so no other kind of URL is resolved here.
const std::vector<std::uint8_t>* InlineResource(const pw::ItemContent& content, std::string_view url) {
  if (url.rfind("attachment:", 0) == 0) {
    const std::string_view number = url.substr(11);
    // std::stoul throws on text without digits and on overflow; these tests exclude both. Six
    // digits reach 999999, and AttachmentBytes checks the range.
    if (number.empty() || number.size() > 6 || !std::all_of(number.begin(), number.end(), ::isdigit)) return nullptr;
    return AttachmentBytes(content, std::stoul(std::string(number)));
  }
  // URL schemes ignore case, so "CID:" matches too. Only the URL's side is lowered, as the literal
  // already is lower case.
  if (url.size() < 4 || !std::equal(url.begin(), url.begin() + 4, "cid:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return nullptr;
  const std::string_view cid = url.substr(4);
  // The first attachment with this id decides; if its bytes are missing, later ones are not tried.
  for (std::size_t i = 0; i < content.attachments.size(); ++i)
    if (SameContentId(Values(content.attachments[i].properties).Text(0x3712), cid)) return AttachmentBytes(content, i);
  return nullptr;
}

// Makes one plain file name from a stored one. "C:\docs\a.txt" becomes "a.txt", and a name with
// nothing left after the cleaning, such as "..", gives the fallback.
std::string SafeFileName(std::string_view name, std::string_view fallback) {
  // The last component of a Windows or POSIX path.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters are dropped, not replaced. Bytes from 0x80 up belong to UTF-8 characters
    // and stay.
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // Keep it within the usual limit of a name, whole characters only.
  if (out.size() > 200) {
    // The limit counts bytes. If byte 200 is a continuation byte, the cut moves back to the start
    // of that character: one lying at bytes 199 and 200 is dropped whole and 199 bytes remain.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out.empty() ? std::string(fallback) : out;
}

// Gives "report.pdf", then "report (2).pdf", "report (3).pdf" and so on. Expects a bare name as
// SafeFileName returns it, since joining an absolute path would discard `folder`. The name is not
// reserved, so another process can still take it before the file is created.
std::filesystem::path FreePathFor(const std::filesystem::path& folder, std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Split once up front, so that each number is added to the original stem and not to the previous
  // candidate. The number goes before the extension, which keeps the file's type.
  const fs::path file(name);
  fs::path candidate = folder / file;
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  return candidate;
}

// Leaves either the complete file or, after an error, none: what was written so far is removed.
// `error` may be null.
bool WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string* error) {
  auto fail = [&](int code) {
    if (error) *error = std::strerror(code);
    return false;
  };
  // O_EXCL makes the call fail if the path exists, even as a symbolic link, so a file that
  // appeared after FreePathFor chose the name is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop continues from `done`. Empty content
    // skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved first because close and unlink can change errno. A write that returns 0
      // sets no errno, so EIO is reported for it.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(code);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // writing.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return fail(code);
  }
  return true;
}

// Goes over the text once, so an ampersand it has just written is not escaped again. Quotes are
// covered as well because results are also placed inside attributes, such as the picture's src.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kestrova
