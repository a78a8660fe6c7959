/*
 * Exercises ids, the gate check, fault points and stored state through their public calls. What
 * the tests change stays local: the fault hook lives in one scope and the records in a temporary
 * directory. The record test is one sequence in which each step relies on the file left by the
 * step before: absent, saved, replaced by another shape, removed.
 */
#include "internal/journal/journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/faultpoint.hpp"
#include "internal/base/json.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::journal {
namespace {

TEST(ID, RoundTripsAndRefusesNearMisses) {
  const auto now = base::Now();
  const std::string id = NewID(now);
  auto back = ParseID(id);
  ASSERT_TRUE(back) << id;
  // Compares the texts, not the time points, so a clock finer than the nine fraction digits could
  // not fail it.
  EXPECT_EQ(NewID(*back), id);
  EXPECT_TRUE(ParseID("20261219T124134.507218903Z"));
  for (std::string_view bad : {"", "20261219T124134.507218903", "20261219t124134.507218903Z",
                               "2026121XT124134.507218903Z", "20261319T124134.507218903Z",
                               "20261219T124134,507218903Z", "20261219T124134.507218903Z/"}) {
    EXPECT_FALSE(ParseID(bad)) << bad;
  }
}

TEST(Gate, RequiredOutsideASandbox) {
  EXPECT_EQ(CheckGate(nullptr, false).Text(), kMsgGateRequired);
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(CheckGate(nullptr, true));
  const base::Error busy = base::NewError("E_BUSY");
  EXPECT_TRUE(base::Is(CheckGate([&] { return busy; }, true), busy));  // a gate is asked even in a sandbox
  EXPECT_FALSE(CheckGate([] { return base::Error(); }, false));
}

TEST(FaultPoint, ChosenPointStopsAndTheHookSeesEveryPoint) {
  EXPECT_EQ(FaultPoint("engine", "config", "config").Text(), "E_TEST_INTERRUPTION: config");
  EXPECT_FALSE(FaultPoint("engine", "config", "catalog"));
  EXPECT_FALSE(FaultPoint("engine", "", "config"));

  std::vector<std::string> seen;
  // Set after the first three calls, so `seen` holds just the two points that follow, each named
  // as the first and third arguments joined by a dot.
  base::ScopedFaultHook hook([&](std::string_view point) -> base::Error {
    seen.emplace_back(point);
    return point == "history.commit" ? base::NewError("E_DISK") : base::Error();
  });
  EXPECT_FALSE(FaultPoint("history", "", "plan"));
  EXPECT_EQ(FaultPoint("history", "", "commit").Text(), "E_DISK");
  EXPECT_EQ(seen, (std::vector<std::string>{"history.plan", "history.commit"}));
}

struct Note {
  std::string text;
  static base::Result<Note> FromJson(std::string_view json) {
    auto doc = base::ParseJson(json);
    if (!doc || !doc->IsObject() || !doc->Find("text") || !doc->Find("text")->IsString()) {
      return base::Fail(ErrInvalidState());
    }
    return Note{doc->Find("text")->string};
  }
};

TEST(State, RecordsRoundTripThroughTheVault) {
  testkit::TempDir dir;
  const std::string path = dir.File("note.dpapi");
  auto absent = LoadRecord<Note>(path, &Note::FromJson);
  ASSERT_TRUE(absent) << absent.error().Text();
  // A file that does not exist is a success holding an empty optional, which keeps it apart from
  // an unreadable record.
  EXPECT_FALSE(absent->has_value());

  ASSERT_FALSE(SaveRecord(path, R"({"text":"olá"})"));
  auto loaded = LoadRecord<Note>(path, &Note::FromJson);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().Text());
  EXPECT_EQ((*loaded)->text, "olá");

  // SaveState takes JSON without a "text" member; the mismatch shows only when LoadRecord runs the
  // parser, and LoadState still returns the same bytes.
  ASSERT_FALSE(SaveState(path, R"({"other":1})"));
  EXPECT_TRUE(base::Is(ErrOf(LoadRecord<Note>(path, &Note::FromJson)), ErrInvalidState()));
  auto raw = LoadState(path);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, R"({"other":1})");
  ASSERT_FALSE(RemoveState(path));
  ASSERT_FALSE(RemoveState(path));  // already gone
  EXPECT_FALSE(*LoadState(path));
}

}  // namespace
}  // namespace vq::journal
