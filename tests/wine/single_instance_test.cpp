// The single-instance guard against real user32 and kernel32 (Wine): its named objects, the
// hand-over window's reaction to WM_COPYDATA, and a second launch of the real program (started
// directly, and by Wine's start for a vorla:// link) handing its command line to a first instance
// that runs the integration on the Win32 backend.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/win32/win32_backend.h"
#include "integrations/single_instance/single_instance.h"
#include "platform/handover.h"
#include "platform/scheme_layout.h"
#include "platform/single_instance.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"
#include "platform/windows_command_line.h"

namespace vorla::platform {
namespace {

using win32::from_wide;
using win32::to_wide;

std::string no_payload() {
  ADD_FAILURE() << "asked for a payload";
  return {};
}

HWND handover_window(const std::wstring& identifier) {
  return FindWindowW((identifier + L"-sic").c_str(), (identifier + L"-siw").c_str());
}

LRESULT copy_data(HWND window, ULONG_PTR tag, std::string_view bytes) {
  COPYDATASTRUCT data{tag, static_cast<DWORD>(bytes.size()), const_cast<char*>(bytes.data())};
  return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

TEST(Win32SingleInstanceTest, FirstInstanceHoldsTheMutexAndTheHandOverWindow) {
  auto claim = claim_single_instance("com.vorla.test.objects", no_payload, [](std::string_view) {});
  ASSERT_EQ(claim.role, InstanceRole::first);
  ASSERT_TRUE(claim.guard);

  HWND window = handover_window(L"com.vorla.test.objects");
  ASSERT_NE(window, nullptr);
  // The system adds WS_CLIPSIBLINGS to every top-level window.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) & ~WS_CLIPSIBLINGS, 0x90000000u);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), 0x080800A0u);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"com.vorla.test.objects-sic", &window_class));
  EXPECT_EQ(window_class.style, 0u);
  EXPECT_EQ(window_class.cbClsExtra, 0);
  EXPECT_EQ(window_class.cbWndExtra, 0);
  win32::UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"com.vorla.test.objects-sim"));
  EXPECT_TRUE(mutex);

  // Shutdown gives both up: the next claim is a first instance again.
  claim.guard.reset();
  EXPECT_EQ(handover_window(L"com.vorla.test.objects"), nullptr);
  mutex.reset();
  auto next = claim_single_instance("com.vorla.test.objects", no_payload, [](std::string_view) {});
  EXPECT_EQ(next.role, InstanceRole::first);
}

TEST(Win32SingleInstanceTest, HandOverWindowTakesOnlyTaggedMessages) {
  std::vector<std::string> received;
  auto claim = claim_single_instance("com.vorla.test.tags", no_payload,
                                     [&](std::string_view payload) { received.emplace_back(payload); });
  HWND window = handover_window(L"com.vorla.test.tags");
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(copy_data(window, 7, std::string_view("C:\\|other\0", 10)), 1);
  EXPECT_TRUE(received.empty());

  EXPECT_EQ(copy_data(window, HANDOVER_TAG, std::string_view("C:\\|vorla.exe|x\0tail", 20)), 1);
  // Without a NUL, the block the sender declared is where it ends.
  EXPECT_EQ(copy_data(window, HANDOVER_TAG, std::string_view("C:\\|vorla.exe|yz", 15)), 1);
  EXPECT_EQ(received, (std::vector<std::string>{"C:\\|vorla.exe|x", "C:\\|vorla.exe|y"}));
}

TEST(Win32SingleInstanceTest, SecondClaimForwardsToTheWindow) {
  std::vector<std::string> received;
  auto first = claim_single_instance("com.vorla.test.forward", no_payload,
                                     [&](std::string_view payload) { received.emplace_back(payload); });
  ASSERT_EQ(first.role, InstanceRole::first);
  // The same thread owns the window, so the message is handled inside the call.
  auto second = claim_single_instance(
      "com.vorla.test.forward", [] { return std::string("D:\\work|vorla.exe|vorla://auth?code=1\0", 38); },
      [](std::string_view) { ADD_FAILURE() << "the forwarding launch received"; });
  EXPECT_EQ(second.role, InstanceRole::forwarded);
  EXPECT_FALSE(second.guard);
  EXPECT_EQ(received, (std::vector<std::string>{"D:\\work|vorla.exe|vorla://auth?code=1"}));
}

TEST(Win32SingleInstanceTest, AHandOverTheRunningInstanceDoesNotTakeIsNotDelivered) {
  // A running instance whose window answers WM_COPYDATA with 0, as one that did not take it in.
  win32::UniqueHandle other(CreateMutexW(nullptr, TRUE, L"com.vorla.test.refusing-sim"));
  ASSERT_TRUE(other);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    return message == WM_COPYDATA ? 0 : DefWindowProcW(window, message, wparam, lparam);
  };
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"com.vorla.test.refusing-sic";
  ASSERT_TRUE(RegisterClassExW(&window_class));
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"com.vorla.test.refusing-siw", 0, 0, 0, 0, 0, nullptr,
                                nullptr, window_class.hInstance, nullptr);
  ASSERT_TRUE(window);
  auto claim = claim_single_instance(
      "com.vorla.test.refusing", [] { return std::string("D:\\work|vorla.exe|x"); }, [](std::string_view) {});
  EXPECT_EQ(claim.role, InstanceRole::not_delivered);
  EXPECT_EQ(claim.warning,
            "single instance: the running instance did not take the hand-over within 10 s; nothing was handed over");
  DestroyWindow(window);
}

TEST(Win32SingleInstanceTest, NameWithoutWindowMakesAnIndependentInstance) {
  // Another process between creating the mutex and its window, or one already ending.
  win32::UniqueHandle other(CreateMutexW(nullptr, TRUE, L"com.vorla.test.starting-sim"));
  ASSERT_TRUE(other);
  auto claim = claim_single_instance("com.vorla.test.starting", no_payload, [](std::string_view) {});
  EXPECT_EQ(claim.role, InstanceRole::independent);
  EXPECT_FALSE(claim.guard);
  EXPECT_EQ(handover_window(L"com.vorla.test.starting"), nullptr);
}

// The program next to the tests' folder.
std::wstring program_path() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  return (std::filesystem::path(own).parent_path().parent_path() / L"vorla-desktop.exe").wstring();
}

struct Received {
  std::vector<std::string> arguments;
  std::string working_directory;
};

struct Launch {
  DWORD exit_code = 12345;
  std::optional<Received> received;  // by the first instance
};

// Runs a first instance (the integration on the Win32 backend, with the program's own identifier)
// until the process that `start` makes during its start-up hook has ended.
Launch run_first_instance(const std::function<HANDLE()>& start) {
  Launch launch;
  auto guard = std::make_unique<integrations::SingleInstance>(
      [&](host::App&, std::vector<std::string> arguments, std::string working_directory) {
        launch.received = Received{std::move(arguments), std::move(working_directory)};
      });
  auto* integration = guard.get();

  win32::UniqueHandle process;
  std::thread waiter;
  config::AppConfiguration configuration;
  host::Builder builder;
  builder.integration(std::move(guard));
  builder.backend(std::make_unique<host::win32::Win32Backend>());
  builder.setup([&](host::App& app) -> Result<> {
    if (integration->role() != InstanceRole::first) return std::unexpected(Error{"not the first instance"});
    host::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    spec.title = "first instance";
    spec.inner_size = spec.min_inner_size = {200, 100};
    if (auto window = app.create_window(spec); !window) return std::unexpected(window.error());
    process.reset(start());
    if (!process) return std::unexpected(Error{"the launch did not start"});
    waiter = std::thread([&app, &process, &launch] {
      WaitForSingleObject(process.get(), INFINITE);
      GetExitCodeProcess(process.get(), &launch.exit_code);
      app.post_to_ui([&app] { app.window("main")->close(); });
    });
    return {};
  });
  auto status = builder.run(configuration);
  if (waiter.joinable()) waiter.join();
  EXPECT_EQ(status.value_or(-1), 0) << (status ? "" : status.error().message);
  return launch;
}

HANDLE create_process(const std::wstring& program, std::wstring command_line, const wchar_t* folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, folder, &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

TEST(Win32SingleInstanceTest, SecondLaunchOfTheProgramHandsOverAndEnds) {
  std::wstring program = program_path();
  ASSERT_TRUE(std::filesystem::exists(program)) << from_wide(program);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"vorla hand-over \u00e9";
  CreateDirectoryW(folder.c_str(), nullptr);

  std::vector<std::string> arguments = {"vorla://auth?code=1", "a|b"};
  auto launch = run_first_instance([&] {
    return create_process(program, to_wide(join_windows_command_line(from_wide(program), arguments)), folder.c_str());
  });

  EXPECT_EQ(launch.exit_code, 0u);
  ASSERT_TRUE(launch.received) << "no hand-over arrived";
  EXPECT_EQ(launch.received->working_directory, from_wide(folder));
  // The program path as it stood on the command line; the bar splits its argument.
  EXPECT_EQ(launch.received->arguments,
            (std::vector<std::string>{from_wide(program), "vorla://auth?code=1", "a", "b"}));
}

// Writes the values registration writes for `executable`, under HKEY_CLASSES_ROOT. Registration
// writes them under HKEY_CURRENT_USER\Software\Classes, which Windows merges into that view; Wine's
// (8.0) view leaves the per-user classes out, and its start then fails with "ShellExecuteEx failed:
// Invalid name.", so here they go where Wine's shell looks.
void register_handler_for_wine(std::string_view scheme, std::string_view executable) {
  constexpr std::string_view CLASSES = "Software\\Classes\\";
  for (const auto& value : scheme::registry_layout(scheme, config::IDENTIFIER, executable)) {
    ASSERT_TRUE(value.key.starts_with(CLASSES)) << value.key;
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, to_wide(value.key.substr(CLASSES.size())).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    win32::UniqueKey key(raw);
    std::wstring name = to_wide(value.name), data = to_wide(value.data);
    ASSERT_EQ(RegSetValueExW(raw, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
}

// The way the browser hands the sign-in's callback link over: the shell (Wine's start, which asks
// ShellExecuteEx) runs the scheme's open command, the program, which forwards the link whole.
TEST(Win32SingleInstanceTest, StartOfALinkReachesTheRunningInstance) {
  std::wstring program = program_path();
  ASSERT_TRUE(std::filesystem::exists(program)) << from_wide(program);
  register_handler_for_wine("vorla", from_wide(program));

  auto launch = run_first_instance(
      [] { return create_process(L"", L"start.exe /wait vorla://auth?code=a%2Bb&state=1", nullptr); });
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"vorla");

  EXPECT_EQ(launch.exit_code, 0u);
  ASSERT_TRUE(launch.received) << "no hand-over arrived";
  ASSERT_EQ(launch.received->arguments.size(), 2u);
  EXPECT_EQ(launch.received->arguments[1], "vorla://auth?code=a%2Bb&state=1");
}

}  // namespace
}  // namespace vorla::platform
