/*
 * Loads system DLLs by name from the system folder and turns Windows error codes into errors with
 * readable text. Loaded modules sit in one process-wide cache under a mutex. The error functions
 * form a chain: the last-error form reads the thread's code, and the text lookup supplies the
 * message.
 */
#include "internal/base/winapi_windows.hpp"

#include <map>
#include <mutex>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"

namespace vq::base::win {

HMODULE SystemLibrary(const wchar_t* dll) {
  static std::mutex mu;
  // Allocated once and never deleted, so a lookup during static destruction still finds a live
  // map.
  static std::map<std::wstring, HMODULE>* cache = new std::map<std::wstring, HMODULE>();
  std::lock_guard<std::mutex> lk(mu);
  std::wstring key(dll);
  for (auto& c : key) c = static_cast<wchar_t>(towlower(c));
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A failed load is retried next time: it may be a transient failure.
  if (m) (*cache)[key] = m;
  return m;
}

std::string ErrorText(DWORD code) {
  UniqueLocal<wchar_t*> buf;
  // IGNORE_INSERTS is needed because no arguments are passed for placeholders such as %1 in a
  // system message.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(buf.Put()), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf.Get(), n));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error WinError(std::string_view operation, DWORD code) {
  return Error(std::make_shared<SystemError>(std::string(operation), static_cast<long>(code), ErrorText(code)));
}

// Call it straight after the failing function, since another Windows call may replace the thread's
// last error.
Error LastWinError(std::string_view operation) { return WinError(operation, GetLastError()); }

}  // namespace vq::base::win
