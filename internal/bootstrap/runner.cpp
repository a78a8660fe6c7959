/*
 * Turns a program path and its arguments into one finished result holding output, exit code and
 * error. The three thin entry points all end in commandAtIntent, which checks the context, builds
 * the environment and the command record, and then picks the mutating run or plainRun. In plainRun
 * a second thread runs the child while the calling thread reports progress, so the caller blocks
 * until the child is done. The PowerShell runner sits on the plain path with a time limit of its
 * own; the folder and disk helpers start no child. Failures come back as values, and no state is
 * kept between calls.
 */
#include "internal/bootstrap/runner.hpp"

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/runner_sys.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::bootstrap {

namespace pathn = base::path::native;

namespace {

// The first line appears only after a full period: a child that ends within 15 s reports nothing,
// one that takes 40 s reports at about 15 s and 30 s.
constexpr auto kProgressPeriod = std::chrono::seconds(15);
constexpr auto kOutputGrace = std::chrono::milliseconds(2000);
constexpr auto kPowerShellLimit = std::chrono::seconds(30);

base::Error install() { return ErrBootstrapInstall(); }

// An error can come with a real exit code: a child that ran but is classed as failed keeps its
// status unless the context ended.
runResult plainRun(const base::Context& ctx, const commandRecord& rec, const Progress& progress,
                   std::string_view input) {
  base::Command cmd;
  cmd.path = rec.program;
  // Element 0 of the record is the program itself, which base::Command takes as path, so {program,
  // "-v"} becomes just {"-v"}.
  if (rec.args.size() > 1) cmd.args.assign(rec.args.begin() + 1, rec.args.end());
  cmd.env = rec.env;
  cmd.dir = rec.dir;
  cmd.stdin_data = std::string(input);
  boundedOutput out;
  cmd.stdout_sink = out.Sink();
  cmd.stderr_sink = [](std::string_view) {};
  cmd.drain_grace = kOutputGrace;
  fault::ProcessCapture capture = fault::Observe(ctx, "bootstrap.helper", cmd, true);
  // A problem found while the record was built is reported only here, after the capture exists, so
  // it goes through Finish like other failures; no thread or process has been started yet.
  if (rec.prep) return {"", -1, capture.Finish(rec.prep)};

  // The waiter runs the child; this task keeps the progress line alive.
  std::promise<base::ProcessResult> done;
  auto result = done.get_future();
  // ctx and cmd are captured by reference and must outlive the thread, so the join has to stay
  // ahead of the returns below. The promise can only be moved, and setting it changes the capture,
  // hence the mutable lambda.
  std::thread waiter([&ctx, &cmd, done = std::move(done)]() mutable { done.set_value(base::RunProcess(ctx, cmd)); });
  // The wait doubles as the progress timer: it returns at once when the result is set and
  // otherwise wakes every 15 s.
  while (result.wait_for(kProgressPeriod) != std::future_status::ready) {
    if (progress) progress(kProgressWaiting);
  }
  waiter.join();
  base::ProcessResult res = result.get();
  if (!res.started) {
    if (ctx.Err()) return {"", -1, ErrBootstrapCanceled()};
    return {"", -1, capture.Finish(res)};
  }
  const base::Error c = ctx.Err();
  // An ended context outranks the child's own status, so even a child that exited with 0 is
  // reported as -1.
  const int code = c ? -1 : res.exit_code;
  if (base::Error cls = helperCompletionError(c, res.error, out.Exceeded(), false)) {
    base::ProcessResult failed = res;
    failed.error = base::Join({cls, res.error, c});
    return {"", code, capture.Finish(failed)};
  }
  return {out.Bytes(), code, base::Error()};
}

}  // namespace

runResult command(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                  const Progress& progress, std::string_view input) {
  return commandAt(ctx, program, args, progress, input, "");
}

runResult commandAt(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                    const Progress& progress, std::string_view input, std::string_view dir) {
  return commandAtIntent(ctx, program, args, progress, false, input, dir, "", {});
}

runResult mutatingCommandAt(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                            const Progress& progress, std::string_view input, std::string_view dir,
                            std::string_view root) {
  return commandAtIntent(ctx, program, args, progress, true, input, dir, root, {});
}

// The mutating flag decides both the runner and the form of early errors. root and guardian_args
// reach only the mutating run; a plain run ignores them.
runResult commandAtIntent(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                          const Progress& progress, bool mutating, std::string_view input, std::string_view dir,
                          std::string_view root, const std::vector<std::string>& guardian_args) {
  // Failures ahead of a mutating start are wrapped in updateNotStarted; a plain run gets the bare
  // error.
  if (ctx.Err()) return {"", -1, mutating ? updateNotStarted(ErrBootstrapCanceled()) : ErrBootstrapCanceled()};
  auto env = platform::WindowsHelperEnvironment(base::CurrentEnvironment());
  if (!env) return {"", -1, mutating ? updateNotStarted(install()) : install()};
  commandRecord rec;
  rec.program = std::string(program);
  rec.args.push_back(rec.program);
  rec.args.insert(rec.args.end(), args.begin(), args.end());
  rec.dir = std::string(dir);
  rec.env = std::move(*env);
  // Programs are named by their full path; nothing is looked up on PATH.
  if (!pathn::IsAbs(program) || !sys::isRegularFile(rec.program)) {
    rec.prep = base::Join({install(), base::NewError("bootstrap: program not found")});
  }
  if (mutating) return mutatingCommandWithPipesOptions(ctx, rec, input, progress, root, guardian_args);
  return plainRun(ctx, rec, progress, input);
}

// The script travels on the command line and the data on standard input, so the JSON needs no
// quoting inside the command text. The null progress becomes an empty function, which plainRun
// skips.
base::Result<std::string> powershell(const base::Context& ctx, std::string_view script, std::string_view input_json) {
  auto windows = platform::windowsDirectory();
  if (!windows) return base::Fail(fault::Wrap(kMsgInstall, "bootstrap.system-operation", windows.error()));
  const std::string program =
      pathn::Join(pathn::Join(pathn::Join(pathn::Join(*windows, "System32"), "WindowsPowerShell"), "v1.0"),
                  "powershell.exe");
  auto limited = base::WithTimeout(ctx, kPowerShellLimit);
  runResult r = commandAt(limited.ctx, program,
                          {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", platform::WindowsPowerShellScript(script)},
                          nullptr, input_json, "");
  limited.cancel();
  if (r.error) return base::Fail(fault::Wrap(kMsgInstall, "bootstrap.powershell", r.error));
  std::string out = std::move(r.output);
  // Left in place, the three bytes would stand before the first real character and upset a strict
  // parser: EF BB BF 7B 7D comes back as {}.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

// The product folder is made private first, then a randomly named child is created in it. The
// caller receives the path and nothing here removes the folder later.
base::Result<std::string> privateWork(std::string_view prefix, const platform::Host& host) {
  if (host.LocalAppData.empty()) return base::Fail(install());
  const std::string product = pathn::Join(host.LocalAppData, "veltrasquimore");
  if (base::Error err = safeio::PrivateDir(product)) return base::Fail(base::Join({install(), err}));
  // Only a name that already exists leads to another draw; other failures end the call at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto raw = base::RandomBytes(8);
    if (!raw) return base::Fail(fault::Wrap(kMsgInstall, "bootstrap.system-operation", raw.error()));
    uint64_t n = 0;
    // Folds eight bytes into 64 bits with the first byte highest, so none is shifted out: six zero
    // bytes, then 01 and 02, give 258. The unsigned type keeps bytes from 0x80 up from being
    // sign-extended.
    for (unsigned char c : *raw) n = (n << 8) | c;
    const std::string folder = pathn::Join(product, std::string(prefix) + std::to_string(n));
    auto made = sys::makeNewFolder(folder);
    if (!made) return base::Fail(fault::Wrap(kMsgInstall, "bootstrap.system-operation", made.error()));
    if (!*made) continue;  // the name exists: draw again
    if (base::Error err = safeio::PrivateDir(folder)) return base::Fail(base::Join({install(), err}));
    return folder;
  }
  return base::Fail(fault::Wrap(kMsgInstall, "bootstrap.system-operation", base::NewError("no free folder name")));
}

bool enoughDisk(std::string_view path, uint64_t bytes) {
  auto free = sys::freeBytes(std::string(path));
  // Free space that can't be read counts as too little; exactly the requested amount is enough.
  return free && *free >= bytes;
}

}  // namespace vq::bootstrap
