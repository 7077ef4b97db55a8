// The WebView2 runtime: its loader DLL, which travels beside the executable and is loaded at run
// time (MinGW cannot link its static library), and the one environment every window shares.
#include <cstdio>

#include "base/log.h"
#include "host/win32/webview2_layer.h"
#include "host/win32/webview2_options.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::error_text;
using platform::win32::from_wide;
using platform::win32::to_wide;

namespace {

constexpr wchar_t LOADER_DLL[] = L"WebView2Loader.dll";

// The folder without a trailing separator, or an empty string when Windows cannot name the
// executable.
std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A buffer that is too small gets a cut-off path and a length equal to its size, so only a
    // smaller length is complete. A path of 300 characters fills the first 260, the buffer doubles
    // to 520, and the second call returns 300.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/"));
}

}  // namespace

// Eight padded digits after "0x" plus the terminator take 11 of the 16 characters. The system's
// own text follows only if there is one.
std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
  std::string text = "HRESULT ";
  text += code;
  if (std::string system = error_text(static_cast<DWORD>(result)); !system.empty()) text += ": " + system;
  return text;
}

std::unexpected<Error> runtime_failure(std::string_view step, HRESULT result) {
  // Windows error 2 wrapped as an HRESULT, 0x80070002, is how the loader reports that it found no
  // runtime.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail("the Microsoft Edge WebView2 runtime is not installed (" + hresult_text(result) + ")", result);
  }
  return fail("the Microsoft Edge WebView2 runtime failed to " + std::string(step) + " (" + hresult_text(result) + ")",
              result);
}

Result<void> Runtime::start(const WebContentSpec& spec, const BackendSettings& settings) {
  // Success means that the environment exists or is on its way, not that it is ready;
  // with_environment relies on this to queue later callers behind the first.
  if (environment_ || starting_) return {};
  if (auto loaded = load(); !loaded) return loaded;
  // The web view's objects live in this thread's single-threaded apartment.
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) {
    return fail("cannot start COM for the web view (" + hresult_text(apartment) + ")", apartment);
  }
  profile_ = to_wide(spec.profile_folder);
  local_scheme_ = settings.local_scheme;
  auto options = environment_options(local_scheme_);
  // Numbers each attempt so that a late completion can be recognised. If attempt 1 fails at once,
  // the counter moves to 2, a completion still carrying 1 is ignored, and the next start gets 3.
  const uint64_t attempt = ++attempt_;
  std::weak_ptr<Runtime> weak = shared_from_this();
  auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [weak, attempt](HRESULT result, ICoreWebView2Environment* created) {
        auto runtime = weak.lock();
        if (!runtime || runtime->attempt_ != attempt) return S_OK;
        runtime->environment_created(result, created);
        return S_OK;
      });
  // The first null selects the installed runtime, and a null profile leaves the user data folder
  // to WebView2's default.
  const HRESULT started =
      create_(nullptr, profile_.empty() ? nullptr : profile_.c_str(), options.get(), completed.get());
  if (FAILED(started)) {
    ++attempt_;  // a completion that comes anyway is not this attempt's
    return runtime_failure("start", started);
  }
  starting_ = true;
  return {};
}

// `ready` may run before this returns, with the environment or with the error; otherwise it waits
// for environment_created. The environment is shared, so the profile and scheme of the call that
// starts it hold for those that join later.
void Runtime::with_environment(const WebContentSpec& spec, const BackendSettings& settings, EnvironmentReady ready) {
  if (environment_) return ready(environment_);
  if (auto started = start(spec, settings); !started) return ready(std::unexpected(started.error()));
  waiting_.push_back(std::move(ready));
}

void Runtime::track(const std::weak_ptr<ContentState>& content) {
  // Expired entries are dropped at each addition, so the list does not grow with every window ever
  // opened.
  std::erase_if(contents_, [](const auto& weak) { return weak.expired(); });
  contents_.push_back(content);
}

// Returns strong references in a list of their own, so a caller can loop over it while windows
// close or `contents_` changes.
std::vector<std::shared_ptr<ContentState>> Runtime::contents() const {
  std::vector<std::shared_ptr<ContentState>> live;
  for (const auto& weak : contents_) {
    if (auto content = weak.lock()) live.push_back(std::move(content));
  }
  return live;
}

void Runtime::lacks(const std::string& interface_name, std::string_view consequence) {
  // insert reports whether the name is new, so each missing interface is logged once, however many
  // windows run into it.
  if (!lacking_.insert(interface_name).second) return;
  log_line("host", "the Microsoft Edge WebView2 runtime lacks " + interface_name + " (" + std::string(consequence) +
                       "); updating the runtime fixes this");
}

Result<void> Runtime::load() {
  if (create_) return {};
  const std::wstring path = executable_folder() + L"\\" + LOADER_DLL;
  // The full path: the loader is never looked up along the DLL search path.
  loader_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader_) {
    // Read at once, before building the message can overwrite the thread's last error.
    const DWORD code = GetLastError();
    return fail("cannot load the WebView2 loader " + from_wide(path) + ": " + error_text(code) + " (" +
                    std::to_string(code) + ")",
                code);
  }
  // The step through void* avoids GCC's warning about casts between unlike function types.
  create_ = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create_) {
    return fail("the WebView2 loader " + from_wide(path) + " has no CreateCoreWebView2EnvironmentWithOptions");
  }
  return {};
}

void Runtime::environment_created(HRESULT result, ICoreWebView2Environment* created) {
  starting_ = false;
  // The list is taken out before any callback runs, because a callback may call with_environment
  // again and add to `waiting_` during the loop.
  auto waiting = std::exchange(waiting_, {});
  if (FAILED(result) || !created) {
    // A success code without an environment still counts as a failure, and E_POINTER stands in so
    // that the error does not carry a success code.
    auto failure = runtime_failure("start", FAILED(result) ? result : E_POINTER);
    for (auto& ready : waiting) ready(failure);
    return;
  }
  // Set before the callbacks, so that one asking again is served at once; the reference is our
  // own, as `created` is only lent for the call.
  environment_ = ComPtr<ICoreWebView2Environment>::retain(created);
  for (auto& ready : waiting) ready(environment_);
}

}  // namespace vorla::host::win32::webview2_layer
