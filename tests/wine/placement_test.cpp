// Window placement with the Win32 backend under Wine: three runs of an application with the
// placement integration, each with a new backend and a new integration that reads the file the
// previous run wrote. A user's moves, resizes and maximising are made with the window API.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <filesystem>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/win32/win32_backend.h"
#include "integrations/placement/window_state.h"

namespace vorla::integrations::placement {
namespace {

class WinePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value());
    config_.emplace(std::move(*config));
    auto file = placement_file(config_->identifier);
    ASSERT_TRUE(file) << file.error().message;
    file_ = *file;
    std::filesystem::remove(file_);
  }

  // One run: the start-up hook opens "main" and hands its window to `body`, which ends the run by
  // closing it.
  void run(const std::function<void(HWND)>& body) {
    host::Builder builder;
    builder.backend(std::make_unique<host::win32::Win32Backend>());
    builder.integration(std::make_unique<WindowState>());
    builder.setup([&](host::App& app) -> vorla::Result<> {
      host::WindowSpec spec;
      spec.label = "main";
      spec.title = "Vorla";
      spec.inner_size = {1280, 820};
      spec.min_inner_size = {900, 600};
      auto created = app.create_window(spec);
      if (!created) return std::unexpected(created.error());
      body(static_cast<host::win32::Win32Window*>(*created)->hwnd());
      (*created)->close();
      return {};
    });
    auto status = builder.run(*config_);
    ASSERT_TRUE(status.has_value());
  }

  Placements saved() const { return load_placements(file_); }

  std::optional<config::AppConfiguration> config_;
  std::filesystem::path file_;
};

RECT client_to_outer(HWND hwnd, int width, int height) {
  RECT rect{0, 0, width, height};
  AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), GetDpiForWindow(hwnd));
  return rect;
}

// The window where the first run's user left it: at (200, 150), its client area 1000 x 700.
void expect_first_runs_place(HWND hwnd) {
  RECT outer{};
  GetWindowRect(hwnd, &outer);
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(outer.left, 200);
  EXPECT_EQ(outer.top, 150);
  EXPECT_EQ(client.right, 1000);
  EXPECT_EQ(client.bottom, 700);
}

TEST_F(WinePlacementTest, SizePositionAndMaximisedComeBackAcrossRuns) {
  // First run: no file. The user moves and resizes the window.
  run([](HWND hwnd) {
    EXPECT_TRUE(IsWindowVisible(hwnd));
    RECT outer = client_to_outer(hwnd, 1000, 700);
    SetWindowPos(hwnd, nullptr, 200, 150, outer.right - outer.left, outer.bottom - outer.top, SWP_NOZORDER);
  });
  ASSERT_TRUE(saved().contains("main"));
  WindowPlacement first = saved()["main"];
  EXPECT_EQ(first.x, 200);
  EXPECT_EQ(first.y, 150);
  EXPECT_EQ(first.width, 1000u);
  EXPECT_EQ(first.height, 700u);
  EXPECT_FALSE(first.maximized);

  // Second run: it opens there, at that size; the user maximises it.
  run([](HWND hwnd) {
    expect_first_runs_place(hwnd);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_FALSE(IsZoomed(hwnd));
    ShowWindow(hwnd, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(hwnd));
  });
  WindowPlacement second = saved()["main"];
  EXPECT_TRUE(second.maximized);
  EXPECT_EQ(second.prev_x, 200);
  EXPECT_EQ(second.prev_y, 150);
  EXPECT_EQ(second.width, 1000u);
  EXPECT_EQ(second.height, 700u);

  // Third run: it opens maximised, and un-maximising takes it back to its place and size.
  run([](HWND hwnd) {
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(IsZoomed(hwnd));
    ShowWindow(hwnd, SW_RESTORE);
    expect_first_runs_place(hwnd);
  });
  WindowPlacement third = saved()["main"];
  EXPECT_FALSE(third.maximized);
  EXPECT_EQ(third.x, 200);
  EXPECT_EQ(third.y, 150);
}

TEST_F(WinePlacementTest, TheFileIsInTheRoamingApplicationData) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  std::filesystem::path expected =
      std::filesystem::path(roaming) / std::string(config_->identifier) / ".window-state.json";
  CoTaskMemFree(roaming);
  EXPECT_EQ(file_, expected);
}

}  // namespace
}  // namespace vorla::integrations::placement
