// The baseline of the Windows idle-memory comparison: one top-level window of the program's default
// size hosting one web view, through the WebView2Loader.dll beside this executable, navigated to
// the URL given as its only argument; nothing else. Ends with status 0 when its window is closed,
// 1 when the web view cannot be had.
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <webview2_mingw.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The program's main window: 1280 x 820 logical pixels inside the frame.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 820;
// Used both to work out the frame and to create the window; if the two differed, the client area
// would miss its intended size.
constexpr DWORD STYLE = WS_OVERLAPPEDWINDOW;

// Shared by the window procedure and the completion callbacks, which are plain functions with no
// context argument. It owns one reference each to the environment and the controller, given up in
// WM_DESTROY. `window` is null before creation and after destruction, and the callbacks test it
// for that.
struct State {
  std::wstring url;
  HWND window = nullptr;
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  int status = 0;
} state;

// A completion handler around a function: the one COM object each asynchronous call takes.
template <class Interface, class Result, class Function>
class Handler final : public Interface {
 public:
  explicit Handler(Function function) : function_(std::move(function)) {}
  // Knows only IUnknown and the one interface it implements. A pointer handed out carries a
  // reference of its own, as COM requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is a plain integer, not an interlocked one, so a handler must stay on the thread
  // that made it.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because `references_` is gone once the object has deleted itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Result* created) override { return function_(result, created); }

 private:
  Function function_;
  // Starts with the creator's reference, which the creator releases after passing the handler on.
  ULONG references_ = 1;
};

// Callers name the interface and the result type; the function's type is deduced.
template <class Interface, class Result, class Function>
Interface* handler(Function function) {
  return new Handler<Interface, Result, Function>(std::move(function));
}

// Ends the program from inside a callback: the window goes, and the loop with it.
HRESULT fail(const char* what, HRESULT result) {
  std::fprintf(stderr, "vorla-bare-webview2: %s failed (HRESULT 0x%08lx)\n", what, static_cast<unsigned long>(result));
  // Set before DestroyWindow, which runs WM_DESTROY before it returns and posts this status as the
  // exit code.
  state.status = 1;
  if (state.window) DestroyWindow(state.window);
  return S_OK;
}

HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  // A success code with a null object also counts as a failure and is reported as E_POINTER.
  if (FAILED(result) || !controller) return fail("creating the web view", FAILED(result) ? result : E_POINTER);
  // The window was closed while the controller was being made. WM_DESTROY has already run, so a
  // reference stored now would never be released.
  if (!state.window) return S_OK;
  // The argument is only borrowed for the call; keeping it takes a reference.
  controller->AddRef();
  state.controller = controller;
  RECT client{};
  GetClientRect(state.window, &client);
  // The WM_SIZE messages so far found no controller, so the first size has to be set here.
  controller->put_Bounds(client);
  ICoreWebView2* webview = nullptr;
  if (HRESULT got = controller->get_CoreWebView2(&webview); FAILED(got)) return fail("get_CoreWebView2", got);
  const HRESULT navigated = webview->Navigate(state.url.c_str());
  // Drops only the reference from get_CoreWebView2; the controller keeps the web view alive.
  webview->Release();
  return FAILED(navigated) ? fail("Navigate", navigated) : S_OK;
}

// The middle step of the start: wWinMain asks for the environment, this asks it for a controller,
// and `controller_created` then navigates.
HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) return fail("starting the runtime", FAILED(result) ? result : E_POINTER);
  environment->AddRef();
  state.environment = environment;
  auto* completed =
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>(controller_created);
  const HRESULT started = environment->CreateCoreWebView2Controller(state.window, completed);
  // Gives up the creator's reference; the runtime holds its own for as long as it needs the
  // handler.
  completed->Release();
  return FAILED(started) ? fail("CreateCoreWebView2Controller", started) : S_OK;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (state.controller) {
        RECT client{};
        GetClientRect(window, &client);
        state.controller->put_Bounds(client);
      }
      return 0;
    case WM_DESTROY:
      if (state.controller) {
        // Close shuts the web view down while its parent window still exists; the controller goes
        // before the environment that made it.
        state.controller->Close();
        state.controller->Release();
        state.controller = nullptr;
      }
      if (state.environment) {
        state.environment->Release();
        state.environment = nullptr;
      }
      // Tells a controller callback that arrives late, and `fail`, that there is no window left.
      state.window = nullptr;
      PostQuitMessage(state.status);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The result has no trailing separator: C:\bench\bare.exe gives C:\bench.
std::wstring executable_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fprintf(stderr, "usage: vorla-bare-webview2 URL\n");
    return 2;
  }
  state.url = argv[1];
  // The argument strings live in this same block, so the URL is copied out first.
  LocalFree(argv);

  // As the program's manifest asks.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // WebView2 needs a single-threaded apartment whose thread pumps messages, as the loop below
  // does.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A window that paints its background, as the program's does: both carry its paint buffer.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"VorlaBareWebView2";
  if (!RegisterClassExW(&window_class)) return 1;
  const UINT dpi = GetDpiForSystem();
  // Scales logical pixels to the system's DPI: at 144, 1280 x 820 becomes 1920 x 1230.
  RECT frame{0, 0, MulDiv(WIDTH, int(dpi), 96), MulDiv(HEIGHT, int(dpi), 96)};
  // Grows the client rectangle to the outer one. Left and top turn negative, so the window's size
  // is taken as differences.
  AdjustWindowRectExForDpi(&frame, STYLE, FALSE, 0, dpi);
  state.window =
      CreateWindowExW(0, window_class.lpszClassName, L"Bare web view", STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                      frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (!state.window) return 1;
  ShowWindow(state.window, SW_SHOWNORMAL);

  // By full path, as the program loads it: never along the DLL search path.
  const std::wstring loader_path = executable_folder() + L"\\WebView2Loader.dll";
  // With this flag the loader's own dependencies are looked up from its folder too; it calls for
  // an absolute path.
  HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto create = loader ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                             GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                       : nullptr;
  if (!create) {
    std::fprintf(stderr, "vorla-bare-webview2: cannot load %ls\n", loader_path.c_str());
    return 1;
  }
  auto* completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>(
      environment_created);
  // The three nulls choose the defaults for the browser folder, the user data folder and the
  // options.
  const HRESULT started = create(nullptr, nullptr, nullptr, completed);
  completed->Release();
  // Destroys the window and so posts the quit message; the loop below still runs, meets it and
  // ends with status 1.
  if (FAILED(started)) fail("CreateCoreWebView2EnvironmentWithOptions", started);

  MSG message;
  // The completion callbacks are delivered through this loop too. GetMessageW gives 0 for WM_QUIT
  // and -1 for an error, and either ends it.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CoUninitialize();
  return state.status;
}
