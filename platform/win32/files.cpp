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
      file.replace_filename(name.stem().wstring() + L" (" + std::to_wstring(n) + L")" + name.extension().wstring());
    }
    win32::UniqueHandle handle(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() != INVALID_HANDLE_VALUE) return file;
    if (DWORD error = GetLastError(); error != ERROR_FILE_EXISTS) return os_failure(error);
  }
  return fail("no free name for " + win32::from_wide(name.wstring()) + " in " + win32::from_wide(folder.wstring()));
}

vorla::Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  // One fixed name: a temporary file that a crash left behind is simply overwritten next time.
  std::filesystem::path temporary = file;
  temporary += L".tmp";
  {
    win32::UniqueHandle handle(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
    auto abandon = [&](DWORD error) {
      handle.reset();
      DeleteFileW(temporary.c_str());
      return os_failure(error);
    };
    while (!content.empty()) {
      DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
      DWORD written = 0;
      if (!WriteFile(handle.get(), content.data(), chunk, &written, nullptr)) return abandon(GetLastError());
      content.remove_prefix(written);
    }
    if (!FlushFileBuffers(handle.get())) return abandon(GetLastError());
  }
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return os_failure(error);
  }
  return {};
}

}  // namespace vorla::platform
