// A mail of the source as one Internet message (RFC 5322, MIME): the
// source's transport headers when it kept them (what they lack made from its
// properties), else headers made from its properties; the plain and HTML bodies as alternatives (an RTF-only
// body as what it encapsulates, else its text); attachments with their names,
// types and content ids, inline ones beside the HTML in multipart/related;
// attached messages as message/rfc822, recursively. Nothing is made up: a
// mail without a sender gets no From, one without a time no Date.
//
// GMime's encoders make the encoded words, quoted strings, folding and
// transfer encodings; the entities are written here, not as GMime objects:
// made and freed on several threads at once, those objects spend most of
// their time in GLib's process-wide locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pstwriter/item_content.h"

namespace kestrova::exporting {

// The state a mail program shows, from the message's flags and last verb.
struct MailState {
  bool read = false;
  bool replied = false;
  bool forwarded = false;
  bool flagged = false;
  bool draft = false;
};

struct MimeMessage {
  std::string bytes;  // the whole message, lines ending in LF
  std::string subject;
  // Unix seconds of the delivery time, else the submit time, else the creation time.
  std::optional<std::int64_t> time;
  std::string envelopeSender;  // the sender's SMTP address, when it has one
  MailState state;
  // What the message could not carry: attachments without bytes (by
  // reference, or unreadable), and such.
  int lost = 0;
};

// An extra part for the message: the text/calendar of a meeting request.
struct ExtraPart {
  std::string type;  // "text/calendar; method=REQUEST"
  std::string text;
};

MimeMessage BuildMimeMessage(const pstwriter::ItemContent& item, const std::optional<ExtraPart>& extra = std::nullopt);

// The MIME charset name of a Windows code page; empty when there is none.
std::string CharsetOfCodePage(std::int64_t codePage);

}  // namespace kestrova::exporting
