/*
 * Exercises the streamed read, write, copy and staging calls of safeio on real files in a
 * temporary folder, checking both the returned value and what is left on disk. BigText supplies
 * content that needs many reads, while Collect and Emit supply the consumer and producer
 * callbacks. Changes made by others are played in two ways: a callback appends to the file or
 * cancels the context after its first read, or a hook at a named point replaces or edits the file.
 * The refusal tests also look at the target afterwards, since a refused write must leave its old
 * bytes alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::safeio {
namespace {

using testfs::Candidates;
using testfs::EditAt;
using testfs::HookReset;
using testfs::TempDir;

std::string BigText() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "{\"line\":" + std::to_string(i) + "}\n";
  return s;  // several copy buffers long
}

// Reads everything into `out`.
Consumer Collect(std::string* out) {
  // The lambda keeps only the pointer, so the string must outlive the consumer. It appends and
  // never clears, so text already there stays in front.
  return [out](Reader& r) -> base::Error {
    char buf[1000];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return n.error();
      // Zero marks the end of the stream, and the empty error returned here means success.
      if (*n == 0) return {};
      out->append(buf, *n);
    }
  };
}

Producer Emit(std::string bytes) {
  // The init-capture makes the producer own its bytes, so a temporary passed to Emit may be gone
  // by the time the producer runs. The whole content goes out in one Write, even the 288,890 bytes
  // of BigText.
  return [bytes = std::move(bytes)](Writer& w) { return w.Write(bytes); };
}

TEST(ReadStream, HashesEveryByteWithAndWithoutConsumer) {
  TempDir dir;
  const std::string f = dir / "rollout.jsonl";
  const std::string text = BigText();
  testfs::WriteFile(f, text);
  auto ctx = base::Context::Background();

  auto plain = ReadStream(ctx, f);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, Hash(text));

  std::string seen;
  auto consumed = ReadStream(ctx, f, Collect(&seen));
  ASSERT_TRUE(consumed) << consumed.error().Text();
  EXPECT_EQ(*consumed, Hash(text));
  // The hash alone would not show that the consumer was handed the same bytes in the same order.
  EXPECT_EQ(seen, text);

  testfs::WriteFile(f, "");
  // An empty file is a valid read, not an error: its hash is that of zero bytes.
  EXPECT_EQ(*ReadStream(ctx, f), Hash(""));
}

TEST(ReadStream, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto ctx = base::Context::Background();
  EXPECT_EQ(ErrOf(ReadStream(ctx, dir.path())).Text(), "E_NOT_REGULAR: o histórico não é um arquivo regular");
  base::Error missing = ErrOf(ReadStream(ctx, dir / "gone.jsonl"));
  EXPECT_TRUE(missing.Text().starts_with("E_READ: arquivo inacessível")) << missing.Text();
}

TEST(ReadStream, ConsumerThatStopsEarlyFails) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, BigText());
  // The consumer takes at most 10 of the 288,890 bytes and then reports success, so the failure
  // has to come from ReadStream itself: a hash over part of the file must not pass for the hash of
  // the file.
  auto got = ReadStream(base::Context::Background(), f, [](Reader& r) -> base::Error {
    char buf[10];
    return ErrOf(r.Read(buf, sizeof buf));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "E_READ: leitura do histórico incompleta");
}

TEST(ReadStream, FileAppendedWhileReadIsChanged) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, BigText());
  bool appended = false;
  auto got = ReadStream(base::Context::Background(), f, [&](Reader& r) -> base::Error {
    char buf[100];
    if (auto n = r.Read(buf, sizeof buf); !n) return n.error();
    // This adds 16 bytes after the first read, and Collect then reads on to the end. The consumer
    // sees no error of its own, so ReadStream has to detect that the file changed.
    testfs::AppendFile(f, "{\"line\":\"late\"}\n");
    appended = true;
    std::string rest;
    return Collect(&rest)(r);
  });
  // Proves that the consumer got past its first read, so the error below is not a refusal from
  // before the append.
  ASSERT_TRUE(appended);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrChanged())) << got.error().Text();
}

TEST(ReadStream, FileReplacedBetweenStatusAndOpenIsChanged) {
  HookReset reset;
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  const std::string other = dir / "other.jsonl";
  testfs::WriteFile(f, "first\n");
  testfs::WriteFile(other, "second\n");
  testfs::OnPoint([&](std::string_view point) {
    // The hook receives the name of the point reached and acts on this one only. After the rename
    // the path still names a regular file, but a different one, so a check of the path's type
    // alone would miss it.
    if (point == "safeio.stream.after-stat") std::filesystem::rename(testfs::FsPath(other), testfs::FsPath(f));
  });
  auto got = ReadStream(base::Context::Background(), f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrChanged())) << got.error().Text();
}

TEST(ReadStream, CanceledContextEndsTheRead) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, BigText());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The structured binding cancel is copied by an init-capture, which also suits compilers that
  // cannot capture such a binding directly.
  auto got = ReadStream(ctx, f, [&, cancel = cancel](Reader& r) -> base::Error {
    char buf[100];
    if (auto n = r.Read(buf, sizeof buf); !n) return n.error();
    // At most 100 bytes have been read when this runs, so the cancellation arrives in mid-stream
    // and not before the start.
    cancel();
    std::string rest;
    return Collect(&rest)(r);
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Text();
}

TEST(WriteStream, CreatesAndReplacesWithConfirmedContent) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  auto ctx = base::Context::Background();

  auto created = WriteStream(ctx, f, "", "", Emit("a\n"));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(*created, Hash("a\n"));
  EXPECT_EQ(testfs::ReadFile(f), "a\n");

  const std::string big = BigText();
  // A replacement names the hash of the content now on disk and the hash of the content to come;
  // both are right here, so the swap goes through.
  auto replaced = WriteStream(ctx, f, Hash("a\n"), Hash(big), Emit(big));
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(testfs::ReadFile(f), big);
  EXPECT_TRUE(Candidates(dir.path()).empty());
}

TEST(WriteStream, RefusalsLeaveTargetAndNoCandidate) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, "old\n");
  auto ctx = base::Context::Background();
  const base::Error producer_failed = base::NewError("producer failed");

  struct Case {
    const char* name;
    std::string current;
    std::string wanted;
    Producer producer;
    std::string want_text;  // exact text, or empty to test ErrChanged
  };
  // Each row is a replacement of "old\n" that must be refused. A wrong current hash can be found
  // by reading the target, but in "new content differs from the plan" the current hash is right
  // and the mismatch only shows once the producer has written "new\n".
  const Case cases[] = {
      {"replace without confirmed new hash", Hash("old\n"), "", Emit("new\n"), "E_VERIFY: candidato não confirmado"},
      {"target must be absent but exists", "", "", Emit("new\n"), ""},
      {"target hash differs", Hash("older\n"), Hash("new\n"), Emit("new\n"), ""},
      {"new content differs from the plan", Hash("old\n"), Hash("planned\n"), Emit("new\n"), ""},
      {"producer fails", Hash("old\n"), Hash("new\n"), [&](Writer&) { return producer_failed; }, "producer failed"},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, as the rows share the same checks.
    SCOPED_TRACE(c.name);
    auto got = WriteStream(ctx, f, c.current, c.wanted, c.producer);
    ASSERT_FALSE(got);
    if (c.want_text.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrChanged())) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want_text);
    }
    // The rows share one file, so this also confirms the starting state of the next row.
    EXPECT_EQ(testfs::ReadFile(f), "old\n");
    EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"r.jsonl"});
  }
}

TEST(WriteStream, TargetChangedBeforeSwapAndCanceledContext) {
  HookReset reset;
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, "old\n");
  std::vector<std::string> seen;
  // Arranges an edit of the target at the point just before it is checked again. The hash given
  // for "old\n" was right when the call began and is out of date by then.
  EditAt("safeio.stream.before-recheck", dir.path(), f, "user edit\n", &seen);
  auto changed = WriteStream(base::Context::Background(), f, Hash("old\n"), Hash("new\n"), Emit("new\n"));
  ASSERT_EQ(seen.size(), 1u);
  // regex_match must cover the whole name, and only decimal digits are allowed between the dash
  // and the suffix: .veltrasquimore-42.tmp matches, a name with hexadecimal letters does not.
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.veltrasquimore-[0-9]+\.tmp)"))) << seen[0];
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrChanged()));
  EXPECT_EQ(testfs::ReadFile(f), "user edit\n");
  // Clears the hook, so that the second half runs without another edit.
  testfs::OnPoint(nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The current hash fits the edited file, which leaves the canceled context as the reason to
  // refuse.
  auto canceled = WriteStream(ctx, f, Hash("user edit\n"), Hash("new\n"), Emit("new\n"));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled())) << canceled.error().Text();
  EXPECT_EQ(testfs::ReadFile(f), "user edit\n");
  EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"r.jsonl"});
}

TEST(CopyStream, CopiesOnlyTheExpectedSource) {
  TempDir dir;
  const std::string src = dir / "staged.jsonl";
  const std::string dst = dir / "rollout.jsonl";
  const std::string big = BigText();
  testfs::WriteFile(src, big);
  auto ctx = base::Context::Background();

  EXPECT_TRUE(base::Is(CopyStream(ctx, src, dst, "", Hash("something else")), ErrChanged()));
  EXPECT_FALSE(testfs::Exists(dst));
  EXPECT_EQ(CopyStream(ctx, src, dst, "", "").Text(), "E_VERIFY: candidato não confirmado");

  // A base::Error tests true when it holds an error, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(CopyStream(ctx, src, dst, "", Hash(big)));
  EXPECT_EQ(testfs::ReadFile(dst), big);

  testfs::WriteFile(src, "v2\n");
  // The hash for the target is right and the source holds "v2\n", not "v3\n", so only the source
  // can cause this refusal. The next copy reuses Hash(big) because the target must not have
  // changed.
  EXPECT_TRUE(base::Is(CopyStream(ctx, src, dst, Hash(big), Hash("v3\n")), ErrChanged()));
  EXPECT_EQ(testfs::ReadFile(dst), big);
  ASSERT_FALSE(CopyStream(ctx, src, dst, Hash(big), Hash("v2\n")));
  EXPECT_EQ(testfs::ReadFile(dst), "v2\n");
  // The outer parentheses keep the comma between the names from splitting the macro's arguments.
  EXPECT_EQ(testfs::List(dir.path()), (std::vector<std::string>{"rollout.jsonl", "staged.jsonl"}));
}

}  // namespace
}  // namespace vq::safeio

namespace vq::safeio {
namespace {

// A staged candidate waits beside its target with the target's age, and
// the swap that takes it in keeps the replaced file without a copy.
TEST(StageBeside, StagesThenSwapsInKeepingTheOldFile) {
  TempDir dir;
  const std::string f = dir / "r.jsonl";
  testfs::WriteFile(f, "old\n");
  auto ctx = base::Context::Background();
  auto before = StateOf(f);
  // The outer value says that the query worked, the inner one that the file exists; both are
  // needed before the double dereference below.
  ASSERT_TRUE(before && *before);

  auto staged = StageBeside(ctx, f, Emit("new\n"), true);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_TRUE(IsStreamCandidateName(testfs::Base(staged->path)));
  EXPECT_EQ(sys::Dir(staged->path), dir.path());
  EXPECT_EQ(staged->hash, Hash("new\n"));
  EXPECT_EQ(staged->state.mtime, (*before)->mtime);
  EXPECT_EQ(testfs::ReadFile(f), "old\n");
  auto now = StateOf(staged->path);
  ASSERT_TRUE(now && *now);
  // The returned state must equal a fresh look at the disk, so it has to be taken after the last
  // change to the candidate, its modification time included.
  EXPECT_EQ(**now, staged->state);

  // A producer that fails leaves nothing.
  auto failed = StageBeside(ctx, f, [](Writer&) { return base::NewError("falhou"); }, true);
  ASSERT_FALSE(failed);
  // The two entries are r.jsonl and the candidate of the first call, which is still waiting.
  EXPECT_EQ(testfs::List(dir.path()).size(), 2u);

  const std::string keep = dir / ".veltrasquimore-0123456789abcdef0123456789abcdef.tmp";
  ASSERT_FALSE(ReplaceKeeping(staged->path, f, keep));
  EXPECT_EQ(testfs::ReadFile(f), "new\n");
  EXPECT_EQ(testfs::ReadFile(keep), "old\n");
  EXPECT_FALSE(testfs::Exists(staged->path));
  // The file keeps its identity through the rename: what was proven of it holds.
  auto moved = StateOf(f);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, staged->state);

  ASSERT_FALSE(RemoveLeftover(keep));
  ASSERT_FALSE(RemoveLeftover(keep));  // gone already: no error
  EXPECT_EQ(testfs::List(dir.path()), std::vector<std::string>{"r.jsonl"});
}

TEST(CreateDurable, CreatesOnlyWhereNothingIs) {
  TempDir dir;
  // Nothing in the test creates the folder "sub", so CreateDurable has to make it.
  const std::string f = testfs::Join(dir / "sub", "j.json");
  ASSERT_FALSE(CreateDurable(f, "{}", 16));
  EXPECT_EQ(testfs::ReadFile(f), "{}");
  auto owner = sys::OwnerOnly(f);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(*owner);
  auto again = CreateDurable(f, "[]", 16);
  EXPECT_TRUE(base::Is(again, ErrChanged())) << again.Text();
  EXPECT_EQ(testfs::ReadFile(f), "{}");
  // 17 bytes are one more than the limit of 16, and EXPECT_TRUE asks for an error.
  EXPECT_TRUE(CreateDurable(dir / "big.json", std::string(17, 'x'), 16));
  EXPECT_EQ(testfs::List(dir / "sub"), std::vector<std::string>{"j.json"});
}

}  // namespace
}  // namespace vq::safeio
