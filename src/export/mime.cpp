/*
 * Turns one stored item into the bytes of an Internet mail message, with its subject, time,
 * envelope sender, state and a count of what was lost. BuildMimeMessage prepares GMime and runs a
 * Builder, whose Message writes the header and then the body. Fields from the stored transport
 * headers come first, and MadeHeaders derives from the item's properties what they lack. Body
 * picks the text bodies and attachments and nests them as alternative, related and mixed parts,
 * each an Entity of header and body text. An attached message goes through a Builder of its own,
 * so the whole path is recursive. Lines end in LF throughout, not CRLF.
 */
#include "export/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "export/props.h"
#include "export/rtf_body.h"
#include "items/rtf.h"

namespace kestrova::exporting {

namespace {

namespace pw = pstwriter;

// GMime has to be initialised before its other functions are used; the once flag lets several
// threads build messages and still run g_mime_init a single time.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
  });
}

// One set of options for the whole process, made on first use and not freed. The newline format
// keeps folded headers in LF like the rest of the output.
GMimeFormatOptions* FormatOptions() {
  static GMimeFormatOptions* options = [] {
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_UNIX);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  return options;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both CRLF and a lone CR become one LF, so "a\r\nb\rc" gives "a\nb\nc". EncodedBody measures
// lines by LF alone and relies on this.
std::string WithLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool IsUtf8(const ByteString& bytes) {
  return g_utf8_validate(reinterpret_cast<const char*>(bytes.data()), static_cast<gssize>(bytes.size()), nullptr);
}



// Only the last extension counts and its case does not: "A.TAR.GZ" gives application/gzip. Every
// result is a well-formed type/subtype pair, which AttachmentPart depends on when it uses the
// split result without a check.
std::string TypeByExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = Lower(name.substr(dot + 1));
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {"pdf", "application/pdf"}, {"txt", "text/plain"}, {"htm", "text/html"}, {"html", "text/html"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"csv", "text/csv"},
      {"xml", "application/xml"}, {"ics", "text/calendar"}, {"vcf", "text/vcard"}, {"eml", "message/rfc822"},
      {"rtf", "application/rtf"}, {"zip", "application/zip"}, {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"mp4", "video/mp4"}, {"json", "application/json"},
      {"gz", "application/gzip"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

// A type as "type/subtype" with nothing else in it, else none.
std::optional<std::pair<std::string, std::string>> SplitType(const std::string& type) {
  // The slash must have text on both sides, so "text/" and "/plain" give none.
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  // A type with parameters, such as "text/plain; charset=x", is refused as a whole rather than cut
  // at the semicolon. AttachmentPart then goes by the file name instead.
  for (char c : type)
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return std::make_pair(Lower(type.substr(0, slash)), Lower(type.substr(slash + 1)));
}

// The default set also strips angle brackets, so an ID stored as "<a@b>" or "a@b" comes out bare
// and the caller can add exactly one pair.
std::string Trimmed(std::string s, std::string_view strip = " \t<>") {
  const auto first = s.find_first_not_of(strip);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(strip) - first + 1);
}

// A header field's text: RFC 2047 words for what is beyond ASCII, folded.
std::string Field(const std::string& name, const std::string& value, bool structured) {
  std::string line = name + ": " + value;
  // Structured folding is for fields with a syntax of their own, such as addresses, dates and IDs;
  // unstructured folding is for free text. The result belongs to the caller, hence g_free.
  char* folded = structured ? g_mime_utils_structured_header_fold(nullptr, FormatOptions(), line.c_str())
                            : g_mime_utils_unstructured_header_fold(nullptr, FormatOptions(), line.c_str());
  std::string out = folded ? folded : line + "\n";
  g_free(folded);
  // Fields are joined by plain appending, so each must end its own line or the next one would run
  // into it.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Pure ASCII passes unchanged; GMime is asked for encoded words only when there is something to
// encode.
std::string EncodedText(const std::string& text) {
  if (IsAscii(text)) return text;
  char* encoded = g_mime_utils_header_encode_text(FormatOptions(), text.c_str(), "utf-8");
  std::string out = encoded ? encoded : text;
  g_free(encoded);
  return out;
}

// A display name before an address has stricter syntax than free text: an ASCII name goes through
// GMime's quoting, for a comma or the like, and others become encoded words in phrase form.
std::string Phrase(const std::string& name) {
  char* encoded = IsAscii(name) ? g_mime_utils_quote_string(name.c_str())
                                : g_mime_utils_header_encode_phrase(FormatOptions(), name.c_str(), "utf-8");
  std::string out = encoded ? encoded : name;
  g_free(encoded);
  return out;
}

// A parameter: quoted when it is plain ASCII, else RFC 2231 (UTF-8, percent
// escapes, continued over several parameters when long).
std::string Param(const std::string& name, const std::string& value) {
  // Short values of printable ASCII without quote or backslash can stand between quotes as they
  // are; anything else, and anything over 60 bytes, takes the escaped form.
  bool plain = value.size() <= 60;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    plain = plain && u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  }
  if (plain) return ";\n\t" + name + "=\"" + value + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    std::string piece;
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) piece = c;
    else piece = {'%', kHex[u >> 4], kHex[u & 15]};
    // A piece is one character or one whole %XX escape, so a break never falls inside an escape. A
    // name of 80 plain letters becomes pieces of 60 and 20.
    if (pieces.back().size() + piece.size() > 60) pieces.emplace_back();
    pieces.back() += piece;
  }
  // The single-piece form carries the charset up front: "é.pdf" in UTF-8 gives
  // name*=UTF-8''%C3%A9.pdf.
  if (pieces.size() == 1) return ";\n\t" + name + "*=UTF-8''" + pieces[0];
  std::string out;
  // Continued pieces are numbered from 0 as name*0*, name*1* and so on, and only the first names
  // the charset.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    out += ";\n\t" + name + "*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "") + pieces[i];
  return out;
}

// The "=-" at the start cannot occur in base64 or in quoted-printable text, where "=" is followed
// by hex digits or a line end. In 7bit parts the 24 random characters make a clash improbable. The
// generator is per thread, so no lock is needed.
std::string Boundary() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string b = "=-";
  for (int i = 0; i < 24; ++i) b += kChars[random() % 62];
  return b;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  // The macro gives an upper bound for the buffer; the string is cut to the length really written
  // afterwards.
  std::string out(GMIME_BASE64_ENCODE_LEN(size), '\0');
  int state = 0;
  guint32 save = 0;
  const std::size_t n = g_mime_encoding_base64_encode_close(data, size, reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

std::string QuotedPrintable(const std::string& text) {
  std::string out(GMIME_QP_ENCODE_LEN(text.size()) + 16, '\0');
  // GMime's quoted-printable encoder starts from state -1, meaning no byte is held back, unlike
  // the base64 encoder, which starts from 0.
  int state = -1;
  guint32 save = 0;
  const std::size_t n = g_mime_encoding_quoted_encode_close(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                            reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

// The body of a text part in the lightest transfer encoding that keeps it.
std::pair<const char*, std::string> EncodedBody(const std::string& text) {
  std::size_t high = 0, line = 0;
  bool longLine = false, zero = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    high += u >= 0x80;
    zero = zero || u == 0;
    line = c == '\n' ? 0 : line + 1;
    // 998 characters, not counting the line end, is the longest line that mail standards allow.
    // One longer line rules out sending the text as 7bit.
    longLine = longLine || line > 998;
  }
  if (!high && !longLine && !zero) return {"7bit", text};
  // Quoted-printable turns a high byte into three characters, so at one sixth high bytes it is
  // about as large as base64: 600 bytes with 100 high ones grow to about 800 either way. Above
  // that share, or with a zero byte, base64 is used.
  if (!zero && high <= text.size() / 6) return {"quoted-printable", QuotedPrintable(text)};
  return {"base64", Base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
}

// One MIME entity: its header fields and its body.
struct Entity {
  std::string headers;
  std::string body;
  std::string Text() const { return headers + "\n" + body; }
};

// The charset is only declared here, not converted to, so the text must already be in it. Extra is
// appended as it stands and has to bring its own leading semicolon.
Entity TextEntity(const char* subtype, const std::string& text, const std::string& charset, const std::string& extra = {}) {
  auto [encoding, body] = EncodedBody(text);
  Entity e;
  e.headers = std::string("Content-Type: text/") + subtype + "; charset=" + charset + extra + "\n";
  if (std::string_view(encoding) != "7bit") e.headers += std::string("Content-Transfer-Encoding: ") + encoding + "\n";
  e.body = std::move(body);
  return e;
}

Entity Multipart(const char* subtype, const std::vector<Entity>& parts, const std::string& extra = {}) {
  const std::string boundary = Boundary();
  Entity e;
  e.headers = std::string("Content-Type: multipart/") + subtype + ";\n\tboundary=\"" + boundary + "\"" + extra + "\n";
  std::size_t size = 0;
  // The 6 covers the dashes and line feeds written around each part, so the body is built without
  // growing the string again and again.
  for (const Entity& part : parts) size += part.headers.size() + part.body.size() + boundary.size() + 6;
  e.body.reserve(size + boundary.size() + 6);
  // The line feed after a part's body belongs to the boundary that follows, not to the part;
  // without it a body with no final line end would swallow the boundary.
  for (const Entity& part : parts) e.body.append("--").append(boundary).append("\n").append(part.headers).append("\n").append(part.body).append("\n");
  e.body.append("--").append(boundary).append("--\n");
  return e;
}

// The header fields of transport headers, as they stand (unfolded lines
// joined again), with the name of each.
struct RawField {
  std::string name;  // lower case
  std::string text;  // the whole field, lines ending in LF
};

std::vector<RawField> ParseFields(const std::string& block) {
  std::vector<RawField> fields;
  const std::string text = WithLf(block);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty()) break;  // the end of the header
    // A line starting with a space or tab continues the field before it. Its own line break is
    // kept, so the field is written out folded just as it came.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().text += std::string(line) + "\n";
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // no field
    std::string name = Lower(Trimmed(std::string(line.substr(0, colon)), " \t"));
    // A space inside the name means the colon belongs to ordinary text, not to a header field.
    if (name.empty() || name.find(' ') != std::string::npos) continue;
    fields.push_back({std::move(name), std::string(line) + "\n"});
  }
  return fields;
}

// Builds one message from one item. It keeps a reference to the item, which must outlive it.
// Message is meant to run once per object, since the count of losses adds up, and lost() is
// complete only after it.
class Builder {
 public:
  explicit Builder(const pw::ItemContent& item) : item_(item), p_(item.properties) {}

  // The whole message: header fields, then its body entity.
  std::string Message(MimeMessage& out, const std::optional<ExtraPart>& extra) {
    std::string header;
    std::vector<std::string> present;  // names (lower case) the transport headers gave
    if (auto headers = p_.Text(0x007D)) {
      for (RawField& f : ParseFields(*headers)) {
        // Fields that describe the original body's structure are not ours.
        if (f.name.rfind("content-", 0) == 0 || f.name == "mime-version") continue;
        present.push_back(f.name);
        header += f.text;
        // Only the first Subject field that decodes to some text is taken. It serves as a
        // fallback, as the item's own subject property replaces it below.
        if (f.name == "subject" && out.subject.empty()) {
          const auto colon = f.text.find(':');
          char* decoded = g_mime_utils_header_decode_text(nullptr, Trimmed(f.text.substr(colon + 1), " \t\n").c_str());
          if (decoded) out.subject = decoded;
          g_free(decoded);
        }
      }
    }
    // This must come after the loop above, because the names gathered there decide which fields
    // are made.
    header += MadeHeaders(present);
    if (auto subject = p_.Text(0x0037)) out.subject = ShownSubject(*subject);
    Entity body = Body(extra);
    // The body entity's header fields join the message's own header block; the empty line that
    // ends the block is added only further down.
    header += "MIME-Version: 1.0\n" + body.headers;

    for (std::uint16_t id : {std::uint16_t{0x0E06}, std::uint16_t{0x0039}, std::uint16_t{0x3007}}) {
      // The assignment is part of the condition: a time that converts to a value testing false
      // does not end the search, and the next property is tried.
      if (auto t = p_.Time(id); t && (out.time = UnixSeconds(*t))) break;
    }
    if (auto from = SmtpAddress(p_, 0x5D02, 0x0064, 0x0065)) out.envelopeSender = *from;
    else if (auto sender = SmtpAddress(p_, 0x5D01, 0x0C1E, 0x0C1F)) out.envelopeSender = *sender;
    const std::int64_t flags = p_.Int(0x0E07).value_or(0);
    const std::int64_t verb = p_.Int(0x1081).value_or(0);
    out.state.read = flags & 0x1;
    out.state.draft = flags & 0x8;
    // The verb can name only one last action, but the 0x200 bit is looked at separately, so a
    // message can be both replied and forwarded.
    out.state.replied = verb == 102 || verb == 103 || (p_.Int(0x0E17).value_or(0) & 0x200);
    out.state.forwarded = verb == 104;
    out.state.flagged = p_.Int(0x1090).value_or(0) == 2;
    header.reserve(header.size() + 1 + body.body.size());
    header += '\n';
    header += body.body;
    return header;
  }

  int lost() const { return lost_; }

 private:
  // The address of an object as mail can use it: SMTP, else an address of
  // the source's own when it reads as one (name@host).
  static std::string Usable(const Props& p, std::uint16_t smtp, std::uint16_t type, std::uint16_t address) {
    if (auto a = SmtpAddress(p, smtp, type, address)) return *a;
    // An address without "@" or with a space in it, as internal directory addresses have, is
    // refused, and Address then writes the name alone.
    if (auto a = p.Text(address); a && a->find('@') != std::string::npos && a->find(' ') == std::string::npos) return *a;
    return {};
  }

  // One address: a mailbox, or a name without an address the Internet can
  // use as an empty group, which keeps the name and claims no address.
  static std::string Address(const std::string& name, const std::string& address) {
    // A name that merely repeats the address is dropped. With a name but no address the result is
    // an empty group, such as "Sales: ;".
    if (!address.empty()) return name.empty() || name == address ? address : Phrase(name) + " <" + address + ">";
    return name.empty() ? std::string() : Phrase(name) + ": ;";
  }

  std::string MadeHeaders(const std::vector<std::string>& present) {
    std::string out;
    // Field names compare without regard to case: the list holds lower-case names and the one
    // asked for is lowered here.
    auto missing = [&](const char* name) { return std::find(present.begin(), present.end(), Lower(name)) == present.end(); };
    auto addresses = [&](const char* name, const std::vector<std::string>& list) {
      std::string joined;
      for (const std::string& a : list)
        if (!a.empty()) joined += (joined.empty() ? "" : ", ") + a;
      if (!joined.empty() && missing(name)) out += Field(name, joined, true);
    };
    const std::string fromName = p_.Text(0x0042).value_or("");
    const std::string fromAddress = Usable(p_, 0x5D02, 0x0064, 0x0065);
    const std::string senderName = p_.Text(0x0C1A).value_or("");
    const std::string senderAddress = Usable(p_, 0x5D01, 0x0C1E, 0x0C1F);
    if (!fromName.empty() || !fromAddress.empty()) {
      addresses("From", {Address(fromName, fromAddress)});
      // Sender is written only when it differs from From: by address, ignoring case, when the
      // sender has one, else by name. Without any From data the sender itself becomes From, in the
      // branch below.
      if ((!senderAddress.empty() && Lower(senderAddress) != Lower(fromAddress)) ||
          (senderAddress.empty() && !senderName.empty() && senderName != fromName))
        addresses("Sender", {Address(senderName, senderAddress)});
    } else {
      addresses("From", {Address(senderName, senderAddress)});
    }
    // Reply-To: the one-off entries of the reply recipients.
    if (auto list = p_.Binary(0x004F)) {
      std::vector<std::string> replyTo;
      for (const ByteString& entry : FlatEntryList(*list))
        if (auto o = ParseOneOff(entry.data(), entry.size()))
          replyTo.push_back(Address(o->name, o->address.find('@') != std::string::npos ? o->address : ""));
      addresses("Reply-To", replyTo);
    }
    std::vector<std::string> to, cc, bcc;
    for (const pw::ContentProperties& row : item_.recipients) {
      const Props r(row);
      // Only the low four bits tell the kind of recipient, so flags above them do no harm:
      // 0x10000003 counts as 3, a Bcc. A row without a type is taken as 1, and goes to To.
      const std::int64_t type = r.Int(0x0C15).value_or(1) & 0xF;
      if (type == 0) continue;  // the originator row of some items
      (type == 2 ? cc : type == 3 ? bcc : to).push_back(Address(r.Text(0x3001).value_or(""), Usable(r, 0x39FE, 0x3002, 0x3003)));
    }
    // The three lists stand or fall together: if the transport headers gave any one of them, the
    // recipient rows add none.
    if (missing("To") && missing("Cc") && missing("Bcc")) {
      addresses("To", to);
      addresses("Cc", cc);
      addresses("Bcc", bcc);
    }
    if (auto subject = p_.Text(0x0037); subject && missing("Subject"))
      out += Field("Subject", EncodedText(ShownSubject(*subject)), false);
    std::optional<std::int64_t> date;
    // The first time present wins. The order is the reverse of the one Message uses for out.time,
    // so the Date field and that time can differ.
    for (std::uint16_t id : {std::uint16_t{0x0039}, std::uint16_t{0x0E06}})
      if (auto t = p_.Time(id); t && !date) date = UnixSeconds(*t);
    if (date && missing("Date")) {
      static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      const std::tm t = UtcTime(*date);
      char text[64];
      // The names come from fixed English tables because the date format demands them whatever the
      // locale. UtcTime gives UTC, hence the constant +0000.
      std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d +0000", kDays[t.tm_wday], t.tm_mday,
                    kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
      out += Field("Date", text, true);
    }
    if (auto id = p_.Text(0x1035); id && missing("Message-ID")) {
      // The brackets are stripped and put back so that there is exactly one pair, whether or not
      // the stored ID had them.
      const std::string bare = Trimmed(*id);
      if (!bare.empty() && IsAscii(bare)) out += Field("Message-ID", "<" + bare + ">", true);
    }
    for (auto [tag, name] : {std::pair<std::uint16_t, const char*>{0x1042, "In-Reply-To"}, {0x1039, "References"}}) {
      const auto v = p_.Text(tag);
      if (v && IsAscii(*v) && missing(name)) out += Field(name, Trimmed(*v, " \t\r\n"), true);
    }
    if (auto v = p_.Text(0x1045); v && IsAscii(*v) && missing("List-Unsubscribe")) out += Field("List-Unsubscribe", *v, true);
    // The value 1 gets no field. Either existing field holds back both, so the pair cannot
    // contradict what the transport headers said.
    if (auto importance = p_.Int(0x0017); importance && *importance != 1 && missing("Importance") && missing("X-Priority")) {
      const bool high = *importance == 2;
      out += std::string("Importance: ") + (high ? "high" : "low") + "\n";
      out += std::string("X-Priority: ") + (high ? "1 (Highest)" : "5 (Lowest)") + "\n";
    }
    // The range check also guards the table index below; 2 gives "Private", and 0 or a value above
    // 3 writes nothing.
    if (auto sensitivity = p_.Int(0x0036); sensitivity && *sensitivity >= 1 && *sensitivity <= 3 && missing("Sensitivity")) {
      static constexpr const char* kSensitivity[] = {"", "Personal", "Private", "Company-Confidential"};
      out += std::string("Sensitivity: ") + kSensitivity[*sensitivity] + "\n";
    }
    if (const auto keywords = p_.Texts(Name{&kSetPublicStrings, 0, "Keywords"}); !keywords.empty() && missing("Keywords")) {
      std::string joined;
      for (const auto& k : keywords) joined += (joined.empty() ? "" : ", ") + k;
      out += Field("Keywords", EncodedText(joined), false);
    }
    // Extra headers the message came with, kept one by one.
    std::vector<std::string> added;
    for (const pw::ContentProperty& prop : p_.all()) {
      if (!prop.named || prop.set != kSetInternetHeaders || prop.name.empty()) continue;
      const std::string lower = Lower(prop.name);
      bool token = true;
      // A header name may hold only printable ASCII without space or colon; any other name would
      // break the header block.
      for (char c : prop.name) token = token && c > 0x20 && c < 0x7F && c != ':';
      // Skipped are structure fields, fields the transport headers gave, repeats among these
      // properties, and fields already made above. The last test catches a field at the very start
      // of the output, which has no line feed before it.
      if (!token || lower.rfind("content-", 0) == 0 || lower == "mime-version" || !missing(lower.c_str()) ||
          std::find(added.begin(), added.end(), lower) != added.end() || out.find("\n" + Capitalized(prop.name) + ":") != std::string::npos ||
          out.rfind(Capitalized(prop.name) + ":", 0) == 0)
        continue;
      const auto value = Props::TextOf(&prop);
      if (!value) continue;
      added.push_back(lower);
      out += Field(Capitalized(prop.name), EncodedText(*value), false);
    }
    return out;
  }

  // Raises the first letter and each letter after a hyphen and leaves the rest alone:
  // "x-spam-flag" becomes "X-Spam-Flag".
  static std::string Capitalized(std::string name) {
    bool start = true;
    for (char& c : name) {
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = c == '-';
    }
    return name;
  }

  struct Bodies {
    std::optional<std::string> plain;  // UTF-8
    std::optional<std::string> html;   // bytes in `htmlCharset`
    std::string htmlCharset = "utf-8";
  };

  // Tries the sources in order: the stored plain and HTML bodies, then the RTF one if there is no
  // HTML. Both results may stay empty, and Body then writes an empty text part.
  Bodies FindBodies() {
    Bodies b;
    if (auto plain = p_.Text(0x1000)) b.plain = WithLf(*plain);
    // The HTML body is bytes as stored (an ANSI file's as an 8-bit text),
    // in the Internet code page, else the message's.
    const pw::ContentProperty* html = p_.Find(0x1013);
    if (html && (html->type == 0x0102 || html->type == 0x001E)) {
      // The bytes end at the first zero, so a terminator or padding after the text does not get
      // into the message.
      const ByteString bytes(html->value.begin(), std::find(html->value.begin(), html->value.end(), std::uint8_t{0}));
      const std::optional<std::int64_t> codePage = p_.Int(0x3FDE) ? p_.Int(0x3FDE) : p_.Int(0x3FFD);
      std::string charset = CharsetOfCodePage(codePage.value_or(0));
      // With no code page stored, the bytes themselves decide: valid UTF-8 is taken as such,
      // anything else as windows-1252.
      if (!codePage) charset = IsUtf8(bytes) ? "utf-8" : "windows-1252";
      // An empty HTML body counts as none, so the RTF body still gets its chance below.
      if (bytes.empty()) {
      } else if (charset.empty()) {
        // The charset is empty here only if a code page is stored that CharsetOfCodePage has no
        // name for, so codePage holds a value. Since no label could be written, the text is
        // converted to UTF-8.
        b.html = CodePageToUtf8(bytes, static_cast<int>(*codePage));
        b.htmlCharset = "utf-8";
      } else {
        b.html.emplace(bytes.begin(), bytes.end());
        b.htmlCharset = charset;
      }
    } else if (auto text = p_.Text(0x1013)) {
      b.html = *text;
    }
    if (b.html) *b.html = WithLf(*b.html);
    if (b.html) return b;
    // No HTML body: the HTML its RTF body encapsulates (the plain body then
    // being its text version), else, without a plain body, the text the RTF
    // encapsulates or holds.
    if (auto compressed = p_.Binary(0x1009)) {
      std::string rtf;
      if (DecompressRtf(*compressed, rtf) == 0) {
        if (auto inner = DeEncapsulateRtf(rtf)) {
          // HTML found in the RTF is used even beside a plain body, but plain text from it only
          // fills a gap and never replaces the stored plain body.
          if (inner->html) b.html = WithLf(inner->text);
          else if (!b.plain) b.plain = WithLf(inner->text);
        } else if (!b.plain) {
          std::string text;
          RtfToText(rtf, text);
          b.plain = WithLf(text);
        }
      }
    }
    return b;
  }

  // An attachment is inline when the HTML refers to its content ID, compared without case, or when
  // the 0x4 flag is set. Without an ID or an HTML body it is never inline.
  bool Inline(const Props& a, const std::optional<std::string>& html) const {
    const auto id = a.Text(0x3712);
    if (!id || !html) return false;
    const std::string cid = "cid:" + Trimmed(*id);
    return Lower(*html).find(Lower(cid)) != std::string::npos || (a.Int(0x3714).value_or(0) & 0x4);
  }

  // One attachment as a part; none when it holds nothing that can go along.
  std::optional<Entity> AttachmentPart(const pw::AttachmentContent& attachment, bool inlined) {
    const Props a(attachment.properties);
    // The names are tried in order of preference, the first one present being used; with none, the
    // name parameters are left out.
    std::optional<std::string> name = a.Text(0x3707);
    if (!name) name = a.Text(0x3704);
    if (!name) name = a.Text(0x3001);
    Entity e;
    if (attachment.message) {
      Builder inner(*attachment.message);
      MimeMessage ignored;
      e.headers = "Content-Type: message/rfc822\nContent-Disposition: attachment\n";
      // Subject, time and state of the inner message have no place in the outer one and are
      // dropped, but its losses are added to this count. The extra part is not handed down, so it
      // appears only in the outermost message.
      e.body = inner.Message(ignored, std::nullopt);
      lost_ += inner.lost();
      return e;
    }
    if (!attachment.data) {
      ++lost_;  // by reference: no bytes in the file
      return std::nullopt;
    }
    std::string type = a.Text(0x370E).value_or("");
    auto split = SplitType(type);
    // The fallback cannot fail, since TypeByExtension gives application/octet-stream for a missing
    // or unknown extension.
    if (!split) split = SplitType(TypeByExtension(name.value_or("")));
    e.headers = "Content-Type: " + split->first + "/" + split->second + (name ? Param("name", *name) : "") + "\n";
    e.headers += "Content-Transfer-Encoding: base64\n";
    e.headers += std::string("Content-Disposition: ") + (inlined ? "inline" : "attachment") + (name ? Param("filename", *name) : "") + "\n";
    if (auto id = a.Text(0x3712)) {
      const std::string bare = Trimmed(*id);
      if (!bare.empty() && IsAscii(bare)) e.headers += "Content-ID: <" + bare + ">\n";
    }
    if (auto location = a.Text(0x3713); location && IsAscii(*location)) e.headers += Field("Content-Location", *location, true);
    e.body = Base64(attachment.data->data(), attachment.data->size());
    return e;
  }

  Entity Body(const std::optional<ExtraPart>& extra) {
    const Bodies bodies = FindBodies();
    std::vector<Entity> inlined, attached;
    for (const pw::AttachmentContent& attachment : item_.attachments) {
      const Props a(attachment.properties);
      // An attached message is never placed inline, even if the HTML names its ID.
      const bool in = !attachment.message && Inline(a, bodies.html);
      if (auto part = AttachmentPart(attachment, in)) (in ? inlined : attached).push_back(std::move(*part));
    }
    std::optional<Entity> html;
    if (bodies.html) {
      html = TextEntity("html", *bodies.html, bodies.htmlCharset);
      if (!inlined.empty()) {
        // The HTML must come first: in multipart/related the first part is the root, to which the
        // others belong, and the type parameter names the root's type.
        inlined.insert(inlined.begin(), std::move(*html));
        html = Multipart("related", inlined, ";\n\ttype=\"text/html\"");
      }
    } else {
      for (auto& part : inlined) attached.push_back(std::move(part));
    }
    // Order matters: in multipart/alternative the later part is the preferred one, so plain text
    // comes first, then HTML, then the extra part.
    std::vector<Entity> alternatives;
    if (bodies.plain) alternatives.push_back(TextEntity("plain", *bodies.plain, "utf-8"));
    if (html) alternatives.push_back(std::move(*html));
    if (extra) {
      // Splits the type into subtype and parameters: "text/calendar; method=REQUEST" gives
      // "calendar" and "; method=REQUEST", the latter written after the charset.
      const auto semicolon = extra->type.find(';');
      alternatives.push_back(TextEntity(extra->type.substr(extra->type.find('/') + 1, semicolon - extra->type.find('/') - 1).c_str(),
                                        WithLf(extra->text), "utf-8",
                                        semicolon == std::string::npos ? "" : extra->type.substr(semicolon)));
    }
    Entity main = alternatives.empty()       ? TextEntity("plain", "", "us-ascii")  // a message has a body, even an empty one
                  : alternatives.size() == 1 ? std::move(alternatives.front())
                                             : Multipart("alternative", alternatives);
    if (attached.empty()) return main;
    // The text goes ahead of the attachments, as readers show the first part as the message
    // itself.
    attached.insert(attached.begin(), std::move(main));
    return Multipart("mixed", attached);
  }

  const pw::ItemContent& item_;
  const Props p_;
  // Counts attachments that have neither bytes nor a message inside, here and in nested messages.
  int lost_ = 0;
};

}  // namespace

// The losses are read after Message has run, since they are counted while the parts are made. The
// result always ends in a line feed, even when the last body does not.
MimeMessage BuildMimeMessage(const pstwriter::ItemContent& item, const std::optional<ExtraPart>& extra) {
  InitGMime();
  MimeMessage out;
  Builder builder(item);
  out.bytes = builder.Message(out, extra);
  out.lost = builder.lost();
  if (out.bytes.empty() || out.bytes.back() != '\n') out.bytes += '\n';
  return out;
}

// Gives the charset name to declare for a code page, or an empty string for one not listed, 0
// included. FindBodies takes empty as the sign to convert to UTF-8 instead.
std::string CharsetOfCodePage(std::int64_t codePage) {
  switch (codePage) {
    case 65001: return "utf-8";
    case 20127: return "us-ascii";
    case 28591: return "iso-8859-1";
    case 28592: return "iso-8859-2";
    case 28593: return "iso-8859-3";
    case 28594: return "iso-8859-4";
    case 28595: return "iso-8859-5";
    case 28596: return "iso-8859-6";
    case 28597: return "iso-8859-7";
    case 28598: return "iso-8859-8";
    case 28599: return "iso-8859-9";
    case 28603: return "iso-8859-13";
    case 28605: return "iso-8859-15";
    case 932: return "shift_jis";
    case 936: return "gb2312";
    case 54936: return "gb18030";
    case 949: return "euc-kr";
    case 950: return "big5";
    case 50220: case 50221: case 50222: return "iso-2022-jp";
    case 51932: case 20932: return "euc-jp";
    case 51949: return "euc-kr";
    case 20866: return "koi8-r";
    case 21866: return "koi8-u";
    case 874: return "windows-874";
    case 866: return "ibm866";
    default:
      // The numbers 1250 to 1258 are part of the charset names themselves, so 1252 gives
      // "windows-1252".
      if (codePage >= 1250 && codePage <= 1258) return "windows-" + std::to_string(codePage);
      return {};
  }
}

}  // namespace kestrova::exporting
