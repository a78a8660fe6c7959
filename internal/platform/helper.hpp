// What every helper child of the setup program shares: the small allow-listed
// environment, the Windows PowerShell preamble and command, the bounded output
// buffer and the run conventions (hidden, no console, drain grace, capture),
// plus the check that a path names a real console executable and the SID of
// the current user.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace vq::platform {

// The 39 names (upper case) that pass into a helper environment.
const std::vector<std::string_view>& helperEnvironmentNames();

// The allow-listed entries of `environment` (names compared upper-cased; the
// last value of a name takes the place of its first), then SystemRoot, WINDIR,
// ComSpec and PSModulePath derived from `windows_dir`.
std::vector<std::string> filterWindowsHelperEnvironment(const std::vector<std::string>& environment,
                                                        std::string_view windows_dir);

// The Windows folder; E_HELPER_ENV when it cannot be read or is not absolute.
// (POSIX builds have none; they name the usual C:\Windows so that helper
// environments keep their shape in sandbox runs.)
base::Result<std::string> windowsDirectory();

// filterWindowsHelperEnvironment over the Windows folder; E_HELPER_ENV.
base::Result<std::vector<std::string>> WindowsHelperEnvironment(const std::vector<std::string>& environment);

// Put in front of every PowerShell script (205 bytes).
inline constexpr std::string_view kPowerShellPreamble =
    "$env:PSModulePath=[System.IO.Path]::Combine($PSHOME,'Modules'); "
    "[Console]::InputEncoding=New-Object System.Text.UTF8Encoding($false); "
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false); ";

std::string WindowsPowerShellScript(std::string_view script);

// The one way a script runs: the system powershell.exe (never one on PATH)
// with -NoLogo -NoProfile -NonInteractive -Command and the wrapped script, in
// the helper environment of this process. E_HELPER_ENV.
base::Result<base::Command> WindowsPowerShellCommand(std::string_view script);

// Nothing, or the one E_CLI_EXECUTABLE error: the path must be absolute, pass
// safeio::CheckPath and name a regular file of at least 64 bytes that is a
// PE executable (not a DLL) for the console subsystem. On POSIX builds an
// executable ELF file also passes, so that host tests can run the fake
// client.
base::Error ValidateConsoleExecutable(std::string_view path);

// The token user of this process as a string SID ("S-1-5-21-..."; on POSIX
// "S-1-22-1-<uid>"). E_IDENTITY.
base::Result<std::string> currentSID();

// The program file of this process (the activation child is a copy of it).
base::Result<std::string> OwnExecutable();

// Output kept from a child: at most 1 MiB. A write never fails and never
// blocks the child; what does not fit is dropped and `exceeded` is set.
class limitedBuffer {
 public:
  static constexpr size_t kLimit = 1048576;

  // Always reports the whole input as written.
  size_t Write(std::string_view bytes);
  size_t Len() const { return buffer.size(); }
  const std::string& Bytes() const { return buffer; }
  bool Exceeded() const { return exceeded; }
  // A sink that writes here (the buffer must outlive the run).
  base::OutputSink Sink();

 private:
  std::string buffer;
  bool exceeded = false;
};

// One helper child run by the shared conventions: hidden without a console
// window, the helper environment when the command brings none (never the
// inherited one), standard error only into the capture's tail, standard
// output into `out` when given, the drain grace after exit or kill, and a
// failure record under `operation` through fault::Observe.
struct HelperRun {
  base::ProcessResult process;
  base::Error error;  // the capture's error (E_HELPER_ENV when nothing started)
};
inline constexpr std::chrono::milliseconds kHelperDrainGrace{2000};
inline constexpr std::chrono::milliseconds kActivationDrainGrace{1000};
HelperRun runHelper(const base::Context& ctx, std::string_view operation, base::Command cmd, limitedBuffer* out,
                    std::chrono::milliseconds drain_grace = kHelperDrainGrace);

}  // namespace vq::platform
