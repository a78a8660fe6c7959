/*
 * Checks how Codex processes are recognised, listed, inspected and chosen for stopping. The early
 * tests work on invented data: Listing lays out raw record bytes, FakeSystem serves them as query
 * answers, and hand-written lists go straight to completeSnapshot and selectTargets. Later tests
 * use the real process id, user SID and session, and the last one follows a live child named
 * codex.exe through the inventory. kGood feeds both the parser and the buffer tests, and the Host
 * builders give the table cases a fresh record to change. Name addresses hold only for one buffer,
 * so bytes are copied first and addressed afterwards.
 */
#include "internal/platform/inventory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

using List = std::vector<processInfo>;

// ---- names and identity ----

TEST(CodexNames, ShutdownAndProcessNames) {
  // The two predicates differ in width: the process name must be exactly codex.exe or chatgpt.exe,
  // while the shutdown name also takes codex-<something>.exe. Every row that is a process name is
  // a shutdown name too.
  struct Case {
    const char* name;
    bool process;
    bool shutdown;
  };
  // Case is ignored and only the last path element counts, even with a separator after it. The
  // near misses pin both ends of the match: "mycodex.exe" fails at the front, "codex.exe.old" and
  // "codex-.ex" at the back.
  const Case cases[] = {
      {"codex.exe", true, true},          {"CODEX.EXE", true, true},
      {"ChatGPT.exe", true, true},        {R"(C:\x\codex.exe\)", true, true},
      {"/opt/bin/chatgpt.exe", true, true}, {"codex-anything.exe", false, true},
      {"Codex-App.EXE", false, true},     {"codex.exe.old", false, false},
      {"mycodex.exe", false, false},      {"codex", false, false},
      {"codex-.ex", false, false},        {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexProcessName(c.name), c.process) << c.name;
    EXPECT_EQ(codexShutdownName(c.name), c.shutdown) << c.name;
  }
}

TEST(NormalizeImage, OneFormForEveryWayOfWritingAPath) {
  const std::string want = "c:/program files/codex/codex.exe";
  EXPECT_EQ(normalizeImage("  \\\\?\\C:\\Program Files\\X\\..\\Codex\\codex.exe \t"), want);
  EXPECT_EQ(normalizeImage("c:/program files/codex/codex.exe"), want);
  EXPECT_EQ(normalizeImage("C:\\\\Program Files\\.\\Codex\\\\CODEX.EXE"), want);
  // Lowering has to cover letters outside ASCII as well: ÇÃO must become ção, or two spellings of
  // one folder would compare as different.
  EXPECT_EQ(normalizeImage("C:\\Arquivos de Programas\\ÇÃO\\codex.exe"), "c:/arquivos de programas/ção/codex.exe");
}

// Identity is the process id, creation time, session, owner and normalized image. Name and parent
// may differ, as they do between a and b here.
TEST(SameProcess, ComparesIdentityNotNames) {
  const processInfo a{10, 1, 1, "codex.exe", R"(\\?\C:\Apps\Codex.exe)", "S-1-5-21-1", 555, false};
  processInfo b = a;
  b.Image = "c:/apps/codex.exe";
  b.Name = "other.exe";
  b.ParentPID = 99;
  EXPECT_TRUE(sameProcess(a, b));
  // Each change breaks one part of the identity and must be enough on its own. InspectError counts
  // as a mismatch although the other values still agree, because a record that was not fully read
  // proves nothing.
  for (auto change : std::vector<std::function<void(processInfo&)>>{
           [](processInfo& p) { p.InspectError = true; }, [](processInfo& p) { p.PID = 11; },
           [](processInfo& p) { p.Created = 556; }, [](processInfo& p) { p.SessionID = 2; },
           [](processInfo& p) { p.OwnerSID = "S-1-5-21-2"; }, [](processInfo& p) { p.Image = "c:/apps/codex2.exe"; }}) {
    processInfo c = b;
    change(c);
    EXPECT_FALSE(sameProcess(a, c));
    // Asked in both directions, so that a check made on just one of the arguments, such as
    // InspectError, would show up.
    EXPECT_FALSE(sameProcess(c, a));
  }
}

// ---- the system list ----

// One record of the 64-bit list: its name goes right after its fixed part.
struct Rec {
  uint64_t pid;
  uint64_t ppid = 0;
  uint32_t session = 1;
  int64_t created = 1000;
  std::string name;
  size_t tail = 0;  // extra bytes after the name, to make odd next offsets
};

// Copies the bytes instead of writing through a T pointer, because records may start at offsets
// that are not aligned for T. The caller must have sized the string to at least `at` plus the size
// of T.
template <class T>
void Put(std::string& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The records laid out one after the other, with name addresses relative to
// `origin` (the buffer the bytes end up in).
struct Listing {
  std::string bytes;
  std::vector<size_t> starts;
  // Zero can stand for "none" because a name comes after the fixed part of its record and so never
  // starts at offset 0.
  std::vector<size_t> names;  // offset of each name, 0 for none

  explicit Listing(const std::vector<Rec>& recs) {
    for (const auto& r : recs) {
      const size_t at = bytes.size();
      starts.push_back(at);
      const std::u16string name = base::Utf8ToUtf16(r.name);
      // resize fills the new bytes with zeros, so fields that are not written below read as 0.
      // That includes the next offset, which must stay 0 in the last record to end the list.
      bytes.resize(at + kSnapshotRecordSize + name.size() * 2 + r.tail);
      Put<int64_t>(bytes, at + 32, r.created);
      // The length is in bytes, not in UTF-16 units: "codex.exe" has 9 units and is stored as 18.
      Put<uint16_t>(bytes, at + 56, static_cast<uint16_t>(name.size() * 2));
      Put<uint64_t>(bytes, at + 80, r.pid);
      Put<uint64_t>(bytes, at + 88, r.ppid);
      Put<uint32_t>(bytes, at + 100, r.session);
      names.push_back(name.empty() ? 0 : at + kSnapshotRecordSize);
      if (!name.empty()) std::memcpy(bytes.data() + at + kSnapshotRecordSize, name.data(), name.size() * 2);
    }
    // The next offset is the distance from one record to the following one, not a position in the
    // buffer. It can be filled in only now that all starts are known, and the last record is left
    // out. Writing the bound as i + 1 keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      Put<uint32_t>(bytes, starts[i], static_cast<uint32_t>(starts[i + 1] - starts[i]));
    }
  }
  // Writes the name addresses for bytes that will live at `origin`.
  void Place(char* origin) const {
    // The addresses are absolute, so this must run again for every buffer the bytes are copied to.
    // `origin` must already hold the copied records, since only the 8 address bytes at offset 64
    // of each are written.
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint64_t addr = names[i] ? reinterpret_cast<uintptr_t>(origin) + names[i] : 0;
      std::memcpy(origin + starts[i] + 64, &addr, sizeof addr);
    }
  }
};

// The tails move the records off alignment: the first has no name and 2 extra bytes, so the second
// starts 2 bytes past a multiple of 8. "ação.exe" is 10 bytes in UTF-8 but 8 units, or 16 bytes,
// in the list, which shows a mix-up of the two lengths.
const std::vector<Rec> kGood = {
    {0, 0, 0, 0, "", 2},  // the idle process has no name
    {4, 0, 0, 5, "System", 6},
    {1200, 4, 1, 132000000000000000, "codex.exe", 16},
    {1300, 1200, 1, 132000000000000001, "ação.exe"},
};

// Works on a copy, so one Listing can serve many cases. The damage comes after Place: it may then
// overwrite a name address, and it sees the same storage that the parser will read.
base::Result<List> ParseCopy(const Listing& l, const std::function<void(std::string&)>& damage = nullptr) {
  std::string b = l.bytes;
  l.Place(b.data());
  if (damage) damage(b);
  return parseSystemProcessSnapshot(b);
}

TEST(SystemList, ParsesRecordsAtUnalignedOffsets) {
  Listing l(kGood);
  ASSERT_EQ(l.starts[1] % 8, 2u) << "the fixture must have an unaligned record";
  auto list = ParseCopy(l);
  ASSERT_TRUE(list) << list.error().Text();
  // Image and OwnerSID stay empty because the parser does not fill them; they come from inspecting
  // the process. InspectError is false, as nothing has been inspected yet.
  EXPECT_EQ(*list, (List{{0, 0, 0, "", "", "", 0, false},
                          {4, 0, 0, "System", "", "", 5, false},
                          {1200, 4, 1, "codex.exe", "", "", 132000000000000000, false},
                          {1300, 1200, 1, "ação.exe", "", "", 132000000000000001, false}}));
}

// One bad record must fail the whole list instead of being skipped, because a shortened list could
// hide a running client.
TEST(SystemList, MalformedRecordsFailTheWholeList) {
  Listing l(kGood);
  // Most damage goes to the third record, "codex.exe", with sound records before and after it. Its
  // name takes 18 bytes, so an address 4 bytes before the end of the data runs 14 bytes past it. A
  // process id of 1 << 32 is the smallest that does not fit; cut to 32 bits it would read as 0,
  // the idle process.
  const size_t r2 = l.starts[2];
  const size_t last = l.starts[3];
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"shorter than one record", [](std::string& b) { b.resize(255); }},
      {"name past the end of the data",
       [&](std::string& b) { Put<uint64_t>(b, r2 + 64, reinterpret_cast<uintptr_t>(b.data()) + b.size() - 4); }},
      {"name before the data", [&](std::string& b) { Put<uint64_t>(b, r2 + 64, reinterpret_cast<uintptr_t>(b.data()) - 64); }},
      {"odd name length", [&](std::string& b) { Put<uint16_t>(b, r2 + 56, 17); }},
      {"name at an odd distance", [&](std::string& b) { Put<uint64_t>(b, r2 + 64, reinterpret_cast<uintptr_t>(b.data()) + 257); }},
      {"next offset 100", [&](std::string& b) { Put<uint32_t>(b, r2, 100); }},
      {"next record cut short", [&](std::string& b) { Put<uint32_t>(b, last, 8); }},
      {"next record past the end", [&](std::string& b) { Put<uint32_t>(b, r2, 0x7fffffff); }},
      {"last record cut short", [](std::string& b) { b.resize(b.size() - 260); }},
      {"process id over 32 bits", [&](std::string& b) { Put<uint64_t>(b, r2 + 80, uint64_t{1} << 32); }},
      {"parent id over 32 bits", [&](std::string& b) { Put<uint64_t>(b, r2 + 88, uint64_t{1} << 40); }},
      {"negative creation time", [&](std::string& b) { Put<int64_t>(b, r2 + 32, -1); }},
  };
  for (const auto& c : cases) {
    auto list = ParseCopy(l, c.damage);
    EXPECT_FALSE(list) << c.name;
    // The error text is read only on failure, so a case that wrongly parses is reported by the
    // line above and the loop goes on.
    if (!list) EXPECT_EQ(list.error().Text(), kErrProcessEnum) << c.name;
  }
}

// A fake system that answers with `answers` in turn (the last repeats) and
// records the buffer sizes asked for.
struct FakeSystem {
  std::vector<SnapshotQuery> answers;
  Listing listing{kGood};
  std::vector<uint32_t> sizes;

  // The returned function holds a pointer to this object, which must outlive it. `answers` must
  // not be empty.
  SnapshotQueryFunc Func() {
    return [this](char* buffer, uint32_t size) {
      sizes.push_back(size);
      // The size was recorded just before, so the count is at least 1. With two answers, the calls
      // use index 0, 1, 1 and so on.
      SnapshotQuery q = answers[std::min(sizes.size(), answers.size()) - 1];
      // Data is written only for a success that reports the true length and fits the buffer. The
      // made-up successes, such as length 65537 in a buffer of 65536, return their numbers and
      // leave the buffer alone.
      if (q.status == 0 && q.length == listing.bytes.size() && size >= q.length) {
        std::memcpy(buffer, listing.bytes.data(), listing.bytes.size());
        listing.Place(buffer);
      }
      return q;
    };
  }
};

TEST(SystemList, BufferGrowth) {
  const uint32_t good = static_cast<uint32_t>(Listing(kGood).bytes.size());
  struct Case {
    const char* name;
    std::vector<SnapshotQuery> answers;
    std::vector<uint32_t> sizes;
    bool ok;
  };
  std::vector<uint32_t> doubling;
  // Ten sizes from 64 KiB up: 65536 doubled nine times is 33554432, exactly 32 MiB. The tenth
  // request is therefore still within the limit, and it is the number of attempts that ends the
  // "ten mismatches" case.
  for (uint32_t s = kSnapshotFirstBuffer; doubling.size() < 10; s *= 2) doubling.push_back(s);
  // The sizes show which rule was used. A need of 100000 is above the first buffer, so the next
  // request is 100000 + 65536 = 165536; a need of 1000 is not, so the buffer doubles to 131072. A
  // need whose margin would pass 32 MiB fails without a second request.
  const Case cases[] = {
      {"first answer", {{0, good}}, {65536}, true},
      {"need above the buffer: need plus 64 KiB",
       {{kStatusInfoLengthMismatch, 100000}, {0, good}}, {65536, 165536}, true},
      {"buffer too small without a larger need: doubled",
       {{kStatusBufferTooSmall, 1000}, {kStatusInfoLengthMismatch, 0}, {0, good}}, {65536, 131072, 262144}, true},
      {"ten mismatches", {{kStatusInfoLengthMismatch, 10}}, doubling, false},
      {"need above 32 MiB", {{kStatusInfoLengthMismatch, kSnapshotMaxBuffer + 1}}, {65536}, false},
      {"need plus 64 KiB above 32 MiB", {{kStatusInfoLengthMismatch, kSnapshotMaxBuffer - 10}}, {65536}, false},
      {"other failing status", {{0xC0000005, good}}, {65536}, false},
      {"warning status", {{0x80000005, good}}, {65536}, false},
      {"success with no length", {{0, 0}}, {65536}, false},
      {"success longer than the buffer", {{0, 65537}}, {65536}, false},
  };
  for (const auto& c : cases) {
    FakeSystem sys{c.answers};
    auto list = systemProcessSnapshotWith(sys.Func());
    EXPECT_EQ(sys.sizes, c.sizes) << c.name;
    EXPECT_EQ(static_cast<bool>(list), c.ok) << c.name;
    if (list) {
      EXPECT_EQ(list->size(), 4u) << c.name;
    } else {
      EXPECT_EQ(list.error().Text(), kErrProcessEnum) << c.name;
    }
  }
}

// ---- completing the list ----

TEST(CompleteSnapshot, InspectsCodexAndExplorerAndDropsReusedIdsOnceGone) {
  const List raw = {
      {10, 1, 1, "codex.exe", "", "", 100, false},     // inspected fine
      {11, 1, 1, "Codex-x.exe", "", "", 100, false},   // id reused, still running
      {12, 1, 1, "chatgpt.exe", "", "", 100, false},   // id reused, now gone
      {13, 1, 1, "EXPLORER.EXE", "", "", 100, false},  // inspection refused, still running
      {14, 1, 1, "codex.exe", "", "", 100, false},     // inspection refused, gone
      {15, 1, 1, "svchost.exe", "", "", 100, false},   // never inspected
  };
  std::vector<uint32_t> inspected;
  // Stands in for reading the process. A creation time of 200 against the listed 100 means that
  // the id now belongs to another process.
  auto inspect = [&](const processInfo& p) {
    inspected.push_back(p.PID);
    processInfo out = p;
    out.Image = "C:\\x\\" + p.Name;
    out.OwnerSID = "S-1";
    if (p.PID == 11 || p.PID == 12) out.Created = 200;
    if (p.PID == 13 || p.PID == 14) out.InspectError = true;
    return out;
  };
  auto exited = [](uint32_t pid) { return pid == 12 || pid == 14; };
  const List got = completeSnapshot(raw, inspect, exited);
  EXPECT_EQ(inspected, (std::vector<uint32_t>{10, 11, 12, 13, 14}));
  // For id 11 the image and owner just read are thrown away, since they describe the new holder of
  // the id, and the listed record stays with InspectError set. Id 13 keeps what was read beside
  // its error. Ids 12 and 14 are dropped because they have exited.
  EXPECT_EQ(got, (List{{10, 1, 1, "codex.exe", "C:\\x\\codex.exe", "S-1", 100, false},
                       {11, 1, 1, "Codex-x.exe", "", "", 100, true},
                       {13, 1, 1, "EXPLORER.EXE", "C:\\x\\EXPLORER.EXE", "S-1", 100, true},
                       {15, 1, 1, "svchost.exe", "", "", 100, false}}));
}

// ---- stop targets ----

constexpr uint32_t kSelf = 50;

Host TestHost() {
  Host h;
  h.SessionID = 1;
  h.ownerSID = "S-me";
  h.selfPID = kSelf;
  // An empty set of images is not the same as none: selectTargets refuses a host without the set
  // as one that no discovery made.
  h.knownImages.emplace();
  return h;
}

// The defaults describe a client that should be stopped: same owner and session as TestHost, with
// a readable image. The creation time 500 is later than the 400 of the discovering process, which
// the reused parent case depends on.
processInfo Codex(uint32_t pid, std::string owner = "S-me", uint32_t session = 1, std::string name = "codex.exe") {
  return {pid, 40, session, std::move(name), "C:\\c\\" + std::to_string(pid) + ".exe", std::move(owner), 500, false};
}

// The discovering process below explorer.exe.
List WithSelf(List more) {
  List l = {{40, 0, 1, "explorer.exe", "C:\\Windows\\explorer.exe", "S-me", 100, false},
            {kSelf, 40, 1, "veltrasquimore.exe", "", "", 400, false}};
  l.insert(l.end(), more.begin(), more.end());
  return l;
}

std::vector<uint32_t> Pids(const List& l) {
  std::vector<uint32_t> out;
  for (const auto& p : l) out.push_back(p.PID);
  return out;
}

TEST(SelectTargets, Table) {
  const std::string access77 = std::string(kErrProcessAccessPrefix) + "77";
  const std::string identity88 =
      std::string(kErrProcessIdentityPrefix) + "88" + std::string(kErrProcessIdentitySuffix);
  const std::string other(kErrOtherSession);
  const std::string parent(kErrParentCodex);
  // With no owner readable, this client cannot be shown to belong to someone else. It is refused
  // in the host's own session, while the copy in session 2 is ignored.
  processInfo unreadable = Codex(77);
  unreadable.InspectError = true;
  unreadable.Image = unreadable.OwnerSID = "";
  processInfo unreadable_elsewhere = unreadable;
  unreadable_elsewhere.PID = 78;
  unreadable_elsewhere.SessionID = 2;
  processInfo no_image = Codex(88);
  no_image.Image = "";

  struct Case {
    const char* name;
    List processes;
    std::vector<uint32_t> targets;
    std::string error;
    std::function<void(Host&)> host = nullptr;
  };
  // Targets and refusals can come together: client 100 is still returned beside two refusals for
  // other sessions, joined by a newline. Missing scope and a Codex parent are different, as they
  // leave no targets at all. A parent chain that loops, or a list without the own id, is answered
  // like a Codex parent, because the ancestry cannot be established.
  const Case cases[] = {
      {"nothing of Codex running", WithSelf({}), {}, ""},
      {"the user's clients in the session, by id",
       WithSelf({Codex(300, "S-me", 1, "CODEX.EXE"), Codex(200, "S-me", 1, "ChatGPT.exe"),
                 Codex(250, "S-me", 1, "codex-anything.exe")}),
       {200, 250, 300}, ""},
      {"names that only look like Codex",
       WithSelf({Codex(300, "S-me", 1, "codex.exe.old"), Codex(301, "S-me", 1, "mycodex.exe")}), {}, ""},
      {"another user's client in the same session", WithSelf({Codex(300, "S-other")}), {}, ""},
      {"an unreadable client here is refused, elsewhere ignored",
       WithSelf({unreadable, unreadable_elsewhere, Codex(300)}), {300}, access77},
      {"two clients of the user in another session, with the targets",
       WithSelf({Codex(300, "S-me", 2), Codex(100), Codex(301, "S-me", 3)}), {100}, other + "\n" + other},
      {"a client without an image", WithSelf({no_image}), {}, identity88},
      {"refusals in list order",
       WithSelf({no_image, Codex(300, "S-me", 2), unreadable}), {}, identity88 + "\n" + other + "\n" + access77},
      {"the discovering process itself is never a target",
       {{40, 0, 1, "explorer.exe", "", "", 100, false}, Codex(kSelf)}, {}, ""},
      {"own id missing from the list", {Codex(300)}, {}, parent},
      {"started below a Codex process",
       {{60, 0, 1, "codex-app.exe", "", "", 50, false}, {61, 60, 1, "cmd.exe", "", "", 60, false},
        {kSelf, 61, 1, "veltrasquimore.exe", "", "", 400, false}},
       {}, parent},
      {"a parent loop above the process",
       {{kSelf, 70, 1, "veltrasquimore.exe", "", "", 400, false}, {70, 71, 1, "a.exe", "", "", 300, false},
        {71, 70, 1, "b.exe", "", "", 200, false}},
       {}, parent},
      // Codex(90) was created at 500, after the process (400).
      {"a parent id reused by a younger Codex is no parent",
       {{kSelf, 90, 1, "veltrasquimore.exe", "", "", 400, false}, Codex(90)}, {90}, ""},
      {"the chain ends at a parent that is gone",
       {{kSelf, 95, 1, "veltrasquimore.exe", "", "", 400, false}, Codex(300)}, {300}, ""},
      {"discovery said it runs below Codex", WithSelf({Codex(300)}), {}, parent,
       [](Host& h) { h.ParentCodex = true; }},
      {"no owner", WithSelf({Codex(300)}), {}, std::string(kErrScopeMissing), [](Host& h) { h.ownerSID = ""; }},
      {"no own id", WithSelf({Codex(300)}), {}, std::string(kErrScopeMissing), [](Host& h) { h.selfPID = 0; }},
      {"not made by a discovery", WithSelf({Codex(300)}), {}, std::string(kErrScopeMissing),
       [](Host& h) { h.knownImages.reset(); }},
  };
  for (const auto& c : cases) {
    Host h = TestHost();
    // Changes this case's own host, so nothing carries over to the next row.
    if (c.host) c.host(h);
    Targets t = selectTargets(c.processes, h);
    EXPECT_EQ(Pids(t.targets), c.targets) << c.name;
    EXPECT_EQ(t.error.Text(), c.error) << c.name;
  }
}

// Uses the real id, user and session, because validateScope compares the record with the running
// process.
Host ThisProcessHost() {
  Host h;
  h.selfPID = sys::currentPID();
  h.ownerSID = *currentSID();
  h.SessionID = *sys::currentSession();
  h.knownImages.emplace();
  return h;
}

TEST(ValidateScope, RefusesARecordOfAnotherProcessUserOrSession) {
  // The unchanged record must pass first; otherwise the refusals below would not prove that the
  // single change caused them.
  ASSERT_FALSE(validateScope(ThisProcessHost()));
  struct Case {
    std::function<void(Host&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {[](Host& h) { h.selfPID += 1; }, kErrScopeForeign},
      {[](Host& h) { h.ownerSID = ""; }, kErrScopeForeign},
      {[](Host& h) { h.knownImages.reset(); }, kErrScopeForeign},
      {[](Host& h) { h.ownerSID = "S-1-5-21-9-9-9-9999"; }, kErrScopeUser},
      {[](Host& h) { h.SessionID += 1; }, kErrScopeSession},
  };
  for (const auto& c : cases) {
    Host h = ThisProcessHost();
    c.change(h);
    EXPECT_EQ(validateScope(h).Text(), c.error);
  }
}

TEST(TargetsFromSnapshot, ScopeFirstThenTheInventoryOfTheSession) {
  Host h = ThisProcessHost();
  std::vector<uint32_t> asked;
  // Reads h by reference at each call and notes the session asked for, so `asked` also tells
  // whether the inventory was consulted at all.
  auto snapshot = [&](uint32_t session) -> base::Result<List> {
    asked.push_back(session);
    processInfo self{h.selfPID, 0, h.SessionID, "platform_test.exe", "", "", 1, false};
    processInfo client{h.selfPID + 1, 0, h.SessionID, "codex.exe", "C:\\c.exe", h.ownerSID, 1, false};
    return List{self, client};
  };
  Targets t = targetsFromSnapshot(snapshot, h);
  EXPECT_FALSE(t.error) << t.error.Text();
  EXPECT_EQ(Pids(t.targets), std::vector<uint32_t>{h.selfPID + 1});
  EXPECT_EQ(asked, std::vector<uint32_t>{h.SessionID});

  h.SessionID += 1;
  t = targetsFromSnapshot(snapshot, h);
  EXPECT_EQ(t.error.Text(), kErrScopeSession);
  // Still one request: the wrong session was refused before the snapshot function was called.
  EXPECT_EQ(asked.size(), 1u);

  // Needs a fresh host, because h now names the wrong session and would be refused before the
  // failing snapshot is reached.
  t = targetsFromSnapshot([](uint32_t) -> base::Result<List> { return base::Fail(std::string(kErrProcessEnum)); },
                          ThisProcessHost());
  EXPECT_EQ(t.error.Text(), kErrProcessEnum);
  EXPECT_TRUE(t.targets.empty());
}

// ---- the real inventory ----

std::optional<processInfo> FindImage(const std::string& image) {
  auto list = snapshotProcesses(0);
  EXPECT_TRUE(list) << list.error().Text();
  if (!list) return std::nullopt;
  for (const auto& p : *list) {
    // Both sides are normalized, since the system may write the path with other case or
    // separators. Records that were not inspected have no image and are passed over.
    if (!p.Image.empty() && normalizeImage(p.Image) == normalizeImage(image)) return p;
  }
  return std::nullopt;
}

// Waits (bounded) until the image is listed or not, as asked.
std::optional<processInfo> AwaitImage(const std::string& image, bool present) {
  std::optional<processInfo> found;
  // At most 200 rounds with 50 ms of sleep, about 10 seconds plus the time for the listings. On a
  // timeout the last result is returned as it is, so the caller must check it.
  for (int i = 0; i < 200; ++i) {
    found = FindImage(image);
    if (found.has_value() == present) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return found;
}

TEST(Inventory, ACodexChildIsListedWithItsIdentityAndGoneAfterExit) {
  safeio::testfs::TempDir dir;
  const std::string codex = dir / "codex.exe";
  // The helper program is copied under the name codex.exe because only processes with such names
  // are inspected and get an image to search for.
  std::filesystem::copy_file(safeio::testfs::FsPath(testkit::TestChildPath()), safeio::testfs::FsPath(codex));
  auto run = base::WithCancel(base::Context::Background());
  base::Command cmd;
  cmd.path = codex;
  cmd.args = {"sleep", "forever"};
  // RunProcess blocks until the child ends, so it has its own thread. The child sleeps forever and
  // stops only through run.cancel().
  std::thread child([&] { (void)base::RunProcess(run.ctx, cmd); });

  std::optional<processInfo> p = AwaitImage(codex, true);
  // A plain if instead of an ASSERT, which would return from the test at once and destroy a thread
  // that is still joinable, ending the whole test program.
  if (p) {
    EXPECT_EQ(base::ToLowerAscii(p->Name), "codex.exe");
    EXPECT_FALSE(p->InspectError);
    EXPECT_EQ(p->OwnerSID, *currentSID());
    EXPECT_EQ(p->SessionID, *sys::currentSession());
    EXPECT_GT(p->Created, 0u);
    // Inspecting the live process again must give the same identity, including the creation time
    // read through its handle.
    EXPECT_TRUE(sameProcess(*p, inspectProcess(*p)));
    EXPECT_FALSE(processHasExited(p->PID));
    // This holds only when the tests themselves are not started from below a Codex process.
    EXPECT_FALSE(hasCodexAncestor(*snapshotProcesses(0), sys::currentPID()));
  }
  run.cancel();
  child.join();
  // ASSERT is possible from here on because the thread has been joined. It also guards the use of
  // p below.
  ASSERT_TRUE(p) << "the child was never listed";
  EXPECT_FALSE(AwaitImage(codex, false));
  EXPECT_TRUE(processHasExited(p->PID));
}

}  // namespace
}  // namespace vq::platform
