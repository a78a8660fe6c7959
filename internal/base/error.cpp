/*
 * Builds error nodes behind shared pointers and searches the chains they form. The functions that
 * make errors pick one of three node kinds: a text alone, a text over one cause, or a list whose
 * text is put together on demand. Is walks the links by asking each node to unwrap itself, while
 * ErrorCode scans plain text and needs no node. None of the three kinds can change after
 * construction, so copies of an Error can share a node.
 */
#include "internal/base/error.hpp"

#include <exception>
#include <stdexcept>

namespace vq::base {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }

bool ErrorNode::Is(const Error&) const { return false; }

std::string Error::Text() const { return node_ ? node_->Message() : std::string(); }

std::vector<Error> Error::Unwrap() const { return node_ ? node_->Unwrap() : std::vector<Error>{}; }

namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Depth counts the links from the starting error, so it bounds the recursion and not the number of
// nodes visited; a cause reachable by two paths may be searched twice.
bool IsImpl(const Error& err, const Error& target, int depth) {
  if (!err || depth > 10000) return false;
  if (err == target || err.Node()->Is(target)) return true;
  for (const auto& c : err.Unwrap()) {
    if (IsImpl(c, target, depth + 1)) return true;
  }
  return false;
}

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsCodeByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

Error NewError(std::string_view text) { return Error(std::make_shared<TextNode>(std::string(text))); }

Error WrapError(std::string text, Error cause) {
  if (!cause) return NewError(std::move(text));
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

Error Annotate(std::string_view prefix, Error cause) {
  // The text is built before cause is moved away. An empty cause leaves a plain error reading
  // "prefix: ".
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WrapError(std::move(text), std::move(cause));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single survivor still gets a list node: Join({a}) differs from a under ==, yet Is(Join({a}),
  // a) holds.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinNode>(std::move(kept)));
}

Error CaughtException() {
  std::exception_ptr caught = std::current_exception();
  if (!caught) return NewError("unknown exception");
  try {
    std::rethrow_exception(caught);
  } catch (const Error& e) {
    // A thrown empty Error is replaced, so the result is never the empty error.
    return e ? e : NewError("unknown exception");
  } catch (const std::exception& e) {
    return NewError(e.what());
  } catch (...) {
    return NewError("unknown exception");
  }
}

bool Is(const Error& err, const Error& target) {
  // IsImpl answers false for an empty err, so an empty target has to be settled here.
  if (!target) return !err;
  return IsImpl(err, target, 0);
}

std::string ErrorCode(std::string_view text) {
  // The first match of \bE_[A-Z0-9_]{1,96}\b. The class is a subset of word
  // characters, so a match must take the whole run of code bytes and the run
  // must end at a non-word byte (or the end); otherwise no match starts here.
  const size_t n = text.size();
  // The bound is i + 1 < n because n - 1 would wrap around for an empty text.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (text[i] != 'E' || text[i + 1] != '_') continue;
    if (i > 0 && IsWordByte(text[i - 1])) continue;
    size_t j = i + 2;
    while (j < n && IsCodeByte(text[j]) && j - (i + 2) < 96) ++j;
    // With 97 letters after "E_" the scan stops at j = 98 and len = 96; the next byte is one more
    // letter, so the check below rejects the run.
    size_t len = j - (i + 2);
    if (len == 0) continue;
    // The regex may backtrack to a shorter repetition, but every shorter end
    // lies between two code bytes (both word bytes), so no boundary there.
    if (j < n && IsWordByte(text[j])) continue;
    return std::string(text.substr(i, j - i));
  }
  return std::string();
}

}  // namespace vq::base
