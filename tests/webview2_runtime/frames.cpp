// Frames: the CoreWebView2Frame objects the program is given (FrameCreated, on the web view for
// first-level frames, on the parent frame for deeper ones), and the frame tree the engine keeps.
#include "support.h"

namespace webview2_runtime {

namespace {

class FrameCreatedArgs final : public ICoreWebView2FrameCreatedEventArgs_Stub, public Object {
 public:
  // The args keep the plain pointer and take no reference of their own here. The Frame stays
  // reachable afterwards through its node's com, which create_frame sets before it builds the
  // args.
  explicit FrameCreatedArgs(Frame* frame) : Object("ICoreWebView2FrameCreatedEventArgs"), frame_(frame) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) override {
    return hand_out<ICoreWebView2Frame>(out, frame_);
  }

 private:
  Frame* frame_;
};

}  // namespace

// Name and destroyed state live in the web view's frame tree, and the Frame holds only the number
// used to look them up. A destroyed frame keeps its node, so both can still be read after
// destruction.
HRESULT Frame::get_Name(LPWSTR* out) {
  if (HRESULT checked = check("Frame::get_Name"); FAILED(checked)) return checked;
  auto& node = webview_->frames[number_];
  return rt().out_string(out, node.name, "Frame::Name");
}
HRESULT Frame::IsDestroyed(BOOL* out) {
  if (HRESULT checked = check("Frame::IsDestroyed"); FAILED(checked)) return checked;
  return put<BOOL>(out, webview_->frames[number_].destroyed);
}
HRESULT Frame::PostWebMessageAsJson(LPCWSTR json) {
  if (HRESULT checked = check("Frame::PostWebMessageAsJson"); FAILED(checked)) return checked;
  // The tree marks a frame destroyed at once, while its Destroyed event is only queued, so posts
  // can already fail here before the program has heard of the destruction.
  if (webview_->frames[number_].destroyed || webview_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!webview_->document_flag("IsWebMessageEnabled")) return E_ACCESSDENIED;  // as the web view's
  if (!json) return E_INVALIDARG;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, which
  // the next line turns into E_INVALIDARG. The parse only validates: the page gets the caller's
  // own text, spacing included.
  auto parsed = Json::parse(narrow(json), nullptr, false);
  if (parsed.is_discarded()) return E_INVALIDARG;
  webview_->post_to_page(number_, narrow(json), "Frame::PostWebMessageAsJson");
  return S_OK;
}
HRESULT Frame::PostWebMessageAsString(LPCWSTR text) {
  if (HRESULT checked = check("Frame::PostWebMessageAsString"); FAILED(checked)) return checked;
  if (webview_->frames[number_].destroyed || webview_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!webview_->document_flag("IsWebMessageEnabled")) return E_ACCESSDENIED;
  // The text is wrapped as a JSON string, because post_to_page takes JSON from both methods. For
  // example, say "hi" is sent as "say \"hi\"", quotes and escapes included.
  webview_->post_to_page(number_, Json(narrow(text)).dump(), "Frame::PostWebMessageAsString");
  return S_OK;
}
HRESULT Frame::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (HRESULT checked = check("Frame::ExecuteScript"); FAILED(checked)) return checked;
  // The script is not evaluated in this method. It is recorded with its view and frame numbers,
  // and the handler goes to complete_script.
  rt().record("execute_script", {{"view", webview_->number()}, {"frame", number_}, {"script", narrow(script)}});
  complete_script(handler);
  return S_OK;
}
HRESULT Frame::get_FrameId(UINT32* out) { return put(out, UINT32(number_)); }
// destroy_frame queues this to run right after the Destroyed handlers, so no later event reaches
// the program through this object. An event list added to Frame needs its line here too.
void Frame::clear_handlers() {
  on_NameChanged.clear();
  on_Destroyed.clear();
  on_NavigationStarting.clear();
  on_ContentLoading.clear();
  on_NavigationCompleted.clear();
  on_DOMContentLoaded.clear();
  on_WebMessageReceived.clear();
  on_PermissionRequested.clear();
  on_FrameCreated.clear();
}

// The node is entered in the tree before this returns, so the caller can use the number at once.
// The event and the first navigation are queued.
uint64_t WebView::create_frame(uint64_t parent, const std::string& name, const std::string& url) {
  const uint64_t number = next_frame_++;
  FrameNode node;
  node.number = number;
  node.parent = parent;
  node.name = name;
  frames[number] = node;
  rt().record("frame_created", {{"view", number_}, {"frame", number}, {"parent", parent}, {"name", name}});
  rt().post("FrameCreated", [this, number, parent, url] {
    auto& node = frames[number];
    // The frame may have been destroyed, or the view closed, between queueing and running. It then
    // gets neither an event nor a navigation.
    if (closed || node.destroyed) return;
    // First-level frames come through the web view; deeper ones only through their parent frame's
    // own event, which an older runtime lacks.
    if (parent == 0) {
      if (!on_FrameCreated.empty() && !rt().unavailable("ICoreWebView2_4")) {
        // A Frame object is made only if someone listens. Otherwise com stays unset, the per-frame
        // events are skipped, and the children of this frame get no object either, since their
        // branch needs the parent's com.
        node.com = new Frame(this, number);
        auto* args = make<FrameCreatedArgs>(node.com);
        on_FrameCreated.fire("FrameCreated", static_cast<ICoreWebView2*>(this), args);
        args->Release();
      }
    } else if (auto& above = frames[parent];
               above.com && !above.com->on_FrameCreated.empty() && !rt().unavailable("ICoreWebView2Frame7")) {
      node.com = new Frame(this, number);
      auto* args = make<FrameCreatedArgs>(node.com);
      above.com->on_FrameCreated.fire("Frame.FrameCreated", static_cast<ICoreWebView2Frame*>(above.com), args);
      args->Release();
    }
    // Navigating after the event lets a FrameCreated handler subscribe to the new frame's events
    // before its first NavigationStarting. It happens even when no object was handed out.
    if (!url.empty()) navigate(number, url, Json::object());
  });
  return number;
}

void WebView::destroy_frame(uint64_t number) {
  auto found = frames.find(number);
  // The main frame, number 0, cannot be destroyed this way. Using find keeps an unknown number
  // from adding a node to the tree.
  if (found == frames.end() || number == 0) return;
  std::vector<uint64_t> gone{number};
  for (auto& [child, node] : frames) {
    if (node.parent == number) gone.push_back(child);
  }
  for (uint64_t each : gone) {
    auto& node = frames[each];
    // A frame destroyed earlier is passed over, so its record and its Destroyed event occur once.
    if (node.destroyed) continue;
    // Nodes are marked and not erased. render_process_exited calls this while iterating over the
    // same map, and queued steps look the node up later and test the mark.
    node.destroyed = true;
    rt().record("frame_destroyed", {{"view", number_}, {"frame", each}});
    if (Frame* frame = node.com) {
      rt().post("Frame.Destroyed", [frame] {
        frame->on_Destroyed.fire("Frame.Destroyed", static_cast<ICoreWebView2Frame*>(frame), nullptr);
        frame->clear_handlers();
      });
    }
  }
}

}  // namespace webview2_runtime
