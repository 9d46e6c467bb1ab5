/*
 * Writes contacts and distribution lists as vCard 4.0 text. Both converters read the item through
 * Props, gather lines in a Card and take the finished text from Done, returning it with the name
 * used for FN; the list also counts the members it leaves out. Text and Structured escape values
 * for the caller, while Line writes its value as given, so that one must arrive escaped or be
 * built in its final form. Each line is folded once, on its way into the card.
 */
#include "export/vcard.h"

#include <glib.h>

#include <cstdio>
#include <vector>

#include "export/props.h"

namespace kestrova::exporting {

namespace {

namespace pw = pstwriter;

Name Address(std::uint32_t lid) { return Name{&kSetAddress, lid, {}}; }

std::string Date(std::uint64_t fileTime) {
  auto seconds = UnixSeconds(fileTime);
  // An empty result tells the caller to leave the line out.
  if (!seconds) return {};
  // A date of birth is kept as a time near midnight of that day, on one side
  // of it or the other with the time zone that stored it: the nearest
  // midnight names the day.
  const std::tm t = UtcTime(*seconds + 12 * 3600);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

class Card {
 public:
  void Line(const std::string& nameAndParams, const std::string& value) { text_ += FoldLine(nameAndParams + ":" + value); }
  void Text(const std::string& nameAndParams, const std::optional<std::string>& value) {
    if (value) Line(nameAndParams, EscapeText(*value));
  }
  // A structured value: components escaped and joined with ';'; nothing when all are empty.
  void Structured(const std::string& nameAndParams, const std::vector<std::optional<std::string>>& parts) {
    bool any = false;
    std::string value;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The separator is written for a missing part too, because readers tell the components by
      // position: family and given name alone make "Family;Given;;;".
      if (i) value += ';';
      if (parts[i]) {
        any = true;
        value += EscapeText(*parts[i]);
      }
    }
    if (any) Line(nameAndParams, value);
  }
  // VERSION has to come straight after BEGIN in vCard 4.0, so both are put in front here and not
  // left to the callers.
  std::string Done() { return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + text_ + "END:VCARD\r\n"; }

 private:
  std::string text_;
};

}  // namespace

std::string EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\r':
        // A CRLF pair is taken as one break, so it gives one \n and not two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default:
        // Other control characters are dropped. Without the cast, UTF-8 bytes would be negative
        // where char is signed and be dropped with them.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// Folds by bytes, not characters: at most 75 to a line, the line break not counted. The space that
// opens a continuation counts as one, hence width 1; a line of 80 ASCII bytes becomes 75, then a
// space and 5.
std::string FoldLine(const std::string& line) {
  std::string out;
  out.reserve(line.size() + line.size() / 60 * 3 + 2);
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    const auto c = static_cast<unsigned char>(line[i]);
    // A UTF-8 lead byte takes its continuation bytes along, so a fold never splits a well-formed
    // character: after 74 bytes, a two-byte one moves whole to the next line.
    if (c >= 0xC0) {
      while (i + length < line.size() && (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80 && length < 4)
        ++length;
    }
    if (width + length > 75) {
      out += "\r\n ";
      width = 1;
    }
    out.append(line, i, length);
    width += length;
    i += length;
  }
  return out + "\r\n";
}

VCard ContactToVCard(const pw::ItemContent& item) {
  const Props p(item.properties);
  Card card;
  VCard out;
  card.Line("KIND", "individual");
  std::optional<std::string> fn = p.Text(0x3001);
  if (!fn) fn = p.Text(Address(0x8005));  // file under
  if (!fn) {
    std::string composed;
    // Reading order, prefix first and suffix last, unlike the N line below, where vCard wants the
    // family name first.
    for (const auto& part : {p.Text(0x3A45), p.Text(0x3A06), p.Text(0x3A44), p.Text(0x3A11), p.Text(0x3A05)})
      if (part) composed += (composed.empty() ? "" : " ") + *part;
    if (!composed.empty()) fn = composed;
  }
  // With no personal name at all, the company that also opens ORG names the card.
  if (!fn) fn = p.Text(0x3A16);
  out.name = fn.value_or("");
  card.Line("FN", EscapeText(out.name));  // required; empty when the source names nothing
  card.Structured("N", {p.Text(0x3A11), p.Text(0x3A06), p.Text(0x3A44), p.Text(0x3A45), p.Text(0x3A05)});
  card.Text("NICKNAME", p.Text(0x3A4F));
  card.Structured("ORG", {p.Text(0x3A16), p.Text(0x3A18)});
  card.Text("TITLE", p.Text(0x3A17));
  card.Text("ROLE", p.Text(0x3A46));
  // E-mail addresses: the three slots, the first preferred.
  int pref = 1;
  for (std::uint32_t base : {0x8080u, 0x8090u, 0x80A0u}) {
    auto address = p.Text(Address(base + 3));
    const auto type = p.Text(Address(base + 2));
    // An EX address is an Exchange directory name that means nothing to Internet mail, so the
    // slot's original address takes its place if it has an @. For the first slot the three
    // properties are 0x8083, 0x8082 and 0x8084.
    if (address && type && *type == "EX") {
      if (auto original = p.Text(Address(base + 4)); original && original->find('@') != std::string::npos) address = original;
    }
    if (!address) continue;
    // pref moves on only past the check above, so PREF=1 goes to the first slot that holds an
    // address, even if that is the second or third.
    card.Text(pref++ == 1 ? "EMAIL;PREF=1" : "EMAIL", address);
  }
  struct Phone {
    std::uint16_t id;
    const char* type;
  };
  static constexpr Phone kPhones[] = {
      {0x3A08, "work,voice"}, {0x3A1B, "work,voice"}, {0x3A09, "home,voice"}, {0x3A2F, "home,voice"},
      {0x3A1C, "cell"},       {0x3A1A, "voice"},      {0x3A57, "work,voice"}, {0x3A24, "work,fax"},
      {0x3A25, "home,fax"},   {0x3A23, "fax"},        {0x3A21, "pager"},      {0x3A1E, "voice"},
      {0x3A1F, "voice"},      {0x3A02, "voice"},      {0x3A1D, "voice"},      {0x3A2E, "voice"},
      {0x3A2D, "voice"},      {0x3A4B, "textphone"},  {0x3A2C, "voice"}};
  // The quotes keep the comma in a value such as "work,voice" inside the one TYPE parameter.
  // Numbers that are not set write nothing.
  for (const Phone& ph : kPhones) card.Text(std::string("TEL;VALUE=text;TYPE=\"") + ph.type + "\"", p.Text(ph.id));
  // ADR has seven fixed places: post office box, extended address, street, city, region, postal
  // code, country. The nullopt holds the place of the extended address, without which the street
  // would move into it.
  card.Structured("ADR;TYPE=work", {p.Text(Address(0x804A)), std::nullopt, p.Text(Address(0x8045)),
                                    p.Text(Address(0x8046)), p.Text(Address(0x8047)), p.Text(Address(0x8048)),
                                    p.Text(Address(0x8049))});
  if (!p.Text(Address(0x8045)) && !p.Text(Address(0x8046)))  // the business address the older way
    card.Structured("ADR;TYPE=work", {p.Text(0x3A2B), std::nullopt, p.Text(0x3A29), p.Text(0x3A27), p.Text(0x3A28),
                                      p.Text(0x3A2A), p.Text(0x3A26)});
  card.Structured("ADR;TYPE=home", {p.Text(0x3A5E), std::nullopt, p.Text(0x3A5D), p.Text(0x3A59), p.Text(0x3A5C),
                                    p.Text(0x3A5B), p.Text(0x3A5A)});
  card.Structured("ADR", {p.Text(0x3A64), std::nullopt, p.Text(0x3A63), p.Text(0x3A5F), p.Text(0x3A62),
                          p.Text(0x3A61), p.Text(0x3A60)});
  if (auto t = p.Time(0x3A42)) {
    const std::string d = Date(*t);
    if (!d.empty()) card.Line("BDAY;VALUE=date", d);
  }
  if (auto t = p.Time(0x3A41)) {
    const std::string d = Date(*t);
    if (!d.empty()) card.Line("ANNIVERSARY;VALUE=date", d);
  }
  // Other stored values, such as 0 for unspecified, write no line.
  if (auto g = p.Int(0x3A4D); g && (*g == 1 || *g == 2)) card.Line("GENDER", *g == 1 ? "F" : "M");
  card.Text("URL;TYPE=home", p.Text(0x3A50));
  card.Text("URL;TYPE=work", p.Text(0x3A51));
  if (!p.Text(0x3A51)) card.Text("URL", p.Text(Address(0x802B)));
  card.Text("IMPP", p.Text(Address(0x8062)));
  card.Text("LANG", p.Text(0x3A0C));
  card.Text("RELATED;TYPE=spouse;VALUE=text", p.Text(0x3A48));
  card.Text("RELATED;TYPE=agent;VALUE=text", p.Text(0x3A30));
  card.Text("RELATED;TYPE=co-worker;VALUE=text", p.Text(0x3A4E));
  for (const std::string& child : p.Texts(0x3A58)) card.Text("RELATED;TYPE=child;VALUE=text", child);
  if (auto keywords = p.Texts(Name{&kSetPublicStrings, 0, "Keywords"}); !keywords.empty()) {
    std::string joined;
    // Each keyword is escaped before joining, so the commas between them stay separators: "a,b"
    // and "c" give a\,b,c. Card::Text would escape those too.
    for (const auto& k : keywords) joined += (joined.empty() ? "" : ",") + EscapeText(k);
    card.Line("CATEGORIES", joined);
  }
  card.Text("NOTE", p.Text(0x1000));
  // The photo: the attachment marked as the contact's picture.
  for (const pw::AttachmentContent& a : item.attachments) {
    const Props ap(a.properties);
    if (!ap.Bool(0x7FFF).value_or(false) || !a.data || a.data->empty()) continue;
    // Without a stored MIME type the first two bytes decide: 0x89 and P mean PNG, and anything
    // else is taken as JPEG.
    const std::string type = ap.Text(0x370E).value_or(
        a.data->size() > 3 && (*a.data)[0] == 0x89 && (*a.data)[1] == 'P' ? "image/png" : "image/jpeg");
    gchar* base64 = g_base64_encode(a.data->data(), a.data->size());
    // Written with Line because the semicolon and comma of a data URI must stay unescaped. Line
    // copies the text, so the GLib buffer can be freed right after.
    card.Line("PHOTO", "data:" + type + ";base64," + base64);
    g_free(base64);
    break;
  }
  out.text = card.Done();
  return out;
}

VCard DistributionListToVCard(const pw::ItemContent& item) {
  const Props p(item.properties);
  Card card;
  VCard out;
  card.Line("KIND", "group");
  std::optional<std::string> fn = p.Text(Address(0x8053));
  if (!fn) fn = p.Text(0x3001);
  if (!fn) fn = p.Text(0x0037);
  out.name = fn.value_or("");
  card.Line("FN", EscapeText(out.name));
  const auto oneOffs = p.Binaries(Address(0x8054));
  const auto members = p.Binaries(Address(0x8055));
  // MEMBER lines come from the one-off entries alone, which carry the addresses. An entry that
  // cannot be parsed, or whose address is empty, lacks an @ or has a space, is counted as lost:
  // three entries with one such leave two lines and lost 1.
  for (const ByteString& entry : oneOffs) {
    const auto o = ParseOneOff(entry.data(), entry.size());
    if (!o || o->address.empty()) {
      ++out.lost;
      continue;
    }
    // A member is a URI: its address as mailto when it is one.
    if (o->address.find('@') != std::string::npos && o->address.find(' ') == std::string::npos)
      card.Line("MEMBER", "mailto:" + o->address);
    else
      ++out.lost;
  }
  // With no one-off entries there is no address to write, so the whole member list counts as lost.
  if (oneOffs.empty()) out.lost += static_cast<int>(members.size());
  card.Text("NOTE", p.Text(0x1000));
  out.text = card.Done();
  return out;
}

}  // namespace kestrova::exporting
