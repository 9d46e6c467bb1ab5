// A mailbox for the desktop program's tests, written by our own PST writer:
// a folder of many mails (more than the analysis keeps), mails with
// attachments (a PDF, a text, an attached message with an attachment of its
// own), an HTML mail with an inline picture, an RTF-only mail, and one item
// of every other kind (contact with a photo, appointment, task, note,
// journal entry), each with the fields the previews show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::gui::test {

inline constexpr int kArchiveMails = 230;  // in "Inbox\Archive"

void WriteDesktopSample(const std::filesystem::path& file);

// A small PNG (2 x 2 pixels).
std::vector<std::uint8_t> SmallPng();

}  // namespace kestrova::gui::test
