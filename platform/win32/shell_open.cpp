// windows.h comes first: the shell headers rely on its declarations.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/shell_open.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"
#include "platform/windows_command_line.h"

namespace vorla::platform {

namespace {

// The shell's handlers may use COM; callers run on worker threads of their own.
struct ComScope {
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    // S_FALSE, returned for a thread that is already initialised, counts as success too and needs
    // its own CoUninitialize; a failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

using Pidl = win32::CoTaskMemPtr<ITEMIDLIST>;

#ifdef _WIN64
// The shell tells the structure's layout by cbSize, so packing that changed its size stops the
// 64-bit build here.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);
#endif

std::string hresult_text(HRESULT result) { return win32::error_text(static_cast<DWORD>(result)); }

// The returned Pidl owns the list that the shell allocated. A failure puts the path in front of
// the system's text, since a caller may be working through several paths.
Result<Pidl> parse_name(const std::wstring& path) {
  PIDLIST_ABSOLUTE pidl = nullptr;
  HRESULT result = SHParseDisplayName(path.c_str(), nullptr, &pidl, 0, nullptr);
  if (FAILED(result)) return std::unexpected(win32::from_wide(path) + ": " + hresult_text(result));
  return Pidl(pidl);
}

}  // namespace

Result<void> open_with_default_handler(std::string_view target, std::optional<std::string_view> program) {
  ComScope com;
  // With a program given, that is the file to launch, and the target becomes its single parameter.
  std::wstring file = win32::to_wide(program ? *program : target);
  // As a parameter the target is quoted, so that blanks in it cannot add arguments.
  std::wstring parameters = program ? win32::to_wide(quote_windows_argument(target)) : std::wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = 0;
  info.hwnd = nullptr;
  // Anything that is not an existing path, such as a URL, yields INVALID_FILE_ATTRIBUTES. That
  // value has every bit set, the directory flag included, so it must be ruled out first.
  DWORD attributes = GetFileAttributesW(file.c_str());
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  info.lpVerb = folder ? L"explore" : nullptr;
  // The structure only borrows these pointers: `file` and `parameters` must outlive the
  // ShellExecuteExW call.
  info.lpFile = file.c_str();
  info.lpParameters = program ? parameters.c_str() : nullptr;
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win32::error_text(GetLastError()));
  return {};
}

Result<void> reveal_items_in_dir(std::span<const std::string> paths) {
  ComScope com;
  // One Explorer window per folder, with all of that folder's items selected.
  std::map<std::wstring, std::vector<Pidl>> by_folder;
  for (const auto& path : paths) {
    std::filesystem::path item = std::filesystem::absolute(std::filesystem::path(win32::to_wide(path)));
    auto pidl = parse_name(item.wstring());
    // Every path is parsed before the first window opens, so one bad path means that nothing is
    // shown.
    if (!pidl) return std::unexpected(pidl.error());
    by_folder[item.parent_path().wstring()].push_back(std::move(*pidl));
  }
  for (auto& [folder, items] : by_folder) {
    auto folder_pidl = parse_name(folder);
    if (!folder_pidl) return std::unexpected(folder_pidl.error());
    std::vector<PCUITEMID_CHILD> children;
    // ILFindLastID returns a pointer into the item's full list, so `by_folder` must keep the items
    // alive until the shell call returns.
    for (const auto& item : items) children.push_back(ILFindLastID(item.get()));
    HRESULT result =
        SHOpenFolderAndSelectItems(folder_pidl->get(), static_cast<UINT>(children.size()), children.data(), 0);
    if (FAILED(result)) return std::unexpected(hresult_text(result));
  }
  return {};
}

}  // namespace vorla::platform
