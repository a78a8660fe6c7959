// Portable parts of the child-process runner.
#include "internal/base/process.hpp"

#include "internal/base/process_detail.hpp"

namespace vq::base {

namespace detail {

bool EndedBeforeStart(const Context& ctx, ProcessResult& res) {
  Error e = ctx.Err();
  if (!e) return false;
  res.canceled = true;
  res.error = e;
  return true;
}

std::string StartWhat(const Command& cmd) {
  return "start " + cmd.path + (cmd.dir.empty() ? "" : " in " + cmd.dir);
}

Error EndError(const Context& ctx, const ProcessResult& res, bool status_known, std::optional<std::string> signal,
               long long code) {
  if (res.canceled) {
    Error e = ctx.Err();
    return e ? e : ErrCanceled();
  }
  if (res.timed_out) return WrapError("signal: killed", ErrDeadlineExceeded());
  if (!status_known) return NewError("wait: child status unavailable");
  if (signal) return NewError("signal: " + *signal);
  if (code != 0) return NewError("exit status " + std::to_string(code));
  return {};
}

}  // namespace detail

OutputSink CollectInto(std::string* out, size_t cap, bool* truncated) {
  return [out, cap, truncated](std::string_view chunk) {
    if (out->size() >= cap) {
      if (!chunk.empty() && truncated) *truncated = true;
      return;
    }
    size_t room = cap - out->size();
    if (chunk.size() > room) {
      out->append(chunk.substr(0, room));
      if (truncated) *truncated = true;
    } else {
      out->append(chunk);
    }
  };
}

// CommandLineToArgvW (and the C runtime) read 2n backslashes before a quote
// as n backslashes, 2n+1 as n backslashes and a literal quote, and backslashes
// elsewhere literally.
std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Doubled so that the closing quote stays a quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// argv[0] follows simpler rules (quotes only group, backslashes are literal),
// and a Windows path cannot contain a quote, so it is always put in quotes.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace vq::base
