// The standalone client on POSIX (sandbox runs and tests): a detached session
// of its own with the explicit environment; nothing is waited for.
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/setup/launch.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

base::Error LaunchCLI(const base::Context& ctx, std::string_view exe, std::string_view dir,
                      const std::vector<std::string>& env) {
  if (ctx.Done()) return base::NewError(std::string(text::kErrCLILaunchCanceled));
  if (!base::path::posix::IsAbs(exe) || !base::path::posix::IsAbs(dir)) {
    return base::NewError(std::string(text::kErrCLILaunchPath));
  }
  if (exe.find('\0') != std::string_view::npos) return base::NewError(std::string(text::kErrCLILaunchExe));
  if (dir.find('\0') != std::string_view::npos) return base::NewError(std::string(text::kErrCLILaunchDir));
  auto block = WindowsEnvironment(env);  // the same refusals on both systems
  if (!block) return block.error();
  const std::string path(exe);
  const std::string folder(dir);
  std::vector<char*> envp;
  std::vector<std::string> entries = env;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A double fork: the grandchild runs in its own session, the child is reaped at once.
  const pid_t child = fork();
  if (child < 0) return fault::Wrap(text::kErrCLILaunchFailed, "client-launch.cli", base::LastErrnoError("fork"));
  if (child == 0) {
    if (setsid() < 0 || fork() != 0) _exit(0);
    if (chdir(folder.c_str()) != 0) _exit(127);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  (void)waitpid(child, &status, 0);  // the intermediate child only; its exit says nothing of the client
  return {};
}

}  // namespace vq::setup
