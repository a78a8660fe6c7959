// Windows only: the registry work of UserStore on any key, so tests can point
// it at a scratch key instead of the user's Environment key.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include "internal/environment/environment.hpp"

namespace vq::environment::registry {

base::Result<Values> ReadKey(HKEY root, const wchar_t* subkey);
base::Error SetKey(HKEY root, const wchar_t* subkey, std::string_view name, const Value& expected,
                   const Value& desired);

}  // namespace vq::environment::registry

#endif
