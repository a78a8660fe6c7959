// The console progress display: each distinct line shown once, and one live
// line whose percentage is redrawn in place, clipped to the console width.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vq::terminalprogress {

using Writer = std::function<void(std::string_view)>;
// The usable width of the output in characters.
using Columns = std::function<int()>;

// The usable width from a console width query: the width minus one when the
// query succeeded and gave more than 1, else 79.
int UsableColumns(bool queried, int width);
// UsableColumns of the console behind standard error.
int StderrColumns();

class Display {
 public:
  // Lines beginning with `live_prefix` become the live line; an empty prefix
  // means none does.
  Display(Writer w, std::string live_prefix, Columns columns);

  void Line(std::string_view text);
  // Raises the live line's percentage; lower, equal or out-of-range values and
  // calls without a live line change nothing.
  void Percent(int p);
  // Ends the live line.
  void Finish();

 private:
  void write(bool redraw);  // mu_ held
  void endLive();           // mu_ held

  std::mutex mu_;
  Writer w_;
  std::string live_prefix_;
  std::string active_;
  std::set<std::string, std::less<>> seen_;
  int percent_ = -1;
  size_t width_ = 0;
  Columns columns_;
};

// A display on `w` whose width comes from the console of standard error.
std::shared_ptr<Display> New(Writer w, std::string live_prefix);

}  // namespace vq::terminalprogress
