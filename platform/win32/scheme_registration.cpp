// The per-user registration under HKEY_CURRENT_USER\Software\Classes, checked through the merged
// classes view that the shell itself consults.
#include <windows.h>

#include <vector>

#include "platform/scheme_layout.h"
#include "platform/scheme_registration.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> os_failure(DWORD code) { return fail(win32::error_text(code), static_cast<int64_t>(code)); }

// An empty name writes the key's default value, which the registry API addresses by a null name.
// The size is in bytes and includes the NUL: "abc" is stored as (3 + 1) * 2 = 8 bytes.
// is_scheme_registered compares with the NUL included, so the two must stay alike.
Result<> set_string(HKEY key, const std::string& name, const std::string& data) {
  std::wstring wide_name = win32::to_wide(name);
  std::wstring wide_data = win32::to_wide(data);
  LSTATUS status = RegSetValueExW(key, name.empty() ? nullptr : wide_name.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide_data.c_str()),
                                  static_cast<DWORD>((wide_data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return os_failure(static_cast<DWORD>(status));
  return {};
}

// Deletes `path` and everything below it under `root` when it can be opened for reading there.
Result<> delete_tree_if_present(HKEY root, const std::wstring& path) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return {};
  RegCloseKey(raw);
  LSTATUS status = RegDeleteTreeW(root, path.c_str());
  // The key may have vanished since it was opened above, which is as good as deleting it.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return os_failure(static_cast<DWORD>(status));
  return {};
}

}  // namespace

// Worked out on the first call and kept for the life of the process, an error included.
// Registering and checking both build the command from this one path, so they compare equal
// however the program was started.
Result<std::string> canonical_executable_path() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::wstring module(MAX_PATH, L'\0');
    while (true) {
      DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
      if (length == 0) return os_failure(GetLastError());
      // A length equal to the buffer size means a truncated path; the buffer is doubled and the
      // call repeated.
      if (length < module.size()) {
        module.resize(length);
        break;
      }
      module.resize(module.size() * 2);
    }
    // Access 0 is enough to ask for the final path and needs no right to read the content. Sharing
    // everything avoids conflicts with other users of the file.
    win32::UniqueHandle file(CreateFileW(module.c_str(), 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
    std::wstring final_path(MAX_PATH, L'\0');
    while (true) {
      DWORD length = GetFinalPathNameByHandleW(file.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length == 0) return os_failure(GetLastError());
      // On success the length leaves out the NUL; when the buffer is too small it is the size
      // needed with it. A path of 300 characters first returns 301, then 300 in a buffer of 301,
      // which passes this test.
      if (length < final_path.size()) {
        final_path.resize(length);
        break;
      }
      final_path.resize(length);  // the size needed, with its terminating NUL
    }
    // With VOLUME_NAME_DOS the path comes back in the extended form that starts with \\?\, which
    // must not end up in the registered command.
    return scheme::without_extended_prefix(win32::from_wide(final_path));
  }();
  return path;
}

// Writes the values of registry_layout in their order. Existing keys are opened and their values
// overwritten, so registering again brings an old entry up to date.
Result<> register_scheme(const SchemeOwner& owner, std::string_view scheme) {
  auto executable = canonical_executable_path();
  if (!executable) return std::unexpected(executable.error());
  win32::UniqueKey key;
  std::string open_path;
  for (const auto& value : scheme::registry_layout(scheme, owner.identifier, *executable)) {
    // Neighbouring values of the same key share one open handle; a new key is opened when the name
    // changes. Values of one key should therefore stay together in the layout, though a split
    // would merely open it again.
    if (value.key != open_path) {
      HKEY raw = nullptr;
      LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, win32::to_wide(value.key).c_str(), 0, nullptr, 0,
                                       KEY_READ | KEY_WRITE, nullptr, &raw, nullptr);
      if (status != ERROR_SUCCESS) return os_failure(static_cast<DWORD>(status));
      key.reset(raw);
      open_path = value.key;
    }
    if (auto set = set_string(key.get(), value.name, value.data); !set) return set;
  }
  return {};
}

// Removes the scheme from the machine's classes and then from the user's, whichever program is
// registered there. A key missing on either side counts as success, so unregistering twice is no
// error.
Result<> unregister_scheme(const SchemeOwner& owner, std::string_view scheme) {
  (void)owner;
  std::wstring path = win32::to_wide(scheme::registry_key(scheme));
  if (auto machine = delete_tree_if_present(HKEY_LOCAL_MACHINE, path); !machine) return machine;
  return delete_tree_if_present(HKEY_CURRENT_USER, path);
}

// True when the open command is exactly the one for this executable. Another program's
// registration, or one for a different path of this program, gives false, and so does a missing
// key.
Result<bool> is_scheme_registered(const SchemeOwner& owner, std::string_view scheme) {
  (void)owner;
  auto executable = canonical_executable_path();
  if (!executable) return std::unexpected(executable.error());
  std::string command_key = std::string(scheme) + "\\shell\\open\\command";
  // HKEY_CLASSES_ROOT is the per-user classes over the machine's. Wine's does not merge the
  // per-user half, so that half is read first, as the merged view would give it.
  HKEY raw = nullptr;
  // The second open runs when the first fails, so a per-user command hides the machine's, and raw
  // is set by whichever succeeded.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::to_wide("Software\\Classes\\" + command_key).c_str(), 0, KEY_READ,
                    &raw) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_CLASSES_ROOT, win32::to_wide(command_key).c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS)
    return false;
  win32::UniqueKey key(raw);
  DWORD type = 0, size = 0;
  // Called without a buffer to learn the size in bytes; the second call then fetches the data. A
  // null name means the key's default value.
  LSTATUS status = RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return os_failure(static_cast<DWORD>(status));
  std::vector<BYTE> data(size);
  status = RegQueryValueExW(key.get(), nullptr, nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return os_failure(static_cast<DWORD>(status));
  // The second call sets size to the bytes it really stored, which may be fewer than first
  // reported.
  data.resize(size);
  std::wstring expected = win32::to_wide(scheme::open_command(*executable));
  // The expected command as raw bytes with its NUL, the form in which set_string stores it.
  std::vector<BYTE> written(reinterpret_cast<const BYTE*>(expected.c_str()),
                            reinterpret_cast<const BYTE*>(expected.c_str() + expected.size() + 1));
  // The type must match as well: the same text stored as REG_EXPAND_SZ does not count.
  return type == REG_SZ && data == written;
}

}  // namespace vorla::platform
