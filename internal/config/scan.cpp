// Scanner of the top-level expressions of a TOML 1.1 document. It reports
// byte ranges of the raw pieces so that edits can cut and splice the user's
// text. The decode runs it too: its stricter key and number forms refuse what
// the TOML library admits beyond the released grammar.
#include <cstdint>
#include <string>

#include "internal/base/utf8_detail.hpp"
#include "internal/config/toml.hpp"

namespace vq::config {
namespace {

// Recursive descent over one string view with a single cursor: Run skips blank lines and hands the
// text to Expression piece by piece, which goes down through KeyVal, Value, Array and InlineTable.
// The parsing methods return false at the first refused input, and Run turns the cursor's place
// into the error offset. Keys and strings are decoded into the result, while numbers and dates get
// just a kind and a byte range. The only other shared state is the comment pointer, set while a
// key-value is being read.
constexpr int kMaxDepth = 256;

class Scanner {
 public:
  explicit Scanner(std::string_view doc) : d_(doc) {}

  ScanResult Run(bool with_comments) {
    ScanResult res;
    while (true) {
      SkipBlankLines();
      if (p_ >= d_.size()) break;
      ScanExpression e;
      size_t before = p_;
      if (!Expression(e)) {
        res.syntax_error = true;
        // Reports where the cursor stopped, and no earlier than where the failed expression began.
        // Expressions read before the failure stay in the result.
        res.error_offset = p_ < before ? before : p_;
        break;
      }
      // Comment lines are checked in both modes, so a bad control character in one is a syntax
      // error even when the caller did not ask for comments.
      if (e.kind != ScanKind::Comment || with_comments) res.expressions.push_back(std::move(e));
    }
    return res;
  }

 private:
  std::string_view d_;
  size_t p_ = 0;
  std::vector<size_t>* comments_ = nullptr;  // "#" offsets inside the current value

  bool At(char c) const { return p_ < d_.size() && d_[p_] == c; }
  bool AtStr(std::string_view s) const { return d_.substr(p_, s.size()) == s; }
  unsigned char Cur() const { return p_ < d_.size() ? static_cast<unsigned char>(d_[p_]) : 0; }

  void SkipWs() {
    while (p_ < d_.size() && (d_[p_] == ' ' || d_[p_] == '\t')) ++p_;
  }

  // Newline: LF or CR LF.
  bool Newline() {
    if (At('\n')) {
      ++p_;
      return true;
    }
    if (AtStr("\r\n")) {
      p_ += 2;
      return true;
    }
    return false;
  }

  // Skips lines holding only white space.
  void SkipBlankLines() {
    while (true) {
      size_t save = p_;
      SkipWs();
      if (p_ >= d_.size()) return;
      if (!Newline()) {
        p_ = save;
        return;
      }
    }
  }

  // A comment from "#" to the end of the line (line break excluded).
  bool Comment() {
    if (!At('#')) return false;
    ++p_;
    while (p_ < d_.size() && d_[p_] != '\n') {
      unsigned char c = Cur();
      if (c == '\r') {
        // CR starts a line break just when LF follows; the cursor stays on it so that Newline
        // takes both bytes. A lone CR makes the comment invalid.
        if (p_ + 1 < d_.size() && d_[p_ + 1] == '\n') break;
        return false;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++p_;
    }
    return true;
  }

  // After an expression: white space, an optional comment, then a line break
  // or the end of the document.
  bool LineEnd(ScanExpression& e) {
    // Callers set e.end before this runs, so the expression's range leaves out the trailing
    // comment and the line break. A second key-value on the same line, as in a = 1 b = 2, fails
    // here.
    SkipWs();
    if (At('#')) {
      e.trailing_comment = p_;
      if (!Comment()) return false;
    }
    if (p_ >= d_.size()) return true;
    return Newline();
  }

  bool Expression(ScanExpression& e) {
    SkipWs();
    if (At('#')) {
      e.kind = ScanKind::Comment;
      e.comment = p_;
      if (!Comment()) return false;
      e.end = p_;
      if (p_ >= d_.size()) return true;
      return Newline();
    }
    if (At('[')) {
      bool array = AtStr("[[");
      e.kind = array ? ScanKind::ArrayTableHeader : ScanKind::TableHeader;
      p_ += array ? 2 : 1;
      SkipWs();
      if (!Key(e.key)) return false;
      SkipWs();
      if (array) {
        if (!AtStr("]]")) return false;
        p_ += 2;
      } else {
        if (!At(']')) return false;
        ++p_;
      }
      e.end = p_;
      return LineEnd(e);
    }
    e.kind = ScanKind::KeyValue;
    // SkipFill writes the offsets of inner comments through this pointer. It is cleared before the
    // result is tested, so a failed parse does not leave it pointing into an expression that is
    // about to go away.
    comments_ = &e.comments;
    bool ok = KeyVal(e.key, e.value, 0);
    comments_ = nullptr;
    if (!ok) return false;
    e.end = e.value.end;
    return LineEnd(e);
  }

  static bool BareChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // The range takes in the quotes, while the text is the decoded name: "b.c" is one part of five
  // bytes with the text b.c. An empty quoted key is accepted, an empty bare key is not.
  bool SimpleKey(ScanKeyPart& part) {
    part.start = p_;
    if (At('"')) {
      if (AtStr("\"\"\"")) return false;
      if (!BasicString(part.text)) return false;
    } else if (At('\'')) {
      if (AtStr("'''")) return false;
      if (!LiteralString(part.text)) return false;
    } else {
      while (p_ < d_.size() && BareChar(Cur())) part.text += d_[p_++];
      if (part.text.empty()) return false;
    }
    part.end = p_;
    return true;
  }

  bool Key(std::vector<ScanKeyPart>& key) {
    while (true) {
      ScanKeyPart part;
      if (!SimpleKey(part)) return false;
      key.push_back(std::move(part));
      // Looks past white space for a dot and steps back when there is none, so the cursor ends
      // right after the last part. A bare 3.14 used as a key gives two parts, 3 and 14.
      size_t save = p_;
      SkipWs();
      if (At('.')) {
        ++p_;
        SkipWs();
        continue;
      }
      p_ = save;
      return true;
    }
  }

  bool KeyVal(std::vector<ScanKeyPart>& key, ScanValue& value, int depth) {
    if (!Key(key)) return false;
    SkipWs();
    if (!At('=')) return false;
    ++p_;
    SkipWs();
    return Value(value, depth);
  }

  bool Escape(std::string& out) {
    // p_ is just past the backslash.
    if (p_ >= d_.size()) return false;
    char c = d_[p_++];
    switch (c) {
      case 'b': out += '\b'; return true;
      case 'e': out += '\x1b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'x':
      case 'u':
      case 'U': {
        int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (p_ + n > d_.size()) return false;
        // Eight hex digits fill 32 bits exactly, so cp cannot overflow before the range test. The
        // number is a code point, not a raw byte: \xe7 gives 0xE7, which goes out as the two bytes
        // C3 A7.
        uint32_t cp = 0;
        for (int i = 0; i < n; ++i) {
          char h = d_[p_ + i];
          uint32_t v;
          if (h >= '0' && h <= '9') v = h - '0';
          else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          else return false;
          cp = cp * 16 + v;
        }
        p_ += n;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        base::detail::AppendUtf8(out, cp);
        return true;
      }
      default: return false;
    }
  }

  static bool BadControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

  bool BasicString(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      if (p_ >= d_.size()) return false;
      unsigned char c = Cur();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!Escape(out)) return false;
        continue;
      }
      if (BadControl(c)) return false;
      out += static_cast<char>(c);
      ++p_;
    }
  }

  bool LiteralString(std::string& out) {
    ++p_;
    while (true) {
      if (p_ >= d_.size()) return false;
      unsigned char c = Cur();
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (BadControl(c)) return false;
      out += static_cast<char>(c);
      ++p_;
    }
  }

  // Multi-line strings: the opening delimiter is followed by an optional line
  // break that is not part of the value; up to two quotes may precede the
  // closing delimiter.
  bool MultiLine(std::string& out, char q) {
    p_ += 3;
    if (!Newline()) {
      // no leading line break
    }
    while (true) {
      if (p_ >= d_.size()) return false;
      unsigned char c = Cur();
      // A run of up to five quotes closes the string, and those beyond three belong to the value:
      // four quotes give n = 4 and append one, five append two. A sixth stays unread and fails
      // later as stray text.
      if (c == static_cast<unsigned char>(q) && p_ + 2 < d_.size() + 0 && d_[p_ + 1] == q && d_[p_ + 2] == q) {
        size_t n = 3;
        while (p_ + n < d_.size() && d_[p_ + n] == q && n < 5) ++n;
        out.append(n - 3, q);
        p_ += n;
        return true;
      }
      if (q == '"' && c == '\\') {
        // Line-ending backslash trims white space and line breaks.
        size_t save = p_;
        ++p_;
        // White space may stand between the backslash and the line break. If no break follows, the
        // cursor goes back to the byte after the backslash and Escape judges it, so a space there
        // is refused.
        SkipWs();
        if (At('\n') || AtStr("\r\n")) {
          while (p_ < d_.size()) {
            if (d_[p_] == ' ' || d_[p_] == '\t') {
              ++p_;
            } else if (!Newline()) {
              break;
            }
          }
          continue;
        }
        p_ = save + 1;
        if (!Escape(out)) return false;
        continue;
      }
      if (c == '\n') {
        out += '\n';
        ++p_;
        continue;
      }
      if (c == '\r') {
        if (!AtStr("\r\n")) return false;
        // CR LF is stored as LF, so the decoded value is the same for both line break styles.
        out += '\n';
        p_ += 2;
        continue;
      }
      if (BadControl(c)) return false;
      out += static_cast<char>(c);
      ++p_;
    }
  }

  static bool TokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
           c == '-' || c == '.' || c == ':';
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  static bool RadixDigit(char c, char radix) {
    if (radix == 'b') return c == '0' || c == '1';
    if (radix == 'o') return c >= '0' && c <= '7';
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool Value(ScanValue& v, int depth) {
    // The top value has depth 0 and the members of a container one more, so 257 nested arrays pass
    // and the 258th is refused. This bounds the recursion on the call stack.
    if (depth > kMaxDepth) return false;
    v.start = p_;
    if (p_ >= d_.size()) return false;
    char c = d_[p_];
    if (c == '"') {
      v.kind = ScanValueKind::String;
      // The triple form is tested first, since its first two quotes would pass as an empty string.
      bool ok = AtStr("\"\"\"") ? MultiLine(v.string, '"') : BasicString(v.string);
      v.end = p_;
      return ok;
    }
    if (c == '\'') {
      v.kind = ScanValueKind::String;
      bool ok = AtStr("'''") ? MultiLine(v.string, '\'') : LiteralString(v.string);
      v.end = p_;
      return ok;
    }
    if (c == '[') return Array(v, depth);
    if (c == '{') return InlineTable(v, depth);
    size_t s = p_;
    while (p_ < d_.size() && TokenChar(Cur())) ++p_;
    // A date and a time may be separated by one space.
    if (p_ - s == 10 && d_[s + 4] == '-' && d_[s + 7] == '-' && p_ + 3 < d_.size() && d_[p_] == ' ' &&
        Digit(d_[p_ + 1]) && Digit(d_[p_ + 2]) && d_[p_ + 3] == ':') {
      // Joins the two halves, so 1979-05-27 07:32:00 becomes one token of 19 characters. Without
      // this the time would be left over as stray text.
      ++p_;
      while (p_ < d_.size() && TokenChar(Cur())) ++p_;
    }
    std::string_view tok = d_.substr(s, p_ - s);
    v.end = p_;
    if (tok.empty()) return false;
    if (tok == "true" || tok == "false") {
      v.kind = ScanValueKind::Boolean;
      v.boolean = tok == "true";
      return true;
    }
    std::string_view body = tok;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    if (body == "inf" || body == "nan") {
      v.kind = ScanValueKind::Float;
      return true;
    }
    if (body.empty() || !Digit(body[0])) return false;
    // Dates and times are picked out before the number tests: 07:32:00.5 holds a dot and would
    // pass for a float, and 1979-05-27 would end up an integer.
    if (tok.find(':') != std::string_view::npos ||
        (tok.size() >= 10 && tok[4] == '-' && Digit(tok[0]) && tok[0] != '+' && tok[0] != '-')) {
      v.kind = ScanValueKind::DateTime;
      return true;
    }
    // Must come before the float test, because the hexadecimal 0x1e3 contains an e.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      // Unsigned, and only digits of the radix and underscores: the library's
      // TOML 1.1 switch would also read 0x1p3 as a hexadecimal float.
      if (body.size() != tok.size() || body.size() < 3) return false;
      for (char ch : body.substr(2)) {
        if (ch != '_' && !RadixDigit(ch, body[1])) return false;
      }
      v.kind = ScanValueKind::Integer;
      return true;
    }
    if (tok.find('.') != std::string_view::npos || tok.find('e') != std::string_view::npos ||
        tok.find('E') != std::string_view::npos) {
      v.kind = ScanValueKind::Float;
      return true;
    }
    v.kind = ScanValueKind::Integer;
    return true;
  }

  // White space, line breaks and comments inside an array or inline table.
  bool SkipFill() {
    while (true) {
      SkipWs();
      if (At('#')) {
        if (comments_) comments_->push_back(p_);
        if (!Comment()) return false;
        continue;
      }
      // The end of the document is no error here; the caller then finds neither a closing bracket
      // nor a value and fails itself.
      if (p_ >= d_.size()) return true;
      if (!Newline()) return true;
    }
  }

  bool Array(ScanValue& v, int depth) {
    v.kind = ScanValueKind::Array;
    ++p_;
    // Marks the end of the last item, or the place after the bracket when there is none, so a
    // trailing comma and comments lie outside it. For [1, 2, ] at offset 0 it ends as 5, with
    // v.end at 8.
    v.content_end = p_;
    while (true) {
      if (!SkipFill()) return false;
      // Tested at the top of the loop, this takes both the empty array and a closing bracket after
      // a trailing comma.
      if (At(']')) {
        ++p_;
        v.end = p_;
        return true;
      }
      ScanValue item;
      if (!Value(item, depth + 1)) return false;
      if (item.end > v.content_end) v.content_end = item.end;
      v.items.push_back(std::move(item));
      if (!SkipFill()) return false;
      if (At(',')) {
        ++p_;
        continue;
      }
      if (At(']')) {
        ++p_;
        v.end = p_;
        return true;
      }
      return false;
    }
  }

  // An inline table may span lines and hold comments; a comma follows each
  // key-value but the last, where it is optional.
  bool InlineTable(ScanValue& v, int depth) {
    v.kind = ScanValueKind::InlineTable;
    ++p_;
    v.content_end = p_;
    // Set once an entry has been read and cleared by its comma. It makes { a = 1 b = 2 } fail for
    // want of a comma, while { a = 1, } passes; { , } fails in KeyVal.
    bool after_entry = false;
    while (true) {
      if (!SkipFill()) return false;
      if (At('}')) {
        ++p_;
        v.end = p_;
        return true;
      }
      if (after_entry) {
        if (!At(',')) return false;
        ++p_;
        after_entry = false;
        continue;
      }
      ScanKeyValue kv;
      if (!KeyVal(kv.key, kv.value, depth + 1)) return false;
      for (const auto& part : kv.key) {
        if (part.end > v.content_end) v.content_end = part.end;
      }
      if (kv.value.end > v.content_end) v.content_end = kv.value.end;
      v.entries.push_back(std::move(kv));
      after_entry = true;
    }
  }
};

}  // namespace

ScanResult ScanToml(std::string_view document, bool with_comments) {
  try {
    Scanner s(document);
    return s.Run(with_comments);
  } catch (...) {
    // An exception thrown while scanning, such as a failed allocation, becomes a result marked as
    // a syntax error. It holds the cause but no expressions, because the partly filled result is
    // gone.
    ScanResult r;
    r.syntax_error = true;
    r.cause = base::CaughtException();
    return r;
  }
}

}  // namespace vq::config
