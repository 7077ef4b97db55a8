/*
 * Runs another program on this process's standard streams and blocks until it ends. The arguments
 * are joined into one command line, as CreateProcessW takes them, and the exit code comes back as
 * the result. Errors are for failures to start, wait or query: a program that ends with code 1 is
 * still a successful Result holding 1.
 */
#include <windows.h>

#include "base/error.h"
#include "platform/process.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"
#include "platform/windows_command_line.h"

namespace vorla::platform {

namespace {

Error last_error() {
  DWORD code = GetLastError();
  return Error(win32::error_text(code), code);
}

}  // namespace

Result<uint32_t> run_and_wait(std::string_view program, std::span<const std::string> arguments) {
  std::wstring application = win32::to_wide(program);
  std::wstring command_line = win32::to_wide(join_windows_command_line(program, arguments));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // A program given with its directory is started as it is; a bare name is left to
  // CreateProcess's search.
  bool has_directory = program.find_first_of("\\/:") != std::string_view::npos;
  // The command line is passed through data() because CreateProcessW may write into it.
  // Inheritance is TRUE so that the standard handles set above work in the child.
  if (!CreateProcessW(has_directory ? application.c_str() : nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &info))
    return std::unexpected(last_error());
  win32::UniqueHandle process{info.hProcess};
  win32::UniqueHandle thread{info.hThread};

  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return std::unexpected(last_error());
  // The wait is over, so 259 (STILL_ACTIVE) here would be the program's real exit code.
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::unexpected(last_error());
  return static_cast<uint32_t>(code);
}

}  // namespace vorla::platform
