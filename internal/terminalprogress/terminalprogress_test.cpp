/*
 * Replays scripted calls on a Display whose writer appends to a string, then compares everything
 * written, carriage returns and newlines included. The table runs each case on a fresh Display
 * with a fixed width and "[5/7]" as live prefix. Separate tests cover an empty prefix and how the
 * usable width is worked out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::terminalprogress {
namespace {

// One call on the Display; `text` matters for kLine and `p` for kPercent.
struct Op {
  enum Kind { kLine, kPercent, kFinish } kind;
  std::string text;
  int p = 0;
};
Op L(std::string t) { return {Op::kLine, std::move(t)}; }
Op P(int p) { return {Op::kPercent, "", p}; }
Op F() { return {Op::kFinish, ""}; }

struct Case {
  const char* name;
  int columns;
  std::vector<Op> ops;
  // The whole output of all ops joined, so a call that draws nothing adds nothing here.
  std::string want;
};

TEST(Display, Drawing) {
  const std::string step5 = "[5/7] Aplicando ajustes...";  // 26 characters
  // A percent takes five columns, cut from the text when space is short: at width 20, 15
  // characters of step5 stay before "  42%". At width 1 no text is left and just the first blank
  // of "   3%" fits.
  const std::vector<Case> cases = {
      {"each distinct line once", 79, {L("[2/7] a"), L("[2/7] a"), L(""), L("b")}, "[2/7] a\nb\n"},
      {"live line without a newline, ended by Finish", 79, {L(step5), F(), F()}, step5 + "\n"},
      {"width 20 at 42 percent", 20, {L(step5), P(42)}, "[5/7] Aplicando ajus\r[5/7] Aplicando  42%"},
      {"percent only rises and stays within 0 to 100",
       79,
       {L(step5), P(10), P(5), P(10), P(101), P(-1)},
       step5 + "\r" + step5 + "  10%"},
      {"100 percent has one space", 79, {L(step5), P(100)}, step5 + "\r" + step5 + " 100%"},
      {"percent before a live line or after Finish draws nothing",
       79,
       {P(30), L(step5), F(), P(40)},
       step5 + "\n"},
      {"an empty line keeps the live line", 79, {L(step5), L(""), P(7)}, step5 + "\r" + step5 + "   7%"},
      {"a new line ends the live line first and keeps its last drawing",
       79,
       {L(step5), P(50), L("[6/7] Conferindo...")},
       step5 + "\r" + step5 + "  50%\n[6/7] Conferindo...\n"},
      {"a seen live line is not started again", 79, {L(step5), F(), L(step5), P(9)}, step5 + "\n"},
      {"characters are counted, not bytes", 12, {L("[5/7] ção ção ção"), P(1)}, "[5/7] ção çã\r[5/7] ç   1%"},
      {"width 1", 1, {L(step5), P(3)}, "[\r "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Display d([&](std::string_view s) { out += s; }, "[5/7]", [&] { return c.columns; });
    for (const auto& op : c.ops) {
      if (op.kind == Op::kLine) d.Line(op.text);
      if (op.kind == Op::kPercent) d.Percent(op.p);
      if (op.kind == Op::kFinish) d.Finish();
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(Display, NoLivePrefixMeansPlainLines) {
  std::string out;
  Display d([&](std::string_view s) { out += s; }, "", [] { return 79; });
  d.Line("[5/7] x");
  d.Percent(20);
  EXPECT_EQ(out, "[5/7] x\n");
}

TEST(Display, UsableColumns) {
  EXPECT_EQ(UsableColumns(true, 120), 119);
  EXPECT_EQ(UsableColumns(false, 0), 79);  // redirected: no console
  // One column is kept free, so 1 would leave 0 and the default 79 applies, while 2 leaves 1.
  EXPECT_EQ(UsableColumns(true, 1), 79);
  EXPECT_EQ(UsableColumns(true, 2), 1);
}

}  // namespace
}  // namespace vq::terminalprogress
