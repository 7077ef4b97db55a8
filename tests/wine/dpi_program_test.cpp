// The real program at the Wine prefix's DPI (VORLA_TEST_DPI: 96 or 144), first on two monitors side
// by side, then, in a later Wine session, on the first of them alone. Run by dpi_test.sh, which
// makes the prefix and the displays and runs each case in its session.
#include <windows.h>

#include <shellscalingapi.h>
#include <shlobj.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/wine/program_on_webview2.h"

namespace {

using namespace vorla::program_on_webview2;

std::vector<RECT> monitors() {
  std::vector<RECT> found;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR, HDC, LPRECT area, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<RECT>*>(data)->push_back(*area);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

struct Size {
  LONG width = 0;
  LONG height = 0;
  bool operator==(const Size&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.width << " x " << size.height;
  }
};

Size client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right, client.bottom};
}

std::wstring placement_file() {
  wchar_t* roaming = nullptr;
  SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
  const std::wstring file = std::wstring(roaming) + L"\\com.vorla.desktop\\.window-state.json";
  CoTaskMemFree(roaming);
  return file;
}

Json saved_main() {
  const Json file = Json::parse(read_file(placement_file()), nullptr, false);
  return file.is_object() && file.contains("main") ? file["main"] : Json();
}

class ProgramAtDpi : public ProgramOnWebView2 {
 protected:
  static void SetUpTestSuite() {
    // This process reads and sets the program's windows in physical pixels, as the program does:
    // unaware, it would see them scaled to 96 DPI.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }

  void SetUp() override {
    ProgramOnWebView2::SetUp();
    const char* dpi = std::getenv("VORLA_TEST_DPI");
    ASSERT_NE(dpi, nullptr) << "run by dpi_test.sh";
    dpi_ = static_cast<UINT>(std::atoi(dpi));
    ASSERT_EQ(GetDpiForSystem(), dpi_) << "the prefix's LogPixels";
  }

  // Logical pixels at the prefix's DPI.
  Size physical(int width, int height) const {
    return {std::lround(width * dpi_ / 96.0), std::lround(height * dpi_ / 96.0)};
  }

  // The window of view `view` (1-based).
  static HWND window_of(ProgramRun& run, size_t view) {
    const Json views = run.command({{"op", "state"}})["views"];
    return views.size() < view ? HWND{} : reinterpret_cast<HWND>(uintptr_t(views[view - 1]["parent"].get<uint64_t>()));
  }

  // The web view of `view` covers its window's client area.
  static ::testing::AssertionResult fills_client_area(ProgramRun& run, size_t view) {
    const Json bounds = run.command({{"op", "state"}})["views"][view - 1]["bounds"];
    const Size client = client_size(window_of(run, view));
    if (bounds == Json::array({0, 0, client.width, client.height})) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bounds " << bounds.dump() << ", client area " << client;
  }

  // Asks for a size below the minimum, as a user's drag of the frame would.
  static void shrink(HWND window) { SetWindowPos(window, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER); }

  UINT dpi_ = 0;
};

// Sizes in logical pixels; the placement in physical pixels, back on the second monitor.
TEST_F(ProgramAtDpi, OnTwoMonitors) {
  const std::vector<RECT> screens = monitors();
  ASSERT_EQ(screens.size(), 2u) << "two monitors side by side";
  const RECT second = screens[1];
  ASSERT_GT(second.left, screens[0].left);
  DeleteFileW(placement_file().c_str());

  RECT placed{};
  {
    ProgramRun run(folder_);
    start(run);
    HWND main = window_of(run, 1);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(client_size(main), physical(1280, 820));
    EXPECT_TRUE(fills_client_area(run, 1));
    shrink(main);
    EXPECT_EQ(client_size(main), physical(900, 600));
    EXPECT_TRUE(fills_client_area(run, 1));

    run.call(1, "open_child_window", Json{{"path", "/settings"}}, 0, MAIN_PAGE);
    const Json child = run.command({{"op", "wait"}, {"views", 2}, {"timeout_ms", 20000}});
    ASSERT_TRUE(child["ok"].get<bool>()) << child.dump(2);
    HWND child_window = window_of(run, 2);
    EXPECT_EQ(client_size(child_window), physical(1180, 780));
    shrink(child_window);
    EXPECT_EQ(client_size(child_window), physical(700, 500));
    EXPECT_TRUE(fills_client_area(run, 2));

    // The user takes the main window to the second monitor and sizes it there.
    SetWindowPos(main, nullptr, second.left + 200, second.top + 150, 1500, 1000, SWP_NOZORDER);
    EXPECT_TRUE(fills_client_area(run, 1));
    GetWindowRect(main, &placed);
    const Size client = client_size(main);
    expect_clean_end(run);

    const Json saved = saved_main();
    ASSERT_TRUE(saved.is_object()) << read_file(placement_file());
    EXPECT_EQ(saved["x"], placed.left);
    EXPECT_EQ(saved["y"], placed.top);
    EXPECT_EQ(saved["width"], client.width);
    EXPECT_EQ(saved["height"], client.height);
  }
  {
    ProgramRun run(folder_);
    start(run);
    HWND main = window_of(run, 1);
    ASSERT_NE(main, nullptr);
    RECT now{};
    GetWindowRect(main, &now);
    EXPECT_TRUE(EqualRect(&now, &placed)) << now.left << "," << now.top << " " << now.right - now.left << " x "
                                          << now.bottom - now.top;
    MONITORINFO on{};
    on.cbSize = sizeof(on);
    GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONULL), &on);
    EXPECT_TRUE(EqualRect(&on.rcMonitor, &second));
    EXPECT_TRUE(fills_client_area(run, 1));
    expect_clean_end(run);
  }
}

// After OnTwoMonitors, with the second monitor gone: the saved size comes back, the saved position
// (on no monitor now) does not.
TEST_F(ProgramAtDpi, WithTheSecondMonitorGone) {
  const std::vector<RECT> screens = monitors();
  ASSERT_EQ(screens.size(), 1u);
  const Json saved = saved_main();
  ASSERT_TRUE(saved.is_object()) << "OnTwoMonitors saved no placement";
  ASSERT_GE(saved["x"].get<int>(), screens[0].right);

  ProgramRun run(folder_);
  start(run);
  HWND main = window_of(run, 1);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(client_size(main), (Size{saved["width"].get<LONG>(), saved["height"].get<LONG>()}));
  RECT now{};
  GetWindowRect(main, &now);
  EXPECT_LT(now.left, screens[0].right);
  EXPECT_NE(MonitorFromWindow(main, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_TRUE(fills_client_area(run, 1));
  expect_clean_end(run);
}

}  // namespace
