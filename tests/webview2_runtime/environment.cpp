// The environment and its controllers: the loader's start-up (apartment, options, scripted
// failures), the registry of web views, and the controller with the window that stands for the
// engine's inside the program's.
#include "support.h"

namespace webview2_runtime {

// Stands in for the loader's start-up: it creates environments and, from them, controllers with
// their web views, and keeps lists of both for the rest of the runtime. Each creation checks its
// arguments at once, records the request, takes a reference to the handler and posts the
// completion, which calls the handler and gives the references back. The configuration can script
// either step to fail at once, fail in the completion, or not complete at all. A controller being
// created shares a Creation record with its child window, so the completion comes from the posted
// step or from the window's destruction, whichever is first.
std::vector<WebView*>& views() {
  static std::vector<WebView*> list;
  return list;
}

// Filled by create_environment just before it calls the completion handler, so the handler already
// finds its environment listed.
std::vector<Environment*>& environments() {
  static std::vector<Environment*> list;
  return list;
}

namespace {
// A scripted failure: {"hresult": "0x80070002", "mode": "sync"|"async"|"never"}.
struct Failure {
  HRESULT result = S_OK;
  std::string mode = "async";
};

// Looks up the step in the configuration; a missing entry, or one that is not an object, means no
// failure.
std::optional<Failure> scripted_failure(const char* step) {
  auto entry = rt().configuration.find(step);
  if (entry == rt().configuration.end() || !entry->is_object()) return std::nullopt;
  Failure failure;
  // The text is parsed as unsigned base 16 and then cast: "0x80070002" becomes 2147942402 and, as
  // an HRESULT, -2147024894, which FAILED recognises. Without a value the result is E_FAIL.
  failure.result = HRESULT(std::stoul(entry->value("hresult", "0x80004005"), nullptr, 16));
  failure.mode = entry->value("mode", "async");
  return failure;
}
}  // namespace

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& runtime = rt();
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  if (apartment == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  // WebView2 needs a single-threaded apartment, so a caller in any other kind is turned away
  // before anything is recorded or posted.
  if (SUCCEEDED(apartment) && type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  if (!handler) return E_POINTER;
  if (!runtime.start_on_this_thread()) {
    runtime.error("CreateCoreWebView2EnvironmentWithOptions called on a second thread");
    return RPC_E_WRONG_THREAD;
  }

  Json fields{{"browser_folder", narrow(browser_folder)}, {"user_data_folder", narrow(user_data_folder)}};
  std::vector<Environment::Scheme> registered;
  if (options) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&value))) {
      // narrow copies the text before the string itself is handed to take_string; the order
      // matters here and for the scheme strings below.
      fields["target_version"] = narrow(value);
      runtime.take_string(value, "EnvironmentOptions::TargetCompatibleBrowserVersion");
    }
    ICoreWebView2EnvironmentOptions4* with_schemes = nullptr;
    // The scheme interface is optional. Options without it leave "schemes" out of the record,
    // while options that have it but register nothing give an empty list.
    if (SUCCEEDED(
            options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4, reinterpret_cast<void**>(&with_schemes)))) {
      UINT32 count = 0;
      ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
      Json list = Json::array();
      if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &schemes))) {
        for (UINT32 i = 0; i < count; ++i) {
          LPWSTR name = nullptr;
          BOOL secure = FALSE, authority = FALSE;
          schemes[i]->get_SchemeName(&name);
          schemes[i]->get_TreatAsSecure(&secure);
          schemes[i]->get_HasAuthorityComponent(&authority);
          Environment::Scheme scheme{narrow(name), {}};
          runtime.take_string(name, "CustomSchemeRegistration::SchemeName");
          // "The returned strings and the array itself must be deallocated with CoTaskMemFree."
          UINT32 origin_count = 0;
          LPWSTR* origins = nullptr;
          if (SUCCEEDED(schemes[i]->GetAllowedOrigins(&origin_count, &origins))) {
            for (UINT32 o = 0; o < origin_count; ++o) {
              scheme.allowed_origins.push_back(narrow(origins[o]));
              runtime.take_string(origins[o], "CustomSchemeRegistration::AllowedOrigins");
            }
            // Frees the array alone; the strings in it were handed to take_string one by one.
            CoTaskMemFree(origins);
          }
          // Built before the scheme is moved into the list below, which would leave its name and
          // origins empty.
          list.push_back({{"scheme", scheme.name},
                          {"secure", bool(secure)},
                          {"authority", bool(authority)},
                          {"allowed_origins", scheme.allowed_origins}});
          registered.push_back(std::move(scheme));
          // The getter gave a reference with each registration, and it is returned once everything
          // has been copied out.
          schemes[i]->Release();
        }
        CoTaskMemFree(schemes);
      }
      with_schemes->Release();
      fields["schemes"] = list;
    }
  }
  runtime.record("environment", fields);

  auto failure = scripted_failure("fail_environment");
  // A synchronous failure returns before the handler gets a reference, so there is nothing to
  // undo. The request itself has been recorded already.
  if (failure && failure->mode == "sync") return failure->result;
  // The completion runs after this call has returned, when the caller may have dropped its own
  // reference.
  handler->AddRef();
  if (failure && failure->mode == "never") {
    runtime.record("withheld_by_script", {{"callback", "CreateCoreWebView2EnvironmentCompleted"}});
    return S_OK;  // the handler's reference stays: the runtime never completes
  }
  const std::string folder = narrow(user_data_folder);
  // An asynchronous failure still returns S_OK from this call; the code reaches the program
  // through the handler, together with a null environment.
  const HRESULT outcome = failure ? failure->result : S_OK;
  // The folder and the schemes are captured as copies, because the caller's pointers need not
  // outlive the call.
  runtime.post("CreateCoreWebView2EnvironmentCompleted", [handler, outcome, folder, registered] {
    Environment* environment = FAILED(outcome) ? nullptr : make<Environment>(folder);
    if (environment) {
      environment->schemes = registered;
      environments().push_back(environment);
    }
    rt().call_handler("CreateCoreWebView2EnvironmentCompleted", [&] { return handler->Invoke(outcome, environment); });
    handler->Release();
    // Gives up the creation's own reference after the handler has run; a program that wants the
    // environment takes its own during Invoke.
    if (environment) environment->Release();
  });
  return S_OK;
}

Environment::Environment(std::string user_data_folder)
    : Object("ICoreWebView2Environment15"), user_data_folder_(std::move(user_data_folder)) {
  keep();
}

namespace {

LRESULT CALLBACK content_procedure(HWND window, UINT message, WPARAM w, LPARAM l);

// The window that stands for the engine's inside the parent; it exists from the request on.
HWND engine_window(HWND parent) {
  // The class is registered at the first call; if that fails, the flag stays false and the next
  // call tries again.
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = content_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = L"VorlaWebView2RuntimeContent";
    registered = RegisterClassExW(&type) != 0;
  }
  // Created with no size; put_Bounds gives it one. As a child window it is destroyed together with
  // the parent.
  return CreateWindowExW(0, L"VorlaWebView2RuntimeContent", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// A controller being created. "The creation will fail with `E_ABORT` if `parentWindow` is
// destroyed before the creation is finished. If this is caused by a call to `DestroyWindow`, the
// creation completed handler will be invoked before `DestroyWindow` returns": the engine's window
// goes with its parent, and its WM_DESTROY completes the creation there.
struct Creation {
  Environment* environment;
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler;
  HWND parent;
  HWND child;
  bool done = false;

  // Finishes the creation with a controller or an error, calls the handler once and returns the
  // references that CreateCoreWebView2Controller took.
  void complete(HRESULT outcome) {
    // Set first, so that the posted completion does nothing if the window was destroyed before it
    // ran.
    done = true;
    // Unhooks the window from this record. Without it, the DestroyWindow below would send
    // WM_DESTROY, find the record and complete the creation a second time.
    SetWindowLongPtrW(child, GWLP_USERDATA, 0);
    Controller* controller = nullptr;
    if (SUCCEEDED(outcome)) {
      // Numbers start at 1 and follow the list: with two views listed, the next is 3. Close()
      // takes no view off the list, so closing one does not free its number.
      controller = make<Controller>(environment, parent, child, int(views().size()) + 1);
      // Listed before the handler is called, so that the handler finds its view registered.
      views().push_back(controller->webview);
    } else if (outcome != E_ABORT) {
      // After a scripted failure the child has no further use. With E_ABORT from WM_DESTROY it is
      // already being destroyed.
      DestroyWindow(child);
    }
    rt().record("controller_created",
                {{"hresult", hex(outcome)}, {"view", controller ? controller->webview->number() : 0}});
    rt().call_handler("CreateCoreWebView2ControllerCompleted", [&] { return handler->Invoke(outcome, controller); });
    handler->Release();
    if (controller) controller->Release();
    environment->Release();
  }
};

LRESULT CALLBACK content_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    // The pointer is set only while a creation is open; for a finished controller it is 0, and the
    // window goes without further effect.
    if (auto* creation = reinterpret_cast<Creation*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      creation->complete(E_ABORT);
    }
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

// Checks the arguments, then posts a completion that turns the request into a controller. An
// environment whose browser process has exited is refused with ERROR_INVALID_STATE;
// process_failed_command sets that flag.
HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (HRESULT checked = check("CreateCoreWebView2Controller"); FAILED(checked)) return checked;
  if (!handler) return E_POINTER;
  if (!parent || !IsWindow(parent)) return E_INVALIDARG;
  if (failed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  auto failure = scripted_failure("fail_controller");
  if (failure && failure->mode == "sync") return failure->result;
  rt().record("controller_requested", {{"parent", uint64_t(uintptr_t(parent))}});
  handler->AddRef();
  // The handler keeps its extra reference here, and no child window is made, since the creation is
  // not going to finish.
  if (failure && failure->mode == "never") {
    rt().record("withheld_by_script", {{"callback", "CreateCoreWebView2ControllerCompleted"}});
    return S_OK;
  }
  const HRESULT scripted = failure ? failure->result : S_OK;
  AddRef();  // the environment lives while one of its controllers is being created
  // Held by the posted completion, while the window keeps a plain pointer to the same record.
  // complete() clears that pointer, so the window does not refer to the record after it is gone.
  auto creation = std::make_shared<Creation>(Creation{this, handler, parent, engine_window(parent)});
  SetWindowLongPtrW(creation->child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation.get()));
  rt().post("CreateCoreWebView2ControllerCompleted", [creation, scripted] {
    // Skipped if the parent was destroyed first, because the handler has then already been called
    // with E_ABORT.
    if (!creation->done) creation->complete(scripted);
  });
  return S_OK;
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* value) {
  if (HRESULT checked = check("get_BrowserVersionString"); FAILED(checked)) return checked;
  return rt().out_string(value, "130.0.2849.80", "Environment::BrowserVersionString");
}

HRESULT Environment::get_UserDataFolder(LPWSTR* value) {
  if (HRESULT checked = check("get_UserDataFolder"); FAILED(checked)) return checked;
  return rt().out_string(value, user_data_folder_, "Environment::UserDataFolder");
}

HRESULT Environment::add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                    EventRegistrationToken* token) {
  if (HRESULT checked = check("add_NewBrowserVersionAvailable"); FAILED(checked)) return checked;
  return new_version.add(handler, token);
}
HRESULT Environment::remove_NewBrowserVersionAvailable(EventRegistrationToken token) {
  return new_version.remove(token);
}
HRESULT Environment::add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                              EventRegistrationToken* token) {
  if (HRESULT checked = check("add_BrowserProcessExited"); FAILED(checked)) return checked;
  return browser_exited.add(handler, token);
}
HRESULT Environment::remove_BrowserProcessExited(EventRegistrationToken token) { return browser_exited.remove(token); }

// ---- controller ----

Controller::Controller(Environment* environment, HWND parent_window, HWND engine_window, int number)
    : Object("ICoreWebView2Controller4"), parent(parent_window), child(engine_window) {
  keep();
  webview = new WebView(environment, this, number);
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (HRESULT checked = check("get_CoreWebView2"); FAILED(checked)) return checked;
  // After Close() the caller gets a null web view through the normal return path, not the
  // ERROR_INVALID_STATE that the setters give.
  if (closed) return put<ICoreWebView2*>(out, nullptr);
  return hand_out<ICoreWebView2>(out, webview);
}
HRESULT Controller::get_IsVisible(BOOL* out) { return put(out, visible); }
HRESULT Controller::put_IsVisible(BOOL value) {
  if (HRESULT checked = check("put_IsVisible"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  visible = value;
  // SW_SHOWNA shows the window without activating it, so making a view visible does not take the
  // focus.
  if (child) ShowWindow(child, value ? SW_SHOWNA : SW_HIDE);
  rt().record("visible", {{"view", webview->number()}, {"visible", value != FALSE}});
  return S_OK;
}
HRESULT Controller::get_Bounds(RECT* out) { return put(out, bounds); }
HRESULT Controller::put_Bounds(RECT value) {
  if (HRESULT checked = check("put_Bounds"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  bounds = value;
  if (child) {
    // MoveWindow wants a width and a height, not the far corner: the bounds (10, 20, 110, 220)
    // become a window of 100 by 200 at (10, 20).
    MoveWindow(child, value.left, value.top, value.right - value.left, value.bottom - value.top, FALSE);
  }
  rt().record("bounds", {{"view", webview->number()}, {"bounds", {value.left, value.top, value.right, value.bottom}}});
  return S_OK;
}
HRESULT Controller::get_ParentWindow(HWND* out) { return put(out, parent); }
HRESULT Controller::put_ParentWindow(HWND value) {
  if (HRESULT checked = check("put_ParentWindow"); FAILED(checked)) return checked;
  parent = value;
  if (child) SetParent(child, value);
  return S_OK;
}
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (HRESULT checked = check("MoveFocus"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (child) SetFocus(child);
  rt().record("focus", {{"view", webview->number()}, {"reason", int(reason)}});
  return S_OK;
}
HRESULT Controller::NotifyParentWindowPositionChanged() {
  if (HRESULT checked = check("NotifyParentWindowPositionChanged"); FAILED(checked)) return checked;
  return closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
}
HRESULT Controller::Close() {
  if (HRESULT checked = check("Close"); FAILED(checked)) return checked;
  if (closed) return S_OK;
  // Set before the teardown, so that a nested Close() from something that runs below returns at
  // the check above.
  closed = true;
  webview->close();
  on_ZoomFactorChanged.clear();
  on_MoveFocusRequested.clear();
  on_GotFocus.clear();
  on_LostFocus.clear();
  on_AcceleratorKeyPressed.clear();
  // The child may have gone already with its parent, hence the IsWindow test. Clearing the handle
  // afterwards keeps the other methods away from it.
  if (child && IsWindow(child)) DestroyWindow(child);
  child = nullptr;
  rt().record("closed", {{"view", webview->number()}});
  return S_OK;
}
HRESULT Controller::get_ZoomFactor(double* out) { return put(out, zoom_); }
HRESULT Controller::put_ZoomFactor(double value) {
  zoom_ = value;
  return S_OK;
}
HRESULT Controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) {
  background_ = value;
  return S_OK;
}
HRESULT Controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) { return put(out, background_); }

}  // namespace webview2_runtime
