// Mails as Internet messages: the header rules with and without the source's
// transport headers, the body structures, RFC 2231 names, attached messages;
// each message read back with GMime's parser.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>

#include "export/mime.h"
#include "export/rtf_body.h"
#include "items.h"

namespace kestrova::exporting {
namespace {

using namespace test;

// Owns the message GMime parsed out of one built mail and releases it at the end of its scope. The
// message is null when nothing could be parsed, so tests assert on it before they use Header or
// Body.
struct Parsed {
  GMimeMessage* message = nullptr;
  // The memory stream takes a copy of the bytes, so a temporary string may be passed in. Parser
  // and stream are released here; only the message is kept.
  explicit Parsed(const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    if (message) g_object_unref(message);
  }
  // A header that is missing comes back as an empty string, which is how the tests check that none
  // was written. GMime hands over the decoded value, so encoded words have to be checked on the
  // raw bytes instead.
  std::string Header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name);
    return v ? v : "";
  }
  // Borrowed from the message: the part and its children must not be released, and they end with
  // the Parsed object.
  GMimeObject* Body() const { return g_mime_message_get_mime_part(message); }
};

std::string TypeOf(GMimeObject* o) {
  GMimeContentType* t = g_mime_object_get_content_type(o);
  return std::string(g_mime_content_type_get_media_type(t)) + "/" + g_mime_content_type_get_media_subtype(t);
}

// Writing the wrapper to a stream undoes the transfer encoding but converts no character set, so
// the result can be compared with the stored bytes. It takes a leaf part, not a multipart. The
// string is copied out before the stream that owns the array is released.
std::string Content(GMimeObject* o) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, mem);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<char*>(a->data), a->len);
  g_object_unref(mem);
  return out;
}

GMimeObject* Child(GMimeObject* o, int i) { return g_mime_multipart_get_part(GMIME_MULTIPART(o), i); }

// A small mail with a class, a subject and a plain body. Properties in extra come ahead of these
// defaults, so Mail({Text(0x0037, "Middle")}) holds two subjects and "Middle" is the one that
// counts.
pw::ItemContent Mail(std::vector<pw::ContentProperty> extra = {}) {
  pw::ItemContent m;
  m.properties = std::move(extra);  // first: a value given twice is read from here
  for (auto p : {Text(0x001A, "IPM.Note"), Text(0x0037, "Quarterly figures"), Text(0x1000, "Hello\r\nteam")})
    m.properties.push_back(std::move(p));
  return m;
}

TEST(MimeHeaders, MadeFromPropertiesWhenNoTransportHeaders) {
  // 1709546400 is 10:00 UTC on 4 March 2024 and 1709550000 is 11:00. The two times differ so that
  // the Date check can tell which one was taken.
  pw::ItemContent m = Mail({Text(0x0042, "Maria López"), Text(0x0064, "SMTP"), Text(0x0065, "maria@example.com"),
                            Time(0x0039, 1709546400), Time(0x0E06, 1709550000), Text(0x1035, "<abc@example.com>"),
                            Text(0x1042, "<parent@example.com>"), Text(0x1039, "<root@example.com> <parent@example.com>"),
                            Int(0x0017, 2), Named(kSetPublicStrings, "Keywords", Texts(0, {"Work", "Q1"})),
                            Named(kSetInternetHeaders, "x-mailer", Text(0, "Mailer 1.0"))});
  // The last argument is the recipient type: 1 goes to To, 2 to Cc and 3 to Bcc.
  m.recipients = {Recipient("Tom", "tom@example.com", 1), Recipient("Eve", "eve@example.com", 2),
                  Recipient("Bob", "bob@example.com", 3)};
  const Parsed p(BuildMimeMessage(m).bytes);
  ASSERT_TRUE(p.message);
  EXPECT_EQ(p.Header("From"), "Maria López <maria@example.com>");
  EXPECT_EQ(p.Header("To"), "Tom <tom@example.com>");
  EXPECT_EQ(p.Header("Cc"), "Eve <eve@example.com>");
  EXPECT_EQ(p.Header("Bcc"), "Bob <bob@example.com>");
  EXPECT_EQ(p.Header("Subject"), "Quarterly figures");
  EXPECT_EQ(p.Header("Date"), "Mon, 04 Mar 2024 10:00:00 +0000");  // the submit time, not the delivery
  EXPECT_EQ(p.Header("Message-Id"), "<abc@example.com>");
  EXPECT_EQ(p.Header("In-Reply-To"), "<parent@example.com>");
  EXPECT_EQ(p.Header("References"), "<root@example.com> <parent@example.com>");
  // The single value 2 of property 0x0017 has to give both this header and X-Priority.
  EXPECT_EQ(p.Header("Importance"), "high");
  EXPECT_EQ(p.Header("X-Priority"), "1 (Highest)");
  EXPECT_EQ(p.Header("Keywords"), "Work, Q1");
  EXPECT_EQ(p.Header("X-Mailer"), "Mailer 1.0");
}

TEST(MimeHeaders, NothingIsMadeUpForWhatTheSourceLacks) {
  const std::string bytes = BuildMimeMessage(Mail()).bytes;
  const Parsed p(bytes);
  ASSERT_TRUE(p.message);
  for (const char* h : {"From", "Sender", "To", "Date", "Message-Id", "Importance"}) EXPECT_EQ(p.Header(h), "") << h;
  // A name without an address is kept as a name, claiming no address.
  pw::ItemContent named = Mail({Text(0x0042, "Front Desk"), Text(0x0064, "EX"), Text(0x0065, "/O=ORG/CN=DESK")});
  // The address here is of type EX, not an Internet one, so it must not appear. "Front Desk: ;" is
  // the Internet message syntax for a group with no members, which carries the name alone.
  EXPECT_EQ(Parsed(BuildMimeMessage(named).bytes).Header("From"), "Front Desk: ;");
}

TEST(MimeHeaders, TransportHeadersComeAsTheyWereWithOurBody) {
  const std::string headers =
      "Received: from mx.example.com (mx.example.com [192.0.2.1])\r\n\tby mail.example.org; Mon, 4 Mar 2024 10:00:00 +0100\r\n"
      "Message-ID: <orig@example.com>\r\nFrom: =?utf-8?q?Mar=C3=ADa?= <maria@example.com>\r\nTo: tom@example.com\r\n"
      "Subject: Original subject\r\nList-Id: <team.example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"old\"\r\n\r\n";
  // The message id is given twice with different values, once in the header block and once as a
  // property. The header block has to win.
  const pw::ItemContent m = Mail({Text(0x007D, headers), Text(0x1035, "<other@example.com>")});
  const std::string bytes = BuildMimeMessage(m).bytes;
  // Searched in the raw bytes: the folded line keeps its tab while CRLF becomes LF.
  EXPECT_NE(bytes.find("Received: from mx.example.com (mx.example.com [192.0.2.1])\n\tby mail.example.org;"), std::string::npos) << bytes;
  // The encoded word must come through letter for letter. The parser would decode it and hide a
  // change.
  EXPECT_NE(bytes.find("From: =?utf-8?q?Mar=C3=ADa?= <maria@example.com>"), std::string::npos);
  // The source's Content-Type describes a body that is built anew here, so its old boundary must
  // be gone.
  EXPECT_EQ(bytes.find("boundary=\"old\""), std::string::npos);
  const Parsed p(bytes);
  ASSERT_TRUE(p.message);
  EXPECT_EQ(p.Header("Message-Id"), "<orig@example.com>");
  EXPECT_EQ(p.Header("List-Id"), "<team.example.com>");
  EXPECT_EQ(TypeOf(p.Body()), "text/plain");
  EXPECT_EQ(Content(p.Body()), "Hello\nteam\n");  // a message ends its last line
  EXPECT_EQ(p.Header("Subject"), "Original subject");

  // What the transport headers lack comes from the properties.
  const Parsed thin(BuildMimeMessage(Mail({Text(0x007D, "Received: from the team\r\n"), Text(0x0042, "Team"),
                                           Text(0x5D02, "team@example.com")})).bytes);
  EXPECT_EQ(thin.Header("Received"), "from the team");
  EXPECT_EQ(thin.Header("Subject"), "Quarterly figures");
  EXPECT_EQ(thin.Header("From"), "Team <team@example.com>");
}

TEST(MimeBodies, PlainAndHtmlAreAlternativesAndInlineImagesRelated) {
  // Code page 65001 is UTF-8. The cid in the HTML matches the image's content id below, which is
  // what makes the image a related part and not an ordinary attachment.
  pw::ItemContent m = Mail({Binary(0x1013, "<p>Hello <img src=\"cid:logo@x\"></p>"), Int(0x3FDE, 65001)});
  pw::AttachmentContent image;
  image.properties = {Text(0x3707, "logo.png"), Text(0x3712, "logo@x"), Text(0x370E, "image/png"), Int(0x3705, 1)};
  image.data = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 1, 2};
  pw::AttachmentContent file;
  file.properties = {Text(0x3707, "figures.csv"), Int(0x3705, 1)};
  file.data = std::vector<std::uint8_t>{'a', ';', 'b'};
  m.attachments.push_back(std::move(image));
  m.attachments.push_back(std::move(file));
  const Parsed p(BuildMimeMessage(m).bytes);
  ASSERT_TRUE(p.message);
  // The expected nesting is mixed(alternative(plain, related(html, image)), csv). The checks walk
  // it from the outside in, and each type is asserted before its children are fetched.
  GMimeObject* mixed = p.Body();
  ASSERT_EQ(TypeOf(mixed), "multipart/mixed");
  GMimeObject* alternative = Child(mixed, 0);
  ASSERT_EQ(TypeOf(alternative), "multipart/alternative");
  EXPECT_EQ(TypeOf(Child(alternative, 0)), "text/plain");
  GMimeObject* related = Child(alternative, 1);
  ASSERT_EQ(TypeOf(related), "multipart/related");
  EXPECT_EQ(Content(Child(related, 0)), "<p>Hello <img src=\"cid:logo@x\"></p>");
  EXPECT_STREQ(g_mime_object_get_content_id(Child(related, 1)), "logo@x");
  // The length 7 is needed because the data holds a zero byte; without it the string would end
  // after the four bytes 89 50 4E 47.
  EXPECT_EQ(Content(Child(related, 1)), std::string("\x89PNG\0\1\2", 7));
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(Child(mixed, 1))), "figures.csv");
  // No MIME type was given for this file, so text/csv has to come from the .csv name.
  EXPECT_EQ(TypeOf(Child(mixed, 1)), "text/csv");
}

TEST(MimeBodies, AnAnsiFilesHtmlStaysInItsCodePage) {
  // Kept as the 8-bit text it is stored as, with its terminator.
  const pw::ItemContent m = Mail({Prop(0x1013, 0x001E, {'<', 'p', '>', 'c', 'a', 'f', 0xE9, '<', '/', 'p', '>', 0}),
                                  Int(0x3FFD, 1252), Prop(0x0037, 0x001E, {'R', 'e', 0xFF, 0})});
  const Parsed p(BuildMimeMessage(m).bytes);
  ASSERT_TRUE(p.message);
  // Child 0 is the plain body that Mail() adds, child 1 the HTML.
  GMimeObject* html = Child(p.Body(), 1);
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(html, "charset"), "windows-1252");
  // The byte E9 is é in windows-1252. It must arrive as that one byte, not as the UTF-8 pair C3
  // A9, and the terminating zero must be gone.
  EXPECT_EQ(Content(html), "<p>caf\xE9</p>");
  // A text in a code page that cannot be read: what is ASCII of it stands.
  EXPECT_EQ(p.Header("Subject"), "Re\xEF\xBF\xBD");
}

TEST(MimeBodies, AnRtfOnlyBodyGivesWhatItEncapsulates) {
  struct Case {
    const char* rtf;
    const char* type;
    const char* content;
  };
  const Case cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\fonttbl{\\f0 Arial;}}{\\*\\htmltag19 <html>}{\\*\\htmltag2 \\par }"
       "\\htmlrtf {\\htmlrtf0 caf\\'e9 \\{x\\}\\htmlrtf }\\htmlrtf0 {\\*\\htmltag27 </html>}}",
       "text/html", "<html>\ncaf\xC3\xA9 {x}</html>\n"},
      {"{\\rtf1\\ansi\\fromtext \\htmlrtf{\\b\\htmlrtf0 Line one\\par Line \\u8364?two}}", "text/plain", "Line one\nLine \xE2\x82\xAC" "two\n"},
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Plain {\\b bold} text\\par}", "text/plain", "Plain bold text\n"},
  };
  for (const Case& c : cases) {
    // Stored uncompressed ("MELA"): the header, then the RTF.
    const std::string rtf = c.rtf;
    // The first field counts what follows it: the three other 4-byte fields, 12 bytes, plus the
    // RTF. An RTF of 100 bytes gives 112 here and 100 in the next field.
    std::vector<std::uint8_t> value = Le(rtf.size() + 12, 4);
    for (auto v : {Le(rtf.size(), 4), Le(0x414C454D, 4), Le(0, 4)}) value.insert(value.end(), v.begin(), v.end());
    value.insert(value.end(), rtf.begin(), rtf.end());
    // Not made with Mail(), whose plain body would stand beside the RTF and turn the result into a
    // multipart.
    pw::ItemContent m;
    m.properties = {Text(0x001A, "IPM.Note"), Binary(0x1009, value)};
    const Parsed p(BuildMimeMessage(m).bytes);
    ASSERT_TRUE(p.message) << c.rtf;
    EXPECT_EQ(TypeOf(p.Body()), c.type) << c.rtf;
    EXPECT_EQ(Content(p.Body()), c.content) << c.rtf;
  }
}

TEST(MimeBodies, TheHtmlAnRtfBodyEncapsulatesStandsBesideThePlainBody) {
  const std::string rtf = "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag <p>}Hi{\\*\\htmltag </p>}}";
  std::vector<std::uint8_t> value = Le(rtf.size() + 12, 4);
  for (auto v : {Le(rtf.size(), 4), Le(0x414C454D, 4), Le(0, 4)}) value.insert(value.end(), v.begin(), v.end());
  value.insert(value.end(), rtf.begin(), rtf.end());
  const Parsed p(BuildMimeMessage(Mail({Binary(0x1009, value)})).bytes);
  ASSERT_EQ(TypeOf(p.Body()), "multipart/alternative");
  // No line end is added inside a multipart, unlike a body that is the whole message.
  EXPECT_EQ(Content(Child(p.Body(), 0)), "Hello\nteam");
  EXPECT_EQ(Content(Child(p.Body(), 1)), "<p>Hi</p>");
}

TEST(MimeAttachments, NamesBeyondAsciiAreEncodedAsRfc2231) {
  pw::ItemContent m = Mail();
  pw::AttachmentContent a;
  // Long enough to need several pieces and with letters outside ASCII, so both the numbering and
  // the percent encoding of the file name parameter are used.
  const std::string name = "Übersicht – März 2024 € (final version with a rather long name).pdf";
  a.properties = {Text(0x3707, name), Int(0x3705, 1)};
  a.data = std::vector<std::uint8_t>{'%', 'P', 'D', 'F'};
  m.attachments.push_back(std::move(a));
  const std::string bytes = BuildMimeMessage(m).bytes;
  // "*0*" marks the first piece of an encoded value, and C3 9C is Ü in UTF-8.
  EXPECT_NE(bytes.find("filename*0*=UTF-8''%C3%9Cbersicht"), std::string::npos) << bytes;
  const Parsed p(bytes);
  GMimeObject* part = Child(p.Body(), 1);
  EXPECT_EQ(g_mime_part_get_filename(GMIME_PART(part)), name);
  EXPECT_EQ(TypeOf(part), "application/pdf");
}

TEST(MimeAttachments, AttachedMessagesNestAndReferencesAreCounted) {
  // A mail carrying a mail that carries a mail with a file.
  pw::ItemContent inner = Mail({Text(0x0037, "Innermost")});
  pw::AttachmentContent file;
  file.properties = {Text(0x3707, "deep.txt")};
  file.data = std::vector<std::uint8_t>{'d', 'e', 'e', 'p'};
  inner.attachments.push_back(std::move(file));
  pw::ItemContent middle = Mail({Text(0x0037, "Middle")});
  pw::AttachmentContent a1;
  // Attach method 5 is an attached message; its content goes in the message member instead of
  // data.
  a1.properties = {Int(0x3705, 5)};
  a1.message = std::make_unique<pw::ItemContent>(std::move(inner));
  middle.attachments.push_back(std::move(a1));
  pw::ItemContent outer = Mail({Text(0x0037, "Outer")});
  pw::AttachmentContent a2;
  a2.properties = {Int(0x3705, 5)};
  a2.message = std::make_unique<pw::ItemContent>(std::move(middle));
  outer.attachments.push_back(std::move(a2));
  pw::AttachmentContent byReference;  // a link to a file elsewhere: no bytes to carry
  byReference.properties = {Int(0x3705, 2), Text(0x3707, "far.doc")};
  outer.attachments.push_back(std::move(byReference));

  const MimeMessage built = BuildMimeMessage(outer);
  // Only the attachment by reference counts as lost. The nested messages and the file, which has
  // no attach method set, are all carried.
  EXPECT_EQ(built.lost, 1);
  const Parsed p(built.bytes);
  GMimeObject* level = p.Body();
  // At each level child 0 is the text body and child 1 the attachment. The loop steps from the
  // outer body into Middle and then Innermost, leaving level at the body that holds the file.
  for (const char* subject : {"Middle", "Innermost"}) {
    GMimeObject* attached = Child(level, 1);
    ASSERT_EQ(TypeOf(attached), "message/rfc822") << subject;
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(attached));
    EXPECT_STREQ(g_mime_message_get_subject(m), subject);
    level = g_mime_message_get_mime_part(m);
  }
  EXPECT_EQ(Content(Child(level, 1)), "deep");
}

TEST(MimeState, FlagsAndVerbsGiveTheMailsState) {
  // In 0x0E07 the bit 0x1 means read and 0x8 unsent, hence a draft. 0x1081 holds just one last
  // action, 104 for a forward and 102 for a reply, so the reply needs a mail of its own.
  const MimeMessage m = BuildMimeMessage(Mail({Int(0x0E07, 0x1 | 0x8), Int(0x1081, 104), Int(0x1090, 2)}));
  EXPECT_TRUE(m.state.read);
  EXPECT_TRUE(m.state.draft);
  EXPECT_TRUE(m.state.forwarded);
  EXPECT_TRUE(m.state.flagged);
  EXPECT_FALSE(m.state.replied);
  EXPECT_TRUE(BuildMimeMessage(Mail({Int(0x1081, 102)})).state.replied);
}

TEST(RtfBody, DamagedDocumentsEndWithoutFault) {
  const std::string rtf = "{\\rtf1\\ansi\\fromhtml1{\\*\\htmltag4 <p>}\\'e9\\u-3999?{\\*\\mhtmltag1 <img src=\"cid:a\">}"
                          "{\\*\\htmltag1 <img src=\"a.png\">}x}";
  const auto whole = DeEncapsulateRtf(rtf);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "<p>\xC3\xA9\xEF\x81\xA1<img src=\"cid:a\">x");
  // Cuts the document at each length, from empty to whole. The results are not compared; the calls
  // just have to return.
  for (std::size_t n = 0; n <= rtf.size(); ++n) DeEncapsulateRtf(rtf.substr(0, n));
  // RTF without an encapsulation mark gives no result, even when it is well formed.
  EXPECT_FALSE(DeEncapsulateRtf("{\\rtf1 plain}"));
  EXPECT_FALSE(DeEncapsulateRtf(std::string(100000, '{')));
  // The same depth of open groups as above, but the mark comes first, so a result is expected
  // although no group is ever closed.
  EXPECT_TRUE(DeEncapsulateRtf("{\\rtf1\\fromhtml1" + std::string(100000, '{')));
}

}  // namespace
}  // namespace kestrova::exporting
