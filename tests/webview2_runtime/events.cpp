// The other events of the web view, each asking the program to decide what the runtime would
// otherwise do by default: new windows, permissions, the context menu, process failures, other
// programs' schemes; and the deferrals that hold what follows an event.
#include "support.h"

#include <utility>

namespace webview2_runtime {

namespace {

// Simulates the events in which the program decides what the runtime does next. Each command
// function posts a step that builds an arguments object, fires the event on the web view (for
// permissions, first on the frame) and then reads the program's decisions back and records the
// outcome. Arguments that can be deferred inherit Deferrable, whose after() holds that last part
// until the outstanding deferrals are complete. A process failure takes no deferral, so its
// consequences follow the event directly. The "ok" answer to a command says that the event was
// posted, not how the program decided.
class NewWindowArgs final : public ICoreWebView2NewWindowRequestedEventArgs3_Stub, public Object, public Deferrable {
 public:
  NewWindowArgs(std::string uri, std::string name, bool user)
      : Object("ICoreWebView2NewWindowRequestedEventArgs3"),
        uri_(std::move(uri)),
        name_(std::move(name)),
        user_(user) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "NewWindowRequestedEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    // The new reference is taken before the old one is dropped, so setting the same web view again
    // cannot release it in between. Null clears the choice. new_window_command drops the reference
    // that is held at the end.
    if (value) value->AddRef();
    if (new_window) new_window->Release();
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return hand_out(out, new_window); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    return rt().out_string(out, name_, "NewWindowRequestedEventArgs::Name");
  }
  ICoreWebView2* new_window = nullptr;
  BOOL handled = FALSE;

 private:
  std::string uri_, name_;
  bool user_;
};

class PermissionArgs final : public ICoreWebView2PermissionRequestedEventArgs3_Stub, public Object, public Deferrable {
 public:
  PermissionArgs(std::string uri, int kind, bool user)
      : Object("ICoreWebView2PermissionRequestedEventArgs3"), uri_(std::move(uri)), kind_(kind), user_(user) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "PermissionRequestedEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    return put(out, COREWEBVIEW2_PERMISSION_KIND(kind_));
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override { return put(out, state); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* out) override { return put(out, saves); }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
    saves = value;
    return S_OK;
  }
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  // handled has an effect in permission_command: set by the frame's handler, it keeps the event
  // from the web view.
  BOOL handled = FALSE, saves = TRUE;

 private:
  std::string uri_;
  int kind_;
  bool user_;
};

// A default item of the engine's context menu. "Gets the unlocalized name for the
// `ContextMenuItem` ... the English label of the menu item in lower camel case. For example, the
// "Save as" menu item will be "saveAs"."
class ContextMenuItem final : public ICoreWebView2ContextMenuItem_Stub, public Object {
 public:
  ContextMenuItem(std::string name, int command)
      : Object("ICoreWebView2ContextMenuItem"), name_(std::move(name)), command_(command) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    return rt().out_string(out, name_, "ContextMenuItem::Name");
  }
  HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* out) override {
    return rt().out_string(out, name_, "ContextMenuItem::Label");
  }
  // The number the program passes back as SelectedCommandId. It was given when the menu was built
  // and does not change when other items are removed.
  HRESULT STDMETHODCALLTYPE get_CommandId(INT32* out) override { return put<INT32>(out, command_); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) override {
    // Items are plain commands, which is why get_Children below gives null.
    return put(out, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND);
  }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(BOOL* out) override { return put<BOOL>(out, TRUE); }
  HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* out) override { return put<BOOL>(out, FALSE); }
  // "If the kind is not submenu, will return null."
  HRESULT STDMETHODCALLTYPE get_Children(ICoreWebView2ContextMenuItemCollection** out) override {
    return hand_out<ICoreWebView2ContextMenuItemCollection>(out, nullptr);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int command_;
};

// "Represents a collection of `ContextMenuItem` objects. Used to get, remove and add
// `ContextMenuItem` objects at the specified index."
class ContextMenuItems final : public ICoreWebView2ContextMenuItemCollection_Stub, public Object {
 public:
  explicit ContextMenuItems(const std::vector<std::string>& names) : Object("ICoreWebView2ContextMenuItemCollection") {
    // Command ids are positions counted from 1: in the "page" menu "back" is 1 and
    // "inspectElement" is 6. After "forward" (2) is removed, "reload" sits at index 1 but keeps id
    // 3.
    for (const std::string& name : names) items_.push_back(make<ContextMenuItem>(name, int(items_.size()) + 1));
  }
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override { return put<UINT32>(out, UINT32(items_.size())); }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** out) override {
    // The index must be below the count, so an empty collection refuses every index.
    if (index >= items_.size()) return E_INVALIDARG;
    return hand_out<ICoreWebView2ContextMenuItem>(out, items_[index]);
  }
  // Drops the collection's reference and closes the gap. Later items move down by one, so a caller
  // that removes in a loop must go backwards or look at the same index again.
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (index >= items_.size()) return E_INVALIDARG;
    items_[index]->Release();
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  // The runtime's references go once the menu is done with (objects outlive them for the report).
  void let_go() {
    // exchange empties the list before the items are released, so the collection holds no pointer
    // to an item it has given up. Releasing the collection itself comes last, and the names must
    // have been read before this call.
    for (ContextMenuItem* item : std::exchange(items_, {})) item->Release();
    Release();
  }
  // Lists what is left after the program's removals, in menu order; this is what the record shows
  // as the menu.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const ContextMenuItem* item : items_) names.push_back(item->name());
    return names;
  }

 private:
  std::vector<ContextMenuItem*> items_;
};

// "Event args for the `ContextMenuRequested` event. Will contain ... a collection of all of the
// default context menu items that the WebView would show."
class ContextMenuArgs final : public ICoreWebView2ContextMenuRequestedEventArgs_Stub, public Object, public Deferrable {
 public:
  // The collection is made together with the arguments, and its reference is returned by let_go()
  // in the command's continuation, not by this class.
  explicit ContextMenuArgs(const std::vector<std::string>& names)
      : Object("ICoreWebView2ContextMenuRequestedEventArgs"), items(make<ContextMenuItems>(names)) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    return hand_out<ICoreWebView2ContextMenuItemCollection>(out, items);
  }
  // "The default value is -1 which means that no selection occurred."
  HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* out) override { return put<INT32>(out, selected); }
  HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32 value) override {
    selected = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  ContextMenuItems* items;
  INT32 selected = -1;
  BOOL handled = FALSE;
};

class ProcessFailedArgs final : public ICoreWebView2ProcessFailedEventArgs3_Stub, public Object {
 public:
  explicit ProcessFailedArgs(int kind) : Object("ICoreWebView2ProcessFailedEventArgs3"), kind_(kind) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return put(out, COREWEBVIEW2_PROCESS_FAILED_KIND(kind_));
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override {
    // The reason and the exit code are the same for whatever kind of failure the command names.
    return put(out, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { return put(out, 1); }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* out) override {
    return rt().out_string(out, "", "ProcessFailedEventArgs::ProcessDescription");
  }

 private:
  int kind_;
};

class ExternalSchemeArgs final : public ICoreWebView2LaunchingExternalUriSchemeEventArgs_Stub,
                                 public Object,
                                 public Deferrable {
 public:
  ExternalSchemeArgs(std::string uri, std::string origin, bool user)
      : Object("ICoreWebView2LaunchingExternalUriSchemeEventArgs"),
        uri_(std::move(uri)),
        origin_(std::move(origin)),
        user_(user) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "LaunchingExternalUriSchemeEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* out) override {
    return rt().out_string(out, origin_, "LaunchingExternalUriSchemeEventArgs::InitiatingOrigin");
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  // Left FALSE, the launch goes on as the runtime would do by default.
  BOOL cancel = FALSE;

 private:
  std::string uri_, origin_;
  bool user_;
};

}  // namespace

// ---- deferrals ----

HRESULT Deferrable::defer(ICoreWebView2Deferral** out) {
  if (!out) return E_POINTER;
  ++pending_;
  *out = make<Deferral>(this);
  return S_OK;
}

// Called once the handlers have run. With no deferral open the continuation runs inside this call;
// otherwise it is stored until the last deferral completes.
void Deferrable::after(std::function<void()> then) {
  fired_ = true;
  if (pending_ == 0) {
    then();
  } else {
    then_ = std::move(then);
  }
}

// Counts one deferral off. If a handler takes and completes its deferral before it returns, the
// count goes 1, 0 while fired_ is still false, so nothing is posted and after() runs the
// continuation itself. If it completes later, the continuation is posted from here.
void Deferrable::complete_one() {
  if (--pending_ == 0 && fired_ && then_) {
    auto then = std::move(then_);
    // A moved-from std::function has no guaranteed value, so it is emptied explicitly; the test
    // above then cannot pass twice.
    then_ = nullptr;
    // Posted, so that the continuation does not run inside the program's own call to Complete.
    rt().post("a deferred event's continuation", std::move(then));
  }
}

HRESULT Deferral::Complete() {
  if (HRESULT checked = check("ICoreWebView2Deferral::Complete"); FAILED(checked)) return checked;
  // A second call must not reach the owner. With two deferrals open, completing one of them twice
  // would bring the count from 2 to 0 and let the event go on while the other is still held.
  if (completed_) {
    rt().error("Deferral::Complete called twice on " + label());
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  completed_ = true;
  owner_->complete_one();
  return S_OK;
}

// ---- the page side ----

Json new_window_command(WebView* view, uint64_t frame, const Json& command) {
  const std::string url = command.value("url", "");
  const std::string name = command.value("name", "");
  const bool user = command.value("user_initiated", true);
  rt().post("NewWindowRequested", [view, url, name, user, frame] {
    // Tested when the step runs, since the view can be closed after the command was accepted. The
    // other commands here do the same.
    if (view->closed) return;
    auto* args = make<NewWindowArgs>(url, name, user);
    view->on_NewWindowRequested.fire("NewWindowRequested", static_cast<ICoreWebView2*>(view), args);
    args->after([view, args, url, frame] {
      // Unhandled and without a new window, the runtime would open its own popup window.
      const Outcome outcome = args->new_window ? Outcome{"opened", "into the program's web view"}
                              : args->handled  ? Outcome{"handled", "handled: nothing opened"}
                                               : Outcome{"popup", "default: the runtime opens a popup window"};
      rt().record("new_window", outcome.into({{"view", view->number()}, {"frame", frame}, {"url", url}}));
      // Returns the reference that put_NewWindow took, after the outcome has been recorded.
      if (args->new_window) args->new_window->Release();
      args->Release();
    });
  });
  return {{"ok", true}};
}

// Asks first the frame's handlers, then the web view's, and records the permission state that is
// left when the deferrals are done. Without a URL in the command, the URL of the frame is used.
Json permission_command(WebView* view, uint64_t frame, const Json& command) {
  const std::string url = command.value("url", view->frames[frame].url);
  const int kind = command.value("kind", 0);
  const bool user = command.value("user_initiated", true);
  rt().post("PermissionRequested", [view, url, kind, user, frame] {
    if (view->closed) return;
    auto* args = make<PermissionArgs>(url, kind, user);
    auto found = view->frames.find(frame);
    // Frame 0 goes straight to the web view, as does a frame that is no longer known or has no COM
    // object.
    if (frame != 0 && found != view->frames.end() && found->second.com) {
      found->second.com->on_PermissionRequested.fire("Frame.PermissionRequested",
                                                     static_cast<ICoreWebView2Frame*>(found->second.com), args);
    }
    // Read as soon as the frame's event has fired. Handled set later, under a deferral, no longer
    // keeps the event from the web view.
    if (!args->handled) {
      view->on_PermissionRequested.fire("PermissionRequested", static_cast<ICoreWebView2*>(view), args);
    }
    args->after([view, args, url, kind] {
      // A state that is neither ALLOW nor DENY, such as the initial DEFAULT, ends as a question to
      // the user.
      const Outcome outcome = args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? Outcome{"allowed", "allowed: the page has the permission"}
                              : args->state == COREWEBVIEW2_PERMISSION_STATE_DENY ? Outcome{"denied", "denied: the page is refused it"}
                                  : Outcome{"asks_user", "default: the runtime asks the user"};
      rt().record("permission", outcome.into({{"view", view->number()}, {"url", url}, {"kind", kind}}));
      args->Release();
    });
  });
  return {{"ok", true}};
}

// Offers the default items for the clicked target, lets the program remove items or take over, and
// records the names that would then be shown.
Json context_menu_command(WebView* view, uint64_t frame, const Json& command) {
  // The default items by what was clicked. The documentation's names ("Customize context menus
  // in WebView2"); the Inspect item stays even with AreDevToolsEnabled off, which the contract
  // leaves open ("controls whether the user is able to use the context menu ... to open the
  // DevTools window"): the layer must remove it itself.
  static const std::map<std::string, std::vector<std::string>> defaults = {
      {"page", {"back", "forward", "reload", "saveAs", "print", "inspectElement"}},
      {"link", {"openLinkInNewWindow", "saveLinkAs", "copyLinkLocation", "inspectElement"}},
      {"image", {"saveImageAs", "copyImage", "copyImageLocation", "inspectElement"}},
      {"selection", {"copy", "inspectElement"}},
  };
  const auto target = defaults.find(command.value("target", std::string("page")));
  // An unknown target is refused in the answer itself, and no event is posted.
  if (target == defaults.end()) return {{"ok", false}, {"error", "no such context menu target"}};
  const std::vector<std::string> names = target->second;
  rt().post("ContextMenuRequested", [view, names] {
    if (view->closed) return;
    auto* args = make<ContextMenuArgs>(names);
    view->on_ContextMenuRequested.fire("ContextMenuRequested", static_cast<ICoreWebView2*>(view), args);
    args->after([view, args] {
      // "If after the event handler or deferral completes `Handled` is set to FALSE then WebView
      // will display a context menu based on the contents of the `MenuItems` property";
      // AreDefaultContextMenusEnabled "is used to prevent default context menus from being shown".
      Json shown = Json::array();
      // The names are read here, after the deferrals, so items removed late are missing too. The
      // selected id is recorded whether or not a menu is shown.
      if (!args->handled && view->document_flag("AreDefaultContextMenusEnabled")) shown = args->items->names();
      rt().record("context_menu", {{"view", view->number()}, {"shown", shown}, {"selected", args->selected}});
      // Must follow names(), because it empties the collection.
      args->items->let_go();
      args->Release();
    });
  });
  return {{"ok", true}};
}

// Fires ProcessFailed and then applies what the kind of failure means: the browser process takes
// down the views of its environment, a render process affects this view, and a frame's render
// process affects the frames listed in the command.
Json process_failed_command(WebView* view, uint64_t frame, const Json& command) {
  const int kind = command.value("kind", int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  const auto failed_frames = command.value("frames", std::vector<uint64_t>{});
  rt().post("ProcessFailed", [view, kind, failed_frames] {
    if (view->closed) return;
    // Set before the event, so that a handler that asks this environment for a new controller is
    // refused, as it would be afterwards.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) view->environment()->failed = true;
    auto* args = make<ProcessFailedArgs>(kind);
    view->on_ProcessFailed.fire("ProcessFailed", static_cast<ICoreWebView2*>(view), args);
    // These arguments offer no deferral, so they can be released as soon as the handlers have run.
    args->Release();
    rt().record("process_failed", {{"view", view->number()}, {"kind", kind}});
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      // "The WebView automatically moves to the Closed state": every web view of the
      // environment is gone with its browser process.
      for (WebView* each : views()) {
        // The list holds the views of every environment and also closed ones; both tests are
        // needed to close just those that went with this process.
        if (each->environment() == view->environment() && !each->closed) each->close();
      }
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
      view->render_process_exited();
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
      // "The content in these frames is replaced with an error page in the frame."
      for (uint64_t frame : failed_frames) {
        // count comes first because operator[] would add an entry for an unknown frame. Frames
        // already destroyed are passed over.
        if (view->frames.count(frame) && !view->frames[frame].destroyed) view->show_error_page(frame);
      }
    }
  });
  return {{"ok", true}};
}

// Asks the program about a link to another program's scheme and records whether it would be
// launched. The origin defaults to that of the frame's URL.
Json external_command(WebView* view, uint64_t frame, const Json& command) {
  const std::string url = command.value("url", "");
  const std::string origin = command.value("origin", origin_of(view->frames[frame].url));
  const bool user = command.value("user_initiated", true);
  rt().post("LaunchingExternalUriScheme", [view, url, origin, user] {
    if (view->closed) return;
    auto* args = make<ExternalSchemeArgs>(url, origin, user);
    view->on_LaunchingExternalUriScheme.fire("LaunchingExternalUriScheme", static_cast<ICoreWebView2*>(view), args);
    args->after([view, args, url] {
      // Looks at whether a handler is registered when the continuation runs, so one removed during
      // a deferral no longer counts.
      const bool handled_by_program = !view->on_LaunchingExternalUriScheme.empty();
      const Outcome outcome =
          args->cancel         ? Outcome{"cancelled", "cancelled: nothing is launched"}
          : handled_by_program ? Outcome{"launches", "default: the runtime asks the user, then launches"}
                               : Outcome{"launches_unhandled",
                                         "default (no handler): the runtime asks the user, then launches"};
      rt().record("external_scheme", outcome.into({{"view", view->number()}, {"url", url}}));
      args->Release();
    });
  });
  return {{"ok", true}};
}

}  // namespace webview2_runtime
