// The Win32 backend against real user32 (Wine): windows, sizes, labels, the message loop.
#include "host/win32/win32_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "platform/win32/system_text.h"

namespace vorla::host::win32 {
namespace {

using platform::win32::to_wide;

// One log is shared by every RecordingContent the fixture makes. With two windows open their calls
// land in one list, and bounds holds whichever rectangle was set last.
struct ContentLog {
  std::vector<WebContentSpec> specs;
  std::vector<std::string> calls;
  RECT bounds{};
  std::string refusal;  // navigations fail with it
};

// Stands in for the web view, so the tests need no browser runtime. It holds a reference to the
// fixture's log, which lets a test read what arrived after handing ownership of the content to the
// backend.
class RecordingContent final : public WebContent {
 public:
  explicit RecordingContent(ContentLog& log) : log_(log) {}
  // The call is logged before the refusal is looked at, so a refused address shows up in calls
  // too. The failure callback is dropped: a refusal leaves here as the returned error, and
  // bringing it to the callback is left to the backend.
  Result<void> navigate(const std::string& url, NavigationFailed) override {
    log_.calls.push_back("navigate " + url);
    if (!log_.refusal.empty()) return fail(log_.refusal);
    return {};
  }
  void evaluate_script(const std::string& script) override { log_.calls.push_back("evaluate " + script); }
  void set_bounds(const RECT& client) override { log_.bounds = client; }
  void focus() override {}

 private:
  ContentLog& log_;
};

// Keeps just the two fields the tests compare. The defaulted equality lets a whole sequence of
// events be checked with one EXPECT_EQ.
struct Event {
  std::string label;
  WindowEventKind kind;
  bool operator==(const Event&) const = default;
};

class Win32BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<Win32Backend>(
        [this](HWND, const WebContentSpec& spec, const BackendSettings&) -> Result<std::unique_ptr<WebContent>> {
          // This address makes the factory fail before anything is logged, so specs lists just the
          // windows that got their content.
          if (spec.url == "https://fails.example/") return std::unexpected(Error("no web view runtime"));
          content_.specs.push_back(spec);
          return std::make_unique<RecordingContent>(content_);
        });
    BackendSettings settings;
    settings.identifier = "com.vorla.test";
    settings.on_window_event = [this](const WindowEvent& event) {
      // Moves and resizes depend on the window manager; the lifecycle is what is checked.
      if (event.kind == WindowEventKind::close_requested || event.kind == WindowEventKind::destroyed) {
        events_.push_back({event.label, event.kind});
        // Called after the event is stored, so a hook sees events_ with the current event already
        // in it. An empty function is skipped, which is the case in tests that set no hook.
        if (after_event_) after_event_(event);
      }
    };
    // The handler has to be in settings before this line, which moves them away. A failed
    // assertion in SetUp keeps the test body from running against a backend that did not start.
    ASSERT_TRUE(backend_->start(std::move(settings)));
  }

  // The fixed address, user agent and scripts are compared literally in
  // WebContentGetsTheWindowsAddressScriptsAndArea; change both together.
  static WindowSpec spec(std::string label, std::string title = "Vorla", LogicalSize inner = {1280, 820},
                         LogicalSize min = {900, 600}) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.url = "https://app.vorla.com/desktop";
    spec.title = std::move(title);
    spec.inner_size = inner;
    spec.min_inner_size = min;
    spec.user_agent = "TestAgent/1";
    spec.init_scripts = {"first()", "second()"};
    return spec;
  }

  // Uses EXPECT because ASSERT macros need a function returning void. After a failure the caller
  // gets null, so a test that goes on to use the window must be ready for that.
  Win32Window* create(const WindowSpec& spec) {
    auto created = backend_->create_window(spec);
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    return created ? static_cast<Win32Window*>(*created) : nullptr;
  }

  std::unique_ptr<Win32Backend> backend_;
  ContentLog content_;
  std::vector<Event> events_;
  std::function<void(const WindowEvent&)> after_event_;  // runs on the UI thread
};

// Scales from 96 dpi and rounds halves away from zero: 640 at 120 dpi gives 800, and 401 at 144
// dpi gives 601.5, which becomes 602.
int physical(double logical, UINT dpi) { return static_cast<int>(std::lround(logical * dpi / 96.0)); }

SIZE client_size(HWND hwnd) {
  // A client rectangle starts at 0,0, so right and bottom are already the width and height.
  RECT rect{};
  GetClientRect(hwnd, &rect);
  return {rect.right, rect.bottom};
}

// Reads back what user32 made of a window created from a spec.
void check_title_and_sizes(Win32Window* window, const std::string& title, LogicalSize inner, LogicalSize min) {
  // Ends this helper, not the calling test, when create() returned null; without it the next line
  // would dereference the null pointer.
  ASSERT_NE(window, nullptr);
  HWND hwnd = window->hwnd();
  wchar_t text[256] = {};
  GetWindowTextW(hwnd, text, 256);
  // The title is checked twice: as the UTF-16 text user32 holds, and below as the UTF-8 text the
  // snapshot reports. The buffer has room for 255 units and the terminator, so a longer test title
  // would be cut and fail here.
  EXPECT_EQ(std::wstring(text), to_wide(title));
  EXPECT_EQ(window->snapshot().title, title);

  const UINT dpi = GetDpiForWindow(hwnd);
  const SIZE client = client_size(hwnd);
  EXPECT_EQ(client.cx, physical(inner.width, dpi));
  EXPECT_EQ(client.cy, physical(inner.height, dpi));
  EXPECT_EQ(window->snapshot().inner_size.width, static_cast<uint32_t>(client.cx));
  EXPECT_TRUE(window->snapshot().visible);

  // The minimum is reported as a frame size; take the frame off again.
  MINMAXINFO info{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  // An empty client area grows outward into the bare frame. Left and top become negative, so right
  // minus left is the thickness of both sides together: -8 and 8 give 16.
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
  EXPECT_EQ(info.ptMinTrackSize.x - (frame.right - frame.left), physical(min.width, dpi));
  EXPECT_EQ(info.ptMinTrackSize.y - (frame.bottom - frame.top), physical(min.height, dpi));

  // And the system holds the window to it.
  SetWindowPos(hwnd, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
  // The 50 by 50 asked for above is an outer size below the minimum, so the client area must come
  // back at exactly the minimum. The flags make the call ignore the zero position and the window
  // order.
  const SIZE shrunk = client_size(hwnd);
  EXPECT_EQ(shrunk.cx, physical(min.width, dpi));
  EXPECT_EQ(shrunk.cy, physical(min.height, dpi));
}

// Works from the system dpi because no window exists yet to ask for its own. The frame is added
// before comparing, since the system's tracking limits apply to the outer size.
bool fits_on_screen(LogicalSize inner) {
  RECT frame{0, 0, physical(inner.width, GetDpiForSystem()), physical(inner.height, GetDpiForSystem())};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForSystem());
  return frame.right - frame.left <= GetSystemMetrics(SM_CXMAXTRACK) &&
         frame.bottom - frame.top <= GetSystemMetrics(SM_CYMAXTRACK);
}

TEST_F(Win32BackendTest, MainWindowHasTitleInnerAndMinimumSize) {
  // Wine without a display offers a 1024x768 screen, on which Windows itself would shrink the window.
  if (!fits_on_screen({1280, 820})) GTEST_SKIP() << "screen too small; scripts/test-windows runs this under Xvfb";
  check_title_and_sizes(create(spec("main")), "Vorla", {1280, 820}, {900, 600});
}

TEST_F(Win32BackendTest, NonAsciiTitleAndOtherSizes) {
  // Each run of hex escapes ends before a character that is not a hex digit; otherwise the escape
  // would swallow it. The emoji lies outside the basic plane and takes two UTF-16 units, so it
  // also tests surrogate pairs.
  const std::string title = "Vorla \xE2\x80\x93 \xC3\x9Cml\xC3\xA4ut \xF0\x9F\x98\x80";  // en dash, umlauts, U+1F600
  check_title_and_sizes(create(spec("child-1", title, {640, 401}, {500, 300})), title, {640, 401}, {500, 300});
}

TEST_F(Win32BackendTest, RefusesTakenLabelAndFindsByLabel) {
  Win32Window* main = create(spec("main"));
  auto again = backend_->create_window(spec("main", "Other"));
  ASSERT_FALSE(again);
  // The message must name the label that was taken; its exact wording is left open.
  EXPECT_NE(again.error().message.find("main"), std::string::npos);
  EXPECT_EQ(backend_->windows().size(), 1u);
  EXPECT_EQ(backend_->find_window("main"), main);
  // Labels are matched with case, so "Main" does not find "main".
  EXPECT_EQ(backend_->find_window("Main"), nullptr);
  EXPECT_EQ(backend_->find_window("child-1"), nullptr);

  // A failed creation leaves nothing behind and the label free.
  auto failed = backend_->create_window([] {
    // The lambda can call spec without capturing anything because it is a static member. It
    // changes the address to the one the fixture's factory refuses.
    auto failing = spec("child-2");
    failing.url = "https://fails.example/";
    return failing;
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no web view runtime");
  EXPECT_EQ(backend_->find_window("child-2"), nullptr);
  EXPECT_NE(create(spec("child-2")), nullptr);
}

TEST_F(Win32BackendTest, WebContentGetsTheWindowsAddressScriptsAndArea) {
  Win32Window* window = create(spec("main", "Vorla", {700, 500}, {600, 400}));
  ASSERT_EQ(content_.specs.size(), 1u);
  const WebContentSpec& given = content_.specs[0];
  EXPECT_EQ(given.window_label, "main");
  EXPECT_EQ(given.url, "https://app.vorla.com/desktop");
  EXPECT_EQ(given.user_agent, "TestAgent/1");
  EXPECT_EQ(given.init_scripts, (std::vector<std::string>{"first()", "second()"}));
  // LocalAppData\<identifier>
  EXPECT_TRUE(given.profile_folder.ends_with("\\com.vorla.test")) << given.profile_folder;
  EXPECT_TRUE(given.profile_folder.find("AppData\\Local") != std::string::npos) << given.profile_folder;

  // No resize has happened yet, so the content must have been given the client area while the
  // window was being created.
  EXPECT_EQ(content_.bounds.right, client_size(window->hwnd()).cx);
  EXPECT_EQ(content_.bounds.bottom, client_size(window->hwnd()).cy);
  window->navigate("https://app.vorla.com/other", nullptr);
  window->evaluate_script("go()");
  // The first address reaches the content through its spec, not through navigate, so these two
  // calls are the whole list.
  EXPECT_EQ(content_.calls, (std::vector<std::string>{"navigate https://app.vorla.com/other", "evaluate go()"}));
}

TEST_F(Win32BackendTest, LoopRunsUntilTheLastWindowHasClosed) {
  Win32Window* main = create(spec("main"));
  create(spec("child-1", "Vorla", {640, 400}, {500, 300}));
  const DWORD ui_thread = GetCurrentThreadId();
  DWORD work_thread = 0;
  std::vector<std::string> open_when_main_gone;
  // Declared out here because the hook that starts the thread returns long before the thread can
  // be joined.
  std::thread poster;

  // Posted from another thread once the main window is gone, while the loop still runs.
  after_event_ = [&](const WindowEvent& event) {
    // The hook also sees the close request for main and both events of child-1; without this test
    // the thread would be started again for those.
    if (event.label != "main" || event.kind != WindowEventKind::destroyed) return;
    poster = std::thread([&] {
      // Captures by reference are valid here because the test stays inside run() while this work
      // is waiting. Closing child-1 from it is what lets the loop end.
      backend_->post_to_ui([&] {
        work_thread = GetCurrentThreadId();
        for (auto* window : backend_->windows()) open_when_main_gone.push_back(window->label());
        backend_->find_window("child-1")->close();
      });
    });
  };
  // Posted rather than sent, so the close is handled by the loop itself and not inside the start
  // callback.
  backend_->run([&] { PostMessageW(main->hwnd(), WM_CLOSE, 0, 0); });
  // A thread that is still joinable when destroyed ends the program, so it is joined before the
  // checks.
  poster.join();

  EXPECT_EQ(work_thread, ui_thread);
  // By the time the posted work runs, main must already be gone from windows(), not merely
  // closing.
  EXPECT_EQ(open_when_main_gone, (std::vector<std::string>{"child-1"}));
  EXPECT_TRUE(backend_->windows().empty());
  EXPECT_EQ(events_, (std::vector<Event>{{"main", WindowEventKind::close_requested},
                                         {"main", WindowEventKind::destroyed},
                                         {"child-1", WindowEventKind::close_requested},
                                         {"child-1", WindowEventKind::destroyed}}));
}

TEST_F(Win32BackendTest, ANavigationTheContentRefusesFailsFromTheLoop) {
  Win32Window* main = create(spec("main"));
  content_.refusal = "the web view refused the address";
  std::vector<std::string> failures;
  bool returned = false;
  backend_->run([&] {
    main->navigate("https://app.vorla.com/x", [&](const Error& error) {
      // The flag shows when the callback ran. Called from within navigate(), it would still be
      // false, and the added text would make the comparison below fail.
      failures.push_back(error.message + (returned ? "" : ", inside navigate()"));
      // The window stays open, so the loop needs this to end.
      backend_->quit();
    });
    returned = true;
  });
  EXPECT_EQ(failures, (std::vector<std::string>{"the web view refused the address"}));
}

TEST_F(Win32BackendTest, QuitEndsTheLoopWithWindowsOpen) {
  // The handle is copied out because it is still needed after the backend has been destroyed.
  HWND hwnd = create(spec("main"))->hwnd();
  bool started = false;
  backend_->run([&] {
    started = true;
    backend_->quit();
  });
  EXPECT_TRUE(started);
  EXPECT_TRUE(IsWindow(hwnd));
  backend_.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  // Neither quit() nor destroying the backend may report a close request or a destroyed event,
  // although the window does go away.
  EXPECT_TRUE(events_.empty());
}

TEST_F(Win32BackendTest, LoopWithoutWindowsReturns) {
  bool started = false;
  // Nothing calls quit() here: with no window to wait for, run() must still call the start
  // function and then return by itself.
  backend_->run([&] { started = true; });
  EXPECT_TRUE(started);
}

TEST_F(Win32BackendTest, FocusBringsTheWindowToTheForeground) {
  Win32Window* first = create(spec("main", "Vorla", {640, 400}, {500, 300}));
  Win32Window* second = create(spec("child-1", "Vorla", {640, 400}, {500, 300}));
  second->focus();
  EXPECT_TRUE(second->snapshot().focused);
  // Going back to the first window shows that focus moves between windows, and that the one left
  // behind stops reporting it.
  first->focus();
  EXPECT_EQ(GetForegroundWindow(), first->hwnd());
  EXPECT_TRUE(first->snapshot().focused);
  EXPECT_FALSE(second->snapshot().focused);
}

}  // namespace
}  // namespace vorla::host::win32
