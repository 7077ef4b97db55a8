/*
 * Runs top-level windows on one UI thread and brings work from other threads to it. start()
 * registers two window classes and creates a message-only window; create_window() makes the frame,
 * asks the factory for its web content and only then lists the window; run() pumps messages until
 * a quit message comes. window_proc finds the Win32Window through the pointer kept in the HWND and
 * hands it the message, and the window reports events through the callback in the backend's
 * settings. The backend owns the windows and drops one when its HWND receives WM_NCDESTROY. The
 * work queue has its own mutex; the window list has none and belongs to the UI thread.
 */
#include "host/win32/win32_backend.h"

#include <shellscalingapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32 {
namespace {

using platform::win32::error_text;
using platform::win32::from_wide;
using platform::win32::to_wide;

constexpr wchar_t WINDOW_CLASS[] = L"VorlaWindow";
constexpr wchar_t DISPATCH_CLASS[] = L"VorlaDispatch";
constexpr UINT WM_RUN_POSTED_WORK = WM_APP + 1;
// Used both to create a window and to measure its frame in outer_size_for, so the two agree.
// set_inner_size reads the live style instead, because that changes later.
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
constexpr DWORD WINDOW_EX_STYLE = 0;
constexpr double BASE_DPI = USER_DEFAULT_SCREEN_DPI;

// WM_GETMINMAXINFO arrives before WM_NCCREATE, so before the window pointer is stored in the HWND.
thread_local Win32Window* window_being_created = nullptr;

// Rounds to the nearest pixel: 101 logical at 120 DPI is 126.25, so 126; 800 at 144 DPI is 1200.
int to_physical(double logical, UINT dpi) { return static_cast<int>(std::lround(logical * dpi / BASE_DPI)); }

// The monitor as the host describes it: in physical pixels; none when the system has no such monitor.
std::optional<Monitor> to_monitor(HMONITOR handle) {
  MONITORINFOEXW info{};
  // The size tells GetMonitorInfoW that this is the extended structure; with the plain size it
  // would not fill in the device name.
  info.cbSize = sizeof(info);
  if (!handle || !GetMonitorInfoW(handle, &info)) return std::nullopt;
  Monitor monitor;
  monitor.name = from_wide(info.szDevice);
  const RECT& area = info.rcMonitor;
  const RECT& work = info.rcWork;
  // Coordinates can be negative: a monitor to the left of the primary may run from -1920 to 0. The
  // subtraction below still gives a width of 1920.
  monitor.position = {area.left, area.top};
  monitor.size = {static_cast<uint32_t>(area.right - area.left), static_cast<uint32_t>(area.bottom - area.top)};
  monitor.work_area_position = {work.left, work.top};
  monitor.work_area_size = {static_cast<uint32_t>(work.right - work.left),
                            static_cast<uint32_t>(work.bottom - work.top)};
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI;
  UINT dpi_y = USER_DEFAULT_SCREEN_DPI;
  // 144 DPI gives 1.5. If the call fails, the scale factor keeps the value Monitor starts with.
  if (SUCCEEDED(GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) monitor.scale_factor = dpi_x / BASE_DPI;
  return monitor;
}

// Windows' own default: the folder named after the identifier in the local (not roaming) app data.
std::string default_profile_folder(const std::string& identifier) {
  PWSTR raw = nullptr;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  // Takes ownership before the result is checked, because the shell wants this buffer freed even
  // when the call fails.
  platform::win32::CoTaskMemPtr<wchar_t> path(raw);
  return SUCCEEDED(found) ? from_wide(path.get()) + "\\" + identifier : std::string();
}

// The result of the registry read is not needed: if the value is missing, `light` keeps its
// initial 1 and the answer is "light".
std::string apps_theme() {
  DWORD light = 1;
  DWORD size = sizeof(light);
  RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return light == 0 ? "dark" : "light";
}

// Content without an engine: navigate reports success at once and never calls its failure
// callback, so a window works the same with nothing in it.
class BlankWebContent final : public WebContent {
 public:
  Result<void> navigate(const std::string&, NavigationFailed) override { return {}; }
  void evaluate_script(const std::string&) override {}
  void set_bounds(const RECT&) override {}
  void focus() override {}
};

}  // namespace

// The backend's default factory, and the one release_engine() switches to. It ignores its
// arguments and has no failure path.
WebContentFactory blank_web_content() {
  return [](HWND, const WebContentSpec&, const BackendSettings&) -> Result<std::unique_ptr<WebContent>> {
    return std::make_unique<BlankWebContent>();
  };
}

// ---- window ----

Win32Window::Win32Window(Win32Backend& backend, const WindowSpec& spec)
    : backend_(backend), label_(spec.label), inner_size_(spec.inner_size), min_inner_size_(spec.min_inner_size) {}

Win32Window::~Win32Window() {
  // The content goes first, while the HWND it was created in still exists.
  content_.reset();
  if (hwnd_) {
    // With the pointer cleared, the messages DestroyWindow sends go to DefWindowProcW. Otherwise
    // they would reach this half-destroyed object, and window_destroyed would search the list
    // while it is being changed.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

// The rectangle grows outwards from 0,0, so left and top turn negative and the size has to come
// from subtraction. With a frame of 8 at the sides and bottom and 31 at the top, 800 by 600
// becomes -8,-31 to 808,608, which is 816 by 639.
SIZE Win32Window::outer_size_for(const LogicalSize& inner, UINT dpi) const {
  RECT rect{0, 0, to_physical(inner.width, dpi), to_physical(inner.height, dpi)};
  AdjustWindowRectExForDpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// Position and size are read from the window at the time of the call, not taken from the message.
// Kinds other than moved and resized carry just the label and the kind, so they can be sent when
// the HWND is already gone.
void Win32Window::emit(WindowEventKind kind) {
  if (!announced_ || !backend_.settings_.on_window_event) return;
  WindowEvent event{label_, kind};
  if (kind == WindowEventKind::moved) {
    RECT outer{};
    GetWindowRect(hwnd_, &outer);
    event.position = {outer.left, outer.top};
  } else if (kind == WindowEventKind::resized) {
    RECT client{};
    GetClientRect(hwnd_, &client);
    // A client rectangle starts at 0,0, so its right and bottom are the width and height.
    event.size = {static_cast<uint32_t>(client.right), static_cast<uint32_t>(client.bottom)};
  }
  backend_.settings_.on_window_event(event);
}

// Uses the `hwnd` argument rather than hwnd_, which is still null when the first WM_GETMINMAXINFO
// arrives. A case that returns 0 has dealt with the message; one that breaks also wants the
// system's default handling.
LRESULT Win32Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      // One positive dimension is enough. With a minimum of 400 by 0 the width limit is 400 plus
      // the frame, and the height limit is the frame alone. The system's limit applies to the
      // outer window, hence the conversion.
      if (min_inner_size_.width > 0 || min_inner_size_.height > 0) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE min = outer_size_for(min_inner_size_, GetDpiForWindow(hwnd));
        info->ptMinTrackSize = {min.cx, min.cy};
      }
      return 0;
    }
    case WM_DPICHANGED: {
      // Windows suggests the rectangle that keeps the window's logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The move and resize come back as WM_MOVE and WM_SIZE, which update the content and report
      // the events.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      // There is no content yet while CreateWindowExW runs; create_window sets the first bounds
      // itself.
      if (content_) {
        RECT client{};
        GetClientRect(hwnd, &client);
        content_->set_bounds(client);
      }
      emit(WindowEventKind::resized);
      return 0;
    }
    case WM_MOVE:
      if (content_) content_->parent_moved();
      emit(WindowEventKind::moved);
      return 0;
    // Sent on gaining and on losing activation. The default handling must still follow: it gives
    // the window the keyboard focus, which leads to WM_SETFOCUS and from there to the content.
    case WM_ACTIVATE:
      emit(WindowEventKind::focus_changed);
      break;
    case WM_SETFOCUS:
      if (content_) content_->focus();
      return 0;
    // The event is a notice, not a question: no answer from the callback is read before the
    // default handling goes on.
    case WM_CLOSE:
      emit(WindowEventKind::close_requested);
      break;  // DefWindowProcW destroys the window
    case WM_DESTROY:
      // The web view goes while its parent still exists.
      content_.reset();
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void Win32Window::focus() {
  // Bringing a minimised window to the foreground does not restore it, so that has to happen
  // first.
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  // Windows may refuse the foreground to a process that has not had the last input; the caller
  // treats this as best effort (a forwarding instance can grant it with AllowSetForegroundWindow).
  SetForegroundWindow(hwnd_);
  BringWindowToTop(hwnd_);
  // Causes WM_SETFOCUS when the focus changes, and handle() then passes the focus to the content.
  SetFocus(hwnd_);
}

void Win32Window::navigate(const std::string& url, NavigationFailed failed) {
  // `failed` is handed over as a copy, so it is still available below for an error returned at
  // once.
  Result<void> started = content_ ? content_->navigate(url, failed) : vorla::fail("the web view has been released");
  // Later: the caller is still in its own call.
  if (!started && failed) backend_.post_to_ui([failed = std::move(failed), error = started.error()] { failed(error); });
}

void Win32Window::evaluate_script(const std::string& script) {
  if (content_) content_->evaluate_script(script);
}

// `gone` is queued only when there is no content or the content answers false; after a successful
// delivery it is dropped unused.
void Win32Window::deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                                std::function<void()> gone) {
  // Later: the caller is still walking its listeners.
  if (!content_ || !content_->deliver_event(document, handler, message)) backend_.post_to_ui(std::move(gone));
}

WindowSnapshot Win32Window::snapshot() const {
  WindowSnapshot snap;
  const int length = GetWindowTextLengthW(hwnd_);
  // One place more for the terminator GetWindowTextW writes. The string is then cut to the count
  // actually copied: a title of 5 characters uses a buffer of 6 and ends at 5.
  std::wstring title(static_cast<size_t>(length) + 1, L'\0');
  title.resize(static_cast<size_t>(GetWindowTextW(hwnd_, title.data(), length + 1)));
  snap.title = from_wide(title);

  RECT outer{};
  GetWindowRect(hwnd_, &outer);
  RECT client{};
  GetClientRect(hwnd_, &client);
  POINT origin{0, 0};
  // The client rectangle has no screen position of its own, so its top left corner is translated
  // separately.
  ClientToScreen(hwnd_, &origin);
  snap.outer_position = {outer.left, outer.top};
  snap.outer_size = {static_cast<uint32_t>(outer.right - outer.left), static_cast<uint32_t>(outer.bottom - outer.top)};
  snap.inner_position = {origin.x, origin.y};
  snap.inner_size = {static_cast<uint32_t>(client.right), static_cast<uint32_t>(client.bottom)};
  snap.scale_factor = GetDpiForWindow(hwnd_) / BASE_DPI;

  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  snap.focused = GetForegroundWindow() == hwnd_;
  // A hidden window that was told to maximise is not zoomed yet, but is reported as maximised
  // because it will be when shown.
  snap.maximized = IsZoomed(hwnd_) || maximize_when_shown_;
  snap.minimized = IsIconic(hwnd_);
  snap.fullscreen = fullscreen_;
  // WS_CAPTION is made of two bits, one of them the plain border's. Testing for non-zero would
  // call a window with only a border decorated.
  snap.decorated = (style & WS_CAPTION) == WS_CAPTION;
  snap.resizable = (style & WS_THICKFRAME) != 0;
  snap.visible = IsWindowVisible(hwnd_);
  snap.maximizable = (style & WS_MAXIMIZEBOX) != 0;
  snap.minimizable = (style & WS_MINIMIZEBOX) != 0;
  // FALSE asks for the menu as it is; TRUE would reset it. A window without a system menu counts
  // as closable. If the menu lacks the close item, GetMenuState returns all bits set, which reads
  // as greyed, so not closable.
  HMENU system_menu = GetSystemMenu(hwnd_, FALSE);
  snap.closable = !system_menu || !(GetMenuState(system_menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
  snap.enabled = IsWindowEnabled(hwnd_);
  snap.always_on_top = (ex_style & WS_EX_TOPMOST) != 0;
  snap.theme = apps_theme();
  return snap;
}

std::optional<Monitor> Win32Window::current_monitor() const {
  // The nearest monitor is used, so a window moved off every screen still gets an answer.
  return to_monitor(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST));
}

void Win32Window::start_dragging() {
  // Hands the pressed mouse button to the system's caption drag. Posted: the drag is a modal loop,
  // which runs from the message loop, never inside the caller (a page call or a web view callback).
  ReleaseCapture();
  PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Win32Window::toggle_maximize() { ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE); }

// Posted, so that a caller inside one of this window's callbacks never sees it destroyed under it.
void Win32Window::close() { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

// ---- placement ----

namespace {

// Call it directly after the failed function, since another system call may overwrite the thread's
// error code. For the same reason the code is read before error_text runs.
std::unexpected<vorla::Error> last_error() {
  const DWORD code = GetLastError();
  return vorla::fail(error_text(code), code);
}

// The bits that fullscreen and undecorated windows lose. The minimise and maximise box bits are
// not among them, so snapshot() still reports those abilities for a frameless window.
constexpr LONG_PTR FRAME_STYLES = WS_CAPTION | WS_THICKFRAME;

}  // namespace

vorla::Result<PhysicalPosition> Win32Window::outer_position() const {
  RECT outer{};
  if (!GetWindowRect(hwnd_, &outer)) return last_error();
  return PhysicalPosition{outer.left, outer.top};
}

vorla::Result<PhysicalSize> Win32Window::inner_size() const {
  RECT client{};
  if (!GetClientRect(hwnd_, &client)) return last_error();
  return PhysicalSize{static_cast<uint32_t>(client.right), static_cast<uint32_t>(client.bottom)};
}

vorla::Result<void> Win32Window::change_normal_rect(const std::function<void(RECT&)>& change) {
  // The placement's rectangle is in workspace coordinates (the work area's origin on the primary
  // monitor); the change is given in screen coordinates, hence the shift there and back.
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  if (!GetWindowPlacement(hwnd_, &placement)) return last_error();
  MONITORINFO primary{};
  primary.cbSize = sizeof(primary);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary);
  // With a taskbar 60 pixels wide at the left of the primary monitor, dx is 60: a stored left of
  // 100 is 160 on screen, and a change to 300 is stored as 240.
  const LONG dx = primary.rcWork.left - primary.rcMonitor.left;
  const LONG dy = primary.rcWork.top - primary.rcMonitor.top;
  RECT rect = placement.rcNormalPosition;
  OffsetRect(&rect, dx, dy);
  change(rect);
  OffsetRect(&rect, -dx, -dy);
  placement.rcNormalPosition = rect;
  placement.flags = 0;
  // showCmd goes back as it was read, so a maximised or minimised window stays that way and takes
  // the new rectangle when it returns to normal.
  if (!SetWindowPlacement(hwnd_, &placement)) return last_error();
  return {};
}

vorla::Result<void> Win32Window::set_outer_position(PhysicalPosition position) {
  // SetWindowPos would move the maximised or minimised window itself; here the rectangle it
  // returns to is shifted instead. From a left of 100 to a position of 250 both side edges move by
  // 150, which keeps the width.
  if (IsZoomed(hwnd_) || IsIconic(hwnd_)) {
    return change_normal_rect([&](RECT& rect) { OffsetRect(&rect, position.x - rect.left, position.y - rect.top); });
  }
  if (!SetWindowPos(hwnd_, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return last_error();
  }
  return {};
}

vorla::Result<void> Win32Window::set_inner_size(PhysicalSize size) {
  // The frame around the inner area is measured at the DPI of the monitor the window is on now
  // (a restore has already moved it to its monitor).
  HMONITOR monitor = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST);
  UINT dpi_x = GetDpiForWindow(hwnd_);
  UINT dpi_y = dpi_x;
  // Sets dpi_x again, so that the fallback does not depend on what a failed call left in it.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = GetDpiForWindow(hwnd_);
  RECT frame{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
  // Read from the window, because set_decorated and set_fullscreen alter the style it was created
  // with.
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  if (!AdjustWindowRectExForDpi(&frame, style, FALSE, ex_style, dpi_x)) return last_error();
  const LONG width = frame.right - frame.left;
  const LONG height = frame.bottom - frame.top;
  if (IsZoomed(hwnd_) || IsIconic(hwnd_)) {
    return change_normal_rect([&](RECT& rect) {
      rect.right = rect.left + width;
      rect.bottom = rect.top + height;
    });
  }
  if (!SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return last_error();
  }
  return {};
}

vorla::Result<void> Win32Window::set_maximized(bool maximized) {
  // ShowWindow with SW_MAXIMIZE would make a hidden window visible, so the wish is only noted and
  // set_visible acts on it.
  if (!IsWindowVisible(hwnd_)) {
    maximize_when_shown_ = maximized;
    return {};
  }
  // BOOL can be any non-zero number, so it is converted before the comparison. Asking for false on
  // a minimised window changes nothing, as it is not zoomed.
  if (maximized != bool(IsZoomed(hwnd_))) ShowWindow(hwnd_, maximized ? SW_MAXIMIZE : SW_RESTORE);
  return {};
}

vorla::Result<void> Win32Window::set_minimized(bool minimized) {
  // SW_RESTORE undoes the minimise, so a window that was maximised before can come back maximised.
  if (minimized != bool(IsIconic(hwnd_))) ShowWindow(hwnd_, minimized ? SW_MINIMIZE : SW_RESTORE);
  return {};
}

vorla::Result<void> Win32Window::set_fullscreen(bool fullscreen) {
  // Without this, a second request for fullscreen would save the frameless style and the
  // full-monitor rectangle as the state to return to.
  if (fullscreen == fullscreen_) return {};
  if (fullscreen) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor)) return last_error();
    // Placement and style are saved before anything is changed, as both are altered by the steps
    // that follow.
    placement_before_fullscreen_.length = sizeof(placement_before_fullscreen_);
    if (!GetWindowPlacement(hwnd_, &placement_before_fullscreen_)) return last_error();
    style_before_fullscreen_ = GetWindowLongPtrW(hwnd_, GWL_STYLE);
    SetWindowLongPtrW(hwnd_, GWL_STYLE, style_before_fullscreen_ & ~FRAME_STYLES);
    // The whole monitor, not its work area, so that the window covers the taskbar as well.
    const RECT& area = monitor.rcMonitor;
    // A hidden window takes its fullscreen size without appearing.
    const UINT show = IsWindowVisible(hwnd_) ? SWP_SHOWWINDOW : 0;
    if (!SetWindowPos(hwnd_, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                      SWP_FRAMECHANGED | SWP_NOOWNERZORDER | show)) {
      return last_error();
    }
  } else {
    // The frame styles return before the placement, so the old rectangle is applied to a framed
    // window. The last call moves nothing; it makes the system recompute the frame.
    SetWindowLongPtrW(hwnd_, GWL_STYLE, style_before_fullscreen_);
    // SetWindowPlacement also applies showCmd, and the saved one could show a window that has been
    // hidden since.
    if (!IsWindowVisible(hwnd_)) placement_before_fullscreen_.showCmd = SW_HIDE;
    SetWindowPlacement(hwnd_, &placement_before_fullscreen_);
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  fullscreen_ = fullscreen;
  return {};
}

vorla::Result<void> Win32Window::set_decorated(bool decorated) {
  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  const LONG_PTR wanted = decorated ? (style | FRAME_STYLES) : (style & ~FRAME_STYLES);
  if (wanted == style) return {};
  SetWindowLongPtrW(hwnd_, GWL_STYLE, wanted);
  // A changed style has no effect on the frame until SWP_FRAMECHANGED. The outer rectangle stays
  // as it is, so removing the frame enlarges the inner area.
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

vorla::Result<void> Win32Window::set_visible(bool visible) {
  if (!visible) {
    ShowWindow(hwnd_, SW_HIDE);
    return {};
  }
  if (IsWindowVisible(hwnd_)) return {};
  // The note is used once: exchange clears it, so hiding the window and showing it again does not
  // maximise it a second time.
  ShowWindow(hwnd_, std::exchange(maximize_when_shown_, false) ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  return {};
}

// ---- backend ----

Win32Backend::Win32Backend(WebContentFactory web_content) : web_content_(std::move(web_content)) {}

Win32Backend::~Win32Backend() {
  // The host core may already be half gone: no events and no quit from here on.
  shutting_down_ = true;
  settings_ = {};
  // Windows go before their classes, because a class cannot be unregistered while a window of it
  // exists.
  windows_.clear();
  if (dispatch_window_) DestroyWindow(dispatch_window_);
  if (window_class_) UnregisterClassW(WINDOW_CLASS, instance_);
  if (dispatch_class_) UnregisterClassW(DISPATCH_CLASS, instance_);
}

Result<void> Win32Backend::start(BackendSettings settings) {
  // ui_thread_ is also the mark that start() has run: once it is set, another call is refused,
  // even if the first one returned an error later on.
  if (ui_thread_) return std::unexpected(Error("the Win32 backend is already started"));
  settings_ = std::move(settings);
  ui_thread_ = GetCurrentThreadId();
  instance_ = GetModuleHandleW(nullptr);
  // The executable's manifest normally sets this; it fails harmlessly when it already has.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &Win32Backend::window_proc;
  window_class.hInstance = instance_;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
  // A class brush can be given as a system colour index plus one, which keeps index 0 apart from
  // "no brush".
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  window_class_ = RegisterClassExW(&window_class);
  if (!window_class_) return std::unexpected("cannot register the window class: " + error_text(GetLastError()));

  WNDCLASSEXW dispatch_class{};
  dispatch_class.cbSize = sizeof(dispatch_class);
  dispatch_class.lpfnWndProc = &Win32Backend::dispatch_proc;
  dispatch_class.hInstance = instance_;
  dispatch_class.lpszClassName = DISPATCH_CLASS;
  dispatch_class_ = RegisterClassExW(&dispatch_class);
  if (!dispatch_class_) return std::unexpected("cannot register the window class: " + error_text(GetLastError()));
  dispatch_window_ = CreateWindowExW(0, DISPATCH_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, nullptr);
  if (!dispatch_window_) return std::unexpected("cannot create the UI dispatch window: " + error_text(GetLastError()));
  // Until this is stored, dispatch_proc finds a null pointer and runs no work.
  SetWindowLongPtrW(dispatch_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  PostMessageW(dispatch_window_, WM_RUN_POSTED_WORK, 0, 0);  // for work posted before start()

  profile_folder_ = default_profile_folder(settings_.identifier);
  return {};
}

Result<BackendWindow*> Win32Backend::create_window(const WindowSpec& spec) {
  if (!window_class_) return std::unexpected(Error("the Win32 backend is not started"));
  if (find_window(spec.label)) {
    return std::unexpected("a window with the label `" + spec.label + "` already exists");
  }
  auto window = std::make_unique<Win32Window>(*this, spec);
  // The first size uses the system DPI; the monitor the window lands on is known only afterwards.
  const UINT system_dpi = GetDpiForSystem();
  const SIZE outer = window->outer_size_for(spec.inner_size, system_dpi);
  window_being_created = window.get();
  HWND hwnd = CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, to_wide(spec.title).c_str(), WINDOW_STYLE, CW_USEDEFAULT,
                              CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance_, window.get());
  // Cleared at once, so that later messages for an HWND without a stored pointer get the default
  // handling and not this window's.
  window_being_created = nullptr;
  if (!hwnd) return std::unexpected("cannot create the window: " + error_text(GetLastError()));

  // For 800 logical pixels wide, a system at 96 DPI asks for an inner width of 800; if the window
  // lands on a monitor at 144 DPI, it is resized here for 1200.
  if (const UINT dpi = GetDpiForWindow(hwnd); dpi != system_dpi) {
    const SIZE scaled = window->outer_size_for(spec.inner_size, dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, scaled.cx, scaled.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  WebContentSpec content_spec{spec.label,      spec.url,
                              spec.user_agent, spec.init_scripts,
                              profile_folder_, [this](std::function<void()> work) { post_to_ui(std::move(work)); }};
  // The frame has to exist first, as the content is created inside it.
  auto content = web_content_(hwnd, content_spec, settings_);
  if (!content) return std::unexpected(content.error());  // the window's destructor destroys it
  window->content_ = std::move(*content);
  // The size messages of the creation came before there was any content, so its first bounds are
  // set by hand.
  RECT client{};
  GetClientRect(hwnd, &client);
  window->content_->set_bounds(client);

  Win32Window* created = window.get();
  windows_.push_back(std::move(window));
  // From here on events are reported, including those that showing the window causes below.
  created->announced_ = true;
  if (!spec.hidden) {
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
  }
  return created;
}

BackendWindow* Win32Backend::find_window(std::string_view label) {
  auto found = std::ranges::find_if(windows_, [&](const auto& window) { return window->label() == label; });
  return found == windows_.end() ? nullptr : found->get();
}

// The list is a copy, but the windows still belong to the backend: a pointer in it is dead once
// its window is destroyed.
std::vector<BackendWindow*> Win32Backend::windows() {
  std::vector<BackendWindow*> list;
  list.reserve(windows_.size());
  for (auto& window : windows_) list.push_back(window.get());
  return list;
}

std::vector<Monitor> Win32Backend::monitors() const {
  std::vector<Monitor> list;
  // The callback cannot capture anything, so the list travels through the LPARAM. The enumeration
  // ends before the call returns, so the address of a local is good for all of it.
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
        if (auto monitor = to_monitor(handle)) reinterpret_cast<std::vector<Monitor>*>(data)->push_back(*monitor);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

// The primary monitor is the one that holds the point 0,0.
std::optional<Monitor> Win32Backend::primary_monitor() const {
  return to_monitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

std::optional<PhysicalPosition> Win32Backend::cursor_position() const {
  POINT point;
  if (!GetCursorPos(&point)) return std::nullopt;
  return PhysicalPosition{point.x, point.y};
}

void Win32Backend::run(std::function<void()> on_started) {
  // Queued rather than called, so `on_started` runs inside the message loop, after work posted
  // earlier.
  post_to_ui([this, on_started = std::move(on_started)] {
    if (on_started) on_started();
    // Nothing to wait for: "the last window has closed" already holds.
    if (windows_.empty()) PostQuitMessage(0);
  });
  MSG message;
  // The result is 0 for the quit message and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32Backend::quit() {
  // PostQuitMessage ends the loop of the thread that calls it, so another thread has to send the
  // request over.
  if (GetCurrentThreadId() == ui_thread_) {
    PostQuitMessage(0);
  } else {
    post_to_ui([] { PostQuitMessage(0); });
  }
}

// The windows stay open without content: from then on navigate() reports an error and
// evaluate_script() does nothing.
void Win32Backend::release_engine() {
  for (auto& window : windows_) window->content_.reset();
  // The factory holds the engine's environment: a window made from now on shows nothing.
  web_content_ = blank_web_content();
}

void Win32Backend::post_to_ui(std::function<void()> work) {
  {
    std::lock_guard lock(work_mutex_);
    work_.push_back(std::move(work));
  }
  // A wake-up per item: the handler drains the whole queue, so one that is lost (a full message
  // queue) only delays the work until the next. Before start() the work waits for the first wake-up.
  if (dispatch_window_) PostMessageW(dispatch_window_, WM_RUN_POSTED_WORK, 0, 0);
}

void Win32Backend::run_posted_work() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(work_mutex_);
    // The batch runs without the lock, so an item may itself call post_to_ui. If A in a batch of A
    // and B posts C, then C goes to the emptied queue and waits for its own wake-up.
    batch.swap(work_);
  }
  for (auto& work : batch) work();
}

void Win32Backend::window_destroyed(Win32Window* window) {
  auto found = std::ranges::find_if(windows_, [&](const auto& owned) { return owned.get() == window; });
  if (found == windows_.end()) return;  // never listed: creation failed
  // Taken off the list before the event goes out, so a listener no longer finds the window, yet
  // the object lives until this function returns.
  std::unique_ptr<Win32Window> gone = std::move(*found);
  windows_.erase(found);
  if (shutting_down_) return;
  gone->emit(WindowEventKind::destroyed);
  if (windows_.empty()) PostQuitMessage(0);
}

LRESULT CALLBACK Win32Backend::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32Window* window = nullptr;
  if (message == WM_NCCREATE) {
    window = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    // Set at the first chance, so that methods called by later creation messages already have the
    // handle.
    window->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  } else {
    window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!window) window = window_being_created;
  if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The default handling runs first and its result is kept, because `window` may no longer exist
    // after window_destroyed.
    const LRESULT result = DefWindowProcW(hwnd, message, wparam, lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    // Tells the destructor that there is no HWND left to destroy.
    window->hwnd_ = nullptr;
    window->content_.reset();
    window->backend_.window_destroyed(window);  // may delete `window`
    return result;
  }
  return window->handle(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32Backend::dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RUN_POSTED_WORK) {
    if (auto* backend = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      backend->run_posted_work();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace vorla::host::win32
