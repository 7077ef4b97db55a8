// The real program at the Wine prefix's DPI (VORLA_TEST_DPI: 96 or 144), first on three monitors
// side by side (the primary, one right of it, one left of it at negative coordinates), then, in a
// later Wine session, on the primary alone. Run by dpi_test.sh, which makes the prefix and the
// displays and runs each case in its session.
#include <windows.h>

#include <shellscalingapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/wine/program_on_webview2.h"

namespace {

using namespace vorla::program_on_webview2;

// RECT with comparison and printing for the assertions.
struct Rect : RECT {
  bool operator==(const Rect& other) const { return EqualRect(this, &other); }
  friend std::ostream& operator<<(std::ostream& out, const Rect& rect) {
    return out << rect.left << "," << rect.top << " " << rect.right - rect.left << " x " << rect.bottom - rect.top;
  }
};

Rect window_rect(HWND window) {
  Rect rect{};
  GetWindowRect(window, &rect);
  return rect;
}

std::vector<Rect> monitors() {
  std::vector<Rect> found;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR, HDC, LPRECT area, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<Rect>*>(data)->push_back(Rect{*area});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The rectangle of the monitor the window is on; empty when it is on none.
Rect monitor_of(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  Rect rect{};
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONULL), &info)) static_cast<RECT&>(rect) = info.rcMonitor;
  return rect;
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

Json saved_placement(const std::string& label) {
  const Json file = Json::parse(read_file(placement_file()), nullptr, false);
  return file.is_object() && file.contains(label) ? file[label] : Json();
}

Size saved_size(const Json& placement) { return {placement["width"].get<LONG>(), placement["height"].get<LONG>()}; }

// The label of the child window for "/settings".
std::string child_label() {
  const Json file = Json::parse(read_file(placement_file()), nullptr, false);
  for (const auto& [label, placement] : file.items()) {
    if (label.starts_with("child-")) return label;
  }
  return {};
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

  // Logical pixels in physical ones at the prefix's DPI.
  Size physical(int width, int height) const {
    return {std::lround(width * dpi_ / 96.0), std::lround(height * dpi_ / 96.0)};
  }

  // The web view of `view` covers its window's client area.
  static ::testing::AssertionResult fills_client_area(ProgramRun& run, size_t view) {
    const Json bounds = run.state()["views"][view - 1]["bounds"];
    const Size client = client_size(run.window_of(view));
    if (bounds == Json::array({0, 0, client.width, client.height})) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bounds " << bounds.dump() << ", client area " << client;
  }

  // Opens the child window for "/settings" as the page's window.open would; its window.
  static HWND open_child(ProgramRun& run) {
    static int call = 0;
    run.call(++call, "open_child_window", Json{{"path", "/settings"}}, 0, MAIN_PAGE);
    const Json child = run.command({{"op", "wait"}, {"views", 2}, {"timeout_ms", 20000}});
    // The view exists before the program has its controller and has sized it.
    return child.value("ok", false) && run.idle() ? run.window_of(2) : HWND{};
  }

  // Asks for a size below the minimum, as a user's drag of the frame would.
  static void shrink(HWND window) { SetWindowPos(window, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER); }

  UINT dpi_ = 0;
};

// Sizes in logical pixels; the placement in physical pixels, back on the monitors the windows were on.
TEST_F(ProgramAtDpi, OnThreeMonitors) {
  const std::vector<Rect> screens = monitors();
  ASSERT_EQ(screens.size(), 3u);
  auto find = [&](auto is) {
    auto found = std::ranges::find_if(screens, is);
    return found == screens.end() ? Rect{} : *found;
  };
  const Rect first = find([](const Rect& r) { return r.left == 0 && r.top == 0; });
  const Rect right = find([&](const Rect& r) { return r.left == first.right; });
  const Rect left = find([&](const Rect& r) { return r.right == first.left; });
  ASSERT_FALSE(IsRectEmpty(&right) || IsRectEmpty(&left)) << "monitors right and left of the primary";
  DeleteFileW(placement_file().c_str());

  Rect placed{};
  Rect child_placed{};
  {
    ProgramRun run(folder_);
    start(run);
    HWND main = run.main_window();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(client_size(main), physical(1280, 820));
    EXPECT_TRUE(fills_client_area(run, 1));
    shrink(main);
    EXPECT_EQ(client_size(main), physical(900, 600));
    EXPECT_TRUE(fills_client_area(run, 1));

    HWND child = open_child(run);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(client_size(child), physical(1180, 780));
    shrink(child);
    EXPECT_EQ(client_size(child), physical(700, 500));
    EXPECT_TRUE(fills_client_area(run, 2));

    // The user takes the child window to the left monitor, the main window to the right one and
    // sizes it there.
    SetWindowPos(child, nullptr, left.left + 300, left.top + 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    child_placed = window_rect(child);
    SetWindowPos(main, nullptr, right.left + 200, right.top + 150, 1500, 1000, SWP_NOZORDER);
    EXPECT_TRUE(fills_client_area(run, 1));
    placed = window_rect(main);
    const Size client = client_size(main);
    expect_clean_end(run);

    const Json saved = saved_placement("main");
    ASSERT_TRUE(saved.is_object()) << read_file(placement_file());
    EXPECT_EQ(saved["x"], placed.left);
    EXPECT_EQ(saved["y"], placed.top);
    EXPECT_EQ(saved["width"], client.width);
    EXPECT_EQ(saved["height"], client.height);
  }
  {
    ProgramRun run(folder_);
    start(run);
    HWND main = run.main_window();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(window_rect(main), placed);
    EXPECT_EQ(monitor_of(main), right);
    EXPECT_TRUE(fills_client_area(run, 1));
    HWND child = open_child(run);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(window_rect(child), child_placed);
    EXPECT_EQ(monitor_of(child), left);

    // Maximised there, it goes to that monitor's corner; the place it had is kept for un-maximising.
    ShowWindow(main, SW_MAXIMIZE);
    EXPECT_EQ(monitor_of(main), right);
    EXPECT_TRUE(fills_client_area(run, 1));
    expect_clean_end(run);
    const Json saved = saved_placement("main");
    EXPECT_TRUE(saved.value("maximized", false)) << saved.dump();
    EXPECT_EQ(saved["prev_x"], placed.left);
    EXPECT_EQ(saved["prev_y"], placed.top);
  }
}

// After OnThreeMonitors, with the primary alone: saved sizes come back, a saved position on no
// monitor does not, and the window maximised on a gone monitor un-maximises onto the one left.
TEST_F(ProgramAtDpi, WithThePrimaryMonitorAlone) {
  const std::vector<Rect> screens = monitors();
  ASSERT_EQ(screens.size(), 1u);
  const Rect first = screens[0];
  const Json main_saved = saved_placement("main");
  const Json child_saved = saved_placement(child_label());
  ASSERT_TRUE(main_saved.is_object() && child_saved.is_object()) << read_file(placement_file());
  ASSERT_LT(child_saved["x"].get<int>(), first.left);

  ProgramRun run(folder_);
  start(run);
  HWND main = run.main_window();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(IsZoomed(main));
  EXPECT_EQ(monitor_of(main), first);
  ShowWindow(main, SW_RESTORE);
  EXPECT_EQ(client_size(main), saved_size(main_saved));
  EXPECT_EQ(monitor_of(main), first) << "un-maximised at " << window_rect(main);
  EXPECT_TRUE(fills_client_area(run, 1));

  HWND child = open_child(run);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(client_size(child), saved_size(child_saved));
  EXPECT_EQ(monitor_of(child), first) << "at " << window_rect(child);
  expect_clean_end(run);
}

}  // namespace
