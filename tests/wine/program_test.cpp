// The Windows program itself, vorla-desktop.exe beside this test's folder: its resources and PE
// header, and how it ends when the web view cannot be had (Wine has no WebView2 runtime). The
// program's fatal message box is found, read and dismissed here as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace {

using vorla::platform::win32::from_wide;
using vorla::platform::win32::UniqueHandle;

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// The build folder: this test runs from its tests/ subfolder.
std::wstring build_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return folder_of(folder_of(std::wstring(path, length)));
}

std::wstring program() { return build_folder() + L"\\vorla-desktop.exe"; }

std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Box {
  std::string title;
  std::string text;  // every text of the box's controls, one per line
};

struct Ended {
  DWORD exit_code = 0;
  std::string error_output;
  std::vector<Box> boxes;
  std::vector<std::string> other_windows;  // visible top-level windows that are no message box
};

struct Search {
  DWORD process;
  std::vector<HWND> boxes;
  std::vector<std::string> others;
};

std::string window_text(HWND window) {
  wchar_t text[2048];
  const int length = GetWindowTextW(window, text, 2048);
  return from_wide(std::wstring(text, length > 0 ? length : 0));
}

// Runs the program from `exe` with its standard streams in a file. While it runs, each message box
// it shows is read and dismissed; the run ends when the process does.
Ended run_program(const std::wstring& exe) {
  Ended ended;
  wchar_t temp[MAX_PATH];
  wchar_t output_path[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  GetTempFileNameW(temp, L"vor", 0, output_path);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueHandle output(CreateFileW(output_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_NE(output.get(), INVALID_HANDLE_VALUE);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION info{};
  std::wstring command_line = L"\"" + exe + L"\"";
  const std::wstring directory = folder_of(exe);
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, directory.c_str(), &startup,
                      &info)) {
    ADD_FAILURE() << "cannot start " << from_wide(exe) << ": " << GetLastError();
    return ended;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  output.reset();

  // Until the process ends: the condition is checked whenever it has not ended within a slice.
  while (WaitForSingleObject(process.get(), 100) == WAIT_TIMEOUT) {
    Search search{info.dwProcessId, {}, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* search = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          if (owner != search->process || !IsWindowVisible(window)) return TRUE;
          wchar_t class_name[64] = {};
          GetClassNameW(window, class_name, 64);
          // The single-instance hand-over window is never shown to anyone; depending on Wine's
          // driver it has no size or an overlapped window's minimum one, so it is known by its class.
          if (std::wstring_view(class_name).ends_with(L"-sic")) return TRUE;
          if (std::wstring(class_name) == L"#32770") {
            search->boxes.push_back(window);
          } else {
            search->others.push_back(from_wide(class_name) + " " + window_text(window));
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    for (const std::string& other : search.others) ended.other_windows.push_back(other);
    for (HWND box : search.boxes) {
      Box read{window_text(box), {}};
      EnumChildWindows(
          box,
          [](HWND child, LPARAM data) -> BOOL {
            reinterpret_cast<Box*>(data)->text += window_text(child) + "\n";
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&read));
      ended.boxes.push_back(read);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  GetExitCodeProcess(process.get(), &ended.exit_code);
  // The C runtime writes text: its line ends are CR LF.
  ended.error_output = read_file(output_path);
  std::erase(ended.error_output, '\r');
  DeleteFileW(output_path);
  return ended;
}

void expect_setup_failure(const Ended& ended, const std::vector<std::string>& named) {
  EXPECT_EQ(ended.exit_code, 1u) << ended.error_output;
  ASSERT_TRUE(ended.error_output.starts_with("Failed to setup app: ")) << ended.error_output;
  EXPECT_EQ(ended.error_output.find('\n'), ended.error_output.size() - 1) << "one line: " << ended.error_output;
  for (const std::string& text : named) EXPECT_NE(ended.error_output.find(text), std::string::npos) << text;
  // The user sees the same text, once, in a box of the program's own; no window of the program
  // (and no crash dialog of its own) ever showed.
  ASSERT_EQ(ended.boxes.size(), 1u);
  EXPECT_EQ(ended.boxes[0].title, "Vorla");
  const std::string line = ended.error_output.substr(0, ended.error_output.size() - 1);
  EXPECT_NE(ended.boxes[0].text.find(line), std::string::npos) << ended.boxes[0].text;
  EXPECT_TRUE(ended.other_windows.empty()) << ended.other_windows.front();
}

TEST(Program, WithoutTheWebView2RuntimeEndsWithTheSetupFailure) {
  ASSERT_NE(GetFileAttributesW((build_folder() + L"\\WebView2Loader.dll").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the build puts the loader beside the program";
  Ended ended = run_program(program());
  expect_setup_failure(ended, {"WebView2 runtime", "HRESULT 0x"});
}

TEST(Program, WithoutTheLoaderDllEndsWithTheSetupFailureNamingIt) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"vorla-no-loader-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring copy = folder + L"\\vorla-desktop.exe";
  ASSERT_TRUE(CopyFileW(program().c_str(), copy.c_str(), FALSE));
  Ended ended = run_program(copy);
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(folder.c_str());
  expect_setup_failure(ended, {"WebView2Loader.dll"});
}

TEST(Program, IsA64BitGuiProgram) {
  const std::string image = read_file(program());
  ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_GT(image.size(), static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  std::string resource(LPCWSTR type, int id) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module_, found)};
  }
  HMODULE module_ = nullptr;
};

TEST_F(Resources, ManifestAsksForWhatTheProgramNeeds) {
  const std::string manifest = resource(RT_MANIFEST, 1);
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {
           ">PerMonitorV2</dpiAwareness>",
           ">UTF-8</activeCodePage>",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
           R"(level="asInvoker")",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_F(Resources, IconOneIsTheWindowIcon) {
  EXPECT_FALSE(resource(RT_GROUP_ICON, 1).empty());
  HICON icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP colour{};
  GetObjectW(info.hbmColor, sizeof(colour), &colour);
  EXPECT_EQ(colour.bmWidth, 32);
  EXPECT_EQ(colour.bmHeight, 32);
  EXPECT_EQ(colour.bmBitsPixel, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
}

TEST(ProgramVersion, NamesTheProductItsVersionAndIdentifier) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(program().c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwProductVersionMS, (0u << 16) | 1u);
  EXPECT_EQ(fixed->dwProductVersionLS, 2u << 16);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  auto value = [&](const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT chars = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &chars) || !text)
      return std::string();
    return from_wide(text);
  };
  EXPECT_EQ(value(L"ProductName"), "Vorla");
  EXPECT_EQ(value(L"ProductVersion"), "0.1.2");
  EXPECT_EQ(value(L"FileVersion"), "0.1.2.0");
  EXPECT_EQ(value(L"InternalName"), "com.vorla.desktop");
  EXPECT_EQ(value(L"OriginalFilename"), "vorla-desktop.exe");
}

}  // namespace
