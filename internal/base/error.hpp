// Error values: an error is a text that may wrap one cause or a list of causes.
// Identity (Is) compares the node, so a sentinel is one shared Error object.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::base {

class Error;

// One link of an error chain. Subclass it for typed errors (fault::Error,
// HTTPError, ...) and find them again with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes: none, one, or a list (a joined error).
  virtual std::vector<Error> Unwrap() const;
  // Whether this node stands for `target` besides being it (a wrapper that
  // also counts as a second sentinel). Is consults it at every link.
  virtual bool Is(const Error& target) const;
};

// [[nodiscard]]: a returned error is checked, passed on, or dropped with a
// comment that says why.
class [[nodiscard]] Error {
 public:
  Error() = default;  // the empty error: "no error"
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool Empty() const { return node_ == nullptr; }
  // The text; empty for the empty error.
  std::string Text() const;
  std::vector<Error> Unwrap() const;
  const ErrorNode* Node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& NodePtr() const { return node_; }

  // Identity of the node, not equality of the text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text (errors.New).
Error NewError(std::string_view text);
// An error whose whole text is `text` and which wraps `cause` (fmt.Errorf with %w).
// An empty cause gives a plain error with the text.
Error WrapError(std::string text, Error cause);
// "prefix: " + cause text, wrapping cause.
Error Annotate(std::string_view prefix, Error cause);
// Joins the non-empty errors; text is one line per error. All empty: the empty error.
Error Join(std::vector<Error> errs);

// The exception being handled, as an error: a thrown Error itself, else the
// exception's what(), else "unknown exception". Call it inside a catch block,
// so that what a catch (...) stopped stays the cause of what it returns.
Error CaughtException();

// The first E_ code in a text: the first match of \bE_[A-Z0-9_]{1,96}\b
// (ASCII word boundaries); "" when there is none.
std::string ErrorCode(std::string_view text);

// True when `target` is `err` or anywhere in its chain (depth first), or a
// node on the way says it stands for `target` (ErrorNode::Is).
bool Is(const Error& err, const Error& target);

// The first node of type T along the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err);

// A value or an error. A step with no value returns a plain Error (empty on success).
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string_view text) { return std::unexpected<Error>(NewError(text)); }

// Result -> Error (empty on success).
template <class T>
Error ErrOf(const Result<T>& r) { return r ? Error() : r.error(); }

// ---- implementation of As ----
namespace detail {
template <class T>
const T* AsImpl(const Error& err, int depth) {
  if (!err || depth > 10000) return nullptr;
  if (auto p = dynamic_cast<const T*>(err.Node())) return p;
  for (const auto& c : err.Unwrap()) {
    if (auto p = AsImpl<T>(c, depth + 1)) return p;
  }
  return nullptr;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err, 0);
}

}  // namespace vq::base
