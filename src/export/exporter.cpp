/*
 * Turns a sequence of folders and rendered items into files below one root, in one of three mail
 * layouts. BeginFolder works out a Frame of paths and unique names and pushes it on stack_, Item
 * adds to the frame on top, and EndFolder closes and pops it. Maildir mails, .eml mails and notes
 * are written as they come, while mbox text is gathered in batches and contacts and calendar
 * entries wait in the frame until it closes. The held data therefore reaches the disk only if
 * EndFolder or Finish runs. The frames share the NameSpace objects in names_, which keep their
 * file names apart.
 */
#include "export/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "export/icalendar.h"
#include "export/props.h"

namespace kestrova::exporting {

namespace fs = std::filesystem;

namespace {

// Names the top folder when it comes without levels, so its mbox, .vcf and .ics files still have a
// base name.
constexpr const char* kTopName = "Personal Folders";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// Folders of other kinds get a mail container only once a mail comes.
bool IsMailFolderClass(std::string_view cls) {
  // The match is by prefix and ignores case, so "ipf.contact.custom" counts as a contact folder.
  // An empty or unknown class matches nothing and is taken for a mail folder.
  for (std::string_view other : {"IPF.Contact", "IPF.Appointment", "IPF.Task", "IPF.Journal", "IPF.StickyNote"})
    if (StartsWithNoCase(cls, other)) return false;
  return true;
}

// Callers pass the error number in rather than have it read here, because a close or unlink made
// before the call may have changed errno.
[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
  throw ExportError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// The date of an mbox "From " line, in UTC and in asctime order with the day padded by a space. A
// mail without a time gets second 0, which reads "Thu Jan  1 00:00:00 1970".
std::string FromLineDate(std::optional<std::int64_t> seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm t = UtcTime(seconds.value_or(0));
  char text[40];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[t.tm_wday], kMonths[t.tm_mon], t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

}  // namespace

// What one open folder needs until it closes: where its output goes, and the output not yet
// written. BeginFolder fills in the paths without touching the disk; MailContainer and WriteNote
// make the places when they are needed.
struct FileExporter::Frame {
  ExportFolder folder;
  bool mailClass = true;
  fs::path parent;        // where its own files go beside its container
  std::string base;       // its name there (Maildir++: the dotted name)
  fs::path children;      // where its subfolders go
  std::string prefix;     // Maildir++: its subfolders' dotted names begin with this
  fs::path mail;          // the Maildir, mbox file or .eml folder
  // Set by MailContainer, so that later calls for the same folder do nothing.
  bool mailReady = false;
  // An mbox file: whole messages gathered and written a megabyte at a time;
  // `written` ends the last whole message on disk.
  int mbox = -1;
  // Mbox text not yet on disk, with pendingMails the number of mails in it. FlushMbox clears both
  // together.
  std::string pending;
  std::int64_t pendingMails = 0;
  off_t written = 0;
  // Unset until the first note comes; WriteNote then picks the folder once and keeps it for the
  // later ones.
  std::optional<fs::path> notes;
  // The vCards, and below them the calendar components, are joined here as text and written as one
  // file each by CloseFrame.
  std::string cards;
  std::string components;
  // VTIMEZONE texts by TZID, so a zone used by many appointments is written once in the folder's
  // .ics.
  std::map<std::string, std::string> timezones;
};

// Matches the exact lower-case names that ExportFormatName returns, so the two must be changed
// together. Other spellings such as "Maildir" give nullopt.
std::optional<ExportFormat> ParseExportFormat(std::string_view name) {
  if (name == "maildir") return ExportFormat::Maildir;
  if (name == "mbox") return ExportFormat::Mbox;
  if (name == "eml") return ExportFormat::Eml;
  return std::nullopt;
}

const char* ExportFormatName(ExportFormat format) {
  switch (format) {
    case ExportFormat::Maildir: return "maildir";
    case ExportFormat::Mbox: return "mbox";
    case ExportFormat::Eml: return "eml";
  }
  return "";
}

fs::path FreshExportRoot(const fs::path& directory, const std::string& sourceFileName) {
  std::string stem = sourceFileName;
  for (const char* ext : {".pst", ".ost", ".PST", ".OST"})
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ext) == 0) stem.resize(stem.size() - 4);
  stem = SafeName(stem, "export");
  std::error_code ec;
  fs::path candidate = directory / stem;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. With
  // "mail" and "mail-2" present the result is "mail-3". The folder itself is not made here.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = directory / (stem + "-" + std::to_string(n));
  return candidate;
}

std::string MboxEscape(std::string_view message) {
  std::string out;
  MboxEscape(message, out);
  return out;
}

namespace {

// Where the next line that reads "From " after any number of '>' begins, at
// or after `at`; npos when none does.
std::size_t NextFromLine(std::string_view message, std::size_t at) {
  // `at` must be the start of a line; each round either returns it or moves to the byte after the
  // next newline.
  while (at < message.size()) {
    std::size_t quotes = at;
    while (quotes < message.size() && message[quotes] == '>') ++quotes;
    // A line of nothing but '>' up to the end of the message leaves quotes equal to the size,
    // which compare accepts, finding no match.
    if (message.compare(quotes, 5, "From ") == 0) return at;
    const void* newline = std::memchr(message.data() + at, '\n', message.size() - at);
    if (!newline) break;
    at = static_cast<std::size_t>(static_cast<const char*>(newline) - message.data()) + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool NeedsMboxEscape(std::string_view message) { return NextFromLine(message, 0) != std::string_view::npos; }

// Copies the message in runs that end just before a line to be quoted, and puts one '>' between
// the runs. For "Hi\nFrom me\n" the match is at 3, so "Hi\n" is copied, then '>', then the rest,
// giving "Hi\n>From me\n".
void MboxEscape(std::string_view message, std::string& out) {
  out.reserve(out.size() + message.size() + 16);
  std::size_t done = 0;
  for (std::size_t at = NextFromLine(message, 0); at != std::string_view::npos;) {
    out.append(message.substr(done, at - done));
    out += '>';
    // The matched line itself is not copied yet; it becomes the start of the next run or of the
    // tail appended after the loop.
    done = at;
    const void* newline = std::memchr(message.data() + at, '\n', message.size() - at);
    if (!newline) break;
    // The search goes on after this line's end. Starting again at the same place would find the
    // same line for ever.
    at = NextFromLine(message, static_cast<std::size_t>(static_cast<const char*>(newline) - message.data()) + 1);
  }
  out.append(message.substr(done));
}

// The letters are added in ASCII order, as Maildir asks, so a new flag has to go in at its
// alphabetical place. A flagged and read mail gives ":2,FS".
std::string MaildirInfo(const MailState& s) {
  std::string info = ":2,";
  if (s.draft) info += 'D';
  if (s.flagged) info += 'F';
  if (s.forwarded) info += 'P';
  if (s.replied) info += 'R';
  if (s.read) info += 'S';
  return info;
}

FileExporter::FileExporter(ExportFormat format, fs::path root) : format_(format), root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) Fail("cannot make", root_, ec.value());
  char host[256] = {};
  // The last byte of the buffer is never handed over, so the name stays terminated even if it is
  // cut short.
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
  host_ = host;
  // The host name becomes part of Maildir file names, where '/' would split the path, ':' starts
  // the flags and '.' separates the fields.
  for (char& c : host_)
    if (c == '/' || c == ':' || c == '.') c = '_';
}

// Closes open mbox files but writes nothing: text still pending, contacts and calendar entries are
// dropped unless EndFolder or Finish ran before.
FileExporter::~FileExporter() {
  for (auto& f : stack_)
    if (f->mbox >= 0) ::close(f->mbox);
}

// The path is just a key and need not exist on disk. The first use of a key makes an empty
// NameSpace.
NameSpace& FileExporter::Names(const fs::path& directory) { return names_[directory.string()]; }

// An item that comes before any folder opens a default one, so there is a frame to write to.
FileExporter::Frame& FileExporter::Top() {
  if (stack_.empty()) BeginFolder(ExportFolder{});
  return *stack_.back();
}

// Makes one level only, so the parent must exist. A path already there is accepted, since Parents
// may ask for the same folder many times.
void FileExporter::MakeDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) Fail("cannot make", path, errno);
}

// Settles a folder's paths and reserves its names, using the frame on top of the stack as its
// parent. Nothing is made on disk before the last line, so folders that receive nothing may leave
// no trace.
void FileExporter::BeginFolder(const ExportFolder& folder) {
  auto f = std::make_unique<Frame>();
  f->folder = folder;
  f->mailClass = IsMailFolderClass(folder.containerClass);
  Frame* parent = stack_.empty() ? nullptr : stack_.back().get();
  ++counts_.folders;
  if (folder.levels.empty() || !parent) {
    // The top folder: its mails at the root (Maildir, .eml) or in a file
    // named after it (mbox).
    f->parent = root_;
    // A dot separates the levels in a Maildir++ name, so for that format SafeName is given "." as
    // well.
    f->base = folder.levels.empty() ? kTopName : SafeName(folder.levels.back(), "Folder", format_ == ExportFormat::Maildir ? "." : "");
    f->base = Names(root_).Unique(f->base);
    switch (format_) {
      case ExportFormat::Maildir:
        f->mail = root_;
        f->children = root_;
        // A top folder without levels is the root Maildir and adds nothing to the names below it.
        // One named "Inbox" is the folder ".Inbox", and its subfolders' names begin with "Inbox.".
        f->prefix = folder.levels.empty() ? "" : f->base + ".";
        if (!folder.levels.empty()) f->mail = root_ / ("." + f->base);
        break;
      case ExportFormat::Mbox:
        f->mail = root_ / f->base;
        f->children = folder.levels.empty() ? root_ : root_ / (f->base + ".sbd");
        // The name of the subfolder directory is reserved at once, so a sibling folder that is
        // itself called "Inbox.sbd" does not end up sharing it.
        Names(root_).Take(f->base + ".sbd");
        break;
      case ExportFormat::Eml:
        f->mail = folder.levels.empty() ? root_ : root_ / f->base;
        f->children = f->mail;
        break;
    }
  } else {
    const std::string name = SafeName(folder.levels.back(), "Folder", format_ == ExportFormat::Maildir ? "." : "");
    switch (format_) {
      case ExportFormat::Maildir:
        f->parent = root_;
        // Siblings are kept apart in a namespace keyed by the parent's dotted prefix, although
        // they all lie in root_. With prefix "Inbox." and name "Work" the base is "Inbox.Work",
        // the Maildir is ".Inbox.Work" and the next prefix is "Inbox.Work.".
        f->base = parent->prefix + Names(root_ / ("." + parent->prefix)).Unique(name);
        // The dotted name is reserved in the root too, because WriteNote uses it there without its
        // leading dot.
        Names(root_).Take(f->base);
        f->mail = root_ / ("." + f->base);
        f->children = root_;
        f->prefix = f->base + ".";
        break;
      case ExportFormat::Mbox: {
        f->parent = parent->children;
        // A folder "Work" below "Inbox" becomes the file "Inbox.sbd/Work", and its own subfolders
        // go to "Inbox.sbd/Work.sbd".
        NameSpace& names = Names(f->parent);
        f->base = names.Unique(name);
        names.Take(f->base + ".sbd");
        f->mail = f->parent / f->base;
        f->children = f->parent / (f->base + ".sbd");
        break;
      }
      case ExportFormat::Eml:
        f->parent = parent->children;
        f->base = Names(f->parent).Unique(name);
        f->mail = f->parent / f->base;
        f->children = f->mail;
        break;
    }
  }
  stack_.push_back(std::move(f));
  Frame& added = *stack_.back();
  // A chosen mail folder gets its container now, so that it shows up even when empty. The unnamed
  // top mbox is left out and made when its first mail comes.
  if (added.mailClass && folder.chosen && !(format_ == ExportFormat::Mbox && folder.levels.empty())) MailContainer(added);
}

// Makes the place for a folder's mails on first use. The frame must be on the stack, because
// Parents walks the stack up to it.
void FileExporter::MailContainer(Frame& f) {
  if (f.mailReady) return;
  f.mailReady = true;
  Parents(f);  // an mbox tree needs its .sbd folders, an .eml tree its folders
  switch (format_) {
    case ExportFormat::Maildir:
      MakeDirectory(f.mail);
      for (const char* sub : {"cur", "new", "tmp"}) MakeDirectory(f.mail / sub);
      if (f.mail != root_) {
        // Dovecot and Courier take a folder for a Maildir++ one by this file.
        const fs::path marker = f.mail / "maildirfolder";
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) Fail("cannot write", marker, errno);
        ::close(fd);
      }
      break;
    case ExportFormat::Mbox: {
      // O_EXCL makes an existing file an error, so an earlier mbox is neither added to nor cut.
      // The descriptor stays open until CloseFrame.
      f.mbox = ::open(f.mail.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f.mbox < 0) Fail("cannot write", f.mail, errno);
      break;
    }
    case ExportFormat::Eml:
      MakeDirectory(f.mail);
      break;
  }
}

// Writes a whole new file or leaves none: after a failed write or close the partial file is
// removed before the error is thrown. An existing path fails at open.
void FileExporter::WriteFile(const fs::path& path, std::string_view bytes, std::optional<std::int64_t> time) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Fail("cannot write", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      Fail("cannot write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The time is set after the last write, since a write would change the modification time again.
  if (time) {
    const timespec times[2] = {{static_cast<time_t>(*time), 0}, {static_cast<time_t>(*time), 0}};
    ::futimens(fd, times);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    Fail("cannot write", path, error);
  }
  // Added after a successful close, so failed files do not count towards the bytes.
  counts_.bytes += static_cast<std::int64_t>(bytes.size());
}

void FileExporter::WriteMail(Frame& f, const RenderedItem& item) {
  MailContainer(f);
  switch (format_) {
    // The name is built from the time, process id, running number and host. Time 1700000000,
    // process 42, first mail and host "box" give "1700000000.P42Q1.box", and ":2,S" follows in cur
    // if the mail was read.
    case ExportFormat::Maildir: {
      // Delivered as Maildir asks: written into tmp, then moved into cur
      // with its flags.
      const std::string name = std::to_string(item.time.value_or(0)) + ".P" + std::to_string(::getpid()) + "Q" +
                               std::to_string(++sequence_) + "." + host_;
      const fs::path written = f.mail / "tmp" / name;
      WriteFile(written, item.bytes, item.time);
      const fs::path delivered = f.mail / "cur" / (name + MaildirInfo(item.state));
      if (::rename(written.c_str(), delivered.c_str()) != 0) {
        const int error = errno;
        ::unlink(written.c_str());
        Fail("cannot move", written, error);
      }
      break;
    }
    case ExportFormat::Mbox: {
      std::string& out = f.pending;
      out += "From ";
      out += item.envelopeSender.empty() ? std::string("MAILER-DAEMON") : item.envelopeSender;
      out += " " + FromLineDate(item.time) + "\n";
      // The status lines go between the "From " line and the message's own headers, so the
      // rendered bytes must begin with a header and not a blank line.
      out += item.state.read ? "Status: RO\n" : "Status: O\n";
      std::string xstatus;
      if (item.state.replied) xstatus += 'A';
      if (item.state.flagged) xstatus += 'F';
      if (item.state.draft) xstatus += 'T';
      if (!xstatus.empty()) out += "X-Status: " + xstatus + "\n";
      if (item.mboxQuoting) MboxEscape(item.bytes, out);
      else out += item.bytes;
      // An unfinished last line is ended first, so the newline after it makes a real blank line
      // before the next "From " line.
      if (out.back() != '\n') out += '\n';
      out += '\n';
      ++f.pendingMails;
      // Checked after a whole message is in, so a batch ends on a message border, at 1048576 bytes
      // or somewhat more.
      if (out.size() >= (1u << 20)) FlushMbox(f);
      break;
    }
    case ExportFormat::Eml: {
      // Mails and subfolders share this namespace, because an .eml folder's mail and children
      // paths are the same. Mails with equal subjects get different names.
      const std::string name = Names(f.mail).Unique(SafeName(item.title, "No subject"), ".eml");
      WriteFile(f.mail / name, item.bytes, item.time);
      break;
    }
  }
}

void FileExporter::WriteNote(Frame& f, const RenderedItem& item) {
  if (!f.notes) {
    if (format_ == ExportFormat::Eml) {
      MailContainer(f);
      f.notes = f.mail;
    } else {
      // A folder of text files beside the folder's mail: Maildir++ keeps the
      // name without its dot for it; an mbox file may take the name itself.
      Parents(f);
      // The Maildir name was reserved in BeginFolder and is used as it is. For mbox, "Inbox" is
      // already the mail file, so the notes go to "Inbox.notes".
      f.notes = f.parent / (format_ == ExportFormat::Maildir ? f.base : Names(f.parent).Unique(f.base + ".notes"));
      MakeDirectory(*f.notes);
    }
  }
  const std::string name = Names(*f.notes).Unique(SafeName(item.title, "Note"), ".txt");
  WriteFile(*f.notes / name, item.bytes, item.time);
}

// Sends an item to its writer or to the frame's gathered text and counts it by type. Lost parts
// are counted first, so those of a failed item are included.
void FileExporter::Item(RenderedItem item) {
  Frame& f = Top();
  counts_.lost += item.lost;
  if (item.failed) {
    ++counts_.failed;
    return;
  }
  switch (item.type) {
    case ItemType::Mail:
    case ItemType::MeetingMessage:
      // Counted once gathered (an mbox writes later, and takes back what it could not write).
      ++counts_.mails;
      try {
        WriteMail(f, item);
      } catch (const ExportError&) {
        if (format_ != ExportFormat::Mbox) --counts_.mails;
        throw;
      }
      break;
    case ItemType::Contact:
    case ItemType::DistributionList:
      f.cards += item.bytes;
      ++(item.type == ItemType::Contact ? counts_.contacts : counts_.distributionLists);
      break;
    case ItemType::Appointment:
    case ItemType::Task:
    case ItemType::Journal:
      f.components += item.bytes;
      // emplace keeps the entry already there, so the first component seen for a TZID is the one
      // written.
      for (auto& [id, component] : item.timezones) f.timezones.emplace(id, std::move(component));
      ++(item.type == ItemType::Appointment ? counts_.appointments
         : item.type == ItemType::Task      ? counts_.tasks
                                            : counts_.journal);
      break;
    case ItemType::Note:
      WriteNote(f, item);
      ++counts_.notes;
      break;
  }
}

// Writes the gathered messages as one batch that either gets to disk whole or is cut off again.
// After success `written` points to the end of the batch, the length a later failure goes back to.
void FileExporter::FlushMbox(Frame& f) {
  std::size_t done = 0;
  while (done < f.pending.size()) {
    const ssize_t n = ::write(f.mbox, f.pending.data() + done, f.pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file keeps the whole messages written before; those gathered
      // since are not there.
      const int error = n < 0 ? errno : ENOSPC;
      if (::ftruncate(f.mbox, f.written) != 0) {
      }
      // Item counted these mails as they were gathered, the current one included, so the whole
      // batch is taken off here.
      counts_.mails -= f.pendingMails;
      // Emptied on failure too, so that the flush in CloseFrame does not try the same text again.
      f.pending.clear();
      f.pendingMails = 0;
      Fail("cannot write", f.mail, error);
    }
    done += static_cast<std::size_t>(n);
  }
  f.written += static_cast<off_t>(f.pending.size());
  counts_.bytes += static_cast<std::int64_t>(f.pending.size());
  f.pending.clear();
  f.pendingMails = 0;
}

void FileExporter::CloseFrame(Frame& f) {
  if (f.mbox >= 0) {
    FlushMbox(f);
    const bool ok = ::close(f.mbox) == 0;
    // Cleared before the result is looked at, so the destructor does not close the descriptor a
    // second time.
    f.mbox = -1;
    if (!ok) Fail("cannot write", f.mail, errno);
  }
  // A folder with no contacts or calendar entries stops here, before Parents could make folders
  // for files that will not come.
  if (f.cards.empty() && f.components.empty()) return;
  Parents(f);
  if (!f.cards.empty()) WriteFile(f.parent / Names(f.parent).Unique(f.base, ".vcf"), f.cards, std::nullopt);
  if (!f.components.empty())
    WriteFile(f.parent / Names(f.parent).Unique(f.base, ".ics"), CalendarObject(f.timezones, f.components), std::nullopt);
}

void FileExporter::EndFolder() {
  if (stack_.empty()) return;
  // The frame's parents stay on the stack while it writes, so that the
  // folders above it can still be made.
  try {
    CloseFrame(*stack_.back());
  } catch (...) {
    // The frame goes even when closing it failed, so a caller that catches the error and carries
    // on with Finish does not meet it again.
    stack_.pop_back();
    throw;
  }
  stack_.pop_back();
}

// Makes the containers of the folders above f, outermost first, so that f's own files have a
// place. MailContainer calls back into this for each of them, and mailReady ends the repeats.
// Maildir needs none of it, as its folders all lie directly in the root.
void FileExporter::Parents(Frame& f) {
  if (format_ == ExportFormat::Maildir) return;
  for (auto& frame : stack_) {
    if (frame.get() == &f) break;
    // The top folder's own mbox is made for its own mails only.
    if (format_ == ExportFormat::Mbox && frame->folder.levels.empty()) continue;
    MailContainer(*frame);
  }
  // The .sbd folder comes after the loop because it may lie inside the .sbd folders of the folders
  // above.
  if (format_ == ExportFormat::Mbox && f.parent != root_) MakeDirectory(f.parent);
}

// Closes the folders still open, innermost first. If one throws, the outer ones stay on the stack,
// and another call goes on with them.
void FileExporter::Finish() {
  while (!stack_.empty()) EndFolder();
}

}  // namespace kestrova::exporting
