// Item::ImportMessageFile: an Internet message file read with GMime and put
// on a mail item.
#include <fcntl.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pstwriter/memory_files.h"
#include "pstwriter/store.h"
#include "pstwriter/tags.h"

namespace kestrova::pstwriter {
namespace {

struct GObjectRelease {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
// Owns one reference to a GObject. Objects that GMime lends out (parts, header lists, address
// lists) must stay raw pointers, or they would be released twice.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectRelease>;

// For strings GLib allocates for the caller: they must go back through g_free, not delete.
struct GFreeRelease {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeRelease>;

// Must run before other GMime calls. With call_once, threads that import at the same moment wait
// until the one initialisation is done.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GMime returns null for an absent value, and building a std::string from null is undefined; here
// it becomes an empty string.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// `strip` is a set of characters, not a sequence: "<a@b>" with "<> " gives "a@b". Text made up of
// such characters alone gives an empty string.
std::string Trim(std::string s, std::string_view strip) {
  const auto first = s.find_first_not_of(strip);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(strip);
  return s.substr(first, last - first + 1);
}

// The data wrapper undoes the transfer encoding (base64, quoted-printable) as it writes, so these
// are the attachment's real bytes. The byte array belongs to the memory stream and is copied out
// before the stream goes.
Bytes PartContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, memory.get()) < 0) throw PstWriteError("cannot decode a MIME part");
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return Bytes(array->data, array->data + array->len);
}

// Unlike PartContent, this writes the object with its headers and its parts still encoded, so the
// result is a complete message file.
Bytes ObjectBytes(GMimeObject* object) {
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(object, nullptr, memory.get()) < 0) throw PstWriteError("cannot copy an attached message");
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return Bytes(array->data, array->data + array->len);
}

std::string ExtensionOfType(const std::string& mimeType) {
  static const std::pair<const char*, const char*> kExtensions[] = {
      {"text/plain", ".txt"}, {"text/html", ".htm"},      {"text/calendar", ".ics"}, {"text/vcard", ".vcf"},
      {"image/png", ".png"},  {"image/jpeg", ".jpg"},     {"image/gif", ".gif"},     {"application/pdf", ".pdf"},
      {"message/rfc822", ".eml"}, {"application/zip", ".zip"},
  };
  for (const auto& [type, extension] : kExtensions)
    if (mimeType == type) return extension;
  return ".bin";
}

struct Addressee {
  std::string name;
  std::string address;
};

// Groups are flattened recursively and the order of the header is kept; a null list adds nothing.
// Either field of an entry may be empty, which the callers check.
void CollectAddresses(InternetAddressList* list, std::vector<Addressee>& out) {
  if (!list) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back({Text(internet_address_get_name(address)),
                     Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
    }
  }
}

// Walks the MIME tree: the first plain and HTML parts that are not marked as
// attachments become the bodies, every other leaf an attachment.
class PartWalker {
 public:
  explicit PartWalker(Item& item) : item_(item) {}

  // Goes depth first in document order, which decides the part that becomes the body and the
  // numbering of unnamed attachments. An attached message is not descended into: its own texts and
  // attachments stay inside its .eml and do not mix with this item's.
  void Walk(GMimeObject* object) {
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(multipart, i));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (!inner) return;
      std::string name = Text(g_mime_object_get_content_disposition_parameter(object, "filename"));
      // Without a file name the subject serves: "Plan" gives "Plan.eml", a blank one "Attached
      // message.eml".
      if (name.empty()) {
        const std::string subject = Trim(Text(g_mime_message_get_subject(inner)), " \t");
        name = (subject.empty() ? "Attached message" : subject) + ".eml";
      }
      item_.AddAttachmentData(SafeName(name), ObjectBytes(GMIME_OBJECT(inner)), "message/rfc822");
    } else if (GMIME_IS_PART(object)) {
      Leaf(GMIME_PART(object));
    }
  }

 private:
  // A text part with a file name counts as an attachment even when its disposition does not say
  // so. A second plain or HTML part, or another text subtype such as calendar, falls through to
  // the attachment code below.
  void Leaf(GMimePart* part) {
    GMimeObject* object = GMIME_OBJECT(part);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    const bool attached = disposition && g_mime_content_disposition_is_attachment(disposition);
    std::string name = Text(g_mime_part_get_filename(part));
    if (GMIME_IS_TEXT_PART(object) && !attached && name.empty()) {
      GMimeContentType* type = g_mime_object_get_content_type(object);
      const bool html = g_mime_content_type_is_type(type, "text", "html");
      const bool plain = g_mime_content_type_is_type(type, "text", "plain");
      if ((plain && !havePlain_) || (html && !haveHtml_)) {
        GString_ text(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        // Returning with the flag still unset lets a later non-empty part of the same kind become
        // the body, and keeps the empty part from turning into an attachment.
        if (!text || !*text) return;  // an empty part (a file of headers alone) sets no body
        if (html) {
          item_.SetHtmlBody(text.get());
          haveHtml_ = true;
        } else {
          item_.SetBody(text.get());
          havePlain_ = true;
        }
        return;
      }
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    GString_ mimeType(type ? g_mime_content_type_get_mime_type(type) : nullptr);
    const std::string typeText = mimeType ? std::string(mimeType.get()) : "application/octet-stream";
    // The counter moves for unnamed parts alone: a PNG and then a PDF without names become
    // "Attachment 1.png" and "Attachment 2.pdf".
    if (name.empty()) name = "Attachment " + std::to_string(++unnamed_) + ExtensionOfType(typeText);
    item_.AddAttachmentData(SafeName(name), PartContent(part), typeText,
                            Trim(Text(g_mime_object_get_content_id(object)), "<> "));
  }

  // Only the last component of a file name that carries a path.
  static std::string SafeName(const std::string& name) {
    // Both separators count on every platform: "docs\a.txt" gives "a.txt", while "docs/" leaves
    // nothing and becomes "Attachment".
    std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    base = Trim(base, " \t\r\n");
    return base.empty() ? "Attachment" : base;
  }

  Item& item_;
  bool havePlain_ = false;
  bool haveHtml_ = false;
  int unnamed_ = 0;
};

// A message file of one line, "From:" and a sender in the plainest forms:
// "Name Words<local@domain>", "<local@domain>" or a single word. What the
// MIME parser would make of it is plain to see: the sender, and the line
// itself as the message's headers (no body, no other header). Null for
// anything else, which the parser reads.
struct PlainSender {
  // The address is empty for the single-word form; the name is filled in every accepted form.
  std::string name;
  std::string address;
  std::string headers;
};

// The cast matters: isalnum is undefined for a negative char.
bool PlainWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// local@domain: letters and digits in dot-separated runs, "-", "_" and "+"
// inside the local part's runs, "-" inside the domain's.
bool PlainAddress(std::string_view a) {
  const auto at = a.find('@');
  // Exactly one "@" is accepted.
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  auto runs = [](std::string_view part, std::string_view inner) {
    if (part.empty()) return false;
    // True at the start and after each dot, where a letter or digit must come next. With the
    // look-ahead below, "a.b-c" passes as a local part, while "a..b", "-a", "a-.b" and "a-" fail.
    bool startOfRun = true;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '.') {
        if (startOfRun || i + 1 == part.size()) return false;
        startOfRun = true;
      } else if (PlainWordChar(c)) {
        startOfRun = false;
      } else if (inner.find(c) == std::string_view::npos || startOfRun || i + 1 == part.size() || part[i + 1] == '.') {
        return false;
      }
    }
    return true;
  };
  return runs(a.substr(0, at), "-_+") && runs(a.substr(at + 1), "-");
}

// Accepts a file only if it fits one of the forms exactly; in doubt it returns nullopt, which
// costs no more than a run of the parser. Widening a form here means checking that the parser
// would give the same sender and headers.
std::optional<PlainSender> ReadPlainSender(std::string_view file) {
  constexpr std::string_view kFrom = "From:";
  // The minimum of seven bytes, "From:" and the line end, keeps `value.size() - 2` below from
  // wrapping around.
  if (file.size() < kFrom.size() + 2 || file.substr(0, kFrom.size()) != kFrom) return std::nullopt;
  std::string_view value = file.substr(kFrom.size());
  if (value.substr(value.size() - 2) != "\r\n") return std::nullopt;
  value.remove_suffix(2);
  // This also refuses a CR or LF inside the value, so a file with a second header or a body goes
  // to the parser. Bytes from 0x80 up fail one of the two tests whether char is signed or not.
  for (char c : value)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  PlainSender out;
  out.headers = "From:" + std::string(value) + "\n";
  // "From:Word" ends in this branch with the name "Word"; "From: Word" has a space, fails the test
  // and goes to the parser.
  const auto open = value.find('<');
  if (open == std::string_view::npos) {
    // A single word: no address; the word is the name.
    if (value.empty() || !std::all_of(value.begin(), value.end(), PlainWordChar)) return std::nullopt;
    out.name = std::string(value);
    return out;
  }
  if (value.back() != '>' || value.find('<', open + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view phrase = value.substr(0, open);
  // The "<" at `open` and the final ">" are two different characters, so the length cannot wrap.
  // For "Name Words<local@domain>" the size is 24 and `open` is 10, which leaves 12 characters:
  // "local@domain".
  const std::string_view address = value.substr(open + 1, value.size() - open - 2);
  if (!PlainAddress(address)) return std::nullopt;
  for (char c : phrase)
    if (c != ' ' && !PlainWordChar(c)) return std::nullopt;
  const auto first = phrase.find_first_not_of(' ');
  out.address = std::string(address);
  // With no words before the "<" the address doubles as the name, as in the parser's path.
  out.name = first == std::string_view::npos ? out.address
                                             : std::string(phrase.substr(first, phrase.find_last_not_of(' ') - first + 1));
  return out;
}

}  // namespace

// The format, the file and its headers are checked before the first setter runs, so a file refused
// there changes none of the values set here. A completed item still gets the format and file
// checks, then returns unchanged.
void Item::ImportMessageFile(const std::string& path, int formatCode) {
  CheckUnsaved();
  if (formatCode != message_format::kInternetMessage)
    throw PstWriteError("unsupported message file format code " + std::to_string(formatCode) +
                        " (only 1024, Internet message)");
  // Kept bytes win over a file on the disk. Holding the shared pointer keeps them alive through
  // the import even if the path is forgotten meanwhile.
  const std::shared_ptr<const std::string> kept = FileInMemory(path);
  std::error_code ec;
  if (!kept && !std::filesystem::is_regular_file(path, ec)) throw PstWriteError("not a readable message file: " + path);
  // What the file holds would be replaced by the source of a completed item.
  if (completed()) return;
  // The shortcut is for kept bytes; a file on the disk goes to the parser however plain it is. It
  // returns before GMime is initialised.
  if (kept) {
    if (const auto plain = ReadPlainSender(*kept)) {
      SetSender(plain->name, plain->address);
      SetString(tag::kTransportMessageHeaders, plain->headers);
      return;
    }
  }
  InitGMime();

  GError* error = nullptr;
  GPtr<GMimeStream> stream(
      kept ? g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(kept->data()), kept->size())
           : g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &error));
  if (!stream) {
    // `error` is filled by the file stream alone, so it may still be null here.
    const std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw PstWriteError("cannot open message file " + path + ": " + why);
  }
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // The message is owned here; the header list, address lists, date and MIME parts used below are
  // borrowed from it and last as long as it does.
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw PstWriteError("not an Internet message file: " + path);
  GMimeObject* object = GMIME_OBJECT(message.get());
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  // Getting a message object does not prove that the file is mail, so one without a single header
  // is refused.
  if (!headers || g_mime_header_list_get_count(headers) == 0)
    throw PstWriteError("no message headers in " + path);

  // Sender: the first mailbox with an address; otherwise the header's text
  // is taken as the sender's name.
  std::vector<Addressee> from;
  CollectAddresses(g_mime_message_get_from(message.get()), from);
  // Entries without an "@" are passed over: in "word, Name <local@domain>" the second one becomes
  // the sender.
  auto withAddress = std::find_if(from.begin(), from.end(), [](const Addressee& a) {
    return a.address.find('@') != std::string::npos;
  });
  if (withAddress != from.end()) {
    SetSender(withAddress->name.empty() ? withAddress->address : withAddress->name, withAddress->address);
  } else if (const char* raw = g_mime_object_get_header(object, "From")) {
    // The raw header may hold encoded words, hence the decoding. Trimming then turns "Sales" <>
    // with its quotes into Sales; if nothing is left, no sender is set.
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, raw));
    const std::string name = Trim(decoded ? decoded.get() : raw, " \t\r\n\"<>");
    if (!name.empty()) SetSender(name, "");
  }

  const std::pair<GMimeAddressType, int> lists[] = {{GMIME_ADDRESS_TYPE_TO, recipient_type::kTo},
                                                    {GMIME_ADDRESS_TYPE_CC, recipient_type::kCc},
                                                    {GMIME_ADDRESS_TYPE_BCC, recipient_type::kBcc}};
  for (const auto& [which, type] : lists) {
    // A recipient with just a name or just an address is kept; one with neither is dropped.
    std::vector<Addressee> people;
    CollectAddresses(g_mime_message_get_addresses(message.get(), which), people);
    for (const Addressee& a : people)
      if (!a.name.empty() || !a.address.empty()) AddRecipient(Recipient{a.name, a.address, type});
  }

  if (const char* subject = g_mime_message_get_subject(message.get())) SetSubject(subject);
  // The one date of the message serves as both submit and delivery time; without it both stay as
  // they were. Unix seconds are UTC, so the zone offset in the header is already accounted for.
  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    const std::uint64_t when = FileTimeFromUnixSeconds(g_date_time_to_unix(date));
    SetSubmitTime(when);
    SetDeliveryTime(when);
  }
  // GMime hands out the id without its angle brackets, and they are put back here.
  if (const char* id = g_mime_message_get_message_id(message.get()))
    SetString(tag::kInternetMessageId, "<" + std::string(id) + ">");
  // The whole header block is stored as text, including headers already read above; the shortcut
  // fills the same property.
  GString_ headerText(g_mime_object_get_headers(object, nullptr));
  if (headerText) SetString(tag::kTransportMessageHeaders, headerText.get());

  // A new walker per import starts with no body found and the attachment counter at zero.
  if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) PartWalker(*this).Walk(body);
}

}  // namespace kestrova::pstwriter
