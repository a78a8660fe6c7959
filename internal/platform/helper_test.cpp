/*
 * Exercises how helper programs are prepared, checked and run, from their environment and
 * PowerShell command line to the checks on an executable and the bounded capture of output. Table
 * tests compare whole results, so a change of order or error text shows up as well as a change of
 * content. The executable tests write images built in memory into a temporary folder, while the
 * run tests start the real test child and read back its output and exit code. Where a result
 * depends on the machine, the expected path comes from windowsDirectory().
 */
#include "internal/platform/helper.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

using safeio::testfs::TempDir;
using Env = std::vector<std::string>;

// The order matters: WithDerived appends these after the passed entries, and
// DerivedPathsAreCleaned reads ComSpec at index 2 and PSModulePath at index 3.
const Env kDerived = {R"(SystemRoot=C:\Windows)", R"(WINDIR=C:\Windows)", R"(ComSpec=C:\Windows\System32\cmd.exe)",
                      R"(PSModulePath=C:\Windows\System32\WindowsPowerShell\v1.0\Modules)"};

Env WithDerived(Env head) {
  head.insert(head.end(), kDerived.begin(), kDerived.end());
  return head;
}

TEST(HelperEnvironment, FilterTable) {
  struct Case {
    const char* name;
    Env in;
    Env want;
  };
  // Lists are compared in order. In the second case PATH=B replaces Path=A because names match
  // without regard to case, yet it stays at index 0, ahead of TEMP.
  const Case cases[] = {
      {"empty input gives the four derived entries", {}, kDerived},
      {"the last value of a name keeps the place of the first",
       {"Path=A", "TEMP=T", "PATH=B"},
       WithDerived({"PATH=B", "TEMP=T"})},
      {"own Windows entries never pass",
       {"SystemRoot=D:\\evil", "windir=D:\\evil", "ComSpec=D:\\evil\\cmd.exe", "PSModulePath=D:\\m", "OS=Windows_NT"},
       WithDerived({"OS=Windows_NT"})},
      {"secrets and client overrides are dropped",
       {"CODEX_HOME=C:\\h", "OPENAI_API_KEY=sk-1", "OPENAI_BASE_URL=https://x", "CODEX_API_KEY=k",
        "CODEX_ACCESS_TOKEN=t", "https_proxy=http://p:8080"},
       WithDerived({"https_proxy=http://p:8080"})},
      {"drive entries, entries without '=' and empty names drop",
       {"=C:=C:\\work", "=ExitCode=00000000", "NOEQUALS", "=", "USERNAME=ana"},
       WithDerived({"USERNAME=ana"})},
      {"every allow-listed name passes as written",
       {"__PSLockdownPolicy=0", "ProgramFiles(x86)=C:\\P86", "userprofile=C:\\Users\\ana"},
       WithDerived({"__PSLockdownPolicy=0", "ProgramFiles(x86)=C:\\P86", "userprofile=C:\\Users\\ana"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterWindowsHelperEnvironment(c.in, R"(C:\Windows)"), c.want) << c.name;
  }
  // Pins the size of the allow list, so adding or removing a name needs a matching change here.
  EXPECT_EQ(helperEnvironmentNames().size(), 39u);
}

TEST(HelperEnvironment, DerivedPathsAreCleaned) {
  // The folder ends in a backslash here, and joining must still give one separator before
  // System32.
  const Env out = filterWindowsHelperEnvironment({}, R"(C:\Windows\)");
  EXPECT_EQ(out[2], R"(ComSpec=C:\Windows\System32\cmd.exe)");
  EXPECT_EQ(out[3], R"(PSModulePath=C:\Windows\System32\WindowsPowerShell\v1.0\Modules)");
}

TEST(HelperEnvironment, FromThisProcessEndsWithTheWindowsFolder) {
  auto env = WindowsHelperEnvironment({"PATH=x", "CODEX_HOME=y"});
  ASSERT_TRUE(env) << env.error().Text();
  // One passed entry plus the four derived ones; CODEX_HOME is dropped. The fatal check keeps the
  // indexing below in range.
  ASSERT_EQ(env->size(), 5u);
  EXPECT_EQ((*env)[0], "PATH=x");
  auto dir = windowsDirectory();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(base::path::win::IsAbs(*dir)) << *dir;
  EXPECT_EQ((*env)[1], "SystemRoot=" + *dir);
}

TEST(PowerShell, PreambleAndSystemCommand) {
  EXPECT_EQ(kPowerShellPreamble.size(), 205u);
  EXPECT_EQ(WindowsPowerShellScript("Get-AppxPackage"), std::string(kPowerShellPreamble) + "Get-AppxPackage");

  auto cmd = WindowsPowerShellCommand("exit 3");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  auto dir = windowsDirectory();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(base::path::win::Equal(cmd->path, *dir + R"(\System32\WindowsPowerShell\v1.0\powershell.exe)"))
      << cmd->path;
  EXPECT_EQ(cmd->args, (Env{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", WindowsPowerShellScript("exit 3")}));
  ASSERT_TRUE(cmd->env);
  // rfind from position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(cmd->env->back().rfind("PSModulePath=", 0), 0u);
}

// A minimal PE image: the DOS header, the file header at pe_offset, and an
// optional header of opt_size bytes.
struct Pe {
  uint32_t pe_offset = 128;
  uint16_t magic = 0x20B;
  uint16_t opt_size = 240;
  uint16_t characteristics = 0x0022;
  uint16_t subsystem = 3;
  size_t truncate_to = 0;  // 0: the whole image
};

// Writes the low byte first, as PE fields are stored; at + 1 must lie inside the string.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}

std::string MakePe(const Pe& p) {
  // With the defaults this is 128 + 24 + 240 = 392 bytes: the header offset, the signature with
  // the file header, and the optional header. The floor of 64 leaves room for the DOS header.
  std::string b(std::max<size_t>(64, p.pe_offset + 24 + p.opt_size), '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The header offset is a 32-bit value at byte 60, written as two halves; 4096 becomes the bytes
  // 00 10 00 00.
  Put16(b, 60, static_cast<uint16_t>(p.pe_offset));
  Put16(b, 62, static_cast<uint16_t>(p.pe_offset >> 16));
  if (p.pe_offset + 24 + 70 <= b.size()) {
    b.replace(p.pe_offset, 4, std::string("PE\0\0", 4));
    Put16(b, p.pe_offset + 4, 0x8664);
    Put16(b, p.pe_offset + 20, p.opt_size);
    Put16(b, p.pe_offset + 22, p.characteristics);
    Put16(b, p.pe_offset + 24, p.magic);
    Put16(b, p.pe_offset + 24 + 68, p.subsystem);
  }
  // Cutting comes last so that the fields can be written into the full image first. With pe_offset
  // 4096 the image has 4360 bytes, 400 remain, and the offset at byte 60 still points past the
  // end.
  if (p.truncate_to) b.resize(p.truncate_to);
  return b;
}

TEST(ConsoleExecutable, ImageTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  std::string mz63 = "MZ" + std::string(61, '\0');
  // Long enough for a DOS header, but its offset field is zero, so a PE signature would be sought
  // at the MZ bytes themselves.
  std::string mz64 = "MZ" + std::string(62, '\0');
  std::string not_pe = MakePe({});
  // Spoils just the first signature byte, at the default offset 128; the other fields stay valid.
  not_pe[128] = 'N';
  // The explicit length of 20 keeps the zero bytes of the literal. The padding brings the file to
  // 80 bytes, so it is not refused merely for being shorter than a DOS header.
  const std::string lnk = std::string("L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46", 20) + std::string(60, '\0');
  // The DLL case adds bit 0x2000 to the default 0x0022, and 0x0020 lacks the executable bit
  // 0x0002. The cut-off case keeps 100 of the 240 optional header bytes that its file header
  // announces.
  const Case cases[] = {
      {"64-bit console", MakePe({}), true},
      {"32-bit console", MakePe({.magic = 0x10B, .opt_size = 224}), true},
      {"63 bytes starting with MZ", mz63, false},
      {"64 bytes starting with MZ but no PE header", mz64, false},
      {"not a PE image", not_pe, false},
      {"console DLL", MakePe({.characteristics = 0x2022}), false},
      {"not marked executable", MakePe({.characteristics = 0x0020}), false},
      {"graphical program", MakePe({.subsystem = 2}), false},
      {"PE header offset outside the file", MakePe({.pe_offset = 4096, .truncate_to = 400}), false},
      {"PE header offset inside the DOS header", MakePe({.pe_offset = 32}), false},
      {"optional header cut off", MakePe({.truncate_to = 128 + 24 + 100}), false},
      {"64-bit form with a 32-bit sized optional header", MakePe({.opt_size = 224}), false},
      {"32-bit form with a short optional header", MakePe({.magic = 0x10B, .opt_size = 200}), false},
      {"unknown optional header magic", MakePe({.magic = 0x107}), false},
      {"shortcut file", lnk, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".exe");
    safeio::testfs::WriteFile(path, c.bytes);
    base::Error err = ValidateConsoleExecutable(path);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // The refusals share one text, so the case name in the message is what tells them apart.
      EXPECT_EQ(err.Text(), kErrCliExecutable) << c.name;
    }
  }
}

// Under Wine every Z: path (the build tree) passes through the drive's own
// link, so accepted files are copies in the temporary folder.
std::string CopyInto(const TempDir& dir, const std::string& from, const std::string& name) {
  const std::string to = dir / name;
  std::filesystem::copy_file(safeio::testfs::FsPath(from), safeio::testfs::FsPath(to));
  return to;
}

TEST(ConsoleExecutable, PathsThatAreNeverAccepted) {
  TempDir dir;
  const std::string fixture = safeio::testfs::Testdata("realdir/console.exe");
  // Proves first that the content is acceptable, so that a refusal of the linked path below comes
  // from the path.
  ASSERT_FALSE(ValidateConsoleExecutable(CopyInto(dir, fixture, "console.exe")));
#ifndef _WIN32
  // The same file is refused below only because of the linked folder.
  ASSERT_FALSE(ValidateConsoleExecutable(fixture));
#endif
  const std::string paths[] = {
      "console.exe",
      "testdata/realdir/console.exe",
      safeio::testfs::Testdata("linkdir/console.exe"),
      R"(\\server\share\codex.exe)",
      dir / "missing.exe",
      dir.path(),
  };
  for (const auto& p : paths) EXPECT_EQ(ValidateConsoleExecutable(p).Text(), kErrCliExecutable) << p;
}

// The test child is a real console program of this build (an ELF file on the
// host, a PE image on Windows).
TEST(ConsoleExecutable, TheBuiltTestChildPasses) {
  TempDir dir;
  const std::string copy = CopyInto(dir, testkit::TestChildPath(), "codex.exe");
  EXPECT_FALSE(ValidateConsoleExecutable(copy));
#ifndef _WIN32
  // hostExecutable needs the owner's execute bit, so removing it alone turns the accepted copy
  // into a refused one.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::remove);
  EXPECT_EQ(ValidateConsoleExecutable(copy).Text(), kErrCliExecutable);
#endif
}

TEST(LimitedBuffer, KeepsTheBoundAndReportsEveryWrite) {
  limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(limitedBuffer::kLimit - 1, 'a')), limitedBuffer::kLimit - 1);
  EXPECT_FALSE(b.Exceeded());
  // One byte of room is left: b is kept and c is dropped, yet the write reports both bytes, so the
  // writer sees no short write.
  EXPECT_EQ(b.Write("bc"), 2u);
  EXPECT_TRUE(b.Exceeded());
  EXPECT_EQ(b.Len(), limitedBuffer::kLimit);
  EXPECT_EQ(b.Bytes().back(), 'b');
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.Len(), limitedBuffer::kLimit);
}

TEST(HelperRun, ChildWritingThreeMebibytesIsNotBlockedOrFailed) {
  base::Command cmd;
  cmd.path = testkit::TestChildPath();
  // 3145728 is three times the 1048576 bytes that are kept. The rest must still be drained for the
  // child to finish, and the excess shows in Exceeded(), not as an error.
  cmd.args = {"bytes", "3145728", "err", "noise"};
  limitedBuffer out;
  HelperRun run = runHelper(base::Context::Background(), "discovery.helper", cmd, &out);
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.process.exit_code, 0);
  EXPECT_EQ(out.Len(), 1048576u);
  EXPECT_TRUE(out.Exceeded());
  EXPECT_EQ(out.Bytes().find_first_not_of('x'), std::string::npos);
}

TEST(HelperRun, ChildGetsTheHelperEnvironmentAndAFailureIsRecorded) {
  base::Command cmd;
  cmd.path = testkit::TestChildPath();
  // cmd.env stays unset, so the values the child prints come from the environment that runHelper
  // supplies. Exit code 4 must appear both in run.process and as run.error.
  cmd.args = {"env", "CODEX_HOME", "env", "WINDIR", "exit", "4"};
  limitedBuffer out;
  auto ctx = base::Context::Background();
  auto collector = std::make_shared<fault::Collector>();
  HelperRun run = runHelper(fault::WithCollector(ctx, collector), "client.daemon-stop", cmd, &out);
  auto dir = windowsDirectory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(out.Bytes(), "<unset>\n" + *dir + "\n");
  EXPECT_EQ(run.process.exit_code, 4);
  ASSERT_TRUE(run.error);
  auto details = collector->Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "client.daemon-stop");
  EXPECT_EQ(details[0].kind, "process");
}

TEST(CurrentSid, ReadableAndStable) {
  auto a = currentSID();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->rfind("S-1-", 0), 0u) << *a;
  // validateScope compares the SID text exactly, so repeated calls must agree.
  EXPECT_EQ(*a, *currentSID());
}

}  // namespace
}  // namespace vq::platform
