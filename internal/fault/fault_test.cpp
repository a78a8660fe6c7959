/*
 * Checks how errors become scrubbed, size-limited records, how those records gather in a
 * collector, and how they are written as JSON. Most tests build an error or a record by hand, pass
 * it through one step and compare exact texts, sizes and positions, so a changed limit or wording
 * shows up here. Collector tests reach the collector through a context, as recording code does,
 * and read it back through a cleaned copy. Each test makes its own collector, but registered
 * secrets live in a process-wide registry that nothing empties, so they also affect whatever runs
 * later in the same process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

// The test and the context share one collector: code under test finds it through the context,
// while the test reads it through the pointer handed back in out.
base::Context withCollector(std::shared_ptr<Collector>* out) {
  *out = std::make_shared<Collector>();
  return WithCollector(base::Context::Background(), *out);
}

// The error output comes before the standard output in the arguments, and the started flag and
// exit code keep their defaults until a test sets them.
Process proc(std::string exe, std::string err = "", std::string out = "") {
  Process p;
  p.executable = std::move(exe);
  p.stderr_text = std::move(err);
  p.stdout_text = std::move(out);
  return p;
}

// Builds a record that differs from its siblings only in the operation, which the list tests use
// as a label to see which records survived. It has no causes, and cause_known keeps its default of
// false.
Detail record(std::string op) {
  Detail d;
  d.operation = std::move(op);
  d.kind = "error";
  d.message = "E_TEST: falha";
  d.code = "E_TEST";
  return d;
}

// A code needs a word boundary on both sides and 1 to 96 characters after "E_". So "xE_READ" gives
// nothing, and 97 letters give an empty code rather than one cut to 96.
TEST(Code, FirstWellFormedCode) {
  struct {
    std::string in, want;
  } cases[] = {
      {"E_READ: leitura incompleta", "E_READ"},
      {"antes E_A1_B e E_C", "E_A1_B"},
      {"xE_READ nada", ""},
      {"E_", ""},
      {"E_lower", ""},
      {"E_" + std::string(96, 'A'), "E_" + std::string(96, 'A')},
      {"E_" + std::string(97, 'A'), ""},
      {"(E_X)", "E_X"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.in), c.want) << c.in;
}

// An empty cause gives back an empty error, so a caller can pass on a result without testing it
// first, and the collector stays untouched.
TEST(Wrap, EmptyCauseGivesNoErrorAndRecordsNothing) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  EXPECT_FALSE(Wrap("E_X: algo", "op", base::Error()));
  EXPECT_FALSE(Record(ctx, "op", base::Error()));
  EXPECT_TRUE(col->Details().empty());
}

TEST(Wrap, BuildsCodedRecordWrappingCause) {
  base::Error cause = base::NewError("disco cheio em C:\\Users\\ana\\x.txt");
  base::Error err = Wrap("E_WRITE: não foi possível gravar", "file.write", cause);
  ASSERT_TRUE(err);
  // The text is the message, a colon and the scrubbed cause. The bare path pattern runs to the end
  // of the cause because nothing in the file name stops it.
  EXPECT_EQ(err.Text(), "E_WRITE: não foi possível gravar: disco cheio em [PATH]");
  // Scrubbing changes only the text: the original cause object must stay reachable in the chain,
  // or callers could no longer compare against it.
  EXPECT_TRUE(base::Is(err, cause));
  const Error* fe = base::As<Error>(err);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->detail().code, "E_WRITE");
  EXPECT_EQ(fe->detail().operation, "file.write");
  EXPECT_TRUE(fe->detail().cause_known);
  ASSERT_EQ(fe->detail().causes.size(), 1u);
  EXPECT_EQ(fe->detail().causes[0].message, "disco cheio em [PATH]");

  // A message without a code gives an empty code even when the cause has one.
  base::Error uncoded = Wrap("sem codigo", "op", base::NewError("E_INNER: x"));
  const Error* plain = base::As<Error>(uncoded);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->detail().code, "");
}

// A cause counts as known only when there is text beyond the code. A bare code gets the "não
// determinada" mark appended, while "E_TIMEOUT: demorou" is left as it is.
TEST(Describe, CodeOnlyErrorLeavesCauseUnknown) {
  Detail d = Describe("op", base::NewError("E_TIMEOUT"));
  EXPECT_EQ(d.code, "E_TIMEOUT");
  EXPECT_FALSE(d.cause_known);
  EXPECT_EQ(d.message, "E_TIMEOUT: causa original não determinada");
  EXPECT_EQ(d.kind, "error");

  Detail blank = Describe("op", base::NewError("   "));
  EXPECT_FALSE(blank.cause_known);
  Detail known = Describe("op", base::NewError("E_TIMEOUT: demorou"));
  EXPECT_TRUE(known.cause_known);
  EXPECT_EQ(known.message, "E_TIMEOUT: demorou");
}

// Describing an error that already wraps a record must not lose the kind, stack, process or
// truncation found deeper in the chain. Two layers are used here, so the values have to survive
// both Wrap and Describe.
TEST(Describe, KeepsWhatAnInnerRecordCarries) {
  Detail inner = record("child.run");
  inner.kind = "process";
  inner.cause_known = false;
  inner.stack = "frame\n  f.cpp:1\n";
  inner.truncated = true;
  inner.process = proc("codex.exe");
  inner.process->started = true;
  inner.process->exit_code = 3;
  base::Error cause = base::NewError("exit status 3");
  base::Error carried(std::make_shared<Error>(inner, cause));

  base::Error wrapped = Wrap("E_OUTER: falhou", "outer.op", carried);
  const Error* fe = base::As<Error>(wrapped);
  ASSERT_NE(fe, nullptr);
  Detail d = Describe("top", wrapped);
  EXPECT_EQ(d.kind, "process");
  EXPECT_FALSE(d.cause_known);  // inherited from the outer Error (which inherited it)
  EXPECT_EQ(d.stack, "frame\n  f.cpp:1\n");
  ASSERT_TRUE(d.process);
  EXPECT_EQ(d.process->executable, "codex.exe");
  EXPECT_EQ(d.process->exit_code, 3);
  EXPECT_TRUE(d.truncated);
  // The three causes are the outer Error, the inner Error and the plain cause, from the outside
  // in. "exit status 3" appears only as its own entry, because the inner Error's text is its
  // record's message without its cause.
  ASSERT_EQ(d.causes.size(), 3u);
  EXPECT_EQ(d.causes[0].type, "fault::Error");
  EXPECT_EQ(d.causes[0].message, "E_OUTER: falhou: E_TEST: falha");
  EXPECT_EQ(d.causes[1].message, "E_TEST: falha");
  EXPECT_EQ(d.causes[2].message, "exit status 3");
  // cause_known false appends the mark to the message
  EXPECT_EQ(d.message, "E_OUTER: falhou: E_TEST: falha: causa original não determinada");
}

// Eight wraps around one root make nine errors. The walk starts at the outermost, so "nivel 7"
// comes first and the root is what gets dropped. Seven wraps make exactly eight, which must not be
// marked as truncated.
TEST(Describe, NineNestedCausesKeepEight) {
  base::Error e = base::NewError("raiz");
  for (int i = 0; i < 8; ++i) e = base::WrapError("nivel " + std::to_string(i), e);
  Detail d = Describe("op", e);
  EXPECT_EQ(d.causes.size(), 8u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.causes[0].message, "nivel 7");

  base::Error eight = base::NewError("raiz");
  for (int i = 0; i < 7; ++i) eight = base::WrapError("nivel " + std::to_string(i), eight);
  Detail d8 = Describe("op", eight);
  EXPECT_EQ(d8.causes.size(), 8u);
  EXPECT_FALSE(d8.truncated);
}

// The joined error itself is entry 0. Both of its branches come before the child of the first one;
// a depth-first walk would put "a1" ahead of "b".
TEST(Describe, JoinedErrorsAreWalkedBreadthFirst) {
  base::Error a = base::WrapError("a", base::NewError("a1"));
  base::Error b = base::NewError("b");
  Detail d = Describe("op", base::Join({a, b}));
  ASSERT_EQ(d.causes.size(), 4u);
  EXPECT_EQ(d.causes[1].message, "a");
  EXPECT_EQ(d.causes[2].message, "b");
  EXPECT_EQ(d.causes[3].message, "a1");
}

// Throws while its text is being read, so the test can show that describing an error survives a
// failing Message.
class Faulty final : public base::ErrorNode {
 public:
  std::string Message() const override { throw std::runtime_error("boom"); }
};

TEST(Describe, TextThatFailsIsReplaced) {
  Detail d = Describe("op", base::Error(std::make_shared<Faulty>()));
  EXPECT_EQ(d.message, "mensagem da causa indisponível: Error() falhou");
  EXPECT_EQ(ErrorText(base::Error()), "causa original não determinada");
}

// Record hands back the error it was given, so it can sit inside a return statement, and it leaves
// the caller's error unscrubbed and unwrapped.
TEST(Record, StoresDescribedRecordAndReturnsSameError) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  base::Error e = base::NewError("E_READ: leitura incompleta");
  EXPECT_EQ(Record(ctx, "file.read", e), e);
  auto list = col->Details();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].operation, "file.read");
  EXPECT_EQ(list[0].code, "E_READ");
  // Without a collector nothing happens.
  EXPECT_EQ(Record(base::Context::Background(), "x", e), e);
}

// The collector holds 64 records: the first 4 and the newest 60. Record 65 therefore pushes out
// op.5, and the loss is marked on the first record only. The callback runs once per stored record,
// including the one that caused the drop.
TEST(Collector, SixtyFifthRecordDropsTheFifth) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  std::atomic<int> calls{0};
  col->OnChange([&] { ++calls; });
  for (int i = 1; i <= 65; ++i) RecordDetail(ctx, record("op." + std::to_string(i)));
  EXPECT_EQ(calls.load(), 65);
  // Details applies CleanList (first 4 and last 12 of 64); reach the raw list
  // through the truncation mark and the kept labels.
  auto list = col->Details();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0].operation, "op.1");
  EXPECT_TRUE(list[0].truncated);
  EXPECT_EQ(list[3].operation, "op.4");
  // The last twelve of 65 start at 65 - 12 + 1 = 54.
  EXPECT_EQ(list[4].operation, "op.54");
  EXPECT_EQ(list[15].operation, "op.65");
  EXPECT_FALSE(list[1].truncated);
}

TEST(Collector, FullCollectorKeepsFirstFourAndNewestSixty) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  for (int i = 1; i <= 65; ++i) RecordDetail(ctx, record("op." + std::to_string(i)));
  // One more drops the oldest of the newest sixty (op.6), never the first four.
  std::vector<std::string> ops;
  // Set after the loop, so that ops holds a single snapshot of 16 names; set earlier, index 4
  // would fall in an older snapshot. The callback also reads the collector, which must therefore
  // be possible while a change is being reported.
  col->OnChange([&] {
    for (const auto& d : col->Details()) ops.push_back(d.operation);
  });
  RecordDetail(ctx, record("op.66"));
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), "op.66");
  EXPECT_EQ(ops[4], "op.55");  // 66 - 12 + 1: sixty newest now end at 66
}

// Closing stops new records and their callbacks, but what was gathered before stays readable.
TEST(Collector, ClosedCollectorDropsRecordsAndSkipsCallback) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  bool called = false;
  col->OnChange([&] { called = true; });
  RecordDetail(ctx, record("a"));
  EXPECT_TRUE(called);
  called = false;
  col->Close();
  RecordDetail(ctx, record("b"));
  EXPECT_FALSE(called);
  auto list = col->Details();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].operation, "a");
}

TEST(Collector, CallbackMayRecordAgain) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  int depth = 0;
  col->OnChange([&] {
    // The nested record triggers the callback again. The counter is 1 by then, so the recursion
    // stops after one level and exactly two records remain.
    if (depth++ == 0) RecordDetail(ctx, record("nested"));
  });
  RecordDetail(ctx, record("first"));
  EXPECT_EQ(col->Details().size(), 2u);
}

// Of 20 records, 1 to 4 and 9 to 20 stay (20 - 12 + 1 = 9). Dropping by count leaves no truncation
// mark, unlike a drop in the collector itself.
TEST(CleanList, KeepsFirstFourAndLastTwelve) {
  std::vector<Detail> list;
  for (int i = 1; i <= 20; ++i) list.push_back(record("op." + std::to_string(i)));
  auto out = CleanList(list);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[3].operation, "op.4");
  EXPECT_EQ(out[4].operation, "op.9");
  EXPECT_EQ(out[15].operation, "op.20");
  for (const auto& d : out) EXPECT_FALSE(d.truncated);
}

TEST(CleanList, ShrinksOverBudget) {
  // Seven records of about 10 KB: over 32000 bytes, within it after shrinking.
  // (Letters that are not hexadecimal digits, so no credential mark applies.)
  std::vector<Detail> list;
  for (int i = 0; i < 7; ++i) {
    Detail d = record("op");
    d.message = "E_BIG: " + std::string(2000, 'm');
    d.stack = std::string(1000, 's');
    for (int k = 0; k < 6; ++k) d.causes.push_back({"t", std::string(900, 'q')});
    d.process = proc("x.exe", std::string(1000, 'w'), std::string(1000, 'o'));
    list.push_back(d);
  }
  ASSERT_GT(ToJson(list).size(), 32000u);
  // Each shrunk record keeps 768 + 768 + 4 × 256 + 768 + 256 = 3584 bytes of long text. Seven make
  // 25088, which leaves room for the JSON around them within 32000, so no record has to be
  // removed.
  auto out = CleanList(list);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_LE(ToJson(out).size(), 32000u);
  for (const auto& d : out) {
    EXPECT_TRUE(d.truncated);
    EXPECT_EQ(d.message.size(), 768u);
    EXPECT_EQ(d.stack.size(), 768u);
    ASSERT_EQ(d.causes.size(), 4u);
    EXPECT_EQ(d.causes[0].type, "t");
    EXPECT_EQ(d.causes[0].message.size(), 256u);
    EXPECT_EQ(d.process->stderr_text.size(), 768u);
    EXPECT_EQ(d.process->stdout_text.size(), 256u);
    EXPECT_TRUE(d.process->output_truncated);
  }
}

TEST(CleanList, RemovesSecondRecordsUntilWithinBudgetButKeepsTwo) {
  // '<' is written as \u003c, six bytes per byte kept: even two shrunk records
  // stay over the budget.
  std::vector<Detail> list;
  for (int i = 0; i < 5; ++i) {
    Detail d = record("op." + std::to_string(i));
    d.message = std::string(2048, '<');
    d.stack = std::string(4096, '<');
    for (int k = 0; k < 8; ++k) d.causes.push_back({std::string(160, '<'), std::string(1024, '<')});
    d.process = proc(std::string(128, '<'), std::string(4096, '<'), std::string(2048, '<'));
    list.push_back(d);
  }
  // A shrunk record still holds about 3584 escaped bytes, or 21504 in JSON, so two exceed 32000.
  // Removing the second record again and again takes op.1, op.2 and op.3, leaving the first and
  // the newest. The floor of two wins over the budget.
  auto out = CleanList(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].operation, "op.0");
  EXPECT_EQ(out[1].operation, "op.4");
  EXPECT_TRUE(out[0].truncated);
  EXPECT_GT(ToJson(out).size(), 32000u);
}

// Records are compared as a whole, and the second list only adds what the first lacks: b and a are
// skipped and c goes last.
TEST(Merge, DropsExactDuplicatesInFirstSeenOrder) {
  Detail a = record("a"), b = record("b"), c = record("c");
  auto out = Merge(std::vector<Detail>{a, b}, std::vector<Detail>{b, c, a});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].operation, "a");
  EXPECT_EQ(out[1].operation, "b");
  EXPECT_EQ(out[2].operation, "c");
}

// Each field is one step or more over its limit: nine causes for eight, 4097 bytes of error output
// for 4096. The password assignment is replaced up to the next space, and the message is still cut
// to 2048 bytes afterwards.
TEST(Clean, CapsScrubsAndCopies) {
  Detail d;
  d.operation = std::string(200, 'o');
  d.kind = std::string(40, 'k');
  d.code = "E_A E_B";
  d.message = "senha password=abc " + std::string(3000, 'm');
  for (int i = 0; i < 9; ++i) d.causes.push_back({std::string(200, 't'), std::string(2000, 'q')});
  d.process = proc(std::string(200, 'x'), std::string(4097, 'w'), "ok");
  Detail c = Clean(d);
  EXPECT_EQ(c.operation.size(), 160u);
  EXPECT_EQ(c.kind.size(), 32u);
  EXPECT_EQ(c.code, "E_A");
  EXPECT_EQ(c.message.size(), 2048u);
  EXPECT_TRUE(c.message.starts_with("senha [REDACTED] "));
  EXPECT_EQ(c.causes.size(), 8u);
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.causes[0].type.size(), 160u);
  EXPECT_EQ(c.causes[0].message.size(), 1024u);
  EXPECT_EQ(c.process->executable.size(), 128u);
  EXPECT_EQ(c.process->stderr_text.size(), 4096u);
  EXPECT_TRUE(c.process->output_truncated);
  // The caller's record stays as it was.
  EXPECT_EQ(d.causes.size(), 9u);
  EXPECT_EQ(d.process->stderr_text.size(), 4097u);
}

// Whatever was thrown, the record gets the panic code and prefix. A code inside the thrown text
// stays in the message but does not become the record's code.
TEST(Panic, NonErrorValueBecomesPanicRecord) {
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  Detail d;
  try {
    throw std::string("valor estranho");
  } catch (...) {
    // The exception must be fetched inside the handler; after it ends, std::current_exception
    // would return null.
    d = Panic(ctx, "workflow", std::current_exception());
  }
  EXPECT_EQ(d.kind, "panic");
  EXPECT_EQ(d.code, "E_INTERNAL_PANIC");
  EXPECT_EQ(d.message, "E_INTERNAL_PANIC: valor estranho");
  EXPECT_EQ(d.operation, "workflow");
  ASSERT_EQ(col->Details().size(), 1u);
  EXPECT_EQ(col->Details()[0].code, "E_INTERNAL_PANIC");

  try {
    throw std::runtime_error("E_BROKEN: quebrou");
  } catch (...) {
    d = Panic(ctx, "thread", std::current_exception());
  }
  EXPECT_EQ(d.code, "E_INTERNAL_PANIC");
  EXPECT_EQ(d.message, "E_INTERNAL_PANIC: E_BROKEN: quebrou");

  base::Error thrown = Wrap("E_X: falha", "inner", base::NewError("y"));
  try {
    throw thrown;
  } catch (...) {
    // A thrown error value keeps its chain, so its own type appears as the first cause instead of
    // only a text.
    d = Panic(ctx, "top", std::current_exception());
  }
  EXPECT_EQ(d.message, "E_INTERNAL_PANIC: E_X: falha: y");
  EXPECT_EQ(d.causes[0].type, "fault::Error");

  try {
    throw 42;
  } catch (...) {
    // An int carries no text, so only the prefix is fixed here, not the wording after it.
    d = Panic(ctx, "top", std::current_exception());
  }
  EXPECT_EQ(d.kind, "panic");
  EXPECT_TRUE(d.message.starts_with("E_INTERNAL_PANIC: "));
}

// Compares whole strings because member order is part of the format. Stack, process, exit code and
// standard output are left out when empty or unset, while the other members are written even for a
// blank record.
TEST(Json, MemberOrderAndOmissions) {
  Detail d = record("file.replace");
  d.causes.push_back({"base::X", "c"});
  EXPECT_EQ(ToJson(d),
            R"({"operation":"file.replace","kind":"error","code":"E_TEST","message":"E_TEST: falha",)"
            R"("cause_known":false,"causes":[{"type":"base::X","message":"c"}],"truncated":false})");
  Detail e;
  EXPECT_EQ(ToJson(e), R"({"operation":"","kind":"","code":"","message":"","cause_known":false,"causes":[],"truncated":false})");
  d.stack = "s";
  d.process = proc("a.exe", "<e>");
  d.process->started = true;
  d.process->exit_code = 1;
  d.process->duration_ms = 12;
  EXPECT_EQ(ToJson(d),
            R"({"operation":"file.replace","kind":"error","code":"E_TEST","message":"E_TEST: falha",)"
            R"("cause_known":false,"causes":[{"type":"base::X","message":"c"}],"stack":"s",)"
            R"("process":{"executable":"a.exe","started":true,"exit_code":1,"timed_out":false,"canceled":false,)"
            R"("duration_ms":12,"stderr":"\u003ce\u003e","output_truncated":false},"truncated":false})");
  d.process->exit_code.reset();
  d.process->stdout_text = "o";
  EXPECT_EQ(ToJson(*d.process),
            R"({"executable":"a.exe","started":true,"timed_out":false,"canceled":false,)"
            R"("duration_ms":12,"stderr":"\u003ce\u003e","stdout":"o","output_truncated":false})");
  auto parsed = base::ParseJson(ToJson(std::vector<Detail>{d, d}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->items.size(), 2u);
}

TEST(Secrets, CodeHoldingARegisteredSecretIsDropped) {
  // Four bytes is the shortest secret the registry accepts; a shorter one would be ignored and the
  // checks below would fail.
  RegisterSecret("QZ7K");
  Detail d = Describe("op", base::NewError("E_QZ7K: falha"));
  EXPECT_EQ(d.code, "");
  EXPECT_EQ(d.message, "E_[REDACTED]: falha");
  base::Error w = Wrap("E_LOGIN_QZ7K: recusado", "op", base::NewError("y"));
  EXPECT_EQ(base::As<Error>(w)->detail().code, "");  // never shortened into another code
  Detail manual = record("op");
  manual.code = "E_QZ7K";
  EXPECT_EQ(Clean(manual).code, "");
  manual.code = "E_READ";
  EXPECT_EQ(Clean(manual).code, "E_READ");
}

TEST(Secrets, NoRecordTextCarriesARegisteredSecret) {
  // At 15 bytes this is one short of a 16-byte window, so the plain text is found by whole-entry
  // search. It matches none of the credential patterns, so only registration hides it.
  const std::string secret = "vk-Zr8pQ2mN7xL4";
  RegisterSecret(secret);
  std::shared_ptr<Collector> col;
  auto ctx = withCollector(&col);
  base::Error cause = base::NewError("falhou com " + secret);
  base::Error w = Wrap("E_GATEWAY: chave " + secret + " recusada", "gateway." + secret, cause);
  (void)Record(ctx, secret, w);  // the collector's copy is what this test reads
  Detail p;
  try {
    throw std::runtime_error(secret);
  } catch (...) {
    p = Panic(ctx, "x", std::current_exception());
  }
  // Fills the operation, the message, both cause fields and the three process texts, so a field
  // that skips scrubbing would show the secret in the JSON.
  Detail manual;
  manual.operation = secret;
  manual.message = secret;
  manual.causes.push_back({secret, secret});
  manual.process = proc(secret, secret, secret);
  RecordDetail(ctx, manual);
  // Joins each way out: the error's text, the collector's records, the panic record and a fresh
  // description whose operation is the secret.
  std::string all = w.Text() + ToJson(col->Details()) + ToJson(p) + ToJson(Describe(secret, w));
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
  // Guards against an empty pass: the secret would also be absent if the texts had simply been
  // lost.
  EXPECT_NE(all.find("[REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace vq::fault
