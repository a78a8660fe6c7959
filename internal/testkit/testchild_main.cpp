// The vq_testchild program; its steps are described in testchild.hpp.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
// Passed to posix_spawn, so that copies of this program get our environment.
extern char** environ;
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
std::string Narrow(const wchar_t* w) {
  // With length -1 the count includes the closing NUL: L"ab" gives n = 3 and a string of 2. 0
  // means the conversion failed and yields "".
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring Widen(std::string_view s) {
  // The length is given, so here the count has no NUL in it, unlike in Narrow.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
// Repeats until all is written, as one call may take only part. An error ends it silently, and n
// == 0 does too, since the loop would otherwise not advance.
void WriteTo(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}
void Out(std::string_view s) { WriteTo(STD_OUTPUT_HANDLE, s); }
void Err(std::string_view s) { WriteTo(STD_ERROR_HANDLE, s); }
void Echo() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) Out(std::string_view(buf, n));
}
// The arguments of main are in the local code page and may have lost characters, so the wide
// command line is split again and turned into UTF-8.
std::vector<std::string> Args(int, char**) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(w[i]));
  LocalFree(w);
  return out;
}
std::string Env(const std::string& name) {
  std::wstring wn = Widen(name);
  // This call returns the size with the closing NUL, the second one the length without it: "ab"
  // gives 3, then 2. A variable that is set but empty gives 1 here and so is told apart from an
  // unset one.
  DWORD n = GetEnvironmentVariableW(wn.c_str(), nullptr, 0);
  if (n == 0) return "<unset>";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wn.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v.c_str());
}
// A copy of this program running `steps`, holding our stdout and stderr;
// its process id.
unsigned long Grandchild(const std::vector<std::string>& steps) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  // The quotes keep a step that contains spaces together as one argument.
  for (const auto& step : steps) line += L" \"" + Widen(step) + L"\"";
  // Passing TRUE to CreateProcessW hands down just those handles that are marked inheritable, so
  // ours are marked first.
  for (DWORD h : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CREATE_NO_WINDOW keeps a console window from appearing for the copy.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    Err("grandchild: CreateProcessW failed\n");
    std::exit(125);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}
void QuietGrandchild(const std::string& ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + Widen(ms);
  // Without this the system hands a console child our standard handles.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi{};
  // FALSE here means that none of our handles reach the copy, so a reader of our pipes sees their
  // end when we exit, though the copy still sleeps.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    Err("quietchild: CreateProcessW failed\n");
    std::exit(125);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
#else
void WriteTo(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // Ends quietly on an error; callers are not told that output was lost.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
void Out(std::string_view s) { WriteTo(1, s); }
void Err(std::string_view s) { WriteTo(2, s); }
void Echo() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    Out(std::string_view(buf, static_cast<size_t>(n)));
  }
}
std::vector<std::string> Args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "<unset>";
}
// A copy of this program running `steps`, holding our stdout and stderr;
// its process id.
unsigned long Grandchild(std::vector<std::string> steps) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data()};
  for (auto& step : steps) argv.push_back(step.data());
  argv.push_back(nullptr);
  pid_t pid;
  // With no file actions the copy keeps our open descriptors, stdout and stderr among them, so
  // their pipes stay open as long as it runs.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    Err("grandchild: posix_spawn failed\n");
    std::exit(125);
  }
  return static_cast<unsigned long>(pid);
}
void QuietGrandchild(const std::string& ms) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string mode = "sleep";
  char* argv[] = {self.data(), mode.data(), const_cast<char*>(ms.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Run in the copy before the program starts: descriptors 0 to 2 are opened anew on /dev/null,
  // which takes the place of our pipes.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    Err("quietchild: posix_spawn failed\n");
    std::exit(125);
  }
}
#endif

// Short lines without pause until stdout fails (its reader is gone).
void Flood() {
  std::string block;
  // The block is built once from whole lines and then written again and again, so the numbers
  // start over with each block.
  for (int i = 0; block.size() < 65536; ++i) block += "flood line " + std::to_string(i) + "\n";
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  for (;;) {
    DWORD n = 0;
    if (!WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) return;
  }
#else
  for (;;) {
    if (::write(1, block.data(), block.size()) < 0) return;
  }
#endif
}

// Append mode keeps the ids of earlier steps, and binary mode keeps the line end a single line
// feed on Windows. Failing to open the file exits with 125, as a failed spawn does.
void AppendPid(const std::string& file, unsigned long pid) {
#ifdef _WIN32
  FILE* f = _wfopen(Widen(file).c_str(), L"ab");
#else
  FILE* f = std::fopen(file.c_str(), "ab");
#endif
  if (!f) {
    Err("vq_testchild: cannot open " + file + "\n");
    std::exit(125);
  }
  std::fprintf(f, "%lu\n", pid);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a = Args(argc, argv);
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& step = a[i];
    // Takes the value after the current step and moves i onto it, so the loop goes on behind it.
    // `step` still refers to the step's name, which the message needs. A missing value exits with
    // 124, the code for a wrong step list.
    auto param = [&]() -> std::string {
      if (i + 1 >= a.size()) {
        Err("vq_testchild: " + step + " needs a value\n");
        std::exit(124);
      }
      return a[++i];
    };
    if (step == "out") {
      Out(param());
    } else if (step == "err") {
      Err(param());
    } else if (step == "bytes") {
      unsigned long long left = std::stoull(param());
      const std::string chunk(65536, 'x');
      // Written in pieces of at most 65536, so a large N needs little memory: 150000 goes out as
      // 65536, 65536 and 18928.
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(left, chunk.size()));
        Out(std::string_view(chunk).substr(0, n));
        left -= n;
      }
    } else if (step == "echo") {
      Echo();
    } else if (step == "env") {
      Out(Env(param()) + "\n");
    } else if (step == "cwd") {
      #ifdef _WIN32
      Out(Narrow(std::filesystem::current_path().wstring().c_str()) + "\n");
#else
      Out(std::filesystem::current_path().string() + "\n");
#endif
    } else if (step == "args") {
      // Uses up the rest of the list, so words that look like steps are printed, not run.
      for (++i; i < a.size(); ++i) {
        Out(a[i]);
        // The length is given because a view made from "\0" alone would be empty.
        Out(std::string_view("\0", 1));
      }
    } else if (step == "sleep") {
      std::string v = param();
      if (v == "forever") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(v)));
    } else if (step == "closeout") {
      std::fflush(stdout);
#ifdef _WIN32
      // Wine's C runtime holds a duplicate of the handle for its stdout.
      HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
      std::fclose(stdout);
      CloseHandle(h);
      // Keeps later steps from picking up the closed handle as their stdout.
      SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
#else
      ::close(1);
#endif
    } else if (step == "grandchild") {
      Grandchild({"sleep", param()});
    } else if (step == "grandchildpid") {
      // FILE is taken in a statement of its own: two param() calls among one call's arguments
      // could run in either order and swap the values.
      const std::string file = param();
      AppendPid(file, Grandchild({"sleep", param()}));
    } else if (step == "flood") {
      Flood();
    } else if (step == "quietchild") {
      QuietGrandchild(param());
    } else if (step == "exit") {
      std::fflush(nullptr);
      return std::stoi(param());
    } else {
      // Unknown steps are found when their turn comes, so the steps before them have already run.
      Err("vq_testchild: unknown step " + step + "\n");
      return 124;
    }
  }
  return 0;
}
