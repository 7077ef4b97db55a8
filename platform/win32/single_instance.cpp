// The guard is a named mutex; hand-overs arrive as WM_COPYDATA at a hidden window that belongs to
// the UI thread, so they are served by its message loop.
#include "platform/single_instance.h"

#include <windows.h>

#include <string>

#include "platform/handover.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

// A running instance that does not answer (SMTO_ABORTIFHUNG gives up sooner on one that stopped
// pumping messages) must not hold later launches for ever.
constexpr UINT FORWARD_TIME_LIMIT_MS = 10000;

constexpr DWORD HANDOVER_WINDOW_EX_STYLE = WS_EX_NOACTIVATE | WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_TOOLWINDOW;
constexpr LONG_PTR HANDOVER_WINDOW_STYLE = static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE);

LRESULT CALLBACK handover_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
      return 0;
    case WM_COPYDATA: {
      auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      auto* receiver = reinterpret_cast<HandoverReceiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (data && data->dwData == HANDOVER_TAG && receiver && *receiver && data->lpData) {
        // Up to the NUL, but never past the block the sender declared.
        std::string_view bytes(static_cast<const char*>(data->lpData), data->cbData);
        (*receiver)(bytes.substr(0, bytes.find('\0')));
      }
      return 1;
    }
    case WM_DESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

class WindowGuard final : public InstanceGuard {
 public:
  WindowGuard(win32::UniqueHandle mutex, std::unique_ptr<HandoverReceiver> receiver)
      : mutex_(std::move(mutex)), receiver_(std::move(receiver)) {}

  ~WindowGuard() override {
    if (mutex_) {
      ReleaseMutex(mutex_.get());
      mutex_.reset();
    }
    if (window_) DestroyWindow(window_);
  }

  // The window has received since it was created: the UI thread's message loop serves it.
  void serve(UiPoster) override {}

  HandoverReceiver* receiver() { return receiver_.get(); }
  void set_window(HWND window) { window_ = window; }

 private:
  win32::UniqueHandle mutex_;
  std::unique_ptr<HandoverReceiver> receiver_;  // the window's user data until it is destroyed
  HWND window_ = nullptr;
};

}  // namespace

InstanceClaim claim_single_instance(std::string_view identifier, const std::function<std::string()>& payload,
                                    HandoverReceiver receiver) {
  std::wstring base = win32::to_wide(identifier);
  std::wstring mutex_name = base + L"-sim";
  std::wstring class_name = base + L"-sic";
  std::wstring window_title = base + L"-siw";

  HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    HWND running = FindWindowW(class_name.c_str(), window_title.c_str());
    if (!running) {
      // Still starting or already ending: run on our own. The handle stays open for the
      // process's life, as the name's other holders expect.
      return {InstanceRole::independent, nullptr, {}};
    }
    std::string bytes = payload();
    // Lets the running instance bring its window to the front.
    DWORD running_process = 0;
    GetWindowThreadProcessId(running, &running_process);
    if (running_process) AllowSetForegroundWindow(running_process);
    COPYDATASTRUCT data{HANDOVER_TAG, static_cast<DWORD>(bytes.size()), bytes.data()};
    DWORD_PTR reply = 0;
    // The window answers 1 once the hand-over is taken in; a hung or ending instance answers nothing.
    const bool taken = SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                           FORWARD_TIME_LIMIT_MS, &reply) != 0 &&
                       reply == 1;
    CloseHandle(mutex);
    if (!taken) {
      return {InstanceRole::not_delivered, nullptr,
              "single instance: the running instance did not take the hand-over within " +
                  std::to_string(FORWARD_TIME_LIMIT_MS / 1000) + " s; nothing was handed over"};
    }
    return {InstanceRole::forwarded, nullptr, {}};
  }

  auto guard = std::make_unique<WindowGuard>(win32::UniqueHandle(mutex),
                                             std::make_unique<HandoverReceiver>(std::move(receiver)));
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = handover_window_procedure;
  window_class.hInstance = module;
  window_class.lpszClassName = class_name.c_str();
  // Failures are not fatal: later launches then find no window and run on their own.
  RegisterClassExW(&window_class);
  HWND window = CreateWindowExW(HANDOVER_WINDOW_EX_STYLE, class_name.c_str(), window_title.c_str(), 0, 0, 0, 0, 0,
                                nullptr, nullptr, module, guard->receiver());
  if (window) {
    SetWindowLongPtrW(window, GWL_STYLE, HANDOVER_WINDOW_STYLE);
    guard->set_window(window);
  }
  return {InstanceRole::first, std::move(guard), {}};
}

}  // namespace vorla::platform
