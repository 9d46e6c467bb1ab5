/*
 * Recovers the body that an RTF document encapsulates and picks the plain text of an item.
 * HeaderMode tells from the opening bytes whether an HTML or text original is inside;
 * DeEncapsulator then walks the RTF once, with a State for each brace group, and Emits decides
 * which text belongs to the original. Code page bytes wait in bytes_ until Flush converts them, so
 * whatever appends UTF-8 straight to out_ must flush first to keep the order. PlainTextBody tries
 * this between the stored plain body and RtfToText.
 */
#include "export/rtf_body.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "items/rtf.h"
#include "reader/text.h"

namespace kestrova::exporting {

namespace {

enum class Mode { None, Html, Text };

// Whether the header names an encapsulated body: \fromhtml1 or \fromtext
// come before the first group that holds text.
Mode HeaderMode(std::string_view rtf) {
  const std::string_view head = rtf.substr(0, std::min<std::size_t>(rtf.size(), 1024));
  if (head.rfind("{\\rtf", 0) != 0) return Mode::None;
  auto word = [&](std::string_view w) {
    for (std::size_t at = head.find(w); at != std::string_view::npos; at = head.find(w, at + 1)) {
      // A longer word must not match: \fromhtml1 is not found in \fromhtml10. A word that ends
      // right at the 1024-byte cut counts as a match.
      const std::size_t end = at + w.size();
      if (end >= head.size() || !std::isalnum(static_cast<unsigned char>(head[end]))) return true;
    }
    return false;
  };
  if (word("\\fromhtml1")) return Mode::Html;
  if (word("\\fromtext")) return Mode::Text;
  return Mode::None;
}

// Asked only about the first word of a group. fldinst is listed and fldrslt is not, so a field's
// instruction goes and its visible result stays.
bool IsSkippedDestination(std::string_view w) {
  static constexpr std::string_view kDestinations[] = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr",
      "footerl", "footerr", "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator", "xmlnstbl",
      "themedata", "colorschememapping", "latentstyles", "datastore", "filetbl", "fldinst", "nonshppict", "shppict"};
  for (std::string_view d : kDestinations)
    if (w == d) return true;
  return false;
}

class DeEncapsulator {
 public:
  DeEncapsulator(std::string_view rtf, Mode mode) : rtf_(rtf), mode_(mode) {}

  // Call once per object, since out_ and the parser fields are not reset. A closing brace without
  // a partner, or nesting deeper than kMaxDepth, ends the walk, and the text gathered until then
  // is still returned.
  std::string Run() {
    std::vector<State> stack;
    State s;
    for (std::size_t i = 0; i < rtf_.size();) {
      const char c = rtf_[i];
      if (c == '{') {
        if (stack.size() >= kMaxDepth) break;
        // The new group goes on with a copy of the parent's state, so skip, htmlrtf and ucSkip
        // reach inward; the closing brace puts the parent's copy back and undoes what the group
        // changed. codePage_ and pendingSkip_ stand outside State and carry on across braces.
        stack.push_back(s);
        s.groupStart = true;
        s.star = false;
        ++i;
        continue;
      }
      if (c == '}') {
        if (stack.empty()) break;
        s = stack.back();
        stack.pop_back();
        ++i;
        continue;
      }
      // Raw line breaks only wrap the RTF source; those of the text come as \par or \line.
      if (c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      if (c != '\\') {
        s.groupStart = false;
        Char(s, static_cast<unsigned char>(c));
        ++i;
        continue;
      }
      ++i;
      if (i >= rtf_.size()) break;
      const char n = rtf_[i];
      if (!std::isalpha(static_cast<unsigned char>(n))) {
        ++i;
        Symbol(s, n, i);
        continue;
      }
      const std::size_t from = i;
      while (i < rtf_.size() && std::isalpha(static_cast<unsigned char>(rtf_[i]))) ++i;
      const std::string_view word = rtf_.substr(from, i - from);
      bool hasParam = false;
      long param = 0;
      bool negative = false;
      if (i < rtf_.size() && rtf_[i] == '-') {
        negative = true;
        ++i;
      }
      for (int digits = 0; i < rtf_.size() && std::isdigit(static_cast<unsigned char>(rtf_[i])) && digits < 10; ++i, ++digits) {
        hasParam = true;
        param = param * 10 + (rtf_[i] - '0');
      }
      if (negative) param = -param;
      // One space ends a control word and belongs to it; a second one is text.
      if (i < rtf_.size() && rtf_[i] == ' ') ++i;
      Word(s, word, hasParam, param);
    }
    Flush();
    return out_;
  }

 private:
  static constexpr std::size_t kMaxDepth = 512;
  struct State {
    bool skip = false;     // a destination whose content is dropped
    bool htmlrtf = false;  // RTF-only content, not part of the original
    bool tag = false;      // inside an \*\htmltag group
    bool groupStart = false;
    bool star = false;
    int ucSkip = 1;
  };

  // tag wins over htmlrtf, so an HTML tag is kept even inside an RTF-only run; skip wins over
  // both.
  bool Emits(const State& s) const { return !s.skip && (s.tag || !s.htmlrtf); }

  void Char(State& s, unsigned char c) {
    if (pendingSkip_ > 0) {
      --pendingSkip_;
      return;
    }
    if (Emits(s)) bytes_.push_back(c);
  }

  void Unicode(State& s, long code) {
    if (code < 0) code += 65536;
    pendingSkip_ = s.ucSkip;
    if (!Emits(s)) return;
    Flush();
    const auto unit = static_cast<std::uint32_t>(code);
    if (unit >= 0xD800 && unit < 0xDC00) {
      highSurrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000 && highSurrogate_) {
      AppendUtf8(out_, 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      highSurrogate_ = 0;
      return;
    }
    highSurrogate_ = 0;
    AppendUtf8(out_, unit);
  }

  void Text(State& s, std::string_view utf8) {
    if (!Emits(s)) return;
    Flush();
    out_ += utf8;
  }

  void Symbol(State& s, char n, std::size_t& i) {
    s.groupStart = false;
    switch (n) {
      case '\\': case '{': case '}': Char(s, static_cast<unsigned char>(n)); return;
      case '\'': {
        // i already stands on the first hex digit; e9 gives 14 * 16 + 9 = 233. The byte goes
        // through Char into bytes_, not straight to out_, because in a double-byte code page two
        // such escapes make one character.
        if (i + 2 > rtf_.size()) return;
        const auto hex = [](char h) { return std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10); };
        if (std::isxdigit(static_cast<unsigned char>(rtf_[i])) && std::isxdigit(static_cast<unsigned char>(rtf_[i + 1])))
          Char(s, static_cast<unsigned char>(hex(rtf_[i]) * 16 + hex(rtf_[i + 1])));
        i += 2;
        return;
      }
      // groupStart is set again so that the word after \* still counts as the first one; Word
      // looks at star only then.
      case '*': s.star = true; s.groupStart = true; return;
      case '~': Text(s, "\xC2\xA0"); return;
      case '_': Text(s, "-"); return;
      // A backslash before a line break means \par. Of a CRLF pair this takes the CR, and Run then
      // drops the LF as a raw break.
      case '\r': case '\n': Text(s, "\r\n"); return;
      default: return;
    }
  }

  void Word(State& s, std::string_view w, bool hasParam, long param) {
    const bool first = s.groupStart;
    s.groupStart = false;
    if (first && s.star) {
      s.star = false;
      if (mode_ == Mode::Html && (w == "htmltag" || w == "mhtmltag")) {
        // An \mhtmltag holds the tag as it was sent; the \htmltag of the same
        // number that follows is dropped.
        if (w == "mhtmltag") {
          lastMhtml_ = hasParam ? param : -1;
        } else if (hasParam && param == lastMhtml_) {
          s.skip = true;
          // Going back to -2 limits the drop to one group: after \mhtmltag84 the next \htmltag84
          // is skipped, and a later one is written.
          lastMhtml_ = -2;
          return;
        }
        s.tag = true;
        s.skip = false;
        return;
      }
      // \* marks a destination that a reader may ignore when it does not know it, so the whole
      // group goes. In Text mode this takes \htmltag groups as well.
      s.skip = true;
      return;
    }
    if (first && IsSkippedDestination(w)) {
      s.skip = true;
      return;
    }
    if (w == "htmlrtf") {
      // \htmlrtf and \htmlrtf1 begin an RTF-only run, \htmlrtf0 ends it, and a run left open ends
      // with its group.
      s.htmlrtf = !hasParam || param != 0;
      return;
    }
    if (w == "ansicpg" && hasParam) {
      codePage_ = static_cast<int>(param);
      return;
    }
    if (w == "uc" && hasParam) {
      s.ucSkip = static_cast<int>(std::max(0L, std::min(param, 8L)));
      return;
    }
    if (w == "u" && hasParam) return Unicode(s, param);
    if (w == "par" || w == "line") return Text(s, "\r\n");
    if (w == "tab") return Text(s, "\t");
    if (w == "lquote") return Text(s, "\xE2\x80\x98");
    if (w == "rquote") return Text(s, "\xE2\x80\x99");
    if (w == "ldblquote") return Text(s, "\xE2\x80\x9C");
    if (w == "rdblquote") return Text(s, "\xE2\x80\x9D");
    if (w == "bullet") return Text(s, "\xE2\x80\xA2");
    if (w == "endash") return Text(s, "\xE2\x80\x93");
    if (w == "emdash") return Text(s, "\xE2\x80\x94");
  }

  void Flush() {
    if (bytes_.empty()) return;
    out_ += CodePageToUtf8(ByteView(bytes_.data(), bytes_.size()), codePage_);
    bytes_.clear();
  }

  std::string_view rtf_;
  Mode mode_;
  std::string out_;
  std::vector<std::uint8_t> bytes_;  // text in the document's code page, not yet converted
  int codePage_ = 1252;
  int pendingSkip_ = 0;
  std::uint32_t highSurrogate_ = 0;
  long lastMhtml_ = -2;
};

}  // namespace

std::optional<RtfBody> DeEncapsulateRtf(std::string_view rtf) {
  const Mode mode = HeaderMode(rtf);
  if (mode == Mode::None) return std::nullopt;
  RtfBody body;
  body.html = mode == Mode::Html;
  body.text = DeEncapsulator(rtf, mode).Run();
  return body;
}

}  // namespace kestrova::exporting

namespace kestrova::exporting {

std::optional<std::string> PlainTextBody(const Props& p) {
  if (auto plain = p.Text(0x1000)) return plain;
  auto compressed = p.Binary(0x1009);
  if (!compressed) return std::nullopt;
  std::string rtf;
  if (DecompressRtf(*compressed, rtf) != 0) return std::nullopt;
  // Encapsulated HTML is not returned, as it would be markup; the whole RTF then goes to
  // RtfToText, like RTF that encapsulates nothing.
  if (auto inner = DeEncapsulateRtf(rtf); inner && !inner->html) return inner->text;
  std::string text;
  RtfToText(rtf, text);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace kestrova::exporting
