// The scripted WebView2 runtime catches what it is for: a leaked reference, a string freed twice,
// a callback awaited inside another, a message loop inside a handler, a message posted across a
// navigation; and it keeps the contract's order and threads. Each case is its own process (its own
// ledger).
#include <windows.h>

#include <gtest/gtest.h>
#include <webview2_runtime.h>
#include <webview2_mingw.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

// Sends one JSON command to the scripted runtime as text and parses its text reply. A command
// names its operation in "op"; callers then read "ok" or a field named after the result, and a
// reply that is not JSON makes parse throw.
Json control(const Json& command) { return Json::parse(webview2_runtime::control(command.dump())); }

// A handler of `Interface` calling a function; counted like any COM object.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // The count starts at 1 and belongs to whoever created the handler, so each creator must release
  // it once after handing the handler on.
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  // The count is a plain integer, so two threads must not change it at once. The test that passes
  // a handler to other threads joins each of them before it touches the handler again.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The new count is copied to a local first, because the member no longer exists once the object
  // has deleted itself.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Answers only for IUnknown and the one handler interface. Success adds a reference that the
  // asker must release; failure sets the result to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // An exception from the function passes straight through to whoever invoked the handler. The
  // test with the throwing handler depends on that, so do not catch it here.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  ULONG references_ = 1;
  std::function<HRESULT(Args...)> function_;
};

// Declared but not defined, so a handler interface whose Invoke does not fit the specialisation
// below fails to compile.
template <class Interface, class Method>
struct CallbackFor;
// Works out the argument types from the type of Invoke itself, so a test names only the interface.
// For a NavigationStarting handler, Args becomes the web view pointer and the event's argument
// pointer. Class is deduced separately from Interface, which also admits an Invoke declared in a
// base.
template <class Interface, class Class, class... Args>
struct CallbackFor<Interface, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  using Type = Callback<Interface, Args...>;
};

// Registers or passes a handler; the caller's reference is released after the call that took it.
template <class Interface, class Function>
Interface* callback(Function&& function) {
  // The new handler is returned with a count of 1. The caller passes it to the runtime and then
  // releases it, and from then on the runtime's reference alone keeps it alive.
  return new typename CallbackFor<Interface, decltype(&Interface::Invoke)>::Type(std::forward<Function>(function));
}

// Registers `function` as the handler of the event that `add` (an add_* method) registers on
// `object`; the registration holds the handler's only reference.
template <class Object, class Source, class Handler, class Function>
void on(Object* object, HRESULT (STDMETHODCALLTYPE Source::*add)(Handler*, EventRegistrationToken*),
        Function&& function) {
  // The handler interface is deduced from the parameter of the add method, so the lambda only has
  // to match that interface's Invoke.
  Handler* handler = callback<Handler>(std::forward<Function>(function));
  // The token is dropped when this returns, so a handler registered this way cannot be removed one
  // by one. Whatever its lambda captures must stay valid for as long as the event can be raised.
  EventRegistrationToken token{};
  (object->*add)(handler, &token);
  // Gives up the creator's reference. Had the add method refused the handler and kept no
  // reference, this would be the last one and would delete it.
  handler->Release();
}

// Cuts each wide character down to one char, which is right only for ASCII text such as the test
// URLs and method names.
std::string ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Takes over a string returned by a COM getter: copies it, then frees the original, so the caller
// must not use or free the pointer again. Null gives an empty string, and CoTaskMemFree accepts
// null.
std::wstring take(LPWSTR text) {
  std::wstring result = text ? text : L"";
  CoTaskMemFree(text);
  return result;
}

// Environment options registering one custom scheme with its AllowedOrigins, as a program would.
class SchemeOptions final : public ICoreWebView2EnvironmentOptions,
                            public ICoreWebView2EnvironmentOptions4,
                            public ICoreWebView2CustomSchemeRegistration {
 public:
  // The scheme and origins are fixed here. The getters return fresh copies of them, and the
  // setters refuse with E_NOTIMPL.
  SchemeOptions(std::wstring scheme, std::vector<std::wstring> allowed)
      : scheme_(std::move(scheme)), allowed_(std::move(allowed)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Never deletes, whatever the count reaches, so the object has to outlive every reference the
  // runtime takes to it.
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // Each interface is a separate base with its own address, so the cast must name the exact one
    // asked for. IUnknown is always answered through the same base, because COM compares that
    // pointer to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (iid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else if (iid == IID_ICoreWebView2CustomSchemeRegistration) {
      *out = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
    }
    // The result was set to null at the start, so an unknown interface leaves it null and takes no
    // reference.
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Allocates with the COM task allocator because the receiver frees the string with
  // CoTaskMemFree. The extra element is for the terminator: L"app" needs room for four wide
  // characters, and the copy includes the final zero.
  static LPWSTR copy(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
  }
  // The comma expression first stores the new string in the out parameter and then returns S_OK.
  // The other getters use the same form.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return *value = copy(L""), S_OK; }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return *value = copy(L""), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return *value = copy(L"130.0.0.0"), S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    return *value = FALSE, S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  // The object acts as its own single registration. It returns a task-allocated array with one
  // pointer to itself and adds a reference for that pointer, so the receiver releases the element
  // and frees the array.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    *count = 1;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    (*out)[0] = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return *name = copy(scheme_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return *value = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // Returns an array in which each origin is a task allocation of its own, so the receiver frees
  // the strings as well as the array. The array has one slot more than there are origins, so an
  // empty list still asks for a block of nonzero size.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = UINT32(allowed_.size());
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * (allowed_.size() + 1)));
    for (size_t i = 0; i < allowed_.size(); ++i) (*origins)[i] = copy(allowed_[i]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return *value = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring scheme_;
  std::vector<std::wstring> allowed_;
  // Starts at 1 for the test that declares the object. The count is kept to satisfy COM but
  // decides nothing about the object's lifetime.
  ULONG references_ = 1;
};

// Gives each case a single-threaded apartment and a parent window. A case calls create() to get
// the three COM objects, scripts the runtime through control(), and drops the objects with
// release_all(). Nothing moves until the case runs the loop, which is what lets it check that a
// call did not complete or raise an event on the spot.
class WebView2Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating an environment needs a single-threaded apartment on the calling thread.
    // ThreadsAndApartmentsAreChecked shows the errors for a thread without COM and for a
    // multithreaded one.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"DoubleTestWindow";
    // The result is not checked: if the class is already registered in this process, the
    // registration fails but the window below can still be created from it.
    RegisterClassW(&type);
    // Created without WS_VISIBLE, so no window appears. It is the parent for controllers, and one
    // case also posts a message to it.
    parent_ = CreateWindowExW(0, L"DoubleTestWindow", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                              type.hInstance, nullptr);
  }
  void TearDown() override {
    // The handle is still null if SetUp stopped at its assertion before creating the window.
    if (parent_) DestroyWindow(parent_);
  }

  // Environment, controller and web view, each completion awaited from the loop.
  void create(ICoreWebView2EnvironmentOptions* options = nullptr) {
    // Handlers capture the fixture and store their result in it. The test body then picks the
    // result up after the loop has run.
    auto* done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* created) {
          EXPECT_EQ(result, S_OK);
          environment_ = created;
          // The pointer passed to a completion handler is only lent for the call, so the fixture
          // takes a reference of its own to use it afterwards.
          if (created) created->AddRef();
          return S_OK;
        });
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, options, done), S_OK);
    // The runtime holds its own reference until it has called the handler, so the creator's can go
    // before the completion arrives.
    done->Release();
    // The call may only queue its completion. A handler run inside the call would already have set
    // the member here.
    EXPECT_EQ(environment_, nullptr) << "completed inside the call";
    // Runs the loop until no work is left, which delivers the completion queued above.
    ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
    ASSERT_NE(environment_, nullptr);
    auto* created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Controller* made) {
          EXPECT_EQ(result, S_OK);
          controller_ = made;
          // As with the environment, the controller is kept beyond the callback only through this
          // added reference.
          if (made) made->AddRef();
          return S_OK;
        });
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent_, created), S_OK);
    created->Release();
    ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
    ASSERT_NE(controller_, nullptr);
    // The getter returns a counted reference directly in the member, so no AddRef is needed and
    // release_all() gives it back.
    ASSERT_EQ(controller_->get_CoreWebView2(&webview_), S_OK);
  }

  // Drops the fixture's references in the reverse of the order in which they were obtained. Cases
  // that expect a clean report call this before reading it, because a reference still held counts
  // as a leak. TearDown does not call it.
  void release_all() {
    for (IUnknown** held : {reinterpret_cast<IUnknown**>(&webview_), reinterpret_cast<IUnknown**>(&controller_),
                            reinterpret_cast<IUnknown**>(&environment_)}) {
      // Null members are skipped and released ones are set to null, so calling this twice, or
      // after a create() that stopped halfway, releases nothing a second time.
      if (*held) (*held)->Release();
      *held = nullptr;
    }
  }

  // Asks for the runtime's ledger as it stands now. The cases read "clean", "leaks", "errors",
  // "strings" and "malloc_spy" from it.
  Json report() { return control({{"op", "report"}})["report"]; }

  // The timeline's events of one kind, in order.
  std::vector<Json> events(const std::string& kind) {
    // The timeline covers the whole run so far and asking for it does not empty it. Results
    // therefore accumulate: a case that has already seen two navigations finds its third at index
    // 2, and back() gives the latest.
    std::vector<Json> found;
    // The reply is copied to a named value because looping over a part of the temporary reply
    // would leave the loop reading destroyed data.
    const Json timeline = control({{"op", "timeline"}})["timeline"];
    for (const auto& entry : timeline) {
      if (entry["event"] == kind) found.push_back(entry);
    }
    return found;
  }

  // True if any string in the list has `part` somewhere inside it. Matching a fragment lets a case
  // ignore varying text, such as the number after "ICoreWebView2_28#". An entry that is not a
  // string makes get throw.
  static bool contains(const Json& list, const std::string& part) {
    for (const auto& line : list) {
      if (line.get<std::string>().find(part) != std::string::npos) return true;
    }
    return false;
  }

  HWND parent_ = nullptr;
  // This and the two members below each own one reference while they are not null.
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
};

TEST_F(WebView2Runtime, CleanRunWithNavigationEventsInTheContractsOrder) {
  create();
  // The handlers write to these locals by reference. That holds because the loop runs only through
  // control() calls made while this function is still active.
  std::vector<std::string> seen;
  uint64_t starting_id = 0, loading_id = 0;
  on(
      webview_, &ICoreWebView2::add_NavigationStarting,
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        args->get_NavigationId(&starting_id);
        // The inner lambda fetches the URI and take() frees it, so the string does not show up as
        // unfreed in the report checked at the end.
        seen.push_back("starting " + std::string(take([&] {
                                                    LPWSTR uri = nullptr;
                                                    args->get_Uri(&uri);
                                                    return uri;
                                                  }()) == L"https://app.example/" ? "ok" : "wrong uri"));
        return S_OK;
      });
  on(webview_, &ICoreWebView2::add_SourceChanged, [&](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*) {
    seen.push_back("source");
    return S_OK;
  });
  on(webview_, &ICoreWebView2::add_ContentLoading, [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
    args->get_NavigationId(&loading_id);
    seen.push_back("loading");
    return S_OK;
  });
  on(webview_, &ICoreWebView2::add_NavigationCompleted,
     [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
       BOOL success = FALSE;
       args->get_IsSuccess(&success);
       seen.push_back(success ? "completed" : "failed");
       return S_OK;
     });

  ASSERT_EQ(webview_->Navigate(L"https://app.example/"), S_OK);
  // Navigate only queues the navigation; all four events have to wait for the loop.
  EXPECT_TRUE(seen.empty()) << "an event inside Navigate";
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // SourceChanged comes after NavigationStarting and before ContentLoading, and the completion is
  // last. Each event appears exactly once.
  EXPECT_EQ(seen, (std::vector<std::string>{"starting ok", "source", "loading", "completed"}));
  // Both events belong to one navigation and must carry its id. The completion is not compared
  // here.
  EXPECT_EQ(starting_id, loading_id);
  // A string that is not an absolute URL is refused by the call itself, so no event has to be
  // waited for.
  EXPECT_EQ(webview_->Navigate(L"no-scheme"), E_INVALIDARG);

  controller_->Close();
  // The case still holds its reference, so the call is legal COM, but a closed web view answers
  // with an invalid state error.
  EXPECT_EQ(webview_->Navigate(L"https://app.example/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  release_all();
  const Json clean = report();
  EXPECT_TRUE(clean["clean"].get<bool>()) << clean.dump(2);
}

// The starting handler cancels. What is checked is both what arrives, a completion with the
// cancelled status, and what does not, a ContentLoading.
TEST_F(WebView2Runtime, CancelledNavigationCompletesAsFailedWithoutADocument) {
  create();
  std::vector<std::string> seen;
  on(webview_, &ICoreWebView2::add_NavigationStarting,
     [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
       args->put_Cancel(TRUE);
       return S_OK;
     });
  on(webview_, &ICoreWebView2::add_ContentLoading, [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
    seen.push_back("loading");
    return S_OK;
  });
  on(webview_, &ICoreWebView2::add_NavigationCompleted,
     [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
       COREWEBVIEW2_WEB_ERROR_STATUS status{};
       args->get_WebErrorStatus(&status);
       seen.push_back(status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ? "cancelled" : "other");
       return S_OK;
     });
  webview_->Navigate(L"https://app.example/");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // A document that had loaded would have put "loading" in front of this single entry.
  EXPECT_EQ(seen, std::vector<std::string>{"cancelled"});
  release_all();
}

TEST_F(WebView2Runtime, RedirectsStartAgainWithTheSameNavigationId) {
  create();
  // One pair for each NavigationStarting: the navigation id and whether the start was marked as a
  // redirect.
  std::vector<std::pair<uint64_t, bool>> starts;
  on(webview_, &ICoreWebView2::add_NavigationStarting,
     [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
       UINT64 id = 0;
       BOOL redirected = FALSE;
       args->get_NavigationId(&id);
       args->get_IsRedirected(&redirected);
       starts.emplace_back(id, redirected != FALSE);
       return S_OK;
     });
  // This navigation is started by the script rather than by the program's Navigate call, so it can
  // name the addresses it is redirected through.
  control({{"op", "navigate"}, {"url", "https://app.example/login"}, {"redirects", {"https://app.example/home"}}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The original address and one redirect give two starts.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].first, starts[1].first);
  EXPECT_FALSE(starts[0].second);
  EXPECT_TRUE(starts[1].second);
  // The source of the view is the address the redirect ended at, not the one first asked for.
  EXPECT_EQ(control({{"op", "state"}})["views"][0]["source"], "https://app.example/home");
  release_all();
}

// A newer navigation of a frame cancels the older one in flight ("OPERATION_CANCELED ... For original
// navigation if the app navigates the WebView2 in a rapid succession away"); the web view's
// FrameNavigationStarting handlers run before the frame's own NavigationStarting handlers.
TEST_F(WebView2Runtime, OverlappingNavigationsOfAFrameCancelTheOlder) {
  create();
  std::vector<std::string> seen;
  ICoreWebView2_4* four = nullptr;
  // FrameCreated belongs to the later interface ICoreWebView2_4, so the web view has to be asked
  // for that first.
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&four)), S_OK);
  on(webview_, &ICoreWebView2::add_FrameNavigationStarting,
     [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
       seen.push_back("view starting");
       return S_OK;
     });
  // The frame's handlers are registered while its creation is being reported, before any
  // navigation of it has been requested, so none of its events are missed.
  on(four, &ICoreWebView2_4::add_FrameCreated, [&](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
    ICoreWebView2Frame* frame = nullptr;
    args->get_Frame(&frame);
    ICoreWebView2Frame2* frame2 = nullptr;
    frame->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(&frame2));
    on(frame2, &ICoreWebView2Frame2::add_NavigationStarting,
       [&](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs*) {
         seen.push_back("frame starting");
         return S_OK;
       });
    on(frame2, &ICoreWebView2Frame2::add_ContentLoading,
       [&](ICoreWebView2Frame*, ICoreWebView2ContentLoadingEventArgs* args) {
         UINT64 id = 0;
         args->get_NavigationId(&id);
         seen.push_back("loading " + std::to_string(id));
         return S_OK;
       });
    on(
        frame2, &ICoreWebView2Frame2::add_NavigationCompleted,
        [&](ICoreWebView2Frame*, ICoreWebView2NavigationCompletedEventArgs* args) {
          UINT64 id = 0;
          COREWEBVIEW2_WEB_ERROR_STATUS status{};
          args->get_NavigationId(&id);
          args->get_WebErrorStatus(&status);
          seen.push_back("completed " + std::to_string(id) +
                         (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ? " cancelled" : ""));
          return S_OK;
        });
    // The frame and its handlers live on in the runtime after both local references are gone.
    frame2->Release();
    frame->Release();
    return S_OK;
  });
  // The registration belongs to the web view, not to this interface pointer, so the pointer can go
  // at once.
  four->Release();
  // The frame is created without an address, so the loop run that follows only reports its
  // creation and lets the handlers register. The number returned identifies it in later commands.
  const uint64_t frame = control({{"op", "create_frame"}})["frame"].get<uint64_t>();
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  control({{"op", "navigate"}, {"frame", frame}, {"url", "https://older.example/"}});
  // No loop run separates the two commands, so the older navigation is still in flight when the
  // newer one is requested.
  control({{"op", "navigate"}, {"frame", frame}, {"url", "https://newer.example/"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The ids are read from the timeline because the script's navigations return none to the test.
  // Their order is the order in which the navigations started.
  std::vector<uint64_t> ids;
  for (const Json& start : events("navigation_starting")) ids.push_back(start["navigation"]);
  ASSERT_EQ(ids.size(), 2u);
  const std::string older = std::to_string(ids[0]), newer = std::to_string(ids[1]);
  // Both navigations start, each announced to the web view and then to the frame. The older then
  // completes as cancelled without a "loading" entry, and the newer loads and completes.
  EXPECT_EQ(seen, (std::vector<std::string>{"view starting", "frame starting", "view starting", "frame starting",
                                            "completed " + older + " cancelled", "loading " + newer,
                                            "completed " + newer}));
  EXPECT_EQ(events("document").size(), 1u) << "the older navigation brought no document";

  // One that committed before the newer one started still raises its ContentLoading ("SourceChanged
  // runs before ContentLoading for navigation to a new document"); only its completion is cancelled.
  seen.clear();
  control({{"op", "navigate"}, {"frame", frame}, {"url", "https://committed.example/"}});
  // Stops the loop as soon as NavigationStarting has been delivered. The commit is already queued
  // by then, so the navigation requested next comes too late to prevent this document.
  ASSERT_TRUE(control({{"op", "step"}, {"until", "NavigationStarting"}})["ok"].get<bool>());
  control({{"op", "navigate"}, {"frame", frame}, {"url", "https://later.example/"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  ids.clear();
  for (const Json& start : events("navigation_starting")) ids.push_back(start["navigation"]);
  // The timeline still holds the first two starts, so the two new navigations are at indexes 2 and
  // 3.
  ASSERT_EQ(ids.size(), 4u);
  const std::string committed = std::to_string(ids[2]), later = std::to_string(ids[3]);
  // Unlike the first half, the older navigation has a "loading" entry before its cancelled
  // completion.
  EXPECT_EQ(seen, (std::vector<std::string>{"view starting", "frame starting", "view starting", "frame starting",
                                            "loading " + committed, "completed " + committed + " cancelled",
                                            "loading " + later, "completed " + later}));
  release_all();
}

// A render process's exit: "A new render process is created automatically and navigated to an
// error page", its frames gone.
TEST_F(WebView2Runtime, ARenderProcessExitShowsTheErrorPage) {
  create();
  webview_->Navigate(L"https://app.example/");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Gives the page a frame, so that the empty frame list checked at the end shows a removal.
  control({{"op", "create_frame"}, {"url", "https://app.example/frame"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  control({{"op", "process_failed"}, {"kind", int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The error page is recorded as one more document, after those of the page and its frame, so the
  // last entry is the one to look at. It keeps the failed page's address.
  const Json shown = events("document").back();
  EXPECT_TRUE(shown["error_page"].get<bool>()) << shown.dump();
  EXPECT_EQ(shown["url"], "https://app.example/");
  EXPECT_TRUE(control({{"op", "state"}})["views"][0]["frames"].empty());
  release_all();
}

// The menu shown is the default items the handlers left; a handled request shows none, and so does
// a web view with AreDefaultContextMenusEnabled off.
TEST_F(WebView2Runtime, AContextMenuShowsTheDefaultItemsTheHandlersLeft) {
  create();
  ICoreWebView2_11* eleven = nullptr;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(&eleven)), S_OK);
  // Switches the handler below between leaving the menu to the runtime and handling it itself,
  // without registering a second handler.
  bool handle = false;
  on(eleven, &ICoreWebView2_11::add_ContextMenuRequested,
     [&handle](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
       ICoreWebView2ContextMenuItemCollection* items = nullptr;
       EXPECT_EQ(args->get_MenuItems(&items), S_OK);
       ICoreWebView2ContextMenuItem* first = nullptr;
       // The item comes with a reference of its own, released below once its name has been
       // checked.
       EXPECT_EQ(items->GetValueAtIndex(0, &first), S_OK);
       LPWSTR name = nullptr;
       first->get_Name(&name);
       EXPECT_EQ(take(name), L"back");
       first->Release();
       // Removes "back" on every request. The collection starts out complete for each menu, since
       // every later request finds "back" at index 0 again.
       EXPECT_EQ(items->RemoveValueAtIndex(0), S_OK);
       // An index beyond the end is refused and leaves the remaining items as they are.
       EXPECT_EQ(items->RemoveValueAtIndex(99), E_INVALIDARG);
       items->Release();
       if (handle) args->put_Handled(TRUE);
       return S_OK;
     });
  webview_->Navigate(L"https://app.example/");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Requests one menu, runs the loop so the handler can act on it, and returns the items recorded
  // for that request.
  auto shown = [&] {
    control({{"op", "context_menu"}});
    EXPECT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
    return events("context_menu").back()["shown"];
  };
  // "back" was removed by the handler, so the five other default items remain, in their order.
  EXPECT_EQ(shown(), Json::array({"forward", "reload", "saveAs", "print", "inspectElement"}));
  handle = true;
  // The menu before this one had items, so the empty list can only come from the new, handled
  // request.
  EXPECT_EQ(shown(), Json::array());
  handle = false;
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(webview_->get_Settings(&settings), S_OK);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->Release();
  // The page was loaded while menus were still on, so turning them off does not affect it yet.
  EXPECT_FALSE(shown().empty()) << "a setting applies from the next top-level navigation";
  webview_->Navigate(L"https://app.example/next");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The navigation to the second page has put the setting into force, although the handler no
  // longer marks the request as handled.
  EXPECT_EQ(shown(), Json::array());
  // Held since the start of the case, and it has to go before the report, which would otherwise
  // list it as a leak.
  eleven->Release();
  release_all();
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

// "Setting changes made after NavigationStarting event do not apply until the next top-level
// navigation"; with web messages off, posting "fails with E_ACCESSDENIED" and the page's posts
// do not arrive.
TEST_F(WebView2Runtime, SettingsApplyFromTheNextTopLevelNavigation) {
  create();
  int received = 0;
  on(webview_, &ICoreWebView2::add_WebMessageReceived,
     [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) { return ++received, S_OK; });
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(webview_->get_Settings(&settings), S_OK);
  auto load = [&](const wchar_t* url) {
    webview_->Navigate(url);
    EXPECT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  };
  // Lets the page post one message and tells whether the handler was called for it. Comparing with
  // the count from before makes the answer independent of earlier posts.
  auto page_posts = [&] {
    const int before = received;
    control({{"op", "post"}, {"json", Json{{"id", 1}}}});
    EXPECT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
    return received > before;
  };
  load(L"https://app.example/one");
  settings->put_IsWebMessageEnabled(FALSE);
  // The setting has already changed, but the document in view keeps the value it was loaded with,
  // in both directions.
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{}"), S_OK) << "the document was loaded with web messages on";
  EXPECT_TRUE(page_posts());
  load(L"https://app.example/two");
  // The second page was loaded with web messages off, so the program's posts now fail inside the
  // call and the page's posts below never reach the handler.
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{}"), E_ACCESSDENIED);
  EXPECT_EQ(webview_->PostWebMessageAsString(L"text"), E_ACCESSDENIED);
  EXPECT_FALSE(page_posts());
  settings->put_IsWebMessageEnabled(TRUE);
  // Turning the setting on again is delayed in the same way: posting keeps failing until the third
  // page is loaded.
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{}"), E_ACCESSDENIED);
  load(L"https://app.example/three");
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{}"), S_OK);
  EXPECT_TRUE(page_posts());
  settings->Release();
  release_all();
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

// "The creation will fail with E_ABORT if parentWindow is destroyed before the creation is
// finished. If this is caused by a call to DestroyWindow, the creation completed handler will be
// invoked before DestroyWindow returns."
TEST_F(WebView2Runtime, AParentDestroyedDuringCreationAbortsItBeforeDestroyWindowReturns) {
  create();
  // A second window is used so that the one the fixture's own controller lives in stays whole.
  HWND parent = CreateWindowExW(0, L"DoubleTestWindow", L"second", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(parent, nullptr);
  int invoked = 0;
  HRESULT outcome = S_OK;
  auto* created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [&](HRESULT result, ICoreWebView2Controller* controller) {
        ++invoked;
        outcome = result;
        EXPECT_EQ(controller, nullptr);
        return S_OK;
      });
  ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent, created), S_OK);
  created->Release();
  // The creation is pending at this point, which is the state the destruction below has to
  // interrupt.
  EXPECT_EQ(invoked, 0);
  DestroyWindow(parent);
  // No loop is run between DestroyWindow and this check, so the handler must have been called from
  // inside DestroyWindow.
  EXPECT_EQ(invoked, 1) << "before DestroyWindow returned";
  EXPECT_EQ(outcome, E_ABORT);
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Running the loop afterwards shows that the aborted creation does not complete a second time.
  EXPECT_EQ(invoked, 1);
  release_all();
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

// AddScriptToExecuteOnDocumentCreated "runs asynchronously, and you must wait for the completion
// handler to finish before the injected script is ready to run".
TEST_F(WebView2Runtime, AnAddedScriptRunsOnlyInDocumentsAfterItsCompletion) {
  create();
  webview_->Navigate(L"https://app.example/one");
  // Stops between the start of the navigation and its commit, so the script is added while the
  // first document is on its way.
  ASSERT_TRUE(control({{"op", "step"}, {"until", "NavigationStarting"}})["ok"].get<bool>());
  // The first document's commit is queued already; the script's completion comes after it.
  ASSERT_EQ(webview_->AddScriptToExecuteOnDocumentCreated(L"window.early = 1;", nullptr), S_OK);
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  webview_->Navigate(L"https://app.example/two");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  const std::vector<Json> documents = events("document");
  ASSERT_EQ(documents.size(), 2u);
  // The first document was created before the script was ready, so none ran in it; the second,
  // created after the completion, has it.
  EXPECT_EQ(documents[0]["scripts"], Json::array());
  EXPECT_EQ(documents[1]["scripts"], Json::array({"1"}));
  release_all();
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

TEST_F(WebView2Runtime, LeakedReferenceIsInTheReport) {
  create();
  // One reference more than release_all() gives back, so the web view's count cannot reach zero.
  webview_->AddRef();  // never released
  release_all();
  const Json result = report();
  EXPECT_FALSE(result["clean"].get<bool>());
  // The leak is listed under the newest interface the object implements, not under the
  // ICoreWebView2 pointer through which it was taken.
  EXPECT_TRUE(contains(result["leaks"], "ICoreWebView2_28")) << result.dump(2);
}

TEST_F(WebView2Runtime, StringFreedTwiceOrNeverIsInTheReport) {
  create();
  LPWSTR source = nullptr;
  ASSERT_EQ(webview_->get_Source(&source), S_OK);
  // Tracking of strings depends on a spy on the COM allocator. Where none could be installed, the
  // case is skipped before it frees anything twice.
  const Json spy = report();
  if (!spy["malloc_spy"].get<bool>()) GTEST_SKIP() << "no malloc spy here: " << spy.dump();
  CoTaskMemFree(source);
  CoTaskMemFree(source);  // the double keeps the heap whole
  LPWSTR agent = nullptr;
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(webview_->get_Settings(&settings), S_OK);
  ICoreWebView2Settings2* settings2 = nullptr;
  // The user agent is a property of the later settings interface, so it takes a second reference
  // that has to be released too.
  ASSERT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings2, reinterpret_cast<void**>(&settings2)), S_OK);
  settings2->get_UserAgent(&agent);  // never freed
  settings2->Release();
  settings->Release();
  release_all();
  const Json result = report();
  // The two mistakes land in different lists: a second free is an error at the moment it happens,
  // while a string never freed is known only from what is left at the end.
  EXPECT_TRUE(contains(result["errors"], "freed twice: the string of ICoreWebView2::Source")) << result.dump(2);
  EXPECT_TRUE(contains(result["strings"], "not freed: the string of Settings::UserAgent")) << result.dump(2);
}

// The documented hang: a handler that waits for another callback of the runtime.
TEST_F(WebView2Runtime, CallbackAwaitedInsideAnotherIsWithheldAndTheWaitFails) {
  create();
  // Filled in from inside the handler and checked after the outer loop has returned.
  Json nested;
  on(
      webview_, &ICoreWebView2::add_WebMessageReceived, [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
        auto* created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [](HRESULT, ICoreWebView2Controller*) { return S_OK; });
        environment_->CreateCoreWebView2Controller(parent_, created);
        created->Release();
        // The fixture's web view is the first, so waiting for two means waiting for the controller
        // just requested. Its completion cannot be delivered while this handler is still running,
        // so the wait cannot succeed.
        nested = control({{"op", "wait"}, {"views", 2}, {"timeout_ms", 5000}});
        return S_OK;
      });
  control({{"op", "post"}, {"json", Json{{"id", 1}}}, {"source", "https://app.example/"}});
  const Json outer = control({{"op", "run_until_idle"}});
  ASSERT_FALSE(nested["ok"].get<bool>());
  // The error names both the callback that was held back and the handler that was holding it back,
  // which is what someone debugging such a hang needs.
  EXPECT_NE(nested["error"].get<std::string>().find(
                "withheld: CreateCoreWebView2ControllerCompleted (while WebMessageReceived has not returned)"),
            std::string::npos)
      << nested.dump(2);
  // The failure is not confined to the nested wait: the loop that delivered the message reports it
  // as well.
  EXPECT_FALSE(outer["ok"].get<bool>());
  EXPECT_FALSE(report()["clean"].get<bool>());
}

// A handler that runs a message loop of its own: the runtime delivers nothing until the handler
// returns, so a loop that waits for a callback hangs, and a test waiting on this thread with it.
// The double ends the process at once with its log, whether or not a callback has come due yet.
TEST_F(WebView2Runtime, AMessageLoopInsideAHandlerEndsTheProcessWithTheLog) {
  create();
  // Registers a handler with its own message loop and then triggers it. With true, the loop waits
  // for a controller's completion; with false, it waits only for a window message it posted
  // itself.
  auto loop_inside_a_handler = [this](bool wait_for_a_controller) {
    bool done = false;
    on(
        webview_, &ICoreWebView2::add_WebMessageReceived,
        [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
          if (wait_for_a_controller) {
            auto* created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [&](HRESULT, ICoreWebView2Controller*) { return done = true, S_OK; });
            environment_->CreateCoreWebView2Controller(parent_, created);
            created->Release();
          } else {
            PostMessageW(parent_, WM_USER, 0, 0);  // waits for nothing of the runtime's
          }
          MSG message;
          // GetMessageW returns 0 for WM_QUIT and -1 on an error, so both end the loop.
          while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
            done = done || message.message == WM_USER;
            DispatchMessageW(&message);
          }
          return S_OK;
        });
    control({{"op", "post"}, {"json", Json{{"id", 1}}}, {"source", "https://app.example/"}});
    control({{"op", "run_until_idle"}});
  };
  // The statement runs in a child process, so the exit ends only that child and the second check
  // can follow. The pattern is matched against what the child wrote to its error output.
  EXPECT_EXIT(loop_inside_a_handler(true), ::testing::ExitedWithCode(3),
              "withheld: CreateCoreWebView2ControllerCompleted "
              "\\(while WebMessageReceived has not returned\\)");
  // This loop would have ended by itself at the posted message, so it is the loop as such that is
  // reported, not a callback held back.
  EXPECT_EXIT(loop_inside_a_handler(false), ::testing::ExitedWithCode(3), "message loop inside WebMessageReceived");
}

TEST_F(WebView2Runtime, MessagePostedBeforeANavigationIsDropped) {
  create();
  webview_->Navigate(L"https://app.example/one");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The number of the first document is kept so that its messages can still be asked for after the
  // page has moved on.
  const uint64_t first = control({{"op", "state"}})["views"][0]["document"].get<uint64_t>();
  ASSERT_EQ(webview_->PostWebMessageAsJson(LR"({"to":"one"})"), S_OK);
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Posted, then the page navigates before the message arrives.
  control({{"op", "configure"}, {"hold_messages", true}});
  // The call succeeds because a document is in view. That the message is later lost is not
  // reported to the caller.
  ASSERT_EQ(webview_->PostWebMessageAsJson(LR"({"late":true})"), S_OK);
  control({{"op", "navigate"}, {"url", "https://app.example/two"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Exactly one message was held, the late one; the message posted earlier had been delivered
  // before holding was switched on.
  EXPECT_EQ(control({{"op", "release_messages"}})["released"], 1);
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // The first document received only the message that arrived while it was in view.
  EXPECT_EQ(control({{"op", "messages"}, {"document", first}})["messages"], Json::array({Json{{"to", "one"}}}));
  EXPECT_EQ(events("message_dropped").size(), 1u);
  // The late message did not go to the second document instead; it appears once in the timeline,
  // as dropped.
  EXPECT_TRUE(control({{"op", "messages"}})["messages"].empty());
  // Text that is not JSON is refused by the call itself.
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
  release_all();
}

TEST_F(WebView2Runtime, ThreadsAndApartmentsAreChecked) {
  HRESULT uninitialised = S_OK, multithreaded = S_OK;
  // Shared by both failing calls, which return before any completion is due. The test keeps its
  // own reference until both threads are done.
  auto* unused = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
  // This thread never initialises COM. Joining at once keeps the temporary thread object from
  // being destroyed while it is still joinable, and makes the result ready to read.
  std::thread([&] { uninitialised = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, unused); }).join();
  // COM is initialised here, but as multithreaded, which gives a different error from not
  // initialising it at all.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    multithreaded = CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, unused);
    CoUninitialize();
  }).join();
  unused->Release();
  EXPECT_EQ(uninitialised, CO_E_NOTINITIALIZED);
  EXPECT_EQ(multithreaded, RPC_E_CHANGED_MODE);

  create();
  HRESULT elsewhere = S_OK;
  // The web view belongs to the test's thread, so the same pointer used from another thread is
  // refused with an error code.
  std::thread([&] { elsewhere = webview_->Navigate(L"https://app.example/"); }).join();
  EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);
  release_all();
  // The call is also kept in the ledger, so a program that ignores the returned error is still
  // found out.
  EXPECT_TRUE(contains(report()["errors"], "Navigate on ICoreWebView2_28#")) << report().dump(2);
}

TEST_F(WebView2Runtime, HandlerExceptionsAndUnmodelledCallsAreRecorded) {
  create();
  on(webview_, &ICoreWebView2::add_NavigationStarting,
     [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) -> HRESULT { throw std::runtime_error("boom"); });
  webview_->Navigate(L"https://app.example/");
  // The exception is caught by the runtime and noted, so the loop carries on and still reports
  // success.
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  ICoreWebView2CookieManager* cookies = nullptr;
  ICoreWebView2_2* two = nullptr;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(&two)), S_OK);
  // A method the double does not implement says so with E_NOTIMPL and leaves an error in the
  // report.
  EXPECT_EQ(two->get_CookieManager(&cookies), E_NOTIMPL);
  two->Release();
  release_all();
  const Json result = report();
  EXPECT_TRUE(contains(result["errors"], "NavigationStarting handler threw: boom")) << result.dump(2);
  EXPECT_TRUE(contains(result["errors"], "not modelled: ICoreWebView2_2::get_CookieManager")) << result.dump(2);
}

TEST_F(WebView2Runtime, ScriptedStartupFailuresAndMissingInterfaces) {
  // One way for the creation to fail: its mode, what the call itself returns, and whether the
  // completion handler is called.
  struct Case {
    const char* mode;
    HRESULT returned;
    bool completes;
  };
  // Win32 error 2 as an HRESULT, 0x80070002, the same value that the command below passes as text.
  const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // "sync" fails in the call and never completes; "async" accepts the call and passes the error to
  // the handler; "never" accepts the call and stays silent.
  for (const Case& c : {Case{"sync", missing, false}, Case{"async", S_OK, true}, Case{"never", S_OK, false}}) {
    control({{"op", "configure"}, {"fail_environment", {{"hresult", "0x80070002"}, {"mode", c.mode}}}});
    bool completed = false;
    HRESULT outcome = S_OK;
    auto* done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&](HRESULT result, ICoreWebView2Environment* created) {
          completed = true;
          outcome = result;
          EXPECT_EQ(created, nullptr);
          return S_OK;
        });
    EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, done), c.returned) << c.mode;
    done->Release();
    control({{"op", "run_until_idle"}});
    EXPECT_EQ(completed, c.completes) << c.mode;
    // Only a completion sets the outcome, so it is compared only for the mode that has one.
    if (c.completes) {
      EXPECT_EQ(outcome, missing) << c.mode;
    }
  }
  // Null clears the scripted failure so that create() can succeed, and one interface is hidden, as
  // on a runtime that lacks it.
  control({{"op", "configure"}, {"fail_environment", nullptr}, {"unavailable", {"ICoreWebView2_4"}}});
  create();
  void* frames = nullptr;
  EXPECT_EQ(webview_->QueryInterface(IID_ICoreWebView2_4, &frames), E_NOINTERFACE);
  // Hiding an interface does not hide the one before it. The failed request above returned no
  // reference, so only this one is released.
  EXPECT_EQ(webview_->QueryInterface(IID_ICoreWebView2_3, &frames), S_OK);
  static_cast<IUnknown*>(frames)->Release();
  release_all();
}

TEST_F(WebView2Runtime, FirstLevelFramesAreReportedDeeperOnesOnlyThroughTheNewerInterface) {
  create();
  std::vector<std::wstring> names;
  // Holds what IsDestroyed said during each Destroyed event, so its length also counts the events.
  std::vector<bool> destroyed_seen;
  ICoreWebView2_4* four = nullptr;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&four)), S_OK);
  on(four, &ICoreWebView2_4::add_FrameCreated, [&](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
    ICoreWebView2Frame* frame = nullptr;
    args->get_Frame(&frame);
    LPWSTR name = nullptr;
    frame->get_Name(&name);
    names.push_back(take(name));
    // The program lets go of the frame; the runtime still has it, and hands it back as the
    // sender of its events.
    on(frame, &ICoreWebView2Frame::add_Destroyed, [&](ICoreWebView2Frame* sender, IUnknown*) {
      BOOL gone = FALSE;
      sender->IsDestroyed(&gone);
      destroyed_seen.push_back(gone != FALSE);
      return S_OK;
    });
    // Nothing in the test holds the frame after this, yet its Destroyed handler still has to be
    // called with a usable sender.
    frame->Release();
    return S_OK;
  });
  four->Release();
  const uint64_t first = control({{"op", "create_frame"}, {"name", "first"}})["frame"].get<uint64_t>();
  // The parent makes this a second-level frame, which the FrameCreated event used here does not
  // report.
  control({{"op", "create_frame"}, {"parent", first}, {"name", "nested"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  EXPECT_EQ(names, std::vector<std::wstring>{L"first"});
  control({{"op", "destroy_frame"}, {"frame", first}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // One entry for the one frame that was watched, and at the time of the event the frame already
  // counts as destroyed.
  EXPECT_EQ(destroyed_seen, std::vector<bool>{true});
  release_all();
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

TEST_F(WebView2Runtime, ResourceFiltersMatchByWildcardContextAndSourceKind) {
  create();
  std::vector<std::wstring> asked;
  on(webview_, &ICoreWebView2::add_WebResourceRequested,
     [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
       ICoreWebView2WebResourceRequest* request = nullptr;
       args->get_Request(&request);
       LPWSTR uri = nullptr;
       request->get_Uri(&uri);
       asked.push_back(take(uri));
       request->Release();
       return S_OK;
     });
  // The deprecated filter: the main frame and its same-origin iframes (at any depth) only.
  webview_->AddWebResourceRequestedFilter(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview_->AddWebResourceRequestedFilter(L"https://*.example/*.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE);
  webview_->Navigate(L"app://localhost/index.html");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  const uint64_t first = control({{"op", "create_frame"}, {"url", "app://localhost/frame.html"}})["frame"].get<uint64_t>();
  control({{"op", "create_frame"}, {"parent", first}, {"url", "app://localhost/deep.html"}});
  // A frame of another origin. Its own address matches neither filter; it is here to send a
  // request from outside the page's origin.
  const uint64_t other = control({{"op", "create_frame"}, {"url", "https://embed.test/"}})["frame"].get<uint64_t>();
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  // Only the first request should arrive. The second has the wrong context, the third the wrong
  // ending, the fourth a scheme that merely begins with "app", and the last matches a filter but
  // comes from the frame of another origin.
  const struct {
    const char* url;
    int context;
    uint64_t frame;
  } requests[] = {{"https://img.example/a/b.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE, 0},
                  {"https://img.example/a/b.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, 0},
                  {"https://img.example/a/b.jpg", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE, 0},
                  {"appx://localhost/", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, 0},
                  {"app://localhost/from-other.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE, other}};
  for (const auto& request : requests) {
    control({{"op", "resource"}, {"url", request.url}, {"context", request.context}, {"frame", request.frame}});
  }
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"app://localhost/index.html", L"app://localhost/frame.html",
                                              L"app://localhost/deep.html", L"https://img.example/a/b.png"}));

  // The newer filter's DOCUMENT kind covers every iframe; a worker's requests only its own kind.
  asked.clear();
  ICoreWebView2_22* newer = nullptr;
  ASSERT_EQ(webview_->QueryInterface(IID_ICoreWebView2_22, reinterpret_cast<void**>(&newer)), S_OK);
  // The same pattern and context as the older filter; only the source kind differs, so a changed
  // result below comes from that alone.
  EXPECT_EQ(newer->AddWebResourceRequestedFilterWithRequestSourceKinds(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT),
            S_OK);
  // A filter for no kind of source could match nothing and is refused.
  EXPECT_EQ(newer->AddWebResourceRequestedFilterWithRequestSourceKinds(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE),
            E_INVALIDARG);
  newer->Release();
  // The same request from the other frame that was not reported before. The new filter now lets it
  // through, while the shared worker's request that follows belongs to a kind no filter names.
  control({{"op", "resource"}, {"url", "app://localhost/from-other.png"}, {"context", 1}, {"frame", other}});
  control({{"op", "resource"}, {"url", "app://localhost/worker.js"}, {"source", "shared_worker"}});
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  EXPECT_EQ(asked, (std::vector<std::wstring>{L"app://localhost/from-other.png"}));
  release_all();
}

// A request that carries an Origin header to a custom scheme needs the registration's
// AllowedOrigins (a POST always carries one, also to its own origin); the engine refuses it before
// the program hears of it. Requests without one (a same-origin GET, an image) always go on.
TEST_F(WebView2Runtime, CustomSchemeRequestsWithAnOriginNeedTheSchemesAllowedOrigins) {
  // Declared ahead of create() and on the stack, so it is still there whenever the runtime reads
  // the registration.
  SchemeOptions options(L"app", {L"https://*.allowed.example"});
  create(&options);
  std::vector<std::string> asked;
  on(webview_, &ICoreWebView2::add_WebResourceRequested,
     [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
       ICoreWebView2WebResourceRequest* request = nullptr;
       args->get_Request(&request);
       LPWSTR uri = nullptr, method = nullptr;
       request->get_Uri(&uri);
       request->get_Method(&method);
       asked.push_back(ascii(take(method)) + " " + ascii(take(uri)));
       request->Release();
       return S_OK;
     });
  webview_->AddWebResourceRequestedFilter(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview_->Navigate(L"app://localhost/index.html");
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  const struct {
    const char* path;
    const char* method;
    const char* origin;  // nullptr: the document's own
    int context;
  } requests[] = {
      {"/same-get", "GET", nullptr, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"/same-post", "POST", nullptr, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"/listed", "GET", "https://www.allowed.example", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"/listed-post", "POST", "https://www.allowed.example", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"/unlisted", "GET", "https://other.example", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"/image", "GET", "https://other.example", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"/opaque", "GET", "null", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
  };
  for (const auto& request : requests) {
    Json command{{"op", "resource"},
                 {"url", std::string("app://localhost") + request.path},
                 {"method", request.method},
                 {"context", request.context}};
    // The field is left out when the table has no origin, so that the runtime uses the document's
    // own.
    if (request.origin) command["origin"] = request.origin;
    control(command);
  }
  ASSERT_TRUE(control({{"op", "run_until_idle"}})["ok"].get<bool>());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET app://localhost/index.html", "GET app://localhost/same-get",
                                             "GET app://localhost/listed", "POST app://localhost/listed-post",
                                             "GET app://localhost/image"}));
  std::vector<std::string> refused;
  // Refused requests never reach the handler, so they are looked up in the timeline, where such an
  // entry has a "refused" field.
  for (const Json& entry : events("resource")) {
    if (entry.contains("refused")) refused.push_back(entry["url"]);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"app://localhost/same-post", "app://localhost/unlisted",
                                               "app://localhost/opaque"}));
  release_all();
  EXPECT_TRUE(report()["clean"].get<bool>()) << report().dump(2);
}

}  // namespace
