/*
 * Passes each distinct non-empty line to the writer once and redraws a live line in place as its
 * percentage rises. Line ends a running live line before it shows new text, Percent redraws it and
 * Finish ends it. These three take the mutex and the private helpers rely on it, so the writer and
 * width callbacks run under the lock and must not call back into the display.
 */
#include "internal/terminalprogress/terminalprogress.hpp"

#include <algorithm>
#include <cstdio>

namespace vq::terminalprogress {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a two-byte character once.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t runes(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !isContinuation(c); }));
}

// The first n characters of s.
std::string_view prefixRunes(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isContinuation(static_cast<unsigned char>(s[i]))) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace

int UsableColumns(bool queried, int width) { return queried && width > 1 ? width - 1 : 79; }

Display::Display(Writer w, std::string live_prefix, Columns columns)
    : w_(std::move(w)), live_prefix_(std::move(live_prefix)), columns_(std::move(columns)) {}

void Display::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  // A repeat is dropped before endLive, so it leaves a running live line alone.
  if (text.empty() || seen_.contains(text)) return;
  seen_.emplace(text);
  endLive();
  if (!live_prefix_.empty() && text.starts_with(live_prefix_)) {
    active_ = std::string(text);
    percent_ = -1;
    write(false);
    return;
  }
  w_(std::string(text) + "\n");
}

void Display::Percent(int p) {
  std::lock_guard lock(mu_);
  if (active_.empty() || p < 0 || p > 100 || p <= percent_) return;
  percent_ = p;
  write(true);
}

void Display::Finish() {
  std::lock_guard lock(mu_);
  endLive();
}

void Display::endLive() {
  if (active_.empty()) return;
  w_("\n");
  active_.clear();
  width_ = 0;
}

void Display::write(bool redraw) {
  std::string suffix;
  if (percent_ >= 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %3d%%", percent_);
    suffix = buf;
  }
  const size_t c = static_cast<size_t>(std::max(columns_ ? columns_() : 79, 1));
  // The suffix has priority: with 79 columns and the five characters of "  42%", at most 74 of the
  // line remain.
  const size_t keep = std::min(c > suffix.size() ? c - suffix.size() : 0, runes(active_));
  std::string text = std::string(prefixRunes(active_, keep)) + suffix;
  text = std::string(prefixRunes(text, c));
  const size_t n = runes(text);
  std::string out;
  if (redraw) out = "\r";
  out += text;
  // Blank what a wider earlier drawing left, but never past the usable width.
  const size_t previous = std::min(width_, c);
  if (redraw && n < previous) out.append(previous - n, ' ');
  w_(out);
  width_ = n;
}

std::shared_ptr<Display> New(Writer w, std::string live_prefix) {
  return std::make_shared<Display>(std::move(w), std::move(live_prefix), StderrColumns);
}

}  // namespace vq::terminalprogress
