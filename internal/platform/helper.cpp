/*
 * Prepares and runs the helper children and checks client executables before use. The Windows
 * folder is the root of the helper setup: it yields the PowerShell path and the derived variables
 * added to the filtered environment. A command then goes through runHelper, which supplies that
 * environment if the command has none, sends standard output to a bounded buffer, and brackets the
 * run with a fault capture. ValidateConsoleExecutable stands apart and judges a file by its opened
 * content, not its name.
 */
#include "internal/platform/helper.hpp"

#include <array>
#include <unordered_map>

#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/pe.hpp"
#include "internal/platform/sys.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

// Names must be in upper case, since the filter upper-cases each entry's name before the lookup; a
// lower-case name here would never match. SYSTEMROOT, WINDIR, COMSPEC and PSMODULEPATH are left
// out on purpose of the derived values: listing them would allow duplicates.
const std::vector<std::string_view>& helperEnvironmentNames() {
  static const std::vector<std::string_view> names = {
      "ALLUSERSPROFILE",  "APPDATA",        "COMMONPROGRAMFILES",
      "COMMONPROGRAMFILES(X86)", "COMMONPROGRAMW6432", "COMPUTERNAME",
      "HOMEDRIVE",        "HOMEPATH",       "LOCALAPPDATA",
      "LOGONSERVER",      "NUMBER_OF_PROCESSORS", "OS",
      "PATH",             "PATHEXT",        "PROCESSOR_ARCHITECTURE",
      "PROCESSOR_ARCHITEW6432", "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL",
      "PROCESSOR_REVISION", "PROGRAMDATA",  "PROGRAMFILES",
      "PROGRAMFILES(X86)", "PROGRAMW6432",  "PUBLIC",
      "SESSIONNAME",      "SYSTEMDRIVE",    "TEMP",
      "TMP",              "USERDNSDOMAIN",  "USERDOMAIN",
      "USERDOMAIN_ROAMINGPROFILE", "USERNAME", "USERPROFILE",
      "HTTP_PROXY",       "HTTPS_PROXY",    "ALL_PROXY",
      "NO_PROXY",         "PSEXECUTIONPOLICYPREFERENCE", "__PSLOCKDOWNPOLICY",
  };
  return names;
}

std::vector<std::string> filterWindowsHelperEnvironment(const std::vector<std::string>& environment,
                                                        std::string_view windows_dir) {
  static const std::unordered_map<std::string, bool> allowed = [] {
    std::unordered_map<std::string, bool> m;
    for (auto n : helperEnvironmentNames()) m.emplace(std::string(n), true);
    return m;
  }();
  std::vector<std::string> out;
  out.reserve(environment.size() + 4);
  // Maps an upper-cased name to its index in out. "Path=a", "TEMP=t", "PATH=b" gives "PATH=b",
  // "TEMP=t": the later entry replaces the first in its slot, with its own spelling.
  std::unordered_map<std::string, size_t> position;
  for (const auto& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // "=C:=C:\x" has an empty name part and drops here.
    std::string name = base::ToUpperAscii(std::string_view(entry).substr(0, eq));
    if (!allowed.contains(name)) continue;
    auto [it, fresh] = position.emplace(std::move(name), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  namespace wp = base::path::win;
  const std::string system32 = wp::Join(windows_dir, "System32");
  out.push_back("SystemRoot=" + std::string(windows_dir));
  out.push_back("WINDIR=" + std::string(windows_dir));
  out.push_back("ComSpec=" + wp::Join(system32, "cmd.exe"));
  out.push_back("PSModulePath=" + wp::Join(system32, "WindowsPowerShell\\v1.0\\Modules"));
  return out;
}

base::Result<std::string> windowsDirectory() {
  auto dir = sys::windowsFolder();
  // The result is joined into program and module paths, and a relative folder would make those
  // depend on the current directory.
  if (!dir || !base::path::win::IsAbs(*dir)) return base::Fail(std::string(kErrHelperEnv));
  return dir;
}

base::Result<std::vector<std::string>> WindowsHelperEnvironment(const std::vector<std::string>& environment) {
  auto dir = windowsDirectory();
  if (!dir) return base::Fail(dir.error());
  return filterWindowsHelperEnvironment(environment, *dir);
}

std::string WindowsPowerShellScript(std::string_view script) {
  std::string out(kPowerShellPreamble);
  out.append(script);
  return out;
}

// The folder is read once and used for both the program path and the environment, so the two
// cannot disagree.
base::Result<base::Command> WindowsPowerShellCommand(std::string_view script) {
  auto dir = windowsDirectory();
  if (!dir) return base::Fail(dir.error());
  base::Command cmd;
  cmd.path = base::path::win::Join(*dir, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  cmd.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", WindowsPowerShellScript(script)};
  cmd.env = filterWindowsHelperEnvironment(base::CurrentEnvironment(), *dir);
  return cmd;
}

base::Error ValidateConsoleExecutable(std::string_view path) {
  const base::Error refused = base::NewError(std::string(kErrCliExecutable));
  if (!base::path::native::IsAbs(path)) return refused;
  if (safeio::CheckPath(path)) return refused;
  const std::string cleaned = safeio::sys::Clean(path);
  auto file = safeio::sys::File::OpenRead(cleaned);
  if (!file) return refused;
  // Size and type come from the open handle, so they describe the same file whose bytes are read
  // next. 64 bytes is the length of the DOS header that starts a PE file.
  auto st = file->Fstat();
  if (!st || !st->regular || st->size < 64) return refused;
  std::array<char, 4> head{};
  auto got = file->ReadAt(0, head.data(), head.size());
  if (!got || *got != head.size()) return refused;
  // Must come before the MZ test, because an ELF file accepted on POSIX builds does not start with
  // those letters.
  if (sys::hostExecutable(cleaned, std::string_view(head.data(), head.size()))) return {};
  if (head[0] != 'M' || head[1] != 'Z') return refused;
  // Reads exactly n bytes, looping over partial reads. Zero bytes means the end of the file and
  // has to be an error, or the loop would never finish.
  auto read = [&](uint64_t offset, char* out, size_t n) -> base::Error {
    while (n > 0) {
      auto r = file->ReadAt(offset, out, n);
      if (!r) return r.error();
      if (*r == 0) return base::NewError("pe: short read");
      offset += *r;
      out += *r;
      n -= *r;
    }
    return {};
  };
  auto headers = ReadPeHeaders(base::Context::Background(), read, st->size);
  if (!headers || !ConsoleExecutable(*headers)) return refused;
  return {};
}

size_t limitedBuffer::Write(std::string_view bytes) {
  // Cannot wrap below zero, because the buffer never grows past kLimit. With 1048570 bytes held, a
  // write of 10 keeps 6, sets exceeded and still returns 10; a write that fills the buffer exactly
  // does not set it.
  const size_t room = kLimit - buffer.size();
  if (bytes.size() > room) {
    buffer.append(bytes.substr(0, room));
    exceeded = true;
  } else {
    buffer.append(bytes);
  }
  return bytes.size();
}

base::OutputSink limitedBuffer::Sink() {
  return [this](std::string_view chunk) { Write(chunk); };
}

HelperRun runHelper(const base::Context& ctx, std::string_view operation, base::Command cmd, limitedBuffer* out,
                    std::chrono::milliseconds drain_grace) {
  HelperRun run;
  // An environment the command already carries is kept as it is. If the default one cannot be
  // built, the function returns before starting anything, and process stays at its default value.
  if (!cmd.env) {
    auto env = WindowsHelperEnvironment(base::CurrentEnvironment());
    if (!env) {
      run.error = env.error();
      return run;
    }
    cmd.env = std::move(*env);
  }
  // Replaces any sinks the caller had set on the command; without a buffer, standard output gets
  // an empty sink.
  cmd.stdout_sink = out ? out->Sink() : base::OutputSink{};
  cmd.stderr_sink = {};
  cmd.drain_grace = drain_grace;
  // Called after the sinks and grace are set and before the run, so the capture sees the final
  // command. Finish needs the process result and so comes last.
  fault::ProcessCapture capture = fault::Observe(ctx, operation, cmd, false);
  run.process = base::RunProcess(ctx, cmd);
  run.error = capture.Finish(run.process);
  return run;
}

}  // namespace vq::platform
