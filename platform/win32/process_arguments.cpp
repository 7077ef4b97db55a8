/*
 * Splits the process's own command line by the shell's rules into strings, program name first, and
 * gives an empty list when that fails.
 */
#include <windows.h>

#include <shellapi.h>

#include "platform/process_arguments.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

std::vector<std::string> process_arguments() {
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (!list) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::from_wide(list[i]));
  LocalFree(list);
  return arguments;
}

}  // namespace vorla::platform
