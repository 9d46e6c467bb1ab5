#include "saving/save_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "items/file_time_text.h"
#include "items/read_item.h"
#include "pstsession/session_objects.h"
#include "reader/text.h"

namespace kestrova {

namespace fs = std::filesystem;
using platform::ComponentError;
using platform::Object;
using platform::Variant;

namespace {

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

// Contact fields put through the session, in this order; the same property
// may be put twice, the later put winning.
struct ContactPut {
  std::int32_t dispatchId;
  Text ContactPart::*field;
};
constexpr ContactPut kContactPutsBeforeName[] = {
    {0x600400A2, &ContactPart::organizationalId}, {0x60040051, &ContactPart::fileUnder},
    {0x60040056, &ContactPart::governmentId},     {0x600400CC, &ContactPart::ttyTddPhone},
    {0x6004000A, &ContactPart::businessPhone2},   {0x600400BE, &ContactPart::radioPhone},
    {0x600400C8, &ContactPart::telex},            {0x1F, &ContactPart::named8534},
    {0x6004004D, &ContactPart::givenName},        {0x60040096, &ContactPart::middleName},
    {0x60040083, &ContactPart::surname},
};
constexpr std::int32_t kDisplayNamePut = 0x6004004B;
constexpr ContactPut kContactPutsBeforeBody[] = {
    {0x6004000C, &ContactPart::named801B},        {0x6004005B, &ContactPart::homePhone2},
    {0x60040033, &ContactPart::department},       {0x60040022, &ContactPart::carPhone},
    {0x60040012, &ContactPart::postalCode},       {0x60040018, &ContactPart::street},
    {0x60040016, &ContactPart::state},            {0x60040010, &ContactPart::country},
    {0x6004000E, &ContactPart::city},             {0x60040020, &ContactPart::callbackPhone},
    {0x600400AA, &ContactPart::otherPostalCode},  {0x600400A4, &ContactPart::named801C},
    {0x600400B4, &ContactPart::otherPhone},       {0x600400B0, &ContactPart::otherStreet},
    {0x600400AE, &ContactPart::otherState},       {0x600400A8, &ContactPart::otherCountry},
    {0x600400A6, &ContactPart::otherCity},        {0x60040067, &ContactPart::homeState},
    {0x60040069, &ContactPart::homeStreet},       {0x60040063, &ContactPart::homePostalCode},
    {0x60040061, &ContactPart::homeCountry},      {0x6004001C, &ContactPart::businessHomePage},
    {0x600400B8, &ContactPart::personalHomePage}, {0x6004009E, &ContactPart::nickname},
    {0x60040094, &ContactPart::managerName},      {0x60040073, &ContactPart::named80D8},
    {0x6004005F, &ContactPart::homeCity},         {0x6004002B, &ContactPart::companyMainPhone},
    {0x600400C4, &ContactPart::spouseName},       {0x600400BC, &ContactPart::profession},
    {0x60040004, &ContactPart::assistant},        {0x60040006, &ContactPart::assistantPhone},
    {0x60040075, &ContactPart::isdnNumber},       {0x600400B6, &ContactPart::pager},
    {0x600400A0, &ContactPart::officeLocation},   {0x6004006B, &ContactPart::homeFax},
    {0x6004007B, &ContactPart::language},         {0x6004001E, &ContactPart::businessPhone},
    {0x6004001A, &ContactPart::businessFax},
};
constexpr std::int32_t kBodyPut = 0x0B;
constexpr ContactPut kContactPutsAfterBody[] = {
    {0x6004000C, &ContactPart::postalAddress}, {0x60040059, &ContactPart::hobbies},
};
constexpr std::int32_t kGenderPut = 0x60040054;
constexpr ContactPut kContactPutsAfterGender[] = {
    {0x60040031, &ContactPart::customerId},   {0x00, &ContactPart::generation},
    {0x600400C6, &ContactPart::generation},   {0x60040035, &ContactPart::emailAddress},
    {0x6004002D, &ContactPart::company},      {0x60040077, &ContactPart::title},
    {0x6004004D, &ContactPart::givenName},    {0x60040096, &ContactPart::middleName},
    {0x60040083, &ContactPart::surname},      {0x6004006D, &ContactPart::homePhone},
    {0x60040098, &ContactPart::mobilePhone},  {0x60040051, &ContactPart::fileUnder},
};


// Named string properties are kept as bytes; Unicode files hold UTF-16.
std::string NamedText(const Blob& value, bool unicode) {
  if (!value) return {};
  if (unicode) return Utf16ToUtf8(*value);
  return Cp1252ToUtf8(*value);
}

std::string OrEmpty(const Text& t) { return t.value_or(std::string()); }

// The body of a note, task or journal entry: its body text, else its plain body.
std::string ItemBody(const MailPart& mail) {
  if (mail.bodyText && !mail.bodyText->empty()) return *mail.bodyText;
  return OrEmpty(mail.plainBody);
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return out;
}

// A display name as a header phrase: quoted when it holds a special character.
std::string HeaderPhrase(const std::string& name) {
  const std::string line = OneLine(name);
  if (line.find_first_of("()<>@,;:\\\".[]") == std::string::npos) return line;
  std::string quoted = "\"";
  for (char c : line) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// The recipients of one kind as a list the writer splits at ";": each a name
// and its address in angle brackets.
std::string RecipientList(const ItemRecord& record, std::int32_t type) {
  std::string list;
  for (const RecipientRecord& r : record.recipients) {
    if (r.type != type) continue;
    std::string name = r.name;
    for (char& c : name)
      if (c == ';') c = ',';
    std::string one = name;
    if (!r.address.empty() && r.address != name) one = (name.empty() ? "" : HeaderPhrase(name) + " ") + "<" + OneLine(r.address) + ">";
    if (one.empty()) continue;
    if (!list.empty()) list += "; ";
    list += OneLine(one);
  }
  return list;
}

std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  if (line) out += "\r\n";
  return out;
}

// A header text: as it is when it is plain ASCII, else an encoded word.
std::string HeaderText(const std::string& text) {
  const std::string line = OneLine(text);
  bool ascii = true;
  for (unsigned char c : line) ascii = ascii && c < 0x80;
  if (ascii) return line;
  std::string encoded = Base64(line);
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '\r'), encoded.end());
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
  return "=?UTF-8?B?" + encoded + "?=";
}

// Replaces a small file's content in place. Cutting a file to nothing and
// writing it again makes some file systems write it out (and discard its old
// blocks) at every close; cut to the new length after writing, it stays in
// memory like any other write. A file that cannot be written stops the run:
// the writer would read whatever it held before.
void RewriteFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw TargetWriteError("cannot write the temporary file " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw TargetWriteError("cannot write the temporary file " + path.string() + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Should the cut fail, what is left of an older, longer text follows the
  // line break and is no header of this mail.
  [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(done));
  ::close(fd);
}

// A temporary file the writer reads must hold all it was given: a full
// temporary folder would otherwise drop an attachment unseen.
void CheckWritten(std::ofstream& out, const fs::path& file) {
  out.close();
  if (!out) throw TargetWriteError("cannot write the temporary file " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string WriterDateText(const Blob& fileTime) {
  auto texts = FileTimeToTexts(fileTime);
  return texts ? texts->date : std::string();
}

std::string WriterDateTimeText(const Blob& fileTime) {
  auto texts = FileTimeToTexts(fileTime);
  return texts ? texts->date + " " + texts->time : std::string();
}

std::string TargetFolderPath(const std::string& folderPath, const std::string& targetRootPath) {
  std::string path = folderPath;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  const std::string root = "Personal Folders";
  if (path.compare(0, root.size(), root) == 0) path.replace(0, root.size(), targetRootPath);
  return path;
}

std::string TargetFileName(const std::string& sourceFileName, const std::string& stamp, std::size_t nameMax) {
  // Only the extension makes way for the stamp: a ".pst" inside the name
  // ("mail.pst.part", "backup.pst.old") is part of the name.
  std::string base = ValidUtf8(sourceFileName);
  std::replace(base.begin(), base.end(), '/', '_');
  if (base.size() >= 4) {
    std::string ext = base.substr(base.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".ost" || ext == ".pst") base.resize(base.size() - 4);
  }
  const std::string tail = "-" + stamp + ".pst";
  // The name, with what may still be added to it, fits the file system:
  // the base is cut (between two characters) before the stamp is.
  const std::size_t room = nameMax > tail.size() + kTargetNameGrowth ? nameMax - tail.size() - kTargetNameGrowth : 0;
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + tail;
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == '/' || c == '\\' || c == 0x7F ? '_' : static_cast<char>(c));
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "attachment" + out;
  if (out.size() > 200) out = out.substr(out.size() - 200);  // keep the extension
  return out;
}

std::string EmbeddedMessageFileName(const ItemRecord& message) {
  const std::string subject = message.mail && message.mail->subject ? message.mail->subject->text : std::string();
  return SafeFileName(subject.empty() ? std::string("message") : subject) + ".eml";
}

std::string EmbeddedMessageText(const ItemRecord& message, const PstSource& source) {
  MailPart empty;
  const MailPart& m = message.mail ? *message.mail : empty;
  std::string out;
  std::string from = HeaderPhrase(HeaderText(OrEmpty(m.senderName)));
  if (m.senderAddress && m.senderAddress->find('@') != std::string::npos)
    from += (from.empty() ? "<" : " <") + OneLine(*m.senderAddress) + ">";
  if (!from.empty()) out += "From: " + from + "\r\n";
  std::string to = RecipientList(message, 1);
  if (to.empty()) to = OrEmpty(m.toDisplay);
  if (!to.empty()) out += "To: " + HeaderText(to) + "\r\n";
  std::string cc = RecipientList(message, 2);
  if (cc.empty()) cc = OrEmpty(m.ccDisplay);
  if (!cc.empty()) out += "Cc: " + HeaderText(cc) + "\r\n";
  if (m.subject) out += "Subject: " + HeaderText(m.subject->text) + "\r\n";
  if (auto t = FileTimeToTexts(m.deliveryTime ? m.deliveryTime : m.submitTime)) {
    // "Www Mmm dd hh:mm:ss yyyy" becomes "Www, dd Mmm yyyy hh:mm:ss +0000".
    const std::string& d = t->display;
    if (d.size() == 24) out += "Date: " + d.substr(0, 3) + ", " + d.substr(8, 2) + " " + d.substr(4, 3) + " " +
                               d.substr(20, 4) + " " + d.substr(11, 8) + " +0000\r\n";
  }
  out += "MIME-Version: 1.0\r\n";
  std::string body, type = "text/plain";
  if (m.htmlBody) {
    body.assign(m.htmlBody->begin(), std::find(m.htmlBody->begin(), m.htmlBody->end(), std::uint8_t{0}));
    type = "text/html";
  } else {
    body = ItemBody(m);
  }
  const std::string bodyPart = "Content-Type: " + type + "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               Base64(body);
  std::vector<std::pair<std::string, std::string>> files;
  for (const AttachmentRecord& a : message.attachments) {
    if (a.method == 5) continue;  // messages inside the embedded one are left out
    std::string data;
    if (a.data) {
      data.assign(a.data->begin(), a.data->end());
    } else if (a.dataBlockId) {
      Bytes bytes;
      ReadTarget target;
      target.output = &bytes;
      ReadNodeData(source, FindBlock(source, a.dataBlockId), target);
      data.assign(bytes.begin(), bytes.end());
    }
    files.emplace_back(a.longFileName.value_or(a.fileName.value_or("attachment")), std::move(data));
  }
  if (files.empty()) return out + bodyPart;
  const std::string boundary = "kestrova-embedded-message";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + bodyPart;
  for (const auto& [name, data] : files) {
    std::string quoted;
    for (char c : HeaderText(name))
      if (c != '"' && c != '\\') quoted.push_back(c);
    out += "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + quoted +
           "\"\r\nContent-Disposition: attachment; filename=\"" + quoted +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(data);
  }
  return out + "--" + boundary + "--\r\n";
}

USave_to_PST_Format::USave_to_PST_Format(EngineOptions options) : options_(std::move(options)) {
  if (!options_.create) options_.create = [](const std::string& progId) { return platform::CreateObject(progId); };
  if (!options_.now) options_.now = LocalNow;
}

USave_to_PST_Format::~USave_to_PST_Format() = default;

Object USave_to_PST_Format::Create(const std::string& progId, const fs::path& library, const char* message) {
  try {
    return options_.create(progId);
  } catch (const ComponentError&) {
  }
  // Not registered (or not loadable): register the library from the
  // application folder and try once more.
  if (!library.empty() && !options_.registrationProgram.empty())
    platform::RegisterLibrary(library, options_.registrationProgram);
  try {
    return options_.create(progId);
  } catch (const ComponentError& e) {
    throw SetupError(message, true, e.what());
  }
}

void USave_to_PST_Format::Handed(std::uint64_t bytes) { sinceSizeSeen_ += kGrowthPerCall + 2 * bytes; }

bool USave_to_PST_Format::MayHavePassedSplitLimit() {
  // What the file holds can only be more than the size seen last, the bytes
  // its writer had not written then, and twice what it was handed since
  // (texts become UTF-16) with a margin for each call: until that sum
  // reaches the limit, the file is not looked at.
  if (sizeSeen_ + kWriterLag + sinceSizeSeen_ <= options_.splitLimit) return false;
  std::error_code ec;
  const auto size = fs::file_size(targetPath_ + kTargetPartSuffix, ec);
  if (ec) return false;
  sizeSeen_ = size;
  sinceSizeSeen_ = 0;
  return size > options_.splitLimit;
}

Variant USave_to_PST_Format::Call(std::int32_t dispatchId, std::vector<Variant> arguments) {
  if (!component_) return {};  // a call through an empty connection does nothing
  std::vector<Variant*> refs;
  std::uint64_t bytes = 0;
  for (Variant& v : arguments) {
    refs.push_back(&v);
    if (const auto* text = std::get_if<std::string>(&v)) bytes += text->size();
  }
  Handed(bytes);
  try {
    return component_->Invoke(dispatchId, refs);
  } catch (const ComponentError& e) {
    StopOnTargetFailure(e);
    throw;
  }
}

void USave_to_PST_Format::StopOnTargetFailure(const ComponentError& e) {
  if (e.code() == platform::hresult::kWriteFault) throw TargetWriteError(e.what());
}

// The target is created under the first name the writer can take for its
// own: the writer creates NAME.pst.part exclusively and refuses a name that
// anything holds (a file, a folder, a link even to nothing), so a name is
// never checked first and taken after, and two runs choosing a name at once
// each end up with their own.
void USave_to_PST_Format::CreateTarget(const fs::path& wanted) {
  const std::string stem = wanted.stem().string(), extension = wanted.extension().string();
  for (int n = 1;; ++n) {
    targetPath_ = n == 1 ? wanted.string()
                         : (wanted.parent_path() / (stem + "-" + std::to_string(n) + extension)).string();
    try {
      Call(class1::kCreatePST, {Variant(targetPath_), Variant(displayName_)});
      return;
    } catch (const ComponentError& e) {
      if (e.code() != mailwriter::kFileExists) throw;
      if (n == kMaxTargetNames) throw TargetWriteError("no free name for the target beside " + wanted.string());
    }
  }
}

void USave_to_PST_Format::SetUp(const fs::path& destination, const std::string& sourceFileName) {
  // Everything the run needs is made ready before its target is created, so
  // that a run that cannot start leaves no file behind. First the private
  // folder of the run's temporary files (those that runs killed outright
  // left behind are removed first).
  if (privateFolder_.empty()) {
    platform::TempFolder::RemoveAbandoned(kPrivateFolderPrefix);
    privateFolder_ = platform::TempFolder::WithOwner(kPrivateFolderPrefix);
    if (privateFolder_.empty())
      throw SetupError("Cannot create a temporary folder in " + privateFolder_.where().string() + ": " +
                           privateFolder_.error().message(),
                       false);
    headerFile_ = privateFolder_ / "Temp.eml";
  }
  // The session can be created (the probe is released at once), then the component.
  Create(options_.sessionProgId, options_.sessionLibrary, kSessionNotConfigured);
  component_ = Create(options_.componentProgId, options_.componentLibrary, kComponentNotConfigured);
  Call(class1::kOutlookStart, {});

  destination_ = destination;
  sourceFileName_ = sourceFileName;
  // The destination folder, made when missing: one that cannot be made or
  // is no folder fails the save with its cause.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination_, ec)) && !fs::is_directory(destination_, ec))
    throw TargetWriteError("cannot save into " + destination_.string() + ": " + std::strerror(ENOTDIR));
  fs::create_directories(destination_, ec);
  if (ec) throw TargetWriteError("cannot create the folder " + destination_.string() + ": " + ec.message());
  const std::tm t = options_.now();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d-%d-%d %d-%d-%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  stamp_ = stamp;
  displayName_ = kTargetDisplayPrefix + stamp_;
  StartSession();

  // The target last.
  const long nameMax = ::pathconf(destination_.c_str(), _PC_NAME_MAX);
  const fs::path wanted =
      destination_ / TargetFileName(sourceFileName_, stamp_, nameMax > 0 ? static_cast<std::size_t>(nameMax) : 255);
  try {
    CreateTarget(wanted);
  } catch (const ComponentError& e) {  // the component's failure; the file's is a TargetWriteError
    throw SetupError("Can Not Create PST File: " + targetPath_ + " (" + e.what() + ")", false);
  }
  firstTargetPath_ = targetPath_;
  rootPath_ = "\\\\" + displayName_;
  ++creations_;
}

void USave_to_PST_Format::StartSession() {
  session_.reset();
  try {
    session_ = options_.create(options_.sessionProgId);
    std::vector<Variant> none(6);
    std::vector<Variant*> refs;
    for (Variant& v : none) refs.push_back(&v);
    session_->Invoke(pstsession::dispid::kLogon, refs);
  } catch (const ComponentError&) {
    throw SetupError(kSessionNotConfigured, true);
  }
  // Made before any other thread asks for it, and kept.
  if (!preparerTried_) {
    preparerTried_ = true;
    try {
      preparer_ = options_.create(options_.sessionProgId);
    } catch (const ComponentError&) {
    }
  }
  std::lock_guard<std::mutex> lock(preparingMutex_);
  preparingFor_ = displayName_;
}

std::string USave_to_PST_Format::PrepareItemSource(std::string& source, std::string& forStore) const {
  {
    std::lock_guard<std::mutex> lock(preparingMutex_);
    forStore = preparingFor_;
  }
  if (forStore.empty() || !preparer_ || source.size() > kMaxPreparedSource) return {};
  Variant store(forStore), text(std::move(source));
  Variant answer;
  try {
    answer = preparer_->Invoke(pstsession::dispid::kPrepareItem, {&store, &text});
  } catch (const ComponentError&) {
    // A session without the member, or a store that is closing: the item
    // is made as it is saved.
  }
  if (auto* back = std::get_if<std::string>(&text)) source = std::move(*back);
  auto* ready = std::get_if<std::string>(&answer);
  return ready ? std::move(*ready) : std::string();
}

void USave_to_PST_Format::HandOver(const std::string& targetFolder, std::string& source) {
  Handed(source.size());
  // The text goes over by reference and comes back (empty when the writer
  // kept a message it made ready).
  Variant path(targetFolder), text(std::move(source));
  try {
    session_->Invoke(pstsession::dispid::kCompleteNextItem, {&path, &text});
  } catch (...) {
    if (auto* back = std::get_if<std::string>(&text)) source = std::move(*back);
    throw;
  }
  if (auto* back = std::get_if<std::string>(&text)) source = std::move(*back);
}

void USave_to_PST_Format::Completing(const std::string& targetFolder, const std::function<void(bool)>& call) {
  // A target that cannot be written stops the run, whichever writer met it.
  auto write = [&](bool sourceTaken) {
    try {
      call(sourceTaken);
    } catch (const ComponentError& e) {
      StopOnTargetFailure(e);
      throw;
    }
  };
  if (itemSource_.empty() || !session_) return write(false);
  try {
    HandOver(targetFolder, itemSource_);
  } catch (const ComponentError&) {
    return write(false);  // the writer refused the source: the item still comes, as the calls make it
  }
  // Every writer call adds its item before anything else can fail, so the
  // source is withdrawn only when no item took it: the call failed, or did
  // nothing for want of a component.
  auto withdraw = [&] {
    std::string none;
    try {
      HandOver(targetFolder, none);
    } catch (const ComponentError&) {
    }
  };
  try {
    write(true);
  } catch (...) {
    withdraw();
    throw;
  }
  if (!component_) withdraw();
}

void USave_to_PST_Format::WriteItem(const std::string& folderPath, bool associated) {
  namespace id = pstsession::dispid;
  if (!session_) throw ComponentError("no session for the item");
  const std::string target = TargetFolderPath(folderPath, rootPath_);
  Completing(target, [&](bool) {
    Variant path(target);
    Object folder = platform::AsObject(session_->Invoke(id::kGetFolderFromPath, {&path}));
    Object items = platform::AsObject(folder->Invoke(associated ? id::kHiddenItems : id::kItems, {}));
    Variant type(std::int32_t{0});
    Handed(0);
    Object item = platform::AsObject(items->Invoke(id::kItemsAdd, {&type}));
    item->Invoke(id::kSave, {});
  });
}

bool USave_to_PST_Format::CompleteFolder(const std::string& folderPath, std::string source) {
  if (!session_) return false;
  Handed(source.size());
  Variant path(TargetFolderPath(folderPath, rootPath_)), text(std::move(source));
  try {
    session_->Invoke(pstsession::dispid::kCompleteFolder, {&path, &text});
    return true;
  } catch (const ComponentError& e) {
    StopOnTargetFailure(e);
    return false;
  }
}

void USave_to_PST_Format::StartFollowOn() {
  split_ = true;
  sizeSeen_ = sinceSizeSeen_ = 0;
  // The first target is complete before the next one begins; items written
  // into no target would be lost unseen.
  Release();
  try {
    component_ = options_.create(options_.componentProgId);
    Call(class1::kOutlookStart, {});
  } catch (const ComponentError& e) {
    component_.reset();
    throw TargetWriteError(std::string("cannot start the writer of the follow-on target: ") + e.what());
  }
  // The follow-on file lies beside the first, its name and store marked "(n)".
  const std::string suffix = "(" + std::to_string(creations_) + ")";
  const fs::path first(firstTargetPath_);
  std::string name = first.filename().string();
  const auto dot = name.rfind(".pst");
  name = dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
  displayName_ = kTargetDisplayPrefix + stamp_ + suffix;
  rootPath_ = "\\\\" + displayName_;
  try {
    CreateTarget(first.parent_path() / name);
  } catch (const std::runtime_error& e) {
    component_.reset();
    throw TargetWriteError("cannot create the follow-on target " + targetPath_ + ": " + e.what());
  }
  // A new session, so that the first file is complete once its writer ends.
  try {
    StartSession();
  } catch (const SetupError&) {
  }
  ++creations_;
}

void USave_to_PST_Format::CreateFolderPath(const std::string& folderPath) {
  const std::string target = TargetFolderPath(folderPath, rootPath_);
  // "\\" + display name, then one FolderCreate per further level.
  std::string rest = target.size() >= 2 ? target.substr(2) : std::string();
  std::vector<std::string> levels;
  for (std::size_t start = 0;;) {
    const auto slash = rest.find('\\', start);
    levels.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string built = "\\\\" + levels.front();
  for (std::size_t i = 1; i < levels.size(); ++i) {
    built += "\\" + levels[i];
    try {
      Call(class1::kFolderCreate, {Variant(built)});
    } catch (const ComponentError&) {
      // an existing folder, or one that cannot be made: the next level is still tried
    }
  }
}

void USave_to_PST_Format::CreateFolder(const std::string& folderPath) {
  try {
    Call(class1::kFolderCreate, {Variant(TargetFolderPath(folderPath, rootPath_))});
  } catch (const ComponentError&) {
    // an existing folder, or one that cannot be made: its items go on to fail alone
  }
}

bool USave_to_PST_Format::WriteMail(ItemRecord& record, const PstSource& source, const std::string& folderPath,
                                    bool madeReady) {
  const std::string folder = TargetFolderPath(folderPath, rootPath_);
  bool ok = true;
  try {
    Completing(folder, [&](bool sourceTaken) {
      // The writer writes a message it made ready as it made it, using none
      // of the call's texts: none are made (no sender file, no attachment
      // files). Should it have refused the source, the texts make the mail.
      if (madeReady && sourceTaken)
        Call(class1::kMailSave, {Variant(folder), Variant(std::string()), Variant(std::string()),
                                 Variant(std::string()), Variant(std::string()), Variant(std::string()),
                                 Variant(std::string()), Variant(std::int16_t{0}), Variant(std::string()),
                                 Variant(std::string())});
      else
        SaveMailByCalls(record, source, folder);
    });
  } catch (const ComponentError&) {
    ok = false;
  }
  if (MayHavePassedSplitLimit()) StartFollowOn();
  return ok;
}

void USave_to_PST_Format::SaveMailByCalls(ItemRecord& record, const PstSource& source, const std::string& folder) {
  MailPart empty;
  const MailPart& mail = record.mail ? *record.mail : empty;

  // The header file holds only the sender. Line breaks in the texts could
  // add headers of their own, and a name with specials such as "(" must be
  // quoted to survive as a name.
  std::string sender = HeaderPhrase(OrEmpty(mail.senderName));
  if (mail.senderAddress) {
    const std::string address = OneLine(*mail.senderAddress);
    if (address.find('@') != std::string::npos) sender += "<" + address + ">";
    else if (mail.senderName) sender = "<" + OneLine(*mail.senderName) + ">";
  }
  const std::string header = "From:" + (sender.empty() ? std::string("UnKnown") : sender) + "\r\n";
  // What the writer only reads back goes to it in memory when its session
  // keeps files there; else into files of the private folder.
  struct Forget {
    USave_to_PST_Format& engine;
    std::vector<std::string> paths;
    ~Forget() {
      for (const std::string& path : paths) {
        std::string none;
        try {
          engine.KeepInMemory(path, none);
        } catch (...) {
        }
      }
    }
  } forget{*this, {}};
  std::vector<std::string>& kept = forget.paths;
  std::string headerBytes = header;
  if (KeepInMemory(headerFile_.string(), headerBytes)) kept.push_back(headerFile_.string());
  else RewriteFile(headerFile_, header);
  // The recipients of the source's table when it has them, else its display texts.
  std::string recipients = RecipientList(record, 1);
  if (recipients.empty()) {
    recipients = OrEmpty(mail.toDisplay);
    if (mail.receivedByAddress) recipients += "<" + *mail.receivedByAddress + ">";
  }
  std::string cc = RecipientList(record, 2);
  if (cc.empty()) cc = OrEmpty(mail.ccDisplay);
  const std::string bcc = RecipientList(record, 3);
  const std::string received = WriterDateTimeText(mail.deliveryTime ? mail.deliveryTime : mail.submitTime);
  const std::string subject = mail.subject ? mail.subject->text : std::string();

  std::string body;
  std::int16_t bodyType = 0;
  if (mail.htmlBody) {
    bodyType = 1;
    const Bytes& html = *mail.htmlBody;
    body.assign(html.begin(), std::find(html.begin(), html.end(), std::uint8_t{0}));
  } else if (mail.rtfWritten == 1) {
    body = OrEmpty(mail.bodyText);
  } else {
    // The longest of the candidates; on equal lengths the later one.
    const bool unicode = source.format != PstFormat::Ansi;
    for (const std::string& candidate : {OrEmpty(mail.bodyText), NamedText(mail.firstNamedText, unicode),
                                         NamedText(mail.secondNamedText, unicode), OrEmpty(mail.plainBody)})
      if (candidate.size() >= body.size() && !candidate.empty()) body = candidate;
  }

  // Each attachment in a private file of its own.
  std::string attachmentList;
  std::vector<fs::path> written;
  for (std::size_t i = 0; i < record.attachments.size(); ++i) {
    AttachmentRecord& a = record.attachments[i];
    const fs::path dir = privateFolder_ / ("a" + std::to_string(i));
    fs::path file;
    PrivateFileSink sink(*this, dir, written);
    if (a.method == 5) {
      // An embedded message goes along as an Internet message file.
      std::unique_ptr<ItemRecord> embedded = ReadEmbeddedMessage(source, a);
      if (!embedded) continue;
      file = dir / EmbeddedMessageFileName(*embedded);
      sink.Open(file);
      const std::string text = EmbeddedMessageText(*embedded, source);
      sink.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    } else {
      file = dir / SafeFileName(a.longFileName.value_or(a.fileName.value_or("")));
      sink.Open(file);
      const Bytes* held = nullptr;
      if (heldAttachments_ && a.dataBlockId)
        for (const auto& [block, bytes] : *heldAttachments_)
          if (block == a.dataBlockId) held = &bytes;
      if (a.data) {
        sink.Write(a.data->data(), a.data->size());
      } else if (held) {
        sink.Write(held->data(), held->size());
        a.size = static_cast<std::int32_t>(std::min<std::size_t>(held->size(), INT32_MAX));
      } else if (a.dataBlockId) {
        StreamAttachment(source, a, sink);
      }
    }
    if (sink.Close()) kept.push_back(file.string());
    attachmentList += file.string() + ";";
  }

  // The private files go whatever the call did.
  struct Remove {
    const std::vector<fs::path>& dirs;
    ~Remove() {
      for (const fs::path& dir : dirs) {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    }
  } remove{written};
  Call(class1::kMailSave, {Variant(folder), Variant(subject), Variant(recipients), Variant(headerFile_.string()),
                           Variant(received), Variant(attachmentList), Variant(body), Variant(bodyType), Variant(cc),
                           Variant(bcc)});
}

bool USave_to_PST_Format::KeepInMemory(const std::string& path, std::string& bytes) {
  if (!session_ || memoryFiles_ == MemoryFiles::No) return false;
  Handed(bytes.size());
  Variant name(path), content(std::move(bytes));
  bool taken = false;
  try {
    const Variant answer = session_->Invoke(pstsession::dispid::kKeepFileInMemory, {&name, &content});
    const auto* yes = std::get_if<std::int32_t>(&answer);
    taken = yes && *yes == 1;
  } catch (const ComponentError&) {
  }
  if (taken) {
    memoryFiles_ = MemoryFiles::Yes;
  } else {
    // A session that does not keep files: they go to the disk from now on.
    memoryFiles_ = MemoryFiles::No;
    if (auto* back = std::get_if<std::string>(&content)) bytes = std::move(*back);
  }
  return taken;
}

USave_to_PST_Format::PrivateFileSink::PrivateFileSink(USave_to_PST_Format& engine, const fs::path& dir,
                                                      std::vector<fs::path>& written)
    : engine_(engine), dir_(dir), written_(written) {}

void USave_to_PST_Format::PrivateFileSink::Open(const fs::path& file) {
  file_ = file;
  if (engine_.memoryFiles_ == MemoryFiles::No) ToDisk();
}

void USave_to_PST_Format::PrivateFileSink::ToDisk() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  written_.push_back(dir_);
  out_.open(file_, std::ios::binary | std::ios::trunc);
  onDisk_ = true;
  if (!held_.empty()) {
    out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    held_.clear();
    held_.shrink_to_fit();
  }
}

bool USave_to_PST_Format::PrivateFileSink::Write(const std::uint8_t* data, std::size_t n) {
  engine_.Handed(n);
  if (!onDisk_ && held_.size() + n > kMaxFileInMemory) ToDisk();
  if (onDisk_) {
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(out_);
  }
  held_.append(reinterpret_cast<const char*>(data), n);
  return true;
}

bool USave_to_PST_Format::PrivateFileSink::Close() {
  if (!onDisk_) {
    if (!held_.empty() && engine_.KeepInMemory(file_.string(), held_)) return true;
    ToDisk();  // an empty file, or a session that does not keep files
  }
  CheckWritten(out_, file_);
  return false;
}

void USave_to_PST_Format::WriteAppointment(const ItemRecord& record, const std::string& folderPath) {
  // The conversation topic, else the subject.
  std::string subject = record.mail ? OrEmpty(record.mail->conversationTopic) : std::string();
  if (subject.empty() && record.mail && record.mail->subject) subject = record.mail->subject->text;
  const std::string body = record.mail ? OrEmpty(record.mail->bodyText) : std::string();
  std::string start, end;
  if (record.appointment) {
    const AppointmentPart& a = *record.appointment;
    const Blob& s = a.startWhole ? a.startWhole : a.start;
    const Blob& e = a.endWhole ? a.endWhole : a.end;
    const bool allDay = a.allDay.value_or(false);
    start = allDay ? WriterDateText(s) : WriterDateTimeText(s);
    end = allDay ? WriterDateText(e) : WriterDateTimeText(e);
  }
  const std::string folder = TargetFolderPath(folderPath, rootPath_);
  Completing(folder, [&](bool) {
    Call(class1::kCalendarSave, {Variant(folder), Variant(subject), Variant(body), Variant(start), Variant(end)});
  });
}

void USave_to_PST_Format::WriteTask(const MailPart& mail, const std::string& folderPath) {
  const std::string folder = TargetFolderPath(folderPath, rootPath_);
  Completing(folder, [&](bool) {
    Call(class1::kAdd_task, {Variant(folder), Variant(ItemBody(mail)), Variant(OrEmpty(mail.commonName)),
                            Variant(mail.subject ? mail.subject->text : std::string())});
  });
}

void USave_to_PST_Format::WriteNote(const MailPart& mail, const std::string& folderPath) {
  const std::string folder = TargetFolderPath(folderPath, rootPath_);
  Completing(folder, [&](bool) { Call(class1::kAdd_notes, {Variant(folder), Variant(ItemBody(mail))}); });
}

void USave_to_PST_Format::WriteJournal(const ItemRecord& record, const std::string& folderPath) {
  MailPart empty;
  const MailPart& mail = record.mail ? *record.mail : empty;
  const std::string folder = TargetFolderPath(folderPath, rootPath_);
  Completing(folder, [&](bool) {
    Call(class1::kAdd_journal, {Variant(folder), Variant(ItemBody(mail)), Variant(OrEmpty(mail.commonName)),
                               Variant(mail.subject ? mail.subject->text : std::string())});
  });
}

void USave_to_PST_Format::WriteContact(const ItemRecord& record, const std::string& folderPath) {
  Completing(TargetFolderPath(folderPath, rootPath_), [&](bool) { WriteContactFields(record, folderPath); });
}

void USave_to_PST_Format::WriteContactFields(const ItemRecord& record, const std::string& folderPath) {
  Object session = options_.create(options_.sessionProgId);
  std::vector<Variant> none(6);
  std::vector<Variant*> noneRefs;
  for (Variant& v : none) noneRefs.push_back(&v);
  session->Invoke(4, noneRefs);
  Variant path(TargetFolderPath(folderPath, rootPath_));
  Object folder = platform::AsObject(session->Invoke(0x60020016, {&path}));
  Object items = platform::AsObject(folder->Invoke(0x11, {}));
  Variant type(std::int32_t{2});
  Handed(0);
  Object contact = platform::AsObject(items->Invoke(4, {&type}));
  if (!record.contact) return;  // nothing is saved
  const ContactPart& c = *record.contact;
  auto put = [&](std::int32_t id, Variant value) {
    if (const auto* text = std::get_if<std::string>(&value)) Handed(text->size());
    std::vector<Variant*> args{&value};
    contact->Invoke(id, args);
  };
  auto putAll = [&](const auto& table) {
    for (const ContactPut& p : table)
      if (c.*(p.field)) put(p.dispatchId, Variant(*(c.*(p.field))));
  };
  putAll(kContactPutsBeforeName);
  if (record.displayName) put(kDisplayNamePut, Variant(*record.displayName));
  putAll(kContactPutsBeforeBody);
  if (record.mail && record.mail->bodyText && !record.mail->bodyText->empty()) put(kBodyPut, Variant(*record.mail->bodyText));
  putAll(kContactPutsAfterBody);
  if (c.gender && *c.gender != 0) put(kGenderPut, Variant(std::int32_t{*c.gender}));
  putAll(kContactPutsAfterGender);
  contact->Invoke(6, {});
}

void USave_to_PST_Format::LeaveIncomplete(const std::string& reason) {
  if (!component_) return;  // released: nothing is open
  try {
    if (!session_) StartSession();
    Variant name(displayName_), why(reason);
    session_->Invoke(pstsession::dispid::kLeaveStoreIncomplete, {&name, &why});
  } catch (const std::runtime_error&) {
    // The store failed already (it is left incomplete by its own failure),
    // or the session is gone: the release reports what it can.
  }
}

void USave_to_PST_Format::Release() {
  {
    std::lock_guard<std::mutex> lock(preparingMutex_);
    preparingFor_.clear();
  }
  // The component's session is the last to use the target, so that it is
  // the one that completes the file.
  session_.reset();
  if (!component_) return;
  try {
    Call(class1::kOutlookRelease, {});
  } catch (const std::runtime_error& e) {
    // Whatever the cause, the target was not completed.
    component_.reset();
    throw TargetWriteError(e.what());
  }
  component_.reset();
  completed_.push_back(targetPath_);
}

}  // namespace kestrova
