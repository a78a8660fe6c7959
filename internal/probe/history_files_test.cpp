// What the migration may touch of a conversation file: only files inside the
// home reached without a link, and a rewritten file keeps its age and rights.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_testutil_test.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>
#include <sddl.h>

#include "internal/base/encoding.hpp"
#endif

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::FsPath;
using testutil::Home;
using testutil::Query;

base::Context bg() { return base::Context::Background(); }

std::string chatID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "05000000-0000-4000-8000-%012d", i);
  return buf;
}

std::string small(std::string_view id) {
  return testutil::HeaderLine(id, "openai") + testutil::SettingsLine(id, "openai", "m", "m");
}

base::Error migrate(Home& h, std::string_view target, ThreadMigrationReport& r) {
  return migrateLocalHistories(bg(), h.home, historyJournalFolder(h.home), target, nullptr, {}, nullptr, r);
}

std::string codeOf(const ThreadMigrationReport& r, std::string_view id) {
  for (const auto& e : r.Entries) {
    if (e.ID == id && e.Status == "preserved") return e.Code;
  }
  return "";
}

#ifdef _WIN32
// The file's DACL as SDDL text.
std::string dacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(base::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "?";
  }
  LPWSTR text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = base::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}
#endif

TEST(HistoryFiles, RewrittenRolloutKeepsItsAgeAndRights) {
  Home h;
  const std::string id = chatID(1);
  const std::string path = h.Rollout("sessions/rollout-" + id + ".jsonl", small(id));
  h.Thread(id, path);
  const std::string zid = chatID(2);
  const std::string zpath = h.Rollout("sessions/rollout-" + zid + ".jsonl.zst", testutil::Compress(small(zid)));
  h.Thread(zid, zpath);
  const auto ten_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  for (const auto& p : {path, zpath}) {
    fs::last_write_time(FsPath(p), ten_days_ago);
#ifndef _WIN32
    fs::permissions(FsPath(p), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
#endif
  }
  // As the file system keeps it (it may round what was set).
  const auto age = fs::last_write_time(FsPath(path)), zage = fs::last_write_time(FsPath(zpath));
  ASSERT_LT(age, fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
#ifdef _WIN32
  const std::string rights = dacl(path);
#endif

  ThreadMigrationReport r;
  auto e = migrate(h, "veltrasquimore", r);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_EQ(r.PhysicalFiles, 2);
  for (const auto& p : {path, zpath}) {
    EXPECT_NE(testutil::ReadFile(p), p == path ? small(id) : testutil::Compress(small(zid))) << p;
    EXPECT_EQ(fs::last_write_time(FsPath(p)), p == path ? age : zage) << p;
#ifndef _WIN32
    EXPECT_EQ(fs::status(FsPath(p)).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << p;
#endif
  }
#ifdef _WIN32
  EXPECT_EQ(dacl(path), rights);
#endif
}

#ifndef _WIN32
// A symbolic link in sessions to a file elsewhere, a row that names that link
// and a row that names a file outside the home: none of them is followed,
// read or written; each is counted, and the other chats move.
TEST(HistoryFiles, LinksAndFilesOutsideTheHomeAreLeftAlone) {
  Home h;
  testkit::TempDir outside;
  const std::string good = chatID(1), linked = chatID(2), far_id = chatID(3), walked = chatID(4);
  h.Thread(good, h.Rollout("sessions/rollout-" + good + ".jsonl", small(good)));

  const std::string target = outside.File("rollout-" + linked + ".jsonl");
  testutil::WriteFile(target, small(linked));
  fs::permissions(FsPath(target), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = h.path("sessions/rollout-" + linked + ".jsonl");
  fs::create_symlink(FsPath(target), FsPath(link));
  h.Thread(linked, link);

  const std::string far_path = outside.File("rollout-" + far_id + ".jsonl");
  testutil::WriteFile(far_path, small(far_id));
  h.Thread(far_id, far_path);

  const std::string walked_target = outside.File("w.jsonl");
  testutil::WriteFile(walked_target, small(walked));
  fs::create_directories(FsPath(h.path("sessions/2026")));
  fs::create_symlink(FsPath(walked_target), FsPath(h.path("sessions/2026/rollout-" + walked + ".jsonl")));

  ThreadMigrationReport r;
  EXPECT_EQ(migrate(h, "veltrasquimore", r).Text(), "E_THREAD_MIGRATION_PARTIAL");
  EXPECT_EQ(r.Migrated, 1);
  EXPECT_EQ(r.Failed, 3);
  for (const auto& id : {linked, far_id, walked}) EXPECT_EQ(codeOf(r, id), "E_THREAD_MIGRATION_PATH") << id;
  EXPECT_EQ(Query(h.state(), "SELECT id,model_provider FROM threads ORDER BY id"),
            good + "|veltrasquimore\n" + linked + "|openai\n" + far_id + "|openai\n");
  EXPECT_EQ(testutil::ReadFile(target), small(linked));
  EXPECT_EQ(testutil::ReadFile(far_path), small(far_id));
  EXPECT_EQ(testutil::ReadFile(walked_target), small(walked));
  EXPECT_EQ(fs::status(FsPath(target)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(FsPath(link)));
  size_t entries = 0;
  for (auto it = fs::directory_iterator(FsPath(outside.str())); it != fs::end(it); ++it) entries++;
  EXPECT_EQ(entries, 3u);  // nothing was written beside them
}
#endif

void setEnv(const char* name, const std::string* value) {
#ifdef _WIN32
  SetEnvironmentVariableW(base::Widen(name).c_str(), value ? base::Widen(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// The databases moved to where sqlite_home (or its environment form) puts
// them: the migration reads and writes them there.
TEST(HistoryFiles, DatabasesWhereTheClientReadsThem) {
  Home h;
  const std::string id = chatID(1);
  h.Thread(id, h.Rollout("sessions/rollout-" + id + ".jsonl", small(id)));
  testkit::TempDir elsewhere;
  const std::string db = elsewhere.File("banco");
  fs::create_directories(FsPath(db));
  for (const std::string name : {"state_5.sqlite", "thread_history_1.sqlite"}) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::rename(FsPath(h.path(name + suffix)), FsPath(testutil::Join(db, name + suffix)), ec);
    }
  }
  const std::string state = testutil::Join(db, "state_5.sqlite");
  testutil::WriteFile(h.path("config.toml"), "model = \"m\"\nsqlite_home = '" + db + "'\n");
  ThreadMigrationReport install;
  auto e = migrate(h, "veltrasquimore", install);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(install.Migrated, 1);
  EXPECT_EQ(Query(state, "SELECT model_provider FROM threads"), "veltrasquimore\n");
  EXPECT_FALSE(fs::exists(FsPath(h.path("state_5.sqlite"))));

  // The environment form, when config.toml names none.
  testutil::WriteFile(h.path("config.toml"), "model = \"m\"\n");
  setEnv("CODEX_SQLITE_HOME", &db);
  ThreadMigrationReport removal;
  e = migrate(h, "openai", removal);
  setEnv("CODEX_SQLITE_HOME", nullptr);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(removal.Migrated, 1);
  EXPECT_EQ(Query(state, "SELECT model_provider FROM threads"), "openai\n");

  // Neither: the home itself, where nothing is, while chats exist.
  ThreadMigrationReport lost;
  EXPECT_EQ(migrate(h, "veltrasquimore", lost).Text(), "E_THREAD_MIGRATION_STORAGE_VERSION");
}

#ifdef _WIN32
// A junction (mount point) at `link` to the folder `target`: 0, or the error
// of a system that cannot make one (Wine 8 answers 50, not supported).
DWORD makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(base::Widen(link).c_str(), nullptr)) return GetLastError();
  HANDLE h = CreateFileW(base::Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::wstring substitute = L"\\??\\" + base::Widen(target);
  const std::wstring print = base::Widen(target);
  const USHORT sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const USHORT print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // REPARSE_DATA_BUFFER's mount-point form, laid out by hand.
  std::string buf(8 + 8 + sub_bytes + 2 + print_bytes + 2, '\0');
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(&buf[at], &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buf[0], &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<USHORT>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(&buf[16], substitute.data(), sub_bytes);
  std::memcpy(&buf[16 + sub_bytes + 2], print.data(), print_bytes);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                            &got, nullptr);
  DWORD why = GetLastError();
  CloseHandle(h);
  DWORD attrs = GetFileAttributesW(base::Widen(link).c_str());
  if (!ok) return why ? why : ERROR_INVALID_FUNCTION;
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? 0 : ERROR_INVALID_FUNCTION;
}

// A junction inside sessions to a folder elsewhere: the chat behind it is
// left alone and counted, the other moves.
TEST(HistoryFiles, JunctionInSessionsIsNotFollowed) {
  Home h;
  testkit::TempDir outside;
  const std::string good = chatID(1), behind = chatID(2);
  h.Thread(good, h.Rollout("sessions/rollout-" + good + ".jsonl", small(good)));
  const std::string away = outside.File("rollout-" + behind + ".jsonl");
  testutil::WriteFile(away, small(behind));
  const std::string junction = h.path("sessions\\2026");
  if (DWORD err = makeJunction(junction, outside.str())) GTEST_SKIP() << "no junction could be made here: " << err;
  h.Thread(behind, testutil::Join(junction, "rollout-" + behind + ".jsonl"));
  ThreadMigrationReport r;
  EXPECT_EQ(migrate(h, "veltrasquimore", r).Text(), "E_THREAD_MIGRATION_PARTIAL");
  EXPECT_EQ(r.Migrated, 1);
  EXPECT_EQ(codeOf(r, behind), "E_THREAD_MIGRATION_PATH");
  EXPECT_EQ(testutil::ReadFile(away), small(behind));
  size_t entries = 0;
  for (auto it = fs::directory_iterator(FsPath(outside.str())); it != fs::end(it); ++it) entries++;
  EXPECT_EQ(entries, 1u);
  RemoveDirectoryW(base::Widen(junction).c_str());
}
#endif

// The home's own check: inside by the home's path rules, no link on the way.
TEST(HistoryFiles, CheckHistoryFile) {
  Home h;
  namespace np = base::path::native;
  EXPECT_FALSE(checkHistoryFile(h.home, h.path("sessions/a/rollout.jsonl")));
  for (const std::string& p : {h.path("../elsewhere/rollout.jsonl"), np::Dir(h.home), std::string("sessions/x.jsonl"),
                               h.home + "x/sessions/rollout.jsonl"}) {
    EXPECT_EQ(migrationCode(checkHistoryFile(h.home, p)), "E_THREAD_MIGRATION_PATH") << p;
  }
}

// The Windows rules of that check, from any build: letter case and the
// separator do not matter, a sibling with a longer name is outside.
TEST(HistoryFiles, WindowsHomeRules) {
  namespace win = base::path::win;
  const std::string home = "C:\\Users\\Jo\xc3\xa3o\\.codex";
  EXPECT_TRUE(win::Within(home, win::Clean("c:/users/JO\xc3\x83O/.codex/sessions/r.jsonl")));
  EXPECT_FALSE(win::Within(home, win::Clean("C:\\Users\\Jo\xc3\xa3o\\.codex2\\sessions\\r.jsonl")));
  EXPECT_FALSE(win::Within(home, win::Clean("C:\\Users\\Jo\xc3\xa3o\\.codex\\..\\r.jsonl")));
  EXPECT_FALSE(win::Within(home, win::Clean("\\\\server\\share\\.codex\\sessions\\r.jsonl")));
}

}  // namespace
}  // namespace vq::probe
