// CreateProcessW of the standalone client: a visible console of its own, a
// new process group, the explicit environment, no inherited handles.
#include <windows.h>

#include "cmd/setup/launch.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

namespace {

// CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT
constexpr DWORD kLaunchFlags = 0x610;

}  // namespace

base::Error LaunchCLI(const base::Context& ctx, std::string_view exe, std::string_view dir,
                      const std::vector<std::string>& env) {
  if (ctx.Done()) return base::NewError(std::string(text::kErrCLILaunchCanceled));
  if (!base::path::win::IsAbs(exe) || !base::path::win::IsAbs(dir)) {
    return base::NewError(std::string(text::kErrCLILaunchPath));
  }
  const std::string cmdline = base::QuoteWindowsArg(exe);
  if (exe.find('\0') != std::string_view::npos) return base::NewError(std::string(text::kErrCLILaunchExe));
  if (cmdline.find('\0') != std::string::npos) return base::NewError(std::string(text::kErrCLILaunchArgument));
  if (dir.find('\0') != std::string_view::npos) return base::NewError(std::string(text::kErrCLILaunchDir));
  auto block = WindowsEnvironment(env);
  if (!block) return block.error();
  std::wstring app = base::Widen(exe);
  std::wstring line = base::Widen(cmdline);
  std::wstring folder = base::Widen(dir);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, kLaunchFlags, block->data(),
                      folder.c_str(), &si, &pi)) {
    return fault::Wrap(text::kErrCLILaunchFailed, "client-launch.cli", base::win::LastWinError("CreateProcessW"));
  }
  // The setup never waits for the client: both handles go at once.
  base::win::UniqueHandle process(pi.hProcess);
  base::win::UniqueHandle thread(pi.hThread);
  return {};
}

}  // namespace vq::setup
