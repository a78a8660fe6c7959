/*
 * Runs replies through validateRateLimits and readUsage and compares the outcome with tables of
 * expected results. The first table expects an error text, the second an optional CodexUsage, and
 * a last test fixes how a reset is compared with the current second. The clock is passed in as a
 * constant, so the results do not depend on when the tests run.
 */
#include "internal/probe/native_usage.hpp"

#include <gtest/gtest.h>

namespace vq::probe {
namespace {

using namespace std::chrono_literals;

// kNow and kNowS must name the same instant: the first is handed to readUsage, the second is used
// to build the reset times in the replies.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr int64_t kNowS = 1'800'000'000;

// Gives an empty string for success, so `want` can hold either "" or a code. The whole text is
// compared, so extra context added to an error would fail the row.
std::string Text(const base::Error& e) { return e ? e.Text() : ""; }

TEST(ValidateRateLimits, Table) {
  struct Case {
    std::string name, reply, want;
  };
  // The main snapshot is required even when a by-id entry is good, hence the schema code for "no
  // main snapshot". In "informative by-id only" the empty main snapshot is well formed but says
  // nothing, and the window in the "codex" entry makes the reply pass.
  const std::vector<Case> cases = {
      {"primary window", R"({"rateLimits":{"primary":{"usedPercent":5,"resetsAt":1}}})", ""},
      {"primary without usedPercent", R"({"rateLimits":{"primary":{"resetsAt":1}}})", "E_CHATGPT_SESSION_SCHEMA"},
      {"credits only", R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false}}})", ""},
      {"credits without unlimited", R"({"rateLimits":{"credits":{"hasCredits":true}}})", "E_CHATGPT_SESSION_SCHEMA"},
      {"empty snapshot", R"({"rateLimits":{}})", "E_CHATGPT_SESSION_EMPTY"},
      {"no main snapshot", R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":1}}}})",
       "E_CHATGPT_SESSION_SCHEMA"},
      {"blank limit id", R"({"rateLimits":{"primary":{"usedPercent":1}},"rateLimitsByLimitId":{" ":{}}})",
       "E_CHATGPT_SESSION_SCHEMA"},
      {"bad by-id snapshot", R"({"rateLimits":{},"rateLimitsByLimitId":{"codex":{"secondary":{}}}})",
       "E_CHATGPT_SESSION_SCHEMA"},
      {"informative by-id only", R"({"rateLimits":{},"rateLimitsByLimitId":{"codex":{"secondary":{"usedPercent":3}}}})",
       ""},
      // The official schema lets these be null: a null member is absent.
      {"null members",
       R"({"rateLimits":{"limitId":null,"primary":{"usedPercent":5,"resetsAt":null},"secondary":null,"credits":null},"rateLimitsByLimitId":null})",
       ""},
      {"null by-id entry", R"({"rateLimits":{"primary":{"usedPercent":1}},"rateLimitsByLimitId":{"codex":null}})",
       "E_CHATGPT_SESSION_SCHEMA"},
      {"null main snapshot", R"({"rateLimits":null})", "E_CHATGPT_SESSION_SCHEMA"},
      {"wrong member type", R"({"rateLimits":{"primary":{"usedPercent":"5"}}})", "E_CHATGPT_SESSION_SCHEMA"},
      {"fractional percent", R"({"rateLimits":{"primary":{"usedPercent":5.5}}})", "E_CHATGPT_SESSION_SCHEMA"},
      {"percent beyond 32 bits", R"({"rateLimits":{"primary":{"usedPercent":4294967296}}})", "E_CHATGPT_SESSION_SCHEMA"},
      {"not JSON", "{", "E_CHATGPT_SESSION_SCHEMA"},
      {"not an object", "[]", "E_CHATGPT_SESSION_SCHEMA"},
      {"member names without letter case", R"({"RATELIMITS":{"Primary":{"usedpercent":1}}})", ""},
      {"unknown members ignored", R"({"x":[1],"rateLimits":{"primary":{"usedPercent":1,"y":{}}},"accountId":"a"})", ""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Text(validateRateLimits(c.reply)), c.want) << c.name;
}

// Builds one window object as text: Win(90, 7) gives {"usedPercent":90,"resetsAt":7}. The numbers
// are not checked, so rows can also pass 101 or -1.
std::string Win(int used, int64_t resetsAt) {
  return R"({"usedPercent":)" + std::to_string(used) + R"(,"resetsAt":)" + std::to_string(resetsAt) + "}";
}

TEST(ReadUsage, Table) {
  struct Case {
    std::string name, reply;
    // nullopt means that readUsage must give no figure at all, which differs from a figure with 0
    // percent remaining.
    std::optional<CodexUsage> want;
  };
  const int64_t hour = kNowS + 3600, days5 = kNowS + 5 * 86400;
  // The expected numbers are what is left, not what is used: 30 and 60 percent used leave 70 and
  // 40, and the smaller, 40, is reported with its own reset. In "passed reset ignored" the fully
  // used window resets exactly at kNowS, so it is dropped and the other one leaves 80.
  const std::vector<Case> cases = {
      {"tie keeps the later reset",
       R"({"ordinaryUsageAllowed":true,"rateLimits":{"primary":)" + Win(90, hour) + R"(,"secondary":)" + Win(90, days5) +
           "}}",
       CodexUsage{10, days5, true}},
      {"tightest window wins",
       R"({"rateLimits":{"primary":)" + Win(30, hour) + R"(,"secondary":)" + Win(60, days5) + "}}",
       CodexUsage{40, days5, false}},
      {"passed reset ignored", R"({"rateLimits":{"primary":)" + Win(100, kNowS) + R"(,"secondary":)" + Win(20, days5) + "}}",
       CodexUsage{80, days5, false}},
      {"out of range percent ignored",
       R"({"rateLimits":{"primary":)" + Win(101, hour) + R"(,"secondary":)" + Win(-1, days5) + "}}", std::nullopt},
      {"no reset given", R"({"rateLimits":{"primary":{"usedPercent":25}}})", CodexUsage{75, 0, false}},
      {"null reset counts as none", R"({"rateLimits":{"primary":{"usedPercent":25,"resetsAt":null},"secondary":null}})",
       CodexUsage{75, 0, false}},
      {"unlimited credits", R"({"rateLimits":{"primary":)" + Win(50, hour) +
                                R"(,"credits":{"hasCredits":true,"unlimited":true}}})",
       std::nullopt},
      {"codex entry preferred",
       R"({"rateLimits":{"limitId":"codex","primary":)" + Win(10, hour) +
           R"(},"rateLimitsByLimitId":{"codex":{"primary":)" + Win(70, hour) + "}}}",
       CodexUsage{30, hour, false}},
      {"other limit id", R"({"rateLimits":{"limitId":"gpt","primary":)" + Win(10, hour) + "}}", std::nullopt},
      {"limit id case and blanks", R"({"rateLimits":{"limitId":" Codex ","primary":)" + Win(10, hour) + "}}",
       CodexUsage{90, hour, false}},
      {"by-id entries without codex and no main limit id",
       R"({"rateLimits":{"primary":)" + Win(10, hour) + R"(},"rateLimitsByLimitId":{"gpt":{}}})", std::nullopt},
      {"by-id entries without codex, main is codex",
       R"({"rateLimits":{"limitId":"codex","primary":)" + Win(10, hour) + R"(},"rateLimitsByLimitId":{"gpt":{}}})",
       CodexUsage{90, hour, false}},
      {"null codex entry", R"({"rateLimits":{"primary":)" + Win(10, hour) + R"(},"rateLimitsByLimitId":{"codex":null}})",
       std::nullopt},
      {"no windows", R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false}}})", std::nullopt},
      {"not JSON", "nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = readUsage(c.reply, kNow);
    // An ASSERT, because the lines below dereference both optionals. A mismatch ends the whole
    // test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    // Compared member by member, since CodexUsage declares no equality operator.
    EXPECT_EQ(got->Remaining, c.want->Remaining) << c.name;
    EXPECT_EQ(got->ResetAt, c.want->ResetAt) << c.name;
    EXPECT_EQ(got->OrdinaryAllowed, c.want->OrdinaryAllowed) << c.name;
  }
}

// A reset inside now's second has already happened; the next second has not.
TEST(ReadUsage, ResetComparedInWholeSeconds) {
  // Half a second past kNowS still floors to kNowS. A reset at kNowS is therefore not after now
  // and its window is skipped, while one at kNowS + 1 is kept.
  const auto now = kNow + 500ms;
  EXPECT_FALSE(readUsage(R"({"rateLimits":{"primary":)" + Win(10, kNowS) + "}}", now));
  EXPECT_TRUE(readUsage(R"({"rateLimits":{"primary":)" + Win(10, kNowS + 1) + "}}", now));
}

}  // namespace
}  // namespace vq::probe
