// Fuzz target for folder trees: the input is not a file but a recipe for
// one. Its steps build a mailbox with the fixture builder (deep chains,
// wide levels, long names, names that are empty, repeated, alike but for
// their case, full of backslashes or dots, or texts that are not valid in
// their encoding), and the file it makes goes through the analysis, the save
// and the strict check as fuzz_save's inputs do (save_check.h). Where
// fuzz_save's mutations mostly break a file's structure, these keep it sound
// and vary what the folder tree holds.
//
// The recipe: the first byte picks the format; then each step is a byte
// naming what to do, followed by the bytes it reads (see Step). Mutating a
// byte changes one folder or one name, not the whole file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture/mailbox.h"
#include "save_check.h"

using namespace kestrova;
using namespace kestrova::fixture;

namespace {

constexpr int kMaxFolders = 400;
constexpr std::size_t kMaxNameBytes = std::size_t{96} << 10;

class Recipe {
 public:
  Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Folder {
  std::uint32_t nid;
  std::size_t parent;  // index into the list; the top folder is its own parent
  std::string name;
};

class TreeBuilder {
 public:
  TreeBuilder(Recipe& recipe, PstFormat format) : r_(recipe), box_(format) {
    folders_.push_back({0x8022, 0, "Top of Personal Folders"});
  }

  void Run() {
    while (r_.more() && room()) Step();
  }
  kestrova::Bytes Build() { return box_.Build(); }

 private:
  // The tree stays small enough for many runs a second under the sanitizers;
  // the deep chains and long names of the benchmark's size are the test's.
  bool room() const { return made_ < kMaxFolders && nameBytes_ < kMaxNameBytes; }
  void Step() {
    switch (r_.Byte() % 7) {
      case 0:  // a folder in the current one, gone into
        current_ = Add(current_, Name());
        break;
      case 1:  // a folder beside the current one
        current_ = Add(folders_[current_].parent, Name());
        break;
      case 2:  // back up one level
        current_ = folders_[current_].parent;
        break;
      case 3: {  // a mail in the current folder, its subject a name too
        const std::string subject = Name();
        box_.Message(folders_[current_].nid, "IPM.Note", subject);
        raw_ = false;
        break;
      }
      case 4: {  // a chain of folders, each in the one before, with names alike
        const int levels = 1 + r_.Byte() % 64 * 8;
        const std::uint8_t kind = r_.Byte();
        for (int i = 0; i < levels && room(); ++i) current_ = Add(current_, Name(kind, i));
        break;
      }
      case 5:  // a folder beside the current one under the same name
        current_ = Add(folders_[current_].parent, folders_[current_].name);
        break;
      case 6: {  // many folders side by side, with names alike
        const int count = 1 + r_.Byte() % 64 * 4;
        const std::uint8_t kind = r_.Byte();
        const std::size_t parent = current_;
        for (int i = 0; i < count && room(); ++i) Add(parent, Name(kind, i));
        break;
      }
    }
  }

  // A folder with a fresh id; its name is stored as the bytes it holds.
  // (The name is a copy: it may be another folder's, and the list grows.)
  std::size_t Add(std::size_t parent, std::string name) {
    const std::uint32_t nid = (nextFolder_++ << 5) | 0x02;
    std::vector<Prop> props{{0x3602, 0x0003, U32Value(0)}, box_.Text(0x3613, "IPF.Note")};
    if (raw_) props.push_back({0x3001, static_cast<std::uint16_t>(box_.format() == PstFormat::Ansi ? 0x001E : 0x001F),
                               kestrova::Bytes(name.begin(), name.end())});
    else props.push_back(box_.Text(0x3001, name));
    raw_ = false;
    box_.Node(nid, folders_[parent].nid, props);
    ++made_;
    nameBytes_ += name.size();
    folders_.push_back({nid, parent, std::move(name)});
    return folders_.size() - 1;
  }

  std::string Name() { return Name(r_.Byte(), -1); }

  // A name as the byte `kind` picks it (its low bits the kind, the rest the size
  // and whether to number it); `n` >= 0 numbers the folders of a
  // chain or a level (the same kind, told apart or not).
  std::string Name(std::uint8_t kind, int n) {
    const std::size_t size = kind >> 3;
    const std::string number = n >= 0 && (kind & 0x80) ? std::to_string(n) : std::string();
    switch (kind & 7) {
      case 0: return r_.Bytes(size % 32) + number;
      case 1: return std::string((size + 1) * 64, static_cast<char>('a' + size % 26)) + number;  // up to 2,048
      case 2: {
        std::string name;
        for (std::size_t i = 0; i <= size % 8; ++i) name += i % 2 ? "\\" : "part";
        return name + number;
      }
      case 3: return number;  // empty, or only a number
      case 4:                  // stored as they come: odd lengths, lone surrogates, 8-bit bytes
        raw_ = true;
        return r_.Bytes(size) + number;
      case 5: return folders_[current_].name;
      case 6: return std::string(1 + size % 3, size & 8 ? ' ' : '.') + number;
      default: {  // the current folder's name in other capitals
        std::string name = folders_[current_].name + number;
        for (char& c : name)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return name;
      }
    }
  }

  Recipe& r_;
  Mailbox box_;
  std::vector<Folder> folders_;
  std::size_t current_ = 0;
  std::uint32_t nextFolder_ = 0x40000;  // clear of the ids the mailbox gives
  int made_ = 0;
  std::size_t nameBytes_ = 0;
  bool raw_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Recipe recipe(data, size);
  static const PstFormat kFormats[] = {PstFormat::Unicode, PstFormat::Ansi, PstFormat::Unicode4K};
  TreeBuilder tree(recipe, kFormats[recipe.Byte() % 3]);
  tree.Run();
  const kestrova::Bytes file = tree.Build();
  kestrova::fuzzing::SaveAndCheck(file.data(), file.size());
  return 0;
}
