/*
 * Finds the user's known folders and reserves file names that are not yet taken. System failures
 * are returned with both their text and their code. A reserved name is an empty file left on disk,
 * closed again by the time the caller has its path.
 */
#include <shlobj.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> os_failure(DWORD error) { return fail(win32::error_text(error), error); }

vorla::Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  // Owned before the check, so the block is freed on the failure path too.
  win32::CoTaskMemPtr<wchar_t> path(raw);
  if (FAILED(result) || !path) return fail(win32::error_text(static_cast<DWORD>(result)), result);
  return std::filesystem::path(path.get());
}

}  // namespace

vorla::Result<std::filesystem::path> roaming_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

vorla::Result<std::filesystem::path> downloads_folder() { return known_folder(FOLDERID_Downloads); }

vorla::Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& name) {
  constexpr int MAX_TRIES = 1000;
  for (int n = 0; n < MAX_TRIES; ++n) {
    std::filesystem::path file = folder / name;
    if (n > 0) {
      // With n = 2, "report.pdf" becomes "report (2).pdf"; building on `name` each time keeps the
      // numbers from piling up.
      file.replace_filename(name.stem().wstring() + L" (" + std::to_wstring(n) + L")" + name.extension().wstring());
    }
    // CREATE_NEW tests and creates in one step, so two callers cannot both get the same name.
    win32::UniqueHandle handle(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() != INVALID_HANDLE_VALUE) return file;
    if (DWORD error = GetLastError(); error != ERROR_FILE_EXISTS) return os_failure(error);
  }
  return fail("no free name for " + win32::from_wide(name.wstring()) + " in " + win32::from_wide(folder.wstring()));
}

}  // namespace vorla::platform
