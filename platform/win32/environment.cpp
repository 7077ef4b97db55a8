/*
 * Reads the process's environment, command line and current directory through the wide Windows
 * calls and returns them as UTF-8; it also runs work on a thread with a chosen stack size. The
 * variable and directory reads ask for a size first, which counts the terminator, then fill a
 * buffer and cut it to the length returned.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <process.h>

#include "platform/environment.h"
#include "platform/utf8.h"
#include "platform/win32/system_text.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

std::optional<std::string> environment_variable(const char* name) {
  std::u16string wide_name = to_utf16(name);
  auto* wide = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  DWORD size = GetEnvironmentVariableW(wide, nullptr, 0);
  // An empty variable still reports 1, for its terminator, so it comes back as an empty string and
  // not as nothing.
  if (size == 0) return std::nullopt;
  std::u16string value(size, u'\0');
  size = GetEnvironmentVariableW(wide, reinterpret_cast<wchar_t*>(value.data()), size);
  value.resize(size);
  return to_utf8(value);  // nothing for unpaired surrogates
}

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::from_wide(split[i]));
  LocalFree(split);
  return arguments;
}

std::optional<std::string> current_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::nullopt;
  std::u16string path(size, u'\0');
  size = GetCurrentDirectoryW(size, reinterpret_cast<wchar_t*>(path.data()));
  // If the directory has become longer since the first call, the result is the size needed, not a
  // length.
  if (size == 0 || size >= path.size()) return std::nullopt;
  path.resize(size);
  return to_utf8(path);  // nothing for unpaired surrogates
}

Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& work) {
  auto entry = [](void* argument) -> unsigned {
    (*static_cast<const std::function<void()>*>(argument))();
    return 0;
  };
  // The thread gets only the address of `work`, so the wait below must not be dropped.
  auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), entry,
                               const_cast<std::function<void()>*>(&work), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return std::unexpected("_beginthreadex failed");
  win32::UniqueHandle thread(reinterpret_cast<HANDLE>(handle));
  WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace vorla::platform
