/*
 * Gives the installer its Windows footing: a folder to put files in, the program's own path and
 * arguments, two system folders, and the launch itself. InstallerFolder::create makes a new
 * directory and hands back the object whose methods work below that path. Failures of system calls
 * go through the thread's last error into a Result, so the code has to be read before another call
 * can overwrite it. start_installer hands over to the shell, and exit_now ends the process after
 * flushing its output.
 */
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "platform/installer.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> last_error() {
  const DWORD code = GetLastError();
  return fail(win32::error_text(code), code);
}

std::filesystem::path below(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::filesystem::path(win32::to_wide(name));
}

}  // namespace

// Nothing beyond the path: the folder lies in the user's own temporary folder, which others cannot enter.
struct InstallerFolder::Native {};

InstallerFolder::InstallerFolder(std::filesystem::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
// Defaulted here, where Native is a complete type: unique_ptr needs that to delete it.
InstallerFolder::~InstallerFolder() = default;

// CreateDirectoryW fails on a name that exists, so a returned folder was made by this call and not
// taken over.
Result<std::unique_ptr<InstallerFolder>> InstallerFolder::create(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return last_error();
  return std::make_unique<InstallerFolder>(path, std::make_unique<Native>());
}

Result<> InstallerFolder::make_folder(std::string_view name) {
  if (!CreateDirectoryW(below(path_, name).c_str(), nullptr)) return last_error();
  return {};
}

// The caller's fill produces the content and passes it on piece by piece. CREATE_NEW refuses an
// existing file, and share mode 0 keeps others from opening it during the writing.
Result<> InstallerFolder::write_file(std::string_view name, const Fill& fill) {
  win32::UniqueHandle file(
      CreateFileW(below(path_, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return last_error();
  DWORD error = 0;
  auto filled = fill([&](std::span<const uint8_t> piece) {
    // The error is kept outside the lambda: after a failed write, later pieces skip this loop and
    // the first code is the one reported.
    while (error == 0 && !piece.empty()) {
      // WriteFile counts in a DWORD, so large pieces are cut: 2.5 GiB goes out as 1, 1 and 0.5 GiB
      // if each write is complete.
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      // Zero bytes written counts as a failure, since the piece would never shrink and the loop
      // would not end.
      if (!WriteFile(file.get(), piece.data(), size, &written, nullptr) || written == 0)
        error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
      else
        piece = piece.subspan(written);
    }
  });
  if (!filled) return filled;
  // Closed by hand, because an error on closing would be lost in the handle's destructor; release
  // keeps that destructor from closing it again.
  if (error == 0 && !CloseHandle(file.release())) error = GetLastError();
  if (error != 0) return fail(win32::error_text(error), error);
  return {};
}

Result<std::vector<std::string>> InstallerFolder::names() const {
  std::error_code error;
  std::vector<std::string> names;
  // A failed open or increment sets error, which ends the loop and is told apart from a normal end
  // below.
  for (std::filesystem::directory_iterator entries(path_, error), end; !error && entries != end;
       entries.increment(error))
    names.push_back(win32::from_wide(entries->path().filename().wstring()));
  if (error) return fail(error.message(), error.value());
  return names;
}

void remove_installer_folder(const std::filesystem::path&) {}

Result<std::filesystem::path> program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error();
    // A truncated path returns the full buffer size, so only a smaller length is a whole path. The
    // buffer grows 260, 520, 1040 and so on.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> launch_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (!argv) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::from_wide(argv[i]));
  // CommandLineToArgvW allocates the array and its strings as one block, so one LocalFree releases
  // them after the copying.
  LocalFree(argv);
  return arguments;
}

Result<std::filesystem::path> temporary_folder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  // On success the length leaves out the NUL, so 261 characters just fit the buffer of 262. A
  // larger value is the size needed, and the buffer holds no path.
  if (length == 0 || length > MAX_PATH + 1) return last_error();
  return std::filesystem::path(std::wstring(buffer, length));
}

Result<std::filesystem::path> system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return last_error();
  return std::filesystem::path(std::wstring(buffer, length));
}

Result<> start_installer(const InstallerLaunch& launch) {
  const std::wstring file = launch.file.wstring();
  const std::wstring parameters = win32::to_wide(launch.parameters);
  // Its outcome is not seen: the process ends right after, whatever it returned.
  (void)ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), nullptr, SW_SHOW);
  return {};
}

// ExitProcess does not return and the callers' stack objects are not destroyed, so buffered text
// is flushed first.
void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vorla::platform
