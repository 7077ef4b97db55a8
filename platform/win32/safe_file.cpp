/*
 * Reads a whole regular file up to a size limit, and replaces a file so that readers meet either
 * the old content or the new. Reading decides from the opened handle, not from the path, whether
 * the file is regular, so the checks and the bytes concern the same file. Replacing writes a
 * temporary file beside the target, flushes and closes it, asks the caller once more and then
 * renames it over the target. On a failure after its creation the temporary file is deleted.
 */
#include <windows.h>

#include "platform/random.h"
#include "platform/safe_file.h"
#include "platform/win32/handles.h"
#include "platform/win32/regular_file.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

std::string named(const std::filesystem::path& file) { return win32::from_wide(file.wstring()); }

std::unexpected<Error> failure(std::string_view what, const std::filesystem::path& file, DWORD code) {
  return fail(std::string(what) + " " + named(file) + ": " + win32::error_text(code), code);
}

}  // namespace

bool win32::regular_attributes(DWORD attributes, FinalLink final_link) {
  DWORD irregular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  // Where links are allowed the open follows them, so the attributes are the target's and this bit
  // is not tested.
  if (final_link == FinalLink::refuse) irregular |= FILE_ATTRIBUTE_REPARSE_POINT;
  return !(attributes & irregular);
}

// A missing file or folder on the path is an empty optional, not an error; an empty file is an
// empty string.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                     FinalLink final_link) {
  auto not_regular = [&] { return fail("cannot read " + named(file) + ": not a regular file"); };
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target, so that its reparse attribute shows in the check
  // below.
  if (final_link == FinalLink::refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win32::UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, flags, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
    // A folder cannot be opened as a file at all.
    if (DWORD attributes = GetFileAttributesW(file.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return not_regular();
    }
    return failure("cannot read", file, code);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  // Pipes and character devices such as NUL can be opened by path too; they are turned away by
  // their type.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle.get(), &information)) {
    return not_regular();
  }
  if (!win32::regular_attributes(information.dwFileAttributes, final_link)) return not_regular();
  auto too_large = [&] {
    return fail("cannot read " + named(file) + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // Widened before the shift, which would not fit 32 bits: high 1 and low 5 make 4294967301.
  const unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_bytes) return too_large();

  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) return failure("cannot read", file, GetLastError());
    if (n == 0) break;
    // The file is shared for writing and may have grown since its size was taken, so the limit is
    // checked again. Exactly max_bytes still passes.
    if (content.size() + n > max_bytes) return too_large();
    content.append(buffer, n);
  }
  return std::optional<std::string>{std::move(content)};
}

// Returns true once the file is replaced and false when still_current says no, which leaves the
// target untouched. An empty still_current means no condition.
Result<bool> replace_file_if(const std::filesystem::path& file, std::string_view content,
                             const std::function<bool()>& still_current) {
  // Created exclusively under a name nobody can guess, so nothing can be waiting at it.
  std::filesystem::path temporary;
  win32::UniqueHandle handle;
  for (int attempt = 0; !handle || handle.get() == INVALID_HANDLE_VALUE; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix) return std::unexpected(suffix.error());
    temporary = file;
    temporary += L"." + win32::to_wide(*suffix) + L".tmp";
    handle.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // A taken name is tried again with a new suffix, up to four attempts in all; other errors
      // end at once.
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 3)
        return failure("cannot write", file, code);
    }
  }
  DWORD code = ERROR_SUCCESS;
  while (!content.empty() && code == ERROR_SUCCESS) {
    // WriteFile takes a DWORD count, so 0x60000000 bytes go out as 0x40000000 and then 0x20000000
    // if each write is complete.
    DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(handle.get(), content.data(), chunk, &written, nullptr))
      code = GetLastError();
    else
      content.remove_prefix(written);
  }
  // Flushed before the rename, so that the final name does not come to stand for data still in the
  // cache.
  if (code == ERROR_SUCCESS && !FlushFileBuffers(handle.get())) code = GetLastError();
  // The file was opened without sharing, so it must be closed before it can be deleted or renamed.
  handle.reset();
  if (code != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return failure("cannot write", file, code);
  }
  // Asked after the slow writing and right before the rename, so that the answer is as fresh as
  // possible.
  if (still_current && !still_current()) {
    DeleteFileW(temporary.c_str());
    return false;
  }
  // The temporary file lies in the target's folder, so this is a rename within one volume and not
  // a copy.
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return failure("cannot replace", file, error);
  }
  return true;
}

}  // namespace vorla::platform
