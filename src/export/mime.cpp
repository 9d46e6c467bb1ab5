#include "export/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "export/props.h"
#include "export/rtf_body.h"
#include "items/rtf.h"

namespace kestrova::exporting {

namespace {

namespace pw = pstwriter;

struct GObjectRelease {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectRelease>;

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // A class whose last object goes is let go and made anew with the next
    // one, under GLib's global type lock: with messages built on several
    // threads at once that is most of their cost. Each class is held for
    // good instead.
    const GType types[] = {GMIME_TYPE_MESSAGE, GMIME_TYPE_PART, GMIME_TYPE_TEXT_PART, GMIME_TYPE_MULTIPART,
                           GMIME_TYPE_MESSAGE_PART, GMIME_TYPE_OBJECT, GMIME_TYPE_DATA_WRAPPER, GMIME_TYPE_STREAM,
                           GMIME_TYPE_STREAM_MEM, GMIME_TYPE_STREAM_FILTER, GMIME_TYPE_STREAM_NULL, GMIME_TYPE_STREAM_CAT,
                           GMIME_TYPE_FILTER, GMIME_TYPE_FILTER_BASIC, GMIME_TYPE_FILTER_BEST, GMIME_TYPE_FILTER_CHARSET,
                           GMIME_TYPE_FILTER_FROM, GMIME_TYPE_FILTER_SMTP_DATA, GMIME_TYPE_FILTER_CHECKSUM,
                           GMIME_TYPE_HEADER, GMIME_TYPE_HEADER_LIST, GMIME_TYPE_CONTENT_TYPE,
                           GMIME_TYPE_CONTENT_DISPOSITION, GMIME_TYPE_PARAM, GMIME_TYPE_PARAM_LIST, GMIME_TYPE_PARSER,
                           INTERNET_ADDRESS_TYPE, INTERNET_ADDRESS_TYPE_MAILBOX, INTERNET_ADDRESS_TYPE_GROUP,
                           internet_address_list_get_type()};
    for (GType type : types)
      if (G_TYPE_IS_CLASSED(type)) g_type_class_ref(type);
  });
}

GMimeFormatOptions* FormatOptions() {
  static GMimeFormatOptions* options = [] {
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_UNIX);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  return options;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

GMimeDataWrapper* Wrapper(const std::uint8_t* data, std::size_t size) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data), size));
  return g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT);
}

// A text part holding these bytes in this charset, with the lightest
// transfer encoding that keeps them.
GMimeObject* TextPart(const char* subtype, const std::string& bytes, const std::string& charset) {
  GMimePart* part = g_mime_part_new_with_type("text", subtype);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", charset.c_str());
  GPtr<GMimeDataWrapper> content(Wrapper(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  g_mime_part_set_content(part, content.get());
  g_mime_part_set_content_encoding(part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(part);
}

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
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
  for (char c : type)
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return std::make_pair(Lower(type.substr(0, slash)), Lower(type.substr(slash + 1)));
}

std::string Trimmed(std::string s, std::string_view strip = " \t<>") {
  const auto first = s.find_first_not_of(strip);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(strip) - first + 1);
}

class Builder {
 public:
  explicit Builder(const pw::ItemContent& item) : item_(item), p_(item.properties) {}

  GMimeMessage* Message(MimeMessage& out, const std::optional<ExtraPart>& extra) {
    GMimeMessage* message = nullptr;
    if (auto headers = p_.Text(0x007D)) message = FromTransportHeaders(*headers);
    const bool transport = message != nullptr;
    if (!message) message = g_mime_message_new(FALSE);
    // What the transport headers lack (some hold no more than a Received
    // line) comes from the properties.
    MadeHeaders(message, transport);
    if (const auto keywords = p_.Texts(Name{&kSetPublicStrings, 0, "Keywords"});
        !keywords.empty() && !g_mime_object_get_header(GMIME_OBJECT(message), "Keywords")) {
      std::string joined;
      for (const auto& k : keywords) joined += (joined.empty() ? "" : ", ") + k;
      g_mime_object_set_header(GMIME_OBJECT(message), "Keywords", joined.c_str(), "utf-8");
    }
    GPtr<GMimeObject> body(Body(extra));
    g_mime_message_set_mime_part(message, body.get());
    if (!g_mime_object_get_header(GMIME_OBJECT(message), "MIME-Version"))
      g_mime_object_set_header(GMIME_OBJECT(message), "MIME-Version", "1.0", nullptr);

    out.subject = ShownSubject(p_.Text(0x0037).value_or(""));
    if (out.subject.empty() && transport) {
      if (const char* s = g_mime_message_get_subject(message)) out.subject = s;
    }
    for (std::uint16_t id : {std::uint16_t{0x0E06}, std::uint16_t{0x0039}, std::uint16_t{0x3007}}) {
      if (auto t = p_.Time(id); t && (out.time = UnixSeconds(*t))) break;
    }
    if (auto from = SmtpAddress(p_, 0x5D02, 0x0064, 0x0065)) out.envelopeSender = *from;
    else if (auto sender = SmtpAddress(p_, 0x5D01, 0x0C1E, 0x0C1F)) out.envelopeSender = *sender;
    const std::int64_t flags = p_.Int(0x0E07).value_or(0);
    const std::int64_t verb = p_.Int(0x1081).value_or(0);
    out.state.read = flags & 0x1;
    out.state.draft = flags & 0x8;
    out.state.replied = verb == 102 || verb == 103 || (p_.Int(0x0E17).value_or(0) & 0x200);
    out.state.forwarded = verb == 104;
    out.state.flagged = p_.Int(0x1090).value_or(0) == 2;
    return message;
  }

  int lost() const { return lost_; }

 private:
  // The transport headers parsed as a message of headers only; null when
  // they hold no header.
  GMimeMessage* FromTransportHeaders(const std::string& text) {
    std::string block = WithLf(text);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    if (block.empty()) return nullptr;
    block += "\n\n";
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    if (!message) return nullptr;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    // Headers that describe the original body's structure are not ours.
    for (const char* name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID",
                             "Content-Description", "Content-Location", "Content-MD5"})
      while (g_mime_header_list_remove(headers, name)) {
      }
    if (g_mime_header_list_get_count(headers) == 0) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  void Add(GMimeMessage* message, GMimeAddressType type, const std::string& name, const std::string& address) {
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    if (!address.empty()) {
      GPtr<InternetAddress> a(internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), address.c_str()));
      internet_address_list_add(list, a.get());
    } else if (!name.empty()) {
      // A name without an address the Internet can use: an empty group
      // keeps the name and claims no address.
      GPtr<InternetAddress> g(internet_address_group_new(name.c_str()));
      internet_address_list_add(list, g.get());
    }
  }

  // The address of an object as mail can use it: SMTP, else an address of
  // the source's own when it reads as one (name@host).
  static std::string Usable(const Props& p, std::uint16_t smtp, std::uint16_t type, std::uint16_t address) {
    if (auto a = SmtpAddress(p, smtp, type, address)) return *a;
    if (auto a = p.Text(address); a && a->find('@') != std::string::npos && a->find(' ') == std::string::npos) return *a;
    return {};
  }

  void MadeHeaders(GMimeMessage* message, bool onlyMissing) {
    GMimeObject* object = GMIME_OBJECT(message);
    auto missing = [&](const char* name) { return !onlyMissing || !g_mime_object_get_header(object, name); };
    const std::string fromName = p_.Text(0x0042).value_or("");
    const std::string fromAddress = Usable(p_, 0x5D02, 0x0064, 0x0065);
    const std::string senderName = p_.Text(0x0C1A).value_or("");
    const std::string senderAddress = Usable(p_, 0x5D01, 0x0C1E, 0x0C1F);
    if (!missing("From")) {
    } else if (!fromName.empty() || !fromAddress.empty()) {
      Add(message, GMIME_ADDRESS_TYPE_FROM, fromName, fromAddress);
      if (((!senderAddress.empty() && Lower(senderAddress) != Lower(fromAddress)) ||
           (senderAddress.empty() && !senderName.empty() && senderName != fromName)) &&
          missing("Sender"))
        Add(message, GMIME_ADDRESS_TYPE_SENDER, senderName, senderAddress);
    } else if (!senderName.empty() || !senderAddress.empty()) {
      Add(message, GMIME_ADDRESS_TYPE_FROM, senderName, senderAddress);
    }
    // Reply-To: the one-off entries of the reply recipients.
    if (auto list = p_.Binary(0x004F); list && missing("Reply-To")) {
      for (const ByteString& entry : FlatEntryList(*list))
        if (auto o = ParseOneOff(entry.data(), entry.size()))
          Add(message, GMIME_ADDRESS_TYPE_REPLY_TO, o->name, o->address.find('@') != std::string::npos ? o->address : "");
    }
    const bool recipients = missing("To") && missing("Cc") && missing("Bcc");
    for (const pw::ContentProperties& row : item_.recipients) {
      if (!recipients) break;
      const Props r(row);
      const std::int64_t type = r.Int(0x0C15).value_or(1) & 0xF;
      const GMimeAddressType kind = type == 2 ? GMIME_ADDRESS_TYPE_CC : type == 3 ? GMIME_ADDRESS_TYPE_BCC : GMIME_ADDRESS_TYPE_TO;
      if (type == 0) continue;  // the originator row of some items
      Add(message, kind, r.Text(0x3001).value_or(""), Usable(r, 0x39FE, 0x3002, 0x3003));
    }
    if (auto subject = p_.Text(0x0037); subject && missing("Subject"))
      g_mime_message_set_subject(message, ShownSubject(*subject).c_str(), "utf-8");
    std::optional<std::int64_t> date;
    for (std::uint16_t id : {std::uint16_t{0x0039}, std::uint16_t{0x0E06}})
      if (auto t = p_.Time(id); t && !date) date = UnixSeconds(*t);
    if (date && missing("Date")) {
      GDateTime* when = g_date_time_new_from_unix_utc(*date);
      if (when) {
        g_mime_message_set_date(message, when);
        g_date_time_unref(when);
      }
    }
    if (auto id = p_.Text(0x1035); id && missing("Message-ID")) {
      const std::string bare = Trimmed(*id);
      if (!bare.empty()) g_mime_message_set_message_id(message, bare.c_str());
    }
    if (auto v = p_.Text(0x1042); v && missing("In-Reply-To")) g_mime_object_set_header(object, "In-Reply-To", Trimmed(*v, " \t").c_str(), nullptr);
    if (auto v = p_.Text(0x1039); v && missing("References")) g_mime_object_set_header(object, "References", Trimmed(*v, " \t").c_str(), nullptr);
    if (auto v = p_.Text(0x1045); v && missing("List-Unsubscribe")) g_mime_object_set_header(object, "List-Unsubscribe", v->c_str(), nullptr);
    if (auto importance = p_.Int(0x0017); importance && *importance != 1 && missing("Importance") && missing("X-Priority")) {
      const bool high = *importance == 2;
      g_mime_object_set_header(object, "Importance", high ? "high" : "low", nullptr);
      g_mime_object_set_header(object, "X-Priority", high ? "1 (Highest)" : "5 (Lowest)", nullptr);
    }
    if (auto sensitivity = p_.Int(0x0036); sensitivity && *sensitivity >= 1 && *sensitivity <= 3 && missing("Sensitivity")) {
      static constexpr const char* kSensitivity[] = {"", "Personal", "Private", "Company-Confidential"};
      g_mime_object_set_header(object, "Sensitivity", kSensitivity[*sensitivity], nullptr);
    }
    // Extra headers the message came with, kept one by one.
    for (const pw::ContentProperty& prop : p_.all()) {
      if (!prop.named || prop.set != kSetInternetHeaders || prop.name.empty()) continue;
      const std::string name = prop.name;
      const std::string lower = Lower(name);
      if (lower.rfind("content-", 0) == 0 || lower == "mime-version" || g_mime_object_get_header(object, name.c_str()))
        continue;
      bool token = true;
      for (char c : name) token = token && c > 0x20 && c < 0x7F && c != ':';
      const auto value = Props::TextOf(&prop);
      if (token && value) g_mime_object_set_header(object, Capitalized(name).c_str(), value->c_str(), "utf-8");
    }
  }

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

  Bodies FindBodies() {
    Bodies b;
    if (auto plain = p_.Text(0x1000)) b.plain = WithLf(*plain);
    // The HTML body is bytes as stored (an ANSI file's as an 8-bit text),
    // in the Internet code page, else the message's.
    const pw::ContentProperty* html = p_.Find(0x1013);
    if (html && (html->type == 0x0102 || html->type == 0x001E)) {
      const ByteString bytes(html->value.begin(), std::find(html->value.begin(), html->value.end(), std::uint8_t{0}));
      const std::optional<std::int64_t> codePage = p_.Int(0x3FDE) ? p_.Int(0x3FDE) : p_.Int(0x3FFD);
      std::string charset = CharsetOfCodePage(codePage.value_or(0));
      if (!codePage) charset = IsUtf8(bytes) ? "utf-8" : "windows-1252";
      if (bytes.empty()) {
      } else if (charset.empty()) {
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
    if (b.html || b.plain) return b;
    // Only an RTF body: what it encapsulates, else its text.
    if (auto compressed = p_.Binary(0x1009)) {
      std::string rtf;
      if (DecompressRtf(*compressed, rtf) == 0) {
        if (auto inner = DeEncapsulateRtf(rtf)) {
          (inner->html ? b.html : b.plain) = WithLf(inner->text);
        } else {
          std::string text;
          RtfToText(rtf, text);
          b.plain = WithLf(text);
        }
      }
    }
    return b;
  }

  bool Inline(const Props& a, const std::optional<std::string>& html) const {
    const auto id = a.Text(0x3712);
    if (!id || !html) return false;
    const std::string cid = "cid:" + Trimmed(*id);
    return Lower(*html).find(Lower(cid)) != std::string::npos || (a.Int(0x3714).value_or(0) & 0x4);
  }

  // One attachment as a part; null when it holds nothing that can go along.
  GMimeObject* AttachmentPart(const pw::AttachmentContent& attachment, bool inlined, int depth) {
    const Props a(attachment.properties);
    std::optional<std::string> name = a.Text(0x3707);
    if (!name) name = a.Text(0x3704);
    if (!name) name = a.Text(0x3001);
    if (attachment.message) {
      GPtr<GMimeMessage> inner(Builder(*attachment.message).Nested(depth + 1, lost_));
      GMimeMessagePart* part = g_mime_message_part_new_with_message("rfc822", inner.get());
      g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
      return GMIME_OBJECT(part);
    }
    if (!attachment.data) {
      ++lost_;  // by reference, or its bytes could not be read
      return nullptr;
    }
    std::string type = a.Text(0x370E).value_or("");
    auto split = SplitType(type);
    if (!split) split = SplitType(TypeByExtension(name.value_or("")));
    GMimePart* part = g_mime_part_new_with_type(split->first.c_str(), split->second.c_str());
    GPtr<GMimeDataWrapper> content(Wrapper(attachment.data->data(), attachment.data->size()));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(GMIME_OBJECT(part), inlined ? "inline" : "attachment");
    if (name) g_mime_part_set_filename(part, name->c_str());
    if (auto id = a.Text(0x3712)) {
      const std::string bare = Trimmed(*id);
      if (!bare.empty()) g_mime_part_set_content_id(part, bare.c_str());
    }
    if (auto location = a.Text(0x3713)) g_mime_part_set_content_location(part, location->c_str());
    return GMIME_OBJECT(part);
  }

  GMimeObject* Body(const std::optional<ExtraPart>& extra, int depth = 0) {
    const Bodies bodies = FindBodies();
    std::vector<GPtr<GMimeObject>> inlined, attached;
    for (const pw::AttachmentContent& attachment : item_.attachments) {
      const Props a(attachment.properties);
      const bool in = !attachment.message && Inline(a, bodies.html);
      if (GMimeObject* part = AttachmentPart(attachment, in, depth)) (in ? inlined : attached).emplace_back(part);
    }
    GMimeObject* html = nullptr;
    if (bodies.html) {
      html = TextPart("html", *bodies.html, bodies.htmlCharset);
      if (!inlined.empty()) {
        GMimeMultipart* related = g_mime_multipart_new_with_subtype("related");
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(related), "type", "text/html");
        g_mime_multipart_add(related, html);
        g_object_unref(html);
        for (auto& part : inlined) g_mime_multipart_add(related, part.get());
        html = GMIME_OBJECT(related);
      }
    } else {
      for (auto& part : inlined) attached.push_back(std::move(part));
    }
    GMimeObject* text = bodies.plain ? TextPart("plain", *bodies.plain, "utf-8") : nullptr;
    GMimeObject* main = nullptr;
    if (text && html) {
      GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
      g_mime_multipart_add(alternative, text);
      g_mime_multipart_add(alternative, html);
      g_object_unref(text);
      g_object_unref(html);
      main = GMIME_OBJECT(alternative);
    } else {
      main = text ? text : html;
    }
    if (!main) main = TextPart("plain", "", "us-ascii");  // a message has a body, even an empty one
    if (extra) {
      GMimeMultipart* alternative = GMIME_IS_MULTIPART(main) && std::string(g_mime_content_type_get_media_subtype(
                                                                    g_mime_object_get_content_type(main))) == "alternative"
                                        ? GMIME_MULTIPART(main)
                                        : nullptr;
      const auto slash = extra->type.find('/');
      const auto semicolon = extra->type.find(';');
      GMimePart* calendar = g_mime_part_new_with_type(extra->type.substr(0, slash).c_str(),
                                                      Trimmed(extra->type.substr(slash + 1, semicolon - slash - 1), " ").c_str());
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(calendar), "charset", "utf-8");
      if (semicolon != std::string::npos) {
        const std::string param = Trimmed(extra->type.substr(semicolon + 1), " ");
        const auto eq = param.find('=');
        if (eq != std::string::npos)
          g_mime_object_set_content_type_parameter(GMIME_OBJECT(calendar), param.substr(0, eq).c_str(), param.substr(eq + 1).c_str());
      }
      GPtr<GMimeDataWrapper> content(Wrapper(reinterpret_cast<const std::uint8_t*>(extra->text.data()), extra->text.size()));
      g_mime_part_set_content(calendar, content.get());
      g_mime_part_set_content_encoding(calendar, g_mime_part_get_best_content_encoding(calendar, GMIME_ENCODING_CONSTRAINT_7BIT));
      if (!alternative) {
        alternative = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alternative, main);
        g_object_unref(main);
        main = GMIME_OBJECT(alternative);
      }
      g_mime_multipart_add(alternative, GMIME_OBJECT(calendar));
      g_object_unref(calendar);
    }
    if (attached.empty()) return main;
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed, main);
    g_object_unref(main);
    for (auto& part : attached) g_mime_multipart_add(mixed, part.get());
    return GMIME_OBJECT(mixed);
  }

  // An attached message, built the same way.
  GMimeMessage* Nested(int depth, int& lost) {
    MimeMessage ignored;
    GMimeMessage* message = Message(ignored, std::nullopt);
    lost += lost_;
    (void)depth;
    return message;
  }

  const pw::ItemContent& item_;
  const Props p_;
  int lost_ = 0;
};

}  // namespace

MimeMessage BuildMimeMessage(const pstwriter::ItemContent& item, const std::optional<ExtraPart>& extra) {
  InitGMime();
  MimeMessage out;
  Builder builder(item);
  GPtr<GMimeMessage> message(builder.Message(out, extra));
  out.lost = builder.lost();
  char* text = g_mime_object_to_string(GMIME_OBJECT(message.get()), FormatOptions());
  if (text) {
    out.bytes = text;
    g_free(text);
  }
  if (out.bytes.empty() || out.bytes.back() != '\n') out.bytes += '\n';
  return out;
}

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
      if (codePage >= 1250 && codePage <= 1258) return "windows-" + std::to_string(codePage);
      return {};
  }
}

}  // namespace kestrova::exporting
