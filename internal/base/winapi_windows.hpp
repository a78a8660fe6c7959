// Windows only: functions outside the loader's known DLLs are bound at run
// time from the system folder, never from beside the program.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/syserror.hpp"

namespace vq::base::win {

// LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), kept for the life
// of the process; nullptr when it cannot be loaded.
HMODULE SystemLibrary(const wchar_t* dll);

// The named function of a system DLL, or nullptr.
template <class Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  HMODULE m = SystemLibrary(dll);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// FormatMessage text of a Windows error code, trimmed.
std::string ErrorText(DWORD code);

// A SystemError carrying a Windows error code: "<operation>: <ErrorText(code)>".
Error WinError(std::string_view operation, DWORD code);
// The same for GetLastError().
Error LastWinError(std::string_view operation);

}  // namespace vq::base::win

#endif
